#pragma once

// The library browser of the centre pane: it decides which versions of the library are shown and
// in which order (BrowserQuery.h, VersionSortOrder.h), keeps them in a list model
// (VersionListModel.h) for the grid, list and strip that fill its three slots, and shows the
// focus bar (what is shown), the item count, the filter and sort pop-ups and the zoom slider.
//
// - It never changes the selection or the focus itself: it follows the document's bus (navigator
//   selections, the document's Did notifications, renders and thumbnails) and asks for selection
//   and focus changes by posting Will notifications through the document.
// - Reload requests from the bus coalesce into one reload per event-loop turn; reloadData() runs
//   one at once. A reload hands the order to the window (its sort descriptors and its version
//   order, which the window's image jobs use).
// - A render's progress indicator shows only when the render takes more than 0.5 s: one timer per
//   version on the document's clock, cancelled when the image arrives.
// - Its user settings (zoom, image-type filter, column states) live in stateDictionary(), in the
//   stored form of ColumnStates.h.
//
// Main thread only.

#include "app/Panes.h"
#include "browser/BadgeService.h"
#include "browser/BrowserQuery.h"
#include "browser/ColumnStates.h"
#include "browser/VersionSortOrder.h"
#include "document/DocumentClock.h"
#include "model/MOObject.h"
#include "platform/graph/Changeset.h"

#include <deque>
#include <map>
#include <memory>
#include <optional>

#include <QPointer>
#include <QSet>
#include <QString>

class QLabel;
class QFileDialog;
class QMenu;
class QMimeData;
class QSlider;
class QStackedWidget;
class QToolButton;

namespace nl::document {
class LibraryDocument;
struct Notification;
} // namespace nl::document

namespace nl::browser {

class BadgeService;
class ImageBrowserController;
class MasterFileWatcher;
class OutlineBrowserController;
class PopUpButton;
class VersionListModel;
struct BrowserSettings;
class MasterAvailability;
class SelectionAnswers;
class PlateSolveCommands;
class VersionCommands;
class MasterFileCommands;
class EditCommands;
class FolderCommands;
class StackCommands;
class ViewCommands;

class BrowserController : public app::BrowserPane {
    Q_OBJECT
public:
    explicit BrowserController(const app::PaneContext& context, QObject* parent = nullptr);
    ~BrowserController() override;

    // ---- What is shown ----
    VersionListModel* versionModel() const { return m_model; }
    // The shown versions in browser order.
    const std::vector<std::shared_ptr<MOVersion>>& shownVersions() const;
    // 0 grid, 1 list, 2 strip: the visible slot (0 when none is).
    int viewType() const;
    // 0 to 2 shows that slot (the zoom slider only with the grid); any other value hides all three
    // and leaves the zoom slider as it was.
    void setViewType(int viewType);
    // Brings the list up to date now. While the last fetch's query still holds (the same
    // selection, filters and focused stack) it applies the library's changes processed since
    // (those of this turn are processed first): only the changed versions are read, tested
    // against the predicate and put into the order, and the model gets the removed, moved and
    // inserted rows. A changed query, or a change the browser cannot trace to its versions (a
    // smart album's or a tag's, a refresh from the store), makes it fetch (fetchData).
    void reloadData();
    // Rebuilds the list from one fetch now: predicate, candidates, order, model, label.
    void fetchData();
    // Puts the shown versions into the current sort order without fetching them again, while
    // the last fetch still holds: the same query, no change to the library since (changes of
    // this turn are processed first) and no reload asked for. Otherwise it reloads. The order is
    // the one a fetch and sort would give, ties included (a fetch's order breaks the last ties).
    // The sort and direction commands go through here.
    void resortData();
    // How many times the shown versions were fetched: a reload after a change of the query
    // fetches, one after changes of the library applies them, a resort does neither.
    std::uint64_t fetchCount() const { return m_fetchCount; }
    // Asks for one reload on the next event-loop turn (requests until then coalesce).
    void setNeedsReload();
    bool reloadPending() const { return m_reloadPending; }
    void updateLabel();
    // Asks the document to select versions of the list shown now: a user's selection in the grid
    // or the list, Select All, the shrinking after a reload. Such a request may be answered after
    // another list is shown (requests wait for an idle moment, a reload does not): what its answer
    // holds beyond the list shown then is asked to go, as after a reload.
    void askToSelect(const VersionSet& versions, const void* sender);

    // ---- Selection queries ----
    VersionSet selectedVersions() const;
    // The same, shared instead of copied (LibraryDocument::sharedSelectedVersions).
    std::shared_ptr<const VersionSet> sharedSelectedVersions() const;
    std::shared_ptr<MOVersion> focusedVersion() const;
    // In the list, the clicked version when it lies outside the selection; else the selection.
    VersionSet clickedOrSelection() const;
    // The same, shared instead of copied (the document's selection set as it keeps it).
    std::shared_ptr<const VersionSet> sharedClickedOrSelection() const;
    // The list reports the version under its last click (null: none).
    void setClickedVersion(const std::shared_ptr<MOVersion>& version) { m_clickedVersion = version; }

    // ---- State ----
    const BrowserQueryState& queryState() const { return m_query; }
    std::shared_ptr<MOFolder> folder() const { return m_query.folder; }
    std::shared_ptr<MOStack> stack() const { return m_query.stack; }
    app::NavigatorType navigatorType() const { return m_query.navigatorType; }
    int filterType() const { return m_query.filterType; }
    void setFilterType(int filterType);
    // Stores the editor's filter when it differs, then always reloads.
    void setFilterPredicate(const graph::PredicatePtr& predicate);
    void setStatusFilters(bool matched, bool unmatched, bool accepted, bool rejected);

    const VersionSortOrder& sortOrder() const { return m_sortOrder; }
    int sortColumnType() const { return m_sortOrder.columnType(); }
    bool sortDirection() const { return m_sortOrder.ascending(); }
    QString sortColumnIdentifier() const;
    // Sorts by the column in the current direction (and reloads when asked).
    void sortBrowserByColumnType(int columnType, bool reload = true);
    // Sorts by the column of the identifier (the name column for an unknown one) and reloads.
    void sortBrowserByColumnIdentifier(const QString& identifier);
    // The same column in another direction, with the column's own comparison; no reload.
    void setSortDirection(bool ascending);

    QVariantMap& stateDictionary() { return m_stateDictionary; }
    // The column states of the current filter type.
    ColumnStates columnStates();
    QStringList columnIdentifiers() { return columnStates().columnIdentifiers(); }
    QStringList subtitleColumnIdentifiers() {
        return columnStates().subtitleColumnIdentifiers(m_query.stack != nullptr);
    }

    // ---- The command units (commands/): their actions, which undo and redo call again ----
    // The commands act on clickedOrSelection() (or on versions dropped on the navigator); each
    // undoable one is one named step on the undo manager of the document's main context, whose
    // sender on undo and redo is the step its unit kept (commands/VersionStep.h).
    // Folder state and albums (commands/FolderCommands.h).
    FolderCommands& folderCommands() const { return *m_folders; }
    // Stacks and review (commands/StackCommands.h).
    StackCommands& stackCommands() const { return *m_stack; }

    // Dragging versions (VersionDragPayload.h, VersionDragModel.h): the views call these from their models'
    // drag hooks.
    bool canDragVersions(const VersionSet& versions) const;
    // Writes the payload; false (nothing written) while locked or without versions.
    bool writeVersions(const VersionSet& versions, QMimeData& data) const;
    // The dragged versions of this library (none for another library's payload).
    VersionSet draggedVersions(const QMimeData* data) const;
    // Qt::MoveAction when dropping the versions on the target stacks them, else IgnoreAction.
    Qt::DropAction validateDrop(const QMimeData* data, const std::shared_ptr<MOVersion>& target) const;
    // Asks the user (the document's alert) and answers at once; "Stack" stacks the versions
    // with the target when both are still there and still valid, else nothing changes.
    bool acceptDrop(const QMimeData* data, const std::shared_ptr<MOVersion>& target);

    // ---- Widgets (named as the window finds them) ----
    QLabel* focusImageView() const { return m_focusImageView; }
    QLabel* focusSelection() const { return m_focusSelection; }
    QLabel* selectionLabel() const { return m_selectionLabel; }
    QToolButton* focusBrowserButton() const { return m_focusBrowser; }
    QToolButton* unfocusBrowserButton() const { return m_unfocusBrowser; }
    QToolButton* selectPickVersionButton() const { return m_selectPickVersion; }
    QToolButton* selectAllStackVersionsButton() const { return m_selectAllStackVersions; }
    QToolButton* selectStackMasterVersionButton() const { return m_selectStackMasterVersion; }
    QSlider* zoomSlider() const { return m_zoomSlider; }
    // Titled "Show <filter>" and "Sort by <column>" by the chosen items' titles.
    PopUpButton* filterPopupButton() const { return m_filterPopup; }
    PopUpButton* sortPopupButton() const { return m_sortPopup; }
    // The three slots the grid, list and strip are put into.
    QWidget* containerView(int viewType) const;

    // ---- Progress indicators (per version UUID) ----
    void delayedShowProgressIndicator(const QString& uuid);
    void hideProgressIndicator(const QString& uuid);
    bool hasPendingProgressIndicator(const QString& uuid) const { return m_progressTimers.contains(uuid); }

    void removeObservers() override;

    // New versions and masters (commands/VersionCommands.h).
    VersionCommands& versionCommands() const { return *m_versions; }

    // Plate solving (commands/PlateSolveCommands.h).
    bool canWCSMatch() const override;
    PlateSolveCommands& plateSolveCommands() const { return *m_plateSolve; }

    // Master files (commands/MasterFileCommands.h).
    MasterFileCommands& masterFileCommands() const { return *m_masterFiles; }

signals:
    // A setting saved with the window changed (sort, columns, filters).
    void stateChanged();
    // The list was rebuilt (after each reload).
    void reloaded();
    // The same versions were put into another order (after a resort): rows moved, none changed.
    void reordered();
    // The document focused this version: the views mark it (null: none).
    void focusedVersionChanged(const std::shared_ptr<MOVersion>& version);
    // The document's selection changed: the views show it.
    void selectionChanged();

private:
    void buildView();
    void observe();
    void initDefaultState();
    std::shared_ptr<document::DocumentClock> clock() const;
    void setFocus(const QImage& image, const QString& accessibleDescription, const QString& text);
    void setFocusSymbol(const QString& symbol, const QString& accessibleDescription, const QString& text);
    // The focus bar's text named again from what is shown, as the library holds it now: the
    // focused stack's name, else the folder's, tag's or source folder's (empty once it is gone).
    void refreshFocusText();
    void retitlePopUps();
    // The query of the browser's state and the window's navigator selection now.
    BrowserQueryState currentQuery();
    // The order goes to the window (its descriptors and version order) for its image jobs.
    void handOrderToWindow();
    // A selection holding versions no longer shown shrinks to the shown ones; a folder that shows
    // none of it (the focused version among them) gets its first shown version selected.
    void selectFirstIfFocusHidden();
    // Whether the list shows every version the document has selected.
    bool showsWholeSelection() const;
    // The selected versions the list shows.
    VersionSet shownSelection() const;
    // The document's selection holds versions the list does not show: the shown ones are asked
    // for.
    void shrinkSelectionToShown();
    // The list's own request, taken by the document before this returns; the label follows it.
    void selectNow(const VersionSet& versions);
    // A request of the list's: its versions, kept until it is answered.
    QStringList listRequest(const VersionSet& versions);
    // A request of askToSelect was answered with these versions: what the list does not show of
    // them is asked to go, once the list has taken the library's changes.
    void keepAnswerWithinShown(const QStringList& versionUUIDs);

    // The refresh (BrowserRefresh.cpp): the changes processed since the last fetch or refresh,
    // and their application to the shown list. applyChanges answers false (nothing done) when
    // the changes need a fetch.
    void noteChanges(const graph::Changeset& changes);
    bool applyChanges(const std::shared_ptr<graph::Context>& context);
    void showVersions(std::vector<std::shared_ptr<MOVersion>> versions,
                      const std::vector<std::shared_ptr<MOVersion>>& changed);

    void didUpdateFolder(const void* sender);
    void willSelectFolder();
    void didSelectFolder(const QString& folderUUID);
    void didUpdatePredicate(const QString& folderUUID, const graph::PredicatePtr& predicate);
    void didSelectTag(const QString& tagUUID);
    void didSelectSourceFolder(const QString& sourceFolderUUID);
    void willFocusStack(const QString& stackUUID);
    // Drops the focused stack, telling the panes that followed it.
    void leaveStack();
    void didFocusStack(const QString& stackUUID);
    void didSelectVersions(const QStringList& versionUUIDs);
    void didFocusVersion(const QString& versionUUID);
    void didUpdateVersions();
    void didReadImage(const QString& versionUUID);
    void willUpdateImages(const QStringList& versionUUIDs);
    void didUpdateThumbnail(const QString& versionUUID);

    bool isLibraryLocked() const;
    std::shared_ptr<graph::Context> context() const;
    VersionSet expandedSelection() const;
    Qt::KeyboardModifiers keyboardModifiers() const;
    // The drop's checks on versions found again by UUID.
    bool canStackDrop(const VersionSet& dragged, const std::shared_ptr<MOVersion>& target) const;

    std::weak_ptr<document::LibraryDocument> m_document;
    // What the command units reach of the browser (commands/CommandHost.h), then the units.
    class Host;
    std::unique_ptr<Host> m_host;
    std::unique_ptr<PlateSolveCommands> m_plateSolve;
    std::unique_ptr<VersionCommands> m_versions;
    std::unique_ptr<MasterFileCommands> m_masterFiles;
    std::unique_ptr<EditCommands> m_edit;
    std::unique_ptr<FolderCommands> m_folders;
    std::unique_ptr<StackCommands> m_stack;
    std::unique_ptr<ViewCommands> m_view;
    BrowserQueryState m_query;
    // The focus this browser last asked for until the document tells it back: selections that
    // come before it is taken are weighed against it, not against the focus it replaces.
    std::optional<QString> m_askedFocus;
    VersionSortOrder m_sortOrder;
    NameCollationKeys m_nameKeys; // kept between reloads
    // The order the shown list is in (its sort order and the locale of its names), which a
    // refresh merges changed versions into.
    std::optional<std::pair<VersionSortOrder, QString>> m_shownOrder;
    std::pair<VersionSortOrder, QString> currentOrder() const;
    // The query of the last fetch, which the shown list answers as long as the changes since are
    // applied to it.
    struct Fetch {
        BrowserQueryState query;
    };
    std::optional<Fetch> m_fetch;
    std::uint64_t m_fetchCount = 0;
    // The changes of the document's main context processed since the last fetch or refresh: the
    // changed objects, and whether one of them cannot be traced to versions.
    std::vector<graph::ObjectChange> m_changes;
    bool m_changesNeedFetch = false;
    // The context's change count when its last changeset came: a larger one at a refresh means
    // changes no changeset told (objects refreshed from the store, a rollback).
    std::uint64_t m_seenChangeCount = 0;
    std::weak_ptr<graph::Context> m_observedContext;
    int m_changeObserver = -1;
    QVariantMap m_stateDictionary;
    VersionListModel* m_model = nullptr;
    std::weak_ptr<MOVersion> m_clickedVersion;
    // Where the keyboard was when a widget other than the menu bar, a menu or a popup last took it.
    enum class KeyboardPlace { Elsewhere, Browser, Sidebar };
    KeyboardPlace m_keyboardWas = KeyboardPlace::Elsewhere;
    KeyboardPlace keyboardPlace(const QWidget* widget) const;
    void keyboardFocusChanged(QWidget* now);
    std::map<QString, std::shared_ptr<document::ScheduledBlock>> m_progressTimers;
    bool m_reloadPending = false;
    // The versions of askToSelect's requests not answered yet, oldest first (a few at most).
    std::deque<QStringList> m_listRequests;

    QLabel* m_focusImageView = nullptr;
    QLabel* m_focusSelection = nullptr;
    QToolButton* m_focusBrowser = nullptr;
    QToolButton* m_unfocusBrowser = nullptr;
    QToolButton* m_selectPickVersion = nullptr;
    QToolButton* m_selectAllStackVersions = nullptr;
    QToolButton* m_selectStackMasterVersion = nullptr;
    QLabel* m_selectionLabel = nullptr;
    QSlider* m_zoomSlider = nullptr;
    PopUpButton* m_filterPopup = nullptr;
    PopUpButton* m_sortPopup = nullptr;
    QStackedWidget* m_containers = nullptr;

    // ==== Grid and strip, badges, master-file watching, restorable state ====
    // (ImageBrowserController.cpp, BadgeService.cpp, MasterFileWatcher.cpp, BrowserState.cpp)
public:
    // The grid and the strip in their slots (null until made).
    ImageBrowserController* imageBrowserController() const { return m_imageBrowser; }
    ImageBrowserController* imageStripBrowserController() const { return m_imageStripBrowser; }
    // The model badges of a version, at once; extendBadges hands them back later on the main
    // queue with the note and master-file badges appended.
    BadgeList badges(const std::shared_ptr<MOVersion>& version) const;
    void extendBadges(BadgeList quick, const std::shared_ptr<MOVersion>& version,
                      std::function<void(BadgeList)> done);
    // The master files of these versions (those on screen) become the watched ones.
    void watchVersions(const VersionSet& versions);
    MasterFileWatcher* masterFileWatcher() const { return m_masterFileWatcher; }
    // The settings saved with the window, as they are now.
    BrowserSettings settings() const;
    double imageSize() const;

signals:
    // A watched master file changed: whatever draws badges asks for them again.
    void badgesChanged();
    // The versions' images are being updated or were (a review, a pick, a stack's type): their
    // model badges may have changed without a reload of the list, so the views draw them again.
    void versionBadgesChanged(const QSet<QString>& uuids);

protected:
    // Under "BrowserController" (BrowserState.h); the restore does not reload.
    void encodeOwnState(QVariantMap& coder) const override;
    void restoreOwnState(const QVariantMap& coder) override;

private:
    void buildImageBrowsers();
    void masterFileChanged();
    ImageBrowserController* m_imageBrowser = nullptr;
    ImageBrowserController* m_imageStripBrowser = nullptr;
    BadgeService* m_badgeService = nullptr;
    MasterFileWatcher* m_masterFileWatcher = nullptr;
    // ==== (end of grid and strip block) ====

    // ==== List (OutlineBrowserController.cpp) ====
    // View type 1 (setViewType(1)) shows the list in its slot.
public:
    OutlineBrowserController* outlineBrowserController() const { return m_outlineBrowser; }

private:
    void buildOutlineBrowser();
    OutlineBrowserController* m_outlineBrowser = nullptr;
    // ==== (end of list block) ====

    // ==== View commands (commands/ViewCommands.h): what the browser shows, never the library ====
public:
    // Whether the keyboard is in the browser's views (where the Edit menu's Select All and Delete
    // act on the shown versions). The menu bar, a menu or a popup holds it only for a moment (a
    // menu closed with Escape leaves the menu bar in keyboard navigation): meanwhile, and while no
    // widget has it, it is where it was before.
    bool hasKeyboardFocus() const;
    // Whether the keyboard serves the shown versions' selection: in the browser's views, or in the
    // window's sidebar (outside its text fields), where an album was just chosen. Edit ▸ Select
    // All acts then; Delete does not (in the sidebar it belongs to the folders).
    bool keyboardSelectsVersions() const;
    ViewCommands& viewCommands() const { return *m_view; }
    // The slot of the view type is the one shown.
    bool isShowing(int viewType) const;

    // What the view commands reach of the browser besides its query state: its document, usage
    // events, the saved state changed, and the focus bar's stack buttons shown or hidden.
    std::shared_ptr<document::LibraryDocument> libraryDocument() const { return m_document.lock(); }
    void track(const QString& category, const QString& action, std::optional<std::int64_t> value = {},
               const QString& name = {}) const;
    void invalidateRestorableState();
    void showStackButtons(bool shown);

private:
    void connectViewCommands();
    // ==== (end of view commands block) ====

    // ==== Edit commands (commands/EditCommands.h), sharing and menu validation ====
    // (BrowserShare.cpp, BrowserMenus.cpp, BrowserActionValidator.h)
public:
    EditCommands& editCommands() const { return *m_edit; }

    // A small menu of clickedOrSelection(): copy the texts and the first display image, or save
    // the display images.
    Q_INVOKABLE void shareVersions(QVariant sender);
    bool canShareVersions() const;
    // The open share menu (null when none is open).
    QMenu* shareMenu() const;
    void copyVersionsToClipboard(const VersionSet& versions);
    // One version to the file at `path`, several into the folder at `path`, each by its name; an
    // existing file is never replaced. `done` gets the names that could not be written. A save
    // that writes nothing says why: a folder that is not there (nothing is rendered then), or
    // files that could not be written.
    void saveVersionImages(const VersionSet& versions, const QString& path,
                           std::function<void(QStringList failures)> done = {});

    // BrowserActionValidator's answer put on the item (a QAction): its enabled state is returned,
    // its check mark, mixed mark or title set; the Open With submenu is rebuilt, an album submenu
    // is rebuilt each time it is about to show.
    bool validateAction(const QByteArray& name, QObject* item) override;
    // The parent item of the Open With menu (its validation fills the menu, whose items open the
    // files); sent by itself it does nothing.
    Q_INVOKABLE void openMasterWith(QVariant sender);
    // The browser's context menu (routed actions, validated as it opens).
    QMenu* contextMenu();

    // What the tests of the commands know about clickedOrSelection(), found in one pass
    // (SelectionAnswers.h) and kept while it holds: until the selection, the store, the clicked
    // version, the view, the lock or the master-file answers change, and for a selection whose
    // master files are asked directly (DirectMasterFileLimit) until the end of the event-loop
    // turn at the latest. Every can* test reads it, so a menu's items go over the versions once
    // between them, and a large selection's menus opened again find them kept.
    std::shared_ptr<SelectionAnswers> selectionAnswers() const;
    // The master files of a selection larger than this are checked on a worker when the selection
    // changes (MasterAvailability.h) and never on the GUI thread; those of a smaller one are asked
    // directly. The limit is a seam for tests.
    static constexpr std::size_t DirectMasterFileLimit = 64;
    void setDirectMasterFileLimit(std::size_t limit);
    MasterAvailability* masterAvailability() const { return m_masterAvailability; }

private:
    QWidget* sheetParent();
    void installContextMenu();
    void fillAlbumMenuAsItOpens(QMenu* menu, const QByteArray& command);
    void chooseImageDestination(const QSet<QString>& uuids);
    // Where an accepted share panel saves: the file chosen for one version; for several, the
    // folder its name field names, else the folder selected in its list, else the folder it
    // shows. Every folder the panel was accepted with when that was more than one (named
    // together in its field, or selected together), which saves nothing.
    static QStringList shareDestinations(const QFileDialog& dialog, bool singleFile);
    // An alert over the window about a save of images.
    void tellShareOutcome(const QString& message, const QString& why);
    QPointer<QMenu> m_shareMenu;
    QPointer<QMenu> m_contextMenu;
    // The kept answers and what they were found for.
    struct AnswersKey {
        const void* context = nullptr;
        std::uint64_t changes = 0;
        std::uint64_t masterFiles = 0;
        const void* clicked = nullptr;
        const void* selection = nullptr; // the document's set (kept alive by the answers)
        int viewType = 0;
        bool locked = false;
        bool operator==(const AnswersKey&) const = default;
    };
    AnswersKey answersKey() const;
    // Whether the answers of that many versions ask their master files themselves.
    bool asksMasterFilesDirectly(std::size_t versions) const;
    void checkMasterFiles(const VersionSet& versions);
    void masterFilesChecked();
    mutable std::shared_ptr<SelectionAnswers> m_answers;
    mutable AnswersKey m_answersKey;
    mutable std::shared_ptr<const VersionSet> m_keySelection;     // the selection answersKey() last named
    mutable std::shared_ptr<const VersionSet> m_answersSelection; // the one m_answersKey names
    mutable bool m_answersDropQueued = false;
    mutable std::vector<std::shared_ptr<const void>> m_releasedLater; // until the end of the turn
    mutable std::optional<AnswersKey> m_checkedFor;                   // the last check a validation asked for
    MasterAvailability* m_masterAvailability = nullptr;
    std::size_t m_directMasterFileLimit = DirectMasterFileLimit;
    // ==== (end of edit commands block) ====
};

} // namespace nl::browser
