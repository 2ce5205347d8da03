#include "catalogs/ephemerides/EphemerisData.h"

#include <mutex>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace nl::EphemerisData {

namespace {

std::mutex g_mutex;
QStringList g_testFolders;

QString resourceFolder() {
    const QByteArray configured = qgetenv("NIGHTLOOM_RESOURCES");
    if (!configured.isEmpty())
        return QString::fromLocal8Bit(configured);
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(u'/', 0, -2);
}

} // namespace

QStringList searchFolders() {
    {
        std::lock_guard lock(g_mutex);
        if (!g_testFolders.isEmpty())
            return g_testFolders;
    }
    QStringList folders{QDir(resourceFolder()).filePath(QStringLiteral("Catalogs"))};
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (!appData.isEmpty())
        folders << QDir(appData).filePath(QStringLiteral("Catalogs"));
    return folders;
}

QString pathForDataFile(const QString& name) {
    if (name.isEmpty() || name == u"." || name == u".." || name.contains(u'/') || name.contains(u'\\'))
        return {};
    for (const QString& folder : searchFolders()) {
        const QFileInfo info(QDir(folder).filePath(name));
        if (info.isFile() && info.isReadable())
            return info.filePath();
    }
    return {};
}

void setSearchFoldersForTesting(const QStringList& folders) {
    std::lock_guard lock(g_mutex);
    g_testFolders = folders;
}

} // namespace nl::EphemerisData
