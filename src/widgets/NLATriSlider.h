#pragma once

// A horizontal slider with three knobs (low, middle, high) between a minimum and a maximum: the
// shadows, midtones and highlights of the screen transfer function. The values live in an
// NLATriSliderCell, which also holds the geometry and tracking rules, so they can be exercised
// without a window. Main thread only.

#include <QWidget>

#include <cstdint>
#include <limits>

namespace nl {

class NLATriSliderCell {
public:
    static constexpr std::int64_t NotFound = std::numeric_limits<std::int64_t>::max();
    enum Knob : std::int64_t { Low = 0, Middle = 1, High = 2 };

    double minValue() const { return m_min; }
    double maxValue() const { return m_max; }
    double lowValue() const { return m_low; }
    double middleValue() const { return m_middle; }
    double highValue() const { return m_high; }
    bool clamped() const { return m_clamped; }
    std::int64_t trackingKnob() const { return m_trackingKnob; }
    // Setters store the value as given: they neither order the values nor redraw.
    void setMinValue(double v) { m_min = v; }
    void setMaxValue(double v) { m_max = v; }
    void setLowValue(double v) { m_low = v; }
    void setMiddleValue(double v) { m_middle = v; }
    void setHighValue(double v) { m_high = v; }
    void setClamped(bool c) { m_clamped = c; }
    void setTrackingKnob(std::int64_t k) { m_trackingKnob = k; }

    // Where a value sits on a track running from x to x + width. With no span (max = min) or no
    // width every value sits at the left end.
    double positionOf(double value, double x, double width) const;

    // Tracking in widget coordinates (y grows downward) within the given bounds. start answers
    // whether a knob was hit; move answers whether a value changed.
    bool startTracking(QPointF point, QRectF bounds);
    bool continueTracking(QPointF point, QRectF bounds);
    void stopTracking() { m_trackingKnob = NotFound; }

    // The track rectangle of the drawing and of the hit tests.
    static QRectF drawingTrack(QRectF bounds) { return bounds.adjusted(9, 2, -9, -2); }
    static QRectF trackingTrack(QRectF bounds) { return bounds.adjusted(10, 2, -10, -2); }

private:
    double m_min = 0, m_max = 1, m_low = 0, m_middle = 0.5, m_high = 1;
    bool m_clamped = true;
    std::int64_t m_trackingKnob = NotFound;
};

class NLATriSlider : public QWidget {
    Q_OBJECT
public:
    explicit NLATriSlider(QWidget* parent = nullptr);

    NLATriSliderCell& cell() { return m_cell; }
    const NLATriSliderCell& cell() const { return m_cell; }

    double minValue() const { return m_cell.minValue(); }
    double maxValue() const { return m_cell.maxValue(); }
    double lowValue() const { return m_cell.lowValue(); }
    double middleValue() const { return m_cell.middleValue(); }
    double highValue() const { return m_cell.highValue(); }
    bool clamped() const { return m_cell.clamped(); }
    void setMinValue(double v) { m_cell.setMinValue(v); }
    void setMaxValue(double v) { m_cell.setMaxValue(v); }
    void setLowValue(double v) { m_cell.setLowValue(v); }
    void setMiddleValue(double v) { m_cell.setMiddleValue(v); }
    void setHighValue(double v) { m_cell.setHighValue(v); }
    void setClamped(bool c) { m_cell.setClamped(c); }

    // Whether the palette is a dark one: its window colour is darker than mid-grey.
    bool isDarkAppearance() const;

    QSize sizeHint() const override { return {200, 30}; }

    // The x of a knob's tip as drawn (for tests and hit feedback).
    double knobTipX(NLATriSliderCell::Knob knob) const;

signals:
    // Sent on every change a drag makes, and once more when the drag ends.
    void valueChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    NLATriSliderCell m_cell;
};

} // namespace nl
