#include "widgets/LabelIndicator.h"

#include <QCoreApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QPainter>

namespace nl {

namespace colorlabels {

namespace {
struct LabelEntry {
    const char* name;
    QRgb color;
};
// Index = label number. The colours are the usual file-label colours of desktop file managers.
constexpr std::array<LabelEntry, Count> labelTable{{
    {QT_TRANSLATE_NOOP("ColorLabels", "None"), 0},
    {QT_TRANSLATE_NOOP("ColorLabels", "Gray"), qRgb(142, 142, 147)},
    {QT_TRANSLATE_NOOP("ColorLabels", "Green"), qRgb(52, 199, 89)},
    {QT_TRANSLATE_NOOP("ColorLabels", "Purple"), qRgb(175, 82, 222)},
    {QT_TRANSLATE_NOOP("ColorLabels", "Blue"), qRgb(0, 122, 255)},
    {QT_TRANSLATE_NOOP("ColorLabels", "Yellow"), qRgb(255, 204, 0)},
    {QT_TRANSLATE_NOOP("ColorLabels", "Red"), qRgb(255, 59, 48)},
    {QT_TRANSLATE_NOOP("ColorLabels", "Orange"), qRgb(255, 149, 0)},
}};
} // namespace

std::optional<QColor> colorOfLabel(int label) {
    if (label < 1 || label >= Count) {
        return std::nullopt;
    }
    return QColor(labelTable[static_cast<std::size_t>(label)].color);
}

QStringList labelNames() {
    QStringList names;
    for (const auto& entry : labelTable) {
        names << QCoreApplication::translate("ColorLabels", entry.name);
    }
    return names;
}

QColor shadowOf(const QColor& color, double level) {
    return QColor::fromRgbF(color.redF() * (1 - level), color.greenF() * (1 - level), color.blueF() * (1 - level),
                            color.alphaF());
}

QColor highlightOf(const QColor& color, double level) {
    return QColor::fromRgbF(color.redF() + (1 - color.redF()) * level, color.greenF() + (1 - color.greenF()) * level,
                            color.blueF() + (1 - color.blueF()) * level, color.alphaF());
}

void drawLabelDot(QPainter& painter, const QRectF& dot, const QColor& color, bool shadowStroke,
                  bool onSelection) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(color);
    painter.setPen(QPen(shadowStroke ? shadowOf(color, 0.15) : highlightOf(color, 0.85), 1));
    painter.drawEllipse(dot);
    if (onSelection) {
        // A ring just outside the dot, light enough for any highlight colour.
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(QColor(255, 255, 255, 235), 1.5));
        painter.drawEllipse(dot.adjusted(-1.25, -1.25, 1.25, 1.25));
    }
    painter.restore();
}

void drawColorLabel(QPainter& painter, int label, bool shadowStroke, bool onSelection) {
    const auto color = colorOfLabel(label);
    if (!color) {
        return;
    }
    drawLabelDot(painter, QRectF(4, 4, 9, 9), *color, shadowStroke, onSelection);
}

QImage imageForLabel(int label, bool shadowStroke, qreal devicePixelRatio, bool onSelection) {
    const int side = qRound(18 * devicePixelRatio);
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    if (label > 0) {
        QPainter painter(&image);
        drawColorLabel(painter, label, shadowStroke, onSelection);
    }
    return image;
}

} // namespace colorlabels

LabelIndicatorButton::LabelIndicatorButton(int label, LabelIndicator* indicator)
    : QAbstractButton(indicator), m_indicator(indicator) {
    setCheckable(true);
    setFixedSize(18, 18);
    setAttribute(Qt::WA_Hover);
    setProperty("tag", label);
    const QStringList names = colorlabels::labelNames();
    if (label >= 0 && label < names.size()) {
        setToolTip(names[label]);
        setAccessibleName(names[label]);
    }
    m_image = colorlabels::imageForLabel(label, true);
}

void LabelIndicatorButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool enabled = isEnabled();
    if (isChecked() || (m_mouseInside && enabled)) {
        painter.setBrush(Qt::white);
        painter.setPen(QPen(palette().color(QPalette::Mid), 1));
        painter.drawEllipse(QRectF(0.5, 0.5, width() - 2, height() - 2));
    }
    painter.drawImage(QRectF(0, 0, 18, 18), m_image);
    if (isChecked() && m_mouseInside && enabled) {
        QColor cross = palette().color(QPalette::Shadow);
        cross.setAlphaF(0.4);
        painter.setPen(QPen(cross, 1.5));
        painter.drawLine(QPointF(6.5, 6.5), QPointF(10.5, 10.5));
        painter.drawLine(QPointF(6.5, 10.5), QPointF(10.5, 6.5));
    }
}

void LabelIndicatorButton::enterEvent(QEnterEvent* event) {
    m_mouseInside = true;
    update();
    if (m_indicator) {
        m_indicator->updateMouseover(this);
    }
    QAbstractButton::enterEvent(event);
}

void LabelIndicatorButton::leaveEvent(QEvent* event) {
    m_mouseInside = false;
    update();
    if (m_indicator) {
        m_indicator->updateMouseover(nullptr);
    }
    QAbstractButton::leaveEvent(event);
}

LabelIndicator::LabelIndicator(QWidget* parent) : QWidget(parent), m_labelNames(colorlabels::labelNames()) {
    int x = 0;
    for (std::size_t i = 0; i < colorlabels::buttonOrder.size(); ++i) {
        auto* button = new LabelIndicatorButton(colorlabels::buttonOrder[i], this);
        button->move(x, 0);
        x += 18;
        connect(button, &QAbstractButton::clicked, this, [this, button] { updateLabelValue(button); });
        m_buttons[i] = button;
    }
    setFixedHeight(18);
}

void LabelIndicator::setIntValue(int value) {
    const bool changed = value != m_label;
    m_label = value;
    for (auto* button : m_buttons) {
        button->setChecked(button->property("tag").toInt() == value);
    }
    if (changed) {
        emit intValueChanged(value);
    }
}

void LabelIndicator::sizeToFit() {
    setFixedSize(18 * colorlabels::Count, 18);
}

std::optional<QColor> LabelIndicator::colorForLabel(int position) {
    if (position < 1 || position > static_cast<int>(colorlabels::buttonOrder.size())) {
        return std::nullopt;
    }
    return colorlabels::colorOfLabel(colorlabels::buttonOrder[static_cast<std::size_t>(position - 1)]);
}

LabelIndicatorButton* LabelIndicator::buttonForLabel(int label) const {
    for (auto* button : m_buttons) {
        if (button->property("tag").toInt() == label) {
            return button;
        }
    }
    return nullptr;
}

void LabelIndicator::updateLabelValue(LabelIndicatorButton* sender) {
    if (!sender) {
        return;
    }
    const int tag = sender->property("tag").toInt();
    setIntValue(tag == m_label ? 0 : tag);
    emit labelClicked(sender);
}

void LabelIndicator::updateMouseover(LabelIndicatorButton* button) {
    if (!m_labelText) {
        return;
    }
    if (!button) {
        m_labelText->setText(QString());
        return;
    }
    const int tag = button->property("tag").toInt();
    if (tag != 0 && tag < m_labelNames.size()) {
        m_labelText->setText(tr("“%1”").arg(m_labelNames[tag]));
    } else {
        m_labelText->setText(QString());
    }
}

} // namespace nl
