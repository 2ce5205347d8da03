#pragma once

// The library window's menu bar and toolbar: built once from tables when the window is made, their
// items routed by name through the window controller, the toolbar validated in one pass over a
// snapshot of the window, and the Window menu's list of open windows made afresh each time it
// opens.
//
// - LibraryWindowController owns one and forwards its toolbar validation to it
//   (LibraryWindow::validateToolbar, the document's validateVisibleToolbarItems).
// - It keeps the search field's filter (the tag and title of the chosen filter item), which the
//   field's placeholder shows.
// - It reads the window only through the controller's public state; the commands its items send
//   and their validation are the responders' (the window's own in LibraryWindowCommands.cpp).
//
// Main thread only.

#include "app/ToolbarItems.h"

#include <vector>

#include <QCoreApplication>
#include <QList>
#include <QString>

class QAction;
class QLineEdit;
class QMenu;
class QProgressBar;
class QToolBar;
class QToolButton;
class QVariant;
class QWidget;

namespace nl::app {

class LibraryWindowController;
class PaneRegistry;

class LibraryWindowMenus {
    // Titles are translated in the window controller's context, as they always were.
    Q_DECLARE_TR_FUNCTIONS(nl::app::LibraryWindowController)
public:
    // Builds the menu bar and the toolbar of `window`'s main window; the browser's column menus
    // come from `registry`. Both must outlive this object.
    LibraryWindowMenus(LibraryWindowController& window, const PaneRegistry& registry);
    LibraryWindowMenus(const LibraryWindowMenus&) = delete;
    LibraryWindowMenus& operator=(const LibraryWindowMenus&) = delete;

    QToolBar* toolbar() const { return m_toolbar; }
    QLineEdit* searchField() const { return m_search; }

    // The snapshot the toolbar items validate against.
    ToolbarWindowState toolbarWindowState() const;
    // Validates the toolbar's items (after state changes and the document's debounced request).
    void validateToolbar();

    // The search field's filter: its tag (0 all fields, 1 tags, 2 name, 3 filter name, 4 object
    // name, 5 status) and the chosen item's title; the placeholder follows at once.
    int searchFilter() const { return m_searchFilter; }
    void setSearchFilter(int filter, const QString& title);

    // Where a popover of `actionName` opens: the toolbar's view of the sending action, else the
    // visible toolbar button for the same command (a menu item or a key sent it); null when none.
    QWidget* anchorFor(const QVariant& sender, const QByteArray& actionName) const;

private:
    void buildMenus();
    void buildToolbar();
    static void updateWindowList(QMenu* menu);

    // One toolbar item: its kind, its actions (one per segment), and its extra views.
    struct ToolbarEntry {
        ToolbarItem kind;
        QList<QAction*> actions;
        QToolButton* labelButton = nullptr; // the zoom item's middle segment
        QProgressBar* progress = nullptr;   // the activity item's indicator
        QToolButton* playButton = nullptr;  // the navigate item's play-or-pause segment
    };

    LibraryWindowController& m_controller;
    const PaneRegistry& m_registry;
    QToolBar* m_toolbar = nullptr;
    QLineEdit* m_search = nullptr;
    std::vector<ToolbarEntry> m_toolbarEntries;
    int m_searchFilter = 0;
    QString m_searchFilterTitle;
};

} // namespace nl::app
