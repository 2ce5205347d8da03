// The source-folder navigator over real folders: nesting by path with relative titles, the
// pictures of watched and missing folders, master counts, the selection, and the worker that
// alone looks at the disk.

#include "NavigatorTestSupport.h"
#include "document/DocumentNotifications.h"
#include "model/ContextOperations.h"
#include "model/MOMaster.h"
#include "model/MOSourceFolder.h"
#include "model/MOVersion.h"
#include "navigators/SourceFolderNavigatorViewController.h"
#include "platform/graph/Context.h"

#include <atomic>
#include <mutex>
#include <set>

#include <QDir>
#include <QTemporaryDir>
#include <QThread>

namespace nl::navigators::test {
namespace {

using namespace document::notifications;
using Navigator = SourceFolderNavigatorViewController;

class SourceFolderNavigator : public NavigatorFixture {
protected:
    void SetUp() override {
        NavigatorFixture::SetUp();
        ASSERT_TRUE(disk.isValid());
        folders = qobject_cast<Navigator*>(
            sidebar->viewControllerWithNavigatorType(app::NavigatorType::SourceFolders));
        ASSERT_TRUE(folders);
        window->setNavigatorType(app::NavigatorType::SourceFolders);
        folders->viewWillAppear();
        settle();
    }
    // A folder on disk (made when missing) and a source folder for it.
    std::shared_ptr<MOSourceFolder> sourceFolder(const QString& relative) {
        const QString path = disk.filePath(relative);
        QDir().mkpath(path);
        auto folder = build().make<MOSourceFolder>();
        folder->setBookmarkData(*MOSourceFolder::bookmarkDataForURL(QUrl::fromLocalFile(path)));
        return folder;
    }
    // Rebuilds and waits until the worker's answers are in the tree.
    void settle() {
        folders->reloadData();
        ASSERT_TRUE(document::test::runUntil([&] { return !folders->isProbing(); }));
        drain();
    }
    TreeNode* node(const std::shared_ptr<MOSourceFolder>& f) {
        return folders->findNodeWithSourceFolderUUID(f->uuid());
    }
    QModelIndex indexOf(TreeNode* n, int column = 0) { return folders->model()->indexOf(n, column); }
    QStringList rows(TreeNode* from = nullptr, int depth = 0) {
        QStringList lines;
        for (const auto& child : (from ? from : folders->rootNode())->children()) {
            const QString count = indexOf(child.get(), 1).data().toString();
            lines << QString(depth * 2, u' ') + indexOf(child.get()).data().toString() +
                         (count.isEmpty() ? QString() : QStringLiteral(" | ") + count);
            lines << rows(child.get(), depth + 1);
        }
        return lines;
    }

    QTemporaryDir disk;
    Navigator* folders = nullptr;
};

TEST_F(SourceFolderNavigator, FoldersNestUnderTheNearestSourceFolderAboveWithRelativeTitles) {
    auto a = sourceFolder(QStringLiteral("a"));
    sourceFolder(QStringLiteral("a/b/c")); // nothing at a/b
    auto lights = sourceFolder(QStringLiteral("a/Lights"));
    sourceFolder(QStringLiteral("a/darks"));
    auto master = build().master();
    master->setSourceFolder(lights);
    build().master()->setSourceFolder(lights);
    settle();
    folders->outlineView()->expandAll();
    EXPECT_EQ(rows(), (QStringList{QStringLiteral("a"), QStringLiteral("  b/c"), QStringLiteral("  darks"),
                                   QStringLiteral("  Lights | 2")}));
    // A filter lists the matching folders flat, each by its name.
    folders->setFilterPredicate(*graph::Predicate::parse(QStringLiteral("uuid != nil")));
    settle();
    EXPECT_EQ(rows(), (QStringList{QStringLiteral("a"), QStringLiteral("c"), QStringLiteral("darks"),
                                   QStringLiteral("Lights | 2")}));
}

// The master counts, read from the store in one count while nothing is pending and from the
// folders' own relationships while changes are: the same rows either way.
TEST_F(SourceFolderNavigator, MasterCountsFollowSavedAndPendingChanges) {
    auto x = sourceFolder(QStringLiteral("x"));
    auto y = sourceFolder(QStringLiteral("y"));
    auto z = sourceFolder(QStringLiteral("z"));
    std::vector<std::shared_ptr<MOMaster>> masters;
    for (const auto& folder : {x, x, x, y}) {
        masters.push_back(build().master());
        masters.back()->setSourceFolder(folder);
    }
    ASSERT_TRUE(context->save());
    const struct {
        const char* name;
        std::function<void()> change;
        QStringList rows;
    } steps[] = {
        {"saved", [] {}, {"x | 3", "y | 1", "z"}},
        {"a master moves, unsaved", [&] { masters[0]->setSourceFolder(z); }, {"x | 2", "y | 1", "z | 1"}},
        {"a master goes, unsaved",
         [&] {
             context->deleteObject(masters[3]);
             context->processPendingChanges();
         },
         {"x | 2", "y", "z | 1"}},
        {"saved again", [&] { ASSERT_TRUE(context->save()); }, {"x | 2", "y", "z | 1"}},
        {"a new master, unsaved", [&] { build().master()->setSourceFolder(y); }, {"x | 2", "y | 1", "z | 1"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        settle();
        EXPECT_EQ(rows(), step.rows);
    }
}

// The grouped count gives what each folder's own relationship counts, over a library with
// stacks, versions in the trash and rejected ones, saved and with changes pending.
TEST_F(SourceFolderNavigator, MasterCountsAreEachFoldersOwnMasters) {
    const std::vector<std::shared_ptr<MOSourceFolder>> sources = {
        sourceFolder(QStringLiteral("lights")), sourceFolder(QStringLiteral("lights/night 2")),
        sourceFolder(QStringLiteral("darks")), sourceFolder(QStringLiteral("empty"))};
    auto album = build().album(QStringLiteral("M 31"));
    auto stack = build().explicitStack(album, 4);
    std::vector<std::shared_ptr<MOVersion>> versions;
    for (int i = 0; i < 6; ++i)
        versions.push_back(build().loose(album));
    versions[0]->setVersionState(0);                                      // in the trash
    versions[1]->setRating(-1);                                           // rejected
    versions.push_back(build().version(stack, 2, versions[2]->master())); // a second version of a master
    for (const auto& member : contextops::fetchObjectsForEntity<MOVersion>(context, graph::PredicatePtr()))
        versions.push_back(member);
    std::size_t next = 0;
    for (const auto& version : versions)
        if (auto master = version->master(); master && !master->sourceFolder())
            master->setSourceFolder(sources[next++ % 3]);
    build().master(); // from no folder
    auto countsAgree = [&] {
        settle();
        for (const auto& folder : sources) {
            SCOPED_TRACE(folder->path().toStdString());
            const auto masters = folder->objectIDs(MOSourceFolder::Key::masters.name()).size();
            EXPECT_EQ(indexOf(node(folder), 1).data().toString(),
                      masters > 0 ? QString::number(masters) : QString());
        }
    };
    {
        SCOPED_TRACE("pending inserts");
        countsAgree();
    }
    ASSERT_TRUE(context->save());
    {
        SCOPED_TRACE("saved");
        countsAgree();
    }
    versions[3]->master()->setSourceFolder(sources[3]);
    context->deleteObject(versions[4]->master());
    context->processPendingChanges();
    {
        SCOPED_TRACE("a master moved and one deleted, unsaved");
        countsAgree();
    }
}

// The counts are kept between rebuilds: a change that moves no master keeps them, one that adds,
// deletes or moves a master (or takes that back by undo) has them counted again, and a rollback,
// which announces nothing, never leaves counts of what it took back.
TEST_F(SourceFolderNavigator, KeptMasterCountsFollowAddedDeletedAndMovedMastersAndUndo) {
    auto x = sourceFolder(QStringLiteral("x"));
    auto y = sourceFolder(QStringLiteral("y"));
    std::vector<std::shared_ptr<MOMaster>> masters;
    for (const auto& folder : {x, x, y}) {
        masters.push_back(build().master());
        masters.back()->setSourceFolder(folder);
    }
    ASSERT_TRUE(context->save());
    const auto undo = context->undoManager();
    ASSERT_TRUE(undo);
    settle();
    ASSERT_EQ(rows(), (QStringList{"x | 2", "y | 1"}));
    // Each step as one undo group, closed and announced before the rebuild.
    const auto step = [&](const std::function<void()>& change) {
        undo->beginUndoGrouping();
        change();
        undo->endUndoGrouping();
        context->processPendingChanges();
    };
    const auto unrelated = [&] { step([&] { build().album(QStringLiteral("Orion")); }); };
    const auto rollbackThenUnrelated = [&] {
        context->rollback();
        unrelated();
    };
    const struct {
        const char* name;
        std::function<void()> change;
        QStringList rows;
        bool counted; // counted again rather than kept
    } steps[] = {
        {"nothing changed", [] {}, {"x | 2", "y | 1"}, false},
        {"an album added", unrelated, {"x | 2", "y | 1"}, false},
        {"a master added",
         [&] { step([&] { build().master()->setSourceFolder(y); }); },
         {"x | 2", "y | 2"},
         true},
        {"its addition undone",
         [&] {
             undo->undo();
             context->processPendingChanges();
         },
         {"x | 2", "y | 1"},
         true},
        {"a master moved", [&] { step([&] { masters[0]->setSourceFolder(y); }); }, {"x | 1", "y | 2"}, true},
        {"the move undone",
         [&] {
             undo->undo();
             context->processPendingChanges();
         },
         {"x | 2", "y | 1"},
         true},
        {"a master deleted", [&] { step([&] { context->deleteObject(masters[2]); }); }, {"x | 2", "y"}, true},
        {"its deletion undone",
         [&] {
             undo->undo();
             context->processPendingChanges();
         },
         {"x | 2", "y | 1"},
         true},
        {"saved", [&] { ASSERT_TRUE(context->save()); }, {"x | 2", "y | 1"}, false},
        {"an unrelated change after the save", unrelated, {"x | 2", "y | 1"}, false},
        {"a master deleted and saved",
         [&] {
             step([&] { context->deleteObject(masters[1]); });
             ASSERT_TRUE(context->save());
         },
         {"x | 1", "y | 1"},
         true},
        {"that deletion undone and saved", // the master comes back as an insert
         [&] {
             undo->undo();
             context->processPendingChanges();
             ASSERT_TRUE(context->save());
         },
         {"x | 2", "y | 1"},
         true},
        {"a master added, not yet announced",
         [&] { build().master()->setSourceFolder(x); },
         {"x | 3", "y | 1"},
         true},
        {"rolled back, then an unrelated change announced", rollbackThenUnrelated, {"x | 2", "y | 1"}, true},
        {"a master added and announced",
         [&] { step([&] { build().master()->setSourceFolder(x); }); },
         {"x | 3", "y | 1"},
         true},
        {"rolled back again, then an unrelated change announced",
         rollbackThenUnrelated,
         {"x | 2", "y | 1"},
         true},
    };
    for (const auto& each : steps) {
        SCOPED_TRACE(each.name);
        const std::size_t before = folders->masterCountings();
        each.change();
        settle();
        EXPECT_EQ(rows(), each.rows);
        EXPECT_EQ(folders->masterCountings() > before, each.counted);
    }
    // Told to refresh (after another context wrote the store), it counts again.
    const std::size_t before = folders->masterCountings();
    folders->refreshSourceFolderNavigator({});
    EXPECT_GT(folders->masterCountings(), before);
}

TEST_F(SourceFolderNavigator, WatchedFoldersWearTheEyeAndMissingOnesTheQuestionMarkInstead) {
    auto plain = sourceFolder(QStringLiteral("plain"));
    auto watched = sourceFolder(QStringLiteral("watched"));
    auto gone = sourceFolder(QStringLiteral("gone"));
    watched->setAutoImportDate(QDateTime::currentDateTimeUtc());
    gone->setAutoImportDate(QDateTime::currentDateTimeUtc());
    ASSERT_TRUE(QDir(disk.filePath(QStringLiteral("gone"))).removeRecursively());
    settle();
    struct Case {
        std::shared_ptr<MOSourceFolder> folder;
        QString description;
        QImage image;
        bool accent;
    };
    const Case cases[] = {
        {plain, QStringLiteral("Source Folder"), Navigator::folderImage(false, true), false},
        {watched, QStringLiteral("Watch Source Folder"), Navigator::folderImage(true, true), false},
        {gone, QStringLiteral("Missing Source Folder"), Navigator::folderImage(true, false), true},
    };
    EXPECT_NE(Navigator::folderImage(true, true), Navigator::folderImage(false, true));
    EXPECT_EQ(Navigator::folderImage(true, false), Navigator::folderImage(false, false));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description.toStdString());
        const QModelIndex index = indexOf(node(c.folder));
        ASSERT_TRUE(index.isValid()); // a missing folder is still listed, at its recorded path
        EXPECT_EQ(index.data(Qt::AccessibleDescriptionRole).toString(), c.description);
        EXPECT_EQ(index.data(Qt::ForegroundRole).isValid(), c.accent);
        const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
        EXPECT_EQ(icon.pixmap(c.image.size()).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
                  c.image.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    }
    // The folder comes back: the next check shows it again.
    QDir().mkpath(disk.filePath(QStringLiteral("gone")));
    folders->reloadData(); // a fresh check; the bookmark's inode is new, so it resolves stale
    ASSERT_TRUE(document::test::runUntil([&] { return !folders->isProbing(); }));
    drain();
    EXPECT_EQ(indexOf(node(gone)).data(Qt::AccessibleDescriptionRole).toString(),
              QStringLiteral("Watch Source Folder"));
}

TEST_F(SourceFolderNavigator, OnlyTheWorkerLooksAtTheDiskAndASlowVolumeHoldsNothingUp) {
    auto fast = sourceFolder(QStringLiteral("fast"));
    auto slow = sourceFolder(QStringLiteral("slow"));
    std::mutex mutex;
    std::set<QThread*> threads;
    std::atomic<bool> release{false};
    const QByteArray slowBookmark = slow->bookmarkData();
    folders->setProbe([&](const QByteArray& bookmark) {
        {
            std::lock_guard lock(mutex);
            threads.insert(QThread::currentThread());
        }
        while (bookmark == slowBookmark && !release)
            QThread::msleep(2);
        auto found = Navigator::probeBookmark(bookmark);
        found.available = bookmark != slowBookmark; // the slow volume is gone when it answers
        return found;
    });
    folders->reloadData();
    // The rows are there at once, at the paths the bookmarks record, while the worker waits.
    EXPECT_NE(node(fast), nullptr);
    EXPECT_NE(node(slow), nullptr);
    EXPECT_TRUE(folders->isProbing());
    for (int i = 0; i < 3; ++i)
        folders->reloadData(); // more rebuilds while waiting queue one more check, not three
    drain();
    release = true;
    ASSERT_TRUE(document::test::runUntil([&] { return !folders->isProbing(); }));
    drain();
    EXPECT_EQ(indexOf(node(slow)).data(Qt::AccessibleDescriptionRole).toString(),
              QStringLiteral("Missing Source Folder"));
    std::lock_guard lock(mutex);
    EXPECT_FALSE(threads.empty());
    EXPECT_FALSE(threads.contains(QThread::currentThread()));
}

TEST_F(SourceFolderNavigator, SelectionIsPublishedAndFollowsOthersRequests) {
    auto top = sourceFolder(QStringLiteral("top"));
    auto inner = sourceFolder(QStringLiteral("top/deep/inner"));
    settle();
    BusRecorder recorder;
    document->post(document::events::WillSelectSourceFolder{document::uuidOf(inner)}, this);
    drain();
    EXPECT_EQ(folders->selectedSourceFolder(), inner);
    EXPECT_TRUE(folders->outlineView()->isExpanded(indexOf(node(top))));
    EXPECT_EQ(window->selectedSourceFolder(), inner);
    const auto published = recorder.named(DidSelectSourceFolderNotification);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published.front().object, folders);
    // Clearing the selection posts both notifications without a folder.
    BusRecorder clearing;
    folders->outlineView()->selectionModel()->clear();
    drain();
    ASSERT_EQ(clearing.named(WillSelectSourceFolderNotification).size(), 1u);
    ASSERT_EQ(clearing.named(DidSelectSourceFolderNotification).size(), 1u);
    EXPECT_FALSE(clearing.named(DidSelectSourceFolderNotification)
                     .front()
                     .userInfo.contains(document::keys::sourceFolderUUID));
    EXPECT_EQ(window->selectedSourceFolder(), nullptr);
}

TEST_F(SourceFolderNavigator, OnlyThisLibrarysFolderUpdatesRebuildTheTree) {
    auto o = options();
    o.windowControllerFactory = app::LibraryWindowController::factory();
    auto other = makeDocument(QStringLiteral("Other.nllibrary"), o);
    ASSERT_TRUE(other);
    drain();
    sourceFolder(QStringLiteral("late")); // in the store, not yet in the tree
    other->post(document::events::DidUpdateFolder{QString()}, this);
    drain();
    EXPECT_EQ(folders->rootNode()->childCount(), 0);
    document->post(document::events::DidUpdateFolder{QString()}, this);
    drain();
    EXPECT_EQ(folders->rootNode()->childCount(), 1);
}

} // namespace
} // namespace nl::navigators::test
