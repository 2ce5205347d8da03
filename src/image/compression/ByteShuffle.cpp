#include "image/compression/ByteShuffle.h"

#include <cstring>

namespace nl::byteshuffle {

namespace {

// Which way bytes move: from item order to byte-plane order (shuffle) or back (unshuffle).
enum class Direction { Shuffle, Unshuffle };

// Moves byte i of item j between its place in the items (j * s + i) and in the planes (i * n + j).
template <Direction D>
inline void moveByte(std::uint8_t* dst, const std::uint8_t* src, std::size_t items, std::size_t planes) {
    if constexpr (D == Direction::Shuffle)
        dst[planes] = src[items];
    else
        dst[items] = src[planes];
}

// Fixed item sizes let the compiler unroll the inner loop and vectorise the outer one.
template <Direction D, std::size_t S>
void moveItems(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < S; ++i)
            moveByte<D>(dst, src, j * S + i, i * n + j);
}

template <Direction D>
void moveAny(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::size_t s) {
    for (std::size_t i = 0; i < s; ++i)
        for (std::size_t j = 0; j < n; ++j)
            moveByte<D>(dst, src, j * s + i, i * n + j);
}

template <Direction D>
void transpose(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, std::size_t itemSize) {
    if (size == 0)
        return;
    if (itemSize < 2) {
        std::memcpy(dst, src, size);
        return;
    }
    const std::size_t n = size / itemSize;
    switch (itemSize) {
    case 2:
        moveItems<D, 2>(dst, src, n);
        break;
    case 4:
        moveItems<D, 4>(dst, src, n);
        break;
    case 8:
        moveItems<D, 8>(dst, src, n);
        break;
    default:
        moveAny<D>(dst, src, n, itemSize);
        break;
    }
    const std::size_t whole = n * itemSize;
    std::memcpy(dst + whole, src + whole, size - whole);
}

} // namespace

void shuffle(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, std::size_t itemSize) {
    transpose<Direction::Shuffle>(dst, src, size, itemSize);
}

void unshuffle(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, std::size_t itemSize) {
    transpose<Direction::Unshuffle>(dst, src, size, itemSize);
}

} // namespace nl::byteshuffle
