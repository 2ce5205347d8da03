/*
 * Reads and edits the saved column layout inside a state map that the caller owns. Under
 * ColumnsStateKey lies a list indexed by filter type; each item is a map with a "columns" and a
 * "subtitles" list, whose entries hold a column type, a visible flag and a size. Every access goes
 * through list(), which checks that shape. Edits change a copy of the entries and hand it to
 * store(), which writes it back and runs the change callback.
 */
#include "browser/ColumnStates.h"

#include "browser/ColumnTable.h"
#include "foundation/values/NumberValue.h"

#include <algorithm>
#include <cmath>

namespace nl::browser {

namespace {

const QString columnKey = QStringLiteral("column");
const QString visibleKey = QStringLiteral("visible");
const QString sizeKey = QStringLiteral("size");

QString listKey(bool columns) {
    return columns ? QStringLiteral("columns") : QStringLiteral("subtitles");
}

// The column type of an entry; none for an entry that is not a map with a whole-number type.
std::optional<int> entryType(const QVariant& entry) {
    if (entry.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariant column = entry.toMap().value(columnKey);
    // A bool converts to 0 or 1 and would pass for a column type, so it is refused by its type.
    if (!number_value::isNumber(column) || column.typeId() == QMetaType::Bool)
        return std::nullopt;
    const double value = column.toDouble();
    // 3.0 is accepted as 3, while 3.5 is not. NaN fails the first comparison and infinity the
    // upper bound, so the cast to int stays in range.
    if (value != std::floor(value) || value < 0 || value > 1e6)
        return std::nullopt;
    return int(value);
}

} // namespace

// Keeps a reference to the map, not a copy, so the map must outlive this object.
ColumnStates::ColumnStates(QVariantMap& state, int filterType, std::function<void()> changed)
    : m_state(state), m_filterType(filterType), m_changed(std::move(changed)) {}

// No value means the layout is absent or malformed for this filter type, which differs from a list
// that is present but empty. Readers then report nothing, and setters fail without writing.
std::optional<QVariantList> ColumnStates::list(List which) const {
    const QVariant states = m_state.value(ColumnsStateKey);
    if (states.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    const QVariantList all = states.toList();
    if (m_filterType < 0 || m_filterType >= all.size() ||
        all[m_filterType].typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariant entries = all[m_filterType].toMap().value(listKey(which == List::Columns));
    if (entries.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    return entries.toList();
}

bool ColumnStates::store(List which, QVariantList entries) {
    // list() succeeded before: every level has the shape it checked.
    QVariantList all = m_state.value(ColumnsStateKey).toList();
    // The nested containers are copies, so each level must be put back into the one above it, from
    // the inside out. The index is not checked here; call this only after list() has succeeded.
    QVariantMap filter = all[m_filterType].toMap();
    filter.insert(listKey(which == List::Columns), std::move(entries));
    all[m_filterType] = std::move(filter);
    m_state.insert(ColumnsStateKey, std::move(all));
    // Runs after the map is updated, so the callback sees the new layout.
    if (m_changed)
        m_changed();
    return true;
}

std::optional<qsizetype> ColumnStates::find(const QVariantList& entries, int type) const {
    // The first match wins if a type is listed twice. A malformed entry has no type and so never
    // matches.
    for (qsizetype i = 0; i < entries.size(); ++i)
        if (entryType(entries[i]) == type)
            return i;
    return std::nullopt;
}

bool ColumnStates::isVisible(List which, int type) const {
    const auto entries = list(which);
    if (!entries)
        return false;
    const auto index = find(*entries, type);
    return index && (*entries)[*index].toMap().value(visibleKey).toBool();
}

// Changes existing entries only: for a type not in the list it returns false and adds nothing.
// Setting the value an entry already has still stores it and runs the callback.
bool ColumnStates::setVisible(List which, int type, bool visible) {
    auto entries = list(which);
    if (!entries)
        return false;
    const auto index = find(*entries, type);
    if (!index)
        return false;
    QVariantMap entry = (*entries)[*index].toMap();
    entry.insert(visibleKey, visible);
    (*entries)[*index] = std::move(entry);
    return store(which, std::move(*entries));
}

// The identifiers come in the order of the stored list, which is the order moveColumnAtIndex()
// edits. Types without a table row are skipped.
QStringList ColumnStates::columnIdentifiers() const {
    QStringList identifiers;
    if (const auto entries = list(List::Columns))
        for (const QVariant& entry : *entries)
            if (const auto type = entryType(entry);
                type && columnRow(*type) && entry.toMap().value(visibleKey).toBool())
                identifiers << columnIdentifier(*type);
    return identifiers;
}

QStringList ColumnStates::subtitleColumnIdentifiers(bool stackFocused) const {
    QStringList identifiers;
    if (const auto entries = list(List::Subtitles))
        for (const QVariant& entry : *entries) {
            const auto type = entryType(entry);
            if (!type || !columnRow(*type))
                continue;
            // While a stack is focused the weight subtitle shows even when it is switched off, but
            // only if the list has an entry for it.
            if (entry.toMap().value(visibleKey).toBool() || (*type == WeightColumn && stackFocused))
                identifiers << columnIdentifier(*type);
        }
    return identifiers;
}

std::optional<QVariantMap> ColumnStates::columnStateDictionary(int type) const {
    const auto entries = list(List::Columns);
    if (!entries)
        return std::nullopt;
    const auto index = find(*entries, type);
    if (!index)
        return std::nullopt;
    return (*entries)[*index].toMap();
}

bool ColumnStates::isVisibleColumn(int type) const {
    return isVisible(List::Columns, type);
}

bool ColumnStates::isSubtitleColumn(int type) const {
    return isVisible(List::Subtitles, type);
}

bool ColumnStates::setVisibleColumn(int type, bool visible) {
    return setVisible(List::Columns, type, visible);
}

bool ColumnStates::setSubtitleColumn(int type, bool visible) {
    return setVisible(List::Subtitles, type, visible);
}

// Stores the width as given, without applying the column's limits; columnWidth() does that when it
// reads.
bool ColumnStates::setColumnWidth(int type, double width) {
    if (!std::isfinite(width) || width <= 0)
        return false;
    auto entries = list(List::Columns);
    if (!entries)
        return false;
    const auto index = find(*entries, type);
    if (!index)
        return false;
    QVariantMap entry = (*entries)[*index].toMap();
    entry.insert(sizeKey, width);
    (*entries)[*index] = std::move(entry);
    return store(List::Columns, std::move(*entries));
}

double ColumnStates::columnWidth(int type) const {
    const ColumnRow* row = columnRow(type);
    if (!row)
        return 0;
    // The table's size is the default, replaced only by a stored size that is a finite number
    // above 0.
    double width = row->size;
    if (const auto entry = columnStateDictionary(type)) {
        const QVariant size = entry->value(sizeKey);
        if (number_value::isNumber(size) && std::isfinite(size.toDouble()) && size.toDouble() > 0)
            width = double(float(size.toDouble()));
    }
    // Limits apply only when both are set. With limits of 40 and 200, a stored 500 gives 200 and a
    // stored 10 gives 40.
    if (row->minSize > 0 && row->maxSize > 0)
        width = std::max(double(row->minSize), std::min(width, double(row->maxSize)));
    return width;
}

// The position counts hidden and unknown entries too, so it fits moveColumnAtIndex() but not an
// index into columnIdentifiers().
std::optional<qsizetype> ColumnStates::columnPosition(int type) const {
    const auto entries = list(List::Columns);
    return entries ? find(*entries, type) : std::nullopt;
}

bool ColumnStates::moveColumnAtIndex(qsizetype from, qsizetype to) {
    auto entries = list(List::Columns);
    if (!entries || from < 0 || from >= entries->size() || to < 0 || to > entries->size() - 1)
        return false;
    QVariant entry = entries->takeAt(from);
    // The target is the index after the entry has been taken out. Moving 0 to 2 in A, B, C, D
    // gives B, C, A, D, and the last valid target is the old size minus 1.
    entries->insert(to, std::move(entry));
    return store(List::Columns, std::move(*entries));
}

} // namespace nl::browser
