#pragma once

// Our own LZFSE codec: one-shot encoding and decoding of whole buffers.
//
// A stream is a sequence of blocks, each opened by a four-byte magic: "bvx-" (stored bytes),
// "bvxn" (LZVN), "bvx1" (LZ77 + finite state entropy with a plain header), "bvx2" (the same with a
// packed header) and the closing "bvx$". The decoder reads all of them; the encoder writes "bvx2"
// blocks, "bvx-" blocks where compression gains nothing, and the closing block.
//
// Plain C++ without Qt, so that the fuzzing build compiles it on its own. Every read and write is
// checked against the buffers handed in: corrupt or truncated input yields an error, never an
// access outside them. Stateless; every function may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace nl::lzfse {

enum class Status {
    outputTooSmall, // the destination cannot hold the result
    truncated,      // the stream ends inside a block or without the closing block
    malformed,      // a block header or payload that no encoder writes
};

// The largest stream that encode() writes for `size` input bytes. A destination of this size
// never fails for lack of room.
std::size_t encodeBound(std::size_t size);

// Encodes all of `src` as one stream into `dst`; returns the stream's length.
[[nodiscard]] std::expected<std::size_t, Status> encode(std::span<std::uint8_t> dst,
                                                        std::span<const std::uint8_t> src);

// What decode() accepts of the triples of a compressed block. Every triple (L, M, D) carries a
// distance, also one without a match; code 0 repeats the block's previous distance, and a block
// starts with none. The distance in force must lie between 1 and the bytes written before the
// triple's match.
enum class Conformance {
    // Exactly that, as every other LZFSE decoder checks it.
    strict,
    // Also a literal-only triple with code 0 before the block's first distance: the program's own
    // encoder wrote these until it gave such triples the distance 1. The triple copies nothing
    // from its distance, so its bytes are sound. A match without a distance is still refused.
    acceptOwnEarlierStreams,
};

// Decodes the stream at the start of `src` (bytes after its closing block are ignored) into
// `dst`; returns the number of bytes decoded. A stream that decodes to more than dst.size()
// bytes fails with outputTooSmall.
[[nodiscard]] std::expected<std::size_t, Status>
decode(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
       Conformance conformance = Conformance::acceptOwnEarlierStreams);

// A stretch of a stream: source bytes [srcBegin, srcEnd) that decode to output bytes
// [dstBegin, dstEnd) of the stream's output.
struct Stretch {
    std::size_t srcBegin = 0;
    std::size_t srcEnd = 0;
    std::size_t dstBegin = 0;
    std::size_t dstEnd = 0;
};

// The stream at the start of `src` cut before every block whose first output byte lies at a
// multiple of `stretchLength`: where a stream begins that an encoder made of consecutive parts of
// that length, each encoded on its own and joined (each part's stream but the last without its
// closing block). Whether a stretch really decodes on its own shows only in decodeStretch().
// One stretch {0, src.size(), 0, 0} (whole stream, output unknown) when there is no such cut or
// a block header does not parse; the closing block belongs to no stretch.
std::vector<Stretch> stretches(std::span<const std::uint8_t> src, std::size_t stretchLength);

// Decodes a stretch of whole blocks (no closing block) into exactly dst.size() bytes, no match
// reaching before the start of `dst`; fails otherwise (also when a match of the stretch reaches
// into an earlier stretch, which then has to be decoded with the whole stream).
[[nodiscard]] std::expected<std::size_t, Status>
decodeStretch(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
              Conformance conformance = Conformance::acceptOwnEarlierStreams);

// Fixed English text for a status ("malformed stream" and the like).
const char* statusText(Status status);

} // namespace nl::lzfse
