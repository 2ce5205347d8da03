/*
 * Turns mouse drags into low, middle and high values and paints them as three knobs on a bar. The
 * cell does the arithmetic: startTracking picks a knob, continueTracking moves it and stopTracking
 * lets it go, while the widget forwards its mouse events in that order. The tracked knob is the
 * only state of a drag, and NotFound means that none is running. Cell setters don't repaint, so
 * code that sets values directly has to call update itself.
 */
#include "widgets/NLATriSlider.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <array>

namespace nl {

namespace {

// The fraction isn't limited to 0 to 1: with a range of 0 to 2 the value 3 gives 1.5. A zero,
// infinite or NaN span, or a value that isn't finite, gives 0.
double fractionOf(double value, double min, double max) {
    const double span = max - min;
    if (!(span != 0) || !std::isfinite(span)) {
        return 0;
    }
    const double t = (value - min) / span;
    return std::isfinite(t) ? t : 0;
}

// The 14 × 14 hit square of a knob: low and high hang below the track, the middle knob sits above.
QRectF hitSquare(NLATriSliderCell::Knob knob, double x, double centreY) {
    // With a centre of 15 the middle knob's square covers y 1 to 15 and the others 15 to 29, so
    // they meet only on the centre line.
    const double top = knob == NLATriSliderCell::Middle ? centreY - 14 : centreY;
    return {x - 7, top, 14, 14};
}

} // namespace

double NLATriSliderCell::positionOf(double value, double x, double width) const {
    // Written as a negation so that a NaN width is caught too.
    if (!(width > 0)) {
        return x;
    }
    return x + fractionOf(value, m_min, m_max) * width;
}

bool NLATriSliderCell::startTracking(QPointF point, QRectF bounds) {
    const QRectF r = trackingTrack(bounds);
    const double centreY = r.center().y();
    std::array<Knob, 3> order{Middle, Low, High};
    // Low and high at the same value have the same hit square, so only the first in the order can
    // be grabbed. Low can't pass high: at 0 the high knob goes first, as it can still move right;
    // elsewhere low goes first and can move left.
    if (m_low == m_high) {
        order =
            (m_low == 0) ? std::array<Knob, 3>{High, Low, Middle} : std::array<Knob, 3>{Low, High, Middle};
    }
    for (Knob knob : order) {
        const double value = knob == Low ? m_low : knob == Middle ? m_middle : m_high;
        if (hitSquare(knob, positionOf(value, r.x(), r.width()), centreY).contains(point)) {
            m_trackingKnob = knob;
            return true;
        }
    }
    return false;
}

bool NLATriSliderCell::continueTracking(QPointF point, QRectF bounds) {
    if (m_trackingKnob == NotFound) {
        return false;
    }
    const QRectF r = trackingTrack(bounds);
    double t = r.width() > 0 ? (point.x() - r.x()) / r.width() : 0;
    // A pointer outside the track counts as at its nearer end. In a widget 200 wide the track runs
    // from 10 to 190, so x = 100 gives 0.5.
    t = std::clamp(std::isfinite(t) ? t : 0.0, 0.0, 1.0);
    const double span = m_max - m_min;
    const double v = m_min + (std::isfinite(span) ? span : 0.0) * t;
    const double oldLow = m_low, oldMiddle = m_middle, oldHigh = m_high;
    switch (m_trackingKnob) {
    case Low:
        // Low stops at high, and when clamped it pushes the middle along: dragging low from 0 to
        // 0.7 takes a middle of 0.5 to 0.7. Dragging back doesn't restore the middle.
        m_low = std::min(m_high, v);
        if (m_clamped) {
            m_middle = std::max(m_middle, m_low);
        }
        break;
    case Middle:
        // Without clamping the middle follows the pointer over the whole range, even outside low
        // and high.
        m_middle = m_clamped ? std::max(std::min(m_high, v), m_low) : v;
        break;
    case High:
        m_high = std::max(v, m_low);
        if (m_clamped) {
            m_middle = std::min(m_middle, m_high);
        }
        break;
    default:
        return false;
    }
    // A knob pressed against its stop reports no change, which spares a repaint and a signal.
    return m_low != oldLow || m_middle != oldMiddle || m_high != oldHigh;
}

NLATriSlider::NLATriSlider(QWidget* parent) : QWidget(parent) {
    // Leaves room for the 14-point hit squares above and below the centre line.
    setMinimumHeight(30);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

bool NLATriSlider::isDarkAppearance() const {
    return palette().color(QPalette::Window).lightnessF() < 0.5;
}

double NLATriSlider::knobTipX(NLATriSliderCell::Knob knob) const {
    // The drawing track is inset by 9, and 1 more makes the 10 of the tracking track, so the knobs
    // are drawn where the hit test looks for them.
    const QRectF k = NLATriSliderCell::drawingTrack(QRectF(rect())).adjusted(1, 0, -1, 0);
    const double value = knob == NLATriSliderCell::Low      ? m_cell.lowValue()
                         : knob == NLATriSliderCell::Middle ? m_cell.middleValue()
                                                            : m_cell.highValue();
    return m_cell.positionOf(value, k.x(), k.width());
}

void NLATriSlider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool dark = isDarkAppearance();
    const QColor track = dark ? QColor(83, 83, 83) : QColor(192, 191, 192);
    const QColor knobFill = dark ? QColor(205, 205, 205) : QColor(Qt::white);
    const QColor outline = dark ? QColor(44, 44, 44) : QColor(181, 181, 181);
    QColor accent = palette().color(QPalette::Highlight);
    if (!isEnabled()) {
        accent.setAlphaF(0.5);
    }

    const QRectF r = NLATriSliderCell::drawingTrack(QRectF(rect()));
    const double barY = r.center().y() - 1;
    painter.setPen(Qt::NoPen);
    painter.setBrush(track);
    painter.drawRoundedRect(QRectF(r.x(), barY, std::max(0.0, r.width()), 3), 2, 2);

    const double lowX = m_cell.positionOf(m_cell.lowValue(), r.x(), r.width());
    const double highX = m_cell.positionOf(m_cell.highValue(), r.x(), r.width());
    if (highX > lowX) {
        painter.setBrush(accent);
        painter.drawRoundedRect(QRectF(lowX, barY, highX - lowX, 3), 2, 2);
    }

    const QRectF k = r.adjusted(1, 0, -1, 0);
    const double centreY = k.center().y();
    for (auto knob : {NLATriSliderCell::Low, NLATriSliderCell::Middle, NLATriSliderCell::High}) {
        const double tipX = knobTipX(knob);
        // Away from the track: down for low and high, up for the middle knob.
        const double away = knob == NLATriSliderCell::Middle ? -1 : 1;
        QPainterPath path;
        // The tip touches the track's centre line, the sides start 7 away and the flat end lies at
        // 10.5. The width of 14 matches the hit square.
        path.moveTo(tipX, centreY);
        path.lineTo(tipX - 7, centreY + away * 7);
        path.lineTo(tipX - 7, centreY + away * 10.5);
        path.lineTo(tipX + 7, centreY + away * 10.5);
        path.lineTo(tipX + 7, centreY + away * 7);
        path.closeSubpath();
        QColor shadow = outline;
        shadow.setAlphaF(0.5);
        painter.setPen(QPen(shadow, 1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(shadow);
        // The shadow goes first, half a point down and right, so that the knob covers all but its
        // edge.
        painter.drawPath(path.translated(0.5, 0.5));
        painter.setPen(QPen(outline, 1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(knobFill);
        painter.drawPath(path);
    }
}

void NLATriSlider::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !isEnabled()) {
        event->ignore();
        return;
    }
    if (!m_cell.startTracking(event->position(), QRectF(rect()))) {
        event->ignore();
        return;
    }
    event->accept();
}

void NLATriSlider::mouseMoveEvent(QMouseEvent* event) {
    if (m_cell.trackingKnob() == NLATriSliderCell::NotFound) {
        event->ignore();
        return;
    }
    if (m_cell.continueTracking(event->position(), QRectF(rect()))) {
        update();
        emit valueChanged();
    }
}

void NLATriSlider::mouseReleaseEvent(QMouseEvent* event) {
    if (m_cell.trackingKnob() == NLATriSliderCell::NotFound) {
        event->ignore();
        return;
    }
    // The final position has to be applied before stopTracking, since continueTracking does
    // nothing without a tracked knob. The signal below is sent even when nothing moved, so
    // listeners can take it as the end of the drag.
    if (m_cell.continueTracking(event->position(), QRectF(rect()))) {
        update();
    }
    m_cell.stopTracking();
    emit valueChanged();
}

} // namespace nl
