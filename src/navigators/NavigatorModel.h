#pragma once

// The item model of a navigator's outline: a QAbstractItemModel over the navigator's TreeNode
// tree. Items are the tree's nodes (an index's internal pointer is its node); what a row shows,
// whether it expands and whether it can be edited are asked of the navigator, so one model serves
// every navigator. Every node answers outline::UuidRole (its object's UUID) and
// outline::DeletedRole (the object is gone), by which the outline state is kept across rebuilds.
// The tree is replaced whole (a model reset), or, when a rebuilt tree has the same rows under the
// same parents (lists without children may gain and lose rows), kept: moved rows reordered, rows
// of such lists inserted and removed, only the rows that show something new announced; a row can
// be told to redraw (nodeChanged). Main thread only.

#include "navigators/TreeNode.h"

#include <vector>

#include <QAbstractItemModel>

namespace nl::navigators {

class NavigatorViewController;

class NavigatorModel : public QAbstractItemModel {
    Q_OBJECT
public:
    explicit NavigatorModel(NavigatorViewController* navigator);
    ~NavigatorModel() override;

    // The tree; null before the first build and after release().
    TreeNode* root() const { return m_root.get(); }
    // Replaces the whole tree (a model reset).
    void setRoot(std::unique_ptr<TreeNode> root);
    // Keeps the current tree when `root` has the same rows under the same parents
    // (TreeNode::isSameRowAs, all the way down), except that a list of rows without children may
    // have gained or lost rows (the rows it keeps in the same order; never `mustStay`): rows that
    // moved among their siblings are put in their new places (a layout change), rows of such a
    // list are removed and inserted (taken from `root`) — the parents of both in `reordered` —, each row
    // takes what the new one shows (TreeNode::shown) and only the rows where that differs are
    // announced changed, so the views keep their open rows and selection, and their layout where
    // no row moved. False, with nothing changed, when there is no tree or the rows differ
    // otherwise.
    bool updateRowsInPlace(TreeNode& root, const TreeNode* mustStay = nullptr,
                           std::vector<const TreeNode*>* reordered = nullptr);

    // The node of an index (the root for the invalid index) and back.
    TreeNode* nodeOf(const QModelIndex& index) const;
    QModelIndex indexOf(const TreeNode* node, int column = 0) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // Tells the views that the node's row shows something new (every column).
    void nodeChanged(const TreeNode* node);

    // Dragging rows goes through the navigator (dragTypes, dragDataForNodes, canDropData,
    // dropData); a drop between rows targets their parent.
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;
    Qt::DropActions supportedDropActions() const override { return Qt::MoveAction | Qt::CopyAction; }
    Qt::DropActions supportedDragActions() const override { return Qt::MoveAction; }

private:
    NavigatorViewController* m_navigator;
    std::unique_ptr<TreeNode> m_root;
};

} // namespace nl::navigators
