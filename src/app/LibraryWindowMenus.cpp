// The library window's menu bar and toolbar, each built from a table: a menu item or a toolbar
// item is one row naming its title, its routed action and, where it has them, its tag, shortcut,
// exclusive group and toolbar kind. Only the items with views of their own (the activity item and
// the search field) and the Window menu's list of open windows are made in code.

#include "app/LibraryWindowController.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string_view>
#include <vector>

#include <QActionGroup>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QToolBar>
#include <QToolButton>

namespace nl::app {
namespace {

// Titles are translated in the window controller's context when the item is made.
#define NL_TITLE(text) QT_TRANSLATE_NOOP("nl::app::LibraryWindowController", text)

// A menu item without a tag (tags may be negative: zoom out is -2).
constexpr int noTag = std::numeric_limits<int>::min();

enum class ColumnMenu { None, Columns, Subtitles, SortKeys };

struct MenuItem {
    const char* title = nullptr; // null: a separator
    const char* action = nullptr;
    int tag = noTag;
    QKeySequence::StandardKey standardKey = QKeySequence::UnknownKey;
    const char* keys = nullptr;  // a shortcut beyond the standard ones (translated)
    const char* group = nullptr; // checkable, exclusive with the items of the same group
    const std::vector<MenuItem>* submenu = nullptr;
    bool checkable = false; // checked by its validation
    // A submenu of the browser's columns (one checkable item each, `action` with the column's
    // type as tag), followed by `submenu`'s items after a separator.
    ColumnMenu columns = ColumnMenu::None;
};

struct Menu {
    const char* title;
    const char* objectName;
    std::vector<MenuItem> items;
};

const MenuItem separator{};

// Short date, short date and time, time, long date, long date and time.
const std::vector<MenuItem> timeStampItems{
    {.title = NL_TITLE("Short Date"), .action = "insertTimeStamp", .tag = 0},
    {.title = NL_TITLE("Short Date and Time"), .action = "insertTimeStamp", .tag = 1},
    {.title = NL_TITLE("Time"), .action = "insertTimeStamp", .tag = 2},
    {.title = NL_TITLE("Long Date"), .action = "insertTimeStamp", .tag = 3},
    {.title = NL_TITLE("Long Date and Time"), .action = "insertTimeStamp", .tag = 4},
};

// The inspector column's inspectors by tag (app/Panes.h inspector_tags): the top ones, then the
// bottom panes. Check marks come from the column's validation.
#define NL_INSPECTOR(number, name)                                                                           \
    { .title = NL_TITLE(name), .action = "showInspector", .tag = number, .checkable = true }
const std::vector<MenuItem> inspectorItems{
    NL_INSPECTOR(1, "Overview"),  NL_INSPECTOR(2, "Version"),    NL_INSPECTOR(3, "Adjustments"),
    NL_INSPECTOR(4, "Crop"),      NL_INSPECTOR(5, "WCS"),        NL_INSPECTOR(6, "Measure"),
    NL_INSPECTOR(7, "Stack"),     NL_INSPECTOR(8, "Folder"),     separator,
    NL_INSPECTOR(9, "Preview"),   NL_INSPECTOR(10, "Magnifier"), NL_INSPECTOR(11, "Histogram"),
    NL_INSPECTOR(12, "Channels"), NL_INSPECTOR(13, "Layers"),    NL_INSPECTOR(14, "Attachments"),
};
#undef NL_INSPECTOR

// The source-folder navigator's commands (navigators/SourceFolderNavigatorViewController.h).
const std::vector<MenuItem> sourceFolderItems{
    {.title = NL_TITLE("Add Source Folder…"), .action = "addSourceFolder"},
    {.title = NL_TITLE("Remove Source Folder…"), .action = "removeSourceFolder"},
    separator,
    {.title = NL_TITLE("Watch Source Folder…"), .action = "watchSourceFolder", .checkable = true},
    {.title = NL_TITLE("Import Images…"), .action = "importSourceFolderImages"},
    separator,
    {.title = NL_TITLE("Show in File Manager"), .action = "showSourceFolderInFinder"},
    {.title = NL_TITLE("Locate Missing Source Folder…"), .action = "locateMissingSourceFolder"},
};

// ---- The browser's commands on versions (browser/BrowserController.h), by routed name ----
const std::vector<MenuItem> rebuiltItems{}; // filled by the browser's validation as it opens

const std::vector<MenuItem> imageTypeItems{
    {.title = NL_TITLE("Master Bias"), .action = "selectImageType", .tag = 0, .checkable = true},
    {.title = NL_TITLE("Master Dark"), .action = "selectImageType", .tag = 1, .checkable = true},
    {.title = NL_TITLE("Master Flat"), .action = "selectImageType", .tag = 2, .checkable = true},
    {.title = NL_TITLE("Bias"), .action = "selectImageType", .tag = 3, .checkable = true},
    {.title = NL_TITLE("Dark"), .action = "selectImageType", .tag = 4, .checkable = true},
    {.title = NL_TITLE("Flat"), .action = "selectImageType", .tag = 5, .checkable = true},
    {.title = NL_TITLE("Light"), .action = "selectImageType", .tag = 6, .checkable = true},
};

const Menu& imageMenu() {
    static const Menu menu{
        NL_TITLE("&Image"),
        "Image",
        {
            {.title = NL_TITLE("New Version from Master"), .action = "newMasterVersion"},
            {.title = NL_TITLE("Duplicate Version"), .action = "duplicateVersion"},
            {.title = NL_TITLE("New Master"), .action = "newMaster"},
            separator,
            {.title = NL_TITLE("Open Master"), .action = "openMaster"},
            {.title = NL_TITLE("Open Master With"), .action = "openMasterWith", .submenu = &rebuiltItems},
            {.title = NL_TITLE("Show Master in File Manager"), .action = "showMasterInFinder"},
            {.title = NL_TITLE("Locate Missing Master…"), .action = "locateMissingMaster"},
            {.title = NL_TITLE("Show FITS Header"), .action = "showMasterFITSHeader"},
            separator,
            {.title = NL_TITLE("Add to Favorites"), .action = "addVersionsToFavorites"},
            {.title = NL_TITLE("Remove from Favorites"), .action = "removeVersionsFromFavorites"},
            {.title = NL_TITLE("Move to Album"), .action = "moveToAlbum", .submenu = &rebuiltItems},
            {.title = NL_TITLE("Add to Album"), .action = "addToAlbum", .submenu = &rebuiltItems},
            {.title = NL_TITLE("Move to New Album"), .action = "moveToNewAlbum"},
            {.title = NL_TITLE("Add to New Album"), .action = "addToNewAlbum"},
            {.title = NL_TITLE("Remove from Album"), .action = "removeFromAlbum"},
            {.title = NL_TITLE("Focus on Album"), .action = "showInAlbum"},
            separator,
            {.title = NL_TITLE("Stack"), .action = "stack"},
            {.title = NL_TITLE("Unstack"), .action = "unstack"},
            {.title = NL_TITLE("Pick"), .action = "pickVersion"},
            {.title = NL_TITLE("Promote"), .action = "promote"},
            {.title = NL_TITLE("Demote"), .action = "demote"},
            {.title = NL_TITLE("Accept"), .action = "accept"},
            {.title = NL_TITLE("Reject"), .action = "reject"},
            separator,
            {.title = NL_TITLE("Match"), .action = "wcsMatch"},
            {.title = NL_TITLE("Blind Match"), .action = "blindWCSMatch"},
            {.title = NL_TITLE("Unmatch"), .action = "wcsUnmatch"},
            {.title = NL_TITLE("Open in Sky Chart"), .action = "openSkyChart"},
            separator,
            {.title = NL_TITLE("Edit Note…"), .action = "editNote"},
            {.title = NL_TITLE("Attach File…"), .action = "attachFile"},
            {.title = NL_TITLE("Image Type"), .submenu = &imageTypeItems},
            {.title = NL_TITLE("Reset…"), .action = "resetVersions"},
            {.title = NL_TITLE("Lock or Unlock"), .action = "toggleVersionLock"},
            {.title = NL_TITLE("Share…"), .action = "shareVersions"},
            {.title = NL_TITLE("Resize Canvas…"), .action = "resizeCanvas"},
            separator,
            {.title = NL_TITLE("Move to Trash"), .action = "moveVersionsToTrash"},
            {.title = NL_TITLE("Put Back"), .action = "putBackVersions"},
        }};
    return menu;
}
// ---- (end of the browser's commands) ----

const std::vector<Menu>& menus() {
    static const std::vector<Menu> table{
        {NL_TITLE("&File"),
         "File",
         {
             {.title = NL_TITLE("New Album"), .action = "newAlbum", .keys = NL_TITLE("Ctrl+N")},
             {.title = NL_TITLE("New Smart Album"), .action = "newSmartAlbum"},
             // The library navigator's folder commands (navigators/LibraryNavigatorViewController.h).
             {.title = NL_TITLE("Rename or Edit Album"), .action = "editFolder"},
             {.title = NL_TITLE("Duplicate Album"), .action = "duplicateFolder"},
             {.title = NL_TITLE("Move Album to Trash"), .action = "moveToTrash"},
             {.title = NL_TITLE("Move Album to Archive"), .action = "moveToArchive"},
             {.title = NL_TITLE("Put Back Album"), .action = "putBack"},
             {.title = NL_TITLE("Empty Trash…"), .action = "emptyTrash"},
             {.title = NL_TITLE("Delete Rejected Masters…"), .action = "deleteRejectedMasters"},
             separator,
             // The application's commands (app/Application.h).
             {.title = NL_TITLE("New Library"), .action = "newDocument", .keys = NL_TITLE("Ctrl+Alt+N")},
             {.title = NL_TITLE("Open Library…"),
              .action = "openDocument",
              .standardKey = QKeySequence::Open},
             separator,
             // The source-folder navigator's import, whichever navigator is shown.
             {.title = NL_TITLE("Import…"),
              .action = "importSourceFolderImages",
              .keys = NL_TITLE("Ctrl+Shift+I")},
             {.title = NL_TITLE("Source Folders"), .submenu = &sourceFolderItems},
             // The export controller's commands (export/ExportViewController.h).
             {.title = NL_TITLE("Export…"), .action = "exportVersions", .keys = NL_TITLE("Ctrl+Shift+E")},
             {.title = NL_TITLE("Export Master Versions…"), .action = "exportMasterVersions"},
             {.title = NL_TITLE("Export Managed Masters…"), .action = "exportManagedMaster"},
             {.title = NL_TITLE("Export as Movie…"), .action = "exportAsMovie"},
             {.title = NL_TITLE("Save as PDF…"), .action = "saveDocumentToPDF"},
             {.title = NL_TITLE("Print…"), .action = "printDocument", .standardKey = QKeySequence::Print},
             separator,
             // The library navigator's folder attributes (navigators/LibraryNavigatorViewController.h).
             {.title = NL_TITLE("Add Album to Favorites"), .action = "addToFavorites"},
             {.title = NL_TITLE("Remove Album from Favorites"), .action = "removeFromFavorites"},
             {.title = NL_TITLE("Edit Album Note…"), .action = "editFolderNote"},
             {.title = NL_TITLE("Attach File to Album…"), .action = "attachFolderFile"},
             {.title = NL_TITLE("Lock or Unlock Album"), .action = "toggleFolderLock"},
             separator,
             {.title = NL_TITLE("Compact Library…"), .action = "compactLibrary"},
             separator,
             {.title = NL_TITLE("Close Window"),
              .action = "performClose",
              .standardKey = QKeySequence::Close},
             {.title = NL_TITLE("Quit Nightloom"), .action = "terminate", .standardKey = QKeySequence::Quit},
         }},
        {NL_TITLE("&Edit"),
         "Edit",
         {
             {.title = NL_TITLE("Undo"), .action = "undo", .standardKey = QKeySequence::Undo},
             {.title = NL_TITLE("Redo"), .action = "redo", .standardKey = QKeySequence::Redo},
             separator,
             {.title = NL_TITLE("Cut"), .action = "cut", .standardKey = QKeySequence::Cut},
             {.title = NL_TITLE("Copy"), .action = "copy", .standardKey = QKeySequence::Copy},
             {.title = NL_TITLE("Paste"), .action = "paste", .standardKey = QKeySequence::Paste},
             {.title = NL_TITLE("Delete"), .action = "deleteSelection", .standardKey = QKeySequence::Delete},
             {.title = NL_TITLE("Select All"), .action = "selectAll", .standardKey = QKeySequence::SelectAll},
             separator,
             {.title = NL_TITLE("Insert Time Stamp"), .submenu = &timeStampItems},
             separator,
             {.title = NL_TITLE("Preferences…"),
              .action = "showPreferences",
              .standardKey = QKeySequence::Preferences},
         }},
        {NL_TITLE("&View"),
         "View",
         {
             // The tags are the persona's and the view type's stored numbers.
             {.title = NL_TITLE("Canvas"),
              .action = "togglePersona",
              .tag = 0,
              .keys = "Ctrl+1",
              .group = "persona"},
             {.title = NL_TITLE("Library"),
              .action = "togglePersona",
              .tag = 1,
              .keys = "Ctrl+2",
              .group = "persona"},
             {.title = NL_TITLE("Image Search"),
              .action = "togglePersona",
              .tag = 2,
              .keys = "Ctrl+3",
              .group = "persona"},
             separator,
             {.title = NL_TITLE("as Grid"), .action = "toggleViewType", .tag = 0, .group = "viewType"},
             {.title = NL_TITLE("as List"), .action = "toggleViewType", .tag = 1, .group = "viewType"},
             {.title = NL_TITLE("as Strip"), .action = "toggleViewType", .tag = 2, .group = "viewType"},
             separator,
             {.title = NL_TITLE("Hide Inspectors"),
              .action = "toggleInspectors",
              .keys = NL_TITLE("Ctrl+Alt+I")},
             {.title = NL_TITLE("Inspector"), .submenu = &inspectorItems},
             {.title = NL_TITLE("Show STF Panel"), .action = "showSTFPopover"},
             {.title = NL_TITLE("Show Overlay Panel"), .action = "showOverlayPopover"},
             {.title = NL_TITLE("Show Activity"), .action = "showActivityPopover"},
             {.title = NL_TITLE("Show Integration Reports"), .action = "showReport"},
             separator,
             // The canvas pane's commands; zoom and navigation by tag.
             {.title = NL_TITLE("Zoom to Fit"),
              .action = "zoomCanvas",
              .tag = 0,
              .keys = NL_TITLE("Ctrl+9"),
              .checkable = true},
             {.title = NL_TITLE("Actual Size"),
              .action = "zoomCanvas",
              .tag = 1,
              .keys = NL_TITLE("Ctrl+0"),
              .checkable = true},
             {.title = NL_TITLE("Zoom In"),
              .action = "zoomCanvas",
              .tag = 2,
              .standardKey = QKeySequence::ZoomIn},
             {.title = NL_TITLE("Zoom Out"),
              .action = "zoomCanvas",
              .tag = -2,
              .standardKey = QKeySequence::ZoomOut},
             separator,
             {.title = NL_TITLE("Go Back"),
              .action = "navigateCanvas",
              .tag = -1,
              .keys = NL_TITLE("Ctrl+[")},
             {.title = NL_TITLE("Play Animation"), .action = "navigateCanvas", .tag = 0},
             {.title = NL_TITLE("Go Forward"),
              .action = "navigateCanvas",
              .tag = 1,
              .keys = NL_TITLE("Ctrl+]")},
             separator,
             {.title = NL_TITLE("Invert"),
              .action = "showInverted",
              .keys = NL_TITLE("Ctrl+I"),
              .checkable = true},
             {.title = NL_TITLE("Show Canvas Header"), .action = "toggleCanvasHeader"},
             {.title = NL_TITLE("Reset Layer User Info"), .action = "resetLayerUserInfo"},
             separator,
             // The application shows the focused version's preview in its one Quick Look panel.
             {.title = NL_TITLE("Quick Look"), .action = "quickLook"},
         }},
        {NL_TITLE("&Window"),
         "Window",
         {
             {.title = NL_TITLE("Minimize"), .action = "performMiniaturize", .keys = NL_TITLE("Ctrl+M")},
             {.title = NL_TITLE("Console"), .action = "showConsole"},
             separator,
             // The open windows follow, listed afresh each time the menu opens.
         }},
        {NL_TITLE("&Help"),
         "Help",
         {
             {.title = NL_TITLE("Nightloom Help"),
              .action = "showHelp",
              .standardKey = QKeySequence::HelpContents},
             {.title = NL_TITLE("Welcome to Nightloom"), .action = "showWelcome"},
             {.title = NL_TITLE("News"), .action = "showNews"},
         }},
    };
    return table;
}

// ---- The browser's view commands (browser/BrowserController.h), added to the View menu ----
// Tags: column types (the browser offers its columns, app::BrowserColumnMenus), filter types 0 to
// 5, and 0 ascending or 1 descending. Check marks come from validation.
const std::vector<MenuItem> browserSortDirectionItems{
    {.title = NL_TITLE("Ascending"), .action = "selectBrowserSortDirection", .tag = 0, .checkable = true},
    {.title = NL_TITLE("Descending"), .action = "selectBrowserSortDirection", .tag = 1, .checkable = true},
    {.title = NL_TITLE("Reverse Sort Order"), .action = "toggleSortDirection"},
};
const std::vector<MenuItem> browserShowItems{
    {.title = NL_TITLE("All Images"), .action = "filterBrowserByImageType", .tag = 0, .checkable = true},
    {.title = NL_TITLE("Bias"), .action = "filterBrowserByImageType", .tag = 1, .checkable = true},
    {.title = NL_TITLE("Dark"), .action = "filterBrowserByImageType", .tag = 2, .checkable = true},
    {.title = NL_TITLE("Flat"), .action = "filterBrowserByImageType", .tag = 3, .checkable = true},
    {.title = NL_TITLE("Light"), .action = "filterBrowserByImageType", .tag = 4, .checkable = true},
    {.title = NL_TITLE("Other"), .action = "filterBrowserByImageType", .tag = 5, .checkable = true},
    separator,
    {.title = NL_TITLE("Matched"), .action = "showMatchedVersions", .checkable = true},
    {.title = NL_TITLE("Unmatched"), .action = "showUnmatchedVersions", .checkable = true},
    {.title = NL_TITLE("Accepted"), .action = "showAcceptedVersions", .checkable = true},
    {.title = NL_TITLE("Rejected"), .action = "showRejectedVersions", .checkable = true},
};
const std::vector<MenuItem> browserViewItems{
    separator,
    {.title = NL_TITLE("Columns"), .action = "toggleBrowserColumn", .columns = ColumnMenu::Columns},
    {.title = NL_TITLE("Subtitles"), .action = "toggleBrowserSubtitle", .columns = ColumnMenu::Subtitles},
    {.title = NL_TITLE("Sort By"), .action = "sortBrowserByColumn", .submenu = &browserSortDirectionItems,
     .columns = ColumnMenu::SortKeys},
    {.title = NL_TITLE("Show"), .submenu = &browserShowItems},
    separator,
    {.title = NL_TITLE("Open Stack"), .action = "focusBrowser"},
    {.title = NL_TITLE("Close Stack"), .action = "unfocusBrowser"},
    {.title = NL_TITLE("Select Pick"), .action = "selectPickVersion"},
    {.title = NL_TITLE("Select All in Stack"), .action = "selectAllStackVersions"},
    {.title = NL_TITLE("Select Stack"), .action = "selectStackMasterVersion"},
};
// ---- (end of the browser's view commands) ----

struct ToolbarRow {
    enum class Shape { Button, Segments, Separator };
    Shape shape = Shape::Separator;
    std::optional<ToolbarItem> kind; // none: a button the toolbar pass leaves alone
    const char* action = nullptr;
    const char* title = nullptr; // a button's label
    std::vector<const char*> segments;
    const char* objectName = nullptr;
    bool checkable = false;         // a button with a check state; segments that exclude each other
    bool canvas = false;            // disabled until a canvas answers it
    std::vector<int> tags;          // the segments' data(); empty: their positions
    std::vector<const char*> icons; // the segments' theme icons; empty: text only
};

const std::vector<ToolbarRow>& toolbarRows() {
    using Shape = ToolbarRow::Shape;
    static const std::vector<ToolbarRow> table{
        {Shape::Button,
         ToolbarItem::Import,
         "importSourceFolderImages",
         NL_TITLE("Import"),
         {},
         "importItem"},
        {Shape::Button, ToolbarItem::Export, "exportVersions", NL_TITLE("Export"), {}, "exportItem"},
        {Shape::Button, ToolbarItem::Match, "wcsMatch", NL_TITLE("Match"), {}, "matchItem"},
        {Shape::Button, ToolbarItem::Match, "blindWCSMatch", NL_TITLE("Blind"), {}, "blindMatchItem"},
        {},
        {Shape::Segments,
         ToolbarItem::Persona,
         "togglePersona",
         nullptr,
         {NL_TITLE("Canvas"), NL_TITLE("Library"), NL_TITLE("Search")},
         "personaControl",
         true},
        {},
        {Shape::Segments,
         ToolbarItem::View,
         "toggleViewType",
         nullptr,
         {NL_TITLE("Grid"), NL_TITLE("List"), NL_TITLE("Strip")},
         "viewControl",
         true},
        {},
        {Shape::Segments,
         ToolbarItem::Zoom,
         "zoomCanvas",
         nullptr,
         {"−", "", "+"},
         "zoomControl",
         false,
         true},
        {Shape::Segments,
         ToolbarItem::Navigate,
         "navigateCanvas",
         nullptr,
         {NL_TITLE("Back"), NL_TITLE("Forward"), NL_TITLE("Play")},
         "navigateControl",
         false,
         true,
         {-1, 1, 0},
         {"go-previous", "go-next", "media-playback-start"}},
        {Shape::Button,
         ToolbarItem::Inverse,
         "showInverted",
         NL_TITLE("Invert"),
         {},
         "inverseItem",
         true,
         true},
        {Shape::Button,
         ToolbarItem::CanvasWindow,
         "openCanvasWindow",
         NL_TITLE("Window"),
         {},
         "canvasWindowItem",
         true,
         true},
        {Shape::Button, ToolbarItem::STF, "showSTFPopover", NL_TITLE("STF"), {}, "stfItem", false, true},
        {Shape::Button,
         ToolbarItem::Overlay,
         "showOverlayPopover",
         NL_TITLE("Overlay"),
         {},
         "overlayItem",
         false,
         true},
        {},
        // Keeps its label; the menu item says Show or Hide.
        {Shape::Button, std::nullopt, "toggleInspectors", NL_TITLE("Inspectors")},
        {Shape::Button, ToolbarItem::StopTasks, "stopTasks", NL_TITLE("Stop"), {}, "stopTasksItem"},
    };
    return table;
}

#undef NL_TITLE

} // namespace

void LibraryWindowController::buildMenus() {
    // Every item is added here by name; nothing is removed afterwards by its position.
    QMenuBar* bar = m_window->menuBar();
    const auto* columnMenus = m_registry.service<BrowserColumnMenus>();
    auto fillColumns = [this, columnMenus](QMenu* menu, const MenuItem& item) {
        if (!columnMenus)
            return;
        const auto& items = item.columns == ColumnMenu::Columns     ? columnMenus->columns
                            : item.columns == ColumnMenu::Subtitles ? columnMenus->subtitles
                                                                    : columnMenus->sortKeys;
        for (const BrowserColumnMenus::Item& column : items) {
            QAction* action = makeAction(column.title, item.action, menu);
            action->setData(column.column);
            action->setCheckable(true);
            menu->addAction(action);
        }
    };
    auto fill = [this, &fillColumns](QMenu* menu, const std::vector<MenuItem>& items, auto& self) -> void {
        std::map<QByteArray, QActionGroup*> groups;
        for (const MenuItem& item : items) {
            if (!item.title) {
                menu->addSeparator();
                continue;
            }
            if (item.columns != ColumnMenu::None) {
                QMenu* submenu = menu->addMenu(tr(item.title));
                submenu->setObjectName(QString::fromUtf8(item.title));
                fillColumns(submenu, item);
                if (item.submenu) {
                    submenu->addSeparator();
                    self(submenu, *item.submenu, self);
                }
                attachMenu(submenu);
                continue;
            }
            if (item.submenu) {
                QMenu* submenu = menu->addMenu(tr(item.title));
                submenu->setObjectName(QString::fromUtf8(item.title));
                // A submenu with an action is rebuilt by that action's validation.
                if (item.action)
                    submenu->menuAction()->setProperty(ActionNameProperty, QByteArray(item.action));
                self(submenu, *item.submenu, self);
                attachMenu(submenu);
                continue;
            }
            QAction* action = makeAction(tr(item.title), item.action, menu);
            if (item.tag != noTag)
                action->setData(item.tag);
            action->setCheckable(item.checkable);
            if (item.standardKey != QKeySequence::UnknownKey)
                action->setShortcut(item.standardKey);
            else if (item.keys)
                action->setShortcut(QKeySequence(tr(item.keys)));
            if (item.group) {
                QActionGroup*& group = groups[item.group];
                if (!group)
                    group = new QActionGroup(menu);
                action->setCheckable(true);
                group->addAction(action);
            }
            menu->addAction(action);
        }
    };
    std::vector<const Menu*> ordered;
    for (const Menu& table : menus()) {
        ordered.push_back(&table);
        if (std::string_view(table.objectName) == "View")
            ordered.push_back(&imageMenu()); // the browser's, after View
    }
    for (const Menu* each : ordered) {
        const Menu& table = *each;
        QMenu* menu = bar->addMenu(tr(table.title));
        menu->setObjectName(QString::fromLatin1(table.objectName));
        fill(menu, table.items, fill);
        if (menu->objectName() == QLatin1String("Window"))
            connect(menu, &QMenu::aboutToShow, this, [this, menu] { updateWindowList(menu); });
        attachMenu(menu);
        // Shortcuts work while the menu bar is not shown (validated when they fire).
        m_window->addActions(menu->actions());
    }
    // ---- The browser's view commands and the canvas window (browser/) ----
    if (auto* view = bar->findChild<QMenu*>(QStringLiteral("View"), Qt::FindDirectChildrenOnly)) {
        fill(view, browserViewItems, fill);
    }
    if (auto* windows = bar->findChild<QMenu*>(QStringLiteral("Window"), Qt::FindDirectChildrenOnly)) {
        // Above the list of open windows, which follows the first separator.
        QAction* canvasWindow = makeAction(tr("Open Canvas in New Window"), "openCanvasWindow", windows);
        const QList<QAction*> items = windows->actions();
        const auto list = std::ranges::find_if(items, [](QAction* a) { return a->isSeparator(); });
        windows->insertAction(list == items.end() ? nullptr : *list, canvasWindow);
    }
    // ---- (end of the browser's view commands) ----
}

void LibraryWindowController::buildToolbar() {
    m_toolbar = m_window->addToolBar(tr("Toolbar"));
    m_toolbar->setObjectName(QStringLiteral("toolbar"));
    m_toolbar->setMovable(false);
    m_toolbar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    for (const ToolbarRow& row : toolbarRows()) {
        switch (row.shape) {
        case ToolbarRow::Shape::Separator:
            m_toolbar->addSeparator();
            break;
        case ToolbarRow::Shape::Button: {
            QAction* action = makeAction(tr(row.title), row.action, m_toolbar);
            action->setCheckable(row.checkable);
            if (row.kind) {
                action->setObjectName(QString::fromLatin1(row.objectName));
                action->setProperty("nlToolbarItem", int(*row.kind));
                m_toolbarEntries.push_back({*row.kind, {action}});
            } else {
                action->setProperty("nlToolbarButton", true);
            }
            action->setEnabled(!row.canvas);
            m_toolbar->addAction(action);
            break;
        }
        case ToolbarRow::Shape::Segments: {
            // A row of buttons, one per segment; exclusive segments share a QActionGroup.
            const ToolbarItem kind = *row.kind;
            const QString objectName = QString::fromLatin1(row.objectName);
            QActionGroup* group = nullptr;
            if (row.checkable) {
                group = new QActionGroup(m_toolbar);
                group->setExclusive(true);
                group->setProperty("nlToolbarItem", int(kind));
            }
            auto* box = new QWidget;
            box->setObjectName(objectName);
            auto* layout = new QHBoxLayout(box);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(0);
            ToolbarEntry entry{kind, {}};
            for (int tag = 0; tag < int(row.segments.size()); ++tag) {
                QAction* action = makeAction(tr(row.segments[std::size_t(tag)]), row.action,
                                             group ? static_cast<QObject*>(group) : box);
                action->setData(row.tags.empty() ? tag : row.tags[std::size_t(tag)]);
                action->setProperty("nlToolbarItem", int(kind));
                action->setCheckable(row.checkable);
                action->setEnabled(!row.canvas);
                if (group)
                    group->addAction(action);
                auto* button = new QToolButton;
                button->setObjectName(QStringLiteral("%1Segment%2").arg(objectName).arg(tag));
                button->setDefaultAction(action);
                if (!row.icons.empty()) {
                    // The theme's symbol where it has one, else a short sign; the title is the
                    // button's description.
                    action->setIcon(QIcon::fromTheme(QString::fromLatin1(row.icons[std::size_t(tag)])));
                    if (kind == ToolbarItem::Navigate)
                        action->setIconText(tag == 0   ? QStringLiteral("‹")
                                            : tag == 1 ? QStringLiteral("›")
                                                       : QStringLiteral("▶")); // validation: ❚❚ pauses
                    button->setToolButtonStyle(action->icon().isNull() ? Qt::ToolButtonTextOnly
                                                                       : Qt::ToolButtonIconOnly);
                    button->setAccessibleDescription(action->text());
                }
                layout->addWidget(button);
                entry.actions << action;
                if (kind == ToolbarItem::Zoom && tag == 1) {
                    entry.labelButton = button;
                    button->setMinimumWidth(56);
                }
                if (kind == ToolbarItem::Navigate && tag == 2)
                    entry.playButton = button;
            }
            m_toolbar->addWidget(box);
            m_toolbarEntries.push_back(entry);
            break;
        }
        }
    }
    // Activity: a button, or an indeterminate indicator while a service works.
    {
        auto* box = new QWidget;
        box->setObjectName(QStringLiteral("activityControl"));
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(0, 0, 0, 0);
        QAction* action = makeAction(tr("Activity"), "showActivityPopover", box);
        action->setObjectName(QStringLiteral("activityItem"));
        action->setProperty("nlToolbarItem", int(ToolbarItem::Activity));
        action->setIcon(QIcon::fromTheme(QStringLiteral("view-history"),
                                         QIcon::fromTheme(QStringLiteral("appointment-soon"))));
        auto* button = new QToolButton;
        button->setObjectName(QStringLiteral("activityButton"));
        button->setDefaultAction(action);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setAccessibleDescription(tr("Activity"));
        auto* progress = new QProgressBar;
        progress->setObjectName(QStringLiteral("activityProgress"));
        progress->setTextVisible(false);
        progress->setFixedWidth(48);
        progress->setVisible(false);
        row->addWidget(button);
        row->addWidget(progress);
        m_toolbar->addWidget(box);
        m_toolbarEntries.push_back({ToolbarItem::Activity, {action}, nullptr, progress});
    }
    auto* spacer = new QWidget;
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_toolbar->addWidget(spacer);
    m_search = new QLineEdit;
    m_search->setObjectName(QStringLiteral("searchField"));
    m_search->setPlaceholderText(tr("Search"));
    m_search->setClearButtonEnabled(true);
    // Narrower where the window is narrow, so the field stays on the toolbar.
    m_search->setMinimumWidth(120);
    m_search->setMaximumWidth(200);
    m_search->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* filterMenu = new QMenu(m_search);
    filterMenu->setObjectName(QStringLiteral("searchFilterMenu"));
    auto* filters = new QActionGroup(filterMenu);
    // Tags: 0 all fields, 1 tags, 2 name, 3 filter name, 4 object name, 5 status.
    const QString filterTitles[] = {tr("All Fields"), tr("Tags"),   tr("Name"),
                                    tr("Filter"),     tr("Object"), tr("Status")};
    for (int tag = 0; tag < 6; ++tag) {
        QAction* a = makeAction(filterTitles[tag], "searchImagesFilter", filterMenu);
        a->setData(tag);
        a->setCheckable(true);
        filterMenu->addAction(a);
        filters->addAction(a);
    }
    filters->actions().first()->setChecked(true);
    QAction* filterAction =
        m_search->addAction(QIcon::fromTheme(QStringLiteral("edit-find")), QLineEdit::LeadingPosition);
    connect(filterAction, &QAction::triggered, m_search,
            [this, filterMenu] { filterMenu->popup(m_search->mapToGlobal(QPoint(0, m_search->height()))); });
    m_toolbar->addWidget(m_search);
    // Every edit is a search; the first character opens the smart-album editor, clearing closes it.
    connect(m_search, &QLineEdit::textChanged, this, &LibraryWindowController::searchTextChanged);
}

} // namespace nl::app
