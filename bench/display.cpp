// The statistics consumers, the median filter and the automatic display chain against memory
// bandwidth and against independent programs, all measured in one run:
// - basic statistics and the histogram of a 6000 × 4000 RGBA32Float texture against memcpy of
//   its 384 MB on all cores;
// - median5x5 of a 6000 × 4000 gray plane against scipy.ndimage.median_filter(size=5,
//   mode='nearest') of the same plane (timed inside Python, skipped without scipy). scipy runs
//   on one thread, so both come in two rows: pinned to one core (ours with one worker, scipy
//   under taskset), and unpinned (ours on every core); "threads" gives each row's threads. The
//   answers are compared: scipy's output must equal ours sample for sample away from the two
//   border rows and columns (a median of 25 samples is one of them; the borders follow each
//   side's own edge rule), else the scipy row fails;
// - the automatic display chain (combine three planes → basic statistics → normalize → stf
//   with its basic-statistics and histogram passes) against memcpy moving as many bytes as the
//   chain reads and writes;
// - the same chain on a synthetic 16-bit sky frame against siril-cli stretching that frame with
//   the automatic stretch (−2.8, 0.25) from the frame's exact median and MAD (scripts/
//   setup-bench.sh installs siril): the largest difference of the two pictures is reported as
//   the counter maxDifference255 (units of 1/255); skipped without siril.

#include "BandwidthBaseline.h"
#include "PeerRows.h"
#include "PythonPeer.h"
#include "compute/NLCContext.h"
#include "compute/NLCDataTextureProvider.h"
#include "compute/NLCPointTextureFilters.h"
#include "compute/NLCRGBTextureProvider.h"
#include "compute/NLCSTFTextureFilter.h"
#include "compute/NLCStatisticsBasicTextureConsumer.h"
#include "compute/NLCStatisticsHistogramMedianTextureConsumer.h"
#include "compute/PointFilterKernels.h"
#include "support/sky/SkyFiles.h"
#include "support/sky/SkyGenerator.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <QDir>
#include <QFile>
#include <QFloat16>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using nl::device::float4;

constexpr std::uint64_t kWidth = 6000;
constexpr std::uint64_t kHeight = 4000;
constexpr std::size_t kPlaneBytes = kWidth * kHeight * sizeof(float);
constexpr std::size_t kColourBytes = kPlaneBytes * 4;

std::vector<float> skyLikePlane(std::uint64_t seed, std::size_t count) {
    std::mt19937 random{static_cast<std::uint32_t>(seed)};
    std::normal_distribution<float> noise(1000, 20);
    std::vector<float> values(count);
    for (auto& v : values)
        v = noise(random);
    return values;
}

std::shared_ptr<nl::NLCDataTextureProvider> colourTexture() {
    std::vector<float> texels(kWidth * kHeight * 4);
    const auto plane = skyLikePlane(1, kWidth * kHeight);
    for (std::size_t i = 0; i < kWidth * kHeight; ++i) {
        texels[i * 4 + 0] = plane[i];
        texels[i * 4 + 1] = plane[i] * 1.1f;
        texels[i * 4 + 2] = plane[i] * 0.9f;
        texels[i * 4 + 3] = 1;
    }
    return *nl::NLCDataTextureProvider::initWithContext(
        nl::NLCContext::sharedContext(), std::as_bytes(std::span(texels)),
        nl::device::PixelFormat::RGBA32Float, kWidth, kHeight);
}

void BM_MemcpyColourAllCores(benchmark::State& state) {
    nl::bench::memcpyAllCoresBaseline(state, kColourBytes);
}
BENCHMARK(BM_MemcpyColourAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BasicStatistics(benchmark::State& state) {
    const nl::bench::WidthScope width(state);
    auto input = colourTexture();
    auto stats = nl::NLCStatisticsBasicTextureConsumer::initWithContext(nl::NLCContext::sharedContext());
    stats->setProvider(input);
    for (auto _ : state) {
        stats->setDirty(true);
        benchmark::DoNotOptimize(stats->mean());
    }
    state.SetBytesProcessed(state.iterations() * kColourBytes);
}
BENCHMARK(BM_BasicStatistics)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Histogram(benchmark::State& state) {
    auto input = colourTexture();
    auto stats = nl::NLCStatisticsBasicTextureConsumer::initWithContext(nl::NLCContext::sharedContext());
    stats->setProvider(input);
    auto histogram = nl::NLCStatisticsHistogramMedianTextureConsumer::initWithContext(
        nl::NLCContext::sharedContext(), stats->min(), stats->max(), false);
    histogram->setProvider(input);
    for (auto _ : state) {
        histogram->setDirty(true);
        benchmark::DoNotOptimize(histogram->hmedian());
    }
    state.SetBytesProcessed(state.iterations() * kColourBytes);
}
BENCHMARK(BM_Histogram)->Unit(benchmark::kMillisecond)->UseRealTime();

// The median plane of ours, kept for the comparison with scipy's.
std::vector<float>& ourMedian() {
    static std::vector<float> plane;
    return plane;
}

// Range 0: 1 runs ours with one worker pinned to one core, 0 on every core.
void BM_Median5x5Gray(benchmark::State& state) {
    const nl::bench::PinnedToOneCore pinned(state.range(0) == 1);
    const auto plane = skyLikePlane(2, kWidth * kHeight);
    auto input = *nl::NLCDataTextureProvider::initWithContext(
        nl::NLCContext::sharedContext(), std::as_bytes(std::span(plane)), nl::device::PixelFormat::R32Float,
        kWidth, kHeight);
    auto median = nl::NLCMedianTextureFilter::initWithContext(nl::NLCContext::sharedContext(), 5);
    median->setProvider(input);
    for (auto _ : state) {
        median->setDirty(true);
        benchmark::DoNotOptimize(median->texture().get());
    }
    state.SetBytesProcessed(state.iterations() * kPlaneBytes);
    state.counters["threads"] = double(nl::bench::PinnedToOneCore::ourThreads());
    auto& kept = ourMedian();
    kept.resize(kWidth * kHeight);
    if (!median->texture() ||
        !median->texture()->getBytes(kept.data(), kWidth * sizeof(float), {0, 0, kWidth, kHeight}))
        kept.clear();
}
BENCHMARK(BM_Median5x5Gray)->ArgName("pinned")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Range 0: 1 pins scipy to one core (its own one thread either way).
void BM_ScipyMedian5x5Gray(benchmark::State& state) {
    const auto plane = skyLikePlane(2, kWidth * kHeight);
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("plane.f32")),
                  out = dir.filePath(QStringLiteral("median.f32"));
    {
        QFile file(in);
        if (!file.open(QIODevice::WriteOnly) || file.write(reinterpret_cast<const char*>(plane.data()),
                                                           qint64(kPlaneBytes)) != qint64(kPlaneBytes)) {
            state.SkipWithError("the plane could not be written for scipy");
            return;
        }
    }
    const QString script = QStringLiteral(R"(
import sys, time, numpy as np
from scipy import ndimage
a = np.fromfile(sys.argv[1], dtype=np.float32).reshape(%1, %2)
t = time.perf_counter()
m = ndimage.median_filter(a, size=5, mode='nearest')
s = time.perf_counter() - t
m.astype(np.float32).tofile(sys.argv[2])
print(s)
)")
                               .arg(kHeight)
                               .arg(kWidth);
    const int core = state.range(0) == 1 ? nl::bench::lastCore() : -1;
    for (auto _ : state) {
        const auto seconds = nl::bench::runPythonPinned(core, {QStringLiteral("-c"), script, in, out},
                                                        nl::bench::parseSeconds);
        if (!seconds) {
            state.SkipWithError("python3 with scipy is not available");
            return;
        }
        state.SetIterationTime(*seconds);
    }
    state.SetBytesProcessed(state.iterations() * kPlaneBytes);
    state.counters["threads"] = 1;
    // The answer, against ours away from the borders.
    QFile file(out);
    std::vector<float> theirs(kWidth * kHeight);
    const auto& ours = ourMedian();
    if (!file.open(QIODevice::ReadOnly) ||
        file.read(reinterpret_cast<char*>(theirs.data()), qint64(kPlaneBytes)) != qint64(kPlaneBytes) ||
        ours.size() != theirs.size()) {
        state.SkipWithError("no answer to compare (run BM_Median5x5Gray in the same run)");
        return;
    }
    std::size_t differing = 0;
    for (std::uint64_t y = 2; y + 2 < kHeight; ++y)
        for (std::uint64_t x = 2; x + 2 < kWidth; ++x)
            differing += ours[y * kWidth + x] != theirs[y * kWidth + x];
    state.counters["differing"] = double(differing);
    if (differing != 0)
        state.SkipWithError("scipy's median differs from ours away from the borders");
}
BENCHMARK(BM_ScipyMedian5x5Gray)
    ->ArgName("pinned")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

// The automatic display chain over three gray planes; returns its end.
struct DisplayChain {
    std::shared_ptr<nl::NLCRGBTextureProvider> combined;
    std::shared_ptr<nl::NLCNormalizeTextureFilter> normalize;
    std::shared_ptr<nl::NLCSTFTextureFilter> stf;

    DisplayChain(nl::NLCTextureProviderPtr red, nl::NLCTextureProviderPtr green,
                 nl::NLCTextureProviderPtr blue) {
        auto context = nl::NLCContext::sharedContext();
        combined = nl::NLCRGBTextureProvider::initWithContext(context, float4{1, 1, 1, 1});
        combined->setRedProvider(std::move(red));
        combined->setGreenProvider(std::move(green));
        combined->setBlueProvider(std::move(blue));
        normalize = nl::NLCNormalizeTextureFilter::initWithContext(context, float4{}, float4{1, 1, 1, 1});
        normalize->setProvider(combined);
        stf = nl::NLCSTFTextureFilter::initAutomaticWithContext(context, 0.25f, -2.8f, false);
        stf->setProvider(normalize);
    }

    // One display: statistics of the combined texture, then normalize and stretch.
    nl::device::TexturePtr run() {
        combined->setDirty(true);
        auto stats = nl::NLCStatisticsBasicTextureConsumer::initWithContext(combined->context());
        stats->setProvider(combined);
        float4 black = stats->min(), white = stats->max();
        black[3] = 0;
        white[3] = 1;
        normalize->setBlack(black);
        normalize->setWhite(white);
        stf->setDirty(true);
        return stf->texture();
    }
};

nl::NLCTextureProviderPtr planeTexture(const std::vector<float>& plane, std::uint64_t width,
                                       std::uint64_t height) {
    return *nl::NLCDataTextureProvider::initWithContext(nl::NLCContext::sharedContext(),
                                                        std::as_bytes(std::span(plane)),
                                                        nl::device::PixelFormat::R32Float, width, height);
}

// Bytes the chain reads and writes: combine (3 planes in, 1 colour out), statistics (1 in),
// normalize (1 in, 1 out), the stretch's statistics and histogram (2 in), stf (1 in, half out).
constexpr std::size_t kChainBytes = 3 * kPlaneBytes + kColourBytes * 7 + kColourBytes / 2;

void BM_DisplayChain(benchmark::State& state) {
    DisplayChain chain(planeTexture(skyLikePlane(3, kWidth * kHeight), kWidth, kHeight),
                       planeTexture(skyLikePlane(4, kWidth * kHeight), kWidth, kHeight),
                       planeTexture(skyLikePlane(5, kWidth * kHeight), kWidth, kHeight));
    for (auto _ : state)
        benchmark::DoNotOptimize(chain.run().get());
    state.SetBytesProcessed(state.iterations() * kChainBytes);
}
BENCHMARK(BM_DisplayChain)->Unit(benchmark::kMillisecond)->UseRealTime();

// memcpy moving the chain's traffic: half its bytes read and half written.
void BM_MemcpyDisplayChainTrafficAllCores(benchmark::State& state) {
    nl::bench::memcpyAllCoresBaseline(state, kChainBytes / 2);
}
BENCHMARK(BM_MemcpyDisplayChainTrafficAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

// Our chain against siril's autostretch of one synthetic sky frame (16-bit FITS).
void BM_DisplayChainAgainstSiril(benchmark::State& state) {
    const QString siril = nl::bench::sirilProgram(state);
    if (siril.isEmpty())
        return;
    const std::int64_t w = 3000, h = 2000;
    auto frame = nl::test::sky::typicalGenerator(w, h, 9).generate(
        nl::test::sky::frameSpec(nl::test::sky::FrameKind::Light, 120));
    // The full 16-bit range, so that normalising by the frame's own range and by 65535 agree.
    frame.counts[0] = 0;
    frame.counts[1] = 65535;
    QTemporaryDir folder;
    if (!nl::test::sky::writeFITS(frame, folder.filePath("frame.fits"))) {
        state.SkipWithError("the frame could not be written");
        return;
    }
    // siril 1.0 has no script form of its automatic stretch: its parameters are computed here
    // the way siril does (exact median and MAD of the frame normalised by 65535, shadows at
    // median − 2.8 × 1.4826 × MAD, midtones balance putting median − shadows at 0.25, highlights
    // 1) and siril applies them with its "mtf" command.
    std::vector<std::uint16_t> sorted = frame.counts;
    const std::size_t middle = sorted.size() / 2;
    std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(middle), sorted.end());
    const double median = sorted[middle];
    std::vector<float> deviations(frame.counts.size());
    for (std::size_t i = 0; i < deviations.size(); ++i)
        deviations[i] = float(std::fabs(frame.counts[i] - median));
    std::nth_element(deviations.begin(), deviations.begin() + std::ptrdiff_t(middle), deviations.end());
    const double mad = deviations[middle] * 1.4826 / 65535.0;
    const double shadows = std::clamp(median / 65535.0 - 2.8 * mad, 0.0, 1.0);
    const double midtones = nl::midtonesTransfer(0.25f, float(median / 65535.0 - shadows));
    QFile script(folder.filePath("stretch.ssf"));
    script.open(QIODevice::WriteOnly);
    script.write(QStringLiteral("requires 1.0.0\nsetext fits\nload frame\nmtf %1 %2 1\nsavetif stretched\n")
                     .arg(shadows, 0, 'g', 9)
                     .arg(midtones, 0, 'g', 9)
                     .toUtf8());
    script.close();
    QProcess process;
    process.setWorkingDirectory(folder.path());
    process.start(siril, {"-d", folder.path(), "-s", script.fileName()});
    const bool ran = process.waitForFinished(300000) && process.exitCode() == 0;
    QImage stretched(folder.filePath("stretched.tif"));
    if (!ran || stretched.isNull()) {
        const std::string reason =
            ("siril-cli failed: " + process.readAllStandardOutput().right(300)).toStdString();
        state.SkipWithError(reason.c_str());
        return;
    }
    stretched = stretched.convertToFormat(QImage::Format_Grayscale16);

    std::vector<float> plane(frame.counts.begin(), frame.counts.end());
    auto gray = planeTexture(plane, std::uint64_t(w), std::uint64_t(h));
    DisplayChain chain(gray, gray, gray);
    nl::device::TexturePtr out;
    for (auto _ : state)
        out = chain.run();
    std::vector<qfloat16> halves(std::size_t(w * h * 4));
    (void)out->getBytes(halves.data(), std::uint64_t(w) * 8, {0, 0, std::uint64_t(w), std::uint64_t(h)});
    double largest = 0;
    // siril may write its rows bottom-up (FITS order): both orders are compared.
    double largestFlipped = 0;
    for (std::int64_t y = 0; y < h; ++y) {
        const auto* same = reinterpret_cast<const std::uint16_t*>(stretched.constScanLine(int(y)));
        const auto* flipped = reinterpret_cast<const std::uint16_t*>(stretched.constScanLine(int(h - 1 - y)));
        for (std::int64_t x = 0; x < w; ++x) {
            const double ours = float(halves[std::size_t(y * w + x) * 4]);
            largest = std::max(largest, std::fabs(ours - same[x] / 65535.0));
            largestFlipped = std::max(largestFlipped, std::fabs(ours - flipped[x] / 65535.0));
        }
    }
    state.counters["maxDifference255"] = std::min(largest, largestFlipped) * 255;
    state.counters["sirilOk"] = 1;
}
BENCHMARK(BM_DisplayChainAgainstSiril)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
