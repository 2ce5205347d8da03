nl_add_benchmark(locate_master LIBS nl::browser nl::app nl::document nl::model Qt6::Widgets)
