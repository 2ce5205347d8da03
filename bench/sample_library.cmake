# Making the sample library of scripts/run.sh from the bundle's catalogs.
if(TARGET nl_samplelibrary)
    nl_add_benchmark(sample_library LIBS nl::samplelibrary nl::catalogs Qt6::Core)
    target_compile_definitions(bench_sample_library PRIVATE NL_CATALOG_DATA_DIR="${CMAKE_BINARY_DIR}/Catalogs")
endif()
