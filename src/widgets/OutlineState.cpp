#include "widgets/OutlineState.h"

#include <vector>

#include <QItemSelectionModel>
#include <QTreeView>

namespace nl::outline {

namespace {
const QString selectionKey = QStringLiteral("selection");
const QString selectionParentKey = QStringLiteral("selectionParent");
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
    const QModelIndex selected = selectedTreeNode(view);
    if (const QString uuid = liveUuid(selected); !uuid.isEmpty()) {
        state.insert(selectionKey, uuid);
        // One object may have rows in several places (an album also listed under the Trash):
        // its parent tells which row was chosen.
        state.insert(selectionParentKey, uuidOf(selected.parent()));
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
    const auto selectedParent = state.constFind(selectionParentKey);
    // The rows with the selected UUID, in the same depth-first order as findNodeWithItemUUID,
    // picked up on the way instead of by a second walk.
    std::vector<QModelIndex> candidates;
    enumerate(*model, view.rootIndex(), [&](const QModelIndex& index, bool&) {
        if (!index.isValid()) {
            return;
        }
        const QString uuid = uuidOf(index);
        if (uuid.isEmpty()) {
            return;
        }
        if (uuid == selectedUuid) {
            candidates.push_back(index);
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
    // A node inside a collapsed parent has no row.
    const auto isVisible = [&view](const QModelIndex& index) {
        for (QModelIndex p = index.parent(); p.isValid() && p != view.rootIndex(); p = p.parent()) {
            if (!view.isExpanded(p)) {
                return false;
            }
        }
        return true;
    };
    // The row under the parent it was chosen under, else the first with a row, else the first.
    QModelIndex node;
    if (selectedParent != state.constEnd()) {
        const QString parent = selectedParent->toString();
        for (const QModelIndex& candidate : candidates) {
            if (uuidOf(candidate.parent()) == parent) {
                node = candidate;
                break;
            }
        }
    }
    for (const QModelIndex& candidate : candidates) {
        if (!node.isValid() && isVisible(candidate)) {
            node = candidate;
        }
    }
    if (!node.isValid() && !candidates.empty()) {
        node = candidates.front();
    }
    if (node.isValid() && view.selectionModel()) {
        // Leave the selection alone when the row is inside a collapsed parent.
        if (isVisible(node)) {
            view.selectionModel()->setCurrentIndex(node, QItemSelectionModel::ClearAndSelect |
                                                             QItemSelectionModel::Rows);
        }
    }
}

} // namespace nl::outline
