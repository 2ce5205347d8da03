#include "navigators/NavigatorModel.h"

#include "navigators/NavigatorViewController.h"
#include "widgets/OutlineState.h"

#include <algorithm>

#include <QHash>

namespace nl::navigators {

NavigatorModel::NavigatorModel(NavigatorViewController* navigator) : m_navigator(navigator) {}

NavigatorModel::~NavigatorModel() = default;

void NavigatorModel::setRoot(std::unique_ptr<TreeNode> root) {
    beginResetModel();
    // The old tree goes after the views have let go of its indexes.
    std::unique_ptr<TreeNode> old = std::exchange(m_root, std::move(root));
    endResetModel();
}

bool NavigatorModel::updateRowsInPlace(TreeNode& root, const TreeNode* mustStay,
                                       std::vector<const TreeNode*>* reordered) {
    if (reordered)
        reordered->clear();
    if (!m_root)
        return false;
    // Lists of rows without children (a flat section) that gained or lost rows: the rows kept
    // (in the same order) and the new ones' places, applied once the whole tree was compared.
    struct ListEdit {
        TreeNode* kept;
        TreeNode* built;
        std::vector<bool> stays; // for each kept row
        std::vector<int> added;  // places in the new list
    };
    std::vector<ListEdit> edits;
    const auto leaves = [](const TreeNode& node) {
        return std::ranges::all_of(node.children(),
                                   [](const auto& child) { return child->childCount() == 0; });
    };
    // One walk down both trees: nothing changes unless every row is found under the same parent,
    // in its place or elsewhere among its siblings.
    std::vector<std::pair<TreeNode*, const TreeNode*>> changed;
    std::vector<std::pair<TreeNode*, std::vector<TreeNode*>>> reorders;
    std::vector<std::pair<TreeNode*, TreeNode*>> stack{{m_root.get(), &root}};
    const auto visit = [&](TreeNode* keptChild, TreeNode* builtChild) {
        if (keptChild->shown() != builtChild->shown())
            changed.emplace_back(keptChild, builtChild);
        if (keptChild->childCount() > 0 || builtChild->childCount() > 0)
            stack.emplace_back(keptChild, builtChild);
    };
    while (!stack.empty()) {
        const auto [kept, built] = stack.back();
        stack.pop_back();
        const int count = kept->childCount();
        if (count != built->childCount()) {
            if (!leaves(*kept) || !leaves(*built) || !kept->parent())
                return false;
            // Every row kept is found once again, in the same order, the others are removed;
            // every row of both lists stands for an object, each object once in the old list.
            ListEdit edit{kept, built, std::vector<bool>(std::size_t(count), false), {}};
            QHash<const graph::ManagedObject*, int> old;
            for (int i = 0; i < count; ++i) {
                const auto* object = kept->child(i)->representedObject().get();
                if (!object || old.contains(object))
                    return false;
                old.insert(object, i);
            }
            int last = -1;
            for (int j = 0; j < built->childCount(); ++j) {
                TreeNode* builtChild = built->child(j);
                const int i = old.value(builtChild->representedObject().get(), -1);
                if (i < 0) {
                    if (!builtChild->representedObject())
                        return false;
                    edit.added.push_back(j);
                    continue;
                }
                if (i <= last || !kept->child(i)->isSameRowAs(*builtChild))
                    return false;
                last = i;
                edit.stays[std::size_t(i)] = true;
                visit(kept->child(i), builtChild);
            }
            for (int i = 0; i < count; ++i)
                if (!edit.stays[std::size_t(i)] && kept->child(i) == mustStay)
                    return false;
            edits.push_back(std::move(edit));
            continue;
        }
        int same = 0;
        while (same < count && kept->child(same)->isSameRowAs(*built->child(same)))
            ++same;
        for (int i = 0; i < same; ++i)
            visit(kept->child(i), built->child(i));
        if (same == count)
            continue;
        // The rest in another order: each row found among the rest by its object.
        QHash<const graph::ManagedObject*, TreeNode*> rest;
        rest.reserve(count - same);
        for (int i = same; i < count; ++i) {
            TreeNode* child = kept->child(i);
            if (!child->representedObject() || rest.contains(child->representedObject().get()))
                return false;
            rest.insert(child->representedObject().get(), child);
        }
        std::vector<TreeNode*> order;
        order.reserve(std::size_t(count));
        for (int i = 0; i < same; ++i)
            order.push_back(kept->child(i));
        for (int i = same; i < count; ++i) {
            TreeNode* builtChild = built->child(i);
            TreeNode* keptChild = rest.take(builtChild->representedObject().get());
            if (!keptChild || !keptChild->isSameRowAs(*builtChild))
                return false;
            order.push_back(keptChild);
            visit(keptChild, builtChild);
        }
        reorders.emplace_back(kept, std::move(order));
    }
    if (!reorders.empty()) {
        // Rows that moved among their siblings: the views keep their open rows and selection
        // through the persistent indexes, which follow the nodes.
        emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
        const QModelIndexList before = persistentIndexList();
        for (const auto& [parent, order] : reorders)
            parent->reorderChildren(order);
        QModelIndexList after;
        after.reserve(before.size());
        for (const QModelIndex& index : before)
            after.append(indexOf(nodeOf(index), index.column()));
        changePersistentIndexList(before, after);
        emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
        if (reordered)
            for (const auto& [parent, order] : reorders)
                reordered->push_back(parent);
    }
    for (ListEdit& edit : edits) {
        if (reordered)
            reordered->push_back(edit.kept);
        // Removed rows in runs from the end, then the new rows taken from the built list into
        // their places.
        const QModelIndex parent = indexOf(edit.kept);
        for (int i = edit.kept->childCount() - 1; i >= 0;) {
            if (edit.stays[std::size_t(i)]) {
                --i;
                continue;
            }
            const int lastRow = i;
            while (i >= 0 && !edit.stays[std::size_t(i)])
                --i;
            beginRemoveRows(parent, i + 1, lastRow);
            for (int row = lastRow; row > i; --row)
                edit.kept->takeChild(row);
            endRemoveRows();
        }
        std::vector<std::unique_ptr<TreeNode>> taken(edit.added.size());
        for (std::size_t k = edit.added.size(); k-- > 0;)
            taken[k] = edit.built->takeChild(edit.added[k]);
        for (std::size_t k = 0; k < edit.added.size(); ++k) {
            beginInsertRows(parent, edit.added[k], edit.added[k]);
            edit.kept->insertChild(edit.added[k], std::move(taken[k]));
            endInsertRows();
        }
    }
    for (const auto& [keptChild, builtChild] : changed)
        keptChild->setShown(builtChild->shown());
    for (const auto& [keptChild, builtChild] : changed)
        nodeChanged(keptChild);
    return true;
}

TreeNode* NavigatorModel::nodeOf(const QModelIndex& index) const {
    if (!index.isValid())
        return m_root.get();
    return static_cast<TreeNode*>(index.internalPointer());
}

QModelIndex NavigatorModel::indexOf(const TreeNode* node, int column) const {
    if (!node || node == m_root.get() || !node->parent())
        return {};
    return createIndex(node->row(), column, const_cast<TreeNode*>(node));
}

QModelIndex NavigatorModel::index(int row, int column, const QModelIndex& parent) const {
    if (row < 0 || column < 0 || column >= columnCount(parent) || row >= rowCount(parent))
        return {};
    TreeNode* node = nodeOf(parent);
    TreeNode* child = node ? m_navigator->childOfNode(node, row) : nullptr;
    return child ? createIndex(row, column, child) : QModelIndex();
}

QModelIndex NavigatorModel::parent(const QModelIndex& child) const {
    if (!child.isValid())
        return {};
    const TreeNode* node = nodeOf(child);
    return indexOf(node ? node->parent() : nullptr);
}

int NavigatorModel::rowCount(const QModelIndex& parent) const {
    if (parent.column() > 0)
        return 0;
    const TreeNode* node = nodeOf(parent);
    return node ? m_navigator->numberOfChildrenOfNode(node) : 0;
}

int NavigatorModel::columnCount(const QModelIndex&) const {
    return m_navigator->columnCount();
}

bool NavigatorModel::hasChildren(const QModelIndex& parent) const {
    if (!parent.isValid())
        return rowCount(parent) > 0;
    const TreeNode* node = nodeOf(parent);
    return parent.column() == 0 && node && m_navigator->isNodeExpandable(node);
}

QVariant NavigatorModel::data(const QModelIndex& index, int role) const {
    const TreeNode* node = index.isValid() ? nodeOf(index) : nullptr;
    if (!node)
        return {};
    if (role == outline::UuidRole)
        return node->uuid().isEmpty() ? QVariant() : QVariant(node->uuid());
    if (role == outline::DeletedRole)
        return node->wasDeleted();
    return m_navigator->dataForNode(*node, index.column(), role);
}

bool NavigatorModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    TreeNode* node = index.isValid() ? nodeOf(index) : nullptr;
    if (!node || role != Qt::EditRole)
        return false;
    const bool changed = m_navigator->setDataForNode(*node, index.column(), value);
    if (changed)
        emit dataChanged(index, index);
    return changed;
}

Qt::ItemFlags NavigatorModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return m_navigator->flagsForRoot();
    const TreeNode* node = nodeOf(index);
    return node ? m_navigator->flagsForNode(*node, index.column()) : Qt::NoItemFlags;
}

void NavigatorModel::nodeChanged(const TreeNode* node) {
    const QModelIndex first = indexOf(node);
    if (first.isValid())
        emit dataChanged(first, first.siblingAtColumn(columnCount() - 1));
}

QStringList NavigatorModel::mimeTypes() const {
    return m_navigator->dragTypes();
}

QMimeData* NavigatorModel::mimeData(const QModelIndexList& indexes) const {
    std::vector<TreeNode*> nodes;
    for (const QModelIndex& index : indexes)
        if (index.isValid() && index.column() == 0)
            nodes.push_back(nodeOf(index));
    return nodes.empty() ? nullptr : m_navigator->dragDataForNodes(nodes);
}

bool NavigatorModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int, int,
                                     const QModelIndex& parent) const {
    TreeNode* target = nodeOf(parent);
    return data && target && m_navigator->canDropData(data, target);
}

bool NavigatorModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                                  const QModelIndex& parent) {
    if (!canDropMimeData(data, action, row, column, parent))
        return false;
    return m_navigator->dropData(data, nodeOf(parent));
}

} // namespace nl::navigators
