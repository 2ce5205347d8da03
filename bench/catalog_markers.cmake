nl_add_benchmark(catalog_markers LIBS nl::canvas nl::catalogs nl::kcatwriter Qt6::Widgets)
