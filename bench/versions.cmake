nl_add_benchmark(versions LIBS nl::model Qt6::Core)
