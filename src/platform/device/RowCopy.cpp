/*
 * Splits row copies and fills into bands of consecutive rows. copyRows() and fillRows() hand a
 * closure to forEachRowBand(), which asks bandCount() how far to split and calls the closure
 * directly for one band or through runBands() for more. Bands cover disjoint rows, so the closures
 * write without a lock.
 */
#include "platform/device/RowCopy.h"

#include "platform/Dispatch.h"

#include <algorithm>
#include <cstring>

namespace nl::device {

namespace rowcopy_detail {

// Below about a megabyte per band the parallel loop costs more than it gains.
constexpr std::uint64_t kMinimumBandBytes = std::uint64_t(1) << 20;

std::size_t bandCount(std::uint64_t rows, std::uint64_t rowBytes, std::size_t width) {
    const std::size_t workers = width > 0 ? width : dispatch::defaultWidth();
    if (workers <= 1 || rows <= 1)
        return 1;
    const std::uint64_t bytes = rows * rowBytes;
    // Rounds down, so bands average at least a megabyte. 1000 rows of 16384 bytes give 15; with 4
    // workers the cap of 8 wins.
    const std::uint64_t bySize = std::max<std::uint64_t>(1, bytes / kMinimumBandBytes);
    // Two bands per worker even out workers that start late.
    return static_cast<std::size_t>(std::min<std::uint64_t>({bySize, rows, workers * 2}));
}

// Divides by `bands`, which must not be 0. `context` is shared by all bands, so `fn` must tolerate
// concurrent calls on it.
void runBands(std::uint64_t rows, std::size_t bands, std::size_t width,
              void (*fn)(void*, std::uint64_t, std::uint64_t), void* context) {
    const std::uint64_t per = (rows + bands - 1) / bands;
    dispatch::concurrentPerform(
        bands,
        [&](std::size_t k) {
            // Rounding `per` up can leave the last bands empty: 10 rows in 8 bands give 2 rows
            // each, and bands 5 to 7 start at row 10 or later and are skipped.
            const std::uint64_t first = k * per;
            if (first < rows)
                fn(context, first, std::min(rows, first + per));
        },
        width);
}

} // namespace rowcopy_detail

void copyRows(void* target, std::uint64_t targetStride, const void* source, std::uint64_t sourceStride,
              std::uint64_t rowBytes, std::uint64_t rows, std::size_t width) {
    auto* t = static_cast<std::byte*>(target);
    const auto* s = static_cast<const std::byte*>(source);
    // Both sides must be free of padding, or one memcpy across rows would misplace them or
    // overwrite the target's padding.
    if (targetStride == rowBytes && sourceStride == rowBytes) {
        // One contiguous range: copy it in equal slices.
        forEachRowBand(rows, rowBytes, width, [&](std::uint64_t first, std::uint64_t end) {
            std::memcpy(t + first * rowBytes, s + first * rowBytes, (end - first) * rowBytes);
        });
        return;
    }
    forEachRowBand(rows, rowBytes, width, [&](std::uint64_t first, std::uint64_t end) {
        for (std::uint64_t y = first; y < end; ++y)
            std::memcpy(t + y * targetStride, s + y * sourceStride, rowBytes);
    });
}

// memset converts `value` to unsigned char, so just its low byte is written.
void fillRows(void* target, std::uint64_t targetStride, int value, std::uint64_t rowBytes, std::uint64_t rows,
              std::size_t width) {
    auto* t = static_cast<std::byte*>(target);
    if (targetStride == rowBytes) {
        forEachRowBand(rows, rowBytes, width, [&](std::uint64_t first, std::uint64_t end) {
            std::memset(t + first * rowBytes, value, (end - first) * rowBytes);
        });
        return;
    }
    // Filling row by row leaves the bytes between `rowBytes` and the stride untouched.
    forEachRowBand(rows, rowBytes, width, [&](std::uint64_t first, std::uint64_t end) {
        for (std::uint64_t y = first; y < end; ++y)
            std::memset(t + y * targetStride, value, rowBytes);
    });
}

} // namespace nl::device
