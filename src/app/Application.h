#pragma once

// The application and its delegate: starting (alternate launch, defaults, the installation
// identifier, analytics, appearance, welcome window, news feed, notifications), opening what the
// command line or another start hands over, and stopping in order: the window state is written,
// every library is saved and closed (its lock goes with it), then the event loop ends.
//
// `Application` is the QApplication; routed menu actions that no window handles reach it
// (newDocument, openDocument, showPreferences, showWelcome, showNews, showHelp) and it passes
// them to its `ApplicationDelegate`. SIGTERM and SIGINT quit the same ordered way.
//
// Main thread only.

#include "app/LibraryDocumentController.h"
#include "app/Panes.h"
#include "app/WindowModes.h"

#include <atomic>
#include <functional>
#include <memory>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>

namespace nl::app {

class WindowRestoration;
class WelcomeWindow;
class PreferencesWindow;
class AtomFeedNotifier;
class ConsoleWindow;

class ApplicationDelegate : public QObject {
    Q_OBJECT
public:
    struct Options {
        QString analyticsToken;    // the build's tracking token; empty sends nothing
        QString stateFilePath;     // empty: AppDataLocation/"Saved State.plist"
        QString untitledFolder;    // empty: AppDataLocation/"Untitled Libraries"
        QUrl newsFeedURL;          // empty: no news feed (Help ▸ News is off)
        QUrl announcementsBaseURL; // empty: no announcements
        bool showWindows = true;   // false in tests: nothing is shown at launch
        // Where the library windows make their panes (the program's libraries install theirs
        // before the first window opens); null: PaneRegistry::shared().
        PaneRegistry* registry = nullptr;
        // Opens a page in the desktop's program for it; false when none is set up. Null:
        // QDesktopServices.
        std::function<bool(const QUrl&)> openURL;
    };

    explicit ApplicationDelegate(Options options, QObject* parent = nullptr);
    ~ApplicationDelegate() override;

    // Option (Alt) held without Control.
    static bool isAlternateLaunch(Qt::KeyboardModifiers modifiers);
    bool isAlternateLaunch() const { return isAlternateLaunch(m_modifiersAtLaunch); }

    // The two launch steps; `paths` are what the command line or the system handed over.
    void applicationWillFinishLaunching(Qt::KeyboardModifiers modifiers);
    void applicationDidFinishLaunching(const QStringList& paths);

    // Opens libraries, folders and images; errors are shown to the user (and logged).
    void openPaths(const QStringList& paths);

    // The "Appearance" default applied; a number that names no appearance changes nothing.
    // Answers the appearance now in effect.
    Appearance updateAppearance();
    Appearance appearance() const { return m_appearance; }

    // Quitting as the user asks for it (Quit, the welcome window's Quit): each library with
    // changes that cannot be saved asks first (Try Again, Close Without Saving, Cancel: Cancel
    // keeps the program running); while the star-catalog download runs it asks too (a window of
    // its own, answered later); then terminate().
    void requestTermination(int status = 0);
    // Asked instead of the question (tests): true = Quit.
    std::function<bool()> confirmQuit;
    // The ordered stop, then the event loop ends with `status`. It starts from a queued call,
    // never inside the handler that asked (a menu's key press, a button's click): the window
    // state is written, the other windows hidden, every library saved and closed (their windows,
    // menus and views deleted from the event loop), and only then does the loop end. A second
    // call while stopping changes nothing. Nothing is asked here (a termination signal, the end
    // of the session): a library whose changes could not be saved is logged and the status
    // becomes 1 when it was 0.
    void terminate(int status = 0);
    // The status the stop ended (or will end) with.
    int exitStatus() const { return m_status; }
    bool isTerminating() const { return m_terminating; }
    // After the event loop has returned: the same ordered stop when terminate() did not run it,
    // waiting for it in a loop of its own. Idempotent.
    void applicationWillTerminate();
    // Ends the event loop once stopped (tests: QCoreApplication::exit when null).
    std::function<void(int status)> exitEventLoop;

    LibraryDocumentController* documentController() const { return m_documents; }
    // The user's preferences: handed to every library window's panes; their store is handed to
    // every library document.
    Preferences* preferences() const { return m_userPreferences; }
    WindowRestoration* restoration() const { return m_restoration; }
    WelcomeWindow* welcomeWindow() const;
    PreferencesWindow* preferencesWindow();
    // The console window, made at launch (null before).
    ConsoleWindow* consoleWindow() const;
    AtomFeedNotifier* feedNotifier() const { return m_feed; }

    // ---- Commands ----
    void showWelcome();
    void showPreferences();
    // The preferences with the Accounts pane in front (where the blind solver's key is kept).
    void showAccountsPreferences();
    void showConsole();
    // News opens the feed's page; both say so in a message when the desktop has no program to
    // open the page with (or the help pages are not installed).
    void showNews();
    bool hasNews() const { return !m_options.newsFeedURL.isEmpty(); }
    void showHelp();
    void newDocument();
    void openDocument();

signals:
    // A document opened from a path handed over (the start check prints it).
    void documentOpened(const std::shared_ptr<document::LibraryDocument>& document);
    void openFailed(const QString& path, const QString& message);
    // The ordered stop has finished (every library closed); the loop ends next.
    void terminated(int status);

private:
    static bool isCatalogDownloadRunning();
    void startTermination(int status);
    void requestTerminationAfterSaving(int status);
    void beginTermination();
    void finishTermination();
    void presentError(const QString& message);
    bool openURL(const QUrl& url);
    void applyAppearanceToWindows();

    Options m_options;
    PaneRegistry* m_registry;
    Qt::KeyboardModifiers m_modifiersAtLaunch;
    LibraryDocumentController* m_documents = nullptr;
    WindowRestoration* m_restoration = nullptr;
    QPointer<WelcomeWindow> m_welcome;
    QPointer<PreferencesWindow> m_preferences;
    QPointer<ConsoleWindow> m_console;
    AtomFeedNotifier* m_feed = nullptr;
    Preferences* m_userPreferences;                 // over the standard store, owned here
    QMetaObject::Connection m_preferencesFollowed; // from launch until the stop begins
    Appearance m_appearance = Appearance::System;
    bool m_terminating = false;
    bool m_terminated = false;
    bool m_askingToSave = false;
    bool m_exitWhenStopped = false;
    int m_status = 0;
    QPointer<QMessageBox> m_quitQuestion;
    QElapsedTimer m_sinceLaunch;
};

class Application : public QApplication {
    Q_OBJECT
public:
    Application(int& argc, char** argv);
    ~Application() override;

    void setDelegate(ApplicationDelegate* delegate) { m_delegate = delegate; }
    ApplicationDelegate* delegate() const { return m_delegate; }
    // SIGTERM and SIGINT end the program through the delegate's ordered stop.
    void installTerminationSignals();

    Q_INVOKABLE void newDocument(QVariant sender);
    Q_INVOKABLE void openDocument(QVariant sender);
    Q_INVOKABLE void showPreferences(QVariant sender);
    Q_INVOKABLE void showAccountsPreferences(QVariant sender);
    Q_INVOKABLE void showWelcome(QVariant sender);
    Q_INVOKABLE void showNews(QVariant sender);
    Q_INVOKABLE void showHelp(QVariant sender);
    Q_INVOKABLE void showConsole(QVariant sender);
    // Quick Look from the sender (a widget), else from the focused widget.
    Q_INVOKABLE void quickLook(QVariant sender);
    // The menu items of the commands above: News only with a feed; the others always.
    Q_INVOKABLE bool validateAction(const QByteArray& name, QObject* item);

private:
    QPointer<ApplicationDelegate> m_delegate;
};

} // namespace nl::app
