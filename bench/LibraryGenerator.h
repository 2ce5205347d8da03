#pragma once

// Builds a synthetic library package for benchmarks: masters with their files, master versions
// and visible versions, albums with their implicit stacks, explicit stacks with stack versions,
// a tag tree with tagged versions, and source folders on disk that the masters came from.
// Deterministic for a seed. Reused by later benchmarks.

#include "model/LibrarySchema.h"
#include "platform/graph/Context.h"

#include <algorithm>
#include <functional>
#include <random>

#include <QDir>

namespace nl::bench {

struct LibraryShape {
    int masters = 50'000; // each with a master version and a visible version
    int albums = 100;
    int stacks = 2'000; // explicit, each with a stack version and 5 members
    int tags = 300;
    // Albums nest up to this many levels (1: all at the top); each album below the top lies in a
    // random album of the level above. Drawn from a random sequence of its own, so the flat shapes
    // of earlier benchmarks stay as they were.
    int albumDepth = 1;
    // The system folders of a new library (MOFolder::initLibrary) besides the albums.
    bool systemTree = false;
    // Source folders, made on disk below "<folder>/Sources" with their bookmarks: a twentieth at
    // the top, every other one inside an earlier folder (five levels at most), a quarter of them
    // one plain folder deeper (no source folder in between). Each master comes from one of them.
    // Drawn from a random sequence of its own, so the other shapes stay as they were.
    int sourceFolders = 0;
    unsigned seed = 1;
    int versions() const { return masters * 2 + stacks; }
};

// Writes the package "<folder>/Bench.nllibrary"; returns the store path (empty on failure).
inline QString generateLibrary(const QString& folder, const LibraryShape& shape = {}) {
    const QString package = QDir(folder).filePath(QStringLiteral("Bench.nllibrary"));
    QDir().mkpath(package + QStringLiteral("/StoreContent"));
    const QString path = package + QStringLiteral("/StoreContent/persistentStore");
    auto store = graph::Store::open(path, schema::libraryModel());
    if (!store)
        return {};
    auto context = graph::Context::makePrivate(*store);
    bool ok = true;
    context->performAndWait([&] {
        std::mt19937 random(shape.seed);
        auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        std::vector<std::shared_ptr<MOTag>> tags;
        for (int i = 0; i < shape.tags; ++i) {
            auto tag = context->insertNewObject<MOVersionTag>(QStringLiteral("MOVersionTag"));
            tag->setName(QStringLiteral("Tag %1").arg(i));
            if (i >= 10)
                tag->setParent(tags[pick(10)]);
            tags.push_back(tag);
        }
        if (shape.systemTree)
            MOFolder::initLibrary(context);
        std::vector<std::shared_ptr<MOStack>> implicitStacks;
        std::vector<std::shared_ptr<MOAlbum>> albums;
        std::mt19937 nesting(shape.seed + 1);
        std::vector<std::vector<std::shared_ptr<MOAlbum>>> levels(
            static_cast<std::size_t>(std::max(1, shape.albumDepth)));
        for (int i = 0; i < shape.albums; ++i) {
            auto album = context->insertNewObject<MOAlbum>(QStringLiteral("MOAlbum"));
            album->setName(QStringLiteral("Album %1").arg(i));
            album->setFolderType(1);
            if (levels.size() > 1) {
                // Level by level: a quarter at the top, the rest spread over the levels below.
                std::size_t level = i < shape.albums / 4 ? 0 : 1 + nesting() % (levels.size() - 1);
                while (level > 0 && levels[level - 1].empty())
                    --level;
                if (level > 0)
                    album->setParent(levels[level - 1][nesting() % levels[level - 1].size()]);
                levels[level].push_back(album);
            }
            auto stack = context->insertNewObject<MOStack>(QStringLiteral("MOStack"));
            stack->setAlbum(album);
            albums.push_back(album);
            implicitStacks.push_back(stack);
        }
        std::vector<std::shared_ptr<MOSourceFolder>> sourceFolders;
        std::mt19937 places(shape.seed + 2);
        if (shape.sourceFolders > 0) {
            static const char* const names[] = {"Lights",   "darks",   "Flats",   "bias", "M 31",
                                                "ngc 7000", "Session", "IC 1396", "Ha",   "OIII"};
            std::vector<std::pair<QString, int>> made; // path and depth
            const QString base = QDir(folder).filePath(QStringLiteral("Sources"));
            for (int i = 0; i < shape.sourceFolders && ok; ++i) {
                QString parent = base;
                int depth = 0;
                if (i >= std::max(1, shape.sourceFolders / 20)) {
                    const auto& [above, aboveDepth] = made[places() % made.size()];
                    if (aboveDepth < 5) {
                        parent = above;
                        depth = aboveDepth + 1;
                    }
                }
                if (places() % 4 == 0)
                    parent += QStringLiteral("/night %1").arg(i);
                const QString path =
                    parent + QStringLiteral("/%1 %2").arg(QLatin1String(names[places() % 10])).arg(i);
                QByteArray bookmark;
                if (QDir().mkpath(path))
                    bookmark =
                        MOSourceFolder::bookmarkDataForURL(QUrl::fromLocalFile(path)).value_or(QByteArray());
                ok = !bookmark.isEmpty();
                auto sourceFolder =
                    context->insertNewObject<MOSourceFolder>(QStringLiteral("MOSourceFolder"));
                sourceFolder->setBookmarkData(bookmark);
                sourceFolders.push_back(sourceFolder);
                made.emplace_back(path, depth);
            }
        }
        const qint64 start = 1'500'000'000'000LL;
        std::vector<std::shared_ptr<MOVersion>> visible;
        for (int i = 0; i < shape.masters; ++i) {
            auto master = context->insertNewObject<MOMaster>(QStringLiteral("MOMaster"));
            master->setMasterType(1);
            if (!sourceFolders.empty())
                master->setSourceFolder(sourceFolders[places() % sourceFolders.size()]);
            auto file = context->insertNewObject<MOMasterFile>(QStringLiteral("MOMasterFile"));
            file->setFileSize(32'000'000 + i);
            master->setFile(file);
            const QDateTime taken =
                pick(50) == 0
                    ? QDateTime()
                    : QDateTime::fromMSecsSinceEpoch(start + qint64(pick(1'000'000)) * 60'000, Qt::UTC);
            for (int number = 0; number < 2; ++number) {
                auto version = context->insertNewObject<MOVersion>(QStringLiteral("MOVersion"));
                version->setMaster(master);
                version->setVersionNumber(number);
                version->setName(QStringLiteral("Light_%1").arg(i));
                version->setExposureDate(taken);
                version->setExposureDuration(60 + pick(240));
                version->setFilterName(QStringLiteral("Ha"));
                version->setObjectName(QStringLiteral("M %1").arg(pick(110)));
                if (number == 1) {
                    version->setStack(implicitStacks[pick(shape.albums)]);
                    if (shape.tags > 0 && pick(4) == 0)
                        version->addToTags(std::dynamic_pointer_cast<MOVersionTag>(tags[pick(shape.tags)]));
                    visible.push_back(version);
                }
            }
        }
        for (int s = 0; s < shape.stacks; ++s) {
            auto stack = context->insertNewObject<MOStack>(QStringLiteral("MOStack"));
            stack->setAlbum(albums[pick(shape.albums)]);
            auto stackVersion = context->insertNewObject<MOStackVersion>(QStringLiteral("MOStackVersion"));
            stack->setStackVersion(stackVersion);
            for (int m = 0; m < 5; ++m)
                visible[pick(static_cast<int>(visible.size()))]->setStack(stack);
        }
        ok = ok && context->save().has_value();
    });
    return ok ? path : QString();
}

// Opens the store at `path`, runs `change` on a private context of it and saves; false when the
// store does not open or the save fails.
inline bool changeLibrary(const QString& path, const std::function<void(const graph::ContextPtr&)>& change) {
    auto store = graph::Store::open(path, schema::libraryModel());
    if (!store)
        return false;
    auto context = graph::Context::makePrivate(*store);
    bool ok = false;
    context->performAndWait([&] {
        change(context);
        ok = context->save().has_value();
    });
    return ok;
}

// A version tag tree: `groups` top-level tags ("Group g"), each with `subgroups` tags ("Group
// g.s") of `leavesPerGroup` leaves ("Leaf g.s.l"). Half the visible versions (version number 1)
// get a leaf; a tenth of them are trashed and a tenth of the albums archived, and the last 100
// leaves label only trashed versions. Seeded on its own.
struct TagTreeShape {
    int groups = 10;
    int subgroups = 10;
    int leavesPerGroup = 20;
    int tags() const { return groups * (1 + subgroups * (1 + leavesPerGroup)); }
};

// Adds the tag tree and the states to the library at `path`; false when that fails.
inline bool addTagTree(const QString& path, const TagTreeShape& shape = {}) {
    return changeLibrary(path, [&shape](const graph::ContextPtr& context) {
        std::mt19937 random(7);
        std::vector<std::shared_ptr<MOVersionTag>> leaves;
        for (int g = 0; g < shape.groups; ++g) {
            auto group = context->insertNewObject<MOVersionTag>(QStringLiteral("MOVersionTag"));
            group->setName(QStringLiteral("Group %1").arg(g));
            for (int s = 0; s < shape.subgroups; ++s) {
                auto subgroup = context->insertNewObject<MOVersionTag>(QStringLiteral("MOVersionTag"));
                subgroup->setName(QStringLiteral("Group %1.%2").arg(g).arg(s));
                subgroup->setParent(group);
                for (int l = 0; l < shape.leavesPerGroup; ++l) {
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

} // namespace nl::bench
