/*
 * Forwards to the lzfse functions, passing buffers as spans and folding error statuses into 0;
 * streamStretches locates the parts of a joined stream for decompressStretch to decode separately.
 */
#include "image/compression/LZFSECompressor.h"

#include "image/compression/lzfse/LZFSE.h"

namespace nl {

QString LZFSECompressor::algorithmName() const {
    return shufflesBlocks() ? QStringLiteral("lzfse+sh") : QStringLiteral("lzfse");
}

std::uint64_t LZFSECompressor::compressBound(std::uint64_t srcSize) const {
    return lzfse::encodeBound(srcSize);
}

std::uint64_t LZFSECompressor::compress(std::uint8_t* dst, std::uint64_t dstSize, const std::uint8_t* src,
                                        std::uint64_t srcSize) const {
    auto result = lzfse::encode({dst, dstSize}, {src, srcSize});
    return result ? *result : 0;
}

std::uint64_t LZFSECompressor::decompress(std::uint8_t* dst, std::uint64_t dstSize, const std::uint8_t* src,
                                          std::uint64_t srcSize) const {
    auto result = lzfse::decode({dst, dstSize}, {src, srcSize});
    return result ? *result : 0;
}

// With length 100 and blocks decoding to 60, 40 and 50 bytes, the cut falls at output 100, giving
// [0, 100) and [100, 150). Without a cut, one stretch spans the source with output [0, 0).
std::vector<StreamStretch> LZFSECompressor::streamStretches(const std::uint8_t* src, std::uint64_t srcSize,
                                                            std::uint64_t length) const {
    std::vector<StreamStretch> result;
    for (const lzfse::Stretch& stretch : lzfse::stretches({src, srcSize}, length))
        result.push_back({stretch.srcBegin, stretch.srcEnd, stretch.dstBegin, stretch.dstEnd});
    return result;
}

std::uint64_t LZFSECompressor::decompressStretch(std::uint8_t* dst, std::uint64_t dstSize,
                                                 const std::uint8_t* src, std::uint64_t srcSize) const {
    // Fails unless exactly dstSize bytes come out, or when a match reaches before dst; such a
    // stretch needs the whole stream decoded.
    auto result = lzfse::decodeStretch({dst, dstSize}, {src, srcSize});
    return result ? *result : 0;
}

} // namespace nl
