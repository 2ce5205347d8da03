/*
 * Adapts LZ4's int-sized one-shot block calls to a 64-bit interface in which 0 means failure:
 * oversized sources are refused, oversized capacities clamped.
 */
#include "image/compression/LZ4Compressor.h"

#include <limits>
#include <lz4.h>

namespace nl {

namespace {

constexpr std::uint64_t maxLZ4Size = static_cast<std::uint64_t>(std::numeric_limits<int>::max());

// Meant for destination capacities: a plain cast of 3,000,000,000 would turn negative, while
// clamping to 2,147,483,647 merely understates the room.
int clampToInt(std::uint64_t size) {
    return static_cast<int>(size > maxLZ4Size ? maxLZ4Size : size);
}

} // namespace

QString LZ4Compressor::algorithmName() const {
    return shufflesBlocks() ? QStringLiteral("lz4+sh") : QStringLiteral("lz4");
}

std::uint64_t LZ4Compressor::compressBound(std::uint64_t srcSize) const {
    // LZ4's own bound, in 64 bits so that it stays meaningful past LZ4's input limit.
    return srcSize + srcSize / 255 + 16;
}

std::uint64_t LZ4Compressor::compress(std::uint8_t* dst, std::uint64_t dstSize, const std::uint8_t* src,
                                      std::uint64_t srcSize) const {
    // Checked before the cast to int below; clamping the source instead would silently drop its
    // tail.
    if (srcSize > static_cast<std::uint64_t>(LZ4_MAX_INPUT_SIZE))
        return 0;
    const int written = LZ4_compress_default(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dst),
                                             static_cast<int>(srcSize), clampToInt(dstSize));
    return written > 0 ? static_cast<std::uint64_t>(written) : 0;
}

std::uint64_t LZ4Compressor::decompress(std::uint8_t* dst, std::uint64_t dstSize, const std::uint8_t* src,
                                        std::uint64_t srcSize) const {
    if (srcSize > maxLZ4Size)
        return 0;
    const int written = LZ4_decompress_safe(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dst),
                                            static_cast<int>(srcSize), clampToInt(dstSize));
    // LZ4 reports malformed input or a full destination as a negative number; a block that decodes
    // to nothing also yields 0.
    return written > 0 ? static_cast<std::uint64_t>(written) : 0;
}

} // namespace nl
