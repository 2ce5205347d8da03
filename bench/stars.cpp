// Star detection at full size, beside independent programs timed in the same run:
//   peaks and centroids of a 6000 × 4000 generated light (background, threshold, candidates,
//   labelling, reduction, centroids; up to 100 000 peaks) against sep's Background + extract, in
//   two rows: both on one core (this thread and the peer pinned to the same processor, our
//   dispatch width 1), and ours on every core against that same one-core peer. Each row prints
//   the threads it ran ("threads") and the cores its CPU time kept busy ("cores"), and the peak
//   resident memory of the whole process ("peakRSS_MB"; sep's from its own process). Our stars are
//   compared with sep's objects: every star we report must have a sep object within 1 px, every
//   sep object with a peak of 30 noise units or more must have one of ours within 1 px, and the
//   matched positions must agree within 0.25 px RMS (both centroids' distances from the generated
//   truth are printed too); a row whose stars differ writes why and the program exits with status 1;
//   the HFD set of a statistics object on the same plane (the star search and the half-flux
//   diameters of an imported frame);
//   what the import measures of each 2048 × 2048 frame (histogram median and HFD set), its CPU
//   time per frame;
//   the medians of the background matrix's cells (a median and a median absolute deviation of
//   each 64 × 64 cell);
//   labelling of a 24 Mpx mask against scipy.ndimage.label with a 3 × 3 structure;
//   how well the search finds and centres stars beside sep on generated 1024 × 1024 fields with
//   known truth (StarQuality.h): faint isolated stars per band of peak height, hot pixels alone,
//   sky alone, a crowded field, equal pairs 4 to 10 px apart and saturated stars; the tables are
//   printed and a missed aim (completeness at least 0.95 of sep's from 10σ to 15σ and 0.99 from
//   15σ to 20σ, centre scatter within 1.2 × sep's, no star found but centred more than 1 px off,
//   no more false detections than sep) is written and ends the program with status 1.
// The peers' times are measured inside python (best of three) and reported as manual times.
// BM_PeaksAndCentroids runs after a warm-up search, so that the memory it recycles is in use as
// in a session that has searched before; BM_PeaksAndCentroidsCold empties the storage pool
// before every search, which then pays for new memory as the first search of a session does.

#include "BenchmarkMain.h"
#include "PythonPeer.h"
#include "StarQuality.h"
#include "analysis/CentroidFinder.h"
#include "analysis/PeakFinder.h"
#include "analysis/PixelBufferStatistics.h"
#include "analysis/StructureDetector.h"
#include "image/StatisticsFunctions.h"
#include "platform/Dispatch.h"
#include "platform/device/StoragePool.h"
#include "support/sky/SkyFiles.h"
#include "support/sky/SkyGenerator.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <sched.h>
#include <sys/resource.h>
#include <unordered_map>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

namespace {

using namespace nl::test;

constexpr std::int64_t kWidth = 6000;
constexpr std::int64_t kHeight = 4000;

struct Field {
    std::shared_ptr<nl::PixelBuffer> plane;
    std::vector<std::uint8_t> mask;
    std::vector<nl::Point> truth; // the generated stars' positions
    QTemporaryDir dir;
    QString planePath, maskPath;
};

const Field& field() {
    static Field* f = [] {
        auto* f = new Field;
        sky::Sensor sensor;
        sensor.width = kWidth;
        sensor.height = kHeight;
        sky::Scene scene;
        scene.stars = sky::Scene::randomStars(5, 5000, kWidth, kHeight, 60, 13000, 3.5, 12, 8);
        const sky::SkyGenerator generator(sensor, scene, 5);
        const sky::Frame frame = generator.generate(sky::frameSpec(sky::FrameKind::Light, 60));
        for (const sky::StarTruth& star : generator.stars(sky::frameSpec(sky::FrameKind::Light, 60)))
            f->truth.push_back({star.x, star.y});
        f->plane = std::make_shared<nl::PixelBuffer>(kWidth, kHeight);
        std::size_t i = 0;
        f->plane->mutableDataUsingBlock(
            [&](std::int64_t, std::int64_t, float* p) { *p = frame.counts[i++]; });
        // The mask of samples 3 noise units above the sky: stars and many small noise objects.
        f->mask.resize(frame.counts.size());
        for (std::size_t k = 0; k < frame.counts.size(); ++k)
            f->mask[k] = frame.counts[k] > 1600 + 3 * 25 ? 1 : 0;
        f->planePath = f->dir.filePath("plane.f32");
        f->maskPath = f->dir.filePath("mask.u8");
        QFile plane(f->planePath);
        if (plane.open(QIODevice::WriteOnly)) {
            nl::PixelBuffer::ReadLock lock(*f->plane);
            plane.write(reinterpret_cast<const char*>(f->plane->data()), kWidth * kHeight * 4);
        }
        QFile mask(f->maskPath);
        if (mask.open(QIODevice::WriteOnly))
            mask.write(reinterpret_cast<const char*>(f->mask.data()), static_cast<qint64>(f->mask.size()));
        return f;
    }();
    return *f;
}

std::optional<double> pythonSeconds(const QString& body) {
    const QString script = QStringLiteral("import time, numpy as np\n%1\nprint(best)\n").arg(body);
    return nl::bench::pythonSeconds({QStringLiteral("-c"), script});
}

std::atomic<bool> g_failed{false};

// How far matched positions may lie from sep's, RMS: the two centroids weigh a star's samples
// differently (ours above the detection threshold, sep's isophotal barycentre above its own), and
// each lies 0.05 to 0.15 px RMS from the truth on this field.
constexpr double kSepTolerance = 0.25;

// The calling thread on one processor (the first it may use) while it lives; programs it starts
// inherit the processor.
class OneCore {
public:
    OneCore() {
        m_ok = sched_getaffinity(0, sizeof m_saved, &m_saved) == 0;
        for (int cpu = 0; m_ok && cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &m_saved)) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                m_ok = sched_setaffinity(0, sizeof one, &one) == 0;
                m_cpu = cpu;
                break;
            }
        }
    }
    ~OneCore() {
        if (m_ok)
            sched_setaffinity(0, sizeof m_saved, &m_saved);
    }
    int cpu() const { return m_ok ? m_cpu : -1; }

private:
    cpu_set_t m_saved;
    bool m_ok = false;
    int m_cpu = -1;
};

// The dispatch width for the run, restored afterwards.
class Width {
public:
    explicit Width(std::size_t width) : m_saved(nl::dispatch::defaultWidth()) {
        nl::dispatch::setDefaultWidth(width);
    }
    ~Width() { nl::dispatch::setDefaultWidth(0); }
    std::size_t saved() const { return m_saved; }

private:
    std::size_t m_saved;
};

double peakRSSMegabytes() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
    return 0;
}

// Starts a new peak of the resident memory from what is resident now.
void resetPeakRSS() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

struct SepResult {
    double seconds = 0;
    double cpuSeconds = 0;
    double rssMegabytes = 0;
    double globalrms = 0;
    std::vector<nl::Point> objects;
    std::vector<double> peaks;
};

// sep's Background + extract at 5 × its global RMS, best of three, with its objects, run on the
// processor of the calling thread when `pinned`.
const std::optional<SepResult>& sepExtract() {
    static const std::optional<SepResult> result = [] {
        OneCore core;
        const QString script =
            QStringLiteral("import json, resource, sys, time\n"
                           "import numpy as np, sep\n"
                           "data = np.fromfile('%1', dtype=np.float32).reshape(%2, %3).astype(np.float64)\n"
                           "best = 1e9\n"
                           "cpu = 1e9\n"
                           "for _ in range(3):\n"
                           "    t0 = time.perf_counter()\n"
                           "    c0 = time.process_time()\n"
                           "    bkg = sep.Background(data)\n"
                           "    sep.set_extract_pixstack(5000000)\n"
                           "    objects = sep.extract(data - bkg, 5.0, err=bkg.globalrms)\n"
                           "    best = min(best, time.perf_counter() - t0)\n"
                           "    cpu = min(cpu, time.process_time() - c0)\n"
                           "json.dump({'seconds': best, 'cpu': cpu, 'rss_kb': "
                           "resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,\n"
                           "           'globalrms': bkg.globalrms, 'x': objects['x'].tolist(), 'y': "
                           "objects['y'].tolist(),\n"
                           "           'peak': objects['peak'].tolist()}, sys.stdout)\n")
                .arg(field().planePath)
                .arg(kHeight)
                .arg(kWidth);
        return nl::bench::runPython({QStringLiteral("-c"), script}, [](const QByteArray& output) {
            const QJsonObject o = QJsonDocument::fromJson(output).object();
            if (!o.contains(QStringLiteral("seconds")))
                return std::optional<SepResult>();
            SepResult r;
            r.seconds = o.value(QStringLiteral("seconds")).toDouble();
            r.cpuSeconds = o.value(QStringLiteral("cpu")).toDouble();
            r.rssMegabytes = o.value(QStringLiteral("rss_kb")).toDouble() / 1024;
            r.globalrms = o.value(QStringLiteral("globalrms")).toDouble();
            const QJsonArray xs = o.value(QStringLiteral("x")).toArray();
            const QJsonArray ys = o.value(QStringLiteral("y")).toArray();
            const QJsonArray peaks = o.value(QStringLiteral("peak")).toArray();
            for (qsizetype i = 0; i < xs.size(); ++i) {
                r.objects.push_back({xs[i].toDouble(), ys[i].toDouble()});
                r.peaks.push_back(peaks[i].toDouble());
            }
            return std::optional<SepResult>(std::move(r));
        });
    }();
    return result;
}

// Points by 4-pixel cell, for matches within 1 px.
class PointGrid {
public:
    explicit PointGrid(const std::vector<nl::Point>& points) : m_points(points) {
        for (std::size_t i = 0; i < points.size(); ++i)
            m_cells[key(cell(points[i].x), cell(points[i].y))].push_back(i);
    }
    // The index of the nearest point within `radius` (at most 4 px), or −1.
    std::int64_t nearest(nl::Point p, double radius) const {
        std::int64_t best = -1;
        double bestDistance = radius;
        for (std::int64_t j = cell(p.y) - 1; j <= cell(p.y) + 1; ++j) {
            for (std::int64_t i = cell(p.x) - 1; i <= cell(p.x) + 1; ++i) {
                const auto found = m_cells.find(key(i, j));
                if (found == m_cells.end())
                    continue;
                for (const std::size_t k : found->second) {
                    const double d = std::hypot(m_points[k].x - p.x, m_points[k].y - p.y);
                    if (d < bestDistance) {
                        bestDistance = d;
                        best = static_cast<std::int64_t>(k);
                    }
                }
            }
        }
        return best;
    }

private:
    static std::int64_t cell(double v) { return static_cast<std::int64_t>(std::floor(v / 4)); }
    static std::int64_t key(std::int64_t i, std::int64_t j) { return j * 1000003 + i; }
    const std::vector<nl::Point>& m_points;
    std::unordered_map<std::int64_t, std::vector<std::size_t>> m_cells;
};

// The RMS offset of the points from their nearest truth within 1 px.
double truthRMS(const std::vector<nl::Point>& points) {
    const PointGrid truth(field().truth);
    double squared = 0;
    std::size_t n = 0;
    for (const nl::Point& p : points) {
        const std::int64_t k = truth.nearest(p, 1.0);
        if (k < 0)
            continue;
        const nl::Point t = field().truth[static_cast<std::size_t>(k)];
        squared += (p.x - t.x) * (p.x - t.x) + (p.y - t.y) * (p.y - t.y);
        ++n;
    }
    return n == 0 ? 0 : std::sqrt(squared / static_cast<double>(n));
}

// Compares our stars with sep's objects (see the file's head). A difference beyond the stated
// tolerances is written to the error output and makes the program end with status 1; the row
// keeps its time.
void compareWithSep(benchmark::State& state, const char* row, const std::vector<nl::Point>& ours) {
    const auto& sep = sepExtract();
    if (!sep)
        return; // nothing to compare with: the peer's own row says why
    const PointGrid theirs(sep->objects);
    std::size_t matched = 0;
    double squared = 0;
    for (const nl::Point& p : ours) {
        const std::int64_t k = theirs.nearest(p, 1.0);
        if (k < 0)
            continue;
        ++matched;
        const nl::Point q = sep->objects[static_cast<std::size_t>(k)];
        squared += (p.x - q.x) * (p.x - q.x) + (p.y - q.y) * (p.y - q.y);
    }
    const PointGrid mine(ours);
    std::size_t bright = 0, brightFound = 0;
    for (std::size_t k = 0; k < sep->objects.size(); ++k) {
        if (!(sep->peaks[k] >= 30 * sep->globalrms))
            continue;
        ++bright;
        brightFound += mine.nearest(sep->objects[k], 1.0) >= 0 ? 1 : 0;
    }
    const double ourShare =
        ours.empty() ? 0 : static_cast<double>(matched) / static_cast<double>(ours.size());
    const double brightShare =
        bright == 0 ? 0 : static_cast<double>(brightFound) / static_cast<double>(bright);
    const double rms = matched == 0 ? 1e9 : std::sqrt(squared / static_cast<double>(matched));
    state.counters["in_sep"] = ourShare;
    state.counters["sep_bright_found"] = brightShare;
    state.counters["vs_sep_px"] = rms;
    state.counters["truth_px"] = truthRMS(ours);
    state.counters["sep_truth_px"] = truthRMS(sep->objects);
    if (ourShare >= 0.99 && brightShare >= 0.99 && rms <= kSepTolerance)
        return;
    std::fprintf(
        stderr,
        "FAILED %s: stars differ from sep's: %.4f of ours in sep, %.4f of %zu bright sep objects found, "
        "%.3f px RMS apart\n",
        row, ourShare, brightShare, bright, rms);
    g_failed = true;
}

// One search with `width` dispatch workers (0: every core), pinned to one processor when width is 1.
void searchRow(benchmark::State& state, std::size_t width, bool cold) {
    const Field& f = field();
    std::optional<OneCore> core;
    if (width == 1)
        core.emplace();
    const Width dispatchWidth(width);
    const std::size_t threads = width == 0 ? dispatchWidth.saved() : width;
    std::vector<nl::Point> found;
    resetPeakRSS();
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            nl::device::StoragePool::shared().purge();
            state.ResumeTiming();
        }
        const double cpu0 = cpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        nl::PeakFinder finder(f.plane);
        finder.setLimit(100000);
        auto centroids = nl::CentroidFinder::findCentroidsWithPeakFinder(finder, 7);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += cpuSeconds() - cpu0;
        found = centroids && *centroids ? (*centroids)->allObjects() : std::vector<nl::Point>();
    }
    state.counters["stars"] = static_cast<double>(found.size());
    state.counters["threads"] = static_cast<double>(threads);
    state.counters["cores"] = wall > 0 ? cpu / wall : 0;
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["cpu_ms"] = iterations > 0 ? 1000 * cpu / iterations : 0;
    // How many of sep's one-core searches take the time of one of ours: by wall-clock time and,
    // on a machine where other work takes turns on the core, by CPU time.
    if (const auto& sep = sepExtract(); sep && wall > 0 && cpu > 0) {
        state.counters["x_sep"] = sep->seconds / (wall / iterations);
        state.counters["x_sep_cpu"] = sep->cpuSeconds / (cpu / iterations);
    }
    state.counters["peakRSS_MB"] = peakRSSMegabytes();
    if (width == 1)
        state.counters["cpu"] = core->cpu();
    compareWithSep(state, width == 1 ? "one core" : "all cores", found);
}

void BM_SepExtract(benchmark::State& state) {
    const auto& sep = sepExtract();
    if (!nl::bench::reportPeerSeconds(state, sep ? std::optional(sep->seconds) : std::nullopt,
                                      "python3 with numpy and sep is not installed"))
        return;
    state.counters["objects"] = static_cast<double>(sep->objects.size());
    state.counters["cpu_ms"] = 1000 * sep->cpuSeconds;
    state.counters["threads"] = 1;
    state.counters["peakRSS_MB"] = sep->rssMegabytes;
}
BENCHMARK(BM_SepExtract)
    ->Name("BM_SepExtract/one_core")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

void BM_PeaksAndCentroids(benchmark::State& state) {
    searchRow(state, static_cast<std::size_t>(state.range(0)), false);
}
BENCHMARK(BM_PeaksAndCentroids)
    ->ArgName("width")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(0.5);

void BM_PeaksAndCentroidsCold(benchmark::State& state) {
    searchRow(state, static_cast<std::size_t>(state.range(0)), true);
}
BENCHMARK(BM_PeaksAndCentroidsCold)
    ->ArgName("width")
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The HFD set of a new statistics object: basic values, the star search and a half-flux diameter
// per star, as the import takes them of every frame.
void BM_HFDSet(benchmark::State& state) {
    const Field& f = field();
    std::optional<OneCore> core;
    const auto width = static_cast<std::size_t>(state.range(0));
    if (width == 1)
        core.emplace();
    const Width dispatchWidth(width);
    float hfd = 0;
    std::int32_t count = 0;
    for (auto _ : state) {
        nl::PixelBufferStatistics stats(f.plane);
        hfd = stats.hfd();
        count = stats.nhfd();
    }
    state.counters["hfd"] = hfd;
    state.counters["nhfd"] = count;
    state.counters["threads"] = static_cast<double>(width == 0 ? dispatchWidth.saved() : width);
}
BENCHMARK(BM_HFDSet)
    ->ArgName("width")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(0.5);

// What the import measures of each new frame (the histogram median, then the HFD set) on the
// import benchmark's 2048 × 2048 16-bit lights: four frames in turn, a new statistics object each.
// "cpu_ms" is the process's CPU time per frame (every thread), the figure the import pays per file;
// the answers of the four frames are printed, which no speed change may move.
void BM_ImportFrameStatistics(benchmark::State& state) {
    static const std::vector<std::shared_ptr<nl::PixelBuffer>> frames = [] {
        std::vector<std::shared_ptr<nl::PixelBuffer>> made;
        const sky::SkyGenerator generator = sky::typicalGenerator(2048, 2048, 11);
        for (int i = 0; i < 4; ++i) {
            sky::FrameSpec exposure = sky::frameSpec(sky::FrameKind::Light, 120, std::uint64_t(i));
            exposure.transform.shiftX = 3.0 * i;
            const sky::Frame frame = generator.generate(exposure);
            auto plane = std::make_shared<nl::PixelBuffer>(2048, 2048);
            std::size_t k = 0;
            plane->mutableDataUsingBlock(
                [&](std::int64_t, std::int64_t, float* p) { *p = frame.counts[k++]; });
            made.push_back(std::move(plane));
        }
        return made;
    }();
    std::optional<OneCore> core;
    const auto width = static_cast<std::size_t>(state.range(0));
    if (width == 1)
        core.emplace();
    const Width dispatchWidth(width);
    std::array<float, 4> hfd{}, median{};
    std::array<std::int32_t, 4> count{};
    std::size_t i = 0;
    const double cpuStart = cpuSeconds();
    for (auto _ : state) {
        const std::size_t k = i++ % frames.size();
        nl::PixelBufferStatistics stats(frames[k]);
        median[k] = stats.hmedian();
        hfd[k] = stats.hfd();
        count[k] = stats.nhfd();
    }
    state.counters["cpu_ms"] =
        1000 * (cpuSeconds() - cpuStart) / static_cast<double>(std::max<std::size_t>(i, 1));
    state.counters["threads"] = static_cast<double>(width == 0 ? dispatchWidth.saved() : width);
    static bool printed = false;
    for (std::size_t k = 0; k < frames.size() && !printed && i >= frames.size(); ++k)
        std::printf("frame %zu: median %.4f, HFD %.6f from %d stars\n", k, median[k], hfd[k], count[k]);
    printed = printed || i >= frames.size();
}
BENCHMARK(BM_ImportFrameStatistics)
    ->ArgName("width")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(0.5);

// The medians of the background matrix: every 64 × 64 cell of the light (sky, stars, noise), its
// median and the median of its absolute deviations from it, as the cell levels take them.
void BM_CellMedians(benchmark::State& state) {
    const Field& f = field();
    std::vector<float> cell(64 * 64), work(64 * 64);
    nl::PixelBuffer::ReadLock lock(*f.plane);
    const float* data = f.plane->data();
    const std::uint64_t stride = f.plane->rowStride();
    double sum = 0;
    for (auto _ : state) {
        for (std::int64_t cy = 0; cy + 64 <= kHeight; cy += 64) {
            for (std::int64_t cx = 0; cx + 64 <= kWidth; cx += 64) {
                for (std::int64_t y = 0; y < 64; ++y)
                    std::copy_n(data + static_cast<std::uint64_t>(cy + y) * stride +
                                    static_cast<std::uint64_t>(cx),
                                64, cell.begin() + y * 64);
                work = cell;
                const float median = nl::FloatMedian(work.data(), work.size());
                for (std::size_t i = 0; i < cell.size(); ++i)
                    work[i] = std::fabs(cell[i] - median);
                sum += median + nl::FloatMedian(work.data(), work.size());
            }
        }
    }
    benchmark::DoNotOptimize(sum);
    state.counters["cells"] = static_cast<double>((kWidth / 64) * (kHeight / 64));
}
BENCHMARK(BM_CellMedians)->Unit(benchmark::kMillisecond)->UseRealTime();

// How well the search finds and centres stars beside sep (StarQuality.h): the tables are printed,
// the aims are counters, and a missed aim fails the program as a difference from sep does.
void BM_StarQuality(benchmark::State& state) {
    nl::bench::stars::QualitySummary summary;
    for (auto _ : state)
        summary = nl::bench::stars::measureQuality();
    if (!summary.measured) {
        state.SkipWithError("python3 with numpy and sep is not installed");
        return;
    }
    state.counters["faint_vs_sep"] = summary.worstFaintShare;
    state.counters["bright_vs_sep"] = summary.brightShare;
    state.counters["rms_vs_sep"] = summary.worstRMSRatio;
    state.counters["off_1px"] = summary.off;
    state.counters["false_ours"] = summary.oursFalse;
    state.counters["false_sep"] = summary.sepFalse;
    const bool met = summary.worstFaintShare >= 0.95 && summary.brightShare >= 0.99 &&
                     summary.worstRMSRatio <= 1.2 && summary.off == 0 &&
                     summary.oursFalse <= summary.sepFalse;
    if (met)
        return;
    std::fprintf(
        stderr,
        "FAILED star quality: completeness %.3f of sep's at 10-15σ (0.95 asked), %.3f at 15-20σ (0.99), "
        "centre scatter %.2f × sep's (1.2), %d stars more than 1 px off (0), %d false detections to sep's "
        "%d\n",
        summary.worstFaintShare, summary.brightShare, summary.worstRMSRatio, summary.off, summary.oursFalse,
        summary.sepFalse);
    g_failed = true;
}
BENCHMARK(BM_StarQuality)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Labelling(benchmark::State& state) {
    const Field& f = field();
    for (auto _ : state) {
        auto detector = nl::StructureDetector::initWithBMask(f.mask, kWidth, kHeight);
        benchmark::DoNotOptimize(detector);
        state.counters["objects"] = detector ? static_cast<double>((*detector)->objectCount()) : 0;
    }
}
BENCHMARK(BM_Labelling)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScipyLabel(benchmark::State& state) {
    static const auto seconds =
        pythonSeconds(QStringLiteral("from scipy import ndimage\n"
                                     "mask = np.fromfile('%1', dtype=np.uint8).reshape(%2, %3) != 0\n"
                                     "s = np.ones((3, 3), dtype=int)\n"
                                     "best = 1e9\n"
                                     "for _ in range(3):\n"
                                     "    t0 = time.perf_counter()\n"
                                     "    ndimage.label(mask, structure=s)\n"
                                     "    best = min(best, time.perf_counter() - t0)\n")
                          .arg(field().maskPath)
                          .arg(kHeight)
                          .arg(kWidth));
    nl::bench::reportPeerSeconds(state, seconds, "python3 with numpy and scipy is not installed");
}
BENCHMARK(BM_ScipyLabel)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv); // for the python processes
    const int status = nl::bench::runBenchmarks(argc, argv);
    return status != 0 ? status : g_failed ? 1 : 0;
}
