// World coordinate conversions and quad matching at the sizes the program meets.
//
// - Pixel → world and world → pixel of 1 M random points of a 6000 × 4000 frame through the batch
//   form on one thread, for TAN, SIN and TAN-SIP of order 2. Where Debian's python3 with astropy
//   is installed, astropy's vectorised all_pix2world and all_world2pix convert the same points
//   (best of three, reading not counted), reported as manual time; the rows' items per second
//   compare directly. Aim: at least twice astropy's rate both ways.
// - MatchQuads' pairing stage on the quads of two 100-point lists with nneighbors 9 (the same
//   field turned, scaled and shifted, with stray points), found through the sorted first ratio
//   and by comparing every pair.
//
//   bench_wcs --benchmark_min_time=1

#include "astrometry/WCS.h"

#include "BenchmarkMain.h"
#include "PythonPeer.h"
#include "astrometry/Quads.h"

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

void BM_PixelToWorld(benchmark::State& state) {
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
}
BENCHMARK(BM_PixelToWorld)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WorldToPixel(benchmark::State& state) {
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
}
BENCHMARK(BM_WorldToPixel)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// astropy's best times per solution (p2w, w2p), or nothing without python and astropy.
std::optional<std::map<QString, std::pair<double, double>>> astropySeconds() {
    static const auto seconds = []() -> std::optional<std::map<QString, std::pair<double, double>>> {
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
        return nl::bench::runPython(
            args,
            [](const QByteArray& output) -> std::optional<std::map<QString, std::pair<double, double>>> {
                const QJsonObject object = QJsonDocument::fromJson(output).object();
                std::map<QString, std::pair<double, double>> result;
                for (const char* name : kNames) {
                    const QJsonObject times = object.value(name).toObject();
                    result[name] = {times.value("p2w").toDouble(), times.value("w2p").toDouble()};
                }
                return result;
            });
    }();
    return seconds;
}

void BM_AstropyPixelToWorld(benchmark::State& state) {
    const auto seconds = astropySeconds();
    const int kind = int(state.range(0));
    if (!nl::bench::reportPeerSeconds(state,
                                      seconds ? std::optional(seconds->at(kNames[kind]).first) : std::nullopt,
                                      "python3 with numpy and astropy is not installed"))
        return;
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(kPoints));
    state.SetLabel(kNames[kind]);
}
BENCHMARK(BM_AstropyPixelToWorld)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

void BM_AstropyWorldToPixel(benchmark::State& state) {
    const auto seconds = astropySeconds();
    const int kind = int(state.range(0));
    if (!nl::bench::reportPeerSeconds(
            state, seconds ? std::optional(seconds->at(kNames[kind]).second) : std::nullopt,
            "python3 with numpy and astropy is not installed"))
        return;
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(kPoints));
    state.SetLabel(kNames[kind]);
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
