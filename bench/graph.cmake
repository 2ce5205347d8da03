find_package(SQLite3 REQUIRED)
nl_add_benchmark(graph LIBS nl::platform_graph SQLite::SQLite3)
