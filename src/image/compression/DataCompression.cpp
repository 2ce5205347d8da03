/*
 * Compresses and decompresses whole in-memory buffers in one call, with empty input handed back
 * unchanged in most cases. The zlib and gzip functions work on streams with a header and let the
 * output grow, since the decoded length is unknown. compress() and decompress() take an algorithm
 * code and work with fixed sizes instead: the packed result must fit into the input's size, and
 * the decoded one must match the length that the caller gives. Failures are logged and come back
 * as nullopt.
 */
#include "image/compression/DataCompression.h"

#include "image/compression/internal/ZlibPieces.h"
#include "image/compression/lzfse/LZFSE.h"
#include "platform/DeveloperLog.h"

#include <algorithm>
#include <limits>
#include <lz4.h>
#include <new>
#include <zlib.h>

namespace nl::hash {

namespace {

// Feeds all of `data` to `step` (deflate or inflate, given the input not yet handed to zlib)
// until it stops returning Z_OK, doubling `output` whenever it is full. Returns zlib's last
// result; the first stream.total_out bytes of `output` hold what came out.
template <typename Step>
int runGrowing(z_stream& stream, const QByteArray& data, QByteArray& output, Step step) {
    // zlib's input pointer is not const by default, hence the cast; the input is only read.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    std::uint64_t inLeft = static_cast<std::uint64_t>(data.size());
    int result = Z_OK;
    while (result == Z_OK) {
        // total_out doubles as the write position, so no separate offset has to be kept in step.
        const std::uint64_t produced = stream.total_out;
        if (produced == static_cast<std::uint64_t>(output.size()))
            output.resize(output.size() * 2);
        // Set afresh in each round, because the resize above may have moved the buffer.
        stream.next_out = reinterpret_cast<Bytef*>(output.data()) + produced;
        std::uint64_t outLeft = static_cast<std::uint64_t>(output.size()) - produced;
        // The output room is recounted from the buffer's size, so the old count is cleared first.
        // avail_in is not cleared: it still counts input that zlib holds but has not read.
        stream.avail_out = 0;
        zlibpieces::topUp(stream.avail_out, outLeft);
        zlibpieces::topUp(stream.avail_in, inLeft);
        // Truncated input ends the loop too: with no input left and no progress possible, inflate
        // returns Z_BUF_ERROR, which the callers treat as failure because it is not Z_STREAM_END.
        result = step(inLeft);
    }
    return result;
}

// Deflates the whole buffer with the given window bits (15 zlib, 31 gzip, -15 raw) into a
// buffer that grows as needed.
std::optional<QByteArray> deflateBuffer(const QByteArray& data, int windowBits) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        devlog::error(QStringLiteral("Failed to set up deflate"));
        return std::nullopt;
    }
    QByteArray output;
    // deflateBound() covers the worst case for these settings, so the doubling in runGrowing() is
    // rarely needed.
    output.resize(static_cast<qsizetype>(std::min<std::uint64_t>(
        deflateBound(&stream, static_cast<uLong>(data.size())), std::numeric_limits<qsizetype>::max())));
    const int result = runGrowing(stream, data, output, [&](std::uint64_t inLeft) {
        // Z_FINISH may be passed only once the last input has been handed over, as deflate accepts
        // no further input after it.
        return deflate(&stream, inLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
    });
    const std::uint64_t produced = stream.total_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        devlog::error(QStringLiteral("Failed to deflate %1 bytes").arg(data.size()));
        return std::nullopt;
    }
    output.resize(static_cast<qsizetype>(produced));
    return output;
}

// Inflates one stream of unknown decoded length, doubling the output as needed.
std::optional<QByteArray> inflateBuffer(const QByteArray& data, int windowBits) {
    z_stream stream{};
    if (inflateInit2(&stream, windowBits) != Z_OK) {
        devlog::error(QStringLiteral("Failed to set up inflate"));
        return std::nullopt;
    }
    QByteArray output;
    try {
        // The floor of 64 gives tiny inputs a useful start: 10 bytes would otherwise get 15. An
        // input of 1000 bytes starts at 1500 and goes on to 3000, 6000 and so on.
        output.resize(std::max<qsizetype>(data.size() + data.size() / 2, 64));
        const int result =
            runGrowing(stream, data, output, [&](std::uint64_t) { return inflate(&stream, Z_NO_FLUSH); });
        const std::uint64_t produced = stream.total_out;
        inflateEnd(&stream);
        if (result != Z_STREAM_END) {
            devlog::error(QStringLiteral("Failed to inflate %1 bytes").arg(data.size()));
            return std::nullopt;
        }
        output.resize(static_cast<qsizetype>(produced));
        return output;
    } catch (const std::bad_alloc&) {
        // A resize inside runGrowing() can throw before inflateEnd() has run, so zlib's state is
        // released here.
        inflateEnd(&stream);
        devlog::error(QStringLiteral("Failed to allocate the inflated data of %1 bytes").arg(data.size()));
        return std::nullopt;
    }
}

// Inflates raw deflate data into exactly `size` bytes (plus one spare byte that must stay unused).
bool inflateRawInto(const QByteArray& data, std::uint8_t* dst, std::uint64_t capacity,
                    std::uint64_t& produced) {
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK)
        return false;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.next_out = dst;
    const int result =
        zlibpieces::inflateIntoFixed(stream, static_cast<std::uint64_t>(data.size()), capacity);
    // Set on failure as well, but it means something only when the function returns true.
    produced = stream.total_out;
    inflateEnd(&stream);
    // The stream's end marker must have been reached; enough output bytes alone do not count as
    // success.
    return result == Z_STREAM_END;
}

} // namespace

std::optional<QByteArray> zlibDeflate(const QByteArray& data) {
    if (data.isEmpty())
        return data;
    return deflateBuffer(data, 15);
}

std::optional<QByteArray> zlibInflate(const QByteArray& data) {
    if (data.isEmpty())
        return data;
    return inflateBuffer(data, 15);
}

std::optional<QByteArray> gzipDeflate(const QByteArray& data) {
    if (data.isEmpty())
        return data;
    // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
    return deflateBuffer(data, 15 + 16);
}

std::optional<QByteArray> gzipInflate(const QByteArray& data) {
    if (data.isEmpty())
        return data;
    // Adding 32 makes inflate detect the header, so this accepts zlib streams as well as gzip
    // ones.
    return inflateBuffer(data, 15 + 32);
}

std::optional<QByteArray> compress(const QByteArray& data, std::int32_t algorithm) {
    if (data.isEmpty())
        return data;
    const auto* src = reinterpret_cast<const std::uint8_t*>(data.constData());
    const std::uint64_t size = static_cast<std::uint64_t>(data.size());
    // The output is as large as the input, which makes data that does not shrink enough a failure
    // rather than a larger result. Callers must be ready to keep such data uncompressed.
    QByteArray output(data.size(), Qt::Uninitialized);
    auto* dst = reinterpret_cast<std::uint8_t*>(output.data());
    std::uint64_t written = 0;
    switch (algorithm) {
    case CompressionAlgorithmLZFSE:
        if (auto result = lzfse::encode({dst, size}, {src, size}))
            written = *result;
        break;
    case CompressionAlgorithmZLIB: {
        // Window bits of -15 give raw deflate without header or checksum, so zlibInflate() cannot
        // read this result; decompress() can. The result must be strictly smaller: 100 bytes that
        // deflate to 100 count as failed.
        if (auto raw = deflateBuffer(data, -15); raw && raw->size() < data.size()) {
            std::copy(raw->cbegin(), raw->cend(), output.begin());
            written = static_cast<std::uint64_t>(raw->size());
        }
        break;
    }
    case CompressionAlgorithmLZ4Raw:
        // LZ4 takes its lengths as int, so the size is checked before the casts below.
        if (size <= static_cast<std::uint64_t>(LZ4_MAX_INPUT_SIZE)) {
            const int n = LZ4_compress_default(data.constData(), output.data(), static_cast<int>(size),
                                               static_cast<int>(size));
            written = n > 0 ? static_cast<std::uint64_t>(n) : 0;
        }
        break;
    default:
        devlog::error(QStringLiteral("Failed to compress with unknown algorithm %1").arg(algorithm));
        return std::nullopt;
    }
    // 0 stands for every way of failing above: an encoder error, a result that does not fit, or an
    // input too large for LZ4.
    if (written == 0) {
        devlog::error(
            QStringLiteral("Failed to compress %1 bytes with algorithm %2").arg(data.size()).arg(algorithm));
        return std::nullopt;
    }
    output.resize(static_cast<qsizetype>(written));
    return output;
}

std::optional<QByteArray> decompress(const QByteArray& data, std::int32_t algorithm, std::uint64_t size) {
    if (data.isEmpty()) {
        // Nothing decodes to nothing; it is not `size` bytes of anything else.
        if (size == 0)
            return data;
        devlog::error(QStringLiteral("Failed to decompress empty data into %1 bytes").arg(size));
        return std::nullopt;
    }
    // The largest qsizetype is refused as well, because size + 1 below would overflow it.
    if (size >= static_cast<std::uint64_t>(std::numeric_limits<qsizetype>::max())) {
        devlog::error(QStringLiteral("Failed to decompress into %1 bytes").arg(size));
        return std::nullopt;
    }
    const auto* src = reinterpret_cast<const std::uint8_t*>(data.constData());
    const std::uint64_t srcSize = static_cast<std::uint64_t>(data.size());
    QByteArray output;
    try {
        // One spare byte shows a stream that decodes to more than `size` bytes.
        output = QByteArray(static_cast<qsizetype>(size + 1), Qt::Uninitialized);
    } catch (const std::bad_alloc&) {
        devlog::error(QStringLiteral("Failed to allocate %1 bytes to decompress into").arg(size));
        return std::nullopt;
    }
    auto* dst = reinterpret_cast<std::uint8_t*>(output.data());
    std::uint64_t produced = 0;
    bool decoded = false;
    switch (algorithm) {
    case CompressionAlgorithmLZFSE:
        if (auto result = lzfse::decode({dst, size + 1}, {src, srcSize})) {
            produced = *result;
            decoded = true;
        }
        break;
    case CompressionAlgorithmZLIB:
        decoded = inflateRawInto(data, dst, size + 1, produced);
        break;
    case CompressionAlgorithmLZ4Raw:
        if (srcSize <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
            // The cap keeps the capacity within int. A size of 2147483648 or more can then never
            // be reached, so it ends in the length check below.
            const int capacity =
                static_cast<int>(std::min<std::uint64_t>(size + 1, std::numeric_limits<int>::max()));
            const int n =
                LZ4_decompress_safe(data.constData(), output.data(), static_cast<int>(srcSize), capacity);
            // A negative result is LZ4's error; 0 is a valid length and passes when size is 0.
            decoded = n >= 0;
            produced = n >= 0 ? static_cast<std::uint64_t>(n) : 0;
        }
        break;
    default:
        devlog::error(QStringLiteral("Failed to decompress with unknown algorithm %1").arg(algorithm));
        return std::nullopt;
    }
    // With size 100 the capacity is 101, so a stream that yields 101 bytes is caught here instead
    // of passing as a full 100. One that yields 99 fails too.
    if (!decoded || produced != size) {
        devlog::error(QStringLiteral("Failed to decompress %1 bytes into %2 bytes with algorithm %3")
                          .arg(data.size())
                          .arg(size)
                          .arg(algorithm));
        return std::nullopt;
    }
    // Drops the spare byte, which was never initialized.
    output.resize(static_cast<qsizetype>(size));
    return output;
}

} // namespace nl::hash
