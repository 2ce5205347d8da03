/*
 * Takes the program from launch to exit. applicationWillFinishLaunching has to run first: it makes
 * the document controller and the hooks through which libraries get their services and windows,
 * and applicationDidFinishLaunching then opens paths or restores windows through that controller.
 * Quitting is a chain: the request steps ask their questions, startTermination queues the work,
 * beginTermination closes the libraries and finishTermination settles the status and ends the
 * loop. The flags m_askingToSave, m_terminating and m_terminated keep a stage from running twice.
 * The application object passes menu commands and termination signals on to the delegate.
 */
#include "app/Application.h"

#include "app/ActivityPopover.h"
#include "app/ApplicationDefaults.h"
#include "app/CatalogsPreferences.h"
#include "app/ConsoleWindow.h"
#include "app/DarkPalette.h"
#include "app/FileManagerShowItems.h"
#include "app/GeneralPreferences.h"
#include "app/LibraryWindowController.h"
#include "app/NewsFeed.h"
#include "app/Panes.h"
#include "app/Preferences.h"
#include "app/QuickLook.h"
#include "app/UserNotifications.h"
#include "app/WelcomeWindow.h"
#include "app/WindowRestoration.h"
#include "astrometry/NLWPlateSolverService.h"
#include "astrometry/remote/NLWRemoteAstrometryService.h"
#include "catalogs/download/CatalogDownloadService.h"
#include "document/ImportService.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "platform/ApplicationInfo.h"
#include "platform/DeveloperLog.h"
#include "platform/Progress.h"
#include "platform/UserDefaults.h"
#include "widgets/SharedViews.h"

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <QDesktopServices>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStyle>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>

namespace nl::app {

namespace {

// The write end of the pipe the signal handler writes to; the read end wakes the main thread.
int g_signalFds[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write are allowed: no Qt, no
// allocation, no locks. One byte is enough to make the other end readable; the real work happens
// in the notifier's slot on the main thread.
void onTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_signalFds[0], &byte, 1);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// ApplicationDelegate

ApplicationDelegate::ApplicationDelegate(Options options, QObject* parent)
    : QObject(parent), m_options(std::move(options)),
      m_registry(m_options.registry ? m_options.registry : &PaneRegistry::shared()),
      m_userPreferences(new Preferences(UserDefaults::standard(), this)) {
    // Read again in finishTermination, which reports whole seconds: 90500 ms of running is sent as
    // 90.
    m_sinceLaunch.start();
}

ApplicationDelegate::~ApplicationDelegate() {
    // The body runs before QObject deletes the children, so these windows go while the controller
    // and the preferences they were built with still exist. The pointers are QPointers: a window
    // already deleted reads as null, and deleting null does nothing.
    delete m_welcome.data();
    delete m_preferences.data();
    delete m_console.data();
}

bool ApplicationDelegate::isAlternateLaunch(Qt::KeyboardModifiers modifiers) {
    // Other modifiers make no difference: Alt+Shift is an alternate launch, Ctrl+Alt is not.
    return (modifiers & Qt::AltModifier) && !(modifiers & Qt::ControlModifier);
}

void ApplicationDelegate::applicationWillFinishLaunching(Qt::KeyboardModifiers modifiers) {
    // Stored before the isAlternateLaunch() call below, which reads this member.
    m_modifiersAtLaunch = modifiers;
    // The environment is never logged: it may hold secrets.
    LibraryWindowController::setAlternateLaunch(isAlternateLaunch());
    // Null until this step. The stop and the appearance code allow for that, but openPaths,
    // newDocument and openDocument use the controller directly and need this step to have run.
    m_documents = new LibraryDocumentController(this);
    m_documents->untitledFolder = m_options.untitledFolder;
    connect(m_documents, &LibraryDocumentController::openFailed, this,
            [this](const QString&, const QString& message) { presentError(message); });
    // Every library window's Quit asks the delegate (the catalog download question).
    m_documents->configureOptions = [this](document::LibraryDocument::Options& options) {
        options.preferences = m_userPreferences->store();
        // Each library solves with plate solvers of its own: their requests, activity items and
        // Stop belong to that library's window.
        options.plateSolverService = NLWPlateSolverService::make();
        options.remotePlateSolverService = std::make_shared<NLWRemoteAstrometryService>();
        // Captured by value in the window factory, together with a QPointer to the delegate,
        // because both are used later, when a document makes its window.
        auto factory = LibraryWindowController::factory(*m_registry, m_userPreferences);
        QPointer<ApplicationDelegate> self(this);
        options.windowControllerFactory = [factory,
                                           self](const std::shared_ptr<document::LibraryDocument>& document) {
            auto controller = factory(document);
            // A controller of another type gets no hook and is returned as it is.
            if (auto* window = dynamic_cast<LibraryWindowController*>(controller.get()))
                window->terminateHook = [self] {
                    // The window keeps this hook. Should the delegate be gone by the time Quit is
                    // chosen, the hook does nothing instead of calling into a deleted object.
                    if (self)
                        self->requestTermination(0);
                };
            return controller;
        };
    };
    // Folders and image files opened or dropped go in through the library's import service.
    m_documents->importFolder = [](const LibraryDocumentController::DocumentPtr& document,
                                   const QString& folder, bool watch, bool recursive) {
        // A null document or one without an import service drops the folder without a message; the
        // image hook below returns an error in that case.
        if (auto service = document ? document->libraryImportService() : nullptr)
            service->importImages({QUrl::fromLocalFile(folder)},
                                  document::ImportService::folderImportOptions(folder, watch, recursive), {});
    };
    m_documents->importImage = [](const LibraryDocumentController::DocumentPtr& document,
                                  const QString& image) -> Expected<void> {
        auto service = document ? document->libraryImportService() : nullptr;
        if (!service)
            return fail(Error::cocoa(Error::featureUnsupported, tr("This library cannot import images.")));
        // The service's own error is passed on unchanged, so the caller can show why this image
        // was refused.
        if (auto imported = service->importSingleImage(QUrl::fromLocalFile(image)); !imported)
            return fail(imported.error());
        return {};
    };
    // Goes into the registry the window factory uses, which may be the one from the options
    // instead of the shared one, and before any library window is opened from it.
    installActivityPane(*m_registry);
    defaults::registerDefaults();
}

void ApplicationDelegate::applicationDidFinishLaunching(const QStringList& paths) {
    auto& store = *UserDefaults::standard();
    defaults::registerExportDefaults(store);
    const QString uuid = defaults::ensureInstallationIdentifier(store);
    const auto& analytics = NLFAnalytics::analytics();
    analytics->setApiKey(m_options.analyticsToken);
    analytics->identify(uuid);

    UserNotifications::shared()->install();
    installFileManagerShowItems();
    connect(UserNotifications::shared(), &UserNotifications::showNewsRequested, this,
            &ApplicationDelegate::showNews);
    // The connection is kept so that beginTermination can cut it before the libraries start to
    // close.
    m_preferencesFollowed =
        connect(m_userPreferences, &Preferences::changed, this, [this](const QStringList& keys) {
            if (Preferences::contains(keys, Preference::Appearance))
                updateAppearance();
            // Every open library's render engine works with the preferences as they are now (a
            // burst of writes, a slider being dragged, comes as one change).
            for (const auto& document : m_documents->documents())
                document->preferencesChanged();
        });
    // Called once by hand, because the connection above reports only later changes.
    updateAppearance();

    // The console collects lines from launch on, shown or not.
    if (!m_console)
        m_console = new ConsoleWindow();
    // The console is made even when windows are off, so it still collects lines; only showing it
    // depends on the option.
    if (m_options.showWindows)
        m_console->showIfWanted();

    m_restoration = new WindowRestoration(
        m_documents,
        m_options.stateFilePath.isEmpty() ? WindowRestoration::defaultFilePath() : m_options.stateFilePath,
        this);
    // Connected before anything is opened below, so windows opened at launch get the appearance
    // too and the welcome window gives way to them.
    connect(m_documents, &LibraryDocumentController::documentsChanged, this, [this] {
        applyAppearanceToWindows();
        // A library window takes the welcome window's place.
        if (m_welcome && !m_documents->documents().empty())
            m_welcome->hide();
    });

    // Paths win over restoration: a start with a file to open does not bring back the windows of
    // the last session.
    if (!paths.isEmpty())
        openPaths(paths);
    else if (store.boolForKey(defaults::quitAlwaysKeepsWindowsKey))
        m_restoration->restoreWindows();

    // May come up while libraries are being restored; once documentsChanged reports an open one,
    // the slot above hides it again.
    if (m_options.showWindows && store.boolForKey(defaults::showWelcomeAtLaunchKey) && paths.isEmpty())
        showWelcome();

    // Waits 20 seconds after launch. The delegate is the timer's context, so nothing is shown if
    // it is destroyed first, and the address is captured by copy.
    if (!m_options.announcementsBaseURL.isEmpty())
        QTimer::singleShot(20000, this,
                           [url = m_options.announcementsBaseURL] { Announcements::showIfNeeded(url); });
    if (!m_options.newsFeedURL.isEmpty()) {
        QUrl feed = m_options.newsFeedURL;
        m_feed =
            new AtomFeedNotifier(feed, 86400, tr("Quillfern News"), tr("Choose “Help ▸ News” to read"), this);
        m_feed->start();
    }
}

void ApplicationDelegate::openPaths(const QStringList& paths) {
    for (const QString& path : paths) {
        // Each path has a callback of its own holding a copy of the path, so one that fails does
        // not keep the others from opening.
        m_documents->openDocument(path, true,
                                  [this, path](Expected<LibraryDocumentController::Opened> opened) {
                                      if (!opened) {
                                          emit openFailed(path, opened.error().localizedDescription());
                                          presentError(opened.error().localizedDescription());
                                          return;
                                      }
                                      // A success may come without a document, and then there is
                                      // nothing to announce.
                                      if (opened->document)
                                          emit documentOpened(opened->document);
                                  });
    }
}

void ApplicationDelegate::presentError(const QString& message) {
    // Logged before the test below, so the message is kept even when no box is shown.
    devlog::error(message);
    if (!m_options.showWindows || qEnvironmentVariableIsSet("NIGHTLOOM_CHECK_START"))
        return;
    auto* box = new QMessageBox(QMessageBox::Warning, QApplication::applicationDisplayName(), message,
                                QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once, without a nested event loop, so the caller goes on while the box is
    // up; the box deletes itself when closed.
    box->open();
}

Appearance ApplicationDelegate::updateAppearance() {
    const auto wanted = appearanceFromInt(m_userPreferences->integer(Preference::Appearance));
    // m_appearance starts as System, so a first call that finds System stored returns here and
    // leaves the platform's palette untouched.
    if (!wanted || *wanted == m_appearance)
        return m_appearance;
    // Must be set before applyAppearanceToWindows, which compares every window with this member.
    m_appearance = *wanted;
    if (m_appearance == Appearance::Dark)
        QApplication::setPalette(darkPalette());
    else
        QApplication::setPalette(QApplication::style()->standardPalette());
    applyAppearanceToWindows();
    return m_appearance;
}

void ApplicationDelegate::applyAppearanceToWindows() {
    if (!m_documents)
        return;
    // Documents without a window controller and windows that already match are skipped, so calling
    // this on each documentsChanged costs little.
    for (const auto& document : m_documents->documents())
        if (auto* controller = m_documents->windowControllerOf(document);
            controller && controller->appearance() != m_appearance)
            controller->applyAppearance(m_appearance);
}

bool ApplicationDelegate::isCatalogDownloadRunning() {
    // No progress object means no download; a cancelled one does not hold up quitting either.
    const auto progress = CatalogDownloadService::sharedService()->progress();
    return progress && !progress->isCancelled();
}

void ApplicationDelegate::requestTermination(int status) {
    // A second Quit while the save questions are open is ignored, so no library is asked about
    // twice.
    if (m_terminating || m_askingToSave)
        return;
    if (!m_documents) {
        requestTerminationAfterSaving(status);
        return;
    }
    // Set before the call, because the answer may arrive before askToSaveAllDocuments returns. Set
    // afterwards, the flag could stay true and block each later Quit.
    m_askingToSave = true;
    QPointer<ApplicationDelegate> self(this);
    m_documents->askToSaveAllDocuments([self, status](bool quit) {
        if (!self)
            return;
        // Cleared for both answers: after Cancel the user must be able to ask to quit again.
        self->m_askingToSave = false;
        if (quit)
            self->requestTerminationAfterSaving(status);
    });
}

void ApplicationDelegate::requestTerminationAfterSaving(int status) {
    // Tested again because a termination signal may have started the stop while the save questions
    // were open.
    if (m_terminating)
        return;
    if (!isCatalogDownloadRunning()) {
        terminate(status);
        return;
    }
    // When set, it takes the place of the message box and answers at once; false leaves the
    // program running.
    if (confirmQuit) {
        if (confirmQuit())
            terminate(status);
        return;
    }
    // The pointer turns null once the box has closed and deleted itself, so a later Quit asks
    // anew. While it is open, a further request only raises it, and the status of the first
    // request stays in force.
    if (m_quitQuestion) {
        m_quitQuestion->raise();
        return;
    }
    // Asked without a loop of its own: the answer arrives as a signal.
    auto* box = new QMessageBox(QMessageBox::Question, QApplication::applicationDisplayName(),
                                tr("Are you sure you want to quit %1?").arg(ApplicationInfo::bundleName()));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setInformativeText(tr("The Gaia DR2 catalog is still being downloaded."));
    box->addButton(tr("Cancel"), QMessageBox::RejectRole);
    QPushButton* quit = box->addButton(tr("Quit"), QMessageBox::AcceptRole);
    connect(box, &QMessageBox::finished, this, [this, box, quit, status] {
        // With buttons added by hand, the result code of finished is not a standard button, so the
        // clicked button is compared. Closing the box any other way keeps the program running.
        if (box->clickedButton() == quit)
            terminate(status);
    });
    m_quitQuestion = box;
    box->open();
}

void ApplicationDelegate::terminate(int status) {
    // This flag sets terminate() apart from applicationWillTerminate: the latter runs after the
    // main loop has returned, so its stop has no loop to end.
    m_exitWhenStopped = true;
    startTermination(status);
}

void ApplicationDelegate::startTermination(int status) {
    if (m_terminating)
        return;
    // Set now, though the work is only queued, so a second request arriving before the event loop
    // runs neither queues another stop nor replaces the status.
    m_terminating = true;
    m_status = status;
    // Never inside the handler that asked: a menu item's key press or mouse release, a button's
    // click. The windows, their menus and their views close from the event loop once that handler
    // has returned, and nothing waits for the libraries in a loop of its own.
    QMetaObject::invokeMethod(
        this, [this] { beginTermination(); }, Qt::QueuedConnection);
}

void ApplicationDelegate::beginTermination() {
    // From here on a changed preference must not reach libraries that are closing.
    disconnect(m_preferencesFollowed);
    // The windows as they are now, kept while the libraries close; then every library saved and
    // closed.
    if (m_restoration)
        m_restoration->writeNowAndStop();
    // Only hidden here; the destructor deletes them. The casts give the three pointers one type
    // for the list, and a window that was never made is null and skipped.
    for (QWidget* window :
         {static_cast<QWidget*>(m_welcome.data()), static_cast<QWidget*>(m_preferences.data()),
          static_cast<QWidget*>(m_console.data())})
        if (window)
            window->hide();
    if (!m_documents) {
        finishTermination();
        return;
    }
    QPointer<ApplicationDelegate> self(this);
    // The callback may come much later, once the libraries have closed, hence the QPointer instead
    // of a plain this.
    m_documents->closeAllDocuments([self] {
        if (self)
            self->finishTermination();
    });
}

void ApplicationDelegate::finishTermination() {
    if (m_terminated)
        return;
    m_terminated = true;
    // Changes lost without asking (a termination signal, the end of the session) never end as
    // a success.
    if (m_documents)
        for (const QString& lost : m_documents->changesLostAtClose()) {
            // Each loss is logged, but only a status of 0 is replaced: 0 ends as 1, while 3 stays
            // 3 however many libraries lost changes.
            devlog::error(devlog::Subsystem::Nightloom, "Application", lost);
            if (m_status == 0)
                m_status = 1;
        }
    NLFAnalytics::analytics()->track(QStringLiteral("Application"), QStringLiteral("Terminate"),
                                     m_sinceLaunch.elapsed() / 1000);
    // Comes after the libraries have closed, so that defaults changed during the closing are in
    // the store by then.
    UserDefaults::standard()->synchronize();
    // Sent before the exit test, because applicationWillTerminate waits for this signal in its own
    // loop.
    emit terminated(m_status);
    if (!m_exitWhenStopped)
        return;
    if (exitEventLoop)
        exitEventLoop(m_status);
    else
        QCoreApplication::exit(m_status);
}

void ApplicationDelegate::applicationWillTerminate() {
    if (m_terminated)
        return;
    // The event loop ended some other way, or never ran: the same ordered stop, in a loop that
    // runs under no handler (the main loop has returned).
    QEventLoop loop;
    // Connected before the stop starts, so the signal cannot be missed. The loop is also the
    // context object, so the connection ends with it and the captured reference never outlives it.
    connect(this, &ApplicationDelegate::terminated, &loop, [&loop] { loop.quit(); });
    // If terminate() was called but the main loop ended before the queued call ran, this changes
    // nothing, and the loop below delivers that pending call. Otherwise a new stop starts with
    // status 0.
    startTermination(m_terminating ? m_status : 0);
    // startTermination only queues its work, so the loop has to run for the libraries to close.
    if (!m_terminated)
        loop.exec();
}

WelcomeWindow* ApplicationDelegate::welcomeWindow() const {
    return m_welcome.data();
}

PreferencesWindow* ApplicationDelegate::preferencesWindow() {
    // Made on first use and then kept. Panes added to the registry after that do not appear in
    // this window.
    if (!m_preferences) {
        m_preferences = new PreferencesWindow(m_userPreferences);
        m_preferences->addPane(new CatalogsPreferencesViewController, tr("Catalogs"));
        m_preferences->addPane(new AccountsPreferencesViewController, tr("Accounts"));
        // An entry without a maker, or whose maker returns null, is left out. The two built-in
        // panes keep their place before these.
        for (const PreferencePane& pane : m_registry->preferencePanes())
            if (pane.make)
                if (QWidget* view = pane.make(m_userPreferences))
                    m_preferences->addPane(view, pane.title);
    }
    return m_preferences.data();
}

void ApplicationDelegate::showWelcome() {
    NLFAnalytics::analytics()->track(QStringLiteral("Help"), QStringLiteral("Show Welcome"));
    if (!m_welcome) {
        m_welcome = new WelcomeWindow(m_documents);
        connect(m_welcome.data(), &WelcomeWindow::quitRequested, this, [this] { requestTermination(0); });
        // Closed over a library window, the program goes on; closed as the last window, with no
        // menu bar left to quit from, the program quits the ordinary way.
        connect(m_welcome.data(), &WelcomeWindow::closed, this, [this] {
            const bool otherWindow =
                (m_preferences && m_preferences->isVisible()) || (m_console && m_console->isVisible());
            // Example: with no library open, closing this window quits the program, but not while
            // the console or the preferences are visible.
            if ((!m_documents || m_documents->documents().empty()) && !otherWindow)
                requestTermination(0);
        });
    }
    // The window is reused between showings, so its contents are brought up to date each time.
    m_welcome->reload();
    showActive(m_welcome);
}

void ApplicationDelegate::showPreferences() {
    NLFAnalytics::analytics()->track(QStringLiteral("Nightloom"), QStringLiteral("Preferences"));
    showActive(preferencesWindow());
}

void ApplicationDelegate::showAccountsPreferences() {
    showPreferences();
    // showPreferences has already made the window, so this returns the same one.
    QTabWidget* tabs = preferencesWindow()->tabs();
    // Found by type, so neither the order of the tabs nor their translated titles matter. If no
    // tab matches, the current one stays in front.
    for (int index = 0; index < tabs->count(); ++index)
        if (qobject_cast<AccountsPreferencesViewController*>(tabs->widget(index)))
            tabs->setCurrentIndex(index);
}

ConsoleWindow* ApplicationDelegate::consoleWindow() const {
    return m_console.data();
}

void ApplicationDelegate::showConsole() {
    NLFAnalytics::analytics()->track(QStringLiteral("Window"), QStringLiteral("Show Console"));
    // Normally made at launch; this covers a command that comes earlier or after the window was
    // deleted.
    if (!m_console)
        m_console = new ConsoleWindow();
    m_console->showConsole();
}

bool ApplicationDelegate::openURL(const QUrl& url) {
    // Both ways answer false when no program could open the page, and the callers turn that into a
    // message.
    return m_options.openURL ? m_options.openURL(url) : QDesktopServices::openUrl(url);
}

void ApplicationDelegate::showNews() {
    NLFAnalytics::analytics()->track(QStringLiteral("Help"), QStringLiteral("Show News"));
    if (!hasNews())
        return;
    // The leading slash makes the path absolute, so it replaces the feed's whole path and keeps
    // scheme and host: a feed at /blog/feed.xml leads to /news/ on the same host.
    const QUrl page = m_options.newsFeedURL.resolved(QUrl(QStringLiteral("/news/")));
    if (!openURL(page))
        presentError(tr("Nightloom cannot show the news: no program to open %1 is set up on this computer.")
                         .arg(page.toDisplayString()));
}

void ApplicationDelegate::showHelp() {
    NLFAnalytics::analytics()->track(QStringLiteral("Help"), QStringLiteral("Show Help"));
    // The bundled help: beside the program in a build, under share/nightloom once installed.
    const QDir program(QCoreApplication::applicationDirPath());
    // The first file that exists wins, so a help folder beside the program takes precedence over
    // the installed one.
    for (const QString& candidate : {program.filePath(QStringLiteral("help/index.html")),
                                     program.filePath(QStringLiteral("../share/nightloom/help/index.html"))})
        if (QFileInfo::exists(candidate)) {
            // cleanPath below makes the path readable for the user: /usr/bin/../share/nightloom
            // becomes /usr/share/nightloom.
            if (!openURL(QUrl::fromLocalFile(candidate)))
                presentError(
                    tr("Nightloom cannot show its help: no program to open web pages is set up on this "
                       "computer. The help is the file %1.")
                        .arg(QDir::cleanPath(candidate)));
            // Returns even when opening failed, so the message about missing pages appears only if
            // neither file exists.
            return;
        }
    presentError(tr("Nightloom cannot show its help: the help pages are not installed."));
}

void ApplicationDelegate::newDocument() {
    m_documents->newDocument({});
}
void ApplicationDelegate::openDocument() {
    m_documents->openDocumentPanel({});
}

// ---------------------------------------------------------------------------------------------
// Application

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
    // Qt builds its standard data locations from the organization and application names. Changing
    // either moves the default folders for the saved window state and the untitled libraries.
    setOrganizationName(QStringLiteral("quillfern"));
    setApplicationName(QStringLiteral("Nightloom"));
    setApplicationDisplayName(QStringLiteral("Nightloom"));
    setApplicationVersion(ApplicationInfo::shortVersion());
    // The desktop uses this name to match the program's windows with its installed desktop entry,
    // so the two must stay the same.
    setDesktopFileName(QStringLiteral("nightloom"));
}

Application::~Application() = default;

void Application::installTerminationSignals() {
    // The descriptors are set once per process; a second call finds them and leaves the handlers
    // as they are.
    if (g_signalFds[0] >= 0)
        return;
    // On failure no handler is installed, so both signals keep their default action and end the
    // process at once. SOCK_CLOEXEC keeps the descriptors out of programs started from here.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalFds) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_signalFds[1], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this, notifier] {
        char byte = 0;
        [[maybe_unused]] const auto got = ::read(g_signalFds[1], &byte, 1);
        // One signal is enough. Later ones still run the handler but wake nothing, so a second
        // Ctrl+C does not cut short the saving of the libraries.
        notifier->setEnabled(false);
        if (m_delegate)
            m_delegate->terminate(0);
        else
            QCoreApplication::exit(0);
    });
    // The handlers go in last, when the descriptors they write to are ready.
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // System calls that the signal interrupts are resumed where possible instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// Like the commands after it, this can be invoked by name through the meta-object, so a caller of
// that kind breaks on a changed name or parameter without a compile error. The sender is not used,
// and without a delegate the command does nothing.
void Application::newDocument(QVariant) {
    if (m_delegate)
        m_delegate->newDocument();
}
void Application::openDocument(QVariant) {
    if (m_delegate)
        m_delegate->openDocument();
}
void Application::showPreferences(QVariant) {
    if (m_delegate)
        m_delegate->showPreferences();
}
void Application::showAccountsPreferences(QVariant) {
    if (m_delegate)
        m_delegate->showAccountsPreferences();
}
void Application::showWelcome(QVariant) {
    if (m_delegate)
        m_delegate->showWelcome();
}
void Application::showNews(QVariant) {
    if (m_delegate)
        m_delegate->showNews();
}
void Application::showHelp(QVariant) {
    if (m_delegate)
        m_delegate->showHelp();
}
void Application::showConsole(QVariant) {
    if (m_delegate)
        m_delegate->showConsole();
}
bool Application::validateAction(const QByteArray& name, QObject*) {
    // Compared as text, so renaming the showNews command means changing it here too. Without a
    // delegate the item is off.
    if (name == "showNews")
        return m_delegate && m_delegate->hasNews();
    return true;
}

void Application::quickLook(QVariant sender) {
    // Null when the variant holds no object.
    QObject* from = sender.value<QObject*>();
    // A sender that is neither a widget nor a view controller, such as a menu's QAction, is
    // replaced by the focused widget. With no focus either, nothing is shown.
    if (!qobject_cast<QWidget*>(from) && !qobject_cast<ViewController*>(from))
        from = QApplication::focusWidget();
    if (from)
        QuickLookPanel::shared()->quickLook(from);
}

} // namespace nl::app
