nl_add_benchmark(overlay_pass LIBS nl::canvas Qt6::Widgets)
