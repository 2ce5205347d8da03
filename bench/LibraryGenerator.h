#pragma once

// Builds a synthetic library package for benchmarks: masters with their files, master versions
// and visible versions, albums with their implicit stacks, explicit stacks with stack versions,
// and a tag tree with tagged versions. Deterministic for a seed. Reused by later benchmarks.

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
        const qint64 start = 1'500'000'000'000LL;
        std::vector<std::shared_ptr<MOVersion>> visible;
        for (int i = 0; i < shape.masters; ++i) {
            auto master = context->insertNewObject<MOMaster>(QStringLiteral("MOMaster"));
            master->setMasterType(1);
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
        ok = context->save().has_value();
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

} // namespace nl::bench
