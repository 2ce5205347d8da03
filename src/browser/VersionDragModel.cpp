/*
 * Lets versions be dragged out of a list and dropped on its items, with each decision left to the
 * browser. A drag runs through mimeData, which gathers the versions behind the indexes, asks for
 * permission and has the payload written. A drop runs through canDropMimeData and, once that
 * agrees, dropMimeData. Both paths turn indexes into versions with version(), and both refuse when
 * the browser is gone.
 */
#include "browser/VersionDragModel.h"

#include "browser/BrowserController.h"
#include "browser/VersionDragPayload.h"
#include "browser/VersionListModel.h"
#include "model/MOVersion.h"

#include <QMimeData>

namespace nl::browser {

VersionDragModel::VersionDragModel(BrowserController* browser, VersionListModel* source, QObject* parent)
    : QIdentityProxyModel(parent), m_browser(browser), m_source(source) {
    setSourceModel(source);
}

std::shared_ptr<MOVersion> VersionDragModel::version(const QModelIndex& index) const {
    if (!index.isValid() || !m_source)
        return nullptr;
    return m_source->version(mapToSource(index).row());
}

Qt::ItemFlags VersionDragModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags flags = QIdentityProxyModel::flags(index);
    // An invalid index stands for no item, so it keeps the base flags and gains no drop flag here.
    if (index.isValid())
        flags |= Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
    return flags;
}

QStringList VersionDragModel::mimeTypes() const {
    return {VersionUUIDsMimeType};
}

QMimeData* VersionDragModel::mimeData(const QModelIndexList& indexes) const {
    if (!m_browser)
        return nullptr;
    // Indexes without a version are skipped, so the browser may be asked about an empty set.
    VersionSet versions;
    for (const QModelIndex& index : indexes)
        if (auto v = version(index))
            versions.insert(std::move(v));
    if (!m_browser->canDragVersions(versions))
        return nullptr;
    // Held by a unique_ptr so that a failed write frees it; on success release() hands ownership
    // to the caller.
    auto data = std::make_unique<QMimeData>();
    if (!m_browser->writeVersions(versions, *data))
        return nullptr;
    return data.release();
}

Qt::DropActions VersionDragModel::supportedDragActions() const {
    return Qt::MoveAction | Qt::CopyAction;
}

Qt::DropActions VersionDragModel::supportedDropActions() const {
    return Qt::MoveAction | Qt::CopyAction;
}

bool VersionDragModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int, int,
                                       const QModelIndex& parent) const {
    return m_browser && m_browser->validateDrop(data, version(parent)) != Qt::IgnoreAction;
}

bool VersionDragModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                                    const QModelIndex& parent) {
    // Besides asking the browser again at the moment of the drop, this ensures that m_browser is
    // not null below.
    if (!canDropMimeData(data, action, row, column, parent))
        return false;
    return m_browser->acceptDrop(data, version(parent));
}

} // namespace nl::browser
