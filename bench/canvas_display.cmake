nl_add_benchmark(canvas_display LIBS nl::canvas nl::render nl::compute Qt6::Gui)
