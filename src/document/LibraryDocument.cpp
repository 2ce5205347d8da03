/*
 * Ties one library package to the render engine, background services, windows and selection that
 * work on it. Creating or opening a document constructs the object, calls init() to build its
 * collaborators and then adopts the opened package; makeWindowControllers() later migrates data,
 * subscribes to events and starts folder watching. The selection is kept as the set last given
 * plus a cached subset without deleted versions, valid for one change count of the context.
 * Closing runs in stages: close() stops the work, a global queue waits for imports, watching and
 * rendering to end, and finishClose() closes the package on the main queue.
 */
#include "document/LibraryDocument.h"

#include "document/DataMigration.h"
#include "document/DocumentActions.h"
#include "document/LibraryActivityService.h"
#include "document/LibraryPackage.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "foundation/console/NLFConsole.h"
#include "foundation/system/MemoryPressureSource.h"
#include "model/ContextOperations.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "model/MOVersion.h"
#include "model/NewLibrary.h"
#include "model/NoteManager.h"
#include "platform/ApplicationInfo.h"
#include "platform/DeveloperLog.h"
#include "platform/UserDefaults.h"
#include "render/engine/RenderEngine.h"
#include "render/previews/RenderPreviews.h"

#include <algorithm>

#include <QElapsedTimer>
#include <QEventLoop>

namespace nl::document {
namespace {

const char* const logCategory = "LibraryDocument";

// The versions objectops::wasDeleted answers YES for, the context visited once for all of its
// own: a version that is filled and not deleted is the object its context holds for its ID (a
// deletion, saved or rolled back, leaves isDeleted() set), so only faults are looked up by ID.
// Versions of another context are asked on their own.
std::vector<std::shared_ptr<MOVersion>> deletedAmong(const VersionSet& versions,
                                                     const graph::ContextPtr& context) {
    std::vector<std::shared_ptr<MOVersion>> deleted;
    std::vector<std::shared_ptr<MOVersion>> elsewhere;
    context->performAndWait([&] {
        for (const auto& version : versions) {
            // Pointers are dereferenced without a test, so the set must not hold null. Versions of
            // other contexts are only set aside here and asked after this context's block has
            // ended.
            if (version->managedObjectContext() != context)
                elsewhere.push_back(version);
            else if (version->isDeleted() ||
                     (version->isFault() && !context->existingObjectWithID(version->objectID())))
                deleted.push_back(version);
        }
    });
    for (auto& version : elsewhere)
        if (objectops::wasDeleted(*version))
            deleted.push_back(std::move(version));
    return deleted;
}

// Fills a new package's store: the system folder tree and the tag trees, with undo off.
Expected<void> populateNewStore(const QString& storePath, const QString& shortVersion) {
    auto store = graph::Store::open(storePath, schema::libraryModel());
    if (!store)
        return fail(store.error());
    // The population works in a context of its own, so none of these objects are shared with the
    // document that opens the package afterwards.
    auto context = graph::Context::makePrivate(*store);
    Expected<void> saved;
    context->performAndWait([&] {
        initializeNewLibrary(context);
        (*store)->setMetadataValue(package::creatorVersionKey, shortVersion);
        // The result is carried out of the block so that the store is closed whether or not the
        // save succeeded; a failed save then reaches package::createPackage as the returned error.
        saved = context->save();
    });
    (*store)->close();
    return saved;
}

// The package part of the options; the opening reports to the document's console.
PackageDocument::Options packageOptions(const LibraryDocument::Options& options) {
    // The copy takes only the PackageDocument part of the options. A console given expressly for
    // the opening wins; the general one just fills the gap.
    PackageDocument::Options package = options;
    if (!package.openingConsole)
        package.openingConsole = options.console;
    return package;
}

} // namespace

// The base is initialised before the members, so packageOptions() has read the options by the time
// they are moved into m_libraryOptions.
LibraryDocument::LibraryDocument(Token, Options options)
    : PackageDocument(packageOptions(options)), m_libraryOptions(std::move(options)) {}

std::shared_ptr<AlertPresenter> LibraryDocument::alertPresenter() const {
    return m_libraryOptions.alertPresenter ? m_libraryOptions.alertPresenter : defaultAlertPresenter();
}

// close() already removes the handlers and clears m_observing, so that branch has nothing to do
// after an ordinary close. The service slot is tested because it is filled by init(), not by the
// constructor.
LibraryDocument::~LibraryDocument() {
    // A document dropped without close: its handlers go with it (the centre lives on the main
    // thread, where the last owner lets go in every normal path).
    if (m_observing && dispatch::Queue::isMainThread())
        NotificationCenter::defaultCenter().removeObserver(this);
    // The remote service forgets its log-in when the document goes away.
    if (m_services[3])
        m_services[3]->reset();
}

// Runs after construction because self() and weak_from_this() need an owning shared_ptr. The order
// matters: the engine must exist before preferencesChanged(), the activity service before the
// download and import services that receive it, and the console and analytics before the import
// options that fall back to them. The slots of m_services are 0 import, 1 download, 2 plate solver
// and 3 remote plate solver.
void LibraryDocument::init() {
    auto& o = m_libraryOptions;
    m_renderEngine = o.renderEngineFactory ? o.renderEngineFactory(self())
                                           : render::RenderEngine::initWithLibraryDocument(self());
    {
        // The renderer's work ends after the requests the document waits for (renders of the
        // views, stacks, thumbnails): the stop command follows it without asking it again and again.
        std::weak_ptr<LibraryOwner> weak = weak_from_this();
        // The document owns the engine and the engine keeps this handler, so a strong capture
        // would keep both alive for good. The hop to the main queue means m_hasActiveTasks is
        // cleared there, whichever thread reports the activity.
        m_renderEngine->setActivityHandler([weak] {
            dispatch::Queue::main()->async([weak] {
                if (auto document = std::static_pointer_cast<LibraryDocument>(weak.lock()))
                    document->renderActivityChanged();
            });
        });
    }
    m_activityService =
        o.activityService ? o.activityService : std::make_shared<LibraryActivityService>(weak_from_this());
    m_services[1] = o.downloadService
                        ? o.downloadService
                        : std::make_shared<DownloadService>(m_activityService, o.downloadOptions);
    m_plateSolver = o.plateSolverService;
    // The loops over m_services call each entry without a null test, so a missing solver is
    // represented by an idle service and not by an empty slot.
    m_services[2] =
        m_plateSolver ? wrapPlateSolverService(m_plateSolver) : std::make_shared<IdleBackgroundService>();
    m_remotePlateSolver = o.remotePlateSolverService;
    m_services[3] = m_remotePlateSolver ? wrapRemotePlateSolverService(m_remotePlateSolver)
                                        : std::make_shared<IdleBackgroundService>();
    // Gives m_selectedVersions an empty set to point to; sharedSelectedVersions() dereferences it
    // without a test.
    setSelectedVersions({});
    m_noteManager = std::make_shared<NoteManager>(shared_from_this());
    m_hasActiveTasks = false;
    m_console = o.console ? o.console : NLFConsole::sharedConsole();
    // Comes after the console is chosen, since the preferences handed to the engine carry
    // m_console.
    preferencesChanged();
    m_analytics = o.analytics ? o.analytics : NLFAnalytics::analytics();
    if (o.importService) {
        m_services[0] = o.importService;
    } else {
        ImportService::Options importOptions = o.importOptions;
        // Values set in the import options win; the document's own console, analytics and
        // preferences only fill the ones left empty.
        if (!importOptions.console)
            importOptions.console = m_console;
        if (!importOptions.analytics)
            importOptions.analytics = m_analytics;
        if (!importOptions.defaults)
            importOptions.defaults = o.preferences;
        // The cast gives null when an injected activity service is not a LibraryActivityService,
        // and the import service is then built without one.
        m_services[0] = std::make_shared<ImportService>(
            std::dynamic_pointer_cast<LibraryActivityService>(m_activityService), self(),
            std::move(importOptions));
    }
    // The queue is serial so that close() can wait for all earlier watch work by running one empty
    // block behind it.
    m_watchPathsQueue =
        dispatch::Queue::serial(QStringLiteral("LibraryDocument (watch)"), dispatch::QoS::Background);
    m_watchSourceFolders = std::make_shared<WatchSourceFolders>(
        std::weak_ptr<LibraryDocument>(self()), m_watchPathsQueue, options().clock, o.watchOptions);
    if (o.trackMemoryPressure)
        trackMemoryPressure();
}

// Does all its work on the calling thread. The new store is filled, saved and closed first, and
// the package is then opened the same way as an existing one. An error at either step is returned
// and the document built so far is dropped.
Expected<std::shared_ptr<LibraryDocument>> LibraryDocument::newDocument(const QString& path,
                                                                        Options options) {
    auto document = std::make_shared<LibraryDocument>(Token{}, std::move(options));
    document->init();
    const QString version = document->options().shortVersion;
    if (auto created = package::createPackage(
            path, [&](const QString& storePath) { return populateNewStore(storePath, version); });
        !created)
        return fail(created.error());
    auto opened = openPackage(path, document->openingOptions());
    if (!opened)
        return fail(opened.error());
    document->adoptPackage(std::move(*opened));
    return document;
}

// The object is built on the caller's thread, the file work runs on a global queue, and adopting
// the package and calling the completion happen on the main queue. The blocks hold the document
// strongly, as nothing else owns it until the completion receives it.
void LibraryDocument::newDocument(const QString& path, Options options, OpenCompletion completion) {
    auto document = std::make_shared<LibraryDocument>(Token{}, std::move(options));
    document->init();
    const QString version = document->options().shortVersion;
    dispatch::Queue::global(dispatch::QoS::UserInitiated)
        ->async([document, path, version, completion = std::move(completion)]() mutable {
            auto created = package::createPackage(
                path, [&](const QString& storePath) { return populateNewStore(storePath, version); });
            // Opening is tried only if creating succeeded. Otherwise the creation error takes the
            // place of the opening result, so the main queue block has a single failure to report.
            Expected<OpenedPackage> opened =
                created ? openPackage(path, document->openingOptions()) : fail(created.error());
            dispatch::Queue::main()->async(
                [document, opened = std::move(opened), completion = std::move(completion)]() mutable {
                    if (!opened) {
                        completion(fail(opened.error()));
                        return;
                    }
                    // The package is adopted before the completion runs, so the receiver gets a
                    // document that already has its package.
                    document->adoptPackage(std::move(*opened));
                    completion(document);
                });
        });
}

// Follows the same thread path as the asynchronous newDocument(), without the creation step: open
// on a global queue, adopt and complete on the main queue.
void LibraryDocument::openDocument(const QString& path, Options options, OpenCompletion completion) {
    auto document = std::make_shared<LibraryDocument>(Token{}, std::move(options));
    document->init();
    dispatch::Queue::global(dispatch::QoS::UserInitiated)
        ->async([document, path, completion = std::move(completion)]() mutable {
            auto opened = openPackage(path, document->openingOptions());
            dispatch::Queue::main()->async(
                [document, opened = std::move(opened), completion = std::move(completion)]() mutable {
                    if (!opened) {
                        completion(fail(opened.error()));
                        return;
                    }
                    document->adoptPackage(std::move(*opened));
                    completion(document);
                });
        });
}

// Blocking form of openDocument(): the package is opened and adopted on the calling thread, and
// the error is returned instead of being passed to a completion.
Expected<std::shared_ptr<LibraryDocument>> LibraryDocument::openDocumentAndWait(const QString& path,
                                                                                Options options) {
    auto document = std::make_shared<LibraryDocument>(Token{}, std::move(options));
    document->init();
    auto opened = openPackage(path, document->openingOptions());
    if (!opened)
        return fail(opened.error());
    document->adoptPackage(std::move(*opened));
    return document;
}

// Returns a copy of the whole set. Code that only reads or counts can use sharedSelectedVersions()
// and avoid copying.
VersionSet LibraryDocument::selectedVersions() const {
    return *sharedSelectedVersions();
}

std::shared_ptr<const VersionSet> LibraryDocument::sharedSelectedVersions() const {
    // Whether a version was deleted changes only with the context: the answer is kept until it
    // changes.
    const auto context = managedObjectContext();
    const std::uint64_t changes = context ? context->changeCount() : 0;
    // If the answer was built at change count 41, it is returned as long as the count is 41 and
    // rebuilt once it is 42. Without a context there is no count to compare, so the set is rebuilt
    // on each call.
    if (m_aliveSelection && context && changes == m_aliveSelectionChanges)
        return m_aliveSelection;
    const VersionSet& selected = *m_selectedVersions;
    if (!context) {
        auto alive = std::make_shared<VersionSet>();
        for (const auto& version : selected)
            if (!objectops::wasDeleted(*version))
                alive->insert(version);
        m_aliveSelection = std::move(alive);
    } else if (const auto deleted = deletedAmong(selected, context); deleted.empty()) {
        // With nothing deleted, the selection itself is shared instead of being copied.
        m_aliveSelection = m_selectedVersions;
    } else {
        // With A, B and C selected and B deleted, the result is A and C. The copy leaves
        // m_selectedVersions as it was given, and sets already handed out are not changed under
        // their readers.
        auto alive = std::make_shared<VersionSet>(selected);
        for (const auto& version : deleted)
            alive->erase(version);
        m_aliveSelection = std::move(alive);
    }
    // This is the count read before the versions were checked, so a change that came in during the
    // check makes the next call look again.
    m_aliveSelectionChanges = changes;
    return m_aliveSelection;
}

// The cache is compared by change count alone. Without the reset, a new selection made while the
// context is unchanged would still be answered with the old set.
void LibraryDocument::setSelectedVersions(VersionSet versions) {
    m_selectedVersions = std::make_shared<const VersionSet>(std::move(versions));
    m_aliveSelection.reset();
}

// For a caller that already knows none of the versions is deleted: the set is entered as the
// checked answer for the current change count, so the next read skips the lookup. Without a
// context nothing is entered and the versions are checked on reading.
void LibraryDocument::setCheckedSelectedVersions(VersionSet versions) {
    setSelectedVersions(std::move(versions));
    if (const auto context = managedObjectContext()) {
        m_aliveSelection = m_selectedVersions;
        m_aliveSelectionChanges = context->changeCount();
    }
}

std::size_t LibraryDocument::selectedVersionCount() const {
    // The shared set is kept while the context does not change, for the reads that follow.
    return sharedSelectedVersions()->size();
}

// A deleted version is hidden from the caller but stays in m_focusedVersion. A null answer
// therefore means either no focus or a deleted one, and isFocusedVersionDeleted() tells the two
// apart.
std::shared_ptr<MOVersion> LibraryDocument::focusedVersion() const {
    if (m_focusedVersion && objectops::wasDeleted(*m_focusedVersion))
        return nullptr;
    return m_focusedVersion;
}

bool LibraryDocument::isFocusedVersionDeleted() const {
    return m_focusedVersion && objectops::wasDeleted(*m_focusedVersion);
}

// Without a preferences store the engine keeps its current values and only the console is
// replaced. If the document has no engine yet, nothing is done.
void LibraryDocument::preferencesChanged() {
    const auto engine = render::RenderPictures::engineOf(*this);
    if (!engine)
        return;
    const auto& defaults = m_libraryOptions.preferences;
    render::RenderPreferences preferences =
        defaults ? render::RenderPreferences::fromDefaults(*defaults, m_console) : engine->preferences();
    preferences.console = m_console;
    engine->setPreferences(std::move(preferences));
}

bool LibraryDocument::canConcurrentlyReadDocumentsOfType(const QString& typeName) {
    if (typeName == package::typeIdentifier || typeName == package::typeName)
        return true;
    auto defaults = UserDefaults::standard();
    const QString key = QStringLiteral("kImageLibrary");
    // An unset key counts as true, so by default the types other than the library's own are
    // refused. Only a key explicitly set to false lets them be read concurrently.
    const bool imageLibrary = defaults->isSet(key) ? defaults->boolForKey(key) : true;
    return !imageLibrary;
}

// Data is migrated before any window controller is made, so windows are built on migrated objects.
// A factory may return null; the document then has no window but still follows events and starts
// watching. A second call would add another controller, while m_observing keeps the handlers from
// being subscribed twice.
void LibraryDocument::makeWindowControllers() {
    const bool migrated =
        m_libraryOptions.migrateData ? m_libraryOptions.migrateData(*this) : migration::migrateData(*this);
    if (migrated)
        devlog::debug(devlog::Subsystem::Nightloom, logCategory, QStringLiteral("Migrated library data"));
    auto factory = m_libraryOptions.windowControllerFactory;
    auto controller = factory ? factory(self()) : std::make_shared<HeadlessWindowController>();
    if (controller)
        m_windowControllers.push_back(controller);
    migration::presentOpeningAlerts(*this);
    setSelectedVersions({});
    if (!m_observing) {
        m_observing = true;
        std::weak_ptr<LibraryOwner> weak = weak_from_this();
        // Deduces the event type from the handler's parameter, so one line per handler is enough
        // below. The subscriptions are registered under this, the key by which close() and the
        // destructor remove them, and an event that arrives after the document has gone is dropped
        // by the weak pointer.
        const auto follow = [&]<class E>(void (LibraryDocument::*handler)(const E&)) {
            subscribe<E>(this, weak, [weak, handler](const E& event) {
                if (auto document = weak.lock())
                    (static_cast<LibraryDocument&>(*document).*handler)(event);
            });
        };
        follow(&LibraryDocument::willSelectVersions);
        follow(&LibraryDocument::didSelectVersions);
        follow(&LibraryDocument::willUpdateVersions);
        follow(&LibraryDocument::didUpdateVersions);
        follow(&LibraryDocument::willUpdateImages);
        follow(&LibraryDocument::willFocusVersion);
    }
    // Watched source folders start here once they exist.
    if (auto context = managedObjectContext()) {
        const QString system = QStringLiteral("System");
        // Counts only the objects whose folderSubtype is 0, so albums and smart albums of another
        // subtype do not enter the two figures that use it.
        const auto subtypeZero = [](const QString& entity, const std::shared_ptr<graph::Context>& c) {
            return contextops::countObjectsForEntityName(c, entity, QStringLiteral("folderSubtype == %d"),
                                                         {0});
        };
        m_analytics->track(system, QStringLiteral("Library Source Folder Count"),
                           std::int64_t(contextops::countObjectsForEntity<MOSourceFolder>(context)));
        m_analytics->track(system, QStringLiteral("Library Version Count"),
                           std::int64_t(contextops::countObjectsForEntity<MOVersion>(
                               context, MOVersion::versionsPredicate())));
        m_analytics->track(system, QStringLiteral("Library Album Count"),
                           std::int64_t(subtypeZero(MOAlbum::entityName(), context)));
        m_analytics->track(system, QStringLiteral("Library Smart Album Count"),
                           std::int64_t(subtypeZero(MOSmartAlbum::entityName(), context)));
        m_analytics->track(system, QStringLiteral("Library Version Tag Count"),
                           std::int64_t(contextops::countObjectsForEntity<MOVersionTag>(context)));
        m_analytics->track(system, QStringLiteral("Library Folder Tag Count"),
                           std::int64_t(contextops::countObjectsForEntity<MOFolderTag>(context)));
    }
    if (controller)
        controller->showWindow();
    initWatchSourceFolders();
}

// The first controller made counts as the main one. The answer is null before
// makeWindowControllers() and again after finishClose() has emptied the list, so callers have to
// test it.
std::shared_ptr<nl::LibraryDocumentWindowController> LibraryDocument::mainWindowController() const {
    return m_windowControllers.empty() ? nullptr : m_windowControllers.front();
}

void LibraryDocument::updateStopTasksToolbarItem() {
    std::weak_ptr<LibraryOwner> weak = weak_from_this();
    dispatch::Queue::main()->async([weak] {
        auto document = std::static_pointer_cast<LibraryDocument>(weak.lock());
        if (!document || document->m_closed)
            return;
        if (document->m_toolbarUpdate)
            document->m_toolbarUpdate->cancel();
        // Each request cancels the pending timer and starts a new second, so a burst ends in one
        // update. Requests at 0.0, 0.4 and 0.8 seconds validate the toolbar once, at about 1.8
        // seconds.
        document->m_toolbarUpdate = document->options().clock->schedule(std::chrono::seconds(1), [weak] {
            if (auto alive = std::static_pointer_cast<LibraryDocument>(weak.lock()))
                alive->delayedUpdateStopTasksToolbarItem();
        });
    });
}

void LibraryDocument::delayedUpdateStopTasksToolbarItem() {
    // The timer has fired, so its handle is dropped; the next request then has nothing to cancel.
    m_toolbarUpdate.reset();
    if (auto controller = mainWindowController())
        controller->validateVisibleToolbarItems();
}

// True as well while the document's own flag says tasks are active, even if the engine is not
// rendering at that moment; renderActivityChanged() clears the flag once the engine has stopped.
bool LibraryDocument::isRendering() const {
    return hasActiveTasks() || (m_renderEngine && m_renderEngine->isRendering());
}

void LibraryDocument::renderActivityChanged() {
    if (m_closed)
        return;
    // Requests still waiting to be started keep nothing running.
    if (!m_renderEngine->isRendering())
        m_hasActiveTasks = false;
    updateStopTasksToolbarItem();
}

void LibraryDocument::cancelServices() {
    for (const auto& service : m_services)
        service->cancelTasks();
}

// Stops the rendering as well as the services, unlike cancelServices(), which the activity alert
// uses and which leaves the engine alone.
void LibraryDocument::stopTasks() {
    QElapsedTimer timer;
    timer.start();
    m_renderEngine->closeExceptImageVersions({});
    cancelServices();
    m_hasActiveTasks = false;
    // Nanoseconds become milliseconds: 12,700,000 gives 12.7, which the log rounds to 13 and the
    // cast for analytics cuts to 12.
    const double elapsed = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    m_console->log(QStringLiteral("system"), QStringLiteral("Stopped tasks for “%@” [%.0f ms]"),
                   displayName(), elapsed);
    m_analytics->track(QStringLiteral("System"), QStringLiteral("Stopped Tasks"),
                       static_cast<std::int64_t>(elapsed));
    // The empty selection is announced as an event, so other listeners hear of it too. The
    // document itself receives it through willSelectVersions once its handlers are subscribed.
    post(events::WillSelectVersions{versionUUIDs(VersionSet{})}, this);
}

void LibraryDocument::presentError(const Error& error) {
    Alert alert;
    alert.messageText = error.localizedDescription();
    alert.informativeText = error.localizedRecoverySuggestion();
    alert.buttons = {QStringLiteral("OK")};
    auto presenter =
        m_libraryOptions.alertPresenter ? m_libraryOptions.alertPresenter : defaultAlertPresenter();
    presenter->present(alert, mainWindowController().get(), [](AlertResponse) {});
}

bool LibraryDocument::showActiveTasksAlertIfNeeded() {
    bool busy = false;
    // Only the services count as busy here. Rendering alone neither brings up the alert nor holds
    // back the closing.
    for (const auto& service : m_services)
        if (service->hasActiveTasks()) {
            busy = true;
            break;
        }
    if (!busy)
        return false;
    Alert alert;
    const QString application =
        ApplicationInfo::objectForInfoDictionaryKey(ApplicationInfo::bundleNameKey).toString();
    alert.messageText =
        QStringLiteral("%1 is executing background tasks for library “%2”.").arg(application, displayName());
    alert.informativeText = QStringLiteral("You can view the active tasks in the Activity panel. If you wish "
                                           "to close the library, you‘ll need to wait "
                                           "for these tasks to complete, or cancel them.\n\nYou can cancel "
                                           "individual tasks in the Activity panel, or "
                                           "cancel them all here.");
    alert.buttons = {QStringLiteral("OK"), QStringLiteral("Stop Tasks")};
    auto presenter = alertPresenter();
    std::weak_ptr<LibraryOwner> weak = weak_from_this();
    // The response holds the index into alert.buttons, so 1 is Stop Tasks; changing the order of
    // the buttons means changing this test. The answer comes through this callback, while the
    // method itself returns true to say that an alert was presented.
    presenter->present(alert, mainWindowController().get(), [weak](AlertResponse response) {
        auto document = std::static_pointer_cast<LibraryDocument>(weak.lock());
        if (document && response.button == 1)
            document->cancelServices();
    });
    return true;
}

// While services are busy the answer is false at once, whatever is chosen in the alert. Choosing
// Stop Tasks cancels the work but does not resume the closing, which has to be asked for again.
void LibraryDocument::canCloseDocument(const std::function<void(bool)>& answer) {
    if (showActiveTasksAlertIfNeeded()) {
        answer(false);
        return;
    }
    askToSaveBeforeClosing(answer);
}

void LibraryDocument::saveDidFail(const Error& error) {
    const QString reason = saveFailureReason(error);
    m_console->error(QStringLiteral("system"), QStringLiteral("The library “%@” could not be saved: %@"),
                     displayName(), reason);
    // Each failure is logged, but the alert appears once until a save succeeds: three failures in
    // a row give three log entries and one alert, and a failure after the next good save alerts
    // again. During closing it is left out.
    if (m_saveFailureShown || m_closing || m_closed)
        return;
    m_saveFailureShown = true;
    Alert alert;
    alert.messageText = QStringLiteral("The library “%1” could not be saved.").arg(displayName());
    alert.informativeText =
        QStringLiteral("%1 Your changes are kept in memory and saved as soon as saving succeeds again; "
                       "until then they would be lost if the program ended.")
            .arg(reason);
    alert.buttons = {QStringLiteral("OK")};
    alertPresenter()->present(alert, mainWindowController().get(), [](AlertResponse) {});
}

void LibraryDocument::willSaveStore() {
    // Queued on the render tasks' own queues; closing waits for them (the engine's terminate).
    if (m_renderEngine && !m_closing)
        m_renderEngine->saveOptions();
}

void LibraryDocument::saveDidSucceed() {
    if (m_saveFailureShown)
        m_console->log(QStringLiteral("system"), QStringLiteral("The library “%@” was saved again"),
                       displayName());
    m_saveFailureShown = false;
}

void LibraryDocument::objectsDidChange(const graph::Changeset& changes) {
    // A stack is rendered from its members: whatever changed who is in a stack or which member is
    // its pick reaches the renders of the members and stack versions concerned at once. The
    // commands tell the engine as they change the model; this covers the changes made without
    // them (undo and redo, a move to the Trash, a merge of an import) and is no work where the
    // engine has no task of the version.
    const auto context = managedObjectContext();
    if (!m_renderEngine || !context)
        return;
    VersionSet touched;
    // Adds the stack's own version and, if members is true, each version in the stack. A null
    // stack, as for a version that has just left one, adds nothing.
    const auto addStack = [&](const std::shared_ptr<MOStack>& stack, bool members) {
        if (!stack || stack->isDeleted())
            return;
        if (const auto stackVersion = stack->stackVersion())
            touched.insert(stackVersion);
        if (members)
            for (const auto& member : stack->versions())
                touched.insert(member);
    };
    const auto changed = [](const graph::ObjectChange& change, const schema::RelationshipKey& key) {
        return change.keys.contains(key.name());
    };
    for (const graph::ObjectChange& change : changes.changes) {
        // A deleted object has no render to bring up to date, and what it was related to is
        // reached through the other changes in the set.
        if (change.operation == graph::ChangeOperation::Delete)
            continue;
        const auto object = context->objectWithID(change.id);
        if (const auto version = std::dynamic_pointer_cast<MOVersion>(object)) {
            if (changed(change, MOVersion::Key::stack) || changed(change, MOVersion::Key::pickStack)) {
                touched.insert(version);
                addStack(version->stack(), false);
            }
        } else if (const auto stack = std::dynamic_pointer_cast<MOStack>(object)) {
            // A new pick concerns the whole stack: for members A, B and C with stack version S,
            // all four are touched. When only the member list or the stack version changed, S
            // alone is added here, and a member that joined or left is added by the branch above
            // if its own stack key changed.
            const bool pick = changed(change, MOStack::Key::pickVersion);
            if (pick || changed(change, MOStack::Key::versions) ||
                changed(change, MOStack::Key::stackVersion))
                addStack(stack, pick);
        }
    }
    // The set makes each version sync once, however many changes led to it. Deleted ones are
    // tested for again because a stack can still lead to a version deleted in the same change.
    for (const auto& version : touched)
        if (!version->isDeleted())
            m_renderEngine->syncAttributes(version);
}

// A document that is not open, already closed or locked is not saved, and closing may go on.
// Otherwise a save is tried first, and the user is asked only if it fails.
void LibraryDocument::askToSaveBeforeClosing(std::function<void(bool close)> answer) {
    if (!isOpen() || m_closed || isLocked()) {
        answer(true);
        return;
    }
    auto saved = save();
    // Without anyone to ask (tools), closing goes on: it logs what it could not save.
    if (saved || !hasAlertPresenter()) {
        answer(true);
        return;
    }
    m_console->error(QStringLiteral("system"), QStringLiteral("The library “%@” could not be saved: %@"),
                     displayName(), saveFailureReason(saved.error()));
    Alert alert;
    alert.messageText = QStringLiteral("The library “%1” could not be saved.").arg(displayName());
    alert.informativeText =
        QStringLiteral("%1 If you close it without saving, the changes since it was last saved are lost.")
            .arg(saveFailureReason(saved.error()));
    alert.buttons = {QStringLiteral("Try Again"), QStringLiteral("Close Without Saving"),
                     QStringLiteral("Cancel")};
    std::weak_ptr<LibraryOwner> weak = weak_from_this();
    // The callback goes by button index: 0 tries again, 1 closes without saving, and anything else
    // cancels the closing. Trying again calls this method anew, so a save that keeps failing asks
    // each time. If the document has gone in the meantime, nothing is left to hold the closing
    // back.
    alertPresenter()->present(
        alert, mainWindowController().get(), [weak, answer = std::move(answer)](AlertResponse response) {
            auto document = std::static_pointer_cast<LibraryDocument>(weak.lock());
            if (!document) {
                answer(true);
                return;
            }
            if (response.button == 0) {
                document->askToSaveBeforeClosing(answer);
            } else if (response.button == 1) {
                document->m_console->warning(QStringLiteral("system"),
                                             QStringLiteral("The changes to the library “%@” were not saved"),
                                             document->displayName());
                // The unsaved changes are dropped before the answer lets the closing go on, so
                // that it does not meet them again.
                document->revertToSaved();
                answer(true);
            } else {
                answer(false);
            }
        });
}

// May be called repeatedly. After closing has finished the completion runs at once; while it is
// under way the completion is queued with the others for finishClose(), and the steps below are
// not started a second time.
void LibraryDocument::close(std::function<void()> completion) {
    if (m_closed) {
        if (completion)
            completion();
        return;
    }
    if (completion)
        m_closeCompletions.push_back(std::move(completion));
    if (m_closing)
        return;
    m_closing = true;
    // Typing in a sheet still open is kept, as its OK keeps it: the quit or termination signal
    // that closes the library is no Cancel.
    auto pending = std::move(m_pendingEdits);
    // The edits are moved out and the map emptied before any of them runs, so a commit that calls
    // addPendingEdit() or removePendingEdit() does not disturb the loop. They run before the
    // services and the engine are cancelled.
    m_pendingEdits.clear();
    for (auto& [token, commit] : pending)
        if (commit)
            commit();
    NotificationCenter::defaultCenter().removeObserver(this);
    m_observing = false;
    for (const auto& controller : m_windowControllers)
        controller->hideWindow();
    m_memoryPressureSource.reset();
    if (m_toolbarUpdate)
        m_toolbarUpdate->cancel();
    m_toolbarUpdate.reset();
    m_watchSourceFolders->stop();
    cancelServices();
    m_renderEngine->cancel();
    // The engine waits for its tasks' queued work, which may need the main queue: never here. A
    // running auto-import pass may wait for the main thread too; it ends without saving, and the
    // store closes only after the watch queue has drained.
    auto document = self();
    // The strong capture keeps the document alive through both hops until finishClose() has run,
    // even if the caller lets go of it right after close().
    dispatch::Queue::global(dispatch::QoS::UserInitiated)->async([document] {
        // A cancelled import removes the pictures of the versions it dropped before the engine
        // and the package close, so that a quit in the middle of an import leaves none behind.
        if (const auto importer = document->libraryImportService())
            importer->queue()->sync([] {});
        // An empty block on a serial queue runs after everything queued before it, so sync returns
        // once the earlier watch work is done. The engine is terminated after that, and only then
        // is the package closed on the main queue.
        document->m_watchPathsQueue->sync([] {});
        document->m_renderEngine->terminate();
        dispatch::Queue::main()->async([document] { document->finishClose(); });
    });
}

// The returned token names the edit for removePendingEdit(). An edit that is never removed is
// committed by close(), so a sheet that ends by OK or Cancel has to remove its own.
int LibraryDocument::addPendingEdit(std::function<void()> commit) {
    const int token = ++m_nextPendingEdit;
    m_pendingEdits.emplace(token, std::move(commit));
    return token;
}

void LibraryDocument::removePendingEdit(int token) {
    m_pendingEdits.erase(token);
}

// Runs on the main queue after the background work has ended. The package closes first; the
// windows, hidden since close(), are closed after it, and the references to versions are then let
// go.
void LibraryDocument::finishClose() {
    closePackage();
    for (const auto& controller : m_windowControllers)
        controller->closeWindow();
    m_windowControllers.clear();
    setSelectedVersions({});
    m_focusedVersion.reset();
    // Set before the completions run, so one that calls close() again is answered at once and does
    // not start another closing.
    m_closed = true;
    m_closing = false;
    auto completions = std::move(m_closeCompletions);
    m_closeCompletions.clear();
    for (auto& completion : completions)
        completion();
}

void LibraryDocument::closeAndWait() {
    if (m_closed)
        return;
    // The last step of closing arrives through the main queue, so a caller on the main thread has
    // to keep events running instead of blocking.
    QEventLoop loop;
    bool done = false;
    close([&] {
        done = true;
        loop.quit();
    });
    // A quit sent before exec() has no effect on the loop, so the flag keeps it from being entered
    // when the completion has already run.
    if (!done) {
        NotificationQueue::NestedLoopScope nested;
        loop.exec();
    }
}

void LibraryDocument::trackMemoryPressure() {
    std::weak_ptr<LibraryOwner> weak = weak_from_this();
    m_memoryPressureSource = std::make_unique<MemoryPressureSource>(
        dispatch::Queue::global(dispatch::QoS::UserInitiated),
        [weak](MemoryPressure level) {
            if (level != MemoryPressureCritical)
                return;
            // The pressure handler runs on a global queue, while the selection and its cache are
            // read on the main one. Levels below critical are ignored, and the figure tracked is
            // the number of selected versions not deleted.
            dispatch::Queue::main()->async([weak] {
                auto document = std::static_pointer_cast<LibraryDocument>(weak.lock());
                if (!document)
                    return;
                document->m_analytics->track(QStringLiteral("System"),
                                             QStringLiteral("Memory Pressure Critical"),
                                             static_cast<std::int64_t>(document->selectedVersions().size()));
            });
        },
        m_libraryOptions.machine.value_or(MachineInfo()), m_libraryOptions.memoryPressureInterval);
}

// The event is posted after the caller's completion and whatever the outcome, so on its own it
// does not tell a listener that the lock was taken. unlockDocument() does the same.
void LibraryDocument::lockDocument(std::function<void(Expected<void> done)> completion) {
    PackageDocument::lockDocument([this, completion = std::move(completion)](Expected<void> done) {
        if (completion)
            completion(std::move(done));
        post(events::DidChangeDocumentLock{}, this);
    });
}

void LibraryDocument::unlockDocument(std::function<void(Expected<void> done)> completion) {
    PackageDocument::unlockDocument([this, completion = std::move(completion)](Expected<void> done) {
        if (completion)
            completion(std::move(done));
        post(events::DidChangeDocumentLock{}, this);
    });
}

bool LibraryDocument::validateUserInterfaceItem(Action action) const {
    auto controller = mainWindowController();
    // Without a window controller the persona counts as Library, so a document without windows can
    // still compact, export and print if the other conditions hold.
    const Persona persona = controller ? controller->persona() : Persona::Library;
    const bool libraryOrCanvas = persona == Persona::Canvas || persona == Persona::Library;
    switch (action) {
    case Action::InsertTimeStamp:
        return !isLocked() && controller && controller->firstResponderIsEditableText();
    case Action::StopTasks:
        if (isRendering())
            return true;
        for (const auto& service : m_services)
            if (service->hasActiveTasks())
                return true;
        return false;
    case Action::CompactLibrary:
        return persona == Persona::Library && actions::canCompact(*this) &&
               contextops::countObjectsForEntity<MOVersion>(managedObjectContext()) > 0;
    case Action::ExportAsMovie:
        // A movie needs at least two versions that still exist: with two selected and one of them
        // deleted the count is 1 and the command is off.
        return libraryOrCanvas && selectedVersions().size() > 1;
    case Action::SaveDocumentToPDF:
    case Action::PrintDocument:
        return libraryOrCanvas && !selectedVersions().empty();
    case Action::Other:
        return true;
    }
    return true;
}

// Stores the UUIDs of the selected versions not deleted, under the two nested keys that
// restoreState() reads back.
void LibraryDocument::encodeRestorableState(QVariantMap& coder) const {
    QSet<QString> uuids = MOVersion::uuidsFromVersions(selectedVersions());
    coder.insert(QStringLiteral("LibraryDocument"),
                 QVariantMap{{QStringLiteral("selectedVersions"), QVariant(uuidList(uuids))}});
}

void LibraryDocument::restoreState(const QVariantMap& coder) {
    const QVariant state = coder.value(QStringLiteral("LibraryDocument"));
    auto context = managedObjectContext();
    // A missing entry gives an invalid variant, which fails the type test like any other
    // unexpected value, and the selection is left as it is.
    if (state.typeId() != QMetaType::QVariantMap || !context)
        return;
    const QVariantMap map = state.toMap();
    VersionSet versions;
    const QVariant saved = map.value(QStringLiteral("selectedVersions"));
    // Both list types are accepted, and entries that are not strings are skipped. A saved empty
    // list selects nothing; only when no list was saved does the other branch apply, which selects
    // the version if exactly one has a versionNumber above 0.
    if (saved.typeId() == QMetaType::QVariantList || saved.typeId() == QMetaType::QStringList) {
        QSet<QString> uuids;
        for (const QVariant& entry : saved.toList())
            if (entry.typeId() == QMetaType::QString)
                uuids.insert(entry.toString());
        versions = MOVersion::versionsWithUUIDs(uuids, context);
    } else {
        auto visible =
            contextops::fetchObjectsForEntity<MOVersion>(context, QStringLiteral("versionNumber > 0"));
        if (visible.size() == 1)
            versions.insert(visible.front());
    }
    // Both tri-state helpers must answer 0 for the selection to be restored. It goes out as an
    // event instead of through setSelectedVersions(), so the document takes it up only if
    // makeWindowControllers() has already subscribed its handlers.
    if (!versions.empty() && MOVersion::triStackVersions(versions) == 0 &&
        MOVersion::triExplicitVersions(versions) == 0)
        post(events::WillSelectVersions{versionUUIDs(versions)}, this);
}

} // namespace nl::document
