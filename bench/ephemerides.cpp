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
// compared one by one (BM_MinorBodiesOneByOne): every body we find is matched by name, in file
// order, with ephem's computation of the same database row and with a referee (two-body motion
// in double precision, in the peer script); its place must lie within 10" plus the parallax of
// the Earth's offset from the barycentre (4,700 km seen from the body) of ephem's or of the
// referee's (ephem keeps elements in single precision: far-out long-period comets move by up to
// a minute of arc, some hyperbolic ones by degrees), and its magnitude within 0.05 plus what that
// offset changes in the distance term, else the row fails. Bodies ephem refuses are held to the
// referee; they and the bodies we leave out (comets without a magnitude) are counted.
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

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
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
    const auto fields = nl::bench::runPythonPinned(
        nl::bench::lastCore(),
        {QStringLiteral(NL_SOURCE_DIR "/bench/ephemerides_peer.py"), kstars, QString::number(kJD, 'f', 6),
         planets ? QStringLiteral("planets") : QString()},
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
        {QStringLiteral(NL_SOURCE_DIR "/tests/catalogs/ephemerides/ephemeris_peers.py"),
         QStringLiteral("planets"), QString::number(kJD, 'f', 6)},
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
        const double cosine =
            std::sin(dec1) * std::sin(dec2) + std::cos(dec1) * std::cos(dec2) * std::cos(ra1 - ra2);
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

// One body's place, magnitude and distance (au).
struct BodyPlace {
    double ra = 0, dec = 0, magnitude = 0, distance = 0;
};

double separationArcseconds(const BodyPlace& a, const BodyPlace& b) {
    const double ra1 = a.ra * M_PI / 180, dec1 = a.dec * M_PI / 180;
    const double ra2 = b.ra * M_PI / 180, dec2 = b.dec * M_PI / 180;
    // Haversine: exact for the small separations compared here.
    const double s = std::pow(std::sin((dec2 - dec1) / 2), 2) +
                     std::cos(dec1) * std::cos(dec2) * std::pow(std::sin((ra2 - ra1) / 2), 2);
    return 2 * std::asin(std::min(1.0, std::sqrt(s))) * 180 / M_PI * 3600;
}

// Every minor body we find at the date against ephem's computation of the same row of the source
// files, matched by kind and name in file order.
void BM_MinorBodiesOneByOne(benchmark::State& state) {
    QString cache = qEnvironmentVariable("NIGHTLOOM_DATA_CACHE");
    if (cache.isEmpty())
        cache = QDir(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation))
                    .filePath("nightloom-data");
    const QString kstars = QDir(cache).filePath(QStringLiteral("kstars-data/usr/share/kstars"));
    // Per body: ephem's place (none when ephem refuses it) and the referee's.
    struct PeerPlaces {
        std::optional<BodyPlace> ephem;
        BodyPlace referee;
    };
    using Listing = std::map<std::pair<char, QString>, std::deque<PeerPlaces>>;
    const auto peer = nl::bench::runPythonPinned(
        nl::bench::lastCore(),
        {QStringLiteral(NL_SOURCE_DIR "/bench/ephemerides_peer.py"), kstars, QString::number(kJD, 'f', 6),
         QStringLiteral("list"), QString::number(kJDE, 'f', 9)},
        [](const QByteArray& output) -> std::optional<Listing> {
            Listing rows;
            for (const QByteArray& line : output.split('\n')) {
                const QList<QByteArray> fields = line.split('\t');
                if (fields.size() != 9 || fields[0].size() != 1)
                    continue;
                PeerPlaces places;
                if (!fields[2].isEmpty())
                    places.ephem = BodyPlace{fields[2].toDouble(), fields[3].toDouble(), fields[4].toDouble(),
                                             fields[5].toDouble()};
                places.referee =
                    BodyPlace{fields[6].toDouble(), fields[7].toDouble(), 0, fields[8].toDouble()};
                rows[{fields[0][0], QString::fromUtf8(fields[1])}].push_back(places);
            }
            return rows.empty() ? std::nullopt : std::optional(std::move(rows));
        });
    std::vector<nl::NLAObject> asteroids, comets;
    for (auto _ : state) {
        asteroids = nl::NLAObject::asteroidsAround({0, 0}, 180, kJDE, 100);
        comets = nl::NLAObject::cometsAround({0, 0}, 180, kJDE, 100);
    }
    if (!peer) {
        state.SkipWithError("python3-ephem or the unpacked kstars-data is missing");
        return;
    }
    Listing theirs = *peer;
    std::size_t compared = 0, missing = 0, refused = 0, beyond = 0, magnitudeBeyond = 0, ephemOff = 0,
                refereeBeyond = 0;
    double worstReferee = 0;
    std::vector<double> separations;
    double worstExcess = -INFINITY, worstMagnitude = 0;
    QString worstName;
    struct Outlier {
        double excess, separation, distance, magnitude;
        QString name;
        BodyPlace ours, theirs;
    };
    std::vector<Outlier> outliers;
    constexpr double kOffsetAu = 4700 / 1.495978707e8; // the Earth from the Earth-Moon barycentre
    const auto compare = [&](char kind, const std::vector<nl::NLAObject>& ours) {
        for (const nl::NLAObject& body : ours) {
            auto it = theirs.find({kind, body.names().value(0)});
            if (it == theirs.end() || it->second.empty()) {
                ++missing;
                continue;
            }
            const PeerPlaces peerPlaces = it->second.front();
            it->second.pop_front();
            const BodyPlace here{body.ra(), body.dec(), body.vmag(), body.distance()};
            const BodyPlace& reference = peerPlaces.referee;
            const double toReferee = separationArcseconds(here, reference);
            const double refereeExcess =
                toReferee - (10 + kOffsetAu / reference.distance * 180 / M_PI * 3600);
            worstReferee = std::max(worstReferee, toReferee);
            if (!peerPlaces.ephem) {
                ++refused;
                refereeBeyond += refereeExcess > 0;
                continue;
            }
            const std::optional<BodyPlace>& other = peerPlaces.ephem;
            const double separation = separationArcseconds(here, *other);
            const double parallax = kOffsetAu / other->distance * 180 / M_PI * 3600;
            const double excess = separation - (10 + parallax);
            separations.push_back(separation);
            ++compared;
            // A body off from ephem's place but on the referee's is ephem's fault (single-precision
            // elements); one off from both is ours.
            if (excess > 0 && refereeExcess <= 0)
                ++ephemOff;
            if (excess > 0 && refereeExcess > 0)
                ++beyond;
            if (std::min(excess, refereeExcess) > worstExcess)
                worstExcess = std::min(excess, refereeExcess), worstName = body.names().value(0);
            if (excess > 0 && refereeExcess > 0)
                outliers.push_back({excess, separation, other->distance, here.magnitude - other->magnitude,
                                    body.names().value(0), here, *other});
            // ephem prints magnitudes to 0.01; the offset changes 5 log Δ by up to 5 log(1 + o/Δ).
            const double magnitudeDifference = std::abs(here.magnitude - other->magnitude);
            worstMagnitude = std::max(worstMagnitude, magnitudeDifference);
            if (magnitudeDifference > 0.05 + 5 * std::log10(1 + kOffsetAu / other->distance) && excess <= 0)
                ++magnitudeBeyond;
        }
    };
    compare('a', asteroids);
    compare('c', comets);
    std::size_t peerOnly = 0;
    for (const auto& [key, rest] : theirs)
        for (const auto& places : rest)
            peerOnly += places.ephem.has_value();
    std::sort(separations.begin(), separations.end());
    const auto quantile = [&](double q) {
        return separations.empty() ? 0.0
                                   : separations[std::min(separations.size() - 1,
                                                          std::size_t(q * double(separations.size())))];
    };
    state.counters["compared"] = double(compared);
    state.counters["ours_unmatched"] = double(missing);
    state.counters["ephem_refused"] = double(refused);
    state.counters["ephem_only"] = double(peerOnly);
    state.counters["median_arcsec"] = quantile(0.5);
    state.counters["p99_arcsec"] = quantile(0.99);
    state.counters["worst_arcsec"] = separations.empty() ? 0.0 : separations.back();
    state.counters["worst_mag"] = worstMagnitude;
    state.counters["beyond"] = double(beyond);
    state.counters["ephem_off"] = double(ephemOff);
    state.counters["referee_worst_arcsec"] = worstReferee;
    state.counters["refused_beyond"] = double(refereeBeyond);
    state.counters["mag_beyond"] = double(magnitudeBeyond);
    std::printf(
        "minor bodies one by one: %zu compared, %zu off ephem's place but on the referee's, worst excess "
        "over the tolerance against both %.3f\" (%s)\n",
        compared, ephemOff, worstExcess, qPrintable(worstName));
    std::sort(outliers.begin(), outliers.end(),
              [](const Outlier& a, const Outlier& b) { return a.excess > b.excess; });
    for (std::size_t k = 0; k < std::min<std::size_t>(outliers.size(), 20); ++k)
        std::printf(
            "  beyond: %-36s %12.3f\" at %.4f au (ours %.4f), magnitude %+.3f; ours %.6f %.6f, ephem %.6f "
            "%.6f\n",
            qPrintable(outliers[k].name), outliers[k].separation, outliers[k].distance,
            outliers[k].ours.distance, outliers[k].magnitude, outliers[k].ours.ra, outliers[k].ours.dec,
            outliers[k].theirs.ra, outliers[k].theirs.dec);
    if (compared == 0 || missing > 0)
        state.SkipWithError("bodies found here could not be matched with ephem's");
    else if (beyond > 0 || magnitudeBeyond > 0 || refereeBeyond > 0)
        state.SkipWithError("a minor body lies further from ephem's place or magnitude than allowed");
}
BENCHMARK(BM_MinorBodiesOneByOne)->Unit(benchmark::kMillisecond)->Iterations(1);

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
        std::printf("minor bodies at one date, both on one core: %.3f us per body here, %.3f us per body "
                    "ephem: %.1f x\n",
                    g_oursSeconds * 1e6, g_ephemSeconds * 1e6, g_ephemSeconds / g_oursSeconds);
    if (g_catalogSeconds > 0 && g_ephemCatalogSeconds > 0)
        std::printf("whole-sky solar-system catalog, both on one core: %.2f ms here, %.2f ms ephem: %.1f x\n",
                    g_catalogSeconds * 1e3, g_ephemCatalogSeconds * 1e3,
                    g_ephemCatalogSeconds / g_catalogSeconds);
    return 0;
}
