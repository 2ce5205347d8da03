#pragma once

// The import of one library: turns image files and folders into masters and versions. Every
// import is one job on the service's serial queue, listed in the library's activity list with a
// progress the user can cancel. It runs in four phases:
//   1. sorting: chosen folders become source folders; every file found is an image file or an
//      other file (ImportSources.cpp);
//   2. the per-file phase: the image files are spread over parallel workers; worker i of n takes
//      files i, i + n, i + 2n …; each file becomes a master with its initial versions, and the
//      render engine writes the new version's preview and thumbnails;
//   3. organisation: albums mirroring the folder tree, watch settings of the new source folders,
//      attachments of the other files, automatic stacks (ImportOrganisation.cpp);
//   4. one save of the work context (a private child of the document's context) and a finish on
//      the main thread (undo cleared, autosave, DidUpdateFolderNotification).
// A cancel in any phase ends the import with the cancel error and saves nothing; previews that
// were already written for the dropped versions are removed again. The completion handler runs
// exactly once, on the service queue, after the task left the running set and the activity
// item was deactivated.
//
// Memory: a worker holds one decoded image at a time and the version's render task is closed
// right after its previews, so an import keeps at most `width` images whatever its size.
//
// Threads: importImages, hasActiveTasks, cancelTasks and fractionCompleted from any thread.

#include "document/BackgroundService.h"
#include "model/LibrarySchema.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <QUrl>
#include <QVariantMap>

namespace nl {
class NLFConsole;
class NLFAnalytics;
class ActivityItem;
class Progress;
class UserDefaults;
class MOImage;
} // namespace nl

namespace nl::document {

class LibraryActivityService;
class LibraryDocument;

// The option dictionary every caller builds; a missing key reads as NO or none.
struct ImportOptions {
    static inline const QString addKey = QStringLiteral("add");
    static inline const QString recursiveKey = QStringLiteral("recursive");
    static inline const QString watchKey = QStringLiteral("watch");
    static inline const QString stackKey = QStringLiteral("stack");
    static inline const QString attachKey = QStringLiteral("attach");
    static inline const QString directoryURLKey = QStringLiteral("directoryURL");

    bool add = false;       // new albums under the folder selected in the library window
    bool recursive = false; // subfolders of chosen folders too
    bool watch = false;     // watch the source folders this import makes
    bool stack = false;     // stack the new versions automatically
    bool attach = false;    // attach other files to the albums of their folders
    QUrl directoryURL;      // the root whose tree the albums mirror; empty for none

    static ImportOptions fromDictionary(const QVariantMap& dictionary);
    QVariantMap dictionary() const;
};

class ImportTask {
public:
    ImportTask();
    const std::shared_ptr<Progress>& progress() const { return m_progress; }
    QVariantMap userInfo;

private:
    std::shared_ptr<Progress> m_progress;
};

class ImportService final : public BackgroundService, public std::enable_shared_from_this<ImportService> {
public:
    // The number of versions imported, or why the import failed (nothing of it is kept then).
    using Completion = std::function<void(Expected<std::uint64_t> versions)>;

    // What an import asks of the render engine for each new version. The default writes through
    // the library's render engine; tests give a double.
    class PreviewWriter {
    public:
        virtual ~PreviewWriter() = default;
        // Writes the preview and thumbnails from the image, then closes the version's task.
        virtual void writePreviews(const std::shared_ptr<MOVersion>& version,
                                   const std::shared_ptr<MOImage>& image) = 0;
        // Deletes the version's render folder (a dropped import's previews).
        virtual void removePreviews(const std::shared_ptr<MOVersion>& version) = 0;
    };

    // The phases, in order, as the phase hook names them.
    enum class Phase { Sorting, Files, Albums, Moving, Watch, Attach, Stack, Save };

    struct Options {
        std::shared_ptr<PreviewWriter> previews; // null: the document's render engine
        // The machine as the worker count sees it; unset: this one.
        std::optional<std::uint64_t> physicalCores;
        std::optional<std::uint64_t> maxConcurrentTasks;
        // "cores", "StackType"; null: the preferences the library document is handed, and without
        // those the registered values (no cap, mean stacking).
        std::shared_ptr<UserDefaults> defaults;
        std::shared_ptr<NLFConsole> console;     // null: the shared console
        std::shared_ptr<NLFAnalytics> analytics; // null: the shared client
        // Called on the service queue as each phase begins (tests cancel here).
        std::function<void(Phase phase, const std::shared_ptr<Progress>& progress)> phaseHook;
        // Called by a worker before it reads a file (worker index, file index in sorted order).
        std::function<void(std::size_t worker, std::size_t file)> fileHook;
    };

    ImportService(std::shared_ptr<LibraryActivityService> activityService,
                  std::weak_ptr<LibraryDocument> document, Options options = {});
    ~ImportService() override;

    // The number of workers of n files: the smaller of the performance cores and the "cores"
    // default, or the default concurrency when that is 0; never more than the files, at least 1.
    static std::size_t workerCount(std::uint64_t physicalCores, std::int64_t coresDefault,
                                   std::uint64_t maxConcurrentTasks, std::size_t files);

    // BackgroundService. fractionCompleted is the mean of the running imports, 1 when none runs.
    bool hasActiveTasks() const override;
    void cancelTasks() override;
    double fractionCompleted() const override;

    // The options of the document controller's folder import: not under the selected folder,
    // recursive and watched as asked, no stacks, other files attached, albums below the folder.
    static QVariantMap folderImportOptions(const QString& folder, bool watch, bool recursive);
    // Imports one image file at once (opening an image file into a library): its master and
    // versions in a private context saved into the document's, the file's folder a source folder
    // (made when missing). Answers the new visible version, null when the file was imported
    // already. Any thread; the main thread keeps serving the document's context while it waits.
    [[nodiscard]] Expected<std::shared_ptr<MOVersion>> importSingleImage(const QUrl& url);

    // The title of a finished import's activity row: "Imported 1 image", "Imported 3 images",
    // followed by ", 1 file could not be read" or ", 4 files could not be read" when some failed
    // (each of those is named, with its reason, on the console).
    static QString importedTitle(std::uint64_t images, std::size_t unreadable);

    // Starts one import of the files and folders and returns its task at once.
    std::shared_ptr<ImportTask> importImages(const std::vector<QUrl>& urls, const QVariantMap& options,
                                             Completion completion);

    // One file into the context: its master (skipped without error when the same source folder
    // already holds the same bytes at the same place) and initial versions, previews written.
    // Answers the new visible version, null for a duplicate. Any thread.
    [[nodiscard]] Expected<std::shared_ptr<MOVersion>>
    importImage(const std::shared_ptr<graph::Context>& context, const QUrl& url,
                const std::shared_ptr<MOSourceFolder>& sourceFolder);

    // ---- Sorting (ImportSources.cpp) ----
    // The folder and, when recursive, every folder below it that is neither hidden nor a package
    // nor inside one, as source folders; answers those newly made.
    std::vector<std::shared_ptr<MOSourceFolder>>
    addSourceFolderWithURL(const QUrl& url, bool recursive, const std::shared_ptr<graph::Context>& context,
                           const std::function<bool()>& cancelled = {});
    // Adds the file (or the files of the folder, at any depth when recursive) to the image files
    // or the other files, by canonical path. Hidden items and package contents are left out;
    // links to folders are not followed, so every folder is listed once and loops end. Both walks
    // stop early once `cancelled` answers YES (a cancelled import).
    static void addImageURL(const QUrl& url, std::set<QString>& imagePaths, std::set<QString>& otherPaths,
                            bool recursive, const std::function<bool()>& cancelled = {});
    // A hidden item's name starts with ".".
    static bool isHidden(const QString& path);
    // A directory whose extension names a document package, or a library package
    // (package::isLibraryPackage).
    static bool isPackage(const QString& path);
    // Whether the folder may be a source folder of the library whose package is `libraryPackage`:
    // not when it is a library package (any library's), lies inside one or holds that library's
    // package, for then an import or a watch would take in a library's own masters, previews and
    // thumbnails. The error says which, in words for the user. Reads the file system; any thread.
    [[nodiscard]] static Expected<void> checkSourceFolder(const QString& folder,
                                                          const QString& libraryPackage);
    // The folder that becomes the source folder of a chosen item: a folder itself, a file's (or a
    // package's) parent folder, with its links resolved.
    static QString chosenItemFolder(const QString& path);
    // checkSourceFolder of the chosen item's folder (chosenItemFolder).
    [[nodiscard]] static Expected<void> checkChosenItem(const QString& path, const QString& libraryPackage);
    // Whether the file is an image the import makes a master of: its extension or its type is one
    // the library reads (MOMasterFile::allowedFileTypes, compared in upper case). The one rule of
    // what counts as an image file, for an import, a watched folder, a drop and an opened file.
    static bool isImportableImageFile(const QString& path);

    const dispatch::QueuePtr& queue() const { return m_queue; }
    const std::shared_ptr<LibraryActivityService> activityService() const { return m_activityService.lock(); }

private:
    struct Run;
    void run(const std::shared_ptr<Run>& state);
    std::optional<Error> runPhases(Run& state);
    std::optional<std::set<std::shared_ptr<MOVersion>>> importFiles(Run& state, std::optional<Error>& error);
    bool organiseAlbums(Run& state);
    bool moveVersions(Run& state);
    void applyWatchSettings(Run& state);
    bool attachFiles(Run& state);
    void autostack(Run& state);
    // The folders this run watches get the stack their album's files were stacked into.
    void linkWatchStacks(Run& state);
    void finish(Run& state, std::uint64_t count, std::optional<Error> error);
    // The imported objects are in the document's context: saves them, then ends the item's
    // subtitle with `completed` or with why the library could not be saved.
    void finishOnMain(const std::shared_ptr<LibraryDocument>& document, const QStringList& stackVersionUUIDs,
                      const std::shared_ptr<ActivityItem>& item, const QString& completed);
    void phase(Run& state, Phase phase);
    std::shared_ptr<PreviewWriter> previewWriter() const;
    std::size_t width(std::size_t files) const;

    const std::weak_ptr<LibraryActivityService> m_activityService;
    const std::weak_ptr<LibraryDocument> m_document;
    Options m_options;
    dispatch::QueuePtr m_queue;
    mutable std::mutex m_tasksMutex;
    std::vector<std::shared_ptr<ImportTask>> m_activeTasks;
};

} // namespace nl::document
