#pragma once

// The document notification bus: every document-scoped notification with its payload, the payload
// keys of the dictionary form, subscription, and the payload readers. Posting lives on the library
// document (LibraryDocument::post, document/LibraryDocument.h), which names itself in every post.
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
#include <type_traits>

#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QUrl>
#include <QVariant>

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

// The keys an update names in its "propertyKeys" (WillUpdateVersions, WillUpdateImages,
// DidUpdateVersions, DidUpdateImage). A model attribute is named by its key
// (MOVersion::Key::wcs.name()); these are the keys that name no single attribute, or that views
// test for.
namespace propertyKeys {
inline const QString notes = QStringLiteral("notes");
inline const QString imageType = QStringLiteral("imageType");
inline const QString lock = QStringLiteral("lock");
inline const QString tags = QStringLiteral("tags");
inline const QString wcs = QStringLiteral("wcs");
inline const QString attachments = QStringLiteral("attachments");
inline const QString renderOptions = QStringLiteral("renderOptions");
inline const QString stackType = QStringLiteral("stackType");
inline const QString canvasSize = QStringLiteral("canvasSize");
inline const QString canvasWidth = QStringLiteral("canvasWidth");
inline const QString canvasHeight = QStringLiteral("canvasHeight");
inline const QString layersActive = QStringLiteral("layers.active");
inline const QString layersLocked = QStringLiteral("layers.locked");
inline const QString layersVisible = QStringLiteral("layers.visible");
inline const QString layersName = QStringLiteral("layers.name");
inline const QString layersBlendMode = QStringLiteral("layers.blendMode");
inline const QString layersOpacity = QStringLiteral("layers.opacity");
inline const QString layersChannelsVisible = QStringLiteral("layers.channels.visible");
} // namespace propertyKeys

// ---- The notifications ----
//
// Each notification is declared once, in NL_DOCUMENT_EVENTS: its name (`DidSelectVersions` is the
// notification "DidSelectVersionsNotification", also notifications::DidSelectVersionsNotification),
// its payload struct and its delivery (Idle: on the main thread's idle queue; IdleCoalesced: the
// same, a burst from one sender delivered once with what the payload's merge keeps; Now: to the
// subscribers before post returns, for pointer tracking). Post one with
// `document->post(events::DidFocusVersion{uuid}, sender)` and follow one with
// `subscribe<events::DidFocusVersion>(owner, document, handler)`. A payload keeps model objects as
// UUID strings (it may wait for an idle moment); it is written into the notification's dictionary
// (the keys above) when the dictionary is asked for: by a recording tap, or by coalescing.

// No payload.
struct NoPayload {
    void encode(QVariantMap&) const {}
    static NoPayload decode(const QVariantMap&) { return {}; }
};
// A folder, tag, source folder, stack or version by UUID (null: none).
template <const QString& Key>
struct UUIDPayload {
    QString uuid;
    void encode(QVariantMap& info) const {
        if (!uuid.isNull())
            info.insert(Key, uuid);
    }
    static UUIDPayload decode(const QVariantMap& info) { return {info.value(Key).toString()}; }
};
using FolderPayload = UUIDPayload<keys::folderUUID>;
using TagPayload = UUIDPayload<keys::tagUUID>;
using SourceFolderPayload = UUIDPayload<keys::sourceFolderUUID>;
using StackPayload = UUIDPayload<keys::stackUUID>;
using VersionPayload = UUIDPayload<keys::versionUUID>;
// A set of versions (distinct, sorted UUIDs) and, for an update, the keys that changed (invalid:
// every key; else a QStringList, propertyKeys::…).
struct VersionsPayload {
    QStringList versionUUIDs;
    QVariant propertyKeys;
    void encode(QVariantMap& info) const;
    static VersionsPayload decode(const QVariantMap& info);
    // A coalesced post keeps the versions and keys of the posts it replaces (dictionary form).
    static void merge(Notification& kept, const Notification& dropped);
};
// A version's image was read or updated; the keys that changed (invalid: not said).
struct ImagePayload {
    QString versionUUID;
    QVariant propertyKeys;
    void encode(QVariantMap& info) const;
    static ImagePayload decode(const QVariantMap& info);
};
// The image-search items selected (their dictionaries).
struct DictionariesPayload {
    QVariantList dictionaries;
    void encode(QVariantMap& info) const;
    static DictionariesPayload decode(const QVariantMap& info);
};
// An address and the item it belongs to (null / empty: none).
struct URLPayload {
    QString uuid;
    QUrl url;
    void encode(QVariantMap& info) const;
    static URLPayload decode(const QVariantMap& info);
};
// The canvas's pointer: the version shown (null: none or deleted); the point in image pixels, or
// the marquee.
using CanvasPayload = UUIDPayload<keys::versionUUID>;
struct CanvasPointPayload {
    QString versionUUID;
    QPointF point;
    void encode(QVariantMap& info) const;
    static CanvasPointPayload decode(const QVariantMap& info);
};
struct CanvasRectPayload {
    QString versionUUID;
    QRectF rect;
    void encode(QVariantMap& info) const;
    static CanvasRectPayload decode(const QVariantMap& info);
};
// The measuring tool chosen (0 none).
struct ToolPayload {
    std::uint64_t toolType = 0;
    void encode(QVariantMap& info) const;
    static ToolPayload decode(const QVariantMap& info);
};

// A marker provider or consumer (null: none).
struct MarkerProviderPayload {
    std::shared_ptr<MarkerProvider> provider;
    void encode(QVariantMap& info) const;
    static MarkerProviderPayload decode(const QVariantMap& info);
};
struct MarkerConsumerPayload {
    std::shared_ptr<MarkerConsumer> consumer;
    void encode(QVariantMap& info) const;
    static MarkerConsumerPayload decode(const QVariantMap& info);
};
// A smart album's folder and its filter (null: none).
struct PredicatePayload {
    QString folderUUID;
    graph::PredicatePtr predicate;
    void encode(QVariantMap& info) const;
    static PredicatePayload decode(const QVariantMap& info);
};

enum class Delivery { Idle, IdleCoalesced, Now };

#define NL_DOCUMENT_EVENTS(X)                                                                                \
    X(DidChangePersona, NoPayload, Idle)                                                                     \
    X(DidChangeNavigator, NoPayload, Idle)                                                                   \
    X(DidChangeView, NoPayload, Idle)                                                                        \
    X(DidChangeInspector, NoPayload, Idle)                                                                   \
    X(DidSelectFolder, FolderPayload, Idle)                                                                  \
    X(DidUpdateFolder, FolderPayload, Idle)                                                                  \
    X(DidSelectTag, TagPayload, Idle)                                                                        \
    X(DidSelectSourceFolder, SourceFolderPayload, Idle)                                                      \
    X(WillSelectVersions, VersionsPayload, Idle)                                                             \
    X(DidSelectVersions, VersionsPayload, Idle)                                                              \
    X(DidUpdateVersions, VersionsPayload, Idle)                                                              \
    X(WillFocusVersion, VersionPayload, Idle)                                                                \
    X(DidFocusVersion, VersionPayload, Idle)                                                                 \
    X(DidFocusStack, StackPayload, Idle)                                                                     \
    X(DidReadImage, VersionPayload, Idle)                                                                    \
    X(DidUpdateImage, ImagePayload, Idle)                                                                    \
    X(DidSelectImageSearchItems, DictionariesPayload, Idle)                                                  \
    X(WillPreviewURL, URLPayload, Idle)                                                                      \
    X(DidDownloadURL, URLPayload, Idle)                                                                      \
    X(DidUpdatePhotometryProbe, NoPayload, Idle)                                                             \
    X(DidSelectTool, ToolPayload, Idle)                                                                      \
    X(DidCanvasViewMouseExited, CanvasPayload, Now)                                                          \
    X(DidCanvasViewMouseMoved, CanvasPointPayload, Now)                                                      \
    X(DidCanvasViewMarker, CanvasPayload, Now)                                                               \
    X(DidCanvasViewMarquee, CanvasRectPayload, Now)                                                          \
    X(DidCanvasViewImageVisibleBoundsChange, CanvasRectPayload, Now)                                         \
    X(WillSelectFolder, FolderPayload, Idle)                                                                 \
    X(WillUpdateFolder, FolderPayload, Idle)                                                                 \
    X(WillSelectTag, TagPayload, Idle)                                                                       \
    X(WillSelectSourceFolder, SourceFolderPayload, Idle)                                                     \
    X(WillUpdateVersions, VersionsPayload, Idle)                                                             \
    X(WillFocusStack, StackPayload, Idle)                                                                    \
    X(ShowMarker, MarkerProviderPayload, Idle)                                                               \
    X(HideMarker, MarkerProviderPayload, Idle)                                                               \
    X(CopyMarker, MarkerConsumerPayload, Idle)                                                               \
    X(DidChangeDocumentLock, NoPayload, Idle)                                                                \
    X(kDidUpdateCanvasView, NoPayload, Idle)                                                                 \
    X(WillReadImage, VersionPayload, Idle)                                                                   \
    X(WillUpdateImages, VersionsPayload, IdleCoalesced)                                                      \
    X(DidUpdatePreview, VersionPayload, Idle)                                                                \
    X(DidUpdateThumbnail, VersionPayload, Idle)                                                              \
    X(DidUpdateChannelThumbnails, VersionPayload, Idle)                                                      \
    X(DidUpdatePredicate, PredicatePayload, Idle)

// A typed notification: its payload's fields, its name and its delivery.
template <class Tag, class Payload, Delivery How>
struct Event : Payload {
    using Data = Payload;
    static constexpr Delivery delivery = How;
    static const QString& name() { return Tag::name(); }
};

namespace events {
#define NL_DOCUMENT_EVENT(Type, Payload, How)                                                                \
    struct Type##Name {                                                                                      \
        static const QString& name() {                                                                       \
            static const QString value = QStringLiteral(#Type "Notification");                               \
            return value;                                                                                    \
        }                                                                                                    \
    };                                                                                                       \
    using Type = Event<Type##Name, Payload, Delivery::How>;
NL_DOCUMENT_EVENTS(NL_DOCUMENT_EVENT)
#undef NL_DOCUMENT_EVENT
// The canvas's redraw keeps the name it has always had ("kDidUpdateCanvasViewNotification").
using DidUpdateCanvasView = kDidUpdateCanvasView;
} // namespace events

namespace notifications {
#define NL_DOCUMENT_EVENT(Type, Payload, How) inline const QString Type##Notification = events::Type::name();
NL_DOCUMENT_EVENTS(NL_DOCUMENT_EVENT)
#undef NL_DOCUMENT_EVENT
} // namespace notifications

// The event a notification carries: the post's own, else read from the dictionary (a coalesced
// post, or one made by hand). `scratch` holds the one read.
template <class E>
const E& eventOf(const Notification& notification, E& scratch) {
    if (notification.payload)
        return *static_cast<const E*>(notification.payload.get());
    static_cast<typename E::Data&>(scratch) = E::Data::decode(notification.userInfo);
    return scratch;
}

namespace detail {
template <class E, class Owner, class Call>
int subscribe(Owner* owner, std::weak_ptr<LibraryOwner> document, Call call) {
    auto& center = NotificationCenter::defaultCenter();
    const int token = center.addSubscriber(
        owner, E::name(),
        [document = std::move(document), call = std::move(call)](const Notification& notification) {
            if (notification.document.expired() || notification.document.owner_before(document) ||
                document.owner_before(notification.document))
                return;
            E scratch;
            call(eventOf<E>(notification, scratch), notification.object);
        });
    if constexpr (std::is_base_of_v<QObject, Owner>) {
        // Once per owner: removeObserver(owner) ends every one of its subscriptions.
        if (!owner->property("nlSubscribed").toBool()) {
            owner->setProperty("nlSubscribed", true);
            QObject::connect(owner, &QObject::destroyed, [owner = static_cast<const void*>(owner)] {
                NotificationCenter::defaultCenter().removeObserver(owner);
            });
        }
    }
    return token;
}
} // namespace detail

// Calls the handler with each notification of type E that concerns `document` (a weak
// reference: a notification of another library, or arriving after the library is gone, is
// skipped), until `owner` ends: a QObject's subscriptions end when it is destroyed; any other
// owner removes them with NotificationCenter::removeObserver(owner). Returns the token. Main
// thread.
template <class E, class Owner>
int subscribe(Owner* owner, std::weak_ptr<LibraryOwner> document, std::function<void(const E&)> handler) {
    return detail::subscribe<E>(owner, std::move(document),
                                [handler = std::move(handler)](const E& event, const void*) { handler(event); });
}
// The same, handing the handler the post's sender too (for a subscriber that follows one poster).
template <class E, class Owner>
int subscribe(Owner* owner, std::weak_ptr<LibraryOwner> document,
              std::function<void(const E&, const void* sender)> handler) {
    return detail::subscribe<E>(owner, std::move(document), std::move(handler));
}

// Readers of the dictionary form (main thread): for taps and tests.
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

// The objects a typed payload names, looked up again in the main context of `document`, as the
// readers above look up a dictionary's (main thread): null when the UUID is empty, the document
// is gone, nothing is found or the object is deleted; lookUpVersions leaves deleted versions in.
std::shared_ptr<MOFolder> lookUpFolder(const std::shared_ptr<LibraryOwner>& document, const QString& uuid);
std::shared_ptr<MOStack> lookUpStack(const std::shared_ptr<LibraryOwner>& document, const QString& uuid);
std::shared_ptr<MOVersion> lookUpVersion(const std::shared_ptr<LibraryOwner>& document, const QString& uuid);
std::shared_ptr<MOTag> lookUpTag(const std::shared_ptr<LibraryOwner>& document, const QString& uuid);
std::shared_ptr<MOSourceFolder> lookUpSourceFolder(const std::shared_ptr<LibraryOwner>& document,
                                                   const QString& uuid);
VersionSet lookUpVersions(const std::shared_ptr<LibraryOwner>& document, const QStringList& uuids);

// Canonical payload form of a set of UUID strings: distinct and sorted.
QStringList uuidList(const QSet<QString>& uuids);
// The payload form of a set of versions (uuidList of their UUIDs; a list's nulls are skipped).
QStringList versionUUIDs(const VersionSet& versions);
QStringList versionUUIDs(const std::vector<std::shared_ptr<MOVersion>>& versions);
// A model object's UUID for a payload: null for none.
template <class T>
QString uuidOf(const std::shared_ptr<T>& object) {
    return object ? object->uuid() : QString();
}
// The version a canvas notification names: null for none or a deleted one.
QString canvasUUID(const std::shared_ptr<MOVersion>& version);
// A folder's UUID for a payload, read in the folder's own context (a folder of any context may be
// given): null for none, empty for a folder without one.
QString folderUUID(const std::shared_ptr<MOFolder>& folder);

} // namespace nl::document

Q_DECLARE_METATYPE(nl::graph::PredicatePtr)
Q_DECLARE_METATYPE(std::shared_ptr<nl::document::MarkerProvider>)
Q_DECLARE_METATYPE(std::shared_ptr<nl::document::MarkerConsumer>)
