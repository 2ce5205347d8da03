#include "app/LibraryWindowController.h"

#include "app/DarkPalette.h"
#include "app/DocumentActionTarget.h"
#include "app/LibraryWindowMenus.h"
#include "app/Preferences.h"
#include "document/DocumentNotifications.h"
#include "document/LibraryDocument.h"
#include "document/NotificationCenter.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "platform/Dispatch.h"
#include "platform/UndoManager.h"
#include "platform/graph/Context.h"
#include "widgets/NLAPopover.h"
#include "widgets/SharedViews.h"

#include <algorithm>

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleFactory>
#include <QTextEdit>
#include <QVBoxLayout>

namespace nl::app {

namespace events = nl::document::events;
namespace {

// One style object for every window that takes an appearance of its own, made once: a window only
// borrows it.
QStyle* fusionStyle() {
    static QStyle* const style = QStyleFactory::create(QStringLiteral("Fusion"));
    return style;
}

QPalette fusionPalette(bool dark) {
    const QPalette palette = fusionStyle()->standardPalette();
    return dark ? darkPalette(palette) : palette;
}

class LibraryMainWindow : public QMainWindow {
public:
    explicit LibraryMainWindow(LibraryWindowController* controller) : m_controller(controller) {
        setAcceptDrops(true); // image files and folders from the file manager
    }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override {
        if (LibraryWindowController::canAcceptDrop(event->mimeData())) {
            event->setDropAction(Qt::CopyAction);
            event->accept();
        } else {
            event->ignore();
        }
    }
    void dragMoveEvent(QDragMoveEvent* event) override {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }
    void dropEvent(QDropEvent* event) override {
        if (m_controller && event->mimeData()->hasUrls() &&
            m_controller->performDrop(event->mimeData()->urls())) {
            event->setDropAction(Qt::CopyAction);
            event->accept();
        } else {
            event->ignore();
        }
    }
    void closeEvent(QCloseEvent* event) override {
        if (m_controller)
            m_controller->windowWillClose();
        QMainWindow::closeEvent(event);
    }

private:
    QPointer<LibraryWindowController> m_controller;
};

} // namespace

LibraryWindowController::LibraryWindowController(const std::shared_ptr<document::LibraryDocument>& document,
                                                 const PaneRegistry& registry, const Preferences* preferences)
    : m_document(document), m_registry(registry), m_preferences(preferences) {
    setObjectName(QStringLiteral("LibraryDocumentWindowController"));
    const PaneContext context{document, this, &registry, preferences};
    auto own = [this](ViewController* controller) {
        m_owned.emplace_back(controller);
        return controller;
    };
    m_sidebar = own(registry.make(Pane::Sidebar, context));
    m_sidebar->view()->setAutoFillBackground(true);
    m_sidebar->view()->setBackgroundRole(QPalette::Window);
    m_inspectors = own(registry.make(Pane::Inspectors, context));
    m_gallery = own(registry.make(Pane::Gallery, context));
    m_archive = own(registry.make(Pane::ArchiveSearch, context));
    m_export = own(registry.make(Pane::Export, context));
    m_empty = static_cast<EmptyLibraryViewController*>(own(new EmptyLibraryViewController));
    if (document)
        m_empty->setServices(document->importService(), document->downloadService());
    m_center = static_cast<CenterViewController*>(
        own(new CenterViewController(this, m_empty, m_gallery, m_archive)));
    m_split = static_cast<MainSplitViewController*>(
        own(new MainSplitViewController(m_sidebar, m_center, m_inspectors)));

    auto* window = new LibraryMainWindow(this);
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->setObjectName(QStringLiteral("libraryWindow"));
    window->setCentralWidget(m_split->view());
    window->resize(1280, 800);
    m_window = window;
    setWindow(window);
    // The library window keeps one step of undo.
    if (document && document->managedObjectContext() && document->managedObjectContext()->undoManager())
        document->managedObjectContext()->undoManager()->setLevelsOfUndo(1);
    // The document answers its own commands after the window's controllers.
    auto* documentTarget = new DocumentActionTarget(document, this);
    documentTarget->afterCommand = [this] { validateToolbar(); };
    setDocumentTarget(documentTarget);
    m_menus = std::make_unique<LibraryWindowMenus>(*this, registry);
    // Every edit is a search; the first character opens the smart-album editor, clearing closes it.
    connect(m_menus->searchField(), &QLineEdit::textChanged, this,
            &LibraryWindowController::searchTextChanged);
    buildReportWindow();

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
    // The items that need a selection follow it, also when it empties without a command of
    // this window (Empty Trash, a deletion elsewhere).
    if (document) {
        document::subscribe<document::events::DidSelectVersions>(this, document,
                                                                 [this](const auto&) { validateToolbar(); });
        // And a change of the versions themselves (Unmatch offers Match again).
        document::subscribe<document::events::DidUpdateVersions>(this, document,
                                                                 [this](const auto&) { validateToolbar(); });
        document::subscribe<document::events::DidChangeDocumentLock>(this, document, [this](const auto&) {
            const auto doc = m_document.lock();
            if (doc && m_window)
                m_window->setWindowTitle(windowTitleForDocumentDisplayName(doc->displayName()));
        });
    }

    analytics = NLFAnalytics::analytics();
    // The appearance follows the preferences (a window made without them keeps the system's).
    if (m_preferences)
        m_preferencesConnection =
            connect(m_preferences, &Preferences::changed, this, [this](const QStringList& keys) {
                if (Preferences::contains(keys, Preference::Appearance))
                    updateAppearance();
            });
    updateAppearance();
}

void LibraryWindowController::stopObservingDefaults() {
    disconnect(m_preferencesConnection);
}

void LibraryWindowController::updateAppearance() {
    // A number that names no appearance changes nothing.
    const auto wanted =
        appearanceFromInt(preferenceValue(m_preferences, Preference::Appearance).toLongLong());
    if (wanted && *wanted != m_appearance)
        applyAppearance(*wanted);
}

LibraryWindowController::~LibraryWindowController() {
    stopObservingDefaults();
    // The popovers' frames hold their contents' views; they go before the controllers.
    for (auto& popover : m_popovers)
        popover.reset();
    document::NotificationCenter::defaultCenter().removeObserver(m_center);
    document::NotificationCenter::defaultCenter().removeObserver(this);
    removeAllViewControllers();
    if (m_window) {
        m_window->takeCentralWidget();
        m_window->hide();
        setWindow(nullptr);
        // Never deleted here: a controller may go inside one of its window's own handlers (the
        // key press or mouse release of a menu item, a sheet's answer), and that handler goes on
        // using the window, its menu bar and the open menu once it returns. The window, with its
        // menus and toolbar, goes when control is back in the event loop.
        m_window->deleteLater();
    }
    // The split's view holds the other views; delete the controllers first, then that view. A
    // pane not shown yet (the export pane until it is placed) is in no widget tree: its view goes
    // the same way, or nothing would ever delete it.
    std::vector<QPointer<QWidget>> unplaced;
    for (const auto& controller : m_owned)
        if (QWidget* view = controller->view(); view && !view->parentWidget())
            unplaced.emplace_back(view);
    m_owned.clear();
    for (const auto& view : unplaced)
        delete view.data();
}

WindowControllerFactory LibraryWindowController::factory(const PaneRegistry& registry,
                                                         const Preferences* preferences) {
    return [&registry, preferences](const std::shared_ptr<document::LibraryDocument>& document) {
        return std::make_shared<LibraryWindowController>(document, registry, preferences);
    };
}

Qt::KeyboardModifiers LibraryWindowController::modifiers() const {
    return keyboardModifiers ? keyboardModifiers() : QGuiApplication::queryKeyboardModifiers();
}

std::shared_ptr<NLFAnalytics> LibraryWindowController::analyticsClient() const {
    return analytics;
}

QString LibraryWindowController::windowTitleForDocumentDisplayName(const QString& displayName) const {
    QString version = QCoreApplication::applicationVersion();
    if (const auto doc = m_document.lock(); doc && !doc->options().shortVersion.isEmpty())
        version = doc->options().shortVersion;
    // A locked library (the user's lock, another process holding it, a read-only package, a
    // newer version's library) says so after its name, as locked documents do.
    const auto doc = m_document.lock();
    const QString name =
        doc && doc->isLocked() ? QStringLiteral("%1 — Locked").arg(displayName) : displayName;
    const QString title = QStringLiteral("%1 (Nightloom %2)").arg(name, version);
    return isAlternateLaunch() ? QStringLiteral("%1 [Alternate Mode]").arg(title) : title;
}

void LibraryWindowController::setPersona(Persona persona) {
    m_persona = persona;
    m_split->setSidebarCollapsed(persona == Persona::Canvas);
    if (auto* sidebar = qobject_cast<SidebarPane*>(m_sidebar))
        sidebar->setPersona(persona);
    m_center->setPersona(persona);
    if (auto* inspectors = qobject_cast<InspectorsPane*>(m_inspectors))
        inspectors->setPersona(persona);
    if (const auto doc = m_document.lock())
        doc->post(events::DidChangePersona{}, static_cast<WindowController*>(this));
    validateToolbar();
    emit restorableStateChanged();
}

void LibraryWindowController::setNavigatorType(NavigatorType type) {
    m_navigatorType = type;
    if (auto* sidebar = qobject_cast<SidebarPane*>(m_sidebar))
        sidebar->setNavigatorType(type);
    if (const auto doc = m_document.lock())
        doc->post(events::DidChangeNavigator{}, static_cast<WindowController*>(this));
    emit restorableStateChanged();
}

void LibraryWindowController::setViewType(ViewType type) {
    m_viewType = type;
    m_center->setViewType(type);
    if (const auto doc = m_document.lock())
        doc->post(events::DidChangeView{}, static_cast<WindowController*>(this));
    validateToolbar();
    emit restorableStateChanged();
}

void LibraryWindowController::setProbe(QVariantMap probe) {
    if (probe == m_probe)
        return;
    m_probe = std::move(probe);
    if (const auto doc = m_document.lock())
        doc->post(events::DidUpdatePhotometryProbe{}, static_cast<WindowController*>(this));
    emit restorableStateChanged();
}

namespace {
// The object unless it was deleted; asked inside its own context.
template <class T>
std::shared_ptr<T> unlessDeleted(const std::shared_ptr<T>& object) {
    if (!object)
        return nullptr;
    bool deleted = false;
    if (auto context = object->managedObjectContext())
        context->performAndWait([&] { deleted = objectops::wasDeleted(*object); });
    else
        deleted = true;
    return deleted ? nullptr : object;
}
} // namespace

std::shared_ptr<MOFolder> LibraryWindowController::selectedFolder() const {
    return unlessDeleted(m_selectedFolder);
}
std::shared_ptr<MOTag> LibraryWindowController::selectedTag() const {
    return unlessDeleted(m_selectedTag);
}
std::shared_ptr<MOSourceFolder> LibraryWindowController::selectedSourceFolder() const {
    return unlessDeleted(m_selectedSourceFolder);
}

std::vector<graph::SortDescriptor> LibraryWindowController::sortDescriptors() const {
    std::lock_guard lock(m_sortMutex);
    return m_sortDescriptors;
}

void LibraryWindowController::setSortDescriptors(std::vector<graph::SortDescriptor> descriptors) {
    {
        std::lock_guard lock(m_sortMutex);
        const auto same = [](const graph::SortDescriptor& a, const graph::SortDescriptor& b) {
            return a.key == b.key && a.ascending == b.ascending;
        };
        if (std::ranges::equal(m_sortDescriptors, descriptors, same))
            return; // every browser reload hands the order again: only a change is saved
        m_sortDescriptors = std::move(descriptors);
    }
    emit restorableStateChanged();
}

quint64 LibraryWindowController::inspectorType() const {
    const auto* inspectors = qobject_cast<const InspectorsPane*>(m_inspectors);
    return inspectors ? inspectors->inspectorType() : 0;
}

void LibraryWindowController::applyAppearance(Appearance appearance) {
    if (!m_window)
        return;
    m_appearance = appearance;
    applyAppearanceTo(m_window);
    applyAppearanceTo(m_reportWindow);
    for (const auto& popover : m_popovers)
        if (popover)
            applyAppearanceTo(popover->frame());
}

void LibraryWindowController::applyAppearanceTo(QWidget* window) const {
    if (!window)
        return;
    if (m_appearance == Appearance::System) {
        window->setPalette(QPalette());
        window->setStyle(nullptr);
        return;
    }
    window->setStyle(fusionStyle());
    window->setPalette(fusionPalette(m_appearance == Appearance::Dark));
}

void LibraryWindowController::searchTextChanged(const QString& text) {
    const bool searching = !text.isEmpty();
    GalleryPane* gallery = galleryViewController();
    if (searching && !m_searching) {
        m_searching = true;
        if (gallery)
            gallery->showSmartAlbum();
    }
    sendAction("searchImages", QVariant::fromValue(static_cast<QObject*>(searchField())));
    if (!searching && m_searching) {
        m_searching = false;
        SmartAlbumPane* editor = smartAlbumViewController();
        // The criteria stay with the pane: the search above has posted them alone.
        if (editor && editor->isEditingCriteria())
            return;
        if (gallery)
            gallery->hideSmartAlbum();
        if (editor)
            editor->reset();
    }
}

void LibraryWindowController::validateToolbar() {
    if (m_menus)
        m_menus->validateToolbar();
}

QLineEdit* LibraryWindowController::searchField() const {
    return m_menus ? m_menus->searchField() : nullptr;
}

int LibraryWindowController::searchFilter() const {
    return m_menus ? m_menus->searchFilter() : 0;
}

template <class T>
T* LibraryWindowController::findInTree() const {
    T* found = nullptr;
    for (ViewController* root : viewControllers()) {
        if (auto* match = qobject_cast<T*>(root))
            found = match;
        for (ViewController* controller : root->descendants())
            if (auto* match = qobject_cast<T*>(controller))
                found = match;
        if (found)
            break;
    }
    return found;
}

GalleryPane* LibraryWindowController::galleryViewController() const {
    return findInTree<GalleryPane>();
}
CanvasPane* LibraryWindowController::canvasViewController() const {
    return findInTree<CanvasPane>();
}
BrowserPane* LibraryWindowController::browserViewController() const {
    return findInTree<BrowserPane>();
}
SmartAlbumPane* LibraryWindowController::smartAlbumViewController() const {
    return findInTree<SmartAlbumPane>();
}

bool LibraryWindowController::isHiddenCanvas() const {
    const GalleryPane* gallery = galleryViewController();
    return !gallery || gallery->isHiddenCanvas();
}

// ---- Popovers and the report window ----

DetachablePopover* LibraryWindowController::popover(Pane pane) {
    int index = -1;
    switch (pane) {
    case Pane::TransferFunction:
        index = 0;
        break;
    case Pane::Overlay:
        index = 1;
        break;
    case Pane::Activity:
        index = 2;
        break;
    default:
        return nullptr;
    }
    if (!m_popovers[size_t(index)] && m_window) {
        const auto doc = m_document.lock();
        ViewController* content = m_registry.make(pane, PaneContext{doc, this, &m_registry, m_preferences});
        m_owned.emplace_back(content);
        content->setRepresentedObject(doc);
        auto popover = std::make_unique<DetachablePopover>(paneName(pane), m_window.data());
        popover->setContentViewController(content);
        applyAppearanceTo(popover->frame());
        // The window keeps a detached popover until it closes, so its command closes it again.
        connect(popover.get(), &DetachablePopover::didDetach, this, [this, index] {
            m_detached[size_t(index)] = m_popovers[size_t(index)].get();
            validateToolbar();
        });
        connect(popover.get(), &DetachablePopover::didClose, this, [this, index] {
            m_detached[size_t(index)] = nullptr;
            validateToolbar();
        });
        m_popovers[size_t(index)] = std::move(popover);
    }
    return m_popovers[size_t(index)].get();
}

void LibraryWindowController::togglePopover(int index, const QByteArray& actionName, const QVariant& sender) {
    if (m_detached[size_t(index)]) {
        m_detached[size_t(index)]->close();
        return;
    }
    static const Pane panes[] = {Pane::TransferFunction, Pane::Overlay, Pane::Activity};
    if (DetachablePopover* shown = popover(panes[index]))
        shown->showRelativeTo(m_menus->anchorFor(sender, actionName));
}

void LibraryWindowController::track(const QString& category, const QString& action,
                                    std::optional<qint64> value) const {
    if (!analytics)
        return;
    if (value)
        analytics->track(category, action, std::int64_t(*value));
    else
        analytics->track(category, action);
}

void LibraryWindowController::showSTFPopover(QVariant sender) {
    track(QStringLiteral("View"), QStringLiteral("Show STF Popover"));
    togglePopover(0, "showSTFPopover", sender);
}

void LibraryWindowController::showOverlayPopover(QVariant sender) {
    track(QStringLiteral("View"), QStringLiteral("Show Overlay Popover"));
    togglePopover(1, "showOverlayPopover", sender);
}

void LibraryWindowController::showActivityPopover(QVariant sender) {
    track(QStringLiteral("View"), QStringLiteral("Show Activity Popover"));
    togglePopover(2, "showActivityPopover", sender);
}

namespace {
// The report window: closing it (its close button, Escape or Close Window's keys) clears what its
// content shows.
class ReportWindow : public QWidget {
public:
    ReportWindow(QWidget* parent, std::function<void()> closed)
        : QWidget(parent, Qt::Window), m_closed(std::move(closed)) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        QWidget::closeEvent(event);
        if (m_closed)
            m_closed();
    }

private:
    std::function<void()> m_closed;
};
} // namespace

void LibraryWindowController::buildReportWindow() {
    m_report = m_registry.make(Pane::Report, PaneContext{nullptr, this, &m_registry, m_preferences});
    m_owned.emplace_back(m_report);
    auto* window = new ReportWindow(m_window.data(), [this] {
        if (m_report)
            m_report->setRepresentedObject(nullptr);
        validateToolbar();
    });
    window->setObjectName(QStringLiteral("reportWindow"));
    window->setWindowTitle(tr("Integration Reports"));
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_report->view());
    window->resize(720, 520);
    closeOnWindowKeys(window);
    m_reportWindow = window;
}

void LibraryWindowController::showReport(QVariant) {
    track(QStringLiteral("View"), QStringLiteral("Show Integration Reports"));
    if (!m_reportWindow)
        return;
    if (m_reportWindow->isVisible()) {
        m_reportWindow->close(); // clears the represented object
        return;
    }
    m_report->setRepresentedObject(m_document.lock());
    applyAppearanceTo(m_reportWindow);
    showActive(m_reportWindow);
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

bool LibraryWindowController::insertTextInFirstResponder(const QString& text) {
    if (!firstResponderIsEditableText())
        return false;
    // The text replaces the selection, or goes in at the insertion point.
    QWidget* focus = QApplication::focusWidget();
    if (auto* line = qobject_cast<QLineEdit*>(focus))
        line->insert(text);
    else if (auto* rich = qobject_cast<QTextEdit*>(focus))
        rich->insertPlainText(text);
    else if (auto* plain = qobject_cast<QPlainTextEdit*>(focus))
        plain->insertPlainText(text);
    return true;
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
    stopObservingDefaults();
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
    // Detached popovers go with the window (transfer function, overlay, activity), and so does
    // the report window of this library.
    for (auto& detached : m_detached)
        if (detached)
            detached->close();
    if (m_reportWindow && m_reportWindow->isVisible())
        m_reportWindow->close();
}

} // namespace nl::app
