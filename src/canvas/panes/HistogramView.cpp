#include "canvas/panes/HistogramView.h"

#include "image/MOChannel.h"
#include "image/MOLayer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

namespace nl::canvas {

HistogramView::HistogramView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("histogramView"));
    setMouseTracking(true);
    setCursor(Qt::CrossCursor);
    setMinimumHeight(40);
}

void HistogramView::displayLayerHistograms(const std::shared_ptr<MOLayer>& layer) {
    if (!layer) {
        update();
        return;
    }
    if (layer->layerType() == 1) {
        const auto channels = layer->channels();
        if (!channels.empty()) {
            displayChannelHistogram(channels.front());
            return;
        }
    }
    display(layer->visibleChannels());
}

void HistogramView::displayChannelHistogram(const std::shared_ptr<MOChannel>& channel) {
    display(channel ? std::vector<std::shared_ptr<MOChannel>>{channel}
                    : std::vector<std::shared_ptr<MOChannel>>{});
}

void HistogramView::display(const std::vector<std::shared_ptr<MOChannel>>& channels) {
    const HistogramRange range = HistogramRange::ofChannels(channels, double(width()));
    if (!range.isEmpty()) {
        m_channels = channels;
        m_low = range.low;
        m_high = range.high;
        m_bins = range.bins;
        m_integral = range.integral;
        m_rect = QRectF(rect());
        m_histograms.clear();
        for (const auto& channel : m_channels)
            m_histograms.push_back(ChannelHistogram::initWithChannel(channel, m_bins, m_low, m_high));
    }
    update();
}

void HistogramView::rebuild() {
    m_rect = QRectF(rect());
    HistogramRange range;
    range.low = m_low;
    range.high = m_high;
    range.integral = m_integral;
    const std::uint64_t bins = range.binsForWidth(m_rect.width());
    // Shown first without a width: the read-out takes the first real bin count.
    if (m_bins == 0)
        m_bins = bins;
    for (std::size_t i = 0; i < m_channels.size(); ++i)
        m_histograms[i] = ChannelHistogram::initWithChannel(m_channels[i], bins, m_low, m_high);
}

float HistogramView::convertCaretOffset(int offset) const {
    const int w = width();
    if (w <= 0)
        return m_low;
    return m_low + (m_high - m_low) * float(offset) / float(w);
}

void HistogramView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRectF bounds(rect());
    const QPalette& colours = palette();
    painter.setPen(QPen(colours.color(QPalette::Mid), 1));
    painter.drawRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5));
    painter.fillRect(bounds.adjusted(1, 1, -1, -1), colours.color(QPalette::Base));

    if (m_channels.empty())
        return;
    for (const auto& channel : m_channels)
        if (!channel || !channel->layer())
            return; // the image was released
    if (bounds != m_rect)
        rebuild();

    double peak = std::numeric_limits<double>::min();
    for (const auto& histogram : m_histograms)
        if (histogram)
            peak = std::max(peak, histogram->avgpeak());

    drawHistogramBackground(painter);
    painter.save();
    painter.setClipRect(m_rect);
    painter.setRenderHint(QPainter::Antialiasing);
    for (const auto& histogram : m_histograms)
        if (histogram)
            drawChannelHistogram(painter, *histogram, peak);
    painter.restore();
}

void HistogramView::drawHistogramBackground(QPainter& painter) {
    float rgb[3] = {0, 0, 0};
    std::int64_t type = 0;
    for (const auto& channel : m_channels) {
        const std::int64_t sequence = channel->sequence();
        if (sequence >= 0 && sequence < 3)
            rgb[sequence] = 1;
        if (const auto layer = channel->layer())
            type = layer->layerType();
    }
    QColor tint =
        type == 2 ? QColor::fromRgbF(rgb[0], rgb[1], rgb[2]) : QColor::fromRgbF(rgb[0], rgb[0], rgb[0]);
    tint.setAlphaF(0.1f);
    painter.fillRect(m_rect.adjusted(1, 1, -1, -1), tint);
}

void HistogramView::drawChannelHistogram(QPainter& painter, ChannelHistogram& histogram, double peak) const {
    const double x0 = m_rect.x();
    const double bottom = m_rect.bottom();
    const double w = m_rect.width();
    const double h = m_rect.height();
    const std::uint64_t count = histogram.count();
    const QColor colour = histogram.color();
    if (count == 0 || w < 1 || !colour.isValid())
        return;
    // A peak of 1 or less leaves no log scale: the curve lies on the base.
    const double logPeak = std::log10(peak);
    const double scale = logPeak > 0 && std::isfinite(logPeak) ? (h - 1) / logPeak : 0.0;
    const auto height = [&](std::int64_t i) {
        if (i < 0)
            return 0.0;
        const auto bin = std::uint64_t(double(i) * double(count) / w);
        return std::log10(std::max(1.0, histogram.valueAtIndex(std::min(bin, count - 1)))) * scale;
    };

    QPainterPath path;
    double previous2 = 0;
    double previous = height(0);
    path.moveTo(x0, bottom - previous);
    for (std::int64_t i = 1; double(i) < w; ++i) {
        const double current = height(i);
        const QPointF point(x0 + double(i), bottom - (current + previous) / 2);
        if (previous2 == 0 && previous == 0 && current == 0)
            path.moveTo(point);
        else
            path.lineTo(point);
        previous2 = previous;
        previous = current;
    }
    // The shadow: the same stroke 3 points lower in translucent black, then the curve.
    painter.setBrush(Qt::NoBrush);
    QPen shadow(QColor(0, 0, 0, 64), 3);
    shadow.setJoinStyle(Qt::RoundJoin);
    painter.setPen(shadow);
    painter.drawPath(path.translated(0, 3));
    QPen pen(colour, 1.5);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.drawPath(path);
}

void HistogramView::hover(double x) {
    const double w = width();
    qint64 bin = -1;
    if (x >= 0 && x < w)
        bin = qint64(x * double(m_bins) / w);
    emit info(bin);
}

void HistogramView::mouseMoveEvent(QMouseEvent* event) {
    hover(event->position().x());
}

void HistogramView::enterEvent(QEnterEvent* event) {
    hover(event->position().x());
}

void HistogramView::leaveEvent(QEvent*) {
    emit info(-1);
}

} // namespace nl::canvas
