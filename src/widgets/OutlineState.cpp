#include "widgets/OutlineState.h"

#include <QItemSelectionModel>
#include <QTreeView>

namespace nl::outline {

namespace {
const QString selectionKey = QStringLiteral("selection");
const QString rootKey = QStringLiteral("root");

QString uuidOf(const QModelIndex& index) {
    // Rows without a UUID answer an invalid variant: no conversion needed for them.
    const QVariant value = index.data(UuidRole);
    return value.metaType().id() == QMetaType::QString ? *static_cast<const QString*>(value.constData())
                                                       : value.toString();
}

QString liveUuid(const QModelIndex& index) {
    if (!index.isValid()) {
        return {};
    }
    // The UUID first: rows without one need not be asked whether they were deleted.
    QString uuid = uuidOf(index);
    if (uuid.isEmpty() || index.data(DeletedRole).toBool()) {
        return {};
    }
    return uuid;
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

QModelIndex findNodeWithItemUUID(const QAbstractItemModel& model, const QString& uuid,
                                 const QModelIndex& parent) {
    QModelIndex found;
    if (uuid.isEmpty()) {
        return found;
    }
    enumerate(model, parent, [&](const QModelIndex& index, bool& stop) {
        if (found.isValid()) {
            stop = true;
            return;
        }
        if (index.isValid() && uuidOf(index) == uuid) {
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
        // Only expanded rows are named: a row without children has nothing to expand, and asking
        // the view costs it a lookup of the row's flags.
        if (!model->hasChildren(index) || !view.isExpanded(index)) {
            return;
        }
        if (const QString uuid = liveUuid(index); !uuid.isEmpty()) {
            state.insert(uuid, true);
        }
    });
    return state;
}

void restoreOutlineViewState(QTreeView& view, const QVariantMap& state) {
    QAbstractItemModel* model = view.model();
    if (!model) {
        return;
    }
    const auto selection = state.constFind(selectionKey);
    const QString selectedUuid = selection != state.constEnd() ? selection->toString() : QString();
    // The selected row is the first one with its UUID in the same depth-first order as
    // findNodeWithItemUUID, picked up on the way instead of by a second walk.
    QModelIndex node;
    enumerate(*model, view.rootIndex(), [&](const QModelIndex& index, bool&) {
        if (!index.isValid()) {
            return;
        }
        const QString uuid = uuidOf(index);
        if (uuid.isEmpty()) {
            return;
        }
        if (!node.isValid() && uuid == selectedUuid) {
            node = index;
        }
        if (uuid == selectionKey || uuid == rootKey) {
            return;
        }
        const auto entry = state.constFind(uuid);
        if (entry == state.constEnd()) {
            return;
        }
        // Only rows whose state differs are changed: a rebuilt tree starts collapsed, and
        // collapsing a closed row would still cost the view a lookup of its flags.
        if (const bool expanded = entry->toBool(); expanded != view.isExpanded(index)) {
            view.setExpanded(index, expanded);
        }
    });
    if (selection == state.constEnd()) {
        return;
    }
    if (node.isValid() && view.selectionModel()) {
        // A node inside a collapsed parent has no row: leave the selection alone then.
        bool visible = true;
        for (QModelIndex p = node.parent(); p.isValid() && p != view.rootIndex(); p = p.parent()) {
            visible = visible && view.isExpanded(p);
        }
        if (visible) {
            view.selectionModel()->setCurrentIndex(node, QItemSelectionModel::ClearAndSelect |
                                                             QItemSelectionModel::Rows);
        }
    }
}

} // namespace nl::outline
