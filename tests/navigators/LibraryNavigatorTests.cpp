// The library tree of a real library: the system folders of a new library in order, the inbox
// folders that show only while they hold versions, albums listed again under Favorites, Archive
// and Trash, renames with undo, and the selection that drives the browser.

#include "NavigatorTestSupport.h"
#include "platform/UndoManager.h"
#include "platform/graph/Context.h"

#include <random>
#include <set>

#include <QApplication>
#include <QCollator>
#include <QScrollBar>
#include <QSignalSpy>

namespace nl::navigators::test {
namespace {

using namespace document::notifications;

class LibraryNavigator : public NavigatorFixture {
protected:
    QStringList names(TreeNode* node, int depth = 0) {
        QStringList lines;
        for (const auto& child : node->children()) {
            lines << QString(depth * 2, u' ') + indexOf(child.get()).data().toString();
            lines << names(child.get(), depth + 1);
        }
        return lines;
    }
    QStringList childNames(TreeNode* node) {
        QStringList result;
        for (const auto& child : node->children())
            result << indexOf(child.get()).data().toString();
        return result;
    }
    TreeNode* systemChild(int subtype) {
        return LibraryNavigatorViewController::findFolder(systemFolder(subtype).get(),
                                                          navigator->systemNode());
    }
};

TEST_F(LibraryNavigator, ANewLibraryShowsTheSystemFoldersInOrderAndNoAlbums) {
    const QStringList expected{
        QStringLiteral("Library"),         QStringLiteral("  Inbox"),
        QStringLiteral("  Calibration"),   QStringLiteral("    Master Bias"),
        QStringLiteral("    Master Dark"), QStringLiteral("    Master Flat"),
        QStringLiteral("  Imports"),       QStringLiteral("    Today"),
        QStringLiteral("    Yesterday"),   QStringLiteral("    This Week"),
        QStringLiteral("    This Month"),  QStringLiteral("  Favorites"),
        QStringLiteral("  Archive"),       QStringLiteral("  Trash"),
        QStringLiteral("  All Images"),    QStringLiteral("Albums"),
    };
    EXPECT_EQ(names(navigator->rootNode()), expected);
    EXPECT_FALSE(navigator->model()->hasChildren(indexOf(navigator->albumsNode())));
    // Group rows are bold headers that cannot be chosen; the groups open on first appearance.
    const QModelIndex library = indexOf(navigator->systemNode());
    EXPECT_TRUE(library.data(Qt::FontRole).value<QFont>().bold());
    EXPECT_FALSE(library.flags() & Qt::ItemIsSelectable);
    EXPECT_TRUE(navigator->outlineView()->isExpanded(library));
    // Every system folder has its picture; "All Images" too.
    for (const auto& child : navigator->systemNode()->children())
        EXPECT_FALSE(indexOf(child.get()).data(Qt::DecorationRole).value<QIcon>().isNull())
            << indexOf(child.get()).data().toString().toStdString();
}

TEST_F(LibraryNavigator, TheTrashInboxShowsOnlyWhileTrashedVersionsWithoutAlbumExist) {
    EXPECT_TRUE(childNames(systemChild(3)).isEmpty());
    // Trashed inside an album: the album is listed under Trash, the inbox is not.
    auto album = build().album(QStringLiteral("Orion"));
    build().loose(album)->setVersionState(16);
    album->setDeletedVersions(1);
    navigator->reloadData();
    EXPECT_EQ(childNames(systemChild(3)), QStringList{QStringLiteral("Orion")});
    // Trashed without an album: the inbox too, and only the Trash's.
    build().version()->setVersionState(16);
    navigator->reloadData();
    EXPECT_EQ(childNames(systemChild(3)), (QStringList{QStringLiteral("Inbox"), QStringLiteral("Orion")}));
    EXPECT_TRUE(childNames(systemChild(1)).isEmpty());
    EXPECT_TRUE(childNames(systemChild(2)).isEmpty());
    // The library's own Inbox shows while empty.
    EXPECT_NE(systemChild(5), nullptr);
    EXPECT_TRUE(systemFolder(5)->versions().empty());
}

TEST_F(LibraryNavigator, AlbumsSortByNameWithSubtype24First) {
    auto b = build();
    b.album(QStringLiteral("beta"));
    b.album(QStringLiteral("Alpha"));
    b.album(QStringLiteral("zeta"))->setFolderSubtype(24);
    auto nested = b.album(QStringLiteral("Nested"), 1, b.album(QStringLiteral("Gamma")));
    b.album(QStringLiteral("Child"), 1, nested);
    auto smart = b.make<MOSmartAlbum>();
    smart->setName(QStringLiteral("Smart"));
    smart->setFolderType(2);
    smart->setParent(nested);
    navigator->reloadData();
    EXPECT_EQ(names(navigator->albumsNode()),
              (QStringList{QStringLiteral("zeta"), QStringLiteral("Alpha"), QStringLiteral("beta"),
                           QStringLiteral("Gamma"), QStringLiteral("  Nested"), QStringLiteral("    Child"),
                           QStringLiteral("    Smart")}));
    // The count column counts child albums only.
    const QModelIndex count =
        indexOf(node(nested)).siblingAtColumn(LibraryNavigatorViewController::CountColumn);
    EXPECT_EQ(count.data().toString(), QStringLiteral("1"));
    EXPECT_EQ(indexOf(node(smart)).siblingAtColumn(1).data().toString(), QString());
}

TEST_F(LibraryNavigator, AFavoriteAlbumIsFoundWhereTheUserLastChose) {
    auto album = build().album(QStringLiteral("Orion"));
    album->setFavoriteVersions(1);
    auto other = build().album(QStringLiteral("Cygnus"));
    navigator->reloadData();
    TreeNode* favorites = systemChild(1);
    TreeNode* underFavorites = LibraryNavigatorViewController::findFolder(album.get(), favorites);
    ASSERT_NE(underFavorites, nullptr);
    ASSERT_NE(LibraryNavigatorViewController::findFolder(album.get(), navigator->albumsNode()), nullptr);

    navigator->outlineView()->setExpanded(indexOf(favorites), true);
    click(underFavorites);
    EXPECT_EQ(navigator->containerFolderUUID(), systemFolder(1)->uuid());
    EXPECT_EQ(navigator->selectFolder(album)->parent(), systemChild(1));

    click(node(other));
    EXPECT_TRUE(navigator->containerFolderUUID().isEmpty());
    EXPECT_EQ(navigator->selectFolder(album)->parent(), navigator->albumsNode());
}

TEST_F(LibraryNavigator, ChoosingARowPublishesItAndTheBrowserFollows) {
    auto album = build().album(QStringLiteral("Orion"));
    build().loose(album)->setName(QStringLiteral("M42"));
    build().version()->setName(QStringLiteral("Elsewhere"));
    navigator->reloadData();
    BusRecorder recorder;
    click(node(album));
    EXPECT_EQ(window->selectedFolder(), album);
    drain();
    const QStringList order = recorder.names().filter(QStringLiteral("SelectFolder"));
    EXPECT_EQ(order, (QStringList{WillSelectFolderNotification, DidSelectFolderNotification}));
    for (const auto& n : recorder.named(DidSelectFolderNotification)) {
        EXPECT_EQ(n.object, navigator);
        EXPECT_EQ(n.userInfo.value(document::keys::folderUUID).toString(), album->uuid());
    }
    ASSERT_TRUE(browser);
    EXPECT_EQ(browser->folder(), album);
    ASSERT_EQ(browser->shownVersions().size(), 1u);
    EXPECT_EQ(browser->shownVersions().front()->name(), QStringLiteral("M42"));

    // "All Images" is no folder.
    click(navigator->allNode());
    drain();
    EXPECT_EQ(window->selectedFolder(), nullptr);
    EXPECT_EQ(browser->shownVersions().size(), 2u);
}

// "All Images" stands for no folder and has no UUID, yet a rebuild (the Trash gaining its inbox
// when a version is trashed) keeps it chosen, without announcing a new choice.
TEST_F(LibraryNavigator, AllImagesStaysChosenAcrossARebuild) {
    build().version();
    navigator->reloadData();
    click(navigator->allNode());
    drain();
    ASSERT_TRUE(navigator->outlineView()->selectionModel()->isSelected(indexOf(navigator->allNode())));
    build().version()->setVersionState(16);
    BusRecorder recorder;
    navigator->reloadData();
    drain();
    EXPECT_FALSE(childNames(systemChild(3)).isEmpty());
    EXPECT_TRUE(navigator->outlineView()->selectionModel()->isSelected(indexOf(navigator->allNode())));
    EXPECT_TRUE(recorder.names().filter(QStringLiteral("SelectFolder")).isEmpty());
    EXPECT_EQ(window->selectedFolder(), nullptr);
    // The user closed the Library group: a rebuild leaves it closed.
    navigator->outlineView()->setExpanded(indexOf(navigator->systemNode()), false);
    navigator->reloadData();
    drain();
    EXPECT_FALSE(navigator->outlineView()->isExpanded(indexOf(navigator->systemNode())));
    EXPECT_EQ(window->selectedFolder(), nullptr);
}

// An album chosen stays chosen when trashing one of its versions rebuilds the tree.
TEST_F(LibraryNavigator, AnAlbumStaysChosenWhenItsVersionIsTrashed) {
    auto album = build().album(QStringLiteral("Andromeda"));
    auto trashed = build().loose(album);
    build().loose(album);
    navigator->reloadData();
    click(node(album));
    drain();
    ASSERT_EQ(window->selectedFolder(), album);
    trashed->setVersionState(16);
    album->setDeletedVersions(1);
    BusRecorder recorder;
    navigator->reloadData();
    drain();
    // The album is listed under the (closed) Trash too, with its UUID.
    ASSERT_EQ(childNames(systemChild(3)), QStringList{QStringLiteral("Andromeda")});
    EXPECT_TRUE(navigator->outlineView()->selectionModel()->isSelected(indexOf(node(album))));
    EXPECT_EQ(navigator->selectedFolder(), album);
    EXPECT_TRUE(recorder.names().filter(QStringLiteral("SelectFolder")).isEmpty());
}

TEST_F(LibraryNavigator, AnotherViewsRequestSelectsTheFolderAndPublishesIt) {
    auto album = build().album(QStringLiteral("Orion"));
    auto hidden = build().album(QStringLiteral("Hidden"));
    navigator->reloadData();
    BusRecorder recorder;
    document->post(document::events::WillSelectFolder{document::uuidOf(album)}, nullptr);
    drain();
    EXPECT_EQ(navigator->selectedFolder(), album);
    ASSERT_EQ(recorder.named(DidSelectFolderNotification).size(), 1u);
    EXPECT_EQ(recorder.named(DidSelectFolderNotification).front().object, navigator);

    // A folder the filter leaves out selects nothing and posts nothing.
    navigator->setFilterPredicate(*graph::Predicate::parse(QStringLiteral("name == 'Orion'")));
    recorder.received.clear();
    document->post(document::events::WillSelectFolder{document::uuidOf(hidden)}, nullptr);
    drain();
    EXPECT_EQ(navigator->selectedFolder(), album);
    EXPECT_TRUE(recorder.named(DidSelectFolderNotification).empty());
}

TEST_F(LibraryNavigator, AFilterListsMatchesFlatAndClearingItBringsTheTreeBack) {
    auto orion = build().album(QStringLiteral("Orion"));
    auto m42 = build().album(QStringLiteral("M42"), 1, orion);
    navigator->reloadData();
    navigator->outlineView()->setExpanded(indexOf(node(orion)), true);
    navigator->setFilterPredicate(*graph::Predicate::parse(QStringLiteral("name BEGINSWITH 'M'")));
    // The filter applies to the system folders too: only Master Bias, Dark and Flat are left.
    EXPECT_EQ(names(navigator->albumsNode()), QStringList{QStringLiteral("M42")});
    EXPECT_EQ(childNames(navigator->systemNode()),
              (QStringList{QStringLiteral("Master Bias"), QStringLiteral("Master Dark"),
                           QStringLiteral("Master Flat"), QStringLiteral("All Images")}));
    navigator->setFilterPredicate(nullptr);
    EXPECT_EQ(names(navigator->albumsNode()),
              (QStringList{QStringLiteral("Orion"), QStringLiteral("  M42")}));
    EXPECT_TRUE(navigator->outlineView()->isExpanded(indexOf(node(orion))));
}

TEST_F(LibraryNavigator, RenamesAreCheckedAgainstSiblingsOfTheSameTypeAndUndoneAsOneStep) {
    auto orion = build().album(QStringLiteral("Orion"));
    build().album(QStringLiteral("Cygnus"));
    auto smart = build().make<MOSmartAlbum>();
    smart->setName(QStringLiteral("Veil"));
    smart->setFolderType(2);
    drain();
    navigator->reloadData();
    const auto undo = context->undoManager();
    undo->removeAllActions();
    struct Case {
        QString name;
        bool accepted;
        QString stored;
        std::size_t undoSteps;
    };
    const Case cases[] = {
        {QStringLiteral("Orion"), true, QStringLiteral("Orion"), 0},   // the same name: nothing recorded
        {QStringLiteral("   "), false, QStringLiteral("Orion"), 0},    // blank
        {QStringLiteral("Cygnus"), false, QStringLiteral("Orion"), 0}, // an album beside it
        {QStringLiteral("Veil"), true, QStringLiteral("Veil"), 1},     // only a smart album has it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(navigator->renameFolder(*node(orion), c.name), c.accepted);
        drain();
        EXPECT_EQ(orion->name(), c.stored);
        EXPECT_EQ(undo->undoCount(), c.undoSteps);
    }
    EXPECT_EQ(undo->undoActionName(), QStringLiteral("Edit Album"));
    BusRecorder recorder;
    undo->undo();
    drain();
    EXPECT_EQ(orion->name(), QStringLiteral("Orion"));
    EXPECT_FALSE(recorder.named(DidUpdateFolderNotification).empty());
    EXPECT_EQ(indexOf(node(orion)).data().toString(), QStringLiteral("Orion")); // rebuilt
}

TEST_F(LibraryNavigator, NamesAreEditableOnlyInUserFoldersOfAnUnlockedLibrary) {
    auto orion = build().album(QStringLiteral("Orion"));
    navigator->reloadData();
    EXPECT_TRUE(indexOf(node(orion)).flags() & Qt::ItemIsEditable);
    EXPECT_FALSE(indexOf(systemChild(3)).flags() & Qt::ItemIsEditable);
    document->lockDocument({});
    drain();
    EXPECT_FALSE(indexOf(node(orion)).flags() & Qt::ItemIsEditable);
    EXPECT_FALSE(navigator->renameFolder(*node(orion), QStringLiteral("Locked out")));
    EXPECT_EQ(orion->name(), QStringLiteral("Orion"));
}

// The Albums tree and the Favorites and Archive lists of a seeded random library, each row with
// its count and whether it can be renamed, against the same rows read straight from the model:
// every folder under its whole chain of parents (model relationships), sorted by name, the
// count of child albums, MOFolder::isEditableFolder. Checked again after a lock deep in the tree
// and after folders move and go.
TEST_F(LibraryNavigator, RowsCountsAndEditabilityAreTheModelsOnARandomLibrary) {
    auto b = build();
    std::mt19937 random(7);
    std::vector<std::shared_ptr<MOFolder>> folders;
    for (int i = 0; i < 80; ++i) {
        const auto parent = i < 8 || random() % 4 == 0 ? nullptr : folders[random() % folders.size()];
        std::shared_ptr<MOFolder> folder;
        if (random() % 7 == 0) {
            auto smart = b.make<MOSmartAlbum>();
            smart->setFolderType(2);
            smart->setParent(parent);
            folder = smart;
        } else {
            folder = b.album(QString(), 1, parent);
        }
        // Mixed case, and no two alike: equal names keep no particular order.
        folder->setName(QStringLiteral("%1 %2 %3")
                            .arg(random() % 2 ? QStringLiteral("a") : QStringLiteral("B"))
                            .arg(random() % 50)
                            .arg(i));
        const int state = random() % 10;
        folder->setFolderState(state == 0 ? 4 : state == 1 ? 8 : 1);
        folder->setFavoriteVersions(state == 2 ? 3 : 0);
        folder->setLocked(random() % 9 == 0);
        folders.push_back(folder);
    }

    const auto collator = [] {
        QCollator c;
        c.setCaseSensitivity(Qt::CaseInsensitive);
        return c;
    }();
    const auto byName = [&](std::vector<std::shared_ptr<MOFolder>> list) {
        std::stable_sort(list.begin(), list.end(), [&](const auto& x, const auto& y) {
            return collator.compare(x->name(), y->name()) < 0;
        });
        return list;
    };
    const auto line = [](const std::shared_ptr<MOFolder>& folder, int depth) {
        int albums = 0;
        for (const auto& child : folder->children())
            albums += child->folderType() == 1;
        return QStringLiteral("%1%2 [%3]%4")
            .arg(QString(depth * 2, u' '), folder->name(), albums ? QString::number(albums) : QString(),
                 folder->isEditableFolder() ? QStringLiteral(" editable") : QString());
    };
    // What the navigator should list for a folder state: flat, or each folder under its parents.
    const auto expected = [&](const std::function<bool(const MOFolder&)>& listed, bool flat) {
        const auto all = contextops::fetchObjectsForEntity<MOFolder>(context, graph::PredicatePtr());
        std::set<const MOFolder*> shown;
        for (const auto& folder : all)
            if (listed(*folder) && !folder->isSystemFolder()) {
                shown.insert(folder.get());
                if (!flat)
                    for (auto above = folder->parent(); above; above = above->parent())
                        shown.insert(above.get());
            }
        QStringList lines;
        std::function<void(const std::vector<std::shared_ptr<MOFolder>>&, int)> add =
            [&](const std::vector<std::shared_ptr<MOFolder>>& level, int depth) {
                for (const auto& folder : byName(level)) {
                    if (!shown.contains(folder.get()))
                        continue;
                    lines << line(folder, depth);
                    if (!flat) {
                        std::vector<std::shared_ptr<MOFolder>> children;
                        for (const auto& child : folder->children())
                            children.push_back(child);
                        add(children, depth + 1);
                    }
                }
            };
        std::vector<std::shared_ptr<MOFolder>> top;
        for (const auto& folder : all)
            if (flat ? shown.contains(folder.get()) : !folder->parent())
                top.push_back(folder);
        add(top, 0);
        return lines;
    };
    const auto shown = [&](TreeNode* node) {
        QStringList lines;
        std::function<void(TreeNode*, int)> add = [&](TreeNode* at, int depth) {
            for (const auto& child : at->children()) {
                const QModelIndex index = indexOf(child.get());
                lines << QStringLiteral("%1%2 [%3]%4")
                             .arg(QString(depth * 2, u' '), index.data().toString(),
                                  index.siblingAtColumn(LibraryNavigatorViewController::CountColumn)
                                      .data()
                                      .toString(),
                                  index.flags() & Qt::ItemIsEditable ? QStringLiteral(" editable")
                                                                     : QString());
                add(child.get(), depth + 1);
            }
        };
        add(node, 0);
        return lines;
    };
    const auto check = [&] {
        EXPECT_EQ(
            shown(navigator->albumsNode()),
            expected([](const MOFolder& f) { return f.folderState() == 1 || f.folderState() == 4; }, false));
        EXPECT_EQ(shown(systemChild(1)),
                  expected([](const MOFolder& f) { return f.folderState() == 4 || f.favoriteVersions() > 0; },
                           true));
        EXPECT_EQ(shown(systemChild(2)),
                  expected([](const MOFolder& f) { return f.folderState() == 8; }, false));
    };

    navigator->reloadData();
    {
        SCOPED_TRACE("built");
        check();
    }
    // A lock is seen by the rows at once; moves and deletions with the rebuild that follows them.
    for (const auto& folder : folders)
        if (folder->parent() && folder->children().size() > 1) {
            folder->setLocked(true);
            break;
        }
    {
        SCOPED_TRACE("locked without a rebuild");
        check();
    }
    folders[20]->setParent(folders[3]);
    folders[30]->setParent(nullptr);
    context->deleteObject(folders[5]);
    context->processPendingChanges();
    navigator->reloadData();
    {
        SCOPED_TRACE("moved and deleted");
        check();
    }
}

// A rebuild that finds every row under the same parent (a change to a folder that adds or removes
// no row, the same filter) keeps the tree: no reset, the same nodes, open rows and choice, rows
// that moved put in order by one layout change, and only the rows that show something new
// announced. Clearing a filter builds a new tree with the rows from before it.
TEST_F(LibraryNavigator, ARebuildWithTheSameRowsKeepsThemAndAnnouncesOnlyChangedOnes) {
    auto b = build();
    auto cygnus = b.album(QStringLiteral("Cygnus"));
    auto veil = b.album(QStringLiteral("Veil"), 1, cygnus);
    auto orion = b.album(QStringLiteral("Orion"));
    navigator->reloadData();
    OutlineView* outline = navigator->outlineView();
    outline->setExpanded(indexOf(node(cygnus)), true);
    click(node(orion));
    drain();
    ASSERT_EQ(window->selectedFolder(), orion);
    TreeNode* const orionRow = node(orion);
    QSignalSpy resets(navigator->model(), &QAbstractItemModel::modelAboutToBeReset);
    QSignalSpy changes(navigator->model(), &QAbstractItemModel::dataChanged);
    QSignalSpy choices(outline->selectionModel(), &QItemSelectionModel::selectionChanged);
    BusRecorder recorder;
    const auto changedRows = [&] {
        QStringList rows;
        for (const auto& arguments : changes) {
            const auto first = arguments.at(0).value<QModelIndex>();
            const auto last = arguments.at(1).value<QModelIndex>();
            EXPECT_EQ(first.parent(), last.parent());
            EXPECT_EQ(first.row(), last.row());
            rows << first.data().toString();
        }
        changes.clear();
        rows.sort();
        return rows;
    };
    const auto expectKept = [&] {
        EXPECT_EQ(resets.size(), 0);
        EXPECT_EQ(node(orion), orionRow);
        EXPECT_TRUE(outline->isExpanded(indexOf(node(cygnus))));
        EXPECT_TRUE(outline->selectionModel()->isSelected(indexOf(orionRow)));
        EXPECT_EQ(choices.size(), 0);
    };

    navigator->reloadData();
    expectKept();
    EXPECT_EQ(changedRows(), QStringList());

    // A colour label, and a lock, which shows on the row and every row below it.
    orion->setColorLabel(3);
    cygnus->setLocked(true);
    navigator->reloadData();
    expectKept();
    EXPECT_EQ(changedRows(),
              (QStringList{QStringLiteral("Cygnus"), QStringLiteral("Orion"), QStringLiteral("Veil")}));
    EXPECT_EQ(indexOf(orionRow).data(LibraryNavigatorViewController::ColorLabelRole).toInt(), 3);
    EXPECT_FALSE(indexOf(node(cygnus)).flags() & Qt::ItemIsEditable);
    navigator->reloadData();
    EXPECT_EQ(changedRows(), QStringList());
    // A child album that becomes a plain folder: its own row, and its parent's count.
    const QModelIndex count =
        indexOf(node(cygnus)).siblingAtColumn(LibraryNavigatorViewController::CountColumn);
    EXPECT_EQ(count.data().toString(), QStringLiteral("1"));
    veil->setFolderType(3);
    navigator->reloadData();
    expectKept();
    EXPECT_EQ(changedRows(), (QStringList{QStringLiteral("Cygnus"), QStringLiteral("Veil")}));
    EXPECT_EQ(count.data().toString(), QString());
    veil->setFolderType(1);
    navigator->reloadData();
    EXPECT_EQ(count.data().toString(), QStringLiteral("1"));
    changes.clear();
    EXPECT_TRUE(recorder.names().filter(QStringLiteral("SelectFolder")).isEmpty());

    // A rename that moves the row: the rows put in their new order, the same open rows and choice.
    QSignalSpy layouts(navigator->model(), &QAbstractItemModel::layoutChanged);
    orion->setName(QStringLiteral("Andromeda"));
    navigator->reloadData();
    EXPECT_EQ(resets.size(), 0);
    EXPECT_EQ(layouts.size(), 1);
    EXPECT_EQ(node(orion), orionRow);
    EXPECT_EQ(changedRows(), QStringList{QStringLiteral("Andromeda")});
    EXPECT_EQ(names(navigator->albumsNode()),
              (QStringList{QStringLiteral("Andromeda"), QStringLiteral("Cygnus"), QStringLiteral("  Veil")}));
    EXPECT_TRUE(outline->isExpanded(indexOf(node(cygnus))));
    EXPECT_EQ(navigator->selectedRowFolder(), orion);
    EXPECT_TRUE(recorder.names().filter(QStringLiteral("SelectFolder")).isEmpty());

    // Under a filter the same rows are kept too; clearing it rebuilds the tree from before it.
    navigator->setFilterPredicate(*graph::Predicate::parse(QStringLiteral("name BEGINSWITH 'V'")));
    EXPECT_EQ(names(navigator->albumsNode()), QStringList{QStringLiteral("Veil")});
    resets.clear();
    navigator->reloadData();
    EXPECT_EQ(resets.size(), 0);
    navigator->setFilterPredicate(nullptr);
    EXPECT_EQ(resets.size(), 1);
    EXPECT_EQ(names(navigator->albumsNode()),
              (QStringList{QStringLiteral("Andromeda"), QStringLiteral("Cygnus"), QStringLiteral("  Veil")}));
    EXPECT_TRUE(outline->isExpanded(indexOf(node(cygnus))));
    // A filter cleared that was never set leaves nothing behind that a later rebuild (one that
    // builds a new tree) would bring back.
    navigator->setFilterPredicate(nullptr);
    outline->setExpanded(indexOf(node(cygnus)), false);
    navigator->reloadData();
    b.album(QStringLiteral("Lagoon"));
    navigator->reloadData();
    EXPECT_EQ(resets.size(), 3);
    EXPECT_FALSE(outline->isExpanded(indexOf(node(cygnus))));
}

// Rows that come and go in a list of rows without children (Favorites, Trash, albums without
// albums inside) are inserted and removed in place; when the chosen row itself goes, a new tree
// chooses the folder again where it still has a row.
TEST_F(LibraryNavigator, RowsComingAndGoingInAFlatListAreInsertedAndRemovedInPlace) {
    auto orion = build().album(QStringLiteral("Orion"));
    auto cygnus = build().album(QStringLiteral("Cygnus"));
    orion->setFavoriteVersions(1);
    navigator->reloadData();
    TreeNode* favorites = systemChild(1);
    navigator->outlineView()->setExpanded(indexOf(favorites), true);
    click(node(cygnus));
    drain();
    QSignalSpy resets(navigator->model(), &QAbstractItemModel::modelAboutToBeReset);
    QSignalSpy inserted(navigator->model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(navigator->model(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy choices(navigator->outlineView()->selectionModel(), &QItemSelectionModel::selectionChanged);

    cygnus->setFavoriteVersions(2);
    navigator->reloadData();
    EXPECT_EQ(resets.size(), 0);
    EXPECT_EQ(inserted.size(), 1);
    EXPECT_EQ(systemChild(1), favorites);
    EXPECT_EQ(childNames(favorites), (QStringList{QStringLiteral("Cygnus"), QStringLiteral("Orion")}));
    orion->setFavoriteVersions(0);
    navigator->reloadData();
    EXPECT_EQ(resets.size(), 0);
    EXPECT_EQ(removed.size(), 1);
    EXPECT_EQ(childNames(favorites), QStringList{QStringLiteral("Cygnus")});
    build().album(QStringLiteral("Lyra"));
    navigator->reloadData();
    EXPECT_EQ(resets.size(), 0);
    EXPECT_EQ(childNames(navigator->albumsNode()),
              (QStringList{QStringLiteral("Cygnus"), QStringLiteral("Lyra"), QStringLiteral("Orion")}));
    EXPECT_EQ(navigator->selectedRowFolder(), cygnus);
    EXPECT_EQ(navigator->selectedRow()->parent(), navigator->albumsNode());
    EXPECT_EQ(choices.size(), 0);

    // The chosen row goes: chosen again under Albums, quietly.
    click(LibraryNavigatorViewController::findFolder(cygnus.get(), favorites));
    drain();
    cygnus->setFavoriteVersions(0);
    BusRecorder recorder;
    navigator->reloadData();
    drain();
    EXPECT_EQ(resets.size(), 1);
    EXPECT_TRUE(childNames(systemChild(1)).isEmpty());
    EXPECT_EQ(navigator->selectedRowFolder(), cygnus);
    EXPECT_TRUE(recorder.names().filter(QStringLiteral("SelectFolder")).isEmpty());
}

// The chosen row stays in view: where it was when a rebuild keeps the rows, scrolled to when
// rows were added above it.
TEST_F(LibraryNavigator, TheChosenRowStaysInViewAcrossRebuilds) {
    auto b = build();
    std::shared_ptr<MOAlbum> last;
    for (int i = 10; i < 70; ++i)
        last = b.album(QStringLiteral("Nebula %1").arg(i));
    navigator->reloadData();
    window->mainWindow()->resize(1000, 500);
    window->mainWindow()->show();
    window->setNavigatorType(app::NavigatorType::Library);
    OutlineView* outline = navigator->outlineView();
    click(node(last));
    outline->scrollTo(indexOf(node(last)));
    QApplication::processEvents();
    const auto inView = [&] {
        const QModelIndex chosen = indexOf(node(last));
        return outline->selectionModel()->isSelected(chosen) &&
               outline->viewport()->rect().contains(outline->visualRect(chosen));
    };
    ASSERT_GT(outline->verticalScrollBar()->value(), 0);
    ASSERT_TRUE(inView());
    const int scrolled = outline->verticalScrollBar()->value();
    navigator->reloadData();
    QApplication::processEvents();
    EXPECT_TRUE(inView());
    EXPECT_EQ(outline->verticalScrollBar()->value(), scrolled);

    for (int i = 10; i < 40; ++i)
        b.album(QStringLiteral("Cluster %1").arg(i));
    navigator->reloadData();
    QApplication::processEvents();
    EXPECT_TRUE(inView());
    EXPECT_EQ(window->selectedFolder(), last);

    // Scrolled away from the chosen row: rows that move elsewhere (below another album) leave
    // the view where the user put it.
    auto nested = b.album(QStringLiteral("Nested"));
    auto inner = b.album(QStringLiteral("Inner"), 1, nested);
    b.album(QStringLiteral("Other"), 1, nested);
    navigator->reloadData();
    QApplication::processEvents();
    outline->verticalScrollBar()->setValue(0);
    ASSERT_FALSE(inView());
    inner->setName(QStringLiteral("Zeta"));
    navigator->reloadData();
    QApplication::processEvents();
    EXPECT_EQ(node(inner)->row(), 1);
    EXPECT_EQ(outline->verticalScrollBar()->value(), 0);

    // Renamed to the top of the list: the rows keep their nodes, the view follows the row.
    last->setName(QStringLiteral("Andromeda"));
    navigator->reloadData();
    QApplication::processEvents();
    EXPECT_EQ(navigator->albumsNode()->child(0), node(last));
    EXPECT_TRUE(inView());
    EXPECT_EQ(window->selectedFolder(), last);
}

} // namespace
} // namespace nl::navigators::test
