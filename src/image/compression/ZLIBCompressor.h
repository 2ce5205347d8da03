#pragma once

// ZLIBCompressor: the "zlib" and "zlib+sh" codec over zlib. It writes zlib-framed streams
// (RFC 1950) at zlib's default level and reads zlib or gzip framing, recognised from the stream
// header, inflating straight into the destination. Threads: see Compressor.

#include "image/compression/Compressor.h"

namespace nl {

class ZLIBCompressor final : public Compressor {
public:
    QString algorithmName() const override;
    std::uint64_t compressBound(std::uint64_t srcSize) const override;
    std::uint64_t compress(std::uint8_t* dst, std::uint64_t dstSize, const std::uint8_t* src,
                           std::uint64_t srcSize) const override;
    // Succeeds only for a stream that ends properly within the source.
    std::uint64_t decompress(std::uint8_t* dst, std::uint64_t dstSize, const std::uint8_t* src,
                             std::uint64_t srcSize) const override;
};

} // namespace nl
