// The document's side of the Will/Did protocol: views post a request, the document does the
// model and render work and posts the announcement every view observes.

#include "document/LibraryDocument.h"
#include "model/ContextOperations.h"
#include "renderoptions/RenderSteps.h"

#include <cmath>

#include <QDateTime>

namespace nl::document {

void LibraryDocument::willSelectVersions(const events::WillSelectVersions& event) {
    if (!managedObjectContext())
        return;
    VersionSet versions;
    for (const auto& version : lookUpVersions(shared_from_this(), event.versionUUIDs))
        if (!objectops::wasDeleted(*version))
            versions.insert(version);
    setCheckedSelectedVersions(versions); // not checked again until the library changes
    auto document = self();
    for (const auto& version : versions)
        readImage(version);
    // Behind every WillReadImage of this selection and the work already queued on
    // the main context.
    managedObjectContext()->perform([document, versions] {
        dispatch::Queue::main()->async(
            [document, versions] { document->post(events::DidSelectVersions{versionUUIDs(versions)}, document.get()); });
    });
}

void LibraryDocument::readImage(const std::shared_ptr<MOVersion>& version) {
    auto document = self();
    m_hasActiveTasks = true;
    updateStopTasksToolbarItem();
    post(events::WillReadImage{version->uuid()}, this);
    // The completion keeps the document and the version until it has run.
    m_renderEngine->image(version, [document, version](const Expected<std::shared_ptr<MOImage>>& image) {
        if (image && *image)
            document->imageDidLoad(version, *image);
        document->imageRequestEnded();
        document->post(events::DidReadImage{version ? version->uuid() : QString()}, document.get());
    });
}

void LibraryDocument::imageRequestEnded() {
    // The progress alone counts renders that were reset or changed and then not asked for again
    // as unfinished for good: only a renderer at work keeps the document busy.
    m_hasActiveTasks = std::abs(m_renderEngine->fractionCompleted()) != 1.0 && m_renderEngine->isRendering();
    updateStopTasksToolbarItem();
}

void LibraryDocument::imageDidLoad(const std::shared_ptr<MOVersion>& version,
                                   const std::shared_ptr<MOImage>& image) {
    auto context = managedObjectContext();
    if (!context || objectops::wasDeleted(*version))
        return;
    // What the system learns by itself is no command of the user's: with one undo level, an
    // undoable fix-up would push the user's last command out.
    // The render of a version the window does not show may have let its master go already: the
    // master is asked for with a request of its own. A master that failed to load teaches
    // nothing; its error reaches the user with the image.
    if (auto master = version->master(); master && master->layerType() == 0)
        m_renderEngine->requestMasterImage(version,
                                           [document = self(), uuid = version->uuid()](
                                               const Expected<std::shared_ptr<MOImage>>& masterImage) {
                                               if (masterImage && *masterImage)
                                                   document->masterImageDidLoad(uuid, *masterImage);
                                           });
    if (!version->hasAdjustments()) {
        const bool adjusted = renderoptions::hasAdjustments(image->renderOptions().value_or(QVariantMap()));
        contextops::disableUndoRegistrationUsingBlockAndWait(context,
                                                             [&] { version->setHasAdjustments(adjusted); });
    }
}

void LibraryDocument::masterImageDidLoad(const QString& versionUUID,
                                         const std::shared_ptr<MOImage>& masterImage) {
    auto context = managedObjectContext();
    const auto version = context ? lookUpVersion(shared_from_this(), versionUUID) : nullptr;
    if (!version || objectops::wasDeleted(*version))
        return;
    if (auto master = version->master(); master && master->layerType() == 0)
        contextops::disableUndoRegistrationUsingBlockAndWait(context, [&] {
            master->setLayerType(static_cast<std::int16_t>(masterImage->layerType()));
            master->setLayerCount(static_cast<std::int16_t>(masterImage->layers().size()));
        });
}

void LibraryDocument::didSelectVersions(const events::DidSelectVersions& event) {
    if (!managedObjectContext())
        return;
    const VersionSet selected = lookUpVersions(shared_from_this(), event.versionUUIDs);
    VersionSet keep = selected;
    for (const auto& version : selected) {
        if (version->isStackMasterVersion()) {
            if (auto stackVersion = std::dynamic_pointer_cast<MOStackVersion>(version))
                if (auto stack = stackVersion->versionStack())
                    for (const auto& member : stack->versions())
                        keep.insert(member);
        } else if (version->isSubVersion()) {
            if (auto stack = version->stack()) {
                if (auto stackVersion = stack->stackVersion()) {
                    keep.insert(stackVersion);
                    if (auto versionStack = stackVersion->versionStack())
                        for (const auto& member : versionStack->versions())
                            keep.insert(member);
                }
            }
        }
    }
    if (!keep.empty())
        m_renderEngine->closeExceptImageVersions(keep);
}

void LibraryDocument::willUpdateVersions(const events::WillUpdateVersions& event) {
    post(events::DidUpdateVersions{versionUUIDs(lookUpVersions(shared_from_this(), event.versionUUIDs)),
                                   event.propertyKeys},
         this);
}

void LibraryDocument::didUpdateVersions(const events::DidUpdateVersions& event) {
    auto context = managedObjectContext();
    if (!context)
        return;
    const VersionSet versions = lookUpVersions(shared_from_this(), event.versionUUIDs);
    contextops::disableUndoRegistrationUsingBlock(context, [versions] {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (const auto& version : versions)
            if (!version->isDeleted())
                version->setModifiedDate(now);
    });
}

void LibraryDocument::willUpdateImages(const events::WillUpdateImages& event) {
    if (!managedObjectContext())
        return;
    const QVariant propertyKeys = event.propertyKeys;
    auto document = self();
    for (const auto& version : lookUpVersions(document, event.versionUUIDs)) {
        if (version->isDeleted())
            continue;
        m_hasActiveTasks = true;
        updateStopTasksToolbarItem();
        m_renderEngine->image(
            version, [document, version, propertyKeys](const Expected<std::shared_ptr<MOImage>>&) {
                document->imageRequestEnded();
                document->post(events::DidUpdateImage{version ? version->uuid() : QString(), propertyKeys}, document.get());
            });
        // The engine makes the task in a block on the version's context; asking behind that block
        // finds the task and makes it run now.
        managedObjectContext()->perform([document, version] {
            // Only the side effect counts here: a failure arrives through the image completion.
            (void)document->m_renderEngine->imageIfDone(version);
        });
    }
}

void LibraryDocument::willFocusVersion(const events::WillFocusVersion& event) {
    auto version = lookUpVersion(shared_from_this(), event.uuid);
    m_focusedVersion = version;
    // The canvas draws the focused version alone: the renders of the rest of the selection, and
    // the members a shown stack keeps open, give their pixels back once they have answered.
    VersionSet shown;
    if (version)
        shown.insert(version);
    if (m_renderEngine)
        m_renderEngine->showVersions(shown);
    // A version of the selection whose render has let its picture go is read again, so that the
    // views learn when it is back (a render still under way answers the request as well).
    if (version && m_renderEngine && !objectops::wasDeleted(*version))
        if (const auto ready = m_renderEngine->imageIfDone(version); ready && !*ready)
            readImage(version);
    post(events::DidFocusVersion{version ? version->uuid() : QString()}, this);
}

} // namespace nl::document
