/*
 * Treats a buffer as a table of n items by itemSize bytes and swaps its rows and columns. Both
 * directions run through transpose(), which splits the items into runs for the worker pool, has
 * moveItems() move each run, and copies the leftover tail. The four public functions choose the
 * direction and whether the result goes to the caller's memory or a new array. Unshuffling
 * restores the data only with the same size and item size.
 */
#include "image/kxif/ElementShuffle.h"

#include "platform/Dispatch.h"

#include <algorithm>
#include <cstring>

namespace nl::elementshuffle {

namespace {

enum class Direction { Shuffle, Unshuffle };

// Items [first, last) of n, each of S bytes (or `s` bytes when S is 0).
template <Direction D, std::size_t S>
void moveItems(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::size_t s, std::size_t first,
               std::size_t last) {
    // A width fixed at compile time lets the compiler optimise the inner loop for the common item
    // sizes.
    const std::size_t width = S != 0 ? S : s;
    for (std::size_t j = first; j < last; ++j) {
        for (std::size_t i = 0; i < width; ++i) {
            // With three 2-byte items, a0 a1 b0 b1 c0 c1 becomes a0 b0 c0 a1 b1 c1: byte 1 of item
            // 1 lands at 1 × 3 + 1 = 4. Different items never write the same destination byte, so
            // runs can proceed in parallel.
            if constexpr (D == Direction::Shuffle)
                dst[i * n + j] = src[j * width + i];
            else
                dst[j * width + i] = src[i * n + j];
        }
    }
}

template <Direction D>
void transpose(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, std::size_t itemSize) {
    if (size == 0)
        return;
    // Items of one byte have nothing to rearrange, and catching 0 here also protects the division
    // below.
    if (itemSize < 2) {
        std::memcpy(dst, src, size);
        return;
    }
    const std::size_t n = size / itemSize;
    // Runs of items large enough to keep each worker busy, small enough to share out evenly.
    constexpr std::size_t run = std::size_t(1) << 20;
    // Rounded up so that a partial last run is included: 2,500,000 items make 3 runs, the last
    // ending at n. With fewer bytes than one item there are no runs, and the tail copy moves
    // everything.
    const std::size_t runs = (n + run - 1) / run;
    dispatch::concurrentPerform(runs, [&](std::size_t k) {
        const std::size_t first = k * run;
        const std::size_t last = std::min(n, first + run);
        switch (itemSize) {
        case 2:
            moveItems<D, 2>(dst, src, n, itemSize, first, last);
            break;
        case 4:
            moveItems<D, 4>(dst, src, n, itemSize, first, last);
            break;
        case 8:
            moveItems<D, 8>(dst, src, n, itemSize, first, last);
            break;
        default:
            moveItems<D, 0>(dst, src, n, itemSize, first, last);
            break;
        }
    });
    const std::size_t whole = n * itemSize;
    std::memcpy(dst + whole, src + whole, size - whole);
}

template <Direction D>
QByteArray transposed(const QByteArray& data, std::size_t itemSize) {
    // Leaving the memory uninitialised is fine because the whole items and the tail together cover
    // every byte.
    QByteArray result(data.size(), Qt::Uninitialized);
    transpose<D>(reinterpret_cast<std::uint8_t*>(result.data()),
                 reinterpret_cast<const std::uint8_t*>(data.constData()), std::size_t(data.size()), itemSize);
    return result;
}

} // namespace

void shuffle(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, std::size_t itemSize) {
    transpose<Direction::Shuffle>(dst, src, size, itemSize);
}

void unshuffle(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, std::size_t itemSize) {
    transpose<Direction::Unshuffle>(dst, src, size, itemSize);
}

QByteArray shuffled(const QByteArray& data, std::size_t itemSize) {
    return transposed<Direction::Shuffle>(data, itemSize);
}

QByteArray unshuffled(const QByteArray& data, std::size_t itemSize) {
    return transposed<Direction::Unshuffle>(data, itemSize);
}

} // namespace nl::elementshuffle
