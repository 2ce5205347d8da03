/*
 * Keeps the fixed column data and derives the default window state from it. A column type is
 * simply an index into columnRows, and the order and visibility lists hold such indexes, so the
 * position of a row is part of the saved format. The lookups by type go through columnRow, whose
 * range check lets them answer a bad type with a fallback. defaultColumnStates joins the two
 * orders with the visibility sets, one record per filter type.
 */
#include "browser/ColumnTable.h"

#include <algorithm>

#include <QVariantMap>

namespace nl::browser {

namespace {

// clang-format off
constexpr std::array<ColumnRow, ColumnCount> columnRows{{
    {u"name", u"Name", 200, 100, 999, true, true, u"name"},
    {u"badges", u"Badges", 70, 70, 135, true, false, nullptr},
    {u"colorLabel", u"Label", 40, 0, 0, false, true, u"colorLabel"},
    {u"rating", u"Rating", 70, 0, 0, false, true, u"rating"},
    {u"status", u"Status", 70, 70, 250, true, true, u"status"},
    {u"weight", u"Weight", 50, 0, 0, false, true, u"weight"},
    {u"imageType", u"Type", 70, 70, 250, true, true, u"imageType"},
    {u"exposureDate", u"Date/time", 157, 0, 0, false, true, u"exposureDate"},
    {u"exposureDuration", u"Duration", 70, 0, 0, false, true, u"exposureDuration"},
    {u"binning", u"Binning", 50, 0, 0, false, false, nullptr},
    {u"size", u"Size", 80, 0, 0, false, false, nullptr},
    {u"filterName", u"Filter", 50, 50, 250, true, true, u"filterName"},
    {u"pixelSize", u"Pixel Size", 90, 0, 0, false, false, nullptr},
    {u"temperature", u"Temp.", 55, 0, 0, false, true, u"temperature"},
    {u"constellation", u"Const.", 40, 0, 0, false, false, nullptr},
    {u"rightAscension", u"Center RA", 100, 0, 0, false, true, u"rightAscension"},
    {u"declination", u"Center Dec", 100, 0, 0, false, true, u"declination"},
    {u"azimuth", u"Center Az", 75, 0, 0, false, true, u"azimuth"},
    {u"altitude", u"Center Alt", 70, 0, 0, false, true, u"altitude"},
    {u"telescopeName", u"Telescope", 100, 100, 999, true, true, u"telescopeName"},
    {u"focalLength", u"Focal Length", 75, 0, 0, false, true, u"focalLength"},
    {u"apertureDiameter", u"Aperture", 50, 0, 0, false, true, u"apertureDiameter"},
    {u"apertureArea", u"Apert. Area", 75, 0, 0, false, false, nullptr},
    {u"cameraName", u"Camera", 100, 100, 999, true, true, u"cameraName"},
    {u"guiding", u"Guider", 100, 100, 999, true, true, u"guiderName"},
    {u"observerName", u"Observer", 100, 100, 999, true, true, u"observerName"},
    {u"observatoryName", u"Observatory", 100, 100, 999, true, true, u"observatoryName"},
    {u"createdDate", u"Import", 167, 0, 0, false, true, u"master.file.createdDate"},
    {u"isoSpeed", u"ISO", 50, 0, 0, false, true, u"isoSpeed"},
    {u"pedestal", u"Offset", 50, 0, 0, false, true, u"pedestal"},
    {u"gain", u"Gain", 50, 0, 0, false, true, u"gain"},
    {u"rotatorAngle", u"Rotator", 50, 0, 0, false, false, nullptr},
    {u"masterMedian", u"Median", 60, 0, 0, false, true, u"masterMedian"},
    {u"masterHFD", u"HFD", 55, 0, 0, false, true, u"masterHFD"},
    {u"album", u"Album", 100, 100, 999, true, true, u"album.name"},
    {u"sourceFolder", u"Source Folder", 200, 200, 999, true, true, u"master.sourceFolder.path"},
    {u"objectName", u"Object", 100, 100, 999, true, true, u"objectName"},
}};

// Each type from 0 to 36 stands here exactly once. The array size is fixed, so a dropped number
// would still compile: the last slot would become 0 and list the name column twice.
constexpr std::array<int, ColumnCount> columnOrder{
    7, 5, 1, 0, 36, 8, 28, 29, 30, 31, 13, 11, 20, 21, 22, 9, 12, 23, 10,
    15, 16, 2, 3, 4, 6, 14, 17, 18, 19, 24, 25, 26, 27, 32, 33, 34, 35};
// Types 7, 20, 21, 10, 4, 6 and 5 are listed but hidden in all six default sets; being listed
// gives them an entry that can be switched on later.
constexpr std::array<int, SubtitleCount> subtitleOrder{3, 7, 36, 8, 9, 13, 11, 20, 21, 10, 4, 6, 5};

// An initializer_list does not own its elements. These stay valid because the braced lists
// directly initialize a static table; a value filled from a temporary list would dangle.
struct DefaultVisibility {
    std::initializer_list<int> columns;
    std::initializer_list<int> subtitles;
};
// The row index is the filter type. The order inside a set has no effect, and a type absent from
// the matching order array would be ignored without an error. Type 6 (imageType), for example, is
// a visible column only in rows 0 and 5.
const DefaultVisibility visibility[FilterTypeCount] = {
    {{7, 5, 1, 0, 36, 8, 28, 29, 30, 13, 11, 20, 21, 9, 23, 10, 15, 16, 6, 32, 33}, {3, 36, 8, 13, 11}},
    {{7, 5, 1, 0, 28, 29, 30, 13, 9, 23, 10, 32}, {3, 9, 13}},
    {{7, 5, 1, 0, 8, 28, 29, 30, 13, 9, 23, 10, 32}, {3, 8, 9, 13}},
    {{7, 5, 1, 0, 8, 28, 29, 30, 13, 11, 20, 21, 9, 23, 10, 32}, {3, 8, 9, 13, 11}},
    {{7, 5, 1, 0, 36, 8, 28, 29, 30, 13, 11, 20, 21, 9, 23, 10, 15, 16, 32, 33}, {3, 36, 8, 13, 11}},
    {{7, 5, 1, 0, 36, 8, 28, 29, 30, 13, 11, 20, 21, 9, 23, 10, 15, 16, 6, 32}, {3, 36, 8, 13, 11}},
};
// clang-format on

QVariantList entries(auto order, std::initializer_list<int> visible) {
    // The sequence comes from `order`, and `visible` only sets the flags: order 3, 7, 36 with
    // visible {3, 9, 13} starts true, false, false. Hidden types keep an entry, so showing one
    // later puts it in its place. No "size" is written, which leaves the width to the table until
    // the user resizes.
    QVariantList list;
    for (int type : order)
        list << QVariantMap{{QStringLiteral("column"), type},
                            {QStringLiteral("visible"), std::ranges::find(visible, type) != visible.end()}};
    return list;
}

} // namespace

const std::array<ColumnRow, ColumnCount>& columnTable() {
    return columnRows;
}

const ColumnRow* columnRow(int type) {
    // The pointer refers to static data, so callers may keep it and never free it.
    return type >= 0 && type < ColumnCount ? &columnRows[type] : nullptr;
}

QString columnIdentifier(int type) {
    const ColumnRow* row = columnRow(type);
    return row ? QString::fromUtf16(row->identifier) : QString();
}

QString columnName(int type) {
    const ColumnRow* row = columnRow(type);
    return row ? QString::fromUtf16(row->name) : QString();
}

int columnType(const QString& identifier) {
    for (int type = 0; type < ColumnCount; ++type)
        if (identifier == QStringView(columnRows[type].identifier))
            return type;
    // An unknown identifier gives the same answer as "name", so callers cannot tell the two apart.
    return NameColumn;
}

QString sortKeyPath(int type) {
    const ColumnRow* row = columnRow(type);
    // The sort key can differ from the identifier: type 24 is "guiding" but sorts by "guiderName".
    // The isoSpeed row must keep a key, since it is the fallback for rows without one.
    return QString::fromUtf16(row && row->sortKey ? row->sortKey : columnRows[IsoSpeedColumn].sortKey);
}

const std::array<int, ColumnCount>& defaultColumnOrder() {
    return columnOrder;
}

const std::array<int, SubtitleCount>& defaultSubtitleOrder() {
    return subtitleOrder;
}

const QVariantList& defaultColumnStates() {
    // Built once, on the first call; the language guards a local static against concurrent first
    // calls.
    static const QVariantList states = [] {
        QVariantList list;
        for (const DefaultVisibility& filter : visibility)
            list << QVariantMap{{QStringLiteral("columns"), entries(columnOrder, filter.columns)},
                                {QStringLiteral("subtitles"), entries(subtitleOrder, filter.subtitles)}};
        return list;
    }();
    return states;
}

} // namespace nl::browser
