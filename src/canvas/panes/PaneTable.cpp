/*
 * Keeps a pane's cells in a flat table model for Qt views, paints some columns as icon buttons,
 * and supplies the icons. The owner fills the model through setRows and may then replace single
 * cells or pictures; the views read them back through data and flags. Nothing typed or clicked
 * changes a cell here: setData emits edited and the delegate's event filter emits clicked, and the
 * owner answers by updating the model. Whether a cell is enabled comes from flags, which editing,
 * painting and clicking all consult.
 */
#include "canvas/panes/PaneTable.h"

#include <algorithm>

#include <QApplication>
#include <QHash>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>

namespace nl::canvas {

PaneTableModel::PaneTableModel(int columns, QObject* parent)
    : QAbstractTableModel(parent), m_columns(columns) {}

void PaneTableModel::setRows(std::vector<std::vector<PaneCell>> rows) {
    // Views drop their indexes across the reset, and so does the delegate's m_pressed: a button
    // release that arrives after a reload no longer matches its press and gives no click.
    beginResetModel();
    m_rows = std::move(rows);
    // Forces each row to exactly m_columns cells, so any column below m_columns is valid in
    // cell(). With 4 columns, a row of 2 gains 2 default cells and a row of 5 loses its last.
    for (auto& row : m_rows)
        row.resize(std::size_t(m_columns));
    endResetModel();
}

// Throws std::out_of_range for a bad position, negative ones included, since they turn into huge
// unsigned values. data and flags check their index before calling it.
const PaneCell& PaneTableModel::cell(int row, int column) const {
    return m_rows.at(std::size_t(row)).at(std::size_t(column));
}

// A position outside the table is ignored, so a picture meant for a row that a reload has removed
// does no harm to the rows left.
void PaneTableModel::setPicture(int row, int column, const QImage& picture) {
    if (row < 0 || row >= rowCount() || column < 0 || column >= m_columns)
        return;
    m_rows[std::size_t(row)][std::size_t(column)].picture = picture;
    const QModelIndex at = index(row, column);
    emit dataChanged(at, at, {Qt::DecorationRole});
}

void PaneTableModel::setCell(int row, int column, PaneCell cell) {
    if (row < 0 || row >= rowCount() || column < 0 || column >= m_columns)
        return;
    m_rows[std::size_t(row)][std::size_t(column)] = std::move(cell);
    const QModelIndex at = index(row, column);
    // Without a role list the signal means that every role may have changed, which fits a cell
    // replaced as a whole.
    emit dataChanged(at, at);
}

// Changes no data. It makes the views read the row again, which puts the stored text back after
// typed text that the owner did not accept.
void PaneTableModel::refreshRow(int row) {
    if (row >= 0 && row < rowCount())
        emit dataChanged(index(row, 0), index(row, m_columns - 1));
}

// A table has no child rows, so a valid parent must report 0; otherwise a view could take each
// cell for a branch.
int PaneTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

int PaneTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : m_columns;
}

QVariant PaneTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= m_columns)
        return {};
    const PaneCell& c = cell(index.row(), index.column());
    switch (role) {
    case Qt::DisplayRole:
        // An empty text falls back to the placeholder for display only. EditRole returns the real
        // text, so an editor opens empty instead of holding the placeholder as if it had been
        // typed.
        if (c.text.isEmpty())
            return c.placeholder.isEmpty() ? QVariant() : QVariant(c.placeholder);
        return c.text;
    case Qt::EditRole:
        return c.text;
    case Qt::ForegroundRole:
        if (c.text.isEmpty() && !c.placeholder.isEmpty())
            return QApplication::palette().brush(QPalette::PlaceholderText);
        return {};
    case Qt::DecorationRole:
        // The icon wins when a cell has both, so a picture set on such a cell stays unseen.
        if (!c.icon.isNull())
            return c.icon;
        return c.picture.isNull() ? QVariant() : QVariant(c.picture);
    case Qt::ToolTipRole:
    case Qt::AccessibleDescriptionRole:
        return c.description.isEmpty() ? QVariant() : QVariant(c.description);
    case TagRole:
        return c.tag;
    case PlaceholderRole:
        return c.placeholder;
    default:
        return {};
    }
}

Qt::ItemFlags PaneTableModel::flags(const QModelIndex& index) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= m_columns)
        return Qt::NoItemFlags;
    const PaneCell& c = cell(index.row(), index.column());
    // A disabled cell keeps only the selectable flag, even when it is marked editable. That one
    // missing flag makes setData refuse it and stops the delegate from reporting a click.
    if (!c.enabled)
        return Qt::ItemIsSelectable;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (c.editable)
        flags |= Qt::ItemIsEditable;
    return flags;
}

// Returns true although the cell is unchanged: the text has been handed on through edited, and the
// owner decides what becomes of it. A bad index is refused too, because flags gives it no flags.
bool PaneTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::EditRole || !(flags(index) & Qt::ItemIsEditable))
        return false;
    emit edited(index.row(), index.column(), value.toString());
    return true;
}

// ---- Toggle buttons ----

namespace {

// Centres a square 6 pixels smaller than the cell's shorter side, but at least 8. QRect::center
// rounds down for even sizes, hence the + 1: a 24 by 22 cell at (0, 0) has its centre at (11, 10),
// so side 16 gives x 4 and y 3, with equal margins of 4 and 3.
QRect buttonRect(const QRect& cell) {
    const int side = std::max(8, std::min(cell.height(), cell.width()) - 6);
    return QRect(cell.center().x() - side / 2 + 1, cell.center().y() - side / 2 + 1, side, side);
}

} // namespace

void ToggleButtonDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    // The row's background (selection) as usual, then the icon alone.
    QStyleOptionViewItem background = option;
    // This copies the cell's text and icon into the option, so they can only be cleared after it;
    // otherwise the style would draw them beneath the button.
    initStyleOption(&background, index);
    background.icon = QIcon();
    background.text.clear();
    background.features &= ~QStyleOptionViewItem::HasDecoration;
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);
    const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
    const bool enabled = index.flags() & Qt::ItemIsEnabled;
    const QRect rect = buttonRect(option.rect);
    icon.paint(painter, rect, Qt::AlignCenter, enabled ? QIcon::Normal : QIcon::Disabled);
}

QSize ToggleButtonDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return {24, 22};
}

void ToggleButtonDelegate::attach(QAbstractItemView* view, std::initializer_list<int> columns) {
    m_view = view;
    m_viewport = view->viewport();
    for (int column : columns)
        view->setItemDelegateForColumn(column, this);
    // Item views receive their mouse events on the viewport, not on the view itself. Attaching to
    // a second view replaces m_view and m_viewport, and the first view's clicks are then ignored.
    view->viewport()->installEventFilter(this);
}

bool ToggleButtonDelegate::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick &&
        type != QEvent::MouseButtonRelease)
        return false;
    if (!m_view || watched != m_viewport)
        return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const QModelIndex index = m_view->indexAt(mouse->position().toPoint());
    if (!index.isValid() || m_view->itemDelegateForColumn(index.column()) != this)
        return false;
    // A quick second click arrives as a double click instead of a press. Treating both alike makes
    // press, release, double click, release count as two clicks. Another button clears the pending
    // press.
    if (type != QEvent::MouseButtonRelease) {
        m_pressed =
            mouse->button() == Qt::LeftButton ? QPersistentModelIndex(index) : QPersistentModelIndex();
        // Consuming the event keeps the view from selecting the row or opening an editor.
        return true;
    }
    const bool click = mouse->button() == Qt::LeftButton && QModelIndex(m_pressed) == index &&
                       (index.flags() & Qt::ItemIsEnabled);
    // Cleared before the signal, so a slot that reloads the model finds no press pending.
    m_pressed = QPersistentModelIndex();
    if (click)
        emit clicked(index);
    return true;
}

// ---- Icons ----

namespace {

QString themeName(const QString& name) {
    static const QHash<QString, QString> names{
        {QStringLiteral("eye"), QStringLiteral("view-visible")},
        {QStringLiteral("eye.slash"), QStringLiteral("view-hidden")},
        {QStringLiteral("lock.fill"), QStringLiteral("object-locked")},
        {QStringLiteral("lock.open.fill"), QStringLiteral("object-unlocked")}};
    // A name missing from the table gives an empty string.
    return names.value(name);
}

QIcon drawnIcon(const QString& name) {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink = QApplication::palette().color(QPalette::WindowText);
    p.setPen(QPen(ink, 2.5));
    if (name.startsWith(QLatin1String("eye"))) {
        QPainterPath lid;
        lid.moveTo(3, 16);
        lid.quadTo(16, 3, 29, 16);
        lid.quadTo(16, 29, 3, 16);
        p.drawPath(lid);
        // Set only after the lid is drawn, so the lid stays an outline and the pupil is filled.
        p.setBrush(ink);
        p.drawEllipse(QPointF(16, 16), 4.5, 4.5);
        if (name == QLatin1String("eye.slash"))
            p.drawLine(QPointF(5, 27), QPointF(27, 5));
    } else {
        p.setBrush(ink);
        p.drawRoundedRect(QRectF(7, 15, 18, 13), 2, 2);
        p.setBrush(Qt::NoBrush);
        QPainterPath shackle;
        shackle.moveTo(11, 15);
        shackle.lineTo(11, 10);
        // The arc starts at the left end (11, 10), where the line stopped, and runs over the top
        // to (21, 10). Only the closed lock gets the last line down to the body at y 15; the open
        // one ends 5 units above it.
        shackle.arcTo(QRectF(11, 4, 10, 12), 180, -180);
        if (name == QLatin1String("lock.fill"))
            shackle.lineTo(21, 15);
        p.drawPath(shackle);
    }
    p.end();
    return QIcon(pixmap);
}

} // namespace

QIcon paneIcon(const QString& name) {
    // Each name is resolved once and then served from here. The hash has no lock, which is why
    // calls must stay on the main thread.
    static QHash<QString, QIcon> icons;
    auto it = icons.find(name);
    if (it == icons.end()) {
        QIcon icon = QIcon::fromTheme(themeName(name));
        it = icons.insert(name, icon.isNull() ? drawnIcon(name) : icon);
    }
    return *it;
}

// Qt's isVisible already takes the ancestors into account. A widget merely covered by another
// window still counts as shown.
bool isOnScreen(const QWidget* widget) {
    return widget && widget->isVisible();
}

} // namespace nl::canvas
