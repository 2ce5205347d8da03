#pragma once

// A transient popover that shows a short text beside a rectangle of a view and closes when the
// user clicks elsewhere (a Qt::Popup frame). The archive search shows its warnings this way.
// Main thread only.

#include <QColor>
#include <QFrame>
#include <QPointer>

class QLabel;

namespace nl {

// The content of a popover: draws its background colour when one is set; never takes focus.
class NLAPopoverContentView : public QWidget {
    Q_OBJECT
public:
    explicit NLAPopoverContentView(QWidget* parent = nullptr);
    QColor backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor backgroundColor_;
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
                                          const QString& text, const QColor& backgroundColor, double maxWidth);

    NLAPopoverContentView* contentView() const { return content_; }
    QLabel* textField() const { return field_; }

private:
    explicit NLAPopover(QWidget* parent);
    NLAPopoverContentView* content_ = nullptr;
    QLabel* field_ = nullptr;
};

} // namespace nl
