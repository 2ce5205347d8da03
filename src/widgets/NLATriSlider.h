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

    double minValue() const { return min_; }
    double maxValue() const { return max_; }
    double lowValue() const { return low_; }
    double middleValue() const { return middle_; }
    double highValue() const { return high_; }
    bool clamped() const { return clamped_; }
    std::int64_t trackingKnob() const { return trackingKnob_; }
    // Setters store the value as given: they neither order the values nor redraw.
    void setMinValue(double v) { min_ = v; }
    void setMaxValue(double v) { max_ = v; }
    void setLowValue(double v) { low_ = v; }
    void setMiddleValue(double v) { middle_ = v; }
    void setHighValue(double v) { high_ = v; }
    void setClamped(bool c) { clamped_ = c; }
    void setTrackingKnob(std::int64_t k) { trackingKnob_ = k; }

    // Where a value sits on a track running from x to x + width. With no span (max = min) or no
    // width every value sits at the left end.
    double positionOf(double value, double x, double width) const;

    // Tracking in widget coordinates (y grows downward) within the given bounds. start answers
    // whether a knob was hit; move answers whether a value changed.
    bool startTracking(QPointF point, QRectF bounds);
    bool continueTracking(QPointF point, QRectF bounds);
    void stopTracking() { trackingKnob_ = NotFound; }

    // The track rectangle of the drawing and of the hit tests.
    static QRectF drawingTrack(QRectF bounds) { return bounds.adjusted(9, 2, -9, -2); }
    static QRectF trackingTrack(QRectF bounds) { return bounds.adjusted(10, 2, -10, -2); }

private:
    double min_ = 0, max_ = 1, low_ = 0, middle_ = 0.5, high_ = 1;
    bool clamped_ = true;
    std::int64_t trackingKnob_ = NotFound;
};

class NLATriSlider : public QWidget {
    Q_OBJECT
public:
    explicit NLATriSlider(QWidget* parent = nullptr);

    NLATriSliderCell& cell() { return cell_; }
    const NLATriSliderCell& cell() const { return cell_; }

    double minValue() const { return cell_.minValue(); }
    double maxValue() const { return cell_.maxValue(); }
    double lowValue() const { return cell_.lowValue(); }
    double middleValue() const { return cell_.middleValue(); }
    double highValue() const { return cell_.highValue(); }
    bool clamped() const { return cell_.clamped(); }
    void setMinValue(double v) { cell_.setMinValue(v); }
    void setMaxValue(double v) { cell_.setMaxValue(v); }
    void setLowValue(double v) { cell_.setLowValue(v); }
    void setMiddleValue(double v) { cell_.setMiddleValue(v); }
    void setHighValue(double v) { cell_.setHighValue(v); }
    void setClamped(bool c) { cell_.setClamped(c); }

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
    NLATriSliderCell cell_;
};

} // namespace nl
