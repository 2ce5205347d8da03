// The posting side of the document notification bus: every named operation builds its payload
// (model objects as UUID strings) and queues it through postNotificationName, which adds the
// document.

#include "document/LibraryDocument.h"

#include "model/ContextOperations.h"

namespace nl::document {
namespace {

using namespace notifications;

QStringList uuidsOf(const VersionSet& versions) {
    return uuidList(MOVersion::uuidsFromVersions(versions));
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

} // namespace

void LibraryDocument::postNotificationName(const QString& name, const void* object, QVariantMap userInfo,
                                           PostingStyle style, int coalesceMask, NotificationQueue::Merge merge) {
    Notification notification{name, object, weak_from_this(), std::move(userInfo)};
    NotificationQueue::defaultQueue().enqueue(std::move(notification), style, coalesceMask, std::move(merge));
}

void LibraryDocument::postNotificationName(const QString& name, const void* object, QVariantMap userInfo) {
    postNotificationName(name, object, std::move(userInfo), PostingStyle::WhenIdle, NotificationQueue::NoCoalescing);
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
                                             const std::shared_ptr<MOVersion>& version, QVariantMap userInfo) {
    if (version && !objectops::wasDeleted(*version))
        userInfo.insert(keys::versionUUID, version->uuid());
    // Mouse tracking cannot wait for an idle moment: straight to the centre.
    NotificationCenter::defaultCenter().post(Notification{name, object, weak_from_this(), std::move(userInfo)});
}

void LibraryDocument::postDidChangePersonaNotification(const void* object) {
    postNotificationName(DidChangePersonaNotification, object);
}
void LibraryDocument::postDidChangeNavigatorNotification(const void* object) {
    postNotificationName(DidChangeNavigatorNotification, object);
}
void LibraryDocument::postDidChangeViewNotification(const void* object) {
    postNotificationName(DidChangeViewNotification, object);
}
void LibraryDocument::postDidChangeInspectorNotification(const void* object) {
    postNotificationName(DidChangeInspectorNotification, object);
}

void LibraryDocument::postWillSelectFolderNotification(const void* object, const std::shared_ptr<MOFolder>& folder,
                                                       PostingStyle style) {
    QVariantMap info;
    if (folder)
        info.insert(keys::folderUUID, folder->uuid());
    postNotificationName(WillSelectFolderNotification, object, std::move(info), style, NotificationQueue::NoCoalescing);
}

void LibraryDocument::postDidSelectFolderNotification(const void* object, const std::shared_ptr<MOFolder>& folder) {
    QVariantMap info;
    if (folder)
        info.insert(keys::folderUUID, folder->uuid());
    postNotificationName(DidSelectFolderNotification, object, std::move(info));
}

void LibraryDocument::postWillUpdateFolderNotification(const void* object, const std::shared_ptr<MOFolder>& folder) {
    QVariantMap info;
    if (folder)
        info.insert(keys::folderUUID, folder->uuid());
    postNotificationName(WillUpdateFolderNotification, object, std::move(info));
}

void LibraryDocument::postDidUpdateFolderNotification(const void* object, const std::shared_ptr<MOFolder>& folder) {
    QVariantMap info;
    if (folder) {
        QString uuid;
        if (auto context = folder->managedObjectContext())
            context->performAndWait([&] { uuid = folder->uuid(); });
        info.insert(keys::folderUUID, uuid);
    }
    postNotificationName(DidUpdateFolderNotification, object, std::move(info));
}

void LibraryDocument::postWillSelectTagNotification(const void* object, const std::shared_ptr<MOTag>& tag) {
    QVariantMap info;
    if (tag)
        info.insert(keys::tagUUID, tag->uuid());
    postNotificationName(WillSelectTagNotification, object, std::move(info));
}
void LibraryDocument::postDidSelectTagNotification(const void* object, const std::shared_ptr<MOTag>& tag) {
    QVariantMap info;
    if (tag)
        info.insert(keys::tagUUID, tag->uuid());
    postNotificationName(DidSelectTagNotification, object, std::move(info));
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
    QVariantMap info;
    if (folder)
        info.insert(keys::sourceFolderUUID, folder->uuid());
    postNotificationName(DidSelectSourceFolderNotification, object, std::move(info));
}

void LibraryDocument::postWillSelectVersionsNotification(const void* object, const VersionSet& versions) {
    postNotificationName(WillSelectVersionsNotification, object, {{keys::versionsUUID, uuidsOf(versions)}});
}
void LibraryDocument::postDidSelectVersionsNotification(const void* object, const VersionSet& versions) {
    postNotificationName(DidSelectVersionsNotification, object, {{keys::versionsUUID, uuidsOf(versions)}});
}

void LibraryDocument::postWillUpdateVersionsNotification(const void* object,
                                                         const std::vector<std::shared_ptr<MOVersion>>& versions,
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
    QVariantMap info{{keys::versionsUUID, uuidsOf(versions)}};
    if (propertyKeys.isValid())
        info.insert(keys::propertyKeys, propertyKeys);
    postNotificationName(DidUpdateVersionsNotification, object, std::move(info));
}

void LibraryDocument::postWillFocusVersionNotification(const void* object, const std::shared_ptr<MOVersion>& version) {
    postVersionNotification(WillFocusVersionNotification, object, version);
}
void LibraryDocument::postDidFocusVersionNotification(const void* object, const std::shared_ptr<MOVersion>& version) {
    postVersionNotification(DidFocusVersionNotification, object, version);
}

void LibraryDocument::postWillFocusStackNotification(const void* object, const std::shared_ptr<MOStack>& stack) {
    QVariantMap info;
    if (stack)
        info.insert(keys::stackUUID, stack->uuid());
    postNotificationName(WillFocusStackNotification, object, std::move(info));
}
void LibraryDocument::postDidFocusStackNotification(const void* object, const std::shared_ptr<MOStack>& stack) {
    QVariantMap info;
    if (stack)
        info.insert(keys::stackUUID, stack->uuid());
    postNotificationName(DidFocusStackNotification, object, std::move(info));
}

void LibraryDocument::postShowMarkerNotification(const void* object, const std::shared_ptr<MarkerProvider>& provider) {
    QVariantMap info;
    if (provider)
        info.insert(keys::markerProvider, QVariant::fromValue(provider));
    postNotificationName(ShowMarkerNotification, object, std::move(info));
}
void LibraryDocument::postHideMarkerNotification(const void* object, const std::shared_ptr<MarkerProvider>& provider) {
    QVariantMap info;
    if (provider)
        info.insert(keys::markerProvider, QVariant::fromValue(provider));
    postNotificationName(HideMarkerNotification, object, std::move(info));
}
void LibraryDocument::postCopyMarkerNotification(const void* object, const std::shared_ptr<MarkerConsumer>& consumer) {
    QVariantMap info;
    if (consumer)
        info.insert(keys::markerConsumer, QVariant::fromValue(consumer));
    postNotificationName(CopyMarkerNotification, object, std::move(info));
}

void LibraryDocument::postDidChangeDocumentLockNotification() {
    postNotificationName(DidChangeDocumentLockNotification, this);
}

void LibraryDocument::postDidSelectImageSearchItemsNotification(const void* object, const QVariantList& dictionaries) {
    postNotificationName(DidSelectImageSearchItemsNotification, object, {{keys::dictionaries, dictionaries}});
}

void LibraryDocument::postWillPreviewURLNotification(const void* object, const QString& uuid, const QUrl& url) {
    QVariantMap info;
    if (!uuid.isNull())
        info.insert(keys::uuid, uuid);
    if (!url.isEmpty())
        info.insert(keys::url, url);
    postNotificationName(WillPreviewURLNotification, object, std::move(info));
}

void LibraryDocument::postDidDownloadURLNotification(const void* object, const QUrl& url) {
    QVariantMap info;
    if (!url.isEmpty())
        info.insert(keys::url, url);
    postNotificationName(DidDownloadURLNotification, object, std::move(info));
}

void LibraryDocument::postDidUpdatePhotometryProbeNotification(const void* object) {
    postNotificationName(DidUpdatePhotometryProbeNotification, object);
}
void LibraryDocument::postDidUpdateCanvasViewNotification(const void* object) {
    postNotificationName(kDidUpdateCanvasViewNotification, object);
}

void LibraryDocument::postDidCanvasViewMouseExitedNotification(const void* object,
                                                               const std::shared_ptr<MOVersion>& version) {
    postCanvasNotification(DidCanvasViewMouseExitedNotification, object, version, {});
}
void LibraryDocument::postDidCanvasViewMouseMovedNotification(const void* object,
                                                              const std::shared_ptr<MOVersion>& version, QPointF point) {
    postCanvasNotification(DidCanvasViewMouseMovedNotification, object, version, {{keys::point, point}});
}
void LibraryDocument::postDidCanvasViewMarkerNotification(const void* object, const std::shared_ptr<MOVersion>& version) {
    postCanvasNotification(DidCanvasViewMarkerNotification, object, version, {});
}
void LibraryDocument::postDidCanvasViewMarqueeNotification(const void* object, const std::shared_ptr<MOVersion>& version,
                                                           QRectF marquee) {
    postCanvasNotification(DidCanvasViewMarqueeNotification, object, version, {{keys::rect, marquee}});
}
void LibraryDocument::postDidCanvasViewVisibleImageBoundsChangeNotification(const void* object,
                                                                            const std::shared_ptr<MOVersion>& version,
                                                                            QRectF bounds) {
    postCanvasNotification(DidCanvasViewImageVisibleBoundsChangeNotification, object, version, {{keys::rect, bounds}});
}

void LibraryDocument::postWillReadImageNotification(const void* object, const std::shared_ptr<MOVersion>& version) {
    postVersionNotification(WillReadImageNotification, object, version);
}
void LibraryDocument::postDidReadImageNotification(const void* object, const std::shared_ptr<MOVersion>& version) {
    postVersionNotification(DidReadImageNotification, object, version);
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

void LibraryDocument::postDidUpdateImageNotification(const void* object, const std::shared_ptr<MOVersion>& version,
                                                     const QVariant& propertyKeys) {
    QVariantMap info;
    if (version)
        info.insert(keys::versionUUID, version->uuid());
    if (propertyKeys.isValid())
        info.insert(keys::propertyKeys, propertyKeys);
    postNotificationName(DidUpdateImageNotification, object, std::move(info));
}

void LibraryDocument::postDidUpdatePreviewNotification(const void* object, const QString& versionUUID) {
    postNotificationName(DidUpdatePreviewNotification, object, {{keys::versionUUID, versionUUID}});
}
void LibraryDocument::postDidUpdatePreviewNotification(const void* object, const std::shared_ptr<MOVersion>& version) {
    postVersionNotification(DidUpdatePreviewNotification, object, version);
}
void LibraryDocument::postDidUpdateThumbnailNotification(const void* object, const QString& versionUUID) {
    postNotificationName(DidUpdateThumbnailNotification, object, {{keys::versionUUID, versionUUID}});
}
void LibraryDocument::postDidUpdateThumbnailNotification(const void* object, const std::shared_ptr<MOVersion>& version) {
    postVersionNotification(DidUpdateThumbnailNotification, object, version);
}
void LibraryDocument::postDidUpdateChannelThumbnailsNotification(const void* object, const QString& versionUUID) {
    postNotificationName(DidUpdateChannelThumbnailsNotification, object, {{keys::versionUUID, versionUUID}});
}
void LibraryDocument::postDidUpdateChannelThumbnailsNotification(const void* object,
                                                                 const std::shared_ptr<MOVersion>& version) {
    postVersionNotification(DidUpdateChannelThumbnailsNotification, object, version);
}

void LibraryDocument::postDidUpdatePredicateNotification(const void* object, const std::shared_ptr<MOFolder>& folder,
                                                         const graph::PredicatePtr& predicate) {
    QVariantMap info;
    if (folder)
        info.insert(keys::folderUUID, folder->uuid());
    if (predicate)
        info.insert(keys::predicate, QVariant::fromValue(predicate));
    postNotificationName(DidUpdatePredicateNotification, object, std::move(info));
}

void LibraryDocument::postDidSelectToolNotification(const void* object, std::uint64_t tool) {
    postNotificationName(DidSelectToolNotification, object, {{keys::toolType, QVariant::fromValue<qulonglong>(tool)}});
}

} // namespace nl::document
