#include "browser/VersionListModel.h"

#include "model/MOVersion.h"
#include "widgets/OutlineState.h"

namespace nl::browser {

VersionListModel::VersionListModel(QObject* parent) : QAbstractListModel(parent) {}

void VersionListModel::setVersions(std::vector<std::shared_ptr<MOVersion>> versions) {
    beginResetModel();
    m_versions = std::move(versions);
    m_rows.clear();
    m_rowsBuilt = false;
    // Indicators of versions no longer shown are dropped; the others stay.
    if (!m_progress.isEmpty()) {
        buildRows();
        for (auto it = m_progress.begin(); it != m_progress.end();)
            it = m_rows.contains(*it) ? std::next(it) : m_progress.erase(it);
    }
    endResetModel();
}

void VersionListModel::buildRows() const {
    if (m_rowsBuilt)
        return;
    m_rows.reserve(qsizetype(m_versions.size()));
    for (int row = 0; row < int(m_versions.size()); ++row)
        m_rows.insert(m_versions[row]->uuid(), row);
    m_rowsBuilt = true;
}

std::shared_ptr<MOVersion> VersionListModel::version(int row) const {
    return row >= 0 && row < int(m_versions.size()) ? m_versions[row] : nullptr;
}

int VersionListModel::rowOfUuid(const QString& uuid) const {
    buildRows();
    return m_rows.value(uuid, -1);
}

void VersionListModel::versionChanged(const QString& uuid) {
    const int row = rowOfUuid(uuid);
    if (row < 0)
        return;
    const QModelIndex changed = index(row);
    emit dataChanged(changed, changed);
}

void VersionListModel::setProgressShown(const QString& uuid, bool shown) {
    const int row = rowOfUuid(uuid);
    if (row < 0 || m_progress.contains(uuid) == shown)
        return;
    if (shown)
        m_progress.insert(uuid);
    else
        m_progress.remove(uuid);
    const QModelIndex changed = index(row);
    emit dataChanged(changed, changed, {ProgressRole});
}

int VersionListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_versions.size());
}

QVariant VersionListModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const auto& version = m_versions[index.row()];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        return version->name();
    case Qt::DecorationRole:
        return m_thumbnail ? QVariant(m_thumbnail(version)) : QVariant();
    case outline::UuidRole:
        return version->uuid();
    case outline::DeletedRole:
        return version->isDeleted();
    case ProgressRole:
        return m_progress.contains(version->uuid());
    default:
        return {};
    }
}

QHash<int, QByteArray> VersionListModel::roleNames() const {
    auto names = QAbstractListModel::roleNames();
    names.insert(outline::UuidRole, "uuid");
    names.insert(ProgressRole, "progress");
    return names;
}

} // namespace nl::browser
