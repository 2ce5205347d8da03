#include "inspectors/InspectorHeader.h"

#include "widgets/Badges.h"

#include <QApplication>
#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <QStyle>

namespace nl::inspectors::header {

namespace {

constexpr int headerSymbolSize = 16;

QPixmap badgePixmap(const BadgeImage& badge, int size) {
    return QPixmap::fromImage(
        badge.image(QSize(size, size), QApplication::palette().color(QPalette::WindowText)));
}

} // namespace

void showSymbol(QLabel* label, const QPixmap& symbol, const QString& description) {
    if (symbol.isNull())
        label->setText(description);
    else
        label->setPixmap(symbol);
    label->setAccessibleDescription(description);
    label->setToolTip(description);
}

void showState(QLabel* label, int state) {
    switch (state) {
    case 4:
        showSymbol(label, badgePixmap(badges::favoriteBadgeImage(), headerSymbolSize),
                   QObject::tr("Favorite"));
        break;
    case 8:
        // No archive symbol of our own: the word.
        showSymbol(label, QPixmap(), QObject::tr("Archive"));
        break;
    case 16:
        showSymbol(label, label->style()->standardIcon(QStyle::SP_TrashIcon).pixmap(headerSymbolSize),
                   QObject::tr("Trash"));
        break;
    default:
        label->hide();
        return;
    }
    label->show();
}

void setUpLockButton(QToolButton* button, const QString& toolTip) {
    button->setCheckable(true);
    button->setIcon(QIcon(badgePixmap(badges::lockBadgeImage(), headerSymbolSize)));
    button->setToolTip(toolTip);
    button->setAccessibleName(QObject::tr("Lock"));
}

} // namespace nl::inspectors::header
