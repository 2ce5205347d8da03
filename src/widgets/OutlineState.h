#pragma once

// Saving and restoring an outline's expanded items and selection by model UUID, and a walk over
// the nodes of a tree model. Items are recognised by two roles of the model: UuidRole (the model
// object's "uuid" string; items without one are skipped) and DeletedRole (true when the object was
// deleted). Main thread only.

#include <QModelIndex>
#include <QVariantMap>

#include <functional>

class QAbstractItemModel;
class QTreeView;

namespace nl::outline {

inline constexpr int UuidRole = Qt::UserRole + 0x4E4C;
inline constexpr int DeletedRole = Qt::UserRole + 0x4E4D;

// Calls the block with the node, then, unless it set stop, walks each child in order. Stopping
// only keeps the walk out of that node's children. The invalid index is the root.
void enumerate(const QAbstractItemModel& model, const QModelIndex& node,
               const std::function<void(const QModelIndex&, bool& stop)>& block);

// Depth first from parent (itself first), the first node whose UUID equals uuid; invalid if none.
QModelIndex findNodeWithItemUUID(const QAbstractItemModel& model, const QString& uuid,
                                 const QModelIndex& parent = {});

// The current row of the view (the clicked one), else the first selected row.
QModelIndex selectedTreeNode(const QTreeView& view);

// "selection": the UUID of the selected item unless deleted, and "selectionParent" its parent's
// (empty under a parent without one); `true` under the UUID of each expanded item that has
// children (collapsed ones are not named); "root" for the root.
QVariantMap storeOutlineViewState(const QTreeView& view);
// Expands the items named `true` in the dictionary and collapses those named `false` (others keep
// theirs: restored into a rebuilt tree, which starts collapsed, the tree is as it was stored),
// then selects the row of "selection" when it still exists: of the rows with that UUID, the one
// under "selectionParent", else the first shown, else the first.
void restoreOutlineViewState(QTreeView& view, const QVariantMap& state);

} // namespace nl::outline
