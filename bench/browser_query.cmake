find_package(SQLite3 REQUIRED)
nl_add_benchmark(browser_query LIBS nl::browser nl::model SQLite::SQLite3)
