// The library window's menu bar and toolbar, each built from a table: a menu item or a toolbar
// item is one row naming its title, its routed action and, where it has them, its tag, shortcut,
// exclusive group and toolbar kind. Only the items with views of their own (the activity item and
// the search field) and the Window menu's list of open windows are made in code. Then the toolbar's
// validation over a snapshot of the window, and the Window menu's list.

#include "app/LibraryWindowMenus.h"

#include "app/LibraryWindowController.h"
#include "document/BackgroundService.h"
#include "document/LibraryDocument.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include <QActionGroup>
#include <QApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPointer>
#include <QProgressBar>
#include <QToolBar>
#include <QToolButton>

namespace nl::app {
namespace {

// Titles are translated in the window controller's context when the item is made.
#define NL_TITLE(text) QT_TRANSLATE_NOOP("nl::app::LibraryWindowController", text)

// A menu item without a tag (tags may be negative: zoom out is -2).
constexpr int noTag = std::numeric_limits<int>::min();

// Selects which list of the BrowserColumnMenus service fillColumns reads. SortKeys is that
// method's fallback branch, so a new enumerator would show the sort keys until it gets a branch of
// its own.
enum class ColumnMenu { None, Columns, Subtitles, SortKeys };

// One row of a menu table. The fill step in buildMenus tests the fields in a fixed order: a null
// title makes a separator, then columns, then submenu, and what is left is a plain item. Tag,
// shortcut, group and checkable are read for plain items alone, so setting them on a submenu row
// has no effect. The rows use designated initializers, which must follow the order of declaration,
// so a field moved here breaks the tables.
struct MenuItem {
    const char* title = nullptr; // null: a separator
    const char* action = nullptr;
    // Becomes the action's data(), which tells apart rows that share one action name. Zero is a
    // real tag (Canvas, Zoom to Fit), so absence needs a value of its own.
    int tag = noTag;
    // Wins over keys when both are set, and lets Qt choose the platform's own key.
    QKeySequence::StandardKey standardKey = QKeySequence::UnknownKey;
    const char* keys = nullptr;  // a shortcut beyond the standard ones (translated)
    // The name counts within one menu: fill keeps its groups per call, so the same name in a
    // submenu would make a second, independent group.
    const char* group = nullptr; // checkable, exclusive with the items of the same group
    // Not owned. It points to a table at namespace scope, which is read when the menus are built.
    // A pointer to an empty table still makes a submenu, one that starts without items; null makes
    // a plain item.
    const std::vector<MenuItem>* submenu = nullptr;
    bool checkable = false; // checked by its validation
    // A submenu of the browser's columns (one checkable item each, `action` with the column's
    // type as tag), followed by `submenu`'s items after a separator.
    ColumnMenu columns = ColumnMenu::None;
};

// A top-level menu. The object name is never translated and serves as a key: buildMenus compares
// it with "View" and "Window" to place the Image menu, connect the window list and append further
// items. Renaming one of those two would drop these additions without an error.
struct Menu {
    const char* title;
    const char* objectName;
    std::vector<MenuItem> items;
};

// Each table holds a copy. The null title is what marks it, so an item whose title is forgotten
// turns into a separator as well.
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
// All rows route to one action and differ by tag alone, so the tag, not the row's position,
// identifies the inspector. Because of the separator the two part ways: Preview is the tenth row
// but has tag 9.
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

// These tags are a numbering apart from the one in browserShowItems: Bias is 3 here and 1 there,
// Light is 6 here and 4 there. A number must not be carried from one command to the other.
const std::vector<MenuItem> imageTypeItems{
    {.title = NL_TITLE("Master Bias"), .action = "selectImageType", .tag = 0, .checkable = true},
    {.title = NL_TITLE("Master Dark"), .action = "selectImageType", .tag = 1, .checkable = true},
    {.title = NL_TITLE("Master Flat"), .action = "selectImageType", .tag = 2, .checkable = true},
    {.title = NL_TITLE("Bias"), .action = "selectImageType", .tag = 3, .checkable = true},
    {.title = NL_TITLE("Dark"), .action = "selectImageType", .tag = 4, .checkable = true},
    {.title = NL_TITLE("Flat"), .action = "selectImageType", .tag = 5, .checkable = true},
    {.title = NL_TITLE("Light"), .action = "selectImageType", .tag = 6, .checkable = true},
};

// Kept out of menus() because buildMenus inserts it after View. The static is built on the first
// call and keeps its address, which buildMenus stores as a pointer. Rows that pair an action with
// rebuiltItems start as empty submenus and get their contents later, while Image Type has no
// action and keeps its fixed rows.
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
    // Built once and shared by every library window; it holds text and names, and the QActions are
    // made from it per window. A command may stand in several rows, as importSourceFolderImages
    // does in File and in Source Folders, and each row gets its own action. Give the shortcut to
    // one of them, since Qt treats a key held by two active actions as ambiguous and triggers
    // neither.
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
// Six rows share one action and are told apart by tag; the last four have an action each and need
// none. No row names a group, so Qt does not make the types exclude each other.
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
// Appended to the finished View menu, hence the leading separator. On the rows with columns the
// action goes to each generated item and not to the submenu itself. Sort By sets both columns and
// submenu, so it shows the sort keys, a separator, then Ascending, Descending and Reverse Sort
// Order.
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
    // Decides which fields buildToolbar reads: Button uses title, Segments uses segments with tags
    // and icons, and Separator uses nothing.
    enum class Shape { Button, Segments, Separator };
    // The default makes an empty row, {}, a separator in the table.
    Shape shape = Shape::Separator;
    // Optional for a button, but required for segments, where buildToolbar dereferences it without
    // a test.
    std::optional<ToolbarItem> kind; // none: a button the toolbar pass leaves alone
    // The routed name. All segments of a row share it and are told apart by their data().
    const char* action = nullptr;
    const char* title = nullptr; // a button's label
    // A segment's position is its identity for validation: the selected segment and the enabled
    // flags are matched by index, whatever data() the segment carries.
    std::vector<const char*> segments;
    // Given to a button's action or to the box around the segments, whose buttons add their
    // position, as in zoomControlSegment1. A button row without a kind does not get one.
    const char* objectName = nullptr;
    bool checkable = false;         // a button with a check state; segments that exclude each other
    bool canvas = false;            // disabled until a canvas answers it
    // When not empty it needs one entry per segment, because it is indexed by the segment's
    // position without a bounds check.
    std::vector<int> tags;          // the segments' data(); empty: their positions
    // Indexed like tags, so it also needs one entry per segment when it is not empty.
    std::vector<const char*> icons; // the segments' theme icons; empty: text only
};

// The order of the rows is the order on the toolbar, from left to right; the activity item and the
// search field are added after them in code. Match and Blind share one kind and therefore one
// rule, yet each gets its own entry and is also validated under its own action name.
const std::vector<ToolbarRow>& toolbarRows() {
    using Shape = ToolbarRow::Shape;
    // The rows are positional initializers, so a field added in the middle of ToolbarRow shifts
    // the values after it. The middle zoom segment has an empty title because validation writes
    // its label. Navigate shows Back, Forward, Play at positions 0, 1, 2 while their tags are -1,
    // 1, 0, the same numbers the View menu uses for navigateCanvas.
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

// Both builders go through the controller's main window, so that window must exist before this
// object is made. No validation runs here: until the first validateToolbar the items show the
// state their rows give them.
LibraryWindowMenus::LibraryWindowMenus(LibraryWindowController& window, const PaneRegistry& registry)
    : m_controller(window), m_registry(registry) {
    buildMenus();
    buildToolbar();
}

// Turns the tables into menus in three steps: put the menus in order, fill each one recursively,
// then find View and Window again by object name to add the browser's and the canvas window's
// items. The last step depends on the loop having created and named those menus.
void LibraryWindowMenus::buildMenus() {
    // Every item is added here by name; nothing is removed afterwards by its position.
    QMainWindow* const window = m_controller.mainWindow();
    QMenuBar* bar = window->menuBar();
    // Null when the registry offers no such service. The column submenus are then made without
    // column items, and Sort By keeps its direction items.
    const auto* columnMenus = m_registry.service<BrowserColumnMenus>();
    // Makes one checkable action for each column the browser offers. The same column type may
    // appear in several of these menus, so the row's action name says what to do with it.
    auto fillColumns = [this, columnMenus](QMenu* menu, const MenuItem& item) {
        if (!columnMenus)
            return;
        // The lists are read once, while the menu is built; a column added to the service later
        // does not appear in this window.
        const auto& items = item.columns == ColumnMenu::Columns     ? columnMenus->columns
                            : item.columns == ColumnMenu::Subtitles ? columnMenus->subtitles
                                                                    : columnMenus->sortKeys;
        for (const BrowserColumnMenus::Item& column : items) {
            // The column's title is used as it comes, without tr, unlike the titles from the
            // tables. The action has the menu as its parent and goes away with it.
            QAction* action = m_controller.makeAction(column.title, item.action, menu);
            action->setData(column.column);
            action->setCheckable(true);
            menu->addAction(action);
        }
    };
    // A lambda cannot name itself, so it receives itself as self in order to recurse into
    // submenus. The explicit void return type is needed, because the recursive call comes before a
    // return type could be deduced.
    auto fill = [this, &fillColumns](QMenu* menu, const std::vector<MenuItem>& items, auto& self) -> void {
        // Keyed by the group's text, so equal names meet even when the literals have different
        // addresses. The map is local to one call, and the groups it points to belong to the menu
        // and outlive it.
        std::map<QByteArray, QActionGroup*> groups;
        for (const MenuItem& item : items) {
            // Must come first: a separator has no title to translate and no action to route.
            if (!item.title) {
                menu->addSeparator();
                continue;
            }
            // Tested before submenu because Sort By sets both. In the other order it would show
            // its three direction items and lose the sort keys.
            if (item.columns != ColumnMenu::None) {
                QMenu* submenu = menu->addMenu(tr(item.title));
                // The untranslated title, so the submenu can be found by the same name in every
                // language.
                submenu->setObjectName(QString::fromUtf8(item.title));
                fillColumns(submenu, item);
                // The extra rows follow the generated ones. If no column was added, the separator
                // stands first in the menu, where QMenu hides it by default.
                if (item.submenu) {
                    submenu->addSeparator();
                    self(submenu, *item.submenu, self);
                }
                m_controller.attachMenu(submenu);
                continue;
            }
            // Tests the pointer, not the size: the empty rebuiltItems passes and gives a submenu
            // whose contents are made later.
            if (item.submenu) {
                QMenu* submenu = menu->addMenu(tr(item.title));
                submenu->setObjectName(QString::fromUtf8(item.title));
                // A submenu with an action is rebuilt by that action's validation.
                if (item.action)
                    submenu->menuAction()->setProperty(WindowController::ActionNameProperty,
                                                       QByteArray(item.action));
                // The nested call starts with its own map of groups, so exclusivity does not reach
                // across menu levels.
                self(submenu, *item.submenu, self);
                m_controller.attachMenu(submenu);
                continue;
            }
            QAction* action = m_controller.makeAction(tr(item.title), item.action, menu);
            // Without this test an untagged item would carry the smallest int as its data instead
            // of an invalid QVariant.
            if (item.tag != noTag)
                action->setData(item.tag);
            // Has to run before the group is handled. Grouped rows leave checkable false, and this
            // line would undo the true that the group branch sets.
            action->setCheckable(item.checkable);
            // The platform may define no key for a standard command, in which case the item has no
            // shortcut; keys is not used as a substitute.
            if (item.standardKey != QKeySequence::UnknownKey)
                action->setShortcut(item.standardKey);
            else if (item.keys)
                action->setShortcut(QKeySequence(tr(item.keys)));
            if (item.group) {
                // A reference into the map, so the group made below is stored for the next rows.
                // Canvas finds an empty slot and creates the persona group; Library and Image
                // Search then find it and join.
                QActionGroup*& group = groups[item.group];
                if (!group)
                    group = new QActionGroup(menu);
                // Needed because the grouped rows do not set checkable themselves, and an
                // exclusive group works through the check state.
                action->setCheckable(true);
                group->addAction(action);
            }
            menu->addAction(action);
        }
    };
    // Pointers into static tables, so no rows are copied. The result is File, Edit, View, Image,
    // Window, Help.
    std::vector<const Menu*> ordered;
    // Must stay a reference: the address taken below would dangle if table were a copy made for
    // each pass.
    for (const Menu& table : menus()) {
        ordered.push_back(&table);
        // The string_view compares the characters; a plain == on the two char pointers would
        // compare addresses.
        if (std::string_view(table.objectName) == "View")
            ordered.push_back(&imageMenu()); // the browser's, after View
    }
    for (const Menu* each : ordered) {
        const Menu& table = *each;
        QMenu* menu = bar->addMenu(tr(table.title));
        menu->setObjectName(QString::fromLatin1(table.objectName));
        // An item that says why it is disabled (Blind Match while remote solving is off) says it
        // in its tooltip; items without one of their own show none.
        menu->setToolTipsVisible(true);
        fill(menu, table.items, fill);
        // Only this menu depends on what is open at the moment, so its list is made just before it
        // shows. The controller is the connection's context, which ends the connection when the
        // controller is destroyed.
        if (menu->objectName() == QLatin1String("Window"))
            QObject::connect(menu, &QMenu::aboutToShow, &m_controller, [menu] { updateWindowList(menu); });
        m_controller.attachMenu(menu);
        // Shortcuts work while the menu bar is not shown (validated when they fire).
        window->addActions(menu->actions());
    }
    // ---- The browser's view commands and the canvas window (browser/) ----
    if (auto* view = bar->findChild<QMenu*>(QStringLiteral("View"), Qt::FindDirectChildrenOnly)) {
        // Runs after the loop has added the menu's actions to the window, so these rows are not
        // among them. A shortcut given to one of them would need its own addAction on the window
        // to work while the menu bar is hidden.
        fill(view, browserViewItems, fill);
    }
    if (auto* windows = bar->findChild<QMenu*>(QStringLiteral("Window"), Qt::FindDirectChildrenOnly)) {
        // Above the list of open windows, which follows the first separator.
        QAction* canvasWindow =
            m_controller.makeAction(tr("Open Canvas in New Window"), "openCanvasWindow", windows);
        // A copy of the menu's current actions: Minimize, Console and the separator, since the
        // window list is not filled before the menu first opens.
        const QList<QAction*> items = windows->actions();
        const auto list = std::ranges::find_if(items, [](QAction* a) { return a->isSeparator(); });
        // Inserts before the separator, which gives Minimize, Console, Open Canvas in New Window,
        // separator, and later the windows. With a null position insertAction appends, so a menu
        // without a separator still gets the item.
        windows->insertAction(list == items.end() ? nullptr : *list, canvasWindow);
    }
    // ---- (end of the browser's view commands) ----
}

// Builds the toolbar from left to right: the table's rows, the activity control, a stretching
// spacer and the search field. Each item with a kind also leaves a ToolbarEntry holding its
// actions and special widgets, and validateToolbar later works from those entries instead of
// searching the toolbar.
void LibraryWindowMenus::buildToolbar() {
    m_toolbar = m_controller.mainWindow()->addToolBar(tr("Toolbar"));
    m_toolbar->setObjectName(QStringLiteral("toolbar"));
    m_toolbar->setMovable(false);
    // Applies to the buttons the toolbar creates for its own actions. The QToolButtons placed in
    // boxes below do not follow it and set a style themselves where they need one.
    m_toolbar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    for (const ToolbarRow& row : toolbarRows()) {
        switch (row.shape) {
        case ToolbarRow::Shape::Separator:
            m_toolbar->addSeparator();
            break;
        case ToolbarRow::Shape::Button: {
            QAction* action = m_controller.makeAction(tr(row.title), row.action, m_toolbar);
            action->setCheckable(row.checkable);
            // A kind ties the button to a rule in validateToolbarItem. Without one it gets no
            // entry and is validated by its responder alone.
            if (row.kind) {
                action->setObjectName(QString::fromLatin1(row.objectName));
                // validateToolbar also uses this property as a filter: toolbar actions that lack
                // it are passed to the controller's general validation.
                action->setProperty("nlToolbarItem", int(*row.kind));
                m_toolbarEntries.push_back({*row.kind, {action}});
            } else {
                action->setProperty("nlToolbarButton", true);
            }
            // Canvas items start disabled and stay so, because validation leaves their enabled
            // state untouched until a canvas exists. Starting them enabled would leave them
            // clickable with nothing to act on.
            action->setEnabled(!row.canvas);
            m_toolbar->addAction(action);
            break;
        }
        case ToolbarRow::Shape::Segments: {
            // A row of buttons, one per segment; exclusive segments share a QActionGroup.
            const ToolbarItem kind = *row.kind;
            const QString objectName = QString::fromLatin1(row.objectName);
            // Stays null for rows that are not checkable, such as zoom and navigate, whose
            // segments act as separate push buttons.
            QActionGroup* group = nullptr;
            if (row.checkable) {
                group = new QActionGroup(m_toolbar);
                group->setExclusive(true);
                group->setProperty("nlToolbarItem", int(kind));
            }
            // Has no parent until addWidget below hands it to the toolbar, which then owns it
            // together with its layout and buttons.
            auto* box = new QWidget;
            box->setObjectName(objectName);
            auto* layout = new QHBoxLayout(box);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(0);
            ToolbarEntry entry{kind, {}};
            // Here tag is the segment's position, not its data(). For Navigate the positions 0, 1,
            // 2 carry the data -1, 1, 0.
            for (int tag = 0; tag < int(row.segments.size()); ++tag) {
                QAction* action = m_controller.makeAction(tr(row.segments[std::size_t(tag)]), row.action,
                                                          group ? static_cast<QObject*>(group) : box);
                // The command reads this value, while validation and the object names go by
                // position.
                action->setData(row.tags.empty() ? tag : row.tags[std::size_t(tag)]);
                action->setProperty("nlToolbarItem", int(kind));
                action->setCheckable(row.checkable);
                action->setEnabled(!row.canvas);
                if (group)
                    group->addAction(action);
                auto* button = new QToolButton;
                // Numbered by position, so the Play button is navigateControlSegment2 although its
                // data is 0.
                button->setObjectName(QStringLiteral("%1Segment%2").arg(objectName).arg(tag));
                // The button follows its action's text, icon, enabled and checked state, so
                // validation can mostly work on the actions alone.
                button->setDefaultAction(action);
                if (!row.icons.empty()) {
                    // The theme's symbol where it has one, else a short sign; the title is the
                    // button's description.
                    action->setIcon(QIcon::fromTheme(QString::fromLatin1(row.icons[std::size_t(tag)])));
                    // A tool button shows the icon text where it has no icon, so the short sign
                    // appears there while text() keeps the full word. The signs are chosen by
                    // position and must be changed together with the order of the row's segments.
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
                // The middle zoom segment serves as the label that validation fills with text. The
                // minimum width keeps it from collapsing while its title is still empty.
                if (kind == ToolbarItem::Zoom && tag == 1) {
                    entry.labelButton = button;
                    button->setMinimumWidth(56);
                }
                // Also tied to the position: if Play moves within the row, this index has to move
                // with it, or validation would turn another segment into Pause.
                if (kind == ToolbarItem::Navigate && tag == 2)
                    entry.playButton = button;
            }
            m_toolbar->addWidget(box);
            // Stores a copy, so it has to follow the loop that collects the actions and the
            // special buttons.
            m_toolbarEntries.push_back(entry);
            break;
        }
        }
    }
    // Activity: a button, or an indeterminate indicator while a service works.
    {
        // Holds the button and the progress bar side by side as one toolbar item, so the bar can
        // appear next to the button without another toolbar entry.
        auto* box = new QWidget;
        box->setObjectName(QStringLiteral("activityControl"));
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(0, 0, 0, 0);
        QAction* action = m_controller.makeAction(tr("Activity"), "showActivityPopover", box);
        action->setObjectName(QStringLiteral("activityItem"));
        action->setProperty("nlToolbarItem", int(ToolbarItem::Activity));
        // The second icon is the fallback for themes without the first. validateToolbar repeats
        // the pair when it puts the icon back after work has ended.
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
        // Hidden explicitly, because a child widget that was not hidden would appear along with
        // its box.
        progress->setVisible(false);
        row->addWidget(button);
        row->addWidget(progress);
        m_toolbar->addWidget(box);
        m_toolbarEntries.push_back({ToolbarItem::Activity, {action}, nullptr, progress});
    }
    // Takes up the free width, which pushes the search field towards the right end of the toolbar.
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
    // Owned by the search field, as are the group and the actions below it, so the whole menu goes
    // away with the field.
    auto* filterMenu = new QMenu(m_search);
    filterMenu->setObjectName(QStringLiteral("searchFilterMenu"));
    auto* filters = new QActionGroup(filterMenu);
    // Tags: 0 all fields, 1 tags, 2 name, 3 filter name, 4 object name, 5 status.
    const QString filterTitles[] = {tr("All Fields"), tr("Tags"),   tr("Name"),
                                    tr("Filter"),     tr("Object"), tr("Status")};
    // The index is both the title's place in the array and the filter number in data(), so a new
    // filter needs a title at its own number and a higher bound here.
    for (int tag = 0; tag < 6; ++tag) {
        QAction* a = m_controller.makeAction(filterTitles[tag], "searchImagesFilter", filterMenu);
        a->setData(tag);
        a->setCheckable(true);
        filterMenu->addAction(a);
        filters->addAction(a);
    }
    // Marks All Fields, which has tag 0. setChecked does not emit triggered, so building the menu
    // runs no search.
    filters->actions().first()->setChecked(true);
    QAction* filterAction =
        m_search->addAction(QIcon::fromTheme(QStringLiteral("edit-find")), QLineEdit::LeadingPosition);
    // Opens the filter menu at the field's lower left corner. Both captured pointers stay valid
    // for as long as the connection does: the field is its context and owns the menu.
    QObject::connect(filterAction, &QAction::triggered, m_search, [search = m_search, filterMenu] {
        filterMenu->popup(search->mapToGlobal(QPoint(0, search->height())));
    });
    m_toolbar->addWidget(m_search);
}

// ---- Validation ----

void LibraryWindowMenus::validateToolbar() {
    if (!m_toolbar)
        return;
    // Each item's own rule over one snapshot of the window; then a responder must exist.
    const ToolbarWindowState state = toolbarWindowState();
    // The members of v read here are optionals, and an unset one means leave that aspect as it is.
    // A rule can thus change a label or a check mark without touching whether the item is enabled.
    for (const ToolbarEntry& entry : m_toolbarEntries) {
        const ToolbarValidation v = validateToolbarItem(entry.kind, state);
        // Single buttons ignore the per-segment flags and follow the item's own enabled state.
        const bool segmented = entry.actions.size() > 1;
        for (qsizetype i = 0; i < entry.actions.size(); ++i) {
            QAction* action = entry.actions[i];
            const QByteArray name = action->property(WindowController::ActionNameProperty).toByteArray();
            // Unset: the item keeps its state (the canvas items while there is no canvas).
            if (v.enabled) {
                // The rule gives flags for up to three segments. A later segment, or one whose
                // flag is unset, counts as enabled, and the item's overall state still applies.
                const bool segment = segmented && i < 3 ? v.segmentEnabled[size_t(i)].value_or(true) : true;
                // All three must agree, and the controller is asked last, only if the rule allows
                // the item. The name makes the difference for Match and Blind: they get the same
                // answer from the rule but can get different ones from the controller.
                action->setEnabled(*v.enabled && segment && m_controller.validate(name, action));
            }
            // Compares with the position, not with data(). Setting the check mark does not emit
            // triggered, so showing the current persona or view does not run its command again.
            if (v.selectedSegment && action->isCheckable())
                action->setChecked(i == *v.selectedSegment);
            if (v.on && action->isCheckable())
                action->setChecked(*v.on);
        }
        // The button's text is set after the action's, because a change of its default action
        // makes a tool button take its text from that action again.
        if (entry.labelButton && v.label) {
            entry.labelButton->defaultAction()->setText(*v.label);
            entry.labelButton->setText(*v.label);
        }
        if (entry.playButton && v.showsPause) {
            // The text, sign, icon, style and description change together. The style is chosen
            // after the icon is set, since it depends on whether the theme had one, and the
            // description is read from the text set just before.
            const bool pause = *v.showsPause;
            QAction* action = entry.playButton->defaultAction();
            action->setText(pause ? tr("Pause") : tr("Play"));
            action->setIconText(pause ? QStringLiteral("❚❚") : QStringLiteral("▶")); // where no symbol shows
            action->setIcon(QIcon::fromTheme(pause ? QStringLiteral("media-playback-pause")
                                                   : QStringLiteral("media-playback-start")));
            entry.playButton->setToolButtonStyle(action->icon().isNull() ? Qt::ToolButtonTextOnly
                                                                         : Qt::ToolButtonIconOnly);
            entry.playButton->setAccessibleDescription(action->text());
        }
        if (entry.progress && v.showsProgress) {
            // While busy the bar takes the place of the icon. A range of 0 to 0 is how
            // QProgressBar shows work of unknown length; 0 to 1 ends that animation once the work
            // is done.
            const bool busy = *v.showsProgress;
            QAction* action = entry.actions.value(0);
            if (action)
                action->setIcon(busy
                                    ? QIcon()
                                    : QIcon::fromTheme(QStringLiteral("view-history"),
                                                       QIcon::fromTheme(QStringLiteral("appointment-soon"))));
            entry.progress->setRange(0, busy ? 0 : 1); // indeterminate while busy
            entry.progress->setVisible(busy);
        }
    }
    // Items without a rule of their own (the inspectors toggle) follow their responder.
    QList<QAction*> plain;
    // Besides the Inspectors button this collects the separators and the actions that addWidget
    // made for the boxes, the spacer and the search field, as none of them carries the property.
    // Segment actions sit inside their boxes and are not in this list.
    for (QAction* action : m_toolbar->actions())
        if (!action->property("nlToolbarItem").isValid())
            plain << action;
    m_controller.validateActions(plain);
    if (m_search) {
        // The search field is a widget without an entry, so its rule is asked here, over the same
        // snapshot. An unset answer counts as enabled, unlike for the entries, which then keep
        // their state.
        const bool enabled = validateToolbarItem(ToolbarItem::Search, state).enabled.value_or(true);
        if (!enabled && !m_search->text().isEmpty())
            m_search->clear(); // the browser drops the text filter with the text
        // Comes after the clearing above, so a disabled field does not keep a filter text that the
        // user could no longer remove.
        m_search->setEnabled(enabled);
        m_search->setPlaceholderText(searchPlaceholder(m_searchFilter, m_searchFilterTitle));
    }
}

// Collects everything the rules need in one pass, so all items are judged by the same state. A
// document, gallery, canvas or browser that does not exist leaves its fields at their defaults.
// The panes are looked up anew on each call and are not kept.
ToolbarWindowState LibraryWindowMenus::toolbarWindowState() const {
    ToolbarWindowState s;
    s.persona = m_controller.persona();
    s.viewType = m_controller.viewType();
    // The controller holds the document weakly, so this is null once the document is gone; the
    // local pointer keeps it alive while its fields are read.
    if (const auto doc = m_controller.libraryDocument()) {
        s.locked = doc->isLocked();
        s.hasSelection = !doc->selectedVersions().empty();
        s.documentLoading = doc->isRendering();
        // Any one of the four services with active tasks is enough. A service may be null and then
        // counts as idle, and once one is busy the remaining ones are not asked.
        for (const auto& service :
             {doc->importService(), doc->downloadService(), doc->plateSolverBackgroundService(),
              doc->remotePlateSolverBackgroundService()})
            s.serviceBusy = s.serviceBusy || (service && service->hasActiveTasks());
    }
    if (const GalleryPane* gallery = m_controller.galleryViewController()) {
        // The gallery reports whether the canvas window is hidden and the snapshot stores whether
        // it is open, hence the negation. The next field keeps the gallery's sense.
        s.canvasWindowOpen = !gallery->isHiddenCanvasWindow();
        s.hiddenCanvas = gallery->isHiddenCanvas();
    }
    if (const CanvasPane* canvas = m_controller.canvasViewController()) {
        s.hasCanvas = true;
        // A canvas can exist without showing a version, so this is kept apart from hasCanvas.
        s.canvasShowsVersion = canvas->version() != nullptr;
        s.stfHasInput = canvas->stfHasInput();
        s.magnification = canvas->magnification();
        s.inverted = canvas->isInverted();
        s.canFocusBack = canvas->canFocusBack();
        s.canFocusForward = canvas->canFocusForward();
        s.animating = canvas->isAnimating();
    }
    if (const BrowserPane* browser = m_controller.browserViewController())
        s.canMatch = browser->canWCSMatch();
    // The controller keeps the detached popovers in QPointers, so a destroyed one reads as null
    // here and counts as not detached.
    s.detachedSTF = m_controller.detachedSTFPopover() != nullptr;
    s.detachedOverlay = m_controller.detachedOverlayPopover() != nullptr;
    s.detachedActivity = m_controller.detachedActivityPopover() != nullptr;
    return s;
}

// Remembers the filter and its title as well as showing them, because validateToolbar rewrites the
// placeholder on each pass and would otherwise bring back the old one. It neither runs a search
// nor changes the check marks in the filter menu.
void LibraryWindowMenus::setSearchFilter(int filter, const QString& title) {
    m_searchFilter = filter;
    m_searchFilterTitle = title;
    if (m_search)
        m_search->setPlaceholderText(searchPlaceholder(m_searchFilter, m_searchFilterTitle));
}

// Finds the toolbar widget a popover can point at. The sender's own widget comes first; failing
// that, a visible button with the same action name is used, so Show STF Panel in the View menu
// leads to the STF button. The result is null when neither exists, which the caller has to handle.
QWidget* LibraryWindowMenus::anchorFor(const QVariant& sender, const QByteArray& actionName) const {
    if (!m_toolbar)
        return nullptr;
    // A sender that holds no QAction gives null here and falls through. So does an action inside a
    // box, such as Activity, because the toolbar knows only the box and not the action; the search
    // by name below then finds its button.
    if (auto* action = qobject_cast<QAction*>(sender.value<QObject*>()))
        if (QWidget* widget = m_toolbar->widgetForAction(action))
            return widget;
    // A menu item or a key: the toolbar's button for the same command.
    for (auto* button : m_toolbar->findChildren<QToolButton*>())
        if (button->defaultAction() &&
            button->defaultAction()->property(WindowController::ActionNameProperty).toByteArray() ==
                actionName &&
            button->isVisible())
            return button;
    // Reached also when the matching button exists but is not visible, for example while the
    // toolbar is hidden.
    return nullptr;
}

// ---- The Window menu ----

void LibraryWindowMenus::updateWindowList(QMenu* menu) {
    // The list is rebuilt each time: the previous items go by their mark, not by position.
    for (QAction* action : menu->actions())
        if (action->property("nlWindowListItem").toBool()) {
            // Removing during the loop works because actions() returned a copy of the list. The
            // deletion waits for the event loop, so an action is not destroyed while a signal of
            // its own may still be running.
            menu->removeAction(action);
            action->deleteLater();
        }
    QList<QWidget*> windows;
    // Popups, tool windows and dialogs have other window types and stay out, as do windows without
    // a title. A minimized window still counts as visible in Qt, so it is listed and can be
    // brought back.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->windowType() == Qt::Window && !widget->windowTitle().isEmpty())
            windows << widget;
    // Sorted by title in the user's locale, not by when a window was opened. The sort is not
    // stable, so windows with equal titles may come in either order.
    std::sort(windows.begin(), windows.end(), [](const QWidget* a, const QWidget* b) {
        return a->windowTitle().localeAwareCompare(b->windowTitle()) < 0;
    });
    // Windows of this window (the report) count too; they are not top level.
    const QWidget* active = QApplication::activeWindow();
    // The actions are appended, which places them after the separator that ends the fixed items.
    // If no window of the application is active, none is checked.
    for (QWidget* widget : windows) {
        auto* action = new QAction(widget->windowTitle(), menu);
        // The mark by which the next rebuild recognizes and removes this item; without it the list
        // would grow each time the menu opens.
        action->setProperty("nlWindowListItem", true);
        action->setCheckable(true);
        action->setChecked(widget == active);
        // The window is the connection's context, so closing and destroying it also disconnects
        // the item. The item itself stays in the menu until the next rebuild, and the QPointer
        // covers a target that is already gone.
        QObject::connect(action, &QAction::triggered, widget, [target = QPointer<QWidget>(widget)] {
            if (!target)
                return;
            // A minimized window has to be restored first, because raising it changes the stacking
            // order but does not bring it back on screen.
            if (target->isMinimized())
                target->showNormal();
            target->raise();
            target->activateWindow();
        });
        menu->addAction(action);
    }
}

} // namespace nl::app
