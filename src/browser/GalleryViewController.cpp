/*
 * Stacks the three panes' views in containers and toggles the canvas view between its container
 * and a window of its own. m_canvasWindow alone records which of the two holds: the menu title,
 * the toggle and isHiddenCanvas read it. The toggle, the window's hand-back callback and
 * removeObservers all dock through closeWindow, while the destructor has its own shorter path. In
 * each case the canvas view leaves the window before the window is deleted, because a widget
 * deletes its children.
 */
#include "browser/GalleryViewController.h"

#include "browser/BrowserController.h"
#include "browser/CanvasWindow.h"
#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "model/MOVersion.h"
#include "widgets/SharedViews.h"

#include <QAction>
#include <QFrame>
#include <QVBoxLayout>

namespace nl::browser {

namespace {

// The box has no parent until the gallery's layout takes it. Its layout is used again by moveInto,
// so a container must keep one.
QWidget* container(const char* name, QWidget* content) {
    auto* box = new QWidget;
    box->setObjectName(QString::fromLatin1(name));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(content);
    return box;
}

QFrame* separatorLine(const char* name) {
    auto* line = new QFrame;
    line->setObjectName(QString::fromLatin1(name));
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Puts the view into the holder's layout at the holder's size.
void moveInto(QWidget* view, QWidget* holder) {
    holder->layout()->addWidget(view); // reparents it
    // A layout places its items only later; setting the geometry now gives the view its size
    // before it shows, for example 0, 0, 900, 600 in a holder of 900 by 600.
    view->setGeometry(QRect(QPoint(0, 0), holder->size()));
    // Qt hides a widget when its parent changes, so it must be shown again.
    view->show();
}

} // namespace

GalleryViewController::GalleryViewController(const app::PaneContext& context)
    : GalleryPane(context, new QWidget), m_document(context.document) {
    // An empty registry stands in when the context has none, so the code below needs no null
    // checks; being static, it outlives the reference to it.
    static const app::PaneRegistry none;
    const app::PaneRegistry& registry = context.registry ? *context.registry : none;
    setObjectName(QStringLiteral("GalleryViewController"));
    view()->setObjectName(QStringLiteral("galleryView"));
    // Children in the order the window's lookups expect: editor, canvas, browser.
    m_editor = registry.make(app::Pane::SmartAlbumEditor, context);
    m_editor->setParent(this);
    m_canvas = registry.make(app::Pane::Canvas, context);
    m_canvas->setParent(this);
    m_browser = new BrowserController(context, this);
    addChildViewController(m_editor);
    addChildViewController(m_canvas);
    addChildViewController(m_browser);

    m_smartAlbumContainer = container("smartAlbumContainerView", m_editor->view());
    m_canvasContainer = container("canvasContainerView", m_canvas->view());
    m_browserContainer = container("browserContainerView", m_browser->view());
    m_line1 = separatorLine("horizontalLine1");
    m_line2 = separatorLine("horizontalLine2");
    auto* layout = new QVBoxLayout(view());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_smartAlbumContainer);
    layout->addWidget(m_line1);
    // The canvas and browser containers share the height 3 to 1, while the editor and the lines
    // have no stretch. A hidden container takes no space, so the other one gets all of it.
    layout->addWidget(m_canvasContainer, 3);
    layout->addWidget(m_line2);
    layout->addWidget(m_browserContainer, 1);

    // At load: no editor, the browser alone.
    m_editor->view()->hide();
    m_smartAlbumContainer->hide();
    m_line1->hide();
    showCanvas(false, true);
}

GalleryViewController::~GalleryViewController() {
    // Unlike closeWindow, this sends no usage event, leaves the toolbar alone and deletes the
    // window at once instead of waiting for the event loop.
    if (m_canvasWindow) {
        // The canvas view goes back with the gallery's widgets (or with the window, when those
        // are gone already).
        if (QWidget* canvasView = m_canvas->view(); canvasView && view())
            moveInto(canvasView, m_canvasContainer);
        m_canvasWindow->dismiss();
        delete m_canvasWindow.data();
    }
    removeAllChildViewControllers();
}

void GalleryViewController::removeObservers() {
    GalleryPane::removeObservers();
    // The library window closes: the canvas comes back and its window goes with it.
    if (m_canvasWindow)
        closeWindow();
}

void GalleryViewController::showCanvas(bool canvas, bool browser) {
    m_canvasContainer->setVisible(canvas);
    m_browserContainer->setVisible(browser);
    m_line2->setVisible(canvas && browser);
}

bool GalleryViewController::isHiddenCanvas() const {
    // showCanvas(false, true) while the window is open still gives false here; once the canvas is
    // docked again, the answer becomes true.
    return m_canvasContainer->isHidden() && !m_canvasWindow;
}

bool GalleryViewController::isHiddenBrowser() const {
    return m_browserContainer->isHidden();
}

int GalleryViewController::viewType() const {
    return m_browser->viewType();
}

void GalleryViewController::setViewType(app::ViewType viewType) {
    m_browser->setViewType(int(viewType));
}

void GalleryViewController::showSmartAlbum() {
    // The view and its container are hidden separately at load, so both must be shown; the
    // container alone would stay empty.
    m_editor->view()->show();
    m_smartAlbumContainer->show();
    m_line1->show();
}

void GalleryViewController::hideSmartAlbum() {
    // Hiding the editor's own view makes it drop the album it edits.
    m_editor->view()->hide();
    m_smartAlbumContainer->hide();
    m_line1->hide();
}

bool GalleryViewController::isSmartAlbumShown() const {
    return !m_smartAlbumContainer->isHidden();
}

// ---- The canvas window ----

QWidget* GalleryViewController::canvasView() const {
    return m_canvas->view();
}

void GalleryViewController::track(std::int64_t value) const {
    // The lock keeps the document alive during the call. Without a document or analytics the event
    // is dropped.
    const auto document = m_document.lock();
    if (const auto analytics = document ? document->analytics() : nullptr)
        analytics->track(QStringLiteral("Window"), QStringLiteral("Open Canvas In Window"), value);
}

void GalleryViewController::openCanvasWindow(QVariant) {
    if (m_canvasWindow)
        closeWindow();
    else
        openWindow();
}

void GalleryViewController::openWindow() {
    track(1);
    QWidget* canvasView = this->canvasView();
    if (!canvasView)
        return;
    auto* library = libraryWindow();
    // Set before the view type and toolbar calls below, so that whatever they ask about the canvas
    // window already finds it open.
    m_canvasWindow = new CanvasWindow(windowController());
    moveInto(canvasView, m_canvasWindow->contentView());
    // The callback is held by the window and may run after the gallery is gone, hence the
    // QPointer. The second check makes a repeated call, or one after docking, do nothing.
    m_canvasWindow->setHandBack([gallery = QPointer<GalleryViewController>(this)] {
        if (gallery && gallery->m_canvasWindow)
            gallery->closeWindow();
    });

    const auto document = m_document.lock();
    m_canvasWindow->setLibraryDocument(document);
    const auto focused = document ? document->focusedVersion() : nullptr;
    const QString title = library && library->mainWindow() ? library->mainWindow()->windowTitle() : QString();
    // A missing library window or focused version leaves its part of the title empty.
    m_canvasWindow->setTitle(title, focused ? focused->name() : QString());
    // The strip shows the canvas above it: with the canvas in its own window the grid takes over.
    if (library && library->viewType() == app::ViewType::Strip)
        library->setViewType(app::ViewType::Grid);
    showActive(m_canvasWindow); // its keys go to it, Close Window's among them
    if (library)
        library->validateToolbar(); // the canvas, strip and window items follow the state
}

// Needs an open window, since it is used below without a check; each caller tests m_canvasWindow
// first. A view type that openWindow switched from strip to grid stays grid.
void GalleryViewController::closeWindow() {
    track(0);
    // Without the gallery's own view there is nowhere to dock, so the canvas view stays in the
    // window and goes with it.
    if (QWidget* canvasView = this->canvasView(); canvasView && view())
        moveInto(canvasView, m_canvasContainer);
    CanvasWindow* window = m_canvasWindow;
    // Cleared before dismiss, so a hand-back call made from there finds no window and cannot enter
    // closeWindow a second time.
    m_canvasWindow = nullptr;
    window->dismiss();
    // Deletion waits for the event loop because this may be running inside the window's own
    // callback, which must not be destroyed while it runs.
    window->deleteLater();
    if (auto* library = libraryWindow())
        library->validateToolbar();
}

bool GalleryViewController::validateAction(const QByteArray& name, QObject* item) {
    if (name != "openCanvasWindow")
        return GalleryPane::validateAction(name, item);
    // Toolbar items keep their own labels.
    if (auto* action = qobject_cast<QAction*>(item); action && !action->property("nlToolbarItem").isValid())
        action->setText(m_canvasWindow ? tr("Close Canvas Window") : tr("Open Canvas in New Window"));
    // Without a library window the action is disabled, though its title has already been updated.
    const auto* library = libraryWindow();
    return library && library->persona() == Persona::Library;
}

} // namespace nl::browser
