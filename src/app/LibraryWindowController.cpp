#include "app/LibraryWindowController.h"

#include "document/BackgroundService.h"
#include "document/DocumentNotifications.h"
#include "document/LibraryDocument.h"
#include "document/NotificationCenter.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "platform/Dispatch.h"
#include "platform/UndoManager.h"
#include "platform/graph/Context.h"

#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleFactory>
#include <QTextEdit>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace nl::app {
namespace {

bool s_alternateLaunch = false;

constexpr int SidebarIndex = 0;
constexpr int CenterIndex = 1;
constexpr int InspectorsIndex = 2;
const QString SidebarKey = QStringLiteral("sidebarSplitViewItem");
const QString InspectorsKey = QStringLiteral("inspectorsSplitViewItem");
const QString SizeKey = QStringLiteral("size");
const QString CollapsedKey = QStringLiteral("isCollapsed");

// The tag of a sender: an action's data, else a "tag" property.
int senderTag(const QVariant& sender) {
    if (auto* object = sender.value<QObject*>()) {
        if (auto* action = qobject_cast<QAction*>(object); action && action->data().isValid())
            return action->data().toInt();
        const QVariant tag = object->property("tag");
        if (tag.isValid())
            return tag.toInt();
    }
    return sender.canConvert<int>() ? sender.toInt() : -1;
}

QPalette fusionPalette(bool dark) {
    QPalette palette = QStyleFactory::create(QStringLiteral("Fusion"))->standardPalette();
    if (!dark)
        return palette;
    const QColor window(50, 50, 52), base(30, 30, 32), text(230, 230, 230), disabled(127, 127, 127);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, window);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::Highlight, QColor(42, 110, 210));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Disabled, QPalette::Text, disabled);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    return palette;
}

class LibraryMainWindow : public QMainWindow {
public:
    explicit LibraryMainWindow(LibraryWindowController* controller) : m_controller(controller) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        if (m_controller)
            m_controller->windowWillClose();
        QMainWindow::closeEvent(event);
    }

private:
    QPointer<LibraryWindowController> m_controller;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// MainSplitViewController

MainSplitViewController::MainSplitViewController(ViewController* sidebar, ViewController* center,
                                                 ViewController* inspectors)
    : ViewController(new QSplitter(Qt::Horizontal)) {
    setObjectName(QStringLiteral("MainSplitViewController"));
    auto* split = splitter();
    split->setObjectName(QStringLiteral("mainSplitter"));
    split->setChildrenCollapsible(true);
    for (auto* child : {sidebar, center, inspectors}) {
        addChildViewController(child);
        split->addWidget(child->view());
    }
    split->setCollapsible(SidebarIndex, false); // the persona collapses it, not the user
    split->setCollapsible(CenterIndex, false);
    split->setStretchFactor(CenterIndex, 1);
    split->setSizes({220, 760, 260});
    m_lastSizes = split->sizes();
    connect(split, &QSplitter::splitterMoved, this, [this] {
        const auto sizes = splitter()->sizes();
        for (int i : {SidebarIndex, InspectorsIndex})
            if (sizes[i] > 0)
                m_lastSizes[i] = sizes[i];
    });
    initDefaultState();
}

QSplitter* MainSplitViewController::splitter() const { return static_cast<QSplitter*>(view()); }

int MainSplitViewController::paneWidth(int index) const {
    QWidget* pane = splitter()->widget(index);
    return pane ? splitter()->sizes().value(index, 0) : 0;
}

bool MainSplitViewController::isSidebarCollapsed() const {
    return splitter()->widget(SidebarIndex)->isHidden();
}
bool MainSplitViewController::isInspectorsCollapsed() const {
    return splitter()->widget(InspectorsIndex)->isHidden();
}

void MainSplitViewController::setSidebarCollapsed(bool collapsed) {
    QWidget* pane = splitter()->widget(SidebarIndex);
    if (collapsed && !pane->isHidden())
        m_lastSizes[SidebarIndex] = std::max(paneWidth(SidebarIndex), m_lastSizes[SidebarIndex]);
    pane->setHidden(collapsed);
}

void MainSplitViewController::setInspectorsCollapsed(bool collapsed) {
    QWidget* pane = splitter()->widget(InspectorsIndex);
    if (collapsed && !pane->isHidden() && paneWidth(InspectorsIndex) > 0)
        m_lastSizes[InspectorsIndex] = paneWidth(InspectorsIndex);
    pane->setHidden(collapsed);
}

void MainSplitViewController::toggleInspectors(QVariant) { setInspectorsCollapsed(!isInspectorsCollapsed()); }

bool MainSplitViewController::validateAction(const QByteArray& name, QObject* item) {
    if (name == "toggleInspectors")
        if (auto* action = qobject_cast<QAction*>(item))
            action->setText(isInspectorsCollapsed() ? tr("Show Inspectors") : tr("Hide Inspectors"));
    return true;
}

void MainSplitViewController::initDefaultState() {
    m_state = {{SidebarKey, QVariantMap{{SizeKey, paneWidth(SidebarIndex)}}},
               {InspectorsKey, QVariantMap{{SizeKey, paneWidth(InspectorsIndex)}, {CollapsedKey, false}}}};
}

void MainSplitViewController::placeDivider(int index, int position) {
    QList<int> sizes = splitter()->sizes();
    int total = 0;
    for (int s : sizes)
        total += s;
    if (total <= 0)
        total = splitter()->width();
    if (index == 0) {
        const int delta = position - sizes[SidebarIndex];
        sizes[SidebarIndex] = position;
        sizes[CenterIndex] = std::max(0, sizes[CenterIndex] - delta);
    } else {
        const int inspectors = std::max(0, total - position);
        const int delta = inspectors - sizes[InspectorsIndex];
        sizes[InspectorsIndex] = inspectors;
        sizes[CenterIndex] = std::max(0, sizes[CenterIndex] - delta);
    }
    splitter()->setSizes(sizes);
    for (int i : {SidebarIndex, InspectorsIndex})
        if (sizes[i] > 0)
            m_lastSizes[i] = sizes[i];
}

void MainSplitViewController::encodeOwnState(QVariantMap& coder) const {
    if (m_state.isEmpty())
        const_cast<MainSplitViewController*>(this)->initDefaultState();
    if (!isSidebarCollapsed())
        m_state[SidebarKey] = QVariantMap{{SizeKey, paneWidth(SidebarIndex)}};
    QVariantMap inspectors = m_state.value(InspectorsKey).toMap();
    inspectors[CollapsedKey] = isInspectorsCollapsed();
    if (!isInspectorsCollapsed())
        inspectors[SizeKey] = paneWidth(InspectorsIndex);
    m_state[InspectorsKey] = inspectors;
    coder[restorationKey()] = m_state;
}

void MainSplitViewController::restoreOwnState(const QVariantMap& coder) {
    const QVariantMap state = coder.value(restorationKey()).toMap();
    if (state.isEmpty() || !state.contains(InspectorsKey))
        initDefaultState();
    else
        m_state = state;
    const QVariantMap inspectors = m_state.value(InspectorsKey).toMap();
    const double inspectorsSize = inspectors.value(SizeKey).toDouble();
    if (inspectorsSize > 0) {
        dispatch::Queue::main()->async([self = QPointer<MainSplitViewController>(this), inspectorsSize] {
            if (self) {
                int total = 0;
                for (int s : self->splitter()->sizes())
                    total += s;
                self->placeDivider(1, total - int(std::lround(inspectorsSize)));
            }
        });
    }
    setInspectorsCollapsed(inspectors.value(CollapsedKey).toBool());
    const double sidebarSize = m_state.value(SidebarKey).toMap().value(SizeKey).toDouble();
    const bool sidebarCollapsed = isSidebarCollapsed();
    if (sidebarSize > 0)
        placeDivider(0, int(std::lround(sidebarSize)));
    setSidebarCollapsed(sidebarCollapsed);
}

// ---------------------------------------------------------------------------------------------
// EmptyLibraryViewController

EmptyLibraryViewController::EmptyLibraryViewController() : ViewController(new QWidget) {
    setObjectName(QStringLiteral("EmptyLibraryViewController"));
    view()->setObjectName(QStringLiteral("emptyLibraryView"));
    view()->setAutoFillBackground(true);
    view()->setBackgroundRole(QPalette::Base);
    auto* layout = new QVBoxLayout(view());
    layout->addStretch();
    auto* title = new QLabel(tr("Your library is empty"));
    title->setAlignment(Qt::AlignCenter);
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.6);
    title->setFont(font);
    auto* hint = new QLabel(tr("Drop images or folders here, or choose File ▸ Import."));
    hint->setAlignment(Qt::AlignCenter);
    hint->setEnabled(false);
    m_spinner = new QProgressBar;
    m_spinner->setObjectName(QStringLiteral("spinner"));
    m_spinner->setRange(0, 0);
    m_spinner->setTextVisible(false);
    m_spinner->setFixedWidth(24);
    m_bar = new QProgressBar;
    m_bar->setObjectName(QStringLiteral("bar"));
    m_bar->setTextVisible(false);
    m_bar->setFixedWidth(240);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(m_spinner);
    row->addWidget(m_bar);
    row->addStretch();
    layout->addWidget(title);
    layout->addWidget(hint);
    layout->addLayout(row);
    layout->addStretch();
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &EmptyLibraryViewController::tick);
    stopIndicators();
}

void EmptyLibraryViewController::setServices(std::shared_ptr<document::BackgroundService> import,
                                             std::shared_ptr<document::BackgroundService> download) {
    m_import = std::move(import);
    m_download = std::move(download);
}

void EmptyLibraryViewController::stopIndicators() {
    m_spinner->setVisible(false);
    m_bar->setVisible(false);
    m_bar->setRange(0, 0); // indeterminate
}

void EmptyLibraryViewController::viewWillAppear() {
    stopIndicators();
    m_running = false;
    m_timer.start();
}

void EmptyLibraryViewController::viewWillDisappear() {
    m_timer.stop();
    stopIndicators();
    m_running = false;
}

void EmptyLibraryViewController::tick() {
    const bool active = (m_import && m_import->hasActiveTasks()) || (m_download && m_download->hasActiveTasks());
    // Shown: neither hidden itself nor inside a hidden ancestor (isHidden, so that it works
    // before the window is on screen; a stacked widget hides the pages it does not show).
    bool shown = true;
    for (QWidget* w = view(); w; w = w->parentWidget())
        if (w->isHidden() && !w->isWindow()) {
            shown = false;
            break;
        }
    if (!m_running && active && shown) {
        m_spinner->setVisible(true);
        m_bar->setVisible(true);
        m_running = true;
    } else if (m_running && !active) {
        stopIndicators();
        m_running = false;
    }
    if (m_running) {
        // An idle import answers 1 ("nothing runs"): a download alone keeps the bar indeterminate.
        const double fraction = m_import && m_import->hasActiveTasks() ? m_import->fractionCompleted() : 0.0;
        if (fraction <= 0) {
            m_bar->setRange(0, 0);
        } else {
            m_bar->setRange(0, 1000);
            m_bar->setValue(int(std::lround(std::clamp(fraction, 0.0, 1.0) * 1000)));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// CenterViewController

CenterViewController::CenterViewController(LibraryWindowController* window, EmptyLibraryViewController* empty,
                                           ViewController* gallery, ViewController* archive)
    : ViewController(new QStackedWidget), m_window(window), m_empty(empty) {
    setObjectName(QStringLiteral("CenterViewController"));
    for (auto* child : {static_cast<ViewController*>(empty), gallery, archive}) {
        addChildViewController(child);
        stack()->addWidget(child->view());
    }
    showContainer(EmptyLibrary);
}

QStackedWidget* CenterViewController::stack() const { return static_cast<QStackedWidget*>(view()); }

CenterViewController::Container CenterViewController::visibleContainer() const {
    return Container(stack()->currentIndex());
}

void CenterViewController::showContainer(Container container) {
    const Container before = visibleContainer();
    stack()->setCurrentIndex(int(container));
    if (container == EmptyLibrary && (before != EmptyLibrary || !m_empty->timerActive()))
        m_empty->viewWillAppear();
    else if (container != EmptyLibrary && before == EmptyLibrary)
        m_empty->viewWillDisappear();
}

bool CenterViewController::isEmptyLibrary() const {
    if (emptinessForTesting)
        return emptinessForTesting();
    const auto doc = m_window->libraryDocument();
    const auto context = doc ? doc->managedObjectContext() : nullptr;
    return !context || contextops::countObjectsForEntityName(context, MOVersion::entityName()) == 0;
}

void CenterViewController::setPersona(int persona) {
    if (persona == 2)
        showContainer(ArchiveSearch);
    else if (persona == 0 || persona == 1)
        showContainer(isEmptyLibrary() ? EmptyLibrary : Gallery);
}

void CenterViewController::setViewType(int) {
    // The gallery's canvas/browser split follows once the gallery exists.
}

void CenterViewController::observe() {
    if (m_observing)
        return;
    m_observing = true;
    document::NotificationCenter::defaultCenter().addObserver(
        this, document::notifications::DidUpdateFolderNotification,
        [self = QPointer<CenterViewController>(this)](const document::Notification& notification) {
            if (!self || notification.object == self.data())
                return;
            const auto doc = self->m_window->libraryDocument();
            if (!doc || !doc->isTargetDocument(notification))
                return;
            const int persona = self->m_window->persona();
            if (persona != 0 && persona != 1)
                return;
            const bool empty = self->isEmptyLibrary();
            const bool showingPlaceholder = self->visibleContainer() == EmptyLibrary;
            if (showingPlaceholder != empty)
                self->showContainer(empty ? EmptyLibrary : Gallery);
        });
}

void CenterViewController::removeObservers() {
    ViewController::removeObservers();
    document::NotificationCenter::defaultCenter().removeObserver(this);
    m_observing = false;
}

// ---------------------------------------------------------------------------------------------
// LibraryWindowController

LibraryWindowController::LibraryWindowController(const std::shared_ptr<document::LibraryDocument>& document)
    : m_document(document) {
    setObjectName(QStringLiteral("LibraryDocumentWindowController"));
    auto& registry = PaneRegistry::shared();
    auto own = [this](ViewController* controller) {
        m_owned.emplace_back(controller);
        return controller;
    };
    m_sidebar = own(registry.make(Pane::Sidebar, document));
    m_sidebar->view()->setAutoFillBackground(true);
    m_sidebar->view()->setBackgroundRole(QPalette::Window);
    m_inspectors = own(registry.make(Pane::Inspectors, document));
    m_gallery = own(registry.make(Pane::Gallery, document));
    m_archive = own(registry.make(Pane::ArchiveSearch, document));
    m_export = own(registry.make(Pane::Export, document));
    m_empty = static_cast<EmptyLibraryViewController*>(own(new EmptyLibraryViewController));
    if (document)
        m_empty->setServices(document->importService(), document->downloadService());
    m_center = static_cast<CenterViewController*>(own(new CenterViewController(this, m_empty, m_gallery, m_archive)));
    m_split = static_cast<MainSplitViewController*>(own(new MainSplitViewController(m_sidebar, m_center, m_inspectors)));

    auto* window = new LibraryMainWindow(this);
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->setObjectName(QStringLiteral("libraryWindow"));
    window->setCentralWidget(m_split->view());
    window->resize(1280, 800);
    m_window = window;
    setWindow(window);
    buildMenus();
    buildToolbar();

    if (document) {
        if (auto context = document->managedObjectContext(); context && context->undoManager())
            (void)context; // one level of undo is the undo manager's concern once it has levels
        for (auto* root : {static_cast<ViewController*>(m_split), m_export}) {
            root->setRepresentedObject(document);
            addViewController(root);
        }
        window->setWindowTitle(windowTitleForDocumentDisplayName(document->displayName()));
    }
    initDefaultState();
    m_center->observe();
    m_center->setPersona(m_persona);
    validateToolbar();
}

LibraryWindowController::~LibraryWindowController() {
    document::NotificationCenter::defaultCenter().removeObserver(m_center);
    removeAllViewControllers();
    if (m_window) {
        m_window->takeCentralWidget();
        delete m_window.data();
    }
    // The split's view holds the other views; delete the controllers first, then that view.
    QWidget* splitView = m_split ? m_split->view() : nullptr;
    m_owned.clear();
    delete splitView;
}

WindowControllerFactory LibraryWindowController::factory() {
    return [](const std::shared_ptr<document::LibraryDocument>& document) {
        return std::make_shared<LibraryWindowController>(document);
    };
}

void LibraryWindowController::setAlternateLaunch(bool alternate) { s_alternateLaunch = alternate; }

QString LibraryWindowController::windowTitleForDocumentDisplayName(const QString& displayName) const {
    QString version = QCoreApplication::applicationVersion();
    if (const auto doc = m_document.lock(); doc && !doc->options().shortVersion.isEmpty())
        version = doc->options().shortVersion;
    const QString title = QStringLiteral("%1 (Nightloom %2)").arg(displayName, version);
    return s_alternateLaunch ? QStringLiteral("%1 [Alternate Mode]").arg(title) : title;
}

void LibraryWindowController::setPersona(int persona) {
    m_persona = persona;
    if (persona >= 0 && persona <= 2)
        m_split->setSidebarCollapsed(persona == 0);
    m_center->setPersona(persona);
    if (const auto doc = m_document.lock())
        doc->postDidChangePersonaNotification(static_cast<WindowController*>(this));
    validateToolbar();
}

void LibraryWindowController::setNavigatorType(int type) {
    m_navigatorType = type;
    if (const auto doc = m_document.lock())
        doc->postDidChangeNavigatorNotification(static_cast<WindowController*>(this));
}

void LibraryWindowController::setViewType(int type) {
    m_viewType = type;
    m_center->setViewType(type);
    if (const auto doc = m_document.lock())
        doc->postDidChangeViewNotification(static_cast<WindowController*>(this));
    validateToolbar();
}

std::shared_ptr<MOFolder> LibraryWindowController::selectedFolder() const {
    if (!m_selectedFolder)
        return nullptr;
    bool deleted = false;
    if (auto context = m_selectedFolder->managedObjectContext())
        context->performAndWait([&] { deleted = objectops::wasDeleted(*m_selectedFolder); });
    else
        deleted = true;
    return deleted ? nullptr : m_selectedFolder;
}

void LibraryWindowController::applyAppearance(int appearance) {
    if (appearance < 0 || appearance > 2 || !m_window)
        return;
    m_appearance = appearance;
    if (appearance == 0) {
        m_window->setPalette(QPalette());
        m_window->setStyle(nullptr);
        return;
    }
    static QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"));
    m_window->setStyle(fusion);
    m_window->setPalette(fusionPalette(appearance == 2));
}

QAction* LibraryWindowController::addRouted(QMenu* menu, const QString& text, const QByteArray& name, int tag,
                                            const QKeySequence& shortcut) {
    QAction* action = makeAction(text, name, menu);
    if (tag >= 0)
        action->setData(tag);
    if (!shortcut.isEmpty())
        action->setShortcut(shortcut);
    menu->addAction(action);
    return action;
}

void LibraryWindowController::buildMenus() {
    // Every item is added here by name; nothing is removed afterwards by its position.
    QMenuBar* bar = m_window->menuBar();
    QMenu* file = bar->addMenu(tr("&File"));
    file->setObjectName(QStringLiteral("File"));
    addRouted(file, tr("New Album"), "newAlbum", -1, QKeySequence(tr("Ctrl+N")));
    addRouted(file, tr("New Smart Album"), "newSmartAlbum");
    addRouted(file, tr("New Folder"), "newFolder", -1, QKeySequence(tr("Ctrl+Shift+N")));
    file->addSeparator();
    addRouted(file, tr("Import…"), "importFiles", -1, QKeySequence(tr("Ctrl+Shift+I")));
    addRouted(file, tr("Export…"), "exportVersions", -1, QKeySequence(tr("Ctrl+Shift+E")));
    file->addSeparator();
    addRouted(file, tr("Close Window"), "performClose", -1, QKeySequence::Close);
    addRouted(file, tr("Quit Nightloom"), "terminate", -1, QKeySequence::Quit);

    QMenu* edit = bar->addMenu(tr("&Edit"));
    edit->setObjectName(QStringLiteral("Edit"));
    addRouted(edit, tr("Undo"), "undo", -1, QKeySequence::Undo);
    addRouted(edit, tr("Redo"), "redo", -1, QKeySequence::Redo);
    edit->addSeparator();
    addRouted(edit, tr("Cut"), "cut", -1, QKeySequence::Cut);
    addRouted(edit, tr("Copy"), "copy", -1, QKeySequence::Copy);
    addRouted(edit, tr("Paste"), "paste", -1, QKeySequence::Paste);
    addRouted(edit, tr("Delete"), "deleteSelection", -1, QKeySequence::Delete);
    addRouted(edit, tr("Select All"), "selectAll", -1, QKeySequence::SelectAll);

    QMenu* viewMenu = bar->addMenu(tr("&View"));
    viewMenu->setObjectName(QStringLiteral("View"));
    auto* personas = new QActionGroup(viewMenu);
    const QString personaTitles[] = {tr("Canvas"), tr("Library"), tr("Image Search")};
    for (int tag = 0; tag < 3; ++tag) {
        QAction* a = addRouted(viewMenu, personaTitles[tag], "togglePersona", tag,
                               QKeySequence(QStringLiteral("Ctrl+%1").arg(tag + 1)));
        a->setCheckable(true);
        personas->addAction(a);
    }
    viewMenu->addSeparator();
    auto* types = new QActionGroup(viewMenu);
    const QString typeTitles[] = {tr("as Grid"), tr("as List"), tr("as Strip")};
    for (int tag = 0; tag < 3; ++tag) {
        QAction* a = addRouted(viewMenu, typeTitles[tag], "toggleViewType", tag);
        a->setCheckable(true);
        types->addAction(a);
    }
    viewMenu->addSeparator();
    addRouted(viewMenu, tr("Hide Inspectors"), "toggleInspectors", -1, QKeySequence(tr("Ctrl+Alt+I")));
    addRouted(viewMenu, tr("Show STF Panel"), "showSTFPopover");
    addRouted(viewMenu, tr("Show Overlay Panel"), "showOverlayPopover");
    addRouted(viewMenu, tr("Show Activity"), "showActivityPopover");
    addRouted(viewMenu, tr("Show Integration Reports"), "showReport");

    QMenu* windowMenu = bar->addMenu(tr("&Window"));
    windowMenu->setObjectName(QStringLiteral("Window"));
    addRouted(windowMenu, tr("Minimize"), "performMiniaturize", -1, QKeySequence(tr("Ctrl+M")));
    addRouted(windowMenu, tr("Console"), "showConsole");

    QMenu* help = bar->addMenu(tr("&Help"));
    help->setObjectName(QStringLiteral("Help"));
    addRouted(help, tr("Nightloom Help"), "showHelp", -1, QKeySequence::HelpContents);

    for (QMenu* menu : {file, edit, viewMenu, windowMenu, help}) {
        attachMenu(menu);
        // Shortcuts work while the menu bar is not shown (validated when they fire).
        m_window->addActions(menu->actions());
    }
}

void LibraryWindowController::buildToolbar() {
    m_toolbar = m_window->addToolBar(tr("Toolbar"));
    m_toolbar->setObjectName(QStringLiteral("toolbar"));
    m_toolbar->setMovable(false);
    m_toolbar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    auto segmented = [this](const QByteArray& name, const QStringList& titles, const QString& objectName) {
        auto* group = new QActionGroup(m_toolbar);
        group->setExclusive(true);
        auto* box = new QWidget;
        box->setObjectName(objectName);
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        for (int tag = 0; tag < titles.size(); ++tag) {
            QAction* action = makeAction(titles[tag], name, group);
            action->setData(tag);
            action->setCheckable(true);
            group->addAction(action);
            auto* button = new QToolButton;
            button->setDefaultAction(action);
            row->addWidget(button);
        }
        m_toolbar->addWidget(box);
        return group;
    };
    auto item = [this](QAction* action, ToolbarItem kind) {
        action->setProperty("nlToolbarItem", int(kind));
        m_toolbar->addAction(action);
        return action;
    };
    item(makeAction(tr("Import"), "importFiles", m_toolbar), ToolbarItem::Import);
    item(makeAction(tr("Export"), "exportVersions", m_toolbar), ToolbarItem::Export);
    m_toolbar->addSeparator();
    segmented("togglePersona", {tr("Canvas"), tr("Library"), tr("Search")}, QStringLiteral("personaControl"))
        ->setProperty("nlToolbarItem", int(ToolbarItem::Persona));
    m_toolbar->addSeparator();
    segmented("toggleViewType", {tr("Grid"), tr("List"), tr("Strip")}, QStringLiteral("viewControl"))
        ->setProperty("nlToolbarItem", int(ToolbarItem::View));
    m_toolbar->addSeparator();
    m_toolbar->addAction(makeAction(tr("Inspectors"), "toggleInspectors", m_toolbar));
    item(makeAction(tr("Stop"), "stopTasks", m_toolbar), ToolbarItem::StopTasks)->setObjectName(QStringLiteral("stopTasksItem"));
    item(makeAction(tr("Activity"), "showActivityPopover", m_toolbar), ToolbarItem::Activity);
    auto* spacer = new QWidget;
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_toolbar->addWidget(spacer);
    m_search = new QLineEdit;
    m_search->setObjectName(QStringLiteral("searchField"));
    m_search->setPlaceholderText(tr("Search"));
    m_search->setClearButtonEnabled(true);
    m_search->setFixedWidth(220);
    auto* filterMenu = new QMenu(m_search);
    filterMenu->setObjectName(QStringLiteral("searchFilterMenu"));
    auto* filters = new QActionGroup(filterMenu);
    // Tags: 0 all fields, 1 tags, 2 name, 3 filter name, 4 object name, 5 status.
    const QString filterTitles[] = {tr("All Fields"), tr("Tags"), tr("Name"), tr("Filter"), tr("Object"), tr("Status")};
    for (int tag = 0; tag < 6; ++tag) {
        QAction* a = makeAction(filterTitles[tag], "searchImagesFilter", filterMenu);
        a->setData(tag);
        a->setCheckable(true);
        filterMenu->addAction(a);
        filters->addAction(a);
    }
    filters->actions().first()->setChecked(true);
    QAction* filterAction = m_search->addAction(QIcon::fromTheme(QStringLiteral("edit-find")), QLineEdit::LeadingPosition);
    connect(filterAction, &QAction::triggered, m_search, [this, filterMenu] {
        filterMenu->popup(m_search->mapToGlobal(QPoint(0, m_search->height())));
    });
    m_toolbar->addWidget(m_search);
}

void LibraryWindowController::validateToolbar() {
    if (!m_toolbar)
        return;
    QList<QAction*> actions = m_toolbar->actions();
    for (QActionGroup* group : m_toolbar->findChildren<QActionGroup*>())
        if (group->parent() == m_toolbar)
            actions += group->actions();
    validateActions(actions);
    // Then each item's own rule over one snapshot of the window.
    const ToolbarWindowState state = toolbarWindowState();
    for (QAction* action : m_toolbar->actions()) {
        const QVariant kind = action->property("nlToolbarItem");
        if (!kind.isValid())
            continue;
        const ToolbarValidation v = validateToolbarItem(ToolbarItem(kind.toInt()), state);
        if (v.enabled)
            action->setEnabled(action->isEnabled() && *v.enabled);
    }
    for (QActionGroup* group : m_toolbar->findChildren<QActionGroup*>()) {
        const QVariant kind = group->property("nlToolbarItem");
        if (!kind.isValid())
            continue;
        const ToolbarValidation v = validateToolbarItem(ToolbarItem(kind.toInt()), state);
        const auto segments = group->actions();
        for (qsizetype i = 0; i < segments.size() && i < 3; ++i) {
            const bool segment = v.segmentEnabled[size_t(i)].value_or(true);
            segments[i]->setEnabled(v.enabled.value_or(true) && segment);
            if (v.selectedSegment)
                segments[i]->setChecked(i == *v.selectedSegment);
        }
    }
    if (m_search) {
        const bool enabled = validateToolbarItem(ToolbarItem::Search, state).enabled.value_or(true);
        if (!enabled && !m_search->text().isEmpty())
            m_search->clear(); // the browser drops the text filter with the text
        m_search->setEnabled(enabled);
        m_search->setPlaceholderText(searchPlaceholder(m_searchFilter, m_searchFilterTitle));
    }
}

ToolbarWindowState LibraryWindowController::toolbarWindowState() const {
    ToolbarWindowState s;
    s.persona = m_persona;
    s.viewType = m_viewType;
    if (const auto doc = m_document.lock()) {
        s.locked = doc->isLocked();
        s.hasSelection = !doc->selectedVersions().empty();
        s.documentLoading = doc->hasActiveTasks();
        for (const auto& service : {doc->importService(), doc->downloadService(), doc->plateSolverBackgroundService(),
                                    doc->remotePlateSolverBackgroundService()})
            s.serviceBusy = s.serviceBusy || (service && service->hasActiveTasks());
    }
    return s;
}

void LibraryWindowController::stopTasks(QVariant) {
    if (const auto doc = m_document.lock())
        doc->stopTasks();
    validateToolbar();
}

void LibraryWindowController::searchImagesFilter(QVariant sender) {
    auto* action = qobject_cast<QAction*>(sender.value<QObject*>());
    m_searchFilter = std::max(0, senderTag(sender));
    m_searchFilterTitle = action ? action->text() : QString();
    if (action)
        action->setChecked(true);
    if (m_search)
        m_search->setPlaceholderText(searchPlaceholder(m_searchFilter, m_searchFilterTitle));
}

void LibraryWindowController::togglePersona(QVariant sender) {
    const int requested = senderTag(sender);
    if (requested < 0)
        return;
    if (requested != m_persona)
        setPersona(requested);
    else
        validateToolbar();
    // Option-switching to image search searches the archives around a plate-solved selected version.
    const Qt::KeyboardModifiers modifiers =
        keyboardModifiers ? keyboardModifiers() : QGuiApplication::queryKeyboardModifiers();
    const auto doc = m_document.lock();
    if (requested == 2 && (modifiers & Qt::AltModifier) && doc && !doc->isLocked()) {
        for (const auto& version : doc->selectedVersions()) {
            if (version && version->isMatch()) {
                sendAction("searchArchives", QVariant::fromValue(version));
                break;
            }
        }
    }
}

void LibraryWindowController::toggleViewType(QVariant sender) {
    const int requested = senderTag(sender);
    if (requested < 0 || requested == m_viewType) {
        validateToolbar();
        return;
    }
    setViewType(requested);
}

void LibraryWindowController::undo(QVariant) {
    const auto doc = m_document.lock();
    if (auto context = doc ? doc->managedObjectContext() : nullptr; context && context->undoManager())
        context->undoManager()->undo();
}

void LibraryWindowController::redo(QVariant) {
    const auto doc = m_document.lock();
    if (auto context = doc ? doc->managedObjectContext() : nullptr; context && context->undoManager())
        context->undoManager()->redo();
}

void LibraryWindowController::performClose(QVariant) {
    if (m_window)
        m_window->close();
}

void LibraryWindowController::performMiniaturize(QVariant) {
    if (m_window)
        m_window->showMinimized();
}

void LibraryWindowController::terminate(QVariant) {
    const auto doc = m_document.lock();
    if (doc && doc->showActiveTasksAlertIfNeeded())
        return; // the alert decides (OK keeps the tasks running, Stop Tasks cancels them)
    if (terminateHook)
        terminateHook();
    else
        QCoreApplication::quit();
}

bool LibraryWindowController::validateAction(const QByteArray& name, QObject* item) {
    auto* action = qobject_cast<QAction*>(item);
    const int tag = action && action->data().isValid() ? action->data().toInt() : -1;
    const auto doc = m_document.lock();
    if (name == "togglePersona") {
        if (action)
            action->setChecked(tag == m_persona);
        return tag != 0 || (doc && !doc->selectedVersions().empty());
    }
    if (name == "toggleViewType") {
        if (action)
            action->setChecked(tag == m_viewType);
        return m_persona == 1;
    }
    if (name == "undo" || name == "redo") {
        const auto context = doc ? doc->managedObjectContext() : nullptr;
        const auto manager = context ? context->undoManager() : nullptr;
        const bool isUndo = name == "undo";
        const QString actionName = manager ? (isUndo ? manager->undoActionName() : manager->redoActionName()) : QString();
        if (action)
            action->setText(actionName.isEmpty() ? (isUndo ? tr("Undo") : tr("Redo"))
                                                 : (isUndo ? tr("Undo %1") : tr("Redo %1")).arg(actionName));
        return manager && (isUndo ? manager->canUndo() : manager->canRedo());
    }
    return respondsToAction(this, name);
}

bool LibraryWindowController::firstResponderIsEditableText() const {
    QWidget* focus = QApplication::focusWidget();
    if (auto* line = qobject_cast<QLineEdit*>(focus))
        return !line->isReadOnly();
    if (auto* text = qobject_cast<QTextEdit*>(focus))
        return !text->isReadOnly();
    if (auto* plain = qobject_cast<QPlainTextEdit*>(focus))
        return !plain->isReadOnly();
    return false;
}

void LibraryWindowController::showWindow() {
    if (m_window) {
        m_window->show();
        m_window->raise();
    }
}

void LibraryWindowController::hideWindow() {
    if (m_window)
        m_window->hide();
}

void LibraryWindowController::closeWindow() {
    if (m_closing)
        return;
    m_closing = true;
    windowWillClose();
    removeAllViewControllers();
    for (auto* root : {static_cast<ViewController*>(m_split), m_export})
        root->setRepresentedObject(nullptr);
    if (m_window)
        m_window->hide();
}

void LibraryWindowController::windowWillClose() {
    WindowController::windowWillClose();
    m_empty->viewWillDisappear();
}

void LibraryWindowController::initDefaultState() {
    m_state = {{QStringLiteral("persona"), m_persona}, {QStringLiteral("viewType"), m_viewType}};
}

void LibraryWindowController::encodeOwnState(QVariantMap& coder) const {
    if (m_state.isEmpty())
        const_cast<LibraryWindowController*>(this)->initDefaultState();
    m_state[QStringLiteral("persona")] = m_persona;
    m_state[QStringLiteral("viewType")] = m_viewType;
    if (const auto folder = selectedFolder())
        m_state[QStringLiteral("selectedFolder")] = folder->uuid();
    if (m_probe.isEmpty())
        m_state.remove(QStringLiteral("probe"));
    else
        m_state[QStringLiteral("probe")] = m_probe;
    coder[QStringLiteral("LibraryDocumentWindowController")] = m_state;
}

void LibraryWindowController::restoreOwnState(const QVariantMap& coder) {
    const QVariant stored = coder.value(QStringLiteral("LibraryDocumentWindowController"));
    if (stored.typeId() == QMetaType::QVariantMap) {
        m_state = stored.toMap();
    } else {
        m_persona = 1;
        m_viewType = 0;
        initDefaultState();
    }
    setPersona(m_state.value(QStringLiteral("persona"), 1).toInt());
    setViewType(m_state.value(QStringLiteral("viewType"), 0).toInt());
    if (m_state.contains(QStringLiteral("selectedFolder"))) {
        const auto doc = m_document.lock();
        const auto context = doc ? doc->managedObjectContext() : nullptr;
        m_selectedFolder = context ? MOFolder::folderWithUUID(m_state.value(QStringLiteral("selectedFolder")).toString(),
                                                               context)
                                   : nullptr;
    }
    if (m_state.value(QStringLiteral("probe")).typeId() == QMetaType::QVariantMap)
        m_probe = m_state.value(QStringLiteral("probe")).toMap();
}

void LibraryWindowController::encodeRestorableState(QVariantMap& coder) const {
    WindowController::encodeRestorableState(coder);
}

void LibraryWindowController::restoreState(const QVariantMap& coder) {
    // The persona first, so that the split restores its panes against the final layout.
    restoreOwnState(coder);
    for (auto* controller : std::vector<ViewController*>(viewControllers()))
        controller->restoreState(coder);
}

QVariantMap LibraryWindowController::restorableState() const {
    QVariantMap coder;
    encodeRestorableState(coder);
    return coder;
}

} // namespace nl::app
