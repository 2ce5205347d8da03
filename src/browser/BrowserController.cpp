/*
 * Keeps the query of what the browser shows (a folder, tag, source folder or stack, narrowed by
 * filters), fetches and sorts the versions it gives, and hands them to one model. Events from the
 * document's bus change the query or note that the library changed, then ask for a reload;
 * requests of one turn are gathered into one. A reload applies the noted changes when the query is
 * still the one last fetched, and fetches anew otherwise. After a new list the selection is cut
 * down to versions it shows, which is asked of the document and comes back as a selection event,
 * and that event in turn asks for the focus. Commands live in separate units that reach the
 * browser through a host object or, for the view commands, directly.
 */
#include "browser/BrowserController.h"

#include "browser/BrowserCollectionViewItem.h"
#include "browser/BrowserState.h"
#include "browser/ColumnTable.h"
#include "browser/ImageBrowserController.h"
#include "browser/MasterAvailability.h"
#include "browser/MasterFileWatcher.h"
#include "browser/OutlineBrowserController.h"
#include "browser/PopUpButton.h"
#include "browser/SelectionAnswers.h"
#include "browser/VersionListModel.h"
#include "browser/commands/CommandHost.h"
#include "browser/commands/EditCommands.h"
#include "browser/commands/FolderCommands.h"
#include "browser/commands/MasterFileCommands.h"
#include "browser/commands/PlateSolveCommands.h"
#include "browser/commands/StackCommands.h"
#include "browser/commands/VersionCommands.h"
#include "browser/commands/ViewCommands.h"
#include "document/DocumentNotifications.h"
#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "model/ContextOperations.h"
#include "model/MOFolder.h"
#include "model/MOSourceFolder.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "model/MOTag.h"
#include "model/MOVersion.h"

#include <algorithm>

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSlider>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace nl::browser {

namespace {

using namespace document;
namespace n = document::notifications;

constexpr int FocusImageSize = 20;
constexpr double DefaultImageSize = 128;
// An indicator waits this long before it shows, so work that ends within half a second cancels the
// timer and nothing flashes in the cell.
constexpr std::chrono::milliseconds ProgressDelay{500};

// The picture of a symbol the focus bar shows, from the style's own icons.
QImage symbolImage(const QString& symbol) {
    // Also the answer for a symbol that none of the branches below knows, so the function has no
    // failure case for its callers to handle.
    QStyle::StandardPixmap pixmap = QStyle::SP_FileDialogContentsView; // "photo.on.rectangle"
    if (symbol == QLatin1String("tag"))
        pixmap = QStyle::SP_FileDialogInfoView;
    else if (symbol == QLatin1String("externaldrive"))
        pixmap = QStyle::SP_DriveHDIcon;
    else if (symbol == QLatin1String("square.2.stack.3d"))
        pixmap = QStyle::SP_FileDialogDetailedView;
    else if (symbol == QLatin1String("folder"))
        pixmap = QStyle::SP_DirIcon;
    // The size is a request, as an icon may hold a smaller picture; setFocus scales whatever comes
    // to the focus bar's square.
    return QApplication::style()->standardIcon(pixmap).pixmap(FocusImageSize, FocusImageSize).toImage();
}

// Makes an icon-only button, so the text goes into the tooltip and the accessible name. It has no
// parent yet: the caller puts it into a layout installed on a widget, which takes ownership of it.
QToolButton* button(const QString& name, const QString& text, QStyle::StandardPixmap icon) {
    auto* b = new QToolButton;
    b->setObjectName(name);
    b->setToolTip(text);
    b->setAccessibleName(text);
    b->setIcon(QApplication::style()->standardIcon(icon));
    b->setAutoRaise(true);
    return b;
}

// A null version counts as not contained. The callers pass a stack's pick and stack version,
// either of which may be null.
bool contains(const VersionSet& set, const std::shared_ptr<MOVersion>& version) {
    return version && set.contains(version);
}

} // namespace

// Gives the command units the browser's services without making them depend on its class. Each
// call is forwarded at the time it is made, so a unit sees the current folder, stack and selection
// and not those of its construction. Being nested, it may also reach the browser's private
// members. It holds a plain reference and so must not outlive the browser.
class BrowserController::Host final : public CommandHost {
public:
    explicit Host(BrowserController& browser) : m_browser(browser) {}

    QObject* browserObject() override { return &m_browser; }
    std::shared_ptr<LibraryDocument> libraryDocument() const override { return m_browser.libraryDocument(); }
    std::shared_ptr<graph::Context> context() const override { return m_browser.context(); }
    bool isLibraryLocked() const override { return m_browser.isLibraryLocked(); }
    VersionSet clickedOrSelection() const override { return m_browser.clickedOrSelection(); }
    VersionSet expandedSelection() const override { return m_browser.expandedSelection(); }
    std::shared_ptr<SelectionAnswers> selectionAnswers() const override {
        return m_browser.selectionAnswers();
    }
    std::shared_ptr<MOFolder> folder() const override { return m_browser.folder(); }
    std::shared_ptr<MOStack> stack() const override { return m_browser.stack(); }
    void track(const QString& category, const QString& action, std::optional<std::int64_t> value,
               const QString& name) const override {
        m_browser.track(category, action, value, name);
    }
    void undoableAction(const QByteArray& name, const QVariant& sender, const QString& actionName,
                        std::uint64_t flags, const std::function<void()>& reload,
                        const std::function<bool()>& change) override {
        m_browser.undoableAction(name, sender, actionName, flags, reload, change);
    }
    std::shared_ptr<UndoManager> undoManager() override { return m_browser.undoManager(); }
    void reloadData() override { m_browser.reloadData(); }
    app::LibraryWindow* libraryWindow() const override { return m_browser.libraryWindow(); }
    const app::PaneRegistry* paneRegistry() const override { return m_browser.paneRegistry(); }
    const app::Preferences* preferences() const override { return m_browser.preferences(); }
    std::shared_ptr<DocumentClock> clock() const override { return m_browser.clock(); }
    Qt::KeyboardModifiers keyboardModifiers() const override { return m_browser.keyboardModifiers(); }
    QWidget* sheetParent() override { return m_browser.sheetParent(); }
    void forgetSelectionAnswers() override { m_browser.m_answers.reset(); }
    // Takes the keyboard from whatever widget has it in the browser's window, in this pane or
    // another. Qt's item delegates commit an open cell editor when it loses the focus, so a typed
    // name is in the model before a command runs on it. Without a view or a focus widget nothing
    // happens.
    void endTextEditing() override {
        QWidget* view = m_browser.view();
        if (QWidget* focused = view && view->window() ? view->window()->focusWidget() : nullptr)
            focused->clearFocus();
    }

private:
    BrowserController& m_browser;
};

namespace {

// The unit's routed actions, answered by the browser as its own: found and validated at the
// browser, run by the unit (the units live as long as the browser).
template <class Unit>
void addUnitActions(ViewController& browser, Unit& unit) {
    // The member pointer is copied into the handler because `action` ends with its pass of the
    // loop, while the unit is captured by reference and has to stay where it is.
    for (const UnitAction<Unit>& action : Unit::actions())
        browser.addActionHandler(action.name,
                                 [&unit, run = action.run](const QVariant& sender) { (unit.*run)(sender); });
}

} // namespace

// The order of the steps in the body matters. buildView makes the pop-ups, slider and containers
// that the default state and the image browsers use; the image browsers must exist before
// connectViewCommands, which connects to both without a null test; and setViewType comes after
// them, as it tells the views to take the selection. The units are given the host by reference, so
// it has to be built before them.
BrowserController::BrowserController(const app::PaneContext& context, QObject* parent)
    : BrowserPane(context, new QWidget, parent), m_document(context.document),
      m_host(std::make_unique<Host>(*this)), m_plateSolve(std::make_unique<PlateSolveCommands>(*m_host)),
      m_versions(std::make_unique<VersionCommands>(*m_host)),
      m_masterFiles(std::make_unique<MasterFileCommands>(*m_host)),
      m_edit(std::make_unique<EditCommands>(*m_host)), m_folders(std::make_unique<FolderCommands>(*m_host)),
      m_stack(std::make_unique<StackCommands>(*m_host)), m_view(std::make_unique<ViewCommands>(*this)) {
    const auto& document = context.document;
    setObjectName(QStringLiteral("BrowserController"));
    addUnitActions(*this, *m_folders);
    addUnitActions(*this, *m_stack);
    addUnitActions(*this, *m_versions);
    addUnitActions(*this, *m_plateSolve);
    addUnitActions(*this, *m_masterFiles);
    addUnitActions(*this, *m_edit);
    addUnitActions(*this, *m_view);
    m_model = new VersionListModel(this);
    buildView();
    // Loading: the default state, every status filter on, newest exposure first, the stack
    // buttons hidden, the bus followed, the grid shown.
    m_query.navigatorType = app::NavigatorType::Library;
    initDefaultState();
    m_sortOrder = VersionSortOrder();
    m_sortPopup->selectItemWithTag(m_sortOrder.columnType());
    retitlePopUps();
    showStackButtons(false);
    m_focusBrowser->hide();
    observe();
    // The processed changes of the library are what a refresh applies to the shown list.
    if (const auto context = document ? document->managedObjectContext() : nullptr) {
        // Held weakly and apart from the document, so that the destructor and removeObservers can
        // take the observer off the very context it was added to, or skip that when the context is
        // already gone.
        m_observedContext = context;
        m_changeObserver =
            context->addObserver(graph::ContextEvent::ObjectsDidChange,
                                 [this](const graph::Changeset& changes) { noteChanges(changes); });
    }
    buildImageBrowsers();
    buildOutlineBrowser();
    // The focusChanged signal belongs to QApplication. Under a plain core or GUI application the
    // cast gives null and the keyboard's place is not followed.
    if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance()))
        connect(application, &QApplication::focusChanged, this,
                [this](QWidget*, QWidget* now) { keyboardFocusChanged(now); });
    connectViewCommands();
    installContextMenu();
    setViewType(0);
    setFocusSymbol(QStringLiteral("photo.on.rectangle"), tr("All Images"), tr("All Images"));
    m_unfocusBrowser->hide();
    updateLabel();
    // Until a navigator selects something the browser shows All Images, loaded on the first turn.
    setNeedsReload();
}

// The context observer and the progress timers hold callbacks with a bare `this`, and both the
// context and the clock may outlive the browser, so they are taken back here. After
// removeObservers has run there is no context and no timer left, and the last two steps do
// nothing.
BrowserController::~BrowserController() {
    NotificationCenter::defaultCenter().removeObserver(this);
    if (const auto context = m_observedContext.lock())
        context->removeObserver(m_changeObserver);
    for (auto& [uuid, timer] : m_progressTimers)
        timer->cancel();
}

// Builds three parts from top to bottom: the focus bar, the stack of view containers, which gets
// the spare height, and the bar with pop-ups, label and zoom slider. Widgets are made without
// parents and are owned by the root once the layouts take them in. The signals are connected last,
// after the slider has its range.
void BrowserController::buildView() {
    QWidget* root = view();
    root->setObjectName(QStringLiteral("browserView"));
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* focusBar = new QWidget;
    focusBar->setObjectName(QStringLiteral("focusBar"));
    auto* focusLayout = new QHBoxLayout(focusBar);
    focusLayout->setContentsMargins(6, 2, 6, 2);
    m_focusImageView = new QLabel;
    m_focusImageView->setObjectName(QStringLiteral("focusImageView"));
    m_focusImageView->setFixedSize(FocusImageSize, FocusImageSize);
    m_focusSelection = new QLabel;
    m_focusSelection->setObjectName(QStringLiteral("focusSelection"));
    m_unfocusBrowser = button(QStringLiteral("unfocusBrowser"), tr("Go Up"), QStyle::SP_ArrowUp);
    m_focusBrowser = button(QStringLiteral("focusBrowser"), tr("Open Stack"), QStyle::SP_ArrowDown);
    m_selectPickVersion =
        button(QStringLiteral("selectPickVersion"), tr("Select Pick"), QStyle::SP_DialogApplyButton);
    m_selectAllStackVersions = button(QStringLiteral("selectAllStackVersions"), tr("Select All in Stack"),
                                      QStyle::SP_FileDialogListView);
    m_selectStackMasterVersion = button(QStringLiteral("selectStackMasterVersion"), tr("Select Stack"),
                                        QStyle::SP_FileDialogDetailedView);
    focusLayout->addWidget(m_unfocusBrowser);
    focusLayout->addWidget(m_focusImageView);
    focusLayout->addWidget(m_focusSelection, 1);
    focusLayout->addWidget(m_selectPickVersion);
    focusLayout->addWidget(m_selectAllStackVersions);
    focusLayout->addWidget(m_selectStackMasterVersion);
    focusLayout->addWidget(m_focusBrowser);
    layout->addWidget(focusBar);

    m_containers = new QStackedWidget;
    m_containers->setObjectName(QStringLiteral("browserContainers"));
    // The order here defines the view types: 0 is the grid, 1 the list and 2 the strip.
    // setViewType, containerView and isShowing use these numbers as page indexes, so a container
    // moved here changes what they show.
    for (const char* name :
         {"imageBrowserContainerView", "outlineBrowserContainerView", "imageStripBrowserContainerView"}) {
        auto* container = new QWidget;
        container->setObjectName(QString::fromLatin1(name));
        new QVBoxLayout(container);
        container->layout()->setContentsMargins(0, 0, 0, 0);
        m_containers->addWidget(container);
    }
    layout->addWidget(m_containers, 1);

    auto* bar = new QWidget;
    bar->setObjectName(QStringLiteral("browserBar"));
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(6, 2, 6, 2);
    m_filterPopup = new PopUpButton;
    m_filterPopup->setObjectName(QStringLiteral("filterPopupButton"));
    // A title's position is its filter type and becomes the item's tag, for example 2 for Dark. A
    // new filter type needs its title at the same position, since the loop below reads
    // FilterTypeCount entries of this array.
    const QString filterTitles[] = {tr("All Images"), tr("Bias"),  tr("Dark"),
                                    tr("Flat"),       tr("Light"), tr("Other")};
    for (int type = 0; type < FilterTypeCount; ++type)
        m_filterPopup->addItemWithTag(filterTitles[type], type);
    m_sortPopup = new PopUpButton;
    m_sortPopup->setObjectName(QStringLiteral("sortPopupButton"));
    // Columns that cannot be sorted are left out, so an item's position may differ from its column
    // type. If column 2 were left out, column 3 would sit one place higher than its number, but
    // its tag would still be 3. That is why the pop-up is read and set by tag.
    for (int type = 0; type < ColumnCount; ++type)
        if (columnTable()[type].sortable)
            m_sortPopup->addItemWithTag(columnName(type), type);
    m_selectionLabel = new QLabel;
    m_selectionLabel->setObjectName(QStringLiteral("selectionLabel"));
    m_selectionLabel->setAlignment(Qt::AlignCenter);
    m_zoomSlider = new QSlider(Qt::Horizontal);
    m_zoomSlider->setObjectName(QStringLiteral("zoomSlider"));
    // Setting the range lifts the slider's value from 0 to 64. The handler that stores the size is
    // connected further down, so this step does not write 64 into the state.
    m_zoomSlider->setRange(64, 256);
    m_zoomSlider->setMaximumWidth(120);
    barLayout->addWidget(m_filterPopup);
    barLayout->addWidget(m_sortPopup);
    barLayout->addWidget(m_selectionLabel, 1);
    barLayout->addWidget(m_zoomSlider);
    layout->addWidget(bar);

    // QComboBox sends `activated` for a choice made by the user and not for one made by code, so
    // selectItemWithTag can set the pop-up from setFilterType without coming back here.
    connect(m_filterPopup, &QComboBox::activated, this,
            [this](int index) { setFilterType(m_filterPopup->itemData(index).toInt()); });
    connect(m_sortPopup, &QComboBox::activated, this,
            [this](int index) { sortBrowserByColumnType(m_sortPopup->itemData(index).toInt()); });
    // Unlike `activated`, this signal also comes when code sets the value. Code that loads or
    // restores a size therefore blocks the slider's signals, or it would report a change of state
    // that the user did not make.
    connect(m_zoomSlider, &QSlider::valueChanged, this, [this](int value) {
        m_stateDictionary.insert(QStringLiteral("imageSize"), double(value));
        invalidateRestorableState();
    });
}

// Sets the slider with its signals blocked and then replaces the state dictionary as a whole, so
// nothing is reported as changed while the browser loads. Entries the dictionary held before are
// gone afterwards.
void BrowserController::initDefaultState() {
    {
        const QSignalBlocker blocker(m_zoomSlider);
        m_zoomSlider->setValue(int(DefaultImageSize));
    }
    m_query.filterType = 0;
    m_stateDictionary = QVariantMap{{QStringLiteral("imageSize"), DefaultImageSize},
                                    {QStringLiteral("filterType"), 0},
                                    {ColumnsStateKey, defaultColumnStates()}};
}

// Connects the bus to the handlers further down. Most handlers change the query or a flag and
// leave the work to a later reload, so several events in one turn cost one refresh. Just the
// folder update passes its sender on, because the browser has to know its own posts there.
void BrowserController::observe() {
    namespace events = document::events;
    // DocumentPane::subscribe: the widgets go with the view, nothing is drawn once the window
    // deleted it.
    subscribe<events::DidUpdateFolder>(
        [this](const events::DidUpdateFolder&, const void* sender) { didUpdateFolder(sender); });
    subscribe<events::DidSelectFolder>([this](const events::DidSelectFolder& event) { didSelectFolder(event.uuid); });
    subscribe<events::DidSelectTag>([this](const events::DidSelectTag& event) { didSelectTag(event.uuid); });
    subscribe<events::DidSelectSourceFolder>(
        [this](const events::DidSelectSourceFolder& event) { didSelectSourceFolder(event.uuid); });
    subscribe<events::DidFocusStack>([this](const events::DidFocusStack& event) { didFocusStack(event.uuid); });
    subscribe<events::DidSelectVersions>(
        [this](const events::DidSelectVersions& event) { didSelectVersions(event.versionUUIDs); });
    subscribe<events::DidFocusVersion>([this](const events::DidFocusVersion& event) { didFocusVersion(event.uuid); });
    subscribe<events::DidUpdateVersions>([this](const auto&) { didUpdateVersions(); });
    subscribe<events::DidReadImage>([this](const events::DidReadImage& event) { didReadImage(event.uuid); });
    // An updated image ends a version's wait as a read one does, so both events lead to the
    // handler that hides the progress indicator.
    subscribe<events::DidUpdateImage>(
        [this](const events::DidUpdateImage& event) { didReadImage(event.versionUUID); });
    subscribe<events::WillSelectFolder>([this](const auto&) { willSelectFolder(); });
    subscribe<events::DidUpdatePredicate>([this](const events::DidUpdatePredicate& event) {
        didUpdatePredicate(event.folderUUID, event.predicate);
    });
    subscribe<events::WillFocusStack>(
        [this](const events::WillFocusStack& event) { willFocusStack(event.uuid); });
    subscribe<events::WillUpdateImages>(
        [this](const events::WillUpdateImages& event) { willUpdateImages(event.versionUUIDs); });
    subscribe<events::DidUpdateThumbnail>(
        [this](const events::DidUpdateThumbnail& event) { didUpdateThumbnail(event.uuid); });
}

// Cuts the browser off from the document and lets go of its versions: the timers, the file
// watches, the context observer, the noted changes and the shown list. The kept fetch is dropped
// too, so a later reload could not apply changes to a list that is now empty. A second call finds
// the timers and the context already cleared.
void BrowserController::removeObservers() {
    BrowserPane::removeObservers();
    NotificationCenter::defaultCenter().removeObserver(this);
    for (auto& [uuid, timer] : m_progressTimers)
        timer->cancel();
    m_progressTimers.clear();
    m_masterFileWatcher->unwatchAll();
    if (const auto context = m_observedContext.lock())
        context->removeObserver(m_changeObserver);
    m_observedContext.reset();
    m_fetch.reset();
    m_changes.clear();
    m_model->setVersions({});
}

void BrowserController::track(const QString& category, const QString& action,
                              std::optional<std::int64_t> value, const QString& name) const {
    const auto document = libraryDocument();
    const auto analytics = document ? document->analytics() : nullptr;
    if (!analytics)
        return;
    // The optional is tested and not the number, so a value of 0 is still recorded. An empty name
    // counts as no name: a name of "" with the value 3 goes to the overload that takes category,
    // action and 3.
    if (!name.isEmpty() && value)
        analytics->track(category, action, name, *value);
    else if (!name.isEmpty())
        analytics->track(category, action, name);
    else if (value)
        analytics->track(category, action, *value);
    else
        analytics->track(category, action);
}

// Without a document the library counts as locked, so a command that asks this first does not
// start an edit that has nowhere to go.
bool BrowserController::isLibraryLocked() const {
    const auto document = libraryDocument();
    return !document || document->isLocked();
}

std::shared_ptr<graph::Context> BrowserController::context() const {
    const auto document = libraryDocument();
    return document ? document->managedObjectContext() : nullptr;
}

VersionSet BrowserController::expandedSelection() const {
    const auto ctx = context();
    return ctx ? MOVersion::expandVersions(*sharedClickedOrSelection(), ctx) : VersionSet{};
}

// The window's own modifiers are preferred. The fallback asks the system for the keys held right
// now, not for those of the last event Qt handled, which may be out of date when no key event has
// reached the program.
Qt::KeyboardModifiers BrowserController::keyboardModifiers() const {
    if (const auto* window = libraryWindow())
        return window->modifiers();
    return QGuiApplication::queryKeyboardModifiers();
}

QWidget* BrowserController::sheetParent() {
    auto* window = libraryWindow();
    return window ? window->mainWindow() : nullptr;
}

// ---- The view commands' own controls ----

void BrowserController::connectViewCommands() {
    // The double-clicks of the grid, the strip and the list name the row's version.
    ViewCommands* commands = m_view.get();
    for (ImageBrowserController* grid : {m_imageBrowser, m_imageStripBrowser})
        connect(grid, &ImageBrowserController::itemDoubleClicked, this,
                [commands](const QString& uuid) { commands->browserItemDoubleClick(uuid); });
    if (m_outlineBrowser)
        connect(m_outlineBrowser, &OutlineBrowserController::itemDoubleClicked, this,
                [commands](const QString& uuid) { commands->browserItemDoubleClick(uuid); });
    connect(m_focusBrowser, &QToolButton::clicked, this,
            [commands] { commands->focusFocusedStack(QVariant()); });
    connect(m_unfocusBrowser, &QToolButton::clicked, this,
            [commands] { commands->unfocusBrowser(QVariant()); });
    connect(m_selectPickVersion, &QToolButton::clicked, this,
            [commands] { commands->selectPickVersion(QVariant()); });
    connect(m_selectAllStackVersions, &QToolButton::clicked, this,
            [commands] { commands->selectAllStackVersions(QVariant()); });
    connect(m_selectStackMasterVersion, &QToolButton::clicked, this,
            [commands] { commands->selectStackMasterVersion(QVariant()); });
}

// Tells the grid being shown from nothing being shown, which viewType cannot, as it answers 0 in
// both cases. After setViewType(-1) viewType gives 0 but isShowing(0) is false. Testing isHidden
// instead of visibility lets a view count as shown while its window is minimized or not yet open.
bool BrowserController::isShowing(int viewType) const {
    return view() && !m_containers->isHidden() && m_containers->currentIndex() == viewType;
}

namespace {

// The menu bar in keyboard navigation, a menu or a popup: each gives the keyboard back to where
// it was once it closes.
bool holdsKeyboardForAMoment(const QWidget& widget) {
    return qobject_cast<const QMenuBar*>(&widget) || qobject_cast<const QMenu*>(&widget) ||
           widget.window()->windowType() == Qt::Popup;
}

} // namespace

// Sorts a widget into browser, sidebar or elsewhere. The browser is tested first and takes in all
// its children, so a title editor in a cell still counts as the browser. In the sidebar a line
// edit is left out, because the keys pressed there are text and do not move through items.
BrowserController::KeyboardPlace BrowserController::keyboardPlace(const QWidget* widget) const {
    if (!widget)
        return KeyboardPlace::Elsewhere;
    if (view() && (widget == view() || view()->isAncestorOf(widget)))
        return KeyboardPlace::Browser;
    const app::LibraryWindow* window = libraryWindow();
    const QWidget* sidebar = window ? window->sidebarView() : nullptr;
    if (sidebar && sidebar->isAncestorOf(widget) && !qobject_cast<const QLineEdit*>(widget))
        return KeyboardPlace::Sidebar;
    return KeyboardPlace::Elsewhere;
}

// With no focus widget, or with a menu or popup holding the keyboard, the last real place is used.
// When a context menu opens over the grid, the menu gets the keyboard but m_keyboardWas still says
// Browser, so the actions in that menu are judged as if the grid had it.
bool BrowserController::hasKeyboardFocus() const {
    const QWidget* focus = QApplication::focusWidget();
    if (!focus || holdsKeyboardForAMoment(*focus))
        return m_keyboardWas == KeyboardPlace::Browser;
    return keyboardPlace(focus) == KeyboardPlace::Browser;
}

// Counts the sidebar as well as the browser, since a folder or tag chosen there by key changes the
// shown versions too. Menus and popups are treated as in hasKeyboardFocus.
bool BrowserController::keyboardSelectsVersions() const {
    const QWidget* focus = QApplication::focusWidget();
    const KeyboardPlace place =
        !focus || holdsKeyboardForAMoment(*focus) ? m_keyboardWas : keyboardPlace(focus);
    return place != KeyboardPlace::Elsewhere;
}

// Must leave out the same cases that hasKeyboardFocus and keyboardSelectsVersions look up here, no
// widget or a passing menu. If such a case were stored, the place the keyboard returns to would be
// lost while the menu is open.
void BrowserController::keyboardFocusChanged(QWidget* now) {
    if (now && !holdsKeyboardForAMoment(*now))
        m_keyboardWas = keyboardPlace(now);
}

bool BrowserController::canWCSMatch() const {
    return m_plateSolve->canWCSMatch();
}

// A clock set in the document's options goes before the system's. The delay of the progress
// indicators runs on this clock, so whoever supplies one decides when they appear.
std::shared_ptr<DocumentClock> BrowserController::clock() const {
    const auto document = libraryDocument();
    if (document && document->options().clock)
        return document->options().clock;
    return DocumentClock::system();
}

void BrowserController::invalidateRestorableState() {
    emit stateChanged();
    if (auto* window = libraryWindow())
        emit window->restorableStateChanged();
}

// ---- Showing ----

const std::vector<std::shared_ptr<MOVersion>>& BrowserController::shownVersions() const {
    return m_model->versions();
}

QWidget* BrowserController::containerView(int viewType) const {
    return viewType >= 0 && viewType < 3 ? m_containers->widget(viewType) : nullptr;
}

int BrowserController::viewType() const {
    return !view() || m_containers->isHidden() ? 0 : m_containers->currentIndex();
}

void BrowserController::setViewType(int viewType) {
    if (!view())
        return;
    // A number outside 0 to 2 hides the lists but leaves the current page as it is. The views are
    // not told to take the selection, since none of them is showing.
    if (viewType < 0 || viewType > 2) {
        m_containers->hide();
        return;
    }
    m_containers->setCurrentIndex(viewType);
    m_containers->show();
    m_zoomSlider->setVisible(viewType == 0);
    emit selectionChanged(); // the shown view takes the document's selection
}

// Gathers reload requests into one call on the next turn of the event loop, so a handler may ask
// freely. The browser is the timer's context object, so the call is dropped when the browser is
// destroyed first.
void BrowserController::setNeedsReload() {
    if (m_reloadPending)
        return;
    m_reloadPending = true;
    // The flag is tested again because a direct reloadData or fetchData may have run in the
    // meantime and cleared it. If a new request set it once more, the first timer to fire does the
    // work and the next one finds the flag down.
    QTimer::singleShot(0, this, [this] {
        if (m_reloadPending)
            reloadData();
    });
}

// Gives the query as it has to be compared or run now: a copy of m_query with the parts that other
// objects own read afresh. Compare against this and not against m_query, which does not learn of a
// tag selected in the window or of a folder that has moved.
BrowserQueryState BrowserController::currentQuery() {
    BrowserQueryState query = m_query;
    // The base clause of a library folder follows the folder's state as it stands now: an album
    // moved to the Archive or the Trash, or put back, still shows its versions.
    if (query.navigatorType == app::NavigatorType::Library && query.libraryPredicate)
        query.libraryPredicate = BrowserQuery::folderPredicate(query.folder);
    // The selected tag and source folder belong to the window. They are cleared first so that a
    // browser without a window does not query with old ones.
    query.selectedTag = nullptr;
    query.selectedSourceFolder = nullptr;
    if (auto* window = libraryWindow()) {
        query.selectedTag = window->selectedTag();
        query.selectedSourceFolder = window->selectedSourceFolder();
    }
    return query;
}

void BrowserController::reloadData() {
    // Cleared before the work starts, so that a request made by something this reload sets off
    // schedules a new one and is not swallowed.
    m_reloadPending = false;
    if (!view())
        return;
    const auto document = libraryDocument();
    const auto context = document ? document->managedObjectContext() : nullptr;
    // Changes made earlier in this turn are processed now, so that they are applied.
    if (context)
        context->processPendingChanges();
    // The quick way holds just when the last fetch was made for the same query; then the noted
    // changes are enough to bring the shown list up to date. When applyChanges answers false, the
    // list is fetched as if the query had changed.
    if (context && m_fetch && m_fetch->query == currentQuery() && applyChanges(context))
        return;
    fetchData();
}

// Builds the list from the store and forgets the noted changes. Pending changes are processed
// before the notes are cleared, because the fetch already contains them; cleared the other way
// round, they would be noted again and applied a second time at the next reload. Without a context
// the shown list becomes empty.
void BrowserController::fetchData() {
    m_reloadPending = false;
    if (!view())
        return;
    const auto document = libraryDocument();
    const auto context = document ? document->managedObjectContext() : nullptr;
    std::vector<std::shared_ptr<MOVersion>> versions;
    m_fetch.reset();
    // Changes processed now are in what is fetched.
    if (context)
        context->processPendingChanges();
    m_changes.clear();
    m_changesNeedFetch = false;
    if (context) {
        m_seenChangeCount = context->changeCount();
        BrowserQueryState query = currentQuery();
        versions = BrowserQuery::shownVersions(query, context);
        ++m_fetchCount;
        // The query is kept as it was run, with the window's tag and source folder in it, so that
        // reloadData and resortData can tell whether the shown list still answers the current one.
        m_fetch = Fetch{std::move(query)};
        m_sortOrder.sort(versions, m_nameKeys);
        // The bound follows the size of the list, for example 2024 for 500 versions, so the sort's
        // name keys do not pile up as the user goes from folder to folder.
        m_nameKeys.trim(2 * versions.size() + 1024);
    }
    // The order is recorded and handed to the window before the model changes, so that code
    // answering the model's signals finds the window's order in step with the new list.
    m_shownOrder = currentOrder();
    handOrderToWindow();
    m_model->setVersions(std::move(versions));
    updateLabel();
    m_filterPopup->selectItemWithTag(m_query.filterType);
    emit reloaded();
    selectFirstIfFocusHidden();
}

// Sorts the versions already shown instead of fetching them. The pop-up and the column commands
// come here through sortBrowserByColumnType.
void BrowserController::resortData() {
    if (!view())
        return;
    const auto document = libraryDocument();
    const auto context = document ? document->managedObjectContext() : nullptr;
    // Changes made earlier in this turn are processed now, so that they count.
    if (context)
        context->processPendingChanges();
    // Sorting alone is right just while the shown list holds exactly what a fetch would give. A
    // pending reload, a noted change or another query each mean it may not, and reloadData then
    // does both jobs in the new order.
    if (m_reloadPending || !context || !m_fetch || !m_changes.empty() || m_changesNeedFetch ||
        !(m_fetch->query == currentQuery())) {
        reloadData(); // in the current order
        return;
    }
    // The order is total (the UUID breaks the last ties), so sorting the shown versions gives
    // what a fetch and sort would.
    std::vector<std::shared_ptr<MOVersion>> versions = m_model->versions();
    m_sortOrder.sort(versions, m_nameKeys);
    m_shownOrder = currentOrder();
    handOrderToWindow();
    m_model->setVersions(std::move(versions));
    // A signal of its own tells the views that the same versions changed places, which `reloaded`
    // would not say.
    emit reordered();
    selectFirstIfFocusHidden();
}

// Lets the window sort versions as the browser does. The window may outlive the browser, hence the
// guarded pointer: once the browser is gone the callback leaves the list as it came. The callback
// reads m_sortOrder when it is called, while the sort descriptors are those of this moment and
// have to be handed over again after a change.
void BrowserController::handOrderToWindow() {
    auto* window = libraryWindow();
    if (!window)
        return;
    window->setSortDescriptors(m_sortOrder.sortDescriptors());
    window->setVersionOrder(
        [self = QPointer<BrowserController>(this)](std::vector<std::shared_ptr<MOVersion>>& v) {
            if (self)
                self->m_sortOrder.sort(v, self->m_nameKeys);
        });
}

// Runs after the model has its new list, since that list decides what may stay selected. At most
// one selection is made, as each case returns before the next.
void BrowserController::selectFirstIfFocusHidden() {
    const auto document = libraryDocument();
    if (!document)
        return;
    // A focused version that no longer exists (a stack that Stack or a drop replaced) would stay on
    // the canvas: the selection that is left is made again, and the focus follows it.
    if (document->isFocusedVersionDeleted()) {
        selectNow(shownSelection());
        return;
    }
    // The views select only what they show: selected versions left behind by the new list are
    // dropped, so that nothing unseen stays selected for the inspectors and the commands, and the
    // focus follows what stays selected. Only a folder that shows nothing of the selection gets
    // its first shown version selected.
    const auto focused = document->focusedVersion();
    // With A, B and C shown in a folder, and X selected and focused but not shown, A gets
    // selected. With X and B selected and X focused, this case is passed over and the last step
    // leaves B. With no folder in the query the selection simply becomes empty.
    if (m_query.folder && !m_model->versions().empty() && focused && !m_model->contains(focused->uuid()) &&
        shownSelection().empty()) {
        selectNow(VersionSet{m_model->versions().front()});
        return;
    }
    shrinkSelectionToShown();
}

// An empty selection and a missing document both count as wholly shown, so nothing is asked for
// them. A null entry counts as not shown, and shownSelection then leaves it out.
bool BrowserController::showsWholeSelection() const {
    const auto document = libraryDocument();
    return !document || std::ranges::all_of(*document->sharedSelectedVersions(), [&](const auto& version) {
        return version && m_model->contains(version->uuid());
    });
}

VersionSet BrowserController::shownSelection() const {
    VersionSet shown;
    if (const auto document = libraryDocument())
        for (const auto& version : *document->sharedSelectedVersions())
            if (version && m_model->contains(version->uuid()))
                shown.insert(version);
    return shown;
}

// Posts nothing when the whole selection is shown. This ends the round trip, because the answer to
// a selection cut down here passes the same test and asks for no further one.
void BrowserController::shrinkSelectionToShown() {
    if (!showsWholeSelection())
        selectNow(shownSelection());
}

void BrowserController::selectNow(const VersionSet& versions) {
    const auto document = libraryDocument();
    if (!document)
        return;
    // Taken at once, in the turn of the list it is made for: the label, the inspectors and a
    // command given before the next idle moment never meet versions the list no longer shows.
    document->post(document::events::WillSelectVersions{listRequest(versions)}, this,
                   document::Delivery::Now);
    updateLabel();
}

void BrowserController::askToSelect(const VersionSet& versions, const void* sender) {
    if (const auto document = libraryDocument())
        document->post(document::events::WillSelectVersions{listRequest(versions)}, sender);
}

// Turns the versions into the list of UUIDs to post and remembers that list. An answer is later
// known by the whole list, order included, so the event has to carry exactly what is returned
// here.
QStringList BrowserController::listRequest(const VersionSet& versions) {
    QStringList uuids = document::versionUUIDs(versions);
    // Answers come in the order asked; a request the document dropped is forgotten in time.
    constexpr std::size_t KeptRequests = 16;
    m_listRequests.push_back(uuids);
    while (m_listRequests.size() > KeptRequests)
        m_listRequests.pop_front();
    return uuids;
}

void BrowserController::keepAnswerWithinShown(const QStringList& versionUUIDs) {
    // Only the answer to one of the list's own requests: another's selection (a command's, the
    // canvas's) is the requester's business.
    const auto asked = std::ranges::find(m_listRequests, versionUUIDs);
    if (asked == m_listRequests.end())
        return;
    // Older requests go together with the one answered. With A, B and C waiting, an answer to B
    // leaves C, since answers keep their order and A can no longer come.
    m_listRequests.erase(m_listRequests.begin(), std::next(asked));
    // A reload to come asks by itself, over the list it makes.
    if (m_reloadPending || !view())
        return;
    const auto document = libraryDocument();
    const auto context = document ? document->managedObjectContext() : nullptr;
    if (!context || showsWholeSelection())
        return;
    // The list takes the library's changes first (its refresh asks then).
    context->processPendingChanges();
    // A count other than the one last seen means the library changed after the shown list was
    // made. Cutting the selection down to that list could drop a version that the refreshed one
    // would show, so the refresh goes first and does the cutting itself.
    if (!m_changes.empty() || m_changesNeedFetch || context->changeCount() != m_seenChangeCount) {
        reloadData();
        return;
    }
    shrinkSelectionToShown();
}

// With 12 versions shown the label reads "12 items", or "3 of 12 selected" with three selected.
// With one shown, a selection of any size reads "1 of 1 selected", and an empty list reads "no
// items" whatever is selected. The count is the document's, so callers update the label after the
// selection has been cut down.
void BrowserController::updateLabel() {
    if (!view())
        return;
    const qsizetype shown = qsizetype(m_model->versions().size());
    const auto document = libraryDocument();
    const qsizetype selected = document ? qsizetype(document->selectedVersionCount()) : 0;
    QString text;
    if (shown == 0)
        text = tr("no items");
    else if (shown == 1)
        text = selected == 0 ? tr("1 item") : tr("1 of 1 selected");
    else if (selected == 0)
        text = tr("%1 items").arg(shown);
    else
        text = tr("%1 of %2 selected").arg(selected).arg(shown);
    m_selectionLabel->setText(text);
}

// ---- Selection queries ----

VersionSet BrowserController::selectedVersions() const {
    const auto document = libraryDocument();
    return document ? document->selectedVersions() : VersionSet{};
}

// Gives an empty set in place of null when there is no document. Callers use the result without
// testing it.
std::shared_ptr<const VersionSet> BrowserController::sharedSelectedVersions() const {
    const auto document = libraryDocument();
    return document ? document->sharedSelectedVersions() : std::make_shared<const VersionSet>();
}

std::shared_ptr<MOVersion> BrowserController::focusedVersion() const {
    const auto document = libraryDocument();
    return document ? document->focusedVersion() : nullptr;
}

VersionSet BrowserController::clickedOrSelection() const {
    return *sharedClickedOrSelection();
}

// Gives the versions a command works on. In the list, a clicked version outside the selection
// stands in for the selection: with A and B selected, a click on C gives just C, while a click on
// B gives A and B. The grid and strip answer with the selection. The clicked version is held
// weakly and may have been deleted, so both are tested.
std::shared_ptr<const VersionSet> BrowserController::sharedClickedOrSelection() const {
    const auto document = libraryDocument();
    auto selection = document ? document->sharedSelectedVersions() : std::make_shared<const VersionSet>();
    if (viewType() == 1)
        if (auto clicked = m_clickedVersion.lock();
            clicked && !objectops::wasDeleted(*clicked) && !selection->contains(clicked))
            return std::make_shared<const VersionSet>(VersionSet{clicked});
    return selection;
}

// ---- State ----

void BrowserController::setFilterType(int filterType) {
    // An unknown type is refused, and choosing the filter that is already set costs neither a
    // reload nor a change of state.
    if (filterType < 0 || filterType >= FilterTypeCount || filterType == m_query.filterType)
        return;
    m_query.filterType = filterType;
    m_stateDictionary.insert(QStringLiteral("filterType"), filterType);
    m_filterPopup->selectItemWithTag(filterType);
    retitlePopUps();
    invalidateRestorableState();
    setNeedsReload();
}

// A reload is asked for even when the predicate is the one already set; the comparison saves
// nothing but the assignment. An unchanged query lets reloadData take its quick way.
void BrowserController::setFilterPredicate(const graph::PredicatePtr& predicate) {
    if (predicate != m_query.filterPredicate)
        m_query.filterPredicate = predicate;
    setNeedsReload();
}

void BrowserController::setStatusFilters(bool matched, bool unmatched, bool accepted, bool rejected) {
    m_query.showMatched = matched;
    m_query.showUnmatched = unmatched;
    m_query.showAccepted = accepted;
    m_query.showRejected = rejected;
    invalidateRestorableState();
    setNeedsReload();
}

QString BrowserController::sortColumnIdentifier() const {
    return columnIdentifier(m_sortOrder.columnType());
}

// Changes the column and keeps the direction. `reload` is false while a saved state is restored,
// where the direction follows as a separate step and sorting in between would be wasted.
void BrowserController::sortBrowserByColumnType(int columnType, bool reload) {
    m_sortOrder = VersionSortOrder(columnType, m_sortOrder.ascending());
    invalidateRestorableState();
    m_sortPopup->selectItemWithTag(columnType);
    retitlePopUps();
    if (reload)
        resortData();
}

void BrowserController::sortBrowserByColumnIdentifier(const QString& identifier) {
    sortBrowserByColumnType(columnType(identifier));
}

// Changes the order but does not sort the shown list. A caller that wants to see the new direction
// has to ask for resortData or a reload afterwards.
void BrowserController::setSortDirection(bool ascending) {
    m_sortOrder = m_sortOrder.withDirection(ascending);
    invalidateRestorableState();
}

// The callback holds a bare `this`, so the returned object is for use on the spot and must not be
// kept beyond the browser's life.
ColumnStates BrowserController::columnStates() {
    return ColumnStates(m_stateDictionary, m_query.filterType, [this] { invalidateRestorableState(); });
}

// ---- Focus bar ----

void BrowserController::setFocus(const QImage& image, const QString& accessibleDescription,
                                 const QString& text) {
    // The proportions are kept, so a folder picture of 40 by 20 becomes 20 by 10 inside the fixed
    // square and is not stretched.
    m_focusImageView->setPixmap(QPixmap::fromImage(
        image.scaled(FocusImageSize, FocusImageSize, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    m_focusImageView->setAccessibleDescription(accessibleDescription);
    m_focusImageView->setToolTip(accessibleDescription);
    m_focusSelection->setText(text);
}

void BrowserController::refreshFocusText() {
    if (!view())
        return;
    // An object that was deleted but is still referenced by the query or the window gives an empty
    // name, and its properties are not read.
    const auto nameOf = [](const auto& object) {
        return object && !objectops::wasDeleted(*object) ? object->name() : QString();
    };
    const app::LibraryWindow* window = libraryWindow();
    QString text;
    // The stack is asked first because it lies over the folder, tag or source folder it was opened
    // from, and the navigator type still names that one while the stack is open.
    if (m_query.stack)
        text = objectops::wasDeleted(*m_query.stack) ? QString() : nameOf(m_query.stack->stackVersion());
    else if (m_query.navigatorType == app::NavigatorType::Tags)
        text = nameOf(window ? window->selectedTag() : nullptr);
    else if (m_query.navigatorType == app::NavigatorType::SourceFolders)
        text = nameOf(window ? window->selectedSourceFolder() : nullptr);
    else
        text = m_query.folder ? nameOf(m_query.folder) : tr("All Images");
    if (m_focusSelection->text() != text)
        m_focusSelection->setText(text);
}

void BrowserController::setFocusSymbol(const QString& symbol, const QString& accessibleDescription,
                                       const QString& text) {
    setFocus(symbolImage(symbol), accessibleDescription, text);
}

// The pop-ups name what they chose: "Show Bias", "Sort by Name". A sort column the pop-up does
// not list (one that cannot be sorted) leaves its title as it was.
void BrowserController::retitlePopUps() {
    if (const QString filter = m_filterPopup->titleOfItemWithTag(m_query.filterType); !filter.isEmpty())
        m_filterPopup->setTitle(tr("Show %1").arg(filter));
    if (const QString sort = m_sortPopup->titleOfItemWithTag(m_sortOrder.columnType()); !sort.isEmpty())
        m_sortPopup->setTitle(tr("Sort by %1").arg(sort));
}

void BrowserController::showStackButtons(bool shown) {
    m_selectPickVersion->setVisible(shown);
    m_selectAllStackVersions->setVisible(shown);
    m_selectStackMasterVersion->setVisible(shown);
}

// ---- Progress indicators ----

void BrowserController::delayedShowProgressIndicator(const QString& uuid) {
    // A second request for the same version starts its delay again, so there is at most one timer
    // for a version and the older one cannot fire early.
    if (auto it = m_progressTimers.find(uuid); it != m_progressTimers.end()) {
        it->second->cancel();
        m_progressTimers.erase(it);
    }
    m_progressTimers[uuid] = clock()->schedule(ProgressDelay, [this, uuid] {
        m_progressTimers.erase(uuid);
        const auto document = libraryDocument();
        // The version may have been deleted during the delay, so it is looked up again before the
        // indicator is shown.
        if (document && MOVersion::versionWithUUID(uuid, document->managedObjectContext()))
            m_model->setProgressShown(uuid, true);
    });
}

// Covers both stages of an indicator: a timer still waiting is cancelled, so work that took 200
// milliseconds shows nothing, and an indicator already shown is taken away.
void BrowserController::hideProgressIndicator(const QString& uuid) {
    if (auto it = m_progressTimers.find(uuid); it != m_progressTimers.end()) {
        it->second->cancel();
        m_progressTimers.erase(it);
    }
    m_model->setProgressShown(uuid, false);
}

// ---- The bus ----

void BrowserController::didUpdateFolder(const void* sender) {
    // An update posted by the browser itself asks for no reload here, but the name in the focus
    // bar is still brought up to date below.
    if (sender != this)
        setNeedsReload();
    // The folder updated may be another than the one shown (the one just moved away, say).
    refreshFocusText();
}

// Comes before the folder is selected and closes the open stack. didSelectFolder does not clear
// the stack itself, so without this step the query would go on holding the old stack along with
// the new folder.
void BrowserController::willSelectFolder() {
    if (!m_query.stack)
        return;
    leaveStack();
    m_focusBrowser->hide();
    showStackButtons(false);
}

void BrowserController::leaveStack() {
    if (!m_query.stack)
        return;
    // Cleared before the event is posted, so that code answering it already finds the browser
    // without a stack. The empty UUID comes back to didFocusStack, which ignores it.
    m_query.stack = nullptr;
    // Whoever edits the focused stack (the stack inspector) lets go of it too.
    if (const auto document = libraryDocument())
        document->post(document::events::DidFocusStack{QString()}, this);
}

void BrowserController::didSelectFolder(const QString& folderUUID) {
    // A UUID that finds no folder leads to All Images, in the query as well as in the focus bar.
    const auto folder = document::lookUpFolder(libraryDocument(), folderUUID);
    m_query.navigatorType = app::NavigatorType::Library;
    m_query.folder = folder;
    m_query.libraryPredicate = BrowserQuery::folderPredicate(folder);
    // The filter was made for the folder shown before. It is dropped here, and a filter for the
    // new folder arrives through didUpdatePredicate.
    m_query.filterContextFolder = nullptr;
    m_query.filterPredicate = nullptr;
    setNeedsReload();
    if (folder) {
        QImage image = folder->image();
        if (image.isNull())
            image = symbolImage(QStringLiteral("folder"));
        setFocus(image, folder->folderTypeName(), folder->name());
        m_unfocusBrowser->show();
    } else {
        setFocusSymbol(QStringLiteral("photo.on.rectangle"), tr("All Images"), tr("All Images"));
        m_unfocusBrowser->hide();
    }
}

void BrowserController::didUpdatePredicate(const QString& folderUUID, const graph::PredicatePtr& predicate) {
    m_query.filterContextFolder = document::lookUpFolder(libraryDocument(), folderUUID);
    setFilterPredicate(predicate);
}

void BrowserController::didSelectTag(const QString& tagUUID) {
    // Looked up for its name alone. The query does not keep the tag, as currentQuery reads it from
    // the window at the time of the reload; didSelectSourceFolder works the same way.
    const auto tag = document::lookUpTag(libraryDocument(), tagUUID);
    m_query.navigatorType = app::NavigatorType::Tags;
    m_query.libraryPredicate = BrowserQuery::tagPredicate();
    leaveStack();
    setNeedsReload();
    setFocusSymbol(QStringLiteral("tag"), tr("Tag"), tag ? tag->name() : QString());
    m_focusBrowser->hide();
    m_unfocusBrowser->hide();
}

void BrowserController::didSelectSourceFolder(const QString& sourceFolderUUID) {
    const auto folder = document::lookUpSourceFolder(libraryDocument(), sourceFolderUUID);
    m_query.navigatorType = app::NavigatorType::SourceFolders;
    m_query.libraryPredicate = BrowserQuery::sourceFolderPredicate();
    leaveStack();
    setNeedsReload();
    setFocusSymbol(QStringLiteral("externaldrive"), tr("Source Folder"), folder ? folder->name() : QString());
    m_focusBrowser->hide();
    m_unfocusBrowser->hide();
}

// Puts the stack into the query but asks for no reload. The event posted here comes back to
// didFocusStack, which sets the focus bar and asks for the reload, so the two belong together.
void BrowserController::willFocusStack(const QString& stackUUID) {
    m_query.stack = document::lookUpStack(libraryDocument(), stackUUID);
    m_focusBrowser->hide();
    if (const auto document = libraryDocument())
        document->post(document::events::DidFocusStack{m_query.stack ? m_query.stack->uuid() : QString()}, this);
}

void BrowserController::didFocusStack(const QString& stackUUID) {
    // Leaving a stack is told with an empty one; the folder, tag or source folder shown instead
    // sets its own focus.
    if (stackUUID.isEmpty())
        return;
    const auto stack = document::lookUpStack(libraryDocument(), stackUUID);
    const auto stackVersion = stack ? stack->stackVersion() : nullptr;
    setFocusSymbol(QStringLiteral("square.2.stack.3d"), tr("Stack"),
                   stackVersion ? stackVersion->name() : QString());
    setNeedsReload();
}

void BrowserController::didSelectVersions(const QStringList& versionUUIDs) {
    VersionSet selection = document::lookUpVersions(libraryDocument(), versionUUIDs);
    // The event carries UUIDs, and a version may be gone by the time it arrives. Null and deleted
    // ones are dropped first because the code below dereferences the versions without testing
    // them.
    std::erase_if(selection, [](const auto& version) { return !version || objectops::wasDeleted(*version); });
    checkMasterFiles(selection);
    updateLabel();
    if (const auto& stack = m_query.stack) {
        m_focusBrowser->hide();
        showStackButtons(true);
        const auto pick = stack->pickVersion();
        // The button is off when the pick is exactly what is selected, since pressing it would
        // change nothing. With the pick and another version selected it stays on, as it would
        // narrow the selection to the pick. The stack version's button follows the same rule.
        m_selectPickVersion->setEnabled(!(selection.size() == 1 && contains(selection, pick)));
        const auto members = stack->versions();
        m_selectAllStackVersions->setEnabled(VersionSet(members.begin(), members.end()) != selection);
        const std::shared_ptr<MOVersion> stackVersion = stack->stackVersion();
        m_selectStackMasterVersion->setEnabled(!(selection.size() == 1 && contains(selection, stackVersion)));
    } else {
        // A stack can be opened when its stack version is the one version selected. The size is
        // tested first, as an empty selection has no first element to read.
        m_focusBrowser->setVisible(selection.size() == 1 && (*selection.begin())->isStackMasterVersion());
        showStackButtons(false);
    }
    emit selectionChanged();
    keepAnswerWithinShown(versionUUIDs);

    const auto document = libraryDocument();
    if (!document)
        return;
    // A selection that follows another one before the focus that one asked for is taken (an
    // empty selection and then the new stack, after Stack) is weighed against that focus: the
    // document takes it after this selection, so the focus this one keeps would be lost.
    const auto focused = document->focusedVersion();
    // Say A is focused and the selection becomes empty, so that an empty focus is asked for, and
    // then a selection of A arrives before it is taken. Weighed against the empty focus, A does
    // not count as kept and is asked for again; weighed against the document's focus, it would
    // lose the focus a moment later.
    const QString current = m_askedFocus ? *m_askedFocus : focused ? focused->uuid() : QString();
    const bool kept =
        std::ranges::any_of(selection, [&](const auto& version) { return version->uuid() == current; });
    if (!kept) {
        std::vector<std::shared_ptr<MOVersion>> ordered(selection.begin(), selection.end());
        // The set has no useful order, so the versions are sorted as the browser shows them and
        // the focus goes to the first one in the list.
        m_sortOrder.sort(ordered);
        const QString target = ordered.empty() ? QString() : ordered.front()->uuid();
        // When the focus was not kept, target and current can be equal just when both are empty.
        // With a version still focused that means its clearing is already on the way and need not
        // be asked for twice.
        if (target != current || !focused) {
            m_askedFocus = target;
            document->post(document::events::WillFocusVersion{target}, this);
        }
    }
}

void BrowserController::didFocusVersion(const QString& versionUUID) {
    // The request is settled when its own version arrives or when the focus is cleared. Another
    // version's event belongs to an older request, and m_askedFocus stays to be weighed in
    // didSelectVersions.
    if (m_askedFocus && (*m_askedFocus == versionUUID || versionUUID.isEmpty()))
        m_askedFocus.reset();
    if (const auto version = document::lookUpVersion(libraryDocument(), versionUUID))
        emit focusedVersionChanged(version);
}

void BrowserController::didUpdateVersions() {
    setNeedsReload();
    refreshFocusText();
}

void BrowserController::didReadImage(const QString& versionUUID) {
    // Every request of a large selection is answered with one of these: with no indicator shown
    // or pending for the version there is nothing to hide, and the version is not looked up.
    if (!m_progressTimers.contains(versionUUID) && !m_model->isProgressShown(versionUUID))
        return;
    if (const auto version = document::lookUpVersion(libraryDocument(), versionUUID))
        hideProgressIndicator(version->uuid());
}

void BrowserController::willUpdateImages(const QStringList& versionUUIDs) {
    // The commands that post this changed the versions already (weights, picks, stack types),
    // and no reload follows: the badges are drawn again now.
    QSet<QString> uuids;
    for (const auto& version : document::lookUpVersions(libraryDocument(), versionUUIDs))
        if (version) {
            // Starts the delayed indicator, which didReadImage takes back when the version's image
            // has been read or updated.
            delayedShowProgressIndicator(version->uuid());
            uuids.insert(version->uuid());
        }
    // One signal carries the whole set, so a command on many versions redraws their badges in one
    // go.
    if (!uuids.isEmpty())
        emit versionBadgesChanged(uuids);
}

void BrowserController::didUpdateThumbnail(const QString& uuid) {
    // The cached picture goes even when the version is not listed now, so that it is read again
    // when it shows.
    if (uuid.isEmpty())
        return;
    // The sources are told and the cache entry is removed before the model reports the change. The
    // repaint that follows looks into the cache, and with the old entry still there it would draw
    // the old picture again.
    for (ImageBrowserController* view : {m_imageBrowser, m_imageStripBrowser})
        if (const auto source = view ? view->itemDelegate()->thumbnailSource() : nullptr)
            source->thumbnailChanged(uuid);
    ThumbnailCache::shared().remove(uuid);
    m_model->versionChanged(uuid);
}

// ==== Grid and strip, badges, master-file watching, restorable state ====

void BrowserController::buildImageBrowsers() {
    // The badge service and the file watcher are made before the grid and strip, because
    // extendBadges and watchVersions, which the views reach through the browser, use them without
    // a null test.
    m_badgeService = new BadgeService(m_document, this);
    m_masterFileWatcher = new MasterFileWatcher(this);
    connect(m_masterFileWatcher, &MasterFileWatcher::masterFileChanged, this,
            &BrowserController::masterFileChanged);
    m_masterAvailability = new MasterAvailability(this);
    connect(m_masterAvailability, &MasterAvailability::changed, this, &BrowserController::masterFilesChecked);
    m_imageBrowser = new ImageBrowserController(this, false, this);
    m_imageStripBrowser = new ImageBrowserController(this, true, this);
    addChildViewController(m_imageBrowser);
    addChildViewController(m_imageStripBrowser);
    containerView(0)->layout()->addWidget(m_imageBrowser->collectionView());
    containerView(2)->layout()->addWidget(m_imageStripBrowser->collectionView());
    // A second handler on the same signal: the one in buildView stores the size, this one resizes
    // the cells. With the grid as the context object the connection ends when the grid is
    // destroyed.
    connect(m_zoomSlider, &QSlider::valueChanged, m_imageBrowser,
            [this](int value) { m_imageBrowser->zoomSliderChanged(value); });
}

// Answers at once from the model alone. The badges that take longer are added by extendBadges,
// which hands its result to a callback.
BadgeList BrowserController::badges(const std::shared_ptr<MOVersion>& version) const {
    return version ? modelBadges(*version) : BadgeList();
}

void BrowserController::extendBadges(BadgeList quick, const std::shared_ptr<MOVersion>& version,
                                     std::function<void(BadgeList)> done) {
    m_badgeService->extendBadges(std::move(quick), version, std::move(done));
}

void BrowserController::watchVersions(const VersionSet& versions) {
    m_masterFileWatcher->watchVersions(versions);
}

// A watched master file changed: every drawn item asks for its badges again; the list of shown
// versions stays as it is.
void BrowserController::masterFileChanged() {
    if (!view())
        return;
    // The availability of the clicked or selected files is checked again as well, since the
    // commands that depend on it may have changed along with the badges.
    checkMasterFiles(clickedOrSelection());
    m_imageStripBrowser->reloadData();
    m_imageBrowser->reloadData();
    emit badgesChanged();
}

double BrowserController::imageSize() const {
    return m_zoomSlider->value();
}

// Collects the values that restoreOwnState reads back. A setting added here has to be restored
// there too, or it is saved and then ignored.
BrowserSettings BrowserController::settings() const {
    BrowserSettings s;
    s.imageSize = imageSize();
    s.filterType = m_query.filterType;
    s.sortColumnType = m_sortOrder.columnType();
    s.sortAscending = m_sortOrder.ascending();
    s.showMatched = m_query.showMatched;
    s.showUnmatched = m_query.showUnmatched;
    s.showAccepted = m_query.showAccepted;
    s.showRejected = m_query.showRejected;
    return s;
}

void BrowserController::encodeOwnState(QVariantMap& coder) const {
    coder.insert(BrowserStateKey, encodeBrowserState(m_stateDictionary, settings()));
}

// Puts a saved state back without asking for a reload; the caller's next load uses it. The members
// are set directly where a setter such as setFilterType or setStatusFilters would ask for one.
void BrowserController::restoreOwnState(const QVariantMap& coder) {
    RestoredBrowserState restored = restoreBrowserState(coder.value(BrowserStateKey));
    const BrowserSettings& s = restored.settings;
    m_stateDictionary = std::move(restored.dictionary);
    m_query.filterType = s.filterType;
    m_filterPopup->selectItemWithTag(s.filterType);
    sortBrowserByColumnType(s.sortColumnType, false);
    setSortDirection(s.sortAscending);
    {
        // The signals are blocked so that the size handler does not write into the dictionary just
        // restored. The slider takes whole numbers within its range: 127.6 becomes 128, and 300
        // becomes 256.
        const QSignalBlocker blocker(m_zoomSlider);
        m_zoomSlider->setValue(int(std::lround(s.imageSize)));
    }
    // The blocked signal did not reach the grid, so it is given the size by hand, read from the
    // slider and therefore already within the range.
    m_imageBrowser->zoomSliderChanged(m_zoomSlider->value());
    m_query.showMatched = s.showMatched;
    m_query.showUnmatched = s.showUnmatched;
    m_query.showAccepted = s.showAccepted;
    m_query.showRejected = s.showRejected;
    retitlePopUps();
}

// ==== (end of grid and strip block) ====

} // namespace nl::browser
