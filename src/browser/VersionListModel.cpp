/*
 * Holds the shown versions as rows and tells views about changes as narrowly as it can. m_versions
 * and m_uuids run in parallel by row, and m_rows is a look-up table derived from them on demand.
 * Code that changes the rows must therefore change both vectors together, then clear m_rows and
 * m_rowsBuilt. setVersions replaces everything, while applyVersions edits the list in steps; both
 * also drop progress indicators of versions that leave. Look-ups by UUID go through rowOfUuid,
 * which builds the table first if needed.
 */
#include "browser/VersionListModel.h"

#include "model/MOVersion.h"
#include "widgets/OutlineState.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace nl::browser {

VersionListModel::VersionListModel(QObject* parent) : QAbstractListModel(parent) {}

void VersionListModel::setVersions(std::vector<std::shared_ptr<MOVersion>> versions) {
    beginResetModel();
    m_versions = std::move(versions);
    // A null string marks a UUID as not read yet; uuidAt fills it on demand.
    m_uuids.assign(m_versions.size(), QString());
    m_rows.clear();
    m_rowsBuilt = false;
    // Indicators of versions no longer shown are dropped; the others stay.
    if (!m_progress.isEmpty()) {
        // The flag was cleared above, so this builds the table from the new rows. It reads the
        // UUID of every version, which is why it is skipped when no indicator shows.
        buildRows();
        for (auto it = m_progress.begin(); it != m_progress.end();)
            it = m_rows.contains(*it) ? std::next(it) : m_progress.erase(it);
    }
    endResetModel();
}

// Works in the order remove, reorder, insert, announce changes, and tells versions apart by
// pointer, not by UUID. For example, going from A B C D E to A D X C removes row 4 (E) and then
// row 1 (B), which leaves A C D; the reorder gives A D C; inserting X at row 2 gives the new list.
void VersionListModel::applyVersions(std::vector<std::shared_ptr<MOVersion>> versions,
                                     const std::vector<std::shared_ptr<MOVersion>>& changed) {
    // Which versions are wanted and which were had: told by two tables, needed only when the
    // list had rows and keeps some (an empty list before or after takes all or leaves all).
    std::unordered_set<const MOVersion*> wantedSet, hadSet;
    const bool compare = !versions.empty() && !m_versions.empty();
    if (compare) {
        wantedSet.reserve(versions.size());
        for (const auto& version : versions)
            wantedSet.insert(version.get());
        hadSet.reserve(m_versions.size());
        for (const auto& version : m_versions)
            hadSet.insert(version.get());
    }
    const auto wanted = [&](const MOVersion* version) { return compare && wantedSet.contains(version); };
    const auto had = [&](const MOVersion* version) { return compare && hadSet.contains(version); };

    // Removed rows, from the last run to the first, so the rows above keep their numbers.
    for (int row = int(m_versions.size()) - 1; row >= 0;) {
        if (wanted(m_versions[row].get())) {
            --row;
            continue;
        }
        int first = row;
        while (first > 0 && !wanted(m_versions[first - 1].get()))
            --first;
        beginRemoveRows({}, first, row);
        // Must come before the erase, because uuidAt needs the version still at its old row. The
        // loop stops once no indicators are left, so no further UUIDs are read for nothing.
        for (int r = first; r <= row && !m_progress.isEmpty(); ++r)
            m_progress.remove(uuidAt(r));
        m_versions.erase(m_versions.begin() + first, m_versions.begin() + row + 1);
        m_uuids.erase(m_uuids.begin() + first, m_uuids.begin() + row + 1);
        // Cleared before endRemoveRows, since its signal may lead a slot to call rowOfUuid, which
        // must not answer from the old rows.
        m_rows.clear();
        m_rowsBuilt = false;
        endRemoveRows();
        row = first - 1;
    }

    // The rows that stay, in their new order.
    std::vector<std::shared_ptr<MOVersion>> kept;
    // These are the versions still held, in the order of the new list. If either list was empty,
    // nothing is kept and the reorder is skipped.
    kept.reserve(m_versions.size());
    for (const auto& version : versions)
        if (had(version.get()))
            kept.push_back(version);
    if (kept != m_versions) {
        const QModelIndexList before = persistentIndexList();
        std::vector<const MOVersion*> persistent;
        persistent.reserve(std::size_t(before.size()));
        for (const QModelIndex& index : before)
            persistent.push_back(m_versions[std::size_t(index.row())].get());
        emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
        // The UUIDs read so far move with their rows.
        std::unordered_map<const MOVersion*, QString> uuids;
        // Keyed by version, because the row numbers are about to change. Unread UUIDs are left out
        // and stay null after the move.
        uuids.reserve(m_versions.size());
        for (std::size_t row = 0; row < m_versions.size(); ++row)
            if (!m_uuids[row].isNull())
                uuids.emplace(m_versions[row].get(), std::move(m_uuids[row]));
        m_versions = std::move(kept);
        m_uuids.assign(m_versions.size(), QString());
        m_rows.clear();
        m_rowsBuilt = false;
        std::unordered_map<const MOVersion*, int> rows;
        rows.reserve(m_versions.size());
        for (int row = 0; row < int(m_versions.size()); ++row) {
            const MOVersion* version = m_versions[std::size_t(row)].get();
            rows.emplace(version, row);
            if (const auto it = uuids.find(version); it != uuids.end())
                m_uuids[std::size_t(row)] = std::move(it->second);
        }
        QModelIndexList after;
        after.reserve(before.size());
        for (qsizetype i = 0; i < before.size(); ++i)
            after << index(rows.at(persistent[std::size_t(i)]), before[i].column());
        changePersistentIndexList(before, after);
        emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    }

    // Inserted rows, from the first run to the last: each lands where the new list has it.
    for (int row = 0; row < int(versions.size());) {
        if (had(versions[std::size_t(row)].get())) {
            ++row;
            continue;
        }
        int last = row;
        while (last + 1 < int(versions.size()) && !had(versions[std::size_t(last) + 1].get()))
            ++last;
        // Everything before `row` already matches the new list, so `row` is the right position in
        // both. Inserting the runs in any other order would break this.
        beginInsertRows({}, row, last);
        m_versions.insert(m_versions.begin() + row, versions.begin() + row, versions.begin() + last + 1);
        m_uuids.insert(m_uuids.begin() + row, std::size_t(last - row + 1), QString());
        m_rows.clear();
        m_rowsBuilt = false;
        endInsertRows();
        row = last + 1;
    }

    // Changed rows that were shown before and still are: their texts and badges, as one range.
    // Their UUIDs are read again.
    std::unordered_set<const MOVersion*> stayed;
    // Null entries are skipped, and so are versions that were just inserted, since their insertion
    // has already announced them.
    for (const auto& version : changed)
        if (version && had(version.get()) && wanted(version.get()))
            stayed.insert(version.get());
    int top = -1, bottom = -1;
    for (int row = 0; row < int(m_versions.size()) && !stayed.empty(); ++row)
        if (stayed.contains(m_versions[std::size_t(row)].get())) {
            // The first hit sets the top and each hit moves the bottom: changes in rows 2 and 7
            // give the single range 2 to 7, which also covers the unchanged rows between them.
            top = top < 0 ? row : top;
            bottom = row;
            m_uuids[std::size_t(row)] = QString();
            // The table may hold the row under its earlier UUID, so it has to be rebuilt as well.
            m_rows.clear();
            m_rowsBuilt = false;
        }
    if (top >= 0)
        emit dataChanged(index(top), index(bottom));
}

void VersionListModel::buildRows() const {
    if (m_rowsBuilt)
        return;
    m_rows.reserve(qsizetype(m_versions.size()));
    // insert replaces an existing entry, so if two rows had the same UUID, the later row would be
    // found.
    for (int row = 0; row < int(m_versions.size()); ++row)
        m_rows.insert(uuidAt(row), row);
    m_rowsBuilt = true;
}

// The row must be in range, as nothing checks it here. The reference points into m_uuids, so it
// must not be kept across a change of rows.
const QString& VersionListModel::uuidAt(int row) const {
    QString& uuid = m_uuids[std::size_t(row)];
    if (uuid.isNull())
        uuid = m_versions[std::size_t(row)]->uuid();
    return uuid;
}

std::shared_ptr<MOVersion> VersionListModel::version(int row) const {
    return row >= 0 && row < int(m_versions.size()) ? m_versions[row] : nullptr;
}

int VersionListModel::rowOfUuid(const QString& uuid) const {
    buildRows();
    return m_rows.value(uuid, -1);
}

// No roles are named, so views take all data of the row as changed. The cached UUID stays, unlike
// for versions passed to applyVersions as changed.
void VersionListModel::versionChanged(const QString& uuid) {
    const int row = rowOfUuid(uuid);
    if (row < 0)
        return;
    const QModelIndex changed = index(row);
    emit dataChanged(changed, changed);
}

void VersionListModel::setProgressShown(const QString& uuid, bool shown) {
    const int row = rowOfUuid(uuid);
    // UUIDs that are not shown are ignored, so m_progress gains no entry without a row. Setting
    // the present state again sends no signal.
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
    // A flat list has no rows below an item, so a valid parent gives 0.
    return parent.isValid() ? 0 : int(m_versions.size());
}

QVariant VersionListModel::data(const QModelIndex& index, int role) const {
    // Turns away invalid indexes, those of another model and those out of range, so the row can be
    // used below without a bounds check.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const auto& version = m_versions[index.row()];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        return version->name();
    case Qt::DecorationRole:
        // The provider is called on every request, as no image is kept here; without a provider
        // the answer is an empty QVariant.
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
