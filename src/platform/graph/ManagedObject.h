#pragma once

// One object of the graph, owned through std::shared_ptr. A context holds at most one object per
// ID; objects it fetched but nobody uses are released, changed objects are kept until saved.
//
// An object starts as a fault (only its ID is known) and fills on the first property read, from
// the parent context's state, the store's shared row cache, or one SELECT. To-many relationships
// fill separately on first use.
//
// Subclasses (one per entity, registered with EntityDescription::setClass) add typed accessors
// over value()/setValue() and the relationship operations, and may override the hooks.
//
// Threads: an object belongs to its context and is touched only on that context's queue (inside
// perform/performAndWait, or on the main thread for a main-queue context). Debug builds assert
// this on every property access. objectID() and entity() may be read anywhere. An object must not
// be used after its context is destroyed (hold the context as long as its objects).

#include "platform/graph/ObjectID.h"

#include <memory>
#include <unordered_set>
#include <vector>

#include <QStringList>
#include <QVariant>

namespace nl::graph {

class Context;
struct RowSnapshot;

class ManagedObject : public std::enable_shared_from_this<ManagedObject> {
public:
    ManagedObject() = default;
    virtual ~ManagedObject() = default;
    ManagedObject(const ManagedObject&) = delete;
    ManagedObject& operator=(const ManagedObject&) = delete;

    const ObjectID& objectID() const { return m_id; }
    const EntityDescription* entity() const { return m_id.entity(); }
    // The context, or null once it is gone.
    std::shared_ptr<Context> managedObjectContext() const { return m_contextRef.lock(); }

    bool isFault() const { return m_fault; }
    bool isInserted() const { return m_inserted && !m_deleted; }
    bool isUpdated() const { return m_updated && !m_deleted && !m_inserted; }
    bool isDeleted() const { return m_deleted; }
    bool hasChanges() const { return isInserted() || isUpdated() || (m_deleted && !m_inserted); }
    bool hasTemporaryID() const;

    // Attributes, by name or by index (EntityDescription::attributeIndex). A value is converted to
    // the attribute's type; a value that does not fit is refused with a log line.
    QVariant value(const QString& key) const;
    QVariant value(int attributeIndex) const;
    void setValue(const QString& key, const QVariant& value);
    void setValue(int attributeIndex, const QVariant& value);

    // To-one relationships. Setting one also updates the inverse on the other objects.
    std::shared_ptr<ManagedObject> object(const QString& relationship) const;
    ObjectID objectID(const QString& relationship) const;
    void setObject(const QString& relationship, const std::shared_ptr<ManagedObject>& destination);
    template <typename T>
    std::shared_ptr<T> object(const QString& relationship) const {
        return std::dynamic_pointer_cast<T>(object(relationship));
    }

    // The same by the relationship's index (EntityDescription::relationshipIndex, the same in
    // every entity of the tree): no name is looked up. An index that is not a to-one of the
    // entity reads as none, with a log line.
    ObjectID objectID(int relationshipIndex) const;
    std::shared_ptr<ManagedObject> object(int relationshipIndex) const;

    // To-many relationships (unordered; returned in key order). Changes update the inverses.
    std::vector<std::shared_ptr<ManagedObject>> objects(const QString& relationship) const;
    std::vector<ObjectID> objectIDs(const QString& relationship) const;
    std::vector<ObjectID> objectIDs(int relationshipIndex) const;
    std::vector<std::shared_ptr<ManagedObject>> objects(int relationshipIndex) const;
    void addObject(const QString& relationship, const std::shared_ptr<ManagedObject>& destination);
    void removeObject(const QString& relationship, const std::shared_ptr<ManagedObject>& destination);
    // Replaces the whole set.
    void setObjects(const QString& relationship,
                    const std::vector<std::shared_ptr<ManagedObject>>& destinations);

    // Attribute and relationship names changed since the last save of the context (a save
    // snapshot still being written counts as not saved yet).
    QStringList changedKeys() const;

    // The stored row the attribute values are read from, while the object is unchanged since it
    // was filled from it; null for a fault, a new object and once a value changed. A row never
    // changes, so values read from the object stay right while it has the same row: a cache of
    // them can keep the row beside them (which also keeps its address from being reused) and
    // compare. Read on the object's queue, like its values.
    const std::shared_ptr<const RowSnapshot>& storedRow() const { return m_stored; }

protected:
    // value() without the copy, for reads that convert it at once: the reference lasts only
    // until the object changes or turns into a fault.
    const QVariant& valueRef(int attributeIndex) const;
    // Hooks, called on the context's queue.
    virtual void awakeFromInsert() {}  // a new object was inserted (values are the defaults)
    virtual void awakeFromFetch() {}   // the fault filled
    virtual void willSave() {}         // the context is about to save the object (also deleted ones)
    virtual void didTurnIntoFault() {} // the values were released (refresh)

private:
    friend class Context;
    struct ToMany {
        bool loaded = false;
        std::unordered_set<ObjectID> ids;
        // Many-to-many only: changes since the last save, for the join table and the parent.
        std::unordered_set<ObjectID> added;
        std::unordered_set<ObjectID> removed;
        // The changes a save snapshot in flight is writing (Context::snapshotChanges).
        std::unordered_set<ObjectID> addedInFlight;
        std::unordered_set<ObjectID> removedInFlight;
    };
    // inFlight: changed before the save snapshot that is being written.
    enum ChangeBits : std::uint8_t { sinceSave = 1, sinceProcess = 2, inFlight = 4 };

    void fire() const;
    void checkQueue() const;
    // The value of an attribute of a filled object, and the object's own copy of every value
    // before the first change of one.
    const QVariant& attributeAt(int index) const;
    void materialize();
    const RelationshipDescription* relationshipNamed(const QString& name, bool toMany) const;
    const RelationshipDescription* relationshipAt(int index, bool toMany) const;

    Context* m_context = nullptr;
    std::weak_ptr<Context> m_contextRef;
    ObjectID m_id;
    mutable bool m_fault = true;
    bool m_inserted = false;
    bool m_updated = false;
    bool m_deleted = false;
    bool m_inChangedList = false;
    bool m_inUnprocessedList = false;
    bool m_insertedSinceProcess = false;
    bool m_deletedSinceProcess = false;
    bool m_pendingDelete = false;
    bool m_gone = false;             // deleted and saved: no longer in the parent or the store
    bool m_deletedElsewhere = false; // its row deleted by another context's save, as it was told
    // In the save snapshot being written, and what it writes of the object.
    bool m_inFlight = false;
    bool m_insertedInFlight = false;
    bool m_deletedInFlight = false;
    // The values: while the object is unchanged since it was filled from a stored row, that row
    // (shared with the store's cache, transient attributes at their defaults); otherwise its own.
    std::shared_ptr<const RowSnapshot> m_stored;
    std::vector<QVariant> m_attributes;
    std::vector<ObjectID> m_toOne;
    std::vector<ToMany> m_toMany;
    std::vector<std::uint8_t> m_changed; // attributes, then relationships
};

using ManagedObjectPtr = std::shared_ptr<ManagedObject>;

} // namespace nl::graph
