/*
 * Imports images into the library, one import at a time on a serial queue. importImages registers
 * a task and queues a Run; run takes it through sorting, reading the files in parallel, organising
 * and a single save, and finish reports the result and empties the Run. New models live in a
 * private context until that save, so an error or a cancel before it rolls the context back and
 * removes the previews already written. finishOnMain then has the library itself saved and renders
 * the new stacks. importSingleImage is a shorter, synchronous path with its own context and no
 * task. The task list is shared between threads under m_tasksMutex.
 */
#include "document/ImportService.h"

#include "document/ImportSupport.h"
#include "document/LibraryActivityService.h"
#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "foundation/console/NLFConsole.h"
#include "foundation/system/FileBookmark.h"
#include "foundation/system/NativeNames.h"
#include "foundation/system/SystemFunctions.h"
#include "image/ImageDocument.h"
#include "image/MOImage.h"
#include "image/TypeIdentifiers.h"
#include "model/ContextOperations.h"
#include "platform/DeveloperLog.h"
#include "platform/Progress.h"
#include "platform/UserDefaults.h"
#include "render/engine/RenderEngine.h"
#include "render/previews/RenderPreviews.h"

#include <algorithm>
#include <chrono>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace nl::document {

namespace {

const char* const logCategory = "ImportService";

// The translation context is the one ImportOrganisation.cpp uses too, so both halves of an import
// share one set of translated texts.
QString tr(const char* text) {
    return QCoreApplication::translate("ImportService", text);
}

// The render engine of the library: previews written on its write queue, the task closed after.
class EnginePreviewWriter final : public ImportService::PreviewWriter {
public:
    explicit EnginePreviewWriter(std::weak_ptr<LibraryDocument> document) : m_document(std::move(document)) {}

    void writePreviews(const std::shared_ptr<MOVersion>& version,
                       const std::shared_ptr<MOImage>& image) override {
        const auto engine = renderEngine();
        if (!engine)
            return;
        render::RenderPictures::generatePreviewAndThumbnails(*engine, version, image);
        engine->closeImageVersion(version);
    }
    void removePreviews(const std::shared_ptr<MOVersion>& version) override {
        if (const auto engine = renderEngine()) {
            // The pictures still queued for writing land first, then the folder goes.
            engine->waitForWrites();
            engine->remove(version);
        }
    }

private:
    // Null when the library is gone or its engine is of another type, such as the idle one; both
    // methods above then do nothing, and the import goes on without previews.
    std::shared_ptr<render::RenderEngine> renderEngine() const {
        const auto document = m_document.lock();
        return document ? std::dynamic_pointer_cast<render::RenderEngine>(document->renderEngine()) : nullptr;
    }
    std::weak_ptr<LibraryDocument> m_document;
};

} // namespace

// The unreadable part appears only when there is something to report: 3 images and 2 failures give
// "Imported 3 images, 2 files could not be read". No images at all takes the plural form,
// "Imported 0 images".
QString ImportService::importedTitle(std::uint64_t images, std::size_t unreadable) {
    QString title = images == 1 ? tr("Imported 1 image") : tr("Imported %1 images").arg(images);
    if (unreadable == 1)
        title += tr(", 1 file could not be read");
    else if (unreadable > 1)
        title += tr(", %1 files could not be read").arg(unreadable);
    return title;
}

// ---- Options and tasks ----

ImportOptions ImportOptions::fromDictionary(const QVariantMap& d) {
    // A missing key reads as false, because an invalid QVariant converts to false.
    ImportOptions o;
    o.add = d.value(addKey).toBool();
    o.recursive = d.value(recursiveKey).toBool();
    o.watch = d.value(watchKey).toBool();
    o.stack = d.value(stackKey).toBool();
    o.attach = d.value(attachKey).toBool();
    const QVariant directory = d.value(directoryURLKey);
    o.directoryURL = directory.canConvert<QUrl>() ? directory.toUrl() : QUrl();
    // The directory may come as a URL or as a plain path. A path such as /photos/a converts to a
    // URL without a scheme, which is not a local file, so the text is read again as a file path.
    if (!o.directoryURL.isEmpty() && !o.directoryURL.isLocalFile())
        o.directoryURL = QUrl::fromLocalFile(directory.toString());
    return o;
}

// The counterpart of fromDictionary. An empty directory is left out, and reading the map back
// gives an empty URL again.
QVariantMap ImportOptions::dictionary() const {
    QVariantMap d{
        {addKey, add}, {recursiveKey, recursive}, {watchKey, watch}, {stackKey, stack}, {attachKey, attach}};
    if (!directoryURL.isEmpty())
        d.insert(directoryURLKey, directoryURL);
    return d;
}

// The amount of work is unknown until the files are sorted, so the total starts at 0 and runPhases
// sets it.
ImportTask::ImportTask() : m_progress(Progress::makeDiscrete(0)) {}

// ---- The service ----

ImportService::ImportService(std::shared_ptr<LibraryActivityService> activityService,
                             std::weak_ptr<LibraryDocument> document, Options options)
    : m_activityService(std::move(activityService)), m_document(std::move(document)),
      m_options(std::move(options)),
      m_queue(dispatch::Queue::serial(QStringLiteral("ImportService"), dispatch::QoS::Utility)) {
    // Both services fall back to the shared ones here, which is why the rest of the class uses the
    // pointers without a check.
    if (!m_options.console)
        m_options.console = NLFConsole::sharedConsole();
    if (!m_options.analytics)
        m_options.analytics = NLFAnalytics::analytics();
}

ImportService::~ImportService() = default;

// The smaller of the physical cores and the user's setting, limited by the number of files. With 8
// cores and a setting of 4, 100 files get 4 workers and 2 files get 2. A setting of 0 stands for
// no choice and gives maxConcurrentTasks instead.
std::size_t ImportService::workerCount(std::uint64_t physicalCores, std::int64_t coresDefault,
                                       std::uint64_t maxConcurrentTasks, std::size_t files) {
    // A negative setting is raised to 0 before the cast, as it would otherwise become a huge
    // unsigned number and select all the cores.
    std::uint64_t width =
        std::min<std::uint64_t>(physicalCores, std::uint64_t(std::max<std::int64_t>(coresDefault, 0)));
    if (width == 0)
        width = maxConcurrentTasks;
    width = std::min<std::uint64_t>(width, files);
    // importFiles uses the width as its step through the files, so a width of 0 would never
    // advance its loop.
    return std::size_t(std::max<std::uint64_t>(width, 1));
}

// Values given in the options win over what the machine reports. Without user defaults the core
// setting counts as 0.
std::size_t ImportService::width(std::size_t files) const {
    const auto& defaults = m_options.defaults;
    return workerCount(m_options.physicalCores.value_or(PhysicalCPUCount()),
                       defaults ? defaults->integerForKey(QStringLiteral("cores")) : 0,
                       m_options.maxConcurrentTasks.value_or(MaxConcurrentTasks()), files);
}

// A writer from the options replaces the engine's. Otherwise each call makes a new one, which
// costs little as it holds only a weak reference to the library.
std::shared_ptr<ImportService::PreviewWriter> ImportService::previewWriter() const {
    if (m_options.previews)
        return m_options.previews;
    return std::make_shared<EnginePreviewWriter>(m_document);
}

bool ImportService::hasActiveTasks() const {
    std::lock_guard lock(m_tasksMutex);
    return !m_activeTasks.empty();
}

// Only asks the tasks to stop. Each one stays in the list until its run reaches finish, so
// hasActiveTasks remains true until the cleanup of a cancelled import is done.
void ImportService::cancelTasks() {
    std::vector<std::shared_ptr<ImportTask>> tasks;
    {
        std::lock_guard lock(m_tasksMutex);
        // Copied so that cancelling runs without the lock, which finish also needs when it removes
        // a task.
        tasks = m_activeTasks;
    }
    for (const auto& task : tasks)
        task->progress()->cancel();
}

// The plain mean over the running imports, whatever their size: one at 0.5 and one at 1.0 give
// 0.75. A queued import counts from the moment importImages has registered it.
double ImportService::fractionCompleted() const {
    std::lock_guard lock(m_tasksMutex);
    if (m_activeTasks.empty())
        return 1.0;
    double sum = 0;
    for (const auto& task : m_activeTasks)
        sum += task->progress()->fractionCompleted();
    return sum / double(m_activeTasks.size());
}

// Returns at once with a task that is already in the active list. The completion runs later on the
// import queue, and a second import waits there until the first has ended.
std::shared_ptr<ImportTask> ImportService::importImages(const std::vector<QUrl>& urls,
                                                        const QVariantMap& options, Completion completion) {
    auto task = std::make_shared<ImportTask>();
    {
        std::lock_guard lock(m_tasksMutex);
        m_activeTasks.push_back(task);
    }
    auto state = std::make_shared<Run>();
    state->start = std::chrono::steady_clock::now();
    state->task = task;
    state->progress = task->progress();
    state->options = ImportOptions::fromDictionary(options);
    state->urls = urls;
    state->completion = std::move(completion);
    if (const auto activities = m_activityService.lock())
        state->item = activities->addActivity(tr("Importing…"), state->progress, {});
    std::weak_ptr<ImportService> weak = weak_from_this();
    // The queued block does not keep the service alive, but once it has started, the locked
    // pointer does so until run returns. The service must be owned by a shared_ptr; otherwise
    // weak_from_this() is empty and the import ends here as cancelled.
    m_queue->async([weak, state] {
        if (const auto self = weak.lock()) {
            self->run(state);
            return;
        }
        // The library went away before the run began.
        if (state->completion)
            state->completion(fail(Error::cancelled()));
    });
    return task;
}

// The hook runs on the import queue before the phase's work and is given the progress, so it can
// cancel the import at a known point.
void ImportService::phase(Run& state, Phase phase) {
    if (m_options.phaseHook)
        m_options.phaseHook(phase, state.progress);
}

// The one place that decides between keeping and dropping an import. runPhases only returns an
// error, and both outcomes lead to exactly one call of finish.
void ImportService::run(const std::shared_ptr<Run>& state) {
    Run& s = *state;
    s.previews = previewWriter();
    std::optional<Error> error = runPhases(s);
    if (!error) {
        finish(s, s.newVersions.size(), std::nullopt);
        return;
    }
    // Nothing is saved: previews already written for the dropped versions go again.
    std::vector<std::shared_ptr<MOVersion>> written;
    {
        std::lock_guard lock(s.writtenMutex);
        // Taken out under the lock and removed after it, since removing previews can wait for the
        // engine's pending writes.
        written.swap(s.withPreviews);
    }
    for (const auto& version : written)
        s.previews->removePreviews(version);
    // There is no context yet when the import failed during the early checks, for example on a
    // missing file or a refused folder.
    if (s.context)
        s.context->performAndWait([&] { s.context->rollback(); });
    finish(s, 0, error);
}

// Returns nothing on success. On an error the Run may be half filled and the context may hold
// unsaved models; run cleans up both.
std::optional<Error> ImportService::runPhases(Run& s) {
    const auto cancelError = [] {
        return Error::cocoa(Error::userCancelled, tr("Importing images has been cancelled"));
    };
    if (s.progress->isCancelled())
        return cancelError();

    // Phase 1: sorting.
    phase(s, Phase::Sorting);
    for (const QUrl& url : s.urls) {
        const QFileInfo info(url.toLocalFile());
        struct stat st {};
        // One missing or non-local item ends the whole import before any model is made. An image
        // that exists but cannot be read is only skipped later, in importFiles.
        if (!url.isLocalFile() || ::stat(nativeName(info.absoluteFilePath()).constData(), &st) != 0) {
            const Error error =
                Error::cocoa(4, tr("The file “%1” couldn’t be opened because there is no such file.")
                                    .arg(displayName(info.fileName())));
            devlog::error(devlog::Subsystem::Nightloom, logCategory,
                          QStringLiteral("Error while traversing folder URL '%1': %2")
                              .arg(url.toString(), error.localizedDescription()));
            return error;
        }
        // Stored by canonical path in a set, so a folder chosen twice under different spellings is
        // added once.
        if (S_ISDIR(st.st_mode))
            s.chosenFolders.insert(import::canonicalPath(info.absoluteFilePath()));
    }
    // This strong reference keeps the library alive through the phases; finish lets go of it.
    s.document = m_document.lock();
    const auto mainContext = s.document ? s.document->managedObjectContext() : nullptr;
    if (!mainContext)
        return Error::cocoa(Error::fileReadUnknown, tr("The library is not open."));
    // No library's package is read as a folder of images, nor a folder that holds this library:
    // the whole import is refused, and the user told why. Files chosen together mostly share a
    // folder: each folder is checked once, not its every ancestor again for each file.
    std::set<QString> checkedFolders;
    for (const QUrl& url : s.urls) {
        const QString folder = chosenItemFolder(url.toLocalFile());
        if (!checkedFolders.insert(folder).second)
            continue;
        if (auto allowed = checkSourceFolder(folder, s.document->packagePath()); !allowed) {
            devlog::error(devlog::Subsystem::Nightloom, logCategory,
                          QStringLiteral("Refusing to import '%1': %2")
                              .arg(url.toLocalFile(), allowed.error().localizedDescription()));
            // Makes finish show the error to the user and title the activity row "Nothing
            // imported". The other early errors reach the caller through the completion.
            s.refused = true;
            return allowed.error();
        }
    }
    s.context = contextops::privateManagedObjectContext(mainContext);
    const auto cancelled = [progress = s.progress] { return progress->isCancelled(); };
    for (const QString& folder : s.chosenFolders) {
        auto made =
            addSourceFolderWithURL(QUrl::fromLocalFile(folder), s.options.recursive, s.context, cancelled);
        s.newSourceFolders.insert(s.newSourceFolders.end(), made.begin(), made.end());
    }
    for (const QUrl& url : s.urls)
        addImageURL(url, s.imagePaths, s.otherPaths, s.options.recursive, cancelled);
    // A cancel can leave the sorted lists incomplete, so it is tested before they are counted.
    if (cancelled())
        return cancelError();
    // One unit for each image and one for albums, moving and watching together; attaching adds one
    // for each other file, and stacking adds one. With 10 images, 3 other files and both options
    // on, the total is 10 + 1 + 3 + 1 = 15. The increments below must match this sum.
    std::int64_t total = std::int64_t(s.imagePaths.size()) + 1;
    if (s.options.attach)
        total += std::int64_t(s.otherPaths.size());
    if (s.options.stack)
        total += 1;
    s.progress->setTotalUnitCount(total);

    // Phase 2: the files.
    phase(s, Phase::Files);
    std::optional<Error> fileError;
    auto versions = importFiles(s, fileError);
    if (!versions) {
        if (s.progress->isCancelled())
            return cancelError();
        // Without a cancel, a missing result means that the bookmark of a source folder could not
        // be made, and fileError holds the reason.
        return fileError ? *fileError : cancelError();
    }
    s.newVersions = std::move(*versions);

    // The base album: the window's selection, read on the main thread, fetched here again.
    if (s.options.add) {
        QString uuid;
        std::weak_ptr<LibraryDocument> weakDocument = s.document;
        // Waits for the main thread, so the main thread must never block on a running import. Only
        // the uuid crosses over, because the selected folder belongs to the main context and has
        // to be fetched again in the private one.
        dispatch::Queue::main()->sync([&] {
            const auto document = weakDocument.lock();
            const auto controller = document ? document->mainWindowController() : nullptr;
            const auto folder = controller ? controller->selectedFolder() : nullptr;
            if (folder)
                uuid = folder->uuid();
        });
        // Without a selected folder there is no base album, and organiseAlbums builds its album
        // paths from the folders alone.
        if (!uuid.isEmpty()) {
            s.baseAlbum = MOFolder::folderWithUUID(uuid, s.context);
            if (!s.baseAlbum)
                return Error::cocoa(Error::fileNoSuchFile, tr("The selected album no longer exists."),
                                    tr("Select another album and import again."));
        }
    }

    // Phase 3: organisation. Each step answers NO when it found the import cancelled.
    phase(s, Phase::Albums);
    if (!organiseAlbums(s))
        return cancelError();
    phase(s, Phase::Moving);
    if (!moveVersions(s))
        return cancelError();
    phase(s, Phase::Watch);
    if (s.options.watch)
        applyWatchSettings(s);
    // The single unit for the album, moving and watch steps, counted whether or not watching was
    // asked for.
    s.progress->incrementCompletedUnitCount(1);
    if (s.options.attach) {
        phase(s, Phase::Attach);
        if (!attachFiles(s))
            return cancelError();
        s.progress->incrementCompletedUnitCount(std::int64_t(s.otherPaths.size()));
    }
    if (s.options.stack) {
        phase(s, Phase::Stack);
        // The order matters: autostack fills stacksByAlbum, which linkWatchStacks searches. The
        // latter goes through watchedNow, filled by applyWatchSettings, so it changes nothing when
        // the import does not watch.
        autostack(s);
        linkWatchStacks(s);
        s.progress->incrementCompletedUnitCount(1);
    }

    // Phase 4: one save.
    phase(s, Phase::Save);
    // autostack stops early on a cancel but does not report it, so it is caught here. This is also
    // the last test: a cancel that comes after it no longer prevents the save.
    if (s.progress->isCancelled())
        return cancelError();
    Expected<void> saved;
    s.context->performAndWait([&] { saved = s.context->save(); });
    if (!saved) {
        devlog::error(
            devlog::Subsystem::Nightloom, logCategory,
            QStringLiteral("Error while saving an import: %1").arg(saved.error().localizedDescription()));
        std::weak_ptr<LibraryDocument> weakDocument = s.document;
        const Error error = saved.error();
        // A failed save is presented here, as finish presents only refusals. It is posted without
        // waiting, so the import queue goes on to its cleanup.
        dispatch::Queue::main()->async([weakDocument, error] {
            if (const auto document = weakDocument.lock())
                document->presentError(error);
        });
        return saved.error();
    }
    return std::nullopt;
}

// Ends a run in a fixed order: the main thread's part is queued, the task leaves the active list,
// the activity row is deactivated, the models are released, and the completion is called last.
void ImportService::finish(Run& s, std::uint64_t count, std::optional<Error> error) {
    if (!error) {
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s.start).count();
        std::weak_ptr<ImportService> weak = weak_from_this();
        const auto document = s.document;
        const QStringList stacks = s.stackVersionUUIDs;
        // "Completed" only once the library has saved what was imported (set on the main queue,
        // after this).
        const QString completed = tr("Completed in %1 seconds").arg(ms / 1000.0, 0, 'f', 1);
        if (s.item)
            s.item->setSubtitle(tr("Saving the library…"));
        // The block holds the library strongly, so it survives until its own save has been
        // started, even though the Run drops its reference below.
        dispatch::Queue::main()->async([weak, document, stacks, item = s.item, completed] {
            if (const auto self = weak.lock())
                self->finishOnMain(document, stacks, item, completed);
        });
        m_options.console->log(QStringLiteral("import"), QStringLiteral("Imported %lu images [%.0f ms]"),
                               static_cast<qulonglong>(count), ms);
        m_options.analytics->track(QStringLiteral("System"), QStringLiteral("Import"),
                                   QStringLiteral("Imported %1 images").arg(count), std::int64_t(ms));
        if (s.item)
            s.item->setTitle(importedTitle(count, s.unreadable));
    }
    if (error && s.refused) {
        if (s.item) {
            s.item->setTitle(tr("Nothing imported"));
            s.item->setSubtitle(error->localizedDescription());
        }
        std::weak_ptr<LibraryDocument> weakDocument = s.document;
        dispatch::Queue::main()->async([weakDocument, refusal = *error] {
            if (const auto document = weakDocument.lock())
                document->presentError(refusal);
        });
    }
    {
        std::lock_guard lock(m_tasksMutex);
        // From here hasActiveTasks no longer counts this import, although its part on the main
        // thread may still be waiting to run.
        std::erase(m_activeTasks, s.task);
    }
    if (s.item)
        if (const auto activities = m_activityService.lock())
            activities->deactivateItem(s.item);
    // Let go of the models before the caller hears of the end.
    s.context.reset();
    s.newVersions.clear();
    s.albumsByFolder.clear();
    s.baseAlbum.reset();
    s.newSourceFolders.clear();
    s.fileSourceFolders.clear();
    s.watchedNow.clear();
    s.stacksByAlbum.clear();
    s.document.reset();
    // Called on the import queue, not the main thread. The number counts new versions, so skipped
    // duplicates and unreadable files are not in it.
    if (s.completion)
        s.completion(error ? Expected<std::uint64_t>(fail(std::move(*error)))
                           : Expected<std::uint64_t>(count));
}

// The main thread's half of a successful import. It runs after the private context was saved, and
// takes the library from those merged models to a saved package, rendered stacks and active folder
// watches.
void ImportService::finishOnMain(const std::shared_ptr<LibraryDocument>& document,
                                 const QStringList& stackVersionUUIDs,
                                 const std::shared_ptr<ActivityItem>& item, const QString& completed) {
    const auto context = document && !document->isClosing() && !document->isClosed()
                             ? document->managedObjectContext()
                             : nullptr;
    if (!context) {
        if (item) // closing saves it (or says why it could not)
            item->setSubtitle(completed);
        return;
    }
    context->processPendingChanges();
    // Clears the whole undo list, including the user's edits from before the import. Pending
    // changes are processed first, so that whatever they record is cleared as well.
    if (const auto undo = context->undoManager())
        undo->removeAllActions();
    document->updateChangeCount(LibraryOwner::ChangeType::Done);
    std::weak_ptr<LibraryDocument> weakDocument = document;
    document->autosaveNow([item, completed, weakDocument](Expected<void> saved) {
        if (!item)
            return;
        if (saved) {
            item->setSubtitle(completed);
            return;
        }
        item->setSubtitle(tr("Not saved: %1").arg(PackageDocument::saveFailureReason(saved.error())));
        // The library saves it later (a retry once there is room, or a save by hand): the row
        // then says it was completed after all.
        if (const auto document = weakDocument.lock())
            document->whenNextSaved([weakItem = std::weak_ptr(item), completed] {
                // The row is held weakly, so waiting for a later save does not keep it alive.
                if (const auto item = weakItem.lock())
                    item->setSubtitle(completed);
            });
    });
    // Stacks made by the import render once their models are saved, so that they get previews.
    if (const auto& engine = document->renderEngine())
        for (const QString& uuid : stackVersionUUIDs)
            if (const auto version = MOVersion::versionWithUUID(uuid, context)) {
                // The version was looked up by uuid in the main context, since the import's own
                // objects belong to its private one. Nothing here needs the picture: the
                // completion ignores it, and the answer of imageIfDone is dropped.
                engine->image(version, [](const Expected<std::shared_ptr<MOImage>>&) {});
                (void)engine->imageIfDone(version);
            }
    const auto controller = document->mainWindowController();
    document->post(events::DidUpdateFolder{folderUUID(controller ? controller->selectedFolder() : nullptr)},
                   this);
    // Folders the import set to be watched start being watched now.
    document->initWatchSourceFolders();
}

// Builds the map that importImages reads back through fromDictionary. The folder is passed as the
// root of the album paths: with /photos as root, and no base album, images in /photos/2024 go to
// the album "2024".
QVariantMap ImportService::folderImportOptions(const QString& folder, bool watch, bool recursive) {
    ImportOptions options;
    options.recursive = recursive;
    options.watch = watch;
    options.attach = true;
    options.directoryURL = QUrl::fromLocalFile(folder);
    return options.dictionary();
}

// Works synchronously on the calling thread, without a task, an activity row or albums. Success
// can carry a null version, which means that the image was a duplicate. The returned version
// belongs to the private context made here.
Expected<std::shared_ptr<MOVersion>> ImportService::importSingleImage(const QUrl& url) {
    const auto document = m_document.lock();
    const auto mainContext = document ? document->managedObjectContext() : nullptr;
    if (!mainContext)
        return fail(Error::cocoa(Error::fileReadUnknown, tr("The library is not open.")));
    if (!url.isLocalFile() || !QFileInfo(url.toLocalFile()).isFile())
        return fail(Error::cocoa(Error::fileNoSuchFile,
                                 tr("The file “%1” couldn’t be opened because there is no such file.")
                                     .arg(QFileInfo(url.toLocalFile()).fileName())));
    if (auto allowed = checkChosenItem(url.toLocalFile(), document->packagePath()); !allowed)
        return fail(allowed.error());
    const QString path = import::canonicalPath(url.toLocalFile());
    const QString parent = QFileInfo(path).absolutePath();
    const auto context = contextops::privateManagedObjectContext(mainContext);
    std::shared_ptr<MOSourceFolder> sourceFolder;
    // Compared by canonical path, so a source folder recorded under another spelling of the same
    // place is reused instead of being added a second time.
    for (auto& [folderPath, folder] : MOSourceFolder::sourceFoldersDictionary(context))
        if (import::canonicalPath(folderPath) == parent)
            sourceFolder = folder;
    if (!sourceFolder) {
        const QUrl parentURL = QUrl::fromLocalFile(parent);
        Expected<QByteArray> bookmark;
        {
            // The block limits the access to the time it takes to make the bookmark.
            SecurityScopedAccess access(parentURL);
            bookmark = MOSourceFolder::bookmarkDataForURL(parentURL);
        }
        if (!bookmark)
            return fail(bookmark.error());
        context->performAndWait([&] {
            sourceFolder = contextops::newObject<MOSourceFolder>(context);
            if (sourceFolder)
                sourceFolder->setBookmarkData(*bookmark);
        });
    }
    auto version = importImage(context, QUrl::fromLocalFile(path), sourceFolder);
    if (!version)
        return fail(version.error());
    Expected<void> saved;
    context->performAndWait([&] { saved = context->save(); });
    if (!saved) {
        // importImage has already written previews for a version that now will not exist in the
        // library. A duplicate gave no version and has none to remove.
        if (*version)
            previewWriter()->removePreviews(*version);
        return fail(saved.error());
    }
    return *version;
}

// ---- The per-file phase ----

std::optional<std::set<std::shared_ptr<MOVersion>>> ImportService::importFiles(Run& s,
                                                                               std::optional<Error>& error) {
    // Guards the result, the error, the source folder map and the counters while the workers run.
    // The result is also the stop sign: once one worker has reset it, the others leave at their
    // next check.
    std::mutex mutex;
    std::optional<std::set<std::shared_ptr<MOVersion>>> result{std::in_place};
    std::map<QString, std::shared_ptr<MOSourceFolder>> sourceFolders;
    // Starts with the source folders the context already knows, so that only a file from another
    // folder makes a new one below.
    for (auto& [path, folder] : MOSourceFolder::sourceFoldersDictionary(s.context))
        sourceFolders[import::canonicalPath(path)] = folder;
    const std::vector<QString> files(s.imagePaths.begin(), s.imagePaths.end());
    const std::size_t n = files.size();
    // An empty set is a success with nothing new, unlike a missing result, which runPhases treats
    // as a failure or a cancel.
    if (n == 0)
        return result;
    const std::size_t w = width(n);
    std::size_t made = 0;

    dispatch::concurrentPerform(
        w,
        [&](std::size_t worker) {
            // Each worker takes every w-th file, so no shared index is needed. With 3 workers and
            // 8 files, worker 0 takes 0, 3 and 6, worker 1 takes 1, 4 and 7, and worker 2 takes 2
            // and 5.
            for (std::size_t index = worker; index < n; index += w) {
                const QString& path = files[index];
                std::shared_ptr<MOSourceFolder> sourceFolder;
                {
                    std::lock_guard lock(mutex);
                    if (!result)
                        return;
                    // The number comes from the versions finished so far, not from the file's
                    // index. Workers that start together therefore all show image 1, and skipped
                    // files do not advance it.
                    s.progress->setLocalizedAdditionalDescription(
                        tr("Importing image %1 of %2").arg(made + 1).arg(n));
                    const QString parent = QFileInfo(path).absolutePath();
                    const auto found = sourceFolders.find(parent);
                    // The lookup and the making of a missing folder happen under one lock;
                    // otherwise two workers with files from the same new folder could each add it.
                    if (found != sourceFolders.end()) {
                        sourceFolder = found->second;
                    } else {
                        const QUrl parentURL = QUrl::fromLocalFile(parent);
                        Expected<QByteArray> bookmark;
                        {
                            SecurityScopedAccess access(parentURL);
                            bookmark = MOSourceFolder::bookmarkDataForURL(parentURL);
                        }
                        // Unlike a bad image, a folder without a bookmark ends the whole import.
                        // The error is kept, because the other workers return on the missing
                        // result before they reach the line that clears it.
                        if (!bookmark) {
                            error = bookmark.error();
                            result.reset();
                            return;
                        }
                        // Waits for the context while holding the mutex, so work done on the
                        // context must not take this mutex.
                        s.context->performAndWait([&] {
                            sourceFolder = contextops::newObject<MOSourceFolder>(s.context);
                            if (sourceFolder)
                                sourceFolder->setBookmarkData(*bookmark);
                        });
                        sourceFolders[parent] = sourceFolder;
                        // Remembered separately from the folders the user chose, so that
                        // applyWatchSettings can watch these too.
                        if (sourceFolder)
                            s.fileSourceFolders.push_back(sourceFolder);
                    }
                }
                // Called without a lock held, so a hook that blocks one worker does not hold up
                // the others.
                if (m_options.fileHook)
                    m_options.fileHook(worker, index);
                std::shared_ptr<MOVersion> version;
                bool failed = false;
                {
                    devlog::Signpost signpost(devlog::Subsystem::Nightloom, logCategory, "importImage");
                    auto imported = importImage(s.context, QUrl::fromLocalFile(path), sourceFolder);
                    // There are three outcomes: a version, success with a null version for a
                    // duplicate, and an error. A duplicate is neither counted as imported nor
                    // reported as unreadable.
                    if (imported && *imported) {
                        version = *imported;
                        // Recorded before the stop test below. If another worker has ended the
                        // import meanwhile, this version never enters the result, and run still
                        // finds its previews here to remove them.
                        std::lock_guard lock(s.writtenMutex);
                        s.withPreviews.push_back(version);
                    } else if (!imported) {
                        failed = true; // named with its reason on the console (importImage)
                    }
                }
                // Failed and duplicate files advance the progress as well, so it can reach the
                // total that runPhases set.
                s.progress->incrementCompletedUnitCount(1);
                std::lock_guard lock(mutex);
                if (!result)
                    return;
                if (version) {
                    result->insert(version);
                    s.importedPaths.insert(path);
                    ++made;
                }
                if (failed)
                    ++s.unreadable;
                error.reset(); // a file that fails is skipped
                // Tested after each file, so one already begun is finished first. A missing result
                // together with the cancelled progress makes runPhases return the cancel error.
                if (s.progress->isCancelled()) {
                    devlog::debug(devlog::Subsystem::Nightloom, logCategory,
                                  QStringLiteral("Import cancelled by user"));
                    result.reset();
                    return;
                }
            }
        },
        w);
    return result;
}

// Turns one file into a master with its first versions in the given context, without saving.
// Several workers call it at once on the same context, so the direct changes to models here go
// through performAndWait.
Expected<std::shared_ptr<MOVersion>>
ImportService::importImage(const graph::ContextPtr& context, const QUrl& url,
                           const std::shared_ptr<MOSourceFolder>& sourceFolder) {
    const QString path = url.toLocalFile();
    const QString type = type_identifiers::typeIdentifierForFile(path);
    auto document = ImageDocument::initWithContentsOfURL(url, type);
    if (!document) {
        devlog::error(
            devlog::Subsystem::Nightloom, logCategory,
            QStringLiteral("Skipping '%1' because of error while creating master image document: '%2'")
                .arg(path, document.error().localizedDescription()));
        return fail(document.error());
    }
    // Can be null although the document opened; the layer fields then stay unset and no previews
    // are written.
    const auto image = (*document)->image();
    auto masterFile = MOMasterFile::masterFileWithURL(url, context);
    if (!masterFile) {
        (*document)->close();
        const Error error =
            Error::url(Error::resourceUnavailable,
                       tr("Failed to import because “%1” is unavailable.").arg(displayName(path)));
        m_options.console->error(QStringLiteral("import"), QStringLiteral("%@"),
                                 error.localizedDescription());
        return fail(error);
    }

    // The same bytes at the same place under the same source folder: a duplicate.
    QString hash;
    context->performAndWait([&] { hash = masterFile->dataHash(); });
    // The master file had to be made first, because the hash is read from it; a duplicate deletes
    // it again. Without a hash the contents cannot be compared, and the file is imported untested.
    if (!hash.isEmpty()) {
        const QString canonical = import::canonicalPath(path);
        bool duplicate = false;
        const auto candidates = contextops::fetchObjectsForEntity<MOMasterFile>(
            context, QStringLiteral("%K == %@"), {MOMasterFile::Key::dataHash.name(), hash});
        context->performAndWait([&] {
            for (const auto& candidate : candidates) {
                if (!candidate || candidate == masterFile)
                    continue;
                const auto master = candidate->master();
                // Equal bytes alone are not enough: copies of one picture in /a and /b have
                // different source folders and are both imported.
                if (!master || master->sourceFolder() != sourceFolder)
                    continue;
                const QUrl resolved = candidate->resolveURL();
                if (resolved.isLocalFile() && import::canonicalPath(resolved.toLocalFile()) == canonical) {
                    duplicate = true;
                    break;
                }
            }
            if (duplicate)
                context->deleteObject(masterFile);
        });
        if (duplicate) {
            devlog::debug(devlog::Subsystem::Nightloom, logCategory,
                          QStringLiteral("Skipping duplicate '%1'").arg(path));
            (*document)->close();
            return std::shared_ptr<MOVersion>();
        }
    }

    std::shared_ptr<MOMaster> master;
    context->performAndWait([&] {
        master = contextops::newObject<MOMaster>(context);
        master->setMasterType(MOMasterFile::fileTypeFromExtension(QFileInfo(path).suffix()));
        master->setFile(masterFile);
        master->setSourceFolder(sourceFolder);
        master->setSourceId(0);
        master->setDataId(displayName(QFileInfo(path).fileName()));
        if (image) {
            master->setLayerType(std::int16_t(image->layerType()));
            master->setLayerCount(std::int16_t(image->layers().size()));
        }
    });
    // The data stays locked while the versions are made and the previews written. The flag
    // remembers whether the lock was obtained, so that unlocking happens only then.
    const bool locked = image && image->lockData();
    auto version = MOVersion::createInitialVersions(context, master, *document);
    // The previews are written before the models are saved. Both callers therefore have to remove
    // them when the import does not reach a successful save.
    if (version && image)
        previewWriter()->writePreviews(version, image);
    // Unlocking and closing come before the failure test, so a file whose versions could not be
    // made leaves neither a lock nor an open document behind.
    if (locked)
        image->unlockData();
    (*document)->close();
    if (!version) {
        const Error error = Error::nightloom(
            101, tr("The versions of “%1” could not be made.").arg(displayName(QFileInfo(path).fileName())));
        m_options.console->error(QStringLiteral("import"), QStringLiteral("%@"),
                                 error.localizedDescription());
        return fail(error);
    }
    return version;
}

} // namespace nl::document
