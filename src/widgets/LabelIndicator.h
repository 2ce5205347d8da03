#pragma once

// Colour labels of versions and folders: 0 no label, 1 gray, 2 green, 3 purple, 4 blue, 5 yellow,
// 6 red, 7 orange. LabelIndicator is the row of seven dots with which the user shows and picks a
// label; the free functions draw the label dot that browser cells and sidebar rows show. Linux has
// no file labels, so the colours and names come from one table here. Main thread only.

#include <array>
#include <optional>

#include <QAbstractButton>
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QRectF>
#include <QStringList>
#include <QWidget>

class QPainter;

namespace nl {

namespace colorlabels {
inline constexpr int Count = 8; // including "no label"
// The colour and name of a label number (0 … 7); no colour for 0 or anything else.
std::optional<QColor> colorOfLabel(int label);
QStringList labelNames();
// The dots from left to right: red, orange, yellow, green, blue, purple, gray.
inline constexpr std::array<int, 7> buttonOrder{6, 7, 5, 2, 4, 3, 1};

// Blends toward black or white by a fraction.
QColor shadowOf(const QColor& color, double level);
QColor highlightOf(const QColor& color, double level);

// Draws a label's dot of that colour in the rectangle, outlined darker (shadow stroke) or lighter.
// On a selected row (onSelection) the dot gets a light ring around it instead, so that a dot of
// the selection's own colour (blue on a blue highlight) still shows.
void drawLabelDot(QPainter& painter, const QRectF& dot, const QColor& color, bool shadowStroke,
                  bool onSelection = false);
// Draws the 9 × 9 dot of a label at (4, 4) of an 18 × 18 square whose origin the painter is at,
// as drawLabelDot; nothing for labels below 1.
void drawColorLabel(QPainter& painter, int label, bool shadowStroke, bool onSelection = false);
// A new 18 × 18 image (at the given device pixel ratio) holding the dot; transparent for 0.
QImage imageForLabel(int label, bool shadowStroke, qreal devicePixelRatio = 1, bool onSelection = false);
} // namespace colorlabels

class LabelIndicator;

class LabelIndicatorButton : public QAbstractButton {
    Q_OBJECT
public:
    LabelIndicatorButton(int label, LabelIndicator* indicator);
    bool mouseInside() const { return m_mouseInside; }
    QSize sizeHint() const override { return {18, 18}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QPointer<LabelIndicator> m_indicator;
    bool m_mouseInside = false;
    QImage m_image;
};

class LabelIndicator : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int intValue READ intValue WRITE setIntValue NOTIFY intValueChanged)
public:
    explicit LabelIndicator(QWidget* parent = nullptr);

    int intValue() const { return m_label; }
    // Shows a label: the button of that number is on, all others off; a different value notifies.
    void setIntValue(int value);
    // The raw field, without updating the buttons or notifying.
    int label() const { return m_label; }
    void setLabel(int value) { m_label = value; }

    const QStringList& labelNames() const { return m_labelNames; }
    void setLabelNames(const QStringList& names) { m_labelNames = names; }
    QLabel* labelText() const { return m_labelText; }
    void setLabelText(QLabel* label) { m_labelText = label; }

    // 18 points high, 18 wide per entry of the label table (which includes "no label").
    void sizeToFit();
    QSize sizeHint() const override { return {18 * colorlabels::Count, 18}; }

    // The colour of the dot at position 1 (red) … 7 (gray); none for other positions.
    static std::optional<QColor> colorForLabel(int position);

    LabelIndicatorButton* buttonForLabel(int label) const;

    // The buttons' action: clicking the shown label clears it, another one selects it.
    void updateLabelValue(LabelIndicatorButton* sender);
    // The name of the label under the mouse, in curly quotes, or nothing.
    void updateMouseover(LabelIndicatorButton* button);

signals:
    void intValueChanged(int value);
    // The control's action, sent after a click with the clicked button.
    void labelClicked(LabelIndicatorButton* sender);

private:
    int m_label = 0;
    QStringList m_labelNames;
    QPointer<QLabel> m_labelText;
    std::array<LabelIndicatorButton*, 7> m_buttons{};
};

} // namespace nl
