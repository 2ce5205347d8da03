// Versions and stacks on the generated library of about 100,000 versions, in one run:
// - autostack of 10,000 frames taken in runs (filters, exposures, a drifting mount) in one
//   album, each run on a fresh context over the saved library;
// - sortVersions of every version of the library, against std::sort of the bare exposure dates
//   (milliseconds, undated as the smallest value) of the same versions;
// - reading every version's sort keys and list columns through the typed accessors.

#include "BenchmarkMain.h"
#include "LibraryGenerator.h"
#include "model/LibrarySchema.h"
#include "platform/graph/Context.h"

#include <algorithm>
#include <limits>
#include <random>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;

constexpr int frameCount = 10'000;

std::shared_ptr<graph::Store> g_store;
graph::ObjectID g_frameAlbum;

// An album of frames as a night of imaging gives them: runs of 10 to 40 frames, one filter and
// exposure per run, the mount drifting a little from frame to frame.
bool addFrames() {
    auto context = graph::Context::makePrivate(g_store);
    bool ok = true;
    context->performAndWait([&] {
        std::mt19937 random(3);
        auto album = context->insertNewObject<MOAlbum>(QStringLiteral("MOAlbum"));
        album->setName(QStringLiteral("Night"));
        album->setFolderType(1);
        auto loose = context->insertNewObject<MOStack>(QStringLiteral("MOStack"));
        loose->setAlbum(album);
        g_frameAlbum = album->objectID();
        const char* filters[] = {"L", "R", "G", "B", "Ha", "OIII", "SII"};
        const QDateTime start = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
        int frame = 0;
        while (frame < frameCount) {
            const int run = 10 + static_cast<int>(random() % 31);
            const QString filter = QString::fromLatin1(filters[random() % 7]);
            const double exposure = (random() % 2) ? 300.0 : 120.0;
            double ra = 83.8 + (random() % 100) * 0.01;
            for (int i = 0; i < run && frame < frameCount; ++i, ++frame) {
                auto master = context->insertNewObject<MOMaster>(QStringLiteral("MOMaster"));
                auto v = context->insertNewObject<MOVersion>(QStringLiteral("MOVersion"));
                v->setMaster(master);
                v->setVersionNumber(1);
                v->setStack(loose);
                v->setName(QStringLiteral("Light_%1").arg(frame));
                v->setExposureDate(start.addSecs(qint64(frame) * 330));
                v->setImageType(QStringLiteral("Light"));
                v->setCanvasSize(QSizeF(6248, 4176));
                v->setFilterName(filter);
                v->setExposureDuration(exposure);
                v->setGain(100);
                v->setTemperature(-10.0 + (random() % 5) * 0.1);
                ra += 0.004;
                v->setRightAscension(ra);
                v->setDeclination(-5.39);
                v->setRotatorAngle(0);
            }
        }
        ok = context->save().has_value();
    });
    return ok;
}

void Autostack10kFrames(benchmark::State& state) {
    std::size_t stacks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto context = graph::Context::makePrivate(g_store);
        std::shared_ptr<MOAlbum> album;
        VersionSet frames;
        context->performAndWait([&] {
            album = std::dynamic_pointer_cast<MOAlbum>(*context->existingObjectWithID(g_frameAlbum));
            for (const auto& v : album->implicitStack()->versions()) {
                (void)v->exposureDate(); // filled before the clock runs
                frames.insert(v);
            }
        });
        state.ResumeTiming();
        stacks = MOStack::autostack(frames, album, context).size();
        state.PauseTiming();
        frames.clear();
        album.reset();
        context.reset();
        state.ResumeTiming();
    }
    state.counters["frames"] = frameCount;
    state.counters["stacks"] = static_cast<double>(stacks);
}
BENCHMARK(Autostack10kFrames)->Unit(benchmark::kMillisecond);

struct AllVersions {
    graph::ContextPtr context;
    VersionSet versions;
    std::vector<qint64> dates;
};

AllVersions& allVersions() {
    static AllVersions all = [] {
        AllVersions a;
        a.context = graph::Context::makePrivate(g_store);
        a.context->performAndWait([&] {
            const auto objects =
                *a.context->fetch(graph::FetchRequest::forEntity(QStringLiteral("MOVersion")));
            for (const auto& object : objects) {
                auto v = std::static_pointer_cast<MOVersion>(object);
                const QDateTime date = v->exposureDate();
                a.dates.push_back(date.isValid() ? date.toMSecsSinceEpoch()
                                                 : std::numeric_limits<qint64>::min());
                a.versions.insert(std::move(v));
            }
        });
        return a;
    }();
    return all;
}

void SortVersions(benchmark::State& state) {
    auto& all = allVersions();
    std::size_t n = 0;
    all.context->performAndWait([&] {
        for (auto _ : state) {
            auto sorted = MOVersion::sortVersions(all.versions);
            n = sorted.size();
            benchmark::DoNotOptimize(sorted.data());
        }
    });
    state.counters["versions"] = static_cast<double>(n);
}
BENCHMARK(SortVersions)->Unit(benchmark::kMillisecond);

// What a list view reads of every version for its sort keys and columns: dates, names, numbers
// and the metadata that may be absent, through the typed accessors, on versions already filled.
void ReadSortKeysAndMetadata(benchmark::State& state) {
    auto& all = allVersions();
    std::size_t n = 0;
    all.context->performAndWait([&] {
        for (auto _ : state) {
            double sum = 0;
            qint64 dates = 0;
            qsizetype text = 0;
            for (const auto& v : all.versions) {
                dates += v->exposureDate().toMSecsSinceEpoch() + v->createdDate().toMSecsSinceEpoch();
                text += v->name().size() + v->filterName().size() + v->imageType().size() +
                        v->objectName().size();
                sum += v->rating() + v->colorLabel() + v->versionNumber() + v->versionState() +
                       v->exposureDuration() + v->temperature() + v->gain() + v->rightAscension() +
                       v->declination() + v->rotatorAngle() + v->weight() + v->canvasWidth() +
                       v->canvasHeight() + (v->locked() ? 1 : 0);
            }
            benchmark::DoNotOptimize(sum);
            benchmark::DoNotOptimize(dates);
            benchmark::DoNotOptimize(text);
            n = all.versions.size();
        }
    });
    state.counters["versions"] = static_cast<double>(n);
}
BENCHMARK(ReadSortKeysAndMetadata)->Unit(benchmark::kMillisecond);

void StdSortBareDates(benchmark::State& state) {
    const auto& dates = allVersions().dates;
    std::vector<qint64> copy;
    for (auto _ : state) {
        state.PauseTiming();
        copy = dates;
        state.ResumeTiming();
        std::sort(copy.begin(), copy.end());
        benchmark::DoNotOptimize(copy.data());
    }
    state.counters["versions"] = static_cast<double>(dates.size());
}
BENCHMARK(StdSortBareDates)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString path = bench::generateLibrary(dir.path());
    if (path.isEmpty())
        return 1;
    auto store = graph::Store::open(path, schema::libraryModel());
    if (!store)
        return 1;
    g_store = *store;
    if (!addFrames())
        return 1;
    const int result = bench::runBenchmarks(argc, argv);
    allVersions() = {};
    g_store.reset();
    return result;
}
