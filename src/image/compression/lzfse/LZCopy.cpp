#include "image/compression/lzfse/LZCopy.h"

namespace nl::lzfse::detail {

void copyMatchSlow(std::uint8_t* out, std::size_t distance, std::size_t count, const std::uint8_t* limit) {
    const std::uint8_t* from = out - distance;
    const std::size_t room = static_cast<std::size_t>(limit - out);
    if (distance >= 8 && room >= count + 8) {
        for (std::size_t i = 0; i < count; i += 8)
            copy8(out + i, from + i);
        return;
    }
    if (distance == 1) {
        std::memset(out, from[0], count);
        return;
    }
    if (distance < 8 && room >= count + 8) {
        // Widen the pattern to at least 8 bytes byte by byte, then copy 8 at a time from the
        // first period that is a multiple of the pattern.
        std::size_t i = 0;
        for (; i < 8; ++i)
            out[i] = from[i];
        const std::size_t period = distance * (8 / distance + (8 % distance != 0));
        for (; i < count; i += 8)
            copy8(out + i, out + i - period);
        return;
    }
    for (std::size_t i = 0; i < count; ++i)
        out[i] = from[i];
}

} // namespace nl::lzfse::detail
