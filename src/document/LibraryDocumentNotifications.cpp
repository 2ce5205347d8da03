// The posting side of the document notification bus that is not a template: the document test,
// what the model and the render engine post through LibraryOwner, and the live image edits.

#include "document/LibraryDocument.h"

namespace nl::document {

bool LibraryDocument::isTargetDocument(const Notification& notification) const {
    auto document = notification.document.lock();
    return document && document.get() == this;
}

void LibraryDocument::versionsWillUpdate(const void* sender,
                                         const std::vector<std::shared_ptr<MOVersion>>& versions,
                                         const QStringList* propertyKeys) {
    post(events::WillUpdateVersions{versionUUIDs(versions),
                                    propertyKeys ? QVariant(*propertyKeys) : QVariant()},
         sender);
}

void LibraryDocument::previewDidUpdate(const void* sender, const QString& versionUUID) {
    post(events::DidUpdatePreview{versionUUID}, sender);
}

void LibraryDocument::thumbnailDidUpdate(const void* sender, const QString& versionUUID) {
    post(events::DidUpdateThumbnail{versionUUID}, sender);
}

void LibraryDocument::channelThumbnailsDidUpdate(const void* sender, const QString& versionUUID) {
    post(events::DidUpdateChannelThumbnails{versionUUID}, sender);
}

void LibraryDocument::editLiveImage(const std::shared_ptr<MOVersion>& version,
                                    VersionRenderer::ImageEdit edit, const QStringList& keys,
                                    const void* sender) {
    if (m_renderEngine)
        m_renderEngine->editLiveImage(version, std::move(edit));
    post(events::WillUpdateImages{versionUUIDs(VersionSet{version}), keys}, sender);
}

} // namespace nl::document
