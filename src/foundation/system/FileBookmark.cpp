/*
 * Turns a local file into a small record of path, device and inode, stores that record as bytes,
 * and finds the item again later. make() fills the record from stat(), data() and fromData()
 * convert it to and from a little-endian layout, and resolve() and isCurrent() compare a fresh
 * stat() with the recorded numbers. The path is tried first; the inode then tells whether the item
 * there is the same one, or helps to find it under a new name in the same folder. Failures come
 * back as Cocoa errors inside Expected.
 */
#include "foundation/system/FileBookmark.h"

#include "foundation/system/NativeNames.h"
#include "foundation/system/PosixError.h"
#include "platform/DeveloperLog.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

namespace nl {

namespace {

// Four characters without a terminator, so sizeof magic is 4, the first term of both header sizes
// below.
constexpr char magic[4] = {'N', 'L', 'B', 'K'};
// Version 1: magic, version, device, inode, path length, path.
constexpr qsizetype headerSize1 = 4 + 1 + 8 + 8 + 4;
// Version 2: magic, version, flags, device, inode, path length, path.
constexpr qsizetype headerSize2 = 4 + 1 + 1 + 8 + 8 + 4;
// fromData() refuses a record with a bit outside this mask, so a new flag must be added here
// before data that carries it can be read back.
constexpr std::uint8_t knownFlags = FileBookmark::ReadOnly | FileBookmark::Minimal | FileBookmark::Relative;

bool statPath(const QString& path, struct stat& st) {
    // stat() follows links, so the numbers are those of a link's target. Callers take errno right
    // after a false result.
    return ::stat(nativeName(path).constData(), &st) == 0;
}

// Why an item cannot be reached at its path: refused (a folder on the way that the user may not
// enter) when it may well be there, else missing (with the code given).
Error unreachable(const QString& path, int err, long missingCode = Error::fileNoSuchFile) {
    if (err == EACCES || err == EPERM)
        return fileError(Error::fileReadNoPermission,
                         QStringLiteral("The item “%1” cannot be reached: access is refused.").arg(path),
                         err);
    return fileError(missingCode, QStringLiteral("The item “%1” cannot be found.").arg(path), err);
}

} // namespace

Expected<FileBookmark> FileBookmark::make(const QUrl& url) {
    return make(url, 0);
}

Expected<FileBookmark> FileBookmark::make(const QUrl& url, std::uint8_t flags, const QString& relativeTo) {
    if (!url.isLocalFile() || url.toLocalFile().isEmpty()) {
        return fail(Error::cocoa(Error::fileReadUnknown,
                                 QStringLiteral("“%1” is not a local file.").arg(url.toString())));
    }
    // Made absolute and cleaned as text, so /a/./b/../c is recorded as /a/c; links in the path
    // stay as they are.
    QString path = QDir::cleanPath(QFileInfo(url.toLocalFile()).absoluteFilePath());
    struct stat st {};
    if (!statPath(path, st)) {
        const int err = errno;
        return fail(unreachable(path, err, cocoaReadCode(err)));
    }
    // Relative cannot be asked for directly: the bit is dropped here and set again only when a
    // folder is given and the path really has been made relative to it.
    flags &= ReadOnly | Minimal;
    if (!relativeTo.isEmpty()) {
        // With the folder /lib/pkg, the item /lib/pkg/a/b.jpg is recorded as a/b.jpg and
        // /lib/c.jpg as ../c.jpg.
        path = QDir(QDir::cleanPath(QFileInfo(relativeTo).absoluteFilePath())).relativeFilePath(path);
        flags |= Relative;
    }
    return FileBookmark(path, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        flags);
}

Expected<FileBookmark> FileBookmark::fromData(const QByteArray& data) {
    auto malformed = [](const QString& why) {
        devlog::error(QStringLiteral("Malformed bookmark data: %1").arg(why));
        return fail(
            Error::cocoa(Error::fileReadCorruptFile, QStringLiteral("The bookmark data is damaged.")));
    };
    // The version 1 header, 25 bytes, is the shorter one, so this covers the signature and the
    // version byte whichever version follows; version 2 checks for its 26 bytes further down.
    if (data.size() < headerSize1)
        return malformed(QStringLiteral("%1 bytes are too short").arg(data.size()));
    const auto* bytes = reinterpret_cast<const uchar*>(data.constData());
    if (std::memcmp(bytes, magic, sizeof magic) != 0)
        return malformed(QStringLiteral("no signature"));
    const quint8 version = bytes[4];
    if (version != 1 && version != 2)
        return malformed(QStringLiteral("version %1").arg(version));
    qsizetype offset = 5;
    std::uint8_t flags = 0;
    if (version == 2) {
        if (data.size() < headerSize2)
            return malformed(QStringLiteral("%1 bytes are too short").arg(data.size()));
        flags = bytes[offset++];
        if (flags & ~knownFlags)
            return malformed(QStringLiteral("unknown flags %1").arg(flags));
    }
    const qsizetype headerSize = version == 1 ? headerSize1 : headerSize2;
    // The offset is 5 in version 1 and 6 in version 2, so the same three reads at +0, +8 and +16
    // serve both, and the length ends just where the header does (6 + 16 + 4 = 26).
    std::uint64_t device = qFromLittleEndian<quint64>(bytes + offset);
    std::uint64_t inode = qFromLittleEndian<quint64>(bytes + offset + 8);
    quint32 length = qFromLittleEndian<quint32>(bytes + offset + 16);
    // The path must fill the rest exactly: surplus bytes are refused as well as missing ones.
    // Version 1 data of 35 bytes needs a length of 10.
    if (length != static_cast<quint64>(data.size() - headerSize))
        return malformed(QStringLiteral("path length %1 at offset %2 does not match the %3 bytes that follow")
                             .arg(length)
                             .arg(offset + 16)
                             .arg(data.size() - headerSize));
    QString path = decodedName(QByteArray(data.constData() + headerSize, length));
    if (path.isEmpty())
        return malformed(QStringLiteral("empty path"));
    // Such a path would otherwise be taken as absolute and looked up below the process's working
    // directory.
    if (!(flags & Relative) && QDir::isRelativePath(path))
        return malformed(QStringLiteral("relative path without the relative flag"));
    return FileBookmark(path, device, inode, flags);
}

QByteArray FileBookmark::data() const {
    QByteArray path = nativeName(m_path);
    // Any flag bit needs the extra byte at index 5, which moves the three numbers up by one;
    // without flags the shorter header is enough.
    const bool version1 = m_flags == 0;
    const qsizetype headerSize = version1 ? headerSize1 : headerSize2;
    QByteArray out(headerSize, '\0');
    auto* bytes = reinterpret_cast<uchar*>(out.data());
    std::memcpy(bytes, magic, sizeof magic);
    qsizetype offset = 5;
    bytes[4] = version1 ? 1 : 2;
    if (!version1)
        bytes[offset++] = m_flags;
    qToLittleEndian<quint64>(m_device, bytes + offset);
    qToLittleEndian<quint64>(m_inode, bytes + offset + 8);
    qToLittleEndian<quint32>(static_cast<quint32>(path.size()), bytes + offset + 16);
    out += path;
    return out;
}

QString FileBookmark::absolutePath(const QString& packagePath) const {
    if (!isRelative())
        return m_path;
    // Cleaning also folds parent steps: the package /lib/pkg and the path ../c.jpg give
    // /lib/c.jpg.
    return QDir::cleanPath(QDir(packagePath).filePath(m_path));
}

bool FileBookmark::isCurrent(const QString& packagePath) const {
    struct stat st {};
    if (m_path.isEmpty() || !statPath(absolutePath(packagePath), st))
        return false;
    return static_cast<std::uint64_t>(st.st_dev) == m_device &&
           static_cast<std::uint64_t>(st.st_ino) == m_inode;
}

Expected<FileBookmark::Resolution> FileBookmark::resolve(const QString& packagePath) const {
    if (m_path.isEmpty())
        return fail(unreachable(m_path, ENOENT));
    // Without a package the relative path would be looked up below the working directory and might
    // hit an unrelated item.
    if (isRelative() && packagePath.isEmpty())
        return fail(
            Error::cocoa(Error::fileNoSuchFile,
                         QStringLiteral("The item “%1” has no package to resolve against.").arg(m_path)));
    const QString path = absolutePath(packagePath);
    struct stat st {};
    // Whatever is at the path wins, and the folder is not searched then: if the item was renamed
    // and a new one took its name, the new one is returned as stale.
    if (statPath(path, st)) {
        const bool same = static_cast<std::uint64_t>(st.st_dev) == m_device &&
                          static_cast<std::uint64_t>(st.st_ino) == m_inode;
        return Resolution{path, !same};
    }
    // Kept for the final error, because the folder search below changes errno.
    const int err = errno;
    // Renamed in place: the recorded item under another name in the recorded folder.
    const QString parent = QFileInfo(path).path();
    if (DIR* dir = ::opendir(nativeName(parent).constData())) {
        QString found;
        while (const dirent* entry = ::readdir(dir)) {
            // The entry brings its inode number along, so only a match costs the lstat() below.
            if (static_cast<std::uint64_t>(entry->d_ino) != m_inode)
                continue;
            const char* name = entry->d_name;
            // These two carry the inodes of the folder itself and of its parent, which are not
            // items inside it.
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            const QString candidate = QDir(parent).filePath(decodedName(name));
            struct stat cst {};
            // lstat() does not follow links, so a link to the recorded item is not taken for the
            // item. The device is compared as well, since inode numbers repeat across file
            // systems.
            if (::lstat(nativeName(candidate).constData(), &cst) == 0 &&
                static_cast<std::uint64_t>(cst.st_dev) == m_device &&
                static_cast<std::uint64_t>(cst.st_ino) == m_inode) {
                found = candidate;
                break;
            }
        }
        ::closedir(dir);
        if (!found.isEmpty())
            return Resolution{QDir::cleanPath(found), true};
    }
    // Uses the code of the first stat(), so a folder that may not be entered is reported as
    // refused and not as a missing item.
    return fail(unreachable(path, err));
}

} // namespace nl
