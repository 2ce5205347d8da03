#pragma once

// The payload of dragged versions, as the MIME type below: a JSON object {"document": the
// library's package path, "uuids": [the UUIDs of the dragged versions]}. Stack versions travel as
// themselves. One program runs per user and each library is open once, so the package path names
// the library; the browser (BrowserController::draggedVersions) finds no versions in a payload of
// another library or in one whose UUIDs name no version of its own. The payload carries no file
// URLs, so the window's own drop of files leaves it alone.

#include "platform/Error.h"

#include <optional>

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QVariant>

class QMimeData;

namespace nl::browser {

inline const QString VersionUUIDsMimeType = QStringLiteral("application/x-nightloom-version-uuids");

struct VersionDragPayload {
    QString documentId;
    QSet<QString> uuids;

    QByteArray toJson() const;
    // Refuses anything but an object with a string "document" and an array of strings "uuids".
    [[nodiscard]] static Expected<VersionDragPayload> fromJson(const QByteArray& json);
    void writeTo(QMimeData& data) const;
    // The payload of the drag; an error when it carries none or a malformed one.
    [[nodiscard]] static Expected<VersionDragPayload> read(const QMimeData* data);
};

// The sender of a browser command handed dropped versions (a drop on the Trash, Favorites, the
// Inbox or a master folder of the library navigator): the command acts on these versions, not on
// the browser's selection. `sender` is what the command is otherwise sent (the image type's index
// of selectImageType, the album's UUID of removeFromAlbum). A value, so it may be kept for undo.
QVariant droppedVersionsSender(const QSet<QString>& uuids, const QVariant& sender = {});
// The UUIDs such a sender carries; none for any other sender.
std::optional<QSet<QString>> droppedVersionUUIDs(const QVariant& sender);
// The sender inside such a sender; any other sender as it is.
QVariant droppedVersionsInnerSender(const QVariant& sender);

} // namespace nl::browser
