// The sorting phase of an import: chosen folders become source folders, and every file handed
// over or found in a chosen folder is sorted into image files and other files.

#include "document/ImportService.h"
#include "document/ImportSupport.h"
#include "document/LibraryDocument.h"
#include "document/LibraryPackage.h"
#include "foundation/system/FileBookmark.h"
#include "foundation/system/NativeNames.h"
#include "image/TypeIdentifiers.h"
#include "model/ContextOperations.h"
#include "model/MOAttachmentFile.h"
#include "platform/DeveloperLog.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace nl::document {

namespace import {

// Resolves links, "." and ".." through realpath, which fails when the item or a folder on the way
// to it does not exist. The fallback then only tidies the absolute path as text, so links in it
// stay unresolved. Paths are used as keys in sets and maps and compared by equality and prefix, so
// both sides of a comparison must come through here.
QString canonicalPath(const QString& path) {
    // By the name's bytes: a name that is not UTF-8 has a canonical path too.
    if (char* resolved = ::realpath(nativeName(path).constData(), nullptr)) {
        const QString canonical = decodedName(QByteArray(resolved));
        // realpath allocates the result itself when it is given a null buffer, so it must be
        // released with free, after decodedName has taken its copy.
        std::free(resolved);
        return canonical;
    }
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

std::optional<std::vector<QString>> entryNames(const QString& folder) {
    DIR* dir = ::opendir(nativeName(folder).constData());
    if (!dir)
        return std::nullopt;
    std::vector<QString> names;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        // The name is copied at once because a later readdir may overwrite the entry.
        names.push_back(decodedName(QByteArray(entry->d_name)));
    }
    ::closedir(dir);
    // readdir promises no order; sorting makes repeated walks of an unchanged folder visit its
    // entries in the same order.
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<QString> relativePath(const QString& folder, const QString& root) {
    if (folder == root)
        return QString();
    // The closing "/" makes the comparison work by whole components, and a root of "/" already has
    // it. With root "/data/M31" the prefix "/data/M31/" has 10 characters, so "/data/M31/L" gives
    // "L" and "/data/M31b" gives none.
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    if (!folder.startsWith(prefix))
        return std::nullopt;
    return folder.mid(prefix.size());
}

std::optional<QString> parentPath(const QString& path) {
    const QString cleaned = QDir::cleanPath(path);
    if (cleaned == QStringLiteral("/") || cleaned.isEmpty())
        return std::nullopt;
    const QString parent = QFileInfo(cleaned).path();
    // A path such as "." is its own parent; answering none lets a caller that climbs upwards come
    // to an end.
    if (parent == cleaned)
        return std::nullopt;
    return parent;
}

} // namespace import

namespace {

const char* const logCategory = "ImportService";

void logTraversal(const QString& format, const QString& path, const QString& reason) {
    // Both values go into one arg call, so a "%2" that happens to be part of the path is not taken
    // for a placeholder.
    devlog::error(devlog::Subsystem::Nightloom, logCategory, format.arg(path, reason));
}

// Visits the folder's items, and with `recursive` those of its subfolders, never following a
// link to a folder and never entering a hidden folder or a package. Files are reported by
// canonical path; so are the subfolders entered (each at most once).
void walkFolder(const QString& root, bool recursive, const std::function<void(const QString& file)>& onFile,
                const std::function<void(const QString& folder)>& onFolder,
                const std::function<bool()>& cancelled = {}) {
    // An explicit stack instead of recursion, so the depth of the tree costs no call stack. The
    // folder found last is entered first, but a folder is always reported to onFolder before
    // anything below it. The root starts out as seen and is never reported itself.
    std::vector<QString> pending{root};
    std::set<QString> seen{root};
    while (!pending.empty()) {
        if (cancelled && cancelled())
            return; // a cancelled import (a quit) does not wait for a large tree
        const QString folder = pending.back();
        pending.pop_back();
        // Listed by the names' bytes: Qt's own listing leaves out names that are not UTF-8.
        const auto names = import::entryNames(folder);
        if (!names) {
            logTraversal(QStringLiteral("Error while traversing source folder '%1': %2"), folder,
                         QStringLiteral("The folder cannot be read."));
            // One unreadable folder costs only its own contents; the rest of the tree is still
            // visited.
            continue;
        }
        for (const QString& name : *names) {
            if (ImportService::isHidden(name))
                continue;
            const QString entryPath = folder + QLatin1Char('/') + name;
            struct stat st {};
            // lstat describes the link itself where stat would describe its target, and only so
            // can the next test recognise a link.
            if (::lstat(nativeName(entryPath).constData(), &st) != 0)
                continue; // gone since the listing
            if (S_ISLNK(st.st_mode)) {
                struct stat target {};
                if (::stat(nativeName(entryPath).constData(), &target) != 0) {
                    logTraversal(QStringLiteral("Error while traversing source folder URL '%1': %2"),
                                 entryPath, QStringLiteral("The link leads nowhere."));
                    continue;
                }
                if (S_ISDIR(target.st_mode))
                    continue; // links to folders are not followed
                // The file is reported by its target's path, so a link and its target met in one
                // walk give the same path, which the sets of addImageURL keep once.
                onFile(import::canonicalPath(entryPath));
                continue;
            }
            const QString path = import::canonicalPath(entryPath);
            if (S_ISDIR(st.st_mode)) {
                // A package met here is reported neither as a file nor as a folder. Only one
                // handed over directly to addImageURL gets sorted.
                if (ImportService::isPackage(path) || !recursive)
                    continue;
                if (seen.insert(path).second) {
                    if (onFolder)
                        onFolder(path);
                    pending.push_back(path);
                }
                continue;
            }
            // Sockets, pipes and devices lying in the folder are passed over.
            if (S_ISREG(st.st_mode))
                onFile(path);
        }
    }
}

// Adds the folder as a source folder unless one has its path; renews a stale bookmark of one
// that has. Answers the new source folder, else null. On any thread.
std::shared_ptr<MOSourceFolder>
addSourceFolder(const QString& path, const graph::ContextPtr& context,
                std::map<QString, std::shared_ptr<MOSourceFolder>>& dictionary) {
    const QUrl url = QUrl::fromLocalFile(path);
    const auto found = dictionary.find(path);
    if (found != dictionary.end()) {
        // A known folder is left alone while its bookmark still resolves. The managed object is
        // touched only inside performAndWait, since this function may run on a thread other than
        // the context's.
        bool resolves = false;
        context->performAndWait([&] { resolves = !found->second->resolveURL().isEmpty(); });
        if (resolves)
            return nullptr;
        Expected<QByteArray> bookmark;
        {
            // Access to the folder is held just while the bookmark is made; the inner block ends
            // it before anything is logged or written.
            SecurityScopedAccess access(url);
            bookmark = MOSourceFolder::bookmarkDataForURL(url);
        }
        if (!bookmark) {
            logTraversal(QStringLiteral("Error while updating source folder '%1' bookmark: %2"), path,
                         bookmark.error().localizedDescription());
            return nullptr;
        }
        context->performAndWait([&] { found->second->setBookmarkData(*bookmark); });
        // Null also after a successful renewal, because callers collect only the folders that were
        // newly made.
        return nullptr;
    }
    Expected<QByteArray> bookmark;
    {
        SecurityScopedAccess access(url);
        bookmark = MOSourceFolder::bookmarkDataForURL(url);
    }
    if (!bookmark) {
        logTraversal(QStringLiteral("Error while creating source folder '%1': %2"), path,
                     bookmark.error().localizedDescription());
        return nullptr;
    }
    std::shared_ptr<MOSourceFolder> folder;
    context->performAndWait([&] {
        folder = contextops::newObject<MOSourceFolder>(context);
        if (folder)
            folder->setBookmarkData(*bookmark);
    });
    if (folder)
        dictionary[path] = folder;
    return folder;
}

} // namespace

bool ImportService::isHidden(const QString& path) {
    // Looks at the last component only: "/data/.cache/a.tif" does not count as hidden. walkFolder
    // still never reaches such a file below its root, because it does not enter ".cache".
    return QFileInfo(path).fileName().startsWith(QLatin1Char('.'));
}

bool ImportService::isPackage(const QString& path) {
    // Anything that is not an existing folder is no package, so plain files are turned away before
    // the three package tests.
    const QFileInfo info(path);
    if (!info.isDir())
        return false;
    return package::isLibraryPackage(path) || MOAttachmentFile::isPackageURL(QUrl::fromLocalFile(path)) ||
           type_identifiers::isPackage(path);
}

// Refuses a folder that is a library, lies inside one or holds this library. Both paths are made
// canonical first, so a link cannot hide any of these relations. An empty libraryPackage leaves
// out the test for holding this library, while the tests against enclosing libraries still apply.
Expected<void> ImportService::checkSourceFolder(const QString& folder, const QString& libraryPackage) {
    const QString path = import::canonicalPath(folder);
    const QString library = libraryPackage.isEmpty() ? QString() : import::canonicalPath(libraryPackage);
    // The file-system root has an empty file name, so its whole path is shown instead.
    const QString name =
        displayName(QFileInfo(path).fileName().isEmpty() ? path : QFileInfo(path).fileName());
    const auto refuse = [&](const QString& why, const QString& recovery) -> Expected<void> {
        return fail(Error::cocoa(
            Error::fileReadUnknown,
            QCoreApplication::translate("ImportService", "“%1” cannot be a source folder: %2").arg(name, why),
            recovery));
    };
    const QString ownFiles = QCoreApplication::translate(
        "ImportService", "A library’s own files (its masters, previews and thumbnails) are never "
                         "imported. Choose the folders that hold your images.");
    if (const QString enclosing = package::enclosingLibraryPackage(path); !enclosing.isEmpty()) {
        // With no library given this is false, as the enclosing path is not empty here, and the
        // message then names the library it found.
        const bool own = enclosing == library;
        const QString libraryName = displayName(QFileInfo(enclosing).completeBaseName());
        if (enclosing == path)
            return refuse(own ? QCoreApplication::translate("ImportService", "it is this library.")
                              : QCoreApplication::translate("ImportService", "it is the library “%1”.")
                                    .arg(libraryName),
                          ownFiles);
        return refuse(own ? QCoreApplication::translate("ImportService", "it lies inside this library.")
                          : QCoreApplication::translate("ImportService", "it lies inside the library “%1”.")
                                .arg(libraryName),
                      ownFiles);
    }
    // The arguments are deliberately this way round: the question is whether the library lies
    // below the chosen folder. For the library "/data/Sky" and the folder "/data" the answer is
    // "Sky", and the folder is refused.
    if (!library.isEmpty() && import::relativePath(library, path))
        return refuse(QCoreApplication::translate("ImportService", "it holds this library."),
                      QCoreApplication::translate(
                          "ImportService", "Importing or watching it could take in the library’s own "
                                           "files. Choose the folders of images inside it, or keep the "
                                           "library in a folder of its own."));
    return {};
}

QString ImportService::chosenItemFolder(const QString& path) {
    struct stat st {};
    const QString absolute = QFileInfo(path).absoluteFilePath();
    // stat follows links, so a link to a folder counts as a folder. It is returned unresolved
    // here, and checkSourceFolder resolves it.
    if (::stat(nativeName(absolute).constData(), &st) == 0 && S_ISDIR(st.st_mode))
        return absolute;
    // A file is judged by the folder its canonical path lies in, so a linked file counts where its
    // target is. An item that does not exist also takes this way.
    return import::parentPath(import::canonicalPath(absolute)).value_or(QStringLiteral("/"));
}

Expected<void> ImportService::checkChosenItem(const QString& path, const QString& libraryPackage) {
    return checkSourceFolder(chosenItemFolder(path), libraryPackage);
}

std::vector<std::shared_ptr<MOSourceFolder>>
ImportService::addSourceFolderWithURL(const QUrl& url, bool recursive, const graph::ContextPtr& context,
                                      const std::function<bool()>& cancelled) {
    // Rebuilt with canonical keys, because addSourceFolder looks folders up by canonical path and
    // a stored path may lead through a link.
    std::map<QString, std::shared_ptr<MOSourceFolder>> dictionary;
    for (auto& [path, folder] : MOSourceFolder::sourceFoldersDictionary(context))
        dictionary[import::canonicalPath(path)] = folder;
    std::vector<std::shared_ptr<MOSourceFolder>> made;
    const QString root = import::canonicalPath(url.toLocalFile());
    const auto document = m_document.lock();
    // When the document is gone the package path is empty; the root is then still checked against
    // libraries that enclose it.
    if (auto allowed = checkSourceFolder(root, document ? document->packagePath() : QString()); !allowed) {
        logTraversal(QStringLiteral("Refusing the source folder '%1': %2"), root,
                     allowed.error().localizedDescription());
        return made;
    }
    // Null for a root that is already a source folder. Its subfolders are still gone through
    // below, so new ones among them are found.
    if (auto folder = addSourceFolder(root, context, dictionary))
        made.push_back(folder);
    if (recursive && !isPackage(root)) {
        std::vector<QString> folders;
        // The walk only collects paths, and the folders are added afterwards. A cancel ends the
        // walk alone: folders collected up to then are still added.
        walkFolder(
            root, true, [](const QString&) {}, [&](const QString& folder) { folders.push_back(folder); },
            cancelled);
        for (const QString& folder : folders)
            if (auto added = addSourceFolder(folder, context, dictionary))
                made.push_back(added);
    }
    return made;
}

bool ImportService::isImportableImageFile(const QString& path) {
    // Built once, on the first call, and in upper case like the values compared with it, so that
    // case plays no part.
    static const QStringList allowed = [] {
        QStringList list;
        for (const QString& type : MOMasterFile::allowedFileTypes())
            list << type.toUpper();
        return list;
    }();
    const QFileInfo info(path);
    // The suffix decides first and spares the type lookup. A file with no suffix, or one that is
    // not in the list, can still qualify by its type identifier below.
    if (!info.suffix().isEmpty() && allowed.contains(info.suffix().toUpper()))
        return true;
    const QString type = type_identifiers::typeIdentifierForFile(path);
    return !type.isEmpty() && allowed.contains(type.toUpper());
}

void ImportService::addImageURL(const QUrl& url, std::set<QString>& imagePaths, std::set<QString>& otherPaths,
                                bool recursive, const std::function<bool()>& cancelled) {
    const QString given = url.toLocalFile();
    struct stat st {};
    // stat follows links here, so a link to a folder that is handed over itself is walked, unlike
    // a link met inside a folder.
    if (!url.isLocalFile() || ::stat(nativeName(given).constData(), &st) != 0) {
        logTraversal(QStringLiteral("Error while traversing source folder '%1': %2"), given,
                     QStringLiteral("The item does not exist."));
        return;
    }
    const auto sort = [&](const QString& path) {
        if (isImportableImageFile(path))
            imagePaths.insert(path);
        else
            otherPaths.insert(path);
    };
    const QString path = import::canonicalPath(given);
    // Without `recursive` a plain folder is still walked, but only the files directly in it are
    // sorted.
    if (!S_ISDIR(st.st_mode) || isPackage(path)) {
        sort(path); // a file, or a package handed over itself
        return;
    }
    walkFolder(path, recursive, sort, {}, cancelled);
}

} // namespace nl::document
