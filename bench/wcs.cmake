nl_add_benchmark(wcs LIBS nl::astrometry)
target_compile_definitions(bench_wcs PRIVATE
    NL_WCS_TIMING_PEER="${PROJECT_SOURCE_DIR}/tests/astrometry/peers/astropy_wcs_timing.py")
