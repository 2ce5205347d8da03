#pragma once

// A label of the overlay: text in one font and one colour, measured once when it is made and never
// again (with QFontMetricsF, several lines as a block of lines), and laid out for drawing at its
// first draw on the GUI thread. Sizes are in the overlay layer's units, device-independent pixels.
// A value; copies share the laid-out text. Any thread may make one (measuring reads only its own
// thread's font engines). The GUI thread draws it with the text laid out once; any other thread
// lays the text out anew for each draw with its own fonts and keeps nothing of it (its threads
// come and go), so several may draw one label at once; such threads draw unshared() copies, which
// never hold the GUI thread's layout.

#include <QColor>
#include <QFont>
#include <QSizeF>
#include <QStaticText>
#include <QString>

class QPainter;
class QPainterPath;
class QPointF;

namespace nl::canvas {

class OverlayLabel {
public:
    OverlayLabel() = default;
    // Text with line breaks ("\n") keeps them.
    OverlayLabel(const QString& text, const QFont& font, const QColor& color);

    // The text in the standard interface font of `fontSize` pixels and the colour.
    static OverlayLabel styled(const QString& text, const QColor& color, double fontSize);

    const QString& text() const { return m_text; }
    const QFont& font() const { return m_font; }
    const QColor& color() const { return m_color; }
    // Width and height of the text box; 0 × 0 for empty text.
    QSizeF size() const { return m_size; }
    double width() const { return m_size.width(); }
    double height() const { return m_size.height(); }
    bool isEmpty() const { return m_text.isEmpty(); }

    // Draws the text with the top-left corner of its box at `topLeft`, in the painter's current
    // (y-down) frame. Sets the painter's pen and font. With `halo` the text first gets a dark rim
    // one unit wide (black at half opacity, reaching one unit beyond the box), which keeps it
    // readable on a bright background. A painter that keeps text as text (a PDF or printed page)
    // gets the rim as a shape, so that its text holds the label once.
    void draw(QPainter& painter, const QPointF& topLeft, bool halo = false) const;

    // The same label with a text of its own, not laid out: copies share the laid-out text, which a
    // draw lays out again for another painter and which holds the GUI thread's fonts, so a label
    // another thread draws (or lets go) must not share it. Measured as this one was (not again).
    OverlayLabel unshared() const;

private:
    void drawStaticText(QPainter& painter, const QPointF& topLeft, bool halo, const QStaticText& text) const;
    // The rim of `halo` as a shape, for painters that keep text as text.
    QPainterPath haloPath(const QPointF& topLeft) const;

    QString m_text;
    QFont m_font;
    QColor m_color;
    QSizeF m_size;
    QStaticText m_staticText;
};

} // namespace nl::canvas
