/*
 * Stores the answers of the watch settings sheet on a source folder and passes a switch on or off
 * down to the source folders inside it. The watch date is both the switch and the starting point
 * for new files, so it is changed only when the enabled state changes.
 */
#include "document/WatchSettings.h"

#include "document/ImportSupport.h"
#include "document/LibraryDocument.h"
#include "document/WatchSourceFolders.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "model/ContextOperations.h"

namespace nl::document {

std::vector<std::shared_ptr<MOSourceFolder>> sourceFoldersBelow(const std::shared_ptr<MOSourceFolder>& folder) {
    std::vector<std::shared_ptr<MOSourceFolder>> result;
    const auto context = folder ? folder->managedObjectContext() : nullptr;
    if (!context)
        return result;
    const QString root = import::canonicalPath(folder->path());
    if (root.isEmpty())
        return result;
    for (const auto& [path, candidate] : MOSourceFolder::sourceFoldersDictionary(context)) {
        if (candidate == folder)
            continue;
        // An empty relative path means another record of the same place on disk, which does not
        // count as below.
        const auto relative = import::relativePath(import::canonicalPath(path), root);
        if (relative && !relative->isEmpty())
            result.push_back(candidate);
    }
    return result;
}

bool storeWatchSettings(LibraryDocument& document, const std::shared_ptr<MOSourceFolder>& folder,
                        const WatchSettingsChoice& choice, bool wasEnabled, bool aborted) {
    if (aborted || !folder)
        return false;
    folder->setOptions(std::int16_t(choice.options));
    folder->setAutoImportAlbumUUID(choice.album ? choice.album->uuid() : QString());
    folder->setAutoImportStackUUID(choice.stack ? choice.stack->uuid() : QString());
    folder->setAutoImportFolderUUID(choice.folder ? choice.folder->uuid() : QString());
    if (choice.enabled != wasEnabled) {
        document.analytics()->track(QStringLiteral("File"), QStringLiteral("Watch Source Folder"),
                                    std::int64_t(choice.enabled ? 1 : 0));
        // One date is taken for the folder and those below it. It has to be set before the watches
        // restart, because initWatchSourceFolders picks the folders to watch by it.
        const QDateTime date = choice.enabled ? watchDateNow() : QDateTime();
        folder->setAutoImportDate(date);
        for (const auto& below : sourceFoldersBelow(folder))
            below->setAutoImportDate(date);
        document.initWatchSourceFolders();
    }
    return true;
}

} // namespace nl::document
