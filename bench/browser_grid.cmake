nl_add_benchmark(browser_grid LIBS nl::browser nl::render nl::model Qt6::Widgets)
