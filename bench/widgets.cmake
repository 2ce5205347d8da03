nl_add_benchmark(widgets LIBS nl::widgets Qt6::Widgets)
