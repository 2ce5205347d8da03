/*
 * Runs zlib over 64-bit buffer lengths by feeding its 32-bit counters in pieces. Each call owns
 * its stream from init to end. A byte count is returned only after Z_STREAM_END; other outcomes
 * give 0, though dst may already be partly written.
 */
#include "image/compression/ZLIBCompressor.h"

#include "image/compression/internal/ZlibPieces.h"

namespace nl {

QString ZLIBCompressor::algorithmName() const {
    return shufflesBlocks() ? QStringLiteral("zlib+sh") : QStringLiteral("zlib");
}

std::uint64_t ZLIBCompressor::compressBound(std::uint64_t srcSize) const {
    // zlib's bound for a zlib-framed stream at the default window and memory level.
    return srcSize + (srcSize >> 12) + (srcSize >> 14) + (srcSize >> 25) + 13;
}

std::uint64_t ZLIBCompressor::compress(std::uint8_t* dst, std::uint64_t dstSize, const std::uint8_t* src,
                                       std::uint64_t srcSize) const {
    // Zeroed allocator fields select zlib's defaults, and zero counts make the first topUp hand
    // over a piece.
    z_stream stream{};
    if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK)
        return 0;
    stream.next_in = const_cast<Bytef*>(src);
    stream.next_out = dst;
    std::uint64_t inLeft = srcSize;
    std::uint64_t outLeft = dstSize;
    int result = Z_OK;
    for (;;) {
        zlibpieces::topUp(stream.avail_in, inLeft);
        zlibpieces::topUp(stream.avail_out, outLeft);
        // Z_FINISH applies once the last piece is handed over, even while avail_in still holds
        // bytes; an empty source finishes from the first call.
        result = deflate(&stream, inLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
        if (result == Z_STREAM_END || result != Z_OK)
            break;
        // Tested after Z_STREAM_END, so a stream that fills dst exactly still succeeds.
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
    // 15 is zlib's largest window, so streams written with smaller ones decode too.
    if (inflateInit2(&stream, 15 + 32) != Z_OK) // zlib or gzip header, detected
        return 0;
    stream.next_in = const_cast<Bytef*>(src);
    stream.next_out = dst;
    const int result = zlibpieces::inflateIntoFixed(stream, srcSize, dstSize);
    const std::uint64_t written = stream.total_out;
    inflateEnd(&stream);
    return result == Z_STREAM_END ? written : 0;
}

} // namespace nl
