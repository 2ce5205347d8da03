/*
 * Exercises undo and redo through a small counter whose setter registers its own inverse. Changes
 * gather in a group, which closes at the end of an event loop turn or by an explicit call, and one
 * undo takes back a whole group. The tests follow the counter's value and the undo count through
 * closing, redoing, disabling, removing and trimming groups.
 */
#include "platform/UndoManager.h"
#include "support/EventLoop.h"
#include "support/QtPrinters.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace nl {
namespace {

// A value with undoable setters, the way model objects register their changes.
struct Counter {
    UndoManager& undo;
    int value = 0;
    void set(int v) {
        const int old = value;
        // Undo runs set(old), which registers the inverse of that step in turn, and this is what
        // redo replays. The old value is captured by copy, because value has changed by the time
        // the action runs.
        undo.registerUndo(this, [this, old] { set(old); });
        value = v;
    }
};

TEST(UndoManager, GroupsCloseAtTheEndOfTheMainLoopTurnAndRedoReplays) {
    UndoManager undo;
    Counter counter{undo};
    counter.set(1);
    counter.set(2); // same turn: one group
    undo.setActionName(QStringLiteral("Count"));
    EXPECT_EQ(undo.groupingLevel(), 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(undo.groupingLevel(), 0);
    counter.set(3);
    QCoreApplication::processEvents();
    ASSERT_EQ(undo.undoCount(), 2u);
    // The name belongs to the group that was open when it was set, and the newer group got none.
    EXPECT_EQ(undo.undoActionName(), QString());

    undo.undo();
    EXPECT_EQ(counter.value, 2);
    undo.undo();
    EXPECT_EQ(counter.value, 0);
    EXPECT_FALSE(undo.canUndo());
    EXPECT_EQ(undo.redoActionName(), QStringLiteral("Count"));
    undo.redo();
    EXPECT_EQ(counter.value, 2);
    // A new change after an undo clears what could be redone.
    counter.set(9);
    EXPECT_FALSE(undo.canRedo());
    undo.undo(); // closes the open group first
    EXPECT_EQ(counter.value, 2);
}

TEST(UndoManager, DisablingIsCountedAndActionsCanBeRemoved) {
    UndoManager undo;
    Counter counter{undo};
    undo.disableUndoRegistration();
    undo.disableUndoRegistration();
    counter.set(1);
    undo.enableUndoRegistration();
    counter.set(2);
    EXPECT_FALSE(undo.isUndoRegistrationEnabled());
    undo.enableUndoRegistration();
    // Two disables need two enables, so neither set(1) nor set(2) was registered.
    EXPECT_FALSE(undo.canUndo());
    counter.set(3);
    Counter other{undo};
    other.set(5);
    QCoreApplication::processEvents();
    // Both changes share one group; removing by target takes out only the action of other, so the
    // undo below still returns counter from 3 to 2.
    undo.removeAllActions(&other);
    undo.undo();
    EXPECT_EQ(counter.value, 2);
    EXPECT_EQ(other.value, 5);
    counter.set(4);
    undo.removeAllActions();
    EXPECT_FALSE(undo.canUndo());
    EXPECT_FALSE(undo.canRedo());
}

TEST(UndoManager, ALevelLimitKeepsOnlyTheNewestGroups) {
    UndoManager undo;
    Counter counter{undo};
    for (int v = 1; v <= 3; ++v) {
        undo.beginUndoGrouping();
        counter.set(v);
        undo.endUndoGrouping();
    }
    ASSERT_EQ(undo.undoCount(), 3u);
    undo.setLevelsOfUndo(1);
    EXPECT_EQ(undo.undoCount(), 1u) << "lowering the limit trims at once";
    undo.undo();
    EXPECT_EQ(counter.value, 2) << "only the newest step is kept";
    EXPECT_FALSE(undo.canUndo());
    undo.redo();
    EXPECT_EQ(counter.value, 3);
    undo.beginUndoGrouping();
    counter.set(4);
    undo.endUndoGrouping();
    EXPECT_EQ(undo.undoCount(), 1u);
    undo.undo();
    EXPECT_EQ(counter.value, 3);
    EXPECT_FALSE(undo.canUndo());
}

TEST(UndoManager, ExplicitGroupsNestAndCheckpointsRunBeforeClosing) {
    UndoManager undo;
    undo.setGroupsByEvent(false);
    Counter counter{undo};
    int checkpoints = 0;
    // The values run 0, 1, 2, 20, and the single undo at the end must take all of them back to 0.
    undo.addCheckpointObserver([&] {
        ++checkpoints;
        if (counter.value == 2)
            counter.set(20); // a change the checkpoint implies lands in the closing group
    });
    undo.beginUndoGrouping();
    counter.set(1);
    undo.beginUndoGrouping();
    counter.set(2);
    undo.endUndoGrouping();
    // Closing the inner group adds no undo step; the outermost close does.
    EXPECT_EQ(undo.undoCount(), 0u);
    undo.endUndoGrouping();
    EXPECT_EQ(undo.undoCount(), 1u);
    EXPECT_EQ(counter.value, 20);
    EXPECT_GT(checkpoints, 0);
    undo.undo();
    EXPECT_EQ(counter.value, 0);
}

} // namespace
} // namespace nl
