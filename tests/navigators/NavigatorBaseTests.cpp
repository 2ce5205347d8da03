// The navigator base on a small navigator of its own: the user folders as a tree by parent
// (flat while filtered). Expansion and selection survive rebuilds by UUID, a chain of filters
// comes back to the rows from before the first, a deleted selection is dropped, and only this
// library's lock rebuilds.

#include "NavigatorTestSupport.h"
#include "app/Preferences.h"
#include "navigators/SizeKeepingDelegate.h"
#include "platform/UserDefaults.h"
#include "widgets/OutlineState.h"

#include <QSignalSpy>
#include <QStandardItemModel>
#include <QStyledItemDelegate>

namespace nl::navigators::test {
namespace {

// A navigator cut down to its row building: reloadNodes hands a fresh tree to setRootNode and
// counts its runs in reloads, so a test can tell a rebuild from rows that were merely left alone.
class TestNavigator : public NavigatorViewController {
public:
    using NavigatorViewController::NavigatorViewController;
    ~TestNavigator() override { delete view(); } // in no window: the view is ours
    QVariant dataForNode(const TreeNode& node, int, int role) const override {
        const auto folder = node.objectAs<MOFolder>();
        return role == Qt::DisplayRole && folder ? QVariant(folder->name()) : QVariant();
    }
    int reloads = 0;

protected:
    void reloadNodes() override {
        ++reloads;
        auto root = std::make_unique<TreeNode>();
        // A filter takes the place of the default predicate instead of narrowing it, which is why
        // named() repeats the folderState condition.
        auto folders = contextops::fetchObjectsForEntity<MOFolder>(
            context(), filterPredicate() ? filterPredicate()
                                         : *graph::Predicate::parse(QStringLiteral("folderState == 1")));
        // The name order set here survives the stable sort below, which only moves folders without
        // a parent to the front. With the fixture's albums: Cygnus, M42, M43, Orion, Veil becomes
        // Cygnus, Orion, M42, M43, Veil, so both parents have a node before their children ask for
        // it.
        std::sort(folders.begin(), folders.end(),
                  [](const auto& a, const auto& b) { return a->name() < b->name(); });
        std::map<const MOFolder*, TreeNode*> made;
        // Parents first: a folder's node goes under its parent's when that one has a node.
        std::stable_sort(folders.begin(), folders.end(),
                         [](const auto& a, const auto& b) { return !a->parent() && b->parent(); });
        for (const auto& folder : folders) {
            TreeNode* parent = root.get();
            // While filtered, each match goes directly under the root, even if its parent matches
            // too. The contains() check comes before operator[], which would otherwise insert a
            // null node for a parent that was not fetched.
            if (!filterPredicate() && folder->parent() && made.contains(folder->parent().get()))
                parent = made[folder->parent().get()];
            made[folder.get()] = parent->appendChild(std::make_unique<TreeNode>(folder));
        }
        setRootNode(std::move(root));
    }
};

// Two albums with children (Orion with M42 and M43, Cygnus with Veil) and a TestNavigator over
// them, separate from the sidebar navigator the base fixture opens. SetUp leaves it unbuilt: a
// test has to call viewWillAppear or another rebuild before at() finds a row.
class NavigatorBase : public NavigatorFixture {
protected:
    void SetUp() override {
        NavigatorFixture::SetUp();
        auto b = build();
        orion = b.album(QStringLiteral("Orion"));
        m42 = b.album(QStringLiteral("M42"), 1, orion);
        m43 = b.album(QStringLiteral("M43"), 1, orion);
        cygnus = b.album(QStringLiteral("Cygnus"));
        veil = b.album(QStringLiteral("Veil"), 1, cygnus);
        test = std::make_unique<TestNavigator>(document);
        baseTester = std::make_unique<QAbstractItemModelTester>(
            test->model(), QAbstractItemModelTester::FailureReportingMode::Warning);
    }
    void TearDown() override {
        // The tester watches the navigator's model and the navigator works on the document, so
        // they go in that order, before the base fixture takes its part down.
        baseTester.reset();
        test.reset();
        NavigatorFixture::TearDown();
    }
    // Looks the folder up by UUID in the current tree at each call, so the answer holds after a
    // rebuild has replaced the nodes. The index is invalid before the first build and for a folder
    // without a row.
    QModelIndex at(const std::shared_ptr<MOFolder>& folder) {
        TreeNode* node = test->rootNode() ? test->rootNode()->findNodeWithUUID(folder->uuid()) : nullptr;
        return node ? test->model()->indexOf(node) : QModelIndex();
    }
    bool expanded(const std::shared_ptr<MOFolder>& folder) {
        return test->outlineView()->isExpanded(at(folder));
    }
    // Makes the row current and selects the whole of it, replacing an earlier selection.
    void choose(const std::shared_ptr<MOFolder>& folder) {
        test->outlineView()->selectionModel()->setCurrentIndex(
            at(folder), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    // The title of the selected row, or an empty string when nothing is selected, because an
    // invalid index yields an empty variant.
    QString selected() {
        return outline::selectedTreeNode(*test->outlineView()).data(Qt::DisplayRole).toString();
    }
    graph::PredicatePtr named(const QString& prefix) {
        return *graph::Predicate::parse(QStringLiteral("folderState == 1 AND name BEGINSWITH %@"), {prefix});
    }

    std::shared_ptr<MOAlbum> orion, m42, m43, cygnus, veil;
    std::unique_ptr<TestNavigator> test;
    std::unique_ptr<QAbstractItemModelTester> baseTester;
};

// The second viewWillAppear must not build again, hence one reload after two calls. rowCount()
// without an argument counts top-level rows only: two of the five albums.
TEST_F(NavigatorBase, ShowsNothingBeforeTheFirstBuildAndBuildsOnceOnFirstAppearance) {
    EXPECT_EQ(test->model()->rowCount(), 0);
    EXPECT_FALSE(test->isInitialized());
    test->viewWillAppear();
    test->viewWillAppear();
    EXPECT_TRUE(test->isInitialized());
    EXPECT_EQ(test->reloads, 1);
    EXPECT_EQ(test->model()->rowCount(), 2); // Cygnus, Orion
}

TEST_F(NavigatorBase, ARebuildKeepsExpandedAndSelectedRowsByUUID) {
    test->viewWillAppear();
    test->outlineView()->setExpanded(at(orion), true);
    choose(m43);
    // Kept for comparing addresses only, to prove that the tree really was replaced; it is not
    // dereferenced after the reload. Cygnus, never expanded, shows that the rebuild restores the
    // old state and does not simply open every parent.
    const TreeNode* before = test->rootNode();
    test->reloadData();
    ASSERT_NE(test->rootNode(), before);
    EXPECT_TRUE(expanded(orion));
    EXPECT_FALSE(expanded(cygnus));
    EXPECT_EQ(selected(), QStringLiteral("M43"));
}

// The state saved before the first filter has to outlive the second one. "V" leaves only Veil and
// "C" only Cygnus, so M42 has no row to be selected in; if the second filter saved the state anew,
// Orion's expansion and M42 would be lost. A row chosen while filtered wins over the saved
// selection, but the expansion still comes from the saved state.
TEST_F(NavigatorBase, AChainOfFiltersReturnsToTheRowsFromBeforeTheFirst) {
    struct Case {
        const char* name;
        bool chooseWhileFiltered;
        QString expected;
    };
    for (const Case& c : {Case{"nothing chosen while filtered", false, QStringLiteral("M42")},
                          Case{"a row chosen while filtered", true, QStringLiteral("Cygnus")}}) {
        SCOPED_TRACE(c.name);
        // A new navigator for each case, so that no expansion, selection or filter carries over
        // from the one before.
        test = std::make_unique<TestNavigator>(document);
        test->viewWillAppear();
        test->outlineView()->setExpanded(at(orion), true);
        choose(m42);
        test->setFilterPredicate(named(QStringLiteral("V")));
        test->setFilterPredicate(named(QStringLiteral("C")));
        EXPECT_EQ(test->model()->rowCount(), 1);
        EXPECT_TRUE(test->prefilterOutlineViewState().has_value());
        if (c.chooseWhileFiltered)
            choose(cygnus);
        test->setFilterPredicate(nullptr);
        EXPECT_FALSE(test->prefilterOutlineViewState().has_value());
        EXPECT_TRUE(expanded(orion));
        EXPECT_EQ(selected(), c.expected);
    }
}

// With no filter there is no saved state to go back to, so a null predicate must leave the present
// expansion and selection as they are.
TEST_F(NavigatorBase, ClearingAFilterThatWasNeverSetChangesNothing) {
    test->viewWillAppear();
    test->outlineView()->setExpanded(at(cygnus), true);
    choose(veil);
    test->setFilterPredicate(nullptr);
    EXPECT_TRUE(expanded(cygnus));
    EXPECT_EQ(selected(), QStringLiteral("Veil"));
    EXPECT_FALSE(test->prefilterOutlineViewState().has_value());
}

TEST_F(NavigatorBase, ADeletedSelectionIsDroppedAtTheNextRebuild) {
    test->viewWillAppear();
    test->outlineView()->setExpanded(at(orion), true);
    choose(m42);
    context->deleteObject(m42);
    // Read after the delete but before the rebuild: the stored state must already leave out the
    // deleted album, so that the reload has no selection to bring back.
    const QVariantMap state = outline::storeOutlineViewState(*test->outlineView());
    EXPECT_FALSE(state.contains(QStringLiteral("selection")));
    test->reloadData();
    EXPECT_FALSE(at(m42).isValid());
    EXPECT_FALSE(outline::selectedTreeNode(*test->outlineView()).isValid());
    EXPECT_TRUE(expanded(orion));
}

TEST_F(NavigatorBase, OnlyThisLibrarysLockRebuilds) {
    test->viewWillAppear();
    auto o = options();
    o.windowControllerFactory = app::LibraryWindowController::factory();
    auto other = makeDocument(QStringLiteral("Other.nllibrary"), o);
    ASSERT_TRUE(other);
    drain();
    // Counted after the second library has opened and its events have run, so that only the two
    // locks below can change the number.
    const int before = test->reloads;
    other->lockDocument({});
    drain();
    EXPECT_EQ(test->reloads, before);
    document->lockDocument({});
    drain();
    EXPECT_EQ(test->reloads, before + 1);
}

TEST_F(NavigatorBase, TheRowSizeFollowsTheSidebarIconSize) {
    // Settings held in memory keep the test independent of the user's own and let it change the
    // icon size at will. Size 3 gives icons of 24 by 24 and size 1 gives 16 by 16; each is read
    // after drain() has run the pending events.
    const auto defaults = UserDefaults::makeInMemory();
    app::Preferences preferences(defaults);
    test = std::make_unique<TestNavigator>(app::PaneContext{document, nullptr, nullptr, &preferences});
    defaults->setInteger(3, QStringLiteral("SidebarIconSize"));
    drain();
    EXPECT_EQ(test->outlineView()->rowSizeStyle(), 3);
    EXPECT_EQ(test->outlineView()->iconSize(), QSize(24, 24));
    defaults->setInteger(1, QStringLiteral("SidebarIconSize"));
    drain();
    EXPECT_EQ(test->outlineView()->iconSize(), QSize(16, 16));
    // The navigator was given a pointer to preferences, a local that ends with this body, before
    // TearDown would reset the navigator.
    test.reset();
}

// The rows' delegate keeps the sizes it measured, yet answers what the styled delegate measures
// for every kind of cell, asked once or again, and follows a cell whose text, font or picture
// changes.
TEST(SizeKeepingDelegateSizes, EqualTheStyledDelegatesAndFollowChangedCells) {
    QTreeView view;
    QStandardItemModel model;
    view.setModel(&model);
    view.setIconSize(QSize(20, 20));
    QImage symbol(32, 32, QImage::Format_ARGB32_Premultiplied);
    symbol.fill(Qt::red);
    QFont bold = view.font();
    bold.setBold(true);
    QFont large = view.font();
    large.setPointSizeF(large.pointSizeF() * 2);
    auto* plain = new QStandardItem(QStringLiteral("Orion"));
    auto* group = new QStandardItem(QStringLiteral("Library"));
    group->setFont(bold);
    auto* pictured = new QStandardItem(QIcon(QPixmap::fromImage(symbol)), QStringLiteral("Orion"));
    auto* empty = new QStandardItem();
    auto* count = new QStandardItem(QStringLiteral("12"));
    count->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* wrapped = new QStandardItem(QStringLiteral("a long name that wraps in a narrow cell"));
    for (QStandardItem* item : {plain, group, pictured, empty, count, wrapped})
        model.appendRow(item);
    SizeKeepingDelegate<QStyledItemDelegate> keeping;
    QStyledItemDelegate styled;
    QStyleOptionViewItem option;
    // initFrom fills in the general widget state only; the font, the widget and the decoration
    // size belong to item views and are set by hand, the same for both delegates.
    option.initFrom(&view);
    option.widget = &view;
    option.font = view.font();
    option.fontMetrics = QFontMetrics(view.font());
    option.decorationSize = view.iconSize();
    option.rect = QRect(0, 0, 60, 20);
    // The plain styled delegate gives the expected size afresh for each cell. The second question
    // to the keeping delegate is the one that a kept size can answer.
    const auto sizesAgree = [&](const QStyleOptionViewItem& cell) {
        for (int row = 0; row < model.rowCount(); ++row) {
            SCOPED_TRACE(model.item(row)->text().toStdString());
            const QModelIndex index = model.index(row, 0);
            const QSize expected = styled.sizeHint(cell, index);
            EXPECT_EQ(keeping.sizeHint(cell, index), expected);
            EXPECT_EQ(keeping.sizeHint(cell, index), expected) << "asked again";
        }
    };
    {
        SCOPED_TRACE("first");
        sizesAgree(option);
    }
    // The indexes stay the same while the longer text, the larger font, the removed icon and the
    // text in the empty cell change what should be measured. A size kept by index alone would fail
    // here; the last two cells stay unchanged.
    plain->setText(QStringLiteral("Orion Nebula and its neighbours"));
    group->setFont(large);
    pictured->setIcon(QIcon());
    empty->setText(QStringLiteral("M 42"));
    {
        SCOPED_TRACE("changed");
        sizesAgree(option);
    }
    // Wrapped text takes the cell's width into account: measured for each width.
    QStyleOptionViewItem wrapping = option;
    // With wrapping on, the same text needs more lines at 60 pixels than at 400, so a size kept
    // without its width would be wrong for the second pass.
    wrapping.features = QStyleOptionViewItem::WrapText;
    for (int width : {60, 400}) {
        SCOPED_TRACE(width);
        wrapping.rect.setWidth(width);
        sizesAgree(wrapping);
    }
}

// Traced: c, a, d with b inserted in front is b, c, a, d; taking row 1 removes c and leaves b, a,
// d; sorting gives a, b, d. After each step the stored rows must have been renumbered.
TEST(TreeNodeRows, EachChildKnowsItsPositionAfterInsertsRemovalsAndSorts) {
    auto root = std::make_unique<TreeNode>();
    for (const QString& title : {QStringLiteral("c"), QStringLiteral("a"), QStringLiteral("d")})
        root->appendChild(TreeNode::group(title, 0));
    root->insertChild(0, TreeNode::group(QStringLiteral("b"), 0));
    const auto positionsMatch = [&] {
        for (int i = 0; i < root->childCount(); ++i)
            if (root->child(i)->row() != i)
                return false;
        return true;
    };
    EXPECT_TRUE(positionsMatch());
    const std::unique_ptr<TreeNode> taken = root->takeChild(1); // "c"
    // The taken node now belongs to the caller and has no parent, so its row goes from 1 back to
    // 0.
    EXPECT_EQ(taken->row(), 0);
    EXPECT_TRUE(positionsMatch());
    root->sortRecursively([](const TreeNode& x, const TreeNode& y) { return x.title() < y.title(); });
    EXPECT_EQ(root->child(0)->title(), QStringLiteral("a"));
    EXPECT_TRUE(positionsMatch());
}

} // namespace
} // namespace nl::navigators::test
