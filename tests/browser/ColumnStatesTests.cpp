// The column table, the default column states and the operations on a filter type's state.

#include "browser/ColumnStates.h"
#include "browser/ColumnTable.h"

#include <gtest/gtest.h>

namespace nl::browser {
namespace {

struct StatesTest : ::testing::Test {
    QVariantMap state{{ColumnsStateKey, defaultColumnStates()}};
    int changes = 0;
    ColumnStates states(int filterType = 0) {
        return ColumnStates(state, filterType, [this] { ++changes; });
    }
};

TEST_F(StatesTest, DefaultsOfAFreshWindow) {
    EXPECT_EQ(states().columnIdentifiers(), (QStringList{"exposureDate",
                                                         "weight",
                                                         "badges",
                                                         "name",
                                                         "objectName",
                                                         "exposureDuration",
                                                         "isoSpeed",
                                                         "pedestal",
                                                         "gain",
                                                         "temperature",
                                                         "filterName",
                                                         "focalLength",
                                                         "apertureDiameter",
                                                         "binning",
                                                         "cameraName",
                                                         "size",
                                                         "rightAscension",
                                                         "declination",
                                                         "imageType",
                                                         "masterMedian",
                                                         "masterHFD"}));
    const QStringList bias = states(1).columnIdentifiers();
    for (const char* hidden : {"exposureDuration", "filterName", "rightAscension", "declination"})
        EXPECT_FALSE(bias.contains(QString::fromLatin1(hidden))) << hidden;
    EXPECT_EQ(states(1).subtitleColumnIdentifiers(false), (QStringList{"rating", "binning", "temperature"}));
    // The weight subtitle shows only inside a stack.
    EXPECT_FALSE(states(4).subtitleColumnIdentifiers(false).contains(QStringLiteral("weight")));
    EXPECT_TRUE(states(4).subtitleColumnIdentifiers(true).contains(QStringLiteral("weight")));
}

TEST_F(StatesTest, TableLookUps) {
    EXPECT_EQ(columnType(QStringLiteral("guiding")), 24);
    EXPECT_EQ(columnType(QStringLiteral("guiderName")), 0);
    EXPECT_EQ(columnType(QString()), 0);
    EXPECT_EQ(sortKeyPath(24), QStringLiteral("guiderName"));
    EXPECT_EQ(columnRow(2)->minSize, 0);
    EXPECT_EQ(columnName(35), QStringLiteral("Source Folder"));
    EXPECT_EQ(columnRow(37), nullptr);
}

TEST_F(StatesTest, WidthsKeepToTheLimitsOfResizableColumns) {
    const struct {
        int type;
        double stored;
        double width;
    } cases[] = {{0, 50, 100}, {0, 2000, 999}, {0, 300, 300}, {7, 80, 80}};
    for (const auto& c : cases) {
        auto s = states();
        ASSERT_TRUE(s.setColumnWidth(c.type, c.stored));
        EXPECT_EQ(s.columnWidth(c.type), c.width) << c.type << " " << c.stored;
    }
    EXPECT_EQ(states().columnWidth(19), 100); // never resized: the table's width
}

TEST_F(StatesTest, MovingAColumnAndFindingItsPosition) {
    auto s = states();
    EXPECT_EQ(s.columnPosition(35), 36);
    ASSERT_TRUE(s.moveColumnAtIndex(2, 5));
    QList<int> order;
    for (const QVariant& entry :
         state[ColumnsStateKey].toList()[0].toMap()[QStringLiteral("columns")].toList())
        order << entry.toMap()[QStringLiteral("column")].toInt();
    EXPECT_EQ(order.mid(0, 7), (QList<int>{7, 5, 0, 36, 8, 1, 28}));
    EXPECT_EQ(changes, 1);
}

TEST_F(StatesTest, AChangeStaysInItsFilterType) {
    const QVariantList before = state[ColumnsStateKey].toList();
    auto light = states(4);
    ASSERT_TRUE(light.setVisibleColumn(36, false));
    ASSERT_TRUE(light.setSubtitleColumn(7, true));
    ASSERT_TRUE(light.setColumnWidth(0, 250));
    EXPECT_FALSE(light.isVisibleColumn(36));
    EXPECT_TRUE(light.isSubtitleColumn(7));
    const QVariantList after = state[ColumnsStateKey].toList();
    for (int filter = 0; filter < FilterTypeCount; ++filter)
        EXPECT_EQ(after[filter] == before[filter], filter != 4) << filter;
    EXPECT_EQ(changes, 3);
}

// A restored state may hold anything: what does not apply changes nothing and reports nothing.
TEST_F(StatesTest, BadStatesAndArgumentsChangeNothing) {
    const QVariantMap entryWithTextType{{QStringLiteral("column"), QStringLiteral("0")},
                                        {QStringLiteral("visible"), true}};
    const struct {
        const char* name;
        QVariant columnsState;
        int filterType;
    } states_[] = {
        {"no columns state", QVariant(), 0},
        {"columns state not a list", QVariant(QStringLiteral("columns")), 0},
        {"filter type outside", defaultColumnStates(), 6},
        {"negative filter type", defaultColumnStates(), -1},
        {"filter entry not a map", QVariantList{QStringLiteral("x")}, 0},
        {"columns not a list", QVariantList{QVariantMap{{QStringLiteral("columns"), 3}}}, 0},
        {"empty columns", QVariantList{QVariantMap{{QStringLiteral("columns"), QVariantList{}}}}, 0},
        {"entries of the wrong types",
         QVariantList{QVariantMap{
             {QStringLiteral("columns"), QVariantList{QStringLiteral("name"), entryWithTextType}}}},
         0},
    };
    for (const auto& c : states_) {
        state.clear();
        if (c.columnsState.isValid())
            state.insert(ColumnsStateKey, c.columnsState);
        const QVariantMap before = state;
        changes = 0;
        auto s = states(c.filterType);
        EXPECT_FALSE(s.setVisibleColumn(0, true)) << c.name;
        EXPECT_FALSE(s.setSubtitleColumn(3, true)) << c.name;
        EXPECT_FALSE(s.setColumnWidth(0, 150)) << c.name;
        EXPECT_FALSE(s.moveColumnAtIndex(0, 5)) << c.name;
        EXPECT_EQ(s.columnPosition(0), std::nullopt) << c.name;
        EXPECT_FALSE(s.isVisibleColumn(0)) << c.name;
        EXPECT_TRUE(s.columnIdentifiers().isEmpty()) << c.name;
        EXPECT_EQ(s.columnWidth(0), 200) << c.name;
        EXPECT_EQ(state, before) << c.name;
        EXPECT_EQ(changes, 0) << c.name;
    }
    // Good state, bad arguments.
    state = {{ColumnsStateKey, defaultColumnStates()}};
    const QVariantMap before = state;
    changes = 0;
    auto s = states();
    for (auto [from, to] : {std::pair<qsizetype, qsizetype>{-1, 0}, {37, 0}, {0, 37}, {0, -1}})
        EXPECT_FALSE(s.moveColumnAtIndex(from, to)) << from << " " << to;
    EXPECT_FALSE(s.setVisibleColumn(40, true));
    for (double width : {0.0, -5.0, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_FALSE(s.setColumnWidth(0, width)) << width;
    EXPECT_EQ(s.columnPosition(99), std::nullopt);
    EXPECT_EQ(state, before);
    EXPECT_EQ(changes, 0);
    // The last index is a valid target.
    EXPECT_TRUE(s.moveColumnAtIndex(0, 36));
    EXPECT_EQ(s.columnPosition(7), 36);
}

} // namespace
} // namespace nl::browser
