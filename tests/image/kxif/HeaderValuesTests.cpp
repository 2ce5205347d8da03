/*
 * Checks the helpers that turn header attribute strings into numbers and back: overflow-checked
 * arithmetic, colon-separated fields, compression and location values, block lists, real pairs and
 * rectangles. The list readers hand back what they read before a fault and report the fault
 * through a flag, while the single-value readers return nothing at all for malformed text.
 */
#include "image/kxif/HeaderValues.h"
#include "support/QtPrinters.h"

#include <limits>

#include <gtest/gtest.h>

namespace nl::headervalues {
namespace {

constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

TEST(HeaderValues, CheckedArithmeticReportsOverflow) {
    EXPECT_EQ(checkedAdd(max64 - 1, 1), max64);
    EXPECT_EQ(checkedAdd(max64, 1), std::nullopt);
    // 2^32 times 2^31 is 2^63 and still fits; one more doubling gives 2^64, which does not.
    EXPECT_EQ(checkedMul(std::uint64_t(1) << 32, std::uint64_t(1) << 31), std::uint64_t(1) << 63);
    EXPECT_EQ(checkedMul(std::uint64_t(1) << 32, std::uint64_t(1) << 32), std::nullopt);
    EXPECT_EQ(checkedMul(0, max64), 0u);
}

TEST(HeaderValues, ReadsColonSeparatedNumbers) {
    // Reading stops at the first thing that is not a number, and the fields before it are kept:
    // "640x480" gives 640 and is incomplete. Repeated colons count as one separator, and text
    // without a number is incomplete.
    const struct {
        const char* text;
        std::vector<std::uint64_t> fields;
        bool complete;
    } cases[] = {
        {"640:480:3", {640, 480, 3}, true},
        {" 640 :: 480 : 3 ", {640, 480, 3}, true},
        {"640:480:3:2", {640, 480, 3, 2}, true},
        {"640:480:x", {640, 480}, false},
        {"640x480", {640}, false},
        {"", {}, false},
        {"-1:2", {}, false},
        {"99999999999999999999999:1", {max64, 1}, true}, // saturates; callers' limits refuse it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        bool complete = false;
        EXPECT_EQ(unsignedFields(QString::fromLatin1(c.text), &complete), c.fields);
        EXPECT_EQ(complete, c.complete);
    }
}

TEST(HeaderValues, ReadsCompressionAndLocationValues) {
    const auto shuffled = parseCompressionValue(QStringLiteral("zlib+sh:240000:4"));
    ASSERT_TRUE(shuffled);
    EXPECT_EQ(shuffled->codecName, QStringLiteral("zlib+sh"));
    EXPECT_EQ(shuffled->uncompressedLength, 240000u);
    EXPECT_EQ(shuffled->itemSize, 4u);
    const auto plain = parseCompressionValue(QStringLiteral("lzfse:1048576"));
    ASSERT_TRUE(plain);
    // A value without a third field has an item size of 1.
    EXPECT_EQ(plain->itemSize, 1u);
    // An empty codec name is valid; it is the form OutputBlock writes for stored bytes.
    const auto stored = parseCompressionValue(QStringLiteral(":100"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->codecName, QString());
    EXPECT_EQ(stored->uncompressedLength, 100u);
    for (const char* bad : {"lzfse", "lzfse:", "lzfse:abc", ""})
        EXPECT_FALSE(parseCompressionValue(QString::fromLatin1(bad))) << bad;

    const auto location = parseLocationValue(QStringLiteral("attachment:4096:98765"));
    ASSERT_TRUE(location);
    EXPECT_EQ(location->kind, QStringLiteral("attachment"));
    EXPECT_EQ(location->position, 4096u);
    EXPECT_EQ(location->length, 98765u);
    // Unlike a codec name, the kind may not be empty. The "?" placeholder is refused too, so a
    // header whose positions were never filled in does not yield a location.
    for (const char* bad :
         {"inline:base64", "embedded", ":1:2", "attachment:1", "attachment:?:5", "attachment:1:x"})
        EXPECT_FALSE(parseLocationValue(QString::fromLatin1(bad))) << bad;
}

TEST(HeaderValues, ReadsBlockListsAndStopsAtTheFirstMalformedToken) {
    // An empty list and a trailing colon are well formed. At a bad token the pairs before it are
    // kept and later ones are not read, so "1,2:abc,4:5,6" gives only 1,2.
    const struct {
        const char* text;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
        bool wellFormed;
    } cases[] = {
        {"1000,33554432:500,16", {{1000, 33554432}, {500, 16}}, true},
        {" 1 , 2 :: 3,4 ", {{1, 2}, {3, 4}}, true},
        {"", {}, true},
        {"1,2:", {{1, 2}}, true},
        {"1,2:3", {{1, 2}}, false},
        {"1,2:abc,4:5,6", {{1, 2}}, false},
        {"1;2", {}, false},
        {"1,2;3,4", {{1, 2}}, false},
        {",", {}, false},
        {"-1,2", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from the opposite of the expected value makes the test fail if the parser
        // leaves the flag untouched.
        bool wellFormed = !c.wellFormed;
        const auto blocks = parseBlockList(QString::fromLatin1(c.text), &wellFormed);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
        for (const auto& block : blocks)
            pairs.emplace_back(block.compressedLength, block.uncompressedLength);
        EXPECT_EQ(pairs, c.pairs);
        EXPECT_EQ(wellFormed, c.wellFormed);
    }
    // The compressed length comes first in each pair, as in the parsed form.
    EXPECT_EQ(blockListString({{1000, 33554432}, {500, 16}}), QStringLiteral("1000,33554432:500,16"));
}

TEST(HeaderValues, ReadsRealPairsAndRectangles) {
    EXPECT_EQ(parseRealPair(QStringLiteral("0.000000:65535.000000")), std::make_pair(0.0, 65535.0));
    EXPECT_EQ(parseRealPair(QStringLiteral("-1.5e2 : 2")), std::make_pair(-150.0, 2.0));
    EXPECT_FALSE(parseRealPair(QStringLiteral("1.0")));
    EXPECT_FALSE(parseRealPair(QStringLiteral("a:b")));

    // The origin comes before the size; spaces are optional and exponents are read, so 1e3 is a
    // width of 1000.
    EXPECT_EQ(parseRect(QStringLiteral("{{10, -20.5}, {640, 480}}")), Rect::make(10, -20.5, 640, 480));
    EXPECT_EQ(parseRect(QStringLiteral("{{0,0},{1e3,2}}")), Rect::make(0, 0, 1000, 2));
    EXPECT_FALSE(parseRect(QStringLiteral("{{0, 0}, {640}}")));
    EXPECT_FALSE(parseRect(QString()));
}

} // namespace
} // namespace nl::headervalues
