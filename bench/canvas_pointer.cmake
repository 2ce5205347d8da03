nl_add_benchmark(canvas_pointer LIBS nl::canvas nl::analysis nl::document nl::model nl::image Qt6::Widgets)
