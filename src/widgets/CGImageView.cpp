#include "widgets/CGImageView.h"

#include "widgets/NLAScrollView.h"

#include <algorithm>
#include <cmath>

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

namespace nl {

namespace {
// The smallest integral size holding a size (origin at 0).
QSize integral(QSizeF size) {
    return {static_cast<int>(std::ceil(size.width() - 1e-9)),
            static_cast<int>(std::ceil(size.height() - 1e-9))};
}
} // namespace

CGImageView::CGImageView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
}

NLAScrollView* CGImageView::scrollView() const {
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        if (auto* scroll = qobject_cast<NLAScrollView*>(w)) {
            return scroll->widget() == this ? scroll : nullptr;
        }
    }
    return nullptr;
}

qreal CGImageView::pixelRatio() const {
    return devicePixelRatioF() > 0 ? devicePixelRatioF() : 1.0;
}

QSize CGImageView::sizeHint() const {
    return size();
}

void CGImageView::setImage(const QImage& image) {
    if (image.cacheKey() == m_image.cacheKey() && image.isNull() == m_image.isNull()) {
        return;
    }
    const bool sameSize = !m_image.isNull() && !image.isNull() && image.size() == m_image.size();
    m_image = image;
    m_invertedCache = QImage();
    m_scaledCache = QImage();
    if (sameSize) {
        update();
        return;
    }
    if (NLAScrollView* scroll = scrollView()) {
        scroll->horizontalScrollBar()->setValue(0);
        scroll->verticalScrollBar()->setValue(0);
    }
    updateZoom();
    update();
}

void CGImageView::setZoom(double zoom) {
    QSize frame;
    if (!m_image.isNull()) {
        const QSizeF points = QSizeF(m_image.size()) / pixelRatio();
        frame = integral(points * zoom);
    } else if (NLAScrollView* scroll = scrollView()) {
        frame = integral(QSizeF(scroll->maximumViewportSize()) * zoom);
    } else {
        frame = integral(QSizeF(size()));
    }
    m_zoom = zoom;
    resize(frame);
    updateCursor();
    update();
}

void CGImageView::updateZoom() {
    if (m_autoZoom == Fit) {
        setAutoZoomToFit();
    } else {
        setZoom(m_zoom);
    }
}

void CGImageView::setManualZoom(double zoom) {
    setManualZoom(zoom, visibleImageRect().center());
}

void CGImageView::setManualZoom(double zoom, QPointF center) {
    m_autoZoom = Manual;
    zoom = std::clamp(zoom, minimumZoom, maximumZoom);
    setZoom(zoom);
    NLAScrollView* scroll = scrollView();
    if (!scroll || m_image.isNull()) {
        return;
    }
    // Image pixels to view points, then centre the visible area there.
    const double scale = zoom / pixelRatio();
    const QSize visible = scroll->viewport()->size();
    scroll->horizontalScrollBar()->setValue(
        static_cast<int>(std::lround(center.x() * scale - visible.width() / 2.0)));
    scroll->verticalScrollBar()->setValue(
        static_cast<int>(std::lround(center.y() * scale - visible.height() / 2.0)));
}

void CGImageView::setAutoZoomToFit() {
    m_autoZoom = Fit;
    NLAScrollView* scroll = scrollView();
    const QSizeF v = scroll ? QSizeF(scroll->maximumViewportSize()) : QSizeF(0, 0);
    if (m_image.isNull()) {
        setZoom(1);
        return;
    }
    const QSizeF points = QSizeF(m_image.size()) / pixelRatio();
    float z = std::min(static_cast<float>(v.width() - 1) / static_cast<float>(points.width()),
                       static_cast<float>(v.height() - 1) / static_cast<float>(points.height()));
    z = std::min(z, 1.0f);
    z = std::max(z, 0.01f);
    setZoom(static_cast<double>(z));
}

void CGImageView::setAutoZoomToRect(const QRectF&) {
    m_autoZoom = ZoomToRect;
}

void CGImageView::setInverted(bool inverted) {
    m_inverted = inverted;
    update();
}

bool CGImageView::isViewCompletelyVisible() const {
    NLAScrollView* scroll = scrollView();
    if (!scroll) {
        return true;
    }
    const QSize visible = scroll->viewport()->size();
    return width() <= visible.width() && height() <= visible.height();
}

QRectF CGImageView::visibleImageRect() const {
    if (m_image.isNull() || width() == 0 || height() == 0) {
        return {};
    }
    QRectF visible(QPointF(0, 0), QSizeF(size()));
    if (NLAScrollView* scroll = scrollView()) {
        visible =
            QRectF(QPointF(scroll->horizontalScrollBar()->value(), scroll->verticalScrollBar()->value()),
                   QSizeF(scroll->viewport()->size()))
                .intersected(QRectF(QPointF(0, 0), QSizeF(size())));
    }
    const double sx = m_image.width() / static_cast<double>(width());
    const double sy = m_image.height() / static_cast<double>(height());
    return {visible.x() * sx, visible.y() * sy, visible.width() * sx, visible.height() * sy};
}

const QImage& CGImageView::sourceImage() const {
    if (!m_inverted) {
        return m_image;
    }
    if (m_invertedCache.isNull()) {
        m_invertedCache =
            m_image.convertToFormat(m_image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        m_invertedCache.invertPixels();
    }
    return m_invertedCache;
}

void CGImageView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const QRect exposed = event->rect();
    if (m_image.isNull()) {
        const QWidget* background = scrollView() ? static_cast<QWidget*>(scrollView()) : this;
        painter.fillRect(exposed, background->palette().color(QPalette::Window));
        return;
    }
    const QImage& source = sourceImage();
    const double sx = m_image.width() / static_cast<double>(std::max(1, width()));
    const double sy = m_image.height() / static_cast<double>(std::max(1, height()));
    if (m_zoom >= 1) {
        // Nearest pixels: each image pixel is one or more device pixels.
        painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
        const QRectF sourceRect(exposed.x() * sx, exposed.y() * sy, exposed.width() * sx,
                                exposed.height() * sy);
        painter.drawImage(QRectF(exposed), source, sourceRect);
        return;
    }
    // Reduced: draw from a smoothly reduced copy made once per zoom, one device pixel per pixel.
    const qreal ratio = pixelRatio();
    const QSize device = integral(QSizeF(size()) * ratio);
    if (m_scaledCache.isNull() || m_scaledZoom != m_zoom || m_scaledInverted != m_inverted ||
        m_scaledCache.size() != device) {
        m_scaledCache = source.scaled(device, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        m_scaledCache.setDevicePixelRatio(ratio);
        m_scaledZoom = m_zoom;
        m_scaledInverted = m_inverted;
    }
    const QRectF sourceRect(exposed.x() * ratio, exposed.y() * ratio, exposed.width() * ratio,
                            exposed.height() * ratio);
    painter.drawImage(QRectF(exposed), m_scaledCache, sourceRect);
}

void CGImageView::updateCursor() {
    if (isViewCompletelyVisible()) {
        unsetCursor();
    } else {
        setCursor(m_isDown ? Qt::ClosedHandCursor : Qt::OpenHandCursor);
    }
}

void CGImageView::mousePressEvent(QMouseEvent* event) {
    NLAScrollView* scroll = scrollView();
    if (event->button() != Qt::LeftButton || !scroll || isViewCompletelyVisible()) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_initialPoint = scroll->viewport()->mapFromGlobal(event->globalPosition());
    m_initialOrigin = QPointF(scroll->horizontalScrollBar()->value(), scroll->verticalScrollBar()->value());
    m_isDown = true;
    updateCursor();
    event->accept();
}

void CGImageView::mouseMoveEvent(QMouseEvent* event) {
    NLAScrollView* scroll = scrollView();
    if (!m_isDown || !scroll) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    const QPointF d = scroll->viewport()->mapFromGlobal(event->globalPosition()) - m_initialPoint;
    scroll->horizontalScrollBar()->setValue(static_cast<int>(std::lround(m_initialOrigin.x() - d.x())));
    scroll->verticalScrollBar()->setValue(static_cast<int>(std::lround(m_initialOrigin.y() - d.y())));
    event->accept();
}

void CGImageView::mouseReleaseEvent(QMouseEvent* event) {
    m_isDown = false;
    updateCursor();
    QWidget::mouseReleaseEvent(event);
}

} // namespace nl
