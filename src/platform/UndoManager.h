#pragma once

// Records undo and redo actions in groups. A group is one user-visible step: undo() runs the
// actions of the newest group in reverse order. Actions registered while undoing go onto the redo
// stack, those registered while redoing onto the undo stack, and any other registration clears
// the redo stack.
//
// With groupsByEvent() on (the default) the first registration outside a group opens one and the
// group closes at the end of the current main-loop turn (a block queued on the main queue).
// Registration can be switched off and on again; the switch is counted, so nested
// disable/enable pairs work.
//
// Checkpoint observers run before a group closes and before each undo and redo; the object graph
// processes its pending changes there, so that everything a change implies lands in its group.
//
// Not thread-safe: an undo manager belongs to the main queue (the main context of a store) and
// is used only there.

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <QString>

namespace nl {

class UndoManager : public std::enable_shared_from_this<UndoManager> {
public:
    using Action = std::function<void()>;

    UndoManager();
    ~UndoManager();
    UndoManager(const UndoManager&) = delete;
    UndoManager& operator=(const UndoManager&) = delete;

    // Adds an action to the open group (opening one first when groupsByEvent is on). Ignored
    // while registration is disabled. The target (any pointer, or null) lets removeAllActions
    // drop the actions of one object.
    void registerUndo(const void* target, Action action);
    void registerUndo(Action action) { registerUndo(nullptr, std::move(action)); }

    // Explicit groups nest; only the outermost end closes the group.
    void beginUndoGrouping();
    void endUndoGrouping();
    int groupingLevel() const { return static_cast<int>(m_openGroups.size()); }

    bool groupsByEvent() const { return m_groupsByEvent; }
    void setGroupsByEvent(bool on) { m_groupsByEvent = on; }

    // Counted: registration is on only when every disable has been matched by an enable.
    void disableUndoRegistration();
    void enableUndoRegistration();
    bool isUndoRegistrationEnabled() const { return m_disabled == 0; }

    bool canUndo() const;
    bool canRedo() const;
    // Closes an open group, then runs the newest undo group. Does nothing when there is none.
    void undo();
    void redo();
    bool isUndoing() const { return m_undoing; }
    bool isRedoing() const { return m_redoing; }

    // The name of the open group (or the newest one) shown as "Undo <name>".
    void setActionName(const QString& name);
    QString undoActionName() const;
    QString redoActionName() const;

    // Drops every action (or the actions of one target) from both stacks.
    void removeAllActions();
    void removeAllActions(const void* target);

    // At most this many groups on each stack, the oldest dropped first; 0 (the default) keeps
    // every group. Lowering it trims the stacks at once.
    std::size_t levelsOfUndo() const { return m_levels; }
    void setLevelsOfUndo(std::size_t levels);

    // The number of closed groups on each stack.
    std::size_t undoCount() const { return m_undoStack.size(); }
    std::size_t redoCount() const { return m_redoStack.size(); }

    // Runs the observer at every checkpoint. Observers stay for the manager's life.
    void addCheckpointObserver(std::function<void()> observer);

private:
    struct Entry {
        const void* target = nullptr;
        Action action;
    };
    struct Group {
        std::vector<Entry> entries;
        QString name;
    };

    void checkpoint();
    void closeGroup();
    void runGroup(Group group, bool undoing);
    void push(std::vector<Group>& stack, Group group);
    void trim(std::vector<Group>& stack) const;

    std::vector<Group> m_undoStack;
    std::vector<Group> m_redoStack;
    std::vector<Group> m_openGroups; // nested explicit or event groups; front is outermost
    bool m_eventGroupOpen = false;   // the outermost open group closes with the main-loop turn
    bool m_groupsByEvent = true;
    std::size_t m_levels = 0;
    int m_disabled = 0;
    bool m_undoing = false;
    bool m_redoing = false;
    std::vector<std::function<void()>> m_checkpointObservers;
    std::shared_ptr<bool> m_alive; // lets the queued end-of-turn block see a destroyed manager
};

} // namespace nl
