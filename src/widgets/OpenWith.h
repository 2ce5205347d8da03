#pragma once

// The Open With menu of files, from the desktop's application entries: the default application
// of each file's type comes from the mimeapps.list files, the candidates from the .desktop files
// that list the type (or one it inherits from), both searched along the XDG base directories.
// Applications start with their Exec line expanded by the Desktop Entry rules into an argument
// list: file names are never seen by a shell.

#include "platform/Error.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

class QMenu;

namespace nl::openwith {

struct DesktopApplication {
    QString id;   // desktop file id, e.g. "org.example.Viewer.desktop"
    QString path; // the .desktop file
    QString name; // Name
    QString exec; // Exec, unescaped as a string value
    QString icon;
    QStringList mimeTypes;
    bool operator==(const DesktopApplication& other) const { return id == other.id; }
};

// The entry of a .desktop file; none when it is not an application, is hidden or has no Exec.
std::optional<DesktopApplication> readDesktopEntry(const QString& path, const QString& id);

// Every application that declares a type (or an ancestor of it), sorted by name ignoring case
// and accents; entries earlier on the data path hide later ones with the same id.
QList<DesktopApplication> applicationsForMimeType(const QString& mimeType);
std::optional<DesktopApplication> defaultApplicationForMimeType(const QString& mimeType);
QString mimeTypeForFile(const QUrl& file);

// The default applications of all files; none when the list is empty or a file has none.
std::optional<QList<DesktopApplication>> defaultApplicationsForFiles(const QList<QUrl>& files);
// Every application that opens any of the files, sorted by name.
QList<DesktopApplication> applicationsForFiles(const QList<QUrl>& files);

using OpenAction = std::function<void(const DesktopApplication& application, const QList<QUrl>& files)>;
// Fills the menu: the shared default application "… (default)" and a separator, then the other
// applications. False (and an empty menu) when there are no files or one has no default.
bool prepareOpenWithMenu(QMenu& menu, const QList<QUrl>& files, const OpenAction& action);

// The command lines that open the files: one argv per process (a single-file field code with
// several files gives one process per file). Refuses an Exec line whose quoting is broken.
Expected<QList<QStringList>> commandLines(const DesktopApplication& application, const QList<QUrl>& files);
// Starts the application detached, with the argument lists above.
Expected<void> openFiles(const DesktopApplication& application, const QList<QUrl>& files);

} // namespace nl::openwith
