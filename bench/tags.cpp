// Badge counts of the version tag tree over the generated library of about 100,000 versions, with
// a tree of 2,000 leaf tags (10 groups of 10 groups of 20) labelling half the visible versions;
// a tenth of the versions are in the trash and a tenth of the albums archived, and the last 100
// leaves label only trashed versions. In the same run:
// - the model's badge of every tag of the tree (one EXISTS query per leaf below each tag);
// - the same with a change pending, when each leaf reads its own versions instead;
// - one SQL aggregate over the version-tag join table that yields every badge at once.
// Before timing, the model's badges and the aggregate's are compared; a difference fails the run.
// Both sides count on one thread ("threads"); each row runs unpinned ("pinned" 0) and with every
// thread of the process pinned to one core ("pinned" 1, the model's context queue too).

#include "BenchmarkMain.h"
#include "LibraryGenerator.h"
#include "PeerRows.h"
#include "TagBadges.h"
#include "model/ContextOperations.h"

#include <cstdio>
#include <map>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;

constexpr bench::TagTreeShape tree; // 10 groups of 10 groups of 20 leaves

QString& libraryPath() {
    static QString path;
    return path;
}

// Every badge of the tree by the model, by tag name.
std::map<QString, std::uint64_t> modelBadges(const graph::ContextPtr& context) {
    std::map<QString, std::uint64_t> badges;
    context->performAndWait([&] {
        for (const auto& tag : contextops::fetchObjectsForEntity<MOVersionTag>(
                 context, QStringLiteral("name BEGINSWITH 'Group ' OR name BEGINSWITH 'Leaf '")))
            badges[tag->name()] = tag->count();
    });
    return badges;
}

void BadgeCountsOfEveryTag(benchmark::State& state) {
    const bench::PinnedProcess pinned(state.range(0) == 1);
    auto store = graph::Store::open(libraryPath(), schema::libraryModel());
    std::size_t tags = 0;
    for (auto _ : state) {
        auto context = graph::Context::makePrivate(*store);
        tags = modelBadges(context).size();
    }
    state.counters["tags"] = static_cast<double>(tags);
    state.counters["threads"] = 1;
    state.counters["threads_on_several_cores"] = bench::PinnedProcess::threadsOnSeveralCores();
}
BENCHMARK(BadgeCountsOfEveryTag)
    ->ArgName("pinned")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BadgeCountsOfEveryTagWithAPendingChange(benchmark::State& state) {
    const bench::PinnedProcess pinned(state.range(0) == 1);
    auto store = graph::Store::open(libraryPath(), schema::libraryModel());
    std::size_t tags = 0;
    for (auto _ : state) {
        auto context = graph::Context::makePrivate(*store);
        context->performAndWait([&] { context->insertNewObject(QStringLiteral("MOAlbum")); });
        tags = modelBadges(context).size();
    }
    state.counters["tags"] = static_cast<double>(tags);
    state.counters["threads"] = 1;
    state.counters["threads_on_several_cores"] = bench::PinnedProcess::threadsOnSeveralCores();
}
BENCHMARK(BadgeCountsOfEveryTagWithAPendingChange)
    ->ArgName("pinned")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BadgeCountsOneSQLAggregate(benchmark::State& state) {
    const bench::PinnedProcess pinned(state.range(0) == 1);
    sqlite3* db = bench::openStoreReadOnly(libraryPath());
    std::size_t tags = 0;
    for (auto _ : state)
        tags = bench::aggregateTagBadges(db).size();
    sqlite3_close_v2(db);
    state.counters["tags"] = static_cast<double>(tags);
    state.counters["threads"] = 1;
    state.counters["threads_on_several_cores"] = bench::PinnedProcess::threadsOnSeveralCores();
}
BENCHMARK(BadgeCountsOneSQLAggregate)
    ->ArgName("pinned")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    libraryPath() = bench::generateLibrary(dir.path());
    if (libraryPath().isEmpty() || !bench::addTagTree(libraryPath(), tree))
        return 1;
    {
        auto store = graph::Store::open(libraryPath(), schema::libraryModel());
        const auto model = modelBadges(graph::Context::makePrivate(*store));
        sqlite3* db = bench::openStoreReadOnly(libraryPath());
        const auto aggregate = bench::aggregateTagBadges(db);
        sqlite3_close_v2(db);
        // The aggregate leaves out tags without a shown leaf below; the model answers 0 for them.
        std::size_t differences = 0;
        for (const auto& [name, badge] : model) {
            const auto it = aggregate.find(name);
            differences += badge != (it == aggregate.end() ? 0 : it->second);
        }
        if (differences > 0 || model.size() != static_cast<std::size_t>(tree.tags())) {
            std::fprintf(stderr, "%zu of %zu badges differ from the aggregate's\n", differences,
                         model.size());
            return 1;
        }
        std::uint64_t top = 0;
        for (int g = 0; g < tree.groups; ++g)
            top += model.at(QStringLiteral("Group %1").arg(g));
        std::printf("Shown leaves: %llu of %d\n", static_cast<unsigned long long>(top),
                    tree.groups * tree.subgroups * tree.leavesPerGroup);
    }
    return nl::bench::runBenchmarks(argc, argv);
}
