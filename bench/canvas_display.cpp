// A cold display of the canvas: a 6000 × 4000 RGB float frame shown the way the canvas view
// controller shows a newly focused version (CanvasDisplayChain: the automatic display chain, the
// 8-bit read-back wrapped as the display image, then the mip levels a fit view of about 1500
// pixels draws from), against baselines measured in the same run:
// - the automatic display chain with its BGRA8 read-back alone (RenderPreviews::displayPixels),
//   the work the canvas adds nothing to but the mips;
// - memcpy on every core of the bytes the display reads and writes at the least: the three float
//   planes read (288 MB) and the display image written (96 MB);
// and applySTF, the transfer function writing the 8-bit display again after a preset change,
// beside the same done as the landed chain does it (the transfer function into a half-float
// texture, then a copy into 8 bits and its read-back), whose bytes it must equal ("identical").
// - siril-cli stretching the same frame (a 32-bit float FITS of the three planes scaled into
//   [0, 1]): load, the midtones transfer of the automatic stretch, save; the program's run end to
//   end with its own peak memory ("peerPeak_MiB"). Skipped without siril-cli (setup-bench.sh).
// - the canvas's own display: the level first picture (statistics, reduction to the fit view's
//   level, one stretch pass over it), its pieces, and the full-resolution display made on the CPU,
//   with its bytes against the chain's.
// The cold rows report the peak resident memory above what the process held before the row
// ("peakAbove_MiB"; the frame is made before).
// Each row runs with the parallel loop at 2 workers and at the default width ("threads").
//
// The full-resolution display and the landed chain take their large buffers (the display image;
// the textures and the read-back) from the storage pool, which keeps them between runs of one
// size. Both rows therefore run twice: after two untimed runs, with the buffers found in the pool
// as a display of a frame of the size shown before finds them ("fresh" 0), and with the pool
// emptied before every run, so that every buffer is touched for the first time ("fresh" 1).
//
//   bench_canvas_display [--benchmark_filter=...]

#include "BandwidthBaseline.h"
#include "BenchmarkMain.h"
#include "PeerRows.h"
#include "ProcessMemory.h"
#include "canvas/CanvasDisplayChain.h"
#include "canvas/DisplayStretch.h"
#include "canvas/MipPyramid.h"
#include "compute/NLCGeometryFilters.h"
#include "compute/PointFilterKernels.h"
#include "image/MOImage.h"
#include "image/PixelBuffer.h"
#include "platform/device/StoragePool.h"
#include "render/previews/RenderPreviews.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include <QDataStream>
#include <QFile>
#include <QTemporaryDir>

namespace {

constexpr std::uint64_t kWidth = 6000;
constexpr std::uint64_t kHeight = 4000;
constexpr std::size_t kSamples = kWidth * kHeight;

// A sky-like colour frame: noise about a level per channel, a few bright stars.
std::vector<std::vector<float>> framePlanes() {
    std::mt19937 random{7};
    std::normal_distribution<float> noise(1000, 20);
    std::vector<std::vector<float>> planes(3, std::vector<float>(kSamples));
    for (int c = 0; c < 3; ++c) {
        auto& values = planes[std::size_t(c)];
        for (auto& v : values)
            v = noise(random) * (1.0f + 0.1f * float(c));
        for (std::size_t i = 0; i < kSamples; i += 9973)
            values[i] = 40000;
    }
    return planes;
}

const std::shared_ptr<nl::MOImage>& frame() {
    static const std::shared_ptr<nl::MOImage> image = [] {
        nl::MOImage::BufferList buffers;
        for (const auto& values : framePlanes())
            buffers.push_back(
                *nl::PixelBuffer::initWithData(std::as_bytes(std::span(values)), kWidth, kHeight));
        return nl::MOImage::initRGBImage(buffers);
    }();
    return image;
}

void threads(benchmark::State& state) {
    state.counters["threads"] = double(nl::dispatch::defaultWidth());
}

// The pool's buffers for a row of range(1) "fresh": given back to the system before every run
// (fresh), or made by two runs before the timed ones (kept).
class PoolFreshness {
public:
    explicit PoolFreshness(benchmark::State& state) : m_state(state), m_fresh(state.range(1) != 0) {
        state.counters["fresh"] = m_fresh ? 1 : 0;
        // What rows before left in the pool is not this row's memory.
        if (m_fresh)
            nl::device::StoragePool::shared().purge();
    }
    bool fresh() const { return m_fresh; }
    // Before each timed run.
    void beforeRun() {
        if (m_runs++ == 0)
            m_allocatedBefore = nl::device::StoragePool::shared().statistics().allocated;
        if (!m_fresh)
            return;
        m_state.PauseTiming();
        nl::device::StoragePool::shared().purge();
        m_state.ResumeTiming();
    }
    // After the timed runs: the pool's takes per run that asked the system for memory.
    void count() {
        const auto allocated = nl::device::StoragePool::shared().statistics().allocated - m_allocatedBefore;
        m_state.counters["newBlocks"] = m_runs > 0 ? double(allocated) / double(m_runs) : 0.0;
    }

private:
    benchmark::State& m_state;
    bool m_fresh;
    std::uint64_t m_runs = 0;
    std::uint64_t m_allocatedBefore = 0;
};

// The peak resident memory from here on above the resident memory now, as a counter.
struct PeakAbove {
    benchmark::State& state;
    double before = nl::bench::statusMiB("VmRSS:");
    explicit PeakAbove(benchmark::State& s) : state(s) { nl::bench::resetPeakResident(); }
    ~PeakAbove() { state.counters["peakAbove_MiB"] = nl::bench::statusMiB("VmHWM:") - before; }
};

void BM_CanvasColdDisplay(benchmark::State& state) {
    const auto& image = frame();
    nl::bench::WidthScope width(state);
    PeakAbove peak(state);
    for (auto _ : state) {
        nl::canvas::CanvasDisplayChain chain({});
        auto display = chain.display(*image);
        if (!display) {
            state.SkipWithError(display.error().localizedDescription().toStdString().c_str());
            return;
        }
        nl::canvas::MipPyramid pyramid(*display);
        benchmark::DoNotOptimize(pyramid.level(nl::canvas::MipPyramid::levelFor(0.25f)));
    }
    threads(state);
}
BENCHMARK(BM_CanvasColdDisplay)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The level display the canvas shows first: the chain's statistics (load), the frame reduced to
// the level a fit view of about 1500 pixels draws (level 2) and the stretch of that level.
void BM_CanvasLevelFirstPicture(benchmark::State& state) {
    const auto& image = frame();
    nl::bench::WidthScope width(state);
    PeakAbove peak(state);
    for (auto _ : state) {
        nl::canvas::CanvasDisplayChain chain({});
        if (!chain.load(*image)) {
            state.SkipWithError("no statistics");
            return;
        }
        const auto stretch = chain.stretch();
        const auto level = chain.level(nl::canvas::MipPyramid::levelFor(0.25f));
        if (!stretch || !level) {
            state.SkipWithError("no fast display");
            return;
        }
        benchmark::DoNotOptimize(stretch->apply(*level));
    }
    threads(state);
}
BENCHMARK(BM_CanvasLevelFirstPicture)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The automatic chain's statistics alone (the chain made and measured, without its pass).
void BM_ChainStatisticsAlone(benchmark::State& state) {
    const auto& image = frame();
    nl::bench::WidthScope width(state);
    PeakAbove peak(state);
    for (auto _ : state) {
        nl::canvas::CanvasDisplayChain chain({});
        if (!chain.load(*image)) {
            state.SkipWithError("no statistics");
            return;
        }
        benchmark::DoNotOptimize(chain.stfTextureFilter()->passParameters());
    }
    threads(state);
}
BENCHMARK(BM_ChainStatisticsAlone)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pieces of the first picture after the statistics: the reduction to level 2, and one
// stretch pass over that level.
void BM_LevelReduction(benchmark::State& state) {
    const auto& image = frame();
    nl::bench::WidthScope width(state);
    nl::canvas::CanvasDisplayChain chain({});
    const auto stretch = chain.load(*image) ? chain.stretch() : std::nullopt;
    if (!stretch || !chain.source()) {
        state.SkipWithError("no fast display");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(
            nl::canvas::DisplayLevel::reduce(*chain.source(), 2, stretch->black(), stretch->white()));
    threads(state);
}
BENCHMARK(BM_LevelReduction)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LevelStretchPass(benchmark::State& state) {
    const auto& image = frame();
    nl::bench::WidthScope width(state);
    nl::canvas::CanvasDisplayChain chain({});
    if (!chain.load(*image)) {
        state.SkipWithError("no statistics");
        return;
    }
    const auto stretch = chain.stretch();
    const auto level = chain.level(2);
    for (auto _ : state)
        benchmark::DoNotOptimize(stretch->apply(*level));
    threads(state);
}
BENCHMARK(BM_LevelStretchPass)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The full-resolution display the canvas makes in the background: statistics, then the stretch
// of the whole frame on the CPU; its bytes against the landed chain's ("identical": all equal,
// "within1": no channel more than one step apart).
void BM_CanvasFullResolution(benchmark::State& state) {
    const auto& image = frame();
    nl::bench::WidthScope width(state);
    PoolFreshness pool(state);
    // The display before stays held while the next is made, as the view holds it.
    QImage made;
    const auto display = [&]() -> bool {
        nl::canvas::CanvasDisplayChain chain({});
        if (!chain.load(*image)) {
            state.SkipWithError("no statistics");
            return false;
        }
        const auto stretch = chain.stretch();
        if (!stretch || !chain.source()) {
            state.SkipWithError("no fast display");
            return false;
        }
        made = stretch->apply(*chain.source());
        benchmark::DoNotOptimize(made.constBits());
        return true;
    };
    for (int i = 0; i < 2 && !pool.fresh(); ++i)
        if (!display())
            return;
    {
        PeakAbove peak(state);
        for (auto _ : state) {
            pool.beforeRun();
            if (!display())
                return;
        }
    }
    pool.count();
    nl::canvas::CanvasDisplayChain landed({});
    const auto wanted = landed.display(*image);
    bool identical = wanted && wanted->size() == made.size();
    bool within = identical;
    for (int y = 0; within && y < made.height(); ++y) {
        const auto* a = made.constScanLine(y);
        const auto* b = wanted->constScanLine(y);
        for (int x = 0; x < 4 * made.width(); ++x) {
            identical = identical && a[x] == b[x];
            within = within && std::abs(int(a[x]) - int(b[x])) <= 1;
        }
    }
    state.counters["identical"] = identical ? 1 : 0;
    state.counters["within1"] = within ? 1 : 0;
    threads(state);
}
BENCHMARK(BM_CanvasFullResolution)
    ->ArgsProduct({{2, 0}, {0, 1}})
    ->ArgNames({"", "fresh"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The frame's first plane as a gray frame.
const std::shared_ptr<nl::MOImage>& grayFrame() {
    static const std::shared_ptr<nl::MOImage> image = [] {
        const auto planes = framePlanes();
        return nl::MOImage::initGrayImage(
            *nl::PixelBuffer::initWithData(std::as_bytes(std::span(planes[0])), kWidth, kHeight));
    }();
    return image;
}

// The stretch pass of the full-resolution display alone, as after a slider move: the statistics
// measured before, a new stretch each run (its tables made again), the display's memory kept in
// the pool. /gray:1 the gray frame.
void BM_FullResolutionStretchPass(benchmark::State& state) {
    const auto& image = state.range(1) ? grayFrame() : frame();
    nl::bench::WidthScope width(state);
    nl::canvas::CanvasDisplayChain chain({});
    if (!chain.load(*image) || !chain.stretch() || !chain.source()) {
        state.SkipWithError("no fast display");
        return;
    }
    QImage made = chain.stretch()->apply(*chain.source());
    for (auto _ : state) {
        made = chain.stretch()->apply(*chain.source());
        benchmark::DoNotOptimize(made.constBits());
    }
    threads(state);
}
BENCHMARK(BM_FullResolutionStretchPass)
    ->ArgsProduct({{2, 0}, {0, 1}})
    ->ArgNames({"", "gray"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The tables a new stretch makes on its first display (here of one sample): what a slider move
// pays before its first pixel. /whole:1 a whole-number sample, as of an 8- or 16-bit frame.
void BM_NewStretchTables(benchmark::State& state) {
    const auto& image = frame();
    nl::bench::WidthScope width(state);
    nl::canvas::CanvasDisplayChain chain({});
    if (!chain.load(*image) || !chain.stretch()) {
        state.SkipWithError("no fast display");
        return;
    }
    nl::canvas::DisplaySource one;
    const float value = state.range(1) ? 1003.0f : 1003.5f;
    one.planes[0] = *nl::PixelBuffer::initWithData(std::as_bytes(std::span(&value, 1)), 1, 1);
    one.width = one.height = 1;
    for (auto _ : state)
        benchmark::DoNotOptimize(chain.stretch()->apply(one).constBits());
    threads(state);
}
BENCHMARK(BM_NewStretchTables)
    ->ArgsProduct({{2, 0}, {0, 1}})
    ->ArgNames({"", "whole"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_LandedChainWithReadBack(benchmark::State& state) {
    const auto& image = frame();
    nl::bench::WidthScope width(state);
    PoolFreshness pool(state);
    // As the view holds the display before while the next is made.
    std::shared_ptr<void> held;
    const auto display = [&]() -> bool {
        auto pixels = nl::render::RenderPreviews::displayPixels(*image, false);
        if (!pixels) {
            state.SkipWithError(pixels.error().localizedDescription().toStdString().c_str());
            return false;
        }
        benchmark::DoNotOptimize(pixels->bytes);
        held = pixels->storage;
        return true;
    };
    for (int i = 0; i < 2 && !pool.fresh(); ++i)
        if (!display())
            return;
    PeakAbove peak(state);
    for (auto _ : state) {
        pool.beforeRun();
        if (!display())
            return;
    }
    pool.count();
    threads(state);
}
BENCHMARK(BM_LandedChainWithReadBack)
    ->ArgsProduct({{2, 0}, {0, 1}})
    ->ArgNames({"", "fresh"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_MemcpyOfTheDisplaysBytes(benchmark::State& state) {
    nl::bench::WidthScope width(state);
    nl::bench::memcpyAllCoresBaseline(state, kSamples * (3 * sizeof(float) + 4));
    threads(state);
}
BENCHMARK(BM_MemcpyOfTheDisplaysBytes)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CanvasApplySTF(benchmark::State& state) {
    const auto& image = frame();
    nl::bench::WidthScope width(state);
    nl::canvas::CanvasDisplayChain chain({});
    if (!chain.display(*image)) {
        state.SkipWithError("no display");
        return;
    }
    std::int64_t preset = 0;
    for (auto _ : state) {
        preset = 1 - preset;
        chain.stfTextureFilter()->setSTFType(preset);
        auto display = chain.applySTF();
        if (!display || !*display) {
            state.SkipWithError("no new display");
            return;
        }
        benchmark::DoNotOptimize((*display)->constBits());
    }
    threads(state);
}
BENCHMARK(BM_CanvasApplySTF)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// applySTF as the landed chain would do it: the same transfer function over the same normalised
// input into a half-float texture, copied into 8 bits and read back; its bytes against the
// canvas's.
void BM_ApplySTFThroughAHalfTextureAndACopy(benchmark::State& state) {
    const auto& image = frame();
    nl::bench::WidthScope width(state);
    nl::canvas::CanvasDisplayChain chain({});
    if (!chain.display(*image)) {
        state.SkipWithError("no display");
        return;
    }
    const auto context = nl::NLCContext::sharedContext();
    auto stf = nl::NLCSTFTextureFilter::initWithContext(context, 0);
    auto copy = nl::NLCCopyTextureFilter::initWithContext(context, nl::device::PixelFormat::BGRA8Unorm);
    stf->setProvider(chain.stfTextureFilter()->provider());
    stf->setIgnore(chain.stfTextureFilter()->ignore());
    copy->setProvider(stf);
    std::int64_t preset = 0;
    for (auto _ : state) {
        preset = 1 - preset;
        stf->setSTFType(preset);
        auto data = copy->newData();
        if (!data) {
            state.SkipWithError("no read-back");
            return;
        }
        benchmark::DoNotOptimize(data->data());
    }
    // The canvas's display at the preset last used here.
    chain.stfTextureFilter()->setSTFType(preset);
    auto ours = chain.applySTF();
    auto theirs = copy->newData();
    bool identical = ours && *ours && theirs && theirs->size() >= std::size_t(kSamples * 4);
    for (int y = 0; identical && y < (*ours)->height(); ++y)
        identical = std::memcmp((*ours)->constScanLine(y), theirs->data() + std::size_t(y) * kWidth * 4,
                                kWidth * 4) == 0;
    state.counters["identical"] = identical ? 1 : 0;
    threads(state);
}
BENCHMARK(BM_ApplySTFThroughAHalfTextureAndACopy)
    ->Arg(2)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The frame as a 32-bit float FITS cube (NAXIS3 = 3), samples divided by `scale`.
bool writeFloatCube(const std::vector<std::vector<float>>& planes, const QString& path, float scale) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray header;
    auto card = [&](const QString& text) {
        header += text.leftJustified(80, QLatin1Char(' '), true).toLatin1();
    };
    card(QStringLiteral("SIMPLE  =                    T"));
    card(QStringLiteral("BITPIX  =                  -32"));
    card(QStringLiteral("NAXIS   =                    3"));
    card(QStringLiteral("NAXIS1  = %1").arg(kWidth, 20));
    card(QStringLiteral("NAXIS2  = %1").arg(kHeight, 20));
    card(QStringLiteral("NAXIS3  =                    3"));
    card(QStringLiteral("END"));
    header += QByteArray(2880 - header.size() % 2880, ' ');
    file.write(header);
    std::vector<std::uint32_t> row(kWidth);
    qint64 written = 0;
    for (int c = 0; c < 3; ++c) {
        const auto& samples = planes[std::size_t(c)];
        for (std::uint64_t y = 0; y < kHeight; ++y) {
            for (std::uint64_t x = 0; x < kWidth; ++x) {
                const float v = samples[y * kWidth + x] / scale;
                row[x] = std::byteswap(std::bit_cast<std::uint32_t>(v));
            }
            written += file.write(reinterpret_cast<const char*>(row.data()), qint64(row.size() * 4));
        }
    }
    const qint64 padding = (2880 - written % 2880) % 2880;
    file.write(QByteArray(padding, 0));
    return file.error() == QFileDevice::NoError;
}

// siril-cli stretching the same frame: its automatic stretch's parameters (median and MAD of the
// scaled samples, shadows at median - 2.8 x 1.4826 x MAD, the midtones balance putting the median
// at 0.25) applied with its "mtf" command, between loading the FITS file and saving a TIFF.
void BM_PeerAutoStretch(benchmark::State& state) {
    const QString siril = nl::bench::sirilProgram(state);
    if (siril.isEmpty())
        return;
    const float scale = 65535;
    QTemporaryDir folder;
    const auto planes = framePlanes();
    if (!writeFloatCube(planes, folder.filePath(QStringLiteral("frame.fits")), scale)) {
        state.SkipWithError("the frame could not be written");
        return;
    }
    std::vector<float> sample;
    for (std::size_t i = 0; i < kSamples; i += 7)
        sample.push_back(planes[0][i] / scale);
    const std::size_t middle = sample.size() / 2;
    std::nth_element(sample.begin(), sample.begin() + std::ptrdiff_t(middle), sample.end());
    const double median = sample[middle];
    for (float& v : sample)
        v = float(std::fabs(v - median));
    std::nth_element(sample.begin(), sample.begin() + std::ptrdiff_t(middle), sample.end());
    const double mad = sample[middle] * 1.4826;
    const double shadows = std::clamp(median - 2.8 * mad, 0.0, 1.0);
    const double midtones = nl::midtonesTransfer(0.25f, float(median - shadows));
    QFile script(folder.filePath(QStringLiteral("stretch.ssf")));
    if (!script.open(QIODevice::WriteOnly)) {
        state.SkipWithError("the script could not be written");
        return;
    }
    script.write(QStringLiteral("requires 1.0.0\nsetext fits\nload frame\nmtf %1 %2 1\nsavetif stretched\n")
                     .arg(shadows, 0, 'g', 9)
                     .arg(midtones, 0, 'g', 9)
                     .toUtf8());
    script.close();
    double peak = 0;
    for (auto _ : state) {
        const auto run = nl::bench::runPeer(
            folder.filePath(QStringLiteral("time.txt")),
            {siril, QStringLiteral("-d"), folder.path(), QStringLiteral("-s"), script.fileName()});
        if (run.status != 0 || !QFile::exists(folder.filePath(QStringLiteral("stretched.tif")))) {
            state.SkipWithError("siril-cli failed");
            return;
        }
        peak = std::max(peak, run.peakBytes);
        QFile::remove(folder.filePath(QStringLiteral("stretched.tif")));
    }
    state.counters["peerPeak_MiB"] = peak / (1024.0 * 1024.0);
}
BENCHMARK(BM_PeerAutoStretch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace

int main(int argc, char** argv) {
    return nl::bench::runBenchmarks(argc, argv);
}
