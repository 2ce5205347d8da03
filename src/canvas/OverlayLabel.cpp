#include "canvas/OverlayLabel.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QTransform>

namespace nl {

OverlayLabel::OverlayLabel(const QString& text, const QFont& font, const QColor& color)
    : text_(text), font_(font), color_(color) {
    if (text_.isEmpty())
        return;
    QString laidOut = text_;
    const bool multiline = laidOut.contains(u'\n');
    if (multiline)
        laidOut.replace(u'\n', QChar::LineSeparator);
    staticText_.setTextFormat(Qt::PlainText);
    staticText_.setPerformanceHint(QStaticText::AggressiveCaching);
    staticText_.setText(laidOut);
    staticText_.prepare(QTransform(), font_);
    if (multiline) {
        size_ = staticText_.size();
    } else {
        const QFontMetricsF metrics(font_);
        size_ = QSizeF(metrics.horizontalAdvance(text_), metrics.height());
    }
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

} // namespace nl
