nl_add_benchmark(browser_validation LIBS nl::browser nl::app nl::document nl::model Qt6::Widgets)
