nl_add_benchmark(skygen LIBS nl::skygen nl::platform)

# Not a benchmark: writes a set of synthetic frames (bias, darks, flats, lights) and their truth
# into a folder for the calibration and stacking benchmarks.
add_executable(nl_skyframes skyframes.cpp)
target_link_libraries(nl_skyframes PRIVATE nl::skygen Qt6::Core)
