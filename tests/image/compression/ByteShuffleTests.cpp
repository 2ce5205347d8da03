// The byte shuffle of "+sh" codecs and the engines' shuffle operations.

#include "image/compression/ByteShuffle.h"
#include "image/compression/CompressionEngine.h"
#include "image/compression/DecompressionEngine.h"
#include "support/QtPrinters.h"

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
