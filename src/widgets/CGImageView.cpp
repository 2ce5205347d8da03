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
    if (image.cacheKey() == image_.cacheKey() && image.isNull() == image_.isNull()) {
        return;
    }
    const bool sameSize = !image_.isNull() && !image.isNull() && image.size() == image_.size();
    image_ = image;
    invertedCache_ = QImage();
    scaledCache_ = QImage();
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
    if (!image_.isNull()) {
        const QSizeF points = QSizeF(image_.size()) / pixelRatio();
        frame = integral(points * zoom);
    } else if (NLAScrollView* scroll = scrollView()) {
        frame = integral(QSizeF(scroll->maximumViewportSize()) * zoom);
    } else {
        frame = integral(QSizeF(size()));
    }
    zoom_ = zoom;
    resize(frame);
    updateCursor();
    update();
}

void CGImageView::updateZoom() {
    if (autoZoom_ == Fit) {
        setAutoZoomToFit();
    } else {
        setZoom(zoom_);
    }
}

void CGImageView::setManualZoom(double zoom) {
    setManualZoom(zoom, visibleImageRect().center());
}

void CGImageView::setManualZoom(double zoom, QPointF center) {
    autoZoom_ = Manual;
    zoom = std::clamp(zoom, minimumZoom, maximumZoom);
    setZoom(zoom);
    NLAScrollView* scroll = scrollView();
    if (!scroll || image_.isNull()) {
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
    autoZoom_ = Fit;
    NLAScrollView* scroll = scrollView();
    const QSizeF v = scroll ? QSizeF(scroll->maximumViewportSize()) : QSizeF(0, 0);
    if (image_.isNull()) {
        setZoom(1);
        return;
    }
    const QSizeF points = QSizeF(image_.size()) / pixelRatio();
    float z = std::min(static_cast<float>(v.width() - 1) / static_cast<float>(points.width()),
                       static_cast<float>(v.height() - 1) / static_cast<float>(points.height()));
    z = std::min(z, 1.0f);
    z = std::max(z, 0.01f);
    setZoom(static_cast<double>(z));
}

void CGImageView::setAutoZoomToRect(const QRectF&) {
    autoZoom_ = ZoomToRect;
}

void CGImageView::setInverted(bool inverted) {
    inverted_ = inverted;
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
    if (image_.isNull() || width() == 0 || height() == 0) {
        return {};
    }
    QRectF visible(QPointF(0, 0), QSizeF(size()));
    if (NLAScrollView* scroll = scrollView()) {
        visible =
            QRectF(QPointF(scroll->horizontalScrollBar()->value(), scroll->verticalScrollBar()->value()),
                   QSizeF(scroll->viewport()->size()))
                .intersected(QRectF(QPointF(0, 0), QSizeF(size())));
    }
    const double sx = image_.width() / static_cast<double>(width());
    const double sy = image_.height() / static_cast<double>(height());
    return {visible.x() * sx, visible.y() * sy, visible.width() * sx, visible.height() * sy};
}

const QImage& CGImageView::sourceImage() const {
    if (!inverted_) {
        return image_;
    }
    if (invertedCache_.isNull()) {
        invertedCache_ =
            image_.convertToFormat(image_.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        invertedCache_.invertPixels();
    }
    return invertedCache_;
}

void CGImageView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    const QRect exposed = event->rect();
    if (image_.isNull()) {
        const QWidget* background = scrollView() ? static_cast<QWidget*>(scrollView()) : this;
        painter.fillRect(exposed, background->palette().color(QPalette::Window));
        return;
    }
    const QImage& source = sourceImage();
    const double sx = image_.width() / static_cast<double>(std::max(1, width()));
    const double sy = image_.height() / static_cast<double>(std::max(1, height()));
    if (zoom_ >= 1) {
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
    if (scaledCache_.isNull() || scaledZoom_ != zoom_ || scaledInverted_ != inverted_ ||
        scaledCache_.size() != device) {
        scaledCache_ = source.scaled(device, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        scaledCache_.setDevicePixelRatio(ratio);
        scaledZoom_ = zoom_;
        scaledInverted_ = inverted_;
    }
    const QRectF sourceRect(exposed.x() * ratio, exposed.y() * ratio, exposed.width() * ratio,
                            exposed.height() * ratio);
    painter.drawImage(QRectF(exposed), scaledCache_, sourceRect);
}

void CGImageView::updateCursor() {
    if (isViewCompletelyVisible()) {
        unsetCursor();
    } else {
        setCursor(isDown_ ? Qt::ClosedHandCursor : Qt::OpenHandCursor);
    }
}

void CGImageView::mousePressEvent(QMouseEvent* event) {
    NLAScrollView* scroll = scrollView();
    if (event->button() != Qt::LeftButton || !scroll || isViewCompletelyVisible()) {
        QWidget::mousePressEvent(event);
        return;
    }
    initialPoint_ = scroll->viewport()->mapFromGlobal(event->globalPosition());
    initialOrigin_ = QPointF(scroll->horizontalScrollBar()->value(), scroll->verticalScrollBar()->value());
    isDown_ = true;
    updateCursor();
    event->accept();
}

void CGImageView::mouseMoveEvent(QMouseEvent* event) {
    NLAScrollView* scroll = scrollView();
    if (!isDown_ || !scroll) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    const QPointF d = scroll->viewport()->mapFromGlobal(event->globalPosition()) - initialPoint_;
    scroll->horizontalScrollBar()->setValue(static_cast<int>(std::lround(initialOrigin_.x() - d.x())));
    scroll->verticalScrollBar()->setValue(static_cast<int>(std::lround(initialOrigin_.y() - d.y())));
    event->accept();
}

void CGImageView::mouseReleaseEvent(QMouseEvent* event) {
    isDown_ = false;
    updateCursor();
    QWidget::mouseReleaseEvent(event);
}

} // namespace nl
