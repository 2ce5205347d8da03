nl_add_benchmark(canvas_view LIBS nl::canvas Qt6::Widgets)
