/*
 * Turns a set of dragged versions into JSON inside a QMimeData and back, and wraps dropped UUIDs
 * in a command's sender value. writeTo and read are the two ends of a drag: one stores the JSON
 * under the MIME type, the other looks for that type and has fromJson check the shape while it
 * fills a payload. The sender functions work apart from this: one builds a map, and the other two
 * recognise such a map by its UUID key.
 */
#include "browser/VersionDragPayload.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>

namespace nl::browser {

namespace {

constexpr long MalformedPayload = 1;
const QString DocumentKey = QStringLiteral("document");
const QString UuidsKey = QStringLiteral("uuids");
const QString DroppedKey = QStringLiteral("droppedVersionUUIDs");
const QString InnerSenderKey = QStringLiteral("droppedVersionsSender");

Error malformed(const QString& why) {
    return Error::nightloom(MalformedPayload,
                            QObject::tr("The dragged versions cannot be read: %1").arg(why));
}

} // namespace

QByteArray VersionDragPayload::toJson() const {
    QJsonArray list;
    // A QSet has no fixed order, so equal payloads may give different bytes; compare parsed
    // payloads, not their JSON.
    for (const QString& uuid : uuids)
        list.append(uuid);
    return QJsonDocument(QJsonObject{{DocumentKey, documentId}, {UuidsKey, list}})
        .toJson(QJsonDocument::Compact);
}

Expected<VersionDragPayload> VersionDragPayload::fromJson(const QByteArray& json) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        return fail(malformed(QObject::tr("%1 at offset %2").arg(error.errorString()).arg(error.offset)));
    if (!document.isObject())
        return fail(malformed(QObject::tr("not an object")));
    const QJsonObject object = document.object();
    // A missing key gives an undefined value, which fails the type checks below just as a wrong
    // type does. Other keys in the object are ignored.
    const QJsonValue id = object.value(DocumentKey);
    const QJsonValue list = object.value(UuidsKey);
    if (!id.isString())
        return fail(malformed(QObject::tr("no library named")));
    if (!list.isArray())
        return fail(malformed(QObject::tr("no list of versions")));
    VersionDragPayload payload;
    payload.documentId = id.toString();
    for (const QJsonValue& uuid : list.toArray()) {
        if (!uuid.isString())
            return fail(malformed(QObject::tr("a version is not named by a string")));
        // Duplicates collapse in the set: ["x","x"] gives one UUID. An empty array is accepted and
        // gives an empty set.
        payload.uuids.insert(uuid.toString());
    }
    return payload;
}

void VersionDragPayload::writeTo(QMimeData& data) const {
    data.setData(VersionUUIDsMimeType, toJson());
}

Expected<VersionDragPayload> VersionDragPayload::read(const QMimeData* data) {
    if (!data || !data->hasFormat(VersionUUIDsMimeType))
        return fail(malformed(QObject::tr("the drag carries no versions")));
    return fromJson(data->data(VersionUUIDsMimeType));
}

QVariant droppedVersionsSender(const QSet<QString>& uuids, const QVariant& sender) {
    return QVariantMap{{DroppedKey, QStringList(uuids.begin(), uuids.end())}, {InnerSenderKey, sender}};
}

// nullopt means an ordinary sender, while a wrapped sender without UUIDs gives an empty set, so
// test the optional and not the size.
std::optional<QSet<QString>> droppedVersionUUIDs(const QVariant& sender) {
    if (sender.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap map = sender.toMap();
    if (!map.contains(DroppedKey))
        return std::nullopt;
    const QStringList uuids = map.value(DroppedKey).toStringList();
    return QSet<QString>(uuids.begin(), uuids.end());
}

QVariant droppedVersionsInnerSender(const QVariant& sender) {
    // Removes one layer at most: a wrapped 3 and a plain 3 both give 3. A sender wrapped without
    // an inner one gives an invalid QVariant.
    return droppedVersionUUIDs(sender) ? sender.toMap().value(InnerSenderKey) : sender;
}

} // namespace nl::browser
