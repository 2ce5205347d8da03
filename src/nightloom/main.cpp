// The nightloom program: starts the application on the libraries, folders and image files given,
// or hands them to the program already running for this user.
//
// With NIGHTLOOM_CHECK_START set it opens the paths, prints the first library window's title and
// its number of versions, and quits (status 0, or 1 when nothing opened): the start check of
// scripts/run.sh --check. With NIGHTLOOM_SESSION_SCRIPT set it drives itself through a scripted
// session (SessionScript.h): the start–use–quit check of scripts/session-check.sh.

#include "SessionScript.h"
#include "analysis/PixelBufferStatistics.h"
#include "app/Application.h"
#include "app/LibraryWindowController.h"
#include "app/SingleInstance.h"
#include "archive/Install.h"
#include "archive/ui/Install.h"
#include "browser/Install.h"
#include "canvas/Install.h"
#include "export/Install.h"
#include "image/MOChannel.h"
#include "inspectors/Install.h"
#include "model/ContextOperations.h"
#include "model/MOVersion.h"
#include "navigators/Install.h"
#include "platform/Dispatch.h"
#include "platform/Threads.h"
#include "solversheets/Install.h"

#include <cstdio>

#include <QMainWindow>
#include <QTimer>

namespace {

void printLine(FILE* file, const QString& line) {
    std::fputs((line + u'\n').toLocal8Bit().constData(), file);
    std::fflush(file);
}

// Everything of the program but its application object, which outlives what this makes.
int runProgram(nl::app::Application& app) {
    QStringList paths = QCoreApplication::arguments();
    paths.removeFirst();
    const bool check = qEnvironmentVariableIsSet("NIGHTLOOM_CHECK_START");

    // One program per user: a later start hands its paths over and ends.
    nl::app::SingleInstance instance;
    if (!check) {
        if (instance.handOver(paths))
            return 0;
        instance.listen();
    }

    nl::app::ApplicationDelegate::Options options;
    options.analyticsToken = QStringLiteral(NL_ANALYTICS_TOKEN);
    options.newsFeedURL = QUrl(QStringLiteral(NL_NEWS_FEED_URL));
    options.announcementsBaseURL = QUrl(QStringLiteral(NL_ANNOUNCEMENTS_URL));
    options.showWindows = !check;
    // Where the library windows make their panes: each library installs its own before the first
    // window opens, in any order (a stand-in gives way to the real pane).
    nl::app::PaneRegistry registry;
    options.registry = &registry;
    nl::app::ApplicationDelegate delegate(options);
    app.setDelegate(&delegate);
    app.installTerminationSignals();
    delegate.applicationWillFinishLaunching(QGuiApplication::queryKeyboardModifiers());
    // The libraries' panes, before the first window opens.
    nl::browser::installPanes(registry);
    nl::navigators::installPanes(registry);
    nl::solversheets::installSheets(registry);
    nl::canvas::installPanes(registry);
    nl::exporting::installPanes(registry);
    nl::inspectors::installPanes(registry);
    nl::archive_ui::installPanes(registry);
    // The archive's SIMBAD and NED look-ups, for the plate-solver sheet and the archive search.
    nl::archive::installResolvers();

    QObject::connect(&instance, &nl::app::SingleInstance::pathsReceived, &delegate,
                     [&delegate](const QStringList& received) {
                         if (!received.isEmpty()) {
                             delegate.openPaths(received);
                             return;
                         }
                         // Started again without paths: show what is open, or the welcome window.
                         bool shown = false;
                         for (const auto& document : delegate.documentController()->documents())
                             if (auto* window = delegate.documentController()->windowControllerOf(document)) {
                                 window->showWindow();
                                 shown = true;
                             }
                         if (!shown)
                             delegate.showWelcome();
                     });

    bool firstShown = false;
    QObject::connect(&delegate, &nl::app::ApplicationDelegate::documentOpened, &delegate,
                     [&](const std::shared_ptr<nl::document::LibraryDocument>& document) {
                         if (firstShown)
                             return;
                         firstShown = true;
                         // For programs that drive this one; a user's terminal stays quiet.
                         if (qEnvironmentVariableIsSet("NIGHTLOOM_REPORT_START"))
                             qInfo("First window shown");
                         if (!check)
                             return;
                         auto* controller = delegate.documentController()->windowControllerOf(document);
                         const QString title = controller && controller->mainWindow()
                                                   ? controller->mainWindow()->windowTitle()
                                                   : QString();
                         const auto versions = nl::contextops::countObjectsForEntity<nl::MOVersion>(
                             document->managedObjectContext(), nl::MOVersion::versionsPredicate());
                         printLine(stdout, QStringLiteral("Window: %1").arg(title));
                         printLine(stdout, QStringLiteral("Versions: %1").arg(versions));
                         QTimer::singleShot(0, &delegate, [&delegate] { delegate.terminate(0); });
                     });
    if (check) {
        QObject::connect(&delegate, &nl::app::ApplicationDelegate::openFailed, &delegate,
                         [&delegate](const QString& path, const QString& message) {
                             printLine(stderr, QStringLiteral("nightloom: %1: %2").arg(path, message));
                             QTimer::singleShot(0, &delegate, [&delegate] { delegate.terminate(1); });
                         });
        if (paths.isEmpty()) {
            printLine(stderr, QStringLiteral("nightloom: the start check needs a library to open"));
            return 2;
        }
        QTimer::singleShot(120000, &delegate, [&delegate] {
            printLine(stderr, QStringLiteral("nightloom: no window within two minutes"));
            delegate.terminate(1);
        });
    }
    if (const QString script = qEnvironmentVariable("NIGHTLOOM_SESSION_SCRIPT"); !script.isEmpty() && !check)
        if (!nl::app::startSessionScript(script, delegate)) {
            printLine(stderr, QStringLiteral("nightloom: no session script “%1”").arg(script));
            return 2;
        }
    delegate.applicationDidFinishLaunching(paths);
    const int status = QCoreApplication::exec();
    delegate.applicationWillTerminate();
    // A stop after the loop ended (the end of the session) may still have lost changes.
    return status != 0 ? status : delegate.exitStatus();
}

// No thread of ours may outlive the application object: one that still ran would use what the
// end of the process destroys. The threads of ours are those the thread registry recorded (the
// pool, the timers, the services' network and file threads, helpers); threads other libraries
// started (GLib's, Qt's) are theirs to end and not looked at. The start and session checks fail
// when one of ours is left.
int checkNoThreadIsLeft(int status) {
    const QStringList left = nl::threads::leftAtExit();
    if (left.isEmpty())
        return status;
    printLine(stderr, QStringLiteral("nightloom: %1 threads still running at exit: %2")
                          .arg(left.size())
                          .arg(left.join(QStringLiteral(", "))));
    const bool checked =
        qEnvironmentVariableIsSet("NIGHTLOOM_CHECK_START") || qEnvironmentVariableIsSet("NIGHTLOOM_SESSION_SCRIPT");
    return checked && status == 0 ? 3 : status;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::fputs("nightloom: no graphical display (neither DISPLAY nor WAYLAND_DISPLAY is set)\n", stderr);
        return 1;
    }
    // Channels keep their statistics (extremes, whole-number flag, medians) from first use: the
    // canvas panes, the image writers and the transfer-function presets read them.
    nl::MOChannel::setStatisticsClass(nl::PixelBufferStatistics::statisticsClass());
    int status = 0;
    {
        nl::app::Application app(argc, argv);
        status = runProgram(app);
        // The windows, documents and services are gone: end the workers while the application
        // object still exists, so that a block still running finishes before Qt goes.
        nl::dispatch::shutdown();
    }
    return checkNoThreadIsLeft(status);
}
