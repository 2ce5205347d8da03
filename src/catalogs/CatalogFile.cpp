/*
 * Wraps one POSIX file descriptor for positioned reads and turns system failures and short reads
 * into errors that name the file. `readExactly` builds on `read` and treats missing bytes as
 * corruption, while `read` itself just reports how many bytes it got.
 */
#include "catalogs/CatalogFile.h"

#include "foundation/system/PosixError.h"
#include "platform/DeveloperLog.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

namespace nl {

namespace {

Error systemError(const QString& path, const char* what, int code) {
    return fileError(
        cocoaReadCode(code),
        QStringLiteral("The catalog file “%1” could not be %2.").arg(path, QString::fromLatin1(what)), code);
}

} // namespace

Expected<std::shared_ptr<CatalogFile>> CatalogFile::open(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    int fd;
    // A signal can interrupt the open before it completes; that is no failure, so the call is
    // repeated.
    do {
        fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return fail(systemError(path, "opened", errno));
    struct stat info {};
    // Directories, pipes and devices are refused, since the size and the reads at offsets rely on
    // a regular file.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int code = S_ISREG(info.st_mode) ? errno : EINVAL;
        ::close(fd);
        return fail(systemError(path, "read", code));
    }
    return std::shared_ptr<CatalogFile>(new CatalogFile(path, fd, std::uint64_t(info.st_size)));
}

CatalogFile::~CatalogFile() {
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

Expected<std::size_t> CatalogFile::read(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    std::size_t done = 0;
    while (done < buffer.size()) {
        // `pread` may deliver fewer bytes than asked, so the loop continues behind those already
        // read until the buffer is full or the file ends.
        const ssize_t n =
            ::pread(m_descriptor, buffer.data() + done, buffer.size() - done, off_t(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // The error takes `errno` before logging, which could change it. Bytes read so far are
            // not reported.
            const Error error = systemError(m_path, "read", errno);
            devlog::error(error.localizedDescription());
            return fail(error);
        }
        if (n == 0)
            break;
        done += std::size_t(n);
    }
    return done;
}

Expected<void> CatalogFile::readExactly(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    auto n = read(offset, buffer);
    if (!n)
        return fail(n.error());
    if (*n != buffer.size())
        return fail(corruptError(QStringLiteral("%1 bytes at offset %2 lie beyond the end of the file")
                                     .arg(buffer.size())
                                     .arg(offset)));
    return {};
}

Error CatalogFile::corruptError(const QString& reason) const {
    Error error = Error::cocoa(Error::fileReadCorruptFile,
                               QStringLiteral("The catalog file “%1” is corrupt: %2.").arg(m_path, reason));
    // Logged here, so callers just return the error.
    devlog::error(error.localizedDescription());
    return error;
}

} // namespace nl
