// Row descriptors from their dictionary form, the source's notifications and equality, and the
// measuring tools' pixel-value text.

#include "TestSource.h"
#include "attributes/AttributesDataSource.h"
#include "attributes/MultiValue.h"
#include "attributes/RowDescriptor.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace nl {
namespace {

// A descriptor built from just a key and a type shows the defaults, one built from all fifteen
// keys shows that given values win, and both are then turned back into dictionaries.
TEST(RowDescriptor, DictionaryFormGivesTheDefaultsAndKeepsWhatIsGiven) {
    const RowDescriptor bare = RowDescriptor::fromDictionary({{"key", "gain"}, {"type", 1}});
    EXPECT_EQ(bare.key, "gain");
    EXPECT_EQ(bare.kind, RowKind::Number);
    EXPECT_EQ(bare.labelWidth, 88);
    EXPECT_EQ(bare.maxFractionDigits, 2);
    // These four are tested for being present, not for their value: a minimum of 0 is a real
    // bound, as the full row below shows.
    EXPECT_FALSE(bare.multiplier || bare.minimum || bare.maximum || bare.values);
    EXPECT_FALSE(bare.readonly || bare.hidden);
    EXPECT_FALSE(bare.hasSlider());
    // Only what was given comes back out. The default label width of 88 and the two fraction
    // digits are not written, nor are the false flags.
    EXPECT_EQ(bare.toDictionary(), (QVariantMap{{"key", "gain"}, {"type", 1}}));

    const QVariantMap full{{"key", "adjustment.gamma"},
                           {"type", 2},
                           {"attributeLabel", "Gamma"},
                           {"attributeSublabel", "γ"},
                           {"attributeSuffix", " px"},
                           {"attributeMin", 0},
                           {"attributeMax", 2.5},
                           {"maxFractionDigits", 4},
                           {"multiplier", 100},
                           {"readonly", true},
                           {"hidden", true},
                           {"labelWidth", 120},
                           {"labelTooltip", "tip"},
                           {"titles", QStringList{"A", "B"}},
                           {"values", QVariantList{10, 20}}};
    const RowDescriptor row = RowDescriptor::fromDictionary(full);
    EXPECT_EQ(row.maximum, 2.5);
    EXPECT_EQ(row.minimum, 0.0);
    EXPECT_EQ(row.multiplier, 100.0);
    EXPECT_EQ(row.labelWidth, 120);
    EXPECT_TRUE(row.readonly && row.hidden && row.hasSlider());
    EXPECT_EQ(row.values, (QVariantList{10, 20}));
    // The way out and back in must lose nothing: a compared field that toDictionary left out would
    // return as its default and break the equality.
    EXPECT_EQ(RowDescriptor::fromDictionary(row.toDictionary()), row);
}

TEST(RowDescriptor, OnlyKindsZeroToFourteenHaveAControlAndOnlyNumberAndTextRowsASlider) {
    // The values just outside either end of the range 0 to 14, and one far beyond it.
    for (int type : {-1, 15, 99})
        EXPECT_FALSE(RowDescriptor::fromDictionary({{"key", "k"}, {"type", type}}).hasControl()) << type;
    for (int type = 0; type <= 14; ++type) {
        // Both bounds are given for every type, so the type alone decides whether there is a
        // slider.
        RowDescriptor row = RowDescriptor::fromDictionary(
            {{"key", "k"}, {"type", type}, {"attributeMin", 0}, {"attributeMax", 1}});
        EXPECT_TRUE(row.hasControl()) << type;
        EXPECT_EQ(row.hasSlider(), type == 1 || type == 2) << type;
        // Type 11 takes no room for a label, although its labelWidth is still the default 88.
        // Layout code has to ask for the effective width, not the stored one.
        EXPECT_EQ(row.effectiveLabelWidth(), type == 11 ? 0 : 88) << type;
    }
    // A missing type is no kind at all, not a check box.
    EXPECT_FALSE(RowDescriptor::fromDictionary({{"key", "k"}}).hasControl());
    // One bound alone gives no slider.
    EXPECT_FALSE(RowDescriptor::fromDictionary({{"key", "k"}, {"type", 1}, {"attributeMin", 0}}).hasSlider());
}

// Listeners hear of every setValue and setNeedsDisplay, even when the value stays the same,
// whereas setDictionary stays silent. Code that loads a dictionary must therefore call
// setNeedsDisplay itself if the views are to follow.
TEST(AttributesDataSource, EverySetNotifiesWithOldAndNewValues) {
    test::TestSource source;
    QList<test::Change> all;
    // Without a receiver object the lambda runs directly inside the emit, so each change is
    // already in the list when the setter returns.
    QObject::connect(&source, &AttributesDataSource::valueChanged,
                     [&](const QString& key, const QVariant& o, const QVariant& n) {
                         all.append({key, o, n});
                     });
    source.setValue("gain", 1);
    source.setValue("gain", 1); // unchanged, still told
    // Setting an invalid variant takes the key out: the listener gets an invalid new value, and
    // contains() is false afterwards.
    source.setValue("gain", QVariant());
    // Stops the test here if the count is off, because the next lines index into the list.
    ASSERT_EQ(all.size(), 3);
    EXPECT_EQ(all[1].oldValue, 1);
    EXPECT_EQ(all[1].newValue, 1);
    EXPECT_FALSE(all[2].newValue.isValid());
    EXPECT_FALSE(source.contains("gain"));

    all.clear();
    source.setNeedsDisplay(true);
    source.setNeedsDisplay(true);
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all[1].key, AttributesDataSource::needsDisplayKey);
    EXPECT_EQ(all[1].oldValue, true);

    // Loading is quiet; only the needsDisplay that follows is heard.
    all.clear();
    source.setDictionary({{"gain", 3}});
    EXPECT_TRUE(all.isEmpty());
    EXPECT_EQ(source.intValue("gain"), 3);
}

// A typed read does not convert between text and numbers: a value of the wrong type yields the
// default or something empty. Equality is looser and compares numbers by value, whatever their
// type.
TEST(AttributesDataSource, TypedReadsAndEquality) {
    test::TestSource source;
    source.setDictionary(
        {{"n", 2.5}, {"s", "text"}, {"l", QVariantList{"a", 3, "b"}}, {"m", QVariantMap{{"x", 1}}}});
    EXPECT_EQ(source.doubleValue("n"), 2.5);
    // The fraction is cut off, so 2.5 reads as 2 and is not rounded up to 3.
    EXPECT_EQ(source.intValue("n"), 2);
    EXPECT_EQ(source.doubleValue("s", -999), -999); // no number there
    EXPECT_EQ(source.stringValue("n"), QString());
    // The number 3 in the middle is skipped, not turned into the text "3".
    EXPECT_EQ(source.stringListValue("l"), (QStringList{"a", "b"}));
    EXPECT_EQ(source.mapValue("m").value("x"), 1);
    EXPECT_TRUE(source.mapValue("s").isEmpty());

    EXPECT_TRUE(AttributesDataSource::valuesEqual(5, 5.0));
    EXPECT_TRUE(AttributesDataSource::valuesEqual(true, 1));
    // No value differs from zero, so clearing a field counts as a change from 0. Two missing
    // values are equal.
    EXPECT_FALSE(AttributesDataSource::valuesEqual(QVariant(), 0));
    EXPECT_TRUE(AttributesDataSource::valuesEqual(QVariant(), QVariant()));
    // Multi-values are equal only when what they were made from is equal; being multi-values is
    // not enough.
    EXPECT_TRUE(AttributesDataSource::valuesEqual(MultiValue::variant("a"), MultiValue::variant("a")));
    EXPECT_FALSE(AttributesDataSource::valuesEqual(MultiValue::variant("a"), MultiValue::variant("b")));
    EXPECT_TRUE(MultiValue::isMultiValue(MultiValue::variant("a")));
    EXPECT_FALSE(MultiValue::isMultiValue(QVariant("a")));
}

// Whole numbers lose their point, and smaller fractions get more digits: 0.5 has two, 0.05 three
// and 0.005 four. The steps lie at the powers of ten, so 0.1 already has three. A negative
// fraction gets four digits even at -0.5.
TEST(MeasureAttributesDataSource, StringFromValue) {
    const struct {
        double value;
        const char* text;
    } cases[] = {{12.0, "12"},      {0.5, "0.50"},     {0.05, "0.050"},
                 {0.005, "0.0050"}, {-0.5, "-0.5000"}, {-3.0, "-3"},
                 {0.1, "0.100"},    {1e6, "1000000"},  {std::numeric_limits<double>::quiet_NaN(), "nan"}};
    for (const auto& c : cases)
        EXPECT_EQ(MeasureAttributesDataSource::stringFromValue(c.value), QString::fromUtf8(c.text))
            << c.value;
}

} // namespace
} // namespace nl
