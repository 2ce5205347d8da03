#include "widgets/OutlineState.h"

#include <QItemSelectionModel>
#include <QTreeView>

namespace nl::outline {

namespace {
const QString selectionKey = QStringLiteral("selection");
const QString rootKey = QStringLiteral("root");

QString liveUuid(const QModelIndex& index) {
    if (!index.isValid() || index.data(DeletedRole).toBool()) {
        return {};
    }
    return index.data(UuidRole).toString();
}
} // namespace

void enumerate(const QAbstractItemModel& model, const QModelIndex& node,
               const std::function<void(const QModelIndex&, bool& stop)>& block) {
    // An explicit stack keeps deep trees off the call stack; children are pushed in reverse so
    // that they are visited in order.
    std::vector<QModelIndex> stack{node};
    while (!stack.empty()) {
        const QModelIndex current = stack.back();
        stack.pop_back();
        bool stop = false;
        block(current, stop);
        if (stop) {
            continue;
        }
        for (int row = model.rowCount(current) - 1; row >= 0; --row) {
            stack.push_back(model.index(row, 0, current));
        }
    }
}

QModelIndex findNodeWithItemUUID(const QAbstractItemModel& model, const QString& uuid, const QModelIndex& parent) {
    QModelIndex found;
    if (uuid.isEmpty()) {
        return found;
    }
    enumerate(model, parent, [&](const QModelIndex& index, bool& stop) {
        if (found.isValid()) {
            stop = true;
            return;
        }
        if (index.isValid() && index.data(UuidRole).toString() == uuid) {
            found = index;
            stop = true;
        }
    });
    return found;
}

QModelIndex selectedTreeNode(const QTreeView& view) {
    const QItemSelectionModel* selection = view.selectionModel();
    if (!selection) {
        return {};
    }
    const QModelIndex current = selection->currentIndex();
    if (current.isValid() && selection->isSelected(current)) {
        return current.siblingAtColumn(0);
    }
    const QModelIndexList rows = selection->selectedRows();
    return rows.isEmpty() ? QModelIndex() : rows.first();
}

QVariantMap storeOutlineViewState(const QTreeView& view) {
    QVariantMap state;
    const QAbstractItemModel* model = view.model();
    if (!model) {
        return state;
    }
    if (const QString uuid = liveUuid(selectedTreeNode(view)); !uuid.isEmpty()) {
        state.insert(selectionKey, uuid);
    }
    enumerate(*model, view.rootIndex(), [&](const QModelIndex& index, bool&) {
        if (index == view.rootIndex()) {
            state.insert(rootKey, true); // the root of a tree view is always open
            return;
        }
        if (const QString uuid = liveUuid(index); !uuid.isEmpty()) {
            state.insert(uuid, view.isExpanded(index));
        }
    });
    return state;
}

void restoreOutlineViewState(QTreeView& view, const QVariantMap& state) {
    QAbstractItemModel* model = view.model();
    if (!model) {
        return;
    }
    enumerate(*model, view.rootIndex(), [&](const QModelIndex& index, bool&) {
        if (!index.isValid()) {
            return;
        }
        const QString uuid = index.data(UuidRole).toString();
        if (uuid.isEmpty() || uuid == selectionKey || uuid == rootKey) {
            return;
        }
        const auto entry = state.constFind(uuid);
        if (entry != state.constEnd()) {
            view.setExpanded(index, entry->toBool());
        }
    });
    const auto selection = state.constFind(selectionKey);
    if (selection == state.constEnd()) {
        return;
    }
    const QModelIndex node = findNodeWithItemUUID(*model, selection->toString(), view.rootIndex());
    if (node.isValid() && view.selectionModel()) {
        // A node inside a collapsed parent has no row: leave the selection alone then.
        bool visible = true;
        for (QModelIndex p = node.parent(); p.isValid() && p != view.rootIndex(); p = p.parent()) {
            visible = visible && view.isExpanded(p);
        }
        if (visible) {
            view.selectionModel()->setCurrentIndex(
                node, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        }
    }
}

} // namespace nl::outline
