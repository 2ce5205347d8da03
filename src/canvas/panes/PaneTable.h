#pragma once

// What the channel and layer panes share: a small table model of plain cells that the panes
// rebuild from the render engine's image on every reload, the toggle-button cells drawn by a
// delegate, the pane icons, and the "on screen" test of the panes' notification handlers.
//
// Main thread only.

#include <initializer_list>
#include <vector>

#include <QAbstractItemView>
#include <QAbstractTableModel>
#include <QIcon>
#include <QImage>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QStyledItemDelegate>

class QWidget;

namespace nl::canvas {

// One cell: a text (the name column), a picture (a thumbnail) or a toggle button (its icon, its
// tag and its accessibility description). A cell that is not enabled shows disabled and takes no
// clicks; an editable cell takes typed text.
struct PaneCell {
    QString text;
    QImage picture;
    QIcon icon;
    int tag = 0;
    QString description;
    QString placeholder; // shown greyed when the text is empty
    bool enabled = true;
    bool editable = false;
};

class PaneTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // The button's tag (1 on, 0 off) and the editor's placeholder text.
    static constexpr int TagRole = Qt::UserRole + 1;
    static constexpr int PlaceholderRole = Qt::UserRole + 2;

    explicit PaneTableModel(int columns, QObject* parent = nullptr);

    // Replaces every row (a model reset).
    void setRows(std::vector<std::vector<PaneCell>> rows);
    const PaneCell& cell(int row, int column) const;
    // Sets one cell's picture (a thumbnail that arrived), keeping the rows.
    void setPicture(int row, int column, const QImage& picture);
    // Replaces one cell, keeping the rows.
    void setCell(int row, int column, PaneCell cell);
    // Tells the views that the row's cells changed (an editor shows the model's text again).
    void refreshRow(int row);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // Typed text of an editable cell goes to `edited`; the cell keeps its text until the owner
    // reloads.
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

signals:
    void edited(int row, int column, const QString& text);

private:
    int m_columns;
    std::vector<std::vector<PaneCell>> m_rows;
};

// Draws a cell's icon as a flat button. Once attached to a view, a click (press and release over
// the same enabled cell of its columns) emits `clicked` and neither selects nor edits the row.
class ToggleButtonDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Draws the view's `columns` and takes their clicks.
    void attach(QAbstractItemView* view, std::initializer_list<int> columns);
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

signals:
    void clicked(const QModelIndex& index);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QAbstractItemView> m_view;
    // Compared by address only: while the view is being destroyed its viewport still sends events,
    // and the view can no longer be asked for anything.
    const QObject* m_viewport = nullptr;
    QPersistentModelIndex m_pressed;
};

// The panes' symbols by name ("eye", "eye.slash", "lock.fill", "lock.open.fill"): the theme's
// icon when it has one, else a small drawn figure.
QIcon paneIcon(const QString& name);

// The widget and every ancestor are shown.
bool isOnScreen(const QWidget* widget);

} // namespace nl::canvas
