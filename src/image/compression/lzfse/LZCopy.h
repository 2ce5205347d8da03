#pragma once

// Internal to the LZFSE codec: the byte copies of the LZ77 decoders. Both write only inside
// [out, limit) and read only what the caller vouches for.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nl::lzfse::detail {

inline void copy16(std::uint8_t* to, const std::uint8_t* from) {
    std::uint8_t chunk[16];
    std::memcpy(chunk, from, 16);
    std::memcpy(to, chunk, 16);
}

inline void copy8(std::uint8_t* to, const std::uint8_t* from) {
    std::uint64_t chunk;
    std::memcpy(&chunk, from, 8);
    std::memcpy(to, &chunk, 8);
}

// Copies `count` literal bytes. `from` must be readable for max(count, 32) bytes when
// `fromHasSlack` is set; `out + count` must not pass `limit`.
inline void copyLiterals(std::uint8_t* out, const std::uint8_t* from, std::size_t count,
                         const std::uint8_t* limit, bool fromHasSlack) {
    if (fromHasSlack && count <= 32 && static_cast<std::size_t>(limit - out) >= 32) {
        copy16(out, from);
        copy16(out + 16, from + 16);
        return;
    }
    if (count > 0)
        std::memcpy(out, from, count);
}

// Copies a short or overlapping match; see copyMatch.
void copyMatchSlow(std::uint8_t* out, std::size_t distance, std::size_t count, const std::uint8_t* limit);

// Copies a match of `count` bytes from `distance` bytes back (1 <= distance <= bytes written
// before `out`); overlapping matches repeat their pattern. `out + count` must not pass `limit`.
inline void copyMatch(std::uint8_t* out, std::size_t distance, std::size_t count, const std::uint8_t* limit) {
    if (distance >= 16 && static_cast<std::size_t>(limit - out) >= count + 32) {
        // Most matches are short: two fixed copies, then the rest.
        const std::uint8_t* from = out - distance;
        copy16(out, from);
        copy16(out + 16, from + 16);
        for (std::size_t i = 32; i < count; i += 16)
            copy16(out + i, from + i);
        return;
    }
    copyMatchSlow(out, distance, count, limit);
}

} // namespace nl::lzfse::detail
