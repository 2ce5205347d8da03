#include "canvas/overlays/OverlayLabel.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QStringList>

namespace nl::canvas {

OverlayLabel::OverlayLabel(const QString& text, const QFont& font, const QColor& color)
    : text_(text), font_(font), color_(color) {
    if (text_.isEmpty())
        return;
    const QFontMetricsF metrics(font_);
    const QStringList lines = text_.split(u'\n');
    double width = 0;
    for (const QString& line : lines)
        width = std::max(width, metrics.horizontalAdvance(line));
    size_ = QSizeF(width, metrics.height() * double(lines.size()));
    QString laidOut = text_;
    laidOut.replace(u'\n', QChar::LineSeparator);
    staticText_.setTextFormat(Qt::PlainText);
    staticText_.setPerformanceHint(QStaticText::AggressiveCaching);
    staticText_.setText(laidOut);
    // Laid out by the painter at the first draw, on the GUI thread.
}

OverlayLabel OverlayLabel::styled(const QString& text, const QColor& color, double fontSize) {
    QFont font = QApplication::font();
    font.setPixelSize(std::max(1, int(std::lround(fontSize))));
    return OverlayLabel(text, font, color);
}

void OverlayLabel::draw(QPainter& painter, const QPointF& topLeft) const {
    if (text_.isEmpty())
        return;
    painter.setPen(color_);
    painter.setFont(font_);
    painter.drawStaticText(topLeft, staticText_);
}

} // namespace nl::canvas
