// World coordinate conversions and quad matching at the sizes the program meets.
//
// - Pixel → world and world → pixel of 1 M random points of a 6000 × 4000 frame through the batch
//   form on one thread, for TAN, SIN and TAN-SIP of order 2. Where Debian's python3 with astropy
//   is installed, astropy's vectorised all_pix2world and all_world2pix convert the same points
//   (best of three, reading not counted), reported as manual time; the rows' items per second
//   compare directly. Aim: at least twice astropy's rate both ways. Both sides have one thread:
//   astropy runs pinned to one core (taskset), ours pinned to the same core ("pinned" 1) and
//   unpinned ("pinned" 0); "threads_ours"/"threads_peer" say so. The answers are compared:
//   astropy's sky positions must lie within 1 mas of ours and its pixels within 1e-4 of ours
//   (pixel scale about 1"), else the astropy rows fail ("largest" in mas or pixels).
// - MatchQuads' pairing stage on the quads of two 100-point lists with nneighbors 9 (the same
//   field turned, scaled and shifted, with stray points), found through the sorted first ratio
//   and by comparing every pair.
//
//   bench_wcs --benchmark_min_time=1

#include "astrometry/WCS.h"

#include "BenchmarkMain.h"
#include "PeerRows.h"
#include "PythonPeer.h"
#include "astrometry/Quads.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

constexpr std::size_t kPoints = 1'000'000;
const char* const kNames[] = {"TAN", "SIN", "TAN-SIP"};

QString card(const char* name, const QString& value) {
    return (QString::fromLatin1(name).leftJustified(8) + QStringLiteral("= ") + value.rightJustified(20))
        .leftJustified(80);
}

QString header(int kind) {
    const QString ra = kind == 1 ? "'RA---SIN'" : kind == 2 ? "'RA---TAN-SIP'" : "'RA---TAN'";
    const QString dec = kind == 1 ? "'DEC--SIN'" : kind == 2 ? "'DEC--TAN-SIP'" : "'DEC--TAN'";
    QString text = card("SIMPLE", "T") + card("BITPIX", "16") + card("NAXIS", "2") + card("NAXIS1", "6000") +
                   card("NAXIS2", "4000") + card("CTYPE1", ra) + card("CTYPE2", dec) +
                   card("CRPIX1", "3000.5") + card("CRPIX2", "2000.5") + card("CRVAL1", "150.0") +
                   card("CRVAL2", "30.0") + card("CD1_1", "-2.7E-4") + card("CD1_2", "1.5E-6") +
                   card("CD2_1", "1.2E-6") + card("CD2_2", "2.7E-4");
    if (kind == 2)
        text += card("A_ORDER", "2") + card("A_0_2", "2.1E-7") + card("A_1_1", "-1.3E-7") +
                card("A_2_0", "3.2E-7") + card("B_ORDER", "2") + card("B_0_2", "-1.9E-7") +
                card("B_1_1", "2.5E-7") + card("B_2_0", "1.1E-7");
    return text + QStringLiteral("END").leftJustified(80);
}

const std::shared_ptr<const nl::WCS>& wcs(int kind) {
    static const std::shared_ptr<const nl::WCS> all[3] = {nl::WCS::initWithString(header(0)),
                                                          nl::WCS::initWithString(header(1)),
                                                          nl::WCS::initWithString(header(2))};
    return all[kind];
}

const std::vector<nl::Point>& pixels() {
    static const std::vector<nl::Point> points = [] {
        std::mt19937_64 random(2024);
        std::uniform_real_distribution<double> ux(-0.5, 5999.5), uy(-0.5, 3999.5);
        std::vector<nl::Point> p(kPoints);
        for (nl::Point& point : p)
            point = {ux(random), uy(random)};
        return p;
    }();
    return points;
}

const std::vector<nl::Point>& world(int kind) {
    static std::vector<nl::Point> all[3];
    if (all[kind].empty()) {
        all[kind].resize(kPoints);
        wcs(kind)->pixelsToWorld(pixels(), all[kind]);
    }
    return all[kind];
}

// Our answers of each solution, kept from the pinned rows for the comparison with astropy's.
std::vector<nl::Point>& ourAnswer(int kind, bool toWorld) {
    static std::vector<nl::Point> all[3][2];
    return all[kind][toWorld ? 1 : 0];
}

// Range 0: the solution; range 1: 1 pins ours to one core.
void BM_PixelToWorld(benchmark::State& state) {
    const nl::bench::PinnedToOneCore pinned(state.range(1) == 1);
    const int kind = int(state.range(0));
    if (!wcs(kind)) {
        state.SkipWithError("no WCS");
        return;
    }
    std::vector<nl::Point> out(kPoints);
    for (auto _ : state) {
        const std::size_t failures = wcs(kind)->pixelsToWorld(pixels(), out);
        benchmark::DoNotOptimize(failures);
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(kPoints));
    state.SetLabel(kNames[kind]);
    nl::bench::reportThreads(state, 1, 1);
    ourAnswer(kind, true) = std::move(out);
}
BENCHMARK(BM_PixelToWorld)
    ->ArgNames({"wcs", "pinned"})
    ->ArgsProduct({{0, 1, 2}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_WorldToPixel(benchmark::State& state) {
    const nl::bench::PinnedToOneCore pinned(state.range(1) == 1);
    const int kind = int(state.range(0));
    if (!wcs(kind)) {
        state.SkipWithError("no WCS");
        return;
    }
    const std::vector<nl::Point>& in = world(kind);
    std::vector<nl::Point> out(kPoints);
    for (auto _ : state) {
        const std::size_t failures = wcs(kind)->worldToPixels(in, out);
        benchmark::DoNotOptimize(failures);
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(kPoints));
    state.SetLabel(kNames[kind]);
    nl::bench::reportThreads(state, 1, 1);
    ourAnswer(kind, false) = std::move(out);
}
BENCHMARK(BM_WorldToPixel)
    ->ArgNames({"wcs", "pinned"})
    ->ArgsProduct({{0, 1, 2}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

struct AstropyAnswer {
    std::map<QString, std::pair<double, double>> seconds; // p2w, w2p per solution
    std::map<QString, std::pair<std::vector<nl::Point>, std::vector<nl::Point>>> points;
};

std::vector<nl::Point> readPoints(const QString& path) {
    QFile file(path);
    std::vector<nl::Point> points(kPoints);
    const qint64 bytes = qint64(kPoints * sizeof(nl::Point));
    if (!file.open(QIODevice::ReadOnly) || file.read(reinterpret_cast<char*>(points.data()), bytes) != bytes)
        points.clear();
    return points;
}

// astropy's best times and answers per solution, pinned to one core, or nothing without python
// and astropy.
const std::optional<AstropyAnswer>& astropyAnswer() {
    static const auto answer = []() -> std::optional<AstropyAnswer> {
        QTemporaryDir dir;
        if (!dir.isValid())
            return std::nullopt;
        auto write = [&](const QString& name, const QByteArray& bytes) {
            QFile file(dir.filePath(name));
            return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
        };
        auto bytes = [](const std::vector<nl::Point>& points) {
            return QByteArray(reinterpret_cast<const char*>(points.data()),
                              qsizetype(points.size() * sizeof(nl::Point)));
        };
        QStringList args{QStringLiteral(NL_WCS_TIMING_PEER), dir.path()};
        write("pixels.f64", bytes(pixels()));
        for (int kind = 0; kind < 3; ++kind) {
            write(QString(kNames[kind]) + ".hdr", header(kind).toLatin1());
            write(QString(kNames[kind]) + ".world.f64", bytes(world(kind)));
            args << kNames[kind];
        }
        auto seconds = nl::bench::runPythonPinned(
            nl::bench::lastCore(), args,
            [](const QByteArray& output) -> std::optional<std::map<QString, std::pair<double, double>>> {
                const QJsonObject object = QJsonDocument::fromJson(output).object();
                std::map<QString, std::pair<double, double>> result;
                for (const char* name : kNames) {
                    const QJsonObject times = object.value(name).toObject();
                    result[name] = {times.value("p2w").toDouble(), times.value("w2p").toDouble()};
                }
                return result;
            });
        if (!seconds)
            return std::nullopt;
        AstropyAnswer answer{std::move(*seconds), {}};
        for (const char* name : kNames)
            answer.points[name] = {readPoints(dir.filePath(QString(name) + ".p2w.f64")),
                                   readPoints(dir.filePath(QString(name) + ".w2p.f64"))};
        return answer;
    }();
    return answer;
}

// The largest distance of astropy's answers from ours: on the sky in milliarcseconds, or in pixels;
// infinity when an answer is missing.
double largestDifference(const std::vector<nl::Point>& ours, const std::vector<nl::Point>& theirs, bool sky) {
    if (ours.size() != kPoints || theirs.size() != kPoints)
        return INFINITY;
    double largest = 0;
    for (std::size_t i = 0; i < kPoints; ++i) {
        double dx = ours[i].x - theirs[i].x;
        const double dy = ours[i].y - theirs[i].y;
        if (sky) {
            dx = std::remainder(dx, 360.0) * std::cos(theirs[i].y * M_PI / 180);
            largest = std::max(largest, std::hypot(dx, dy) * 3.6e6);
        } else {
            largest = std::max(largest, std::hypot(dx, dy));
        }
    }
    return largest;
}

void reportAstropy(benchmark::State& state, bool toWorld) {
    const auto& answer = astropyAnswer();
    const int kind = int(state.range(0));
    const auto seconds = answer ? std::optional(toWorld ? answer->seconds.at(kNames[kind]).first
                                                        : answer->seconds.at(kNames[kind]).second)
                                : std::nullopt;
    if (!nl::bench::reportPeerSeconds(state, seconds, "python3 with numpy and astropy is not installed"))
        return;
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(kPoints));
    state.SetLabel(kNames[kind]);
    nl::bench::reportThreads(state, 1, 1);
    const auto& theirs = answer->points.at(kNames[kind]);
    const double largest =
        largestDifference(ourAnswer(kind, toWorld), toWorld ? theirs.first : theirs.second, toWorld);
    state.counters["largest"] = largest;
    if (!(largest <= (toWorld ? 1.0 : 1e-4)))
        state.SkipWithError(ourAnswer(kind, toWorld).empty() ? "no answer to compare (run ours in the same run)"
                            : toWorld ? "astropy's sky positions differ from ours by more than 1 mas"
                                      : "astropy's pixels differ from ours by more than 1e-4");
}

void BM_AstropyPixelToWorld(benchmark::State& state) {
    reportAstropy(state, true);
}
BENCHMARK(BM_AstropyPixelToWorld)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

void BM_AstropyWorldToPixel(benchmark::State& state) {
    reportAstropy(state, false);
}
BENCHMARK(BM_AstropyWorldToPixel)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// Two 100-point lists: 70 points of one field, turned by 25°, scaled by 1.3 and shifted in the
// second, and 30 stray points each.
const std::pair<std::vector<nl::Quad>, std::vector<nl::Quad>>& quadLists() {
    static const auto lists = [] {
        std::mt19937_64 random(7);
        std::uniform_real_distribution<double> ux(0, 4000), uy(0, 3000);
        std::vector<nl::Point> a, b;
        const double c = std::cos(0.436), s = std::sin(0.436);
        for (int k = 0; k < 70; ++k) {
            const nl::Point p{ux(random), uy(random)};
            a.push_back(p);
            b.push_back({1.3 * (c * p.x - s * p.y) + 120, 1.3 * (s * p.x + c * p.y) - 80});
        }
        for (int k = 0; k < 30; ++k) {
            a.push_back({ux(random), uy(random)});
            b.push_back({ux(random), uy(random)});
        }
        std::shuffle(b.begin(), b.end(), random);
        std::pair<std::vector<nl::Quad>, std::vector<nl::Quad>> quads;
        nl::BuildQuads(a, 9, 4294967295u, quads.first, 0);
        nl::BuildQuads(b, 9, 4294967295u, quads.second, 0);
        return quads;
    }();
    return lists;
}

void BM_QuadPairs(benchmark::State& state) {
    const auto& [a, b] = quadLists();
    const bool plain = state.range(0) == 1;
    std::size_t pairs = 0;
    for (auto _ : state) {
        const std::vector<nl::IndexPair> found = plain ? nl::QuadPairsWithinToleranceAllPairs(a, b, 0.005)
                                                       : nl::QuadPairsWithinTolerance(a, b, 0.005);
        pairs = found.size();
        benchmark::DoNotOptimize(found.data());
    }
    state.SetLabel(QStringLiteral("%1, %2 × %3 quads, %4 pairs")
                       .arg(plain ? "every pair" : "sorted first ratio")
                       .arg(a.size())
                       .arg(b.size())
                       .arg(pairs)
                       .toStdString());
}
BENCHMARK(BM_QuadPairs)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MatchQuads(benchmark::State& state) {
    const auto& [a, b] = quadLists();
    std::vector<nl::IndexPair> pairs;
    for (auto _ : state) {
        const bool ok = nl::MatchQuads(a, b, 3, pairs, 0.005);
        benchmark::DoNotOptimize(ok);
    }
    state.SetLabel(QStringLiteral("%1 pairs kept").arg(pairs.size()).toStdString());
}
BENCHMARK(BM_MatchQuads)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BuildQuads(benchmark::State& state) {
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> ux(0, 4000), uy(0, 3000);
    std::vector<nl::Point> points(100);
    for (nl::Point& p : points)
        p = {ux(random), uy(random)};
    std::vector<nl::Quad> quads;
    for (auto _ : state) {
        nl::BuildQuads(points, 9, 4294967295u, quads, 0);
        benchmark::DoNotOptimize(quads.data());
    }
    state.SetLabel(QStringLiteral("100 points, nneighbors 9, %1 quads").arg(quads.size()).toStdString());
}
BENCHMARK(BM_BuildQuads)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv); // for the python process
    return nl::bench::runBenchmarks(argc, argv);
}
