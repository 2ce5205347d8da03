#pragma once

// The marker figures of the overlay drawing pass (everything but catalog symbols), each drawn
// through an OverlayPainter in the overlay layer's frame, where y grows upwards. A label is placed
// by the corner of its text box with the smallest x and y; lw and lh below are its width and
// height. GUI thread only, like every QPainter on a widget.
//
//   point       the rectangle (x, y) + pointSize, filled
//   rectangle   the rectangle stroked, width 1; label at (x + w + 1, y + h − lh / 2)
//   cross       arms of 8: white, width 3, round ends, under black, width 1; label at (x + 9, y + 8 − lh / 2)
//   box         the square (x − 4, y − 4, 8, 8): black, width 2, under orange, width 1;
//               label at (x + 5, y + 4 − lh / 2)
//   centroid    each radius above 0: a circle, black width 2 under white width 1;
//               label at (x + max(r1, r2, r3) + 1, y)
//   reticle     four arms of 12 outside r: black at half opacity, width 5, round ends, under the
//               colour, width 2; label at (x + r, y + r + 6 − lh / 2)
//   marquee     the rectangle dashed 2 on, 2 off: white from phase 0 and black from phase 2;
//               label at (x + w + 1, y + h − lh / 2)
//   orientation four arms from the centre, width 1.5, square ends; each label centred one north-label
//               half-diagonal beyond its arm's end, offset by the north label's half size
//   scale bar   label at (x, y − 4); the bar of length r from x + lw + 4 with ticks of 5 upwards,
//               width 1.5, square ends

#include "canvas/overlays/OverlayLabel.h"
#include "foundation/math/Geometry.h"

#include <optional>

#include <QColor>
#include <QTransform>

class QPainter;

namespace nl::canvas {

// The orange of the box marker.
QColor systemOrangeColor();

// A painter turned into the overlay layer's frame for one drawing pass: the layer's origin at the
// bottom-left of its `height`, y upwards. Text keeps the painter's own orientation. Restores the
// painter's state when it ends.
class OverlayPainter {
public:
    OverlayPainter(QPainter& painter, double height);
    ~OverlayPainter();
    OverlayPainter(const OverlayPainter&) = delete;
    OverlayPainter& operator=(const OverlayPainter&) = delete;

    QPainter& painter() { return m_painter; }
    // Draws the label with its text box's lower-left corner (in this frame) at `origin`; with
    // `halo`, on its dark rim (OverlayLabel::draw).
    void drawLabel(const OverlayLabel& label, Point origin, bool halo = false);

private:
    QPainter& m_painter;
    double m_height;
    QTransform m_upright; // the painter's frame, for text
    QTransform m_flipped; // the layer's frame
};

void drawOrientation(OverlayPainter& out, Point centre, const QColor& color, Point north, Point south,
                     Point east, Point west, const OverlayLabel& northLabel, const OverlayLabel& southLabel,
                     const OverlayLabel& eastLabel, const OverlayLabel& westLabel);
void drawScale(OverlayPainter& out, Point point, const QColor& color, double r, const OverlayLabel& label);
void drawPoint(OverlayPainter& out, Point point, const QColor& color, Size size);
void drawRectangle(OverlayPainter& out, Rect rect, const QColor& color,
                   const std::optional<OverlayLabel>& label);
void drawCross(OverlayPainter& out, Point point, const std::optional<OverlayLabel>& label);
void drawBox(OverlayPainter& out, Point point, const std::optional<OverlayLabel>& label);
void drawCentroid(OverlayPainter& out, Point point, double r1, double r2, double r3,
                  const std::optional<OverlayLabel>& label);
void drawReticle(OverlayPainter& out, Point point, const QColor& color, double r,
                 const std::optional<OverlayLabel>& label);
void drawMarquee(OverlayPainter& out, Rect rect, const std::optional<OverlayLabel>& label);

} // namespace nl::canvas
