nl_add_benchmark(version_commands LIBS nl::browser nl::app nl::document nl::model Qt6::Widgets)
