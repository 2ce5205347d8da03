#pragma once

// DecompressionEngine: decodes the blocks of one data element concurrently into one output buffer,
// one worker per block up to the number of performance cores; decompressEach() does the same for
// several elements at once, sharing all their blocks out over one set of workers. A block is decoded straight
// into its place, or, when the codec shuffles, into the worker's scratch buffer and unshuffled from there
// into its place; a block stored as it is is copied (or unshuffled) into its place. The expected lengths
// come with the blocks.
//
// Ownership: the file readers make one per element. Threads: decompress() is synchronous, may
// be called from any thread and keeps no state between calls.

#include "image/compression/Compressor.h"
#include "image/compression/CompressorBlock.h"
#include "platform/Error.h"
#include "platform/UnfairLock.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <QByteArray>

namespace nl {

class DecompressionEngine {
public:
    DecompressionEngine() = default;
    explicit DecompressionEngine(std::shared_ptr<Compressor> compressor);

    std::shared_ptr<Compressor> compressor() const;
    void setCompressor(std::shared_ptr<Compressor> compressor);

    // All blocks decoded one after the other; empty for an empty list. Fails when there is no
    // codec, when the lengths add up to more than a buffer can hold, or when any block does not
    // decode to exactly its uncompressedLength; no partial result is returned.
    [[nodiscard]] Expected<QByteArray> decompress(const CompressorBlockList& blocks) const;

    // One element to decode: its codec and its blocks. A block flagged in `stored` holds its bytes
    // as they are (unshuffled, when the codec shuffles, like a decoded block) and must hold exactly
    // its uncompressedLength of them; blocks beyond the flags are decoded.
    struct Element {
        std::shared_ptr<Compressor> codec;
        CompressorBlockList blocks;
        std::vector<bool> stored = {};
        // Drop each block's compressed bytes as soon as a worker has taken the block (and all
        // of them when the element cannot be decoded at all), so that they do not outlive it.
        bool releasesCompressedData = false;
        // Whether a block flagged in `stored` is first decoded like the others and taken as
        // stored only when that fails: for formats that mark stored blocks by nothing but equal
        // stored and decoded lengths, which a compressed block can have as well.
        bool decodesStoredFirst = false;
    };
    // decompress() of every element with its own codec, in the elements' order, with the blocks of
    // all of them shared out over the workers. A failed element (no codec, lengths too large, a
    // block that does not decode) fails alone.
    [[nodiscard]] static std::vector<Expected<QByteArray>>
    decompressEach(const std::vector<Element>& elements);
    // decompressEach() into buffers the caller made: element e is decoded straight into
    // targets[e], which must be exactly as long as its blocks decode to; an element whose target
    // is missing or of another length fails alone, and a failed element leaves its target
    // partly written. Nothing is allocated besides each worker's scratch buffer.
    [[nodiscard]] static std::vector<Expected<void>>
    decompressEachInto(const std::vector<Element>& elements,
                       const std::vector<std::span<std::byte>>& targets);

    // A new buffer of `size` bytes holding `src` unshuffled by `itemSize` (at least 2); all zero
    // when `src` is null.
    static QByteArray unshuffle(const std::uint8_t* src, std::uint64_t size, std::uint64_t itemSize);
    // Unshuffles `size` bytes where they are, through one temporary copy; nothing for a null
    // pointer or size 0.
    static void inPlaceUnshuffle(std::uint8_t* data, std::uint64_t size, std::uint64_t itemSize);

private:
    mutable UnfairLock m_lock;
    std::shared_ptr<Compressor> m_compressor;
};

} // namespace nl
