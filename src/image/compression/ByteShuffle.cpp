#include "image/compression/ByteShuffle.h"

#include <cstring>

namespace nl::byteshuffle {

namespace {

// Fixed item sizes let the compiler unroll the inner loop and vectorise the outer one.
template <std::size_t S>
void shuffleItems(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < S; ++i)
            dst[i * n + j] = src[j * S + i];
}

template <std::size_t S>
void unshuffleItems(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < S; ++i)
            dst[j * S + i] = src[i * n + j];
}

void shuffleAny(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::size_t s) {
    for (std::size_t i = 0; i < s; ++i)
        for (std::size_t j = 0; j < n; ++j)
            dst[i * n + j] = src[j * s + i];
}

void unshuffleAny(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::size_t s) {
    for (std::size_t i = 0; i < s; ++i)
        for (std::size_t j = 0; j < n; ++j)
            dst[j * s + i] = src[i * n + j];
}

} // namespace

void shuffle(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, std::size_t itemSize) {
    if (size == 0)
        return;
    if (itemSize < 2) {
        std::memcpy(dst, src, size);
        return;
    }
    const std::size_t n = size / itemSize;
    switch (itemSize) {
    case 2:
        shuffleItems<2>(dst, src, n);
        break;
    case 4:
        shuffleItems<4>(dst, src, n);
        break;
    case 8:
        shuffleItems<8>(dst, src, n);
        break;
    default:
        shuffleAny(dst, src, n, itemSize);
        break;
    }
    const std::size_t whole = n * itemSize;
    std::memcpy(dst + whole, src + whole, size - whole);
}

void unshuffle(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, std::size_t itemSize) {
    if (size == 0)
        return;
    if (itemSize < 2) {
        std::memcpy(dst, src, size);
        return;
    }
    const std::size_t n = size / itemSize;
    switch (itemSize) {
    case 2:
        unshuffleItems<2>(dst, src, n);
        break;
    case 4:
        unshuffleItems<4>(dst, src, n);
        break;
    case 8:
        unshuffleItems<8>(dst, src, n);
        break;
    default:
        unshuffleAny(dst, src, n, itemSize);
        break;
    }
    const std::size_t whole = n * itemSize;
    std::memcpy(dst + whole, src + whole, size - whole);
}

} // namespace nl::byteshuffle
