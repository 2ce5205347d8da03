nl_add_benchmark(measure LIBS nl::measure nl::inspectors nl::compute Qt6::Widgets)
