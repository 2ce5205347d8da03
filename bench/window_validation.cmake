nl_add_benchmark(window_validation LIBS nl::app Qt6::Widgets)
