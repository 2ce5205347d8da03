/*
 * Drives the running program through one of three scripted sessions and reports its progress on
 * stdout. startSessionScript picks a script by name; the script function builds its whole list of
 * steps at once, and a Runner then works through it from a timer. Each step acts on the
 * application and is then polled until the effect shows, so a step relies on the state left by
 * those before it and the order of the lists matters. The lambdas run long after the list is
 * built, so they look up documents, windows and most widgets afresh and carry identifiers rather
 * than model objects between steps.
 */
#include "SessionScript.h"

#include "app/Application.h"
#include "app/ConsoleWindow.h"
#include "app/GeneralPreferences.h"
#include "app/LibraryDocumentController.h"
#include "app/LibraryWindowController.h"
#include "app/LibraryWindowMenus.h"
#include "app/Panes.h"
#include "app/WelcomeWindow.h"
#include "attributes/AttributesDataSource.h"
#include "attributes/AttributesViewController.h"
#include "browser/BrowserController.h"
#include "browser/ImageBrowserController.h"
#include "canvas/CanvasView.h"
#include "document/ImportService.h"
#include "inspectors/InspectorsViewController.h"
#include "inspectors/MeasureInspectorViewController.h"
#include "model/ContextOperations.h"
#include "model/MOFolder.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "model/MOVersion.h"
#include "solversheets/PlateSolverWindowController.h"
#include "widgets/NLAPopover.h"
#include "widgets/NLASearchField.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

namespace nl::app {

namespace {

using namespace std::chrono_literals;

// Writes one line for whatever reads the program's output. The flush matters because stdout is
// block-buffered when it goes to a pipe: a reader waiting for a line would otherwise get it late,
// and the forced exit in Runner::poll could lose it.
void say(const QString& line) {
    std::fputs(QStringLiteral("session: %1\n").arg(line).toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
}

// One unit of a script, filled by position in the lists below, so the order of the fields counts.
// Either function may be empty: without an action the step only waits, and without a check it
// passes on the poll after its action. The deadline runs from just before the action starts, so
// time spent inside the action counts too.
struct Step {
    QString name;
    std::function<void()> action; // run once, from the event loop
    std::function<bool()> done;   // polled until true
    std::chrono::milliseconds deadline = 60s;
};

// Runs the steps in order from a polling timer: every action runs from the event loop itself,
// never inside another handler, as a user's input would.
class Runner : public QObject {
public:
    // The delegate becomes the QObject parent and so owns the runner; the lambdas in the steps,
    // which hold a reference to the delegate, are destroyed along with it. No step runs here: the
    // first poll comes from the event loop, 25 ms later at the earliest.
    Runner(ApplicationDelegate& delegate, std::vector<Step> steps)
        : QObject(&delegate), m_delegate(delegate), m_steps(std::move(steps)) {
        connect(&m_timer, &QTimer::timeout, this, [this] { poll(); });
        m_timer.start(25);
    }

private:
    void poll() {
        // Past the last step the polling ends and the program simply keeps running. The three
        // scripts here do not get this far, as each closes with a check that is never true.
        if (m_next >= m_steps.size()) {
            m_timer.stop();
            return;
        }
        Step& step = m_steps[m_next];
        // The action gets a poll to itself and the check starts with the next one, so the event
        // loop has a turn in between to deliver whatever the action queued. A step therefore takes
        // at least two polls, about 50 ms.
        if (!m_started) {
            // Set before the action is called, so that the state already says "started" should
            // poll be entered again while the action is still on the stack; the action must run
            // only once.
            m_started = true;
            m_clock.start();
            if (step.action)
                step.action();
            return;
        }
        // The check is asked before the clock, so a step whose effect arrives late still passes if
        // it is there at the poll that would have timed out. Some checks print a line of their own
        // just before returning true; that happens once, since a true result ends the step.
        if (step.done && !step.done()) {
            if (m_clock.elapsed() > step.deadline.count()) {
                say(QStringLiteral("timed out: %1").arg(step.name));
                // Stopped first, so that no further step or second timeout is handled while the
                // program is shutting down.
                m_timer.stop();
                m_delegate.terminate(3);
                // The ordered stop may itself be what hangs: a bound on that too.
                QTimer::singleShot(60s, [] { std::_Exit(3); });
            }
            return;
        }
        // The name is printed on completion, not at the start: the last name in the output is the
        // last step that passed.
        say(step.name);
        ++m_next;
        m_started = false;
    }

    ApplicationDelegate& m_delegate;
    // Not changed after construction, which keeps the reference poll takes into it valid while an
    // action runs.
    std::vector<Step> m_steps;
    size_t m_next = 0;
    // Whether the action of the step at m_next has been run; reset each time m_next moves on.
    bool m_started = false;
    QElapsedTimer m_clock;
    QTimer m_timer;
};

// Returns null past the end of the list, so a step can poll for a document that has not been
// opened yet. Index 0 is the library most steps work on; the import check waits for index 1.
LibraryDocumentController::DocumentPtr documentAt(ApplicationDelegate& delegate, size_t index) {
    const auto& documents = delegate.documentController()->documents();
    return index < documents.size() ? documents[index] : nullptr;
}

QMainWindow* firstWindow(ApplicationDelegate& delegate) {
    auto* controller = delegate.documentController()->windowControllerOf(documentAt(delegate, 0));
    return controller ? controller->mainWindow() : nullptr;
}

// Searches by object name, not by the title shown, so the interface language makes no difference.
// Null for a missing window or an unknown name.
QMenu* menuNamed(QMainWindow* window, const QString& name) {
    return window ? window->menuBar()->findChild<QMenu*>(name) : nullptr;
}

// Matches the name stored as a property on the action, which stays the same when the item's text
// is translated or changes with state. Only the menu's direct entries are looked at, not those of
// its submenus.
QAction* itemNamed(QMenu* menu, const QByteArray& name) {
    if (menu)
        for (QAction* action : menu->actions())
            if (action->property(WindowController::ActionNameProperty).toByteArray() == name)
                return action;
    return nullptr;
}

// Accepts null, so lookups that may fail can be passed straight in. A widget counts as visible
// only when its ancestors are shown as well.
bool isShown(QWidget* widget) {
    return widget && widget->isVisible();
}

// A menu item chosen as the user does: the menu opens from the menu bar, then Return is pressed
// with the item active, so that the item's action runs inside the menu's own key handler.
void chooseFromMenu(std::vector<Step>& steps, ApplicationDelegate& delegate, const QString& menu,
                    const QByteArray& item, const QString& name) {
    // Opening and choosing are two steps because the menu has to be up, seen by the check, before
    // a key can be sent to it. The window is activated first, as the menu bar belongs to it.
    steps.push_back({QStringLiteral("%1 menu open").arg(menu),
                     [&delegate, menu] {
                         QMainWindow* window = firstWindow(delegate);
                         if (QMenu* shown = menuNamed(window, menu)) {
                             window->activateWindow();
                             window->menuBar()->setActiveAction(shown->menuAction());
                         }
                     },
                     [&delegate, menu] { return isShown(menuNamed(firstWindow(delegate), menu)); }});
    // This step has no check and passes on the next poll even if the item was not found. What
    // proves the choice is the step the caller adds after it, which waits for the item's effect
    // and times out if there was none.
    steps.push_back({name,
                     [&delegate, menu, item] {
                         QMenu* shown = menuNamed(firstWindow(delegate), menu);
                         QAction* action = itemNamed(shown, item);
                         if (!shown || !action)
                             return;
                         say(QStringLiteral("choosing %1 ▸ %2").arg(menu, action->text()));
                         // Return triggers the active item, so it has to be set before the key
                         // press is sent.
                         shown->setActiveAction(action);
                         QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
                         QApplication::sendEvent(shown, &press);
                         QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
                         // The press normally closes the menu, and a closed menu gets no release;
                         // the release is sent only when the menu stayed open.
                         if (shown->isVisible())
                             QApplication::sendEvent(shown, &release);
                     },
                     {}});
}

// A light without a plate solution (one of the object named when there is one) solved through
// Image ▸ Match with a position hint typed into the sheet; then its solution stored and the
// overlay's coordinate grid drawn on the canvas.
void plateSolveSteps(std::vector<Step>& steps, ApplicationDelegate& delegate,
                     std::function<QToolButton*(int)> personaSegment,
                     std::function<QWidget*()> canvasViewport) {
    // Both variables are read while the list is built and independently of each other: setting
    // another object without a hint keeps the default hint, which is the position of the default
    // object.
    const QString object = qEnvironmentVariable("NIGHTLOOM_SESSION_SOLVE_OBJECT", QStringLiteral("M 42"));
    const QString hint =
        qEnvironmentVariable("NIGHTLOOM_SESSION_SOLVE_HINT", QStringLiteral("05 35 17 -05 23 24"));
    // Holds the UUID of the version picked by the first step. The lambdas below copy the shared
    // pointer, so they all see the same string after this function has returned; it is empty until
    // a version has been picked.
    auto chosen = std::make_shared<QString>();
    auto windowOf = [&delegate] {
        return delegate.documentController()->windowControllerOf(documentAt(delegate, 0));
    };
    // Fetches the picked version again by UUID on each call, so no step keeps a model object
    // alive. Null until a version has been picked.
    auto solving = [chosen, &delegate]() -> std::shared_ptr<MOVersion> {
        const auto document = documentAt(delegate, 0);
        return document && !chosen->isEmpty()
                   ? MOVersion::versionWithUUID(*chosen, document->managedObjectContext())
                   : nullptr;
    };
    // Finds the sheet among the window's children, but only while it is visible. A closed sheet
    // that still exists thus counts as gone, which is what the step after Match All waits for.
    auto sheet = [windowOf]() -> solversheets::PlateSolverWindowController* {
        LibraryWindowController* controller = windowOf();
        auto* found = controller && controller->mainWindow()
                          ? controller->mainWindow()->findChild<solversheets::PlateSolverWindowController*>()
                          : nullptr;
        return found && found->isVisible() ? found : nullptr;
    };
    steps.push_back(
        {QStringLiteral("unsolved light selected"),
         [&delegate, windowOf, chosen, object] {
             const auto document = documentAt(delegate, 0);
             auto* controller = windowOf();
             auto* browser =
                 controller ? qobject_cast<browser::BrowserController*>(controller->browserViewController())
                            : nullptr;
             if (!document || !browser)
                 return;
             std::shared_ptr<MOVersion> pick;
             // A light of its own (not a stack's version), the object's first.
             for (const auto& version : browser->shownVersions()) {
                 // Solved versions are passed over because the later check takes isMatch turning
                 // true as proof that the solver did its work. In a library where every light is
                 // solved nothing is picked, and this step times out.
                 if (version->imageType() != QStringLiteral("Light") || version->isMatch() ||
                     !version->isEditableVersion() || std::dynamic_pointer_cast<MOStackVersion>(version))
                     continue;
                 // The first candidate is kept until one of the wanted object turns up, and that
                 // one is not replaced. With objects M 31, M 42, M 42 and M 42 wanted, the pick
                 // goes from the first to the second and stays there; with no M 42 at all it
                 // remains the M 31.
                 if (!pick || (version->objectName() == object && pick->objectName() != object))
                     pick = version;
             }
             if (!pick)
                 return;
             *chosen = pick->uuid();
             say(QStringLiteral("solving “%1” (%2)").arg(pick->name(), pick->objectName()));
             // Posted with the window controller as sender. The selection is not assumed to have
             // taken effect on return: the check waits until the document reports the picked
             // version as focused.
             document->post(document::events::WillSelectVersions{document::versionUUIDs(VersionSet{pick})}, controller);
         },
         [&delegate, solving] {
             const auto document = documentAt(delegate, 0);
             const auto version = solving();
             // Compares pointers, so it counts on the lookup by UUID giving the same instance the
             // document holds. The version must be non-null, or a failed pick would equal an empty
             // focus and pass.
             return document && version && document->focusedVersion() == version;
         }});
    chooseFromMenu(steps, delegate, QStringLiteral("Image"), "wcsMatch", QStringLiteral("Match chosen"));
    steps.push_back({QStringLiteral("plate-solver sheet shown"), {}, [sheet] { return sheet() != nullptr; }});
    steps.push_back({QStringLiteral("position hint entered"),
                     [sheet, hint] {
                         solversheets::PlateSolverWindowController* shown = sheet();
                         if (!shown)
                             return;
                         shown->searchField()->setFocus();
                         // Setting the text alone does not submit it; the Return press and release
                         // sent to the field below stand for the user confirming the hint.
                         shown->searchField()->setText(hint);
                         for (const auto type : {QEvent::KeyPress, QEvent::KeyRelease}) {
                             QKeyEvent key(type, Qt::Key_Return, Qt::NoModifier);
                             QApplication::sendEvent(shown->searchField(), &key);
                         }
                     },
                     [sheet] {
                         solversheets::PlateSolverWindowController* shown = sheet();
                         // All three conditions are needed: before the parse has begun isParsing
                         // can be false as well, so there must also be a hint as its result, and a
                         // click on a disabled button does nothing.
                         return shown && !shown->isParsing() && !shown->hints().empty() &&
                                shown->matchAllButton()->isEnabled();
                     }});
    // Passes once the sheet is gone. That is meaningful only because the step before it has just
    // found the sheet, as a sheet that was never there would look the same.
    steps.push_back({QStringLiteral("Match All clicked"),
                     [sheet] {
                         if (solversheets::PlateSolverWindowController* shown = sheet())
                             shown->matchAllButton()->click();
                     },
                     [sheet] { return sheet() == nullptr; }});
    // Separate from the click, because the sheet closes without saying whether a solution was
    // found. The solve gets four minutes here instead of the default one.
    steps.push_back({QStringLiteral("solution stored"),
                     {},
                     [solving] {
                         const auto version = solving();
                         if (!version || !version->isMatch())
                             return false;
                         say(QStringLiteral("“%1” solved: centre %2, %3")
                                 .arg(version->name())
                                 .arg(version->rightAscension(), 0, 'f', 4)
                                 .arg(version->declination(), 0, 'f', 4));
                         return true;
                     },
                     240s});
    steps.push_back({QStringLiteral("solved light on the canvas"),
                     [personaSegment] {
                         if (QToolButton* canvas = personaSegment(0))
                             canvas->click();
                     },
                     [windowOf, solving, canvasViewport] {
                         LibraryWindowController* controller = windowOf();
                         CanvasPane* canvas = controller ? controller->canvasViewController() : nullptr;
                         // Checks for the solved version itself: the canvas already showed another
                         // version earlier in the library script, and that one must not pass for
                         // it.
                         return canvas && canvas->version() == solving() && canvas->stfHasInput() &&
                                isShown(canvasViewport());
                     }});
    auto canvasPane = [windowOf]() -> CanvasPane* {
        LibraryWindowController* controller = windowOf();
        return controller ? controller->canvasViewController() : nullptr;
    };
    // The switches take effect when the canvas next builds its overlay, so the check polls for
    // paths to draw and not for the switches being on.
    steps.push_back(
        {QStringLiteral("overlay grid drawn"),
         [canvasPane] {
             // As the overlay popover's switches do.
             if (CanvasPane* canvas = canvasPane()) {
                 canvas->setShowWCSOverlay(true);
                 canvas->setShowGrid(true);
             }
         },
         [canvasPane] {
             CanvasPane* canvas = canvasPane();
             const auto* view =
                 canvas && canvas->view() ? canvas->view()->findChild<canvas::CanvasView*>() : nullptr;
             if (!view || view->bezierPaths().empty())
                 return false;
             say(QStringLiteral("the overlay draws %1 grid lines").arg(view->bezierPaths().size()));
             return true;
         }});
    // Leaves the window in the Library persona, as it was when these steps began.
    steps.push_back({QStringLiteral("Library persona chosen again"),
                     [personaSegment] {
                         if (QToolButton* library = personaSegment(1))
                             library->click();
                     },
                     [windowOf] {
                         LibraryWindowController* controller = windowOf();
                         return controller && controller->persona() == Persona::Library;
                     }});
}

// Builds the full tour: browsing, marking a star, plate solving, Preferences, Console, Activity,
// an import and Quit. Most of the work here only fills the list, but the Preferences window is
// already read while building.
std::vector<Step> libraryScript(ApplicationDelegate& delegate) {
    std::vector<Step> steps;
    steps.push_back(
        {QStringLiteral("library window shown"), {}, [&delegate] { return isShown(firstWindow(delegate)); }});

    // A navigator selection as the library navigator posts it; the browser follows it.
    auto browserOf = [&delegate]() -> browser::BrowserController* {
        auto* controller = delegate.documentController()->windowControllerOf(documentAt(delegate, 0));
        return controller ? qobject_cast<browser::BrowserController*>(controller->browserViewController())
                          : nullptr;
    };
    // A subtype above zero selects the first folder of that subtype, and zero passes a null
    // folder, which stands for All Images. When no folder of the subtype exists the folder is null
    // too; the check for Favorites then refuses the result and the step times out.
    auto selectFolder = [&delegate](int subtype) {
        const auto document = documentAt(delegate, 0);
        auto* controller = delegate.documentController()->windowControllerOf(document);
        if (!document || !controller)
            return;
        std::shared_ptr<MOFolder> folder;
        if (subtype > 0) {
            auto found = contextops::fetchObjectsForEntity<MOFolder>(
                document->managedObjectContext(), QStringLiteral("%K == %@"),
                {MOFolder::Key::folderSubtype.name(), qint64(subtype)});
            folder = found.empty() ? nullptr : found.front();
        }
        controller->setNavigatorType(NavigatorType::Library);
        controller->selectFolder(folder, controller);
    };
    // Builds the check for both selections. It waits for a pending reload to end and for the
    // browser's folder to agree with the request: null for All Images, non-null for Favorites.
    // Without the reload test the versions of the previous selection could be counted.
    auto shows = [&delegate, browserOf](bool allImages) {
        browser::BrowserController* shown = browserOf();
        if (!shown || shown->reloadPending() || (shown->folder() == nullptr) != allImages)
            return false;
        const auto document = documentAt(delegate, 0);
        // The members of a stack with a stack version show through that version.
        std::size_t displayable = 0;
        for (const auto& version : contextops::fetchObjectsForEntity<MOVersion>(
                 document->managedObjectContext(), MOVersion::versionsPredicate())) {
            const auto stack = version->stack();
            // Adds 1 or 0 per version: inside an explicit stack only a version without a master
            // counts. Three versions outside stacks plus a stack with two mastered members and one
            // version without a master give 3 + 1 = 4, so All Images must show four.
            displayable += !stack || stack->isImplicit() || !version->master();
        }
        const std::size_t count = shown->shownVersions().size();
        // Only All Images has a known total to meet. For Favorites any number is accepted, none
        // included.
        if (allImages && count != displayable)
            return false;
        say(QStringLiteral("browser shows %1 of %2 versions in %3 (“%4”)")
                .arg(count)
                .arg(displayable)
                .arg(allImages ? QStringLiteral("All Images") : QStringLiteral("Favorites"),
                     shown->selectionLabel()->text()));
        return true;
    };
    steps.push_back({QStringLiteral("Favorites selected"), [selectFolder] { selectFolder(1); },
                     [shows] { return shows(false); }});
    // Has to come after Favorites: the thumbnail, star and plate-solving steps take their versions
    // from whatever the browser shows, and a favorites list may be empty.
    steps.push_back({QStringLiteral("All Images selected"), [selectFolder] { selectFolder(0); },
                     [shows] { return shows(true); }});
    // Every cell on screen shows its thumbnail, rendered in the background where the library had
    // none, without a click.
    steps.push_back({QStringLiteral("grid thumbnails drawn"),
                     {},
                     [browserOf] {
                         browser::BrowserController* shown = browserOf();
                         browser::ImageBrowserController* grid =
                             shown ? shown->imageBrowserController() : nullptr;
                         if (!grid || !grid->isShown())
                             return false;
                         const auto [ready, visible] = grid->thumbnailsOnScreen();
                         // An empty grid would have 0 of 0 thumbnails ready and look finished, so
                         // at least one visible cell is required. With 11 of 12 ready the step
                         // goes on waiting.
                         if (visible == 0 || ready < visible)
                             return false;
                         say(QStringLiteral("the grid shows %1 thumbnails").arg(ready));
                         return true;
                     },
                     180s});

    // A star marked on the canvas: the first version selected, the Canvas persona chosen on the
    // toolbar, and a click on the brightest spot of the frame shown.
    auto windowOf = [&delegate] {
        return delegate.documentController()->windowControllerOf(documentAt(delegate, 0));
    };
    // Finds a segment of the toolbar's persona switch by object name. The steps use segment 0 for
    // the Canvas persona and segment 1 for Library. Null while the window or its toolbar is
    // missing.
    auto personaSegment = [windowOf](int segment) -> QToolButton* {
        LibraryWindowController* controller = windowOf();
        return controller && controller->menus()->toolbar()
                   ? controller->menus()->toolbar()->findChild<QToolButton*>(
                         QStringLiteral("personaControlSegment%1").arg(segment))
                   : nullptr;
    };
    // Returns the scroll area's viewport and not the area itself, since the viewport is the widget
    // that receives the mouse events and whose own coordinates the click uses.
    auto canvasViewport = [windowOf]() -> QWidget* {
        LibraryWindowController* controller = windowOf();
        CanvasPane* canvas = controller ? controller->canvasViewController() : nullptr;
        auto* area = canvas && canvas->view() ? canvas->view()->findChild<QAbstractScrollArea*>() : nullptr;
        return area ? area->viewport() : nullptr;
    };
    steps.push_back({QStringLiteral("first version selected"),
                     [&delegate, windowOf, browserOf] {
                         browser::BrowserController* shown = browserOf();
                         const auto document = documentAt(delegate, 0);
                         if (shown && document && !shown->shownVersions().empty())
                             document->post(document::events::WillSelectVersions{document::versionUUIDs(
                                                VersionSet{shown->shownVersions().front()})},
                                            windowOf());
                     },
                     [&delegate, personaSegment] {
                         const auto document = documentAt(delegate, 0);
                         QToolButton* canvas = personaSegment(0);
                         // Waits for the button as well as the focus: the next step clicks this
                         // segment, and clicking a disabled button has no effect.
                         return document && document->focusedVersion() && canvas && canvas->isEnabled();
                     }});
    steps.push_back({QStringLiteral("Canvas persona chosen"),
                     [personaSegment] {
                         if (QToolButton* canvas = personaSegment(0))
                             canvas->click();
                     },
                     [windowOf, canvasViewport] {
                         LibraryWindowController* controller = windowOf();
                         CanvasPane* canvas = controller ? controller->canvasViewController() : nullptr;
                         // The star step reads the pixels of this viewport, so it is not enough
                         // that the persona has changed: the canvas must have a version and its
                         // input, and be visible.
                         return canvas && canvas->version() && canvas->stfHasInput() &&
                                isShown(canvasViewport());
                     }});
    // Crosses are marked with the measuring tools: the Measure inspector chosen as its button does.
    steps.push_back(
        {QStringLiteral("Measure inspector shown"),
         [windowOf] {
             LibraryWindowController* controller = windowOf();
             if (ViewController* inspectors = controller ? controller->inspectorsViewController() : nullptr)
                 QMetaObject::invokeMethod(inspectors, "showInspector",
                                           Q_ARG(QVariant, QVariant(app::inspector_tags::Measure)));
         },
         [windowOf] {
             LibraryWindowController* controller = windowOf();
             // The current inspectors are a set of bits, so the Measure bit is masked out rather
             // than compared for equality. The call above takes a tag, which is a different
             // constant.
             return controller && (controller->inspectorType() & app::inspector_bits::Measure) != 0;
         }});
    // Crosses stay only while a marker tool is chosen: the photometry section's tool button.
    auto measureInspector = [windowOf]() -> inspectors::MeasureInspectorViewController* {
        LibraryWindowController* controller = windowOf();
        auto* column =
            controller
                ? qobject_cast<inspectors::InspectorsViewController*>(controller->inspectorsViewController())
                : nullptr;
        return column ? qobject_cast<inspectors::MeasureInspectorViewController*>(
                            column->viewControllerWithTag(app::inspector_tags::Measure))
                      : nullptr;
    };
    // Goes through the sections of the Measure inspector for the one whose tool is photometry. The
    // check reads the tool from the inspector, not from the button, so the click must have reached
    // it.
    steps.push_back({QStringLiteral("photometry tool chosen"),
                     [measureInspector] {
                         auto* measure = measureInspector();
                         if (!measure)
                             return;
                         for (AttributesViewController* section : measure->sections()) {
                             const auto* source = section->dataSource();
                             QToolButton* button = section->toolButton();
                             // A tool that is already chosen is left alone, because a second click
                             // on a checked button could switch it off.
                             if (source && source->tool() == AttributesDataSource::PhotometryTool && button &&
                                 !button->isChecked())
                                 button->click();
                         }
                     },
                     [measureInspector] {
                         auto* measure = measureInspector();
                         return measure && measure->tool() == AttributesDataSource::PhotometryTool;
                     }});
    steps.push_back(
        {QStringLiteral("star marked"),
         [canvasViewport] {
             QWidget* viewport = canvasViewport();
             if (!viewport)
                 return;
             // The brightest spot away from the edges, as the eye finds a star.
             const QImage shot = viewport->grab().toImage();
             // The grabbed image is in device pixels while mouse events use logical ones. An
             // 800-wide viewport that grabs as 1600 pixels gives a scale of 2. The fallback of 1
             // avoids a division by zero width.
             const double scale = viewport->width() > 0 ? double(shot.width()) / viewport->width() : 1.0;
             QPoint best;
             int brightest = -1;
             // Starting from -1 lets even a black pixel win, so any scanned frame yields a spot;
             // among equally bright pixels the first in row order stays. The margin of 20 is in
             // image pixels. An image of 40 pixels or less either way is not scanned at all, and
             // the line printed below then shows gray -1.
             for (int y = 20; y < shot.height() - 20; ++y)
                 for (int x = 20; x < shot.width() - 20; ++x)
                     if (const int gray = qGray(shot.pixel(x, y)); gray > brightest) {
                         brightest = gray;
                         best = QPoint(x, y);
                     }
             // Back to logical coordinates, plus half a pixel. At scale 2 the image pixel (401,
             // 300) becomes (201, 150.5).
             const QPointF at(best.x() / scale + 0.5, best.y() / scale + 0.5);
             say(QStringLiteral("clicking the canvas at (%1, %2), gray %3")
                     .arg(at.x())
                     .arg(at.y())
                     .arg(brightest));
             // The release names the left button as its cause but reports no button as held, which
             // is how Qt describes the state after the last button has gone up.
             for (const auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
                 QMouseEvent event(type, at, viewport->mapToGlobal(at), Qt::LeftButton,
                                   type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                                   Qt::NoModifier);
                 QApplication::sendEvent(viewport, &event);
             }
         },
         [windowOf] {
             LibraryWindowController* controller = windowOf();
             CanvasPane* canvas = controller ? controller->canvasViewController() : nullptr;
             return canvas && canvas->hasCrosses();
         }});
    // The plate-solving steps that follow pick their light from the browser, so the window goes
    // back to the Library persona first.
    steps.push_back({QStringLiteral("Library persona chosen"),
                     [personaSegment] {
                         if (QToolButton* library = personaSegment(1))
                             library->click();
                     },
                     [windowOf] {
                         LibraryWindowController* controller = windowOf();
                         return controller && controller->persona() == Persona::Library;
                     }});

    plateSolveSteps(steps, delegate, personaSegment, canvasViewport);

    chooseFromMenu(steps, delegate, QStringLiteral("Edit"), "showPreferences",
                   QStringLiteral("Preferences chosen"));
    steps.push_back({QStringLiteral("Preferences shown"), {}, [&delegate] {
                         return isShown(delegate.preferencesWindow());
                     }});
    // Runs while the list is being built, before any step: the Preferences window and its tabs
    // must already exist at this point, and a pane added later gets no step.
    const int panes = delegate.preferencesWindow()->tabs()->count();
    for (int index = 0; index < panes; ++index) {
        QTabWidget* tabs = delegate.preferencesWindow()->tabs();
        steps.push_back(
            {QStringLiteral("Preferences pane “%1” shown").arg(tabs->tabText(index)),
             [tabs, index] { tabs->setCurrentIndex(index); },
             [tabs, index] { return tabs->currentIndex() == index && isShown(tabs->widget(index)); }});
    }
    steps.push_back({QStringLiteral("Preferences closed"),
                     [&delegate] { delegate.preferencesWindow()->close(); },
                     [&delegate] { return !isShown(delegate.preferencesWindow()); }});

    chooseFromMenu(steps, delegate, QStringLiteral("Window"), "showConsole",
                   QStringLiteral("Console chosen"));
    steps.push_back(
        {QStringLiteral("Console shown"), {}, [&delegate] { return isShown(delegate.consoleWindow()); }});

    chooseFromMenu(steps, delegate, QStringLiteral("View"), "showActivityPopover",
                   QStringLiteral("Activity chosen"));
    // Looks the popover up again on each call, through the window of the first document.
    auto activity = [&delegate]() -> DetachablePopover* {
        auto* controller = delegate.documentController()->windowControllerOf(documentAt(delegate, 0));
        return controller ? controller->popover(Pane::Activity) : nullptr;
    };
    steps.push_back({QStringLiteral("Activity shown"), {}, [activity] {
                         DetachablePopover* popover = activity();
                         return popover && popover->isShown();
                     }});
    steps.push_back({QStringLiteral("Activity closed"), [activity] { activity()->close(); },
                     [activity] { return !activity()->isShown(); }});

    // The folder comes from a second start, which the check runs once it reads this line.
    bool ok = false;
    const qint64 wanted = qEnvironmentVariableIntValue("NIGHTLOOM_SESSION_IMPORT", &ok);
    // An unset, non-numeric, zero or negative value falls back to 3: "12" gives 12, while "0",
    // "-4" and "abc" all give 3.
    const qint64 count = ok && wanted > 0 ? wanted : 3;
    // With neither action nor check this passes on its second poll; printing the line is all it
    // does. It has to stay directly before the import check, whose deadline also covers the time
    // the second start needs.
    steps.push_back({QStringLiteral("waiting for an import"), {}, {}});
    steps.push_back(
        {QStringLiteral("import finished"),
         {},
         [&delegate, count] {
             // The import is expected in a second document, so the versions of the library at
             // index 0 are not counted.
             const auto document = documentAt(delegate, 1);
             if (!document || !document->managedObjectContext())
                 return false;
             const auto service = document->libraryImportService();
             // Asked before the count, because the wanted number can be reached while an import is
             // still running: with 3 wanted and 10 files coming, the third version alone must not
             // end the step. No service at all counts as no running tasks.
             if (service && service->hasActiveTasks())
                 return false;
             const auto versions = contextops::countObjectsForEntity<MOVersion>(
                 document->managedObjectContext(), MOVersion::versionsPredicate());
             if (versions < count)
                 return false;
             say(QStringLiteral("imported %1 versions into %2").arg(versions).arg(document->packagePath()));
             return true;
         },
         300s});

    chooseFromMenu(steps, delegate, QStringLiteral("File"), "terminate", QStringLiteral("Quit chosen"));
    // The program ends before this comes true; the deadline bounds a quit that never ends.
    steps.push_back({QStringLiteral("still running after Quit"), {}, [] { return false; }, 120s});
    return steps;
}

// The note sheet left open with typed text, for whoever ends the program from outside (a
// termination signal, the end of the desktop session): the first version shown is selected,
// Image ▸ Edit Note… chosen, the text typed key by key, and then the program waits.
std::vector<Step> noteScript(ApplicationDelegate& delegate) {
    std::vector<Step> steps;
    steps.push_back(
        {QStringLiteral("library window shown"), {}, [&delegate] { return isShown(firstWindow(delegate)); }});
    auto windowOf = [&delegate] {
        return delegate.documentController()->windowControllerOf(documentAt(delegate, 0));
    };
    auto browserOf = [windowOf]() -> browser::BrowserController* {
        LibraryWindowController* controller = windowOf();
        return controller ? qobject_cast<browser::BrowserController*>(controller->browserViewController())
                          : nullptr;
    };
    // A null folder selects All Images. The check also wants at least one version shown, since the
    // next step takes the first one.
    steps.push_back({QStringLiteral("All Images selected"),
                     [windowOf] {
                         if (LibraryWindowController* controller = windowOf()) {
                             controller->setNavigatorType(NavigatorType::Library);
                             controller->selectFolder(nullptr, controller);
                         }
                     },
                     [browserOf] {
                         browser::BrowserController* shown = browserOf();
                         return shown && !shown->reloadPending() && !shown->folder() &&
                                !shown->shownVersions().empty();
                     }});
    // Carries the UUID from the action that picks the version to the check that looks for it; both
    // lambdas share the one string.
    auto chosen = std::make_shared<QString>();
    steps.push_back(
        {QStringLiteral("first version selected"),
         [&delegate, windowOf, browserOf, chosen] {
             LibraryWindowController* controller = windowOf();
             browser::BrowserController* browser = browserOf();
             const auto document = documentAt(delegate, 0);
             if (!browser || !document || browser->shownVersions().empty())
                 return;
             const auto version = browser->shownVersions().front();
             *chosen = version->uuid();
             say(QStringLiteral("editing the note of %1").arg(version->uuid()));
             document->post(document::events::WillSelectVersions{document::versionUUIDs(VersionSet{version})},
                            controller);
         },
         [&delegate, chosen] {
             const auto document = documentAt(delegate, 0);
             if (!document || chosen->isEmpty())
                 return false;
             const VersionSet selected = document->selectedVersions();
             // Demands exactly the picked version. An earlier selection still in place, or a
             // larger one that merely includes it, does not pass, so the note opened next belongs
             // to the version named in the output.
             return selected.size() == 1 && (*selected.begin())->uuid() == *chosen;
         }});
    chooseFromMenu(steps, delegate, QStringLiteral("Image"), "editNote", QStringLiteral("Edit Note chosen"));
    // Gives the text field only while the note sheet is visible, so the same lookup serves to wait
    // for the sheet and to type into it. Dialog and field are found by object name.
    auto noteText = [&delegate]() -> QTextEdit* {
        QMainWindow* window = firstWindow(delegate);
        auto* sheet = window ? window->findChild<QDialog*>(QStringLiteral("noteSheet")) : nullptr;
        return sheet && sheet->isVisible() ? sheet->findChild<QTextEdit*>(QStringLiteral("noteText"))
                                           : nullptr;
    };
    steps.push_back({QStringLiteral("note sheet shown"), {}, [noteText] { return noteText() != nullptr; }});
    const QString text = qEnvironmentVariable(
        "NIGHTLOOM_SESSION_NOTE", QStringLiteral("Seeing 2/5, dew on the corrector plate at 23:10."));
    steps.push_back({QStringLiteral("note typed"),
                     [noteText, text] {
                         QTextEdit* edit = noteText();
                         if (!edit)
                             return;
                         edit->setFocus();
                         // Each character goes out as a press and a release with no key code, only
                         // its text, which is what the editor inserts.
                         for (const QChar c : text)
                             for (const auto type : {QEvent::KeyPress, QEvent::KeyRelease}) {
                                 QKeyEvent key(type, 0, Qt::NoModifier, QString(c));
                                 QApplication::sendEvent(edit, &key);
                             }
                     },
                     [noteText, text] {
                         QTextEdit* edit = noteText();
                         // Looks for the text within the note instead of comparing the whole, so a
                         // note that already held something passes as well.
                         return edit && edit->toPlainText().contains(text);
                     }});
    // Ended from outside; the deadline bounds a wait that nobody ends.
    steps.push_back(
        {QStringLiteral("still running with the note sheet open"), {}, [] { return false; }, 600s});
    return steps;
}

// The short session for a start without a library: waits for the welcome window, clicks its Quit
// button and expects the program to end.
std::vector<Step> welcomeScript(ApplicationDelegate& delegate) {
    std::vector<Step> steps;
    auto quitButton = [&delegate]() -> QPushButton* {
        if (!delegate.welcomeWindow())
            return nullptr;
        for (auto* button : delegate.welcomeWindow()->findChildren<QPushButton*>())
            if (button->text() == WelcomeWindow::tr("Quit"))
                return button;
        return nullptr;
    };
    steps.push_back({QStringLiteral("welcome window shown"), {}, [&delegate] {
                         return isShown(delegate.welcomeWindow());
                     }});
    // No check here, as the click may end the program before another poll comes. The last step
    // catches both a missing button and a quit that does not finish, through its deadline of 120
    // seconds.
    steps.push_back({QStringLiteral("Quit clicked"),
                     [quitButton] {
                         if (QPushButton* button = quitButton())
                             button->click();
                     },
                     {}});
    steps.push_back({QStringLiteral("still running after Quit"), {}, [] { return false; }, 120s});
    return steps;
}

} // namespace

// Starts the named session and returns before its first step has run; the steps need the event
// loop. The runner is owned by the delegate, which is why the result of new is not kept. An
// unknown name starts nothing and returns false. For "library" the Preferences window must exist
// by now, as building that script reads its tabs.
bool startSessionScript(const QString& name, ApplicationDelegate& delegate) {
    if (name == QStringLiteral("library"))
        new Runner(delegate, libraryScript(delegate));
    else if (name == QStringLiteral("welcome"))
        new Runner(delegate, welcomeScript(delegate));
    else if (name == QStringLiteral("note"))
        new Runner(delegate, noteScript(delegate));
    else
        return false;
    return true;
}

} // namespace nl::app
