#include "canvas/PrintCanvas.h"

#include "canvas/CanvasView.h"
#include "canvas/CanvasViewController.h"

#include <QRectF>

namespace nl::canvas {

PrintCanvas::PrintCanvas(const std::shared_ptr<document::LibraryDocument>& document,
                         const app::CanvasPane* onScreenPane) {
    const auto* onScreen = dynamic_cast<const CanvasViewController*>(onScreenPane);
    m_canvas = std::make_unique<CanvasViewController>(
        app::PaneContext(document), onScreen ? onScreen->settings() : CanvasViewController::Settings{});
    CanvasView* view = m_canvas->canvasView();
    // Scale bar and grid intervals chosen in points, not in screen pixels.
    view->setDrawingToScreen(false);
    if (!onScreen)
        return;
    view->setInverted(onScreen->canvasView()->inverted());
    // The kinds of catalog objects the screen shows (the overlay popover's switches), then the
    // grid, scale and orientation.
    m_canvas->setOverlayObjectType(onScreen->overlayObjectType());
    m_canvas->setShowScale(onScreen->showScale());
    m_canvas->setShowOrientation(onScreen->showOrientation());
    m_canvas->setShowGrid(onScreen->showGrid());
    m_canvas->setSymbolMask(onScreen->symbolMask());
    m_canvas->setLabelMask(onScreen->labelMask());
    m_canvas->setSolarSystemMagnitudeLimit(onScreen->solarSystemMagnitudeLimit());
    m_canvas->setStarMagnitudeLimit(onScreen->starMagnitudeLimit());
    m_canvas->setDeepSkyMagnitudeLimit(onScreen->deepSkyMagnitudeLimit());
    m_canvas->shareCatalogObjects(onScreen->sharedCatalogObjects());
}

PrintCanvas::~PrintCanvas() {
    // The canvas's view belongs to no window: it goes with its controller.
    QWidget* view = m_canvas->view();
    m_canvas->removeObservers();
    m_canvas.reset();
    delete view;
}

QSize PrintCanvas::show(const std::shared_ptr<MOVersion>& version, std::shared_ptr<MOImage> image) {
    m_canvas->setVersion(version);
    m_canvas->setHeldImage(std::move(image));
    m_shown = m_canvas->reloadData().has_value() && m_canvas->canvasView()->hasDisplay();
    return m_shown ? m_canvas->canvasView()->imagePixelSize() : QSize();
}

void PrintCanvas::clear() {
    m_canvas->setVersion(nullptr);
    m_canvas->setHeldImage(nullptr);
    (void)m_canvas->reloadData();
    m_shown = false;
}

void PrintCanvas::draw(QPainter& painter, const QRectF& rect) {
    if (m_shown)
        m_canvas->renderForPrint(painter, rect);
}

void PrintCanvas::draw(QPainter& painter, const std::shared_ptr<MOVersion>& version, const QRectF& rect) {
    if (!show(version).isEmpty())
        draw(painter, rect);
}

} // namespace nl::canvas
