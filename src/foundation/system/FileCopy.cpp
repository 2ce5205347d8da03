#include "foundation/system/FileCopy.h"

#include "foundation/system/FileDescriptor.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

namespace nl::foundation {
namespace {

Error posixError(const QString& what, const QString& path, int code) {
    Error error = Error::cocoa(
        Error::fileWriteUnknown,
        QStringLiteral("%1 “%2”: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(code))));
    error.setUnderlyingError(
        Error(QStringLiteral("NSPOSIXErrorDomain"), code, QString::fromLocal8Bit(std::strerror(code))));
    return error;
}

// The bytes, through copy_file_range, or read and write where the kernel refuses that.
bool copyBytes(int in, int out, off_t size) {
    off_t done = 0;
    bool rangeWorks = true;
    while (done < size && rangeWorks) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(size - done), 0);
        if (n > 0) {
            done += n;
            continue;
        }
        if (n == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            return false;
        rangeWorks = false;
    }
    if (done >= size)
        return true;
    if (::lseek(in, done, SEEK_SET) < 0 || ::lseek(out, done, SEEK_SET) < 0)
        return false;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(out, buffer + written, size_t(n - written));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            written += w;
        }
    }
}

// The user namespace's extended attributes (the only ones an unprivileged copy may set).
bool copyUserAttributes(int in, int out) {
    const ssize_t length = ::flistxattr(in, nullptr, 0);
    if (length <= 0)
        return length == 0 || errno == ENOTSUP;
    QByteArray names(length, Qt::Uninitialized);
    const ssize_t got = ::flistxattr(in, names.data(), size_t(names.size()));
    if (got < 0)
        return false;
    for (const QByteArray& name : names.left(got).split('\0')) {
        if (!name.startsWith("user."))
            continue;
        const ssize_t size = ::fgetxattr(in, name.constData(), nullptr, 0);
        if (size < 0)
            return false;
        QByteArray value(size, Qt::Uninitialized);
        const ssize_t read = ::fgetxattr(in, name.constData(), value.data(), size_t(value.size()));
        if (read < 0 || ::fsetxattr(out, name.constData(), value.constData(), size_t(read), 0) != 0)
            return false;
    }
    return true;
}

} // namespace

Expected<void> copyRegularFile(const QString& from, const QString& to) {
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    FileDescriptor in(::open(source.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.get() < 0)
        return fail(posixError(QStringLiteral("Cannot read"), from, errno));
    struct stat info {};
    if (::fstat(in.get(), &info) != 0)
        return fail(posixError(QStringLiteral("Cannot read"), from, errno));
    if (!S_ISREG(info.st_mode))
        return fail(posixError(QStringLiteral("Not a regular file:"), from, EINVAL));
    FileDescriptor out(
        ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777));
    if (out.get() < 0)
        return fail(posixError(QStringLiteral("Cannot create"), to, errno));
    const bool cloned = ::ioctl(out.get(), FICLONE, in.get()) == 0;
    int code = 0;
    if (!cloned && !copyBytes(in.get(), out.get(), info.st_size))
        code = errno ? errno : EIO;
    if (!code && !copyUserAttributes(in.get(), out.get()))
        code = errno ? errno : EIO;
    if (!code && ::close(out.release()) != 0)
        code = errno;
    if (code) {
        ::unlink(target.constData());
        return fail(posixError(QStringLiteral("Cannot copy to"), to, code));
    }
    return {};
}

Expected<void> replaceFileByCopy(const QString& path,
                                 const std::function<Expected<void>(const QString&)>& change) {
    const QFileInfo info(path);
    const QString copy =
        info.dir().filePath(QStringLiteral(".%1.%2.replacing")
                                .arg(info.fileName(), QUuid::createUuid().toString(QUuid::WithoutBraces)));
    if (auto copied = copyRegularFile(path, copy); !copied)
        return copied;
    auto discard = [&] { QFile::remove(copy); };
    if (auto changed = change(copy); !changed) {
        discard();
        return changed;
    }
    {
        FileDescriptor fd(::open(QFile::encodeName(copy).constData(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
            const int code = errno;
            discard();
            return fail(posixError(QStringLiteral("Cannot flush"), copy, code));
        }
    }
    if (::rename(QFile::encodeName(copy).constData(), QFile::encodeName(path).constData()) != 0) {
        const int code = errno;
        discard();
        return fail(posixError(QStringLiteral("Cannot replace"), path, code));
    }
    return {};
}

} // namespace nl::foundation
