/*
 * Bounded copy that refuses a short destination before writing anything.
 */
#include "image/compression/NoCompressor.h"

#include <cstring>

namespace nl {

std::uint64_t NoCompressor::copyIfNeeded(std::uint8_t* dst, std::uint64_t dstSize, const std::uint8_t* src,
                                         std::uint64_t srcSize) {
    if (dstSize < srcSize)
        return 0;
    // memmove, because the two ranges may overlap without being equal.
    if (dst != src && srcSize > 0)
        std::memmove(dst, src, srcSize);
    return srcSize;
}

} // namespace nl
