#pragma once

// A managed object context: a scratch pad of objects over a store or over a parent context.
//
// Kinds:
// - main: runs on the main queue (the Qt main thread) and has an UndoManager; its pending changes
//   are processed, and its undo group closed, at the end of each main-loop turn.
// - private: runs on its own serial queue and has no undo manager.
// Either kind is a root (it saves into the store) or a child (it saves into its parent). The
// usual shape is one main root per store with private children for background work.
//
// Threads: everything except perform, performAndWait, queue() and the constant getters must run
// on the context's queue. perform(block) queues the block; performAndWait(block) runs it and
// waits, and is re-entrant: from a block already running on the context (or from code the
// context's queue is waiting on) it runs the block at once. Waits go only from a child to its
// parent: a child reads faults, fetches and saves through its parent's performAndWait, so a
// parent must never wait for its child. The main thread may wait for any private context, also
// one whose block (on another thread) is reading the main-queue parent: while it waits it runs
// other threads' performAndWait requests for main-queue contexts, and it runs its own block
// itself once the private queue is its turn. Debug builds assert that objects are used on their
// context's queue.
//
// Saving a child pushes only the properties it changed into the parent (the last writer wins per
// property); saving a root writes one transaction. A failed save keeps the pending changes.
// Delete rules run when pending changes are processed; a deny rule fails the save.

#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/UndoManager.h"
#include "platform/graph/Changeset.h"
#include "platform/graph/FetchRequest.h"
#include "platform/graph/ManagedObject.h"
#include "platform/graph/Store.h"

#include <any>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace nl::graph {

// The pending changes of a root context copied for writing off its queue
// (Context::snapshotChanges). It owns its values and touches no object.
class SaveSnapshot {
public:
    // Writes the changes in one transaction. Any thread; the first call writes, later and
    // concurrent calls wait for it and answer its result.
    [[nodiscard]] Expected<void> write();
    // Whether write() has finished (with either result).
    bool isWritten() const;
    std::size_t rowCount() const { return m_changes.inserted.size() + m_changes.updated.size(); }

private:
    friend class Context;
    std::shared_ptr<Store> m_store;
    StoreChanges m_changes; // its rows point into the lists below
    // Inserted rows: whole copies.
    std::deque<std::vector<QVariant>> m_attributes;
    std::deque<std::vector<ObjectID>> m_toOne;
    // Updated rows: the values of their changed columns only, one row after the other.
    std::vector<QVariant> m_changedValues;
    std::vector<ObjectID> m_changedDestinations;
    Changeset m_changeset;
    mutable std::mutex m_mutex;
    bool m_written = false;
    std::optional<Error> m_error;
};

class Context : public std::enable_shared_from_this<Context> {
public:
    enum class ConcurrencyType { MainQueue, PrivateQueue };

    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // A main-queue root over the store, with an undo manager.
    static std::shared_ptr<Context> makeMain(std::shared_ptr<Store> store);
    // A private-queue root over the store, without an undo manager.
    static std::shared_ptr<Context> makePrivate(std::shared_ptr<Store> store);
    // A private-queue child of this context, without an undo manager. Any thread.
    std::shared_ptr<Context> newPrivateChild();

    ConcurrencyType concurrencyType() const { return m_type; }
    const std::shared_ptr<Context>& parent() const { return m_parent; }
    const std::shared_ptr<Store>& store() const { return m_store; }
    const Model& model() const { return *m_store->model(); }
    const dispatch::QueuePtr& queue() const { return m_queue; }
    // Null for private contexts unless one is set.
    const std::shared_ptr<UndoManager>& undoManager() const { return m_undoManager; }
    void setUndoManager(std::shared_ptr<UndoManager> undoManager);

    // Queue access, see above. Any thread.
    void perform(std::function<void()> block);
    void performAndWait(const std::function<void()>& block);
    // True when the calling code may touch this context's objects.
    bool isOnQueue() const;

    // Objects.
    // Inserts a new object of a concrete entity; null (and a log line) for an unknown or
    // abstract entity.
    ManagedObjectPtr insertNewObject(const QString& entityName);
    template <typename T>
    std::shared_ptr<T> insertNewObject(const QString& entityName) {
        return std::dynamic_pointer_cast<T>(insertNewObject(entityName));
    }
    // The object of the ID in this context, as a fault when it is not yet registered. Does not
    // check that the object exists.
    ManagedObjectPtr objectWithID(const ObjectID& id);
    // The object of the ID, filled, or an error when it does not exist (or is deleted here).
    [[nodiscard]] Expected<ManagedObjectPtr> existingObjectWithID(const ObjectID& id);
    // The registered object of the ID, or null.
    ManagedObjectPtr registeredObject(const ObjectID& id) const;
    // The destination of a to-one relationship (by index) of the object of the ID, read from the
    // object when this context holds it filled, else from its row (the parent's or the store's),
    // so that no object is made (as the object would answer); null for none or a row that cannot
    // be read.
    ObjectID destinationID(const ObjectID& id, int relationshipIndex);
    // The values of the object of the ID as this context sees them (its own pending changes
    // included), as a row, making no object: the held object's values when it is filled, else its
    // row in the parent or the store. Null when it does not exist, is deleted here, or its row
    // cannot be read. The row's attributes and to-one destinations are in the entity's order.
    std::shared_ptr<const RowSnapshot> rowOf(const ObjectID& id);
    // Marks the object deleted; the delete rules run when pending changes are processed.
    void deleteObject(const ManagedObjectPtr& object);
    // Turns the object into a fault, dropping its unsaved changes unless mergeChanges is set
    // (then the object keeps its values and only unchanged objects become faults).
    void refreshObject(const ManagedObjectPtr& object, bool mergeChanges);
    // Turns an object whose row another context deleted and saved into a fault (its unsaved
    // changes dropped) that its holders may still read: it reads as empty, without the error a
    // row gone unexpectedly logs.
    void forgetDeletedObject(const ManagedObjectPtr& object);
    bool isTemporaryID(const ObjectID& id) const { return m_store->isTemporaryID(id); }

    // Fetching and counting, pending changes of this context and its ancestors included. A
    // predicate's SQL condition selects the stored rows first when that gives the same answer
    // (no pending change it could miss); pending objects and inexact conditions are evaluated in
    // memory. An invalid predicate (unknown key, unbound variable) fails the fetch.
    [[nodiscard]] Expected<std::vector<ManagedObjectPtr>> fetch(const FetchRequest& request);
    [[nodiscard]] Expected<std::vector<ObjectID>> fetchObjectIDs(const FetchRequest& request);
    [[nodiscard]] Expected<std::int64_t> count(const FetchRequest& request);
    // The largest value of a stored number or date attribute among the objects the request
    // selects (its sort and limit do not apply); null when none has a value. With an exact SQL
    // condition it is one SELECT MAX over the stored rows, the rows of pending objects left out
    // and those objects read in memory; otherwise a fetch.
    [[nodiscard]] Expected<QVariant> maximum(const FetchRequest& request, const QString& attribute);
    // How many of the objects the request selects (its sort and limit do not apply) point at each
    // destination of one of their to-one relationships; objects without one are not counted and
    // destinations without objects are absent. The IDs carry the relationship's destination
    // entity (IDs compare by table and key). With an exact SQL condition it is one SELECT …
    // GROUP BY over the stored rows, the rows of pending objects left out and those objects read
    // in memory; otherwise a fetch.
    [[nodiscard]] Expected<std::unordered_map<ObjectID, std::int64_t>>
    countByDestination(const FetchRequest& request, const QString& relationship);

    // Pending changes.
    bool hasChanges() const;
    std::vector<ManagedObjectPtr> insertedObjects() const;
    std::vector<ManagedObjectPtr> updatedObjects() const;
    std::vector<ManagedObjectPtr> deletedObjects() const;
    // Runs the delete rules of pending deletes and sends ObjectsDidChange.
    void processPendingChanges();
    [[nodiscard]] Expected<void> save();
    // Drops every pending change (and the undo actions).
    void rollback();

    // Saving a root context with the transaction off its queue, in three steps:
    // snapshotChanges() (on the queue) runs the delete rules, willSave and the deny rules as
    // save() does and copies the pending changes into a snapshot; SaveSnapshot::write() (any
    // thread) writes them; finishSnapshot() (on the queue) settles the objects. In between the
    // objects count as changed as before (fetches and counts see the same), and changes made to
    // them are kept apart: after a written snapshot only those stay pending, after a failed one
    // they join the changes that were not written. DidSave observers hear of a written snapshot
    // when it is finished. One snapshot at a time: save(), rollback() and the next snapshot first
    // write (or wait for) and finish the one in flight. Null when nothing is pending.
    [[nodiscard]] Expected<std::shared_ptr<SaveSnapshot>> snapshotChanges();
    // Nothing for a snapshot already finished.
    void finishSnapshot(const std::shared_ptr<SaveSnapshot>& snapshot);
    bool hasSnapshotInFlight() const { return m_inFlight != nullptr; }
    // Grows with every change to the context's objects (inserts, values, relationships, deletes,
    // undo, merges from children, refreshes and rollbacks), at once, before the change is
    // processed: whoever keeps answers about the objects compares it to know they still hold.
    // On the queue.
    std::uint64_t changeCount() const { return m_changeCount; }

    // Free values kept with the context (the document link of the library model). On the queue.
    std::any userInfo(const QString& key) const;
    // An empty value removes the key.
    void setUserInfo(const QString& key, std::any value);

    // Observers of the typed changesets, called on the context's queue. Returns a token.
    using ChangesetHandler = std::function<void(const Changeset&)>;
    int addObserver(ContextEvent event, ChangesetHandler handler);
    void removeObserver(int token);

private:
    Context(ConcurrencyType type, std::shared_ptr<Store> store, std::shared_ptr<Context> parent);
    friend class ManagedObject;

    // performAndWait off the context's queue: from another thread onto a main-queue context, and
    // from the main thread onto a private context.
    void waitForMainQueue(const std::function<void()>& block);
    void waitOnMainThread(const std::function<void()>& block);

    using Snapshot = std::shared_ptr<const RowSnapshot>;

    ManagedObjectPtr makeObject(const ObjectID& id);
    void registerObject(const ManagedObjectPtr& object);
    void fill(ManagedObject& object);
    // Sets the object's values to the defaults, or to a stored row's values.
    void prepareEmpty(ManagedObject& object, bool fault, const Snapshot& row = nullptr);
    void loadToMany(ManagedObject& object, int relationship);
    Expected<Snapshot> snapshotFor(const ObjectID& id);
    Expected<std::vector<ObjectID>> destinationsFor(const ObjectID& id,
                                                    const RelationshipDescription* relationship);
    // The IDs a fetch starts from: the stored ones (or the parent's) with this context's pending
    // inserts and deletes applied. A root context with `rows` also gives the stored rows, in the
    // order of the IDs (pending inserts have none).
    Expected<std::vector<ObjectID>> candidateIDs(const EntityDescription* entity, bool includeSubentities,
                                                 bool cacheRows, const SqlFilter* filter = nullptr,
                                                 std::vector<Snapshot>* rows = nullptr);
    // The objects with pending changes here and in every ancestor.
    struct PendingIDs {
        std::unordered_set<ObjectID> changed; // inserted or updated, not deleted
        std::unordered_set<ObjectID> deleted;
        bool empty() const { return changed.empty() && deleted.empty(); }
    };
    void collectPending(PendingIDs& pending);
    // Sorts fetched objects; `rows` (empty, or one per object, null where none) are their stored
    // rows, which give the keys of faults.
    void sortObjects(std::vector<ManagedObjectPtr>& objects, const std::vector<SortDescriptor>& sorts,
                     const std::vector<const RowSnapshot*>& rows) const;
    // The phases of sortObjects: each object's keys read once, then the objects ordered by them.
    struct SortKeys;
    SortKeys readSortKeys(const std::vector<ManagedObjectPtr>& objects,
                          const std::vector<SortDescriptor>& sorts,
                          const std::vector<const RowSnapshot*>& rows) const;
    static void orderBySortKeys(std::vector<ManagedObjectPtr>& objects,
                                const std::vector<SortDescriptor>& sorts, const SortKeys& keys);

    // Change primitives: each records one undo action and marks the change.
    void noteChange(ManagedObject& object, int property);
    void trackChanged(ManagedObject& object);
    void trackUnprocessed(ManagedObject& object);
    void scheduleProcessing();
    void rawSetAttribute(ManagedObject& object, int index, QVariant value);
    void rawSetToOne(ManagedObject& object, int relationship, const ObjectID& destination);
    void rawAddToMany(ManagedObject& object, int relationship, const ObjectID& destination);
    void rawRemoveToMany(ManagedObject& object, int relationship, const ObjectID& destination);
    void rawSetDeleted(ManagedObject& object, bool deleted, bool applyRules);
    bool wantsUndo() const { return m_undoManager && m_undoManager->isUndoRegistrationEnabled(); }
    void registerUndo(std::function<void(Context&)> action);

    // Relationship operations that keep the inverse.
    void setToOne(ManagedObject& object, int relationship, const ObjectID& destination);
    void addToMany(ManagedObject& object, int relationship, const ObjectID& destination);
    void removeToMany(ManagedObject& object, int relationship, const ObjectID& destination);

    void applyDeleteRules(ManagedObject& object);
    Expected<void> checkDenyRules();
    Changeset saveChangeset() const;
    // The store rows of the pending changes; with `owner` their values are copied into it.
    StoreChanges storeChanges(SaveSnapshot* owner);
    // Writes and finishes the snapshot in flight, if any.
    void settleSnapshot();
    void mergeFromChild(Context& child);
    void didSave();
    void notify(const Changeset& changeset);
    void sweepRegistry();

    const ConcurrencyType m_type;
    const std::shared_ptr<Store> m_store;
    const std::shared_ptr<Context> m_parent;
    dispatch::QueuePtr m_queue;
    std::shared_ptr<UndoManager> m_undoManager;
    std::shared_ptr<bool> m_alive;

    std::unordered_map<ObjectID, std::weak_ptr<ManagedObject>> m_registry;
    std::size_t m_registrySweepAt = 1024;
    std::vector<ManagedObjectPtr> m_changedObjects;     // inserted, updated or deleted since the last save
    std::vector<ManagedObjectPtr> m_unprocessedObjects; // changed since the last processing
    std::vector<ManagedObjectPtr> m_pendingDeletes;     // delete rules not yet applied
    bool m_processing = false;
    bool m_processingScheduled = false;

    struct Observer {
        int token;
        ContextEvent event;
        ChangesetHandler handler;
    };
    std::vector<Observer> m_observers;
    int m_nextToken = 1;
    std::uint64_t m_changeCount = 0;
    std::unordered_map<QString, std::any> m_userInfo;
    std::shared_ptr<SaveSnapshot> m_inFlight;
    std::vector<ManagedObjectPtr> m_inFlightObjects;
};

using ContextPtr = std::shared_ptr<Context>;

} // namespace nl::graph
