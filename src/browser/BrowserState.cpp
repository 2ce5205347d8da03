/*
 * Turns the browser's settings into a property-list dictionary and reads them back from whatever
 * was stored. On the way in, one check decides whether the stored value is usable at all; after
 * that each key is read through small typed readers that answer nullopt for a missing or
 * ill-formed value, and the caller supplies the fallback. On the way out, settings are written
 * over a copy of the previous dictionary, so entries it doesn't know survive a round trip.
 * Restoring yields both the dictionary and the settings, and the dictionary is what a later encode
 * expects as its starting state.
 */
#include "browser/BrowserState.h"

#include "browser/ColumnStates.h"
#include "browser/ColumnTable.h"
#include "foundation/values/NumberValue.h"

#include <cmath>
#include <set>

namespace nl::browser {

namespace {

// These spellings are the saved format: after a rename, values stored under the old key read as
// absent.
const QString ImageSizeKey = QStringLiteral("imageSize");
const QString FilterTypeKey = QStringLiteral("filterType");
const QString SortColumnTypeKey = QStringLiteral("sortColumnType");
const QString SortDirectionKey = QStringLiteral("sortDirection");
const QString ShowMatchedKey = QStringLiteral("showMatched");
const QString ShowUnmatchedKey = QStringLiteral("showUnmatched");
const QString ShowAcceptedKey = QStringLiteral("showAccepted");
const QString ShowRejectedKey = QStringLiteral("showRejected");

std::optional<double> number(const QVariantMap& map, const QString& key) {
    const auto found = map.find(key);
    // isNumber also accepts booleans, so they are excluded here; otherwise a stored true would
    // read as the number 1.
    if (found == map.end() || !number_value::isNumber(*found) || found->metaType().id() == QMetaType::Bool)
        return std::nullopt;
    const double value = found->toDouble();
    // NaN and infinities count as absent, which keeps them out of the range tests and the clamp in
    // restoreBrowserState.
    return std::isfinite(value) ? std::optional(value) : std::nullopt;
}

// A whole number in [low, high].
std::optional<int> integer(const QVariantMap& map, const QString& key, int low, int high) {
    const auto value = number(map, key);
    // The range is tested on the double, before the cast, because converting a double that doesn't
    // fit an int is undefined. 3.0 is accepted as 3, while 2.5 is refused rather than rounded.
    if (!value || *value != std::floor(*value) || *value < low || *value > high)
        return std::nullopt;
    return int(*value);
}

// A boolean number (a boolean, or the numbers 0 and 1 of a dictionary written elsewhere).
std::optional<bool> boolean(const QVariantMap& map, const QString& key) {
    const auto found = map.find(key);
    if (found == map.end())
        return std::nullopt;
    if (found->metaType().id() == QMetaType::Bool)
        return found->toBool();
    // Reached for values that aren't booleans: 0 gives false, 1 gives true, and 2 or a string
    // gives nullopt.
    if (const auto value = integer(map, key, 0, 1))
        return *value == 1;
    return std::nullopt;
}

// A list of `count` column entries, each with a distinct column type and a visibility.
bool isColumnList(const QVariant& value, qsizetype count, bool sized) {
    if (value.metaType().id() != QMetaType::QVariantList)
        return false;
    const QVariantList entries = value.toList();
    if (entries.size() != count)
        return false;
    // Catches repeated columns. When `count` is ColumnCount, distinct values within 0 to
    // ColumnCount - 1 also mean that no column is missing.
    std::set<int> seen;
    for (const QVariant& entry : entries) {
        if (entry.metaType().id() != QMetaType::QVariantMap)
            return false;
        const QVariantMap map = entry.toMap();
        const auto column = integer(map, QStringLiteral("column"), 0, ColumnCount - 1);
        // The test on "visible" asks whether the value is readable, not whether it is true, so a
        // hidden column passes.
        if (!column || !seen.insert(*column).second || !boolean(map, QStringLiteral("visible")))
            return false;
        // A size may be absent, but one that is present must be a positive number. For subtitles
        // it isn't looked at.
        if (sized && map.contains(QStringLiteral("size"))) {
            const auto size = number(map, QStringLiteral("size"));
            if (!size || *size <= 0)
                return false;
        }
    }
    return true;
}

bool isColumnState(const QVariant& value) {
    if (value.metaType().id() != QMetaType::QVariantMap)
        return false;
    const QVariantMap map = value.toMap();
    // A missing key yields an invalid QVariant, which isn't a list, so isColumnList refuses it
    // without a separate test.
    return isColumnList(map.value(QStringLiteral("columns")), ColumnCount, true) &&
           isColumnList(map.value(QStringLiteral("subtitles")), SubtitleCount, false);
}

// Each filter's stored entry when it has the right shape, else its default entry.
QVariantList checkedColumnStates(const QVariant& stored) {
    const QVariantList defaults = defaultColumnStates();
    const QVariantList entries =
        stored.metaType().id() == QMetaType::QVariantList ? stored.toList() : QVariantList();
    QVariantList result;
    // Runs over the filter types, not the stored entries, so the result has FilterTypeCount
    // entries: a short list is filled up with defaults and surplus entries are dropped.
    for (int type = 0; type < FilterTypeCount; ++type)
        result << (type < entries.size() && isColumnState(entries[type]) ? entries[type]
                                                                         : defaults.value(type));
    return result;
}

} // namespace

// Descends through nested lists and maps and stops at the first value of another kind. Empty
// containers pass.
bool isPropertyListValue(const QVariant& value) {
    switch (value.metaType().id()) {
    case QMetaType::QString:
        return true;
    case QMetaType::QVariantList:
        for (const QVariant& item : value.toList())
            if (!isPropertyListValue(item))
                return false;
        return true;
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            if (!isPropertyListValue(it.value()))
                return false;
        return true;
    }
    default:
        return number_value::isNumber(value);
    }
}

QVariantMap defaultBrowserState() {
    return QVariantMap{{ImageSizeKey, BrowserSettings::DefaultImageSize},
                       {FilterTypeKey, 0},
                       {ColumnsStateKey, defaultColumnStates()}};
}

QVariantMap encodeBrowserState(const QVariantMap& state, const BrowserSettings& settings) {
    // Starting from a copy keeps the keys not written below, among them the column states.
    QVariantMap result = state;
    const double size = settings.imageSize;
    // Unlike restoring, this doesn't clamp: 300 is saved as 128, not 256. NaN fails both
    // comparisons and so becomes 128 too.
    result.insert(ImageSizeKey, size >= BrowserSettings::MinImageSize && size <= BrowserSettings::MaxImageSize
                                    ? size
                                    : BrowserSettings::DefaultImageSize);
    result.insert(FilterTypeKey, settings.filterType);
    result.insert(SortColumnTypeKey, settings.sortColumnType);
    result.insert(SortDirectionKey, settings.sortAscending);
    result.insert(ShowMatchedKey, settings.showMatched);
    result.insert(ShowUnmatchedKey, settings.showUnmatched);
    result.insert(ShowAcceptedKey, settings.showAccepted);
    result.insert(ShowRejectedKey, settings.showRejected);
    return result;
}

RestoredBrowserState restoreBrowserState(const QVariant& stored) {
    RestoredBrowserState restored;
    // The order matters: the later tests assume a map, and `has_value` here is what allows the
    // size to be dereferenced below.
    const bool usable = stored.metaType().id() == QMetaType::QVariantMap && isPropertyListValue(stored) &&
                        number(stored.toMap(), ImageSizeKey).has_value();
    // The settings keep their member initializers, which match the size and filter type of the
    // default dictionary.
    if (!usable) {
        restored.dictionary = defaultBrowserState();
        restored.usedDefaults = true;
        return restored;
    }
    QVariantMap map = stored.toMap();
    BrowserSettings& s = restored.settings;
    // Clamps instead of rejecting: 40 becomes 64 and 300 becomes 256.
    s.imageSize =
        std::clamp(*number(map, ImageSizeKey), BrowserSettings::MinImageSize, BrowserSettings::MaxImageSize);
    // Written back so that the dictionary and the settings agree on the corrected value; the
    // filter type below is treated the same way.
    map.insert(ImageSizeKey, s.imageSize);
    s.filterType = integer(map, FilterTypeKey, 0, FilterTypeCount - 1).value_or(0);
    map.insert(FilterTypeKey, s.filterType);
    s.sortColumnType =
        integer(map, SortColumnTypeKey, 0, ColumnCount - 1).value_or(BrowserSettings::DefaultSortColumnType);
    // The range check above has to come first, since the value is used as an index here. A column
    // that exists but can't be sorted by falls back like an absent one.
    if (!columnTable()[s.sortColumnType].sortable)
        s.sortColumnType = BrowserSettings::DefaultSortColumnType;
    // From here on the corrected flags go into the settings only. A damaged entry stays in the
    // dictionary until encodeBrowserState overwrites it.
    s.sortAscending = boolean(map, SortDirectionKey).value_or(false);
    s.showMatched = boolean(map, ShowMatchedKey).value_or(true);
    s.showUnmatched = boolean(map, ShowUnmatchedKey).value_or(true);
    s.showAccepted = boolean(map, ShowAcceptedKey).value_or(true);
    s.showRejected = boolean(map, ShowRejectedKey).value_or(true);
    map.insert(ColumnsStateKey, checkedColumnStates(map.value(ColumnsStateKey)));
    restored.dictionary = std::move(map);
    return restored;
}

} // namespace nl::browser
