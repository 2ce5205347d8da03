#pragma once

// Copies of row-organised memory between the CPU side and device storage, spread over the
// parallel loop in row bands when there is enough to copy. Every row starts `stride` bytes after
// the previous one on either side; `rowBytes` bytes of each row are copied.
//
// Plain functions for any thread; the ranges must not overlap.

#include <cstddef>
#include <cstdint>

namespace nl::device {

// `width` is the parallel width (0: the parallel loop's default, 1: the calling thread only).
void copyRows(void* target, std::uint64_t targetStride, const void* source, std::uint64_t sourceStride,
              std::uint64_t rowBytes, std::uint64_t rows, std::size_t width = 0);

// Sets `rowBytes` bytes of every row to `value`.
void fillRows(void* target, std::uint64_t targetStride, int value, std::uint64_t rowBytes, std::uint64_t rows,
              std::size_t width = 0);

// Runs band(first, end) over [0, rows) in bands of about a megabyte or more (`rowBytes` per row),
// in parallel when there is more than one band.
template <typename Fn>
void forEachRowBand(std::uint64_t rows, std::uint64_t rowBytes, std::size_t width, Fn&& band);

namespace rowcopy_detail {
std::size_t bandCount(std::uint64_t rows, std::uint64_t rowBytes, std::size_t width);
void runBands(std::uint64_t rows, std::size_t bands, std::size_t width,
              void (*fn)(void*, std::uint64_t, std::uint64_t), void* context);
} // namespace rowcopy_detail

template <typename Fn>
void forEachRowBand(std::uint64_t rows, std::uint64_t rowBytes, std::size_t width, Fn&& band) {
    const std::size_t bands = rowcopy_detail::bandCount(rows, rowBytes, width);
    if (bands <= 1) {
        if (rows > 0)
            band(std::uint64_t{0}, rows);
        return;
    }
    rowcopy_detail::runBands(
        rows, bands, width,
        [](void* context, std::uint64_t first, std::uint64_t end) {
            (*static_cast<Fn*>(context))(first, end);
        },
        &band);
}

} // namespace nl::device
