find_package(SQLite3 REQUIRED)
nl_add_benchmark(library LIBS nl::model SQLite::SQLite3)
