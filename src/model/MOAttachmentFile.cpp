/*
 * Attaches files and packages to the library and detaches them again. Attaching hashes the
 * content, looks for an attachment with the same digest, and otherwise copies the item into the
 * library package or merely bookmarks it before inserting the object. Both fileWithURL forms and
 * recordAttachmentFile run through attachmentWithURL; the former block the caller, the latter
 * works on a global queue and answers on the context's queue. Disk work precedes the insertion, so
 * a failed copy leaves no object behind. Detaching ends in conditionallyRemoveAttachment, which
 * deletes an attachment without holders and leaves its copy on disk until the deletion is saved.
 */
#include "foundation/system/FileBookmark.h"
#include "foundation/system/FileOperations.h"
#include "foundation/system/NativeNames.h"
#include "foundation/system/PosixError.h"
#include "model/ContextOperations.h"
#include "model/FileAttributes.h"
#include "model/FileRecording.h"
#include "model/LibrarySchema.h"
#include "model/PendingFileRemovals.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/FileCoordinator.h"
#include "platform/Progress.h"

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace nl {

namespace fs = std::filesystem;

namespace {

const char* const attachmentCategory = "MOAttachmentFile";

QString urlText(const fs::path& path) {
    return QUrl::fromLocalFile(decodedPath(path)).toString();
}

QString errorText(const std::error_code& error) {
    return QString::fromLocal8Bit(error.message().c_str());
}

// The uuid becomes part of a path that is later removed with everything in it, so its form is
// checked first; a malformed one gives an empty URL, which callers test for. A uuid that begins
// with "3F" gets the folder Attachments/3F/ followed by the whole uuid.
QUrl containerURLForUUID(const QString& uuid, const graph::ContextPtr& context) {
    if (!MOMaster::isCanonicalUUID(uuid)) {
        devlog::error(QStringLiteral("Refusing an attachment path for the malformed uuid '%1'").arg(uuid));
        return {};
    }
    const QString package = contextops::libraryURL(context).toLocalFile();
    return QUrl::fromLocalFile(
        QDir(package).filePath(QStringLiteral("Attachments/%1/%2").arg(uuid.left(2), uuid)));
}

// Makes missing parent folders too, and a folder that already exists is no error, so it can be
// called repeatedly.
Expected<void> createFolders(const QUrl& url) {
    std::error_code error;
    fs::create_directories(nativePath(url.toLocalFile()), error);
    if (error)
        return fail(fileError(cocoaWriteCode(error.value()),
                              QStringLiteral("The folder “%1” couldn’t be created.").arg(url.toLocalFile()),
                              error.value()));
    return {};
}

// A folder that is already gone counts as removed. Links inside are removed as links; what they
// point to stays.
Expected<void> removeFolder(const QUrl& url) {
    std::error_code error;
    fs::remove_all(nativePath(url.toLocalFile()), error);
    if (error)
        return fail(fileError(cocoaWriteCode(error.value()),
                              QStringLiteral("“%1” couldn’t be removed.").arg(url.toLocalFile()),
                              error.value()));
    return {};
}

// Reads the item, or copies it into the package, under coordinated access: through the document
// for items in its package, through the process's coordinator otherwise. An error means the
// accessor did not run.
Expected<void> coordinateReading(const graph::ContextPtr& context, const QString& path,
                                 const std::function<void()>& accessor) {
    // The accessor leaves its result in variables of the caller, so it has to finish before this
    // returns. Only the document's branch can report an error; the other one always answers with
    // success.
    const QUrl url = QUrl::fromLocalFile(path);
    auto document = contextops::document(context);
    if (document && contextops::isManagedURL(context, url))
        return document->coordinateReadingItemAtURL(url, 0, [&](const QUrl&) { accessor(); });
    FileCoordinator::coordinate({{path, FileCoordinator::Access::Read}}, accessor);
    return {};
}

Expected<void> coordinateCopying(const graph::ContextPtr& context, const QString& from, const QString& to,
                                 const std::function<void()>& accessor) {
    // Unlike reading, copying goes through the document wherever the source lies, because the
    // target is inside the document's package.
    auto document = contextops::document(context);
    if (document)
        return document->coordinateReadingItemAtURL(QUrl::fromLocalFile(from), 0, QUrl::fromLocalFile(to), 0,
                                                    [&](const QUrl&, const QUrl&) { accessor(); });
    FileCoordinator::coordinate({{from, FileCoordinator::Access::Read}, {to, FileCoordinator::Access::Write}},
                                accessor);
    return {};
}

// Writes eight bytes with the highest first, so the digest does not depend on the machine's byte
// order: 258 becomes 00 00 00 00 00 00 01 02.
void appendBigEndian(QCryptographicHash& hash, std::uint64_t value) {
    std::array<char, 8> bytes;
    for (int i = 7; i >= 0; --i, value >>= 8)
        bytes[std::size_t(i)] = char(value & 0xff);
    hash.addData(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
}

// Adds one regular file of a package: its relative path and size, then its bytes, read in pieces.
// A file whose size changes while it is read is an error: the digest would not describe it.
Expected<void> addPackageMember(QCryptographicHash& hash, const std::string& relative, const fs::path& path,
                                Progress* progress) {
    // O_NOFOLLOW makes the open fail if the file was replaced by a link after the folder was
    // listed, so the digest covers only content of the package itself.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // Kept at once, because the calls that build the message may change errno.
        const int err = errno;
        return fail(fileError(cocoaReadCode(err),
                              QStringLiteral("The file “%1” could not be opened.").arg(decodedPath(path)),
                              err));
    }
    // Kind and size are taken from the open descriptor, so they belong to the very file whose
    // bytes are read below, even if the path now names another one.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno ? errno : EINVAL;
        ::close(fd);
        return fail(fileError(
            cocoaReadCode(err),
            QStringLiteral("The file “%1” is no longer a regular file.").arg(decodedPath(path)), err));
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // The lengths mark where path and content end. Without them a file "a" holding "bc" and a file
    // "ab" holding "c" would both feed the bytes "abc" to the hash and give the same digest.
    appendBigEndian(hash, relative.size());
    hash.addData(QByteArrayView(relative.data(), qsizetype(relative.size())));
    appendBigEndian(hash, std::uint64_t(st.st_size));
    std::vector<char> buffer(1 << 20);
    std::int64_t total = 0;
    int err = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        // A signal interrupted the call before it delivered anything; the read is simply repeated.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            err = errno;
            break;
        }
        if (got == 0)
            break;
        // Checked once per piece, so cancelling takes effect after at most 1 MiB (1 << 20 bytes)
        // more. ECANCELED only marks the reason for leaving the loop, so that the descriptor is
        // closed in one place.
        if (progress && progress->isCancelled()) {
            err = ECANCELED;
            break;
        }
        hash.addData(QByteArrayView(buffer.data(), qsizetype(got)));
        total += got;
        if (progress)
            progress->incrementCompletedUnitCount(got);
    }
    ::close(fd);
    // The progress is asked again because read() could itself report ECANCELED; without a
    // cancelled progress that is an ordinary read error.
    if (err == ECANCELED && progress && progress->isCancelled())
        return fail(Error::cancelled());
    if (err)
        return fail(fileError(cocoaReadCode(err),
                              QStringLiteral("The file “%1” could not be read.").arg(decodedPath(path)),
                              err));
    // The size went into the hash before the bytes did. If the file grew or shrank meanwhile, the
    // two no longer belong together, and the digest is given up.
    if (total != std::int64_t(st.st_size))
        return fail(
            Error::cocoa(Error::fileReadUnknown,
                         QStringLiteral("The file “%1” changed while it was read.").arg(decodedPath(path))));
    return {};
}

// Lists the whole package first, then sorts and hashes the regular files. Links, empty folders and
// special files add nothing to the digest, and neither do modes or modification times.
Expected<QString> packageDigest(const fs::path& package, Progress* progress) {
    const QString packageURL = urlText(package);
    struct Member {
        std::string relative;
        fs::path path;
        std::uintmax_t size = 0;
    };
    std::vector<Member> members;
    // Folders still to be listed, each with its path relative to the package. The package itself
    // has an empty prefix, so its own name does not enter the digest and renaming it changes
    // nothing.
    std::vector<std::pair<fs::path, std::string>> folders{{package, std::string()}};
    while (!folders.empty()) {
        // The entry is moved out before it is popped, since the loop below appends to the same
        // vector and may reallocate it.
        auto [folder, prefix] = std::move(folders.back());
        folders.pop_back();
        std::error_code error;
        fs::directory_iterator it(folder, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            std::error_code kindError;
            // Asks about the entry itself and not a link's target. A link to a folder is therefore
            // not entered, which also keeps a link to a parent folder from sending the walk in
            // circles.
            const fs::file_status status = it->symlink_status(kindError);
            if (kindError) {
                devlog::error(QStringLiteral("Error while traversing package URL '%1': %2")
                                  .arg(packageURL, errorText(kindError)));
                continue;
            }
            const std::string name = it->path().filename().native();
            std::string relative = prefix.empty() ? name : prefix + '/' + name;
            if (fs::is_directory(status))
                folders.emplace_back(it->path(), std::move(relative));
            else if (fs::is_regular_file(status)) {
                std::error_code sizeError;
                const std::uintmax_t size = it->file_size(sizeError);
                // This size serves only the progress total, so an unreadable one can count as 0.
                // The size that is hashed comes from the open file in addPackageMember.
                members.push_back({std::move(relative), it->path(), sizeError ? 0 : size});
            }
        }
        if (error)
            devlog::error(QStringLiteral("Error while traversing package URL '%1': %2")
                              .arg(urlText(folder), errorText(error)));
    }
    // Sorted by the bytes of their paths, so that the order in which a file system lists them
    // does not count.
    std::sort(members.begin(), members.end(),
              [](const Member& a, const Member& b) { return a.relative < b.relative; });
    // The unit is bytes, matching what addPackageMember adds for each piece, so the total has to
    // be known before the first file is read.
    if (progress) {
        std::int64_t total = 0;
        for (const Member& member : members)
            total += std::int64_t(member.size);
        progress->setTotalUnitCount(total);
    }
    QCryptographicHash hash(QCryptographicHash::Sha1);
    for (const Member& member : members) {
        if (auto added = addPackageMember(hash, member.relative, member.path, progress); !added) {
            // Cancelling is the user's choice and is passed on without a log line. Any other
            // failure ends the digest, because one that left out a file could match different
            // content.
            if (added.error().isCancelled())
                return fail(added.error());
            devlog::error(QStringLiteral("Error while trying to update the hash for '%1': %2")
                              .arg(urlText(member.path), added.error().localizedDescription()));
            return fail(added.error());
        }
    }
    return hash::hexString(hash.result());
}

// Copies a file, or a folder with everything in it, keeping links as links and the modification
// times of what it copies. Folders are made writable by their owner, so that the copy can be
// removed again. Other kinds of items (pipes, sockets, devices) are left out.
Expected<void> copyItem(const fs::path& from, const fs::path& to) {
    std::error_code error;
    struct stat st {};
    // lstat describes a link itself, which is what lets the next branch copy it as a link.
    if (::lstat(from.c_str(), &st) != 0) {
        const int err = errno;
        return fail(fileError(cocoaReadCode(err),
                              QStringLiteral("“%1” couldn’t be read.").arg(decodedPath(from)), err));
    }
    if (S_ISLNK(st.st_mode)) {
        fs::copy_symlink(from, to, error);
    } else if (S_ISDIR(st.st_mode)) {
        // The owner's bits are added to the source's permissions: a folder with mode 0555 is asked
        // for as 0755, so that files can be put into it. The call fails if the target exists
        // already.
        if (::mkdir(to.c_str(), (st.st_mode & 0777) | S_IRWXU) != 0) {
            error = std::error_code(errno, std::generic_category());
        } else {
            // Copies the entries one by one by recursion. The first failure ends the copy and
            // leaves what was written so far; attachmentWithURL then removes the container.
            for (fs::directory_iterator it(from, error); !error && it != fs::directory_iterator();
                 it.increment(error))
                if (auto copied = copyItem(it->path(), to / it->path().filename()); !copied)
                    return copied;
        }
    } else if (S_ISREG(st.st_mode)) {
        // With no options set, a file that already exists at the target is an error and is not
        // overwritten.
        fs::copy_file(from, to, fs::copy_options::none, error);
    } else {
        // Special files count as success, so one pipe or socket in a package does not make the
        // whole copy fail.
        return {};
    }
    if (error)
        return fail(fileError(cocoaWriteCode(error.value()),
                              QStringLiteral("“%1” couldn’t be copied.").arg(decodedPath(from)),
                              error.value()));
    // The times are set last because filling a folder changes its modification time. UTIME_OMIT
    // leaves the access time alone, and AT_SYMLINK_NOFOLLOW sets the time of a copied link and not
    // of its target. The result is not checked, so a file system that refuses this does not fail
    // the copy.
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return {};
}

} // namespace

// Lower case and without the dot, as isPackageURL compares them. The list decides which folders
// can be attached at all: attachmentDataHash refuses a folder with any other extension.
const QStringList& MOAttachmentFile::packageExtensions() {
    static const QStringList extensions{
        QStringLiteral("app"),       QStringLiteral("band"),          QStringLiteral("bundle"),
        QStringLiteral("fcpbundle"), QStringLiteral("framework"),     QStringLiteral("key"),
        QStringLiteral("logicx"),    QStringLiteral("nightloom"),     QStringLiteral("numbers"),
        QStringLiteral("pages"),     QStringLiteral("photoslibrary"), QStringLiteral("plugin"),
        QStringLiteral("rtfd"),      QStringLiteral("sparsebundle"),
    };
    return extensions;
}

bool MOAttachmentFile::isPackageURL(const QUrl& url) {
    if (!url.isLocalFile())
        return false;
    const QString path = url.toLocalFile();
    std::error_code error;
    // A link to a package is not a package, since the link itself is examined.
    if (!fs::is_directory(fs::symlink_status(nativePath(path), error)) || error)
        return false;
    // cleanPath drops a trailing slash, with which fileName() would be empty. For "Notes.RTFD" the
    // dot is at 5 and "RTFD" matches "rtfd" regardless of case. A folder named just ".app" has its
    // dot at 0 and is refused.
    const QString name = QFileInfo(QDir::cleanPath(path)).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        return false;
    return packageExtensions().contains(name.mid(dot + 1), Qt::CaseInsensitive);
}

Expected<QString> MOAttachmentFile::dataHashForURL(const QUrl& url) {
    return attachmentDataHash(url, nullptr);
}

// Regular files are hashed by their bytes alone, packages by packageDigest. Everything else,
// including plain folders and links, is refused with an error.
Expected<QString> attachmentDataHash(const QUrl& url, const std::shared_ptr<Progress>& progress) {
    devlog::Signpost signpost(devlog::Subsystem::Nightloom, attachmentCategory, "dataHashForURL");
    const QString path = url.toLocalFile();
    std::error_code error;
    const fs::file_status status = fs::symlink_status(nativePath(path), error);
    if (error) {
        devlog::error(QStringLiteral("Unable to retrieve file attributes for '%1': %2")
                          .arg(url.toString(), errorText(error)));
        return fail(fileError(cocoaReadCode(error.value()),
                              QStringLiteral("The attributes of “%1” cannot be read.").arg(path),
                              error.value()));
    }
    if (fs::is_regular_file(status)) {
        auto digest = hash::fileSHA1String(path, progress);
        // A cancelled hash is returned like other errors but not logged.
        if (!digest && !digest.error().isCancelled())
            devlog::error(QStringLiteral("Error while trying to compute the hash for '%1': %2")
                              .arg(url.toString(), digest.error().localizedDescription()));
        return digest;
    }
    if (MOAttachmentFile::isPackageURL(url))
        return packageDigest(nativePath(QDir::cleanPath(path)), progress.get());
    devlog::error(
        QStringLiteral("Refusing to attach '%1': it is neither a file nor a package").arg(url.toString()));
    return fail(Error::cocoa(
        Error::fileReadUnknown,
        QStringLiteral("“%1” is neither a file nor a package.").arg(QFileInfo(path).fileName())));
}

std::vector<std::shared_ptr<MOAttachmentFile>>
MOAttachmentFile::filesWithDataHash(const QString& dataHash, bool isManaged,
                                    const graph::ContextPtr& context) {
    // isManaged is part of the key, so a copy in the library and a reference to an outside file
    // stay separate attachments even when their content is equal.
    return contextops::fetchObjectsForEntity<MOAttachmentFile>(
        context, QStringLiteral("%K == %@ AND %K == %@"),
        {MOFile::Key::dataHash.name(), dataHash, MOFile::Key::isManaged.name(), isManaged});
}

// The folder is worked out from the uuid each time and not stored, so changing the uuid would cut
// the attachment off from its copy. The URL is empty without a context or with a malformed uuid.
QUrl MOAttachmentFile::attachmentContainerURL() const {
    auto context = managedObjectContext();
    if (!context)
        return {};
    return containerURLForUUID(uuid(), context);
}

bool MOAttachmentFile::createAttachmentContainerFolders() const {
    const QUrl url = attachmentContainerURL();
    if (url.isEmpty())
        return false;
    if (auto created = createFolders(url); !created) {
        devlog::error(QStringLiteral("Failed to create attachment container %1: %2")
                          .arg(url.toString(), created.error().localizedDescription()));
        return false;
    }
    return true;
}

void MOAttachmentFile::removeAttachmentFromFolder(const std::shared_ptr<MOFolder>& folder) {
    if (!folder)
        return;
    removeFromFolders(folder);
    conditionallyRemoveAttachment();
}

void MOAttachmentFile::removeAttachmentFromVersions(const std::vector<std::shared_ptr<MOVersion>>& versions) {
    // All versions are detached before the check, so the attachment is examined once, after the
    // last of them is gone. Null entries are skipped.
    for (const auto& version : versions)
        if (version)
            removeFromVersions(version);
    conditionallyRemoveAttachment();
}

void MOAttachmentFile::conditionallyRemoveAttachment() {
    auto context = managedObjectContext();
    // A single folder or version is enough to keep the attachment. isDeleted() keeps a second call
    // from registering the removal and deleting again.
    if (!context || isDeleted() || !folders().empty() || !versions().empty())
        return;
    // Only a managed attachment has a copy in the library. For the others just the record goes,
    // and the referenced file stays untouched.
    if (isManaged()) {
        // The copy stays until the deletion is saved for good: undoing the detach, or never saving
        // it, must find the file where it was.
        const QUrl container = attachmentContainerURL();
        if (!container.isEmpty())
            PendingFileRemovals::removeWhenDeletionIsSaved(
                context, objectID(), {container}, [](const QUrl& url, const Error& error) {
                    devlog::error(QStringLiteral("Error while removing attachment container '%1': %2")
                                      .arg(url.toString(), error.localizedDescription()));
                });
    }
    context->deleteObject(shared_from_this());
}

int MOAttachmentFile::removeUnheldAttachments(const graph::ContextPtr& context) {
    int removed = 0;
    for (const auto& attachment : contextops::fetchObjectsForEntity<MOAttachmentFile>(context)) {
        // The same conditions as in conditionallyRemoveAttachment, tested here as well so that
        // `removed` counts only attachments that are really deleted.
        if (!attachment || attachment->isDeleted() || !attachment->folders().empty() ||
            !attachment->versions().empty())
            continue;
        attachment->conditionallyRemoveAttachment();
        ++removed;
    }
    return removed;
}

namespace {

// The body of every form of MOAttachmentFile::fileWithURL; `progress` (optional) counts the bytes
// hashed and stops the work when cancelled before the attachment is inserted. A digest given
// (`knownDigest`) is taken as the item's and the item is not read for it.
Expected<std::shared_ptr<MOAttachmentFile>> attachmentWithURL(const QUrl& url, bool isManaged,
                                                              const graph::ContextPtr& context,
                                                              const std::shared_ptr<Progress>& progress,
                                                              const QString* knownDigest = nullptr) {
    // `progress` may be null, which means the work cannot be cancelled.
    const auto cancelled = [&] { return progress && progress->isCancelled(); };
    if (!context || !url.isLocalFile()) {
        devlog::error(QStringLiteral("Unable to retrieve file attributes for '%1': %2")
                          .arg(url.toString(), QStringLiteral("not a local file")));
        return fail(Error::cocoa(Error::fileReadUnknown,
                                 QStringLiteral("“%1” is not a file of this computer.").arg(url.toString())));
    }
    // The path is made absolute and loses any trailing slash. The name of the copy is taken from
    // it further down, and "Notes.rtfd/" would give an empty one.
    const QString path = QDir::cleanPath(QFileInfo(url.toLocalFile()).absoluteFilePath());
    const QUrl source = QUrl::fromLocalFile(path);

    // 1. Attributes of the item itself.
    auto attributes = modelFileAttributes(path);
    if (!attributes) {
        devlog::error(QStringLiteral("Unable to retrieve file attributes for '%1': %2")
                          .arg(url.toString(), attributes.error().localizedDescription()));
        return fail(attributes.error());
    }

    // 2. The digest of its content.
    Expected<QString> digest;
    if (knownDigest) {
        // The digest is taken unchecked. For a managed attachment it alone decides whether an
        // existing object is returned, so the caller has to be sure that it describes this item.
        digest = *knownDigest;
    } else {
        SecurityScopedAccess access(source);
        auto coordinated =
            coordinateReading(context, path, [&] { digest = attachmentDataHash(source, progress); });
        // Two failures are kept apart: `coordinated` tells that the accessor did not run, `digest`
        // that hashing failed. The first has to be tested first, because `digest` then still holds
        // its initial value.
        if (!coordinated) {
            devlog::error(QStringLiteral("Error while trying to compute the hash for '%1': %2")
                              .arg(source.toString(), coordinated.error().localizedDescription()));
            return fail(coordinated.error());
        }
    }
    if (!digest)
        return fail(digest.error());
    if (cancelled())
        return fail(Error::cancelled());

    // 3. The same content attached before.
    for (const auto& found : MOAttachmentFile::filesWithDataHash(*digest, isManaged, context)) {
        if (!found)
            continue;
        // A managed attachment with equal content can stand in for any source, since the library
        // holds its own copy. A reference must also point to the same place: equal files in two
        // folders give one managed attachment but two references.
        if (isManaged)
            return found;
        // An attachment whose bookmark no longer resolves cannot be shown to be the same file, so
        // it is passed over.
        const QUrl resolved = found->resolveURL();
        if (!resolved.isEmpty() && canonicalPath(resolved.toLocalFile()) == canonicalPath(path))
            return found;
    }

    // 4.–6. A new attachment: its copy and bookmark come first, so that a failure inserts nothing.
    const QString uuid = MOObject::newUUIDString();
    QByteArray bookmark;
    FileAttributes recorded = *attributes;
    QUrl container;
    if (isManaged) {
        container = containerURLForUUID(uuid, context);
        if (container.isEmpty())
            return fail(Error::cocoa(Error::fileWriteUnknown,
                                     QStringLiteral("The library has no place for the attachment.")));
        if (auto created = createFolders(container); !created) {
            devlog::error(QStringLiteral("Error while creating attachment container '%1': %2")
                              .arg(container.toString(), created.error().localizedDescription()));
            return fail(created.error());
        }
        // The copy keeps the original's file name. Names cannot clash, as each container belongs
        // to one new uuid.
        const QString name = QFileInfo(path).fileName();
        const QUrl copy = QUrl::fromLocalFile(QDir(container.toLocalFile()).filePath(name));
        Expected<void> copied;
        {
            SecurityScopedAccess access(source);
            auto coordinated = coordinateCopying(context, path, copy.toLocalFile(), [&] {
                copied = copyItem(nativePath(path), nativePath(copy.toLocalFile()));
            });
            // A coordination failure is turned into a copy failure, so that both take the same way
            // out and the container is cleared in either case.
            if (!coordinated)
                copied = fail(coordinated.error());
        }
        // Removes the folder of this uuid only. The two-character folder above it stays, as it may
        // hold other attachments.
        auto discardContainer = [&] {
            if (auto removed = removeFolder(container); !removed)
                devlog::error(QStringLiteral("Error while removing attachment container '%1': %2")
                                  .arg(container.toString(), removed.error().localizedDescription()));
        };
        if (!copied) {
            devlog::error(
                QStringLiteral("Error while copying file '%1' into library at '%2': %3")
                    .arg(source.toString(), copy.toString(), copied.error().localizedDescription()));
            // A partial copy would lie in the package without an attachment that owns it.
            discardContainer();
            return fail(copied.error());
        }
        Expected<QByteArray> made;
        {
            // The bookmark refers to the copy, not the source, so a managed attachment does not
            // depend on the original staying in place.
            SecurityScopedAccess access(copy);
            made = MOFile::bookmarkDataForURL(copy, context);
        }
        if (!made) {
            devlog::error(QStringLiteral("Error while creating file bookmark data for '%1': %2")
                              .arg(copy.toString(), made.error().localizedDescription()));
            discardContainer();
            return fail(made.error());
        }
        // The last point at which cancelling a managed attachment takes effect. From here on the
        // object is inserted and returned even if the progress is cancelled meanwhile.
        if (cancelled()) {
            discardContainer();
            return fail(Error::cancelled());
        }
        bookmark = *made;
        // The copy keeps the original's modification time; its own attributes are what the
        // bookmark refers to, so that an untouched copy never reads as modified.
        if (auto copyAttributes = modelFileAttributes(copy.toLocalFile()))
            recorded = *copyAttributes;
    } else {
        // Nothing has been written to disk in this branch, so a failure has nothing to clear away.
        Expected<QByteArray> made;
        {
            SecurityScopedAccess access(source);
            made = MOFile::bookmarkDataForURL(source, context);
        }
        if (!made) {
            devlog::error(
                QStringLiteral("Error while creating file bookmark data for '%1'").arg(url.toString()));
            return fail(made.error());
        }
        bookmark = *made;
    }

    // 7. The entity.
    std::shared_ptr<MOAttachmentFile> file;
    // Waits for the context's queue, which lets the function be called from other threads and
    // makes it sound to fill `file` and read the locals by reference.
    context->performAndWait([&] {
        file = contextops::newObject<MOAttachmentFile>(context);
        if (!file)
            return;
        file->setUuid(uuid);
        file->setFileCreatedDate(recorded.created);
        file->setFileModifiedDate(recorded.modified);
        file->setFileSize(recorded.size);
        file->setIsManaged(isManaged);
        file->setBookmarkData(bookmark);
        file->setDataHash(*digest);
        // Undoing the attach deletes the attachment: its copy then leaves the disk once that is
        // saved and redo can no longer bring it back. (Only a root records undo, and an object
        // inserted in a child does not exist for the root until the child is saved.)
        if (isManaged && !context->parent() && context->undoManager())
            PendingFileRemovals::removeWhenDeletionIsSaved(
                context, file->objectID(), {container}, [](const QUrl& removed, const Error& error) {
                    devlog::error(QStringLiteral("Error while removing attachment container '%1': %2")
                                      .arg(removed.toString(), error.localizedDescription()));
                });
    });
    // Without an object nothing would own the copy, so the container is removed before the error
    // is returned.
    if (!file) {
        if (isManaged)
            if (auto removed = removeFolder(container); !removed)
                devlog::error(QStringLiteral("Error while removing attachment container '%1': %2")
                                  .arg(container.toString(), removed.error().localizedDescription()));
        return fail(
            Error::cocoa(Error::fileWriteUnknown, QStringLiteral("The attachment could not be recorded.")));
    }
    return file;
}

} // namespace

std::shared_ptr<MOAttachmentFile> MOAttachmentFile::fileWithURL(const QUrl& url, bool isManaged,
                                                                const graph::ContextPtr& context) {
    // The error is reduced to null. Callers that need the reason get it from recordAttachmentFile.
    auto file = attachmentWithURL(url, isManaged, context, nullptr);
    return file ? *file : nullptr;
}

std::shared_ptr<MOAttachmentFile> MOAttachmentFile::fileWithURL(const QUrl& url, bool isManaged,
                                                                const QString& dataHash,
                                                                const graph::ContextPtr& context) {
    // The given digest saves reading the item for its hash; a managed attachment that is new is
    // still copied.
    auto file = attachmentWithURL(url, isManaged, context, nullptr, &dataHash);
    return file ? *file : nullptr;
}

std::shared_ptr<Progress> recordAttachmentFile(const QUrl& url, bool isManaged,
                                               const graph::ContextPtr& context,
                                               AttachmentCompletion completion) {
    // The total starts as -1, since the amount of work is unknown until the bytes to hash have
    // been counted.
    auto progress = Progress::make(-1);
    if (!context) {
        // Without a context there is no queue to answer on, so the completion runs at once on the
        // calling thread, before this function has returned its progress.
        progress->setTotalUnitCount(1);
        completion(
            fail(Error::cocoa(Error::fileReadUnknown, QStringLiteral("The attachment has no library."))));
        return progress;
    }
    // The work (reading, hashing, copying, bookmarking) runs on a global queue: only the lookup of
    // the same content and the insertion go to the context's queue, as they do from any thread.
    dispatch::Queue::global(dispatch::QoS::Utility)
        ->async([url, isManaged, context, progress, completion = std::move(completion)]() mutable {
            // The answer when the progress was cancelled before the work began; the completion
            // still gets called.
            Expected<std::shared_ptr<MOAttachmentFile>> file = fail(Error::cancelled());
            if (!progress->isCancelled()) {
                dispatch::BlockingScope blocking; // waits for the disk and for coordinated access
                file = attachmentWithURL(url, isManaged, context, progress);
            }
            // The insertion and the completion run on the context's queue.
            auto queue = context;
            // Called through a second pointer because the lambda takes `context` over within the
            // same expression, and the call should not hang on a pointer that is being emptied.
            queue->perform([context = std::move(context), progress, file = std::move(file),
                            completion = std::move(completion)]() mutable {
                if (file) {
                    // Brings the progress to its end even if nothing was counted: a total of -1 or
                    // 0 becomes 1 of 1, a total of 5000 becomes 5000 of 5000. After an error the
                    // progress stays where it was.
                    progress->setTotalUnitCount(std::max<std::int64_t>(progress->totalUnitCount(), 1));
                    progress->setCompletedUnitCount(progress->totalUnitCount());
                }
                completion(std::move(file));
            });
        });
    // Returned while the work may still be waiting or running, so the caller can follow it and
    // cancel it.
    return progress;
}

} // namespace nl
