nl_add_benchmark(stf_drag LIBS nl::canvas nl::compute Qt6::Gui)
