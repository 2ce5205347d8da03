#include "image/compression/ZLIBCompressor.h"

#include <algorithm>
#include <limits>
#include <zlib.h>

namespace nl {

namespace {

// zlib counts in 32 bits; longer buffers go in pieces.
constexpr std::uint64_t maxPiece = std::numeric_limits<uInt>::max();

// Hands the next piece of a buffer to a zlib count when the previous one is used up.
void topUp(uInt& available, std::uint64_t& left) {
    if (available == 0 && left > 0) {
        const std::uint64_t piece = std::min(left, maxPiece);
        available = static_cast<uInt>(piece);
        left -= piece;
    }
}

} // namespace

QString ZLIBCompressor::algorithmName() const {
    return shufflesBlocks() ? QStringLiteral("zlib+sh") : QStringLiteral("zlib");
}

std::uint64_t ZLIBCompressor::compressBound(std::uint64_t srcSize) const {
    // zlib's bound for a zlib-framed stream at the default window and memory level.
    return srcSize + (srcSize >> 12) + (srcSize >> 14) + (srcSize >> 25) + 13;
}

std::uint64_t ZLIBCompressor::compress(std::uint8_t* dst, std::uint64_t dstSize, const std::uint8_t* src,
                                       std::uint64_t srcSize) const {
    z_stream stream{};
    if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK)
        return 0;
    stream.next_in = const_cast<Bytef*>(src);
    stream.next_out = dst;
    std::uint64_t inLeft = srcSize;
    std::uint64_t outLeft = dstSize;
    int result = Z_OK;
    for (;;) {
        topUp(stream.avail_in, inLeft);
        topUp(stream.avail_out, outLeft);
        result = deflate(&stream, inLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
        if (result == Z_STREAM_END || result != Z_OK)
            break;
        if (stream.avail_out == 0 && outLeft == 0) {
            result = Z_BUF_ERROR; // the stream does not fit
            break;
        }
    }
    const std::uint64_t written = stream.total_out;
    deflateEnd(&stream);
    return result == Z_STREAM_END ? written : 0;
}

std::uint64_t ZLIBCompressor::decompress(std::uint8_t* dst, std::uint64_t dstSize, const std::uint8_t* src,
                                         std::uint64_t srcSize) const {
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 32) != Z_OK) // zlib or gzip header, detected
        return 0;
    stream.next_in = const_cast<Bytef*>(src);
    stream.next_out = dst;
    std::uint64_t inLeft = srcSize;
    std::uint64_t outLeft = dstSize;
    int result = Z_OK;
    do {
        topUp(stream.avail_in, inLeft);
        topUp(stream.avail_out, outLeft);
        // Every Z_OK made progress; Z_BUF_ERROR means the input ended early or the output is full.
        result = inflate(&stream, Z_NO_FLUSH);
    } while (result == Z_OK);
    const std::uint64_t written = stream.total_out;
    inflateEnd(&stream);
    return result == Z_STREAM_END ? written : 0;
}

} // namespace nl
