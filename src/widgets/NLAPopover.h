#pragma once

// Popovers.
//
// - NLAPopover: a transient popover that shows a short text beside a rectangle of a view and
//   closes when the user clicks elsewhere (a Qt::Popup frame). The archive search shows its
//   warnings this way.
// - DetachablePopover: a view controller's view in a Qt::Popup frame beside an anchor; dragging
//   the frame away or its detach button turns it into a tool window of the owner's that stays
//   until it is closed.
//
// While shown as popups, both move with the window they were opened from when that window moves
// (a detached popover is a window of its own and stays where it is).
//
// Main thread only.

#include "widgets/ViewController.h"

#include <QColor>
#include <QFrame>
#include <QPointer>

class QLabel;
class QToolButton;

namespace nl {

// The content of a popover: draws its background colour when one is set; never takes focus.
class NLAPopoverContentView : public QWidget {
    Q_OBJECT
public:
    explicit NLAPopoverContentView(QWidget* parent = nullptr);
    QColor backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_backgroundColor;
};

class NLAPopover : public QFrame {
    Q_OBJECT
public:
    // The text field's size for a text laid out within maxWidth: the measured width plus a margin
    // that grows toward 25 points for long texts, and the measured height. Rich text is allowed.
    static QSizeF textFieldSize(const QString& text, const QFont& font, double maxWidth);

    // Shows the text next to rect (in view's coordinates) on the preferred edge; the popover
    // deletes itself when it closes.
    static NLAPopover* showRelativeToRect(const QRect& rect, QWidget* view, Qt::Edge preferredEdge,
                                          const QString& text, double maxWidth);
    static NLAPopover* showRelativeToRect(const QRect& rect, QWidget* view, Qt::Edge preferredEdge,
                                          const QString& text, const QColor& backgroundColor,
                                          double maxWidth);

    NLAPopoverContentView* contentView() const { return m_content; }
    QLabel* textField() const { return m_field; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit NLAPopover(QWidget* parent);
    QPointer<QWidget> m_followed;
    NLAPopoverContentView* m_content = nullptr;
    QLabel* m_field = nullptr;
};

class DetachablePopover : public QObject {
    Q_OBJECT
public:
    // How far the frame must be dragged by its background to come off as a window.
    static constexpr int DetachDistance = 24;

    // owner: the window the detached tool window belongs to (its palette and style follow it).
    DetachablePopover(const QString& title, QWidget* owner);
    ~DetachablePopover() override;

    QString title() const { return m_title; }
    // The controller whose view the frame shows. The controller is not owned; its view moves into
    // the frame and is deleted with it (a replaced content's view is handed back without parent).
    void setContentViewController(ViewController* controller);
    ViewController* contentViewController() const { return m_content; }
    QFrame* frame() const { return m_frame; }
    QToolButton* detachButton() const { return m_detachButton; }

    bool isShown() const;
    bool isDetached() const { return m_detached; }

    // Shows the popup below the anchor (centred on the owner without one). A detached popover
    // is raised instead.
    void showRelativeTo(QWidget* anchor);
    // Turns the shown popup into a tool window at the same place, or at `topLeft`.
    void detach();
    void detachAt(const QPoint& topLeft);
    // Closes the popup or the detached window; the next show is a popup again.
    void close();

signals:
    void didDetach();
    void didClose();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class PopoverFrame;
    void frameClosed();
    void makePopupFrame();

    QString m_title;
    QPointer<QWidget> m_owner;
    QPointer<QWidget> m_followed; // the owner's window, whose moves the popup follows
    QPointer<QFrame> m_frame;
    QToolButton* m_detachButton = nullptr;
    QLabel* m_titleLabel = nullptr;
    QPointer<ViewController> m_content;
    bool m_detached = false;
    bool m_changingFlags = false;
    bool m_resetFlags = false;
};

} // namespace nl
