#include "widgets/NLAPopover.h"

#include "widgets/ViewController.h"

#include <cmath>
#include <optional>

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QMoveEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

namespace nl {

namespace {

// Moves a shown popup by as much as the window it follows just moved.
void followWindowMove(QWidget* popup, QEvent* event) {
    if (event->type() != QEvent::Move || !popup || !popup->isVisible())
        return;
    const auto* move = static_cast<QMoveEvent*>(event);
    const QPoint delta = move->pos() - move->oldPos();
    if (!delta.isNull())
        popup->move(popup->pos() + delta);
}

} // namespace

NLAPopoverContentView::NLAPopoverContentView(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
}

void NLAPopoverContentView::setBackgroundColor(const QColor& color) {
    m_backgroundColor = color;
    update();
}

void NLAPopoverContentView::paintEvent(QPaintEvent* event) {
    if (m_backgroundColor.isValid()) {
        QPainter painter(this);
        painter.fillRect(event->rect(), m_backgroundColor);
    }
}

NLAPopover::NLAPopover(QWidget* parent) : QFrame(parent, Qt::Popup) {
    setAttribute(Qt::WA_DeleteOnClose);
    setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1);
    m_content = new NLAPopoverContentView(this);
    layout->addWidget(m_content);
    m_field = new QLabel(m_content);
    m_field->setWordWrap(true);
    m_field->setTextInteractionFlags(Qt::NoTextInteraction);
    m_field->setAutoFillBackground(false);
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
                                           const QString& text, const QColor& backgroundColor,
                                           double maxWidth) {
    auto* popover = new NLAPopover(view);
    const QFont font = QApplication::font();
    const QSizeF size = textFieldSize(text, font, maxWidth);
    const int w = static_cast<int>(std::ceil(size.width()));
    const int h = static_cast<int>(std::ceil(size.height()));
    popover->m_content->setBackgroundColor(backgroundColor);
    popover->m_content->setFixedSize(w + 8, h + 8);
    popover->m_field->setFont(font);
    popover->m_field->setText(text);
    popover->m_field->setGeometry(4, 4, w, h);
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
        anchor.setX(std::clamp(anchor.x(), available.left(),
                               std::max(available.left(), available.right() - frame.width())));
        anchor.setY(std::clamp(anchor.y(), available.top(),
                               std::max(available.top(), available.bottom() - frame.height())));
    }
    popover->move(anchor);
    if (view && view->window() != popover) {
        popover->m_followed = view->window();
        popover->m_followed->installEventFilter(popover);
    }
    popover->show();
    return popover;
}

bool NLAPopover::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_followed.data())
        followWindowMove(this, event);
    return QFrame::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------------------------
// DetachablePopover

class PopoverFrame : public QFrame {
public:
    PopoverFrame(DetachablePopover* popover, QWidget* parent) : QFrame(parent), m_popover(popover) {
        setFrameShape(QFrame::StyledPanel);
        setAttribute(Qt::WA_WindowPropagation); // palette and style of the owner's appearance
    }
    // The popover is going: the frame's handlers no longer reach it.
    void forgetPopover() { m_popover = nullptr; }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && m_popover && !m_popover->isDetached()) {
            m_pressed = event->globalPosition().toPoint();
            m_pressedTopLeft = pos();
        }
        QFrame::mousePressEvent(event);
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (m_pressed && m_popover && !m_popover->isDetached() && (event->buttons() & Qt::LeftButton)) {
            const QPoint delta = event->globalPosition().toPoint() - *m_pressed;
            if (delta.manhattanLength() >= DetachablePopover::DetachDistance) {
                const QPoint topLeft = m_pressedTopLeft + delta;
                m_pressed.reset();
                m_popover->detachAt(topLeft);
                return;
            }
        }
        QFrame::mouseMoveEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        m_pressed.reset();
        QFrame::mouseReleaseEvent(event);
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape && m_popover && !m_popover->isDetached()) {
            close();
            return;
        }
        QFrame::keyPressEvent(event);
    }
    void closeEvent(QCloseEvent* event) override {
        QFrame::closeEvent(event);
        if (event->isAccepted() && m_popover)
            m_popover->frameClosed();
    }

private:
    QPointer<DetachablePopover> m_popover;
    std::optional<QPoint> m_pressed;
    QPoint m_pressedTopLeft;
};

DetachablePopover::DetachablePopover(const QString& title, QWidget* owner) : m_title(title), m_owner(owner) {
    m_frame = new PopoverFrame(this, owner);
    m_frame->setObjectName(QStringLiteral("popover:") + title);
    m_frame->setWindowTitle(title);
    auto* layout = new QVBoxLayout(m_frame);
    layout->setContentsMargins(8, 6, 8, 8);
    auto* header = new QHBoxLayout;
    m_titleLabel = new QLabel(title);
    QFont font = m_titleLabel->font();
    font.setBold(true);
    m_titleLabel->setFont(font);
    m_detachButton = new QToolButton;
    m_detachButton->setObjectName(QStringLiteral("detachButton"));
    m_detachButton->setText(tr("Detach"));
    m_detachButton->setToolTip(tr("Keep this panel open in a window of its own"));
    m_detachButton->setAutoRaise(true);
    connect(m_detachButton, &QToolButton::clicked, this, [this] { detach(); });
    header->addWidget(m_titleLabel);
    header->addStretch();
    header->addWidget(m_detachButton);
    layout->addLayout(header);
    makePopupFrame();
    if (owner) {
        m_followed = owner->window();
        m_followed->installEventFilter(this);
    }
}

bool DetachablePopover::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_followed.data() && !m_detached && m_frame)
        followWindowMove(m_frame, event);
    return QObject::eventFilter(watched, event);
}

DetachablePopover::~DetachablePopover() {
    // The content's view sits in the frame's widget tree and goes with it. Never deleted here: the
    // popover may go inside one of its frame's own handlers (Escape or a click in its content that
    // ends the window), which goes on using the frame once it returns. Hidden now, the frame goes
    // when control is back in the event loop (or with its owner, whichever comes first).
    if (auto* frame = static_cast<PopoverFrame*>(m_frame.data())) {
        frame->forgetPopover();
        frame->hide();
        frame->deleteLater();
    }
}

void DetachablePopover::setContentViewController(ViewController* controller) {
    if (m_content && m_content->view() && m_frame && m_frame->isAncestorOf(m_content->view())) {
        m_frame->layout()->removeWidget(m_content->view());
        m_content->view()->setParent(nullptr);
    }
    m_content = controller;
    if (controller && controller->view() && m_frame)
        m_frame->layout()->addWidget(controller->view());
}

void DetachablePopover::makePopupFrame() {
    m_changingFlags = true;
    m_frame->setWindowFlags(Qt::Popup);
    m_changingFlags = false;
    m_detached = false;
    m_titleLabel->setVisible(true);
    m_detachButton->setVisible(true);
}

bool DetachablePopover::isShown() const {
    return m_frame && m_frame->isVisible();
}

void DetachablePopover::showRelativeTo(QWidget* anchor) {
    if (!m_frame)
        return;
    if (m_resetFlags) {
        m_resetFlags = false;
        makePopupFrame();
    }
    if (m_detached) {
        m_frame->show();
        m_frame->raise();
        m_frame->activateWindow();
        return;
    }
    m_frame->adjustSize();
    const QSize size = m_frame->sizeHint().expandedTo(QSize(200, 120));
    QPoint topLeft;
    if (anchor) {
        const QPoint below = anchor->mapToGlobal(QPoint(anchor->width() / 2, anchor->height()));
        topLeft = below - QPoint(size.width() / 2, -2);
    } else if (m_owner) {
        const QRect owner(m_owner->mapToGlobal(QPoint(0, 0)), m_owner->size());
        topLeft = owner.center() - QPoint(size.width() / 2, size.height() / 2);
    }
    if (const QScreen* screen = anchor ? anchor->screen() : (m_owner ? m_owner->screen() : nullptr)) {
        const QRect area = screen->availableGeometry();
        topLeft.setX(
            std::clamp(topLeft.x(), area.left(), std::max(area.left(), area.right() - size.width())));
        topLeft.setY(
            std::clamp(topLeft.y(), area.top(), std::max(area.top(), area.bottom() - size.height())));
    }
    m_frame->resize(size);
    m_frame->move(topLeft);
    m_frame->show();
}

void DetachablePopover::detach() {
    detachAt(m_frame ? m_frame->pos() : QPoint());
}

void DetachablePopover::detachAt(const QPoint& topLeft) {
    if (!m_frame || m_detached)
        return;
    const QSize size = m_frame->size();
    m_changingFlags = true;
    m_frame->setWindowFlags(Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    m_changingFlags = false;
    m_detached = true;
    // The window's title bar names it; the header's title and detach button go.
    m_titleLabel->setVisible(false);
    m_detachButton->setVisible(false);
    m_frame->resize(size);
    m_frame->move(topLeft);
    m_frame->show();
    emit didDetach();
}

void DetachablePopover::close() {
    if (m_frame && m_frame->isVisible())
        m_frame->close();
}

void DetachablePopover::frameClosed() {
    if (m_changingFlags)
        return;
    if (m_detached) {
        // A popup again from the next show (the window is still closing now).
        m_detached = false;
        m_resetFlags = true;
    }
    emit didClose();
}

} // namespace nl
