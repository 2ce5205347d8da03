/*
 * Shows the browser's version list as a flat table with one row per version, and passes the user's
 * clicks, drags and selections back to the browser. Data comes in through a table model that
 * forwards the changes of the browser's list, and a delegate paints the label and badge cells,
 * which have no text. The browser owns the selection, the sort and the column settings: the
 * controller mirrors them into the view and header, and flags raised during its own changes keep
 * the resulting signals from going back as requests. Work that depends on the visible rows is
 * gathered by a zero-length timer, and a hidden list catches up when it is shown again.
 */
#include "browser/OutlineBrowserController.h"

#include "browser/BrowserController.h"
#include "browser/ColumnTable.h"
#include "browser/VersionDragModel.h"
#include "browser/VersionListModel.h"
#include "document/LibraryDocument.h"
#include "foundation/formatters/AngleFormatter.h"
#include "foundation/formatters/DeclinationFormatter.h"
#include "foundation/formatters/RightAscensionFormatter.h"
#include "foundation/formatters/TemperatureFormatter.h"
#include "model/MOVersion.h"
#include "widgets/Badges.h"
#include "widgets/LabelIndicator.h"
#include "widgets/OutlineState.h"
#include "widgets/WindowController.h"

#include <algorithm>
#include <map>

#include <QAbstractTableModel>
#include <QApplication>
#include <QHeaderView>
#include <QItemSelection>
#include <QKeyEvent>
#include <QLayout>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTimer>

namespace nl::browser {

namespace {
// In logical pixels: the cell painter steps by this size, and the pixel ratio only enters when a
// badge's image is made.
constexpr int BadgeSize = 16;

// The widest text a column of fixed width usually shows, in the user's units and decimals; empty
// for the columns whose table width is enough. The table's widths suit a smaller system font than
// most desktops use, and these columns cannot be widened by hand.
QString widestUsualText(int type) {
    // The 8s stand for any digit. Values with a formatter go through it instead of being written
    // out, so that the sample grows with the user's settings, and those that can be negative are
    // given a minus sign so that it has room too.
    switch (type) {
    case 7: // the exposure date, in UTC
        return QStringLiteral("8888-88-88 88:88:88");
    case 27: // the import date, in the local zone with its abbreviation
        return QStringLiteral("8888-88-88 88:88:88 WEST");
    case 9:
        return QStringLiteral("8 x 8");
    case 10: // a large camera's frame
        return QStringLiteral("18888 x 18888");
    case 12:
        return QStringLiteral("88.8 x 88.8");
    case 13:
        return TemperatureFormatter().stringForObjectValue(-28.8);
    case 15:
        return RightAscensionFormatter().stringForObjectValue(238.88);
    case 16:
        return DeclinationFormatter().stringForObjectValue(-88.888);
    case 17:
    case 18:
    case 31:
        return AngleFormatter().stringForObjectValue(-288.88);
    default:
        return {};
    }
}
} // namespace

// The list's rows and columns over the browser's version list: one row per version, one column
// per column type of the controller. Drags and drops are the browser's, through its drag model.
class OutlineModel : public QAbstractTableModel {
public:
    // Every begin and end call is tied to the matching signal of the source, because rowCount()
    // reads the source directly: the count changes between the two signals, just where Qt expects
    // it to change between begin and end.
    OutlineModel(OutlineBrowserController* controller, BrowserController* browser, VersionListModel* source)
        : QAbstractTableModel(controller), m_controller(controller), m_source(source),
          m_drag(new VersionDragModel(browser, source, this)) {
        connect(source, &QAbstractItemModel::modelAboutToBeReset, this, [this] { beginResetModel(); });
        connect(source, &QAbstractItemModel::modelReset, this, [this] { endResetModel(); });
        // Rows the browser's refresh inserts, removes or moves keep the list's other rows, their
        // selection and the scroll position.
        connect(source, &QAbstractItemModel::rowsAboutToBeInserted, this,
                [this](const QModelIndex&, int first, int last) { beginInsertRows({}, first, last); });
        connect(source, &QAbstractItemModel::rowsInserted, this, [this] { endInsertRows(); });
        connect(source, &QAbstractItemModel::rowsAboutToBeRemoved, this,
                [this](const QModelIndex&, int first, int last) { beginRemoveRows({}, first, last); });
        connect(source, &QAbstractItemModel::rowsRemoved, this, [this] { endRemoveRows(); });
        connect(source, &QAbstractItemModel::layoutAboutToBeChanged, this, [this] {
            // Emitted before the persistent indexes are collected: selection models and views may
            // create such indexes in answer to this signal, and those have to be in the list as
            // well.
            emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
            m_movedFrom = persistentIndexList();
            // After the sort a row number means another version, so each index is remembered by
            // its version's UUID, read while the old order still holds.
            m_movedUuids.clear();
            for (const QModelIndex& index : m_movedFrom)
                m_movedUuids << m_source->data(m_source->index(index.row(), 0), outline::UuidRole).toString();
        });
        connect(source, &QAbstractItemModel::layoutChanged, this, [this] {
            // Each remembered index follows its version and keeps its column: if a version goes
            // from row 2 to row 0, index (2, 3) becomes (0, 3). A UUID that is no longer found
            // gives a negative row, for which index() returns an invalid index, so that the
            // persistent index is dropped.
            QModelIndexList to;
            for (qsizetype i = 0; i < m_movedFrom.size(); ++i)
                to << index(m_source->rowOfUuid(m_movedUuids[i]), m_movedFrom[i].column());
            // Must come before layoutChanged, whose receivers already read the moved indexes.
            changePersistentIndexList(m_movedFrom, to);
            m_movedFrom.clear();
            m_movedUuids.clear();
            emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
        });
        connect(source, &QAbstractItemModel::dataChanged, this,
                [this](const QModelIndex& topLeft, const QModelIndex& bottomRight) {
                    // The source's columns are not the list's, so a change there is passed on for
                    // the whole row. Without columns there would be no valid index to name.
                    if (columnCount() > 0)
                        emit dataChanged(index(topLeft.row(), 0),
                                         index(bottomRight.row(), columnCount() - 1));
                });
    }

    std::shared_ptr<MOVersion> version(int row) const { return m_source->version(row); }
    // Returns -1 for a column out of range, so callers can pass on a header section or an invalid
    // index's column without a check of their own.
    int columnType(int column) const {
        const auto& types = m_controller->columnTypes();
        return column >= 0 && column < int(types.size()) ? types[column] : -1;
    }
    // The columns changed (the controller's types): the header takes the new ones.
    void columnsChanged() {
        // A reset makes the view drop its selection and persistent indexes; updateTableColumns(),
        // which calls this, selects the rows again afterwards.
        beginResetModel();
        endResetModel();
    }

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : m_source->rowCount();
    }
    int columnCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : int(m_controller->columnTypes().size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid())
            return {};
        const int type = columnType(index.column());
        switch (role) {
        case Qt::DisplayRole: {
            const auto v = version(index.row());
            if (!v)
                return {};
            // The first column shows the date whatever its type's usual text would be; alignment
            // and the cell delegate treat column 0 specially in the same way.
            if (index.column() == 0)
                return CellFormatter::dateText(*v);
            return m_controller->cellFormatter().text(*v, type);
        }
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(index.column() == 0 ? Qt::AlignLeft | Qt::AlignVCenter
                                                           : CellFormatter::alignment(type));
        case outline::UuidRole:
            // The UUID can be asked of any column, since the source keeps it on its own column 0;
            // the view relies on this for the cell under a double click.
            return m_source->data(m_source->index(index.row(), 0), outline::UuidRole);
        default:
            return {};
        }
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
            return {};
        return columnName(columnType(section));
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        // The drag model decides what can be selected, dragged and dropped on, by its own index
        // for the same row. The editable flag is taken away because the table has no cell editing.
        return index.isValid() ? m_drag->flags(m_drag->index(index.row(), 0)) & ~Qt::ItemIsEditable
                               : Qt::ItemFlags();
    }
    QStringList mimeTypes() const override { return m_drag->mimeTypes(); }
    QMimeData* mimeData(const QModelIndexList& indexes) const override {
        // Qt passes one index for each selected cell, so a row comes once per column. Each is
        // turned into the drag model's index of that row, as the drag model knows nothing of the
        // list's columns.
        QModelIndexList rows;
        for (const QModelIndex& index : indexes)
            if (index.isValid())
                rows << m_drag->index(index.row(), 0);
        return m_drag->mimeData(rows);
    }
    Qt::DropActions supportedDragActions() const override { return m_drag->supportedDragActions(); }
    Qt::DropActions supportedDropActions() const override { return m_drag->supportedDropActions(); }
    // Drops land on a row; between rows or on the background they are refused.
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int, int,
                         const QModelIndex& parent) const override {
        // In Qt's convention row and column -1 with a valid parent mean a drop on the parent item
        // itself, which is the only kind passed on.
        return parent.isValid() &&
               m_drag->canDropMimeData(data, action, -1, -1, m_drag->index(parent.row(), 0));
    }
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int, int,
                      const QModelIndex& parent) override {
        return parent.isValid() && m_drag->dropMimeData(data, action, -1, -1, m_drag->index(parent.row(), 0));
    }

private:
    OutlineBrowserController* m_controller;
    VersionListModel* m_source;
    VersionDragModel* m_drag;
    // The persistent indexes of a layout change in progress and their versions' UUIDs.
    QModelIndexList m_movedFrom;
    // Runs parallel to m_movedFrom, entry for entry; both are empty outside a layout change.
    QStringList m_movedUuids;
};

// The flat tree view of the list: Space asks for Quick Look, the focused version's selected row
// is drawn darker, a click records the clicked row.
class OutlineView : public QTreeView {
public:
    explicit OutlineView(OutlineBrowserController* controller) : m_controller(controller) {}

protected:
    void keyPressEvent(QKeyEvent* event) override {
        // Cleared before the key is handled, so that a Quick Look started by Space acts on the
        // selection and not on a row from an earlier context menu.
        m_controller->setClickedRow(-1);
        // quickLookSelection() is false unless exactly one row is selected and the action was
        // taken; the space then goes on to the tree view as an ordinary key.
        if (event->text() == QStringLiteral(" ") && m_controller->quickLookSelection()) {
            event->accept();
            return;
        }
        QTreeView::keyPressEvent(event);
    }
    // Shown again (the browser's view type): the selection and the watched files catch up.
    void showEvent(QShowEvent* event) override {
        QTreeView::showEvent(event);
        setFocus(Qt::OtherFocusReason); // the list takes the keys (Space) once shown
        // While hidden the list ignores changes of the browser's selection, so what it shows may
        // be out of date by now.
        m_controller->reloadSelection();
        m_controller->scheduleWatch();
    }
    // On the empty background indexAt() gives an invalid index, whose row is -1, so a right click
    // there clears the clicked row as well.
    void mousePressEvent(QMouseEvent* event) override {
        // Only the row under a context menu is the clicked one: after any other click or key the
        // commands act on the selection, never on a row clicked earlier.
        m_controller->setClickedRow(
            event->button() == Qt::RightButton ? indexAt(event->position().toPoint()).row() : -1);
        QTreeView::mousePressEvent(event);
    }
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        QTreeView::mouseDoubleClickEvent(event);
        const QModelIndex index = indexAt(event->position().toPoint());
        if (index.isValid())
            emit m_controller->itemDoubleClicked(index.data(outline::UuidRole).toString());
    }
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                 const QModelIndex& index) const override {
        // Versions are compared by UUID. A focused version whose row is not selected is drawn as
        // usual, because the darker colour only replaces the selection colour.
        const auto browser = m_controller->browserController();
        const auto focused = browser ? browser->focusedVersion() : nullptr;
        if (!focused || !selectionModel()->isRowSelected(index.row(), index.parent()) ||
            index.data(outline::UuidRole).toString() != focused->uuid()) {
            QTreeView::drawRow(painter, option, index);
            return;
        }
        // The selection colour darkened by a fifth toward black, in both window states.
        QStyleOptionViewItem darker = option;
        for (const auto group : {QPalette::Active, QPalette::Inactive}) {
            // Each colour component is scaled and alpha kept: a highlight of (50, 100, 200)
            // becomes (40, 80, 160).
            const QColor c = option.palette.color(group, QPalette::Highlight);
            darker.palette.setColor(
                group, QPalette::Highlight,
                QColor::fromRgbF(c.redF() * 0.8f, c.greenF() * 0.8f, c.blueF() * 0.8f, c.alphaF()));
        }
        QTreeView::drawRow(painter, darker, index);
    }

private:
    OutlineBrowserController* m_controller;
};

namespace {

// Draws the badge and label cells; text cells as usual (elided in the middle).
class CellDelegate : public QStyledItemDelegate {
public:
    CellDelegate(OutlineBrowserController* controller, OutlineModel* model)
        : QStyledItemDelegate(controller), m_controller(controller), m_model(model) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const int type = m_model->columnType(index.column());
        if (index.column() == 0 || (type != BadgesColumn && type != 2)) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        // The style first paints the empty cell, so that background, selection and focus look like
        // those of the text cells; the label or badges then go on top.
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        opt.text.clear();
        const QWidget* widget = opt.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
        const auto version = m_model->version(index.row());
        if (!version)
            return;
        const QRect rect = opt.rect;
        if (type == 2) {
            const QImage label = colorlabels::imageForLabel(version->colorLabel(), true,
                                                            painter->device()->devicePixelRatioF(),
                                                            opt.state.testFlag(QStyle::State_Selected));
            if (!label.isNull()) {
                // The image may hold more pixels than the points it covers, so it is centred by
                // its logical size: 24 pixels at ratio 2 are 12 points wide and start 6 points
                // left of the centre.
                const QSizeF size = label.deviceIndependentSize();
                painter->drawImage(
                    QPointF(rect.center().x() - size.width() / 2, rect.center().y() - size.height() / 2),
                    label);
            }
            return;
        }
        const bool selected = opt.state.testFlag(QStyle::State_Selected);
        const QColor color = opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
        const qreal ratio = painter->device()->devicePixelRatioF();
        // Badges run from the left edge and stop at the first that would not fit whole. In a cell
        // with left 0 and width 50, right() is 49: badges go at 2 and 18, and a third at 34 would
        // end at 50 and is left out. Null entries take no room.
        int x = rect.left() + 2;
        const int y = rect.top() + (rect.height() - BadgeSize) / 2;
        for (const BadgeImage* badge : m_controller->badgesOf(version)) {
            if (!badge)
                continue;
            if (x + BadgeSize > rect.right())
                break;
            painter->drawImage(QRect(x, y, BadgeSize, BadgeSize), image(*badge, color, ratio));
            x += BadgeSize;
        }
    }

private:
    // Each badge drawn once per colour and pixel ratio.
    const QImage& image(const BadgeImage& badge, const QColor& color, qreal ratio) const {
        // A badge is known by its address, so the cache relies on the badge objects staying in
        // place. The ratio is kept as hundredths (1.25 becomes 125) to have an exact key; at that
        // ratio the image is 20 pixels wide for 16 points. Selected and unselected cells use
        // different text colours and so get entries of their own.
        const auto key = std::make_tuple(&badge, color.rgba(), int(ratio * 100));
        auto it = m_images.find(key);
        if (it == m_images.end()) {
            const int pixels = int(std::lround(BadgeSize * ratio));
            QImage drawn = badge.image(QSize(pixels, pixels), color);
            drawn.setDevicePixelRatio(ratio);
            it = m_images.emplace(key, std::move(drawn)).first;
        }
        // The reference stays valid when other badges are added later, since a std::map does not
        // move its entries.
        return it->second;
    }

    OutlineBrowserController* m_controller;
    OutlineModel* m_model;
    // Mutable because painting is const in Qt's delegate interface but fills this cache.
    mutable std::map<std::tuple<const BadgeImage*, QRgb, int>, QImage> m_images;
};

} // namespace

OutlineBrowserController::OutlineBrowserController(BrowserController* browser, QObject* parent)
    : ViewController(nullptr, parent), m_browser(browser), m_cells(std::make_unique<CellFormatter>()) {
    setObjectName(QStringLiteral("outlineBrowserController"));
    m_watchTimer = new QTimer(this);
    m_watchTimer->setSingleShot(true);
    // A zero interval fires once the event loop has dealt with the events already waiting, so a
    // burst of scrolling and reloading ends in a single look at the visible rows.
    m_watchTimer->setInterval(0);
    m_view = new OutlineView(this);
    m_view->setObjectName(QStringLiteral("outlineView"));
    setView(m_view);
    // Set before the model is made, so that the model has its date column from the start; the call
    // of updateTableColumns() at the end brings in the browser's other columns.
    m_columnTypes = {ExposureDateColumn};
    m_model = new OutlineModel(this, browser, browser->versionModel());
    // Before the view and its selection model follow the model: the selection that removed rows
    // take with them is no request of the user's (the browser asks for what it still shows).
    connect(m_model, &QAbstractItemModel::rowsAboutToBeRemoved, this, [this] { m_rowsLeaving = true; });
    // The selection model drops the leaving rows while rowsAboutToBeRemoved is being delivered;
    // the flag covers that moment and is down again once the rows are gone.
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, [this] { m_rowsLeaving = false; });
    m_view->setModel(m_model);
    m_view->setItemDelegate(new CellDelegate(this, m_model));
    m_view->setUniformRowHeights(true);
    m_view->setRootIsDecorated(false);
    m_view->setItemsExpandable(false);
    m_view->setIndentation(0);
    m_view->setAllColumnsShowFocus(true);
    m_view->setAlternatingRowColors(true);
    m_view->setTextElideMode(Qt::ElideMiddle);
    m_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->setDragEnabled(true);
    m_view->setAcceptDrops(true);
    m_view->setDropIndicatorShown(true);
    // In overwrite mode the view aims a drop at the row under the pointer and not at the gaps
    // between rows, which matches the model's refusal of drops between rows.
    m_view->setDragDropOverwriteMode(true);
    m_view->setDragDropMode(QAbstractItemView::DragDrop);
    m_view->setDefaultDropAction(Qt::MoveAction);
    m_view->setSortingEnabled(false); // the browser sorts; the header only asks it to

    QHeaderView* header = m_view->header();
    header->setObjectName(QStringLiteral("outlineHeader"));
    header->setSectionsMovable(true);
    // Qt itself holds the first column here; drags that touch the other fixed places are undone in
    // didDragTableColumn().
    header->setFirstSectionMovable(false);
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    header->setStretchLastSection(false);
    header->setMinimumSectionSize(16);

    connect(header, &QHeaderView::sectionClicked, this, &OutlineBrowserController::didClickTableColumn);
    connect(header, &QHeaderView::sectionMoved, this, &OutlineBrowserController::didDragTableColumn);
    connect(header, &QHeaderView::sectionResized, this,
            [this](int column, int, int width) { columnDidResize(column, width); });
    // The header flips its indicator on a click by itself; the browser's sort decides.
    connect(header, &QHeaderView::sortIndicatorChanged, this, [this] { applySortIndicator(); });
    connect(m_watchTimer, &QTimer::timeout, this, &OutlineBrowserController::watchVisibleVersions);
    connect(m_view->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &OutlineBrowserController::scheduleWatch);
    // Has to follow setModel(), which gives the view a new selection model; a connection made
    // earlier would listen to the old one.
    connect(m_view->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &OutlineBrowserController::outlineViewSelectionDidChange);
    connect(browser, &BrowserController::reloaded, this, &OutlineBrowserController::reloadData);
    connect(browser, &BrowserController::reordered, this, &OutlineBrowserController::reorderData);
    connect(browser, &BrowserController::selectionChanged, this,
            qOverload<>(&OutlineBrowserController::reloadSelection));
    connect(browser, &BrowserController::focusedVersionChanged, this,
            &OutlineBrowserController::focusVersion);
    connect(browser, &BrowserController::stateChanged, this, &OutlineBrowserController::updateTableColumns);
    connect(browser, &BrowserController::badgesChanged, this, &OutlineBrowserController::badgesChanged);
    connect(browser, &BrowserController::versionBadgesChanged, this, &OutlineBrowserController::redrawBadges);
    updateTableColumns();
}

OutlineBrowserController::~OutlineBrowserController() = default;

QTreeView* OutlineBrowserController::outlineView() const {
    return m_view;
}

QAbstractItemModel* OutlineBrowserController::model() const {
    return m_model;
}

// The clicked version is kept as a row number, which holds only while the rows keep their places;
// reloadData() and reorderData() therefore set it back to -1. With no clicked row the result is
// null.
std::shared_ptr<MOVersion> OutlineBrowserController::clickedVersion() const {
    return m_clickedRow >= 0 ? m_model->version(m_clickedRow) : nullptr;
}

void OutlineBrowserController::setClickedRow(int row) {
    m_clickedRow = row;
    // The browser is told on every change, with null for no clicked row, so that its commands fall
    // back to the selection.
    if (m_browser)
        m_browser->setClickedVersion(clickedVersion());
}

bool OutlineBrowserController::isShown() const {
    // Looks at the hidden state of the view and its parents below the window. The window's own
    // state is left out, so a window that is off the screen does not by itself make the list count
    // as hidden. A view without a parent is itself a window and counts as shown.
    for (const QWidget* w = m_view; w && !w->isWindow(); w = w->parentWidget())
        if (w->isHidden())
            return false;
    return m_view != nullptr;
}

int OutlineBrowserController::columnOfType(int type) const {
    const auto it = std::ranges::find(m_columnTypes, type);
    return it == m_columnTypes.end() ? -1 : int(it - m_columnTypes.begin());
}

// ---- Reloading ----

void OutlineBrowserController::reloadData() {
    // The formatters read the user's units once per reload; the rows come from the browser's
    // list, already reset.
    m_cells = std::make_unique<CellFormatter>();
    setClickedRow(-1); // the rows may have changed
    // Replies to badge requests made before this point carry the old number and are dropped on
    // arrival.
    ++m_badgeGeneration;
    m_badges.clear();
    m_badgesAsked.clear();
    // The columns come before the selection, because reloadSelection() selects from the first
    // column to the last one of the current set.
    updateTableColumns();
    reloadSelection();
    m_view->viewport()->update();
    scheduleWatch();
}

void OutlineBrowserController::reorderData() {
    // The same versions and columns: the cells' texts and the badges asked for still hold.
    setClickedRow(-1);
    applySortIndicator();
    reloadSelection();
    m_view->viewport()->update();
    // The order decides which versions are in sight, so the files to watch may be others now.
    scheduleWatch();
}

void OutlineBrowserController::reloadDataForVersions(const Versions& versions) {
    if (!m_browser)
        return;
    const auto* source = m_browser->versionModel();
    for (const auto& version : versions) {
        if (!version)
            continue;
        // Both entries have to go. With the UUID left in m_badgesAsked, badgesOf() would not ask
        // again and the row would stay with its quick badges.
        m_badges.remove(version->uuid());
        m_badgesAsked.remove(version->uuid());
        if (const int row = source->rowOfUuid(version->uuid()); row >= 0)
            emit m_model->dataChanged(m_model->index(row, 0),
                                      m_model->index(row, m_model->columnCount() - 1));
    }
}

void OutlineBrowserController::updateTableColumns() {
    if (!m_browser)
        return;
    // The date goes first whatever the stored order says, and is skipped where the browser lists
    // it too: date between types 9 and 12 gives date, 9, 12.
    std::vector<int> types{ExposureDateColumn};
    for (const QString& identifier : m_browser->columnIdentifiers())
        if (const int type = columnType(identifier); type != ExposureDateColumn)
            types.push_back(type);
    const ColumnStates states = m_browser->columnStates();
    // Moving and resizing sections below sends the same signals as the user's dragging. While this
    // is set their handlers return at once, so that nothing is written back to the stored columns.
    m_updatingColumns = true;
    const bool reset = types != m_columnTypes;
    if (reset) {
        m_columnTypes = std::move(types);
        m_model->columnsChanged();
    }
    // Columns are put in place from left to right, and a later move starts and ends to the right
    // of those already placed. From the visual order 0, 2, 1, column 1 moves from place 2 to place
    // 1, and column 2 then stands right by itself.
    QHeaderView* header = m_view->header();
    // Visual order is model order after a rebuild; a user's move was already stored.
    for (int column = 0; column < int(m_columnTypes.size()); ++column)
        if (const int visual = header->visualIndex(column); visual != column)
            header->moveSection(visual, column);
    for (int column = 0; column < int(m_columnTypes.size()); ++column) {
        const int type = m_columnTypes[column];
        const ColumnRow* row = columnRow(type);
        // Never narrower than its title (and the sort mark) in the font this desktop uses.
        const QString title = m_model->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
        const QStyle* style = header->style();
        const int titleWidth = m_titleWidths.of(*header, title) +
                               2 * style->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header) +
                               style->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, header);
        // A column of fixed width also fits its usual content in the list's font.
        const QString widest = row && !row->resizable ? widestUsualText(type) : QString();
        // The delegate keeps the focus frame's margin plus one pixel free on each side of a text,
        // and the same is added here. Without it the widest text would fit the section but still
        // be elided.
        const int contentWidth =
            widest.isEmpty()
                ? 0
                : m_contentWidths.of(*m_view, widest) +
                      2 * (style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, m_view) + 1);
        // The widest of the three needs wins: with 80 for the title, 106 for the content and 90
        // stored, the column gets 106. The stored width itself is left as it is.
        header->resizeSection(
            column, std::max({titleWidth, contentWidth, int(std::lround(states.columnWidth(type)))}));
        header->setSectionResizeMode(column,
                                     row && row->resizable ? QHeaderView::Interactive : QHeaderView::Fixed);
        // Hidden and not left out of the model, so that the column keeps its place in the order
        // for the time the browser has a stack again.
        m_view->setColumnHidden(column, type == WeightColumn && !m_browser->stack());
    }
    m_updatingColumns = false;
    applySortIndicator();
    if (reset)
        reloadSelection(); // a new set of columns starts without selection
}

int OutlineBrowserController::TextWidths::of(const QWidget& widget, const QString& text) {
    // The cache holds for one font and resolution. Header and list each have a cache of their own,
    // as one shared by two widgets with different fonts would be emptied at every change between
    // them.
    if (const QFont font = widget.font(); font != m_font || widget.logicalDpiX() != m_dpi) {
        m_font = font;
        m_dpi = widget.logicalDpiX();
        m_widths.clear();
    }
    auto it = m_widths.constFind(text);
    if (it == m_widths.constEnd())
        it = m_widths.insert(text, widget.fontMetrics().horizontalAdvance(text));
    return *it;
}

void OutlineBrowserController::applySortIndicator() {
    if (!m_browser)
        return;
    QHeaderView* header = m_view->header();
    // When the browser sorts by something that has no column here this is -1, and the header then
    // shows no sort mark.
    const int column = columnOfType(m_browser->sortColumnType());
    const Qt::SortOrder order = m_browser->sortDirection() ? Qt::AscendingOrder : Qt::DescendingOrder;
    if (header->sortIndicatorSection() == column && header->sortIndicatorOrder() == order)
        return;
    // setSortIndicator() emits sortIndicatorChanged, which is connected to this very method;
    // blocking the header's signals keeps it from calling itself.
    const QSignalBlocker blocker(header);
    header->setSortIndicator(column, order);
    header->viewport()->update();
}

// ---- Selection and focus ----

void OutlineBrowserController::reloadSelection() {
    reloadSelection(isShown());
}

void OutlineBrowserController::reloadSelection(bool shown) {
    if (!shown || !m_browser)
        return;
    // Selected versions that are not in the list have no row and are passed over.
    const auto* source = m_browser->versionModel();
    std::vector<int> rows;
    for (const auto& version : m_browser->selectedVersions())
        if (version)
            if (const int row = source->rowOfUuid(version->uuid()); row >= 0)
                rows.push_back(row);
    std::sort(rows.begin(), rows.end());
    std::vector<int> current;
    for (const QModelIndex& index : m_view->selectionModel()->selectedRows())
        current.push_back(index.row());
    // Neither list comes in a sure order, so both are sorted before they are compared. When they
    // are equal the selection model is left alone, and with it the anchor of the user's next Shift
    // click.
    std::sort(current.begin(), current.end());
    if (rows == current)
        return;
    // Contiguous runs as ranges; no scrolling.
    QItemSelection selection;
    const int last = std::max(0, m_model->columnCount() - 1);
    // Rows 1, 2, 3 and 7 become two ranges, 1 to 3 and 7 alone, so a large selection does not need
    // a range for each row.
    for (std::size_t i = 0; i < rows.size();) {
        std::size_t j = i;
        while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1)
            ++j;
        selection.select(m_model->index(rows[i], 0), m_model->index(rows[j], last));
        i = j + 1;
    }
    // select() reports the change before it returns. The flag keeps
    // outlineViewSelectionDidChange() from asking the browser for the selection it has just
    // announced.
    m_mirroring = true;
    m_view->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    m_mirroring = false;
}

void OutlineBrowserController::focusVersion(const std::shared_ptr<MOVersion>&) {
    if (!isShown())
        return;
    // The darker row depends on the focused version, which can change while the selected rows stay
    // the same; reloadSelection() alone would then repaint nothing.
    m_view->viewport()->update();
    reloadSelection();
}

void OutlineBrowserController::outlineViewSelectionDidChange() {
    // A hidden list keeps the selection it last showed: never a request.
    if (m_mirroring || m_rowsLeaving || !m_browser || !isShown())
        return;
    VersionSet versions;
    for (const QModelIndex& index : m_view->selectionModel()->selectedRows())
        if (auto version = m_model->version(index.row()))
            versions.insert(std::move(version));
    // Nothing is asked for when the rows already match the browser's selection. Otherwise the
    // browser gets a request, and its selectionChanged signal leads back to reloadSelection().
    if (versions == m_browser->selectedVersions())
        return;
    m_browser->askToSelect(versions, this);
}

bool OutlineBrowserController::quickLookSelection() {
    if (m_view->selectionModel()->selectedRows().size() != 1)
        return false;
    WindowController* window = windowController();
    return window && window->sendAction("quickLook", QVariant::fromValue<QObject*>(this));
}

// ---- Header ----

void OutlineBrowserController::didClickTableColumn(int column) {
    if (!m_browser)
        return;
    const int type = m_model->columnType(column);
    if (type < 0)
        return;
    // The current sort column is tested first, so a second click on it turns the direction round;
    // another column takes over the sort only if its table row is marked sortable.
    if (type == m_browser->sortColumnType()) {
        m_browser->setSortDirection(!m_browser->sortDirection());
        m_browser->resortData();
    } else if (const ColumnRow* row = columnRow(type); row && row->sortable) {
        m_browser->sortBrowserByColumnIdentifier(columnIdentifier(type));
    }
    applySortIndicator();
}

bool OutlineBrowserController::shouldReorderColumn(int fromVisual, int toVisual) const {
    // Both ends are tested: a fixed column may not leave its place, and no other column may be
    // dropped among the fixed ones.
    return fromVisual >= FixedColumns && toVisual >= FixedColumns;
}

void OutlineBrowserController::didDragTableColumn(int column, int fromVisual, int toVisual) {
    if (m_updatingColumns || !m_browser)
        return;
    QHeaderView* header = m_view->header();
    if (!shouldReorderColumn(fromVisual, toVisual)) {
        // Put it back, then nothing is stored.
        const QSignalBlocker blocker(header);
        // The signal comes after the header has moved the section, so the move is undone by the
        // opposite one. The blocked signals keep that second move from arriving here as a new
        // drag.
        header->moveSection(toVisual, fromVisual);
        return;
    }
    // The new left neighbour (a hidden weight column counts: it keeps its place).
    const int neighbourType = m_model->columnType(header->logicalIndex(toVisual - 1));
    ColumnStates states = m_browser->columnStates();
    const auto p = states.columnPosition(m_model->columnType(column));
    const auto q = states.columnPosition(neighbourType);
    // The column is to end up just right of its neighbour. In the order A, B, C, D, dragging D
    // behind A gives index 1 (neighbour 0 plus 1); dragging B behind D gives 3, because D slides
    // down to 2 when B leaves its place.
    if (p && q && *p != *q)
        states.moveColumnAtIndex(*p, *p > *q ? *q + 1 : *q);
    // The header shows the stored order again (unchanged when nothing could be stored).
    updateTableColumns();
}

void OutlineBrowserController::columnDidResize(int column, int width) {
    if (m_updatingColumns || !m_browser)
        return;
    const int type = m_model->columnType(column);
    const ColumnRow* row = columnRow(type);
    if (!row || !row->resizable)
        return;
    // For a column allowed 40 to 200, a drag to 250 is stored as 200 and the section is set back
    // to 200 too. The flag around that correction keeps it from coming in here again.
    const int kept = std::clamp(width, row->minSize, row->maxSize);
    if (kept != width) {
        m_updatingColumns = true;
        m_view->header()->resizeSection(column, kept);
        m_updatingColumns = false;
    }
    m_browser->columnStates().setColumnWidth(type, kept);
}

// ---- Badges and watching ----

BadgeList OutlineBrowserController::badgesOf(const std::shared_ptr<MOVersion>& version) {
    if (!version || !m_browser)
        return {};
    // Called while cells are painted, so it answers at once: with the complete list if one has
    // arrived, otherwise with the quick badges, while the fuller list is asked for in the
    // background.
    const QString uuid = version->uuid();
    if (const auto it = m_badges.constFind(uuid); it != m_badges.constEnd())
        return *it;
    BadgeList quick = m_browser->badges(version);
    if (version->isStackMasterVersion())
        quick.insert(quick.begin(), &badges::stackBadgeImage());
    if (!m_badgesAsked.contains(uuid)) {
        // Entered before the request is made, because the reply is accepted only while the UUID is
        // in this set, even if it should come before the call returns. It also keeps each further
        // repaint from asking again.
        m_badgesAsked.insert(uuid);
        m_browser->extendBadges(quick, version,
                                [self = QPointer<OutlineBrowserController>(this), uuid,
                                 generation = m_badgeGeneration, count = quick.size()](BadgeList extended) {
                                    // Asked before the version's badges were dropped: stale;
                                    // the row asks again when drawn.
                                    if (!self || self->m_badgeGeneration != generation ||
                                        !self->m_badgesAsked.contains(uuid))
                                        return;
                                    // Kept even when nothing was added, so that later paints find
                                    // the complete list. The cell is repainted only if the number
                                    // of badges differs from that of the quick list.
                                    self->m_badges.insert(uuid, extended);
                                    if (extended.size() == count || !self->m_browser)
                                        return;
                                    // The row is looked up when the reply arrives, since the
                                    // version may have moved or left the list since it was
                                    // painted.
                                    const int row = self->m_browser->versionModel()->rowOfUuid(uuid);
                                    const int column = self->columnOfType(BadgesColumn);
                                    if (row >= 0 && column >= 0)
                                        self->m_view->update(self->m_model->index(row, column));
                                });
    }
    return quick;
}

void OutlineBrowserController::redrawBadges(const QSet<QString>& uuids) {
    for (const QString& uuid : uuids) {
        m_badges.remove(uuid);
        m_badgesAsked.remove(uuid);
        // A hidden list skips only the repaint: the stored badges are dropped for every UUID
        // given, and are asked for anew when the rows are next drawn.
        if (!isShown() || !m_browser)
            continue;
        // The whole row: a weight column shows what changed too.
        if (const int row = m_browser->versionModel()->rowOfUuid(uuid); row >= 0)
            emit m_model->dataChanged(m_model->index(row, 0), m_model->index(row, m_model->columnCount() - 1));
    }
}

void OutlineBrowserController::badgesChanged() {
    // Emptying the set is not enough: a repaint puts the same UUIDs in again, and a late reply to
    // an earlier request would then look current. The number tells the two apart.
    ++m_badgeGeneration;
    m_badges.clear();
    m_badgesAsked.clear();
    if (isShown())
        m_view->viewport()->update();
}

void OutlineBrowserController::scheduleWatch() {
    // A running timer is not started again, so that steady scrolling cannot keep putting the work
    // off.
    if (!m_watchTimer->isActive())
        m_watchTimer->start();
}

void OutlineBrowserController::watchVisibleVersions() {
    if (!m_browser || !isShown())
        return;
    const QRect area = m_view->viewport()->rect();
    const QModelIndex top = m_view->indexAt(area.topLeft());
    if (!top.isValid())
        return;
    // An invalid index at the bottom means that the rows end above the viewport's edge, so the
    // last row is taken: 10 rows in a view with room for 30 give rows 0 to 9. Rows only partly in
    // sight count as visible.
    QModelIndex bottom = m_view->indexAt(QPoint(area.left(), area.bottom()));
    const int last = bottom.isValid() ? bottom.row() : m_model->rowCount() - 1;
    VersionSet versions;
    for (int row = top.row(); row <= last; ++row)
        if (auto version = m_model->version(row))
            versions.insert(std::move(version));
    m_browser->watchVersions(versions);
}

// ==== List (BrowserController.h) ====

void BrowserController::buildOutlineBrowser() {
    // The controller's constructor already reads the browser's version list, columns and sort, so
    // those have to be ready before this is called. The container taken here needs a layout as
    // well.
    m_outlineBrowser = new OutlineBrowserController(this, this);
    addChildViewController(m_outlineBrowser);
    containerView(1)->layout()->addWidget(m_outlineBrowser->outlineView());
}

} // namespace nl::browser
