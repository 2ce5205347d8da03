#pragma once

// The activity popover of a library window: one row per background job of the library's
// activity list (running jobs first, then finished ones), each with its title, the subtitle or
// the progress's description under it, a bar (busy while the job cannot say how far it is,
// hidden once it ended) and a cancel button while it runs. The table refreshes every second
// while shown and at once when a job starts or ends; Clear removes the finished rows. The window
// shows it in its detachable popover frame (Pane::Activity).
//
// Main thread only. The model reads the list through snapshots taken on the main thread, so jobs
// that start and end on other threads never change the rows under a view.

#include "app/Panes.h"

#include <memory>
#include <vector>

#include <QAbstractTableModel>
#include <QPointer>
#include <QStyledItemDelegate>

class QPushButton;
class QTableView;
class QTimer;

namespace nl::document {
class LibraryActivityService;
class LibraryActivityItem;
} // namespace nl::document

namespace nl::app {

class ActivityTableModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { TitleColumn = 0, ProgressColumn = 1, CancelColumn = 2, ColumnCount = 3 };
    enum Role {
        SubtitleRole = Qt::UserRole + 1, // the subtitle, else the progress's description; empty for none
        FractionRole,                    // 0 … 1; -1 while the job cannot say
        EndedRole,                       // no progress, or a cancelled or finished one
        ActiveRole,                      // in the running list
    };

    explicit ActivityTableModel(std::shared_ptr<document::LibraryActivityService> service,
                                QObject* parent = nullptr);
    ~ActivityTableModel() override;

    const std::shared_ptr<document::LibraryActivityService>& service() const { return m_service; }
    std::shared_ptr<document::LibraryActivityItem> itemAt(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Takes a new snapshot: rows change only here (and in clearFinished).
    void refresh();
    // Empties the finished list and removes the finished rows of the current snapshot.
    void clearFinished();
    // Cancels the job of the row and marks it "Cancelled".
    void cancelRow(int row);

private:
    std::shared_ptr<document::LibraryActivityService> m_service;
    std::vector<std::shared_ptr<document::LibraryActivityItem>> m_items;
    std::size_t m_activeCount = 0;
    int m_handlerToken = 0;
    std::shared_ptr<bool> m_alive;
    bool m_refreshQueued = false;
};

// Paints a row: two lines of text, the bar, the cancel button; a click on the button cancels.
class ActivityItemDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
};

class ActivityViewController final : public ViewController {
    Q_OBJECT
public:
    explicit ActivityViewController(const std::shared_ptr<document::LibraryDocument>& document);
    ~ActivityViewController() override;

    ActivityTableModel* model() const { return m_model; }
    QTableView* tableView() const { return m_table; }
    QPushButton* clearButton() const { return m_clear; }
    QTimer* timer() const { return m_timer; }

    // Reloads the rows; the clear button is enabled exactly while there are rows.
    void updateView();
    // The clear button's action.
    void removeInactiveTasks();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ActivityTableModel* m_model = nullptr;
    QTableView* m_table = nullptr;
    QPushButton* m_clear = nullptr;
    QTimer* m_timer = nullptr;
};

// Puts the activity popover into the registry (Pane::Activity).
void installActivityPane(PaneRegistry& registry = PaneRegistry::shared());

} // namespace nl::app
