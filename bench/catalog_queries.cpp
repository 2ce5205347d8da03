// Catalog queries on a synthetic Gaia-density file (10⁴ stars per square degree over 8° × 8°
// around (4°, 0°), 1° zones, 15-byte records: source id, zone position, packed V):
//  - the 1° radius query at magnitude 20 (about 3·10⁴ stars), against the floor of the same work
//    measured in the same run: a pread of the byte ranges of the zones the cap touches plus the
//    decoding of every record in them, and nothing else;
//  - the 2° × 1.5° rectangle query through a gnomonic projection.
// At the end the program prints records per second and the ratio of the radius query to its floor.
//
//   bench_catalog_queries --benchmark_min_time=2

#include "KcatWriter.h"
#include "catalogs/CatalogContainer.h"
#include "catalogs/TanProjection.h"

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

constexpr double kCentreRA = 4, kCentreDec = 0, kRadius = 1;

struct Fixture {
    QTemporaryDir dir;
    QString path;
    std::shared_ptr<nl::CatalogContainer> container;
};

Fixture& fixture() {
    static Fixture* f = [] {
        auto* fx = new Fixture;
        nl::kcat::CatalogSpec spec;
        spec.fields = 1ull << 7 | 3ull << 34 | 1ull << 45;
        spec.otype = 18;
        spec.nspd = 180;
        spec.nra = 360;
        std::mt19937_64 random(2015);
        std::uniform_real_distribution<double> unit(0, 1);
        std::vector<nl::kcat::Row> rows;
        const double area = 8 * 8; // square degrees, near the equator
        const std::size_t count = std::size_t(area * 1e4);
        rows.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            nl::kcat::Row row;
            row.ra = 8 * unit(random);
            row.dec = std::asin(std::sin(-4 * std::numbers::pi / 180) +
                                unit(random) * 2 * std::sin(4 * std::numbers::pi / 180)) *
                      180 / std::numbers::pi;
            row.codes[7] = std::int64_t(i + 1);
            row.vmag = 10 + 10 * unit(random);
            rows.push_back(row);
        }
        auto chunk = nl::kcat::catalogChunk(spec, rows);
        if (!chunk)
            std::abort();
        fx->path = fx->dir.filePath(QStringLiteral("gaia.kcat"));
        if (!nl::kcat::writeFile(fx->path, *chunk))
            std::abort();
        auto container = nl::CatalogContainer::open(fx->path);
        if (!container)
            std::abort();
        fx->container = *container;
        return fx;
    }();
    return *f;
}

void BM_RadiusQuery(benchmark::State& state) {
    const auto& catalog = *fixture().container->catalogs().front();
    std::size_t found = 0;
    for (auto _ : state) {
        auto objects = catalog.catalogObjectsAround({kCentreRA, kCentreDec}, kRadius, 20);
        found = objects->size();
        benchmark::DoNotOptimize(objects);
    }
    state.counters["found"] = double(found);
    state.SetItemsProcessed(std::int64_t(state.iterations() * found));
}
BENCHMARK(BM_RadiusQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: read each touched zone's bytes with pread and decode every record in it.
void BM_RadiusFloorPreadAndDecode(benchmark::State& state) {
    const auto& catalog = *fixture().container->catalogs().front();
    const int fd = ::open(QFile::encodeName(fixture().path).constData(), O_RDONLY | O_CLOEXEC);
    const auto& header = catalog.catalogHeader();
    const auto& zone = catalog.zoneBlockHeader();
    const nl::RecordFormat format{header.fields, header.otype, catalog.mag0()};
    // The zones of the cap: rows of declination −1° … 1°, columns of right ascension 3° … 5°
    // (the cap's half-width at the equator is asin(sin 1°) = 1°).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> zones;
    for (int row = int(std::floor(kCentreDec - kRadius + 90));
         row <= int(std::floor(kCentreDec + kRadius + 90)); ++row)
        for (int column = int(std::floor(kCentreRA - kRadius));
             column <= int(std::floor(kCentreRA + kRadius)); ++column)
            zones.push_back({std::uint64_t(row), std::uint64_t(column)});
    std::vector<std::uint8_t> buffer;
    std::size_t decoded = 0;
    for (auto _ : state) {
        decoded = 0;
        std::vector<nl::CatalogObject> objects;
        for (auto [row, column] : zones) {
            const nl::ZoneEntry& entry = catalog.zones()[row * zone.nra + column];
            buffer.resize(std::size_t(entry.count) * header.recordsize);
            if (::pread(fd, buffer.data(), buffer.size(),
                        off_t(header.recordblockoffset + std::uint64_t(entry.first) * header.recordsize)) !=
                ssize_t(buffer.size()))
                std::abort();
            for (std::uint32_t i = 0; i < entry.count; ++i)
                objects.push_back(nl::CatalogObject::fromRecord(
                    format, double(row), double(column), buffer.data() + std::size_t(i) * header.recordsize));
            decoded += entry.count;
        }
        benchmark::DoNotOptimize(objects);
    }
    ::close(fd);
    state.counters["records"] = double(decoded);
    state.SetItemsProcessed(std::int64_t(state.iterations() * decoded));
}
BENCHMARK(BM_RadiusFloorPreadAndDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RectangleQueryTan(benchmark::State& state) {
    const auto& catalog = *fixture().container->catalogs().front();
    // 1000 × 750 pixels of 7.2″: 2° × 1.5°, rotated by 15°.
    const nl::testing::TanProjection tan(kCentreRA, kCentreDec, 0.002, {500, 375}, 15);
    std::size_t found = 0;
    for (auto _ : state) {
        auto objects = catalog.catalogObjectsWithBounds(nl::Rect::make(0, 0, 1000, 750), tan);
        found = objects->size();
        benchmark::DoNotOptimize(objects);
    }
    state.counters["found"] = double(found);
    state.SetItemsProcessed(std::int64_t(state.iterations() * found));
}
BENCHMARK(BM_RectangleQueryTan)->Unit(benchmark::kMillisecond)->UseRealTime();

// Collects each benchmark's time per iteration and items per second for the closing lines.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration)
                continue;
            const std::string name = run.benchmark_name();
            timePerIteration[name] = run.GetAdjustedRealTime();
            auto items = run.counters.find("items_per_second");
            if (items != run.counters.end())
                rate[name] = items->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> timePerIteration, rate;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    fixture();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    const auto& t = collector.timePerIteration;
    const auto& r = collector.rate;
    auto get = [](const std::map<std::string, double>& m, const char* key) {
        auto it = m.find(key);
        return it == m.end() ? 0.0 : it->second;
    };
    const double query = get(t, "BM_RadiusQuery/real_time"),
                 floor = get(t, "BM_RadiusFloorPreadAndDecode/real_time");
    if (query > 0 && floor > 0)
        std::printf(
            "radius query: %.2f M found records/s; floor (pread + decode of its zones): %.2f M records/s; "
            "query time / floor time = %.2f\n",
            get(r, "BM_RadiusQuery/real_time") / 1e6, get(r, "BM_RadiusFloorPreadAndDecode/real_time") / 1e6,
            query / floor);
    if (get(r, "BM_RectangleQueryTan/real_time") > 0)
        std::printf("rectangle query (TAN, 2 x 1.5 deg): %.2f M found records/s\n",
                    get(r, "BM_RectangleQueryTan/real_time") / 1e6);
    return 0;
}
