#pragma once

// LZFSECompressor: the "lzfse" and "lzfse+sh" codec over our own LZFSE implementation
// (image/compression/lzfse). Threads: see Compressor.

#include "image/compression/Compressor.h"

namespace nl {

class LZFSECompressor final : public Compressor {
public:
    QString algorithmName() const override;
    std::uint64_t compressBound(std::uint64_t srcSize) const override;
    std::uint64_t compress(std::uint8_t* dst, std::uint64_t dstSize, const std::uint8_t* src,
                           std::uint64_t srcSize) const override;
    std::uint64_t decompress(std::uint8_t* dst, std::uint64_t dstSize, const std::uint8_t* src,
                             std::uint64_t srcSize) const override;
    // The closing "bvx$" block: every block of an LZFSE stream stands on its own (a match may
    // reach back into any earlier block, so parts encoded apart simply never do).
    std::uint64_t joinableStreamTrailer() const override { return 4; }
    std::vector<StreamStretch> streamStretches(const std::uint8_t* src, std::uint64_t srcSize,
                                               std::uint64_t length) const override;
    std::uint64_t decompressStretch(std::uint8_t* dst, std::uint64_t dstSize, const std::uint8_t* src,
                                    std::uint64_t srcSize) const override;
};

} // namespace nl
