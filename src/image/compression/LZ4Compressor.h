#pragma once

// LZ4Compressor: the "lz4" and "lz4+sh" codec over LZ4's block format (acceleration 1); it also
// reads the blocks of the names "lz4hc" and "lz4hc+sh", which are plain LZ4 blocks. Blocks are
// limited to LZ4's 32-bit sizes. Threads: see Compressor.

#include "image/compression/Compressor.h"

namespace nl {

class LZ4Compressor final : public Compressor {
public:
    QString algorithmName() const override;
    std::uint64_t compressBound(std::uint64_t srcSize) const override;
    std::uint64_t compress(std::uint8_t* dst, std::uint64_t dstSize, const std::uint8_t* src,
                           std::uint64_t srcSize) const override;
    std::uint64_t decompress(std::uint8_t* dst, std::uint64_t dstSize, const std::uint8_t* src,
                             std::uint64_t srcSize) const override;
};

} // namespace nl
