nl_add_benchmark(measure_routing LIBS nl::inspectors nl::measure nl::document nl::model Qt6::Widgets)
