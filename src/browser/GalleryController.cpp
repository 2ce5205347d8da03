/*
 * Creates the editor, canvas and browser controllers, stacks their views in one vertical layout
 * and afterwards only shows or hides those views. No visibility is stored here; the widgets' own
 * hidden flags are the state.
 */
#include "browser/GalleryController.h"

#include "browser/BrowserController.h"

#include <QVBoxLayout>

namespace nl::browser {

GalleryController::GalleryController(const std::shared_ptr<document::LibraryDocument>& document,
                                     const app::PaneRegistry& registry)
    : GalleryPane(new QWidget) {
    setObjectName(QStringLiteral("GalleryViewController"));
    view()->setObjectName(QStringLiteral("galleryView"));
    m_editor = registry.make(app::Pane::SmartAlbumEditor, document);
    m_editor->setParent(this);
    m_canvas = registry.make(app::Pane::Canvas, document);
    m_canvas->setParent(this);
    m_browser = new BrowserController(document, this);
    addChildViewController(m_editor);
    addChildViewController(m_canvas);
    addChildViewController(m_browser);
    auto* layout = new QVBoxLayout(view());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_editor->view());
    // Stretch 3 to 1: with the editor hidden and 800 pixels to share, the canvas gets about 600
    // and the browser 200, as far as their size limits allow.
    layout->addWidget(m_canvas->view(), 3);
    layout->addWidget(m_browser->view(), 1);
    m_editor->view()->hide();
    m_canvas->view()->hide();
}

GalleryController::~GalleryController() {
    // Detaches the children while this object and its members are still whole.
    removeAllChildViewControllers();
}

void GalleryController::showCanvas(bool canvas, bool browser) {
    m_canvas->view()->setVisible(canvas);
    m_browser->view()->setVisible(browser);
}

bool GalleryController::isHiddenCanvas() const {
    // isHidden reads the explicit flag, so a canvas set to show counts as shown even before its
    // window appears.
    return m_canvas->view()->isHidden();
}

void GalleryController::setViewType(app::ViewType viewType) {
    m_browser->setViewType(int(viewType));
}

void GalleryController::showSmartAlbum() {
    m_editor->view()->show();
}

void GalleryController::hideSmartAlbum() {
    m_editor->view()->hide();
}

bool GalleryController::isSmartAlbumShown() const {
    return !m_editor->view()->isHidden();
}

} // namespace nl::browser
