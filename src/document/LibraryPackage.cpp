#include "document/LibraryPackage.h"

#include "foundation/system/NativeNames.h"
#include "platform/DeveloperLog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

namespace nl::document::package {
namespace {

Error posixError(const QString& what, const QString& path, int code) {
    return Error::cocoa(
        Error::fileWriteUnknown,
        QStringLiteral("%1 “%2”: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(code))));
}

// Flushes a folder's entries (a rename inside it) to disk.
void syncFolder(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

QStringList managedFolders() {
    return {QStringLiteral("Masters"), QStringLiteral("Versions"), QStringLiteral("Attachments"),
            QStringLiteral("Notes")};
}

QString storePath(const QString& packagePath) {
    return QDir(packagePath).filePath(storeFolder + u'/' + storeFile);
}

QString lockFilePath(const QString& packagePath) {
    return QDir(packagePath).filePath(storeFolder + u'/' + lockFile);
}

namespace {

bool isFolder(const QString& path) {
    struct stat st {};
    return ::stat(nativeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

bool isLibraryPackage(const QString& path) {
    if (path.isEmpty() || !isFolder(path))
        return false;
    const QString name = QFileInfo(QDir::cleanPath(path)).fileName();
    if (name.endsWith(u'.' + extension, Qt::CaseInsensitive) && name.size() > extension.size() + 1)
        return true;
    return isFolder(QDir::cleanPath(path) + u'/' + storeFolder);
}

QString enclosingLibraryPackage(const QString& canonicalPath) {
    QString path = QDir::cleanPath(canonicalPath);
    while (!path.isEmpty()) {
        if (isLibraryPackage(path))
            return path;
        const qsizetype slash = path.lastIndexOf(u'/');
        if (slash <= 0)
            break; // "/" itself is no package
        path.truncate(slash);
    }
    return {};
}

bool isCanonicalUUID(const QString& uuid) {
    if (uuid.size() != 36)
        return false;
    for (qsizetype i = 0; i < uuid.size(); ++i) {
        const char16_t c = uuid[i].unicode();
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (dash ? c != u'-' : !hex)
            return false;
    }
    return true;
}

QString objectFolderPath(const QString& packagePath, const QString& folder, const QString& uuid) {
    if (!isCanonicalUUID(uuid)) {
        devlog::error(QStringLiteral("Refusing a package path for the malformed uuid '%1'").arg(uuid));
        return {};
    }
    return QDir(packagePath).filePath(QStringLiteral("%1/%2/%3").arg(folder, uuid.left(2), uuid));
}

Expected<void> renameNoReplace(const QString& from, const QString& to) {
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) != 0)
        return fail(posixError(QStringLiteral("Cannot move into place"), to, errno));
    return {};
}

Expected<void> createPackage(const QString& path,
                             const std::function<Expected<void>(const QString&)>& populate) {
    const QFileInfo target(path);
    if (target.exists() || target.isSymLink())
        return fail(
            Error::cocoa(Error::fileWriteFileExists,
                         QStringLiteral("An item named “%1” already exists.").arg(target.fileName())));
    const QString parent = target.absolutePath();
    if (!QFileInfo(parent).isDir())
        return fail(Error::cocoa(Error::fileNoSuchFile,
                                 QStringLiteral("The folder “%1” does not exist.").arg(parent)));
    // Hidden, unique, and on the same file system as the target, so the rename is atomic.
    const QString temporary = QDir(parent).filePath(
        QStringLiteral(".%1.%2.partial")
            .arg(target.fileName(), QUuid::createUuid().toString(QUuid::WithoutBraces)));
    auto discard = [&] { QDir(temporary).removeRecursively(); };
    if (!QDir().mkpath(QDir(temporary).filePath(storeFolder))) {
        discard();
        return fail(posixError(QStringLiteral("Cannot create"), temporary, errno));
    }
    if (auto populated = populate(storePath(temporary)); !populated) {
        discard();
        return populated;
    }
    syncFolder(QDir(temporary).filePath(storeFolder));
    syncFolder(temporary);
    if (auto moved = renameNoReplace(temporary, target.absoluteFilePath()); !moved) {
        discard();
        return moved;
    }
    syncFolder(parent);
    return {};
}

} // namespace nl::document::package
