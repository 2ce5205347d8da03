#pragma once

// Typed change notifications of a context: which objects were inserted, updated (with the keys
// that changed) or deleted. A context sends one after processing its pending changes and one
// after each successful save, on its own queue.

#include "platform/graph/ObjectID.h"

#include <vector>

#include <QStringList>

namespace nl::graph {

enum class ChangeOperation { Insert, Update, Delete };

struct ObjectChange {
    ObjectID id;
    ChangeOperation operation = ChangeOperation::Update;
    QStringList keys; // changed attributes and relationships (every set one for inserts)
};

enum class ContextEvent {
    ObjectsDidChange, // after processPendingChanges: the changes since the previous processing
    DidSave,          // after a save: everything the save wrote (to the parent or the store)
};

struct Changeset {
    ContextEvent event = ContextEvent::ObjectsDidChange;
    std::vector<ObjectChange> changes;

    bool isEmpty() const { return changes.empty(); }
    std::vector<ObjectID> ids(ChangeOperation operation) const {
        std::vector<ObjectID> result;
        for (const ObjectChange& change : changes)
            if (change.operation == operation)
                result.push_back(change.id);
        return result;
    }
    const ObjectChange* find(const ObjectID& id) const {
        for (const ObjectChange& change : changes)
            if (change.id == id)
                return &change;
        return nullptr;
    }
};

} // namespace nl::graph
