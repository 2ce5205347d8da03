nl_add_benchmark(adjustment_sources LIBS nl::attributes Qt6::Widgets)
