nl_add_benchmark(watch_folders LIBS nl::document nl::model Qt6::Core)
