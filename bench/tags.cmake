find_package(SQLite3 REQUIRED)
nl_add_benchmark(tags LIBS nl::model SQLite::SQLite3)
