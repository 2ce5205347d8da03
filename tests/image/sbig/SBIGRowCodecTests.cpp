/*
 * Pins down the row format of the SBIG codec with hand-made bytes and round trips. A coded row is
 * a little-endian length word n, then n bytes: the first sample in two bytes, then one-byte
 * differences, with 0x80 as the escape for a larger step. When n equals twice the width, the row
 * holds raw samples instead. Compressed rows go back through the decompressor, which returns the
 * count of bytes taken, so a caller can step to the next row.
 */
#include "image/sbig/SBIGRowCodec.h"
#include "platform/DeveloperLog.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace nl {
namespace {

using Samples = std::vector<std::uint16_t>;
using Bytes = std::vector<std::uint8_t>;

// The buffer has room for a raw row, two bytes a sample after the two-byte length word; the
// returned length then cuts off the unused filler.
Bytes compress(const Samples& row) {
    Bytes out(2 * row.size() + 2, 0xEE);
    out.resize(SBIGCompressRow(row.data(), row.size(), out.data()));
    return out;
}

std::size_t lengthWord(const Bytes& coded) {
    return coded[0] | (coded[1] << 8);
}

TEST(SBIGRowCodecTest, CompressesToKnownLengthsAndReadsBack) {
    struct Case {
        const char* name;
        Samples row;
        std::size_t n; // the length word
    };
    // Coded, the 15 steps of 1000 would need 2 + 15 × 3 = 47 bytes, more than the 32 raw ones.
    Samples alternating;
    for (int i = 0; i < 16; ++i)
        alternating.push_back(i % 2 ? 1000 : 0);
    const std::vector<Case> cases = {
        {"width 1", {4242}, 2},
        {"equal samples", Samples(50, 777), 2 + 49},
        {"alternating is raw", alternating, 32},
        {"difference +127 is one byte", {100, 227, 228}, 2 + 1 + 1},
        {"difference -127 is one byte", {300, 173, 172}, 2 + 1 + 1},
        {"difference +128 is escaped", {100, 228, 229, 230}, 2 + 3 + 1 + 1},
        {"difference -128 is escaped", {300, 172, 171, 170}, 2 + 3 + 1 + 1},
        {"extremes", {0, 65535, 65535, 65535, 0, 0, 0, 0}, 2 + 3 + 1 + 1 + 3 + 1 + 1 + 1},
        {"escape would reach 2W", {0, 1000, 0}, 6},
        {"two samples", {10, 11}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes coded = compress(c.row);
        EXPECT_EQ(lengthWord(coded), c.n);
        EXPECT_EQ(coded.size(), c.n + 2);
        Samples back(c.row.size(), 0xBEEF);
        const auto taken = SBIGDecompressRow(back.data(), back.size(), coded);
        ASSERT_TRUE(taken);
        EXPECT_EQ(*taken, c.n + 2);
        EXPECT_EQ(back, c.row);
    }
}

TEST(SBIGRowCodecTest, DifferencesWrapToSixteenBits) {
    // A coded row whose differences leave 0 … 65535 wraps like 16-bit arithmetic.
    const Bytes coded = {4, 0, 0xFF, 0xFF, 0x01, 0x7F};
    // 65535 + 1 wraps to 0, and 127 more gives 127.
    Samples row(3);
    ASSERT_TRUE(SBIGDecompressRow(row.data(), row.size(), coded));
    EXPECT_EQ(row, (Samples{65535, 0, 127}));
}

TEST(SBIGRowCodecTest, CodedRowsFillExactlyTheirWidth) {
    // Fewer samples than the width leave zeros; more are dropped; the next row starts after n.
    const Bytes shortRow = {3, 0, 10, 0, 5, /* next row */ 0xAA};
    Samples wide(4, 0xBEEF);
    auto taken = SBIGDecompressRow(wide.data(), wide.size(), shortRow);
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, 5u);
    EXPECT_EQ(wide, (Samples{10, 15, 0, 0}));

    // n = 6 is not 2W = 4, so these bytes are read as differences and not as raw samples.
    const Bytes longRow = {6, 0, 10, 0, 1, 1, 1, 1};
    Samples narrow(2, 0xBEEF);
    taken = SBIGDecompressRow(narrow.data(), narrow.size(), longRow);
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, 8u);
    EXPECT_EQ(narrow, (Samples{10, 11}));
}

TEST(SBIGRowCodecTest, DamagedRowsAreRefused) {
    struct Case {
        const char* name;
        Bytes source;
        std::size_t width;
    };
    // A length below 2 cannot hold the first sample. In the two escape cases the bytes 0x34 and
    // 0x12 are in the source but reach past n, and must not be borrowed from beyond the row.
    const std::vector<Case> cases = {
        {"no length word", {}, 2},
        {"half a length word", {4}, 2},
        {"length 0", {0, 0, 1, 2}, 2},
        {"length 1", {1, 0, 1, 2}, 2},
        {"row past the end", {9, 0, 1, 2, 3}, 8},
        {"raw row past the end", {4, 0, 1, 2, 3}, 2},
        {"escape at the end", {3, 0, 1, 0, 0x80, 0x34, 0x12}, 4},
        {"escape with one byte", {4, 0, 1, 0, 0x80, 0x34, 0x12}, 4},
    };
    devlog::ScopedCapture capture;
    for (const auto& c : cases) {
        Samples row(c.width, 0);
        const auto taken = SBIGDecompressRow(row.data(), row.size(), c.source);
        ASSERT_FALSE(taken) << c.name;
        EXPECT_TRUE(taken.error().is(Error::cocoaDomain, Error::fileReadCorruptFile)) << c.name;
    }
    EXPECT_FALSE(capture.entries().empty());
}

TEST(SBIGRowCodecTest, CopyRowReadsLittleEndianSamples) {
    const std::uint8_t bytes[] = {0x34, 0x12, 0xFF, 0x00, 0x00, 0xFF};
    Samples row(3);
    SBIGCopyRow(row.data(), bytes, 3);
    EXPECT_EQ(row, (Samples{0x1234, 0x00FF, 0xFF00}));
}

} // namespace
} // namespace nl
