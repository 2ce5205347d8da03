/*
 * Draws a row of stars and turns clicks and keys into ratings. The input handlers work out a
 * number and pass it to choose, which checks that the control may change, stores the rating
 * through setRating and then emits the signal. Calling setRating or setMixed from code only
 * repaints, so showing a value is not mistaken for an edit.
 */
#include "attributes/RatingControl.h"

#include <cmath>
#include <numbers>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace nl {

namespace {

// Ten points, 36 degrees apart, alternate between the outer and the inner radius. Starting at -90
// degrees puts the first tip at the top, as y grows downwards.
QPainterPath starPath(QPointF centre, double outer) {
    QPainterPath path;
    const double inner = outer * 0.4;
    for (int i = 0; i < 10; ++i) {
        const double radius = i % 2 == 0 ? outer : inner;
        const double angle = -std::numbers::pi / 2 + i * std::numbers::pi / 5;
        const QPointF point(centre.x() + radius * std::cos(angle), centre.y() + radius * std::sin(angle));
        if (i == 0)
            path.moveTo(point);
        else
            path.lineTo(point);
    }
    path.closeSubpath();
    return path;
}

} // namespace

RatingControl::RatingControl(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void RatingControl::setRating(int rating) {
    rating = qBound(0, rating, maximumRating);
    if (rating == m_rating)
        return;
    m_rating = rating;
    update();
}

void RatingControl::setEditable(bool editable) {
    m_editable = editable;
    setFocusPolicy(editable ? Qt::StrongFocus : Qt::NoFocus);
}

void RatingControl::setMixed(bool mixed) {
    if (mixed == m_mixed)
        return;
    m_mixed = mixed;
    update();
}

int RatingControl::ratingAt(int x) const {
    // With stars 14 pixels wide, x 0 to 13 gives 1, x 14 gives 2, and a position past the last
    // star is held at 5.
    return qBound(0, x / starWidth + 1, maximumRating);
}

// Emits even when the rating stays the same, which a mixed control needs: choosing the mean it
// shows must still reach the items. The rating is stored first, so a slot that calls rating() gets
// the new one.
void RatingControl::choose(int rating) {
    if (!m_editable || !isEnabled())
        return;
    rating = qBound(0, rating, maximumRating);
    setRating(rating);
    emit ratingSelected(rating);
}

void RatingControl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor ink = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText);
    if (m_mixed)
        ink.setAlphaF(ink.alphaF() * 0.5);
    const double y = height() / 2.0;
    for (int i = 0; i < maximumRating; ++i) {
        const QPointF centre(i * starWidth + starWidth / 2.0, y);
        if (i < m_rating) {
            painter.fillPath(starPath(centre, starWidth / 2.0 - 1), ink);
        } else {
            QColor dot = ink;
            // Replaces the opacity outright, so the dots of a mixed control are not fainter than
            // those of a plain one.
            dot.setAlphaF(0.35);
            painter.setPen(Qt::NoPen);
            painter.setBrush(dot);
            painter.drawEllipse(centre, 1.5, 1.5);
        }
    }
}

void RatingControl::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !m_editable) {
        QWidget::mousePressEvent(event);
        return;
    }
    const int clicked = ratingAt(qRound(event->position().x()));
    // Items rated differently all take the star clicked; only a rating they share is cleared.
    choose(clicked == m_rating && !m_mixed ? 0 : clicked);
}

void RatingControl::keyPressEvent(QKeyEvent* event) {
    // The arrow keys may ask for -1 or 6; choose clamps them.
    const int key = event->key();
    if (m_editable && key >= Qt::Key_0 && key <= Qt::Key_5)
        choose(key - Qt::Key_0);
    else if (m_editable && key == Qt::Key_Left)
        choose(m_rating - 1);
    else if (m_editable && key == Qt::Key_Right)
        choose(m_rating + 1);
    else
        QWidget::keyPressEvent(event);
}

} // namespace nl
