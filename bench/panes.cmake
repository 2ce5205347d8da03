nl_add_benchmark(panes LIBS nl::canvas nl::image nl::analysis Qt6::Widgets)
