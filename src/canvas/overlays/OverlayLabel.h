#pragma once

// A label of the overlay: text in one font and one colour, measured once when it is made and never
// again (with QFontMetricsF, several lines as a block of lines), and laid out for drawing at its
// first draw. Sizes are in the overlay layer's units, device-independent pixels. A value; copies
// share the laid-out text. Any thread may make one (measuring reads only its own thread's font
// engines); it is drawn on the GUI thread, which lays it out.

#include <QColor>
#include <QFont>
#include <QSizeF>
#include <QStaticText>
#include <QString>

class QPainter;
class QPointF;

namespace nl::canvas {

class OverlayLabel {
public:
    OverlayLabel() = default;
    // Text with line breaks ("\n") keeps them.
    OverlayLabel(const QString& text, const QFont& font, const QColor& color);

    // The text in the standard interface font of `fontSize` pixels and the colour.
    static OverlayLabel styled(const QString& text, const QColor& color, double fontSize);

    const QString& text() const { return text_; }
    const QFont& font() const { return font_; }
    const QColor& color() const { return color_; }
    // Width and height of the text box; 0 × 0 for empty text.
    QSizeF size() const { return size_; }
    double width() const { return size_.width(); }
    double height() const { return size_.height(); }
    bool isEmpty() const { return text_.isEmpty(); }

    // Draws the text with the top-left corner of its box at `topLeft`, in the painter's current
    // (y-down) frame. Sets the painter's pen and font.
    void draw(QPainter& painter, const QPointF& topLeft) const;

private:
    QString text_;
    QFont font_;
    QColor color_;
    QSizeF size_;
    QStaticText staticText_;
};

} // namespace nl::canvas
