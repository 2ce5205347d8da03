#pragma once

// The tag navigator: the library's version tags as an outline of two columns, the name and a
// count (how many tags at the bottom of the row's subtree label a version that is shown; empty for
// 0).
//
// - The tree follows each tag's parent by identity; a filter lists the matching tags flat. Rows
//   sort by name (case-insensitive). Counts are worked out once per rebuild from one fetch of
//   the tags in use.
// - Choosing a row records "View"/"Select Tag", posts WillSelectTagNotification, stores the tag as
//   the window's selected tag and posts DidSelectTagNotification. A Will notification of anyone
//   else selects that tag here.
// - addTag (undo step "New Tag"): a top-level user tag named "untitled", "untitled2", ... in
//   editing. removeTag ("Remove Tag"): the tag's children move to its parent and the tag goes,
//   in one step; undo and redo announce the versions the tag had. A name edit ("Edit Tag") is
//   refused when any version tag has that name ignoring case and diacritics (the tag itself
//   included). Only user tags (type 0) are renamed; built-in ones (type 2) are not removed; a
//   tag some of whose versions are not editable is neither.
// - Rows are dragged as kDragType: JSON {"document": the library's package path, "uuid": the
//   tag's UUID}. A drop makes the tag a child of the target row (the root: top level); tags of
//   another library, unknown tags and drops into the tag's own subtree are refused, when the drag
//   is checked and again when it is dropped. A move is one undo step "Move Tag".
// - Versions dragged from the browser onto a tag's row carry that tag ("Add Tag", one step that
//   announces them); refused while locked, for versions that cannot all be edited, and when each
//   carries the tag already. The context menu offers New Tag, Rename Tag and Remove Tag for the
//   row under the pointer, which stays unselected.
// - Rebuilds on WillUpdateVersionsNotification without property keys or with "tags".
//
// Main thread only.

#include "navigators/NavigatorViewController.h"

#include <optional>
#include <unordered_set>

#include <QPointer>

class QMenu;

namespace nl {
class MOTag;
class MOVersionTag;
} // namespace nl

namespace nl::navigators {

class TagNavigatorViewController : public NavigatorViewController {
    Q_OBJECT
public:
    enum Column { NameColumn = 0, CountColumn = 1 };
    static inline const QString kDragType = QStringLiteral("application/x-nightloom-tag");

    explicit TagNavigatorViewController(const app::PaneContext& context, QObject* parent = nullptr);
    ~TagNavigatorViewController() override;

    // The commands' tag: while the context menu is open the tag of its row (null below the rows),
    // otherwise the tag of the selected row, or null.
    std::shared_ptr<MOVersionTag> selectedTag() const;
    // The context menu while it is open.
    QMenu* contextMenu() const { return m_contextMenu; }
    // Selects the tag's row alone, its ancestors expanded; the node, or null when it has no row.
    TreeNode* selectTag(const std::shared_ptr<MOTag>& tag);
    TreeNode* findNodeWithTagUUID(const QString& uuid) const;
    // The count shown for the node's tag (as of the last rebuild).
    std::uint64_t countOfNode(const TreeNode* node) const;

    // ---- Commands ----
    Q_INVOKABLE void addTag(QVariant sender);
    Q_INVOKABLE void editTag(QVariant sender);
    Q_INVOKABLE void removeTag(QVariant sender);
    Q_INVOKABLE void refreshTagNavigator(QVariant sender);
    // Versions dropped from the browser on a tag's row carry the tag (sender: a map of the tag's
    // UUID and the versions' UUIDs), one undo step "Add Tag"; false when nothing changed.
    bool tagVersions(const std::shared_ptr<MOVersionTag>& tag, const VersionSet& versions);
    Q_INVOKABLE void tagVersions(QVariant sender);
    bool validateAction(const QByteArray& name, QObject* item) override;
    // Whether the tag's name may be edited / the tag removed (the library unlocked included).
    bool canEditTag(const MOVersionTag& tag) const;
    bool canRemoveTag(const MOVersionTag& tag) const;

    // Renames the row's tag (the end of an in-place edit): the same name is accepted and changes
    // nothing; a name some version tag bears already beeps, logs and answers false.
    bool renameTag(TreeNode& node, const QString& name);
    // One undo step for a name change already made (sender: the tag's UUID): redraws its row and
    // announces its versions.
    Q_INVOKABLE void undoableTagUpdate(QVariant sender);
    // Makes the tag a child of `parent` (null: top level), one undo step; false when refused.
    bool moveTag(const std::shared_ptr<MOVersionTag>& tag, const std::shared_ptr<MOVersionTag>& parent);

    // The tag a drag carries when it is a tag of this library, else null.
    std::shared_ptr<MOVersionTag> tagFromDragData(const QMimeData* data) const;

    void reloadData() override;
    void publishSelection() override;
    int columnCount() const override { return 2; }
    QVariant dataForNode(const TreeNode& node, int column, int role) const override;
    Qt::ItemFlags flagsForNode(const TreeNode& node, int column) const override;
    bool setDataForNode(TreeNode& node, int column, const QVariant& value) override;
    Qt::ItemFlags flagsForRoot() const override;
    // Tag rows move within the navigator; versions from the browser are tagged.
    QStringList dragTypes() const override;
    QMimeData* dragDataForNodes(const std::vector<TreeNode*>& nodes) override;
    bool canDropData(const QMimeData* data, TreeNode* target) const override;
    bool dropData(const QMimeData* data, TreeNode* target) override;

protected:
    void reloadNodes() override;

private:
    void selectionDidChange();
    // The commands for the row under the pointer (or for none, below the rows).
    void showContextMenu(const QPoint& position);
    std::shared_ptr<MOVersionTag> selectedRowTag() const;
    void willSelectTag(const QString& tagUUID);
    void willUpdateVersions(const QVariant& propertyKeys);
    void announce(const QSet<QString>& versionUUIDs);
    void track(const QString& action);
    bool isEditable(const MOVersionTag& tag) const;
    // isEditable for the outline's flags, which it asks of every row on each rebuild: answered
    // from one look at the whole library, kept until the next rebuild or change of the library.
    bool isEditableRow(const MOVersionTag& tag) const;

    std::unordered_map<const TreeNode*, std::uint64_t> m_counts;
    // The tags that label a version that cannot be edited; none while not known.
    mutable std::optional<std::unordered_set<graph::ObjectID>> m_lockedTags;
    std::weak_ptr<graph::Context> m_observedContext;
    int m_changeObserver = -1;
    QPointer<QMenu> m_contextMenu;
    QString m_clickedTagUUID;
};

} // namespace nl::navigators
