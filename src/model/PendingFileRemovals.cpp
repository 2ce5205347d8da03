#include "model/PendingFileRemovals.h"

#include "foundation/system/NativeNames.h"
#include "foundation/system/PosixError.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "model/VersionRenderer.h"
#include "platform/DeveloperLog.h"
#include "platform/FileCoordinator.h"
#include "platform/UndoManager.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>
#include <utility>

#include <QFile>

namespace nl {

namespace {

const QString listKey = QStringLiteral("pendingFileRemovals");

PendingFileRemovals::Remover& remover() {
    static PendingFileRemovals::Remover instance;
    return instance;
}

Expected<void> removeItem(const QString& path) {
    if (const auto& custom = remover())
        return custom(path);
    std::error_code error;
    std::filesystem::remove_all(nativePath(path), error);
    if (error)
        return fail(fileError(cocoaWriteCode(error.value()),
                              QStringLiteral("“%1” couldn’t be removed.").arg(path), error.value()));
    return {};
}

// A removal that is not a path of the package, run on the root's queue.
using Action = std::function<void(const graph::ContextPtr& root)>;

struct Entry {
    std::vector<QUrl> urls;
    std::vector<Action> actions;
    PendingFileRemovals::FailureHandler failed;
    std::vector<std::weak_ptr<int>> holds;
    bool renderFiles = false; // the render engine's removal is among the actions

    bool held() {
        std::erase_if(holds, [](const std::weak_ptr<int>& hold) { return hold.expired(); });
        return !holds.empty();
    }
};

// The list of one root context; used only on that context's queue.
struct List {
    std::map<graph::ObjectID, Entry> entries;
};

// A registered object's deletion was processed where undo is recorded: an undo step that does
// nothing but own a token joins the group that holds the deletion (or, while undoing or redoing,
// its inverse), and the object's items stay while that step can still run.
void holdDeletions(const graph::ContextPtr& root, List& list, const graph::Changeset& changeset) {
    auto undo = root->undoManager();
    if (!undo || !undo->isUndoRegistrationEnabled())
        return;
    for (const graph::ObjectChange& change : changeset.changes) {
        if (change.operation != graph::ChangeOperation::Delete)
            continue;
        auto found = list.entries.find(change.id);
        if (found == list.entries.end())
            continue;
        auto token = std::make_shared<int>(0);
        undo->registerUndo(token.get(), [token] {});
        found->second.holds.push_back(token);
    }
}

graph::ContextPtr rootOf(graph::ContextPtr context) {
    while (context && context->parent())
        context = context->parent();
    return context;
}

// On the root's queue.
std::shared_ptr<List> listOf(const graph::ContextPtr& root, bool create) {
    const std::any stored = root->userInfo(listKey);
    if (const auto* list = std::any_cast<std::shared_ptr<List>>(&stored))
        return *list;
    if (!create)
        return nullptr;
    auto list = std::make_shared<List>();
    root->setUserInfo(listKey, list);
    std::weak_ptr<graph::Context> weakRoot = root;
    std::weak_ptr<List> weakList = list;
    root->addObserver(graph::ContextEvent::ObjectsDidChange,
                      [weakRoot, weakList](const graph::Changeset& changeset) {
                          auto context = weakRoot.lock();
                          auto held = weakList.lock();
                          if (context && held)
                              holdDeletions(context, *held, changeset);
                      });
    root->addObserver(graph::ContextEvent::DidSave, [weakRoot](const graph::Changeset&) {
        if (auto context = weakRoot.lock())
            PendingFileRemovals::removeSavedDeletions(context);
    });
    return list;
}

// Whether the object is alive in the root. Anything but a clear "not found" counts as alive: a
// store that cannot be read must not cost the user files.
bool exists(const graph::ContextPtr& root, const graph::ObjectID& id) {
    auto object = root->existingObjectWithID(id);
    if (object)
        return true;
    return !(object.error().domain() == graph::GraphError::domain &&
             object.error().code() == graph::GraphError::objectNotFound);
}

// On the root's queue.
void removeItems(const graph::ContextPtr& root, const Entry& entry) {
    for (const Action& action : entry.actions)
        action(root);
    const QString package = contextops::libraryURL(root).toLocalFile();
    const QString canonicalPackage = canonicalPath(package);
    const QString inside = canonicalPackage.endsWith(u'/') ? canonicalPackage : canonicalPackage + u'/';
    auto document = contextops::document(root);
    for (const QUrl& url : entry.urls) {
        const QString path = url.toLocalFile();
        // Only items below the package, never the package itself.
        if (!url.isLocalFile() || package.isEmpty() || !canonicalPath(path).startsWith(inside)) {
            devlog::error(
                QStringLiteral("Refusing to remove '%1': it is not an item inside the library package")
                    .arg(url.toString()));
            continue;
        }
        Expected<void> removed;
        auto remove = [&](const QUrl& coordinated) { removed = removeItem(coordinated.toLocalFile()); };
        if (document) {
            if (auto coordinated = document->coordinateWritingItemAtURL(url, 0, remove); !coordinated)
                removed = coordinated;
        } else {
            FileCoordinator::coordinate({{path, FileCoordinator::Access::Write}}, [&] { remove(url); });
        }
        if (removed)
            continue;
        if (entry.failed)
            entry.failed(url, removed.error());
        else
            devlog::error(QStringLiteral("Error while removing '%1': %2")
                              .arg(url.toString(), removed.error().localizedDescription()));
    }
}

} // namespace

void PendingFileRemovals::removeWhenDeletionIsSaved(const graph::ContextPtr& context,
                                                    const graph::ObjectID& id, const std::vector<QUrl>& urls,
                                                    FailureHandler failed) {
    if (!context || !id)
        return;
    const graph::ContextPtr root = rootOf(context);
    root->performAndWait([&] {
        Entry& entry = listOf(root, true)->entries[id];
        for (const QUrl& url : urls)
            if (std::find(entry.urls.begin(), entry.urls.end(), url) == entry.urls.end())
                entry.urls.push_back(url);
        if (!entry.failed)
            entry.failed = std::move(failed);
    });
}

namespace {

// Adds the render files' removal to the entry of the object, once however often a deletion of
// it (undone and made again) registers it; on any thread.
void removeRenderFilesOnce(const graph::ContextPtr& context, const graph::ObjectID& id, Action action) {
    const graph::ContextPtr root = rootOf(context);
    root->performAndWait([&] {
        Entry& entry = listOf(root, true)->entries[id];
        if (std::exchange(entry.renderFiles, true))
            return;
        entry.actions.push_back(std::move(action));
    });
}

} // namespace

void PendingFileRemovals::removeRenderFilesWhenDeletionIsSaved(const std::shared_ptr<MOVersion>& version) {
    if (!version)
        return;
    const graph::ContextPtr context = version->managedObjectContext();
    if (!context)
        return;
    const graph::ObjectID id = version->objectID();
    // Read now: an object whose insertion an undo takes back answers no UUID afterwards.
    QString uuid;
    context->performAndWait([&] { uuid = version->uuid(); });
    const graph::ContextPtr root = rootOf(context);
    // The engine is handed the root's object of the version, filled now, so that it can still
    // read the version after the deletion reached the store. A version inserted in a child that
    // has not been saved exists only there; it is handed to the engine on that context's queue.
    std::shared_ptr<MOVersion> inRoot;
    if (root == context) {
        inRoot = version;
    } else {
        root->performAndWait([&] {
            if (auto registered = std::dynamic_pointer_cast<MOVersion>(root->registeredObject(id))) {
                (void)registered->uuid(); // fills a fault
                inRoot = std::move(registered);
            } else if (auto existing = root->existingObjectWithID(id)) {
                inRoot = std::dynamic_pointer_cast<MOVersion>(*existing);
            }
        });
    }
    std::weak_ptr<graph::Context> owner = context;
    removeRenderFilesOnce(context, id, [inRoot, version, owner, uuid](const graph::ContextPtr& root) {
        auto document = contextops::document(root);
        auto engine = document ? document->renderEngine() : nullptr;
        if (!engine)
            return;
        if (inRoot) {
            engine->removeRenderFolder(inRoot, uuid);
        } else if (auto child = owner.lock()) {
            // A parent never waits for its child: the child's queue runs it later.
            child->perform([engine, version, uuid] { engine->removeRenderFolder(version, uuid); });
        } else {
            engine->removeRenderFolder(version, uuid); // its context is gone; nothing else can touch it
        }
    });
}

void PendingFileRemovals::removeSavedDeletions(const graph::ContextPtr& context) {
    if (!context)
        return;
    const graph::ContextPtr root = rootOf(context);
    root->performAndWait([&] {
        auto list = listOf(root, false);
        if (!list)
            return;
        std::vector<Entry> due;
        for (auto it = list->entries.begin(); it != list->entries.end();) {
            if (it->second.held() || exists(root, it->first)) {
                ++it;
                continue;
            }
            due.push_back(std::move(it->second));
            it = list->entries.erase(it);
        }
        for (const Entry& entry : due)
            removeItems(root, entry);
    });
}

void PendingFileRemovals::flush(const graph::ContextPtr& context) {
    if (!context)
        return;
    const graph::ContextPtr root = rootOf(context);
    root->performAndWait([&] {
        auto list = listOf(root, false);
        if (!list)
            return;
        auto entries = std::move(list->entries);
        list->entries.clear();
        for (const auto& [id, entry] : entries)
            if (!exists(root, id))
                removeItems(root, entry);
    });
}

std::size_t PendingFileRemovals::count(const graph::ContextPtr& context) {
    if (!context)
        return 0;
    const graph::ContextPtr root = rootOf(context);
    std::size_t result = 0;
    root->performAndWait([&] {
        if (auto list = listOf(root, false))
            result = list->entries.size();
    });
    return result;
}

void PendingFileRemovals::setRemover(Remover custom) {
    remover() = std::move(custom);
}

} // namespace nl
