// The sorting phase of an import: chosen folders become source folders, and every file handed
// over or found in a chosen folder is sorted into image files and other files.

#include "document/ImportService.h"
#include "document/ImportSupport.h"
#include "foundation/system/FileBookmark.h"
#include "image/TypeIdentifiers.h"
#include "model/ContextOperations.h"
#include "model/MOAttachmentFile.h"
#include "platform/DeveloperLog.h"

#include <QDir>
#include <QFileInfo>

namespace nl::document {

namespace import {

QString canonicalPath(const QString& path) {
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

std::optional<QString> relativePath(const QString& folder, const QString& root) {
    if (folder == root)
        return QString();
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
    if (parent == cleaned)
        return std::nullopt;
    return parent;
}

} // namespace import

namespace {

const char* const logCategory = "ImportService";

void logTraversal(const QString& format, const QString& path, const QString& reason) {
    devlog::error(devlog::Subsystem::Nightloom, logCategory, format.arg(path, reason));
}

// Visits the folder's items, and with `recursive` those of its subfolders, never following a
// link to a folder and never entering a hidden folder or a package. Files are reported by
// canonical path; so are the subfolders entered (each at most once).
void walkFolder(const QString& root, bool recursive, const std::function<void(const QString& file)>& onFile,
                const std::function<void(const QString& folder)>& onFolder) {
    std::vector<QString> pending{root};
    std::set<QString> seen{root};
    while (!pending.empty()) {
        const QString folder = pending.back();
        pending.pop_back();
        const QDir dir(folder);
        if (!dir.isReadable()) {
            logTraversal(QStringLiteral("Error while traversing source folder '%1': %2"), folder,
                         QStringLiteral("The folder cannot be read."));
            continue;
        }
        const QFileInfoList entries = dir.entryInfoList(
            QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
        for (const QFileInfo& entry : entries) {
            if (ImportService::isHidden(entry.fileName()))
                continue;
            if (entry.isSymLink()) {
                const QString target = entry.canonicalFilePath();
                if (target.isEmpty()) {
                    logTraversal(QStringLiteral("Error while traversing source folder URL '%1': %2"),
                                 entry.absoluteFilePath(), QStringLiteral("The link leads nowhere."));
                    continue;
                }
                if (QFileInfo(target).isDir())
                    continue; // links to folders are not followed
                onFile(target);
                continue;
            }
            const QString path = import::canonicalPath(entry.absoluteFilePath());
            if (entry.isDir()) {
                if (ImportService::isPackage(path) || !recursive)
                    continue;
                if (seen.insert(path).second) {
                    if (onFolder)
                        onFolder(path);
                    pending.push_back(path);
                }
                continue;
            }
            if (entry.isFile())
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
        bool resolves = false;
        context->performAndWait([&] { resolves = !found->second->resolveURL().isEmpty(); });
        if (resolves)
            return nullptr;
        Expected<QByteArray> bookmark;
        {
            SecurityScopedAccess access(url);
            bookmark = MOSourceFolder::bookmarkDataForURL(url);
        }
        if (!bookmark) {
            logTraversal(QStringLiteral("Error while updating source folder '%1' bookmark: %2"), path,
                         bookmark.error().localizedDescription());
            return nullptr;
        }
        context->performAndWait([&] { found->second->setBookmarkData(*bookmark); });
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
    return QFileInfo(path).fileName().startsWith(QLatin1Char('.'));
}

bool ImportService::isPackage(const QString& path) {
    const QFileInfo info(path);
    if (!info.isDir())
        return false;
    return MOAttachmentFile::isPackageURL(QUrl::fromLocalFile(path)) ||
           info.suffix().compare(QStringLiteral("nllibrary"), Qt::CaseInsensitive) == 0 ||
           type_identifiers::isPackage(path);
}

std::vector<std::shared_ptr<MOSourceFolder>>
ImportService::addSourceFolderWithURL(const QUrl& url, bool recursive, const graph::ContextPtr& context) {
    std::map<QString, std::shared_ptr<MOSourceFolder>> dictionary;
    for (auto& [path, folder] : MOSourceFolder::sourceFoldersDictionary(context))
        dictionary[import::canonicalPath(path)] = folder;
    std::vector<std::shared_ptr<MOSourceFolder>> made;
    const QString root = import::canonicalPath(url.toLocalFile());
    if (auto folder = addSourceFolder(root, context, dictionary))
        made.push_back(folder);
    if (recursive && !isPackage(root)) {
        std::vector<QString> folders;
        walkFolder(
            root, true, [](const QString&) {}, [&](const QString& folder) { folders.push_back(folder); });
        for (const QString& folder : folders)
            if (auto added = addSourceFolder(folder, context, dictionary))
                made.push_back(added);
    }
    return made;
}

bool ImportService::isImportableImageFile(const QString& path) {
    static const QStringList allowed = [] {
        QStringList list;
        for (const QString& type : MOMasterFile::allowedFileTypes())
            list << type.toUpper();
        return list;
    }();
    const QFileInfo info(path);
    if (!info.suffix().isEmpty() && allowed.contains(info.suffix().toUpper()))
        return true;
    const QString type = type_identifiers::typeIdentifierForFile(path);
    return !type.isEmpty() && allowed.contains(type.toUpper());
}

void ImportService::addImageURL(const QUrl& url, std::set<QString>& imagePaths, std::set<QString>& otherPaths,
                                bool recursive) {
    const QString given = url.toLocalFile();
    const QFileInfo info(given);
    if (!url.isLocalFile() || !info.exists()) {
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
    if (!QFileInfo(path).isDir() || isPackage(path)) {
        sort(path); // a file, or a package handed over itself
        return;
    }
    walkFolder(path, recursive, sort, {});
}

} // namespace nl::document
