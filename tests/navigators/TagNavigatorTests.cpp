// The tag navigator over a real library: the tree by parent identity with its counts, adding,
// renaming, removing and moving tags with undo, the drag format and what a drop accepts, the
// selection and the notifications that rebuild the tree.

#include "NavigatorTestSupport.h"
#include "document/DocumentNotifications.h"
#include "model/MOVersionTag.h"
#include "navigators/TagNavigatorViewController.h"
#include "platform/UndoManager.h"
#include "platform/graph/Context.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>

namespace nl::navigators::test {
namespace {

using namespace document::notifications;

class TagNavigator : public NavigatorFixture {
protected:
    void SetUp() override {
        NavigatorFixture::SetUp();
        tags = qobject_cast<TagNavigatorViewController*>(
            sidebar->viewControllerWithNavigatorType(app::NavigatorType::Tags));
        ASSERT_TRUE(tags);
        // The built-in tree of a new library stays out of the way of these tests.
        for (const auto& tag :
             contextops::fetchObjectsForEntity<MOVersionTag>(context, graph::PredicatePtr()))
            context->deleteObject(tag);
        context->processPendingChanges();
        tags->viewWillAppear();
        drain();
        context->undoManager()->removeAllActions();
    }
    std::shared_ptr<MOVersionTag> tag(const QString& name, int type = 0,
                                      const std::shared_ptr<MOVersionTag>& parent = nullptr) {
        auto made = build().make<MOVersionTag>();
        made->setName(name);
        made->setType(type);
        made->setParent(parent);
        return made;
    }
    TreeNode* node(const std::shared_ptr<MOTag>& t) { return tags->findNodeWithTagUUID(t->uuid()); }
    QModelIndex indexOf(TreeNode* n, int column = 0) { return tags->model()->indexOf(n, column); }
    // The rows, indented by two blanks per level, with the count after a bar when there is one.
    QStringList rows(TreeNode* from = nullptr, int depth = 0) {
        QStringList lines;
        for (const auto& child : (from ? from : tags->rootNode())->children()) {
            const QString count = indexOf(child.get(), 1).data().toString();
            lines << QString(depth * 2, u' ') + indexOf(child.get()).data().toString() +
                         (count.isEmpty() ? QString() : QStringLiteral(" | ") + count);
            lines << rows(child.get(), depth + 1);
        }
        return lines;
    }
    // The library as built so far becomes the starting point: nothing of it can be undone.
    void settle() {
        drain();
        context->undoManager()->removeAllActions();
        tags->reloadData();
    }
    void select(const std::shared_ptr<MOTag>& t) {
        tags->outlineView()->selectionModel()->setCurrentIndex(
            indexOf(node(t)), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    std::unique_ptr<QMimeData> dragOf(const std::shared_ptr<MOTag>& t) {
        return std::unique_ptr<QMimeData>(tags->model()->mimeData({indexOf(node(t))}));
    }
    bool canDrop(const QMimeData* data, const std::shared_ptr<MOTag>& onto) {
        return tags->model()->canDropMimeData(data, Qt::MoveAction, -1, 0,
                                              onto ? indexOf(node(onto)) : QModelIndex());
    }
    bool drop(const QMimeData* data, const std::shared_ptr<MOTag>& onto) {
        return tags->model()->dropMimeData(data, Qt::MoveAction, -1, 0,
                                           onto ? indexOf(node(onto)) : QModelIndex());
    }
    static QStringList announced(const BusRecorder& recorder) {
        QStringList uuids;
        for (const auto& n : recorder.named(DidUpdateVersionsNotification))
            uuids << document::test::uuidsIn(n);
        uuids.sort();
        return uuids;
    }

    TagNavigatorViewController* tags = nullptr;
};

TEST_F(TagNavigator, TheTreeFollowsParentsByIdentityAndAFilterMakesItFlat) {
    // Two tags of one name (a store made elsewhere may hold them): neither subtree is lost.
    auto messier = tag(QStringLiteral("Messier"));
    auto galaxies = tag(QStringLiteral("galaxies"));
    tag(QStringLiteral("M31"), 2, tag(QStringLiteral("Andromeda"), 0, messier));
    tag(QStringLiteral("M31"), 2, galaxies);
    tag(QStringLiteral("Andromeda"), 0, galaxies);
    tags->reloadData();
    tags->outlineView()->expandAll();
    EXPECT_EQ(rows(), (QStringList{QStringLiteral("galaxies"), QStringLiteral("  Andromeda"),
                                   QStringLiteral("  M31"), QStringLiteral("Messier"),
                                   QStringLiteral("  Andromeda"), QStringLiteral("    M31")}));
    tags->setFilterPredicate(
        *graph::Predicate::parse(QStringLiteral("name BEGINSWITH %@"), {QStringLiteral("M")}));
    EXPECT_EQ(rows(), (QStringList{QStringLiteral("M31"), QStringLiteral("M31"), QStringLiteral("Messier")}));
    tags->setFilterPredicate(nullptr);
    EXPECT_EQ(rows().size(), 6);
}

TEST_F(TagNavigator, CountsAreLeavesBelowThatLabelAShownVersion) {
    auto catalog = tag(QStringLiteral("Catalog"), 2);
    auto group = tag(QStringLiteral("Nebulae"), 2, catalog);
    auto shown = tag(QStringLiteral("M42"), 2, group);
    auto hiddenOnly = tag(QStringLiteral("M43"), 2, group);
    auto trashedOnly = tag(QStringLiteral("M1"), 2, group);
    auto unused = tag(QStringLiteral("M8"), 2, catalog);
    auto favourite = tag(QStringLiteral("M45"), 2, catalog);
    build().version()->addToTags(shown);
    build().version(nullptr, 0)->addToTags(hiddenOnly); // the hidden master version
    build().loose(build().album(QStringLiteral("Old"), 16))->addToTags(trashedOnly);
    auto fav = build().version();
    fav->setVersionState(4);
    fav->addToTags(favourite);
    (void)unused;
    tags->reloadData();
    tags->outlineView()->expandAll();
    EXPECT_EQ(rows(),
              (QStringList{QStringLiteral("Catalog | 2"), QStringLiteral("  M45"), QStringLiteral("  M8"),
                           QStringLiteral("  Nebulae | 1"), QStringLiteral("    M1"),
                           QStringLiteral("    M42"), QStringLiteral("    M43")}));
    // The same figures as the model's own count.
    for (const auto& t : {catalog, group, shown, unused})
        EXPECT_EQ(tags->countOfNode(node(t)), t->count()) << t->name().toStdString();
}

TEST_F(TagNavigator, AddingNamesUntitledTwoToFourInEditingAndUndoTakesOneAway) {
    tag(QStringLiteral("untitled"));
    settle();
    for (int i = 0; i < 3; ++i) {
        tags->addTag({});
        drain();
    }
    EXPECT_EQ(rows(), (QStringList{QStringLiteral("untitled"), QStringLiteral("untitled2"),
                                   QStringLiteral("untitled3"), QStringLiteral("untitled4")}));
    EXPECT_EQ(tags->selectedTag()->name(), QStringLiteral("untitled4"));
    EXPECT_EQ(window->selectedTag(), tags->selectedTag());
    EXPECT_NE(tags->outlineView()->viewport()->findChild<QLineEdit*>(), nullptr); // its name in editing
    const auto undo = context->undoManager();
    EXPECT_EQ(undo->undoActionName(), QStringLiteral("New Tag"));
    undo->undo();
    drain();
    EXPECT_EQ(rows().size(), 3);
    undo->redo();
    drain();
    EXPECT_EQ(rows().last(), QStringLiteral("untitled4"));
}

TEST_F(TagNavigator, RenamesAreRefusedForAnyTakenNameIgnoringCaseAndUndoneAsOneStep) {
    auto orion = tag(QStringLiteral("Orion"));
    tag(QStringLiteral("Nébula"));
    auto version = build().version();
    version->addToTags(orion);
    settle();
    const auto undo = context->undoManager();
    struct Case {
        QString name;
        bool accepted;
        QString stored;
    };
    const Case cases[] = {
        {QStringLiteral("Orion"), true, QStringLiteral("Orion")},   // unchanged: accepted, nothing recorded
        {QStringLiteral("ORION"), false, QStringLiteral("Orion")},  // only the case: the tag itself has it
        {QStringLiteral("nebula"), false, QStringLiteral("Orion")}, // another tag's, ignoring diacritics
        {QStringLiteral("  "), false, QStringLiteral("Orion")},
        {QStringLiteral("Orion Nebula"), true, QStringLiteral("Orion Nebula")},
    };
    BusRecorder recorder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(tags->renameTag(*node(orion), c.name), c.accepted);
        drain();
        EXPECT_EQ(orion->name(), c.stored);
    }
    EXPECT_EQ(undo->undoCount(), 1u);
    EXPECT_EQ(undo->undoActionName(), QStringLiteral("Edit Tag"));
    EXPECT_EQ(announced(recorder), QStringList{version->uuid()});
    undo->undo();
    drain();
    EXPECT_EQ(orion->name(), QStringLiteral("Orion"));
    EXPECT_EQ(indexOf(node(orion)).data().toString(), QStringLiteral("Orion"));
}

TEST_F(TagNavigator, WhatMayBeEditedRemovedAndDragged) {
    auto locked = build().album(QStringLiteral("Locked"));
    locked->setLocked(true);
    auto lockedVersion = build().loose(locked);
    struct Case {
        std::shared_ptr<MOVersionTag> tag;
        bool editable;
        bool removable;
    };
    const Case cases[] = {
        {tag(QStringLiteral("mine")), true, true},
        {tag(QStringLiteral("automatic"), 1), false, true},
        {tag(QStringLiteral("built in"), 2), false, false},
        {tag(QStringLiteral("on a locked album")), false, false},
    };
    lockedVersion->addToTags(cases[3].tag);
    tags->reloadData();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag->name().toStdString());
        select(c.tag);
        EXPECT_EQ(bool(indexOf(node(c.tag)).flags() & Qt::ItemIsEditable), c.editable);
        EXPECT_EQ(tags->validateAction("editTag", nullptr), c.editable);
        EXPECT_EQ(tags->validateAction("removeTag", nullptr), c.removable);
        EXPECT_TRUE(indexOf(node(c.tag)).flags() & Qt::ItemIsDragEnabled); // any tag may be moved
    }
    EXPECT_TRUE(tags->validateAction("addTag", nullptr));
    EXPECT_FALSE(tags->validateAction("refreshTagNavigator", nullptr));
    document->lockDocument({});
    drain();
    select(cases[0].tag);
    EXPECT_FALSE(tags->validateAction("addTag", nullptr));
    EXPECT_FALSE(tags->validateAction("editTag", nullptr));
    EXPECT_FALSE(tags->validateAction("removeTag", nullptr));
    EXPECT_FALSE(indexOf(node(cases[0].tag)).flags() & Qt::ItemIsEditable);
    EXPECT_EQ(dragOf(cases[0].tag), nullptr);
}

TEST_F(TagNavigator, ARowStopsBeingEditableWhenItsVersionsAlbumIsLockedAfterTheRebuild) {
    auto album = build().album(QStringLiteral("Tonight"));
    auto version = build().loose(album);
    auto orion = tag(QStringLiteral("Orion"));
    version->addToTags(orion);
    tags->reloadData();
    ASSERT_TRUE(indexOf(node(orion)).flags() & Qt::ItemIsEditable);
    // No rebuild in between: the row's flags follow the change of the library.
    album->setLocked(true);
    drain();
    EXPECT_FALSE(indexOf(node(orion)).flags() & Qt::ItemIsEditable);
    album->setLocked(false);
    version->setLocked(true);
    drain();
    EXPECT_FALSE(indexOf(node(orion)).flags() & Qt::ItemIsEditable);
    version->setLocked(false);
    drain();
    EXPECT_TRUE(indexOf(node(orion)).flags() & Qt::ItemIsEditable);
}

TEST_F(TagNavigator, RemovingATagKeepsItsChildrenAndUndoAnnouncesItsOwnVersions) {
    auto user = tag(QStringLiteral("Targets"));
    auto builtIn = tag(QStringLiteral("M42"), 2, user);
    auto mine = tag(QStringLiteral("Tonight"), 0, user);
    auto other = tag(QStringLiteral("Other"));
    auto tagged = build().version();
    tagged->addToTags(user);
    build().version()->addToTags(other);
    const QString uuid = user->uuid();
    settle();
    select(user);
    BusRecorder removing;
    tags->removeTag({});
    drain();
    EXPECT_EQ(rows(),
              (QStringList{QStringLiteral("M42"), QStringLiteral("Other"), QStringLiteral("Tonight")}));
    EXPECT_FALSE(builtIn->isDeleted());
    EXPECT_EQ(builtIn->parent(), nullptr);
    EXPECT_EQ(announced(removing), QStringList{tagged->uuid()});
    EXPECT_EQ(window->selectedTag(), nullptr); // the window lets go of the removed tag

    // Undo and redo announce the removed tag's versions, whatever is selected then.
    select(other);
    const auto undo = context->undoManager();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        BusRecorder undoing;
        undo->undo();
        drain();
        ASSERT_NE(node(user), nullptr);
        EXPECT_EQ(MOVersionTag::tagWithUUID(uuid, context), user);
        EXPECT_EQ(builtIn->parent(), user);
        EXPECT_EQ(announced(undoing), QStringList{tagged->uuid()});
        BusRecorder redoing;
        undo->redo();
        drain();
        EXPECT_EQ(node(user), nullptr);
        EXPECT_EQ(builtIn->parent(), nullptr);
        EXPECT_EQ(announced(redoing), QStringList{tagged->uuid()});
    }
}

// The browser's title follows the tag it shows: renamed, then removed (with and without
// versions, whose announcement is no cue of its own).
TEST_F(TagNavigator, TheBrowsersTitleFollowsTheShownTagsRenameAndRemoval) {
    for (const bool tagged : {true, false}) {
        SCOPED_TRACE(tagged);
        auto orion = tag(QStringLiteral("Orion"));
        if (tagged)
            build().version()->addToTags(orion);
        settle();
        select(orion);
        drain();
        ASSERT_EQ(window->selectedTag(), orion);
        ASSERT_EQ(browser->focusSelection()->text(), QStringLiteral("Orion"));
        ASSERT_TRUE(tags->renameTag(*node(orion), QStringLiteral("Orion Nebula")));
        drain();
        EXPECT_EQ(browser->focusSelection()->text(), QStringLiteral("Orion Nebula"));
        tags->removeTag({});
        drain();
        ASSERT_TRUE(orion->isDeleted());
        EXPECT_FALSE(browser->focusSelection()->text().contains(QStringLiteral("Orion")));
    }
}

TEST_F(TagNavigator, DragsCarryTheLibraryAndTheUUIDAndDropsAreCheckedTwice) {
    auto top = tag(QStringLiteral("Deep Sky"));
    auto child = tag(QStringLiteral("Nebulae"), 0, top);
    auto grandchild = tag(QStringLiteral("Emission"), 0, child);
    auto other = tag(QStringLiteral("Solar System"));
    settle();
    const auto data = dragOf(top);
    ASSERT_NE(data, nullptr);
    const QJsonObject payload =
        QJsonDocument::fromJson(data->data(TagNavigatorViewController::kDragType)).object();
    EXPECT_EQ(payload.value(QStringLiteral("uuid")).toString(), top->uuid());
    EXPECT_TRUE(
        payload.value(QStringLiteral("document")).toString().endsWith(QStringLiteral("Test.nllibrary")));

    const auto forged = [&](const QString& documentPath, const QString& uuid) {
        auto made = std::make_unique<QMimeData>();
        made->setData(TagNavigatorViewController::kDragType,
                      QJsonDocument(QJsonObject{{QStringLiteral("document"), documentPath},
                                                {QStringLiteral("uuid"), uuid}})
                          .toJson());
        return made;
    };
    const QString ours = payload.value(QStringLiteral("document")).toString();
    const auto foreign = forged(QStringLiteral("/elsewhere/Other.nllibrary"), other->uuid());
    const auto unknown = forged(ours, QStringLiteral("not-a-tag"));
    auto garbage = std::make_unique<QMimeData>();
    garbage->setData(TagNavigatorViewController::kDragType, "{not json");
    EXPECT_FALSE(canDrop(data.get(), top));        // onto itself
    EXPECT_FALSE(canDrop(data.get(), grandchild)); // into its own subtree
    EXPECT_FALSE(canDrop(data.get(), nullptr));    // already at the top level
    EXPECT_TRUE(canDrop(data.get(), other));
    EXPECT_FALSE(canDrop(foreign.get(), top));
    EXPECT_FALSE(canDrop(unknown.get(), top));
    EXPECT_FALSE(canDrop(garbage.get(), top));

    // Dropping between top-level rows makes the tag a top-level tag; undo puts it back.
    const auto grandchildData = dragOf(grandchild);
    EXPECT_TRUE(drop(grandchildData.get(), nullptr));
    drain();
    EXPECT_EQ(grandchild->parent(), nullptr);
    const auto undo = context->undoManager();
    EXPECT_EQ(undo->undoActionName(), QStringLiteral("Move Tag"));
    undo->undo();
    drain();
    EXPECT_EQ(grandchild->parent(), child);
    EXPECT_EQ(node(grandchild)->parent(), node(child));
    undo->redo();
    drain();
    EXPECT_EQ(grandchild->parent(), nullptr);
    EXPECT_EQ(node(grandchild)->parent(), tags->rootNode());

    // The tree changed after the drag was checked: the drop checks again.
    const auto childData = dragOf(child);
    EXPECT_TRUE(canDrop(childData.get(), other));
    other->setParent(child);
    EXPECT_FALSE(drop(childData.get(), other));
    EXPECT_EQ(child->parent(), top);
}

TEST_F(TagNavigator, SelectionIsPublishedAndFollowsOthersRequests) {
    auto top = tag(QStringLiteral("Deep Sky"));
    auto inner = tag(QStringLiteral("Nebulae"), 0, tag(QStringLiteral("Galactic"), 0, top));
    tags->reloadData();
    BusRecorder recorder;
    select(top);
    drain();
    EXPECT_EQ(recorder.names().filter(QStringLiteral("SelectTag")),
              (QStringList{WillSelectTagNotification, DidSelectTagNotification}));
    EXPECT_EQ(window->selectedTag(), top);
    // Another part asks for a tag inside collapsed rows: they open and the tag is chosen.
    document->post(document::events::WillSelectTag{document::uuidOf(inner)}, this);
    drain();
    EXPECT_EQ(tags->selectedTag(), inner);
    EXPECT_TRUE(tags->outlineView()->isExpanded(indexOf(node(top))));
    EXPECT_EQ(window->selectedTag(), inner);
}

TEST_F(TagNavigator, VersionUpdatesRebuildOnlyWhenTagsMayHaveChanged) {
    tags->reloadData();
    auto version = build().version();
    struct Case {
        QVariant keys; // invalid: every key
        bool rebuilt;
    };
    const Case cases[] = {
        {QStringList{QStringLiteral("rating")}, false},
        {QStringList{QStringLiteral("rating"), QStringLiteral("tags")}, true},
        {QVariant(), true},
    };
    for (const Case& c : cases) {
        const QString name = QStringLiteral("new %1").arg(rows().size());
        tag(name);
        document->post(
            document::events::WillUpdateVersions{document::versionUUIDs(VersionSet{version}), c.keys}, this);
        drain();
        EXPECT_EQ(rows().contains(name), c.rebuilt) << name.toStdString();
        tags->reloadData();
    }
}

// Versions dragged from the browser onto a tag's row carry the tag, in one undo step that
// announces them; the row refuses them while locked and once each carries the tag.
TEST_F(TagNavigator, VersionsDroppedOnATagRowCarryItAsOneStep) {
    auto nebula = tag(QStringLiteral("Nebula"));
    auto m42 = build().version();
    auto m43 = build().version();
    settle();
    QMimeData data;
    ASSERT_TRUE(browser->writeVersions({m42, m43}, data));
    EXPECT_FALSE(canDrop(&data, nullptr)) << "between rows: no tag";
    ASSERT_TRUE(canDrop(&data, nebula));
    BusRecorder recorder;
    ASSERT_TRUE(tags->model()->dropMimeData(&data, Qt::CopyAction, -1, 0, indexOf(node(nebula))));
    drain();
    EXPECT_EQ(nebula->versions().size(), 2u);
    const auto undo = context->undoManager();
    EXPECT_EQ(undo->undoActionName(), QStringLiteral("Add Tag"));
    ASSERT_FALSE(recorder.named(DidUpdateVersionsNotification).empty());
    EXPECT_EQ(
        recorder.named(DidUpdateVersionsNotification).back().userInfo.value(document::keys::propertyKeys),
        QVariant(QStringList{QStringLiteral("tags")}));
    EXPECT_FALSE(canDrop(&data, nebula)) << "both carry it already";
    undo->undo();
    drain();
    EXPECT_TRUE(nebula->versions().empty());
    undo->redo();
    drain();
    EXPECT_EQ(nebula->versions().size(), 2u);
    undo->undo();
    drain();
    document->lockDocument({});
    drain();
    EXPECT_FALSE(canDrop(&data, nebula)) << "a locked library";
}

// The context menu's commands act on the row under the pointer, which stays unselected.
TEST_F(TagNavigator, TheContextMenuActsOnTheRowUnderThePointer) {
    auto nebula = tag(QStringLiteral("Nebula"));
    auto cluster = tag(QStringLiteral("Cluster"));
    settle();
    window->mainWindow()->resize(1000, 700);
    window->mainWindow()->show();
    window->setNavigatorType(app::NavigatorType::Tags);
    select(nebula);
    QApplication::processEvents();
    const QRect row = tags->outlineView()->visualRect(indexOf(node(cluster)));
    ASSERT_TRUE(row.isValid());
    emit tags->outlineView()->customContextMenuRequested(row.center());
    QMenu* menu = tags->contextMenu();
    ASSERT_TRUE(menu);
    QStringList enabled;
    for (QAction* action : menu->actions())
        if (action->isEnabled())
            enabled << action->text();
    EXPECT_EQ(enabled, (QStringList{"New Tag", "Rename Tag", "Remove Tag"}));
    menu->actions().back()->trigger(); // Remove Tag
    menu->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    drain();
    EXPECT_FALSE(tags->contextMenu());
    EXPECT_TRUE(cluster->isDeleted());
    EXPECT_FALSE(nebula->isDeleted());
    EXPECT_EQ(tags->selectedTag(), nebula) << "the selection was left alone";
}

// Switching navigator tabs: back on a navigator with a highlighted row, the browser shows what
// that row says, in both directions.
TEST_F(TagNavigator, BackOnANavigatorTheBrowserShowsItsHighlightedRow) {
    auto album = build().album(QStringLiteral("Orion"));
    auto m42 = build().loose(album);
    auto nebula = tag(QStringLiteral("Nebula"));
    auto other = build().version();
    other->addToTags(nebula);
    settle();
    navigator->reloadData();
    TreeNode* albumRow = navigator->findFolder(album);
    click(albumRow);
    drain();
    ASSERT_EQ(browser->shownVersions(), std::vector{m42});
    window->setNavigatorType(app::NavigatorType::Tags);
    drain();
    EXPECT_EQ(browser->shownVersions(), std::vector{m42})
        << "no tag chosen yet: the album stays, and its thumbnails can be dropped on a tag";
    select(nebula);
    drain();
    ASSERT_EQ(browser->shownVersions(), std::vector{other});
    struct Case {
        app::NavigatorType shown;
        std::shared_ptr<MOVersion> listed;
    };
    for (const Case& c : {Case{app::NavigatorType::Library, m42}, Case{app::NavigatorType::Tags, other},
                          Case{app::NavigatorType::Library, m42}}) {
        window->setNavigatorType(c.shown);
        drain();
        EXPECT_EQ(browser->shownVersions(), std::vector{c.listed}) << int(c.shown);
    }
    EXPECT_EQ(navigator->outlineView()->currentIndex(), navigator->model()->indexOf(albumRow))
        << "the row stays chosen";
}

} // namespace
} // namespace nl::navigators::test
