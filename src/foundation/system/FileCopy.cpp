/*
 * Copies regular files through open descriptors and replaces a file by way of an altered copy. For
 * larger files the contents go by the cheapest way that works: a clone, then copy_file_range(),
 * then read() and write(); small ones go straight through the buffer. copyRegularFile() opens both
 * ends and removes a target that failed, and replaceFileByCopy() builds on it with the fixed order
 * copy, change, flush, rename. CopyHints carries refusals from one file to the next when the
 * caller passes the same object.
 */
#include "foundation/system/FileCopy.h"

#include "foundation/system/FileDescriptor.h"
#include "foundation/system/NativeNames.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

namespace nl::foundation {
namespace {

// The outer code is the same for every failure here; the system's own code is found in the
// underlying error.
Error posixError(const QString& what, const QString& path, int code) {
    Error error = Error::cocoa(
        Error::fileWriteUnknown,
        QStringLiteral("%1 “%2”: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(code))));
    error.setUnderlyingError(
        Error(QStringLiteral("NSPOSIXErrorDomain"), code, QString::fromLocal8Bit(std::strerror(code))));
    return error;
}

// Files up to this size are read and written whole.
constexpr off_t smallFile = 256 * 1024;

// Reads `in` to its end, or until `size` bytes were read (size >= 0), and writes what it read
// to `out`.
bool copyThroughBuffer(int in, int out, off_t size) {
    // One buffer per thread, kept between calls, so a run of small files does not allocate for
    // each of them.
    thread_local std::vector<char> buffer(smallFile);
    off_t total = 0;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // write() may take fewer bytes than offered, so the loop goes on from where it stopped: if
        // 100000 of 262144 bytes were taken, the next turn offers the remaining 162144.
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(out, buffer.data() + written, size_t(n - written));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            written += w;
        }
        total += n;
        // Stopping at the expected size saves a last read() that would only report the end. A
        // negative size reads on until that end.
        if (size >= 0 && total >= size)
            return true;
    }
}

bool copyBytes(int in, int out, off_t size, CopyHints& hints) {
    if (size == 0)
        return true;
    if (size <= smallFile)
        return copyThroughBuffer(in, out, size);
    // Relaxed order is enough: the hint guards no other data, and a thread that misses it merely
    // makes one more call that is refused.
    if (!hints.noClone.load(std::memory_order_relaxed)) {
        if (::ioctl(out, FICLONE, in) == 0)
            return true;
        // These codes are taken as a lasting refusal and remembered; after any other failure only
        // this file moves on to the next way.
        if (errno == EOPNOTSUPP || errno == EXDEV || errno == EINVAL || errno == ENOTTY)
            hints.noClone.store(true, std::memory_order_relaxed);
    }
    off_t done = 0;
    while (done < size && !hints.noRange.load(std::memory_order_relaxed)) {
        // With null offsets the call uses and advances the positions of both descriptors, so each
        // turn continues where the last one ended.
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(size - done), 0);
        if (n > 0) {
            done += n;
            continue;
        }
        // No bytes before the expected size: the buffered copy below takes over and finds where
        // the source really ends.
        if (n == 0)
            break;
        if (errno == EINTR)
            continue;
        // Other codes, such as ENOSPC for a full disk, end the copy instead of starting another
        // way.
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            return false;
        hints.noRange.store(true, std::memory_order_relaxed);
    }
    if (done >= size)
        return true;
    // Part of the file may be copied already: after 10 of 30 MiB both descriptors are placed at 10
    // MiB, and the size of -1 lets the rest run to the end of the source.
    if (::lseek(in, done, SEEK_SET) < 0 || ::lseek(out, done, SEEK_SET) < 0)
        return false;
    return copyThroughBuffer(in, out, -1);
}

// The user namespace's extended attributes (the only ones an unprivileged copy may set).
bool copyUserAttributes(int in, int out) {
    char names[4096];
    ssize_t length = ::flistxattr(in, names, sizeof names);
    QByteArray large;
    if (length < 0 && errno == ERANGE) {
        // The list did not fit: a call without a buffer tells the length needed, and the list is
        // read again into memory of that size.
        length = ::flistxattr(in, nullptr, 0);
        if (length > 0) {
            large.resize(length);
            length = ::flistxattr(in, large.data(), size_t(large.size()));
        }
    }
    // ENOTSUP means that the source's file system has no such attributes, so there is nothing to
    // carry over and the copy is complete.
    if (length <= 0)
        return length == 0 || errno == ENOTSUP;
    const QByteArray list = large.isEmpty() ? QByteArray(names, length) : large.left(length);
    // Each name ends with a null byte, so the split also yields an empty last piece, which the
    // prefix test skips.
    for (const QByteArray& attribute : list.split('\0')) {
        if (!attribute.startsWith("user."))
            continue;
        const ssize_t size = ::fgetxattr(in, attribute.constData(), nullptr, 0);
        if (size < 0)
            return false;
        QByteArray value(size, Qt::Uninitialized);
        const ssize_t read = ::fgetxattr(in, attribute.constData(), value.data(), size_t(value.size()));
        // Writes the length that was read, not the one asked for before, as the value may have
        // become shorter in between.
        if (read < 0 || ::fsetxattr(out, attribute.constData(), value.constData(), size_t(read), 0) != 0)
            return false;
    }
    return true;
}

} // namespace

int copyFileContents(int in, int out, off_t size, CopyHints* hints) {
    CopyHints local;
    // Cleared so that a failure that sets no code is reported as EIO and not with a code left from
    // earlier.
    errno = 0;
    if (!copyBytes(in, out, size, hints ? *hints : local) || !copyUserAttributes(in, out))
        return errno ? errno : EIO;
    return 0;
}

Expected<void> copyRegularFile(const QString& from, const QString& to) {
    const QByteArray source = nativeName(from);
    const QByteArray target = nativeName(to);
    // O_NOFOLLOW refuses a symbolic link at the end of the path instead of copying its target.
    FileDescriptor in(::open(source.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.get() < 0)
        return fail(posixError(QStringLiteral("Cannot read"), from, errno));
    struct stat info {};
    if (::fstat(in.get(), &info) != 0)
        return fail(posixError(QStringLiteral("Cannot read"), from, errno));
    if (!S_ISREG(info.st_mode))
        return fail(posixError(QStringLiteral("Not a regular file:"), from, EINVAL));
    // O_EXCL refuses an existing target, so the file that a failure removes below is one that was
    // created here.
    FileDescriptor out(
        ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777));
    if (out.get() < 0)
        return fail(posixError(QStringLiteral("Cannot create"), to, errno));
    int code = copyFileContents(in.get(), out.get(), info.st_size);
    // close() can still report a failed write, so its result counts. release() gives up ownership
    // first, or the destructor would close the same number again.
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
    // The copy must lie in the same folder, since rename() does not work across file systems. For
    // a.jpg the name is .a.jpg. followed by a fresh UUID and .replacing, so two runs on one file
    // do not meet.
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
        // Opened only after the change, so that the flush covers what it wrote. Without it a crash
        // soon after the rename could leave the name on a file whose bytes never reached the disk.
        FileDescriptor fd(::open(nativeName(copy).constData(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
            // Saved before discard(), whose own system calls may overwrite errno.
            const int code = errno;
            discard();
            return fail(posixError(QStringLiteral("Cannot flush"), copy, code));
        }
    }
    // The name passes to the copy in one step, so a reader opens either the old file or the
    // finished new one.
    if (::rename(nativeName(copy).constData(), nativeName(path).constData()) != 0) {
        const int code = errno;
        discard();
        return fail(posixError(QStringLiteral("Cannot replace"), path, code));
    }
    return {};
}

} // namespace nl::foundation
