#include "image/compression/ByteShuffle.h"

#include "platform/Dispatch.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nl::byteshuffle {

namespace {

// Whole items [first, last) of the n in a buffer: `items` holds them in item order, item `first`
// at items[0]; `planes` is the whole shuffled buffer, byte i of item j at planes[i * n + j].
// Fixed item sizes (S) let the compiler unroll the inner loop; S = 0 takes the size `s`.
template <std::size_t S>
void spreadItems(std::uint8_t* __restrict planes, const std::uint8_t* __restrict items, std::size_t n,
                 std::size_t s, std::size_t first, std::size_t last) {
    const std::size_t width = S != 0 ? S : s;
    std::uint8_t* out = planes + first;
    const std::size_t count = last - first;
    std::size_t k = 0;
#if defined(__SSE2__)
    if constexpr (S == 4) {
        // Sixteen items at a time: three rounds of byte interleaving gather each byte position
        // into eight-byte runs, which the last round joins into one register per plane.
        for (; k + 16 <= count; k += 16) {
            const std::uint8_t* in = items + k * 4;
            const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
            const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
            const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
            const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48));
            const __m128i u0 = _mm_unpacklo_epi8(v0, v1);
            const __m128i u1 = _mm_unpackhi_epi8(v0, v1);
            const __m128i u2 = _mm_unpacklo_epi8(v2, v3);
            const __m128i u3 = _mm_unpackhi_epi8(v2, v3);
            const __m128i w0 = _mm_unpacklo_epi8(u0, u1);
            const __m128i w1 = _mm_unpackhi_epi8(u0, u1);
            const __m128i w2 = _mm_unpacklo_epi8(u2, u3);
            const __m128i w3 = _mm_unpackhi_epi8(u2, u3);
            const __m128i x0 = _mm_unpacklo_epi8(w0, w1);
            const __m128i x1 = _mm_unpackhi_epi8(w0, w1);
            const __m128i x2 = _mm_unpacklo_epi8(w2, w3);
            const __m128i x3 = _mm_unpackhi_epi8(w2, w3);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_unpacklo_epi64(x0, x2));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n + k), _mm_unpackhi_epi64(x0, x2));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * n + k), _mm_unpacklo_epi64(x1, x3));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * n + k), _mm_unpackhi_epi64(x1, x3));
        }
    }
#endif
    for (; k < count; ++k)
        for (std::size_t i = 0; i < width; ++i)
            out[i * n + k] = items[k * width + i];
}

// The reverse of spreadItems: items [first, last) gathered from the planes into item order.
template <std::size_t S>
void gatherItems(std::uint8_t* __restrict items, const std::uint8_t* __restrict planes, std::size_t n,
                 std::size_t s, std::size_t first, std::size_t last) {
    const std::size_t width = S != 0 ? S : s;
    const std::uint8_t* in = planes + first;
    const std::size_t count = last - first;
    std::size_t k = 0;
#if defined(__SSE2__)
    if constexpr (S == 4) {
        // Sixteen items at a time: the four planes' bytes paired, then the pairs paired.
        for (; k + 16 <= count; k += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + n + k));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * n + k));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * n + k));
            const __m128i abLow = _mm_unpacklo_epi8(a, b);
            const __m128i abHigh = _mm_unpackhi_epi8(a, b);
            const __m128i cdLow = _mm_unpacklo_epi8(c, d);
            const __m128i cdHigh = _mm_unpackhi_epi8(c, d);
            std::uint8_t* out = items + k * 4;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(abLow, cdLow));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(abLow, cdLow));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_unpacklo_epi16(abHigh, cdHigh));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), _mm_unpackhi_epi16(abHigh, cdHigh));
        }
    }
#endif
    for (; k < count; ++k)
        for (std::size_t i = 0; i < width; ++i)
            items[k * width + i] = in[i * n + k];
}

void spread(std::uint8_t* planes, const std::uint8_t* items, std::size_t n, std::size_t s, std::size_t first,
            std::size_t last) {
    switch (s) {
    case 2:
        return spreadItems<2>(planes, items, n, s, first, last);
    case 4:
        return spreadItems<4>(planes, items, n, s, first, last);
    case 8:
        return spreadItems<8>(planes, items, n, s, first, last);
    default:
        return spreadItems<0>(planes, items, n, s, first, last);
    }
}

void gather(std::uint8_t* items, const std::uint8_t* planes, std::size_t n, std::size_t s, std::size_t first,
            std::size_t last) {
    switch (s) {
    case 2:
        return gatherItems<2>(items, planes, n, s, first, last);
    case 4:
        return gatherItems<4>(items, planes, n, s, first, last);
    case 8:
        return gatherItems<8>(items, planes, n, s, first, last);
    default:
        return gatherItems<0>(items, planes, n, s, first, last);
    }
}

// Items per band of the concurrent forms: a few hundred KiB each, enough to keep a worker busy
// between claims and few enough per plane stream to stay friendly to the prefetchers.
std::size_t bandItems(std::size_t itemSize) {
    return std::max<std::size_t>(1, (std::size_t(256) << 10) / itemSize);
}

template <typename Move>
void inBands(std::size_t n, std::size_t itemSize, const Move& move) {
    const std::size_t band = bandItems(itemSize);
    const std::size_t bands = (n + band - 1) / band;
    dispatch::concurrentPerform(bands, [&](std::size_t k) {
        const std::size_t first = k * band;
        move(first, std::min(n, first + band));
    });
}

// The whole buffer: the items moved by `move(n, first, last)` in one run or in bands over the
// pool, then the trailing bytes copied as they are.
template <typename Move>
void transposeWhole(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, std::size_t itemSize,
                    bool concurrent, const Move& move) {
    if (size == 0)
        return;
    if (itemSize < 2) {
        std::memcpy(dst, src, size);
        return;
    }
    const std::size_t n = size / itemSize;
    if (concurrent)
        inBands(n, itemSize, [&](std::size_t first, std::size_t last) { move(n, first, last); });
    else
        move(n, 0, n);
    const std::size_t whole = n * itemSize;
    std::memcpy(dst + whole, src + whole, size - whole);
}

void shuffleWhole(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, std::size_t itemSize,
                  bool concurrent) {
    transposeWhole(dst, src, size, itemSize, concurrent,
                   [&](std::size_t n, std::size_t first, std::size_t last) {
                       spread(dst, src + first * itemSize, n, itemSize, first, last);
                   });
}

void unshuffleWhole(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, std::size_t itemSize,
                    bool concurrent) {
    transposeWhole(dst, src, size, itemSize, concurrent,
                   [&](std::size_t n, std::size_t first, std::size_t last) {
                       gather(dst + first * itemSize, src, n, itemSize, first, last);
                   });
}

} // namespace

void shuffle(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, std::size_t itemSize) {
    shuffleWhole(dst, src, size, itemSize, false);
}

void unshuffle(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, std::size_t itemSize) {
    unshuffleWhole(dst, src, size, itemSize, false);
}

void concurrentShuffle(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, std::size_t itemSize) {
    shuffleWhole(dst, src, size, itemSize, true);
}

void concurrentUnshuffle(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, std::size_t itemSize) {
    unshuffleWhole(dst, src, size, itemSize, true);
}

void shuffledRange(std::uint8_t* dst, const std::uint8_t* plain, std::size_t size, std::size_t itemSize,
                   std::size_t first, std::size_t count) {
    if (count == 0)
        return;
    const std::size_t n = itemSize < 2 ? 0 : size / itemSize;
    const std::size_t whole = n * itemSize;
    std::size_t at = first;
    const std::size_t end = first + count;
    // Within the planes a range runs through byte i of consecutive items, plane after plane.
    while (at < end && at < whole) {
        const std::size_t i = at / n;
        const std::size_t j = at % n;
        const std::size_t run = std::min(n - j, end - at);
        const std::uint8_t* in = plain + j * itemSize + i;
        for (std::size_t k = 0; k < run; ++k)
            dst[k] = in[k * itemSize];
        dst += run;
        at += run;
    }
    if (at < end)
        std::memcpy(dst, plain + at, end - at);
}

void unshuffledRange(std::uint8_t* dst, const std::uint8_t* shuffled, std::size_t size, std::size_t itemSize,
                     std::size_t first, std::size_t count) {
    if (count == 0)
        return;
    const std::size_t n = itemSize < 2 ? 0 : size / itemSize;
    const std::size_t whole = n * itemSize;
    std::size_t at = first;
    const std::size_t end = first + count;
    auto oneByte = [&] { *dst++ = shuffled[(at % itemSize) * n + at / itemSize]; };
    // The rest of an item cut at the front, then whole items, then the front of one cut at the end.
    for (; at < end && at < whole && at % itemSize != 0; ++at)
        oneByte();
    const std::size_t firstItem = at / std::max<std::size_t>(itemSize, 1);
    const std::size_t lastItem = std::min(end, whole) / std::max<std::size_t>(itemSize, 1);
    if (at < whole && lastItem > firstItem) {
        gather(dst, shuffled, n, itemSize, firstItem, lastItem);
        dst += (lastItem - firstItem) * itemSize;
        at = lastItem * itemSize;
    }
    for (; at < end && at < whole; ++at)
        oneByte();
    if (at < end)
        std::memcpy(dst, shuffled + at, end - at);
}

} // namespace nl::byteshuffle
