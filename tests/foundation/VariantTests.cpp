/*
 * Checks the behaviour of Variant, a value stored beside an integer type code, from construction
 * through text, numeric reads, equality and hashing to replacement from another thread. Parsing
 * runs as a parameterized test over a table: a text is parsed, printed and parsed again, and the
 * two values are compared. The remaining tests build variants through the factories or the
 * constructor, mostly with local case tables. The type codes tie it together, since they select
 * the parser, take part in equality and enter the hash.
 */
#include "foundation/formatters/AngleFormatter.h"
#include "foundation/math/MathFunctions.h"
#include "foundation/values/Variant.h"
#include "platform/UserDefaults.h"
#include "support/QtPrinters.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include <QTimeZone>

#include <gtest/gtest.h>

namespace nl {
namespace {

// Builds dates in a fixed zone so that expected values do not depend on the machine's local time.
// The defaults give midnight, which the merge test uses as its date-only form.
QDateTime utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second, ms), QTimeZone::utc());
}

TEST(Variant, TypeNamesMapBothWaysAndRejectUnknowns) {
    // Position fixes the code: the name at index i belongs to code i + 1, so "float64" at index 10
    // is code 11, the last scalar, and "uint8vector" at index 18 is code 19, the first vector.
    // Inserting a name in the middle would shift the ones after it and break the range checks
    // below.
    const char* names[] = {"bool",          "int8",          "int16",        "int32",       "int64",
                           "uint8",         "uint16",        "uint32",       "uint64",      "float32",
                           "float64",       "complex64",     "point64",      "size64",      "rect64",
                           "string",        "attrstring",    "datetime",     "uint8vector", "float32vector",
                           "float64vector", "float32matrix", "float64matrix"};
    for (std::int64_t code = 1; code <= 23; ++code) {
        const QString name = QString::fromLatin1(names[code - 1]);
        EXPECT_EQ(Variant::stringFromType(code), name);
        EXPECT_EQ(Variant::typeFromString(name), code);
        EXPECT_EQ(Variant::isScalarType(code), code <= 11) << code;
        EXPECT_EQ(Variant::isVectorType(code), code >= 19 && code <= 21) << code;
        EXPECT_EQ(Variant::isMatrixType(code), code >= 22) << code;
    }
    // The codes just outside 1 to 23, and a negative one, must yield a null string and belong to
    // no category.
    for (std::int64_t code : {std::int64_t(0), std::int64_t(24), std::int64_t(-1)}) {
        EXPECT_TRUE(Variant::stringFromType(code).isNull()) << code;
        EXPECT_FALSE(Variant::isScalarType(code) || Variant::isVectorType(code) ||
                     Variant::isMatrixType(code));
    }
    // Matching is exact: case, surrounding spaces and missing widths all count, and 0 is the
    // answer for a name that is not known.
    for (const char* unknown : {"float", "Bool", "FLOAT32", " int8", ""})
        EXPECT_EQ(Variant::typeFromString(QString::fromLatin1(unknown)), 0) << unknown;
}

// One row of the parsing table. Both strings are read as UTF-8.
struct ParseCase {
    std::int64_t type;
    const char* text;
    const char* printed; // null: the text does not parse
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase. Without it a failing row would be reported as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << "type " << c.type << " text \"" << c.text << '"';
}

// Holds no state; TEST_P needs a fixture class that carries the parameter type.
class VariantParsing : public ::testing::TestWithParam<ParseCase> {};

// Each text is parsed as the type and printed again: the printed form is what image files hold,
// and it reads back to the same value.
TEST_P(VariantParsing, ParsesAndPrintsTheTextForm) {
    const ParseCase& c = GetParam();
    const auto variant = Variant::variantWithString(QString::fromUtf8(c.text), c.type);
    if (!c.printed) {
        // The streamed message is evaluated only when the expectation fails, and then variant is
        // not null, so the dereference is never reached with a null pointer.
        EXPECT_EQ(variant, nullptr) << variant->description().toStdString();
        return;
    }
    // Must be an ASSERT, which leaves the test on null, because the lines below dereference the
    // pointer.
    ASSERT_NE(variant, nullptr);
    EXPECT_EQ(variant->type(), c.type);
    const QString printed = variant->stringValue();
    EXPECT_EQ(printed, QString::fromUtf8(c.printed));
    const auto again = Variant::variantWithString(printed, c.type);
    ASSERT_NE(again, nullptr);
    // Floating-point rows compare as doubles with a separate NaN branch, as NaN never equals
    // itself. Infinity needs no such help: "1e39" overflows float32, prints "inf" and reads back
    // as an equal infinity.
    if (c.type == VariantTypeFloat32 || c.type == VariantTypeFloat64) {
        const double a = variant->doubleValue();
        const double b = again->doubleValue();
        EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << a << " vs " << b;
    } else if (c.type == VariantTypeDateTime) {
        // Fractions of a second are not written.
        EXPECT_EQ(again->stringValue(), printed);
        // "2021-03-04T05:06:07.5" prints without the .5, so the second parse lands 500 ms earlier.
        // Exact equality would fail, while a gap of a whole second or more would be a real error.
        EXPECT_LT(std::abs(again->dateValue().msecsTo(variant->dateValue())), 1000);
    } else {
        EXPECT_TRUE(again->isEqualToVariant(variant.get())) << again->description().toStdString();
    }
}

const ParseCase parseCases[] = {
    {VariantTypeBool, "yes", "yes"},
    {VariantTypeBool, "no", "no"},
    {VariantTypeBool, "YES", nullptr},
    {VariantTypeBool, "Yes", nullptr},
    {VariantTypeBool, "true", nullptr},
    {VariantTypeBool, "1", nullptr},
    {VariantTypeBool, " yes", nullptr},
    {VariantTypeBool, "", nullptr},

    {VariantTypeInt8, "-128", "-128"},
    {VariantTypeInt8, "127", "127"},
    {VariantTypeInt8, "128", nullptr},
    {VariantTypeInt8, "-129", nullptr},
    {VariantTypeInt16, "-32768", "-32768"},
    {VariantTypeInt16, "32767", "32767"},
    {VariantTypeInt16, "32768", nullptr},
    {VariantTypeInt32, " 42abc", "42"},
    {VariantTypeInt32, "\n\t+7", "7"},
    {VariantTypeInt32, "12.9", "12"},
    {VariantTypeInt32, "-2147483648", "-2147483648"},
    {VariantTypeInt32, "2147483647", "2147483647"},
    {VariantTypeInt32, "2147483648", nullptr},
    {VariantTypeInt32, "abc", nullptr},
    {VariantTypeInt32, "", nullptr},
    {VariantTypeInt32, "- 5", nullptr},
    {VariantTypeInt64, "9223372036854775807", "9223372036854775807"},
    {VariantTypeInt64, "99999999999999999999", "9223372036854775807"},
    {VariantTypeInt64, "-99999999999999999999", "-9223372036854775808"},
    {VariantTypeUInt8, "255", "255"},
    {VariantTypeUInt8, "0", "0"},
    {VariantTypeUInt8, "256", nullptr},
    {VariantTypeUInt8, "-1", nullptr},
    {VariantTypeUInt16, "65535", "65535"},
    {VariantTypeUInt16, "40000", "40000"},
    {VariantTypeUInt16, "65536", nullptr},
    {VariantTypeUInt32, "4294967295", "4294967295"},
    {VariantTypeUInt32, "4294967296", nullptr},
    {VariantTypeUInt32, "-1", nullptr},
    {VariantTypeUInt64, "18446744073709551615", "18446744073709551615"},
    {VariantTypeUInt64, "99999999999999999999", "18446744073709551615"},
    {VariantTypeUInt64, "+3", "3"},
    {VariantTypeUInt64, "-1", nullptr},

    {VariantTypeFloat32, "0.1", "0.1"},
    {VariantTypeFloat32, "1e-7", "1e-07"},
    {VariantTypeFloat32, "16777217", "16777216"},
    {VariantTypeFloat32, "3.4028235e38", "3.4028235e+38"},
    {VariantTypeFloat32, "1e39", "inf"},
    {VariantTypeFloat32, "abc", nullptr},
    {VariantTypeFloat64, "12.5", "12.5"},
    {VariantTypeFloat64, "0.1", "0.1"},
    {VariantTypeFloat64, "-.5", "-0.5"},
    {VariantTypeFloat64, "5.", "5"},
    {VariantTypeFloat64, "2.5e-3xyz", "0.0025"},
    {VariantTypeFloat64, "1e", "1"},
    {VariantTypeFloat64, "0x10", "0"},
    {VariantTypeFloat64, "1.7976931348623157e308", "1.7976931348623157e+308"},
    {VariantTypeFloat64, "4.9e-324", "5e-324"},
    {VariantTypeFloat64, "1e400", "inf"},
    {VariantTypeFloat64, "-inf", "-inf"},
    {VariantTypeFloat64, "nan", "nan"},
    {VariantTypeFloat64, ".", nullptr},
    {VariantTypeFloat64, "e5", nullptr},

    {VariantTypeComplex64, "{1, 2}", nullptr},
    {VariantTypePoint64, "{1.5, 2}", "{1.5, 2}"},
    {VariantTypePoint64, "7", "{7, 0}"},
    {VariantTypePoint64, "abc", "{0, 0}"},
    {VariantTypePoint64, "{-1e3, .5}", "{-1000, 0.5}"},
    {VariantTypeSize64, "{640, 480}", "{640, 480}"},
    {VariantTypeRect64, "{{0, 0}, {640, 480}}", "{{0, 0}, {640, 480}}"},
    {VariantTypeRect64, "1 2 3", "{{1, 2}, {3, 0}}"},
    {VariantTypeString, "", ""},
    {VariantTypeString, " any text\n", " any text\n"},
    {VariantTypeAttrString, "rich text", "rich text"},
    {VariantTypeDateTime, "2021-03-04 05:06:07", "2021-03-04 05:06:07"},
    {VariantTypeDateTime, "2021-03-04T05:06:07.5", "2021-03-04 05:06:07"},
    {VariantTypeDateTime, "59000.5", "2020-05-31 12:00:00"},
    {VariantTypeDateTime, "nonsense", nullptr},

    {VariantTypeUInt8Vector, "1", nullptr},
    {VariantTypeFloat32Vector, "1", nullptr},
    {VariantTypeFloat64Vector, "1", nullptr},
    {VariantTypeFloat32Matrix, "1", nullptr},
    {VariantTypeFloat64Matrix, "1", nullptr},
    {VariantTypeNone, "1", nullptr},
    {24, "1", nullptr},
};

// Rows become separate tests named by their index, so inserting a row renumbers those after it.
INSTANTIATE_TEST_SUITE_P(AllTypes, VariantParsing, ::testing::ValuesIn(parseCases));

// A null string differs from an empty one: the table above parses "" as a valid string value, but
// a null text gives no variant even for the string type. The loop also covers codes 0 and 24,
// which lie outside the named types.
TEST(Variant, NullTextParsesAsNothingForEveryType) {
    for (std::int64_t type = 0; type <= 24; ++type)
        EXPECT_EQ(Variant::variantWithString(QString(), type), nullptr) << type;
}

TEST(Variant, FactoriesStoreTheirWidthAndReadBack) {
    const auto int8 = Variant::variantWithInt8(-5);
    EXPECT_EQ(int8->type(), VariantTypeInt8);
    // Eight-bit values are held in 16-bit integers, signed here and unsigned below, so code that
    // inspects value() must not expect an 8-bit meta type.
    EXPECT_EQ(int8->value().metaType(), QMetaType::fromType<std::int16_t>());
    EXPECT_EQ(int8->int8Value(), -5);

    const auto uint8 = Variant::variantWithUInt8(200);
    EXPECT_EQ(uint8->value().metaType(), QMetaType::fromType<std::uint16_t>());
    EXPECT_EQ(uint8->uint8Value(), 200);

    // Going through a signed 64-bit integer would print this as -1.
    EXPECT_EQ(Variant::variantWithUInt64(std::numeric_limits<std::uint64_t>::max())->stringValue(),
              QStringLiteral("18446744073709551615"));
    // The float must be printed at its own precision: 0.1f widened to double would show as
    // 0.10000000149011612.
    EXPECT_EQ(Variant::variantWithFloat(0.1f)->stringValue(), QStringLiteral("0.1"));
    EXPECT_EQ(Variant::variantWithDouble(0.1)->stringValue(), QStringLiteral("0.1"));

    const auto rect = Variant::variantWithRect(Rect::make(1, 2, 3, 4));
    // A rectangle is held as a map, and rectValue() and stringValue() are both derived from it.
    EXPECT_EQ(rect->value().toMap(), DictionaryFromRect(Rect::make(1, 2, 3, 4)));
    EXPECT_EQ(rect->rectValue(), Rect::make(1, 2, 3, 4));
    EXPECT_EQ(rect->stringValue(), QStringLiteral("{{1, 2}, {3, 4}}"));
    // The extra parentheses around the expected value keep the preprocessor from splitting the
    // macro argument at the comma inside the braces.
    EXPECT_EQ(Variant::variantWithPoint({1.5, -2})->pointValue(), (Point{1.5, -2}));
    EXPECT_EQ(Variant::variantWithSize({640, 480})->sizeValue(), (Size{640, 480}));
    // No factory makes a complex64; a value set directly prints in the point form.
    EXPECT_EQ(Variant(VariantTypeComplex64, DictionaryFromPoint({1.5, 2})).stringValue(),
              QStringLiteral("{1.5, 2}"));

    AttributedString rich(QStringLiteral("link"),
                          {{0, 4, {{AttributedString::linkAttribute, QStringLiteral("x")}}}});
    const auto attributed = Variant::variantWithAttributedString(rich);
    EXPECT_EQ(attributed->attributedStringValue(), rich);
    // The text form keeps the characters and loses the link attribute, so attributed strings do
    // not survive a trip through text.
    EXPECT_EQ(attributed->stringValue(), QStringLiteral("link"));

    const auto date = Variant::variantWithDate(utc(2021, 3, 4, 5, 6, 7, 900));
    EXPECT_EQ(date->dateValue(), utc(2021, 3, 4, 5, 6, 7, 900));
    // The value keeps its 900 ms, but the text cuts them off instead of rounding up to 05:06:08.
    EXPECT_EQ(date->stringValue(), QStringLiteral("2021-03-04 05:06:07"));
}

TEST(Variant, VectorsAndMatricesTakeTheirOwnTypeAndHaveNoText) {
    const double samples[] = {1.5, 2.5};
    // The buffer size is in bytes (16) while the next argument counts elements (2). QByteArray
    // copies the samples, so the vector does not depend on the local array.
    const NLFVector vector(QByteArray(reinterpret_cast<const char*>(samples), sizeof samples), 2,
                           VariantTypeFloat64Vector);
    const auto v = Variant::variantWithVector(vector);
    // No type is passed to the factory; it comes from the vector itself, and likewise for the
    // matrix below.
    EXPECT_EQ(v->type(), VariantTypeFloat64Vector);
    EXPECT_EQ(v->vectorValue(), vector);
    EXPECT_EQ(v->vectorValue().doubleValue(1), 2.5);
    // Null, not empty: there is no text to write, which matches the table rows where vector and
    // matrix types refuse to parse.
    EXPECT_TRUE(v->stringValue().isNull());

    const NLFMatrix matrix(QByteArray(reinterpret_cast<const char*>(samples), sizeof samples), 1, 2,
                           VariantTypeFloat64Matrix);
    const auto m = Variant::variantWithMatrix(matrix);
    EXPECT_EQ(m->type(), VariantTypeFloat64Matrix);
    EXPECT_EQ(m->matrixValue(), matrix);
    EXPECT_TRUE(m->stringValue().isNull());

    // Equal contents in separate buffers are equal values.
    const auto copy = Variant::variantWithVector(vector.copy());
    EXPECT_TRUE(v->isEqualToVariant(copy.get()));
    EXPECT_EQ(v->hash(), copy->hash());
}

TEST(Variant, NumericReadsConvertAsCastsAndKeepTheLowBitsOfEightBitTypes) {
    // A stored value followed by the result expected from the different reads.
    struct Case {
        QVariant value;
        bool b;
        std::int8_t i8;
        std::uint8_t u8;
        std::int32_t i32;
        std::uint32_t u32;
        double d;
    };
    // Reads narrow by keeping low bits: 300 is 0x12C, whose low byte 0x2C is 44, and -2.9 first
    // truncates to -2, which is 254 unsigned. 0x100000005 leaves 5 in 32 bits, but the double read
    // keeps 4294967301. NaN reads as 0 in the integer reads yet is true as a bool, and 1e300
    // leaves all low bits set, giving -1 or 255.
    const Case cases[] = {
        {QVariant::fromValue<std::int16_t>(300), true, 44, 44, 300, 300, 300},
        {QVariant::fromValue<std::int16_t>(-1), true, -1, 255, -1, 4294967295u, -1},
        {QVariant(300.7), true, 44, 44, 300, 300, 300.7},
        {QVariant(-2.9), true, -2, 254, -2, 4294967294u, -2.9},
        {QVariant(0.0), false, 0, 0, 0, 0, 0},
        {QVariant(qlonglong(0x1'0000'0005)), true, 5, 5, 5, 5, 4294967301.0},
        {QVariant(std::nan("")), true, 0, 0, 0, 0, std::nan("")},
        {QVariant(1e300), true, -1, 255, -1, 4294967295u, 1e300},
        {QVariant(true), true, 1, 1, 1, 1, 1},
        {QVariant(QStringLiteral("12")), false, 0, 0, 0, 0, 0}, // no number: a caller error, read as 0
    };
    for (const Case& c : cases) {
        // The type code is the same for all rows even where the value is an int16, a bool or a
        // string, so differences in the results come from the stored value alone.
        Variant variant(VariantTypeFloat64, c.value);
        SCOPED_TRACE(c.value.toString().toStdString());
        EXPECT_EQ(variant.boolValue(), c.b);
        EXPECT_EQ(variant.int8Value(), c.i8);
        EXPECT_EQ(variant.uint8Value(), c.u8);
        EXPECT_EQ(variant.int32Value(), c.i32);
        EXPECT_EQ(variant.uint32Value(), c.u32);
        // EXPECT_EQ would fail on NaN even when the read is right.
        if (std::isnan(c.d))
            EXPECT_TRUE(std::isnan(variant.doubleValue()));
        else
            EXPECT_EQ(variant.doubleValue(), c.d);
    }
    // An int8 variant prints what its reads give.
    EXPECT_EQ(Variant(VariantTypeInt8, QVariant::fromValue<std::int16_t>(300)).stringValue(),
              QStringLiteral("44"));
}

TEST(Variant, EqualityNeedsEqualTypesAndValuesAndAgreesWithHash) {
    struct Case {
        std::shared_ptr<Variant> a;
        std::shared_ptr<Variant> b;
        bool equal;
    };
    // A string variant with no value at all, which must stay distinct from one holding an empty
    // string. The table tries that pair in both orders.
    const auto nilString = std::make_shared<Variant>(VariantTypeString, QVariant());
    // The type must match first, so int32 5 and int64 5 differ, but within a type numbers compare
    // by value: a double 5 equals an int 5. The uint64 maximum and a signed -1 share their bits
    // and still differ. Dates compare as instants, so a changed UTC offset does not matter. 0.0
    // and -0.0 are equal, so their hashes must agree although their bits do not.
    const Case cases[] = {
        {Variant::variantWithInt32(5), Variant::variantWithInt64(5), false},
        {Variant::variantWithInt32(5), Variant::variantWithInt32(5), true},
        {Variant::variantWithDouble(5), std::make_shared<Variant>(VariantTypeFloat64, QVariant(5)), true},
        {Variant::variantWithDouble(0.5), Variant::variantWithDouble(0.25), false},
        {Variant::variantWithDouble(0.0), Variant::variantWithDouble(-0.0), true},
        {Variant::variantWithUInt64(std::numeric_limits<std::uint64_t>::max()),
         std::make_shared<Variant>(VariantTypeUInt64, QVariant(qlonglong(-1))), false},
        {Variant::variantWithString(QStringLiteral("M31")), Variant::variantWithString(QStringLiteral("M31")),
         true},
        {Variant::variantWithString(QStringLiteral("M31")), Variant::variantWithString(QStringLiteral("m31")),
         false},
        {Variant::variantWithPoint({1, 2}), Variant::variantWithPoint({1, 2}), true},
        {Variant::variantWithPoint({1, 2}), Variant::variantWithPoint({2, 1}), false},
        {Variant::variantWithPoint({1, 2}),
         std::make_shared<Variant>(VariantTypePoint64, QVariantMap{{"x", 1}, {"y", 2.0}}), true},
        {Variant::variantWithDate(utc(2021, 3, 4)),
         Variant::variantWithDate(utc(2021, 3, 4).toOffsetFromUtc(3600)), true},
        {nilString, std::make_shared<Variant>(VariantTypeString, QVariant()), true},
        {nilString, Variant::variantWithString(QStringLiteral("")), false},
        {Variant::variantWithString(QStringLiteral("")), nilString, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a->description().toStdString() + " vs " + c.b->description().toStdString());
        EXPECT_EQ(c.a->isEqualToVariant(c.b.get()), c.equal);
        EXPECT_EQ(*c.a == *c.b, c.equal);
        // Hashes are compared only for equal pairs, since unequal values are allowed to collide.
        if (c.equal) {
            EXPECT_EQ(c.a->hash(), c.b->hash());
        }
    }
    const auto v = Variant::variantWithDouble(1);
    EXPECT_TRUE(v->isEqualToVariant(v.get()));
    EXPECT_FALSE(v->isEqualToVariant(nullptr));
    // h(value) + 31 * type + 961, with 0 for no value.
    EXPECT_EQ(nilString->hash(), std::size_t(31 * 16 + 961));
    // With the same value hash, only the type term differs: 31 * 4 - 31 * 5 = -31, which wraps
    // around in unsigned arithmetic just as the cast does.
    EXPECT_EQ(Variant::variantWithInt32(7)->hash() - Variant::variantWithInt64(7)->hash(), std::size_t(-31));
}

TEST(Variant, DescriptionShowsTextAndTypeName) {
    EXPECT_EQ(Variant::variantWithDouble(12.5)->description(), QStringLiteral("'12.5' (type 'float64')"));
    EXPECT_EQ(Variant::variantWithBool(true)->description(), QStringLiteral("'yes' (type 'bool')"));
    // A default variant has neither text nor type name, and both null strings are shown as
    // "(null)".
    EXPECT_EQ(Variant().description(), QStringLiteral("'(null)' (type '(null)')"));
}

TEST(Variant, StringWithFormatterUsesTheFormatterOnlyWhenGiven) {
    // Declared ahead of the formatter, so it is destroyed after it.
    ScopedStandardUserDefaults defaults;
    AngleFormatter formatter;
    formatter.setUnit(QStringLiteral("°"));
    formatter.setDecimals(1);
    const auto v = Variant::variantWithDouble(12.5);
    EXPECT_EQ(v->stringValueWithFormatter(&formatter), QStringLiteral("12.5°"));
    // A null formatter is accepted and falls back to the plain text form.
    EXPECT_EQ(v->stringValueWithFormatter(nullptr), QStringLiteral("12.5"));
}

TEST(Variant, MergesDateOnlyAndTimeOnlyValuesInEitherOrder) {
    const QDateTime day = utc(2021, 3, 4);
    // A time-only value carries the date 0001-01-01, and a date-only value such as day carries
    // midnight. That is how the merge tells the two apart in either order.
    const QDateTime time = utc(1, 1, 1, 22, 15, 30);
    const QDateTime merged = utc(2021, 3, 4, 22, 15, 30);
    struct Case {
        QDateTime first;
        QDateTime second;
        QDateTime expected;
    };
    // An invalid date on one side leaves the other unchanged. In the last row the first date reads
    // 19:00 on 3 March in its own zone; taking those fields would give the wrong day and hide that
    // it is midnight in UTC. The 250 ms of the time are dropped in the result.
    const Case cases[] = {
        {day, time, merged},
        {time, day, merged},
        {QDateTime(), time, time},
        {day, QDateTime(), day},
        // Two full dates: the first stays, without its fraction of a second.
        {utc(2021, 3, 4, 1, 2, 3, 500), utc(2022, 5, 6, 7, 8, 9), utc(2021, 3, 4, 1, 2, 3)},
        // A date given in another zone is broken down in UTC.
        {utc(2021, 3, 4).toOffsetFromUtc(-5 * 3600), utc(1, 1, 1, 6, 0, 0, 250), utc(2021, 3, 4, 6, 0, 0)},
    };
    for (const Case& c : cases) {
        const auto variant = Variant::variantWithMergedDate(c.first, c.second);
        ASSERT_NE(variant, nullptr);
        EXPECT_EQ(variant->type(), VariantTypeDateTime);
        EXPECT_EQ(variant->dateValue(), c.expected)
            << variant->dateValue().toString(Qt::ISODateWithMs).toStdString();
    }
    // With nothing to merge the result is still a datetime variant, only without a value, so
    // callers must check the value and not just the pointer.
    const auto none = Variant::variantWithMergedDate(QDateTime(), QDateTime());
    EXPECT_EQ(none->type(), VariantTypeDateTime);
    EXPECT_FALSE(none->value().isValid());
}

TEST(Variant, ValueIsReplacedAtomicallyWhileOtherThreadsRead) {
    const auto variant = Variant::variantWithString(QStringLiteral("first value"));
    // Equal to the initial value, so a read that happens before the first write is also accepted.
    const QString first = QStringLiteral("first value");
    // The texts differ in length and content, so a mixture of old and new data would match
    // neither.
    const QString second = QStringLiteral("second, longer value");
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    // The lambda captures locals by reference; the join below must happen before they go out of
    // scope.
    std::thread reader([&] {
        while (!done.load()) {
            const QString seen = variant->stringValue();
            if (seen != first && seen != second)
                torn.fetch_add(1);
        }
    });
    // Even steps write the second text, so the very first write already changes the value and
    // later ones keep alternating.
    for (int i = 0; i < 20000; ++i)
        variant->setValue(i % 2 ? first : second);
    // Has to come before the join, or the reader would never leave its loop. The count is examined
    // after the join, when it can no longer change.
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

} // namespace
} // namespace nl
