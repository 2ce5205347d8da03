find_package(SQLite3 REQUIRED)
nl_add_benchmark(navigator_validation LIBS nl::navigators nl::browser nl::app nl::document nl::model Qt6::Widgets
                 SQLite::SQLite3)
