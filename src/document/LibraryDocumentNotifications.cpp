// The posting side of the document notification bus: every named operation builds its payload
// (model objects as UUID strings) and queues it through postNotificationName, which adds the
// document.

#include "document/LibraryDocument.h"
#include "model/ContextOperations.h"

namespace nl::document {
namespace {

using namespace notifications;

QStringList uuidsOf(const VersionSet& versions) {
    return versionUUIDs(versions);
}

QStringList uuidsOf(const std::vector<std::shared_ptr<MOVersion>>& versions) {
    QSet<QString> uuids;
    for (const auto& version : versions)
        if (version)
            uuids.insert(version->uuid());
    return uuidList(uuids);
}

// A coalesced re-render request keeps the versions and keys of the requests it replaces.
void mergeVersionsAndKeys(Notification& kept, const Notification& dropped) {
    QStringList versions = kept.userInfo.value(keys::versionsUUID).toStringList();
    versions += dropped.userInfo.value(keys::versionsUUID).toStringList();
    versions.removeDuplicates();
    versions.sort();
    kept.userInfo.insert(keys::versionsUUID, versions);
    const QVariant droppedKeys = dropped.userInfo.value(keys::propertyKeys);
    if (!droppedKeys.isValid())
        return;
    QStringList merged = droppedKeys.toStringList();
    merged += kept.userInfo.value(keys::propertyKeys).toStringList();
    merged.removeDuplicates();
    kept.userInfo.insert(keys::propertyKeys, merged);
}

// The version a canvas notification names: none when it is deleted.
QString canvasUUID(const std::shared_ptr<MOVersion>& version) {
    return version && !objectops::wasDeleted(*version) ? version->uuid() : QString();
}

} // namespace

void LibraryDocument::postNotificationName(const QString& name, const void* object, QVariantMap userInfo,
                                           PostingStyle style, int coalesceMask,
                                           NotificationQueue::Merge merge) {
    Notification notification{name, object, weak_from_this(), std::move(userInfo)};
    NotificationQueue::defaultQueue().enqueue(std::move(notification), style, coalesceMask, std::move(merge));
}

void LibraryDocument::postNotificationName(const QString& name, const void* object, QVariantMap userInfo) {
    postNotificationName(name, object, std::move(userInfo), PostingStyle::WhenIdle,
                         NotificationQueue::NoCoalescing);
}

bool LibraryDocument::isTargetDocument(const Notification& notification) const {
    auto document = notification.document.lock();
    return document && document.get() == this;
}

void LibraryDocument::postVersionNotification(const QString& name, const void* object,
                                              const std::shared_ptr<MOVersion>& version) {
    QVariantMap info;
    if (version)
        info.insert(keys::versionUUID, version->uuid());
    postNotificationName(name, object, std::move(info));
}

void LibraryDocument::postCanvasNotification(const QString& name, const void* object,
                                             const std::shared_ptr<MOVersion>& version,
                                             QVariantMap userInfo) {
    if (version && !objectops::wasDeleted(*version))
        userInfo.insert(keys::versionUUID, version->uuid());
    // Mouse tracking cannot wait for an idle moment: straight to the centre.
    NotificationCenter::defaultCenter().post(
        Notification{name, object, weak_from_this(), std::move(userInfo)});
}

void LibraryDocument::postDidChangePersonaNotification(const void* object) {
    post(events::DidChangePersona{}, object);
}
void LibraryDocument::postDidChangeNavigatorNotification(const void* object) {
    post(events::DidChangeNavigator{}, object);
}
void LibraryDocument::postDidChangeViewNotification(const void* object) {
    post(events::DidChangeView{}, object);
}
void LibraryDocument::postDidChangeInspectorNotification(const void* object) {
    post(events::DidChangeInspector{}, object);
}

void LibraryDocument::postWillSelectFolderNotification(const void* object,
                                                       const std::shared_ptr<MOFolder>& folder,
                                                       PostingStyle style) {
    QVariantMap info;
    if (folder)
        info.insert(keys::folderUUID, folder->uuid());
    postNotificationName(WillSelectFolderNotification, object, std::move(info), style,
                         NotificationQueue::NoCoalescing);
}

void LibraryDocument::postDidSelectFolderNotification(const void* object,
                                                      const std::shared_ptr<MOFolder>& folder) {
    post(events::DidSelectFolder{folder ? folder->uuid() : QString()}, object);
}

void LibraryDocument::postWillUpdateFolderNotification(const void* object,
                                                       const std::shared_ptr<MOFolder>& folder) {
    QVariantMap info;
    if (folder)
        info.insert(keys::folderUUID, folder->uuid());
    postNotificationName(WillUpdateFolderNotification, object, std::move(info));
}

void LibraryDocument::postDidUpdateFolderNotification(const void* object,
                                                      const std::shared_ptr<MOFolder>& folder) {
    post(events::DidUpdateFolder{folderUUID(folder)}, object);
}

void LibraryDocument::postWillSelectTagNotification(const void* object, const std::shared_ptr<MOTag>& tag) {
    QVariantMap info;
    if (tag)
        info.insert(keys::tagUUID, tag->uuid());
    postNotificationName(WillSelectTagNotification, object, std::move(info));
}
void LibraryDocument::postDidSelectTagNotification(const void* object, const std::shared_ptr<MOTag>& tag) {
    post(events::DidSelectTag{tag ? tag->uuid() : QString()}, object);
}

void LibraryDocument::postWillSelectSourceFolderNotification(const void* object,
                                                             const std::shared_ptr<MOSourceFolder>& folder) {
    QVariantMap info;
    if (folder)
        info.insert(keys::sourceFolderUUID, folder->uuid());
    postNotificationName(WillSelectSourceFolderNotification, object, std::move(info));
}
void LibraryDocument::postDidSelectSourceFolderNotification(const void* object,
                                                            const std::shared_ptr<MOSourceFolder>& folder) {
    post(events::DidSelectSourceFolder{folder ? folder->uuid() : QString()}, object);
}

void LibraryDocument::postWillSelectVersionsNotification(const void* object, const VersionSet& versions) {
    post(events::WillSelectVersions{uuidsOf(versions)}, object);
}
void LibraryDocument::postDidSelectVersionsNotification(const void* object, const VersionSet& versions) {
    post(events::DidSelectVersions{uuidsOf(versions)}, object);
}

void LibraryDocument::postWillUpdateVersionsNotification(
    const void* object, const std::vector<std::shared_ptr<MOVersion>>& versions,
    const QStringList* propertyKeys) {
    QVariantMap info{{keys::versionsUUID, uuidsOf(versions)}};
    if (propertyKeys)
        info.insert(keys::propertyKeys, *propertyKeys);
    postNotificationName(WillUpdateVersionsNotification, object, std::move(info));
}

void LibraryDocument::postWillUpdateVersionsNotification(const void* object, const VersionSet& versions,
                                                         const std::optional<QStringList>& propertyKeys) {
    QVariantMap info{{keys::versionsUUID, uuidsOf(versions)}};
    if (propertyKeys)
        info.insert(keys::propertyKeys, *propertyKeys);
    postNotificationName(WillUpdateVersionsNotification, object, std::move(info));
}

void LibraryDocument::postDidUpdateVersionsNotification(const void* object, const VersionSet& versions,
                                                        const QVariant& propertyKeys) {
    post(events::DidUpdateVersions{uuidsOf(versions), propertyKeys}, object);
}

void LibraryDocument::postWillFocusVersionNotification(const void* object,
                                                       const std::shared_ptr<MOVersion>& version) {
    post(events::WillFocusVersion{version ? version->uuid() : QString()}, object);
}
void LibraryDocument::postDidFocusVersionNotification(const void* object,
                                                      const std::shared_ptr<MOVersion>& version) {
    post(events::DidFocusVersion{version ? version->uuid() : QString()}, object);
}

void LibraryDocument::postWillFocusStackNotification(const void* object,
                                                     const std::shared_ptr<MOStack>& stack) {
    QVariantMap info;
    if (stack)
        info.insert(keys::stackUUID, stack->uuid());
    postNotificationName(WillFocusStackNotification, object, std::move(info));
}
void LibraryDocument::postDidFocusStackNotification(const void* object,
                                                    const std::shared_ptr<MOStack>& stack) {
    post(events::DidFocusStack{stack ? stack->uuid() : QString()}, object);
}

void LibraryDocument::postShowMarkerNotification(const void* object,
                                                 const std::shared_ptr<MarkerProvider>& provider) {
    QVariantMap info;
    if (provider)
        info.insert(keys::markerProvider, QVariant::fromValue(provider));
    postNotificationName(ShowMarkerNotification, object, std::move(info));
}
void LibraryDocument::postHideMarkerNotification(const void* object,
                                                 const std::shared_ptr<MarkerProvider>& provider) {
    QVariantMap info;
    if (provider)
        info.insert(keys::markerProvider, QVariant::fromValue(provider));
    postNotificationName(HideMarkerNotification, object, std::move(info));
}
void LibraryDocument::postCopyMarkerNotification(const void* object,
                                                 const std::shared_ptr<MarkerConsumer>& consumer) {
    QVariantMap info;
    if (consumer)
        info.insert(keys::markerConsumer, QVariant::fromValue(consumer));
    postNotificationName(CopyMarkerNotification, object, std::move(info));
}

void LibraryDocument::postDidChangeDocumentLockNotification() {
    postNotificationName(DidChangeDocumentLockNotification, this);
}

void LibraryDocument::postDidSelectImageSearchItemsNotification(const void* object,
                                                                const QVariantList& dictionaries) {
    post(events::DidSelectImageSearchItems{dictionaries}, object);
}

void LibraryDocument::postWillPreviewURLNotification(const void* object, const QString& uuid,
                                                     const QUrl& url) {
    post(events::WillPreviewURL{uuid, url}, object);
}

void LibraryDocument::postDidDownloadURLNotification(const void* object, const QUrl& url) {
    post(events::DidDownloadURL{QString(), url}, object);
}

void LibraryDocument::postDidUpdatePhotometryProbeNotification(const void* object) {
    post(events::DidUpdatePhotometryProbe{}, object);
}
void LibraryDocument::postDidUpdateCanvasViewNotification(const void* object) {
    postNotificationName(kDidUpdateCanvasViewNotification, object);
}

void LibraryDocument::postDidCanvasViewMouseExitedNotification(const void* object,
                                                               const std::shared_ptr<MOVersion>& version) {
    post(events::DidCanvasViewMouseExited{canvasUUID(version)}, object);
}
void LibraryDocument::postDidCanvasViewMouseMovedNotification(const void* object,
                                                              const std::shared_ptr<MOVersion>& version,
                                                              QPointF point) {
    post(events::DidCanvasViewMouseMoved{canvasUUID(version), point}, object);
}
void LibraryDocument::postDidCanvasViewMarkerNotification(const void* object,
                                                          const std::shared_ptr<MOVersion>& version) {
    post(events::DidCanvasViewMarker{canvasUUID(version)}, object);
}
void LibraryDocument::postDidCanvasViewMarqueeNotification(const void* object,
                                                           const std::shared_ptr<MOVersion>& version,
                                                           QRectF marquee) {
    post(events::DidCanvasViewMarquee{canvasUUID(version), marquee}, object);
}
void LibraryDocument::postDidCanvasViewVisibleImageBoundsChangeNotification(
    const void* object, const std::shared_ptr<MOVersion>& version, QRectF bounds) {
    postCanvasNotification(DidCanvasViewImageVisibleBoundsChangeNotification, object, version,
                           {{keys::rect, bounds}});
}

void LibraryDocument::postWillReadImageNotification(const void* object,
                                                    const std::shared_ptr<MOVersion>& version) {
    postVersionNotification(WillReadImageNotification, object, version);
}
void LibraryDocument::postDidReadImageNotification(const void* object,
                                                   const std::shared_ptr<MOVersion>& version) {
    post(events::DidReadImage{version ? version->uuid() : QString()}, object);
}

void LibraryDocument::postWillUpdateImagesNotification(const void* object, const VersionSet& versions,
                                                       const std::optional<QStringList>& propertyKeys) {
    QVariantMap info{{keys::versionsUUID, uuidsOf(versions)}};
    if (propertyKeys)
        info.insert(keys::propertyKeys, *propertyKeys);
    postNotificationName(WillUpdateImagesNotification, object, std::move(info), PostingStyle::WhenIdle,
                         NotificationQueue::CoalescingOnName | NotificationQueue::CoalescingOnSender,
                         &mergeVersionsAndKeys);
}

void LibraryDocument::editLiveImage(const std::shared_ptr<MOVersion>& version,
                                    VersionRenderer::ImageEdit edit, const QStringList& keys,
                                    const void* sender) {
    if (m_renderEngine)
        m_renderEngine->editLiveImage(version, std::move(edit));
    postWillUpdateImagesNotification(sender, VersionSet{version}, keys);
}

void LibraryDocument::postDidUpdateImageNotification(const void* object,
                                                     const std::shared_ptr<MOVersion>& version,
                                                     const QVariant& propertyKeys) {
    post(events::DidUpdateImage{version ? version->uuid() : QString(), propertyKeys}, object);
}

void LibraryDocument::postDidUpdatePreviewNotification(const void* object, const QString& versionUUID) {
    postNotificationName(DidUpdatePreviewNotification, object, {{keys::versionUUID, versionUUID}});
}
void LibraryDocument::postDidUpdatePreviewNotification(const void* object,
                                                       const std::shared_ptr<MOVersion>& version) {
    postVersionNotification(DidUpdatePreviewNotification, object, version);
}
void LibraryDocument::postDidUpdateThumbnailNotification(const void* object, const QString& versionUUID) {
    postNotificationName(DidUpdateThumbnailNotification, object, {{keys::versionUUID, versionUUID}});
}
void LibraryDocument::postDidUpdateThumbnailNotification(const void* object,
                                                         const std::shared_ptr<MOVersion>& version) {
    postVersionNotification(DidUpdateThumbnailNotification, object, version);
}
void LibraryDocument::postDidUpdateChannelThumbnailsNotification(const void* object,
                                                                 const QString& versionUUID) {
    postNotificationName(DidUpdateChannelThumbnailsNotification, object, {{keys::versionUUID, versionUUID}});
}
void LibraryDocument::postDidUpdateChannelThumbnailsNotification(const void* object,
                                                                 const std::shared_ptr<MOVersion>& version) {
    postVersionNotification(DidUpdateChannelThumbnailsNotification, object, version);
}

void LibraryDocument::postDidUpdatePredicateNotification(const void* object,
                                                         const std::shared_ptr<MOFolder>& folder,
                                                         const graph::PredicatePtr& predicate) {
    QVariantMap info;
    if (folder)
        info.insert(keys::folderUUID, folder->uuid());
    if (predicate)
        info.insert(keys::predicate, QVariant::fromValue(predicate));
    postNotificationName(DidUpdatePredicateNotification, object, std::move(info));
}

void LibraryDocument::postDidSelectToolNotification(const void* object, std::uint64_t tool) {
    post(events::DidSelectTool{tool}, object);
}

} // namespace nl::document
