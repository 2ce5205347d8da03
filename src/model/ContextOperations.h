#pragma once

// What every model operation needs of its context, as free functions over the graph's classes:
// the owning document (a weak link kept in the context's user info under "document"), object
// creation by class, private child contexts, the package paths, fetches and counts that give
// plain sets, and blocks that change the model with undo registration off. Objects gain
// libraryDocument, wasDeleted and the copies.
//
// Fetches include sub-entities; counts cover exactly the named entity. Fetches and counts run
// inside performAndWait on the context's queue, so any thread may call them. A failing fetch or
// count (unknown entity, bad predicate, unreadable store) writes one log line and gives an
// empty set or 0.

#include "model/LibraryOwner.h"
#include "platform/graph/Context.h"
#include "platform/graph/Predicate.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <QStringList>
#include <QUrl>

namespace nl::contextops {

using graph::ContextPtr;
using graph::ManagedObjectPtr;

std::shared_ptr<LibraryOwner> document(const ContextPtr& context);
// Null removes the link.
void setDocument(const ContextPtr& context, const std::shared_ptr<LibraryOwner>& document);
// The context of any one object; null for none.
ContextPtr contextFromManagedObjects(const std::vector<ManagedObjectPtr>& objects);

ManagedObjectPtr newObject(const ContextPtr& context, const QString& entityName);
template <typename T>
std::shared_ptr<T> newObject(const ContextPtr& context) {
    return std::dynamic_pointer_cast<T>(newObject(context, T::entityName()));
}

// A private-queue child without undo manager carrying the receiver's document link.
ContextPtr privateManagedObjectContext(const ContextPtr& context);

QUrl persistentStoreURL(const ContextPtr& context);
// The package: the store is "StoreContent/persistentStore" inside it.
QUrl libraryURL(const ContextPtr& context);
// Whether the URL lies in the package, by whole components of canonical paths.
bool isManagedURL(const ContextPtr& context, const QUrl& url);

std::vector<ManagedObjectPtr> fetchObjectsForEntityName(const ContextPtr& context, const QString& entityName,
                                                        const graph::PredicatePtr& predicate = {});
std::vector<ManagedObjectPtr> fetchObjectsForEntityName(const ContextPtr& context, const QString& entityName,
                                                        const QString& format, const QVariantList& arguments);
template <typename T>
std::vector<std::shared_ptr<T>> fetchObjectsForEntity(const ContextPtr& context,
                                                      const graph::PredicatePtr& predicate = {}) {
    std::vector<std::shared_ptr<T>> result;
    for (auto& object : fetchObjectsForEntityName(context, T::entityName(), predicate))
        result.push_back(std::dynamic_pointer_cast<T>(object));
    return result;
}
template <typename T>
std::vector<std::shared_ptr<T>> fetchObjectsForEntity(const ContextPtr& context, const QString& format,
                                                      const QVariantList& arguments = {}) {
    std::vector<std::shared_ptr<T>> result;
    for (auto& object : fetchObjectsForEntityName(context, T::entityName(), format, arguments))
        result.push_back(std::dynamic_pointer_cast<T>(object));
    return result;
}

std::uint64_t countObjectsForEntityName(const ContextPtr& context, const QString& entityName,
                                        const graph::PredicatePtr& predicate = {});
std::uint64_t countObjectsForEntityName(const ContextPtr& context, const QString& entityName,
                                        const QString& format, const QVariantList& arguments);
template <typename T>
std::uint64_t countObjectsForEntity(const ContextPtr& context, const graph::PredicatePtr& predicate = {}) {
    return countObjectsForEntityName(context, T::entityName(), predicate);
}

// Runs the block on the context's queue between two processings of pending changes, with undo
// registration off: later (the first) or at once, waiting (the second).
void disableUndoRegistrationUsingBlock(const ContextPtr& context, std::function<void()> block);
void disableUndoRegistrationUsingBlockAndWait(const ContextPtr& context, const std::function<void()>& block);

} // namespace nl::contextops

namespace nl::objectops {

using graph::ContextPtr;
using graph::ManagedObjectPtr;
using graph::ObjectID;

std::shared_ptr<LibraryOwner> libraryDocument(const graph::ManagedObject& object);
// Deleted in its context, or no longer found by its ID there (deleted elsewhere and saved).
bool wasDeleted(const graph::ManagedObject& object);

// Copies in the object's own context. The insertion hook runs first, then every copied value
// replaces what it set. shallowClone refers to the same related objects; a to-many relationship
// whose inverse is to-one (a folder's children, an album's stacks) thereby moves to the copy.
ManagedObjectPtr shallowCloneAttributes(const ManagedObjectPtr& object);
ManagedObjectPtr shallowClone(const ManagedObjectPtr& object);

// Deep copies: every object reachable through relationships, once per cache, except objects of
// the excluded entities (an excluded object answers null and stays out of the copy's
// relationships). The copy goes into `context`; the caller is on the queues of both contexts.
// The model has no ordered relationships, so copies keep no order.
using CloneCache = std::unordered_map<ObjectID, ManagedObjectPtr>;
ManagedObjectPtr clone(const ManagedObjectPtr& object);
ManagedObjectPtr cloneInContext(const ManagedObjectPtr& object, const ContextPtr& context,
                                const QStringList& excludedEntities = {});
ManagedObjectPtr cloneInContext(const ManagedObjectPtr& object, const ContextPtr& context, CloneCache& cache,
                                const QStringList& excludedEntities);

} // namespace nl::objectops
