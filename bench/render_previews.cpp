// The picture files of a version's render folder, made from a 6248 × 4176 16-bit FITS frame:
// - reading the frame and writing its preview, thumbnail and channel strip, against
//   `vips thumbnail frame.fits preview.jpg[Q=50] 2048` on the same file (aim: at most 1.5× its
//   time), once with both sides on one core (vips with VIPS_CONCURRENCY=1 under taskset) and once
//   on all cores; peak resident memory of each side; the two previews compared (sizes within a
//   pixel, rank correlation of their block levels);
// - the first displayable texture of the frame (read, 2 × 2 binning, display chain) against a
//   bare read of it (aim: at most 1.5×): separate rows, and one row timing both sides in turn in
//   each iteration (BM_FirstTextureAgainstBareRead, the ratio as a counter). The bare read is
//   ImageDocument::initWithContentsOfURL of the frame: the FITS reader opening the file, reading
//   its header and metadata and converting the whole 6248 × 4176 plane to 32-bit floats (no
//   binning, no statistics, nothing for display); the first texture is
//   NLCImageFileTextureProvider::initWithContext of the same file, from the same opening of the
//   file to the RGBA16Float texture of the 3124 × 2088 binned plane. Both read the warm file (in
//   the page cache; each side runs once before timing) on the same cores;
// - 100 versions through RenderPictures::generatePreviewAndThumbnails at write widths 1, 2 and 8:
//   files per second (aim: width 8 at least 2× width 1 on 8 cores).
//
//   bench_render_previews --benchmark_repetitions=3
//
// The vips rows skip when `vips` (libvips-tools, scripts/setup-bench.sh) is not installed.

#include "../tests/model/support/TestLibraryDocument.h"
#include "BenchmarkMain.h"
#include "EngineRows.h"
#include "FrameFiles.h"
#include "PeerRows.h"
#include "ProcessMemory.h"
#include "compute/NLCContext.h"
#include "compute/NLCImageFileTextureProvider.h"
#include "image/ImageDocument.h"
#include "image/MOImage.h"
#include "image/engine/NLITypeIdentifiers.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "platform/Dispatch.h"
#include "render/engine/RenderEngine.h"
#include "render/engine/RenderTask.h"
#include "render/previews/RenderPreviews.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

namespace {

using nl::render::RenderPreviews;

constexpr int kWidth = 6248;
constexpr int kHeight = 4176;
constexpr int kVersions = 100;
constexpr int kImages = 16; // distinct images cycled through the 100 versions
constexpr int kImageWidth = 2400;
constexpr int kImageHeight = 1600;

// A 16-bit FITS frame: a sky gradient over most of the range (so an 8-bit cast still shows it),
// noise and a grid of stars.
QByteArray fitsFrame() {
    std::uint32_t state = 12345;
    return nl::bench::sixteenBitFITS(kWidth, kHeight, true, [&](int x, int y) {
        state = state * 1664525u + 1013904223u;
        double value = 2000.0 + 30000.0 * y / kHeight + 6000.0 * x / kWidth + double(state >> 25);
        const int dx = (x % 256) - 128, dy = (y % 256) - 128;
        value += 20000.0 * std::exp(-(dx * dx + dy * dy) / 18.0);
        return std::min(value, 65535.0);
    });
}

bool vipsInstalled() {
    return nl::bench::peerInstalled(QStringLiteral("vips"));
}

// Waits for a number of preview writes through the engine's preview seam.
class CountingPreviews : public nl::render::PreviewSeam {
public:
    void generatePreviewAndThumbnails(const nl::render::RenderTask& task,
                                      const std::shared_ptr<nl::MOImage>& image) override {
        const int running = m_running.fetch_add(1) + 1;
        for (int peak = m_peak.load(); running > peak && !m_peak.compare_exchange_weak(peak, running);) {
        }
        m_real.generatePreviewAndThumbnails(task, image);
        m_running.fetch_sub(1);
        std::lock_guard lock(m_mutex);
        ++m_done;
        m_changed.notify_all();
    }
    // The most writes that ran at once since the last reset.
    int peakRunning() const { return m_peak.load(); }
    bool hasPreviewAndThumbnails(const nl::render::RenderTask& task) override {
        return m_real.hasPreviewAndThumbnails(task);
    }
    void removePreviewAndThumbnails(const nl::render::RenderTask& task) override {
        m_real.removePreviewAndThumbnails(task);
    }
    void waitFor(int count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_done >= count; });
    }
    void reset() {
        std::lock_guard lock(m_mutex);
        m_done = 0;
        m_peak = 0;
    }

private:
    RenderPreviews m_real;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_done = 0;
    std::atomic<int> m_running{0}, m_peak{0};
};

std::shared_ptr<nl::MOImage> grayImage(int seed) {
    auto buffer = std::make_shared<nl::PixelBuffer>(kImageWidth, kImageHeight);
    buffer->mutableDataUsingBlock([&](std::int64_t x, std::int64_t y, float* p) {
        *p = 1000.0f + float((x * 7 + y * 13 + seed * 31) % 97) + float(y) * 0.1f;
    });
    return nl::MOImage::initGrayImage(buffer);
}

struct Library : nl::bench::FrameLibrary {
    std::vector<std::shared_ptr<nl::MOImage>> images;

    Library() : FrameLibrary(fitsFrame(), kVersions, false) {}

    std::shared_ptr<nl::render::RenderEngine> engine(std::int64_t width,
                                                     std::shared_ptr<nl::render::PreviewSeam> previews) {
        nl::render::RenderEngineSettings settings;
        settings.stackCacheFolder = dir.filePath(QStringLiteral("Stacks"));
        settings.cores = width;
        settings.seams.previews = std::move(previews);
        return nl::render::RenderEngine::initWithLibraryDocument(document, settings);
    }
};

Library& library() {
    static Library shared;
    return shared;
}

// Reads the frame and writes its three files, as the render task does after a render.
bool ourPreviews(const std::shared_ptr<nl::render::RenderTask>& task) {
    auto document =
        nl::ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(library().fits), nl::NLITypeIdentifierFITS);
    if (!document)
        return false;
    RenderPreviews previews;
    previews.generatePreviewAndThumbnails(*task, (*document)->image());
    return previews.hasPreviewAndThumbnails(*task);
}

// Block means of a picture's gray levels on a grid, optionally turned upside down.
std::vector<double> blockLevels(const QImage& picture, bool flipped) {
    const QImage gray = picture.convertToFormat(QImage::Format_Grayscale8);
    constexpr int kGrid = 32;
    std::vector<double> levels;
    for (int by = 0; by < kGrid; ++by)
        for (int bx = 0; bx < kGrid; ++bx) {
            double sum = 0;
            int count = 0;
            const int x0 = bx * gray.width() / kGrid, x1 = (bx + 1) * gray.width() / kGrid;
            const int y0 = by * gray.height() / kGrid, y1 = (by + 1) * gray.height() / kGrid;
            for (int y = y0; y < y1; ++y) {
                const uchar* row = gray.constScanLine(flipped ? gray.height() - 1 - y : y);
                for (int x = x0; x < x1; ++x, ++count)
                    sum += row[x];
            }
            levels.push_back(count ? sum / count : 0);
        }
    return levels;
}

std::vector<double> ranks(const std::vector<double>& values) {
    std::vector<std::size_t> order(values.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
    std::vector<double> rank(values.size());
    for (std::size_t i = 0; i < order.size();) {
        std::size_t j = i;
        while (j + 1 < order.size() && values[order[j + 1]] == values[order[i]])
            ++j;
        for (std::size_t k = i; k <= j; ++k)
            rank[order[k]] = 0.5 * double(i + j);
        i = j + 1;
    }
    return rank;
}

// Spearman's rank correlation: 1 when one picture's levels rise wherever the other's do, whatever
// tone curve each applied.
double rankCorrelation(const std::vector<double>& a, const std::vector<double>& b) {
    const auto ra = ranks(a), rb = ranks(b);
    const double n = double(ra.size());
    const double ma = std::accumulate(ra.begin(), ra.end(), 0.0) / n;
    const double mb = std::accumulate(rb.begin(), rb.end(), 0.0) / n;
    double sab = 0, saa = 0, sbb = 0;
    for (std::size_t i = 0; i < ra.size(); ++i) {
        sab += (ra[i] - ma) * (rb[i] - mb);
        saa += (ra[i] - ma) * (ra[i] - ma);
        sbb += (rb[i] - mb) * (rb[i] - mb);
    }
    return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0;
}

QStringList vipsCommand(const QString& output, bool pinned) {
    QStringList command;
    if (pinned)
        command << QStringLiteral("taskset") << QStringLiteral("-c") << QString::number(nl::bench::lastCore());
    command << QStringLiteral("vips") << QStringLiteral("thumbnail") << library().fits
            << output + QStringLiteral("[Q=50]") << QStringLiteral("2048");
    return command;
}

// Arg 1: both sides on one core; 0: all cores.
void BM_PreviewsFromFITS_Ours(benchmark::State& state) {
    const bool pinned = state.range(0) == 1;
    Library& lib = library();
    auto engine = lib.engine(8, std::make_shared<RenderPreviews>());
    engine->renderOptions(lib.frameVersion);
    auto task = engine->existingTask(nl::render::RenderEngine::uuid(lib.frameVersion));
    if (!task) {
        state.SkipWithError("no task");
        return;
    }
    nl::bench::PinnedToOneCore pin(pinned);
    (void)ourPreviews(task); // warm, as the peer's file is
    double peak = 0, added = 0;
    for (auto _ : state) {
        state.PauseTiming();
        nl::bench::resetPeakResident();
        const double before = nl::bench::statusBytes("VmRSS:");
        state.ResumeTiming();
        if (!ourPreviews(task))
            state.SkipWithError("previews not written");
        state.PauseTiming();
        peak = std::max(peak, nl::bench::statusBytes("VmHWM:"));
        added = std::max(added, nl::bench::statusBytes("VmHWM:") - before);
        QCoreApplication::processEvents(); // the Did posts
        state.ResumeTiming();
    }
    nl::bench::reportThreads(state, double(nl::bench::PinnedToOneCore::ourThreads()), pinned ? 1 : 0);
    state.counters["peak_RSS_MiB"] = peak / (1 << 20);
    state.counters["added_RSS_MiB"] = added / (1 << 20);

    // The previews compared with the peer's, once, outside the timing.
    if (!vipsInstalled())
        return;
    const QString theirs = lib.dir.filePath(QStringLiteral("vips-compare.jpg"));
    if (nl::bench::runPeer(theirs + QStringLiteral(".time"), vipsCommand(theirs, false)).status != 0) {
        state.SkipWithError("vips failed");
        return;
    }
    const QImage a(RenderPreviews::imagePreviewURL(*task).toLocalFile()), b(theirs);
    const double straight = rankCorrelation(blockLevels(a, false), blockLevels(b, false));
    const double flipped = rankCorrelation(blockLevels(a, false), blockLevels(b, true));
    state.counters["preview_w_ours"] = a.width();
    state.counters["preview_h_ours"] = a.height();
    state.counters["preview_w_vips"] = b.width();
    state.counters["preview_h_vips"] = b.height();
    state.counters["rank_corr"] = std::max(straight, flipped);
    state.counters["vips_rows_flipped"] = flipped > straight ? 1 : 0;
    if (std::abs(a.width() - b.width()) > 1 || std::abs(a.height() - b.height()) > 1 ||
        std::max(straight, flipped) < 0.95)
        state.SkipWithError("the previews differ");
}

// Where our time goes: each step of the files' making from the FITS frame, on one core (arg 1)
// or all (0); arg 2: from one of the in-memory images of the files-per-second rows, all cores.
void BM_PreviewSteps(benchmark::State& state) {
    const bool pinned = state.range(0) == 1;
    const bool inMemory = state.range(0) == 2;
    const auto memoryImage = inMemory ? grayImage(0) : nullptr;
    nl::bench::PinnedToOneCore pin(pinned);
    using Clock = std::chrono::steady_clock;
    benchmark::DoNotOptimize(RenderPreviews::displayPixels(*grayImage(1), true)); // warm
    double write = 0, read = 0, display = 0, reduce = 0, preview = 0, thumbnail = 0, strip = 0, encode = 0;
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto document = inMemory ? nl::Expected<std::shared_ptr<nl::ImageDocument>>(nullptr)
                                 : nl::ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(library().fits),
                                                                            nl::NLITypeIdentifierFITS);
        auto t1 = Clock::now();
        auto pixels = RenderPreviews::displayPixels(inMemory ? *memoryImage : *(*document)->image(), true);
        auto t2 = Clock::now();
        if (!pixels) {
            state.SkipWithError("no display pixels");
            break;
        }
        const auto descriptor = pixels->descriptor();
        const QSize original(int(pixels->width), int(pixels->height));
        auto source = RenderPreviews::newScalingSource(descriptor, RenderPreviews::kPreviewSize);
        auto t3 = Clock::now();
        const QImage big = source->scaled(RenderPreviews::scaledSize(original, 2048), Qt::IgnoreAspectRatio,
                                          Qt::SmoothTransformation);
        auto t4 = Clock::now();
        const QImage small = source->scaled(RenderPreviews::scaledSize(original, 256), Qt::IgnoreAspectRatio,
                                            Qt::SmoothTransformation);
        auto t5 = Clock::now();
        auto channels = RenderPreviews::newChannelsImage(*source, original, 64);
        auto t6 = Clock::now();
        benchmark::DoNotOptimize(RenderPreviews::encodeImage(big));
        benchmark::DoNotOptimize(RenderPreviews::encodeImage(small));
        benchmark::DoNotOptimize(RenderPreviews::encodeImage(*channels));
        auto t7 = Clock::now();
        for (const QImage* picture : {&big, &small, static_cast<const QImage*>(&*channels)})
            benchmark::DoNotOptimize(
                RenderPreviews::writeImage(*picture, library().dir.filePath(QStringLiteral("steps/picture.jpg"))));
        write += ms(Clock::now() - t7);
        reduce += ms(t3 - t2);
        t2 = t3, t3 = t4, t4 = t5, t5 = t6, t6 = t7;
        read += ms(t1 - t0), display += ms(t2 - t1), preview += ms(t3 - t2), thumbnail += ms(t4 - t3);
        strip += ms(t5 - t4), encode += ms(t6 - t5);
    }
    const double n = double(state.iterations());
    state.counters["read_ms"] = read / n;
    state.counters["display_ms"] = display / n;
    state.counters["reduce_ms"] = reduce / n;
    state.counters["preview_ms"] = preview / n;
    state.counters["thumb_ms"] = thumbnail / n;
    state.counters["strip_ms"] = strip / n;
    state.counters["encode_ms"] = encode / n;
    state.counters["write_ms"] = write / n;
    nl::bench::reportThreads(state, double(nl::bench::PinnedToOneCore::ourThreads()), 0);
}

void BM_PreviewsFromFITS_Vips(benchmark::State& state) {
    if (!vipsInstalled()) {
        state.SkipWithError("vips (libvips-tools) not installed");
        return;
    }
    const bool pinned = state.range(0) == 1;
    const QString output = library().dir.filePath(QStringLiteral("vips-preview.jpg"));
    const QStringList environment =
        pinned ? QStringList{QStringLiteral("VIPS_CONCURRENCY=1")} : QStringList{};
    double peak = 0;
    for (auto _ : state) {
        const nl::bench::PeerRun run =
            nl::bench::runPeer(output + QStringLiteral(".time"), vipsCommand(output, pinned), environment);
        if (run.status != 0)
            state.SkipWithError("vips failed");
        peak = std::max(peak, run.peakBytes);
    }
    nl::bench::reportThreads(state, 0, pinned ? 1 : double(QThread::idealThreadCount()));
    state.counters["peak_RSS_MiB"] = peak / (1 << 20);
}

void BM_FirstTexture(benchmark::State& state) {
    const QUrl url = QUrl::fromLocalFile(library().fits);
    nl::bench::PinnedToOneCore pin(state.range(0) == 1);
    auto context = nl::NLCContext::sharedContext();
    (void)nl::NLCImageFileTextureProvider::initWithContext(context, url, {}); // warm
    for (auto _ : state) {
        auto provider = nl::NLCImageFileTextureProvider::initWithContext(context, url, {});
        if (!provider || !*provider || !(*provider)->texture())
            state.SkipWithError("no texture");
        benchmark::DoNotOptimize(provider);
    }
    nl::bench::reportThreads(state, double(nl::dispatch::defaultWidth()), 0);
}

void BM_BareRead(benchmark::State& state) {
    const QUrl url = QUrl::fromLocalFile(library().fits);
    nl::bench::PinnedToOneCore pin(state.range(0) == 1);
    for (auto _ : state) {
        auto document = nl::ImageDocument::initWithContentsOfURL(url, nl::NLITypeIdentifierFITS);
        if (!document)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(document);
    }
    nl::bench::reportThreads(state, double(nl::dispatch::defaultWidth()), 0);
}

// The first displayable texture and the bare read of the same warm file, one after the other in
// every iteration, so that both see the same load: each side's mean time, their ratio (aim: at most
// 1.5) and the threads each ran on. Arg 1: the whole process pinned to one core (every thread of
// ours, the compute context's queue and the worker pool included; our parallel loops one wide)
// for both sides; 0: all cores for both.
void BM_FirstTextureAgainstBareRead(benchmark::State& state) {
    const QUrl url = QUrl::fromLocalFile(library().fits);
    const bool pinned = state.range(0) == 1;
    nl::bench::PinnedProcess pin(pinned);
    auto context = nl::NLCContext::sharedContext();
    // Both warm; what each side makes, in MiB.
    if (const auto provider = nl::NLCImageFileTextureProvider::initWithContext(context, url, {});
        provider && *provider && (*provider)->texture()) {
        const auto texture = (*provider)->texture();
        state.counters["texture_MiB"] = double(texture->width() * texture->height() * 8) / (1 << 20);
    }
    if (const auto document = nl::ImageDocument::initWithContentsOfURL(url, nl::NLITypeIdentifierFITS);
        document && (*document)->image()) {
        const auto image = (*document)->image();
        state.counters["bare_read_plane_MiB"] = double(image->canvasWidth() * image->canvasHeight() * 4) / (1 << 20);
    }
    using Clock = std::chrono::steady_clock;
    double first = 0, bare = 0;
    double firstLeast = std::numeric_limits<double>::infinity(), bareLeast = firstLeast;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        {
            auto provider = nl::NLCImageFileTextureProvider::initWithContext(context, url, {});
            if (!provider || !*provider || !(*provider)->texture())
                state.SkipWithError("no texture");
            benchmark::DoNotOptimize(provider);
        }
        const auto t1 = Clock::now();
        {
            auto document = nl::ImageDocument::initWithContentsOfURL(url, nl::NLITypeIdentifierFITS);
            if (!document)
                state.SkipWithError("read failed");
            benchmark::DoNotOptimize(document);
        }
        const auto t2 = Clock::now();
        const double a = std::chrono::duration<double, std::milli>(t1 - t0).count();
        const double b = std::chrono::duration<double, std::milli>(t2 - t1).count();
        first += a, bare += b;
        firstLeast = std::min(firstLeast, a), bareLeast = std::min(bareLeast, b);
    }
    const double n = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["first_texture_ms"] = first / n;
    state.counters["bare_read_ms"] = bare / n;
    state.counters["ratio"] = bare > 0 ? first / bare : 0;
    // The fastest of each side: the least disturbed by other work on a busy machine.
    state.counters["first_texture_min_ms"] = firstLeast;
    state.counters["bare_read_min_ms"] = bareLeast;
    state.counters["ratio_of_minima"] = bareLeast > 0 ? firstLeast / bareLeast : 0;
    state.counters["threads_first_texture"] = double(nl::dispatch::defaultWidth());
    state.counters["threads_bare_read"] = double(nl::dispatch::defaultWidth());
    state.counters["pinned_threads_left"] = pinned ? double(nl::bench::PinnedProcess::threadsOnSeveralCores()) : 0;
}

// Arg: the write width.
void BM_FilesPerSecond(benchmark::State& state) {
    Library& lib = library();
    auto counting = std::make_shared<CountingPreviews>();
    auto engine = lib.engine(state.range(0), counting);
    if (engine->writeWidth() != state.range(0)) {
        state.SkipWithError("this machine has fewer cores than the write width");
        return;
    }
    if (lib.images.empty())
        for (int i = 0; i < kImages; ++i)
            lib.images.push_back(grayImage(i));
    for (const auto& version : lib.versions)
        engine->renderOptions(version); // the tasks exist, as after an import's render
    for (auto _ : state) {
        counting->reset();
        for (int i = 0; i < kVersions; ++i)
            nl::render::RenderPictures::generatePreviewAndThumbnails(*engine, lib.versions[std::size_t(i)],
                                                                    lib.images[std::size_t(i % kImages)]);
        counting->waitFor(kVersions);
        state.PauseTiming();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    state.counters["files/s"] = benchmark::Counter(3.0 * kVersions, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["write_width"] = double(engine->writeWidth());
    state.counters["writes_at_once"] = double(counting->peakRunning());
    nl::bench::reportThreads(state, double(nl::dispatch::defaultWidth()), 0);
    engine->terminate();
}

BENCHMARK(BM_PreviewsFromFITS_Ours)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PreviewSteps)->Arg(1)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PreviewsFromFITS_Vips)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstTexture)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareRead)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstTextureAgainstBareRead)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilesPerSecond)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication app(argc, argv);
    std::printf("load average: %s\n", nl::bench::loadAverage().c_str());
    return nl::bench::runBenchmarks(argc, argv);
}
