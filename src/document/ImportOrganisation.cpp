// The organisation phase of an import, inside the work context before its one save: albums that
// mirror the folder tree of the imported files, the new versions moved into the albums of their
// folders, watch settings of the new source folders, other files attached to the albums of their
// folders, and automatic stacks of similar frames.

#include "document/ImportService.h"
#include "document/ImportSupport.h"
#include "document/LibraryDocument.h"
#include "document/WatchSourceFolders.h"
#include "model/ContextOperations.h"
#include "model/StackJoin.h"
#include "platform/Progress.h"
#include "platform/UserDefaults.h"
#include "renderoptions/OptionKeys.h"
#include "renderoptions/RenderSteps.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>

namespace nl::document {

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("ImportService", text);
}

} // namespace

qint64 import::stackTypePreference(const UserDefaults* defaults) {
    const QString key = QString::fromLatin1(renderoptions::stackTypePreferenceKey);
    return defaults && defaults->isSet(key) ? defaults->integerForKey(key) : renderoptions::defaultStackType;
}

bool ImportService::organiseAlbums(Run& s) {
    s.progress->setLocalizedAdditionalDescription(tr("Creating folders and albums…"));
    s.albumsByFolder.clear();
    // Only image files that made a version have something to put in an album: a folder whose
    // images were all in the library already (or could not be read) gets none.
    std::vector<QString> files(s.importedPaths.begin(), s.importedPaths.end());
    if (s.options.attach)
        files.insert(files.end(), s.otherPaths.begin(), s.otherPaths.end());
    const QString root = s.options.directoryURL.isLocalFile()
                             ? import::canonicalPath(s.options.directoryURL.toLocalFile())
                             : QString();
    QString basePath;
    if (s.baseAlbum)
        s.context->performAndWait([&] { basePath = s.baseAlbum->path(); });

    for (const QString& file : files) {
        const QString folder = QFileInfo(file).absolutePath();
        // By whole components of canonical paths; a folder outside the root counts as without one.
        std::optional<QString> relative = root.isEmpty() ? std::nullopt : import::relativePath(folder, root);
        QString path = relative ? *relative : folder;
        if (s.baseAlbum) {
            if (path.isEmpty())
                path = QFileInfo(folder).fileName();
            path = basePath + QLatin1Char('/') + path;
        }
        while (path.startsWith(QLatin1Char('/')))
            path.remove(0, 1);
        if (!path.isEmpty() && !s.albumsByFolder.contains(folder)) {
            s.context->performAndWait([&] {
                auto album = MOAlbum::albumWithPath(path, s.context);
                if (!album)
                    return;
                s.albumsByFolder[folder] = album;
                // Ancestors map to the album's ancestors, replacing earlier entries.
                std::shared_ptr<MOFolder> node = album->parent();
                std::optional<QString> up = import::parentPath(folder);
                while (node && up) {
                    s.albumsByFolder[*up] = node;
                    node = node->parent();
                    up = import::parentPath(*up);
                }
            });
        }
        if (s.progress->isCancelled())
            return false;
    }
    return true;
}

bool ImportService::moveVersions(Run& s) {
    s.progress->setLocalizedAdditionalDescription(tr("Adding to albums…"));
    for (const auto& version : s.newVersions) {
        s.context->performAndWait([&] {
            const auto master = version->master();
            const auto file = master ? master->file() : nullptr;
            const QUrl url = file ? file->resolveURL() : QUrl();
            if (!url.isLocalFile())
                return;
            const QString folder = QFileInfo(import::canonicalPath(url.toLocalFile())).absolutePath();
            const auto found = s.albumsByFolder.find(folder);
            if (found == s.albumsByFolder.end())
                return;
            if (const auto album = std::dynamic_pointer_cast<MOAlbum>(found->second))
                album->moveVersions(VersionSet{version}, false);
        });
        if (s.progress->isCancelled())
            return false;
    }
    return true;
}

void ImportService::applyWatchSettings(Run& s) {
    // The folders of chosen files are watched too: the user asked to watch the source folders of
    // this import, whichever way they were chosen.
    std::vector<std::shared_ptr<MOSourceFolder>> folders = s.newSourceFolders;
    folders.insert(folders.end(), s.fileSourceFolders.begin(), s.fileSourceFolders.end());
    s.context->performAndWait([&] {
        for (const auto& folder : folders) {
            if (!folder || !folder->autoImportDate().isNull())
                continue;
            const QUrl url = folder->resolveURL();
            const auto found = url.isLocalFile()
                                   ? s.albumsByFolder.find(import::canonicalPath(url.toLocalFile()))
                                   : s.albumsByFolder.end();
            // An import that stacks watches for files that join the stacks it made (linkWatchStacks).
            folder->setOptions(s.options.stack ? 3 : 2);
            // Files made from now on are new to the folder's watch (file times lag the precise clock).
            folder->setAutoImportDate(watchDateNow());
            if (found != s.albumsByFolder.end() && found->second) {
                folder->setAutoImportAlbumUUID(found->second->uuid());
                folder->setAutoImportFolderUUID(found->second->uuid());
            }
            s.watchedNow.push_back(folder);
        }
    });
}

void ImportService::linkWatchStacks(Run& s) {
    s.context->performAndWait([&] {
        for (const auto& folder : s.watchedNow) {
            const auto found = s.stacksByAlbum.find(folder->autoImportAlbumUUID());
            if (found == s.stacksByAlbum.end())
                continue;
            // The stack holding most of the folder's files is the one its new files join.
            std::shared_ptr<MOStack> target;
            std::size_t most = 0;
            for (const auto& stack : found->second) {
                std::size_t members = 0;
                for (const auto& version : stack->versions()) {
                    const auto master = version ? version->master() : nullptr;
                    if (master && master->sourceFolder() == folder)
                        ++members;
                }
                if (members > most) {
                    most = members;
                    target = stack;
                }
            }
            if (target)
                folder->setAutoImportStackUUID(target->uuid());
        }
    });
}

bool ImportService::attachFiles(Run& s) {
    s.progress->setLocalizedAdditionalDescription(tr("Attaching other files…"));
    for (const QString& file : s.otherPaths) {
        const auto found = s.albumsByFolder.find(QFileInfo(file).absolutePath());
        if (found != s.albumsByFolder.end() && found->second)
            s.context->performAndWait(
                [&] { found->second->attachFileWithURL(QUrl::fromLocalFile(file), false); });
        if (s.progress->isCancelled())
            return false;
    }
    return true;
}

void ImportService::autostack(Run& s) {
    s.progress->setLocalizedAdditionalDescription(tr("Auto-stacking…"));
    const auto engine = s.document ? s.document->renderEngine() : nullptr;
    const qint64 stackType = import::stackTypePreference(m_options.defaults.get());
    const VersionSet versions(s.newVersions.begin(), s.newVersions.end());
    MOAlbum::enumerateVersions(
        versions, [&](const std::shared_ptr<MOAlbum>& album, const VersionSet& members, bool& stop) {
            bool editable = false;
            if (album && members.size() >= 2)
                s.context->performAndWait([&] { editable = album->isEditableFolder(); });
            if (editable) {
                const auto stacks = MOStack::autostack(members, album, s.context);
                s.context->performAndWait([&] {
                    auto& made = s.stacksByAlbum[album->uuid()];
                    made.insert(made.end(), stacks.begin(), stacks.end());
                });
                for (const auto& stack : stacks) {
                    VersionSet stackMembers;
                    QString stackVersionUUID;
                    s.context->performAndWait([&] {
                        const auto held = stack->versions();
                        stackMembers.insert(held.begin(), held.end());
                        if (const auto stackVersion = stack->stackVersion())
                            stackVersionUUID = stackVersion->uuid();
                    });
                    // Every member is new to the stack: each takes the settings of its image type.
                    if (engine)
                        stack_join::joinStack(*engine, stack, stackMembers, stackType);
                    if (!stackVersionUUID.isEmpty())
                        s.stackVersionUUIDs << stackVersionUUID;
                }
            }
            if (s.progress->isCancelled())
                stop = true;
        });
}

} // namespace nl::document
