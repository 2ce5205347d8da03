nl_add_benchmark(notes LIBS nl::model nl::foundation Qt6::Core)
