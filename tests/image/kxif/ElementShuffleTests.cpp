#include "image/compression/CompressionEngine.h"
#include "image/kxif/ElementShuffle.h"

#include <QByteArray>

#include <gtest/gtest.h>

namespace nl {
namespace {

QByteArray noise(std::size_t size) {
    QByteArray bytes(qsizetype(size), Qt::Uninitialized);
    std::uint32_t state = 0x2545F491u;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = char(state >> 24);
    }
    return bytes;
}

// Spread over the workers in runs of items, the whole-element shuffle must give exactly the bytes
// of one block shuffled in one piece, trailing bytes included, and undo them.
TEST(ElementShuffle, ShufflesTheWholeElementAsOneBlock) {
    const std::size_t manyItems = (std::size_t(1) << 21) + 5; // more than one run of items
    for (std::size_t itemSize : {1u, 2u, 3u, 4u, 8u}) {
        for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(7), itemSize * manyItems + 1}) {
            SCOPED_TRACE(testing::Message() << "item size " << itemSize << ", " << size << " bytes");
            const QByteArray plain = noise(size);
            const QByteArray expected = CompressionEngine::shuffle(
                reinterpret_cast<const std::uint8_t*>(plain.constData()), size, itemSize);
            const QByteArray shuffled = elementshuffle::shuffled(plain, itemSize);
            EXPECT_TRUE(shuffled == expected);
            EXPECT_TRUE(elementshuffle::unshuffled(shuffled, itemSize) == plain);
        }
    }
}

} // namespace
} // namespace nl
