#pragma once

// NoCompressor: the codec of uncompressed data elements (type 0, name ""). Compressing and
// decompressing are both a copy, so that stored elements take the same decoding path as
// compressed ones. Threads: see Compressor.

#include "image/compression/Compressor.h"

namespace nl {

class NoCompressor final : public Compressor {
public:
    // Copies the source when the capacity holds it (no copy when both pointers are the same);
    // returns the source length, or 0 when the capacity is too small.
    static std::uint64_t copyIfNeeded(std::uint8_t* dst, std::uint64_t dstSize, const std::uint8_t* src,
                                      std::uint64_t srcSize);

    QString algorithmName() const override { return QString(QLatin1String("")); }
    std::uint64_t compressBound(std::uint64_t srcSize) const override { return srcSize; }
    std::uint64_t compress(std::uint8_t* dst, std::uint64_t dstSize, const std::uint8_t* src,
                           std::uint64_t srcSize) const override {
        return copyIfNeeded(dst, dstSize, src, srcSize);
    }
    std::uint64_t decompress(std::uint8_t* dst, std::uint64_t dstSize, const std::uint8_t* src,
                             std::uint64_t srcSize) const override {
        return copyIfNeeded(dst, dstSize, src, srcSize);
    }
};

} // namespace nl
