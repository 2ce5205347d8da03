// The browser's settings saved with the window and read back: defaults, round trips and what a
// damaged or foreign dictionary gives.

#include "BrowserTestSupport.h"
#include "browser/BrowserState.h"
#include "browser/ColumnStates.h"
#include "browser/ColumnTable.h"
#include "browser/PopUpButton.h"

#include <QDateTime>
#include <QSlider>

#include <gtest/gtest.h>

namespace nl::browser::test {
namespace {

QVariantMap columnState(int filterType) {
    return defaultColumnStates().value(filterType).toMap();
}

TEST(BrowserStateTest, SavedSettingsComeBack) {
    struct Case {
        const char* what;
        BrowserSettings saved;
        double restoredSize;
    };
    BrowserSettings edited;
    edited.imageSize = 200;
    edited.filterType = 3;
    edited.sortColumnType = 2;
    edited.sortAscending = true;
    edited.showMatched = false;
    edited.showRejected = false;
    BrowserSettings tooLarge;
    tooLarge.imageSize = 300;
    BrowserSettings tooSmall;
    tooSmall.imageSize = 10;
    const Case cases[] = {
        {"defaults", BrowserSettings{}, 128},
        {"every setting changed", edited, 200},
        {"a size above 256 is saved as 128", tooLarge, 128},
        {"a size below 64 is saved as 128", tooSmall, 128},
    };
    for (const Case& c : cases) {
        const QVariantMap saved = encodeBrowserState(defaultBrowserState(), c.saved);
        ASSERT_TRUE(isPropertyListValue(saved)) << c.what;
        const auto restored = restoreBrowserState(saved);
        BrowserSettings expected = c.saved;
        expected.imageSize = c.restoredSize;
        EXPECT_EQ(restored.settings, expected) << c.what;
        EXPECT_FALSE(restored.usedDefaults) << c.what;
        EXPECT_EQ(restored.dictionary.value(ColumnsStateKey), QVariant(defaultColumnStates())) << c.what;
    }
}

TEST(BrowserStateTest, DamagedDictionariesAreCheckedKeyByKey) {
    const QVariantMap base{{QStringLiteral("imageSize"), 150.0}};
    auto with = [&](const QString& key, const QVariant& value) {
        QVariantMap map = base;
        map.insert(key, value);
        return QVariant(map);
    };
    QVariantList states = defaultColumnStates();
    QVariantMap shortFlat = states[3].toMap();
    QVariantList columns = shortFlat.value(QStringLiteral("columns")).toList();
    columns.removeLast();
    shortFlat.insert(QStringLiteral("columns"), columns);
    QVariantMap editedDark = states[2].toMap();
    QVariantList darkSubtitles = editedDark.value(QStringLiteral("subtitles")).toList();
    QVariantMap first = darkSubtitles[0].toMap();
    first.insert(QStringLiteral("visible"), !first.value(QStringLiteral("visible")).toBool());
    darkSubtitles[0] = first;
    editedDark.insert(QStringLiteral("subtitles"), darkSubtitles);
    QVariantList mixed = states;
    mixed[2] = editedDark;
    mixed[3] = shortFlat;
    mixed[5] = QStringLiteral("not a state");

    struct Case {
        const char* what;
        QVariant stored;
        bool defaults;
        double size;
        int sortColumn;
        bool ascending;
        int filter;
    };
    const Case cases[] = {
        {"nothing saved", QVariant(), true, 128, 7, false, 0},
        {"not a dictionary", QVariant(QStringLiteral("BrowserController")), true, 128, 7, false, 0},
        {"no image size", QVariantMap{{QStringLiteral("filterType"), 2}}, true, 128, 7, false, 0},
        {"an image size that is text", with(QStringLiteral("imageSize"), QStringLiteral("200")), true, 128, 7,
         false, 0},
        {"a value that is no property list", with(QStringLiteral("when"), QDateTime::currentDateTimeUtc()),
         true, 128, 7, false, 0},
        {"no sort column: exposure date, descending", base, false, 150, 7, false, 0},
        {"a sort column out of range", with(QStringLiteral("sortColumnType"), 99), false, 150, 7, false, 0},
        {"a sort column that cannot sort", with(QStringLiteral("sortColumnType"), 1), false, 150, 7, false,
         0},
        {"a direction that is text", with(QStringLiteral("sortDirection"), QStringLiteral("YES")), false, 150,
         7, false, 0},
        {"a direction written as 1", with(QStringLiteral("sortDirection"), 1), false, 150, 7, true, 0},
        {"a filter type out of range", with(QStringLiteral("filterType"), 9), false, 150, 7, false, 0},
        {"a filter type that is not whole", with(QStringLiteral("filterType"), 2.5), false, 150, 7, false, 0},
        {"a size above 256 restores as 256", with(QStringLiteral("imageSize"), 300.0), false, 256, 7, false,
         0},
        {"a size below 64 restores as 64", with(QStringLiteral("imageSize"), 1.0), false, 64, 7, false, 0},
    };
    for (const Case& c : cases) {
        const auto restored = restoreBrowserState(c.stored);
        EXPECT_EQ(restored.usedDefaults, c.defaults) << c.what;
        EXPECT_EQ(restored.settings.imageSize, c.size) << c.what;
        EXPECT_EQ(restored.settings.sortColumnType, c.sortColumn) << c.what;
        EXPECT_EQ(restored.settings.sortAscending, c.ascending) << c.what;
        EXPECT_EQ(restored.settings.filterType, c.filter) << c.what;
        EXPECT_TRUE(restored.settings.showMatched && restored.settings.showUnmatched &&
                    restored.settings.showAccepted && restored.settings.showRejected)
            << c.what;
        EXPECT_EQ(restored.dictionary.value(ColumnsStateKey), QVariant(defaultColumnStates())) << c.what;
    }

    // Column states: each filter's entry is kept when it has the right shape and replaced by its
    // default otherwise; a missing list gives every filter its default.
    const auto restored = restoreBrowserState(with(ColumnsStateKey, mixed));
    const QVariantList entries = restored.dictionary.value(ColumnsStateKey).toList();
    ASSERT_EQ(entries.size(), FilterTypeCount);
    EXPECT_EQ(entries[2].toMap(), editedDark) << "an edited entry of the right shape is kept";
    EXPECT_EQ(entries[3].toMap(), columnState(3)) << "36 columns";
    EXPECT_EQ(entries[5].toMap(), columnState(5)) << "not a dictionary";
    EXPECT_EQ(entries[0].toMap(), columnState(0));
    QVariantList duplicate = states;
    QVariantMap twice = states[1].toMap();
    QVariantList twiceColumns = twice.value(QStringLiteral("columns")).toList();
    twiceColumns[1] = twiceColumns[0];
    twice.insert(QStringLiteral("columns"), twiceColumns);
    duplicate[1] = twice;
    EXPECT_EQ(restoreBrowserState(with(ColumnsStateKey, duplicate))
                  .dictionary.value(ColumnsStateKey)
                  .toList()
                  .value(1)
                  .toMap(),
              columnState(1))
        << "a column listed twice";
}

class BrowserRestoreTest : public BrowserFixture {};

TEST_F(BrowserRestoreTest, TheWindowSavesAndRestoresTheBrowser) {
    const QString key = QStringLiteral("BrowserController");
    // A first-time window: 128, all images, newest exposure first, every status filter on.
    EXPECT_EQ(browser->zoomSlider()->value(), 128);
    EXPECT_EQ(browser->filterType(), 0);
    EXPECT_EQ(browser->sortColumnType(), 7);
    EXPECT_FALSE(browser->sortDirection());

    browser->zoomSlider()->setValue(200);
    browser->setFilterType(2);
    browser->sortBrowserByColumnType(2, false);
    browser->setSortDirection(true);
    browser->setStatusFilters(true, false, true, false);
    QVariantMap coder;
    browser->encodeRestorableState(coder);
    ASSERT_TRUE(coder.contains(key));
    EXPECT_TRUE(isPropertyListValue(coder.value(key)));

    // Back to other settings, then the saved ones restored.
    browser->zoomSlider()->setValue(90);
    browser->setFilterType(0);
    browser->sortBrowserByColumnType(7, false);
    browser->setSortDirection(false);
    browser->setStatusFilters(true, true, true, true);
    browser->restoreState(coder);
    EXPECT_EQ(browser->zoomSlider()->value(), 200);
    EXPECT_EQ(browser->filterType(), 2);
    EXPECT_EQ(browser->sortColumnType(), 2);
    EXPECT_TRUE(browser->sortDirection());
    EXPECT_EQ(browser->filterPopupButton()->title(), QStringLiteral("Show Dark"));
    EXPECT_TRUE(browser->sortPopupButton()->title().startsWith(QStringLiteral("Sort by ")));
    EXPECT_TRUE(browser->queryState().showMatched);
    EXPECT_FALSE(browser->queryState().showUnmatched);
    EXPECT_FALSE(browser->queryState().showRejected);

    // A slider beyond the saved range is saved as 128.
    browser->zoomSlider()->setRange(16, 512);
    browser->zoomSlider()->setValue(300);
    coder.clear();
    browser->encodeRestorableState(coder);
    EXPECT_EQ(coder.value(key).toMap().value(QStringLiteral("imageSize")).toDouble(), 128);

    // A damaged dictionary: the defaults.
    browser->restoreState(QVariantMap{{key, QVariantMap{{QStringLiteral("filterType"), 4}}}});
    EXPECT_EQ(browser->zoomSlider()->value(), 128);
    EXPECT_EQ(browser->filterType(), 0);
    EXPECT_EQ(browser->stateDictionary(), defaultBrowserState());
}

} // namespace
} // namespace nl::browser::test
