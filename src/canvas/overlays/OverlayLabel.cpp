#include "canvas/overlays/OverlayLabel.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QStringList>

namespace nl::canvas {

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
    m_staticText.setTextFormat(Qt::PlainText);
    m_staticText.setPerformanceHint(QStaticText::AggressiveCaching);
    m_staticText.setText(laidOut);
    // Laid out by the painter at the first draw, on the GUI thread.
}

OverlayLabel OverlayLabel::unshared() const {
    OverlayLabel copy;
    copy.m_text = m_text;
    copy.m_font = m_font;
    copy.m_color = m_color;
    copy.m_size = m_size;
    if (m_text.isEmpty())
        return copy;
    copy.m_staticText.setTextFormat(m_staticText.textFormat());
    copy.m_staticText.setPerformanceHint(m_staticText.performanceHint());
    copy.m_staticText.setText(m_staticText.text());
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
    painter.setFont(m_font);
    if (halo) {
        // The text itself, in black, around its place: the eight neighbours one unit away.
        painter.setPen(QColor(0, 0, 0, 128));
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (dx != 0 || dy != 0)
                    painter.drawStaticText(topLeft + QPointF(dx, dy), m_staticText);
    }
    painter.setPen(m_color);
    painter.drawStaticText(topLeft, m_staticText);
}

} // namespace nl::canvas
