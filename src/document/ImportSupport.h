#pragma once

// Path helpers of the import: canonical paths (links resolved, "." and ".." gone) so that a
// folder reached two ways is one folder, and relative paths by whole components so that
// "/data/M31b" is not taken for a folder inside "/data/M31"; and the state of one import run.

#include "document/ImportService.h"
#include "model/ActivityService.h"
#include "model/LibrarySchema.h"
#include "platform/graph/Context.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <QString>
#include <QtGlobal>

namespace nl::document::import {

// The canonical path of an existing item; the cleaned absolute path of one that is gone.
QString canonicalPath(const QString& path);
// The path of `folder` below `root` ("" for the root itself, "M31/L" below it, no leading "/");
// none when the folder lies outside the root. Both canonical.
std::optional<QString> relativePath(const QString& folder, const QString& root);
// The parent folder's path; none for the file-system root.
std::optional<QString> parentPath(const QString& path);
// The names in a folder ("." and ".." left out), sorted, every name the file system holds
// (decodedName); none when the folder cannot be read.
std::optional<std::vector<QString>> entryNames(const QString& folder);
// The user's stacking method, which decides the settings the members of automatic stacks take
// (stack_join::joinStack): "StackType" of the preferences, its default when unset.
qint64 stackTypePreference(const UserDefaults* defaults);

} // namespace nl::document::import

namespace nl::document {

// The state of one run.
struct ImportService::Run {
    std::shared_ptr<ImportTask> task;
    std::shared_ptr<Progress> progress;
    std::shared_ptr<nl::ActivityItem> item;
    Completion completion;
    std::vector<QUrl> urls;
    ImportOptions options;
    std::chrono::steady_clock::time_point start;

    std::shared_ptr<LibraryDocument> document;
    bool refused = false; // a chosen item may not be a source folder (checkChosenItem)
    std::shared_ptr<graph::Context> context;
    std::set<QString> chosenFolders;                                // canonical paths
    std::vector<std::shared_ptr<MOSourceFolder>> newSourceFolders;  // made for chosen folders
    std::vector<std::shared_ptr<MOSourceFolder>> fileSourceFolders; // made for the folders of chosen files
    std::set<QString> imagePaths;
    std::set<QString> otherPaths;
    std::set<QString> importedPaths; // image files that made a new version
    std::set<std::shared_ptr<MOVersion>> newVersions;
    std::size_t unreadable = 0; // image files that could not be imported, each named on the console
    std::shared_ptr<MOFolder> baseAlbum;
    std::map<QString, std::shared_ptr<MOFolder>> albumsByFolder; // canonical folder path → album
    QStringList stackVersionUUIDs;                               // rendered once saved
    std::vector<std::shared_ptr<MOSourceFolder>> watchedNow;     // given watch settings by this run
    std::map<QString, std::vector<std::shared_ptr<MOStack>>> stacksByAlbum; // album UUID → stacks made

    // Every version whose previews were written, kept or not: removed again when the run fails.
    std::mutex writtenMutex;
    std::vector<std::shared_ptr<MOVersion>> withPreviews;
    std::shared_ptr<PreviewWriter> previews;
};

} // namespace nl::document
