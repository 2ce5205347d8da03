#pragma once

// An item delegate that keeps the size hints it measured, by everything that decides them (the
// text, the font and its metrics, the picture's size, the cell's features, alignment and
// direction, the style):
// laying out a rebuilt tree then measures each distinct cell once instead of shaping every
// row's text again. Wrapped text, whose size depends on the cell's width, is measured every
// time. Main thread only.

#include <QApplication>
#include <QFont>
#include <QHash>
#include <QSize>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QWidget>

namespace nl::navigators {

struct CellSizeKey {
    QString text;
    QFont font;
    const QStyle* style = nullptr;
    int features = 0;
    QSize decorationSize;
    int decorationPosition = 0;
    int displayAlignment = 0;
    int direction = 0;
    int checkState = 0;
    int lineHeight = 0; // the metrics the text is measured with (they follow the screen's DPI)

    bool operator==(const CellSizeKey&) const = default;
};

inline size_t qHash(const CellSizeKey& key, size_t seed = 0) noexcept {
    return qHashMulti(seed, key.text, key.font, key.style, key.features, key.decorationSize.width(),
                      key.decorationSize.height(), key.decorationPosition, key.displayAlignment,
                      key.direction, key.checkState, key.lineHeight);
}

template <typename Delegate>
class SizeKeepingDelegate : public Delegate {
public:
    using Delegate::Delegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // As the styled delegate measures, with the answer kept.
        if (const QVariant size = index.data(Qt::SizeHintRole); size.isValid())
            return size.toSize();
        QStyleOptionViewItem cell = option;
        this->initStyleOption(&cell, index);
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        if (cell.features & QStyleOptionViewItem::WrapText)
            return style->sizeFromContents(QStyle::CT_ItemViewItem, &cell, QSize(), widget);
        CellSizeKey key{cell.text,
                        cell.font,
                        style,
                        int(cell.features),
                        cell.decorationSize,
                        int(cell.decorationPosition),
                        int(cell.displayAlignment),
                        int(cell.direction),
                        int(cell.checkState),
                        cell.fontMetrics.height()};
        if (const auto found = m_sizes.constFind(key); found != m_sizes.constEnd())
            return *found;
        const QSize size = style->sizeFromContents(QStyle::CT_ItemViewItem, &cell, QSize(), widget);
        if (m_sizes.size() >= 4096) // names come and go: a bound keeps old ones from piling up
            m_sizes.clear();
        m_sizes.insert(std::move(key), size);
        return size;
    }

private:
    mutable QHash<CellSizeKey, QSize> m_sizes;
};

} // namespace nl::navigators
