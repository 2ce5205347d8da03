#pragma once

// The source-folder navigator: the folders the library imported from, as a tree by where they lie
// on disk, with the number of masters each gave.
//
// - A folder is shown under the nearest source folder above its path (folders in between that are
//   no source folders are skipped) and titled by its path relative to that row; top-level rows
//   and every row of a filtered (flat) list show the folder's name. Rows sort by name
//   (case-insensitive); a folder without a path is not shown.
// - The picture is a folder, with an eye drawn over it while the folder is watched; a folder that
//   cannot be read is shown with a question-mark folder (no eye) and its title in the accent
//   colour.
// - The master counts are kept between rebuilds while no master was added, deleted or given
//   another folder (the context's change notifications tell) and are counted again otherwise,
//   or when the navigator is told to refresh (a change written to the store by another context).
// - Paths and availability come from a cache: the GUI thread reads only the stored bookmarks (a
//   row starts at the path recorded in its bookmark); a worker resolves them and checks the
//   folders on disk after every rebuild and the tree is rebuilt when an answer differs. A folder on
//   a volume that does not answer never holds up the GUI thread.
// - Choosing a row posts WillSelectSourceFolderNotification, stores the folder as the window's
//   selected source folder and posts DidSelectSourceFolderNotification. A Will notification of
//   anyone else selects that folder here.
// - Rebuilds on DidUpdateFolderNotification of its library while shown, and on
//   refreshSourceFolderNavigator.
// - Commands (SourceFolderCommands.cpp), routed by name from its context menu and the menu bar,
//   on the selected folder: add folders ("Add Source Folder"), remove one with or without the
//   source folders inside it ("Remove Source Folder"), locate a missing one ("Locate Source
//   Folder"), each a progress sheet whose work runs in a private context off the GUI thread and
//   one undo step; the watch sheet (one step "Watch Source Folder" that restarts the watches when
//   undone or redone); the import panel with its options (stored as user defaults) and the
//   already-imported file filter; showing the folder in the file manager.
//
// Main thread only, except the probe, which runs on the navigator's worker queue, and the work of
// the commands' progress sheets.

#include "navigators/NavigatorViewController.h"
#include "platform/Error.h"
#include "platform/graph/ObjectID.h"

#include <functional>
#include <unordered_map>

#include <QFileDialog>
#include <QPointer>
#include <QUrl>

class QMenu;

namespace nl {
class MOSourceFolder;
class Progress;
class UserDefaults;
} // namespace nl

namespace nl::dispatch {
class Queue;
}

namespace nl::graph {
class Context;
struct Changeset;
} // namespace nl::graph

namespace nl::app {
class NLAProgressSheet;
}

namespace nl::navigators {

class SourceFolderNavigatorViewController : public NavigatorViewController {
    Q_OBJECT
public:
    enum Column { NameColumn = 0, CountColumn = 1 };

    // Where a folder lies and whether it can be read now, as the worker found it.
    struct Location {
        QString path; // empty: unknown
        bool available = false;
    };
    // Finds a folder from its stored bookmark. Called on the worker queue only; it may block.
    using Probe = std::function<Location(const QByteArray& bookmark)>;
    // The bookmark resolved (its recorded path when it does not resolve); available when the
    // folder resolves and is readable.
    static Location probeBookmark(const QByteArray& bookmark);

    explicit SourceFolderNavigatorViewController(const app::PaneContext& context, QObject* parent = nullptr);
    ~SourceFolderNavigatorViewController() override;

    void setProbe(Probe probe) { m_probe = std::move(probe); }
    // A check of the folders is under way on the worker.
    bool isProbing() const { return m_probing; }

    // The folder of the selected row, or null.
    std::shared_ptr<MOSourceFolder> selectedSourceFolder() const;
    // Selects the folder's row alone, its ancestors expanded; the node, or null when it has none.
    TreeNode* selectSourceFolder(const std::shared_ptr<MOSourceFolder>& folder);
    TreeNode* findNodeWithSourceFolderUUID(const QString& uuid) const;
    // What the row shows, as of the last rebuild.
    struct Row {
        QString path;
        QString title;
        bool available = true;
        bool watched = false;
        std::size_t masters = 0;
    };
    const Row* rowOfNode(const TreeNode* node) const;
    // The cached place of a folder by UUID (empty path when it was never found).
    Location cachedLocation(const QString& uuid) const;
    // How many times the masters were counted (rebuilds with kept counts do not count them).
    std::size_t masterCountings() const { return m_masterCountings; }

    Q_INVOKABLE void refreshSourceFolderNavigator(QVariant sender);

    // ---- Commands (SourceFolderCommands.cpp) ----
    Q_INVOKABLE void addSourceFolder(QVariant sender);
    Q_INVOKABLE void removeSourceFolder(QVariant sender);
    Q_INVOKABLE void watchSourceFolder(QVariant sender);
    Q_INVOKABLE void importSourceFolderImages(QVariant sender);
    Q_INVOKABLE void showSourceFolderInFinder(QVariant sender);
    Q_INVOKABLE void locateMissingSourceFolder(QVariant sender);
    // The undo step of a change made in the watch sheet: undo and redo restart the watches.
    Q_INVOKABLE void undoableWatchChange(QVariant sender);
    bool validateAction(const QByteArray& name, QObject* item) override;

    // The import options' keys in the preferences' store and their registered values (add,
    // recursive, watch and attach on; auto-stack off).
    static inline const QString ImportIsAddKey = QStringLiteral("ImportIsAdd");
    static inline const QString ImportIsRecursiveKey = QStringLiteral("ImportIsRecursive");
    static inline const QString ImportIsWatchKey = QStringLiteral("ImportIsWatch");
    static inline const QString ImportIsAutoStackKey = QStringLiteral("ImportIsAutoStack");
    static inline const QString ImportIsAttachKey = QStringLiteral("ImportIsAttach");
    static void registerImportDefaults(UserDefaults& store);
    // The folder the import panel showed when it last imported: where it opens next without a
    // selected source folder (kept apart from the export folder and other panels' folders).
    static inline const QString ImportLastFolderKey = QStringLiteral("ImportLastFolder");
    // The import panel's boxes as the user left them.
    struct ImportChoice {
        bool add = false;
        bool addEnabled = false; // a disabled add box counts as off
        bool recursive = true;
        bool watch = true;
        bool stack = false;
        bool attach = true;
    };
    // Stores the choice in `store` and answers the import service's options ("add",
    // "recursive", "watch", "stack", "attach", and "directoryURL" when valid).
    static QVariantMap importOptions(const ImportChoice& choice, const QUrl& directory, UserDefaults& store);
    // The folder the import mirrors albums from: the one that holds every chosen file and folder
    // (the deepest common one), so a chosen folder becomes one album even when its path was typed
    // from a folder further up. Empty for no files.
    static QUrl importRootFolder(const std::vector<QUrl>& chosen);

    // The steps behind the panels and the alert, as their OK runs them.
    void addSourceFolders(const std::vector<QUrl>& urls, bool recursive, const QVariant& sender);
    void removeSourceFolderWithUUID(const QString& uuid, bool subfolders, const QVariant& sender);
    void relocateSourceFolder(const QString& uuid, const QUrl& url, const QVariant& sender);
    // The open panel of a command while it is shown; the progress sheet while one runs.
    QFileDialog* openPanel() const { return m_panel; }
    const std::shared_ptr<app::NLAProgressSheet>& progressSheet() const { return m_sheet; }
    // The commands of the context menu, validated (made for the row under the pointer).
    QMenu* makeContextMenu(QWidget* parent);

    int columnCount() const override { return 2; }
    QVariant dataForNode(const TreeNode& node, int column, int role) const override;

    // The row pictures: a folder, with the eye while watched; the question-mark folder when
    // missing.
    static QImage folderImage(bool watched, bool available);

    void publishSelection() override;

protected:
    void reloadNodes() override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void removeObservers() override;

private:
    void selectionDidChange();
    void willSelectSourceFolder(const QString& sourceFolderUUID);
    void didUpdateFolder();
    void probe();
    void probed(const std::vector<std::pair<QString, QByteArray>>& asked, const std::vector<Location>& found);
    // Folders the worker found away from the place recorded in the bookmark it was asked about
    // (UUID, that bookmark): stored there, masters following, the browser told.
    void followMovedFolders(const std::vector<std::pair<QString, QByteArray>>& found);
    // Each folder's number of masters: the kept counts while they hold, else counted anew (null
    // when the count fails).
    using MasterCounts = std::unordered_map<graph::ObjectID, std::int64_t>;
    const MasterCounts* masterCounts(const std::shared_ptr<graph::Context>& ctx);
    void changesProcessed(const graph::Changeset& changes);
    void contextSaved();
    void stopObservingContext();

    // Commands (SourceFolderCommands.cpp).
    void trackFile(const QString& action);
    bool replaying();
    // Registers `name(sender)` as the undo of the step and names it (no name: undo or redo).
    void registerCommand(const QByteArray& name, const QVariant& sender, const QString& actionName);
    // Undo or redo of a command: `refresh` on the next turn (the context puts its objects back
    // after this call), and the opposite direction registered.
    void replay(const QByteArray& name, const QVariant& sender, const std::function<void()>& refresh);
    // Runs `work` in a progress sheet's private context as one undo step: the merged changes and
    // the command's own entry (on success) share one group.
    using SheetWork = std::function<Expected<bool>(const std::shared_ptr<graph::Context>& context,
                                                   const std::shared_ptr<Progress>& progress)>;
    void runSheet(const QString& title, std::int64_t units, SheetWork work,
                  std::function<void(bool succeeded)> completion);
    QFileDialog* makePanel(const QString& title, bool filesAndFolders = false);
    void showContextMenu(const QPoint& position);

    struct Cached {
        QByteArray bookmark;
        Location location;
    };
    std::unordered_map<QString, Cached> m_cache;
    // The counts of the last count and the context's changeCount they hold at. Counted with
    // nothing pending they follow the change notifications: a change that moves no master
    // leaves them holding. Counted with changes pending they hold only while nothing changes (a
    // rollback, which announces nothing, may take back what they counted), until a save.
    struct KeptCounts {
        std::weak_ptr<graph::Context> context;
        MasterCounts counts;
        std::uint64_t at = 0;
        bool followsChanges = false;
        bool valid = false;
    };
    KeptCounts m_kept;
    std::size_t m_masterCountings = 0;
    std::weak_ptr<graph::Context> m_observedContext;
    int m_changeObserver = -1;
    int m_saveObserver = -1;
    std::unordered_map<const TreeNode*, Row> m_rows;
    // What the last rebuild read: each folder's UUID and bookmark, for the worker.
    std::vector<std::pair<QString, QByteArray>> m_bookmarks;
    Probe m_probe;
    std::shared_ptr<dispatch::Queue> m_worker;
    bool m_probing = false;
    bool m_stale = false; // a change arrived while the view was hidden
    bool m_probeAgain = false;
    bool m_cacheChanged = false; // an answer differed since the last rebuild it caused
    QPointer<QFileDialog> m_panel;
    std::shared_ptr<app::NLAProgressSheet> m_sheet;
};

} // namespace nl::navigators
