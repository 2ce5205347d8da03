#include "widgets/TextPopover.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPaintEvent>
#include <QScreen>
#include <QTextDocument>
#include <QVBoxLayout>

#include <cmath>

namespace nl {

NLAPopoverContentView::NLAPopoverContentView(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
}

void NLAPopoverContentView::setBackgroundColor(const QColor& color) {
    backgroundColor_ = color;
    update();
}

void NLAPopoverContentView::paintEvent(QPaintEvent* event) {
    if (backgroundColor_.isValid()) {
        QPainter painter(this);
        painter.fillRect(event->rect(), backgroundColor_);
    }
}

NLAPopover::NLAPopover(QWidget* parent) : QFrame(parent, Qt::Popup) {
    setAttribute(Qt::WA_DeleteOnClose);
    setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1);
    content_ = new NLAPopoverContentView(this);
    layout->addWidget(content_);
    field_ = new QLabel(content_);
    field_->setWordWrap(true);
    field_->setTextInteractionFlags(Qt::NoTextInteraction);
    field_->setAutoFillBackground(false);
}

QSizeF NLAPopover::textFieldSize(const QString& text, const QFont& font, double maxWidth) {
    if (text.isEmpty()) {
        return {0, 0};
    }
    QTextDocument document;
    document.setDefaultFont(font);
    document.setDocumentMargin(0);
    if (Qt::mightBeRichText(text)) {
        document.setHtml(text);
    } else {
        document.setPlainText(text);
    }
    document.setTextWidth(maxWidth);
    const double w = std::min(document.idealWidth(), maxWidth);
    const double h = document.size().height();
    return {(25.0 / (2.0 + w) + 1.0) * w, h};
}

NLAPopover* NLAPopover::showRelativeToRect(const QRect& rect, QWidget* view, Qt::Edge preferredEdge,
                                           const QString& text, double maxWidth) {
    return showRelativeToRect(rect, view, preferredEdge, text, QColor(), maxWidth);
}

NLAPopover* NLAPopover::showRelativeToRect(const QRect& rect, QWidget* view, Qt::Edge preferredEdge,
                                           const QString& text, const QColor& backgroundColor, double maxWidth) {
    auto* popover = new NLAPopover(view);
    const QFont font = QApplication::font();
    const QSizeF size = textFieldSize(text, font, maxWidth);
    const int w = static_cast<int>(std::ceil(size.width()));
    const int h = static_cast<int>(std::ceil(size.height()));
    popover->content_->setBackgroundColor(backgroundColor);
    popover->content_->setFixedSize(w + 8, h + 8);
    popover->field_->setFont(font);
    popover->field_->setText(text);
    popover->field_->setGeometry(4, 4, w, h);
    popover->adjustSize();

    QPoint anchor;
    const QRect global(view ? view->mapToGlobal(rect.topLeft()) : rect.topLeft(), rect.size());
    const QSize frame = popover->size();
    switch (preferredEdge) {
    case Qt::TopEdge:
        anchor = QPoint(global.center().x() - frame.width() / 2, global.top() - frame.height());
        break;
    case Qt::LeftEdge:
        anchor = QPoint(global.left() - frame.width(), global.center().y() - frame.height() / 2);
        break;
    case Qt::RightEdge:
        anchor = QPoint(global.right() + 1, global.center().y() - frame.height() / 2);
        break;
    case Qt::BottomEdge:
    default:
        anchor = QPoint(global.center().x() - frame.width() / 2, global.bottom() + 1);
        break;
    }
    if (const QScreen* screen = view ? view->screen() : QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        anchor.setX(std::clamp(anchor.x(), available.left(), std::max(available.left(), available.right() - frame.width())));
        anchor.setY(std::clamp(anchor.y(), available.top(), std::max(available.top(), available.bottom() - frame.height())));
    }
    popover->move(anchor);
    popover->show();
    return popover;
}

} // namespace nl
