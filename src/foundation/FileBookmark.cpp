/*
 * Remembers a local item by its path and its device and inode numbers, and later tells whether
 * that path still leads to the same item. make() takes the numbers from stat(), data() and
 * fromData() carry the record to bytes and back, and isCurrent() asks stat() again and compares.
 */
#include "foundation/FileBookmark.h"

#include "foundation/PosixError.h"
#include "platform/DeveloperLog.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

namespace nl {

namespace {

constexpr char magic[4] = {'N', 'L', 'B', 'K'};
constexpr quint8 formatVersion = 1;
// Signature at offset 0, version at 4, device at 5, inode at 13 and path length at 21 make 25
// bytes, followed by the path in UTF-8. data() and fromData() both write these offsets out, so a
// change of layout must be made in both.
constexpr qsizetype headerSize = 4 + 1 + 8 + 8 + 4;

} // namespace

Expected<FileBookmark> FileBookmark::make(const QUrl& url) {
    if (!url.isLocalFile() || url.toLocalFile().isEmpty()) {
        return fail(Error::cocoa(cocoaFileReadUnknown,
                                 QStringLiteral("“%1” is not a local file.").arg(url.toString())));
    }
    QString path = QDir::cleanPath(QFileInfo(url.toLocalFile()).absoluteFilePath());
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        // errno is saved at once, since building the message may make calls that overwrite it.
        int err = errno;
        return fail(
            fileError(cocoaReadCode(err), QStringLiteral("The item “%1” cannot be found.").arg(path), err));
    }
    return FileBookmark(path, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

Expected<FileBookmark> FileBookmark::fromData(const QByteArray& data) {
    auto malformed = [](const QString& why) {
        devlog::error(QStringLiteral("Malformed bookmark data: %1").arg(why));
        return fail(
            Error::cocoa(Error::fileReadCorruptFile, QStringLiteral("The bookmark data is damaged.")));
    };
    // This check must come first: it keeps the reads at fixed offsets below inside the buffer.
    if (data.size() < headerSize)
        return malformed(QStringLiteral("%1 bytes are too short").arg(data.size()));
    const auto* bytes = reinterpret_cast<const uchar*>(data.constData());
    if (std::memcmp(bytes, magic, sizeof magic) != 0)
        return malformed(QStringLiteral("no signature"));
    if (bytes[4] != formatVersion)
        return malformed(QStringLiteral("version %1").arg(bytes[4]));
    std::uint64_t device = qFromLittleEndian<quint64>(bytes + 5);
    std::uint64_t inode = qFromLittleEndian<quint64>(bytes + 13);
    quint32 length = qFromLittleEndian<quint32>(bytes + 21);
    // The length must match exactly, so both cut-off data and trailing bytes are refused: 30 bytes
    // in all require a path length of 5.
    if (length != static_cast<quint64>(data.size() - headerSize))
        return malformed(QStringLiteral("path length %1 at offset 21 does not match the %2 bytes that follow")
                             .arg(length)
                             .arg(data.size() - headerSize));
    QString path = QString::fromUtf8(data.constData() + headerSize, length);
    if (path.isEmpty())
        return malformed(QStringLiteral("empty path"));
    return FileBookmark(path, device, inode);
}

QByteArray FileBookmark::data() const {
    QByteArray path = m_path.toUtf8();
    QByteArray out(headerSize, '\0');
    auto* bytes = reinterpret_cast<uchar*>(out.data());
    std::memcpy(bytes, magic, sizeof magic);
    bytes[4] = formatVersion;
    qToLittleEndian<quint64>(m_device, bytes + 5);
    qToLittleEndian<quint64>(m_inode, bytes + 13);
    qToLittleEndian<quint32>(static_cast<quint32>(path.size()), bytes + 21);
    out += path;
    return out;
}

// An item edited in place stays current, while another file renamed onto the path does not, as its
// inode differs. A default-made bookmark has an empty path and is never current.
bool FileBookmark::isCurrent() const {
    struct stat st {};
    if (m_path.isEmpty() || ::stat(QFile::encodeName(m_path).constData(), &st) != 0)
        return false;
    return static_cast<std::uint64_t>(st.st_dev) == m_device &&
           static_cast<std::uint64_t>(st.st_ino) == m_inode;
}

} // namespace nl
