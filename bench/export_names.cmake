nl_add_benchmark(export_names LIBS nl::export nl::model)
