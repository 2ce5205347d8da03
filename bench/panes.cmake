nl_add_benchmark(panes LIBS nl::canvas nl::document nl::model nl::image nl::analysis Qt6::Widgets)
