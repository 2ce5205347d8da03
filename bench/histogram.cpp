// Histograms of a 4096 × 4096 plane (16 Mpx) in 65536 bins between its extremes, against one
// plain pass over the same samples (their sum, at memory bandwidth) and a bare scalar histogram
// loop. Two planes: a sky-like frame (background with noise and stars, most samples in a few
// hundred bins) and uniform noise (samples spread over every bin). Where python3 with numpy is
// installed, numpy.histogram of the same samples in the same bins is timed too, as an
// independent program (its own best of five calls, reported as manual time).
//
//   bench_histogram --benchmark_min_time=2

#include "image/Histogram.h"

#include "BenchmarkMain.h"
#include "PythonPeer.h"
#include "image/PixelBuffer.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

constexpr std::uint64_t kSide = 4096;
constexpr std::uint64_t kBins = 65536;

std::shared_ptr<nl::PixelBuffer> makePlane(bool sky) {
    auto buffer = std::make_shared<nl::PixelBuffer>(kSide, kSide);
    std::uint32_t state = 12345;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return float(state >> 8) / float(1 << 24);
    };
    buffer->mutableRowsInRect(
        buffer->frame(), false, [&](std::int64_t, std::int64_t y, float* row, std::uint64_t n) {
            for (std::uint64_t x = 0; x < n; ++x) {
                if (!sky) {
                    row[x] = 65535.0f * next();
                    continue;
                }
                float v = 1000.0f + 0.01f * float(x + std::uint64_t(y)) + 30.0f * (next() + next() - 1.0f);
                if ((x * 7919 + std::uint64_t(y) * 104729) % 9973 == 0)
                    v += 40000.0f * next();
                row[x] = v;
            }
        });
    return buffer;
}

const std::shared_ptr<nl::PixelBuffer>& plane(bool sky) {
    static const auto skyPlane = makePlane(true);
    static const auto noisePlane = makePlane(false);
    return sky ? skyPlane : noisePlane;
}

void BM_Histogram65536(benchmark::State& state) {
    const auto& buffer = plane(state.range(0) == 0);
    for (auto _ : state) {
        auto h = nl::Histogram::initWithPixelBuffer(*buffer, kBins);
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kSide * kSide * 4));
    state.SetLabel(state.range(0) == 0 ? "sky" : "uniform");
}
BENCHMARK(BM_Histogram65536)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with the histogram's bounds given, so only the counting pass runs.
void BM_Histogram65536GivenBounds(benchmark::State& state) {
    const auto& buffer = plane(state.range(0) == 0);
    const auto probe = nl::Histogram::initWithPixelBuffer(*buffer, 1);
    for (auto _ : state) {
        auto h = nl::Histogram::initWithPixelBuffer(*buffer, kBins, probe->min(), probe->max());
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kSide * kSide * 4));
    state.SetLabel(state.range(0) == 0 ? "sky" : "uniform");
}
BENCHMARK(BM_Histogram65536GivenBounds)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One pass over the samples: their sum, vectorised, on one thread.
void BM_OnePassSum(benchmark::State& state) {
    const auto& buffer = plane(true);
    nl::PixelBuffer::ReadLock lock(*buffer);
    const float* p = buffer->data();
    const std::uint64_t n = kSide * kSide;
    for (auto _ : state) {
        float sums[8] = {};
        for (std::uint64_t i = 0; i < n; i += 8)
            for (int k = 0; k < 8; ++k)
                sums[k] += p[i + k];
        benchmark::DoNotOptimize(sums);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(n * 4));
}
BENCHMARK(BM_OnePassSum)->Unit(benchmark::kMillisecond)->UseRealTime();

// One pass over the samples in parallel bands, as the histogram spreads its work.
void BM_OnePassSumParallel(benchmark::State& state) {
    const auto& buffer = plane(true);
    nl::PixelBuffer::ReadLock lock(*buffer);
    const float* p = buffer->data();
    const std::uint64_t n = kSide * kSide;
    const std::size_t bands = nl::dispatch::defaultWidth();
    for (auto _ : state) {
        std::vector<float> totals(bands);
        nl::dispatch::concurrentPerform(bands, [&](std::size_t b) {
            const std::uint64_t first = n / bands * b;
            const std::uint64_t end = b + 1 == bands ? n : n / bands * (b + 1);
            float sums[8] = {};
            for (std::uint64_t i = first; i + 8 <= end; i += 8)
                for (int k = 0; k < 8; ++k)
                    sums[k] += p[i + k];
            totals[b] = sums[0] + sums[1] + sums[2] + sums[3] + sums[4] + sums[5] + sums[6] + sums[7];
        });
        benchmark::DoNotOptimize(totals);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(n * 4));
}
BENCHMARK(BM_OnePassSumParallel)->Unit(benchmark::kMillisecond)->UseRealTime();

// A bare single-threaded histogram loop over the same samples, for scale.
void BM_PlainHistogramLoop(benchmark::State& state) {
    const auto& buffer = plane(state.range(0) == 0);
    nl::PixelBuffer::ReadLock lock(*buffer);
    const float* p = buffer->data();
    const std::uint64_t n = kSide * kSide;
    float lo = p[0];
    float hi = p[0];
    for (std::uint64_t i = 0; i < n; ++i) {
        lo = std::min(lo, p[i]);
        hi = std::max(hi, p[i]);
    }
    const double scale = double(kBins) / (double(hi) - lo);
    std::vector<std::uint32_t> counts(kBins);
    for (auto _ : state) {
        std::fill(counts.begin(), counts.end(), 0);
        for (std::uint64_t i = 0; i < n; ++i) {
            const float v = p[i];
            if (v >= lo && v < hi)
                ++counts[std::min<std::uint64_t>(kBins - 1, std::uint64_t((double(v) - lo) * scale))];
        }
        benchmark::DoNotOptimize(counts.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(n * 4));
    state.SetLabel(state.range(0) == 0 ? "sky" : "uniform");
}
BENCHMARK(BM_PlainHistogramLoop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// numpy.histogram of the same plane in 65536 bins between its extremes (the extremes found in
// the timed call as well, as the histogram above does). The samples go to numpy through a raw
// float file; python times its own calls, so neither process start nor loading is counted.
// None when python3 with numpy is not installed.
std::optional<double> numpySeconds(bool sky) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("plane.f32"));
    {
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly))
            return std::nullopt;
        const auto& buffer = plane(sky);
        nl::PixelBuffer::ReadLock lock(*buffer);
        for (std::uint64_t y = 0; y < kSide; ++y)
            out.write(reinterpret_cast<const char*>(buffer->data() + y * buffer->rowStride()),
                      static_cast<qint64>(kSide * sizeof(float)));
    }
    const QString script =
        QStringLiteral("import sys, time\n"
                       "import numpy as np\n"
                       "a = np.fromfile(sys.argv[1], dtype=np.float32)\n"
                       "best = float('inf')\n"
                       "for _ in range(5):\n"
                       "    t = time.perf_counter()\n"
                       "    np.histogram(a, bins=65536, range=(float(a.min()), float(a.max())))\n"
                       "    best = min(best, time.perf_counter() - t)\n"
                       "print(best)\n");
    return nl::bench::pythonSeconds({QStringLiteral("-c"), script, file});
}

void BM_NumpyHistogram(benchmark::State& state) {
    const bool sky = state.range(0) == 0;
    if (!nl::bench::reportPeerSeconds(state, numpySeconds(sky), "python3 with numpy is not installed"))
        return;
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kSide * kSide * 4));
    state.SetLabel(sky ? "sky" : "uniform");
}
BENCHMARK(BM_NumpyHistogram)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv); // for the numpy process
    return nl::bench::runBenchmarks(argc, argv);
}
