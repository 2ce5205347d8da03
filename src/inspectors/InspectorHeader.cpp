#include "inspectors/InspectorHeader.h"

#include "widgets/Badges.h"

#include <QApplication>
#include <QHBoxLayout>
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

Row makeRow(QVBoxLayout* column, const QString& objectName, const QString& pictureName, int pictureSize,
            const QString& nameField, const QString& lockToolTip) {
    auto* header = new QWidget;
    header->setObjectName(objectName);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(6, 6, 6, 6);
    Row made;
    made.picture = new QLabel(header);
    made.picture->setObjectName(pictureName);
    made.picture->setFixedSize(pictureSize, pictureSize);
    made.picture->setAlignment(Qt::AlignCenter);
    row->addWidget(made.picture);
    made.name = new QLineEdit(header);
    made.name->setObjectName(nameField);
    row->addWidget(made.name, 1);
    made.state = new QLabel(header);
    made.state->setObjectName(QStringLiteral("state"));
    row->addWidget(made.state);
    made.lock = new QToolButton(header);
    made.lock->setObjectName(QStringLiteral("lock"));
    setUpLockButton(made.lock, lockToolTip);
    row->addWidget(made.lock);
    column->addWidget(header);
    return made;
}

void setUpLockButton(QToolButton* button, const QString& toolTip) {
    button->setCheckable(true);
    button->setIcon(QIcon(badgePixmap(badges::lockBadgeImage(), headerSymbolSize)));
    button->setToolTip(toolTip);
    button->setAccessibleName(QObject::tr("Lock"));
}

} // namespace nl::inspectors::header
