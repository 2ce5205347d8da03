/*
 * Helpers over local files: free names, pruning of empty folders, trimming of a cache folder, text
 * in extended attributes, a test whether a file can be read, and digests. Functions that take a
 * URL check that it is local and turn it into a native path before they call the system. Digests
 * of whole files run through fileDigest(), which has readPieces() deliver the contents in order
 * and feeds them to one hasher; hexString() makes the text form. The functions keep no state
 * between calls, and the thread that readPieces() starts for larger files is joined before it
 * returns.
 */
#include "foundation/system/FileOperations.h"

#include "foundation/system/FileBookmark.h"
#include "foundation/system/NativeNames.h"
#include "foundation/system/PosixError.h"
#include "foundation/system/internal/SHA1.h"
#include "platform/DeveloperLog.h"
#include "platform/Progress.h"
#include "platform/Threads.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <QCryptographicHash>
#include <QFile>
#include <QStringDecoder>

namespace fs = std::filesystem;

namespace nl::foundation {

namespace {

QString errorText(const std::error_code& ec) {
    return QString::fromLocal8Bit(ec.message().c_str());
}

// True when some item (also a dangling link) is at the path. A path that cannot be inspected
// counts as free, as it does for the platform's existence test.
bool itemExists(const QString& path) {
    struct stat st {};
    return ::lstat(nativeName(path).constData(), &st) == 0;
}

// Returns the URL unchanged when nothing is at its path or it is not local; otherwise counts up
// until a name is free. The name is only found, not reserved, so the caller must still expect that
// it can be taken before the item is created.
QUrl uniqueURL(const QUrl& url, std::uint64_t firstCounter) {
    if (!url.isLocalFile())
        return url;
    QString path = url.toLocalFile();
    // With the slash left on, the last component would be empty and the number would land inside
    // the folder. It is taken off for the search and put back on the result; the root keeps its
    // only slash.
    const bool trailingSlash = path.size() > 1 && path.endsWith(QLatin1Char('/'));
    if (trailingSlash)
        path.chop(1);
    if (path.isEmpty() || !itemExists(path))
        return url;
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString folder = path.left(slash + 1);
    const QString last = path.mid(slash + 1);
    // The extension follows the last dot, unless the dot starts the name or ends it.
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    // photo.tar.gz splits into photo.tar and .gz and becomes "photo.tar 1.gz". For .hidden and for
    // "a." there is no extension, so the number goes to the end: ".hidden 1" and "a. 1".
    const bool hasExtension = dot > 0 && dot < last.size() - 1;
    const QString name = hasExtension ? last.left(dot) : last;
    const QString extension = hasExtension ? last.mid(dot) : QString();
    for (std::uint64_t counter = firstCounter;; ++counter) {
        QString candidate = folder + name + QLatin1Char(' ') + QString::number(counter) + extension;
        if (!itemExists(candidate))
            return QUrl::fromLocalFile(trailingSlash ? candidate + QLatin1Char('/') : candidate);
    }
}

Error listingError(const QString& path, const std::error_code& ec) {
    return fileError(cocoaReadCode(ec.value()),
                     QStringLiteral("The folder “%1” could not be read.").arg(path), ec.value());
}

// The entries of a folder, hidden ones included.
Expected<std::vector<fs::path>> listFolder(const fs::path& folder) {
    std::error_code ec;
    std::vector<fs::path> entries;
    fs::directory_iterator it(folder, ec);
    const fs::directory_iterator end;
    while (!ec && it != end) {
        entries.push_back(it->path());
        it.increment(ec);
    }
    // An error can also come halfway through the folder. The entries gathered so far are then
    // dropped, so a caller never takes a partial list for the whole one.
    if (ec) {
        devlog::error(QStringLiteral("Failed to list '%1': %2").arg(decodedPath(folder), errorText(ec)));
        return fail(listingError(decodedPath(folder), ec));
    }
    return entries;
}

// Works from the bottom up: subfolders are pruned first, then the folder itself is looked at
// again, so a chain a/b/c without files disappears in one call, the folder passed in included. A
// listing or inspection failure ends the walk, and what was removed until then stays removed.
Expected<void> removeEmptyDirectories(const fs::path& folder) {
    Expected<std::vector<fs::path>> entries = listFolder(folder);
    if (!entries)
        return fail(entries.error());
    if (!entries->empty()) {
        for (const fs::path& entry : *entries) {
            std::error_code ec;
            // The status is that of the entry itself, so a link to a folder is not entered; it
            // counts as an item and keeps its parent from being removed.
            fs::file_status status = fs::symlink_status(entry, ec);
            if (ec) {
                devlog::error(
                    QStringLiteral("Failed to inspect '%1': %2").arg(decodedPath(entry), errorText(ec)));
                return fail(
                    fileError(cocoaReadCode(ec.value()),
                              QStringLiteral("The item “%1” could not be inspected.").arg(decodedPath(entry)),
                              ec.value()));
            }
            if (status.type() != fs::file_type::directory)
                continue;
            if (Expected<void> done = removeEmptyDirectories(entry); !done)
                return done;
        }
        // Listed again because the calls above may have removed some of the entries; the first
        // list would still show them.
        entries = listFolder(folder);
        if (!entries)
            return fail(entries.error());
    }
    if (entries->empty()) {
        std::error_code ec;
        // A failed removal is only logged and the call still succeeds. The folder stays, so its
        // parent is found not empty and stays too.
        if (!fs::remove(folder, ec) || ec)
            devlog::error(QStringLiteral("Failed to remove '%1': %2")
                              .arg(decodedPath(folder), ec ? errorText(ec) : QStringLiteral("not removed")));
    }
    return {};
}

// One item directly inside a managed folder. The access time and size mean something only when
// known is true; manageFolder() sets the three together.
struct CacheEntry {
    fs::path path;
    bool known = false; // its attributes could be read
    timespec accessed{};
    std::int64_t size = 0;
};

// Removes a folder with all it holds, but a link only as a link. A failure is logged and not
// returned, so the trimming goes on with the next entry.
void removeCacheEntry(const CacheEntry& entry) {
    std::error_code ec;
    fs::remove_all(entry.path, ec);
    if (ec)
        devlog::error(QStringLiteral("Storage maintenance failed to remove '%1': %2")
                          .arg(QUrl::fromLocalFile(decodedPath(entry.path)).toString(), errorText(ec)));
}

// An empty result stands for a URL without a usable local path; the attribute functions log that
// as EINVAL and return notLocal().
std::optional<QByteArray> localPath(const QUrl& url) {
    if (!url.isLocalFile() || url.toLocalFile().isEmpty())
        return std::nullopt;
    return nativeName(url.toLocalFile());
}

Error notLocal(const QUrl& url) {
    return Error::cocoa(Error::fileReadUnknown,
                        QStringLiteral("“%1” is not a local file.").arg(url.toString()));
}

// No extended attribute value is this large (Linux allows 64 KiB).
constexpr ssize_t maxXAttrSize = 16 * 1024 * 1024;

// An attribute that is not there (ENODATA) is what most files have: the caller hears of it
// through the error, and the log only at debug level. Every other failure is an error line.
void logXAttrFailure(const char* call, int err) {
    const QString line = QStringLiteral("%1 failed with error %2").arg(QLatin1String(call)).arg(err);
    if (err == ENODATA)
        devlog::debug(devlog::Subsystem::Default, "FileOperations", line);
    else
        devlog::error(line);
}

} // namespace

QUrl uniqueURL(const QUrl& url) {
    return uniqueURL(url, 1);
}

// Counts from 2: when a.txt is taken the first candidate is "a 2.txt", where uniqueURL() would try
// "a 1.txt".
QUrl uniqueFileURL(const QUrl& url) {
    return uniqueURL(url, 2);
}

Expected<void> removeEmptyDirectoriesAtURL(const QUrl& url) {
    if (!url.isLocalFile() || url.toLocalFile().isEmpty()) {
        devlog::error(QStringLiteral("Failed to list '%1': not a local folder").arg(url.toString()));
        return fail(notLocal(url));
    }
    return removeEmptyDirectories(nativePath(url.toLocalFile()));
}

// Trims a folder by removing the items whose last access is longest ago, first down to a number of
// items, then by total size. A negative limit switches its rule off, while 0 is a real limit: a
// fileLimit of 0 removes every item listed. Nothing is returned; failures go to the log.
void manageFolder(const QUrl& folder, std::int64_t fileLimit, std::int64_t sizeLimit) {
    if (folder.isEmpty() || (fileLimit < 0 && sizeLimit < 0))
        return;
    devlog::Signpost signpost(devlog::Subsystem::Nightloom, "NSFileManager", "manageFolder");
    if (!folder.isLocalFile()) {
        devlog::error(QStringLiteral("Storage maintenance failed to obtain shallow contents of '%1': %2")
                          .arg(folder.toString(), notLocal(folder).localizedDescription()));
        return;
    }

    std::vector<CacheEntry> entries;
    {
        std::error_code ec;
        fs::directory_iterator it(nativePath(folder.toLocalFile()), ec);
        const fs::directory_iterator end;
        while (!ec && it != end) {
            fs::path path = it->path();
            // Items whose name starts with a dot are left out altogether: they neither count
            // towards the limits nor get removed.
            if (!path.filename().native().starts_with('.'))
                entries.push_back(CacheEntry{std::move(path)});
            it.increment(ec);
        }
        // Nothing is removed after a listing error, as the age order and the count would rest on a
        // partial list.
        if (ec) {
            devlog::error(QStringLiteral("Storage maintenance failed to obtain shallow contents of '%1': %2")
                              .arg(folder.toString(), errorText(ec)));
            return;
        }
    }

    for (CacheEntry& entry : entries) {
        struct stat st {};
        if (::lstat(entry.path.c_str(), &st) != 0) {
            int err = errno;
            devlog::error(QStringLiteral("Storage maintenance error: %1")
                              .arg(QStringLiteral("The attributes of “%1” could not be read (%2)")
                                       .arg(decodedPath(entry.path), posixErrorText(err))));
            // The entry stays in the list with known false: it still counts towards the number of
            // items, but not towards the size.
            continue;
        }
        entry.known = true;
        entry.accessed = st.st_atim;
        // A folder counts as 0 bytes whatever it holds, so it cannot push the total over the limit
        // itself. It is still removed when newer files have already done so.
        entry.size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::int64_t>(st.st_size);
    }

    // Oldest access first. An entry whose date is unknown counts as the newest, so that it is
    // not removed on a guess.
    std::stable_sort(entries.begin(), entries.end(), [](const CacheEntry& a, const CacheEntry& b) {
        if (a.known != b.known)
            return a.known;
        // Two unknown entries compare as equal. Answering true both ways round would break the
        // strict order that the sort requires.
        if (!a.known)
            return false;
        if (a.accessed.tv_sec != b.accessed.tv_sec)
            return a.accessed.tv_sec < b.accessed.tv_sec;
        return a.accessed.tv_nsec < b.accessed.tv_nsec;
    });

    std::size_t firstKept = 0;
    // Ten entries with a limit of 7 give a firstKept of 3: the entries 0 to 2, the oldest, are
    // removed, and the size pass below stops before them.
    if (fileLimit >= 0 && entries.size() > static_cast<std::uint64_t>(fileLimit)) {
        firstKept = entries.size() - static_cast<std::size_t>(fileLimit);
        for (std::size_t i = 0; i < firstKept; ++i)
            removeCacheEntry(entries[i]);
    }

    if (sizeLimit >= 0) {
        // Newest first; once the total passes the limit, every older entry goes too.
        std::int64_t total = 0;
        // The test comes before the decrement, so the index runs from the last entry down to
        // firstKept and the unsigned counter does not wrap, even when the list is empty.
        for (std::size_t i = entries.size(); i-- > firstKept;) {
            const CacheEntry& entry = entries[i];
            if (!entry.known)
                continue;
            // Stays at the largest value instead of overflowing, which is undefined for signed
            // numbers and could make the total look small again.
            total = entry.size > std::numeric_limits<std::int64_t>::max() - total
                        ? std::numeric_limits<std::int64_t>::max()
                        : total + entry.size;
            // Removed sizes stay in the total. With a limit of 100 and sizes 60, 30, 20 and 5 from
            // the newest on, the totals are 60, 90, 110 and 115: the first two stay and the last
            // two go, although the 5 alone would still have fitted.
            if (total > sizeLimit)
                removeCacheEntry(entry);
        }
    }
}

// Linux expects an attribute name to start with a namespace, so the plain key rating becomes
// user.rating, while a key that already starts with one passes unchanged. Reading, writing and
// removing all use this, so one key means the same attribute in each.
QString xattrName(const QString& key) {
    static const char* const namespaces[] = {"user.", "trusted.", "security.", "system."};
    for (const char* prefix : namespaces)
        if (key.startsWith(QLatin1String(prefix)))
            return key;
    return QStringLiteral("user.") + key;
}

Expected<QString> stringXAttrForKey(const QString& key, const QUrl& url) {
    std::optional<QByteArray> path = localPath(url);
    if (!path) {
        devlog::error(QStringLiteral("getxattr failed with error %1").arg(EINVAL));
        return fail(notLocal(url));
    }
    const QByteArray name = xattrName(key).toUtf8();
    auto failure = [&](int err) {
        logXAttrFailure("getxattr", err);
        return fail(fileError(cocoaReadCode(err),
                              QStringLiteral("The extended attribute “%1” of “%2” could not be read.")
                                  .arg(key, url.toLocalFile()),
                              err));
    };
    // The value may change between asking for its size and reading it; try again then.
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t size = ::getxattr(path->constData(), name.constData(), nullptr, 0);
        if (size < 0)
            return failure(errno);
        // Refused before any memory is allocated for a size that cannot be genuine.
        if (size > maxXAttrSize)
            return failure(E2BIG);
        QByteArray value(size + 1, '\0');
        ssize_t read =
            ::getxattr(path->constData(), name.constData(), value.data(), static_cast<size_t>(size));
        if (read < 0) {
            // ERANGE says that the value has outgrown the buffer, so the next turn asks for the
            // size anew. After four such turns ERANGE itself becomes the error.
            if (errno == ERANGE)
                continue;
            return failure(errno);
        }
        // Cuts off the spare byte, and more if the value has become shorter since its size was
        // asked for.
        value.truncate(read);
        // Stateless makes a sequence cut off at the end an error instead of keeping it for a next
        // piece, and ConvertInitialBom keeps a leading byte order mark in the text, so the string
        // matches the stored bytes.
        QStringDecoder decoder(QStringDecoder::Utf8,
                               QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        QString text = decoder(value);
        if (decoder.hasError()) {
            devlog::error(QStringLiteral("Extended attribute '%1' of '%2' is not valid UTF-8")
                              .arg(key, url.toLocalFile()));
            return fail(Error::cocoa(Error::fileReadCorruptFile,
                                     QStringLiteral("The extended attribute “%1” of “%2” is not text.")
                                         .arg(key, url.toLocalFile())));
        }
        return text;
    }
    return failure(ERANGE);
}

Expected<void> setStringXAttr(const QString& value, const QString& key, const QUrl& url) {
    std::optional<QByteArray> path = localPath(url);
    if (!path) {
        devlog::error(QStringLiteral("setxattr failed with error %1").arg(EINVAL));
        return fail(notLocal(url));
    }
    const QByteArray bytes = value.toUtf8();
    // Flags of 0 create the attribute or replace its value, whichever applies. The length is
    // passed and no terminator is stored, which fits the reading side, as that goes by size too.
    if (::setxattr(path->constData(), xattrName(key).toUtf8().constData(), bytes.constData(),
                   static_cast<size_t>(bytes.size()), 0) != 0) {
        int err = errno;
        devlog::error(QStringLiteral("setxattr failed with error %1").arg(err));
        return fail(fileError(cocoaWriteCode(err),
                              QStringLiteral("The extended attribute “%1” of “%2” could not be written.")
                                  .arg(key, url.toLocalFile()),
                              err));
    }
    return {};
}

Expected<void> removeXAttrForKey(const QString& key, const QUrl& url) {
    std::optional<QByteArray> path = localPath(url);
    if (!path) {
        devlog::error(QStringLiteral("removexattr failed with error %1").arg(EINVAL));
        return fail(notLocal(url));
    }
    if (::removexattr(path->constData(), xattrName(key).toUtf8().constData()) != 0) {
        int err = errno;
        // Removing an attribute that is not there is also a failure, with ENODATA. A caller that
        // only wants it gone has to accept that code.
        logXAttrFailure("removexattr", err);
        return fail(fileError(cocoaWriteCode(err),
                              QStringLiteral("The extended attribute “%1” of “%2” could not be removed.")
                                  .arg(key, url.toLocalFile()),
                              err));
    }
    return {};
}

Error fileReadFailure(const QString& path, int err) {
    const QString name = displayName(path);
    // Three codes share one message. fileReadError() passes EISDIR for anything that is not a
    // regular file, so a folder or a device is reported in these words too; the underlying error
    // keeps the actual code.
    if (err == ENOENT || err == ENOTDIR || err == EISDIR) {
        Error error = Error::cocoa(Error::fileReadNoSuchFile,
                                   QStringLiteral("The file \u201C%1\u201D doesn\u2019t exist.").arg(name));
        error.setUnderlyingError(posixError(err));
        return error;
    }
    Error error = Error::cocoa(
        cocoaReadCode(err),
        QStringLiteral("The file \u201C%1\u201D cannot be read: %2.").arg(name, posixErrorText(err)),
        err == EACCES || err == EPERM ? QStringLiteral("Give your user permission to read it.") : QString());
    error.setUnderlyingError(posixError(err));
    return error;
}

// Finds out by really opening the file, since the permission bits alone do not show every reason
// for a refusal, such as an access control list. An empty result holds for that moment only, so a
// later read needs its own error handling.
std::optional<Error> fileReadError(const QString& path) {
    if (path.isEmpty())
        return fileReadFailure(path, ENOENT);
    const QByteArray native = nativeName(path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0)
        return fileReadFailure(path, errno);
    if (!S_ISREG(st.st_mode))
        return fileReadFailure(path, EISDIR);
    // O_NONBLOCK keeps the call from waiting for a writer should a named pipe have taken the path
    // since the stat() above.
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return fileReadFailure(path, errno);
    ::close(fd);
    return std::nullopt;
}

// Hashes the stored form of a bookmark, not the contents of the file. The result depends on path,
// device and inode: it changes when the file is moved or replaced by another, but not when its
// bytes are edited in place. For the contents use hash::fileSHA1String().
Expected<QString> sha1String(const QUrl& url) {
    Expected<FileBookmark> bookmark = FileBookmark::make(url);
    if (!bookmark) {
        devlog::error(QStringLiteral("Failed to create SHA1 hash for '%1'; %2")
                          .arg(url.toString(), bookmark.error().localizedDescription()));
        return fail(bookmark.error());
    }
    return hash::sha1String(bookmark->data());
}

} // namespace nl::foundation

namespace nl::hash {

namespace {

// Pieces read at a time: large enough that the reads cost little next to the hashing.
constexpr std::size_t fileChunkSize = 4 * 1024 * 1024;

// Reads the whole file from its descriptor and hands every piece, in order, to the consumer.
// Files larger than one piece are read on a helper thread into two alternating buffers, so the
// reading overlaps the consumer's work. The consumer answers false to stop the reading. Returns
// 0, ECANCELED when the consumer stopped it, or the system error number of a failed read, and
// sets `offset` to where reading stopped.
int readPieces(int fd, std::int64_t& offset, const std::function<bool(const char*, std::size_t)>& consume) {
    // A read that a signal interrupted is repeated. A size of 0 without an error means the end of
    // the file.
    auto readChunk = [fd](char* buffer, ssize_t& got) {
        for (;;) {
            got = ::read(fd, buffer, fileChunkSize);
            if (got >= 0 || errno != EINTR)
                return got < 0 ? errno : 0;
        }
    };
    struct stat st {};
    // A file of at most one piece gains nothing from a second thread, and for a pipe or device the
    // size says nothing. The loop still reads until the end is reported, so a file that has grown
    // since the fstat() is read whole.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= std::int64_t(fileChunkSize)) {
        // Not filled beforehand: every byte handed on was read into it.
        const std::unique_ptr<char[]> buffer(new char[fileChunkSize]);
        for (;;) {
            ssize_t got = 0;
            if (int err = readChunk(buffer.get(), got))
                return err;
            if (got == 0)
                return 0;
            if (!consume(buffer.get(), std::size_t(got)))
                return ECANCELED;
            offset += got;
        }
    }

    // One of two buffers that pass back and forth between the threads. The flag full tells whose
    // it is: the reader's while false, the consumer's while true. It changes only under the mutex,
    // and only the current owner touches the other fields, so reading and hashing themselves need
    // no lock.
    struct Slot {
        std::unique_ptr<char[]> buffer{new char[fileChunkSize]};
        bool full = false;
        ssize_t size = 0;
        int error = 0;
    };
    Slot pieces[2];
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    threads::Thread reader(QStringLiteral("FileOperations (reader)"), [&] {
        // The last step switches k between 0 and 1. Both threads start at 0 and take turns the
        // same way, so the pieces reach the consumer in file order.
        for (int k = 0;; k ^= 1) {
            {
                std::unique_lock lock(mutex);
                // Waiting for stop as well is what lets the reader end when the consumer has given
                // up and will not empty another slot.
                changed.wait(lock, [&] { return !pieces[k].full || stop; });
                if (stop)
                    return;
            }
            ssize_t got = 0;
            int err = readChunk(pieces[k].buffer.get(), got);
            {
                std::lock_guard lock(mutex);
                pieces[k].size = got;
                pieces[k].error = err;
                pieces[k].full = true;
            }
            changed.notify_all();
            // The end or an error has been handed over as a full slot of its own, so the consumer
            // meets it after all earlier pieces and knows that nothing more will come.
            if (err || got == 0)
                return;
        }
    });
    int result = 0;
    for (int k = 0;; k ^= 1) {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return pieces[k].full; });
        }
        if (pieces[k].error || pieces[k].size == 0) {
            result = pieces[k].error;
            break;
        }
        if (!consume(pieces[k].buffer.get(), std::size_t(pieces[k].size))) {
            result = ECANCELED;
            break;
        }
        // Advanced only once a piece has been consumed, so after a failure it tells how many bytes
        // were handed on, even if the reader was already further ahead.
        offset += pieces[k].size;
        {
            std::lock_guard lock(mutex);
            // The slot goes back only after consume() has returned, because the reader may
            // overwrite the buffer as soon as the flag is false.
            pieces[k].full = false;
        }
        changed.notify_all();
    }
    {
        // Set under the mutex, or the reader could test the flag just before the change, miss the
        // notification and wait for ever.
        std::lock_guard lock(mutex);
        stop = true;
    }
    changed.notify_all();
    // Has to happen before the return: the reader uses the slots, mutex and flags of this frame by
    // reference, and the caller closes the descriptor next.
    reader.join();
    return result;
}

Expected<QString> fileDigest(const QString& path, QCryptographicHash::Algorithm algorithm,
                             const std::shared_ptr<Progress>& progress) {
    devlog::Signpost signpost(devlog::Subsystem::Nightloom, "NSData", "fileDigest");
    const QByteArray native = nativeName(path);
    int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        devlog::error(QStringLiteral("Failed to open '%1' for hashing: %2").arg(path, posixErrorText(err)));
        return fail(fileError(cocoaReadCode(err),
                              QStringLiteral("The file “%1” could not be opened.").arg(path), err));
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // SHA-1 (the import's duplicate test hashes every master) on the processor's SHA
    // instructions where it has them.
    std::optional<SHA1> sha1;
    // Exactly one of the two hashers is filled. The consumer below and the final result rely on
    // that: without a sha1 they use hash unchecked.
    std::optional<QCryptographicHash> hash;
    if (algorithm == QCryptographicHash::Sha1)
        sha1.emplace();
    else
        hash.emplace(algorithm);
    if (progress) {
        struct stat st {};
        // The total is -1, meaning unknown, when the size cannot be read or the descriptor is not
        // a regular file.
        progress->setTotalUnitCount(::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? std::int64_t(st.st_size)
                                                                                 : -1);
    }
    std::int64_t offset = 0;
    // Cancellation is looked at once per piece, before it is hashed, so it takes effect at the
    // next piece of up to 4 MiB. Progress grows only by bytes that went into the hash.
    int err = readPieces(fd, offset, [&](const char* data, std::size_t size) {
        if (progress && progress->isCancelled())
            return false;
        if (sha1)
            sha1->addData(data, size);
        else
            hash->addData(QByteArrayView(data, qsizetype(size)));
        if (progress)
            progress->incrementCompletedUnitCount(std::int64_t(size));
        return true;
    });
    ::close(fd);
    // The consumer stops only for a cancelled progress, so the second test tells that case from an
    // ECANCELED that came from read() itself. A cancelled run writes no error line.
    if (err == ECANCELED && progress && progress->isCancelled())
        return fail(Error::cancelled());
    if (err) {
        devlog::error(QStringLiteral("Failed to read '%1' at offset %2 for hashing: %3")
                          .arg(path)
                          .arg(offset)
                          .arg(posixErrorText(err)));
        return fail(
            fileError(cocoaReadCode(err), QStringLiteral("The file “%1” could not be read.").arg(path), err));
    }
    return hexString(sha1 ? sha1->result() : hash->result());
}

} // namespace

QByteArray sha1Hash(const QByteArray& data) {
    SHA1 sha1;
    sha1.addData(data.constData(), std::size_t(data.size()));
    return sha1.result();
}

QByteArray sha256Hash(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

QString sha1String(const QByteArray& data) {
    return hexString(sha1Hash(data));
}

QString sha256String(const QByteArray& data) {
    return hexString(sha256Hash(data));
}

// Two lower-case digits for each byte: a SHA-1 digest of 20 bytes gives 40 characters, a SHA-256
// digest of 32 bytes gives 64. Digests kept as text have to be compared in this form.
QString hexString(const QByteArray& data) {
    return QString::fromLatin1(data.toHex());
}

// The progress may be null; the file is then read to its end without reports and cannot be
// cancelled.
Expected<QString> fileSHA1String(const QString& path, const std::shared_ptr<Progress>& progress) {
    return fileDigest(path, QCryptographicHash::Sha1, progress);
}

Expected<QString> fileSHA256String(const QString& path, const std::shared_ptr<Progress>& progress) {
    return fileDigest(path, QCryptographicHash::Sha256, progress);
}

} // namespace nl::hash
