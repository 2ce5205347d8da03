#include "document/DocumentNotifications.h"

#include "model/ContextOperations.h"
#include "platform/graph/Context.h"

#include <algorithm>

namespace nl::document {
namespace {

template <typename T>
std::shared_ptr<T> alive(std::shared_ptr<T> object) {
    return object && !object->isDeleted() ? object : nullptr;
}

template <typename T, typename Lookup>
std::shared_ptr<T> objectFor(const std::shared_ptr<LibraryOwner>& document, const QString& uuid, Lookup lookup) {
    auto context = document ? document->managedObjectContext() : nullptr;
    if (uuid.isEmpty() || !context)
        return nullptr;
    return alive(lookup(uuid, context));
}

template <typename T, typename Lookup>
std::shared_ptr<T> objectFor(const Notification& notification, const QString& key, Lookup lookup) {
    return objectFor<T>(notification.document.lock(), notification.userInfo.value(key).toString(), lookup);
}

std::shared_ptr<MOTag> tagWithUUID(const QString& uuid, const std::shared_ptr<graph::Context>& context) {
    return MOTag::tagWithUUID(uuid, context);
}

} // namespace

QStringList uuidList(const QSet<QString>& uuids) {
    QStringList list(uuids.begin(), uuids.end());
    std::sort(list.begin(), list.end());
    return list;
}

QStringList versionUUIDs(const VersionSet& versions) {
    return uuidList(MOVersion::uuidsFromVersions(versions));
}

QStringList versionUUIDs(const std::vector<std::shared_ptr<MOVersion>>& versions) {
    QSet<QString> uuids;
    for (const auto& version : versions)
        if (version)
            uuids.insert(version->uuid());
    return uuidList(uuids);
}

QString canvasUUID(const std::shared_ptr<MOVersion>& version) {
    return version && !objectops::wasDeleted(*version) ? version->uuid() : QString();
}

QString folderUUID(const std::shared_ptr<MOFolder>& folder) {
    if (!folder)
        return {};
    QString uuid;
    if (auto context = folder->managedObjectContext())
        context->performAndWait([&] { uuid = folder->uuid(); });
    if (uuid.isNull())
        uuid = QLatin1String("");
    return uuid;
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
    return objectFor<MOTag>(notification, keys::tagUUID, &tagWithUUID);
}

std::shared_ptr<MOSourceFolder> SourceFolderFromNotification(const Notification& notification) {
    return objectFor<MOSourceFolder>(notification, keys::sourceFolderUUID,
                                     &MOSourceFolder::sourceFolderWithUUID);
}

VersionSet VersionsFromNotification(const Notification& notification) {
    return lookUpVersions(notification.document.lock(),
                          notification.userInfo.value(keys::versionsUUID).toStringList());
}

std::shared_ptr<MOFolder> lookUpFolder(const std::shared_ptr<LibraryOwner>& document, const QString& uuid) {
    return objectFor<MOFolder>(document, uuid, &MOFolder::folderWithUUID);
}

std::shared_ptr<MOStack> lookUpStack(const std::shared_ptr<LibraryOwner>& document, const QString& uuid) {
    return objectFor<MOStack>(document, uuid, &MOStack::stackWithUUID);
}

std::shared_ptr<MOVersion> lookUpVersion(const std::shared_ptr<LibraryOwner>& document, const QString& uuid) {
    return objectFor<MOVersion>(document, uuid, &MOVersion::versionWithUUID);
}

std::shared_ptr<MOTag> lookUpTag(const std::shared_ptr<LibraryOwner>& document, const QString& uuid) {
    return objectFor<MOTag>(document, uuid, &tagWithUUID);
}

std::shared_ptr<MOSourceFolder> lookUpSourceFolder(const std::shared_ptr<LibraryOwner>& document,
                                                   const QString& uuid) {
    return objectFor<MOSourceFolder>(document, uuid, &MOSourceFolder::sourceFolderWithUUID);
}

VersionSet lookUpVersions(const std::shared_ptr<LibraryOwner>& document, const QStringList& uuids) {
    auto context = document ? document->managedObjectContext() : nullptr;
    if (uuids.isEmpty() || !context)
        return {};
    return MOVersion::versionsWithUUIDs(QSet<QString>(uuids.begin(), uuids.end()), context);
}

graph::PredicatePtr PredicateFromNotification(const Notification& notification) {
    return PredicatePayload::decode(notification.userInfo).predicate;
}

std::shared_ptr<MarkerProvider> MarkerProviderFromNotification(const Notification& notification) {
    return MarkerProviderPayload::decode(notification.userInfo).provider;
}

std::shared_ptr<MarkerConsumer> MarkerConsumerFromNotification(const Notification& notification) {
    return MarkerConsumerPayload::decode(notification.userInfo).consumer;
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

void VersionsPayload::merge(Notification& kept, const Notification& dropped) {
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

void MarkerProviderPayload::encode(QVariantMap& info) const {
    if (provider)
        info.insert(keys::markerProvider, QVariant::fromValue(provider));
}

MarkerProviderPayload MarkerProviderPayload::decode(const QVariantMap& info) {
    return {info.value(keys::markerProvider).value<std::shared_ptr<MarkerProvider>>()};
}

void MarkerConsumerPayload::encode(QVariantMap& info) const {
    if (consumer)
        info.insert(keys::markerConsumer, QVariant::fromValue(consumer));
}

MarkerConsumerPayload MarkerConsumerPayload::decode(const QVariantMap& info) {
    return {info.value(keys::markerConsumer).value<std::shared_ptr<MarkerConsumer>>()};
}

void PredicatePayload::encode(QVariantMap& info) const {
    if (!folderUUID.isNull())
        info.insert(keys::folderUUID, folderUUID);
    if (predicate)
        info.insert(keys::predicate, QVariant::fromValue(predicate));
}

PredicatePayload PredicatePayload::decode(const QVariantMap& info) {
    return {info.value(keys::folderUUID).toString(),
            info.value(keys::predicate).value<graph::PredicatePtr>()};
}

} // namespace nl::document
