#pragma once

// The document notification bus: the names of every document-scoped notification, the payload
// keys, and the payload readers. The posting operations live on the library document
// (document/LibraryDocument.h), which puts itself into every payload.
//
// Model objects travel as UUID strings, never as objects; readers look them up again in the
// main context of the notification's document, so they run on the main thread. A reader of one
// object answers null when the key is missing, nothing is found or the object is deleted;
// VersionsFromNotification leaves deleted versions in (the handlers filter them).

#include "document/NotificationCenter.h"
#include "model/LibrarySchema.h"
#include "platform/graph/Predicate.h"

#include <functional>
#include <memory>

#include <QPointF>
#include <QRectF>
#include <QUrl>

namespace nl {
class MOImage;
}

namespace nl::document {

// Objects the canvas exchanges markers with (the canvas, the measuring tools, the marker sources
// of an image layer). A marker is an index, a point in image pixels (origin at the top-left corner)
// and a label, empty when it has none.
class MarkerProvider {
public:
    using MarkerBlock = std::function<void(qsizetype index, const QPointF& point, const QString& label)>;
    virtual ~MarkerProvider() = default;
    // Calls the block once per marker, in the provider's order.
    virtual void enumerateMarkers(const MarkerBlock& block) const = 0;
};
class MarkerConsumer {
public:
    virtual ~MarkerConsumer() = default;
    // Takes the provider's markers; the image is the one they belong to (null when none is shown).
    virtual void updateMarkers(const MarkerProvider& provider, const std::shared_ptr<MOImage>& image) = 0;
};

namespace notifications {
#define NL_NOTIFICATION(name) inline const QString name = QStringLiteral(#name)
NL_NOTIFICATION(DidChangePersonaNotification);
NL_NOTIFICATION(DidChangeNavigatorNotification);
NL_NOTIFICATION(DidChangeViewNotification);
NL_NOTIFICATION(DidChangeInspectorNotification);
NL_NOTIFICATION(WillSelectFolderNotification);
NL_NOTIFICATION(DidSelectFolderNotification);
NL_NOTIFICATION(WillUpdateFolderNotification);
NL_NOTIFICATION(DidUpdateFolderNotification);
NL_NOTIFICATION(WillSelectTagNotification);
NL_NOTIFICATION(DidSelectTagNotification);
NL_NOTIFICATION(WillSelectSourceFolderNotification);
NL_NOTIFICATION(DidSelectSourceFolderNotification);
NL_NOTIFICATION(WillSelectVersionsNotification);
NL_NOTIFICATION(DidSelectVersionsNotification);
NL_NOTIFICATION(WillUpdateVersionsNotification);
NL_NOTIFICATION(DidUpdateVersionsNotification);
NL_NOTIFICATION(WillFocusVersionNotification);
NL_NOTIFICATION(DidFocusVersionNotification);
NL_NOTIFICATION(WillFocusStackNotification);
NL_NOTIFICATION(DidFocusStackNotification);
NL_NOTIFICATION(ShowMarkerNotification);
NL_NOTIFICATION(HideMarkerNotification);
NL_NOTIFICATION(CopyMarkerNotification);
NL_NOTIFICATION(DidChangeDocumentLockNotification);
NL_NOTIFICATION(DidSelectImageSearchItemsNotification);
NL_NOTIFICATION(WillPreviewURLNotification);
NL_NOTIFICATION(DidDownloadURLNotification);
NL_NOTIFICATION(DidUpdatePhotometryProbeNotification);
NL_NOTIFICATION(kDidUpdateCanvasViewNotification);
NL_NOTIFICATION(DidCanvasViewMouseExitedNotification);
NL_NOTIFICATION(DidCanvasViewMouseMovedNotification);
NL_NOTIFICATION(DidCanvasViewMarkerNotification);
NL_NOTIFICATION(DidCanvasViewMarqueeNotification);
NL_NOTIFICATION(DidCanvasViewImageVisibleBoundsChangeNotification);
NL_NOTIFICATION(WillReadImageNotification);
NL_NOTIFICATION(DidReadImageNotification);
NL_NOTIFICATION(WillUpdateImagesNotification);
NL_NOTIFICATION(DidUpdateImageNotification);
NL_NOTIFICATION(DidUpdatePreviewNotification);
NL_NOTIFICATION(DidUpdateThumbnailNotification);
NL_NOTIFICATION(DidUpdateChannelThumbnailsNotification);
NL_NOTIFICATION(DidUpdatePredicateNotification);
NL_NOTIFICATION(DidSelectToolNotification);
#undef NL_NOTIFICATION
} // namespace notifications

namespace keys {
inline const QString folderUUID = QStringLiteral("folderUUID");
inline const QString tagUUID = QStringLiteral("tagUUID");
inline const QString sourceFolderUUID = QStringLiteral("sourceFolderUUID");
inline const QString stackUUID = QStringLiteral("stackUUID");
inline const QString versionUUID = QStringLiteral("versionUUID");
// A QStringList of distinct UUIDs (the set of the selection or update).
inline const QString versionsUUID = QStringLiteral("versionsUUID");
// A QStringList of key names.
inline const QString propertyKeys = QStringLiteral("propertyKeys");
inline const QString predicate = QStringLiteral("predicate");
inline const QString markerProvider = QStringLiteral("MarkerProvider");
inline const QString markerConsumer = QStringLiteral("MarkerConsumer");
inline const QString dictionaries = QStringLiteral("dictionaries");
inline const QString uuid = QStringLiteral("uuid");
inline const QString url = QStringLiteral("url");
inline const QString point = QStringLiteral("point");
inline const QString rect = QStringLiteral("rect");
inline const QString toolType = QStringLiteral("toolType");
} // namespace keys

// Payload readers (main thread).
std::shared_ptr<MOFolder> FolderFromNotification(const Notification& notification);
std::shared_ptr<MOStack> StackFromNotification(const Notification& notification);
std::shared_ptr<MOVersion> VersionFromNotification(const Notification& notification);
std::shared_ptr<MOTag> TagFromNotification(const Notification& notification);
std::shared_ptr<MOSourceFolder> SourceFolderFromNotification(const Notification& notification);
VersionSet VersionsFromNotification(const Notification& notification);
graph::PredicatePtr PredicateFromNotification(const Notification& notification);
std::shared_ptr<MarkerProvider> MarkerProviderFromNotification(const Notification& notification);
std::shared_ptr<MarkerConsumer> MarkerConsumerFromNotification(const Notification& notification);
// Null QVariant when missing (the key holds a QStringList when present).
QVariant PropertyKeysFromNotification(const Notification& notification);
QVariantList DictionariesFromNotification(const Notification& notification);
QString UUIDFromNotification(const Notification& notification);
QUrl URLFromNotification(const Notification& notification);
QPointF PointFromNotification(const Notification& notification);
QRectF RectFromNotification(const Notification& notification);
std::uint64_t ToolTypeFromNotification(const Notification& notification);

// Canonical payload form of a set of UUID strings: distinct and sorted.
QStringList uuidList(const QSet<QString>& uuids);

} // namespace nl::document

Q_DECLARE_METATYPE(nl::graph::PredicatePtr)
Q_DECLARE_METATYPE(std::shared_ptr<nl::document::MarkerProvider>)
Q_DECLARE_METATYPE(std::shared_ptr<nl::document::MarkerConsumer>)
