#pragma once

// One-shot compression of whole byte buffers: zlib and gzip streams, and the buffer codecs named
// by algorithm identifiers. Each operation returns a new buffer, or nothing on failure (with one
// line in the developer log). An empty buffer compresses and decompresses to itself (decompress()
// only when 0 bytes are expected).
//
// Plain functions without state; any thread.

#include <cstdint>
#include <optional>

#include <QByteArray>

namespace nl::hash {

// Algorithm identifiers of compress() and decompress().
enum CompressionAlgorithm : std::int32_t {
    CompressionAlgorithmLZ4Raw = 0x101, // LZ4 block data
    CompressionAlgorithmZLIB = 0x205,   // raw deflate data (RFC 1951) without zlib framing
    CompressionAlgorithmLZFSE = 0x801,
};

// The whole buffer as one zlib stream (RFC 1950) at zlib's default level.
std::optional<QByteArray> zlibDeflate(const QByteArray& data);
// Decodes one zlib stream.
std::optional<QByteArray> zlibInflate(const QByteArray& data);
// The whole buffer as one gzip stream (RFC 1952).
std::optional<QByteArray> gzipDeflate(const QByteArray& data);
// Decodes one zlib or gzip stream, recognising the framing from its header.
std::optional<QByteArray> gzipInflate(const QByteArray& data);

// Compresses with one of the algorithms above; nothing when the result would not be shorter
// than the data or the algorithm is unknown.
std::optional<QByteArray> compress(const QByteArray& data, std::int32_t algorithm);
// Decompresses data that must decode to exactly `size` bytes (empty data decodes only to 0 bytes).
std::optional<QByteArray> decompress(const QByteArray& data, std::int32_t algorithm, std::uint64_t size);

} // namespace nl::hash
