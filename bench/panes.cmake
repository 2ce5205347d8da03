nl_add_benchmark(panes LIBS nl::canvas nl::document nl::model nl::image Qt6::Widgets)
