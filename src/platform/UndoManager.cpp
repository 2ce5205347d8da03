#include "platform/UndoManager.h"

#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <cassert>

namespace nl {

UndoManager::UndoManager() : m_alive(std::make_shared<bool>(true)) {}

UndoManager::~UndoManager() {
    *m_alive = false;
}

void UndoManager::addCheckpointObserver(std::function<void()> observer) {
    m_checkpointObservers.push_back(std::move(observer));
}

void UndoManager::checkpoint() {
    // Observers may register more actions (pending changes being processed).
    for (std::size_t i = 0; i < m_checkpointObservers.size(); ++i)
        m_checkpointObservers[i]();
}

void UndoManager::registerUndo(const void* target, Action action) {
    if (!action || m_disabled > 0)
        return;
    if (m_undoing || m_redoing) {
        // Inside undo or redo the collecting group is the innermost open group.
        m_openGroups.back().entries.push_back({target, std::move(action)});
        return;
    }
    if (m_openGroups.empty()) {
        if (!m_groupsByEvent) {
            devlog::error(QStringLiteral("Undo action registered outside a group; it is dropped"));
            return;
        }
        // No checkpoint here: the change being registered is already under way.
        m_openGroups.emplace_back();
        m_eventGroupOpen = true;
        dispatch::Queue::main()->async([this, alive = m_alive] {
            if (*alive && m_eventGroupOpen && !m_openGroups.empty()) {
                m_eventGroupOpen = false;
                // The event group is the outermost one; close whatever nests inside it too.
                while (m_openGroups.size() > 1)
                    endUndoGrouping();
                endUndoGrouping();
            }
        });
    }
    m_redoStack.clear();
    m_openGroups.back().entries.push_back({target, std::move(action)});
}

void UndoManager::beginUndoGrouping() {
    if (m_openGroups.empty())
        checkpoint();
    m_openGroups.emplace_back();
}

void UndoManager::endUndoGrouping() {
    if (m_openGroups.empty()) {
        devlog::error(QStringLiteral("Undo group ended without being begun"));
        return;
    }
    if (m_openGroups.size() == 1) {
        checkpoint();
        closeGroup();
        return;
    }
    // An inner group merges into its enclosing one.
    Group inner = std::move(m_openGroups.back());
    m_openGroups.pop_back();
    auto& outer = m_openGroups.back();
    for (auto& entry : inner.entries)
        outer.entries.push_back(std::move(entry));
    if (!inner.name.isEmpty())
        outer.name = inner.name;
}

void UndoManager::closeGroup() {
    Group group = std::move(m_openGroups.back());
    m_openGroups.pop_back();
    m_eventGroupOpen = false;
    if (!group.entries.empty())
        push(m_undoStack, std::move(group));
}

void UndoManager::push(std::vector<Group>& stack, Group group) {
    stack.push_back(std::move(group));
    trim(stack);
}

void UndoManager::trim(std::vector<Group>& stack) const {
    if (m_levels > 0 && stack.size() > m_levels)
        stack.erase(stack.begin(), stack.begin() + std::ptrdiff_t(stack.size() - m_levels));
}

void UndoManager::setLevelsOfUndo(std::size_t levels) {
    m_levels = levels;
    trim(m_undoStack);
    trim(m_redoStack);
}

void UndoManager::disableUndoRegistration() {
    ++m_disabled;
}

void UndoManager::enableUndoRegistration() {
    if (m_disabled == 0) {
        devlog::error(QStringLiteral("Undo registration enabled more often than disabled"));
        return;
    }
    --m_disabled;
}

bool UndoManager::canUndo() const {
    if (!m_undoStack.empty())
        return true;
    return !m_openGroups.empty() && !m_openGroups.front().entries.empty();
}

bool UndoManager::canRedo() const {
    return !m_redoStack.empty();
}

void UndoManager::runGroup(Group group, bool undoing) {
    (undoing ? m_undoing : m_redoing) = true;
    m_openGroups.emplace_back();
    m_openGroups.back().name = group.name;
    for (auto it = group.entries.rbegin(); it != group.entries.rend(); ++it)
        it->action();
    // Changes the actions imply (pending changes) belong to the inverse group as well.
    checkpoint();
    Group inverse = std::move(m_openGroups.back());
    m_openGroups.pop_back();
    (undoing ? m_undoing : m_redoing) = false;
    if (!inverse.entries.empty())
        push(undoing ? m_redoStack : m_undoStack, std::move(inverse));
}

void UndoManager::undo() {
    if (m_undoing || m_redoing)
        return;
    while (!m_openGroups.empty()) {
        if (m_openGroups.size() == 1) {
            checkpoint();
            closeGroup();
        } else {
            endUndoGrouping();
        }
    }
    checkpoint();
    if (m_undoStack.empty())
        return;
    Group group = std::move(m_undoStack.back());
    m_undoStack.pop_back();
    runGroup(std::move(group), true);
}

void UndoManager::redo() {
    if (m_undoing || m_redoing || m_redoStack.empty())
        return;
    checkpoint();
    Group group = std::move(m_redoStack.back());
    m_redoStack.pop_back();
    // runGroup with undoing=false collects the inverse onto the undo stack without clearing redo.
    runGroup(std::move(group), false);
}

void UndoManager::setActionName(const QString& name) {
    if (!m_openGroups.empty())
        m_openGroups.back().name = name;
    else if (!m_undoStack.empty())
        m_undoStack.back().name = name;
}

QString UndoManager::undoActionName() const {
    if (!m_openGroups.empty() && !m_openGroups.front().entries.empty())
        return m_openGroups.front().name;
    return m_undoStack.empty() ? QString() : m_undoStack.back().name;
}

QString UndoManager::redoActionName() const {
    return m_redoStack.empty() ? QString() : m_redoStack.back().name;
}

void UndoManager::removeAllActions() {
    m_undoStack.clear();
    m_redoStack.clear();
    for (auto& group : m_openGroups)
        group.entries.clear();
}

void UndoManager::removeAllActions(const void* target) {
    auto strip = [target](std::vector<Group>& stack) {
        for (auto& group : stack)
            std::erase_if(group.entries, [target](const Entry& e) { return e.target == target; });
        std::erase_if(stack, [](const Group& g) { return g.entries.empty(); });
    };
    strip(m_undoStack);
    strip(m_redoStack);
    for (auto& group : m_openGroups)
        std::erase_if(group.entries, [target](const Entry& e) { return e.target == target; });
}

} // namespace nl
