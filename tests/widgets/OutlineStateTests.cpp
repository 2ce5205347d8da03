// Saving and restoring an outline's expansion and selection by UUID.

#include "widgets/OutlineState.h"

#include <vector>

#include <QStandardItemModel>
#include <QTreeView>

#include <gtest/gtest.h>

namespace nl {
namespace {

using namespace nl::outline;

// The UUID doubles as the visible text, which lets expectations name rows by it. An empty string
// leaves UuidRole unset and the text blank, giving a row that the state cannot name.
QStandardItem* item(const QString& uuid) {
    auto* it = new QStandardItem(uuid);
    if (!uuid.isEmpty()) {
        it->setData(uuid, UuidRole);
    }
    return it;
}

// library ─┬─ a ─┬─ a1
//          │     └─ a2 ─ a2x
//          └─ b ─── b1
//  plain (no uuid) ── c
struct Tree {
    // The model is declared before the view, so the view is destroyed first and never outlives its
    // model. The model owns the items once they are appended; the pointers below only refer to
    // them.
    QStandardItemModel model;
    QTreeView view;
    QStandardItem *a, *a1, *a2, *a2x, *b, *b1, *plain, *c;
    Tree() {
        a = item("a");
        a1 = item("a1");
        a2 = item("a2");
        a2x = item("a2x");
        b = item("b");
        b1 = item("b1");
        plain = item({});
        c = item("c");
        auto* library = item("library");
        a2->appendRow(a2x);
        a->appendRow(a1);
        a->appendRow(a2);
        b->appendRow(b1);
        library->appendRow(a);
        library->appendRow(b);
        plain->appendRow(c);
        model.appendRow(library);
        model.appendRow(plain);
        view.setModel(&model);
    }
    QModelIndex index(QStandardItem* it) const { return model.indexFromItem(it); }
};

TEST(OutlineState, EnumerateVisitsDepthFirstAndStopSkipsOnlyDescendants) {
    Tree tree;
    QStringList visited;
    // The callback gets the invalid root index first. It assigns stop on every visit, so only the
    // row "a" sets it, and its children a1, a2 and a2x are left out.
    enumerate(tree.model, QModelIndex(), [&](const QModelIndex& index, bool& stop) {
        visited << (index.isValid() ? index.data().toString() : QStringLiteral("root"));
        stop = index.data(UuidRole).toString() == QStringLiteral("a");
    });
    // The two spaces before c are the blank text of the plain row.
    EXPECT_EQ(visited.join(' '), QStringLiteral("root library a b b1  c"));
    EXPECT_EQ(findNodeWithItemUUID(tree.model, "a2x"), tree.index(tree.a2x));
    EXPECT_FALSE(findNodeWithItemUUID(tree.model, "nothing").isValid());
    // The search starts at b, and a1 lies outside that branch.
    EXPECT_FALSE(findNodeWithItemUUID(tree.model, "a1", tree.index(tree.b)).isValid());
}

TEST(OutlineState, StoresAndRestoresExpansionAndSelection) {
    Tree tree;
    // The parent of a is the library row, which Tree keeps no pointer to.
    tree.view.expand(tree.index(tree.a->parent()));
    tree.view.expand(tree.index(tree.a));
    tree.view.expand(tree.index(tree.a2));
    tree.view.selectionModel()->setCurrentIndex(tree.index(tree.a2x), QItemSelectionModel::ClearAndSelect);
    const QVariantMap state = storeOutlineViewState(tree.view);
    EXPECT_EQ(state.value("selection").toString(), QStringLiteral("a2x"));
    EXPECT_EQ(state.value("selectionParent").toString(), QStringLiteral("a2"));
    EXPECT_TRUE(state.value("root").toBool());
    // Only the expanded rows are named.
    QStringList named = state.keys();
    named.removeAll("selection");
    named.removeAll("selectionParent");
    named.removeAll("root");
    // QVariantMap returns its keys sorted, so this order does not depend on the order of
    // expansion.
    EXPECT_EQ(named, (QStringList{"a", "a2", "library"}));
    for (const QString& uuid : named)
        EXPECT_TRUE(state.value(uuid).toBool()) << uuid.toStdString();

    // Into a collapsed tree (as a rebuilt one starts) the tree comes back as it was stored.
    Tree rebuilt;
    restoreOutlineViewState(rebuilt.view, state);
    // Lists the rows of either tree in the same order, so index i means the same row in both.
    const auto items = [](Tree& t) {
        return std::vector<QStandardItem*>{t.a->parent(), t.a, t.a1, t.a2, t.a2x, t.b, t.b1, t.plain, t.c};
    };
    for (std::size_t i = 0; i < items(tree).size(); ++i)
        EXPECT_EQ(rebuilt.view.isExpanded(rebuilt.index(items(rebuilt)[i])),
                  tree.view.isExpanded(tree.index(items(tree)[i])))
            << items(tree)[i]->text().toStdString();
    EXPECT_EQ(rebuilt.view.selectionModel()->currentIndex(), rebuilt.index(rebuilt.a2x));

    // Rows not named keep their expansion; a row named collapsed (as earlier states named every
    // row) is collapsed.
    Tree other;
    other.view.expand(other.index(other.b));
    other.view.expand(other.index(other.plain));
    // a1 is expanded beforehand so that the false stored for it below has something to undo.
    other.view.expand(other.index(other.a1));
    QVariantMap older = state;
    // States written now leave collapsed rows out, so a false entry has to be added by hand.
    older.insert("a1", false);
    restoreOutlineViewState(other.view, older);
    EXPECT_TRUE(other.view.isExpanded(other.index(other.a)));
    EXPECT_TRUE(other.view.isExpanded(other.index(other.a2)));
    EXPECT_TRUE(other.view.isExpanded(other.index(other.b)));
    EXPECT_TRUE(other.view.isExpanded(other.index(other.plain)));
    EXPECT_FALSE(other.view.isExpanded(other.index(other.a1)));
    EXPECT_EQ(other.view.selectionModel()->currentIndex(), other.index(other.a2x));
}

// One object with rows in two places (an album also listed under the closed Trash, which comes
// first): the row chosen is chosen again.
TEST(OutlineState, AnObjectWithTwoRowsGetsTheChosenRowBack) {
    Tree tree;
    tree.b->appendRow(item("c")); // b ─┬─ b1, └─ c: the same object as plain's c
    Tree rebuilt;
    rebuilt.b->appendRow(item("c"));
    // This is the second row under b, after b1. In depth-first order it comes before the c under
    // plain, so a plain search by UUID would find this one first.
    const QModelIndex underB = rebuilt.index(rebuilt.b->child(1));
    struct Case {
        const char* name;
        bool bOpen; // b expanded when the state is stored
        // A function rather than an item, because the rows belong to a particular tree and the
        // cases are set up separately from it.
        QStandardItem* (*chosen)(Tree&);
        bool withParent; // a state of this program, or an older one without "selectionParent"
        bool wantUnderB;
    };
    // With "selectionParent" stored, the chosen row is found whether b is open or closed. Without
    // it, only visibility can help: with b closed, the c under plain is the one shown and wins;
    // with b open, both are shown and the first one, under b, is taken even though the other was
    // chosen.
    const Case cases[] = {
        {"plain's row, b closed", false, [](Tree& t) { return t.c; }, true, false},
        {"plain's row, b open", true, [](Tree& t) { return t.c; }, true, false},
        {"b's row", true, [](Tree& t) { return t.b->child(1); }, true, true},
        {"older state, b closed: the row shown", false, [](Tree& t) { return t.c; }, false, false},
        {"older state, b open: the first", true, [](Tree& t) { return t.c; }, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both trees start each case collapsed, otherwise a b opened in an earlier case would
        // still be open in the next.
        tree.view.collapseAll();
        rebuilt.view.collapseAll();
        // The state cannot name this row, so restoring would not open it, and its c would stay
        // hidden.
        rebuilt.view.expand(rebuilt.index(rebuilt.plain)); // no UUID: opened by its owner
        tree.view.expand(tree.index(tree.a->parent()));
        tree.view.expand(tree.index(tree.plain));
        if (c.bOpen)
            tree.view.expand(tree.index(tree.b));
        tree.view.selectionModel()->setCurrentIndex(tree.index(c.chosen(tree)),
                                                    QItemSelectionModel::ClearAndSelect);
        QVariantMap state = storeOutlineViewState(tree.view);
        if (!c.withParent)
            state.remove("selectionParent");
        // Clearing also resets the current index, so a row left from the previous case cannot
        // satisfy the check.
        rebuilt.view.selectionModel()->clear();
        restoreOutlineViewState(rebuilt.view, state);
        EXPECT_EQ(rebuilt.view.selectionModel()->currentIndex(),
                  c.wantUnderB ? underB : rebuilt.index(rebuilt.c));
    }
}

TEST(OutlineState, DeletedAndMissingItemsLeaveTheSelectionAlone) {
    Tree tree;
    // a1 is marked deleted while it is still in the model and can be made current, yet storing
    // must not record it as the selection.
    tree.a1->setData(true, DeletedRole);
    tree.view.expand(tree.index(tree.a->parent()));
    tree.view.expand(tree.index(tree.a));
    tree.view.selectionModel()->setCurrentIndex(tree.index(tree.a1), QItemSelectionModel::ClearAndSelect);
    const QVariantMap state = storeOutlineViewState(tree.view);
    EXPECT_FALSE(state.contains("selection"));
    EXPECT_FALSE(state.contains("a1"));

    Tree other;
    other.view.selectionModel()->setCurrentIndex(other.index(other.b), QItemSelectionModel::ClearAndSelect);
    // The state names a row that is both selected and expanded but exists nowhere in the tree.
    // Restoring it must leave b as the current row instead of clearing the selection.
    QVariantMap gone{{"selection", "vanished"}, {"vanished", true}};
    restoreOutlineViewState(other.view, gone);
    EXPECT_EQ(other.view.selectionModel()->currentIndex(), other.index(other.b));
}

} // namespace
} // namespace nl
