#pragma once

// The common body of a benchmark program's main() once its own setup is done: reads the
// benchmark options, refuses unknown ones, runs the selected benchmarks.

#include <benchmark/benchmark.h>

namespace nl::bench {

inline int runBenchmarks(int& argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace nl::bench
