#pragma once

// The drawing view of the histogram pane: one curve per shown channel, counts on a log10 scale
// with one bin per point column (the mean of neighbouring columns, so the curve is smoothed), a
// translucent copy of each curve 3 points lower as its shadow, over a tint that mixes the colours
// of the shown channels. While the pointer is over it, it reports the bin under the pointer.
//
// The histograms are built only by the display calls and again when the width changes (with the
// same channels and range); an ordinary repaint only draws, at a cost set by the view's width.
// A range that is empty (a constant channel, no visible channel) leaves what is shown as it was.
// A histogram that cannot be built (a view narrower than one point, a channel without samples)
// draws nothing over the base; so does a peak of 1 or less, for which the curves lie flat.
//
// Main thread only.

#include "canvas/panes/ChannelHistogram.h"

#include <cstdint>
#include <memory>
#include <vector>

#include <QRectF>
#include <QWidget>

namespace nl {
class MOChannel;
class MOLayer;
} // namespace nl

namespace nl::canvas {

class HistogramView : public QWidget {
    Q_OBJECT
public:
    explicit HistogramView(QWidget* parent = nullptr);

    // The range and bin count set by the last display call that showed something (a call made
    // before the view had a width takes its bin count from the first rebuild). The read-out
    // converts between positions and values with them.
    float low() const { return m_low; }
    float high() const { return m_high; }
    std::uint64_t bins() const { return m_bins; }
    // The view bounds the shown histograms were built for.
    QRectF builtRect() const { return m_rect; }
    // One entry per shown channel, in order; an entry is null where the histogram could not be
    // built.
    const std::vector<std::shared_ptr<ChannelHistogram>>& channelHistograms() const { return m_histograms; }
    const std::vector<std::shared_ptr<MOChannel>>& shownChannels() const { return m_channels; }

    // A gray layer shows its first channel; any other layer its visible channels.
    void displayLayerHistograms(const std::shared_ptr<MOLayer>& layer);
    void displayChannelHistogram(const std::shared_ptr<MOChannel>& channel);

    // The value at an x offset in points: low + (high − low) × offset ÷ width.
    float convertCaretOffset(int offset) const;

signals:
    // The bin under the pointer, −1 when the pointer is outside the view or has left it.
    void info(qint64 bin);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void display(const std::vector<std::shared_ptr<MOChannel>>& channels);
    // Builds the histograms of the shown channels for the current bounds.
    void rebuild();
    void drawHistogramBackground(QPainter& painter);
    void drawChannelHistogram(QPainter& painter, ChannelHistogram& histogram, double peak) const;
    void hover(double x);

    float m_low = 0;
    float m_high = 0;
    std::uint64_t m_bins = 0;
    bool m_integral = false;
    QRectF m_rect;
    std::vector<std::shared_ptr<MOChannel>> m_channels;
    std::vector<std::shared_ptr<ChannelHistogram>> m_histograms;
};

} // namespace nl::canvas
