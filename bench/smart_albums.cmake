nl_add_benchmark(smart_albums LIBS nl::model Qt6::Core)
