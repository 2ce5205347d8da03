#include "model/RenderFileRemoval.h"

#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "model/RenderEngine.h"

#include <any>
#include <vector>

namespace nl::RenderFileRemoval {

namespace {

using graph::ContextPtr;

const QString pendingKey = QStringLiteral("pendingRenderFileRemovals");

struct Pending {
    std::vector<std::shared_ptr<MOVersion>> versions;
};

void runAfterSave(const ContextPtr& context);

// The context's list, made with its save observer on first use. On the context's queue.
std::shared_ptr<Pending> pendingList(const ContextPtr& context) {
    const std::any stored = context->userInfo(pendingKey);
    if (const auto* list = std::any_cast<std::shared_ptr<Pending>>(&stored))
        return *list;
    auto list = std::make_shared<Pending>();
    std::weak_ptr<graph::Context> weak = context;
    context->addObserver(graph::ContextEvent::DidSave, [weak](const graph::Changeset&) {
        if (auto saved = weak.lock())
            runAfterSave(saved);
    });
    context->setUserInfo(pendingKey, list);
    return list;
}

void removeNow(const ContextPtr& context, const std::shared_ptr<MOVersion>& version) {
    auto document = Context::document(context);
    auto engine = document ? document->renderEngine() : nullptr;
    if (engine)
        engine->remove(version);
}

// After a save of the context: versions still deleted lose their files (a root's save wrote the
// deletion) or go to the parent (a child's save handed the deletion on).
void runAfterSave(const ContextPtr& context) {
    auto list = pendingList(context);
    auto versions = std::move(list->versions);
    list->versions.clear();
    for (const auto& version : versions) {
        if (!version->isDeleted())
            continue; // brought back before the save: its files stay
        const ContextPtr parent = context->parent();
        if (!parent) {
            removeNow(context, version);
            continue;
        }
        // A child waits only for its parent, never the other way round.
        parent->performAndWait([&] {
            const auto inParent =
                std::dynamic_pointer_cast<MOVersion>(parent->registeredObject(version->objectID()));
            if (inParent) {
                if (inParent->isDeleted())
                    pendingList(parent)->versions.push_back(inParent);
            } else if (!parent->existingObjectWithID(version->objectID())) {
                removeNow(context, version); // the parent saved the deletion already
            }
        });
    }
}

} // namespace

void removeAfterSave(const std::shared_ptr<MOVersion>& version) {
    if (!version)
        return;
    auto context = version->managedObjectContext();
    if (!context)
        return;
    context->performAndWait([&] { pendingList(context)->versions.push_back(version); });
}

} // namespace nl::RenderFileRemoval
