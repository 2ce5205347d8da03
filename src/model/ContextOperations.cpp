/*
 * Offers fetches, counts, insertions and copies of graph objects as free functions over a context.
 * The format overloads only parse their text into a predicate; the predicate overloads do the work
 * on the context's queue and log failures. document(), setDocument() and libraryDocument() share
 * one user info entry of the context. The copy functions at the end do not enter the queue
 * themselves, and the deep ones pass a CloneCache through their recursion.
 */
#include "model/ContextOperations.h"

#include "foundation/containers/NLFWeakObjectContainer.h"
#include "platform/DeveloperLog.h"
#include "platform/FileCoordinator.h"

#include <QDir>
#include <QFileInfo>

namespace nl::contextops {

namespace {

const QString documentKey = QStringLiteral("document");
using DocumentLink = NLFWeakObjectContainer<LibraryOwner>;

// Fetches pass true for subentities and counts pass false. For MOVersion a fetch therefore also
// returns MOStackVersion objects, which the count leaves out, so the two numbers need not agree.
graph::FetchRequest request(const QString& entityName, const graph::PredicatePtr& predicate,
                            bool subentities) {
    auto r = graph::FetchRequest::forEntity(entityName, subentities);
    r.predicate = predicate;
    return r;
}

} // namespace

std::shared_ptr<LibraryOwner> document(const ContextPtr& context) {
    std::shared_ptr<LibraryOwner> result;
    context->performAndWait([&] {
        // The any is kept in a local because box points into it. The pointer form of any_cast
        // gives null for an empty or differently typed entry, so a context without a link answers
        // null instead of throwing.
        const std::any link = context->userInfo(documentKey);
        if (const auto* box = std::any_cast<DocumentLink>(&link))
            result = box->weakObject();
    });
    return result;
}

void setDocument(const ContextPtr& context, const std::shared_ptr<LibraryOwner>& document) {
    context->performAndWait(
        [&] { context->setUserInfo(documentKey, document ? std::any(DocumentLink(document)) : std::any()); });
}

ContextPtr contextFromManagedObjects(const std::vector<ManagedObjectPtr>& objects) {
    // The first non-null entry decides. That the other objects belong to the same context is
    // assumed, not checked.
    for (const auto& object : objects)
        if (object)
            return object->managedObjectContext();
    return nullptr;
}

ManagedObjectPtr newObject(const ContextPtr& context, const QString& entityName) {
    ManagedObjectPtr object;
    context->performAndWait([&] { object = context->insertNewObject(entityName); });
    return object;
}

ContextPtr privateManagedObjectContext(const ContextPtr& context) {
    ContextPtr child = context->newPrivateChild();
    if (auto linked = document(context))
        setDocument(child, linked);
    return child;
}

QUrl persistentStoreURL(const ContextPtr& context) {
    return QUrl::fromLocalFile(context->store()->path());
}

QUrl libraryURL(const ContextPtr& context) {
    // Each path() below just cuts off the last component, so the path is cleaned of ".." and
    // doubled slashes first: /a/Lib/StoreContent/persistentStore becomes /a/Lib/StoreContent, then
    // /a/Lib.
    const QString store = QDir::cleanPath(QFileInfo(context->store()->path()).absoluteFilePath());
    return QUrl::fromLocalFile(QFileInfo(QFileInfo(store).path()).path());
}

bool isManagedURL(const ContextPtr& context, const QUrl& url) {
    if (!url.isLocalFile())
        return false;
    return pathContains(libraryURL(context).toLocalFile(), url.toLocalFile());
}

std::vector<ManagedObjectPtr> fetchObjectsForEntityName(const ContextPtr& context, const QString& entityName,
                                                        const graph::PredicatePtr& predicate) {
    std::vector<ManagedObjectPtr> result;
    context->performAndWait([&] {
        auto found = context->fetch(request(entityName, predicate, true));
        // The return in this branch leaves only the lambda, with result still empty. To the caller
        // a failed fetch looks like one without matches; only the log tells them apart.
        if (!found) {
            devlog::error(QStringLiteral("Fetch of %1 failed: %2")
                              .arg(entityName, found.error().localizedDescription()));
            return;
        }
        result = std::move(*found);
    });
    return result;
}

std::vector<ManagedObjectPtr> fetchObjectsForEntityName(const ContextPtr& context, const QString& entityName,
                                                        const QString& format,
                                                        const QVariantList& arguments) {
    graph::PredicatePtr predicate;
    // An empty format means no predicate and fetches the whole entity. A format that does not
    // parse must return before the fetch, because going on with a null predicate would do the
    // same.
    if (!format.isEmpty()) {
        auto parsed = graph::Predicate::parse(format, arguments);
        if (!parsed) {
            devlog::error(QStringLiteral("Fetch of %1 failed: %2")
                              .arg(entityName, parsed.error().localizedDescription()));
            return {};
        }
        predicate = *parsed;
    }
    return fetchObjectsForEntityName(context, entityName, predicate);
}

std::uint64_t countObjectsForEntityName(const ContextPtr& context, const QString& entityName,
                                        const graph::PredicatePtr& predicate) {
    std::uint64_t n = 0;
    // Through the context's queue like every fetch: on that queue already it runs at once.
    context->performAndWait([&] {
        auto counted = context->count(request(entityName, predicate, false));
        if (!counted) {
            devlog::error(QStringLiteral("Count of %1 failed: %2")
                              .arg(entityName, counted.error().localizedDescription()));
            return;
        }
        n = static_cast<std::uint64_t>(*counted);
    });
    return n;
}

std::uint64_t countObjectsForEntityName(const ContextPtr& context, const QString& entityName,
                                        const QString& format, const QVariantList& arguments) {
    graph::PredicatePtr predicate;
    if (!format.isEmpty()) {
        auto parsed = graph::Predicate::parse(format, arguments);
        if (!parsed) {
            devlog::error(QStringLiteral("Count of %1 failed: %2")
                              .arg(entityName, parsed.error().localizedDescription()));
            return 0;
        }
        predicate = *parsed;
    }
    return countObjectsForEntityName(context, entityName, predicate);
}

namespace {

// Both flushes matter. The first lets earlier changes register their undo while registration is
// still on; the second processes the block's own changes before registration returns, or they
// would become undoable. Both callers run this on the context's queue.
void runWithoutUndo(const ContextPtr& context, const std::function<void()>& block) {
    const auto& undoManager = context->undoManager();
    context->processPendingChanges();
    if (undoManager)
        undoManager->disableUndoRegistration();
    block();
    context->processPendingChanges();
    if (undoManager)
        undoManager->enableUndoRegistration();
}

} // namespace

void disableUndoRegistrationUsingBlock(const ContextPtr& context, std::function<void()> block) {
    // The lambda owns the context pointer and the block because it may run after this function has
    // returned. Whatever the block refers to has to live that long too.
    context->perform([context, block = std::move(block)] { runWithoutUndo(context, block); });
}

void disableUndoRegistrationUsingBlockAndWait(const ContextPtr& context, const std::function<void()>& block) {
    context->performAndWait([&] { runWithoutUndo(context, block); });
}

} // namespace nl::contextops

namespace nl::objectops {

std::shared_ptr<LibraryOwner> libraryDocument(const graph::ManagedObject& object) {
    auto context = object.managedObjectContext();
    return context ? contextops::document(context) : nullptr;
}

bool wasDeleted(const graph::ManagedObject& object) {
    auto context = object.managedObjectContext();
    // An object without a context can no longer be looked up, so it counts as deleted.
    if (!context)
        return true;
    bool deleted = false;
    context->performAndWait(
        [&] { deleted = object.isDeleted() || !context->existingObjectWithID(object.objectID()); });
    return deleted;
}

namespace {

// The source's values overwrite what the insertion set, so the copy carries the source's uuid and
// dates too. The caller must already be on the context's queue.
ManagedObjectPtr copyAttributes(const ManagedObjectPtr& object, const ContextPtr& context) {
    ManagedObjectPtr copy = context->insertNewObject(object->entity()->name());
    if (!copy)
        return nullptr;
    const auto& attributes = object->entity()->attributes();
    for (std::size_t i = 0; i < attributes.size(); ++i)
        copy->setValue(static_cast<int>(i), object->value(static_cast<int>(i)));
    return copy;
}

} // namespace

ManagedObjectPtr shallowCloneAttributes(const ManagedObjectPtr& object) {
    return copyAttributes(object, object->managedObjectContext());
}

ManagedObjectPtr shallowClone(const ManagedObjectPtr& object) {
    ManagedObjectPtr copy = copyAttributes(object, object->managedObjectContext());
    if (!copy)
        return nullptr;
    for (const graph::RelationshipDescription* r : object->entity()->relationships()) {
        if (r->toMany) {
            for (const auto& related : object->objects(r->name))
                copy->addObject(r->name, related);
        } else {
            copy->setObject(r->name, object->object(r->name));
        }
    }
    return copy;
}

ManagedObjectPtr clone(const ManagedObjectPtr& object) {
    return cloneInContext(object, object->managedObjectContext());
}

ManagedObjectPtr cloneInContext(const ManagedObjectPtr& object, const ContextPtr& context,
                                const QStringList& excludedEntities) {
    // This cache lasts for one call: cloning two objects that share a related one gives two copies
    // of it. Passing the same cache to both calls gives one.
    CloneCache cache;
    return cloneInContext(object, context, cache, excludedEntities);
}

ManagedObjectPtr cloneInContext(const ManagedObjectPtr& object, const ContextPtr& context, CloneCache& cache,
                                const QStringList& excludedEntities) {
    const QString entityName = object->entity()->name();
    // The name has to match exactly, so excluding MOVersion does not exclude MOStackVersion. The
    // test precedes the cache lookup, so a copy already in the caller's cache is not returned for
    // an excluded entity.
    if (excludedEntities.contains(entityName))
        return nullptr;
    if (auto it = cache.find(object->objectID()); it != cache.end())
        return it->second;
    ManagedObjectPtr copy = context->insertNewObject(entityName);
    if (!copy)
        return nullptr;
    cache.emplace(object->objectID(), copy); // before following relationships: cycles end here
    const graph::EntityDescription* target = copy->entity();
    // Values are read by name and stored at the target's index, so the two contexts' models may
    // order their attributes differently.
    for (const graph::AttributeDescription* a : target->attributes())
        copy->setValue(a->index, object->value(a->name));
    // When an album is cloned, its stacks are copied next; each stack's "album" leads back to the
    // source album, finds its copy in the cache and ends the recursion there.
    for (const graph::RelationshipDescription* r : target->relationships()) {
        if (r->toMany) {
            for (const auto& related : object->objects(r->name))
                if (auto relatedCopy = cloneInContext(related, context, cache, excludedEntities))
                    copy->addObject(r->name, relatedCopy);
        } else if (auto related = object->object(r->name)) {
            copy->setObject(r->name, cloneInContext(related, context, cache, excludedEntities));
        }
    }
    return copy;
}

} // namespace nl::objectops
