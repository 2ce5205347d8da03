nl_add_benchmark(compression LIBS nl::image Qt6::Core)
# Our LZFSE codec side by side with the reference library, when the shared peers are present.
include(${PROJECT_SOURCE_DIR}/cmake/LZFSEReference.cmake)
nl_lzfse_reference_library()
if(TARGET nl_lzfse_reference)
    target_link_libraries(bench_compression PRIVATE nl_lzfse_reference)
endif()
