nl_add_benchmark(master_files LIBS nl::model Qt6::Core)
