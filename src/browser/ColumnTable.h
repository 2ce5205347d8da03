#pragma once

// The browser's 37 columns: one fixed row per column type (0 to 36), the type that lists, grid
// and strip subtitles, the sort column and the saved window state all name a column by. Each row
// holds the column's identifier (mostly the MOVersion key it shows), its title, its default width
// and limits, whether it can be resized and sorted, and the key path the browser sorts by.
//
// The default column states are the six records (one per image-type filter) a new window starts
// with, in the stored form of ColumnStates.h.
//
// Constant data, any thread.

#include <array>
#include <optional>

#include <QString>
#include <QVariantList>

namespace nl::browser {

struct ColumnRow {
    const char16_t* identifier;
    const char16_t* name;
    int size;
    int minSize; // 0 for rows that are not resizable
    int maxSize; // 0 for rows that are not resizable
    bool resizable;
    bool sortable;
    const char16_t* sortKey; // null for the columns that cannot be sorted
};

inline constexpr int ColumnCount = 37;
inline constexpr int FilterTypeCount = 6;
inline constexpr int SubtitleCount = 13;

// Column types named in code.
enum ColumnType : int {
    NameColumn = 0,
    BadgesColumn = 1,
    WeightColumn = 5,
    ExposureDateColumn = 7,
    IsoSpeedColumn = 28,
    CreatedDateColumn = 27,
    AlbumColumn = 34,
    SourceFolderColumn = 35,
};

const std::array<ColumnRow, ColumnCount>& columnTable();
// The row of a column type; none outside 0 to 36.
const ColumnRow* columnRow(int type);

QString columnIdentifier(int type); // empty outside the table
QString columnName(int type);       // empty outside the table
// The first row whose identifier is `identifier`; 0 ("name") when none is.
int columnType(const QString& identifier);
// The key path a sort by this column uses: the row's sort key, "isoSpeed" for the columns that
// cannot be sorted and for types outside the table.
QString sortKeyPath(int type);

// The column order every default state lists, and the subtitle order.
const std::array<int, ColumnCount>& defaultColumnOrder();
const std::array<int, SubtitleCount>& defaultSubtitleOrder();

// The six default column states: [{"columns": [{"column", "visible"}…37], "subtitles": [… 13]}].
const QVariantList& defaultColumnStates();

} // namespace nl::browser
