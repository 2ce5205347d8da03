#pragma once

// The browser's user settings as the library window saves them: one property-list dictionary
// under "BrowserController" in the window's restorable state.
//
//   "imageSize"      double, the grid's thumbnail size (64 to 256; 128 by default)
//   "filterType"     int, the image-type filter (0 all, 1 to 4 bias, dark, flat, light, 5 other)
//   "columnsState"   the column states of ColumnStates.h, one entry per filter type
//   "sortColumnType" int, the sort column (ColumnTable.h); 7, the exposure date, when absent
//   "sortDirection"  bool, true ascending; false when absent
//   "showMatched", "showUnmatched", "showAccepted", "showRejected"  bool; true when absent
//
// The default dictionary holds the first three keys; the others are added at the first save.
// A restored dictionary may hold anything and is checked key by key: a dictionary without a
// usable "imageSize", or holding anything but dictionaries, lists, strings and numbers, gives the
// defaults as a whole; a size outside 64 to 256 is brought into it; a missing or damaged
// "columnsState", or one filter's entry of the wrong shape, gives that filter its default
// entry; any other key of the wrong kind reads as absent.

#include <QVariantMap>

namespace nl::browser {

inline const QString BrowserStateKey = QStringLiteral("BrowserController");

struct BrowserSettings {
    static constexpr double DefaultImageSize = 128;
    static constexpr double MinImageSize = 64;
    static constexpr double MaxImageSize = 256;
    static constexpr int DefaultSortColumnType = 7;

    double imageSize = DefaultImageSize;
    int filterType = 0;
    int sortColumnType = DefaultSortColumnType;
    bool sortAscending = false;
    bool showMatched = true;
    bool showUnmatched = true;
    bool showAccepted = true;
    bool showRejected = true;

    bool operator==(const BrowserSettings&) const = default;
};

// "imageSize", "filterType" and the default "columnsState".
QVariantMap defaultBrowserState();

// The dictionary to save: `state` with the settings written in (a size outside 64 to 256 is
// saved as 128); "columnsState" as `state` holds it.
QVariantMap encodeBrowserState(const QVariantMap& state, const BrowserSettings& settings);

struct RestoredBrowserState {
    QVariantMap dictionary; // the browser's new state dictionary
    BrowserSettings settings;
    bool usedDefaults = false; // nothing usable was stored
};
// The state read back from what was saved under BrowserStateKey (any value, or none).
RestoredBrowserState restoreBrowserState(const QVariant& stored);

// Whether the value is made only of maps, lists, strings and numbers (booleans included).
bool isPropertyListValue(const QVariant& value);

} // namespace nl::browser
