/*
 * Finds a stored file on disk from its bookmark, tells whether it is missing, refused or changed,
 * and brings its recorded size, dates and digest up to date. resolveURL is the centre: path,
 * isModified, syncFile and the two coordinate methods go through it, and it may store a renewed
 * bookmark while answering. Object fields are read and written on the context's queue, while
 * syncFile reads the disk on a global queue and returns to the context with the result. Managed
 * files with a document are coordinated through that document, others through FileCoordinator. Two
 * pieces of state are shared by the whole process: the replaceable attribute reader and the set of
 * failures already logged.
 */
#include "foundation/system/FileBookmark.h"
#include "foundation/system/FileOperations.h"
#include "foundation/system/NativeNames.h"
#include "foundation/system/PosixError.h"
#include "model/ContextOperations.h"
#include "model/FileAttributes.h"
#include "model/LibrarySchema.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/FileCoordinator.h"
#include "platform/Progress.h"

#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTimeZone>

namespace nl {

namespace {

// isModified compares these dates for equality, so a date read from disk must be cut the same way
// as the stored one. Example: 1700000000 s and 123456789 ns give 1700000000000 + 123 =
// 1700000000123 ms.
QDateTime fromStatxTime(const struct statx_timestamp& time) {
    // Truncated to whole milliseconds, as the store keeps dates.
    const qint64 ms = static_cast<qint64>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

// The reader starts empty, which modelFileAttributes takes as the sign to use readFileAttributes.
FileAttributeReader& attributeReader() {
    static FileAttributeReader reader;
    return reader;
}

// A file that does not resolve is asked about again by every menu check and redraw while it stays
// missing: its failure is told once per file and cause for the run, the first time.
void logResolveFailureOnce(const QString& path, const QString& cause) {
    static std::mutex mutex;
    static auto* const told = new QSet<QString>; // kept to the end: workers may log while the process exits
    // The whole message is the key, so the same path is logged again when the cause differs.
    const QString message =
        QStringLiteral("Failed to resolve file URL, created with path '%1': %2").arg(path, cause);
    {
        const std::lock_guard lock(mutex);
        if (told->contains(message))
            return;
        told->insert(message);
    }
    // Logged after the lock is released, so other threads are not held up while the line is
    // written.
    devlog::error(message);
}

// Carries the code that isMissingError recognises, so a file that cannot be resolved counts as
// missing.
Error unresolvedError(const QString& path) {
    return Error::cocoa(Error::fileNoSuchFile, QStringLiteral("The file “%1” couldn’t be found.").arg(path));
}

} // namespace

// Links are followed, since no AT_SYMLINK_NOFOLLOW is passed: the attributes are those of the
// target, and a dangling link is an error.
Expected<FileAttributes> readFileAttributes(const QString& path) {
    struct statx stx {};
    if (::statx(AT_FDCWD, nativeName(path).constData(), 0, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
        // Kept at once, because the calls that build the error may overwrite errno.
        const int err = errno;
        return fail(fileError(cocoaReadCode(err),
                              QStringLiteral("The attributes of “%1” cannot be read.").arg(path), err));
    }
    FileAttributes attributes;
    attributes.size = static_cast<std::int64_t>(stx.stx_size);
    // Joined into one number so that isModified can compare it with the device held in the
    // bookmark.
    attributes.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    attributes.inode = stx.stx_ino;
    attributes.modified = fromStatxTime(stx.stx_mtime);
    // The kernel clears this bit when the file system has no creation time; created then stays
    // invalid, which isModified does not count as a difference.
    if (stx.stx_mask & STATX_BTIME)
        attributes.created = fromStatxTime(stx.stx_btime);
    // Sockets, devices and other kinds keep the default type, and syncFile takes no digest of
    // them.
    if (S_ISREG(stx.stx_mode))
        attributes.type = FileAttributes::Type::Regular;
    else if (S_ISDIR(stx.stx_mode))
        attributes.type = FileAttributes::Type::Directory;
    return attributes;
}

// Replaces the source of attributes for isModified and syncFile; an empty reader brings back the
// direct read.
void setFileAttributeReader(FileAttributeReader reader) {
    attributeReader() = std::move(reader);
}

Expected<FileAttributes> modelFileAttributes(const QString& path) {
    if (const auto& reader = attributeReader())
        return reader(path);
    return readFileAttributes(path);
}

Expected<QByteArray> MOFile::bookmarkDataForURL(const QUrl& url,
                                                const std::shared_ptr<graph::Context>& context) {
    const bool managed = contextops::isManagedURL(context, url);
    return bookmarkDataForURL(url, contextops::libraryURL(context), managed, context);
}

// The caller decides managed and the base folder, so a bookmark can be made for a package other
// than the one the context has open. The context itself is not used here.
Expected<QByteArray> MOFile::bookmarkDataForURL(const QUrl& url, const QUrl& documentURL, bool managed,
                                                const std::shared_ptr<graph::Context>&) {
    // A managed file is recorded relative to the package; an outside file read-only and absolute.
    auto bookmark = managed ? FileBookmark::make(url, 0, documentURL.toLocalFile())
                            : FileBookmark::make(url, FileBookmark::ReadOnly);
    if (!bookmark)
        return fail(bookmark.error());
    return bookmark->data();
}

QUrl MOFile::resolveURL() {
    auto context = managedObjectContext();
    if (!context)
        return {};
    return resolveURL(contextops::libraryURL(context));
}

// Empty when there is no context, when the bookmark data cannot be parsed or when the item is not
// found. A stale bookmark is replaced on the object, so this call can leave the context with an
// unsaved change.
QUrl MOFile::resolveURL(const QUrl& packageURL) {
    auto context = managedObjectContext();
    if (!context)
        return {};
    const QString packagePath = packageURL.toLocalFile();
    QUrl result;
    context->performAndWait([&] {
        const QByteArray data = bookmarkData();
        auto bookmark = FileBookmark::fromData(data);
        if (!bookmark) {
            // No path can be had from data that does not parse, so files with the same parse error
            // share a single log line.
            logResolveFailureOnce(QString(), bookmark.error().localizedDescription());
            return;
        }
        auto resolved = bookmark->resolve(packagePath);
        if (!resolved) {
            logResolveFailureOnce(bookmark->absolutePath(packagePath),
                                  resolved.error().localizedDescription());
            return;
        }
        // Set before the staleness check: if renewing the bookmark fails below, the caller still
        // gets the place where the file was found.
        result = QUrl::fromLocalFile(resolved->path);
        if (!resolved->stale)
            return;
        // The new bookmark keeps the file's form, relative to the package it was resolved in.
        Expected<QByteArray> fresh;
        {
            SecurityScopedAccess access(result);
            fresh = bookmarkDataForURL(result, packageURL, isManaged(), context);
        }
        if (!fresh) {
            devlog::error(QStringLiteral("Error while recreating file bookmark data for stale '%1': %2")
                              .arg(result.toString(), fresh.error().localizedDescription()));
            return;
        }
        // In a locked document or one in viewing mode the object is left unchanged and the stale
        // bookmark is resolved afresh next time. Otherwise the renewal is stored without undo
        // registration, so undoing a user's action does not bring the stale bookmark back.
        auto document = contextops::document(context);
        if (!document || (!document->isLocked() && !document->isInViewingMode()))
            contextops::disableUndoRegistrationUsingBlockAndWait(context, [&] { setBookmarkData(*fresh); });
        // The answer is then what the new bookmark yields; if it cannot be parsed or resolved, the
        // URL found earlier stands.
        if (auto again = FileBookmark::fromData(*fresh))
            if (auto path = again->resolve(packagePath))
                result = QUrl::fromLocalFile(path->path);
    });
    return result;
}

// Falls back to the recorded path when the file cannot be resolved, so a result does not prove
// that the file exists. Use resolveURL where that matters.
QString MOFile::path() {
    const QUrl url = resolveURL();
    if (!url.isEmpty())
        return url.toLocalFile();
    auto context = managedObjectContext();
    if (!context)
        return {};
    QString recorded;
    context->performAndWait([&] {
        if (auto bookmark = FileBookmark::fromData(bookmarkData()))
            recorded = bookmark->absolutePath(contextops::libraryURL(context).toLocalFile());
    });
    return recorded;
}

QString MOFile::name() {
    const QString p = path();
    return p.isEmpty() ? QString() : QFileInfo(p).fileName();
}

// No value means the file can be read. The accessor leaves its finding in error, while done tells
// whether the coordinated access took place at all.
std::optional<Error> MOFile::readError() {
    std::optional<Error> error;
    auto done = coordinateReadingWithOptions(
        0, [&](const QUrl& url) { error = foundation::fileReadError(url.toLocalFile()); });
    if (!done) {
        // Not resolved: missing, unless a folder on the recorded path refuses the user, when the
        // file may well be there and is refused rather than missing.
        if (const QString recorded = path(); !recorded.isEmpty())
            if (auto there = foundation::fileReadError(recorded); there && !isMissingError(*there))
                return there;
        // Reached when no path is recorded, or when checking the recorded path finds no error or
        // merely a missing file.
        return done.error();
    }
    return error;
}

bool MOFile::isMissingError(const Error& error) {
    return error.is(Error::cocoaDomain, Error::fileNoSuchFile) ||
           error.is(Error::cocoaDomain, Error::fileReadNoSuchFile);
}

bool MOFile::isAvailable() {
    return !readError();
}

// Not the opposite of isAvailable: a file that exists but refuses the user is neither available
// nor missing.
bool MOFile::isMissing() {
    const auto error = readError();
    return error && isMissingError(*error);
}

// Answers true whenever the comparison cannot be made: no context, no resolved URL or no
// attributes. The content is not read, so a change that keeps size and dates goes unnoticed.
bool MOFile::isModified() {
    auto context = managedObjectContext();
    if (!context)
        return true;
    QByteArray data;
    qint64 storedSize = 0;
    QDateTime storedModified, storedCreated;
    // Taken in one block, so the four values belong to the same state of the object.
    context->performAndWait([&] {
        data = bookmarkData();
        storedSize = fileSize();
        storedModified = fileModifiedDate();
        storedCreated = fileCreatedDate();
    });
    auto differs = [&](const FileAttributes& attributes) {
        if (storedSize != attributes.size)
            return true;
        // A file without a recorded modification date, such as one not yet synced, counts as
        // modified. Otherwise one millisecond is enough: 1700000000123 stored against
        // 1700000000124 on disk is a difference.
        if (!storedModified.isValid() || storedModified != attributes.modified)
            return true;
        // Many file systems keep no creation time: its absence on either side is no difference.
        return storedCreated.isValid() && attributes.created.isValid() && storedCreated != attributes.created;
    };
    // Browsing asks this for every visible version: one attribute read answers it when the
    // bookmarked item is still where it was recorded.
    if (auto bookmark = FileBookmark::fromData(data)) {
        // A relative bookmark needs the current package path to become absolute; the other kind
        // holds its full path.
        const QString recorded = bookmark->isRelative()
                                     ? bookmark->absolutePath(contextops::libraryURL(context).toLocalFile())
                                     : bookmark->path();
        auto attributes = modelFileAttributes(recorded);
        // Both numbers must match, as an inode number is unique only within its device. A file
        // replaced by renaming a new one over it has another inode, fails this test and goes
        // through the full resolution below.
        if (attributes && attributes->inode == bookmark->inode() && attributes->device == bookmark->device())
            return differs(*attributes);
    }
    const QUrl url = resolveURL();
    if (url.isEmpty())
        return true;
    auto attributes = modelFileAttributes(url.toLocalFile());
    if (!attributes) {
        devlog::error(QStringLiteral("Unable to retrieve file attributes for '%1': %2")
                          .arg(url.toString(), attributes.error().localizedDescription()));
        return true;
    }
    return differs(*attributes);
}

// Works in three steps: the URL and fields are taken here, the file is read on a utility queue,
// and the result is written on the context's queue, where completion is then called. Without a
// context, completion runs before this method returns, on the caller's thread. The returned
// progress can be used to cancel.
std::shared_ptr<Progress> MOFile::syncFile(SyncCompletion completion) {
    auto progress = Progress::make(-1);
    auto context = managedObjectContext();
    if (!context) {
        progress->setTotalUnitCount(1);
        completion(fail(unresolvedError(QString())));
        return progress;
    }
    // Read here, on the caller's thread; the file itself is read on a global queue, and the object
    // is found again by its ID on the context's queue to take the result.
    const QUrl url = resolveURL();
    graph::ObjectID id;
    QByteArray bookmark;
    bool managed = false;
    std::shared_ptr<LibraryOwner> document;
    // Must come after resolveURL, which may renew the bookmark. A copy taken earlier would differ
    // from the stored one, and the check before writing would discard the result as cancelled.
    context->performAndWait([&] {
        id = objectID();
        bookmark = bookmarkData();
        managed = isManaged();
    });
    if (url.isEmpty()) {
        progress->setTotalUnitCount(1);
        context->perform([completion = std::move(completion)] {
            completion(fail(Error::cocoa(Error::fileNoSuchFile, QString())));
        });
        return progress;
    }
    if (managed)
        document = contextops::document(context);

    // An empty digest means that none was taken, and the stored dataHash is then left as it is.
    struct Read {
        FileAttributes attributes;
        QString digest;
    };
    // The accessor fills outcome by reference, so the coordinated call has to run it before
    // returning. The captured document stays alive until the read is over.
    auto read = [url, managed, document, progress]() -> Expected<Read> {
        Expected<Read> outcome;
        auto accessor = [&](const QUrl& coordinatedURL) {
            const QString filePath = coordinatedURL.toLocalFile();
            auto attributes = modelFileAttributes(filePath);
            if (!attributes) {
                devlog::error(QStringLiteral("Unable to retrieve file attributes for '%1': %2")
                                  .arg(coordinatedURL.toString(), attributes.error().localizedDescription()));
                outcome = fail(attributes.error());
                return;
            }
            Read result{*attributes, {}};
            // Managed files get just their size and dates refreshed, and so do folders, packages
            // included; the digest is computed for regular files outside the package.
            if (!managed && attributes->type == FileAttributes::Type::Regular) {
                auto hashed = hash::fileSHA1String(filePath, progress);
                if (!hashed) {
                    // Cancelling is the caller's wish, not a failure, so it is passed on without a
                    // log line.
                    if (!hashed.error().isCancelled())
                        devlog::error(
                            QStringLiteral("Error while trying to compute the checksum for '%1': %2")
                                .arg(coordinatedURL.toString(), hashed.error().localizedDescription()));
                    outcome = fail(hashed.error());
                    return;
                }
                result.digest = *hashed;
            }
            outcome = std::move(result);
        };
        // Waits for other coordinated access, and the reading waits for the disk.
        dispatch::BlockingScope blocking;
        if (managed && document) {
            if (auto coordinated = document->coordinateReadingItemAtURL(url, 0, accessor); !coordinated)
                return fail(coordinated.error());
        } else {
            FileCoordinator::coordinate({{url.toLocalFile(), FileCoordinator::Access::Read}}, [&] {
                SecurityScopedAccess access(url);
                accessor(url);
            });
        }
        return outcome;
    };
    // Held weakly, so a long read does not keep the context alive.
    std::weak_ptr<graph::Context> weakContext = context;
    dispatch::Queue::global(dispatch::QoS::Utility)
        ->async([read, weakContext, id, bookmark, progress, completion = std::move(completion)]() mutable {
            // Starts as cancelled, so a sync cancelled while still queued skips the disk
            // altogether.
            Expected<Read> result = fail(Error::cancelled());
            if (!progress->isCancelled())
                result = read();
            auto context = weakContext.lock();
            if (!context)
                return;
            context->perform([context, id, bookmark, progress, result = std::move(result),
                              completion = std::move(completion)] {
                // The checks come before the first setter: a failed read, a cancellation, a
                // deleted record or a changed bookmark leaves the object's fields untouched.
                auto write = [&]() -> Expected<void> {
                    if (!result)
                        return fail(result.error());
                    if (progress->isCancelled())
                        return fail(Error::cancelled());
                    auto object = context->existingObjectWithID(id);
                    auto file = object ? std::dynamic_pointer_cast<MOFile>(*object) : nullptr;
                    if (!file)
                        return fail(Error::cocoa(Error::fileNoSuchFile,
                                                 QStringLiteral("The file’s record was deleted.")));
                    // Linked to another file meanwhile: what was read belongs to the old one.
                    if (file->bookmarkData() != bookmark)
                        return fail(Error::cancelled());
                    file->setFileCreatedDate(result->attributes.created);
                    file->setFileModifiedDate(result->attributes.modified);
                    file->setFileSize(result->attributes.size);
                    if (!result->digest.isEmpty())
                        file->setDataHash(result->digest);
                    return {};
                };
                Expected<void> written = write();
                if (written) {
                    // Turns an undetermined total into a finished one: if it is still -1, as when
                    // no digest was taken, max(-1, 1) gives 1 and the progress ends at 1 of 1. On
                    // failure the counts stay where they were.
                    progress->setTotalUnitCount(std::max<std::int64_t>(progress->totalUnitCount(), 1));
                    progress->setCompletedUnitCount(progress->totalUnitCount());
                }
                completion(std::move(written));
            });
        });
    return progress;
}

// An error means that the file could not be resolved or that the document refused the access. What
// the accessor itself meets is not part of the result; it has to hand that out through its
// captures, as readError does.
Expected<void> MOFile::coordinateReadingWithOptions(int options, const Accessor& accessor) {
    auto context = managedObjectContext();
    if (!context)
        return fail(unresolvedError(QString()));
    QUrl url;
    bool managed = false;
    context->performAndWait([&] {
        // resolveURL enters performAndWait again from inside this block, so the context has to
        // allow nested calls.
        url = resolveURL();
        managed = isManaged();
    });
    // The object has no URL, so path gives the recorded location and the message can still name
    // the file.
    if (url.isEmpty())
        return fail(unresolvedError(path()));
    auto document = contextops::document(context);
    if (managed && document)
        return document->coordinateReadingItemAtURL(url, options, accessor);
    FileCoordinator::coordinate({{url.toLocalFile(), FileCoordinator::Access::Read}}, [&] {
        SecurityScopedAccess access(url);
        accessor(url);
    });
    return {};
}

// The counterpart of coordinateReadingWithOptions, with the same errors and the same silence about
// the accessor's own failures, but asking for write access.
Expected<void> MOFile::coordinateWritingWithOptions(int options, const Accessor& accessor) {
    auto context = managedObjectContext();
    if (!context)
        return fail(unresolvedError(QString()));
    const QUrl url = resolveURL();
    bool managed = false;
    context->performAndWait([&] { managed = isManaged(); });
    if (url.isEmpty())
        return fail(unresolvedError(path()));
    auto document = contextops::document(context);
    if (managed && document)
        return document->coordinateWritingItemAtURL(url, options, accessor);
    FileCoordinator::coordinate({{url.toLocalFile(), FileCoordinator::Access::Write}}, [&] {
        SecurityScopedAccess access(url);
        accessor(url);
    });
    return {};
}

// The map, keyed by uuid, has the form updateBookmarkDataForURLs takes: resolve against one
// package URL here, then record against another there. Files that do not resolve are left out, and
// of two files with the same uuid the later one wins.
std::map<QString, QUrl> MOFile::resolveURLs(const QUrl& packageURL,
                                            const std::shared_ptr<graph::Context>& context) {
    std::map<QString, QUrl> result;
    // Held through the loop, because managed files are looked up inside this package.
    SecurityScopedAccess access(packageURL);
    for (const auto& file : contextops::fetchObjectsForEntity<MOFile>(context)) {
        if (!file)
            continue;
        QString uuid;
        context->performAndWait([&] { uuid = file->uuid(); });
        const QUrl url = file->resolveURL(packageURL);
        if (!url.isEmpty())
            result[uuid] = url;
    }
    return result;
}

// Files absent from the map keep their bookmarks, and one that fails does not stop the rest. The
// returned result is that of the save alone; failed bookmarks are told just in the log.
Expected<void> MOFile::updateBookmarkDataForURLs(const std::map<QString, QUrl>& urls, const QUrl& documentURL,
                                                 const std::shared_ptr<graph::Context>& context) {
    Expected<void> saved;
    SecurityScopedAccess access(documentURL);
    context->performAndWait([&] {
        for (const auto& file : contextops::fetchObjectsForEntity<MOFile>(context)) {
            if (!file)
                continue;
            auto found = urls.find(file->uuid());
            if (found == urls.end())
                continue;
            // The managed flag comes from the file and the base from documentURL, not from the
            // context's own library, so managed files are recorded relative to the package given
            // here.
            auto data = bookmarkDataForURL(found->second, documentURL, file->isManaged(), context);
            if (!data) {
                // The file keeps the bookmark it has.
                devlog::error(QStringLiteral("Error while creating file bookmark data for '%1': %2")
                                  .arg(found->second.toString(), data.error().localizedDescription()));
                continue;
            }
            file->setBookmarkData(*data);
        }
        // Saved once after the loop, inside the same block, so the new bookmarks reach the store
        // together.
        saved = context->save();
    });
    return saved;
}

} // namespace nl
