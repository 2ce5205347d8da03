#pragma once

// The library navigator: the sidebar's outline of the library's folders. Two bold group rows
// that cannot be selected: "Library" (the system folders by their sequence, then "All Images")
// and "Albums" (the user's folders, albums and smart albums by name, a top-level folder of
// subtype 24 first). Favorites, Archive and Trash list, flat, the albums that hold favourite,
// archived or trashed versions; their inbox folders show only while they hold versions.
//
// - Choosing a row posts WillSelectFolderNotification, stores the folder as the window's selected
//   folder and posts DidSelectFolderNotification ("All Images" is no folder). A Will notification
//   of anyone else selects that folder here and publishes it again.
// - A filter makes every list flat, every row expanded, and greys the folders it does not match.
// - A user folder's name is edited in place while the library is unlocked; an accepted rename is
//   one undo step "Edit Album" (or "Folder", "Smart Album"), a refused one beeps, logs and opens
//   the editor again.
// - The tree is rebuilt on DidUpdateFolderNotification and on lock changes. A rebuild that finds
//   every row under the same parent (or rows come and gone in a list without children) keeps
//   the tree, puts moved rows in order and redraws only the rows that show something new.
//
// Main thread only.

#include "browser/EditSheets.h"
#include "navigators/NavigatorViewController.h"
#include "platform/graph/ObjectID.h"

#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <QHash>
#include <QPersistentModelIndex>
#include <QPointer>

class QMenu;

namespace nl {
class AttributedString;
class MOAlbum;
class MOFolder;
class MOVersion;
using VersionSet = std::unordered_set<std::shared_ptr<MOVersion>>;
} // namespace nl

namespace nl::navigators {

class LibraryNavigatorViewController : public NavigatorViewController {
    Q_OBJECT
public:
    enum Column { NameColumn = 0, CountColumn = 1 };
    // The folder's colour label (0 for group rows and "All Images").
    static constexpr int ColorLabelRole = Qt::UserRole + 1;
    // The type of a group row (0 "Library", 1 "Albums"); nothing for other rows.
    static constexpr int GroupTypeRole = Qt::UserRole + 2;

    explicit LibraryNavigatorViewController(const app::PaneContext& context, QObject* parent = nullptr);
    ~LibraryNavigatorViewController() override;

    // The group rows; reading one before the first build builds the tree.
    TreeNode* systemNode();
    TreeNode* albumsNode();
    // "All Images", the last row under "Library".
    TreeNode* allNode();
    // The UUID of Favorites, Archive or Trash when the last row the user chose lies inside it.
    QString containerFolderUUID() const { return m_containerFolderUUID; }

    // The node of the selected row (null for none or a group row) and its folder (null also for
    // "All Images"): what the browser shows.
    TreeNode* selectedRow() const;
    std::shared_ptr<MOFolder> selectedRowFolder() const;
    // The row and folder the commands act on: while a context menu is open the row it was opened
    // on (none when that row has gone), else the selected row.
    TreeNode* selectedItem() const;
    std::shared_ptr<MOFolder> selectedFolder() const;
    // The node of a folder (null: "All Images"), looked for first inside the container the user
    // last chose in, then under "Albums", then under "Library"; null when it has no row.
    TreeNode* findFolder(const std::shared_ptr<MOFolder>& folder);
    // The node of the folder in the subtree (the node itself included), by identity or UUID.
    static TreeNode* findFolder(const MOFolder* folder, TreeNode* parent);
    // Favorites, Archive or Trash when the node lies inside one of them (itself included).
    static std::shared_ptr<MOFolder> containerFolder(const TreeNode* node);
    // Selects the folder's row alone, its ancestors expanded, and scrolls to it; the node or null.
    TreeNode* selectFolder(const std::shared_ptr<MOFolder>& folder);

    // Renames the row's folder (the end of an in-place edit): the same name is accepted and
    // changes nothing; a name MOFolder::renameTo refuses beeps, logs and answers false.
    bool renameFolder(TreeNode& node, const QString& name);
    // One undo step for a change already made to the folder (sender: the folder's UUID); undo
    // and redo post DidUpdateFolderNotification, which rebuilds the tree.
    Q_INVOKABLE void undoableFolderUpdate(QVariant sender);

    // ---- Folder and album commands (FolderCommands.cpp, EmptyTrashCommand.cpp) ----
    // Each acts on the selected folder (Move to Trash and Move to Archive on the sender instead
    // when it names a folder: a folder or its UUID) and is one named undo step, except Empty
    // Trash and Delete Rejected Masters, which ask first and then clear the undo history.
    Q_INVOKABLE void newAlbum(QVariant sender);
    // With a predicate as sender a new top-level smart album; otherwise opens the criteria editor.
    Q_INVOKABLE void newSmartAlbum(QVariant sender);
    Q_INVOKABLE void editFolder(QVariant sender);
    Q_INVOKABLE void duplicateFolder(QVariant sender);
    Q_INVOKABLE void moveToTrash(QVariant sender);
    Q_INVOKABLE void moveToArchive(QVariant sender);
    Q_INVOKABLE void putBack(QVariant sender);
    Q_INVOKABLE void emptyTrash(QVariant sender);
    Q_INVOKABLE void deleteRejectedMasters(QVariant sender);
    // The undo step of a folder just made (sender: {"uuid", "duplicate"}): names the step; undo
    // and redo rebuild the tree and select the Inbox.
    Q_INVOKABLE void insertFolder(QVariant sender);

    // ---- Folder attributes (FolderAttributeCommands.cpp) ----
    // The folder of a command: the selected row's. Add to Favorites takes the sender instead
    // when it names a folder (a folder UUID string: a folder dropped on Favorites).
    Q_INVOKABLE void addToFavorites(QVariant sender);
    Q_INVOKABLE void removeFromFavorites(QVariant sender);
    Q_INVOKABLE void editFolderNote(QVariant sender);
    Q_INVOKABLE void attachFolderFile(QVariant sender);
    Q_INVOKABLE void toggleFolderLock(QVariant sender);
    bool canEditNoteForFolder(const std::shared_ptr<MOFolder>& folder) const;
    // Records a usage event of the category "Album".
    void trackAlbum(const QString& action) const;
    // The enabling of every folder command (NavigatorActionValidator.h).
    bool validateAction(const QByteArray& name, QObject* item) override;

    // ---- Context menu (LibraryNavigatorMenu.cpp) ----
    // The folder commands for the row under the pointer (or none, on empty space), each enabled
    // by validateAction for that row; the selection stays as it is. The menu deletes itself when
    // closed, and the commands go back to the selected row once it is gone.
    QMenu* makeContextMenu(const QModelIndex& clicked, QWidget* parent);
    void showContextMenu(const QPoint& position);

    // ---- Dragging and dropping (NavigatorDragDrop.cpp) ----
    static inline const QString FolderDragType = QStringLiteral("application/x-nightloom-folder");
    // What a drop would do: nothing, copy, move, or hand the folder or versions to the Trash.
    enum class DropOperation { None, Copy, Move, Delete };
    DropOperation validateDrop(const QMimeData* data, TreeNode* target) const;
    // The folder a drag of this library carries (null for another library's, an unknown or a
    // deleted folder).
    std::shared_ptr<MOFolder> draggedFolder(const QMimeData* data) const;
    // Undoable model operations; undo and redo send them again only to refresh.
    bool moveFolder(const std::shared_ptr<MOFolder>& folder, const std::shared_ptr<MOFolder>& parent);
    bool mergeAlbum(const std::shared_ptr<MOAlbum>& kept, const std::shared_ptr<MOAlbum>& merged);
    bool undoableMoveVersions(const VersionSet& versions, const std::shared_ptr<MOAlbum>& album,
                              bool duplicate);
    // The modifier keys of a drop (the window's, replaceable by tests, else the keyboard's).
    Qt::KeyboardModifiers keyboardModifiers() const;

    QStringList dragTypes() const override;
    QMimeData* dragDataForNodes(const std::vector<TreeNode*>& nodes) override;
    bool canDropData(const QMimeData* data, TreeNode* target) const override;
    bool dropData(const QMimeData* data, TreeNode* target) override;
    Qt::ItemFlags flagsForRoot() const override { return Qt::ItemIsDropEnabled; }

    void viewWillAppear() override;
    void reloadData() override;
    void publishSelection() override;
    void setFilterPredicate(graph::PredicatePtr predicate) override;
    void removeObservers() override;

    bool isNodeExpandable(const TreeNode* node) const override;
    int columnCount() const override { return 2; }
    QVariant dataForNode(const TreeNode& node, int column, int role) const override;
    Qt::ItemFlags flagsForNode(const TreeNode& node, int column) const override;
    bool setDataForNode(TreeNode& node, int column, const QVariant& value) override;

protected:
    void reloadNodes() override;

private:
    // The folder a sender names (a folder or a UUID string), else the selected folder.
    std::shared_ptr<MOFolder> senderOrSelectedFolder(const QVariant& sender) const;
    void setSubtreeState(const QByteArray& action, const QVariant& sender, int state, const QString& title);
    void finishNewFolder(const std::shared_ptr<MOFolder>& folder, bool duplicate);
    // The folders of one section below the node: nested under their parents (flat: side by
    // side), the system section by sequence and the others by name.
    using Section = std::vector<int>; // indexes in m_fetched
    void addNodesTo(TreeNode& node, const Section& folders, bool bySequence, bool flat);
    void setFavoriteState(const QByteArray& name, const QVariant& sender,
                          const std::shared_ptr<MOFolder>& folder, int state, const QString& actionName);
    void writeFolderNote(const QString& uuid, const AttributedString& note);
    DropOperation validateFolderDrop(const std::shared_ptr<MOFolder>& dragged, const TreeNode* target) const;
    DropOperation validateVersionDrop(const VersionSet& versions, const TreeNode* target) const;
    void askMergeOrMove(const std::shared_ptr<MOFolder>& dragged, const std::shared_ptr<MOFolder>& target);
    bool sendToWindow(const QByteArray& action, const QVariant& sender);
    bool hasVersions(const std::shared_ptr<MOFolder>& inbox) const;
    // The folder's parent as the last rebuild read it (else as the model has it).
    std::shared_ptr<MOFolder> parentOf(const MOFolder& folder) const;
    // The albums right below the folder as the last rebuild counted them.
    int childAlbumsOf(const MOFolder& folder) const;
    // MOFolder::isEditableFolder through those parents.
    bool isEditableRow(const MOFolder& folder) const;
    void selectionDidChange();
    void willSelectFolder(const QString& folderUUID);
    QVariantMap systemState() const;
    void restoreSystemState(const QVariantMap& state);
    // A tree built from the folders as they are now, not yet shown, with its group rows and
    // "All Images".
    struct BuiltTree {
        std::unique_ptr<TreeNode> root;
        TreeNode* system = nullptr;
        TreeNode* albums = nullptr;
        TreeNode* all = nullptr;
    };
    BuiltTree buildTree();
    // What the folder's row shows (TreeNode::Shown), read after the tree's counts are;
    // `lockedAbove`: a folder above it is locked.
    TreeNode::Shown shownOf(const MOFolder& folder, bool lockedAbove) const;
    // Whether a folder above the fetched folder (its index in m_fetched) is locked, through the
    // parents the rebuild read (each folder's answer kept for the rest of the rebuild).
    bool lockedAbove(int index);
    // A node of the folder with its UUID and what it shows (read once per rebuild for each folder
    // of the fetch): by its index in m_fetched, or any folder.
    std::unique_ptr<TreeNode> makeNode(int index) const;
    std::unique_ptr<TreeNode> makeNode(const std::shared_ptr<MOFolder>& folder) const;

    TreeNode* m_systemNode = nullptr;
    TreeNode* m_albumsNode = nullptr;
    TreeNode* m_allNode = nullptr;
    QString m_containerFolderUUID;
    // Every folder of the last rebuild's fetch and, in the same order, its parent, UUID and what
    // its rows show; and the albums right below each folder as that rebuild counted them (the
    // count column).
    std::vector<std::shared_ptr<MOFolder>> m_fetched;
    struct FolderRow {
        std::shared_ptr<MOFolder> parent;
        int parentIndex = -1; // in m_fetched; -1 at the top or for a parent outside the fetch
        QString uuid;
        TreeNode::Shown shown;
        int childAlbums = 0;
        int lockedAbove = -1; // not known yet, else 0 or 1
        // The folder's node below the section addNodesTo is filling, while `section` is its stamp.
        TreeNode* node = nullptr;
        int section = 0;
    };
    std::vector<FolderRow> m_rows;
    QHash<const MOFolder*, int> m_rowIndex;
    int m_sectionStamp = 0;
    std::unordered_map<graph::ObjectID, int> m_childAlbums; // of parents outside the fetch
    // Groups expanded before a rebuild (by group type).
    std::map<int, bool> m_groupExpanded;
    // A tree built to be compared with the shown one, which the next reloadNodes() shows
    // instead of building again.
    std::optional<BuiltTree> m_pendingTree;
    // The open context menu and the row it was opened on.
    QPointer<QMenu> m_contextMenu;
    QPersistentModelIndex m_clickedIndex;
    // The open note sheet of the selected folder (another library provides it).
    std::unique_ptr<browser::NoteSheet> m_folderNoteSheet;
};

} // namespace nl::navigators
