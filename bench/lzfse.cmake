nl_add_benchmark(lzfse LIBS nl::image)
# Beside the reference LZFSE library when the shared peers are present.
include(${PROJECT_SOURCE_DIR}/cmake/LZFSEReference.cmake)
nl_lzfse_reference_library()
if(TARGET nl_lzfse_reference)
    target_link_libraries(bench_lzfse PRIVATE nl_lzfse_reference)
endif()
