#include "canvas/CanvasView.h"

#include "canvas/overlays/CanvasFieldCatalog.h"
#include "canvas/overlays/LayerShadow.h"
#include "canvas/overlays/OverlayPainter.h"
#include "foundation/math/MathFunctions.h"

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

    auto& scale = layers_[index(CanvasLayer::WcsScale)];
    scale.layer.setSize({128, 16});
    auto& orientation = layers_[index(CanvasLayer::WcsOrientation)];
    orientation.layer.setSize({64, 64});
    auto& reticle = layers_[index(CanvasLayer::Reticle)];
    reticle.layer.setSize({64, 64});
    reticle.anchor = {0.5, 0.5};
    auto& reticleLabel = layers_[index(CanvasLayer::ReticleLabel)];
    reticleLabel.layer.setSize({256, 32});
    for (CanvasLayer which : {CanvasLayer::WcsScale, CanvasLayer::WcsOrientation, CanvasLayer::Reticle,
                              CanvasLayer::ReticleLabel, CanvasLayer::Markers})
        layers_[index(which)].shadowRadius = which == CanvasLayer::ReticleLabel ? 2 : 1;
    layers_[index(CanvasLayer::Markers)].hidden = true;
    layers_[index(CanvasLayer::Reticle)].hidden = true;
    layers_[index(CanvasLayer::ReticleLabel)].hidden = true;

    // The reticle blinks ten times (up in 0.75 s and down again); the markers glow without end.
    blink_ = new QVariantAnimation(this);
    blink_->setStartValue(0.0);
    blink_->setKeyValueAt(0.5, 1.0);
    blink_->setEndValue(0.0);
    blink_->setDuration(1500);
    blink_->setLoopCount(10);
    connect(blink_, &QVariantAnimation::valueChanged, this, &CanvasView::blinkStep);
    connect(blink_, &QAbstractAnimation::finished, this, [this] {
        layers_[index(CanvasLayer::Reticle)].opacity = 1;
        scheduleAnimationFrame();
    });
    glow_ = new QVariantAnimation(this);
    glow_->setStartValue(0.5);
    glow_->setKeyValueAt(0.5, 1.0);
    glow_->setEndValue(0.5);
    glow_->setDuration(2000);
    glow_->setLoopCount(-1);
    connect(glow_, &QVariantAnimation::valueChanged, this, &CanvasView::glowStep);
    animationTimer_.setSingleShot(true);
    animationTimer_.setInterval(33);
    connect(&animationTimer_, &QTimer::timeout, this, &CanvasView::animationFrame);
    // A few milliseconds a turn, so that input waiting behind it is not held up.
    prefetchTimer_.setSingleShot(true);
    prefetchTimer_.setInterval(0);
    connect(&prefetchTimer_, &QTimer::timeout, this, [this] {
        if (prefetchTiles(std::chrono::milliseconds(3)))
            prefetchTimer_.start();
    });

    geometry_.scale = viewport()->devicePixelRatioF();
    updateGeometrySizes();
    addObservers();
}

CanvasView::~CanvasView() {
    removeObservers();
}

void CanvasView::setSettings(const CanvasSettings& settings) {
    settings_ = settings;
    if (settings_.animationDisabled) {
        blink_->stop();
        glow_->stop();
        layers_[index(CanvasLayer::Reticle)].opacity = 1;
        layers_[index(CanvasLayer::Markers)].opacity = 1;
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
    if (observedWindow_ && observedWindow_ != window)
        disconnect(observedWindow_, &QWindow::screenChanged, this, &CanvasView::screenChanged);
    if (window)
        connect(window, &QWindow::screenChanged, this, &CanvasView::screenChanged, Qt::UniqueConnection);
    observedWindow_ = window;
}

void CanvasView::removeObservers() {
    disconnect(horizontalScrollBar(), &QAbstractSlider::valueChanged, this, &CanvasView::horizontalScrolled);
    disconnect(verticalScrollBar(), &QAbstractSlider::valueChanged, this, &CanvasView::verticalScrolled);
    if (observedWindow_)
        disconnect(observedWindow_, &QWindow::screenChanged, this, &CanvasView::screenChanged);
    observedWindow_ = nullptr;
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
    if (s == geometry_.scale || !(s > 0))
        return false;
    // Keep the image point at the centre of the viewport where it is.
    const Point centre{geometry_.clip.width / 2, geometry_.clip.height / 2};
    const Point image = geometry_.pointToImage(centre);
    geometry_.scale = s;
    updateGeometrySizes();
    if (magnificationType_ == 1) {
        if (auto k = geometry_.fitMagnification())
            geometry_.magnification = *k;
    }
    const double m = geometry_.magnification;
    const Point document{image.x / s, geometry_.document.height - image.y / s};
    geometry_.origin = geometry_.constrainedOrigin({document.x - centre.x / m, document.y - centre.y / m});
    updateScrollBars();
    return true;
}

void CanvasView::updateGeometrySizes() {
    const double s = geometry_.scale;
    geometry_.document = {imagePixelSize_.width() / s, imagePixelSize_.height() / s};
    geometry_.clip = {double(viewport()->width()), double(viewport()->height())};
    const QSize frame = maximumViewportSize();
    geometry_.frame = {double(frame.width()), double(frame.height())};
}

void CanvasView::updateScrollBars() {
    const ViewGeometry& g = geometry_;
    const double m = g.magnification;
    // Signals stay on: the scroll area shows and hides the bars as their ranges change; the value
    // slots ignore what is set here.
    updatingScrollBars_ = true;
    {
        // A fitted magnification is a float a hair above the exact fit: what overflows the viewport
        // by less than a hundredth of a pixel is no reason for a scroll bar.
        const int maxX = std::max(0, int(std::ceil(g.document.width * m - g.clip.width - 0.01)));
        const int maxY = std::max(0, int(std::ceil(g.document.height * m - g.clip.height - 0.01)));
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
    updatingScrollBars_ = false;
}

void CanvasView::scrollContentsBy(int, int) {
    // The origin follows the scroll bars through their value slots; every paint draws anew.
}

void CanvasView::horizontalScrolled(int value) {
    if (updatingScrollBars_)
        return;
    geometry_.origin =
        geometry_.constrainedOrigin({value / double(geometry_.magnification), geometry_.origin.y});
    tellVisibleImageBounds();
    markForDisplay();
}

void CanvasView::verticalScrolled(int value) {
    if (updatingScrollBars_)
        return;
    const ViewGeometry& g = geometry_;
    const double y = g.document.height - (value + g.clip.height) / double(g.magnification);
    geometry_.origin = geometry_.constrainedOrigin({g.origin.x, y});
    tellVisibleImageBounds();
    markForDisplay();
}

void CanvasView::setScrollOrigin(Point origin) {
    geometry_.origin = geometry_.constrainedOrigin(origin);
    updateScrollBars();
    tellVisibleImageBounds();
    markForDisplay();
}

void CanvasView::setMagnification(float magnification) {
    if (!ViewGeometry::isValidMagnification(magnification))
        return;
    magnificationType_ = 0;
    const float old = geometry_.magnification;
    setMagnificationValue(magnification, {geometry_.clip.width / 2, geometry_.clip.height / 2});
    if (geometry_.magnification == old)
        tellVisibleImageBounds(); // a change tells it on its own
}

void CanvasView::magnifyAbout(float magnification, QPointF widgetPoint) {
    if (!ViewGeometry::isValidMagnification(magnification))
        return;
    magnificationType_ = 0;
    setMagnificationValue(magnification, geometry_.fromWidget({widgetPoint.x(), widgetPoint.y()}));
}

void CanvasView::setMagnificationType(int type) {
    magnificationType_ = type;
    if (type == 1)
        fitMagnification();
}

void CanvasView::fitMagnification() {
    updateGeometrySizes();
    const std::optional<float> k = geometry_.fitMagnification();
    if (!k)
        return;
    setMagnificationValue(*k, {geometry_.clip.width / 2, geometry_.clip.height / 2});
}

void CanvasView::setMagnificationValue(float m, Point viewAnchor) {
    if (!ViewGeometry::isValidMagnification(m))
        return;
    m = ViewGeometry::clampMagnification(m);
    const float old = geometry_.magnification;
    const Point document{viewAnchor.x / old + geometry_.origin.x, viewAnchor.y / old + geometry_.origin.y};
    geometry_.magnification = m;
    geometry_.origin =
        geometry_.constrainedOrigin({document.x - viewAnchor.x / m, document.y - viewAnchor.y / m});
    updateScrollBars();
    if (m != old)
        magnificationDidChange();
}

void CanvasView::magnificationDidChange() {
    tellVisibleImageBounds();
    markForDisplay();
    emit magnificationChanged(geometry_.magnification);
}

void CanvasView::tellVisibleImageBounds() {
    emit visibleImageBoundsChange(geometry_.visibleImageBounds());
}

void CanvasView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    frameDidChange();
}

void CanvasView::frameDidChange() {
    // The viewport keeps its top edge where it was in the document: scroll bars that come or go
    // change its height at the bottom.
    const double oldHeight = geometry_.clip.height;
    updateGeometrySizes();
    if (oldHeight > 0 && geometry_.magnification > 0)
        geometry_.origin.y += (oldHeight - geometry_.clip.height) / geometry_.magnification;
    if (magnificationType_ == 1)
        fitMagnification();
    geometry_.origin = geometry_.constrainedOrigin(geometry_.origin);
    updateScrollBars();
    markForDisplay();
    if (!isVisible())
        return;
    const Rect bounds = geometry_.visibleImageBounds();
    if (bounds != lastVisibleImageBounds_) {
        emit visibleImageBoundsChange(bounds);
        lastVisibleImageBounds_ = bounds;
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
        magnifyAbout(geometry_.magnification * float(std::pow(2.0, delta / 480.0)), event->position());
    event->accept();
}

bool CanvasView::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::NativeGesture) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        switch (gesture->gestureType()) {
        case Qt::BeginNativeGesture:
            magnificationType_ = 0; // a live magnification starts
            break;
        case Qt::ZoomNativeGesture:
            magnifyAbout(geometry_.magnification * float(1.0 + gesture->value()), gesture->position());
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
                magnificationType_ = 0;
            if (pinch->changeFlags() & QPinchGesture::ScaleFactorChanged) {
                const QPointF centre = viewport()->mapFromGlobal(pinch->centerPoint());
                magnifyAbout(geometry_.magnification * float(pinch->scaleFactor()), centre);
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
        image_ = MipPyramid();
        level_ = MipPyramid();
        markForDisplay();
        return;
    }
    image_ = MipPyramid(image.format() == QImage::Format_RGB32 ? image
                                                               : image.convertToFormat(QImage::Format_RGB32));
    if (image.size() != imagePixelSize_) {
        imagePixelSize_ = image.size();
        frameDidChange();
    }
    markForDisplay();
}

void CanvasView::setLevelImage(const QImage& image, int k, QSize imageSize) {
    if (image.isNull() || k < 1 || imageSize.isEmpty()) {
        level_ = MipPyramid();
        markForDisplay();
        return;
    }
    level_ = MipPyramid(image.format() == QImage::Format_RGB32 ? image
                                                               : image.convertToFormat(QImage::Format_RGB32));
    levelK_ = k;
    if (imageSize != imagePixelSize_) {
        imagePixelSize_ = imageSize;
        frameDidChange();
    }
    markForDisplay();
}

int CanvasView::drawnLevel(QSize imageSize) const {
    ViewGeometry g = geometry_;
    g.document = {imageSize.width() / g.scale, imageSize.height() / g.scale};
    const QSize frame = maximumViewportSize();
    g.frame = {double(frame.width()), double(frame.height())};
    if (magnificationType_ == 1)
        if (const auto fit = g.fitMagnification())
            g.magnification = *fit;
    return MipPyramid::levelFor(g.magnification);
}

void CanvasView::setDefectImage(const QImage& image) {
    defect_ =
        MipPyramid(image.isNull() ? QImage() : image.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    markForDisplay();
}

void CanvasView::setMaskImage(const QImage& image) {
    mask_ =
        MipPyramid(image.isNull() ? QImage() : image.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    markForDisplay();
}

void CanvasView::setDebugImage(const QImage& image) {
    debug_ = image;
}

void CanvasView::reset() {
    image_ = MipPyramid();
    level_ = MipPyramid();
    defect_ = MipPyramid();
    mask_ = MipPyramid();
    debug_ = QImage();
    overlay(CanvasLayer::WcsOrientation).removeOrientation();
    overlay(CanvasLayer::WcsScale).removeScale();
    OverlayLayer& wcs = overlay(CanvasLayer::WcsOverlay);
    wcs.removeAllBezierPaths();
    wcs.removeAllLabels();
    for (CatalogKind kind : allCatalogKinds) {
        wcs.removeAllCatalogObjects(kind);
        catalogLayer_.removeAllCatalogObjects(kind);
    }
    catalogSheetFilled_ = false;
    bezierPaths_.clear();
    gridLabels_.clear();
    removeAllOverlayObjects();
    catalogWcs_.reset();
    catalogObjects_.reset();
    catalogKinds_ = 0;
    markForDisplay();
}

// The WCS overlay.

void CanvasView::addBezierPath(const QPainterPath& path) {
    bezierPaths_.push_back(path);
    bezierPathsHash_ = pathHash(path, bezierPathsHash_);
    ++layerRevision_[index(CanvasLayer::WcsOverlay)];
}

void CanvasView::removeAllBezierPaths() {
    bezierPaths_.clear();
    bezierPathsHash_ = 0;
    ++layerRevision_[index(CanvasLayer::WcsOverlay)];
}

void CanvasView::addLabel(Point point, const QString& label) {
    gridLabels_.push_back({point, label, OverlayLabel(), QColor()});
    ++layerRevision_[index(CanvasLayer::WcsOverlay)];
}

void CanvasView::removeAllLabels() {
    gridLabels_.clear();
    ++layerRevision_[index(CanvasLayer::WcsOverlay)];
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
    return {geometry_.clip.width - 8 - size.width / 2, 8 + size.height / 2};
}

WcsOverlayView CanvasView::wcsOverlayView() const {
    WcsOverlayView view;
    view.geometry = geometry_;
    view.drawingToScreen = drawingToScreen_;
    view.trimmed = trimmed_;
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
    const QSize pixels = imagePixelSize_;
    ViewGeometry page;
    page.scale = 1;
    page.document = {double(pixels.width()), double(pixels.height())};
    page.clip = {rect.width(), rect.height()};
    page.frame = page.clip;
    page.magnification = float(rect.width() / pixels.width());
    page.origin = {0, 0};
    if (!ViewGeometry::isValidMagnification(page.magnification) || !(page.magnification > 0))
        return;

    const ViewGeometry saved = geometry_;
    geometry_ = page;
    printing_ = true; // the page's catalog objects go to its own WCS overlay layer
    fillWcsData(wcs, canvasSize);
    placeLayers();
    painter.save();
    painter.setClipRect(rect, Qt::IntersectClip);
    for (CanvasLayer which : {CanvasLayer::WcsOverlay, CanvasLayer::WcsScale, CanvasLayer::WcsOrientation}) {
        const PlacedOverlay& placed = layer(which);
        if (placed.hidden)
            continue;
        const Point origin = placed.origin();
        painter.save();
        // The layer's top-left corner on the page (the layer flips into its own y-up frame).
        painter.translate(rect.left() + origin.x,
                          rect.top() + page.clip.height - (origin.y + placed.layer.size().height));
        placed.layer.paint(painter);
        painter.restore();
    }
    painter.restore();

    // The screen's overlays again; the next paint places the layers anew.
    printing_ = false;
    geometry_ = saved;
    fillWcsData(wcs, canvasSize);
    markForDisplay();
}

void CanvasView::addOverlayObject(OverlayObject object) {
    overlayObjects_.add(std::move(object));
}

void CanvasView::removeOverlayObjectsWithType(std::uint64_t type) {
    overlayObjects_.removeWithType(type);
}

void CanvasView::removeAllOverlayObjects() {
    overlayObjects_.removeAll();
}

void CanvasView::reloadCatalogObjects(std::shared_ptr<const WCS> wcs, Size canvasSize,
                                      std::shared_ptr<const FieldCatalogObjects> objects) {
    if (wcs == catalogWcs_ && objects == catalogObjects_ && canvasSize == catalogCanvasSize_ &&
        overlayObjects_.revision() == catalogRevision_)
        return;
    catalogWcs_ = std::move(wcs);
    catalogObjects_ = std::move(objects);
    catalogCanvasSize_ = canvasSize;
    if (catalogWcs_ && catalogObjects_ && catalogObjects_->wcs == catalogWcs_ &&
        catalogObjects_->canvasSize == canvasSize) {
        overlayObjects_ = catalogObjects_->overlays; // shares the lists made by the load's worker
        catalogKinds_ =
            OverlayObjectType::DeepSky | OverlayObjectType::Stars | OverlayObjectType::SolarSystem;
    } else {
        catalogKinds_ = addCatalogOverlayObjects(overlayObjects_, catalogWcs_.get(), canvasSize,
                                                 catalogObjects_ ? &catalogObjects_->objects : nullptr,
                                                 overlayObjectType_);
    }
    catalogRevision_ = overlayObjects_.revision();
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
        if (const auto grid = wcsGrid(*wcs, canvasSize, view)) {
            for (const QPainterPath& path : grid->paths)
                addBezierPath(path);
            for (const GridLabel& label : grid->labels)
                addLabel(label.point, label.text);
        }
    }
}

// Hands the stored grid paths and labels to the WCS overlay layer, converted from image
// coordinates into the layer's.
void CanvasView::refillWcsOverlay() {
    PlacedOverlay& placed = layers_[index(CanvasLayer::WcsOverlay)];
    OverlayLayer& layer = placed.layer;
    const ViewGeometry& g = geometry_;
    const Point o = placed.origin();
    auto toLayer = [&](double x, double y) {
        const Point view = g.pointFromImage({x, y});
        return QPointF(view.x - o.x, view.y - o.y);
    };
    layer.removeAllBezierPaths();
    if (overlayObjectType_ & OverlayObjectType::GridPaths) {
        const QColor color = adjustColor(systemOrangeColor(), 0.5);
        for (const QPainterPath& path : bezierPaths_)
            layer.addBezierPath(OverlayPath{mappedPath(path, toLayer)}, color);
    }
    layer.removeAllLabels();
    if (overlayObjectType_ & OverlayObjectType::GridLabels) {
        const QColor color = adjustColor(systemOrangeColor(), 0.75);
        for (GridLabelEntry& entry : gridLabels_) {
            if (entry.color != color || entry.styled.text() != entry.text) {
                entry.styled = OverlayLabel::styled(entry.text, color, 10);
                entry.color = color;
            }
            const QPointF p = toLayer(entry.point.x, entry.point.y);
            layer.addLabel({p.x(), p.y()}, entry.styled);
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
    pass.overlayObjectType = overlayObjectType_;
    pass.limits = magnitudeLimits();
    drawCatalogMarkers(layer, overlayObjects_, pass);
}

bool CanvasView::usesCatalogSheet() const {
    const double s = geometry_.scale;
    return trimmed_ && !printing_ && s >= 1 && s == std::floor(s) && s <= 8;
}

std::size_t CanvasView::catalogSheetKey() const {
    const ViewGeometry& g = geometry_;
    const OverlayLayer& wcs = layers_[index(CanvasLayer::WcsOverlay)].layer;
    const std::uint64_t kinds =
        OverlayObjectType::DeepSky | OverlayObjectType::Stars | OverlayObjectType::SolarSystem;
    return qHashMulti(1, g.magnification, g.scale, imagePixelSize_.width(), imagePixelSize_.height(),
                      quint64(overlayObjectType_ & kinds), deepSkyMagnitudeLimit, starMagnitudeLimit,
                      solarSystemMagnitudeLimit, overlayObjects_.revision(), quint64(wcs.symbolMask()),
                      quint64(wcs.labelMask()), inverted_,
                      palette().color(QPalette::Window).lightness() < 128);
}

// The catalog sheet covers the whole image at the current magnification; its objects are placed and
// their labels laid out only when what it shows changes, not when the view scrolls.
void CanvasView::refillCatalogSheet() {
    if (!usesCatalogSheet()) {
        if (catalogSheetFilled_) {
            for (CatalogKind kind : allCatalogKinds)
                catalogLayer_.removeAllCatalogObjects(kind);
            catalogSheetFilled_ = false;
        }
        return;
    }
    const ViewGeometry& g = geometry_;
    const double s = g.scale;
    const double m = g.magnification;
    const double height = imagePixelSize_.height();
    const std::size_t key = catalogSheetKey();
    if (!catalogSheetFilled_ || key != catalogSheetKey_) {
        const OverlayLayer& wcs = layers_[index(CanvasLayer::WcsOverlay)].layer;
        catalogLayer_.setSize({imagePixelSize_.width() / s * m, height / s * m});
        catalogLayer_.setSymbolMask(wcs.symbolMask());
        catalogLayer_.setLabelMask(wcs.labelMask());
        CatalogMarkerPass pass;
        pass.layerSize = catalogLayer_.size();
        pass.pointsPerPixel = g.sizeFromImage({1, 1}).width;
        pass.toLayer = [&](Point p) { return Point{p.x / s * m, (height - p.y) / s * m}; };
        pass.adjustColor = [this](const QColor& color, double alpha) { return adjustColor(color, alpha); };
        pass.dark = palette().color(QPalette::Window).lightness() < 128;
        pass.overlayObjectType = overlayObjectType_;
        pass.limits = magnitudeLimits();
        drawCatalogMarkers(catalogLayer_, overlayObjects_, pass);
        catalogSheetKey_ = key;
        catalogSheetFilled_ = true;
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
    catalogSheetOrigin_ = QPoint(x, y);
    catalogSheetPhase_ = QPointF(px, py);
    catalogTiles_.reset(catalogSheetKey_, s, catalogSheetPhase_);
}

// The grid sheet is filled anew only when the paths handed over are others (by their elements, not
// by their hand-over: the grid is handed over again after every scroll), or their colour or the
// sheet's scale changed; only a change of colour or scale drops its tiles.
void CanvasView::refillGridSheet() {
    if (!usesCatalogSheet()) {
        if (gridSheetFilled_) {
            gridLayer_.removeAllBezierPaths();
            gridSheetFilled_ = false;
        }
        return;
    }
    const ViewGeometry& g = geometry_;
    const double s = g.scale;
    const double m = g.magnification;
    const double height = imagePixelSize_.height();
    const bool shown = overlayObjectType_ & OverlayObjectType::GridPaths;
    const QColor color = adjustColor(systemOrangeColor(), 0.5);
    const std::size_t key = qHashMulti(2, g.magnification, g.scale, imagePixelSize_.width(),
                                       imagePixelSize_.height(), shown, quint64(color.rgba64()));
    const std::size_t revision = qHashMulti(bezierPathsHash_, bezierPaths_.size());
    if (!gridSheetFilled_ || key != gridSheetKey_ || revision != gridSheetRevision_) {
        const Size size{imagePixelSize_.width() / s * m, height / s * m};
        gridLayer_.setSize(size);
        gridLayer_.setClipRect(Rect{{0, 0}, size});
        gridLayer_.removeAllBezierPaths();
        if (shown) {
            auto toSheet = [&](double x, double y) { return QPointF(x / s * m, (height - y) / s * m); };
            for (const QPainterPath& path : bezierPaths_)
                gridLayer_.addBezierPath(OverlayPath{mappedPath(path, toSheet)}, color);
        }
        gridSheetKey_ = key;
        gridSheetRevision_ = revision;
        gridSheetFilled_ = true;
    }
    // Other lines keep the tiles that the pieces of lines reaching them are the same for.
    gridTiles_.reset(gridSheetKey_, s, catalogSheetPhase_, gridSheetRevision_);
}

// Appearance.

void CanvasView::setOpacity(double opacity) {
    opacity_ = opacity;
    markForDisplay();
}

QColor CanvasView::ultraDarkBackgroundColor() const {
    const bool dark = palette().color(QPalette::Window).lightness() < 128;
    return dark ? QColor(14, 14, 16) : QColor(30, 30, 33);
}

QColor CanvasView::surroundColor() const {
    return opacity_ != 1 ? QColor(Qt::black) : ultraDarkBackgroundColor();
}

QColor CanvasView::adjustColor(const QColor& color, double alpha) const {
    if (!inverted_) {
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
    overlayObjectType_ = type;
    // Kinds switched on that the kept catalog objects were not converted for.
    const std::uint64_t kinds =
        OverlayObjectType::DeepSky | OverlayObjectType::Stars | OverlayObjectType::SolarSystem;
    if (catalogObjects_ && (type & kinds & ~catalogKinds_))
        catalogKinds_ = addCatalogOverlayObjects(overlayObjects_, catalogWcs_.get(), catalogCanvasSize_,
                                                 &catalogObjects_->objects, type);
}

void CanvasView::setTrimmed(bool trimmed) {
    trimmed_ = trimmed;
    markForDisplay();
}

void CanvasView::setHideWCSOverlay(bool hide) {
    hideWCSOverlay_ = hide;
}

void CanvasView::setHideScaleOverlay(bool hide) {
    hideScaleOverlay_ = hide;
}

void CanvasView::setHideOrientationOverlay(bool hide) {
    hideOrientationOverlay_ = hide;
}

OverlayLayer& CanvasView::overlay(CanvasLayer which) {
    ++layerRevision_[index(which)];
    return layers_[index(which)].layer;
}

// Markers.

void CanvasView::addCross(Point point) {
    crosses_.push_back({point, std::nullopt});
    contentChanged();
}

void CanvasView::removeAllCrosses() {
    crosses_.clear();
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
    rewriteMarkers(crosses_, rewrite);
    contentChanged();
}

void CanvasView::addBox(Point point, const std::optional<QString>& label) {
    boxes_.push_back({point, label});
    contentChanged();
}

void CanvasView::removeAllBoxes() {
    boxes_.clear();
    contentChanged();
}

void CanvasView::enumerateBoxes(const MarkerRewrite& rewrite) {
    rewriteMarkers(boxes_, rewrite);
    contentChanged();
}

void CanvasView::addRectangle(Rect rect, const std::optional<QString>& label) {
    rectangles_.push_back({rect, label});
    contentChanged();
}

void CanvasView::removeAllRectangles() {
    rectangles_.clear();
    contentChanged();
}

void CanvasView::addReticle(Point point, double r, const std::optional<QString>& label) {
    reticle_ = CanvasReticle{point, r, label};
    contentChanged();
}

void CanvasView::removeReticle() {
    reticle_.reset();
    contentChanged();
}

void CanvasView::setMarquee(Rect marquee) {
    marquee_ = marquee;
    contentChanged();
}

void CanvasView::setHideCrosses(bool hide) {
    hideCrosses_ = hide;
    contentChanged();
}

void CanvasView::setHideBoxes(bool hide) {
    hideBoxes_ = hide;
    contentChanged();
}

void CanvasView::setHideRectangles(bool hide) {
    hideRectangles_ = hide;
    contentChanged();
}

void CanvasView::setHideReticles(bool hide) {
    hideReticles_ = hide;
    contentChanged();
}

void CanvasView::setHideMarquee(bool hide) {
    hideMarquee_ = hide;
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
    PlacedOverlay& placed = layers_[index(CanvasLayer::Markers)];
    OverlayLayer& layer = placed.layer;
    const ViewGeometry& g = geometry_;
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
    if (showsKind(OverlayObjectType::Crosses, hideCrosses_)) {
        int n = 1;
        for (const CanvasMarker& cross : crosses_)
            layer.addCross(toLayer(cross.point), orange, QStringLiteral("\u2768%1\u2769").arg(n++));
        handed |= !crosses_.empty();
    }
    layer.removeAllBoxes();
    if (showsKind(OverlayObjectType::Boxes, hideBoxes_)) {
        for (const CanvasMarker& box : boxes_)
            layer.addBox(toLayer(box.point), orange, box.label);
        handed |= !boxes_.empty();
    }
    layer.removeAllRectangles();
    if (showsKind(OverlayObjectType::Rectangles, hideRectangles_)) {
        for (const CanvasRectangle& rectangle : rectangles_)
            layer.addRectangle(rectToLayer(rectangle.rect), orange, rectangle.label);
        handed |= !rectangles_.empty();
    }
    layer.removeAllMarquees();
    if (showsKind(OverlayObjectType::Marquee, hideMarquee_) && marquee_.size.width > 0 &&
        marquee_.size.height > 0) {
        layer.addMarquee(rectToLayer(marquee_));
        handed = true;
    }
    placed.hidden = !handed;
}

void CanvasView::refillObjectMarkers() {
    PlacedOverlay& reticle = layers_[index(CanvasLayer::Reticle)];
    PlacedOverlay& label = layers_[index(CanvasLayer::ReticleLabel)];
    reticle.layer.removeAllReticles();
    label.layer.removeAllLabels();
    if (!showsKind(OverlayObjectType::Reticle, hideReticles_) || !reticle_) {
        reticle.hidden = true;
        label.hidden = true;
        return;
    }
    const Point view = geometry_.pointFromImage(reticle_->point);
    reticle.position = view;
    label.position = view;
    if (reticle_->label) {
        QFont font = QApplication::font();
        font.setBold(true);
        font.setPixelSize(12);
        label.layer.addLabel({12, 12}, OverlayLabel(*reticle_->label, font, Qt::white));
    }
    const Size size = reticle.layer.size();
    reticle.layer.addReticle({size.width / 2, size.height / 2}, Qt::white, reticle_->r);
    reticle.hidden = false;
    label.hidden = false;
}

// The drawing pass and painting.

void CanvasView::markForDisplay() {
    baseValid_ = false;
    viewport()->update();
}

bool CanvasView::drawingPass() {
    updateGeometrySizes();
    if (magnificationType_ == 1) {
        if (auto k = geometry_.fitMagnification(); k && *k != geometry_.magnification)
            setMagnificationValue(*k, {geometry_.clip.width / 2, geometry_.clip.height / 2});
    }
    const ViewGeometry& g = geometry_;
    if (!(g.clip.width > 0) || !(g.clip.height > 0) || !(g.document.width > 0) || !(g.document.height > 0))
        return false;
    placeLayers();
    return true;
}

void CanvasView::placeLayers() {
    const ViewGeometry& g = geometry_;
    const Rect area = g.imageArea();
    const Size point{g.pointSize(), g.pointSize()};
    for (PlacedOverlay& placed : layers_)
        placed.scale = g.scale;

    PlacedOverlay& reticle = layers_[index(CanvasLayer::Reticle)];
    PlacedOverlay& reticleLabel = layers_[index(CanvasLayer::ReticleLabel)];
    reticle.position = area.origin;
    reticle.layer.setPointSize(point);
    reticleLabel.position = area.origin;
    reticleLabel.layer.setPointSize(point);
    refillObjectMarkers();

    PlacedOverlay& markers = layers_[index(CanvasLayer::Markers)];
    markers.position = area.origin;
    markers.layer.setSize(area.size);
    markers.layer.setPointSize(point);
    refillMarkers();

    // The WCS overlay covers the visible image (trimmed), or the whole view with its paths clipped
    // to a band of twice the visible image's size around its centre. Its content comes from its
    // owners.
    PlacedOverlay& wcs = layers_[index(CanvasLayer::WcsOverlay)];
    if (trimmed_) {
        wcs.position = area.origin;
        wcs.layer.setSize(area.size);
        wcs.layer.setClipRect(Rect{{0, 0}, area.size});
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
    if (const std::size_t key = layerKey(CanvasLayer::WcsOverlay); !wcsFilled_ || key != wcsFilledKey_) {
        refillWcsOverlay();
        wcsFilledKey_ = key;
        wcsFilled_ = true;
    }
    bool hideWcs = hideWCSOverlay_;
    if (!hideWcs && g.magnification < 1.0f) {
        const Rect visible = g.visibleImageBounds();
        hideWcs = visible.size.width > 2 * g.document.width * g.scale ||
                  visible.size.height > 2 * g.document.height * g.scale;
    }
    wcs.hidden = hideWcs;

    // The scale bar 8 points in from the lower-left corner, the orientation 8 points in from the
    // lower-right corner of the viewport.
    PlacedOverlay& scale = layers_[index(CanvasLayer::WcsScale)];
    scale.position = {8, 8};
    scale.hidden = hideScaleOverlay_ || !(overlayObjectType_ & OverlayObjectType::ScaleBar);
    PlacedOverlay& orientation = layers_[index(CanvasLayer::WcsOrientation)];
    orientation.position = {g.clip.width - 8 - orientation.layer.size().width, 8};
    orientation.hidden = hideOrientationOverlay_ || !(overlayObjectType_ & OverlayObjectType::Orientation);
}

void CanvasView::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    // The ratio of what is painted on: the window's backing store, or the image the view is
    // rendered into.
    const QPaintDevice* device = painter.paintEngine() ? painter.paintEngine()->paintDevice() : nullptr;
    if (refreshScale(device ? device->devicePixelRatioF() : viewport()->devicePixelRatioF()))
        baseValid_ = false;
    const bool animationOnly = std::exchange(animationFramePending_, false) && baseValid_;
    if (animationOnly) {
        painter.drawImage(QPointF(0, 0), base_);
        paintAnimatedLayers(painter);
        return;
    }
    if (!drawingPass()) {
        painter.fillRect(viewport()->rect(), surroundColor());
        baseValid_ = false;
        return;
    }
    const bool animated = !settings_.animationDisabled &&
                          (!layer(CanvasLayer::Reticle).hidden || !layer(CanvasLayer::Markers).hidden);
    if (animated) {
        // What lies under the animated layers is kept for the animation frames.
        const double s = geometry_.scale;
        const QSize device(int(std::ceil(viewport()->width() * s)), int(std::ceil(viewport()->height() * s)));
        if (base_.size() != device)
            base_ = QImage(device, QImage::Format_ARGB32_Premultiplied);
        base_.setDevicePixelRatio(s);
        {
            QPainter basePainter(&base_);
            paintBase(basePainter);
        }
        baseValid_ = true;
        painter.drawImage(QPointF(0, 0), base_);
    } else {
        baseValid_ = false;
        paintBase(painter);
    }
    paintAnimatedLayers(painter);
    painter.end();
    startAnimations();
}

void CanvasView::paintBase(QPainter& painter) {
    // The surround, except well inside the image, which is opaque and covers its own place.
    const ViewGeometry& g = geometry_;
    QRegion surround(QRect(0, 0, int(std::ceil(g.clip.width)), int(std::ceil(g.clip.height))));
    if (hasDisplay()) {
        const QSize size = imagePixelSize_;
        const Rect r = g.toWidget(g.rectFromImage(Rect::make(0, 0, size.width(), size.height())));
        const QRect inside(QPoint(int(std::ceil(r.minX())) + 1, int(std::ceil(r.minY())) + 1),
                           QPoint(int(std::floor(r.maxX())) - 2, int(std::floor(r.maxY())) - 2));
        if (inside.isValid())
            surround -= inside;
    }
    for (const QRect& band : surround)
        painter.fillRect(band, surroundColor());
    // The level display wherever it is fine enough, and until the display image is there.
    if (!level_.isNull() && (image_.isNull() || MipPyramid::levelFor(g.magnification) >= levelK_))
        paintImage(painter, level_, inverted_, opacity_, levelK_);
    else if (!image_.isNull())
        paintImage(painter, image_, inverted_, opacity_);
    if (!defect_.isNull())
        paintImage(painter, defect_, false, 1);
    if (!mask_.isNull())
        paintImage(painter, mask_, false, 1);
    paintLayer(painter, CanvasLayer::WcsOverlay);
    paintLayer(painter, CanvasLayer::WcsOrientation);
    paintLayer(painter, CanvasLayer::WcsScale);
}

void CanvasView::paintAnimatedLayers(QPainter& painter) {
    paintLayer(painter, CanvasLayer::Reticle);
    paintLayer(painter, CanvasLayer::ReticleLabel);
    paintLayer(painter, CanvasLayer::Markers);
}

void CanvasView::paintImage(QPainter& painter, MipPyramid& pyramid, bool invert, double opacity, int base) {
    const ViewGeometry& g = geometry_;
    // The image's size in pixels (the pyramid's own image is level `base` of it).
    const QSize full = base > 0 ? imagePixelSize_ : pyramid.image().size();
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
    const ViewGeometry& g = geometry_;
    const PlacedOverlay& placed = layers_[index(which)];
    const bool markers =
        which == CanvasLayer::Reticle || which == CanvasLayer::ReticleLabel || which == CanvasLayer::Markers;
    const Rect clip = placed.layer.clipRect();
    std::size_t key =
        qHashMulti(0, layerRevision_[index(which)], markers ? markerRevision_ : 0, g.scale, g.magnification,
                   g.origin.x, g.origin.y, g.clip.width, g.clip.height, g.document.width, g.document.height,
                   quint64(overlayObjectType_), inverted_, trimmed_, placed.position.x, placed.position.y,
                   placed.layer.size().width, placed.layer.size().height, clip.origin.x, clip.origin.y,
                   clip.size.width, clip.size.height);
    if (which == CanvasLayer::WcsOverlay)
        key = qHashMulti(key, overlayObjects_.revision(), deepSkyMagnitudeLimit, starMagnitudeLimit,
                         solarSystemMagnitudeLimit, usesCatalogSheet(),
                         usesCatalogSheet() ? catalogSheetKey_ : 0);
    return key;
}

void CanvasView::paintWcsSheets(QPainter& painter, const PlacedOverlay& placed) {
    const ViewGeometry& g = geometry_;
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
    // The tiles in device pixels, copied where something was drawn.
    painter.setWorldTransform(QTransform::fromScale(1 / s, 1 / s));
    if (overlayObjectType_ & OverlayObjectType::GridPaths) {
        // The paths within the layer's clip, which is the layer (trimmed).
        const QRect clip = device(layerRect) & reach;
        gridTiles_.draw(painter, gridLayer_, clip.translated(-catalogSheetOrigin_), catalogSheetOrigin_);
    }
    catalogTiles_.draw(painter, catalogLayer_, reach.translated(-catalogSheetOrigin_), catalogSheetOrigin_);
    if (!prefetchTimer_.isActive())
        prefetchTimer_.start();
    // The labels and markers above, in points.
    painter.setWorldTransform(QTransform::fromTranslate(layerRect.left(), layerRect.top()));
    const QRectF shown = QRectF(area).translated(-layerRect.topLeft());
    painter.setClipRect(shown);
    const Rect exposed =
        Rect::make(shown.left(), size.height - shown.bottom(), shown.width(), shown.height());
    placed.layer.paintPlanes(painter, OverlayPlane::Markers, &exposed);
    painter.restore();
}

bool CanvasView::prefetchTiles(std::chrono::microseconds budget) {
    // The sheets' layers hold what their tiles' keys stand for until the next drawing pass refills
    // both: tiles painted from them now are those that pass would paint.
    if (!usesCatalogSheet() || !catalogSheetFilled_)
        return false;
    const QDeadlineTimer deadline(std::chrono::duration_cast<std::chrono::nanoseconds>(budget));
    bool left = catalogTiles_.prefetch(catalogLayer_, deadline);
    if ((overlayObjectType_ & OverlayObjectType::GridPaths) && gridSheetFilled_)
        left = gridTiles_.prefetch(gridLayer_, deadline) || left;
    return left;
}

void CanvasView::paintLayer(QPainter& painter, CanvasLayer which) {
    const PlacedOverlay& placed = layers_[index(which)];
    if (placed.hidden)
        return;
    if (which == CanvasLayer::WcsOverlay && usesCatalogSheet()) {
        // No picture is kept: one left from drawing untrimmed goes.
        if (!caches_[index(which)].content.isNull())
            caches_[index(which)] = LayerCache{};
        paintWcsSheets(painter, placed);
        return;
    }
    const Point origin = placed.origin();
    const Size size = placed.layer.size();
    const QPointF topLeft(origin.x, geometry_.clip.height - (origin.y + size.height));

    LayerCache& cache = caches_[index(which)];
    const std::size_t key = layerKey(which);
    if (!cache.valid || cache.key != key) {
        // The picture covers the layer and a margin around it, for what is drawn beyond its
        // bounds (labels at the edge, a large reticle), within the viewport.
        double margin = 64;
        if (which == CanvasLayer::Reticle && reticle_)
            margin = std::max(margin, reticle_->r + 24);
        const QRectF bounds =
            QRectF(topLeft, QSizeF(size.width, size.height)).adjusted(-margin, -margin, margin, margin);
        const QRect area = bounds.toAlignedRect() & viewport()->rect();
        cache.area = area;
        cache.key = key;
        cache.valid = true;
        cache.painted = QRect();
        if (!area.isEmpty()) {
            const double s = geometry_.scale;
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
                                     0.5, shadowScratch_)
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
    painter.drawImage(target, cache.content, painted);
    painter.restore();
}

// Animations.

void CanvasView::startAnimations() {
    blinkAnimate();
    glowAnimate();
}

void CanvasView::blinkAnimate() {
    PlacedOverlay& reticle = layers_[index(CanvasLayer::Reticle)];
    if (reticle.hidden || settings_.animationDisabled) {
        // Nothing to animate: a running blink would only repaint.
        blink_->stop();
        reticle.opacity = 1;
        return;
    }
    blink_->stop();
    reticle.opacity = 1;
    blink_->start();
}

void CanvasView::glowAnimate() {
    PlacedOverlay& markers = layers_[index(CanvasLayer::Markers)];
    if (markers.hidden || settings_.animationDisabled) {
        glow_->stop();
        markers.opacity = 1;
        return;
    }
    // The glow runs without end: a paint leaves a running one alone instead of making it jump.
    if (glow_->state() == QAbstractAnimation::Running)
        return;
    markers.opacity = 1;
    glow_->start();
}

bool CanvasView::isBlinking() const {
    return blink_->state() == QAbstractAnimation::Running;
}

bool CanvasView::isGlowing() const {
    return glow_->state() == QAbstractAnimation::Running;
}

void CanvasView::blinkStep(const QVariant& value) {
    layers_[index(CanvasLayer::Reticle)].opacity = value.toDouble();
    scheduleAnimationFrame();
}

void CanvasView::glowStep(const QVariant& value) {
    layers_[index(CanvasLayer::Markers)].opacity = value.toDouble();
    scheduleAnimationFrame();
}

void CanvasView::scheduleAnimationFrame() {
    if (!animationTimer_.isActive())
        animationTimer_.start();
}

void CanvasView::animationFrame() {
    animationFramePending_ = true;
    viewport()->update();
}

} // namespace nl::canvas
