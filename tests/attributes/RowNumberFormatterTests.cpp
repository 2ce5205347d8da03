// The number formatter of attribute rows: what it shows and what it reads back.

#include "attributes/RowDescriptor.h"
#include "attributes/RowNumberFormatter.h"

#include <QLocale>

#include <gtest/gtest.h>

namespace nl {
namespace {

// The formatter follows the default locale, which belongs to the whole process. Each test starts
// from the C locale, with a decimal point, whatever the machine is set to, and the system locale
// is put back even when a test has changed it.
class RowNumberFormatterTest : public ::testing::Test {
protected:
    void SetUp() override { QLocale::setDefault(QLocale::c()); }
    void TearDown() override { QLocale::setDefault(QLocale::system()); }
};

// Builds a formatter for a number row. Keys in `extra` replace the two basic ones where they
// collide, so a case needs to name only what it is about.
RowNumberFormatter formatter(const QVariantMap& extra) {
    QVariantMap dictionary{{"key", "k"}, {"type", 1}};
    dictionary.insert(extra);
    return RowNumberFormatter(RowDescriptor::fromDictionary(dictionary));
}

// The stored value is multiplied first and then rounded to the row's fraction digits: 0.12346 with
// a multiplier of 100 becomes 12.346 and is shown as 12.35. The suffix comes last.
TEST_F(RowNumberFormatterTest, Shows) {
    const struct {
        QVariantMap row;
        QVariant value;
        const char* text;
    } cases[] = {
        {{}, 0.5, "0.5"}, // at least one integer digit
        {{}, 1.0 / 3, "0.33"},
        {{}, 2.0, "2"},             // no trailing zeros
        {{}, -0.001, "0"},          // no "-0"
        {{}, 1234567.0, "1234567"}, // no grouping
        {{}, 7, "7"},
        {{{"multiplier", 100}}, 0.5, "50"},
        {{{"multiplier", 100}}, 0.12346, "12.35"},
        {{{"maxFractionDigits", 0}}, 2.5, "2"}, // half to even
        {{{"maxFractionDigits", 4}}, 1.0 / 3, "0.3333"},
        {{{"attributeSuffix", " px"}}, 3.25, "3.25 px"},
        {{{"attributeSuffix", " px"}}, -3.0, "-3 px"},
        {{}, "text", ""}, // no number, no text
        {{}, QVariant(), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatter(c.row).stringForObjectValue(c.value), QString::fromUtf8(c.text))
            << c.value.toString().toStdString() << " " << c.row.keys().join(",").toStdString();
    }
    // The editing text leaves the suffix off, so the field holds the bare number while someone
    // types.
    EXPECT_EQ(formatter({{"attributeSuffix", " px"}}).editingStringForObjectValue(3.0), "3");
}

// Reading undoes showing: the suffix is taken off, the number divided by the multiplier, and the
// result held against the bounds. With bounds 0 to 2 and a multiplier of 100, "150" gives 1.5 and
// passes, while "250" gives 2.5 and is refused. The suffix may be half typed or lack its space,
// but a wrong letter in it refuses the text.
TEST_F(RowNumberFormatterTest, Reads) {
    // A string serves as the marker because the other expected values are doubles or invalid, so
    // it cannot be mistaken for a result.
    const QVariant refused = QStringLiteral("refused");
    const struct {
        QVariantMap row;
        const char* text;
        QVariant value; // invalid: no value; "refused": not read
    } cases[] = {
        {{}, "2.5", 2.5},
        {{}, "  -4 ", -4.0},
        {{}, "", QVariant()},
        {{}, "   ", QVariant()},
        {{}, "abc", refused},
        {{}, "5 px", refused}, // no suffix, so no leniency
        {{}, "1,000", refused},
        {{{"multiplier", 100}}, "150", 1.5},
        {{{"attributeSuffix", " px"}}, "5 px", 5.0},
        {{{"attributeSuffix", " px"}}, "5px", 5.0},
        {{{"attributeSuffix", " px"}}, "5 p", 5.0},
        {{{"attributeSuffix", " px"}}, "+5", 5.0},
        {{{"attributeSuffix", " px"}}, "5 pz", refused},
        {{{"attributeMin", 0}}, "-1", refused},
        {{{"attributeMin", 0}}, "0", 0.0},
        {{{"attributeMin", 0}, {"attributeMax", 2}}, "2.01", refused},
        // The bounds hold for the stored value, after the multiplier.
        {{{"attributeMin", 0}, {"attributeMax", 2}, {"multiplier", 100}}, "150", 1.5},
        {{{"attributeMin", 0}, {"attributeMax", 2}, {"multiplier", 100}}, "250", refused},
        {{}, "inf", refused},
    };
    for (const auto& c : cases) {
        // Starts with a valid value, so a formatter that left the output alone would be caught
        // both on refused text and on empty text.
        QVariant value = 42;
        const bool ok = formatter(c.row).getObjectValue(value, QString::fromUtf8(c.text));
        if (c.value == refused) {
            EXPECT_FALSE(ok) << c.text;
            EXPECT_FALSE(value.isValid()) << c.text;
        } else {
            EXPECT_TRUE(ok) << c.text;
            // For empty text both sides are invalid variants: the read succeeds and means that
            // there is no value.
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

// The locale is changed before the formatter is made. The comma then works in both directions, and
// 1234.5 still shows no grouping dot. TearDown puts the locale back.
TEST_F(RowNumberFormatterTest, FollowsTheCurrentLocale) {
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const RowNumberFormatter f = formatter({});
    EXPECT_EQ(f.stringForObjectValue(1234.5), "1234,5");
    QVariant value;
    EXPECT_TRUE(f.getObjectValue(value, "0,25"));
    EXPECT_EQ(value, 0.25);
}

} // namespace
} // namespace nl
