nl_add_benchmark(navigator_tree LIBS nl::navigators nl::browser nl::app nl::document nl::model)
