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
#include "model/ContextOperations.h"

#include <cstdio>
#include <map>
#include <sqlite3.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;

constexpr int groups = 10, subgroups = 10, leavesPerGroup = 20;

QString& libraryPath() {
    static QString path;
    return path;
}

// Adds the tag tree and the states to the generated library.
bool addTagTree(const QString& path) {
    return bench::changeLibrary(path, [](const graph::ContextPtr& context) {
        std::mt19937 random(7);
        std::vector<std::shared_ptr<MOVersionTag>> leaves;
        for (int g = 0; g < groups; ++g) {
            auto group = context->insertNewObject<MOVersionTag>(QStringLiteral("MOVersionTag"));
            group->setName(QStringLiteral("Group %1").arg(g));
            for (int s = 0; s < subgroups; ++s) {
                auto subgroup = context->insertNewObject<MOVersionTag>(QStringLiteral("MOVersionTag"));
                subgroup->setName(QStringLiteral("Group %1.%2").arg(g).arg(s));
                subgroup->setParent(group);
                for (int l = 0; l < leavesPerGroup; ++l) {
                    auto leaf = context->insertNewObject<MOVersionTag>(QStringLiteral("MOVersionTag"));
                    leaf->setName(QStringLiteral("Leaf %1.%2.%3").arg(g).arg(s).arg(l));
                    leaf->setParent(subgroup);
                    leaves.push_back(leaf);
                }
            }
        }
        auto albums = *context->fetch(graph::FetchRequest::forEntity(QStringLiteral("MOAlbum")));
        for (std::size_t i = 0; i < albums.size(); i += 10)
            std::static_pointer_cast<MOFolder>(albums[i])->setFolderState(8);
        auto request = graph::FetchRequest::forEntity(QStringLiteral("MOVersion"));
        request.predicate = *graph::Predicate::parse(QStringLiteral("versionNumber == 1"));
        const auto visible = *context->fetch(request);
        const std::size_t shownLeaves = leaves.size() - 100;
        for (const auto& object : visible) {
            auto version = std::static_pointer_cast<MOVersion>(object);
            if (random() % 10 == 0)
                version->setVersionState(16);
            if (random() % 2 == 0)
                continue;
            auto& leaf = version->versionState() == 16 && random() % 4 == 0
                             ? leaves[shownLeaves + random() % 100]
                             : leaves[random() % shownLeaves];
            version->addToTags(leaf);
        }
    });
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

// Every badge at once: the leaves with a shown version, added up along their ancestors.
const char* const aggregateSql = R"(
WITH RECURSIVE
shown(leaf) AS (
    SELECT DISTINCT m."target" FROM "nl_join_MOVersion_tags" m
    JOIN "MOVersion" v ON v."pk" = m."source"
    LEFT JOIN "MOStack" s ON s."pk" = COALESCE(v."stack", v."versionStack")
    LEFT JOIN "MOFolder" a ON a."pk" = s."album"
    WHERE v."versionNumber" > 0 AND v."versionState" IN (1, 4) AND COALESCE(a."folderState", 1) IN (1, 4)
      AND NOT EXISTS (SELECT 1 FROM "MOTag" c WHERE c."parent" = m."target")),
up(tag) AS (
    SELECT t."parent" FROM shown JOIN "MOTag" t ON t."pk" = shown.leaf
    UNION ALL
    SELECT t."parent" FROM up JOIN "MOTag" t ON t."pk" = up.tag WHERE t."parent" IS NOT NULL)
SELECT t."name", COUNT(*) FROM up JOIN "MOTag" t ON t."pk" = up.tag GROUP BY up.tag
)";

std::map<QString, std::uint64_t> aggregateBadges(sqlite3* db) {
    std::map<QString, std::uint64_t> badges;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, aggregateSql, -1, &stmt, nullptr) != SQLITE_OK)
        return badges;
    while (sqlite3_step(stmt) == SQLITE_ROW)
        badges[QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)))] =
            static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 1));
    sqlite3_finalize(stmt);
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
    sqlite3* db = nullptr;
    sqlite3_open_v2(QFile::encodeName(libraryPath()).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::size_t tags = 0;
    for (auto _ : state)
        tags = aggregateBadges(db).size();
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
    if (libraryPath().isEmpty() || !addTagTree(libraryPath()))
        return 1;
    {
        auto store = graph::Store::open(libraryPath(), schema::libraryModel());
        const auto model = modelBadges(graph::Context::makePrivate(*store));
        sqlite3* db = nullptr;
        sqlite3_open_v2(QFile::encodeName(libraryPath()).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
        const auto aggregate = aggregateBadges(db);
        sqlite3_close_v2(db);
        // The aggregate leaves out tags without a shown leaf below; the model answers 0 for them.
        std::size_t differences = 0;
        for (const auto& [name, badge] : model) {
            const auto it = aggregate.find(name);
            differences += badge != (it == aggregate.end() ? 0 : it->second);
        }
        if (differences > 0 || model.size() != groups * (1 + subgroups * (1 + leavesPerGroup))) {
            std::fprintf(stderr, "%zu of %zu badges differ from the aggregate's\n", differences,
                         model.size());
            return 1;
        }
        std::uint64_t top = 0;
        for (int g = 0; g < groups; ++g)
            top += model.at(QStringLiteral("Group %1").arg(g));
        std::printf("Shown leaves: %llu of %d\n", static_cast<unsigned long long>(top),
                    groups * subgroups * leavesPerGroup);
    }
    return nl::bench::runBenchmarks(argc, argv);
}
