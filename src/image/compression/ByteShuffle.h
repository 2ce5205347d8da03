#pragma once

// The byte shuffle of "+sh" codecs. A block of `size` bytes holds n = size / s whole items of s
// bytes (s = the item size, at least 2) and r = size mod s trailing bytes. Shuffled, it holds
// byte 0 of every item, then byte 1 of every item, and so on, followed by the trailing bytes
// unchanged: shuffled[i * n + j] = plain[j * s + i]. Each block is shuffled on its own.
//
// Plain functions; any thread. Source and destination must not overlap.

#include <cstddef>
#include <cstdint>

namespace nl::byteshuffle {

void shuffle(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, std::size_t itemSize);
void unshuffle(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, std::size_t itemSize);

} // namespace nl::byteshuffle
