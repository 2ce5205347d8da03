// A console log call from 8 threads at once must not block the caller: each thread logs lines as
// fast as it can and every call is timed; the counters give the latency percentiles of the calls
// (p50, p99, max, in microseconds) and the rate at which the console queue appends the lines.

#include "foundation/console/NLFConsole.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include <benchmark/benchmark.h>

namespace {

using Clock = std::chrono::steady_clock;

void BM_ConsoleLogFromThreads(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const int perThread = static_cast<int>(state.range(1));
    std::vector<double> latencies; // microseconds
    double appendSeconds = 0;
    for (auto _ : state) {
        auto console = nl::NLFConsole::create();
        std::vector<std::vector<double>> perThreadLatencies(threads);
        std::vector<std::thread> workers;
        const Clock::time_point start = Clock::now();
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                std::vector<double>& mine = perThreadLatencies[t];
                mine.reserve(perThread);
                for (int i = 0; i < perThread; ++i) {
                    const Clock::time_point before = Clock::now();
                    console->log("import", "Imported “%@” [%.0f ms]", QStringLiteral("M31_Light_0042.fits"),
                                 12.5 * i);
                    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
                }
            });
        for (std::thread& w : workers)
            w.join();
        // Waits until the queue has appended everything.
        const std::size_t kept = console->lines().size();
        appendSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        if (kept != std::size_t(threads) * perThread)
            state.SkipWithError("lines were lost");
        for (const auto& mine : perThreadLatencies)
            latencies.insert(latencies.end(), mine.begin(), mine.end());
    }
    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) {
        return latencies[std::min(latencies.size() - 1, std::size_t(p * latencies.size()))];
    };
    state.counters["p50_us"] = percentile(0.50);
    state.counters["p99_us"] = percentile(0.99);
    state.counters["max_us"] = latencies.back();
    state.counters["lines_per_s"] =
        benchmark::Counter(double(latencies.size()) / appendSeconds, benchmark::Counter::kDefaults);
}

BENCHMARK(BM_ConsoleLogFromThreads)
    ->Args({8, 20000})
    ->Args({1, 20000})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
