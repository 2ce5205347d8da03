// Positions and magnitudes of every asteroid and comet of the bundle's minor-planet files (built
// by the catalog_data target) at one date, whole sky, magnitude limit 100, against python3-ephem
// computing the same bodies from the same database elements at the same date in the same run
// (its best of three, reported as manual time). Then the same at the catalog level: one whole-sky
// SolarSystemCatalog (planets and every minor body, limit 100, made afresh each iteration)
// against ephem computing the planets and the same minor bodies. At the end the program prints
// both ratios. ephem has one thread: it runs pinned to one core (taskset), beside our rows pinned
// to the same core ("pinned" 1 / width 1) and ours on every core ("pinned" 0 / width 0);
// "threads_ours"/"threads_peer" say which. The answers are checked on the planets: ours at the
// date must lie within 35" of ephem's astrometric places plus 1" (Pluto 5") times r/Δ for
// ephem's own truncated series, as the ephemeris tests ask (our observer is the Earth-Moon
// barycentre, ephem's the geocentre), else BM_EphemPlanetsAnswer fails. The minor bodies are
// counted on both sides (bodies found here, bodies ephem computed).
//
//   bench_ephemerides --benchmark_min_time=2
//
// The data folder is <build>/Catalogs; NIGHTLOOM_DATA_CACHE (or ~/.cache/nightloom-data) holds
// the unpacked kstars-data the peer reads.

#include "BenchmarkMain.h"
#include "PeerRows.h"
#include "PythonPeer.h"
#include "catalogs/JulianDate.h"
#include "catalogs/ephemerides/EphemerisData.h"
#include "catalogs/ephemerides/NLAMPC.h"
#include "catalogs/ephemerides/NLAObject.h"
#include "catalogs/ephemerides/SolarSystemCatalog.h"
#include "platform/Dispatch.h"

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <benchmark/benchmark.h>

namespace {

constexpr double kJD = 2460400.5; // 2024-03-31 00:00 UTC
constexpr double kJDE = kJD + 69.2 / 86400;

double g_oursSeconds = 0;
double g_ephemSeconds = 0;
std::size_t g_bodies = 0;
double g_catalogSeconds = 0;      // one catalog
double g_ephemCatalogSeconds = 0; // the same bodies in ephem

// Range 0: 1 pins ours to one core.
void BM_MinorBodiesWholeSky(benchmark::State& state) {
    const nl::bench::PinnedToOneCore pinned(state.range(0) == 1);
    const auto asteroids = nl::NLAMPC::asteroids();
    const auto comets = nl::NLAMPC::comets();
    if (asteroids->empty() || comets->empty()) {
        state.SkipWithError("no minor-planet files: build the catalog_data target first");
        return;
    }
    std::size_t found = 0;
    for (auto _ : state) {
        const auto a = nl::NLAObject::asteroidsAround({0, 0}, 180, kJDE, 100);
        const auto c = nl::NLAObject::cometsAround({0, 0}, 180, kJDE, 100);
        found = a.size() + c.size();
        benchmark::DoNotOptimize(found);
    }
    g_bodies = asteroids->size() + comets->size();
    state.counters["bodies"] = double(g_bodies);
    state.counters["found"] = double(found);
    state.SetItemsProcessed(std::int64_t(state.iterations() * g_bodies));
    nl::bench::reportThreads(state, double(nl::bench::PinnedToOneCore::ourThreads()), 1);
}
BENCHMARK(BM_MinorBodiesWholeSky)
    ->ArgName("pinned")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SolarSystemCatalogWholeSky(benchmark::State& state) {
    if (nl::NLAMPC::asteroids()->empty() || nl::NLAMPC::comets()->empty()) {
        state.SkipWithError("no minor-planet files: build the catalog_data target first");
        return;
    }
    // Argument: 1 computes the bodies on one thread pinned to one core, 0 on every core.
    const nl::bench::PinnedToOneCore pinned(state.range(0) == 1);
    const QDateTime date = nl::astronomy::dateFromJD(kJD);
    std::size_t found = 0;
    for (auto _ : state) {
        nl::SolarSystemCatalog::cache().removeAllObjects();
        const auto catalog = nl::SolarSystemCatalog::catalogWithDate(date, {0, 0}, 180, 100);
        found = catalog->catalogObjects().size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["found"] = double(found);
    nl::bench::reportThreads(state, double(nl::bench::PinnedToOneCore::ourThreads()), 1);
}
BENCHMARK(BM_SolarSystemCatalogWholeSky)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::optional<std::pair<double, double>> ephemSeconds(bool planets) {
    QString cache = qEnvironmentVariable("NIGHTLOOM_DATA_CACHE");
    if (cache.isEmpty())
        cache = QDir(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation))
                    .filePath("nightloom-data");
    const QString kstars = QDir(cache).filePath(QStringLiteral("kstars-data/usr/share/kstars"));
    // The peer prints the number of bodies, the seconds and the number it refused.
    const auto fields =
        nl::bench::runPythonPinned(nl::bench::lastCore(),
                                   {QStringLiteral(NL_SOURCE_DIR "/bench/ephemerides_peer.py"), kstars,
                              QString::number(kJD, 'f', 6), planets ? QStringLiteral("planets") : QString()},
                             [](const QByteArray& output) -> std::optional<QList<QByteArray>> {
                                 QList<QByteArray> fields = output.simplified().split(' ');
                                 return fields.size() == 3 ? std::optional(fields) : std::nullopt;
                             });
    if (!fields)
        return std::nullopt;
    std::printf("ephem refused %d of %d bodies\n", (*fields)[2].toInt(), (*fields)[0].toInt());
    return std::pair{(*fields)[0].toDouble(), (*fields)[1].toDouble()};
}

void BM_EphemMinorBodies(benchmark::State& state) {
    const auto result = ephemSeconds(false);
    if (!nl::bench::reportPeerSeconds(state, result ? std::optional(result->second) : std::nullopt,
                                      "python3-ephem or the unpacked kstars-data is missing"))
        return;
    state.counters["bodies"] = result->first;
    state.SetItemsProcessed(std::int64_t(state.iterations() * result->first));
    g_ephemSeconds = result->second / result->first;
    nl::bench::reportThreads(state, 1, 1);
}
BENCHMARK(BM_EphemMinorBodies)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_EphemSolarSystem(benchmark::State& state) {
    const auto result = ephemSeconds(true);
    if (!nl::bench::reportPeerSeconds(state, result ? std::optional(result->second) : std::nullopt,
                                      "python3-ephem or the unpacked kstars-data is missing"))
        return;
    state.counters["bodies"] = result->first;
    g_ephemCatalogSeconds = result->second;
    nl::bench::reportThreads(state, 1, 1);
}
BENCHMARK(BM_EphemSolarSystem)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// Our planets at the date against ephem's astrometric places (Mercury to Pluto, in that order).
void BM_EphemPlanetsAnswer(benchmark::State& state) {
    const auto places = nl::bench::runPythonPinned(
        nl::bench::lastCore(),
        {QStringLiteral(NL_SOURCE_DIR "/tests/catalogs/ephemerides/ephemeris_peers.py"), QStringLiteral("planets"),
         QString::number(kJD, 'f', 6)},
        [](const QByteArray& output) -> std::optional<std::vector<std::pair<double, double>>> {
            std::vector<std::pair<double, double>> rows;
            for (const QByteArray& line : output.trimmed().split('\n')) {
                const QList<QByteArray> fields = line.simplified().split(' ');
                if (fields.size() == 2)
                    rows.emplace_back(fields[0].toDouble(), fields[1].toDouble());
            }
            return rows.size() == 8 ? std::optional(rows) : std::nullopt;
        });
    std::vector<nl::NLAObject> planets;
    for (auto _ : state)
        planets = nl::NLAObject::planetsAround({0, 0}, 180, kJDE, 100);
    if (!places) {
        state.SkipWithError("python3-ephem is missing");
        return;
    }
    if (planets.size() != 8) {
        state.SkipWithError("not eight planets here");
        return;
    }
    constexpr double sourceError[8] = {1, 1, 1, 1, 1, 1, 1, 5};
    constexpr double axis[8] = {0.39, 0.72, 1.52, 5.2, 9.55, 19.2, 30.1, 39.5};
    double worstExcess = -INFINITY, worst = 0;
    for (std::size_t k = 0; k < 8; ++k) {
        const double ra1 = planets[k].ra() * M_PI / 180, dec1 = planets[k].dec() * M_PI / 180;
        const double ra2 = (*places)[k].first * M_PI / 180, dec2 = (*places)[k].second * M_PI / 180;
        const double cosine = std::sin(dec1) * std::sin(dec2) + std::cos(dec1) * std::cos(dec2) * std::cos(ra1 - ra2);
        const double arcseconds = std::acos(std::clamp(cosine, -1.0, 1.0)) * 180 / M_PI * 3600;
        const double allowed = 35 + sourceError[k] * std::max(1.0, axis[k] / planets[k].distance());
        worst = std::max(worst, arcseconds);
        worstExcess = std::max(worstExcess, arcseconds - allowed);
    }
    state.counters["worst_arcsec"] = worst;
    state.counters["threads_ours"] = 1;
    if (worstExcess > 0)
        state.SkipWithError("a planet lies further from ephem's place than allowed");
}
BENCHMARK(BM_EphemPlanetsAnswer)->Unit(benchmark::kMillisecond)->Iterations(1);

class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.benchmark_name().starts_with("BM_MinorBodiesWholeSky/pinned:1") && !run.error_occurred &&
                g_bodies > 0)
                g_oursSeconds = run.GetAdjustedRealTime() / 1e3 / double(g_bodies);
            else if (run.benchmark_name().starts_with("BM_SolarSystemCatalogWholeSky/1") &&
                     !run.error_occurred)
                g_catalogSeconds = run.GetAdjustedRealTime() / 1e3;
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("NIGHTLOOM_RESOURCES"))
        nl::ephemeris_data::setSearchFoldersForTesting({QStringLiteral(NL_CATALOG_DATA_DIR)});
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Collector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (g_oursSeconds > 0 && g_ephemSeconds > 0)
        std::printf("minor bodies at one date, both on one core: %.3f us per body here, %.3f us per body ephem: %.1f x\n",
                    g_oursSeconds * 1e6, g_ephemSeconds * 1e6, g_ephemSeconds / g_oursSeconds);
    if (g_catalogSeconds > 0 && g_ephemCatalogSeconds > 0)
        std::printf("whole-sky solar-system catalog, both on one core: %.2f ms here, %.2f ms ephem: %.1f x\n",
                    g_catalogSeconds * 1e3, g_ephemCatalogSeconds * 1e3,
                    g_ephemCatalogSeconds / g_catalogSeconds);
    return 0;
}
