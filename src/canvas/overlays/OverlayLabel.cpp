#include "canvas/overlays/OverlayLabel.h"

#include "platform/Dispatch.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QFontMetricsF>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QStringList>

namespace nl::canvas {

namespace {

// The text as a static text, not laid out yet (lines broken by line separators).
QStaticText staticTextOf(const QString& text) {
    QStaticText staticText;
    staticText.setTextFormat(Qt::PlainText);
    staticText.setPerformanceHint(QStaticText::AggressiveCaching);
    staticText.setText(text);
    return staticText;
}

} // namespace

OverlayLabel::OverlayLabel(const QString& text, const QFont& font, const QColor& color)
    : m_text(text), m_font(font), m_color(color) {
    if (m_text.isEmpty())
        return;
    const QFontMetricsF metrics(m_font);
    const QStringList lines = m_text.split(u'\n');
    double width = 0;
    for (const QString& line : lines)
        width = std::max(width, metrics.horizontalAdvance(line));
    m_size = QSizeF(width, metrics.height() * double(lines.size()));
    QString laidOut = m_text;
    laidOut.replace(u'\n', QChar::LineSeparator);
    m_staticText = staticTextOf(laidOut);
    // Laid out by the painter at the first draw on the GUI thread.
}

OverlayLabel OverlayLabel::unshared() const {
    OverlayLabel copy;
    copy.m_text = m_text;
    copy.m_font = m_font;
    copy.m_color = m_color;
    copy.m_size = m_size;
    if (m_text.isEmpty())
        return copy;
    copy.m_staticText = staticTextOf(m_staticText.text());
    return copy;
}

OverlayLabel OverlayLabel::styled(const QString& text, const QColor& color, double fontSize) {
    QFont font = QApplication::font();
    font.setPixelSize(std::max(1, int(std::lround(fontSize))));
    return OverlayLabel(text, font, color);
}

void OverlayLabel::draw(QPainter& painter, const QPointF& topLeft, bool halo) const {
    if (m_text.isEmpty())
        return;
    if (dispatch::Queue::isMainThread()) {
        drawStaticText(painter, topLeft, halo, m_staticText);
        return;
    }
    // Elsewhere the text is laid out for this draw alone, with this thread's fonts, and let go
    // before the draw returns. A laid-out text points at the font engines of the thread that laid
    // it out; those are not for other threads (their glyph caches and faces are unlocked), and
    // they end with their thread, which a worker of the pool does when it has been idle a while,
    // so a layout kept from one draw to the next would be drawn by the next worker with another
    // thread's (or an ended thread's) engines.
    drawStaticText(painter, topLeft, halo, staticTextOf(m_staticText.text()));
}

void OverlayLabel::drawStaticText(QPainter& painter, const QPointF& topLeft, bool halo,
                                  const QStaticText& text) const {
    painter.setFont(m_font);
    const QColor haloColor(0, 0, 0, 128);
    const QPaintEngine* engine = painter.paintEngine();
    if (halo && engine && engine->type() != QPaintEngine::Raster) {
        // A page (PDF, printer) keeps what is drawn as text as text: the rim is drawn as shapes,
        // so that the page's text holds each label once.
        painter.fillPath(haloPath(topLeft), haloColor);
    } else if (halo) {
        // The text itself, in black, around its place: the eight neighbours one unit away.
        painter.setPen(haloColor);
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (dx != 0 || dy != 0)
                    painter.drawStaticText(topLeft + QPointF(dx, dy), text);
    }
    painter.setPen(m_color);
    painter.drawStaticText(topLeft, text);
}

QPainterPath OverlayLabel::haloPath(const QPointF& topLeft) const {
    // The glyphs' outlines where the text is drawn (one line under the other, each as high as the
    // measured box has it), widened by one unit on either side.
    const QFontMetricsF metrics(m_font);
    QPainterPath glyphs;
    const QStringList lines = m_text.split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i)
        glyphs.addText(topLeft + QPointF(0, metrics.ascent() + metrics.height() * double(i)), m_font,
                       lines[i]);
    QPainterPathStroker stroker;
    stroker.setWidth(2);
    stroker.setJoinStyle(Qt::RoundJoin);
    stroker.setCapStyle(Qt::RoundCap);
    return stroker.createStroke(glyphs);
}

} // namespace nl::canvas
