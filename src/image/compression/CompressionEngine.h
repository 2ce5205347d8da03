#pragma once

// CompressionEngine: compresses one data element (as a rule a channel's float samples) by cutting
// it into blocks of blockSize bytes plus a remainder and compressing the blocks concurrently, one
// worker per block up to the number of performance cores, shuffling each block first when the
// codec asks for it. compressEach() does the same for several elements at once, sharing all their
// blocks out over one set of workers, so that elements of only a few blocks each (the channels of
// an image) still keep every core busy. With a codec whose streams join (LZFSE) a block is cut
// further into parts of kPartLength, each compressed on its own and the part streams joined into
// the block's one stream. Each block may grow up to its codec's bound, so incompressible data,
// tiny elements and small remainders are stored rather than refused.
//
// Ownership: the file writers make one per element or per file. Threads: compress() is
// synchronous, may be called from any thread and keeps no state between calls; set the codec and
// the block size before calling it.

#include "image/compression/Compressor.h"
#include "image/compression/CompressorBlock.h"
#include "platform/Error.h"
#include "platform/UnfairLock.h"

#include <cstdint>
#include <memory>
#include <vector>

#include <QByteArray>

namespace nl {

class CompressionEngine {
public:
    static constexpr std::uint64_t defaultBlockSize = 33554432; // 32 MiB
    // The parts a block is compressed in on several workers, for codecs whose part streams join
    // into one stream (Compressor::joinableStreamTrailer()).
    static constexpr std::uint64_t kPartLength = std::uint64_t(4) << 20;

    // No codec; the block size is 0, which compress() takes as defaultBlockSize.
    CompressionEngine() = default;
    // The codec with blocks of defaultBlockSize.
    explicit CompressionEngine(std::shared_ptr<Compressor> compressor);

    std::shared_ptr<Compressor> compressor() const;
    void setCompressor(std::shared_ptr<Compressor> compressor);
    std::uint64_t blockSize() const;
    void setBlockSize(std::uint64_t blockSize);

    // The blocks of `data` in buffer order, each with its compressed bytes; an empty list for
    // empty data. Fails when there is no codec or any block fails; no partial list is returned.
    [[nodiscard]] Expected<CompressorBlockList> compress(const QByteArray& data) const;
    // compress() of every element, in the elements' order, with the blocks of all of them shared
    // out over the workers (full blocks first, remainders last). A failed block fails its own
    // element only; without a codec every element fails.
    [[nodiscard]] std::vector<Expected<CompressorBlockList>>
    compressEach(const std::vector<QByteArray>& elements) const;

    // A new buffer of `size` bytes holding `src` shuffled by `itemSize` (at least 2); all zero
    // when `src` is null.
    static QByteArray shuffle(const std::uint8_t* src, std::uint64_t size, std::uint64_t itemSize);

private:
    mutable UnfairLock m_lock;
    std::shared_ptr<Compressor> m_compressor;
    std::uint64_t m_blockSize = 0;
};

} // namespace nl
