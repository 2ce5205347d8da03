/*
 * Keeps a source folder and its masters' files findable through stored bookmarks, which are
 * resolved to a path each time one is needed. resolveURL() is the centre: path(), name(), the
 * coordinated accessors and the lookup by URL all go through it, so even a plain query can refresh
 * a stale bookmark and store it. A folder found elsewhere by its bookmark takes its masters along
 * by device and inode. A folder pointed at a new place by relocateToURL() matches them by name,
 * size and hash instead, since copied files have other inodes.
 */
#include "foundation/console/NLFConsole.h"
#include "foundation/system/FileBookmark.h"
#include "foundation/system/FileOperations.h"
#include "foundation/system/NativeNames.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "platform/DeveloperLog.h"
#include "platform/FileCoordinator.h"

#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace nl {

namespace {

const QString importCategory = QStringLiteral("import");
// The first placeholder takes the folder's new path, the second the error's description;
// relocateToURL() passes them in that order for the folder and for its masters alike.
const QString locatingText = QStringLiteral("An error occured while locating “%@”: %@");

// Why the file at `path` is not the one the record describes (its size, then its SHA-1 as stored
// at import, read in pieces), or nothing when it is.
std::optional<QString> differsFromRecord(const MOFile& record, const QString& path) {
    // The tests run from cheap to dear: existence, kind and size need only file metadata, and the
    // whole file is read for its hash only when those agree.
    const QFileInfo info(path);
    if (!info.exists())
        return std::nullopt; // nothing there: making its bookmark fails and is reported
    if (!info.isFile())
        return QStringLiteral("not a file");
    // A recorded size of 0 or less counts as unknown and skips this test, leaving the hash to
    // decide.
    if (record.fileSize() > 0 && info.size() != record.fileSize())
        return QStringLiteral("its size %1 differs from the recorded %2")
            .arg(info.size())
            .arg(record.fileSize());
    const QString recorded = record.dataHash();
    // Without a recorded hash the file is accepted on what was tested so far: its size or, when
    // that is unknown too, merely being a regular file under the right name.
    if (recorded.isEmpty())
        return std::nullopt;
    // Access has to stay open while the hash is read, so it lasts until the function returns.
    SecurityScopedAccess access(QUrl::fromLocalFile(path));
    const auto digest = hash::fileSHA1String(path);
    // A file that cannot be read counts as different, with the read error as the reason, so the
    // master is not pointed at contents nobody could compare.
    if (!digest)
        return digest.error().localizedDescription();
    // The hash is hexadecimal text, so the case of its letters carries no meaning.
    if (digest->compare(recorded, Qt::CaseInsensitive) != 0)
        return QStringLiteral("its contents differ from the recorded ones");
    return std::nullopt;
}

// Whether the item at `path` is the one the bookmark recorded (the same device and inode: a file
// that moved with its folder on one file system keeps both).
bool isBookmarkedItem(const FileBookmark& bookmark, const QString& path) {
    struct stat st {};
    // A path that cannot be examined, such as a candidate that does not exist, is simply not the
    // item.
    if (::stat(nativeName(path).constData(), &st) != 0)
        return false;
    return std::uint64_t(st.st_dev) == bookmark.device() && std::uint64_t(st.st_ino) == bookmark.inode();
}

} // namespace

// Returns 0 without a context. Each master is handled on its own: one that fails a test or whose
// bookmark cannot be made keeps its old bookmark, and the loop goes on.
int MOSourceFolder::followMovedMasters(const QString& folderPath) {
    auto context = managedObjectContext();
    if (!context)
        return 0;
    int moved = 0;
    context->performAndWait([&] {
        for (const auto& master : masters()) {
            // Managed files are passed over; only files referenced in place follow the folder.
            const auto file = master ? master->file() : nullptr;
            if (!file || file->isManaged())
                continue;
            const auto bookmark = FileBookmark::fromData(file->bookmarkData());
            // Only an absolute bookmark that no longer matches its recorded place needs following;
            // one that is still current is left untouched.
            if (!bookmark || bookmark->isRelative() || bookmark->isCurrent())
                continue;
            // Masters lie directly in their source folder: the same file under the same name there.
            const QString candidate = QDir(folderPath).filePath(QFileInfo(bookmark->path()).fileName());
            // The same name is not enough, as another file may have taken it. With a bookmark for
            // /old/a.fit and the folder now at /new, /new/a.fit is accepted only when its device
            // and inode are the recorded ones.
            if (!isBookmarkedItem(*bookmark, candidate))
                continue;
            const QUrl url = QUrl::fromLocalFile(candidate);
            Expected<QByteArray> data;
            {
                SecurityScopedAccess access(url);
                data = MOFile::bookmarkDataForURL(url, context);
            }
            if (!data) {
                devlog::error(QStringLiteral("Error while creating master file bookmark data for '%1': %2")
                                  .arg(candidate, data.error().localizedDescription()));
                continue;
            }
            // This runs as a side effect of resolving the folder, so the change must not appear as
            // a step the user could undo.
            contextops::disableUndoRegistrationUsingBlockAndWait(context,
                                                                 [&] { file->setBookmarkData(*data); });
            ++moved;
        }
    });
    return moved;
}

std::shared_ptr<MOSourceFolder>
MOSourceFolder::sourceFolderWithUUID(const QString& uuid, const std::shared_ptr<graph::Context>& context) {
    // Should several folders carry the same uuid, the first one fetched is the answer; null when
    // there is none.
    auto found = contextops::fetchObjectsForEntity<MOSourceFolder>(context, QStringLiteral("%K == %@"),
                                                                   {MOSourceFolder::Key::uuid.name(), uuid});
    return found.empty() ? nullptr : found.front();
}

Expected<QByteArray> MOSourceFolder::bookmarkDataForURL(const QUrl& url) {
    SecurityScopedAccess access(url);
    // When both attempts fail, the error passed on is that of the minimal one.
    auto bookmark = FileBookmark::make(url, FileBookmark::ReadOnly);
    if (!bookmark)
        bookmark = FileBookmark::make(url, FileBookmark::Minimal);
    if (!bookmark)
        return fail(bookmark.error());
    return bookmark->data();
}

std::map<QString, std::shared_ptr<MOSourceFolder>>
MOSourceFolder::sourceFoldersDictionary(const std::shared_ptr<graph::Context>& context) {
    std::map<QString, std::shared_ptr<MOSourceFolder>> result;
    context->performAndWait([&] {
        for (const auto& folder : contextops::fetchObjectsForEntity<MOSourceFolder>(context)) {
            if (!folder)
                continue;
            // Resolves the folder's bookmark, so building the dictionary touches the disk for each
            // folder and may store refreshed bookmarks.
            const QString folderPath = folder->path();
            // Folders without a resolved or recorded path are left out. Of two folders with the
            // same path, the one fetched later takes the entry.
            if (!folderPath.isEmpty())
                result[folderPath] = folder;
        }
    });
    return result;
}

std::shared_ptr<MOSourceFolder>
MOSourceFolder::sourceFolderWithURL(const QUrl& url, const std::shared_ptr<graph::Context>& context) {
    if (!url.isLocalFile())
        return nullptr;
    const auto folders = sourceFoldersDictionary(context);
    // The keys are compared as text, so the path is made absolute and tidied first: "/a/b/../c/"
    // is looked up as "/a/c". Symbolic links are not followed here.
    auto found = folders.find(QDir::cleanPath(QFileInfo(url.toLocalFile()).absoluteFilePath()));
    return found == folders.end() ? nullptr : found->second;
}

// Returns an empty URL when there is no context, or when the bookmark cannot be read or resolved.
// When only the refresh fails, the resolved URL is still returned and the stale bookmark stays
// stored.
QUrl MOSourceFolder::resolveURL() {
    auto context = managedObjectContext();
    if (!context)
        return {};
    QUrl result;
    context->performAndWait([&] {
        auto bookmark = FileBookmark::fromData(bookmarkData());
        if (!bookmark) {
            // The path is left empty in this message because it would have come from the bookmark
            // that could not be read.
            devlog::error(QStringLiteral("Failed to resolve source folder URL, created with path '%1': %2")
                              .arg(QString(), bookmark.error().localizedDescription()));
            return;
        }
        auto resolved = bookmark->resolve();
        if (!resolved) {
            devlog::error(QStringLiteral("Failed to resolve source folder URL, created with path '%1': %2")
                              .arg(bookmark->path(), resolved.error().localizedDescription()));
            return;
        }
        // Set before the stale check, so that the early returns below still hand back a usable
        // URL.
        result = QUrl::fromLocalFile(resolved->path);
        if (!resolved->stale)
            return;
        Expected<QByteArray> fresh;
        {
            SecurityScopedAccess access(result);
            fresh = bookmarkDataForURL(result);
        }
        if (!fresh) {
            devlog::error(
                QStringLiteral("Error while recreating source folder bookmark data for stale '%1': %2")
                    .arg(result.toString(), fresh.error().localizedDescription()));
            return;
        }
        // Only the lock keeps a refreshed folder bookmark from being stored; viewing mode does not.
        auto document = contextops::document(context);
        const bool store = !document || !document->isLocked();
        // Undo stays off because merely asking for the folder's place can lead here.
        if (store)
            contextops::disableUndoRegistrationUsingBlockAndWait(context, [&] { setBookmarkData(*fresh); });
        // The answer is taken from the fresh bookmark even when a locked document keeps it from
        // being stored; if it does not resolve, the earlier result stands.
        if (auto again = FileBookmark::fromData(*fresh))
            if (auto path = again->resolve())
                result = QUrl::fromLocalFile(path->path);
        // The folder moved or was renamed: its masters' files moved with it, and their records
        // follow in the same change, so that no one finds them missing or new.
        if (store)
            followMovedMasters(result.toLocalFile());
    });
    return result;
}

// Falls back to the path recorded in the bookmark, so a missing folder can still be named in
// messages and found in the dictionary. Empty only when neither can be had.
QString MOSourceFolder::path() {
    const QUrl url = resolveURL();
    if (!url.isEmpty())
        return url.toLocalFile();
    auto context = managedObjectContext();
    if (!context)
        return {};
    QString recorded;
    context->performAndWait([&] {
        if (auto bookmark = FileBookmark::fromData(bookmarkData()))
            recorded = bookmark->absolutePath();
    });
    return recorded;
}

QString MOSourceFolder::name() {
    const QString p = path();
    return p.isEmpty() ? QString() : QFileInfo(p).fileName();
}

// Reports whether the folder resolves and this process may read it; the flag stays false when the
// accessor never runs.
bool MOSourceFolder::isAvailable() {
    bool readable = false;
    auto done = coordinateReadingWithOptions(0, [&](const QUrl& url) {
        readable = ::access(nativeName(url.toLocalFile()).constData(), R_OK) == 0;
    });
    return done && readable;
}

// The options are not used. path() in the error text gives the recorded path, since the URL is
// empty at that point.
Expected<void> MOSourceFolder::coordinateReadingWithOptions(int, const Accessor& accessor) {
    const QUrl url = resolveURL();
    if (url.isEmpty())
        return fail(Error::cocoa(Error::fileNoSuchFile,
                                 QStringLiteral("The folder “%1” couldn’t be found.").arg(path())));
    FileCoordinator::coordinate({{url.toLocalFile(), FileCoordinator::Access::Read}}, [&] {
        SecurityScopedAccess access(url);
        accessor(url);
    });
    return {};
}

Expected<void> MOSourceFolder::coordinateWritingWithOptions(int, const Accessor& accessor) {
    const QUrl url = resolveURL();
    if (url.isEmpty())
        return fail(Error::cocoa(Error::fileNoSuchFile,
                                 QStringLiteral("The folder “%1” couldn’t be found.").arg(path())));
    FileCoordinator::coordinate({{url.toLocalFile(), FileCoordinator::Access::Write}}, [&] {
        SecurityScopedAccess access(url);
        accessor(url);
    });
    return {};
}

// Makes the folder's bookmark first and returns before changing anything if that fails. Afterwards
// a master that cannot be re-pointed is logged and skipped, and the call still succeeds.
Expected<void> MOSourceFolder::relocateToURL(const QUrl& url) {
    auto context = managedObjectContext();
    if (!context)
        return fail(Error::cocoa(Error::fileNoSuchFile, QStringLiteral("The source folder is gone.")));
    const QString newPath = url.toLocalFile();
    Expected<QByteArray> data;
    {
        SecurityScopedAccess access(url);
        data = bookmarkDataForURL(url);
    }
    if (!data) {
        devlog::error(QStringLiteral("Error while locating source folder URL '%1': %2")
                          .arg(newPath, data.error().localizedDescription()));
        NLFConsole::sharedConsole()->error(importCategory, locatingText, newPath,
                                           data.error().localizedDescription());
        return fail(data.error());
    }
    // Undo registration is left on here, unlike in resolveURL().
    setBookmarkData(*data);
    for (const auto& master : masters()) {
        auto file = master ? master->file() : nullptr;
        // A master whose file can still be reached keeps its bookmark, even when a file of the
        // same name lies in the new folder.
        if (!file || file->isAvailable())
            continue;
        const QUrl fileURL = QUrl::fromLocalFile(QDir(newPath).filePath(file->name()));
        // A file of the same name is the master's only when its size and contents are the ones
        // recorded at import; anything else stays missing.
        if (const auto mismatch = differsFromRecord(*file, fileURL.toLocalFile())) {
            devlog::error(QStringLiteral("Master file '%1' was not re-pointed at '%2': %3")
                              .arg(file->name(), fileURL.toLocalFile(), *mismatch));
            continue;
        }
        Expected<QByteArray> fileData;
        {
            SecurityScopedAccess access(fileURL);
            fileData = MOFile::bookmarkDataForURL(fileURL, context);
        }
        if (!fileData) {
            devlog::error(QStringLiteral("Error while creating master file bookmark data for '%1': %2")
                              .arg(fileURL.toLocalFile(), fileData.error().localizedDescription()));
            NLFConsole::sharedConsole()->warning(importCategory, locatingText, newPath,
                                                 fileData.error().localizedDescription());
            continue;
        }
        file->setBookmarkData(*fileData);
    }
    return {};
}

// Without a known current path nothing can be recognised as lying below it, so only this folder is
// relocated.
Expected<void> MOSourceFolder::relocateToURL(const QUrl& url, bool recursive) {
    const QString current = recursive ? path() : QString();
    if (current.isEmpty())
        return relocateToURL(url);
    const QString newPath = url.toLocalFile();
    // The closing slash keeps siblings out: for "/a/b" the prefix is "/a/b/", which "/a/b/c"
    // matches and "/a/bc" does not. Relocated to "/x", the former keeps its remainder "c" and
    // becomes "/x/c".
    const QString prefix = current.endsWith(QLatin1Char('/')) ? current : current + QLatin1Char('/');
    std::optional<Error> firstError;
    // The dictionary is built once before the loop, so relocating one folder does not alter the
    // paths the others are matched by.
    for (const auto& [folderPath, folder] : sourceFoldersDictionary(managedObjectContext())) {
        QUrl target;
        if (folderPath == current)
            target = url;
        else if (folderPath.startsWith(prefix))
            target = QUrl::fromLocalFile(QDir(newPath).filePath(folderPath.mid(prefix.size())));
        else
            continue;
        auto relocated = folder->relocateToURL(target);
        // Folders relocated before or after a failure keep their new places; nothing is rolled
        // back.
        if (!relocated && !firstError)
            firstError = relocated.error();
    }
    if (firstError)
        return fail(*firstError);
    return {};
}

} // namespace nl
