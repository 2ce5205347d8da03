nl_add_benchmark(chain LIBS nl::astrometry nl::analysis nl::compute nl::image Qt6::Core)
