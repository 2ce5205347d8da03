nl_add_benchmark(autosave LIBS nl::document nl::model)
