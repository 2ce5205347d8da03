nl_add_benchmark(empty_trash LIBS nl::navigators nl::browser nl::app nl::document nl::model Qt6::Widgets)
