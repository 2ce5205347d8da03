#pragma once

// The payload of dragged versions, as the MIME type below: a JSON object {"document": the
// library's package path, "uuids": [the UUIDs of the dragged versions]}. Stack versions travel as
// themselves. One program runs per user and each library is open once, so the package path names
// the library; the browser (BrowserController::draggedVersions) finds no versions in a payload of
// another library or in one whose UUIDs name no version of its own. The payload carries no file
// URLs, so the window's own drop of files leaves it alone.

#include "platform/Error.h"

#include <QByteArray>
#include <QSet>
#include <QString>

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

} // namespace nl::browser
