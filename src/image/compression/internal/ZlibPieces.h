#pragma once

// Driving a zlib stream over buffers longer than zlib's 32-bit counts: such buffers are handed
// to zlib in pieces. Plain functions for any thread; each stream belongs to its caller.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <zlib.h>

namespace nl::zlibpieces {

// zlib counts in 32 bits; longer buffers go in pieces.
inline constexpr std::uint64_t maxPiece = std::numeric_limits<uInt>::max();

// Hands the next piece of a buffer to a zlib count when the previous one is used up.
inline void topUp(uInt& available, std::uint64_t& left) {
    if (available == 0 && left > 0) {
        const std::uint64_t piece = std::min(left, maxPiece);
        available = static_cast<uInt>(piece);
        left -= piece;
    }
}

// Inflates into the fixed output the stream points at until zlib stops making progress.
// `inLeft` and `outLeft` are the bytes of input and output not yet handed to zlib. Returns
// zlib's last result: Z_STREAM_END for a complete stream.
inline int inflateIntoFixed(z_stream& stream, std::uint64_t inLeft, std::uint64_t outLeft) {
    int result = Z_OK;
    do {
        topUp(stream.avail_in, inLeft);
        topUp(stream.avail_out, outLeft);
        // Every Z_OK made progress; Z_BUF_ERROR means the input ended early or the output is full.
        result = inflate(&stream, Z_NO_FLUSH);
    } while (result == Z_OK);
    return result;
}

} // namespace nl::zlibpieces
