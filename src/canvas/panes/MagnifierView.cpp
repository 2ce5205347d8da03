#include "canvas/panes/MagnifierView.h"

#include "image/PixelBuffer.h"
#include "image/PixelBufferImages.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QPainter>
#include <QPainterPath>

namespace nl::canvas {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

bool hasPoint(Point p) {
    return !std::isnan(p.x) && !std::isnan(p.y);
}

} // namespace

void MagnifierView::Mask::refresh() {
    picture = QImage();
    if (!mask)
        return;
    if (auto made = pixel_buffer_images::newImage(*mask, 0, 1, color))
        picture = std::move(*made);
}

MagnifierView::MagnifierView(QWidget* parent) : QWidget(parent), m_centroid{NaN, NaN} {
    setObjectName(QStringLiteral("magnifierView"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(32, 32);
}

QPointF MagnifierView::middle() const {
    return {width() / 2.0, height() / 2.0};
}

void MagnifierView::setPixelBuffer(std::shared_ptr<PixelBuffer> buffer) {
    m_center = {0, 0};
    m_pixelBuffer = std::move(buffer);
    if (m_pixelBuffer)
        m_imageShown = false;
    update();
}

void MagnifierView::setCenter(Point point) {
    // The middle of the pixel the point falls in (a point that is not a number keeps the old one).
    if (std::isfinite(point.x) && std::isfinite(point.y))
        m_center = {std::floor(point.x) + 0.5, std::floor(point.y) + 0.5};
    m_imageShown = false;
    const QPointF m = middle();
    if (!m_image.isNull()) {
        // Image x at the view's left edge is centre − middle ÷ 4; the pixels touched, cut to the image.
        const double left = m_center.x - m.x() / kScale;
        const double top = m_center.y - m.y() / kScale;
        const double right = m_center.x + (width() - m.x()) / kScale;
        const double bottom = m_center.y + (height() - m.y()) / kScale;
        const auto clampX = [&](double x) { return std::clamp(x, -1.0, double(m_image.width()) + 1); };
        const auto clampY = [&](double y) { return std::clamp(y, -1.0, double(m_image.height()) + 1); };
        const QRect touched(QPoint(int(std::floor(clampX(left))), int(std::floor(clampY(top)))),
                            QPoint(int(std::ceil(clampX(right))) - 1, int(std::ceil(clampY(bottom))) - 1));
        m_source = touched.intersected(m_image.rect());
        m_imageShown = !m_source.isEmpty() && width() > 0 && height() > 0;
    }
    // The pixels in view, copied: the picture stays as it is until the next centre, whatever
    // becomes of the display image meanwhile.
    m_picture = m_imageShown ? m_image.copy(m_source) : QImage();
    m_pictureRect =
        QRectF(m.x() + (m_source.x() - m_center.x) * kScale, m.y() + (m_source.y() - m_center.y) * kScale,
               m_source.width() * kScale, m_source.height() * kScale);
    setCentroid(m_centroid);
}

void MagnifierView::setCentroid(Point centroid) {
    m_centroid = centroid;
    update();
}

void MagnifierView::setAperturePixelBuffer(std::shared_ptr<PixelBuffer> mask) {
    m_aperture.mask = std::move(mask);
    m_aperture.refresh();
    update();
}

void MagnifierView::setAnnulusPixelBuffer(std::shared_ptr<PixelBuffer> mask) {
    m_annulus.mask = std::move(mask);
    m_annulus.refresh();
    update();
}

void MagnifierView::setApertureColor(const QColor& color) {
    if (color == m_aperture.color)
        return;
    m_aperture.color = color;
    m_aperture.refresh();
    update();
}

void MagnifierView::setAnnulusColor(const QColor& color) {
    if (color == m_annulus.color)
        return;
    m_annulus.color = color;
    m_annulus.refresh();
    update();
}

QPointF MagnifierView::centroidPosition() const {
    const QPointF m = middle();
    return {m.x() + (m_centroid.x - m_center.x) * kScale, m.y() + (m_centroid.y - m_center.y) * kScale};
}

bool MagnifierView::isCentroidShown() const {
    return hasPoint(m_centroid);
}

bool MagnifierView::isApertureShown() const {
    return m_imageShown && hasPoint(m_centroid) && !m_aperture.picture.isNull();
}

bool MagnifierView::isAnnulusShown() const {
    return m_imageShown && !m_annulus.picture.isNull();
}

void MagnifierView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    setCenter(m_center);
}

void MagnifierView::drawMask(QPainter& painter, const Mask& mask) const {
    // Centred on the view's middle, the centre pixel, whatever the mask's place in the image.
    const QPointF m = middle();
    const QSizeF size(mask.picture.width() * kScale, mask.picture.height() * kScale);
    painter.drawImage(QRectF(m - QPointF(size.width() / 2, size.height() / 2), size), mask.picture);
}

void MagnifierView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(85, 85, 85));
    const QPointF m = middle();
    if (m_imageShown) {
        painter.drawImage(m_pictureRect, m_picture); // nearest neighbour: no smooth transform
        painter.setOpacity(0.25);
        if (isApertureShown())
            drawMask(painter, m_aperture);
        if (isAnnulusShown())
            drawMask(painter, m_annulus);
        painter.setOpacity(1);
    }
    // Crosses of 8 × 8 points with lines 2 points wide.
    QPainterPath centre;
    centre.moveTo(m + QPointF(-4, 0));
    centre.lineTo(m + QPointF(4, 0));
    centre.moveTo(m + QPointF(0, -4));
    centre.lineTo(m + QPointF(0, 4));
    painter.setOpacity(0.75);
    painter.strokePath(centre, QPen(QColor(0, 255, 0), 2));
    painter.setOpacity(1);
    if (isCentroidShown()) {
        const QPointF c = centroidPosition();
        QPainterPath cross;
        cross.moveTo(c + QPointF(-4, -4));
        cross.lineTo(c + QPointF(4, 4));
        cross.moveTo(c + QPointF(4, -4));
        cross.lineTo(c + QPointF(-4, 4));
        painter.setRenderHint(QPainter::Antialiasing);
        painter.strokePath(cross, QPen(QColor(255, 0, 0), 2));
    }
}

} // namespace nl::canvas
