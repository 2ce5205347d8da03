/*
 * Keeps the managed objects of one queue, tracks what changes on them and saves the changes to a
 * parent context or to the store. Values are looked for in the registered object first, then up
 * the parent chain and last in the store. Changes go through the operations that keep inverses
 * down to raw primitives, which register undo, set change bits and list the object as changed and
 * unprocessed. Processing empties the second list, applies delete rules and notifies; saving
 * empties the first. The registry and lists have no lock, so callers must be on the context's
 * queue through perform() or performAndWait().
 */
#include "platform/graph/Context.h"

#include "platform/DeveloperLog.h"
#include "platform/graph/Predicate.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_set>
#include <utility>

#include <QCollator>
#include <QDateTime>

namespace nl::graph {

namespace {

// The contexts whose queue the calling thread holds: the one whose block runs here, and those
// held by a thread that waits in performAndWait for this block. A thread that waits cannot run
// anything else, so its contexts are safe to use from the block it waits for; that makes
// performAndWait re-entrant without ever calling Queue::sync on a queue that is busy with us.
// Main-queue contexts are used only on the main thread, so they appear here only there.
thread_local std::vector<const Context*> tlsHeld;

// Replaces the calling thread's list of held contexts for the length of one block and puts the
// former list back at the end. The base list is handed in because the block may run on another
// thread than the one that waits for it, where that thread's own list would say nothing about the
// waiter.
class HeldScope {
public:
    // The base comes by value on purpose: waitOnMainThread() passes tlsHeld itself, and that copy
    // is complete before the initialiser moves tlsHeld into m_saved. Taken by reference, the base
    // would be empty by the time it is read.
    HeldScope(std::vector<const Context*> base, const Context* context) : m_saved(std::move(tlsHeld)) {
        tlsHeld = std::move(base);
        tlsHeld.push_back(context);
    }
    ~HeldScope() { tlsHeld = std::move(m_saved); }
    HeldScope(const HeldScope&) = delete;
    HeldScope& operator=(const HeldScope&) = delete;

private:
    std::vector<const Context*> m_saved;
};

// How other threads reach the main-queue contexts while the main thread waits for a private
// context. A block on a private child commonly reads its main-queue parent; if the main thread
// waited for that child's queue in Queue::sync, neither could go on. So a request for a
// main-queue context is both posted to the main queue and put here, and the main thread runs
// what is here while it waits in performAndWait; whichever comes first runs the request, once.
// One mutex guards the requests, their states and the gates below; one condition wakes everyone.
struct MainRequest {
    // Refers to the waiter's block by reference, so it may run only while that thread still waits
    // for `done`.
    std::function<void()> run;
    // Set under the channel's mutex by whichever side gets there first, the posted block or the
    // waiting main thread; the other then leaves the request alone.
    bool claimed = false;
    bool done = false;
};

struct MainChannel {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<MainRequest>> pending;
};

MainChannel& mainChannel() {
    static MainChannel* channel = new MainChannel; // never destroyed: threads may outlive exit
    return *channel;
}

// Takes the request if nobody has; the caller holds the channel's mutex.
bool claimLocked(MainChannel& channel, const std::shared_ptr<MainRequest>& request) {
    if (request->claimed)
        return false;
    request->claimed = true;
    // A claimed request leaves the list at once, so whatever is still in `pending` is unclaimed.
    // That is why waitOnMainThread() can take the front entry without looking at the answer of
    // this function.
    std::erase(channel.pending, request);
    return true;
}

// Runs the request with the mutex free, because the block may itself wait for a context and need
// the channel. The function is dropped before `done` is set: its captures refer to the waiter's
// stack frame, and the waiter returns as soon as it sees the flag.
void runClaimed(MainChannel& channel, const std::shared_ptr<MainRequest>& request) {
    request->run();
    request->run = nullptr;
    std::lock_guard lock(channel.mutex);
    request->done = true;
    channel.changed.notify_all();
}

// A private context's queue held on behalf of the main thread: a block that enters, then waits
// until the main thread has run its own block.
struct Gate {
    // Both flags are guarded by the channel's mutex. `entered` is announced on the channel's
    // condition, where the main thread listens for requests too; `released` has a condition of its
    // own, so passing requests do not wake the held queue.
    bool entered = false;
    bool released = false;
    std::condition_variable releasedChanged;
};

// Opens the gate on every way out of waitOnMainThread(), also when the block throws. Without it
// the gate's block would go on waiting and the private queue would run nothing more.
class GateRelease {
public:
    GateRelease(MainChannel& channel, std::shared_ptr<Gate> gate)
        : m_channel(channel), m_gate(std::move(gate)) {}
    ~GateRelease() {
        std::lock_guard lock(m_channel.mutex);
        m_gate->released = true;
        m_gate->releasedChanged.notify_all();
    }
    GateRelease(const GateRelease&) = delete;
    GateRelease& operator=(const GateRelease&) = delete;

private:
    MainChannel& m_channel;
    std::shared_ptr<Gate> m_gate;
};

// Turns an index into m_changed into a property name. Attributes come first and relationships
// follow: with 5 attributes, index 4 is the last attribute and index 6 is relationships()[1].
// noteChange() is called with indexes of the same layout.
QString propertyName(const EntityDescription* entity, std::size_t property) {
    const auto& attributes = entity->attributes();
    return property < attributes.size() ? attributes[property]->name
                                        : entity->relationships()[property - attributes.size()]->name;
}

} // namespace

Context::Context(ConcurrencyType type, std::shared_ptr<Store> store, std::shared_ptr<Context> parent)
    : m_type(type), m_store(std::move(store)), m_parent(std::move(parent)),
      m_alive(std::make_shared<bool>(true)) {
    m_queue = type == ConcurrencyType::MainQueue
                  ? dispatch::Queue::main()
                  : dispatch::Queue::serial(QStringLiteral("Context (private)"));
}

Context::~Context() {
    *m_alive = false;
}

std::shared_ptr<Context> Context::makeMain(std::shared_ptr<Store> store) {
    // The undo manager is set after construction because setUndoManager() takes weak_from_this(),
    // which is empty until a shared pointer owns the context. Moved into the constructor, the
    // checkpoint observer would find no context to process.
    std::shared_ptr<Context> context(new Context(ConcurrencyType::MainQueue, std::move(store), nullptr));
    context->setUndoManager(std::make_shared<UndoManager>());
    return context;
}

std::shared_ptr<Context> Context::makePrivate(std::shared_ptr<Store> store) {
    return std::shared_ptr<Context>(new Context(ConcurrencyType::PrivateQueue, std::move(store), nullptr));
}

// The child keeps its parent alive and shares the store. It reads and saves through the parent,
// but takes the IDs of new objects from the store directly, so an object has the same ID at every
// level of the chain.
std::shared_ptr<Context> Context::newPrivateChild() {
    return std::shared_ptr<Context>(new Context(ConcurrencyType::PrivateQueue, m_store, shared_from_this()));
}

void Context::setUndoManager(std::shared_ptr<UndoManager> undoManager) {
    m_undoManager = std::move(undoManager);
    // The observer holds the context weakly: the context owns the manager, and a strong pointer
    // back would keep both alive for good. Processing at a checkpoint makes the pending delete
    // rules run then, so that their changes register their undo actions too.
    if (m_undoManager)
        m_undoManager->addCheckpointObserver([weak = weak_from_this()] {
            if (auto context = weak.lock())
                context->processPendingChanges();
        });
}

// ---------------------------------------------------------------------------------------------
// Queues

bool Context::isOnQueue() const {
    if (std::find(tlsHeld.begin(), tlsHeld.end(), this) != tlsHeld.end())
        return true;
    // Plain event-loop code on the main thread counts as being on a main-queue context's queue,
    // although no block put the context into tlsHeld.
    return m_type == ConcurrencyType::MainQueue && dispatch::Queue::isMainThread();
}

// The captured shared pointer keeps the context alive until the block has run. The block starts
// with an empty base list, since nobody waits for it: the contexts the caller holds now may be in
// use again by the time it runs.
void Context::perform(std::function<void()> block) {
    m_queue->async([self = shared_from_this(), block = std::move(block)] {
        HeldScope scope({}, self.get());
        block();
    });
}

// Runs the block in place when the context is already held, which makes nested calls work.
// Otherwise the way depends on both sides: another thread asking for a main-queue context goes
// through the channel, the main thread asking for a private one uses a gate, and other threads use
// the queue's sync. The order of the tests matters, because the last way assumes that neither side
// is the main thread.
void Context::performAndWait(const std::function<void()>& block) {
    if (isOnQueue()) {
        block();
        return;
    }
    if (m_type == ConcurrencyType::MainQueue) {
        waitForMainQueue(block);
        return;
    }
    if (dispatch::Queue::isMainThread()) {
        waitOnMainThread(block);
        return;
    }
    // `inherited` is copied while the lambda is made, on the calling thread. Reading tlsHeld
    // inside the block would give the list of the thread that runs the queue, and a nested call
    // back to a context the caller holds would then wait for itself.
    m_queue->sync([&, inherited = tlsHeld] {
        HeldScope scope(inherited, this);
        block();
    });
}

// Another thread asks for a main-queue context: the event loop or a waiting main thread runs it.
void Context::waitForMainQueue(const std::function<void()>& block) {
    MainChannel& channel = mainChannel();
    auto request = std::make_shared<MainRequest>();
    // Capturing the block by reference holds because this function does not return before `done`
    // is set, which happens after the block has run.
    request->run = [this, &block, inherited = tlsHeld] {
        HeldScope scope(inherited, this);
        block();
    };
    {
        std::lock_guard lock(channel.mutex);
        channel.pending.push_back(request);
        channel.changed.notify_all();
    }
    // Posted as well as listed, for the case that the main thread is in its event loop rather than
    // in waitOnMainThread(). If the request was run from the list, the posted block finds it
    // claimed and returns. It holds the request by shared pointer because it may come up long
    // after the waiter has gone.
    m_queue->async([&channel, request] {
        {
            std::lock_guard lock(channel.mutex);
            if (!claimLocked(channel, request))
                return;
        }
        runClaimed(channel, request);
    });
    dispatch::BlockingScope blocking;
    std::unique_lock lock(channel.mutex);
    channel.changed.wait(lock, [&] { return request->done; });
}

// The main thread waits for a private context: it queues a gate on the context's queue, runs the
// requests of other threads for the main-queue contexts until the gate holds the queue, then runs
// the block itself (so the block may use the main-queue contexts directly) and lets the gate go.
void Context::waitOnMainThread(const std::function<void()>& block) {
    MainChannel& channel = mainChannel();
    auto gate = std::make_shared<Gate>();
    // Once this block runs, the serial queue can run nothing else until the gate is released, so
    // the main thread has the context to itself although it is not on the queue's own thread.
    m_queue->async([&channel, gate] {
        dispatch::BlockingScope blocking;
        std::unique_lock lock(channel.mutex);
        gate->entered = true;
        channel.changed.notify_all();
        gate->releasedChanged.wait(lock, [&] { return gate->released; });
    });
    // Declared before the HeldScope below and therefore destroyed after it: the context leaves
    // tlsHeld first, and only then may the queue go on. It also comes before the wait, so an
    // exception from another thread's request still opens the gate.
    GateRelease release(channel, gate);
    {
        std::unique_lock lock(channel.mutex);
        for (;;) {
            // The gate is looked at first after each wake-up. Requests still listed at that point
            // are left there; a nested wait in the block picks them up, or their posted copies run
            // once the main thread is back in its event loop.
            channel.changed.wait(lock, [&] { return gate->entered || !channel.pending.empty(); });
            if (gate->entered)
                break;
            std::shared_ptr<MainRequest> request = channel.pending.front();
            claimLocked(channel, request);
            // runClaimed() locks this mutex itself to report the end, and the mutex is not
            // recursive; the request may also need the channel while it runs.
            lock.unlock();
            runClaimed(channel, request);
            lock.lock();
        }
    }
    HeldScope scope(tlsHeld, this);
    block();
}

// ---------------------------------------------------------------------------------------------
// Objects

ManagedObjectPtr Context::makeObject(const ObjectID& id) {
    const auto& factory = id.entity()->factory();
    ManagedObjectPtr object = factory ? factory() : std::make_shared<ManagedObject>();
    object->m_context = this;
    object->m_contextRef = weak_from_this();
    object->m_id = id;
    return object;
}

// The registry holds weak pointers, so it does not keep objects alive, and the entries of released
// ones stay behind until a sweep.
void Context::registerObject(const ManagedObjectPtr& object) {
    m_registry[object->m_id] = object;
    if (m_registry.size() >= m_registrySweepAt)
        sweepRegistry();
}

void Context::sweepRegistry() {
    std::erase_if(m_registry, [](const auto& entry) { return entry.second.expired(); });
    // The next sweep waits until the registry has doubled, and for 1024 entries at least: 3000
    // survivors put it at 6000. A sweep walks the whole map, so a fixed limit below the number of
    // living objects would repeat that walk on every registration.
    m_registrySweepAt = std::max<std::size_t>(1024, m_registry.size() * 2);
}

// Resets the object to the values of a row, or to the attribute defaults without one, with no
// changes and no to-many set loaded. With a fitting row m_attributes stays empty and the shared
// row is used, so code that touches m_attributes has to call materialize() first.
void Context::prepareEmpty(ManagedObject& object, bool fault, const Snapshot& row) {
    const EntityDescription* entity = object.entity();
    const auto& attributes = entity->attributes();
    object.m_attributes.clear();
    object.m_stored.reset();
    // A row with another number of attributes than the entity cannot be indexed by the entity's
    // attribute order, so the defaults are taken instead. Its to-one links are still copied, as
    // far as both lists reach.
    if (row && row->attributes.size() == attributes.size()) {
        object.m_stored = row; // shared until the first change
    } else {
        object.m_attributes.reserve(attributes.size());
        for (const AttributeDescription* attribute : attributes)
            object.m_attributes.push_back(attribute->defaultValue);
    }
    object.m_toOne.assign(entity->relationships().size(), ObjectID());
    if (row)
        std::copy_n(row->toOne.begin(), std::min(row->toOne.size(), object.m_toOne.size()),
                    object.m_toOne.begin());
    object.m_toMany.assign(entity->relationships().size(), ManagedObject::ToMany{});
    object.m_changed.assign(attributes.size() + entity->relationships().size(), 0);
    object.m_fault = fault;
}

// Null means either that the ID was not met here or that its object has been released since;
// callers treat both alike.
ManagedObjectPtr Context::registeredObject(const ObjectID& id) const {
    auto it = m_registry.find(id);
    return it == m_registry.end() ? nullptr : it->second.lock();
}

// Gives the one object this context has for the ID, making it when needed. It does not look
// whether a row exists: that shows when the values are read, in fill(). existingObjectWithID() is
// the call that checks.
ManagedObjectPtr Context::objectWithID(const ObjectID& id) {
    assert(isOnQueue());
    if (!id)
        return nullptr;
    if (auto object = registeredObject(id))
        return object;
    ManagedObjectPtr object = makeObject(id);
    registerObject(object);
    return object;
}

// Follows a to-one relationship without making an object for it. A filled object answers from its
// own links, so unsaved changes count; otherwise the row does. A failed read, a missing row and an
// index out of range all give the empty ID.
ObjectID Context::destinationID(const ObjectID& id, int relationshipIndex) {
    assert(isOnQueue());
    if (!id || relationshipIndex < 0)
        return {};
    if (auto object = registeredObject(id); object && !object->m_fault)
        return std::size_t(relationshipIndex) < object->m_toOne.size() ? object->m_toOne[relationshipIndex]
                                                                       : ObjectID();
    const Expected<Snapshot> row = snapshotFor(id);
    if (!row || !*row || std::size_t(relationshipIndex) >= (*row)->toOne.size())
        return {};
    return (*row)->toOne[relationshipIndex];
}

std::shared_ptr<const RowSnapshot> Context::rowOf(const ObjectID& id) {
    assert(isOnQueue());
    if (!id)
        return nullptr;
    Expected<Snapshot> row = snapshotFor(id);
    // A failed read and a row that does not exist both come out as null here; callers that must
    // tell them apart need the Expected of snapshotFor().
    return row ? *row : nullptr;
}

// Gives the row as this context sees it, unsaved changes included: an empty snapshot for a deleted
// object, the present values of a filled one, else the answer of the parent or store. An empty
// snapshot means there is no such object, while an error means it could not be read.
Expected<Context::Snapshot> Context::snapshotFor(const ObjectID& id) {
    if (auto object = registeredObject(id)) {
        if (object->m_deleted)
            return Snapshot();
        if (!object->m_fault) {
            // An object whose values are still its stored row's hands that row on, unless a
            // to-one changed since (also through an inverse, and saved or not).
            if (object->m_stored && object->m_toOne == object->m_stored->toOne)
                return object->m_stored;
            auto row = std::make_shared<RowSnapshot>();
            row->entity = object->entity();
            object->materialize();
            row->attributes = object->m_attributes;
            const auto& attributes = object->entity()->attributes();
            // Transient values stay with the object that holds them: they are blanked in the copy,
            // so a child that reads this row does not receive them.
            for (std::size_t i = 0; i < attributes.size(); ++i)
                if (attributes[i]->transient)
                    row->attributes[i] = QVariant();
            row->toOne = object->m_toOne;
            return Snapshot(row);
        }
    }
    if (m_parent) {
        Expected<Snapshot> result;
        m_parent->performAndWait([&] { result = m_parent->snapshotFor(id); });
        return result;
    }
    return m_store->row(id);
}

// Fills a fault from the level above. It does not ask this context's snapshotFor(), which would
// answer with an empty row for an object marked deleted here. Whatever happens, the object ends up
// filled: when the row is missing or unreadable it gets the defaults and the failure is logged.
void Context::fill(ManagedObject& object) {
    Expected<Snapshot> snapshot;
    if (m_parent)
        m_parent->performAndWait([&] { snapshot = m_parent->snapshotFor(object.m_id); });
    else
        snapshot = m_store->row(object.m_id);
    if (!snapshot || !*snapshot) {
        prepareEmpty(object, false);
        if (snapshot && object.m_deletedElsewhere) {
            object.awakeFromFetch();
            return; // a row known to be gone: its holders read it empty
        }
        devlog::error(
            QStringLiteral("Object %1 could not be read: %2")
                .arg(object.m_id.debugDescription(), snapshot ? QStringLiteral("it does not exist")
                                                              : snapshot.error().localizedDescription()));
        object.awakeFromFetch();
        return;
    }
    prepareEmpty(object, false, *snapshot);
    object.awakeFromFetch();
}

// Answers a to-many set at the first level that has it loaded. The raw primitives load a set
// before changing it, so a set that is not loaded has no changes at this level and the answer from
// above is complete.
Expected<std::vector<ObjectID>> Context::destinationsFor(const ObjectID& id,
                                                         const RelationshipDescription* relationship) {
    if (auto object = registeredObject(id); object && !object->m_fault) {
        const auto& toMany = object->m_toMany[relationship->index];
        if (toMany.loaded)
            return std::vector<ObjectID>(toMany.ids.begin(), toMany.ids.end());
    }
    if (m_parent) {
        Expected<std::vector<ObjectID>> result;
        m_parent->performAndWait([&] { result = m_parent->destinationsFor(id, relationship); });
        return result;
    }
    return m_store->destinations(id, relationship);
}

void Context::loadToMany(ManagedObject& object, int relationship) {
    // A refreshed object has an empty m_toMany, so it must be filled before the set can be
    // indexed.
    object.fire();
    auto& toMany = object.m_toMany[relationship];
    if (toMany.loaded)
        return;
    const RelationshipDescription* r = object.entity()->relationships()[relationship];
    Expected<std::vector<ObjectID>> ids;
    if (m_parent)
        m_parent->performAndWait([&] { ids = m_parent->destinationsFor(object.m_id, r); });
    else if (object.m_inserted)
        ids = std::vector<ObjectID>();
    else
        ids = m_store->destinations(object.m_id, r);
    if (!ids) {
        devlog::error(QStringLiteral("Relationship %1.%2 could not be read: %3")
                          .arg(object.m_id.debugDescription(), r->name, ids.error().localizedDescription()));
        // After a failed read the set counts as loaded and empty, so the failure is logged once
        // rather than at each access.
        ids = std::vector<ObjectID>();
    }
    toMany.ids.insert(ids->begin(), ids->end());
    toMany.loaded = true;
}

// Makes a new object, or answers null for an unknown or abstract entity. The object is registered
// and tracked before awakeFromInsert() runs, so values set there are tracked like later ones and
// come after the insertion in the undo order.
ManagedObjectPtr Context::insertNewObject(const QString& entityName) {
    assert(isOnQueue());
    const EntityDescription* entity = model().entity(entityName);
    if (!entity || entity->isAbstract()) {
        devlog::error(QStringLiteral("Cannot insert an object of the unknown or abstract entity \"%1\"")
                          .arg(entityName));
        return nullptr;
    }
    ManagedObjectPtr object = makeObject(m_store->newObjectID(entity));
    prepareEmpty(*object, false);
    // A new object has no links stored yet. Marking its sets as loaded keeps loadToMany() from
    // asking the store for them.
    for (auto& toMany : object->m_toMany)
        toMany.loaded = true;
    object->m_inserted = true;
    object->m_insertedSinceProcess = true;
    registerObject(object);
    trackChanged(*object);
    trackUnprocessed(*object);
    // Undoing an insertion marks the object deleted without applying delete rules: links made
    // since have undo actions of their own. The action holds the object strongly, so it is still
    // there for a later redo.
    if (wantsUndo())
        registerUndo([object](Context& context) { context.rawSetDeleted(*object, true, false); });
    scheduleProcessing();
    object->awakeFromInsert();
    return object;
}

// Unlike objectWithID(), makes sure the object exists. A filled object is returned at once; for a
// fault or an unknown ID the parent or store is asked, and a failed read is passed on as that
// error rather than as objectNotFound.
Expected<ManagedObjectPtr> Context::existingObjectWithID(const ObjectID& id) {
    assert(isOnQueue());
    auto notFound = [&] {
        return fail(GraphError::make(GraphError::objectNotFound,
                                     QStringLiteral("No object with the ID %1").arg(id.debugDescription())));
    };
    if (!id)
        return notFound();
    if (auto object = registeredObject(id)) {
        if (object->m_deleted || object->m_deletedElsewhere)
            return notFound();
        if (!object->m_fault)
            return object;
    }
    Expected<Snapshot> snapshot;
    if (m_parent)
        m_parent->performAndWait([&] { snapshot = m_parent->snapshotFor(id); });
    else
        snapshot = m_store->row(id);
    if (!snapshot)
        return fail(snapshot.error());
    if (!*snapshot)
        return notFound();
    ManagedObjectPtr object = objectWithID(id);
    object->fire();
    return object;
}

// Marks the object deleted and queues its delete rules; links and cascades are dealt with at the
// next processPendingChanges(), not here. Null and already deleted objects are ignored. The object
// is filled first, while its row can still be read, because the rules and an undo need its values.
void Context::deleteObject(const ManagedObjectPtr& object) {
    assert(isOnQueue());
    if (!object || object->m_deleted)
        return;
    if (object->m_context != this) {
        devlog::error(QStringLiteral("Cannot delete %1: it belongs to another context")
                          .arg(object->m_id.debugDescription()));
        // Stops debug builds; with assertions off, the call has been logged and changes nothing.
        assert(false && "object of another context");
        return;
    }
    object->fire();
    rawSetDeleted(*object, true, true);
}

// Drops the values and turns the object back into a fault, so that the next use reads them again.
// New objects are passed over because they have no row to read from, and deleted ones too. With
// `mergeChanges` an object that has changes is left entirely as it is.
void Context::refreshObject(const ManagedObjectPtr& object, bool mergeChanges) {
    assert(isOnQueue());
    if (!object || object->m_fault || object->m_inserted || object->m_deleted)
        return;
    if (object->hasChanges() && mergeChanges)
        return;
    ++m_changeCount;
    object->m_updated = false;
    object->m_attributes.clear();
    object->m_stored.reset();
    object->m_toOne.clear();
    object->m_toMany.clear();
    object->m_changed.clear();
    object->m_fault = true;
    object->didTurnIntoFault();
}

void Context::forgetDeletedObject(const ManagedObjectPtr& object) {
    refreshObject(object, false);
    // Marked only when the object really became a fault, since the refresh passes over new and
    // deleted objects. From then on existingObjectWithID() says it is not found, and fill() gives
    // empty values without logging an error.
    if (object && object->m_fault)
        object->m_deletedElsewhere = true;
}

// ---------------------------------------------------------------------------------------------
// Change primitives

void Context::registerUndo(std::function<void(Context&)> action) {
    // The action gets the context as an argument instead of capturing it, and nothing happens if
    // the context is gone by then. Actions call the raw primitives, which register their own
    // reverse in turn when undo is wanted.
    m_undoManager->registerUndo(this, [weak = weak_from_this(), action = std::move(action)] {
        if (auto context = weak.lock())
            action(*context);
    });
}

// The list holds a strong pointer, so a changed object lives until its changes are saved or rolled
// back even when nobody else keeps it; the registry alone would let it go. The flag keeps it from
// being listed twice.
void Context::trackChanged(ManagedObject& object) {
    if (object.m_inChangedList)
        return;
    object.m_inChangedList = true;
    m_changedObjects.push_back(object.shared_from_this());
}

void Context::trackUnprocessed(ManagedObject& object) {
    // Counted for each change, also when the object is listed already, so the counter moves on a
    // second change to the same object.
    ++m_changeCount;
    if (object.m_inUnprocessedList)
        return;
    object.m_inUnprocessedList = true;
    m_unprocessedObjects.push_back(object.shared_from_this());
}

// Posts one processing for however many changes come before it runs: 100 changes in one turn of
// the event loop make one notification round. Private contexts post nothing; they process when
// they save or when asked to.
void Context::scheduleProcessing() {
    if (m_type != ConcurrencyType::MainQueue || m_processingScheduled)
        return;
    m_processingScheduled = true;
    m_queue->async([weak = weak_from_this()] {
        if (auto context = weak.lock()) {
            // Cleared before the processing, so that changes made by its observers can schedule
            // another one.
            context->m_processingScheduled = false;
            context->processPendingChanges();
        }
    });
}

// Sets two bits because they end at different times: processPendingChanges() clears sinceProcess
// and didSave() clears sinceSave. `property` counts attributes first, then relationships. A new
// object is not marked updated, since its whole row is written anyway.
void Context::noteChange(ManagedObject& object, int property) {
    object.m_changed[property] |= ManagedObject::sinceSave | ManagedObject::sinceProcess;
    if (!object.m_inserted)
        object.m_updated = true;
    trackChanged(object);
    trackUnprocessed(object);
    scheduleProcessing();
}

// Sets one value and marks it changed, without comparing it with the old one: setting an equal
// value counts as a change too. Callers that mind must compare first, as mergeFromChild() does.
void Context::rawSetAttribute(ManagedObject& object, int index, QVariant value) {
    if (wantsUndo())
        registerUndo(
            [self = object.shared_from_this(), index, old = object.attributeAt(index)](Context& context) {
                // The object may have been refreshed since the action was registered, so it is
                // filled before the old value is put back.
                self->fire();
                context.rawSetAttribute(*self, index, old);
            });
    // The stored row may be shared with other holders; the object needs values of its own before
    // one of them is overwritten.
    object.materialize();
    object.m_attributes[index] = std::move(value);
    noteChange(object, index);
}

// Changes this side of the link only; setToOne() calls it for both sides. An equal destination
// returns before undo is registered, so such a call leaves no empty undo step.
void Context::rawSetToOne(ManagedObject& object, int relationship, const ObjectID& destination) {
    object.fire();
    if (object.m_toOne[relationship] == destination)
        return;
    if (wantsUndo())
        registerUndo([self = object.shared_from_this(), relationship, old = object.m_toOne[relationship]](
                         Context& context) { context.rawSetToOne(*self, relationship, old); });
    object.m_toOne[relationship] = destination;
    // Relationships follow the attributes in m_changed: with 5 attributes, relationship 2 is entry
    // 7.
    noteChange(object, static_cast<int>(object.entity()->attributes().size()) + relationship);
}

// Adds to this side of the link only. An ID already in the set returns early, so neither an undo
// action nor a change is noted for it.
void Context::rawAddToMany(ManagedObject& object, int relationship, const ObjectID& destination) {
    loadToMany(object, relationship);
    auto& toMany = object.m_toMany[relationship];
    if (!toMany.ids.insert(destination).second)
        return;
    // The sets hold the net difference to what was last saved. Adding back a link removed since
    // then just takes it out of `removed`, as the stored link still stands; only a link that was
    // not there goes into `added`. One-to-many relationships need no such sets, because the to-one
    // on the other side is what gets written.
    if (object.entity()->relationships()[relationship]->isManyToMany() &&
        toMany.removed.erase(destination) == 0)
        toMany.added.insert(destination);
    if (wantsUndo())
        registerUndo([self = object.shared_from_this(), relationship, destination](Context& context) {
            context.rawRemoveToMany(*self, relationship, destination);
        });
    noteChange(object, static_cast<int>(object.entity()->attributes().size()) + relationship);
}

void Context::rawRemoveToMany(ManagedObject& object, int relationship, const ObjectID& destination) {
    loadToMany(object, relationship);
    auto& toMany = object.m_toMany[relationship];
    if (toMany.ids.erase(destination) == 0)
        return;
    // The mirror of rawAddToMany(): a link added since the last save and removed again leaves both
    // sets without it, so nothing is written for it.
    if (object.entity()->relationships()[relationship]->isManyToMany() &&
        toMany.added.erase(destination) == 0)
        toMany.removed.insert(destination);
    if (wantsUndo())
        registerUndo([self = object.shared_from_this(), relationship, destination](Context& context) {
            context.rawAddToMany(*self, relationship, destination);
        });
    noteChange(object, static_cast<int>(object.entity()->attributes().size()) + relationship);
}

// Serves deletion, its undo and the undo of an insertion alike. `applyRules` queues the delete
// rules for the next processing; undo passes false, because the changes the rules made have undo
// actions of their own and would otherwise be made a second time.
void Context::rawSetDeleted(ManagedObject& object, bool deleted, bool applyRules) {
    if (object.m_deleted == deleted)
        return;
    auto self = object.shared_from_this();
    if (wantsUndo())
        registerUndo([self, deleted](Context& context) { context.rawSetDeleted(*self, !deleted, false); });
    object.m_deleted = deleted;
    if (deleted) {
        object.m_deletedSinceProcess = true;
        if (applyRules) {
            object.m_pendingDelete = true;
            m_pendingDeletes.push_back(self);
        }
    } else {
        object.m_pendingDelete = false;
        // Coming back counts as an insertion for observers. If the deletion has not been processed
        // yet, both flags are set and processPendingChanges() reports nothing, which is right for
        // observers that did not hear of the deletion.
        object.m_insertedSinceProcess = true;
        if (object.m_gone) {
            // Deleted and saved before: it comes back as a new row with its old key and values.
            object.m_gone = false;
            object.m_inserted = true;
            for (auto& toMany : object.m_toMany)
                toMany.loaded = true;
            // rollback() takes new objects out of the registry, so an object that returns has to
            // be entered again to be found by its ID.
            registerObject(self);
        }
    }
    trackChanged(object);
    trackUnprocessed(object);
    scheduleProcessing();
}

// ---------------------------------------------------------------------------------------------
// Relationship operations keeping the inverse

void Context::setToOne(ManagedObject& object, int relationship, const ObjectID& destination) {
    // Changes the link on both sides: own side first, then the old destination, then the new one.
    // The inverse is used without a test, so every relationship set here needs one. Moving an item
    // from folder A to folder B sets its to-one to B, takes it out of A's set and puts it into
    // B's.
    object.fire();
    const ObjectID old = object.m_toOne[relationship];
    if (old == destination)
        return;
    const RelationshipDescription* inverse = object.entity()->relationships()[relationship]->inverse;
    const int back = inverse->index;
    rawSetToOne(object, relationship, destination);
    if (old) {
        ManagedObjectPtr previous = objectWithID(old);
        previous->fire();
        // A to-one on the other side is cleared only while it still names this object; if it names
        // another by now, that link is not ours to remove.
        if (inverse->toMany)
            rawRemoveToMany(*previous, back, object.m_id);
        else if (previous->m_toOne[back] == object.m_id)
            rawSetToOne(*previous, back, ObjectID());
    }
    if (destination) {
        ManagedObjectPtr target = objectWithID(destination);
        target->fire();
        if (inverse->toMany) {
            rawAddToMany(*target, back, object.m_id);
        } else {
            // One-to-one: the target's former partner loses its link.
            const ObjectID partner = target->m_toOne[back];
            // With X linked to A, linking B to X first clears A's link and then points X at B.
            // Without this step A would still name X although X no longer names A.
            if (partner && partner != object.m_id) {
                ManagedObjectPtr former = objectWithID(partner);
                former->fire();
                if (former->m_toOne[relationship] == destination)
                    rawSetToOne(*former, relationship, ObjectID());
            }
            rawSetToOne(*target, back, object.m_id);
        }
    }
}

// Adds the link on both sides. If the inverse is to-one, the target can have a single owner, so it
// leaves the former owner's set before its to-one is changed: adding an item of folder A to folder
// B also removes it from A.
void Context::addToMany(ManagedObject& object, int relationship, const ObjectID& destination) {
    loadToMany(object, relationship);
    if (object.m_toMany[relationship].ids.contains(destination))
        return;
    const RelationshipDescription* inverse = object.entity()->relationships()[relationship]->inverse;
    const int back = inverse->index;
    rawAddToMany(object, relationship, destination);
    ManagedObjectPtr target = objectWithID(destination);
    target->fire();
    if (inverse->toMany) {
        rawAddToMany(*target, back, object.m_id);
        return;
    }
    const ObjectID owner = target->m_toOne[back];
    if (owner && owner != object.m_id) {
        ManagedObjectPtr former = objectWithID(owner);
        rawRemoveToMany(*former, relationship, destination);
    }
    rawSetToOne(*target, back, object.m_id);
}

// Removes the link on both sides, and does nothing when it is not there. A to-one inverse is
// cleared only if it still names this object.
void Context::removeToMany(ManagedObject& object, int relationship, const ObjectID& destination) {
    loadToMany(object, relationship);
    if (!object.m_toMany[relationship].ids.contains(destination))
        return;
    const RelationshipDescription* inverse = object.entity()->relationships()[relationship]->inverse;
    const int back = inverse->index;
    rawRemoveToMany(object, relationship, destination);
    ManagedObjectPtr target = objectWithID(destination);
    target->fire();
    if (inverse->toMany)
        rawRemoveToMany(*target, back, object.m_id);
    else if (target->m_toOne[back] == object.m_id)
        rawSetToOne(*target, back, ObjectID());
}

// ---------------------------------------------------------------------------------------------
// Fetching

Expected<std::vector<ObjectID>> Context::candidateIDs(const EntityDescription* entity,
                                                      bool includeSubentities, bool cacheRows,
                                                      const SqlFilter* filter, std::vector<Snapshot>* rows) {
    // Gives the IDs of an entity as this context sees them: those of the parent or store, less the
    // objects deleted here, plus those inserted here. Objects merely updated here are not looked
    // at; fetch() adds the ones a filter may have passed over.
    if (rows)
        rows->clear();
    Expected<std::vector<ObjectID>> base;
    if (m_parent)
        m_parent->performAndWait(
            [&] { base = m_parent->candidateIDs(entity, includeSubentities, cacheRows, filter); });
    else
        base = m_store->fetchIDs(entity, includeSubentities, cacheRows, filter, rows);
    if (!base || m_changedObjects.empty())
        return base;
    std::unordered_set<ObjectID> removed;
    std::vector<ObjectID> extra;
    for (const ManagedObjectPtr& object : m_changedObjects) {
        const bool matches =
            includeSubentities ? object->entity()->isKindOf(entity) : object->entity() == entity;
        if (!matches)
            continue;
        if (object->m_deleted)
            removed.insert(object->m_id);
        else if (object->m_inserted)
            extra.push_back(object->m_id);
    }
    if (removed.empty() && extra.empty())
        return base;
    std::unordered_set<ObjectID> seen;
    std::vector<ObjectID> result;
    std::vector<Snapshot> keptRows;
    // Rows can be carried along only when there is one for each ID. New objects are appended after
    // the stored ones and have none, so afterwards `rows` may be shorter than the result; fetch()
    // tests the index for that.
    const bool withRows = rows && rows->size() == base->size();
    result.reserve(base->size() + extra.size());
    for (std::size_t i = 0; i < base->size(); ++i) {
        const ObjectID& id = (*base)[i];
        if (!removed.contains(id) && seen.insert(id).second) {
            result.push_back(id);
            if (withRows)
                keptRows.push_back((*rows)[i]);
        }
    }
    for (const ObjectID& id : extra)
        if (seen.insert(id).second)
            result.push_back(id);
    if (rows)
        *rows = std::move(keptRows);
    return result;
}

// Gathers the unsaved changes of this context and its whole parent chain. An ID may land in both
// sets, for instance when it was changed in the parent and deleted in the child, so users of
// `changed` must also look into `deleted`. Objects already written as deleted are left out.
void Context::collectPending(PendingIDs& pending) {
    for (const ManagedObjectPtr& object : m_changedObjects) {
        if (object->m_gone)
            continue;
        if (object->m_deleted)
            pending.deleted.insert(object->m_id);
        else if (object->m_inserted || object->m_updated)
            pending.changed.insert(object->m_id);
    }
    if (m_parent)
        m_parent->performAndWait([&] { m_parent->collectPending(pending); });
}

// Runs the full fetch, with objects made, sorted and limited, and keeps their IDs; it saves the
// caller nothing over fetch() itself.
Expected<std::vector<ObjectID>> Context::fetchObjectIDs(const FetchRequest& request) {
    auto objects = fetch(request);
    if (!objects)
        return fail(objects.error());
    std::vector<ObjectID> ids;
    ids.reserve(objects->size());
    for (const auto& object : *objects)
        ids.push_back(object->m_id);
    return ids;
}

namespace {

Error unknownEntityError(const QString& what, const QString& name) {
    return GraphError::make(GraphError::unknownEntity,
                            QStringLiteral("%1 of the unknown entity \"%2\"").arg(what, name));
}

} // namespace

namespace {

// Flattens nested ANDs: a AND (b AND c) gives a, b and c. An OR is not opened and counts as one
// conjunct, since its parts need not hold one by one.
void collectConjuncts(const std::shared_ptr<const PredicateNode>& node,
                      std::vector<std::shared_ptr<const PredicateNode>>& conjuncts) {
    if (node->kind == PredicateNode::Kind::And)
        for (const auto& child : node->children)
            collectConjuncts(child, conjuncts);
    else
        conjuncts.push_back(node);
}

// The SQL prefilter of the conjuncts of an AND that read only the candidate's own row, never
// exact (the whole predicate is still evaluated in memory); none when there are none. A stored
// row it passes over fails the predicate unless the object itself has pending changes, which the
// fetch evaluates in memory anyway.
std::optional<SqlFilter> ownRowConjunctsFilter(const FetchPredicate& predicate,
                                               const EntityDescription& entity) {
    // Only a Predicate tree with an AND at its root can be taken apart; for other predicates there
    // is no prefilter, and fetch() evaluates every object of the entity.
    const auto* tree = dynamic_cast<const Predicate*>(&predicate);
    if (!tree || tree->root()->kind != PredicateNode::Kind::And)
        return std::nullopt;
    std::vector<std::shared_ptr<const PredicateNode>> conjuncts;
    collectConjuncts(tree->root(), conjuncts);
    std::vector<PredicatePtr> ownRow;
    for (const auto& conjunct : conjuncts) {
        auto part = std::make_shared<const Predicate>(conjunct);
        if (const auto filter = part->sqlFilter(entity); filter && filter->local)
            ownRow.push_back(std::move(part));
    }
    if (ownRow.empty())
        return std::nullopt;
    // The kept conjuncts are joined again and translated as one condition; a single one is used as
    // it stands.
    auto filter = (ownRow.size() == 1 ? ownRow.front() : Predicate::andPredicate(ownRow))->sqlFilter(entity);
    if (!filter || !filter->local)
        return std::nullopt;
    filter->exact = false;
    return filter;
}

} // namespace

// Collects candidate IDs, in SQL as far as the predicate allows, evaluates the rest in memory,
// then sorts and cuts to the limit. The result holds the objects as this context sees them,
// unsaved changes included. Objects are handed out as faults unless evaluating or sorting had to
// fill them.
Expected<std::vector<ManagedObjectPtr>> Context::fetch(const FetchRequest& request) {
    assert(isOnQueue());
    const EntityDescription* entity = model().entity(request.entityName);
    if (!entity)
        return fail(unknownEntityError(QStringLiteral("Fetch"), request.entityName));
    std::optional<SqlFilter> filter;
    PendingIDs pending;
    if (request.predicate) {
        if (auto valid = request.predicate->validate(*entity); !valid)
            return fail(valid.error());
        filter = request.predicate->sqlFilter(*entity);
        collectPending(pending);
        // A condition that reads other rows than the candidate's own could miss a pending change
        // of those rows: then every object is evaluated in memory, among the rows that its
        // conjuncts reading only the candidate's own row still select.
        if (filter && !filter->local && !pending.empty())
            filter = ownRowConjunctsFilter(*request.predicate, *entity);
    }
    // The stored rows of the candidates, for sorting faults without filling them.
    std::vector<Snapshot> rows;
    // Rows are asked for only when there is something to sort. The rows vector must outlive the
    // sort below, because objectRows points into its snapshots.
    auto ids = candidateIDs(entity, request.includesSubentities, true, filter ? &*filter : nullptr,
                            request.sortDescriptors.empty() ? nullptr : &rows);
    if (!ids)
        return fail(ids.error());
    if (filter) {
        // Changed objects whose stored row the condition passed over may match now.
        std::unordered_set<ObjectID> seen(ids->begin(), ids->end());
        for (const ObjectID& id : pending.changed) {
            const bool matches =
                request.includesSubentities ? id.entity()->isKindOf(entity) : id.entity() == entity;
            if (matches && !pending.deleted.contains(id) && seen.insert(id).second)
                ids->push_back(id);
        }
    }
    // An exact condition decides alone for objects without pending changes. Changed ones are still
    // evaluated in memory, since SQL compared their stored values: an object stored with rating 3
    // and set to 5 here would wrongly pass a test for 3.
    const bool trustFilter = filter && filter->exact;
    std::vector<ManagedObjectPtr> objects;
    objects.reserve(ids->size());
    std::vector<const RowSnapshot*> objectRows;
    m_registry.reserve(m_registry.size() + ids->size());
    for (std::size_t i = 0; i < ids->size(); ++i) {
        const ObjectID& id = (*ids)[i];
        ManagedObjectPtr object = objectWithID(id);
        if (object->m_deleted)
            continue;
        if (request.predicate && !(trustFilter && !pending.changed.contains(id)) &&
            !request.predicate->evaluate(*object))
            continue;
        objects.push_back(std::move(object));
        // Kept parallel to `objects`, which skips candidates, while `rows` is parallel to the IDs.
        // New and appended objects have no row and get a null.
        if (!rows.empty())
            objectRows.push_back(i < rows.size() ? rows[i].get() : nullptr);
    }
    if (!request.sortDescriptors.empty())
        sortObjects(objects, request.sortDescriptors, objectRows);
    // Cut only after evaluating and sorting: a limit applied earlier could keep objects that do
    // not match or are not the first in order. A limit of 0 means none, and a limit of 1 still
    // goes through all candidates.
    if (request.fetchLimit > 0 && objects.size() > request.fetchLimit)
        objects.resize(request.fetchLimit);
    return objects;
}

// The sort keys of fetched objects, `width` per object, read once each.
struct Context::SortKeys {
    struct Key {
        // The order of the kinds is used: values of different kinds that cannot be compared as
        // numbers are ordered by it, so text comes after numbers.
        enum Kind : std::uint8_t { Null, Integer, Real, Text, Other } kind = Null;
        qint64 integer = 0;
        double real = 0;
        QString text;
        QVariant other;
    };
    std::vector<Key> keys;
    bool integersOnly = true; // every present key an integer or a date
};

void Context::sortObjects(std::vector<ManagedObjectPtr>& objects, const std::vector<SortDescriptor>& sorts,
                          const std::vector<const RowSnapshot*>& rows) const {
    // The keys are read once per object, then the objects are ordered by them.
    orderBySortKeys(objects, sorts, readSortKeys(objects, sorts, rows));
}

// Fills a flat table in which key k of object i is at i × width + k: with two sorts, the keys of
// object 3 are entries 6 and 7. A value that is null, or a sort key the entity does not have,
// leaves the entry at its default kind Null.
Context::SortKeys Context::readSortKeys(const std::vector<ManagedObjectPtr>& objects,
                                        const std::vector<SortDescriptor>& sorts,
                                        const std::vector<const RowSnapshot*>& rows) const {
    const std::size_t n = objects.size();
    const std::size_t width = sorts.size();
    SortKeys table;
    table.keys.resize(n * width);
    std::vector<SortKeys::Key>& keys = table.keys;
    // A root context's faults have no changes, so their stored rows (as the fetch read them, or
    // from the store's row cache) give their keys without filling every object.
    const bool storedKeys = !m_parent;
    const EntityDescription* lastEntity = nullptr;
    std::vector<int> indexes(width, -1);
    for (std::size_t i = 0; i < n; ++i) {
        const ManagedObject& object = *objects[i];
        // Subentities may keep the same attribute at another index, so the indexes are looked up
        // again when the entity changes. Neighbours of one entity share the lookup.
        if (object.entity() != lastEntity) {
            lastEntity = object.entity();
            for (std::size_t k = 0; k < width; ++k)
                indexes[k] = lastEntity->attributeIndex(sorts[k].key);
        }
        Snapshot looked;
        const RowSnapshot* stored = nullptr;
        bool lookedUp = false;
        for (std::size_t k = 0; k < width; ++k) {
            const int index = indexes[k];
            if (index < 0)
                continue;
            QVariant own;
            const QVariant* value = &own;
            if (storedKeys && object.m_fault && !lastEntity->attributes()[index]->transient) {
                // The row is looked up once per object, at the first key that needs it. `looked`
                // owns a row fetched here, so that `stored` may point into it for the remaining
                // keys.
                if (!lookedUp) {
                    lookedUp = true;
                    stored = i < rows.size() ? rows[i] : nullptr;
                    if (!stored) {
                        if (auto row = m_store->row(object.m_id); row && *row)
                            looked = std::move(*row);
                        stored = looked.get();
                    }
                    // A row that does not fit the entity cannot be indexed; the object is asked
                    // for the value instead.
                    if (stored && stored->attributes.size() != lastEntity->attributes().size())
                        stored = nullptr;
                }
                if (stored)
                    value = &stored->attributes[index];
                else
                    own = object.value(index);
            } else {
                own = object.value(index);
            }
            const QVariant& v = *value;
            SortKeys::Key& key = keys[i * width + k];
            if (!v.isValid() || v.isNull())
                continue;
            switch (v.typeId()) {
            case QMetaType::Bool:
            case QMetaType::LongLong:
            case QMetaType::Int:
                key.kind = SortKeys::Key::Integer;
                key.integer = v.toLongLong();
                break;
            case QMetaType::Double:
                key.kind = SortKeys::Key::Real;
                key.real = v.toDouble();
                table.integersOnly = false;
                break;
            // Dates become milliseconds since the epoch, so they share the integer comparison and
            // the fast path. The pointer cast reads the date in place, without copying it out of
            // the variant.
            case QMetaType::QDateTime:
                key.kind = SortKeys::Key::Integer;
                key.integer = static_cast<const QDateTime*>(v.constData())->toMSecsSinceEpoch();
                break;
            case QMetaType::QString:
                key.kind = SortKeys::Key::Text;
                key.text = v.toString();
                table.integersOnly = false;
                break;
            default:
                key.kind = SortKeys::Key::Other;
                key.other = v;
                table.integersOnly = false;
            }
        }
    }
    return table;
}

// Orders the objects by the table without touching their values again. Both ways sort indexes and
// move the pointers once at the end, and both keep objects with equal keys in the order they came
// in.
void Context::orderBySortKeys(std::vector<ManagedObjectPtr>& objects,
                              const std::vector<SortDescriptor>& sorts, const SortKeys& table) {
    using Key = SortKeys::Key;
    const std::vector<Key>& keys = table.keys;
    const bool integersOnly = table.integersOnly;
    const std::size_t n = objects.size();
    const std::size_t width = sorts.size();
    // Moves the pointers out of the old vector, which needs `indexOf` to name every position
    // exactly once; a repeated index would yield a null pointer.
    auto reorder = [&](auto indexOf) {
        std::vector<ManagedObjectPtr> sorted;
        sorted.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            sorted.push_back(std::move(objects[indexOf(i)]));
        objects = std::move(sorted);
    };
    if (width == 1 && integersOnly) {
        // The common case, one integer or date key: a plain sort of (nil, key, position), which
        // orders as the stable sort below does.
        struct Item {
            qint64 key;
            std::uint32_t index;
            bool present;
        };
        std::vector<Item> items(n);
        for (std::size_t i = 0; i < n; ++i)
            items[i] = {keys[i].integer, static_cast<std::uint32_t>(i), keys[i].kind != Key::Null};
        const bool ascending = sorts[0].ascending;
        // Keys 5, nil, 3 come out as nil, 3, 5 going up and as 5, 3, nil going down.
        std::sort(items.begin(), items.end(), [ascending](const Item& a, const Item& b) {
            if (a.present != b.present)
                return ascending ? !a.present : a.present; // nil first going up, last going down
            if (a.present && a.key != b.key)
                return ascending ? a.key < b.key : a.key > b.key;
            // The position decides ties in the same direction for both orders. std::sort gives no
            // promise for equal items, so without it their order could change from one fetch to
            // the next.
            return a.index < b.index;
        });
        reorder([&](std::size_t i) { return items[i].index; });
        return;
    }
    QCollator collator;
    // Digits within text compare by their value, so "image 2" comes before "image 10".
    collator.setNumericMode(true);
    auto compare = [&](const Key& a, const Key& b) -> int {
        // Gives -1, 0 or 1 with nil as the smallest value; a descending sort turns the result
        // round, which puts nil last as in the fast path above.
        if (a.kind == Key::Null || b.kind == Key::Null)
            return (a.kind == Key::Null ? 0 : 1) - (b.kind == Key::Null ? 0 : 1);
        if (a.kind == Key::Integer && b.kind == Key::Integer)
            return a.integer < b.integer ? -1 : a.integer > b.integer ? 1 : 0;
        // Mixed numbers meet as doubles. Two integers were compared exactly before this point,
        // because a double no longer tells neighbouring integers apart beyond 2^53.
        if ((a.kind == Key::Integer || a.kind == Key::Real) &&
            (b.kind == Key::Integer || b.kind == Key::Real)) {
            const double x = a.kind == Key::Real ? a.real : static_cast<double>(a.integer);
            const double y = b.kind == Key::Real ? b.real : static_cast<double>(b.integer);
            return x < y ? -1 : x > y ? 1 : 0;
        }
        if (a.kind == Key::Text && b.kind == Key::Text)
            return collator.compare(a.text, b.text);
        if (a.kind != b.kind)
            return a.kind < b.kind ? -1 : 1;
        const auto order = QVariant::compare(a.other, b.other);
        return order == QPartialOrdering::Less ? -1 : order == QPartialOrdering::Greater ? 1 : 0;
    };
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        // The first key that differs decides; later sorts matter only among equals. Direction is
        // applied per key, so one sort may go up and the next down.
        for (std::size_t k = 0; k < width; ++k) {
            const int c = compare(keys[x * width + k], keys[y * width + k]);
            if (c != 0)
                return sorts[k].ascending ? c < 0 : c > 0;
        }
        return false;
    });
    reorder([&](std::size_t i) { return order[i]; });
}

// Takes the cheapest way that still gives the right number: a count in SQL if the stored rows tell
// the whole story, a full fetch if a predicate or limit has to be worked out in memory, and
// otherwise the list of IDs corrected for objects inserted and deleted in the chain.
Expected<std::int64_t> Context::count(const FetchRequest& request) {
    assert(isOnQueue());
    const EntityDescription* entity = model().entity(request.entityName);
    if (!entity)
        return fail(unknownEntityError(QStringLiteral("Count"), request.entityName));
    if (request.predicate && request.fetchLimit == 0) {
        // An exact condition over an unchanged chain counts in SQL.
        if (auto valid = request.predicate->validate(*entity); !valid)
            return fail(valid.error());
        if (auto filter = request.predicate->sqlFilter(*entity); filter && filter->exact) {
            PendingIDs pending;
            collectPending(pending);
            // The store is asked directly, past the parents, so nothing may be pending at any
            // level and not just here.
            if (pending.empty())
                return m_store->count(entity, request.includesSubentities, &*filter);
        }
    }
    if (request.predicate || request.fetchLimit > 0) {
        auto objects = fetch(request);
        if (!objects)
            return fail(objects.error());
        return static_cast<std::int64_t>(objects->size());
    }
    // An unfiltered count in SQL needs a context without a parent, because the parents' changes
    // are not looked at here.
    if (!m_parent && !hasChanges())
        return m_store->count(entity, request.includesSubentities);
    auto ids = candidateIDs(entity, request.includesSubentities, false);
    if (!ids)
        return fail(ids.error());
    return static_cast<std::int64_t>(ids->size());
}

namespace {

// Order of two values of one number or date attribute (both non-null).
bool lessThan(const QVariant& a, const QVariant& b) {
    if (a.typeId() == QMetaType::QDateTime)
        return a.toDateTime() < b.toDateTime();
    // One double makes both compare as doubles; two integers keep their full 64 bits.
    if (a.typeId() == QMetaType::Double || b.typeId() == QMetaType::Double)
        return a.toDouble() < b.toDouble();
    return a.toLongLong() < b.toLongLong();
}

// How an aggregate over the objects a request selects is worked out: in SQL over the stored rows
// when the request has no predicate or an exact SQL condition that needs no pending object, the
// rows of the pending objects left out (`excluded`, sorted keys) and those objects read in
// memory; otherwise (`inSql` false) over the objects of a fetch.
struct AggregatePlan {
    std::optional<SqlFilter> filter;
    bool inSql = true;
    std::vector<qint64> excluded;
};

// Validates the predicate and decides between SQL and memory. `changed` and `deleted` are the
// pending IDs of the whole chain, as collectPending() gathers them.
Expected<AggregatePlan> planAggregate(const FetchRequest& request, const EntityDescription& entity,
                                      const std::unordered_set<ObjectID>& changed,
                                      const std::unordered_set<ObjectID>& deleted) {
    AggregatePlan plan;
    if (request.predicate) {
        if (auto valid = request.predicate->validate(entity); !valid)
            return fail(valid.error());
        plan.filter = request.predicate->sqlFilter(entity);
    }
    const bool nothingPending = changed.empty() && deleted.empty();
    // An exact condition that reads other rows than the candidate's own is used in SQL only while
    // nothing is pending: a change to one of those rows could alter the result for a candidate
    // that is not pending itself, and leaving out the pending rows would not catch that.
    plan.inSql =
        !request.predicate || (plan.filter && plan.filter->exact && (plan.filter->local || nothingPending));
    if (plan.inSql) {
        // Deleted rows are left out for good; changed ones are left out because their live values
        // are considered afterwards. IDs of another entity hierarchy are skipped, since their key
        // could equal that of an unrelated row here. An ID in both sets gives its key twice.
        for (const auto* ids : {&changed, &deleted})
            for (const ObjectID& id : *ids)
                if (id.entity()->root() == entity.root())
                    plan.excluded.push_back(id.key());
        std::sort(plan.excluded.begin(), plan.excluded.end());
    }
    return plan;
}

// Hands every object of a fetch of the request (without its sort and limit) to `consider`.
template <typename Consider>
Expected<void> considerFetched(Context& context, const FetchRequest& request, Consider&& consider) {
    FetchRequest all = request;
    all.sortDescriptors.clear();
    // An aggregate covers every match: a limit of 10 must not turn the maximum of 500 objects into
    // that of the first 10.
    all.fetchLimit = 0;
    auto objects = context.fetch(all);
    if (!objects)
        return fail(objects.error());
    for (const auto& object : *objects)
        consider(*object);
    return {};
}

// Hands the pending objects the request selects to `consider`: changed and not deleted, of its
// entity (or a subentity when it includes them), matching its predicate. `object` gives the
// object of an ID, null when it is deleted.
template <typename ObjectFor, typename Consider>
void considerPending(const FetchRequest& request, const EntityDescription& entity,
                     const std::unordered_set<ObjectID>& changed, const std::unordered_set<ObjectID>& deleted,
                     ObjectFor&& object, Consider&& consider) {
    for (const ObjectID& id : changed) {
        const bool selected =
            request.includesSubentities ? id.entity()->isKindOf(&entity) : id.entity() == &entity;
        if (!selected || deleted.contains(id))
            continue;
        // The predicate is evaluated on the live object, because the stored row still has the
        // values from before the change.
        const ManagedObjectPtr pending = object(id);
        if (!pending || (request.predicate && !request.predicate->evaluate(*pending)))
            continue;
        consider(*pending);
    }
}

} // namespace

// Gives the greatest value of an attribute, unsaved changes included, or a null variant when no
// selected object has one. The stored rows without pending changes are compared in SQL and the
// pending objects in memory. With stored values 4, 9 and 7, and the 9 changed to 2 here, SQL
// leaves that row out and gives 7; the 2 does not beat it, so 7 is the answer.
Expected<QVariant> Context::maximum(const FetchRequest& request, const QString& attribute) {
    assert(isOnQueue());
    const EntityDescription* entity = model().entity(request.entityName);
    if (!entity)
        return fail(unknownEntityError(QStringLiteral("Maximum"), request.entityName));
    const AttributeDescription* description = entity->attribute(attribute);
    // lessThan() orders numbers and dates only, so text and binary attributes are refused, as are
    // transient ones, which have no stored value.
    if (!description || description->transient || description->type == AttributeType::String ||
        description->type == AttributeType::Binary)
        return fail(GraphError::make(
            GraphError::fetchFailed,
            QStringLiteral("No stored number or date \"%1\" in \"%2\"").arg(attribute, request.entityName)));
    QVariant best;
    auto consider = [&](const ManagedObject& object) {
        const QVariant v = object.value(description->index);
        if (!v.isNull() && (best.isNull() || lessThan(best, v)))
            best = v;
    };
    PendingIDs pending;
    collectPending(pending);
    auto plan = planAggregate(request, *entity, pending.changed, pending.deleted);
    if (!plan)
        return fail(plan.error());
    if (!plan->inSql) {
        if (auto fetched = considerFetched(*this, request, consider); !fetched)
            return fail(fetched.error());
        return best;
    }
    auto stored = m_store->maximum(entity, request.includesSubentities, description,
                                   plan->filter ? &*plan->filter : nullptr, plan->excluded);
    if (!stored)
        return fail(stored.error());
    best = *stored;
    // Asks this context for the object even if the change was made in a parent: its values are
    // then read through the chain and are the ones visible here.
    const auto living = [this](const ObjectID& id) -> ManagedObjectPtr {
        ManagedObjectPtr object = objectWithID(id);
        return object->m_deleted ? nullptr : object;
    };
    considerPending(request, *entity, pending.changed, pending.deleted, living, consider);
    return best;
}

// Counts the selected objects by the object a to-one relationship points to. Objects without a
// destination are not counted in memory, and a destination nobody points to is absent from the map
// rather than present with 0. The work is split between SQL and pending objects as in maximum():
// an item moved from A to B here is left out of the stored count and then added to B.
Expected<std::unordered_map<ObjectID, std::int64_t>>
Context::countByDestination(const FetchRequest& request, const QString& relationship) {
    assert(isOnQueue());
    const EntityDescription* entity = model().entity(request.entityName);
    if (!entity)
        return fail(unknownEntityError(QStringLiteral("Count"), request.entityName));
    const RelationshipDescription* description = entity->relationship(relationship);
    if (!description || description->toMany)
        return fail(GraphError::make(
            GraphError::fetchFailed,
            QStringLiteral("No to-one relationship \"%1\" in \"%2\"").arg(relationship, request.entityName)));
    std::unordered_map<ObjectID, std::int64_t> counts;
    auto consider = [&](const ManagedObject& object) {
        const ObjectID destination = object.objectID(description->name);
        // The ID is rebuilt with the relationship's own destination entity. The store's counts
        // come as bare keys and get that same entity below, so both parts add up in one entry even
        // if the object itself is of a subentity.
        if (destination)
            ++counts[ObjectID(description->destination, destination.key())];
    };
    PendingIDs pending;
    collectPending(pending);
    auto plan = planAggregate(request, *entity, pending.changed, pending.deleted);
    if (!plan)
        return fail(plan.error());
    if (!plan->inSql) {
        if (auto fetched = considerFetched(*this, request, consider); !fetched)
            return fail(fetched.error());
        return counts;
    }
    auto stored = m_store->countByDestination(entity, request.includesSubentities, description,
                                              plan->filter ? &*plan->filter : nullptr, plan->excluded);
    if (!stored)
        return fail(stored.error());
    counts.reserve(stored->size());
    for (const auto& [key, n] : *stored)
        counts.emplace(ObjectID(description->destination, key), n);
    const auto living = [this](const ObjectID& id) -> ManagedObjectPtr {
        ManagedObjectPtr object = objectWithID(id);
        return object->m_deleted ? nullptr : object;
    };
    considerPending(request, *entity, pending.changed, pending.deleted, living, consider);
    return counts;
}

std::any Context::userInfo(const QString& key) const {
    assert(isOnQueue());
    auto it = m_userInfo.find(key);
    return it == m_userInfo.end() ? std::any() : it->second;
}

// Setting an empty value removes the key, so userInfo() then answers as for a key that was not
// set.
void Context::setUserInfo(const QString& key, std::any value) {
    assert(isOnQueue());
    if (value.has_value())
        m_userInfo[key] = std::move(value);
    else
        m_userInfo.erase(key);
}

// ---------------------------------------------------------------------------------------------
// Pending changes

bool Context::hasChanges() const {
    // The list alone does not tell: an object stays on it until the next save even if nothing is
    // left to write for it, so each one is asked.
    return std::any_of(m_changedObjects.begin(), m_changedObjects.end(),
                       [](const ManagedObjectPtr& o) { return o->hasChanges(); });
}

std::vector<ManagedObjectPtr> Context::insertedObjects() const {
    std::vector<ManagedObjectPtr> result;
    for (const auto& o : m_changedObjects)
        if (o->isInserted())
            result.push_back(o);
    return result;
}

std::vector<ManagedObjectPtr> Context::updatedObjects() const {
    std::vector<ManagedObjectPtr> result;
    for (const auto& o : m_changedObjects)
        if (o->isUpdated())
            result.push_back(o);
    return result;
}

std::vector<ManagedObjectPtr> Context::deletedObjects() const {
    std::vector<ManagedObjectPtr> result;
    // Objects that were new and never written are left out, as no row has to go, and so are those
    // whose deletion is written already.
    for (const auto& o : m_changedObjects)
        if (o->m_deleted && !o->m_inserted && !o->m_gone)
            result.push_back(o);
    return result;
}

// Applies the rules of one deleted object to its destinations; its own links are left untouched,
// so an undo finds them as they were. Deny is passed over here and tested by checkDenyRules() when
// saving.
void Context::applyDeleteRules(ManagedObject& object) {
    object.fire();
    const auto& relationships = object.entity()->relationships();
    for (std::size_t r = 0; r < relationships.size(); ++r) {
        const RelationshipDescription* relationship = relationships[r];
        if (relationship->deleteRule == DeleteRule::Deny)
            continue;
        std::vector<ObjectID> destinations;
        if (relationship->toMany) {
            loadToMany(object, static_cast<int>(r));
            destinations.assign(object.m_toMany[r].ids.begin(), object.m_toMany[r].ids.end());
            // The set has no fixed order; sorting makes the deletions, and with them the undo
            // steps and notifications, come in the same order every time.
            std::sort(destinations.begin(), destinations.end());
        } else if (object.m_toOne[r]) {
            destinations.push_back(object.m_toOne[r]);
        }
        const RelationshipDescription* inverse = relationship->inverse;
        for (const ObjectID& id : destinations) {
            ManagedObjectPtr destination = objectWithID(id);
            destination->fire();
            if (relationship->deleteRule == DeleteRule::Cascade) {
                // A cascade only marks and queues the destination. Its own rules run in the next
                // batch of processPendingChanges(), so a deep chain needs no recursion, and a
                // cycle ends at the first object already deleted.
                if (!destination->m_deleted)
                    rawSetDeleted(*destination, true, true);
                continue;
            }
            if (inverse->toMany)
                rawRemoveToMany(*destination, inverse->index, object.m_id);
            else if (destination->m_toOne[inverse->index] == object.m_id)
                rawSetToOne(*destination, inverse->index, ObjectID());
        }
    }
}

// Runs the queued delete rules, then turns what changed since the last run into one changeset for
// the observers. The rules come first so that their effects are part of the same changeset.
void Context::processPendingChanges() {
    assert(isOnQueue());
    // A call from within, such as an undo checkpoint reached while the rules run, returns at once;
    // the outer run takes up what it would have done.
    if (m_processing)
        return;
    m_processing = true;
    // Cascades queue more deletions while a batch is handled, so the loop goes on until none are
    // left. Moving the list out first keeps the walk apart from those additions.
    while (!m_pendingDeletes.empty()) {
        auto batch = std::move(m_pendingDeletes);
        m_pendingDeletes.clear();
        for (const ManagedObjectPtr& object : batch) {
            // A deletion undone before this point has lost one of the two flags, and its rules
            // must not run.
            if (!object->m_deleted || !object->m_pendingDelete)
                continue;
            object->m_pendingDelete = false;
            applyDeleteRules(*object);
        }
    }
    Changeset changeset;
    changeset.event = ContextEvent::ObjectsDidChange;
    const bool observed = std::any_of(m_observers.begin(), m_observers.end(), [](const Observer& o) {
        return o.event == ContextEvent::ObjectsDidChange;
    });
    for (const ManagedObjectPtr& object : m_unprocessedObjects) {
        // Without an observer no changeset is built, but the flags still have to go: left set,
        // they would report old changes to an observer added later.
        if (!observed) {
            for (auto& bits : object->m_changed)
                bits &= ~ManagedObject::sinceProcess;
            object->m_insertedSinceProcess = false;
            object->m_deletedSinceProcess = false;
            object->m_inUnprocessedList = false;
            continue;
        }
        const bool inserted = object->m_insertedSinceProcess;
        const bool deleted = object->m_deletedSinceProcess;
        ObjectChange change;
        change.id = object->m_id;
        if (inserted && deleted) {
            // Inserted and deleted again (or the reverse) since the previous processing: nothing
            // an observer has seen changed.
            for (auto& bits : object->m_changed)
                bits &= ~ManagedObject::sinceProcess;
            object->m_insertedSinceProcess = false;
            object->m_deletedSinceProcess = false;
            object->m_inUnprocessedList = false;
            continue;
        } else if (deleted) {
            change.operation = ChangeOperation::Delete;
        } else if (inserted) {
            change.operation = ChangeOperation::Insert;
        } else {
            change.operation = ChangeOperation::Update;
        }
        for (std::size_t p = 0; p < object->m_changed.size(); ++p) {
            if (object->m_changed[p] & ManagedObject::sinceProcess) {
                if (change.operation != ChangeOperation::Delete)
                    change.keys << propertyName(object->entity(), p);
                object->m_changed[p] &= ~ManagedObject::sinceProcess;
            }
        }
        object->m_insertedSinceProcess = false;
        object->m_deletedSinceProcess = false;
        object->m_inUnprocessedList = false;
        // An update for which no property is marked tells an observer nothing and is dropped.
        if (change.operation != ChangeOperation::Update || !change.keys.isEmpty())
            changeset.changes.push_back(std::move(change));
    }
    m_unprocessedObjects.clear();
    // The flag and the list are cleared before the observers are called, so a handler may change
    // objects and have them processed again.
    m_processing = false;
    if (!changeset.isEmpty())
        notify(changeset);
}

// Tests at saving time, not at deletion, so the order of deletions does not matter: a folder whose
// rule denies deletion while it holds two items can go if both items are deleted in the same save.
// The first living destination found stops the save.
Expected<void> Context::checkDenyRules() {
    for (const ManagedObjectPtr& object : m_changedObjects) {
        if (!object->m_deleted || object->m_gone)
            continue;
        const auto& relationships = object->entity()->relationships();
        for (std::size_t r = 0; r < relationships.size(); ++r) {
            if (relationships[r]->deleteRule != DeleteRule::Deny)
                continue;
            std::vector<ObjectID> destinations;
            if (relationships[r]->toMany) {
                loadToMany(*object, static_cast<int>(r));
                destinations.assign(object->m_toMany[r].ids.begin(), object->m_toMany[r].ids.end());
            } else if (object->m_toOne[r]) {
                destinations.push_back(object->m_toOne[r]);
            }
            for (const ObjectID& id : destinations) {
                ManagedObjectPtr destination = objectWithID(id);
                if (!destination->m_deleted)
                    return fail(GraphError::make(GraphError::deleteDenied,
                                                 QStringLiteral("%1 cannot be deleted while its %2 holds %3")
                                                     .arg(object->m_id.debugDescription(),
                                                          relationships[r]->name, id.debugDescription())));
            }
        }
    }
    return {};
}

// Describes what a save is about to write. It has to be built before didSave() or a snapshot moves
// the sinceSave bits, because the keys are read from them. Without an observer for saves it stays
// empty, and a later notification reaches nobody.
Changeset Context::saveChangeset() const {
    Changeset changeset;
    changeset.event = ContextEvent::DidSave;
    const bool observed = std::any_of(m_observers.begin(), m_observers.end(),
                                      [](const Observer& o) { return o.event == ContextEvent::DidSave; });
    if (!observed)
        return changeset;
    for (const ManagedObjectPtr& object : m_changedObjects) {
        if (!object->hasChanges())
            continue;
        ObjectChange change;
        change.id = object->m_id;
        change.operation = object->isInserted() ? ChangeOperation::Insert
                           : object->m_deleted  ? ChangeOperation::Delete
                                                : ChangeOperation::Update;
        if (change.operation != ChangeOperation::Delete)
            for (std::size_t p = 0; p < object->m_changed.size(); ++p)
                if (object->m_changed[p] & ManagedObject::sinceSave)
                    change.keys << propertyName(object->entity(), p);
        changeset.changes.push_back(std::move(change));
    }
    return changeset;
}

// Repeats a child's changes on this context, on this context's queue while the child's is held. It
// works in three passes, new objects, changed properties, deletions, because links need both ends
// to exist, and delete rules should see the final links. The changes become pending here and reach
// the store when the outermost context saves.
void Context::mergeFromChild(Context& child) {
    // Inserted objects first, so that relationships between them resolve.
    for (const ManagedObjectPtr& c : child.m_changedObjects) {
        if (!c->m_inserted || c->m_deleted)
            continue;
        ManagedObjectPtr p = registeredObject(c->m_id);
        if (!p) {
            p = makeObject(c->m_id);
            registerObject(p);
        }
        prepareEmpty(*p, false);
        for (auto& toMany : p->m_toMany)
            toMany.loaded = true;
        // The values are copied straight in, without one undo action per attribute: undoing the
        // insertion removes the object as a whole.
        const auto& attributes = p->entity()->attributes();
        for (std::size_t i = 0; i < attributes.size(); ++i)
            if (!attributes[i]->transient)
                p->m_attributes[i] = c->attributeAt(static_cast<int>(i));
        p->m_deleted = false;
        p->m_gone = false;
        p->m_inserted = true;
        p->m_insertedSinceProcess = true;
        for (std::size_t i = 0; i < attributes.size(); ++i)
            if (c->m_changed[i] & ManagedObject::sinceSave)
                p->m_changed[i] |= ManagedObject::sinceSave | ManagedObject::sinceProcess;
        trackChanged(*p);
        trackUnprocessed(*p);
        if (wantsUndo())
            registerUndo([p](Context& context) { context.rawSetDeleted(*p, true, false); });
        scheduleProcessing();
    }
    // Changed properties, through the operations that keep the inverses.
    for (const ManagedObjectPtr& c : child.m_changedObjects) {
        if (c->m_deleted || c->m_fault || !c->hasChanges())
            continue;
        ManagedObjectPtr p = objectWithID(c->m_id);
        p->fire();
        const auto& attributes = p->entity()->attributes();
        const int attributeCount = static_cast<int>(attributes.size());
        // Values the parent already has are passed over, which spares needless updates and undo
        // steps. Nullness is compared besides the value, so that a change between null and a value
        // that compares equal to it is not lost.
        if (!c->m_inserted)
            for (int i = 0; i < attributeCount; ++i)
                if ((c->m_changed[i] & ManagedObject::sinceSave) && !attributes[i]->transient &&
                    !(p->attributeAt(i).isNull() == c->attributeAt(i).isNull() &&
                      p->attributeAt(i) == c->attributeAt(i)))
                    rawSetAttribute(*p, i, c->attributeAt(i));
        const auto& relationships = p->entity()->relationships();
        for (std::size_t r = 0; r < relationships.size(); ++r) {
            const bool changed = c->m_changed[attributeCount + r] & ManagedObject::sinceSave;
            // A to-one is merged and its inverse follows, so one-to-many sets need no merging of
            // their own. A many-to-many is merged from the side that owns the join table; doing
            // both sides would only repeat each link.
            if (!relationships[r]->toMany) {
                if (changed || (c->m_inserted && c->m_toOne[r]))
                    setToOne(*p, static_cast<int>(r), c->m_toOne[r]);
            } else if (relationships[r]->ownsJoinTable() && c->m_toMany[r].loaded) {
                const auto& toMany = c->m_toMany[r];
                if (c->m_inserted) {
                    for (const ObjectID& id : toMany.ids)
                        addToMany(*p, static_cast<int>(r), id);
                } else {
                    for (const ObjectID& id : toMany.removed)
                        removeToMany(*p, static_cast<int>(r), id);
                    for (const ObjectID& id : toMany.added)
                        addToMany(*p, static_cast<int>(r), id);
                }
            }
        }
    }
    for (const ManagedObjectPtr& c : child.m_changedObjects) {
        // An object both inserted and deleted in the child did not come here in the first pass, so
        // there is nothing to delete.
        if (!c->m_deleted || c->m_inserted || c->m_gone)
            continue;
        ManagedObjectPtr p = objectWithID(c->m_id);
        if (!p->m_deleted) {
            p->fire();
            rawSetDeleted(*p, true, true);
        }
    }
    // The delete rules run here too, so the parent is consistent before anyone reads it.
    processPendingChanges();
}

// Ends the pending state of everything on the changed list. A deleted object that had a row
// becomes gone, which tells later saves that no row is left; one that was never written just stops
// being new. Clearing the list also drops the strong pointers that kept the objects alive.
void Context::didSave() {
    for (const ManagedObjectPtr& object : m_changedObjects) {
        if (object->m_deleted) {
            if (!object->m_inserted)
                object->m_gone = true;
            object->m_inserted = false;
            object->m_pendingDelete = false;
        } else {
            object->m_inserted = false;
        }
        object->m_updated = false;
        for (auto& bits : object->m_changed)
            bits &= ~ManagedObject::sinceSave;
        for (auto& toMany : object->m_toMany) {
            toMany.added.clear();
            toMany.removed.clear();
        }
        object->m_inChangedList = false;
    }
    m_changedObjects.clear();
}

// Lists the rows and links a save has to write. Without an owner the rows point at the objects'
// own values, so the result must be used before any object changes. With a snapshot as owner the
// values are copied into it, and the result may be written later while the objects go on changing.
StoreChanges Context::storeChanges(SaveSnapshot* owner) {
    StoreChanges changes;
    // A snapshot's updated rows: where their values start in its lists (set once the lists are
    // complete and no longer move).
    std::vector<std::pair<std::size_t, std::size_t>> valuesAt;
    for (const ManagedObjectPtr& object : m_changedObjects) {
        if (object->m_gone)
            continue;
        if (object->m_deleted) {
            // An object inserted and deleted between two saves has no row, so nothing is written
            // for it.
            if (!object->m_inserted)
                changes.deleted.push_back(object->m_id);
            continue;
        }
        StoreChanges::Row row;
        row.id = object->m_id;
        object->materialize();
        row.attributes = &object->m_attributes;
        row.toOne = &object->m_toOne;
        const auto& relationships = object->entity()->relationships();
        const std::size_t attributeCount = object->entity()->attributes().size();
        if (object->m_inserted) {
            if (owner) {
                // The address is kept while more rows are added, so the snapshot's container for
                // whole rows has to leave its elements in place as it grows.
                row.attributes = &owner->m_attributes.emplace_back(object->m_attributes);
                row.toOne = &owner->m_toOne.emplace_back(object->m_toOne);
            }
            changes.inserted.push_back(std::move(row));
        } else if (object->m_updated) {
            int changedCount = 0;
            for (std::size_t i = 0; i < attributeCount; ++i)
                changedCount += (object->m_changed[i] & ManagedObject::sinceSave) != 0;
            row.changedAttributes.reserve(static_cast<std::size_t>(changedCount));
            for (std::size_t i = 0; i < attributeCount; ++i)
                if (object->m_changed[i] & ManagedObject::sinceSave)
                    row.changedAttributes.push_back(static_cast<int>(i));
            for (std::size_t r = 0; r < relationships.size(); ++r)
                if (!relationships[r]->toMany &&
                    (object->m_changed[attributeCount + r] & ManagedObject::sinceSave))
                    row.changedToOne.push_back(static_cast<int>(r));
            if (owner) {
                // An update writes only its changed columns, so a snapshot copies only their
                // values: it costs what changed, not whole rows.
                valuesAt.emplace_back(owner->m_changedValues.size(), owner->m_changedDestinations.size());
                for (int i : row.changedAttributes)
                    owner->m_changedValues.push_back(object->m_attributes[static_cast<std::size_t>(i)]);
                for (int r : row.changedToOne)
                    owner->m_changedDestinations.push_back(object->m_toOne[static_cast<std::size_t>(r)]);
                row.attributes = nullptr;
                row.toOne = nullptr;
            }
            changes.updated.push_back(std::move(row));
        }
        for (std::size_t r = 0; r < relationships.size(); ++r) {
            // The cheap tests first: most relationships are no many-to-many, and most updates
            // change none of them.
            if (!relationships[r]->isManyToMany())
                continue;
            const auto& toMany = object->m_toMany[r];
            if (!object->m_inserted && toMany.added.empty() && toMany.removed.empty())
                continue;
            // Both sides of a many-to-many know the link, but one alone writes it; otherwise each
            // link would be listed twice.
            if (!relationships[r]->ownsJoinTable())
                continue;
            if (object->m_inserted) {
                for (const ObjectID& id : toMany.ids)
                    changes.links.push_back({relationships[r], object->m_id.key(), id.key(), true});
                continue;
            }
            for (const ObjectID& id : toMany.removed)
                changes.links.push_back({relationships[r], object->m_id.key(), id.key(), false});
            for (const ObjectID& id : toMany.added)
                changes.links.push_back({relationships[r], object->m_id.key(), id.key(), true});
        }
    }
    if (owner)
        for (std::size_t k = 0; k < valuesAt.size(); ++k) {
            changes.updated[k].changedValues = owner->m_changedValues.data() + valuesAt[k].first;
            changes.updated[k].changedDestinations = owner->m_changedDestinations.data() + valuesAt[k].second;
        }
    return changes;
}

Expected<void> Context::save() {
    // The order of steps counts: settle an earlier snapshot, process so that cascades are known,
    // test the deny rules, let the objects react through willSave(), process again, and only then
    // write. If the store refuses, the function returns before didSave() and the changes stay
    // pending for another try.
    assert(isOnQueue());
    settleSnapshot();
    processPendingChanges();
    if (!hasChanges()) {
        // There may still be objects on the list that have nothing to write; this takes them off.
        didSave();
        return {};
    }
    if (auto denied = checkDenyRules(); !denied) {
        devlog::error(QStringLiteral("Save refused: %1").arg(denied.error().localizedDescription()));
        return denied;
    }
    {
        // Walks a copy, since willSave() may change further objects and so add to the list being
        // walked.
        const auto objects = m_changedObjects;
        for (const ManagedObjectPtr& object : objects)
            if (object->hasChanges())
                object->willSave();
    }
    // Run a second time for what willSave() changed, so that deletions made there have their rules
    // applied before the rows are listed.
    processPendingChanges();
    const Changeset changeset = saveChangeset();
    if (m_parent) {
        Context& parent = *m_parent;
        // Saving a child writes nothing to the store: it hands the changes to the parent, which
        // must be saved in turn.
        parent.performAndWait([&] { parent.mergeFromChild(*this); });
    } else {
        const StoreChanges changes = storeChanges(nullptr);
        if (auto saved = m_store->save(changes); !saved)
            return saved;
    }
    didSave();
    notify(changeset);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Saving through a snapshot

Expected<void> SaveSnapshot::write() {
    // Writes the changes once, on whichever thread asks first. The mutex is held during the write,
    // so a second caller waits and gets the same result instead of writing again. A failure is
    // remembered and not retried; finishSnapshot() makes the changes pending again for another
    // save.
    std::lock_guard lock(m_mutex);
    if (!m_written) {
        if (auto saved = m_store->save(m_changes); !saved)
            m_error = saved.error();
        m_written = true;
    }
    if (m_error)
        return fail(*m_error);
    return {};
}

bool SaveSnapshot::isWritten() const {
    std::lock_guard lock(m_mutex);
    // True after a failed attempt too: it says that the write is over, not that it succeeded. The
    // call waits while a write is going on.
    return m_written;
}

Expected<std::shared_ptr<SaveSnapshot>> Context::snapshotChanges() {
    // Prepares like save(), but copies the changes into a snapshot whose write() can run on
    // another thread, and marks them as in flight. finishSnapshot() must follow on this queue. A
    // null pointer as result means there was nothing to save.
    assert(isOnQueue());
    if (m_parent)
        return fail(
            GraphError::make(GraphError::saveFailed,
                             QStringLiteral("Only a context over the store saves through a snapshot")));
    settleSnapshot();
    processPendingChanges();
    if (!hasChanges()) {
        didSave();
        return std::shared_ptr<SaveSnapshot>();
    }
    if (auto denied = checkDenyRules(); !denied) {
        devlog::error(QStringLiteral("Save refused: %1").arg(denied.error().localizedDescription()));
        return fail(denied.error());
    }
    {
        const auto objects = m_changedObjects;
        for (const ManagedObjectPtr& object : objects)
            if (object->hasChanges())
                object->willSave();
    }
    processPendingChanges();
    auto snapshot = std::make_shared<SaveSnapshot>();
    snapshot->m_store = m_store;
    snapshot->m_changeset = saveChangeset();
    // Has to come before the bits are moved below, because storeChanges() picks the changed
    // columns by sinceSave.
    snapshot->m_changes = storeChanges(snapshot.get());
    // What the snapshot writes moves aside; later changes are tracked as usual.
    m_inFlightObjects.reserve(m_changedObjects.size());
    for (const ManagedObjectPtr& object : m_changedObjects) {
        if (object->m_gone || !object->hasChanges())
            continue;
        object->m_inFlight = true;
        object->m_insertedInFlight = object->m_inserted;
        object->m_deletedInFlight = object->m_deleted;
        // Moving the bit lets a later change to the same property show up as sinceSave beside
        // inFlight: an attribute set to 4 before the snapshot and to 5 afterwards has both bits,
        // and the 5 is still to be written when the snapshot is finished.
        for (auto& bits : object->m_changed)
            if (bits & ManagedObject::sinceSave)
                bits = (bits & ~ManagedObject::sinceSave) | ManagedObject::inFlight;
        // The in-flight sets are empty here (the last snapshot was settled above): swapping
        // moves the changes aside and leaves the change sets empty, with nothing to do for the
        // many relationships that did not change.
        const auto& relationships = object->entity()->relationships();
        for (std::size_t r = 0; r < std::min(relationships.size(), object->m_toMany.size()); ++r) {
            if (!relationships[r]->isManyToMany())
                continue; // only many-to-many relationships keep change sets
            auto& toMany = object->m_toMany[r];
            assert(toMany.addedInFlight.empty() && toMany.removedInFlight.empty());
            if (!toMany.added.empty())
                toMany.addedInFlight.swap(toMany.added);
            if (!toMany.removed.empty())
                toMany.removedInFlight.swap(toMany.removed);
        }
        m_inFlightObjects.push_back(object);
    }
    m_inFlight = snapshot;
    return snapshot;
}

// Brings an open snapshot to its end, writing it here if nobody has, or waiting for a write under
// way. Saving, taking the next snapshot and rolling back start with it, so at most one is in
// flight and changes reach the store in order.
void Context::settleSnapshot() {
    if (!m_inFlight)
        return;
    // A copy, because finishSnapshot() takes a reference and resets m_inFlight; passing the member
    // itself would leave it with an empty pointer.
    const auto snapshot = m_inFlight;
    (void)snapshot->write(); // its result is the snapshot's, read again when finishing
    finishSnapshot(snapshot);
}

// Takes the outcome of a snapshot back into the objects. A snapshot that is no longer the one in
// flight is ignored, so a caller may still report one that a save has settled meanwhile. If
// write() has not run yet, it runs here.
void Context::finishSnapshot(const std::shared_ptr<SaveSnapshot>& snapshot) {
    assert(isOnQueue());
    if (!snapshot || snapshot != m_inFlight)
        return;
    const bool written = snapshot->write().has_value();
    const auto objects = std::move(m_inFlightObjects);
    m_inFlightObjects.clear();
    m_inFlight.reset();
    for (const ManagedObjectPtr& object : objects) {
        object->m_inFlight = false;
        const bool inserted = std::exchange(object->m_insertedInFlight, false);
        const bool deleted = std::exchange(object->m_deletedInFlight, false);
        if (!written) {
            // Nothing was written: the changes of the snapshot are pending again, with the later
            // ones on top.
            for (auto& bits : object->m_changed)
                if (bits & ManagedObject::inFlight)
                    bits = (bits & ~ManagedObject::inFlight) | ManagedObject::sinceSave;
            for (auto& toMany : object->m_toMany) {
                // Joins the two periods into one net difference; a link added in one and removed
                // in the other drops out. With 1 and 2 added in flight, then 2 removed and 3 added
                // since, `added` becomes 1 and 3 and `removed` stays empty.
                std::unordered_set<ObjectID> added, removed;
                for (const ObjectID& id : toMany.addedInFlight)
                    if (!toMany.removed.contains(id))
                        added.insert(id);
                for (const ObjectID& id : toMany.added)
                    if (!toMany.removedInFlight.contains(id))
                        added.insert(id);
                for (const ObjectID& id : toMany.removedInFlight)
                    if (!toMany.added.contains(id))
                        removed.insert(id);
                for (const ObjectID& id : toMany.removed)
                    if (!toMany.addedInFlight.contains(id))
                        removed.insert(id);
                toMany.added = std::move(added);
                toMany.removed = std::move(removed);
                toMany.addedInFlight.clear();
                toMany.removedInFlight.clear();
            }
            if (!object->m_inserted && !object->m_deleted)
                object->m_updated = true;
            continue;
        }
        bool changedSince = false;
        // What is still marked sinceSave after this was changed while the snapshot was being
        // written and belongs to the next save.
        for (auto& bits : object->m_changed) {
            bits &= ~ManagedObject::inFlight;
            changedSince = changedSince || (bits & ManagedObject::sinceSave);
        }
        const auto& relationships = object->entity()->relationships();
        for (std::size_t r = 0; r < std::min(relationships.size(), object->m_toMany.size()); ++r) {
            if (!relationships[r]->isManyToMany())
                continue; // only many-to-many relationships keep change sets
            auto& toMany = object->m_toMany[r];
            toMany.addedInFlight.clear();
            toMany.removedInFlight.clear();
            changedSince = changedSince || !toMany.added.empty() || !toMany.removed.empty();
        }
        if (deleted && object->m_deleted) {
            object->m_gone = true;
            object->m_inserted = false;
            object->m_updated = false;
            object->m_pendingDelete = false;
        } else if (deleted) {
            // Brought back while its row was being deleted: a new row again, with every value.
            object->m_inserted = true;
            object->m_updated = false;
            for (auto& bits : object->m_changed)
                bits |= ManagedObject::sinceSave;
            for (auto& toMany : object->m_toMany)
                toMany.loaded = true;
        } else {
            // The row exists now. If the object was deleted meanwhile, clearing this flag is what
            // makes the next save delete that row rather than skip an object that was never
            // written.
            if (inserted)
                object->m_inserted = false;
            // Worked out anew from what is left: noteChange() did not mark a change made while the
            // object still counted as new, and an older mark may stand for values just written.
            object->m_updated = changedSince && !object->m_inserted;
        }
    }
    // Whatever has nothing left to write leaves the list of changed objects.
    std::erase_if(m_changedObjects, [](const ManagedObjectPtr& object) {
        if (object->m_inFlight || (!object->m_gone && object->hasChanges()))
            return false;
        object->m_inChangedList = false;
        if (object->m_deleted)
            object->m_inserted = false;
        return true;
    });
    // Observers hear of the save only if it succeeded, and get the changeset built when the
    // snapshot was taken, without later changes.
    if (written)
        notify(snapshot->m_changeset);
}

// Drops the unsaved changes and the undo history. A snapshot in flight is settled first: if it was
// written, its changes stay and only later ones go; if it failed, they are pending again and go
// too.
void Context::rollback() {
    assert(isOnQueue());
    settleSnapshot();
    ++m_changeCount;
    const auto objects = std::move(m_changedObjects);
    m_changedObjects.clear();
    for (const ManagedObjectPtr& object : objects) {
        object->m_inChangedList = false;
        object->m_pendingDelete = false;
        // A new object has no row to return to. It is marked deleted and gone for those who still
        // hold it, and taken out of the registry so that its ID no longer finds it.
        if (object->m_inserted) {
            object->m_deleted = true;
            object->m_gone = true;
            object->m_inserted = false;
            m_registry.erase(object->m_id);
            continue;
        }
        if (object->m_gone)
            continue;
        // These flags must be cleared before the refresh, which passes over deleted objects. After
        // it the object is a fault and reads its values afresh from the parent or store.
        object->m_deleted = false;
        object->m_updated = false;
        refreshObject(object, false);
    }
    for (const ManagedObjectPtr& object : m_unprocessedObjects) {
        object->m_inUnprocessedList = false;
        object->m_insertedSinceProcess = false;
        object->m_deletedSinceProcess = false;
    }
    // Nothing is reported to observers for the dropped changes, and deletions still queued must
    // not apply their rules.
    m_unprocessedObjects.clear();
    m_pendingDeletes.clear();
    // The recorded actions would put back values from a state that no longer exists.
    if (m_undoManager)
        m_undoManager->removeAllActions();
}

// ---------------------------------------------------------------------------------------------
// Observers

int Context::addObserver(ContextEvent event, ChangesetHandler handler) {
    // Tokens count up and are not used again, so removing an observer twice cannot hit a later
    // one.
    const int token = m_nextToken++;
    m_observers.push_back({token, event, std::move(handler)});
    return token;
}

void Context::removeObserver(int token) {
    std::erase_if(m_observers, [token](const Observer& o) { return o.token == token; });
}

void Context::notify(const Changeset& changeset) {
    // Calls the handlers from a copy, since a handler may add or remove observers. One added
    // during the round is first called in the next, and one removed during it may still be called
    // in this one.
    const auto observers = m_observers;
    for (const Observer& observer : observers)
        if (observer.event == changeset.event)
            observer.handler(changeset);
}

} // namespace nl::graph
