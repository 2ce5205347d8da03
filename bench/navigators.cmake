find_package(SQLite3 REQUIRED)
nl_add_benchmark(navigators LIBS nl::navigators nl::browser nl::app nl::document nl::model SQLite::SQLite3)
