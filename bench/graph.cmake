find_package(SQLite3 REQUIRED)
nl_add_benchmark(graph LIBS nl::platform SQLite::SQLite3)
