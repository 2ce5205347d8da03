find_package(PkgConfig REQUIRED)
pkg_check_modules(KXIF_BENCH_CFITSIO REQUIRED IMPORTED_TARGET cfitsio)
nl_add_benchmark(kxif_xisf LIBS nl::image PkgConfig::KXIF_BENCH_CFITSIO Qt6::Core nl::platform_device)
