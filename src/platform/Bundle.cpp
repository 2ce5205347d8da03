/*
 * Finds resource files by trying the places for the resource folder in a fixed order and accepting
 * only plain file names; the override path is the one piece of shared state, read and written
 * under one mutex.
 */
#include "platform/Bundle.h"

#include <mutex>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace nl::bundle {

namespace {

std::mutex g_mutex;
QString g_override;

bool isPlainComponent(const QString& text) {
    return !text.isEmpty() && text != QLatin1String(".") && text != QLatin1String("..") &&
           !text.contains(QLatin1Char('/')) && !text.contains(QLatin1Char('\0'));
}

} // namespace

QString resourceDirectory() {
    {
        std::lock_guard lock(g_mutex);
        if (!g_override.isEmpty())
            return g_override;
    }
    const QString fromEnvironment = qEnvironmentVariable("NIGHTLOOM_RESOURCES");
    if (!fromEnvironment.isEmpty())
        return QDir::cleanPath(fromEnvironment);
    // applicationDirPath needs an application object, so before one exists the working directory
    // serves instead.
    return QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
}

void setResourceDirectory(const QString& path) {
    std::lock_guard lock(g_mutex);
    g_override = path.isEmpty() ? QString() : QDir::cleanPath(path);
}

QString pathForResource(const QString& name, const QString& extension, const QString& subdirectory) {
    const QString file = extension.isEmpty() ? name : name + QLatin1Char('.') + extension;
    // The name is also checked alone, because an empty name with the extension txt gives .txt,
    // which would pass; the joined name catches a separator in the extension.
    if (!isPlainComponent(name) || !isPlainComponent(file))
        return {};
    QDir dir(resourceDirectory());
    if (!subdirectory.isEmpty() && !dir.cd(subdirectory))
        return {};
    const QFileInfo info(dir.filePath(file));
    return info.isFile() ? info.absoluteFilePath() : QString();
}

} // namespace nl::bundle
