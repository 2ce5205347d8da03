#include "document/DocumentNotifications.h"

#include <algorithm>

namespace nl::document {
namespace {

std::shared_ptr<graph::Context> mainContext(const Notification& notification) {
    auto document = notification.document.lock();
    return document ? document->managedObjectContext() : nullptr;
}

template <typename T>
std::shared_ptr<T> alive(std::shared_ptr<T> object) {
    return object && !object->isDeleted() ? object : nullptr;
}

template <typename T, typename Lookup>
std::shared_ptr<T> objectFor(const Notification& notification, const QString& key, Lookup lookup) {
    const QString uuid = notification.userInfo.value(key).toString();
    auto context = mainContext(notification);
    if (uuid.isEmpty() || !context)
        return nullptr;
    return alive(lookup(uuid, context));
}

} // namespace

QStringList uuidList(const QSet<QString>& uuids) {
    QStringList list(uuids.begin(), uuids.end());
    std::sort(list.begin(), list.end());
    return list;
}

std::shared_ptr<MOFolder> FolderFromNotification(const Notification& notification) {
    return objectFor<MOFolder>(notification, keys::folderUUID, &MOFolder::folderWithUUID);
}

std::shared_ptr<MOStack> StackFromNotification(const Notification& notification) {
    return objectFor<MOStack>(notification, keys::stackUUID, &MOStack::stackWithUUID);
}

std::shared_ptr<MOVersion> VersionFromNotification(const Notification& notification) {
    return objectFor<MOVersion>(notification, keys::versionUUID, &MOVersion::versionWithUUID);
}

std::shared_ptr<MOTag> TagFromNotification(const Notification& notification) {
    return objectFor<MOTag>(notification, keys::tagUUID,
                            [](const QString& uuid, const std::shared_ptr<graph::Context>& context) {
                                return MOTag::tagWithUUID(uuid, context);
                            });
}

std::shared_ptr<MOSourceFolder> SourceFolderFromNotification(const Notification& notification) {
    return objectFor<MOSourceFolder>(notification, keys::sourceFolderUUID,
                                     &MOSourceFolder::sourceFolderWithUUID);
}

VersionSet VersionsFromNotification(const Notification& notification) {
    const QStringList list = notification.userInfo.value(keys::versionsUUID).toStringList();
    auto context = mainContext(notification);
    if (list.isEmpty() || !context)
        return {};
    return MOVersion::versionsWithUUIDs(QSet<QString>(list.begin(), list.end()), context);
}

graph::PredicatePtr PredicateFromNotification(const Notification& notification) {
    return notification.userInfo.value(keys::predicate).value<graph::PredicatePtr>();
}

std::shared_ptr<MarkerProvider> MarkerProviderFromNotification(const Notification& notification) {
    return notification.userInfo.value(keys::markerProvider).value<std::shared_ptr<MarkerProvider>>();
}

std::shared_ptr<MarkerConsumer> MarkerConsumerFromNotification(const Notification& notification) {
    return notification.userInfo.value(keys::markerConsumer).value<std::shared_ptr<MarkerConsumer>>();
}

QVariant PropertyKeysFromNotification(const Notification& notification) {
    return notification.userInfo.value(keys::propertyKeys);
}

QVariantList DictionariesFromNotification(const Notification& notification) {
    return notification.userInfo.value(keys::dictionaries).toList();
}

QString UUIDFromNotification(const Notification& notification) {
    return notification.userInfo.value(keys::uuid).toString();
}

QUrl URLFromNotification(const Notification& notification) {
    return notification.userInfo.value(keys::url).toUrl();
}

QPointF PointFromNotification(const Notification& notification) {
    return notification.userInfo.value(keys::point).toPointF();
}

QRectF RectFromNotification(const Notification& notification) {
    return notification.userInfo.value(keys::rect).toRectF();
}

std::uint64_t ToolTypeFromNotification(const Notification& notification) {
    return notification.userInfo.value(keys::toolType).toULongLong();
}

// ---- Typed payloads ----

void VersionsPayload::encode(QVariantMap& info) const {
    info.insert(keys::versionsUUID, versionUUIDs);
    if (propertyKeys.isValid())
        info.insert(keys::propertyKeys, propertyKeys);
}

VersionsPayload VersionsPayload::decode(const QVariantMap& info) {
    return {info.value(keys::versionsUUID).toStringList(), info.value(keys::propertyKeys)};
}

void ImagePayload::encode(QVariantMap& info) const {
    if (!versionUUID.isNull())
        info.insert(keys::versionUUID, versionUUID);
    if (propertyKeys.isValid())
        info.insert(keys::propertyKeys, propertyKeys);
}

ImagePayload ImagePayload::decode(const QVariantMap& info) {
    return {info.value(keys::versionUUID).toString(), info.value(keys::propertyKeys)};
}

void DictionariesPayload::encode(QVariantMap& info) const {
    info.insert(keys::dictionaries, dictionaries);
}

DictionariesPayload DictionariesPayload::decode(const QVariantMap& info) {
    return {info.value(keys::dictionaries).toList()};
}

void URLPayload::encode(QVariantMap& info) const {
    if (!uuid.isNull())
        info.insert(keys::uuid, uuid);
    if (!url.isEmpty())
        info.insert(keys::url, url);
}

URLPayload URLPayload::decode(const QVariantMap& info) {
    return {info.value(keys::uuid).toString(), info.value(keys::url).toUrl()};
}

void CanvasPointPayload::encode(QVariantMap& info) const {
    if (!versionUUID.isNull())
        info.insert(keys::versionUUID, versionUUID);
    info.insert(keys::point, point);
}

CanvasPointPayload CanvasPointPayload::decode(const QVariantMap& info) {
    return {info.value(keys::versionUUID).toString(), info.value(keys::point).toPointF()};
}

void CanvasRectPayload::encode(QVariantMap& info) const {
    if (!versionUUID.isNull())
        info.insert(keys::versionUUID, versionUUID);
    info.insert(keys::rect, rect);
}

CanvasRectPayload CanvasRectPayload::decode(const QVariantMap& info) {
    return {info.value(keys::versionUUID).toString(), info.value(keys::rect).toRectF()};
}

void ToolPayload::encode(QVariantMap& info) const {
    info.insert(keys::toolType, QVariant::fromValue<qulonglong>(toolType));
}

ToolPayload ToolPayload::decode(const QVariantMap& info) {
    return {info.value(keys::toolType).toULongLong()};
}

} // namespace nl::document
