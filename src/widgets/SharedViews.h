#pragma once

// Small views that several windows share: a placeholder for an empty selection, gradient lines
// and boxes, a table that knows when it reloads, a table cell holding a button, a row delegate
// that draws a colour-label dot, a collection view whose space bar asks for Quick Look, and the
// keys that close a panel-like window. Main thread only.

#include <initializer_list>

#include <QColor>
#include <QFrame>
#include <QKeySequence>
#include <QListView>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTableView>

class QAbstractButton;
class QCheckBox;
class QFileDialog;

namespace nl {

// Shows a centred grey title ("No Selection") on the window background.
class NoSelection : public QWidget {
    Q_OBJECT
public:
    explicit NoSelection(QWidget* parent = nullptr);
    QString title() const { return m_title; }
    void setTitle(const QString& title);

protected:
    void paintEvent(QPaintEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QString m_title;
};

// A 3-point gradient line along the bottom edge (when wider than high) or the left edge.
class GradientLine : public QFrame {
    Q_OBJECT
public:
    explicit GradientLine(QWidget* parent = nullptr);
    QColor startingColor, endingColor;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A box filled with a linear gradient at an angle in degrees (0 left to right, 90 bottom to top).
class GradientBox : public QFrame {
    Q_OBJECT
public:
    explicit GradientBox(QWidget* parent = nullptr);
    QColor startingColor, endingColor;
    double angle = 270;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A table view that reports reloading() while its model resets or reloadData() runs; selection
// handlers of its owner ignore selection changes then.
class TableView : public QTableView {
    Q_OBJECT
public:
    explicit TableView(QWidget* parent = nullptr);
    void setModel(QAbstractItemModel* model) override;
    bool reloading() const { return m_reloading; }
    void reloadData();

private:
    bool m_reloading = false;
};

// A table cell holding a button that its owner wires up.
class ButtonTableCellView : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    QPointer<QAbstractButton> button;
};

// Draws the rows of a list or tree as usual, then the colour-label dot of the row (the role given
// at construction; 0 or absent draws nothing): a 9-point dot at x = ⌊row width − 16⌋ − 13,
// vertically centred, outlined darker on the background and ringed light on the selection. Each
// cell of the row draws the part of the dot inside it (the first column's role gives the label).
class ColorLabelRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit ColorLabelRowDelegate(int colorLabelRole, QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    static QRectF dotRect(const QRect& row);

private:
    int m_role;
};

// A collection (icon or list) view: a space typed with exactly one item selected asks for Quick
// Look; every other key goes to the usual handling.
class NLACollectionView : public QListView {
    Q_OBJECT
public:
    explicit NLACollectionView(QWidget* parent = nullptr);

signals:
    void quickLook(QObject* sender);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// One row of a predicate editor (the smart-album and search editors): it holds the row's views
// as its template makes them, except that every text field among them is at least 80 points wide.
class NLAPredicateEditorRowTemplate : public QWidget {
    Q_OBJECT
public:
    explicit NLAPredicateEditorRowTemplate(QWidget* parent = nullptr);
    // Adds the template's views in order, widening text fields (their height unchanged).
    void setTemplateViews(const QList<QWidget*>& views);
    QList<QWidget*> templateViews() const { return m_views; }

private:
    QList<QWidget*> m_views;
};

// A check box for a file panel's accessory: sized to fit its title, then given the fitted width
// and three times the fitted height.
QCheckBox* checkBoxAccessoryView(const QString& title, QWidget* parent = nullptr);
// Places an accessory below the rows of a non-native file dialog, across its whole width.
void addFileDialogAccessory(QFileDialog* panel, QWidget* accessory);
// The folder a folder panel's name field names where there is none: the absolute path of what is
// typed (from the folder shown, "~" for home), or empty when the field is empty, names an item
// that is there, or holds quotation marks (several names).
QString missingTypedFolder(const QString& shownFolder, const QString& typed);
// Below a folder panel's rows: while its name field names a folder that is not there (and its
// accept button is off), a line saying so with a button that makes the folder and chooses it.
void addMissingFolderHint(QFileDialog* panel);
// A save panel's name field reads quotation marks as around several names, so a name holding
// them comes back from the panel as another. The name a panel may suggest: a file name
// (foundation::safeFileName) with its quotation marks as "_" too.
QString savePanelFileName(const QString& name);
// Suggests that name in a save panel and keeps quotation marks out of what is typed in its name
// field: the file the panel hands back is the one its field shows.
void suggestSaveName(QFileDialog* panel, const QString& name);

// Keeps a document smaller than the visible area centred: the origin a clip view takes for a
// proposed visible rectangle.
QPointF centeredBoundsOrigin(const QRectF& proposed, const QSizeF& documentSize);

// Shows the window in front as the active one, so that its keys (Escape, Close Window) go to it
// and not to the window it was opened from, also where no window manager activates new windows.
void showActive(QWidget* window);

// Makes Close Window (each of its keys: Ctrl+W and Ctrl+F4) and Escape close the window, as for
// any panel, and so do the further keys given; each a shortcut of the window alone but Escape,
// which closes it when it comes up to the window: a drop-down or menu open over the window takes
// Escape and closes alone, as does a widget that has a use for it.
void closeOnWindowKeys(QWidget* window, std::initializer_list<QKeySequence> further = {});

} // namespace nl
