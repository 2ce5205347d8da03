// The byte shuffle of "+sh" codecs and the engines' shuffle operations.

#include "image/compression/ByteShuffle.h"
#include "image/compression/CompressionEngine.h"
#include "image/compression/DecompressionEngine.h"
#include "platform/Dispatch.h"
#include "support/QtPrinters.h"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace nl {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ByteShuffle, GroupsEachBytePositionAndKeepsTheTail) {
    // a0 a1 a2 a3 b0 b1 b2 b3 t0 t1 with items of 4 bytes.
    const Bytes plain = {0xa0, 0xa1, 0xa2, 0xa3, 0xb0, 0xb1, 0xb2, 0xb3, 0x10, 0x11};
    const Bytes expected = {0xa0, 0xb0, 0xa1, 0xb1, 0xa2, 0xb2, 0xa3, 0xb3, 0x10, 0x11};
    Bytes shuffled(plain.size());
    byteshuffle::shuffle(shuffled.data(), plain.data(), plain.size(), 4);
    EXPECT_EQ(shuffled, expected);
    Bytes back(plain.size());
    byteshuffle::unshuffle(back.data(), shuffled.data(), shuffled.size(), 4);
    EXPECT_EQ(back, plain);
}

TEST(ByteShuffle, MatchesTheDefinitionAndInvertsForItemSizesOneToEight) {
    for (std::size_t itemSize = 1; itemSize <= 8; ++itemSize) {
        for (std::size_t size : {std::size_t{0}, std::size_t{1}, itemSize - 1, itemSize, itemSize + 1,
                                 3 * itemSize + 2, std::size_t{1000}, std::size_t{4099}}) {
            SCOPED_TRACE(QStringLiteral("item size %1, %2 bytes").arg(itemSize).arg(size).toStdString());
            Bytes plain(size);
            for (std::size_t k = 0; k < size; ++k)
                plain[k] = static_cast<std::uint8_t>(k * 37 + k / 7);
            // shuffled[i * n + j] = plain[j * s + i]; the tail stays.
            Bytes expected = plain;
            const std::size_t s = itemSize < 2 ? 1 : itemSize, n = size / s;
            for (std::size_t i = 0; i < s; ++i)
                for (std::size_t j = 0; j < n; ++j)
                    expected[i * n + j] = plain[j * s + i];

            Bytes shuffled(size, 0xee);
            byteshuffle::shuffle(shuffled.data(), plain.data(), size, itemSize);
            EXPECT_EQ(shuffled, expected);
            Bytes back(size, 0xee);
            byteshuffle::unshuffle(back.data(), shuffled.data(), size, itemSize);
            EXPECT_EQ(back, plain);
        }
    }
}

Bytes noise(std::size_t size) {
    Bytes bytes(size);
    std::uint32_t state = 0x2545F491u;
    for (std::uint8_t& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = std::uint8_t(state >> 24);
    }
    return bytes;
}

// Spread over the workers in bands of items, the whole-buffer shuffle must give exactly the bytes
// of the buffer shuffled in one piece, trailing bytes included, and undo them.
TEST(ByteShuffle, ConcurrentFormsMatchTheSerialOnesAcrossManyBands) {
    dispatch::setDefaultWidth(4);
    const std::size_t manyItems = (std::size_t(1) << 18) + 5; // several bands for every item size
    for (std::size_t itemSize : {1u, 2u, 3u, 4u, 8u}) {
        for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(7), itemSize * manyItems + 1}) {
            SCOPED_TRACE(testing::Message() << "item size " << itemSize << ", " << size << " bytes");
            const Bytes plain = noise(size);
            Bytes expected(size);
            byteshuffle::shuffle(expected.data(), plain.data(), size, itemSize);
            Bytes shuffled(size, 0xee);
            byteshuffle::concurrentShuffle(shuffled.data(), plain.data(), size, itemSize);
            EXPECT_TRUE(shuffled == expected);
            Bytes back(size, 0xee);
            byteshuffle::concurrentUnshuffle(back.data(), shuffled.data(), size, itemSize);
            EXPECT_TRUE(back == plain);
        }
    }
    dispatch::setDefaultWidth(0);
}

// A stretch of either form, made without the rest, is that stretch of the whole result: ranges
// that cut items, cross from one byte plane into the next, reach into the trailing bytes or hold
// nothing.
TEST(ByteShuffle, RangeFormsGiveTheirStretchOfTheWholeResult) {
    for (std::size_t itemSize : {1u, 2u, 3u, 4u, 8u}) {
        const std::size_t size = itemSize * 1000 + 47;
        const Bytes plain = noise(size);
        Bytes shuffled(size);
        byteshuffle::shuffle(shuffled.data(), plain.data(), size, itemSize);
        const std::pair<std::size_t, std::size_t> ranges[] = {
            {0, size}, {0, 0},    {5, 0},        {1, 1},        {3, 70},
            {17, 333}, {990, 40}, {size - 3, 3}, {size - 1, 1}, {itemSize * 64, itemSize * 64}};
        for (const auto& [first, count] : ranges) {
            SCOPED_TRACE(testing::Message()
                         << "item size " << itemSize << ", bytes " << first << " + " << count);
            Bytes part(count + 1, 0xee);
            byteshuffle::shuffledRange(part.data(), plain.data(), size, itemSize, first, count);
            EXPECT_TRUE(std::equal(part.begin(), part.begin() + count, shuffled.begin() + first));
            EXPECT_EQ(part[count], 0xee) << "written past the range";
            part.assign(count + 1, 0xee);
            byteshuffle::unshuffledRange(part.data(), shuffled.data(), size, itemSize, first, count);
            EXPECT_TRUE(std::equal(part.begin(), part.begin() + count, plain.begin() + first));
            EXPECT_EQ(part[count], 0xee) << "written past the range";
        }
    }
}

TEST(ByteShuffle, EngineOperationsAllocateAndWorkInPlace) {
    const Bytes plain = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const QByteArray shuffled = CompressionEngine::shuffle(plain.data(), plain.size(), 2);
    EXPECT_EQ(shuffled, QByteArray::fromHex("010305070902040608 0a0b"));
    const QByteArray back =
        DecompressionEngine::unshuffle(reinterpret_cast<const std::uint8_t*>(shuffled.constData()),
                                       static_cast<std::uint64_t>(shuffled.size()), 2);
    EXPECT_EQ(back,
              QByteArray(reinterpret_cast<const char*>(plain.data()), static_cast<qsizetype>(plain.size())));

    QByteArray inPlace = shuffled;
    DecompressionEngine::inPlaceUnshuffle(reinterpret_cast<std::uint8_t*>(inPlace.data()),
                                          static_cast<std::uint64_t>(inPlace.size()), 2);
    EXPECT_EQ(inPlace, back);

    // Without a source, a buffer of zeros of the length asked for; nothing to do in place.
    EXPECT_EQ(CompressionEngine::shuffle(nullptr, 6, 4), QByteArray(6, '\0'));
    EXPECT_EQ(DecompressionEngine::unshuffle(nullptr, 6, 4), QByteArray(6, '\0'));
    EXPECT_TRUE(CompressionEngine::shuffle(plain.data(), 0, 4).isEmpty());
    DecompressionEngine::inPlaceUnshuffle(nullptr, 6, 4);
}

} // namespace
} // namespace nl
