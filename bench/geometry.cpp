// The geometry filters on a 6000 × 4000 (24 Mpx) frame, all measured in one run:
// - transform_linear_bilinear turning the frame by 0.5° about its centre (the pass alone, the
//   input already on the device) against memcpy of its 96 MB on all cores and against
//   scipy.ndimage.affine_transform (order 1) of the same frame and mapping, timed inside python
//   (best of three; process start and loading not counted) and reported as manual time. scipy
//   has one thread: it runs pinned to one core (taskset), beside our pass pinned to the same
//   core ("pinned" 1) and ours on every core ("pinned" 0); "threads_ours"/"threads_peer" say
//   which. The answers are compared: every sample whose source lies at least one sample inside
//   the frame (the edges are filled differently) must agree with scipy's within 0.01 (1e-5 of the
//   levels), else the scipy row fails;
// - Transformation::transformFrom of the same turn (upload, pass and read-back) for reference;
// - debayer of the frame as a mosaic into RGBA32Float against memcpy of the output's 384 MB on
//   all cores;
// - 2 × 2 binning of the frame against memcpy of its 96 MB on all cores.
//
//   bench_geometry --benchmark_min_time=1

#include "BandwidthBaseline.h"
#include "BenchmarkMain.h"
#include "PeerRows.h"
#include "PythonPeer.h"
#include "analysis/Transformation.h"
#include "compute/NLCContext.h"
#include "compute/NLCGeometryFilters.h"
#include "compute/NLCPixelBufferTextureProvider.h"
#include "platform/Dispatch.h"

#include <cmath>
#include <optional>
#include <vector>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

constexpr std::uint64_t kWidth = 6000;
constexpr std::uint64_t kHeight = 4000;
constexpr std::size_t kPlaneBytes = kWidth * kHeight * sizeof(float);
constexpr std::size_t kColourBytes = kPlaneBytes * 4;
constexpr float kAngle = 0.5f * 3.14159265f / 180.0f;

const std::shared_ptr<nl::PixelBuffer>& frame() {
    static const std::shared_ptr<nl::PixelBuffer> buffer = [] {
        auto b = std::make_shared<nl::PixelBuffer>(kWidth, kHeight);
        b->mutableDataUsingBlock([](std::int64_t x, std::int64_t y, float* v) {
            *v = 1000.0f + 100.0f * std::sin(float(x) * 0.01f) * std::cos(float(y) * 0.013f);
        });
        return b;
    }();
    return buffer;
}

nl::Transformation turn() {
    return nl::Transformation::initWithRotation(1, kWidth / 2.0f, kHeight / 2.0f, kAngle);
}

void BM_MemcpyPlaneAllCores(benchmark::State& state) {
    nl::bench::memcpyAllCoresBaseline(state, kPlaneBytes);
}
BENCHMARK(BM_MemcpyPlaneAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyColourAllCores(benchmark::State& state) {
    nl::bench::memcpyAllCoresBaseline(state, kColourBytes);
}
BENCHMARK(BM_MemcpyColourAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs a filter's pass over and over on the frame already on the device.
void runFilter(benchmark::State& state, const std::shared_ptr<nl::NLCTextureFilter>& filter,
               std::size_t bytes) {
    if (!filter) {
        state.SkipWithError("no filter");
        return;
    }
    filter->setProvider(
        std::make_shared<nl::NLCPixelBufferTextureProvider>(nl::NLCContext::sharedContext(), *frame()));
    filter->texture(); // the output texture made once
    for (auto _ : state) {
        filter->setDirty(true);
        benchmark::DoNotOptimize(filter->texture().get());
    }
    if (filter->error())
        state.SkipWithError("the pass failed");
    state.SetBytesProcessed(std::int64_t(state.iterations() * bytes));
}

// Our turned frame, kept from the pinned row for the comparison with scipy's.
std::vector<float>& ourTurn() {
    static std::vector<float> plane;
    return plane;
}

// Range 0: 1 runs ours with one worker pinned to one core, 0 on every core.
void BM_TransformLinearBilinear(benchmark::State& state) {
    const nl::bench::PinnedToOneCore pinned(state.range(0) == 1);
    const nl::Transformation t = turn();
    auto filter = nl::NLCTransformTextureFilter::initWithContext(nl::NLCContext::sharedContext(), 1, 1, kWidth,
                                                                 kHeight, t.ax(), t.ay());
    runFilter(state, filter, kPlaneBytes);
    nl::bench::reportThreads(state, double(nl::bench::PinnedToOneCore::ourThreads()), 1);
    if (state.range(0) == 1 && filter && filter->texture()) {
        auto& kept = ourTurn();
        kept.resize(kWidth * kHeight);
        if (!filter->texture()->getBytes(kept.data(), kWidth * sizeof(float), {0, 0, kWidth, kHeight}))
            kept.clear();
    }
}
BENCHMARK(BM_TransformLinearBilinear)
    ->ArgName("pinned")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_TransformationTransformFrom(benchmark::State& state) {
    const nl::Transformation t = turn();
    nl::PixelBuffer output(kWidth, kHeight);
    for (auto _ : state) {
        if (!t.transformFrom(*frame(), output)) {
            state.SkipWithError("the transformation failed");
            break;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * kPlaneBytes));
}
BENCHMARK(BM_TransformationTransformFrom)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Debayer(benchmark::State& state) {
    runFilter(state,
              nl::NLCDebayerTextureFilter::initWithContext(nl::NLCContext::sharedContext(),
                                                           nl::NLCDebayerTextureFilter::RGGB),
              kColourBytes);
}
BENCHMARK(BM_Debayer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Binning2x2(benchmark::State& state) {
    runFilter(
        state,
        nl::NLCBinningTextureFilter::initWithContext(nl::NLCContext::sharedContext(), nl::Size{2, 2}, false),
        kPlaneBytes);
}
BENCHMARK(BM_Binning2x2)->Unit(benchmark::kMillisecond)->UseRealTime();

// scipy's best time for the same turn, pinned to one core, with its answer written to `out`; or
// nothing without python and scipy. ndimage works in (row, column) with sample centres on
// integers; our mapping samples X = ax0 + ax1·(i + ½) + ax2·(j + ½) with sample i covering
// [i, i + 1), which is X − ½ at (i, j) in ndimage's terms.
std::optional<double> scipySeconds(const QString& out) {
    const nl::Transformation t = turn();
    const auto& ax = t.ax();
    const auto& ay = t.ay();
    const double offsetX = double(ax[0]) + 0.5 * (double(ax[1]) + double(ax[2]) - 1);
    const double offsetY = double(ay[0]) + 0.5 * (double(ay[1]) + double(ay[2]) - 1);
    const QString script =
        QStringLiteral("import sys, time, numpy as np\n"
                       "from scipy import ndimage\n"
                       "h, w = %1, %2\n"
                       "y, x = np.mgrid[0:h, 0:w].astype(np.float32)\n"
                       "plane = (1000 + 100 * np.sin(x * 0.01) * np.cos(y * 0.013)).astype(np.float32)\n"
                       "m = np.array([[%3, %4], [%5, %6]])\n"
                       "best = 1e9\n"
                       "for _ in range(3):\n"
                       "    t0 = time.perf_counter()\n"
                       "    r = ndimage.affine_transform(plane, m, offset=(%7, %8), output_shape=(h, w), order=1,\n"
                       "                                 mode='nearest', prefilter=False, output=np.float32)\n"
                       "    best = min(best, time.perf_counter() - t0)\n"
                       "r.tofile(sys.argv[1])\n"
                       "print(best)\n")
            .arg(kHeight)
            .arg(kWidth)
            .arg(double(ay[2]), 0, 'g', 17)
            .arg(double(ay[1]), 0, 'g', 17)
            .arg(double(ax[2]), 0, 'g', 17)
            .arg(double(ax[1]), 0, 'g', 17)
            .arg(offsetY, 0, 'g', 17)
            .arg(offsetX, 0, 'g', 17);
    return nl::bench::runPythonPinned(nl::bench::lastCore(), {QStringLiteral("-c"), script, out},
                                      nl::bench::parseSeconds);
}

// The largest difference of ours and scipy's turned frames over the samples whose source lies at
// least one sample inside the frame, and how many were compared; nothing without both answers.
std::optional<std::pair<double, std::size_t>> turnDifference(const QString& scipyOut) {
    const auto& ours = ourTurn();
    std::vector<float> theirs(kWidth * kHeight);
    QFile file(scipyOut);
    if (ours.size() != theirs.size() || !file.open(QIODevice::ReadOnly) ||
        file.read(reinterpret_cast<char*>(theirs.data()), qint64(kPlaneBytes)) != qint64(kPlaneBytes))
        return std::nullopt;
    const nl::Transformation t = turn();
    const auto& ax = t.ax();
    const auto& ay = t.ay();
    double largest = 0;
    std::size_t compared = 0;
    for (std::uint64_t j = 0; j < kHeight; ++j)
        for (std::uint64_t i = 0; i < kWidth; ++i) {
            const double x = double(ax[0]) + double(ax[1]) * (double(i) + 0.5) + double(ax[2]) * (double(j) + 0.5);
            const double y = double(ay[0]) + double(ay[1]) * (double(i) + 0.5) + double(ay[2]) * (double(j) + 0.5);
            if (x < 1.5 || y < 1.5 || x > double(kWidth) - 1.5 || y > double(kHeight) - 1.5)
                continue;
            ++compared;
            largest = std::max(largest, double(std::abs(ours[j * kWidth + i] - theirs[j * kWidth + i])));
        }
    return std::pair{largest, compared};
}

constexpr double kTurnTolerance = 0.01;

void BM_ScipyAffineTransformBilinear(benchmark::State& state) {
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("turned.f32"));
    if (!nl::bench::reportPeerSeconds(state, scipySeconds(out), "python3 with numpy and scipy is not installed"))
        return;
    state.SetBytesProcessed(std::int64_t(state.iterations() * kPlaneBytes));
    nl::bench::reportThreads(state, 1, 1);
    const auto difference = turnDifference(out);
    if (!difference) {
        state.SkipWithError("no answer to compare (run BM_TransformLinearBilinear/pinned:1 in the same run)");
        return;
    }
    state.counters["largest_diff"] = difference->first;
    state.counters["compared"] = double(difference->second);
    if (difference->first > kTurnTolerance || difference->second < kWidth * kHeight * 9 / 10)
        state.SkipWithError("scipy's turned frame differs from ours by more than 0.01");
}
BENCHMARK(BM_ScipyAffineTransformBilinear)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv); // for the python process
    return nl::bench::runBenchmarks(argc, argv);
}
