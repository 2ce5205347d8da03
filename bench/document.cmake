find_package(SQLite3 REQUIRED)
nl_add_benchmark(document LIBS nl::document SQLite::SQLite3)
