#include "inspectors/InspectorHeader.h"

#include "widgets/Badges.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QPainter>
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

// The archive box: a lid over a box with a handle slot, in the text colour.
QPixmap archiveBoxPixmap(int size) {
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ink = QApplication::palette().color(QPalette::WindowText);
    const qreal s = size;
    QPen pen(ink, std::max(1.0, s / 14));
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(s * 0.08, s * 0.16, s * 0.84, s * 0.22), s * 0.04, s * 0.04);
    painter.drawRoundedRect(QRectF(s * 0.16, s * 0.38, s * 0.68, s * 0.48), s * 0.04, s * 0.04);
    painter.drawLine(QPointF(s * 0.38, s * 0.54), QPointF(s * 0.62, s * 0.54));
    return pixmap;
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
        showSymbol(label, archiveBoxPixmap(headerSymbolSize), QObject::tr("Archive"));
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
