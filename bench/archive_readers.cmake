nl_add_benchmark(archive_readers LIBS nl::archive Qt6::Core)
