// Constellation look-ups of 1 M seeded random positions at equinox 2000 (uniform on the sphere),
// against astropy's get_constellation of the same points in the same run where Debian's python3
// has astropy (its own best of three calls, reported as manual time; making the coordinate object
// is not counted). At the end the program prints the ratio of the two rates. Also the canonical
// spelling of 10 000 mixed designations. Both sides look up on one thread: astropy runs pinned to
// one core (taskset), ours pinned to the same core ("pinned" 1) and unpinned ("pinned" 0);
// "threads_ours"/"threads_peer" say so. The answers are compared: at least 99.99 % of the points
// must get astropy's constellation (points within arcseconds of a boundary may differ with the
// precession model), else the astropy row fails.
//
//   bench_catalogs --benchmark_min_time=2

#include "PeerRows.h"
#include "PythonPeer.h"
#include "catalogs/CatalogObjectIdentifier.h"
#include "catalogs/Constellation.h"

#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

constexpr std::size_t kPoints = 1'000'000;

struct SkyPoint {
    double ra;  // degrees
    double dec; // degrees
};

const std::vector<SkyPoint>& points() {
    static const std::vector<SkyPoint> all = [] {
        std::vector<SkyPoint> p(kPoints);
        std::mt19937_64 random(2000);
        std::uniform_real_distribution<double> ra(0, 360), z(-1, 1);
        for (auto& point : p)
            point = {ra(random), std::asin(z(random)) * 180 / std::numbers::pi};
        return p;
    }();
    return all;
}

double g_oursPerSecond = 0;
double g_astropyPerSecond = 0;

// Our abbreviations, kept from the pinned row for the comparison with astropy's.
std::vector<QString>& ourAbbreviations() {
    static std::vector<QString> kept;
    return kept;
}

// Range 0: 1 pins ours to one core.
void BM_ConstellationAbbreviation(benchmark::State& state) {
    const nl::bench::PinnedToOneCore pinned(state.range(0) == 1);
    const auto& p = points();
    for (auto _ : state) {
        for (const SkyPoint& point : p)
            benchmark::DoNotOptimize(nl::Constellation::abbreviationForRA(point.ra, point.dec, 2000.0));
    }
    state.SetItemsProcessed(std::int64_t(state.iterations() * p.size()));
    nl::bench::reportThreads(state, 1, 1);
    if (state.range(0) == 1) {
        auto& kept = ourAbbreviations();
        kept.clear();
        kept.reserve(p.size());
        for (const SkyPoint& point : p)
            kept.push_back(nl::Constellation::abbreviationForRA(point.ra, point.dec, 2000.0));
    }
}
BENCHMARK(BM_ConstellationAbbreviation)
    ->ArgName("pinned")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same without making a text: the constellation code.
void BM_ConstellationCode(benchmark::State& state) {
    const auto& p = points();
    for (auto _ : state) {
        for (const SkyPoint& point : p)
            benchmark::DoNotOptimize(nl::Constellation::codeForEquinox(2000.0, point.ra / 15, point.dec));
    }
    state.SetItemsProcessed(std::int64_t(state.iterations() * p.size()));
}
BENCHMARK(BM_ConstellationCode)->Unit(benchmark::kMillisecond)->UseRealTime();

// astropy's best time, pinned to one core, and its abbreviation of every point; or nothing.
struct AstropyAnswer {
    double seconds = 0;
    QList<QByteArray> abbreviations;
};

std::optional<AstropyAnswer> astropyAnswer() {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("points.f64"));
    {
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly))
            return std::nullopt;
        out.write(reinterpret_cast<const char*>(points().data()), qint64(points().size() * sizeof(SkyPoint)));
    }
    const QString script = QStringLiteral(NL_SOURCE_DIR "/tests/catalogs/constellation_peers.py");
    const int core = nl::bench::lastCore();
    const auto seconds =
        nl::bench::runPythonPinned(core, {script, QStringLiteral("time-astropy"), file}, nl::bench::parseSeconds);
    if (!seconds)
        return std::nullopt;
    auto names = nl::bench::runPythonPinned(
        core, {script, QStringLiteral("astropy"), file},
        [](const QByteArray& output) -> std::optional<QList<QByteArray>> {
            QList<QByteArray> lines = output.split('\n');
            if (!lines.isEmpty() && lines.back().isEmpty())
                lines.pop_back();
            return lines.size() == qsizetype(kPoints) ? std::optional(lines) : std::nullopt;
        });
    return AstropyAnswer{*seconds, names.value_or(QList<QByteArray>())};
}

constexpr double kLeastAgreement = 0.9999;

void BM_AstropyGetConstellation(benchmark::State& state) {
    const auto answer = astropyAnswer();
    if (!nl::bench::reportPeerSeconds(state, answer ? std::optional(answer->seconds) : std::nullopt,
                                      "python3 with astropy is not installed"))
        return;
    state.SetItemsProcessed(std::int64_t(state.iterations() * kPoints));
    g_astropyPerSecond = double(kPoints) / answer->seconds;
    nl::bench::reportThreads(state, 1, 1);
    const auto& ours = ourAbbreviations();
    if (ours.size() != kPoints || answer->abbreviations.size() != qsizetype(kPoints)) {
        state.SkipWithError("no answers to compare (run BM_ConstellationAbbreviation/pinned:1 in the same run)");
        return;
    }
    std::size_t agreeing = 0;
    for (std::size_t i = 0; i < kPoints; ++i)
        agreeing += ours[i] == QLatin1String(answer->abbreviations[qsizetype(i)]);
    state.counters["agreeing"] = double(agreeing) / double(kPoints);
    if (double(agreeing) < kLeastAgreement * double(kPoints))
        state.SkipWithError("fewer than 99.99 % of the points get astropy's constellation");
}
BENCHMARK(BM_AstropyGetConstellation)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// 10 000 designations of every family, typed in the spellings users use, some of them not
// designations at all (they come back unchanged after every rule has refused them).
const QStringList& designations() {
    static const QStringList all = [] {
        const char* const patterns[] = {
            "M%d",           "messier %d",  "NGC %d",      "ngc %dA",       "IC %d",
            "PGC %d",        "RR Lyr",      "V%04d Sgr",   "alpha%d Cen",   "PK %03d+05.1",
            "WDS %05d+1234", "Gaia DR2 %d", "TYC %d-12-1", "HR %d",         "HD %d",
            "SAO %d",        "ADS %d",      "HIP %d",      "alf Centaurus", "%d Cygni",
            "BD+05 %d",      "cd-30 %d",    "UGC %d",      "MCG-02-33-0%d", "Arp %d",
            "mrk %d",        "HCG %dc",     "3C %d",       "Jupiter",       "Horsehead Nebula %d",
        };
        std::mt19937 random(10);
        std::uniform_int_distribution<int> number(1, 99);
        QStringList texts;
        for (int i = 0; i < 10000; ++i)
            texts.push_back(QString::asprintf(patterns[i % std::size(patterns)], number(random)));
        return texts;
    }();
    return all;
}

void BM_NormalizeName(benchmark::State& state) {
    const QStringList& texts = designations();
    for (auto _ : state) {
        for (const QString& text : texts)
            benchmark::DoNotOptimize(nl::CatalogObjectIdentifier::normalizeName(text));
    }
    state.SetItemsProcessed(std::int64_t(state.iterations() * std::size_t(texts.size())));
}
BENCHMARK(BM_NormalizeName)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reports the rates of the two constellation look-ups measured above and their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.benchmark_name().rfind("BM_ConstellationAbbreviation/pinned:1", 0) == 0 &&
                !run.error_occurred) {
                const auto it = run.counters.find("items_per_second");
                if (it != run.counters.end())
                    g_oursPerSecond = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv); // for the astropy process
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (g_oursPerSecond > 0 && g_astropyPerSecond > 0)
        std::printf("constellation look-ups: %.2f M points/s here, %.2f M points/s astropy: %.1f x\n",
                    g_oursPerSecond / 1e6, g_astropyPerSecond / 1e6, g_oursPerSecond / g_astropyPerSecond);
    return 0;
}
