#pragma once

// The byte shuffle of "+sh" codecs. A buffer of `size` bytes holds n = size / s whole items of s
// bytes (s = the item size, at least 2) and r = size mod s trailing bytes. Shuffled, it holds
// byte 0 of every item, then byte 1 of every item, and so on, followed by the trailing bytes
// unchanged: shuffled[i * n + j] = plain[j * s + i]. An item size below 2 shuffles nothing.
//
// The block engines shuffle each block on their own with shuffle() and unshuffle(). XISF shuffles
// a whole data element as one buffer and cuts the shuffled bytes into blocks afterwards; for that
// there are the concurrent forms, which spread the items over the shared worker pool, and the
// range forms, which make one stretch of the result without the rest (a band of rows, a block).
//
// Plain functions; any thread. Source and destination must not overlap.

#include <cstddef>
#include <cstdint>

namespace nl::byteshuffle {

// The whole buffer, on the caller's thread.
void shuffle(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, std::size_t itemSize);
void unshuffle(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, std::size_t itemSize);

// The whole buffer in bands of items over the shared worker pool (dispatch::concurrentPerform,
// its default width); the caller takes part and the call returns when every band is done.
void concurrentShuffle(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, std::size_t itemSize);
void concurrentUnshuffle(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, std::size_t itemSize);

// Bytes [first, first + count) of the shuffled form of the whole `plain` buffer of `size` bytes,
// written to dst[0, count). The range must lie inside the buffer.
void shuffledRange(std::uint8_t* dst, const std::uint8_t* plain, std::size_t size, std::size_t itemSize,
                   std::size_t first, std::size_t count);
// Bytes [first, first + count) of the plain form of the whole `shuffled` buffer of `size` bytes,
// written to dst[0, count). The range must lie inside the buffer.
void unshuffledRange(std::uint8_t* dst, const std::uint8_t* shuffled, std::size_t size, std::size_t itemSize,
                     std::size_t first, std::size_t count);

} // namespace nl::byteshuffle
