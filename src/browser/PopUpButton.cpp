/*
 * Lets combo box items be found by an integer kept in their user data, and paints a title of its
 * own on the closed face. Tag lookups go through the items in order and pass over rows hidden in
 * the popup's list, so hiding an item also takes it out of selection by tag. The title counts in
 * both size hints as well as in painting, so a new title asks for layout and a repaint.
 */
#include "browser/PopUpButton.h"

#include <algorithm>

#include <QListView>
#include <QStyleOptionComboBox>
#include <QStylePainter>

namespace nl::browser {

PopUpButton::PopUpButton(QWidget* parent) : QComboBox(parent) {
    setSizeAdjustPolicy(QComboBox::AdjustToContents);
}

void PopUpButton::addItemWithTag(const QString& title, int tag) {
    addItem(title, tag);
}

int PopUpButton::indexOfItemWithTag(int tag) const {
    // The type check keeps items without integer data out: an empty variant converts to 0 and
    // would otherwise match tag 0.
    for (int index = 0; index < count(); ++index)
        if (!isItemHidden(index) && itemData(index).typeId() == QMetaType::Int &&
            itemData(index).toInt() == tag)
            return index;
    return -1;
}

QString PopUpButton::titleOfItemWithTag(int tag) const {
    const int index = indexOfItemWithTag(tag);
    return index >= 0 ? itemText(index) : QString();
}

bool PopUpButton::selectItemWithTag(int tag) {
    const int index = indexOfItemWithTag(tag);
    if (index < 0)
        return false;
    setCurrentIndex(index);
    return true;
}

void PopUpButton::setItemHidden(int index, bool hidden) {
    if (auto* list = qobject_cast<QListView*>(view()))
        list->setRowHidden(index, hidden);
}

bool PopUpButton::isItemHidden(int index) const {
    const auto* list = qobject_cast<const QListView*>(view());
    return list && list->isRowHidden(index);
}

void PopUpButton::setTitle(const QString& title) {
    if (title == m_title)
        return;
    m_title = title;
    setAccessibleName(title);
    setToolTip(title);
    updateGeometry();
    update();
}

QSize PopUpButton::withTitle(QSize size) const {
    if (m_title.isEmpty())
        return size;
    // The face is as wide as its widest item: widen it by what the title needs beyond that.
    int itemWidth = 0;
    for (int index = 0; index < count(); ++index)
        itemWidth = std::max(itemWidth, fontMetrics().horizontalAdvance(itemText(index)));
    // With a widest item of 80 and a title of 110, the hint grows by 30; a title of 60 leaves it
    // alone.
    const int titleWidth = fontMetrics().horizontalAdvance(m_title);
    if (titleWidth > itemWidth)
        size.rwidth() += titleWidth - itemWidth;
    return size;
}

QSize PopUpButton::sizeHint() const {
    return withTitle(QComboBox::sizeHint());
}

QSize PopUpButton::minimumSizeHint() const {
    return withTitle(QComboBox::minimumSizeHint());
}

void PopUpButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    if (!m_title.isEmpty()) {
        // Just the style option changes, so currentText() and currentIndex() still report the
        // chosen item.
        option.currentText = m_title;
        option.currentIcon = QIcon();
    }
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

} // namespace nl::browser
