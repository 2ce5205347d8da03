#include "canvas/CanvasView.h"

#include "canvas/overlays/CanvasFieldCatalog.h"
#include "canvas/overlays/LayerShadow.h"
#include "canvas/overlays/OverlayPainter.h"
#include "foundation/math/MathFunctions.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include <QApplication>
#include <QGestureEvent>
#include <QHash>
#include <QNativeGestureEvent>
#include <QPaintEngine>
#include <QPainter>
#include <QPinchGesture>
#include <QRegion>
#include <QScrollBar>
#include <QVariantAnimation>
#include <QWheelEvent>
#include <QWindow>

namespace nl::canvas {

namespace {

constexpr std::size_t index(CanvasLayer layer) {
    return static_cast<std::size_t>(layer);
}

// Makes `rect` of a 32-bit picture transparent.
void clearRect(QImage& picture, const QRect& rect) {
    const QRect r = rect & picture.rect();
    if (r.isEmpty())
        return;
    if (r == picture.rect()) {
        picture.fill(Qt::transparent);
        return;
    }
    for (int y = r.top(); y <= r.bottom(); ++y)
        std::memset(reinterpret_cast<QRgb*>(picture.scanLine(y)) + r.left(), 0,
                    std::size_t(r.width()) * sizeof(QRgb));
}

// The path with every point mapped, element by element: a curve with its two control points.
template <typename Map>
QPainterPath mappedPath(const QPainterPath& path, Map map) {
    QPainterPath mapped;
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        if (e.isMoveTo()) {
            mapped.moveTo(map(e.x, e.y));
        } else if (e.isLineTo()) {
            mapped.lineTo(map(e.x, e.y));
        } else if (e.isCurveTo() && i + 2 < path.elementCount()) {
            const QPainterPath::Element c2 = path.elementAt(i + 1);
            const QPainterPath::Element end = path.elementAt(i + 2);
            mapped.cubicTo(map(e.x, e.y), map(c2.x, c2.y), map(end.x, end.y));
            i += 2;
        }
    }
    return mapped;
}

std::size_t pathHash(const QPainterPath& path, std::size_t seed) {
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        seed = qHashMulti(seed, int(e.type), e.x, e.y);
    }
    return qHashMulti(seed, path.elementCount());
}

} // namespace

CanvasView::CanvasView(QWidget* parent) : QAbstractScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    viewport()->setAutoFillBackground(false);
    viewport()->grabGesture(Qt::PinchGesture);

    auto& scale = m_layers[index(CanvasLayer::WcsScale)];
    scale.layer.setSize({128, 16});
    auto& orientation = m_layers[index(CanvasLayer::WcsOrientation)];
    orientation.layer.setSize({64, 64});
    auto& reticle = m_layers[index(CanvasLayer::Reticle)];
    reticle.layer.setSize({64, 64});
    reticle.anchor = {0.5, 0.5};
    auto& reticleLabel = m_layers[index(CanvasLayer::ReticleLabel)];
    reticleLabel.layer.setSize({256, 32});
    for (CanvasLayer which : {CanvasLayer::WcsScale, CanvasLayer::WcsOrientation, CanvasLayer::Reticle,
                              CanvasLayer::ReticleLabel, CanvasLayer::Markers})
        m_layers[index(which)].shadowRadius = which == CanvasLayer::ReticleLabel ? 2 : 1;
    m_layers[index(CanvasLayer::Markers)].hidden = true;
    m_layers[index(CanvasLayer::Reticle)].hidden = true;
    m_layers[index(CanvasLayer::ReticleLabel)].hidden = true;

    // The reticle blinks ten times (up in 0.75 s and down again); the markers glow without end.
    m_blink = new QVariantAnimation(this);
    m_blink->setStartValue(0.0);
    m_blink->setKeyValueAt(0.5, 1.0);
    m_blink->setEndValue(0.0);
    m_blink->setDuration(1500);
    m_blink->setLoopCount(10);
    connect(m_blink, &QVariantAnimation::valueChanged, this, &CanvasView::blinkStep);
    connect(m_blink, &QAbstractAnimation::finished, this, [this] {
        m_layers[index(CanvasLayer::Reticle)].opacity = 1;
        scheduleAnimationFrame();
    });
    m_glow = new QVariantAnimation(this);
    m_glow->setStartValue(0.5);
    m_glow->setKeyValueAt(0.5, 1.0);
    m_glow->setEndValue(0.5);
    m_glow->setDuration(2000);
    m_glow->setLoopCount(-1);
    connect(m_glow, &QVariantAnimation::valueChanged, this, &CanvasView::glowStep);
    m_animationTimer.setSingleShot(true);
    m_animationTimer.setInterval(33);
    connect(&m_animationTimer, &QTimer::timeout, this, &CanvasView::animationFrame);
    // A few milliseconds a turn, so that input waiting behind it is not held up.
    m_prefetchTimer.setSingleShot(true);
    m_prefetchTimer.setInterval(0);
    connect(&m_prefetchTimer, &QTimer::timeout, this, [this] {
        if (prefetchTiles(std::chrono::milliseconds(3)))
            m_prefetchTimer.start();
    });
    setTilesPaintedAside(true);

    m_geometry.scale = viewport()->devicePixelRatioF();
    updateGeometrySizes();
    addObservers();
}

CanvasView::~CanvasView() {
    removeObservers();
}

void CanvasView::setSettings(const CanvasSettings& settings) {
    m_settings = settings;
    if (m_settings.animationDisabled) {
        m_blink->stop();
        m_glow->stop();
        m_layers[index(CanvasLayer::Reticle)].opacity = 1;
        m_layers[index(CanvasLayer::Markers)].opacity = 1;
    }
    markForDisplay();
}

// Observation: the scroll bars' steps, and the screen of the window the view is in. Started at
// creation and again whenever the view enters a window; a connection made twice is made once.

void CanvasView::addObservers() {
    connect(horizontalScrollBar(), &QAbstractSlider::valueChanged, this, &CanvasView::horizontalScrolled,
            Qt::UniqueConnection);
    connect(verticalScrollBar(), &QAbstractSlider::valueChanged, this, &CanvasView::verticalScrolled,
            Qt::UniqueConnection);
    QWindow* window = this->window() ? this->window()->windowHandle() : nullptr;
    if (m_observedWindow && m_observedWindow != window)
        disconnect(m_observedWindow, &QWindow::screenChanged, this, &CanvasView::screenChanged);
    if (window)
        connect(window, &QWindow::screenChanged, this, &CanvasView::screenChanged, Qt::UniqueConnection);
    m_observedWindow = window;
}

void CanvasView::removeObservers() {
    disconnect(horizontalScrollBar(), &QAbstractSlider::valueChanged, this, &CanvasView::horizontalScrolled);
    disconnect(verticalScrollBar(), &QAbstractSlider::valueChanged, this, &CanvasView::verticalScrolled);
    if (m_observedWindow)
        disconnect(m_observedWindow, &QWindow::screenChanged, this, &CanvasView::screenChanged);
    m_observedWindow = nullptr;
}

void CanvasView::showEvent(QShowEvent* event) {
    QAbstractScrollArea::showEvent(event);
    addObservers();
    if (refreshScale(viewport()->devicePixelRatioF()))
        markForDisplay();
}

bool CanvasView::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::ParentAboutToChange:
        removeObservers();
        break;
    case QEvent::ParentChange:
        addObservers();
        break;
    default:
        break;
    }
    return QAbstractScrollArea::event(event);
}

void CanvasView::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        markForDisplay();
}

void CanvasView::screenChanged(QScreen*) {
    if (refreshScale(viewport()->devicePixelRatioF()))
        markForDisplay();
}

bool CanvasView::refreshScale(double s) {
    if (s == m_geometry.scale || !(s > 0))
        return false;
    // Keep the image point at the centre of the viewport where it is.
    const Point centre{m_geometry.clip.width / 2, m_geometry.clip.height / 2};
    const Point image = m_geometry.pointToImage(centre);
    m_geometry.scale = s;
    updateGeometrySizes();
    if (m_magnificationType == 1) {
        if (auto k = m_geometry.fitMagnification())
            m_geometry.magnification = *k;
    }
    const double m = m_geometry.magnification;
    const Point document{image.x / s, m_geometry.document.height - image.y / s};
    m_geometry.origin = m_geometry.constrainedOrigin({document.x - centre.x / m, document.y - centre.y / m});
    updateScrollBars();
    return true;
}

void CanvasView::updateGeometrySizes() {
    const double s = m_geometry.scale;
    m_geometry.document = {m_imagePixelSize.width() / s, m_imagePixelSize.height() / s};
    m_geometry.clip = {double(viewport()->width()), double(viewport()->height())};
    const QSize frame = maximumViewportSize();
    m_geometry.frame = {double(frame.width()), double(frame.height())};
}

void CanvasView::updateScrollBars() {
    const ViewGeometry& g = m_geometry;
    const double m = g.magnification;
    // Signals stay on: the scroll area shows and hides the bars as their ranges change; the value
    // slots ignore what is set here.
    m_updatingScrollBars = true;
    {
        // A fitted magnification is a float a hair above the exact fit: what overflows the viewport
        // by less than a hundredth of a pixel is no reason for a scroll bar. An image that fits the
        // viewport without scroll bars needs none, also while bars shown now make the viewport
        // smaller (each would keep the other).
        const bool fitsFrame =
            g.document.width * m <= g.frame.width + 0.01 && g.document.height * m <= g.frame.height + 0.01;
        const int maxX =
            fitsFrame ? 0 : std::max(0, int(std::ceil(g.document.width * m - g.clip.width - 0.01)));
        const int maxY =
            fitsFrame ? 0 : std::max(0, int(std::ceil(g.document.height * m - g.clip.height - 0.01)));
        horizontalScrollBar()->setRange(0, maxX);
        horizontalScrollBar()->setPageStep(std::max(1, int(g.clip.width)));
        horizontalScrollBar()->setSingleStep(20);
        horizontalScrollBar()->setValue(std::clamp(int(std::lround(g.origin.x * m)), 0, maxX));
        verticalScrollBar()->setRange(0, maxY);
        verticalScrollBar()->setPageStep(std::max(1, int(g.clip.height)));
        verticalScrollBar()->setSingleStep(20);
        const double top = (g.document.height - g.origin.y) * m - g.clip.height;
        verticalScrollBar()->setValue(std::clamp(int(std::lround(top)), 0, maxY));
    }
    m_updatingScrollBars = false;
}

void CanvasView::scrollContentsBy(int, int) {
    // The origin follows the scroll bars through their value slots; every paint draws anew.
}

void CanvasView::horizontalScrolled(int value) {
    if (m_updatingScrollBars)
        return;
    m_geometry.origin =
        m_geometry.constrainedOrigin({value / double(m_geometry.magnification), m_geometry.origin.y});
    tellVisibleImageBounds();
    markForDisplay();
}

void CanvasView::verticalScrolled(int value) {
    if (m_updatingScrollBars)
        return;
    const ViewGeometry& g = m_geometry;
    const double y = g.document.height - (value + g.clip.height) / double(g.magnification);
    m_geometry.origin = m_geometry.constrainedOrigin({g.origin.x, y});
    tellVisibleImageBounds();
    markForDisplay();
}

void CanvasView::setScrollOrigin(Point origin) {
    m_geometry.origin = m_geometry.constrainedOrigin(origin);
    updateScrollBars();
    tellVisibleImageBounds();
    markForDisplay();
}

void CanvasView::setMagnification(float magnification) {
    if (!ViewGeometry::isValidMagnification(magnification))
        return;
    m_magnificationType = 0;
    const float old = m_geometry.magnification;
    setMagnificationValue(magnification, {m_geometry.clip.width / 2, m_geometry.clip.height / 2});
    if (m_geometry.magnification == old)
        tellVisibleImageBounds(); // a change tells it on its own
}

void CanvasView::magnifyAbout(float magnification, QPointF widgetPoint) {
    if (!ViewGeometry::isValidMagnification(magnification))
        return;
    m_magnificationType = 0;
    setMagnificationValue(magnification, m_geometry.fromWidget({widgetPoint.x(), widgetPoint.y()}));
}

void CanvasView::setMagnificationType(int type) {
    m_magnificationType = type;
    if (type == 1)
        fitMagnification();
}

void CanvasView::fitMagnification() {
    updateGeometrySizes();
    const std::optional<float> k = m_geometry.fitMagnification();
    if (!k)
        return;
    setMagnificationValue(*k, {m_geometry.clip.width / 2, m_geometry.clip.height / 2});
}

void CanvasView::setMagnificationValue(float m, Point viewAnchor) {
    if (!ViewGeometry::isValidMagnification(m))
        return;
    m = ViewGeometry::clampMagnification(m);
    const float old = m_geometry.magnification;
    const Point document{viewAnchor.x / old + m_geometry.origin.x, viewAnchor.y / old + m_geometry.origin.y};
    m_geometry.magnification = m;
    m_geometry.origin =
        m_geometry.constrainedOrigin({document.x - viewAnchor.x / m, document.y - viewAnchor.y / m});
    updateScrollBars();
    if (m != old)
        magnificationDidChange();
}

void CanvasView::magnificationDidChange() {
    tellVisibleImageBounds();
    markForDisplay();
    emit magnificationChanged(m_geometry.magnification);
}

void CanvasView::tellVisibleImageBounds() {
    emit visibleImageBoundsChange(m_geometry.visibleImageBounds());
}

void CanvasView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    frameDidChange();
}

void CanvasView::frameDidChange() {
    // The viewport keeps its top edge where it was in the document: scroll bars that come or go
    // change its height at the bottom.
    const double oldHeight = m_geometry.clip.height;
    updateGeometrySizes();
    if (oldHeight > 0 && m_geometry.magnification > 0)
        m_geometry.origin.y += (oldHeight - m_geometry.clip.height) / m_geometry.magnification;
    if (m_magnificationType == 1)
        fitMagnification();
    m_geometry.origin = m_geometry.constrainedOrigin(m_geometry.origin);
    updateScrollBars();
    markForDisplay();
    if (!isVisible())
        return;
    const Rect bounds = m_geometry.visibleImageBounds();
    if (bounds != m_lastVisibleImageBounds) {
        emit visibleImageBoundsChange(bounds);
        m_lastVisibleImageBounds = bounds;
    }
}

void CanvasView::wheelEvent(QWheelEvent* event) {
    if (!(event->modifiers() & Qt::ControlModifier)) {
        QAbstractScrollArea::wheelEvent(event);
        return;
    }
    const QPoint steps = event->angleDelta();
    const int delta = steps.y() != 0 ? steps.y() : steps.x();
    if (delta != 0)
        magnifyAbout(m_geometry.magnification * float(std::pow(2.0, delta / 480.0)), event->position());
    event->accept();
}

bool CanvasView::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::NativeGesture) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        switch (gesture->gestureType()) {
        case Qt::BeginNativeGesture:
            m_magnificationType = 0; // a live magnification starts
            break;
        case Qt::ZoomNativeGesture:
            magnifyAbout(m_geometry.magnification * float(1.0 + gesture->value()), gesture->position());
            break;
        case Qt::EndNativeGesture:
            markForDisplay();
            break;
        default:
            break;
        }
        event->accept();
        return true;
    }
    if (event->type() == QEvent::Gesture) {
        auto* gestures = static_cast<QGestureEvent*>(event);
        if (auto* pinch = static_cast<QPinchGesture*>(gestures->gesture(Qt::PinchGesture))) {
            if (pinch->state() == Qt::GestureStarted)
                m_magnificationType = 0;
            if (pinch->changeFlags() & QPinchGesture::ScaleFactorChanged) {
                const QPointF centre = viewport()->mapFromGlobal(pinch->centerPoint());
                magnifyAbout(m_geometry.magnification * float(pinch->scaleFactor()), centre);
            }
            if (pinch->state() == Qt::GestureFinished)
                markForDisplay();
            gestures->accept(pinch);
            return true;
        }
    }
    return QAbstractScrollArea::viewportEvent(event);
}

// Images.

void CanvasView::setImage(const QImage& image) {
    if (image.isNull()) {
        m_image = MipPyramid();
        m_level = MipPyramid();
        markForDisplay();
        return;
    }
    m_image = MipPyramid(
        image.format() == QImage::Format_RGB32 ? image : image.convertToFormat(QImage::Format_RGB32));
    if (image.size() != m_imagePixelSize) {
        m_imagePixelSize = image.size();
        frameDidChange();
    }
    markForDisplay();
}

void CanvasView::setLevelImage(const QImage& image, int k, QSize imageSize) {
    if (image.isNull() || k < 1 || imageSize.isEmpty()) {
        m_level = MipPyramid();
        markForDisplay();
        return;
    }
    m_level = MipPyramid(
        image.format() == QImage::Format_RGB32 ? image : image.convertToFormat(QImage::Format_RGB32));
    m_levelK = k;
    if (imageSize != m_imagePixelSize) {
        m_imagePixelSize = imageSize;
        frameDidChange();
    }
    markForDisplay();
}

int CanvasView::drawnLevel(QSize imageSize) const {
    ViewGeometry g = m_geometry;
    g.document = {imageSize.width() / g.scale, imageSize.height() / g.scale};
    const QSize frame = maximumViewportSize();
    g.frame = {double(frame.width()), double(frame.height())};
    if (m_magnificationType == 1)
        if (const auto fit = g.fitMagnification())
            g.magnification = *fit;
    return MipPyramid::levelFor(g.magnification);
}

void CanvasView::setDefectImage(const QImage& image) {
    m_defect =
        MipPyramid(image.isNull() ? QImage() : image.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    markForDisplay();
}

void CanvasView::setMaskImage(const QImage& image) {
    m_mask =
        MipPyramid(image.isNull() ? QImage() : image.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    markForDisplay();
}

void CanvasView::setDebugImage(const QImage& image) {
    m_debug = image;
}

void CanvasView::reset() {
    m_image = MipPyramid();
    m_level = MipPyramid();
    m_defect = MipPyramid();
    m_mask = MipPyramid();
    m_debug = QImage();
    overlay(CanvasLayer::WcsOrientation).removeOrientation();
    overlay(CanvasLayer::WcsScale).removeScale();
    OverlayLayer& wcs = overlay(CanvasLayer::WcsOverlay);
    wcs.removeAllBezierPaths();
    wcs.removeAllLabels();
    for (CatalogKind kind : allCatalogKinds) {
        wcs.removeAllCatalogObjects(kind);
        m_catalogLayer.removeAllCatalogObjects(kind);
    }
    m_catalogSheetFilled = false;
    m_bezierPaths.clear();
    m_gridLabels.clear();
    removeAllOverlayObjects();
    m_catalogWcs.reset();
    m_catalogObjects.reset();
    m_catalogKinds = 0;
    markForDisplay();
}

// The WCS overlay.

void CanvasView::addBezierPath(const QPainterPath& path) {
    m_bezierPaths.push_back(path);
    m_bezierPathsHash = pathHash(path, m_bezierPathsHash);
    ++m_layerRevision[index(CanvasLayer::WcsOverlay)];
}

void CanvasView::removeAllBezierPaths() {
    m_bezierPaths.clear();
    m_bezierPathsHash = 0;
    ++m_layerRevision[index(CanvasLayer::WcsOverlay)];
}

void CanvasView::addLabel(Point point, const QString& label) {
    m_gridLabels.push_back({point, label, OverlayLabel(), QColor()});
    ++m_layerRevision[index(CanvasLayer::WcsOverlay)];
}

void CanvasView::removeAllLabels() {
    m_gridLabels.clear();
    ++m_layerRevision[index(CanvasLayer::WcsOverlay)];
}

void CanvasView::addScale(double length, const QString& label) {
    overlay(CanvasLayer::WcsScale).addScale({0, 2}, systemOrangeColor(), length, label);
}

void CanvasView::removeScale() {
    overlay(CanvasLayer::WcsScale).removeScale();
}

void CanvasView::addOrientation(Point north, Point south, Point east, Point west) {
    OverlayLayer& layer = overlay(CanvasLayer::WcsOrientation);
    const Point c{layer.size().width / 2, layer.size().height / 2};
    // The vectors come in image orientation, y down; the layer's y runs up.
    auto end = [&](Point v) {
        const Point arm = VectorWithLength(v, 16);
        return Point{c.x + arm.x, c.y - arm.y};
    };
    layer.addOrientation(c, systemOrangeColor(), end(north), end(south), end(east), end(west));
}

void CanvasView::removeOrientation() {
    overlay(CanvasLayer::WcsOrientation).removeOrientation();
}

Point CanvasView::orientationOrigin() const {
    // Where placeLayers puts the orientation layer: 8 points in from the viewport's lower-right
    // corner.
    const Size size = layer(CanvasLayer::WcsOrientation).layer.size();
    return {m_geometry.clip.width - 8 - size.width / 2, 8 + size.height / 2};
}

WcsOverlayView CanvasView::wcsOverlayView() const {
    WcsOverlayView view;
    view.geometry = m_geometry;
    view.drawingToScreen = m_drawingToScreen;
    view.trimmed = m_trimmed;
    if (!m_pictureRect.isEmpty())
        view.picture =
            Rect::make(m_pictureRect.x(), m_pictureRect.y(), m_pictureRect.width(), m_pictureRect.height());
    view.orientationOrigin = orientationOrigin();
    return view;
}

void CanvasView::reloadWCSData(const WCS* wcs, Size canvasSize) {
    updateGeometrySizes();
    fillWcsData(wcs, canvasSize);
    markForDisplay();
}

void CanvasView::printWcsOverlays(QPainter& painter, const QRectF& rect, const WCS* wcs, Size canvasSize) {
    if (!hasDisplay() || !rect.isValid())
        return;
    const QSize pixels = m_imagePixelSize;
    ViewGeometry page;
    page.scale = 1;
    page.document = {double(pixels.width()), double(pixels.height())};
    page.clip = {rect.width(), rect.height()};
    page.frame = page.clip;
    page.magnification = float(rect.width() / pixels.width());
    page.origin = {0, 0};
    if (!ViewGeometry::isValidMagnification(page.magnification) || !(page.magnification > 0))
        return;

    const ViewGeometry saved = m_geometry;
    m_geometry = page;
    m_printing = true; // the page's catalog objects go to its own WCS overlay layer
    fillWcsData(wcs, canvasSize);
    placeLayers();
    painter.save();
    painter.setClipRect(rect, Qt::IntersectClip);
    // Trimmed, the grid and the catalog objects stop at the picture's own outline (a turned
    // picture's edges), as on screen.
    const QPainterPath outline = trimOutline(page).translated(rect.topLeft());
    for (CanvasLayer which : {CanvasLayer::WcsOverlay, CanvasLayer::WcsScale, CanvasLayer::WcsOrientation}) {
        const PlacedOverlay& placed = layer(which);
        if (placed.hidden)
            continue;
        const Point origin = placed.origin();
        painter.save();
        if (which == CanvasLayer::WcsOverlay && !outline.isEmpty())
            painter.setClipPath(outline, Qt::IntersectClip);
        // The layer's top-left corner on the page (the layer flips into its own y-up frame).
        painter.translate(rect.left() + origin.x,
                          rect.top() + page.clip.height - (origin.y + placed.layer.size().height));
        placed.layer.paint(painter);
        painter.restore();
    }
    painter.restore();

    // The screen's overlays again; the next paint places the layers anew.
    m_printing = false;
    m_geometry = saved;
    fillWcsData(wcs, canvasSize);
    markForDisplay();
}

void CanvasView::addOverlayObject(OverlayObject object) {
    m_overlayObjects.add(std::move(object));
}

void CanvasView::removeOverlayObjectsWithType(std::uint64_t type) {
    m_overlayObjects.removeWithType(type);
}

void CanvasView::removeAllOverlayObjects() {
    m_overlayObjects.removeAll();
}

void CanvasView::reloadCatalogObjects(std::shared_ptr<const WCS> wcs, Size canvasSize,
                                      std::shared_ptr<const FieldCatalogObjects> objects) {
    if (wcs == m_catalogWcs && objects == m_catalogObjects && canvasSize == m_catalogCanvasSize &&
        m_overlayObjects.revision() == m_catalogRevision)
        return;
    m_catalogWcs = std::move(wcs);
    m_catalogObjects = std::move(objects);
    m_catalogCanvasSize = canvasSize;
    if (m_catalogWcs && m_catalogObjects && m_catalogObjects->wcs == m_catalogWcs &&
        m_catalogObjects->canvasSize == canvasSize) {
        m_overlayObjects = m_catalogObjects->overlays; // shares the lists made by the load's worker
        m_catalogKinds =
            OverlayObjectType::DeepSky | OverlayObjectType::Stars | OverlayObjectType::SolarSystem;
    } else {
        m_catalogKinds = addCatalogOverlayObjects(m_overlayObjects, m_catalogWcs.get(), canvasSize,
                                                  m_catalogObjects ? &m_catalogObjects->objects : nullptr,
                                                  m_overlayObjectType);
    }
    m_catalogRevision = m_overlayObjects.revision();
}

void CanvasView::fillWcsData(const WCS* wcs, Size canvasSize) {
    removeOrientation();
    removeScale();
    removeAllBezierPaths();
    removeAllLabels();
    if (wcs) {
        const WcsOverlayView view = wcsOverlayView();
        if (const auto arms = wcsOrientation(*wcs, view))
            addOrientation(arms->north, arms->south, arms->east, arms->west);
        if (const auto bar = wcsScaleBar(*wcs, view))
            addScale(bar->length, bar->label);
        if (const auto grid = wcsGrid(*wcs, canvasSize, view, gridReach())) {
            for (const QPainterPath& path : grid->paths)
                addBezierPath(path);
            for (const GridLabel& label : grid->labels)
                addLabel(label.point, label.text);
        }
    }
}

Rect CanvasView::pictureArea(Rect area) const {
    if (m_pictureRect.isEmpty())
        return area;
    const Rect r = m_geometry.rectFromImage(
        Rect::make(m_pictureRect.x(), m_pictureRect.y(), m_pictureRect.width(), m_pictureRect.height()));
    const double x0 = std::max(area.minX(), std::round(r.minX()));
    const double y0 = std::max(area.minY(), std::round(r.minY()));
    const double x1 = std::min(area.maxX(), std::round(r.maxX()));
    const double y1 = std::min(area.maxY(), std::round(r.maxY()));
    return Rect::make(x0, y0, std::max(0.0, x1 - x0), std::max(0.0, y1 - y0));
}

Rect CanvasView::gridReach() {
    const ViewGeometry& g = m_geometry;
    const Rect visible = g.visibleImageBounds();
    if (!usesCatalogSheet() || !(visible.size.width > 0) || !(visible.size.height > 0) ||
        !(g.magnification > 0))
        return visible; // a reach kept from before stays for when the sheet is used again
    // A tile of the sheet in image pixels: the sheet has `magnification` device pixels per pixel.
    const double tile = OverlayTiles::tileSize / double(g.magnification);
    auto grown = [](Rect r, double d) {
        return Rect::make(r.minX() - d, r.minY() - d, r.size.width + 2 * d, r.size.height + 2 * d);
    };
    const Rect held = grown(visible, gridHoldTiles * tile);
    const std::size_t key =
        qHashMulti(3, g.magnification, g.scale, m_imagePixelSize.width(), m_imagePixelSize.height());
    const Rect& r = m_gridReach;
    if (!m_gridReachKept || key != m_gridReachKey || held.minX() < r.minX() || held.minY() < r.minY() ||
        held.maxX() > r.maxX() || held.maxY() > r.maxY()) {
        m_gridReach = grown(visible, gridMarginTiles * tile);
        m_gridReachKey = key;
        m_gridReachKept = true;
    }
    return m_gridReach;
}

// Hands the stored grid paths and labels to the WCS overlay layer, converted from image
// coordinates into the layer's.
void CanvasView::refillWcsOverlay() {
    PlacedOverlay& placed = m_layers[index(CanvasLayer::WcsOverlay)];
    OverlayLayer& layer = placed.layer;
    const ViewGeometry& g = m_geometry;
    const Point o = placed.origin();
    auto toLayer = [&](double x, double y) {
        const Point view = g.pointFromImage({x, y});
        return QPointF(view.x - o.x, view.y - o.y);
    };
    layer.removeAllBezierPaths();
    if (m_overlayObjectType & OverlayObjectType::GridPaths) {
        const QColor color = adjustColor(systemOrangeColor(), 0.5);
        for (const QPainterPath& path : m_bezierPaths)
            layer.addBezierPath(OverlayPath{mappedPath(path, toLayer)}, color);
    }
    layer.removeAllLabels();
    if (m_overlayObjectType & OverlayObjectType::GridLabels) {
        const QColor color = adjustColor(systemOrangeColor(), 0.75);
        // Each label goes beside its point where it is wholly on screen and keeps clear of the
        // labels placed before it and of the scale bar and orientation cross, else it is left out.
        // Trimmed, wholly within the picture too: a label the trim would cut is left out.
        Rect room = Rect::make(-o.x, -o.y, g.clip.width, g.clip.height);
        if (m_trimmed) {
            const Size size = layer.size();
            const double x0 = std::max(room.minX(), 0.0), y0 = std::max(room.minY(), 0.0);
            room = Rect::make(x0, y0, std::max(0.0, std::min(room.maxX(), size.width) - x0),
                              std::max(0.0, std::min(room.maxY(), size.height) - y0));
        }
        std::vector<Rect> blocked;
        for (CanvasLayer which : {CanvasLayer::WcsScale, CanvasLayer::WcsOrientation}) {
            const PlacedOverlay& corner = m_layers[index(which)];
            if (!corner.hidden)
                blocked.push_back(
                    Rect{{corner.origin().x - o.x, corner.origin().y - o.y}, corner.layer.size()});
        }
        // Trimmed to a turned picture, wholly within its edges.
        QPolygonF outline;
        if (m_trimmed)
            for (const Point& corner : m_pictureOutline)
                outline << toLayer(corner.x, corner.y);
        const auto withinOutline = [&](Point at, Size size) {
            if (outline.isEmpty())
                return true;
            for (const QPointF corner :
                 {QPointF(at.x, at.y), QPointF(at.x + size.width, at.y), QPointF(at.x, at.y + size.height),
                  QPointF(at.x + size.width, at.y + size.height)})
                if (!outline.containsPoint(corner, Qt::OddEvenFill))
                    return false;
            return true;
        };
        for (GridLabelEntry& entry : m_gridLabels) {
            if (entry.color != color || entry.styled.text() != entry.text) {
                entry.styled = OverlayLabel::styled(entry.text, color, 10);
                entry.color = color;
            }
            const QPointF p = toLayer(entry.point.x, entry.point.y);
            const Size size{entry.styled.width(), entry.styled.height()};
            if (const auto place = layer.freeLabelPlace(size, {p.x(), p.y()}, room, blocked, gridLabelGap);
                place && withinOutline(*place, size))
                layer.addLabel(*place, entry.styled);
        }
    }

    // The catalog objects, after the grid, unless the catalog sheet shows them.
    if (usesCatalogSheet()) {
        for (CatalogKind kind : allCatalogKinds)
            layer.removeAllCatalogObjects(kind);
        return;
    }
    CatalogMarkerPass pass;
    pass.layerSize = layer.size();
    pass.pointsPerPixel = g.sizeFromImage({1, 1}).width;
    pass.toLayer = [&](Point p) {
        const QPointF q = toLayer(p.x, p.y);
        return Point{q.x(), q.y()};
    };
    pass.adjustColor = [this](const QColor& color, double alpha) { return adjustColor(color, alpha); };
    pass.dark = palette().color(QPalette::Window).lightness() < 128;
    pass.overlayObjectType = m_overlayObjectType;
    pass.limits = magnitudeLimits();
    drawCatalogMarkers(layer, m_overlayObjects, pass);
}

bool CanvasView::usesCatalogSheet() const {
    const double s = m_geometry.scale;
    return m_trimmed && !m_printing && s >= 1 && s == std::floor(s) && s <= 8;
}

std::size_t CanvasView::catalogSheetKey() const {
    const ViewGeometry& g = m_geometry;
    const OverlayLayer& wcs = m_layers[index(CanvasLayer::WcsOverlay)].layer;
    const std::uint64_t kinds =
        OverlayObjectType::DeepSky | OverlayObjectType::Stars | OverlayObjectType::SolarSystem;
    return qHashMulti(1, g.magnification, g.scale, m_imagePixelSize.width(), m_imagePixelSize.height(),
                      quint64(m_overlayObjectType & kinds), deepSkyMagnitudeLimit, starMagnitudeLimit,
                      solarSystemMagnitudeLimit, m_overlayObjects.revision(), quint64(wcs.symbolMask()),
                      quint64(wcs.labelMask()), m_inverted,
                      palette().color(QPalette::Window).lightness() < 128);
}

// The catalog sheet covers the whole image at the current magnification; its objects are placed and
// their labels laid out only when what it shows changes, not when the view scrolls.
void CanvasView::refillCatalogSheet() {
    if (!usesCatalogSheet()) {
        if (m_catalogSheetFilled) {
            for (CatalogKind kind : allCatalogKinds)
                m_catalogLayer.removeAllCatalogObjects(kind);
            m_catalogSheetFilled = false;
        }
        return;
    }
    const ViewGeometry& g = m_geometry;
    const double s = g.scale;
    const double m = g.magnification;
    const double height = m_imagePixelSize.height();
    const std::size_t key = catalogSheetKey();
    if (!m_catalogSheetFilled || key != m_catalogSheetKey) {
        const OverlayLayer& wcs = m_layers[index(CanvasLayer::WcsOverlay)].layer;
        m_catalogLayer.setSize({m_imagePixelSize.width() / s * m, height / s * m});
        m_catalogLayer.setSymbolMask(wcs.symbolMask());
        m_catalogLayer.setLabelMask(wcs.labelMask());
        CatalogMarkerPass pass;
        pass.layerSize = m_catalogLayer.size();
        pass.pointsPerPixel = g.sizeFromImage({1, 1}).width;
        pass.toLayer = [&](Point p) { return Point{p.x / s * m, (height - p.y) / s * m}; };
        pass.adjustColor = [this](const QColor& color, double alpha) { return adjustColor(color, alpha); };
        pass.dark = palette().color(QPalette::Window).lightness() < 128;
        pass.overlayObjectType = m_overlayObjectType;
        pass.limits = magnitudeLimits();
        drawCatalogMarkers(m_catalogLayer, m_overlayObjects, pass);
        m_catalogSheetKey = key;
        m_catalogSheetFilled = true;
    }
    // The image's top-left corner in the widget's device pixels: a whole pixel and a phase, kept to
    // 1/4096 of a pixel so that scroll steps of whole pixels keep the tiles.
    const Point corner = g.toWidget(g.pointFromImage({0, 0}));
    auto split = [&](double device, int& whole, double& phase) {
        double w = std::floor(device);
        double f = std::round((device - w) * 4096) / 4096;
        if (f >= 1) {
            w += 1;
            f = 0;
        }
        whole = int(std::clamp(w, -2.0e9, 2.0e9));
        phase = f;
    };
    int x = 0;
    int y = 0;
    double px = 0;
    double py = 0;
    split(corner.x * s, x, px);
    split(corner.y * s, y, py);
    m_catalogSheetOrigin = QPoint(x, y);
    m_catalogSheetPhase = QPointF(px, py);
    m_catalogTiles.reset(m_catalogSheetKey, s, m_catalogSheetPhase);
}

// The grid sheet is filled anew only when the paths handed over are others (by their elements, not
// by their hand-over: the grid is handed over again after every scroll), or their colour or the
// sheet's scale changed; only a change of colour or scale drops its tiles.
void CanvasView::refillGridSheet() {
    if (!usesCatalogSheet()) {
        if (m_gridSheetFilled) {
            m_gridLayer.removeAllBezierPaths();
            m_gridSheetFilled = false;
        }
        return;
    }
    const ViewGeometry& g = m_geometry;
    const double s = g.scale;
    const double m = g.magnification;
    const double height = m_imagePixelSize.height();
    const bool shown = m_overlayObjectType & OverlayObjectType::GridPaths;
    const QColor color = adjustColor(systemOrangeColor(), 0.5);
    const std::size_t key = qHashMulti(2, g.magnification, g.scale, m_imagePixelSize.width(),
                                       m_imagePixelSize.height(), shown, quint64(color.rgba64()));
    const std::size_t revision = qHashMulti(m_bezierPathsHash, m_bezierPaths.size());
    if (!m_gridSheetFilled || key != m_gridSheetKey || revision != m_gridSheetRevision) {
        const Size size{m_imagePixelSize.width() / s * m, height / s * m};
        m_gridLayer.setSize(size);
        m_gridLayer.setClipRect(Rect{{0, 0}, size});
        m_gridLayer.removeAllBezierPaths();
        if (shown) {
            auto toSheet = [&](double x, double y) { return QPointF(x / s * m, (height - y) / s * m); };
            for (const QPainterPath& path : m_bezierPaths)
                m_gridLayer.addBezierPath(OverlayPath{mappedPath(path, toSheet)}, color);
        }
        m_gridSheetKey = key;
        m_gridSheetRevision = revision;
        m_gridSheetFilled = true;
    }
    // Other lines keep the tiles that the pieces of lines reaching them are the same for.
    m_gridTiles.reset(m_gridSheetKey, s, m_catalogSheetPhase, m_gridSheetRevision);
}

// Appearance.

void CanvasView::setOpacity(double opacity) {
    m_opacity = opacity;
    markForDisplay();
}

QColor CanvasView::ultraDarkBackgroundColor() const {
    const bool dark = palette().color(QPalette::Window).lightness() < 128;
    return dark ? QColor(14, 14, 16) : QColor(30, 30, 33);
}

QColor CanvasView::surroundColor() const {
    return m_opacity != 1 ? QColor(Qt::black) : ultraDarkBackgroundColor();
}

QColor CanvasView::adjustColor(const QColor& color, double alpha) const {
    if (!m_inverted) {
        QColor adjusted = color;
        adjusted.setAlphaF(float(alpha));
        return adjusted;
    }
    float h = 0;
    float s = 0;
    float v = 0;
    float a = 0;
    color.toRgb().getHsvF(&h, &s, &v, &a);
    return QColor::fromHsvF(h, s, v * 0.65f, a * float(alpha));
}

// Overlay flags.

void CanvasView::setOverlayObjectType(std::uint64_t type) {
    m_overlayObjectType = type;
    // Kinds switched on that the kept catalog objects were not converted for.
    const std::uint64_t kinds =
        OverlayObjectType::DeepSky | OverlayObjectType::Stars | OverlayObjectType::SolarSystem;
    if (m_catalogObjects && (type & kinds & ~m_catalogKinds))
        m_catalogKinds = addCatalogOverlayObjects(m_overlayObjects, m_catalogWcs.get(), m_catalogCanvasSize,
                                                  &m_catalogObjects->objects, type);
}

void CanvasView::setTrimmed(bool trimmed) {
    m_trimmed = trimmed;
    markForDisplay();
}

void CanvasView::setPictureRect(const QRect& picture, std::vector<Point> outline) {
    if (outline.size() < 3)
        outline.clear();
    if (picture == m_pictureRect && outline == m_pictureOutline)
        return;
    m_pictureRect = picture;
    m_pictureOutline = std::move(outline);
    ++m_layerRevision[index(CanvasLayer::WcsOverlay)]; // the labels it leaves out
    markForDisplay();
}

QPainterPath CanvasView::trimOutline(const ViewGeometry& geometry) const {
    QPainterPath path;
    if (!m_trimmed || m_pictureOutline.empty())
        return path;
    QPolygonF polygon;
    for (const Point& corner : m_pictureOutline) {
        const Point p = geometry.toWidget(geometry.pointFromImage(corner));
        polygon << QPointF(p.x, p.y);
    }
    path.addPolygon(polygon);
    path.closeSubpath();
    return path;
}

void CanvasView::setHideWCSOverlay(bool hide) {
    m_hideWCSOverlay = hide;
}

void CanvasView::setHideScaleOverlay(bool hide) {
    m_hideScaleOverlay = hide;
}

void CanvasView::setHideOrientationOverlay(bool hide) {
    m_hideOrientationOverlay = hide;
}

OverlayLayer& CanvasView::overlay(CanvasLayer which) {
    ++m_layerRevision[index(which)];
    return m_layers[index(which)].layer;
}

// Markers.

void CanvasView::addCross(Point point) {
    m_crosses.push_back({point, std::nullopt});
    contentChanged();
}

void CanvasView::removeAllCrosses() {
    m_crosses.clear();
    contentChanged();
}

namespace {

// Rebuilds a list through the rewrite: the length is read anew at every step, as the rewrite may
// add entries.
void rewriteMarkers(std::vector<CanvasMarker>& markers, const MarkerRewrite& rewrite) {
    std::vector<CanvasMarker> rewritten;
    for (std::size_t i = 0; i < markers.size(); ++i) {
        const CanvasMarker entry = markers[i];
        bool remove = false;
        const Point point = rewrite(i, entry.point, remove);
        if (!remove)
            rewritten.push_back({point, entry.label});
    }
    markers = std::move(rewritten);
}

} // namespace

void CanvasView::enumerateCrosses(const MarkerRewrite& rewrite) {
    rewriteMarkers(m_crosses, rewrite);
    contentChanged();
}

void CanvasView::addBox(Point point, const std::optional<QString>& label) {
    m_boxes.push_back({point, label});
    contentChanged();
}

void CanvasView::removeAllBoxes() {
    m_boxes.clear();
    contentChanged();
}

void CanvasView::enumerateBoxes(const MarkerRewrite& rewrite) {
    rewriteMarkers(m_boxes, rewrite);
    contentChanged();
}

void CanvasView::addRectangle(Rect rect, const std::optional<QString>& label) {
    m_rectangles.push_back({rect, label});
    contentChanged();
}

void CanvasView::removeAllRectangles() {
    m_rectangles.clear();
    contentChanged();
}

void CanvasView::addReticle(Point point, double r, const std::optional<QString>& label) {
    m_reticle = CanvasReticle{point, r, label};
    contentChanged();
}

void CanvasView::removeReticle() {
    m_reticle.reset();
    contentChanged();
}

void CanvasView::setMarquee(Rect marquee) {
    m_marquee = marquee;
    contentChanged();
}

void CanvasView::setHideCrosses(bool hide) {
    m_hideCrosses = hide;
    contentChanged();
}

void CanvasView::setHideBoxes(bool hide) {
    m_hideBoxes = hide;
    contentChanged();
}

void CanvasView::setHideRectangles(bool hide) {
    m_hideRectangles = hide;
    contentChanged();
}

void CanvasView::setHideReticles(bool hide) {
    m_hideReticles = hide;
    contentChanged();
}

void CanvasView::setHideMarquee(bool hide) {
    m_hideMarquee = hide;
    contentChanged();
}

void CanvasView::drawMarkers() {
    refillMarkers();
    markForDisplay();
}

void CanvasView::drawObjectMarkers() {
    refillObjectMarkers();
    markForDisplay();
}

void CanvasView::refillMarkers() {
    PlacedOverlay& placed = m_layers[index(CanvasLayer::Markers)];
    OverlayLayer& layer = placed.layer;
    const ViewGeometry& g = m_geometry;
    const Point o = placed.origin();
    auto toLayer = [&](Point image) {
        const Point view = g.pointFromImage(image);
        return Point{view.x - o.x, view.y - o.y};
    };
    auto rectToLayer = [&](Rect image) {
        Rect view = g.rectFromImage(image);
        view.origin = {view.origin.x - o.x, view.origin.y - o.y};
        return view;
    };
    const QColor orange = systemOrangeColor();
    bool handed = false;
    layer.removeAllCrosses();
    if (showsKind(OverlayObjectType::Crosses, m_hideCrosses)) {
        int n = 1;
        for (const CanvasMarker& cross : m_crosses)
            layer.addCross(toLayer(cross.point), orange, QStringLiteral("\u2768%1\u2769").arg(n++));
        handed |= !m_crosses.empty();
    }
    layer.removeAllBoxes();
    if (showsKind(OverlayObjectType::Boxes, m_hideBoxes)) {
        for (const CanvasMarker& box : m_boxes)
            layer.addBox(toLayer(box.point), orange, box.label);
        handed |= !m_boxes.empty();
    }
    layer.removeAllRectangles();
    if (showsKind(OverlayObjectType::Rectangles, m_hideRectangles)) {
        for (const CanvasRectangle& rectangle : m_rectangles)
            layer.addRectangle(rectToLayer(rectangle.rect), orange, rectangle.label);
        handed |= !m_rectangles.empty();
    }
    layer.removeAllMarquees();
    if (showsKind(OverlayObjectType::Marquee, m_hideMarquee) && m_marquee.size.width > 0 &&
        m_marquee.size.height > 0) {
        layer.addMarquee(rectToLayer(m_marquee));
        handed = true;
    }
    placed.hidden = !handed;
}

void CanvasView::refillObjectMarkers() {
    PlacedOverlay& reticle = m_layers[index(CanvasLayer::Reticle)];
    PlacedOverlay& label = m_layers[index(CanvasLayer::ReticleLabel)];
    reticle.layer.removeAllReticles();
    label.layer.removeAllLabels();
    if (!showsKind(OverlayObjectType::Reticle, m_hideReticles) || !m_reticle) {
        reticle.hidden = true;
        label.hidden = true;
        return;
    }
    const Point view = m_geometry.pointFromImage(m_reticle->point);
    reticle.position = view;
    label.position = view;
    if (m_reticle->label) {
        QFont font = QApplication::font();
        font.setBold(true);
        font.setPixelSize(12);
        label.layer.addLabel({12, 12}, OverlayLabel(*m_reticle->label, font, Qt::white));
    }
    const Size size = reticle.layer.size();
    reticle.layer.addReticle({size.width / 2, size.height / 2}, Qt::white, m_reticle->r);
    reticle.hidden = false;
    label.hidden = false;
}

// The drawing pass and painting.

void CanvasView::markForDisplay() {
    m_baseValid = false;
    viewport()->update();
}

bool CanvasView::drawingPass() {
    updateGeometrySizes();
    if (m_magnificationType == 1) {
        if (auto k = m_geometry.fitMagnification(); k && *k != m_geometry.magnification)
            setMagnificationValue(*k, {m_geometry.clip.width / 2, m_geometry.clip.height / 2});
    }
    const ViewGeometry& g = m_geometry;
    if (!(g.clip.width > 0) || !(g.clip.height > 0) || !(g.document.width > 0) || !(g.document.height > 0))
        return false;
    placeLayers();
    return true;
}

void CanvasView::placeLayers() {
    const ViewGeometry& g = m_geometry;
    const Rect area = g.imageArea();
    const Size point{g.pointSize(), g.pointSize()};
    for (PlacedOverlay& placed : m_layers)
        placed.scale = g.scale;

    PlacedOverlay& reticle = m_layers[index(CanvasLayer::Reticle)];
    PlacedOverlay& reticleLabel = m_layers[index(CanvasLayer::ReticleLabel)];
    reticle.position = area.origin;
    reticle.layer.setPointSize(point);
    reticleLabel.position = area.origin;
    reticleLabel.layer.setPointSize(point);
    refillObjectMarkers();

    PlacedOverlay& markers = m_layers[index(CanvasLayer::Markers)];
    markers.position = area.origin;
    markers.layer.setSize(area.size);
    markers.layer.setPointSize(point);
    refillMarkers();

    // The scale bar 8 points in from the lower-left corner, the orientation 8 points in from the
    // lower-right corner of the viewport (placed first: the grid's labels keep clear of them).
    PlacedOverlay& scale = m_layers[index(CanvasLayer::WcsScale)];
    scale.position = {8, 8};
    scale.hidden = m_hideScaleOverlay || !(m_overlayObjectType & OverlayObjectType::ScaleBar);
    PlacedOverlay& orientation = m_layers[index(CanvasLayer::WcsOrientation)];
    orientation.position = {g.clip.width - 8 - orientation.layer.size().width, 8};
    orientation.hidden = m_hideOrientationOverlay || !(m_overlayObjectType & OverlayObjectType::Orientation);

    // The WCS overlay covers the visible image (trimmed), or the whole view with its paths clipped
    // to a band of twice the visible image's size around its centre. Its content comes from its
    // owners.
    PlacedOverlay& wcs = m_layers[index(CanvasLayer::WcsOverlay)];
    if (m_trimmed) {
        const Rect picture = pictureArea(area);
        wcs.position = picture.origin;
        wcs.layer.setSize(picture.size);
        wcs.layer.setClipRect(Rect{{0, 0}, picture.size});
        wcs.layer.setClipRectColor(std::nullopt);
    } else {
        wcs.position = {0, 0};
        wcs.layer.setSize(g.clip);
        const Point o = area.origin;
        wcs.layer.setClipRect(Rect::make(o.x - area.size.width / 2, o.y - area.size.height / 2,
                                         2 * area.size.width, 2 * area.size.height));
        QColor clipColor = systemOrangeColor();
        clipColor.setAlphaF(0.5f);
        wcs.layer.setClipRectColor(clipColor);
    }
    wcs.layer.setPointSize(point);
    refillCatalogSheet();
    refillGridSheet();
    // Refilled when what it shows or where moved.
    if (const std::size_t key = layerKey(CanvasLayer::WcsOverlay); !m_wcsFilled || key != m_wcsFilledKey) {
        refillWcsOverlay();
        m_wcsFilledKey = key;
        m_wcsFilled = true;
    }
    bool hideWcs = m_hideWCSOverlay;
    if (!hideWcs && g.magnification < 1.0f) {
        const Rect visible = g.visibleImageBounds();
        hideWcs = visible.size.width > 2 * g.document.width * g.scale ||
                  visible.size.height > 2 * g.document.height * g.scale;
    }
    wcs.hidden = hideWcs;
}

void CanvasView::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    // The ratio of what is painted on: the window's backing store, or the image the view is
    // rendered into.
    const QPaintDevice* device = painter.paintEngine() ? painter.paintEngine()->paintDevice() : nullptr;
    if (refreshScale(device ? device->devicePixelRatioF() : viewport()->devicePixelRatioF()))
        m_baseValid = false;
    const bool animationOnly = std::exchange(m_animationFramePending, false) && m_baseValid;
    if (animationOnly) {
        painter.drawImage(QPointF(0, 0), m_base);
        paintAnimatedLayers(painter);
        return;
    }
    if (!drawingPass()) {
        painter.fillRect(viewport()->rect(), surroundColor());
        m_baseValid = false;
        return;
    }
    const bool animated = !m_settings.animationDisabled && hasDisplay() &&
                          (!layer(CanvasLayer::Reticle).hidden || !layer(CanvasLayer::Markers).hidden);
    if (animated) {
        // What lies under the animated layers is kept for the animation frames.
        const double s = m_geometry.scale;
        const QSize device(int(std::ceil(viewport()->width() * s)), int(std::ceil(viewport()->height() * s)));
        if (m_base.size() != device)
            m_base = QImage(device, QImage::Format_ARGB32_Premultiplied);
        m_base.setDevicePixelRatio(s);
        {
            QPainter basePainter(&m_base);
            paintBase(basePainter);
        }
        m_baseValid = true;
        painter.drawImage(QPointF(0, 0), m_base);
    } else {
        m_baseValid = false;
        paintBase(painter);
    }
    paintAnimatedLayers(painter);
    painter.end();
    startAnimations();
}

void CanvasView::paintBase(QPainter& painter) {
    // The surround, except well inside the image, which is opaque and covers its own place.
    const ViewGeometry& g = m_geometry;
    QRegion surround(QRect(0, 0, int(std::ceil(g.clip.width)), int(std::ceil(g.clip.height))));
    if (hasDisplay()) {
        const QSize size = m_imagePixelSize;
        const Rect r = g.toWidget(g.rectFromImage(Rect::make(0, 0, size.width(), size.height())));
        const QRect inside(QPoint(int(std::ceil(r.minX())) + 1, int(std::ceil(r.minY())) + 1),
                           QPoint(int(std::floor(r.maxX())) - 2, int(std::floor(r.maxY())) - 2));
        if (inside.isValid())
            surround -= inside;
    }
    for (const QRect& band : surround)
        painter.fillRect(band, surroundColor());
    // The level display wherever it is fine enough, and until the display image is there.
    if (!m_level.isNull() && (m_image.isNull() || MipPyramid::levelFor(g.magnification) >= m_levelK))
        paintImage(painter, m_level, m_inverted, m_opacity, m_levelK);
    else if (!m_image.isNull())
        paintImage(painter, m_image, m_inverted, m_opacity);
    if (!m_defect.isNull())
        paintImage(painter, m_defect, false, 1);
    if (!m_mask.isNull())
        paintImage(painter, m_mask, false, 1);
    paintLayer(painter, CanvasLayer::WcsOverlay);
    paintLayer(painter, CanvasLayer::WcsOrientation);
    paintLayer(painter, CanvasLayer::WcsScale);
}

void CanvasView::paintAnimatedLayers(QPainter& painter) {
    // The markers and the reticle belong to the image shown: over no image (nothing selected, a
    // version that failed) they stay kept for the next image but are not drawn.
    if (!hasDisplay())
        return;
    paintLayer(painter, CanvasLayer::Reticle);
    paintLayer(painter, CanvasLayer::ReticleLabel);
    paintLayer(painter, CanvasLayer::Markers);
}

void CanvasView::paintImage(QPainter& painter, MipPyramid& pyramid, bool invert, double opacity, int base) {
    const ViewGeometry& g = m_geometry;
    // The image's size in pixels (the pyramid's own image is level `base` of it).
    const QSize full = base > 0 ? m_imagePixelSize : pyramid.image().size();
    // The visible pixels and a margin of one, in whole image pixels.
    const Rect visible = g.rectToImage(Rect::make(0, 0, g.clip.width, g.clip.height));
    const double x0 = std::max(0.0, std::floor(visible.minX()) - 1);
    const double y0 = std::max(0.0, std::floor(visible.minY()) - 1);
    const double x1 = std::min(double(full.width()), std::ceil(visible.maxX()) + 1);
    const double y1 = std::min(double(full.height()), std::ceil(visible.maxY()) + 1);
    if (!(x1 > x0) || !(y1 > y0) || pyramid.isNull())
        return;

    const int k = std::max(0, MipPyramid::levelFor(g.magnification) - base);
    const QImage source = pyramid.level(k); // shared; making a level may move the pyramid's images
    // The level's own scale (a cut pyramid may end above level k).
    const double step = double(full.width()) / source.width();
    const double sx0 = std::floor(x0 / step);
    const double sy0 = std::floor(y0 / step);
    const double sx1 = std::min(double(source.width()), std::ceil(x1 / step));
    const double sy1 = std::min(double(source.height()), std::ceil(y1 / step));
    const QRectF sourceRect(sx0, sy0, sx1 - sx0, sy1 - sy0);
    const Rect target = g.toWidget(
        g.rectFromImage(Rect::make(sx0 * step, sy0 * step, (sx1 - sx0) * step, (sy1 - sy0) * step)));
    const QRectF targetRect(target.origin.x, target.origin.y, target.size.width, target.size.height);

    // Nearest above magnification 1 and where a level meets the device pixels one to one.
    const double levelScale = double(g.magnification) * step;
    painter.setRenderHint(QPainter::SmoothPixmapTransform, levelScale < 1.0);
    painter.drawImage(targetRect, source, sourceRect);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    if (invert) {
        painter.setCompositionMode(QPainter::CompositionMode_Difference);
        painter.fillRect(targetRect, Qt::white);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    if (opacity < 1) {
        // Fading toward the black surround.
        painter.fillRect(targetRect,
                         QColor(0, 0, 0, std::clamp(int(std::lround((1 - opacity) * 255)), 0, 255)));
    }
}

std::size_t CanvasView::layerKey(CanvasLayer which) const {
    const ViewGeometry& g = m_geometry;
    const PlacedOverlay& placed = m_layers[index(which)];
    const bool markers =
        which == CanvasLayer::Reticle || which == CanvasLayer::ReticleLabel || which == CanvasLayer::Markers;
    const Rect clip = placed.layer.clipRect();
    std::size_t key =
        qHashMulti(0, m_layerRevision[index(which)], markers ? m_markerRevision : 0, g.scale, g.magnification,
                   g.origin.x, g.origin.y, g.clip.width, g.clip.height, g.document.width, g.document.height,
                   quint64(m_overlayObjectType), m_inverted, m_trimmed, placed.position.x, placed.position.y,
                   placed.layer.size().width, placed.layer.size().height, clip.origin.x, clip.origin.y,
                   clip.size.width, clip.size.height);
    if (which == CanvasLayer::WcsOverlay)
        key = qHashMulti(key, m_overlayObjects.revision(), deepSkyMagnitudeLimit, starMagnitudeLimit,
                         solarSystemMagnitudeLimit, usesCatalogSheet(),
                         usesCatalogSheet() ? m_catalogSheetKey : 0, m_hideScaleOverlay,
                         m_hideOrientationOverlay);
    return key;
}

void CanvasView::paintWcsSheets(QPainter& painter, const PlacedOverlay& placed) {
    const ViewGeometry& g = m_geometry;
    const double s = g.scale;
    const Point origin = placed.origin();
    const Size size = placed.layer.size();
    const QRectF layerRect(QPointF(origin.x, g.clip.height - (origin.y + size.height)),
                           QSizeF(size.width, size.height));
    // What lies beyond the layer (labels at the edge) shows within a margin, as on other layers.
    const QRect area = layerRect.adjusted(-64, -64, 64, 64).toAlignedRect() & viewport()->rect();
    if (area.isEmpty())
        return;
    auto device = [s](const QRectF& r) { return QRectF(r.topLeft() * s, r.size() * s).toAlignedRect(); };
    const QRect reach = device(QRectF(area));
    painter.save();
    painter.setOpacity(placed.opacity);
    // Trimmed to a turned picture: not beyond its edges.
    if (const QPainterPath outline = trimOutline(g); !outline.isEmpty())
        painter.setClipPath(outline, Qt::IntersectClip);
    // The tiles in device pixels, copied where something was drawn.
    painter.setWorldTransform(QTransform::fromScale(1 / s, 1 / s));
    // The paths and the catalog objects within the layer, which is the picture (trimmed): an
    // outline larger than the picture stops at its edge.
    const QRect picture = device(layerRect) & reach;
    if (m_overlayObjectType & OverlayObjectType::GridPaths)
        m_gridTiles.draw(painter, m_gridLayer, picture.translated(-m_catalogSheetOrigin),
                         m_catalogSheetOrigin);
    m_catalogTiles.draw(painter, m_catalogLayer, picture.translated(-m_catalogSheetOrigin),
                        m_catalogSheetOrigin);
    if (!m_prefetchTimer.isActive())
        m_prefetchTimer.start();
    // The labels and markers above, in points.
    painter.setWorldTransform(QTransform::fromTranslate(layerRect.left(), layerRect.top()));
    const QRectF shown = QRectF(area).translated(-layerRect.topLeft());
    painter.setClipRect(shown, Qt::IntersectClip);
    const Rect exposed =
        Rect::make(shown.left(), size.height - shown.bottom(), shown.width(), shown.height());
    placed.layer.paintPlanes(painter, OverlayPlane::Markers, &exposed);
    painter.restore();
}

void CanvasView::tilesArrived() {
    // The sheets' layers hold what their tiles' keys stand for (as in prefetchTiles).
    bool shown = m_catalogTiles.collect(m_catalogLayer);
    shown = m_gridTiles.collect(m_gridLayer) || shown;
    // A tile in view was shown stale.
    if (shown)
        markForDisplay();
}

void CanvasView::setTilesPaintedAside(bool aside) {
    if (aside == m_catalogTiles.hasWorker())
        return;
    if (!aside) {
        m_catalogTiles.setWorker(nullptr, {});
        m_gridTiles.setWorker(nullptr, {});
        m_tilesQueue.reset();
        return;
    }
    // One queue for the view's tiles: its sheets take turns, a tile at a time.
    m_tilesQueue = dispatch::Queue::serial(QStringLiteral("nl.canvas.tiles"), dispatch::QoS::UserInteractive);
    m_catalogTiles.setWorker(m_tilesQueue, [this] { tilesArrived(); });
    m_gridTiles.setWorker(m_tilesQueue, [this] { tilesArrived(); });
}

void CanvasView::holdTiles(bool held) {
    if (!m_tilesQueue)
        return;
    if (held)
        m_tilesQueue->suspend();
    else
        m_tilesQueue->resume();
}

void CanvasView::finishTiles() {
    m_catalogTiles.finish(m_catalogLayer);
    m_gridTiles.finish(m_gridLayer);
    markForDisplay();
}

bool CanvasView::prefetchTiles(std::chrono::microseconds budget) {
    // The sheets' layers hold what their tiles' keys stand for until the next drawing pass refills
    // both: tiles painted from them now are those that pass would paint.
    if (!usesCatalogSheet() || !m_catalogSheetFilled)
        return false;
    const QDeadlineTimer deadline(std::chrono::duration_cast<std::chrono::nanoseconds>(budget));
    bool left = m_catalogTiles.prefetch(m_catalogLayer, deadline);
    if ((m_overlayObjectType & OverlayObjectType::GridPaths) && m_gridSheetFilled)
        left = m_gridTiles.prefetch(m_gridLayer, deadline) || left;
    return left;
}

void CanvasView::paintLayer(QPainter& painter, CanvasLayer which) {
    const PlacedOverlay& placed = m_layers[index(which)];
    if (placed.hidden)
        return;
    if (which == CanvasLayer::WcsOverlay && usesCatalogSheet()) {
        // No picture is kept: one left from drawing untrimmed goes.
        if (!m_caches[index(which)].content.isNull())
            m_caches[index(which)] = LayerCache{};
        paintWcsSheets(painter, placed);
        return;
    }
    const Point origin = placed.origin();
    const Size size = placed.layer.size();
    const QPointF topLeft(origin.x, m_geometry.clip.height - (origin.y + size.height));

    LayerCache& cache = m_caches[index(which)];
    const std::size_t key = layerKey(which);
    if (!cache.valid || cache.key != key) {
        // The picture covers the layer and a margin around it, for what is drawn beyond its
        // bounds (labels at the edge, a large reticle), within the viewport.
        double margin = 64;
        if (which == CanvasLayer::Reticle && m_reticle)
            margin = std::max(margin, m_reticle->r + 24);
        const QRectF bounds =
            QRectF(topLeft, QSizeF(size.width, size.height)).adjusted(-margin, -margin, margin, margin);
        const QRect area = bounds.toAlignedRect() & viewport()->rect();
        cache.area = area;
        cache.key = key;
        cache.valid = true;
        cache.painted = QRect();
        if (!area.isEmpty()) {
            const double s = m_geometry.scale;
            const QSize device(int(std::ceil(area.width() * s)), int(std::ceil(area.height() * s)));
            if (cache.content.size() != device) {
                cache.content = QImage(device, QImage::Format_ARGB32_Premultiplied);
                cache.used = cache.content.rect();
            }
            cache.content.setDevicePixelRatio(s);
            // Only what the last drawing left needs clearing: a sparse layer on a large picture
            // would otherwise cost a full fill per redraw.
            clearRect(cache.content, cache.used);
            {
                QPainter content(&cache.content);
                content.translate(topLeft - QPointF(area.topLeft()));
                // The picture's area in the layer's frame (y up): what lies beyond is not drawn.
                const QRectF shown = QRectF(area).translated(-topLeft);
                const Rect exposed =
                    Rect::make(shown.left(), size.height - shown.bottom(), shown.width(), shown.height());
                placed.layer.paint(content, exposed);
            }
            cache.painted =
                placed.shadowRadius > 0
                    ? addLayerShadow(cache.content, std::max(1, int(std::lround(placed.shadowRadius * s))),
                                     0.5, m_shadowScratch)
                    : cache.content.rect();
            cache.used = cache.painted;
        }
    }
    if (cache.painted.isEmpty())
        return;
    // Only the part where something was drawn.
    const double s = cache.content.devicePixelRatio();
    const QRectF painted(cache.painted);
    const QRectF target(QPointF(cache.area.topLeft()) + painted.topLeft() / s, painted.size() / s);
    painter.save();
    painter.setOpacity(placed.opacity);
    // Trimmed to a turned picture: not beyond its edges.
    if (which == CanvasLayer::WcsOverlay)
        if (const QPainterPath outline = trimOutline(m_geometry); !outline.isEmpty())
            painter.setClipPath(outline, Qt::IntersectClip);
    painter.drawImage(target, cache.content, painted);
    painter.restore();
}

// Animations.

void CanvasView::startAnimations() {
    blinkAnimate();
    glowAnimate();
}

void CanvasView::blinkAnimate() {
    PlacedOverlay& reticle = m_layers[index(CanvasLayer::Reticle)];
    if (reticle.hidden || m_settings.animationDisabled || !hasDisplay()) {
        // Nothing to animate: a running blink would only repaint.
        m_blink->stop();
        reticle.opacity = 1;
        return;
    }
    m_blink->stop();
    reticle.opacity = 1;
    m_blink->start();
}

void CanvasView::glowAnimate() {
    PlacedOverlay& markers = m_layers[index(CanvasLayer::Markers)];
    if (markers.hidden || m_settings.animationDisabled || !hasDisplay()) {
        m_glow->stop();
        markers.opacity = 1;
        return;
    }
    // The glow runs without end: a paint leaves a running one alone instead of making it jump.
    if (m_glow->state() == QAbstractAnimation::Running)
        return;
    markers.opacity = 1;
    m_glow->start();
}

bool CanvasView::isBlinking() const {
    return m_blink->state() == QAbstractAnimation::Running;
}

bool CanvasView::isGlowing() const {
    return m_glow->state() == QAbstractAnimation::Running;
}

void CanvasView::blinkStep(const QVariant& value) {
    m_layers[index(CanvasLayer::Reticle)].opacity = value.toDouble();
    scheduleAnimationFrame();
}

void CanvasView::glowStep(const QVariant& value) {
    m_layers[index(CanvasLayer::Markers)].opacity = value.toDouble();
    scheduleAnimationFrame();
}

void CanvasView::scheduleAnimationFrame() {
    if (!m_animationTimer.isActive())
        m_animationTimer.start();
}

void CanvasView::animationFrame() {
    m_animationFramePending = true;
    viewport()->update();
}

} // namespace nl::canvas
