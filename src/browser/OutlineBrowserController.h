#pragma once

// The browser's list (view type 1): one row per shown version, in browser order, with the columns
// the column state of the current image-type filter makes visible (ColumnStates.h).
//
// - The first column is always the exposure date and stays in place; the others follow
//   columnIdentifiers(). The weight column is there but hidden unless a stack is focused.
// - Cell texts come from one CellFormatter made on each reload. The badge column draws the
//   version's badges (the stack badge first for a stack version), completed later by the
//   browser's badge service; the label column draws the colour label.
// - A header click sorts by that column, or reverses the sort when it is the sort column; a
//   column that cannot be sorted does nothing. The sort indicator follows the browser. Moving a
//   column stores it right after its new left neighbour in the column state (hidden columns stay
//   where they are); nothing moves into or out of the first two places. A resize stores the
//   width, kept within the column's limits.
// - A selection the user makes becomes a request to the document ("WillSelectVersions") when it
//   differs from the browser's selection; the list's selection follows the document's without
//   scrolling. Rows the model removes leave the selection without a request (the browser asks
//   for what it still shows). The focused version's row is drawn darker when it is selected.
// - Space with exactly one row selected sends "quickLook"; drags and drops go through the
//   browser (VersionDragModel.h) and land on rows only.
// - A hidden list ignores selection and focus changes, asks for none, and catches up when shown.
// - The master files of the rows on screen are watched through the browser (watchVersions).
//
// Main thread.

#include "browser/BadgeService.h"
#include "browser/CellFormatter.h"
#include "widgets/ViewController.h"

#include <memory>
#include <unordered_set>

#include <QFont>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QTreeView>

class QAbstractItemModel;
class QTimer;

namespace nl {
class MOVersion;
}

namespace nl::browser {

class BrowserController;
class OutlineModel;
class OutlineView;

class OutlineBrowserController : public ViewController {
    Q_OBJECT
public:
    using Versions = std::unordered_set<std::shared_ptr<MOVersion>>;
    // The first two places (date and, in every default state, weight) never change.
    static constexpr int FixedColumns = 2;

    OutlineBrowserController(BrowserController* browser, QObject* parent = nullptr);
    ~OutlineBrowserController() override;

    QTreeView* outlineView() const;
    QAbstractItemModel* model() const;
    BrowserController* browserController() const { return m_browser; }
    // The version of the row under the last context-menu click (null after any other click, a
    // key or a reload).
    std::shared_ptr<MOVersion> clickedVersion() const;
    // Whether the list is shown: its view and every ancestor below the window not hidden.
    bool isShown() const;

    // The column types of the table columns, in model order (the date first).
    const std::vector<int>& columnTypes() const { return m_columnTypes; }
    // The model column of a column type; -1 when the list has none.
    int columnOfType(int type) const;

    void reloadData();
    // The browser's versions took another order (BrowserController::reordered).
    void reorderData();
    void reloadDataForVersions(const Versions& versions);
    // The badges (and weights) of these versions may have changed: their rows are drawn again,
    // the badges asked again.
    void redrawBadges(const QSet<QString>& uuids);
    void reloadSelection();
    void focusVersion(const std::shared_ptr<MOVersion>& version);
    void updateTableColumns();
    // The cell formatter of the current reload.
    const CellFormatter& cellFormatter() const { return *m_cells; }
    // The badges drawn in a version's badge cell now (the model badges until the browser's
    // complete list arrives; asking starts that).
    BadgeList badgesOf(const std::shared_ptr<MOVersion>& version);

    // The header's hooks (also what a test's header events reach).
    void didClickTableColumn(int column);
    bool shouldReorderColumn(int fromVisual, int toVisual) const;
    // The table column moved from one visual place to another.
    void didDragTableColumn(int column, int fromVisual, int toVisual);
    void columnDidResize(int column, int width);

    // Space with one selected row: asks for Quick Look; false (the key goes on) otherwise.
    bool quickLookSelection();

signals:
    // The user double-clicked a row.
    void itemDoubleClicked(const QString& uuid);

private:
    friend class OutlineView;
    void reloadSelection(bool shown);
    void outlineViewSelectionDidChange();
    void applySortIndicator();
    void scheduleWatch();
    void watchVisibleVersions();
    void badgesChanged();
    void setClickedRow(int row);

    QPointer<BrowserController> m_browser;
    OutlineView* m_view = nullptr;
    OutlineModel* m_model = nullptr;
    std::unique_ptr<CellFormatter> m_cells;
    std::vector<int> m_columnTypes;
    QTimer* m_watchTimer = nullptr;
    int m_clickedRow = -1;
    bool m_mirroring = false;   // reloadSelection is changing the view's selection
    bool m_rowsLeaving = false; // the model is removing rows
    bool m_updatingColumns = false;
    // Widths of texts in one widget's font, kept while the font and the resolution stay: the
    // column titles and usual texts are measured once, not on every reload.
    class TextWidths {
    public:
        int of(const QWidget& widget, const QString& text);

    private:
        QFont m_font;
        int m_dpi = 0;
        QHash<QString, int> m_widths;
    };
    TextWidths m_titleWidths, m_contentWidths;
    // Complete badge lists by UUID; a generation drops the answers asked before a reload.
    QHash<QString, BadgeList> m_badges;
    QSet<QString> m_badgesAsked;
    std::uint64_t m_badgeGeneration = 0;
};

} // namespace nl::browser
