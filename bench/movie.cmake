find_package(PkgConfig REQUIRED)
pkg_check_modules(MOVIE_BENCH_LIBAV REQUIRED IMPORTED_TARGET libswscale libavutil)
nl_add_benchmark(movie LIBS nl::export PkgConfig::MOVIE_BENCH_LIBAV Qt6::Gui)
