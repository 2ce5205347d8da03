/*
 * Turns a plain file name into the path of a readable file by trying folders in a fixed order. A
 * non-empty test list replaces the defaults entirely; otherwise the program's resource folder is
 * tried first and the user's application data folder second. The test list, guarded by a mutex, is
 * the only state, so each lookup asks the file system again.
 */
#include "catalogs/ephemerides/EphemerisData.h"

#include "platform/Bundle.h"

#include <mutex>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace nl::ephemeris_data {

namespace {

const QString kFolder = QStringLiteral("Catalogs");

std::mutex g_mutex;
QStringList g_testFolders;

// Returns a copy, so callers walk the list and touch the file system without holding the lock.
QStringList testFolders() {
    std::lock_guard lock(g_mutex);
    return g_testFolders;
}

QString applicationDataFolder() {
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return appData.isEmpty() ? QString() : QDir(appData).filePath(kFolder);
}

QString readableFile(const QString& folder, const QString& name) {
    const QFileInfo info(QDir(folder).filePath(name));
    return info.isFile() && info.isReadable() ? info.filePath() : QString();
}

} // namespace

QStringList searchFolders() {
    if (QStringList folders = testFolders(); !folders.isEmpty())
        return folders;
    QStringList folders{QDir(bundle::resourceDirectory()).filePath(kFolder)};
    if (const QString appData = applicationDataFolder(); !appData.isEmpty())
        folders << appData;
    return folders;
}

QString pathForDataFile(const QString& name) {
    // Separators and dot names are refused because the name is joined to a folder and could
    // otherwise lead out of it.
    if (name.isEmpty() || name == u"." || name == u".." || name.contains(u'/') || name.contains(u'\\'))
        return {};
    if (const QStringList folders = testFolders(); !folders.isEmpty()) {
        for (const QString& folder : folders)
            if (QString path = readableFile(folder, name); !path.isEmpty())
                return path;
        // There is no fall back to the defaults, so a test that sets folders sees only those.
        return {};
    }
    if (const QString resource = bundle::pathForResource(name, {}, kFolder);
        !resource.isEmpty() && QFileInfo(resource).isReadable())
        return resource;
    if (const QString appData = applicationDataFolder(); !appData.isEmpty())
        return readableFile(appData, name);
    return {};
}

void setSearchFoldersForTesting(const QStringList& folders) {
    std::lock_guard lock(g_mutex);
    g_testFolders = folders;
}

} // namespace nl::ephemeris_data
