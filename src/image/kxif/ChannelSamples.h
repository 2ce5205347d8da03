#pragma once

// Packing a channel's samples for the block-based file writers: `width` × `height` 32-bit floats
// row after row, from the first row and column of the buffer's storage. Where the buffer does not
// cover the requested size the destination keeps what it held.
//
// Plain function; the caller's thread. Takes the buffer's lock while it copies.

#include <cstdint>

namespace nl {

class PixelBuffer;

void copyChannelSamples(const PixelBuffer& buffer, float* destination, std::uint64_t width,
                        std::uint64_t height);

} // namespace nl
