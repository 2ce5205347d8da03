/*
 * Shows a library's jobs in a table, with a progress bar and a cancel button for those still
 * running. The service's snapshot enters the model through refresh(), which is called by the
 * service's change handler, queued to the main thread, and by a timer that runs while the view is
 * shown. The delegate paints from the model's roles and sends a click on the cancel button back
 * through cancelRow(). The model relies on active items coming first in the snapshot: its active
 * count decides which rows can be cancelled and which are cleared.
 */
#include "app/ActivityPopover.h"

#include "document/ImportService.h"
#include "document/LibraryActivityService.h"
#include "document/LibraryDocument.h"
#include "platform/Progress.h"

#include <QApplication>
#include <QEvent>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

namespace nl::app {

namespace {

constexpr int RowHeight = 44;
constexpr int ProgressWidth = 120;
constexpr int CancelWidth = 28;

// Used for both painting and hit testing, so the clickable area is the drawn one. A cell 44 high
// gives a side of min(32, 20) = 20; one 24 high gives 12.
QRect cancelButtonRect(const QRect& cell) {
    const int side = std::min(cell.height() - 12, 20);
    return QRect(cell.center().x() - side / 2, cell.center().y() - side / 2, side, side);
}

} // namespace

// ---- Model ----

ActivityTableModel::ActivityTableModel(std::shared_ptr<document::LibraryActivityService> service,
                                       QObject* parent)
    : QAbstractTableModel(parent), m_service(std::move(service)), m_alive(std::make_shared<bool>(true)) {
    // Without a service the model stays empty, and refresh() and clearFinished() return at once.
    if (!m_service)
        return;
    // A job starting or ending on any thread asks for one refresh on the main thread.
    std::weak_ptr<bool> alive = m_alive;
    // The handler can run on another thread while the model is being destroyed, so it holds the
    // token and a guarded pointer instead of this.
    QPointer<ActivityTableModel> self(this);
    m_handlerToken = m_service->addChangeHandler([alive, self] {
        if (alive.expired())
            return;
        // Posted to qApp, not to the model, so the calling thread does not touch an object that
        // may be going away.
        QMetaObject::invokeMethod(
            qApp,
            [alive, self] {
                // Checked again because the model can be destroyed between the posting and the
                // run.
                if (alive.expired() || !self)
                    return;
                self->m_refreshQueued = false;
                self->refresh();
            },
            Qt::QueuedConnection);
    });
    refresh();
}

ActivityTableModel::~ActivityTableModel() {
    // The token goes first, so callbacks already queued or under way find it expired; removing the
    // handler then stops new ones.
    m_alive.reset();
    if (m_service)
        m_service->removeChangeHandler(m_handlerToken);
}

std::shared_ptr<document::LibraryActivityItem> ActivityTableModel::itemAt(int row) const {
    return row >= 0 && std::size_t(row) < m_items.size() ? m_items[std::size_t(row)] : nullptr;
}

int ActivityTableModel::rowCount(const QModelIndex& parent) const {
    // Cells of a table have no children, so a valid parent has 0 rows.
    return parent.isValid() ? 0 : int(m_items.size());
}

int ActivityTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant ActivityTableModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    // The check above has proved the row in range, so the items are indexed directly.
    const auto& item = m_items[std::size_t(index.row())];
    const auto progress = item->progress();
    switch (role) {
    case Qt::DisplayRole:
        if (index.column() == TitleColumn)
            return item->title();
        return {};
    case Qt::ToolTipRole:
    case SubtitleRole: {
        QString subtitle = item->subtitle();
        // The item's own subtitle wins; the progress object's description fills in only when there
        // is none.
        if (subtitle.isEmpty() && progress)
            subtitle = progress->localizedAdditionalDescription();
        // The row elides a long title ("Imported 8 images, 4 files could not be read"): the tip
        // shows it whole.
        if (role == Qt::ToolTipRole)
            return subtitle.isEmpty() ? item->title() : item->title() + QLatin1Char('\n') + subtitle;
        return subtitle;
    }
    case FractionRole:
        // −1 stands for an unknown amount, which the delegate draws as a busy bar.
        if (!progress || progress->isIndeterminate())
            return -1.0;
        return progress->fractionCompleted();
    case EndedRole:
        // An item without progress counts as ended, so it gets neither a bar nor a cancel button.
        return !progress || progress->isCancelled() || progress->isFinished();
    case ActiveRole:
        // With an active count of 2, rows 0 and 1 are active and the rest are not.
        return std::size_t(index.row()) < m_activeCount;
    default:
        return {};
    }
}

QVariant ActivityTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case TitleColumn:
        return tr("Activity");
    case ProgressColumn:
        return tr("Progress");
    case CancelColumn:
        return QString();
    default:
        return {};
    }
}

void ActivityTableModel::refresh() {
    if (!m_service)
        return;
    auto snapshot = m_service->snapshot();
    // This compares item pointers, not contents. The same items may still have progressed, so all
    // cells are announced as changed, without a reset; an empty table is skipped because it has no
    // valid index to announce.
    if (snapshot.items == m_items && snapshot.activeCount == m_activeCount) {
        if (!m_items.empty())
            emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1));
        return;
    }
    beginResetModel();
    // Items and count change within one reset, so no view sees rows whose active flag belongs to
    // another snapshot.
    m_items = std::move(snapshot.items);
    m_activeCount = snapshot.activeCount;
    endResetModel();
}

void ActivityTableModel::clearFinished() {
    if (!m_service)
        return;
    // Removed from the service first, or the refresh at the end could bring the rows back.
    m_service->removeInactiveItems();
    // The finished rows of the snapshot shown go in one step; whatever else changed meanwhile
    // comes with the refresh after it.
    const int first = int(m_activeCount);
    // With 5 rows of which 2 are active, rows 2 to 4 go; with none finished, last is first − 1 and
    // nothing is removed.
    const int last = int(m_items.size()) - 1;
    if (last >= first) {
        beginRemoveRows({}, first, last);
        m_items.resize(m_activeCount);
        endRemoveRows();
    }
    refresh();
}

void ActivityTableModel::cancelRow(int row) {
    const auto item = itemAt(row);
    if (!item)
        return;
    // An item may have no progress to cancel; its subtitle is changed either way.
    if (const auto progress = item->progress())
        progress->cancel();
    item->setSubtitle(tr("Cancelled"));
    const QModelIndex left = index(row, 0);
    emit dataChanged(left, index(row, ColumnCount - 1));
}

// ---- Delegate ----

void ActivityItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    QStyleOptionViewItem base = option;
    initStyleOption(&base, index);
    QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    // Cleared so that the style does not draw the title too; the text is painted below in its own
    // layout.
    base.text.clear();
    style->drawControl(QStyle::CE_ItemViewItem, &base, painter, option.widget);

    const bool ended = index.data(ActivityTableModel::EndedRole).toBool();
    const bool active = index.data(ActivityTableModel::ActiveRole).toBool();
    const QRect cell = option.rect.adjusted(6, 4, -6, -4);
    painter->save();
    switch (index.column()) {
    case ActivityTableModel::TitleColumn: {
        const QString title = index.data(Qt::DisplayRole).toString();
        const QString subtitle = index.data(ActivityTableModel::SubtitleRole).toString();
        QFont titleFont = option.font;
        titleFont.setBold(true);
        painter->setFont(titleFont);
        painter->setPen(option.palette.color(QPalette::Text));
        const QFontMetrics metrics(titleFont);
        if (subtitle.isEmpty()) {
            painter->drawText(cell, Qt::AlignVCenter | Qt::AlignLeft,
                              metrics.elidedText(title, Qt::ElideRight, cell.width()));
        } else {
            const QRect top(cell.left(), cell.top(), cell.width(), cell.height() / 2);
            // The lower half takes the odd pixel: a height of 35 splits into 17 and 18.
            const QRect bottom(cell.left(), cell.top() + cell.height() / 2, cell.width(),
                               cell.height() - cell.height() / 2);
            painter->drawText(top, Qt::AlignVCenter | Qt::AlignLeft,
                              metrics.elidedText(title, Qt::ElideRight, top.width()));
            painter->setFont(option.font);
            painter->setPen(option.palette.color(QPalette::PlaceholderText));
            painter->drawText(bottom, Qt::AlignVCenter | Qt::AlignLeft,
                              QFontMetrics(option.font).elidedText(subtitle, Qt::ElideRight, bottom.width()));
        }
        break;
    }
    case ActivityTableModel::ProgressColumn:
        if (!ended) {
            const double fraction = index.data(ActivityTableModel::FractionRole).toDouble();
            QStyleOptionProgressBar bar;
            bar.rect = QRect(cell.left(), cell.center().y() - 7, cell.width(), 14);
            bar.state = QStyle::State_Enabled | QStyle::State_Horizontal;
            bar.palette = option.palette;
            bar.minimum = 0;
            bar.maximum = fraction < 0 ? 0 : 1000; // 0 … 0: busy
            // The bar counts in thousandths: 0.25 becomes 250.
            bar.progress = fraction < 0 ? 0 : int(std::lround(fraction * 1000));
            bar.textVisible = false;
            style->drawControl(QStyle::CE_ProgressBar, &bar, painter, option.widget);
        }
        break;
    case ActivityTableModel::CancelColumn:
        if (active && !ended) {
            QStyleOptionButton button;
            // Takes option.rect, not the inset cell, to match the hit test in editorEvent().
            button.rect = cancelButtonRect(option.rect);
            button.state = QStyle::State_Enabled | QStyle::State_Raised;
            button.palette = option.palette;
            button.text = QStringLiteral("✕");
            style->drawControl(QStyle::CE_PushButton, &button, painter, option.widget);
        }
        break;
    default:
        break;
    }
    painter->restore();
}

QSize ActivityItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    switch (index.column()) {
    case ActivityTableModel::ProgressColumn:
        return {ProgressWidth, RowHeight};
    case ActivityTableModel::CancelColumn:
        return {CancelWidth, RowHeight};
    default:
        return {std::max(QStyledItemDelegate::sizeHint(option, index).width(), 200), RowHeight};
    }
}

bool ActivityItemDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                       const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event->type() != QEvent::MouseButtonRelease || index.column() != ActivityTableModel::CancelColumn)
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    auto* mouse = static_cast<QMouseEvent*>(event);
    // The same conditions as in paint(), so a button that is not drawn cannot be clicked.
    if (!index.data(ActivityTableModel::ActiveRole).toBool() ||
        index.data(ActivityTableModel::EndedRole).toBool() ||
        !cancelButtonRect(option.rect).contains(mouse->position().toPoint()))
        return false;
    if (auto* activities = qobject_cast<ActivityTableModel*>(model))
        activities->cancelRow(index.row());
    return true;
}

// ---- View controller ----

ActivityViewController::ActivityViewController(const std::shared_ptr<document::LibraryDocument>& document)
    : ViewController(new QWidget) {
    setObjectName(QStringLiteral("ActivityViewController"));
    view()->setObjectName(QStringLiteral("activityView"));
    // No document, or an activity service of another class, gives a null service and so an empty
    // table.
    auto service =
        document ? std::dynamic_pointer_cast<document::LibraryActivityService>(document->activityService())
                 : nullptr;
    m_model = new ActivityTableModel(std::move(service), this);

    auto* layout = new QVBoxLayout(view());
    layout->setContentsMargins(8, 8, 8, 8);
    m_table = new QTableView;
    m_table->setObjectName(QStringLiteral("activityTable"));
    m_table->setModel(m_model);
    // A view does not take ownership of its delegate, so the table is made its parent.
    m_table->setItemDelegate(new ActivityItemDelegate(m_table));
    m_table->setSelectionMode(QAbstractItemView::NoSelection);
    m_table->setFocusPolicy(Qt::NoFocus);
    m_table->setShowGrid(false);
    m_table->horizontalHeader()->hide();
    m_table->verticalHeader()->hide();
    m_table->verticalHeader()->setDefaultSectionSize(RowHeight);
    // The column modes can be set only after setModel(), since the header has no sections before
    // that.
    m_table->horizontalHeader()->setSectionResizeMode(ActivityTableModel::TitleColumn, QHeaderView::Stretch);
    m_table->horizontalHeader()->setSectionResizeMode(ActivityTableModel::ProgressColumn, QHeaderView::Fixed);
    m_table->horizontalHeader()->setSectionResizeMode(ActivityTableModel::CancelColumn, QHeaderView::Fixed);
    m_table->setColumnWidth(ActivityTableModel::ProgressColumn, ProgressWidth);
    m_table->setColumnWidth(ActivityTableModel::CancelColumn, CancelWidth);
    m_table->setMinimumSize(360, 3 * RowHeight);
    layout->addWidget(m_table);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    m_clear = new QPushButton(tr("Clear"));
    m_clear->setObjectName(QStringLiteral("clearButton"));
    connect(m_clear, &QPushButton::clicked, this, &ActivityViewController::removeInactiveTasks);
    buttons->addWidget(m_clear);
    layout->addLayout(buttons);

    // The change handler is for jobs starting and ending, so progress within a job is picked up by
    // polling once a second; eventFilter() starts and stops the timer.
    m_timer = new QTimer(this);
    m_timer->setInterval(1000);
    connect(m_timer, &QTimer::timeout, this, &ActivityViewController::updateView);
    // Refreshes from the service's handler bypass updateView(), so the button follows the model's
    // own signals as well. It is enabled whenever there is a row, even if none has finished.
    connect(m_model, &QAbstractItemModel::modelReset, this,
            [this] { m_clear->setEnabled(m_model->rowCount() != 0); });
    connect(m_model, &QAbstractItemModel::rowsRemoved, this,
            [this] { m_clear->setEnabled(m_model->rowCount() != 0); });
    view()->installEventFilter(this);
    updateView();
}

ActivityViewController::~ActivityViewController() = default;

void ActivityViewController::updateView() {
    m_model->refresh();
    m_clear->setEnabled(m_model->rowCount() != 0);
}

void ActivityViewController::removeInactiveTasks() {
    m_model->clearFinished();
    m_clear->setEnabled(m_model->rowCount() != 0);
}

bool ActivityViewController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view()) {
        if (event->type() == QEvent::Show) {
            // Refreshed at once, because the timer's first tick comes a second later.
            updateView();
            m_timer->start();
        } else if (event->type() == QEvent::Hide) {
            m_timer->stop();
        }
    }
    // The event is only observed here; the base class decides whether it is consumed.
    return ViewController::eventFilter(watched, event);
}

void installActivityPane(PaneRegistry& registry) {
    registry.install(Pane::Activity, [](const PaneContext& context) -> ViewController* {
        return new ActivityViewController(context.document);
    });
}

} // namespace nl::app
