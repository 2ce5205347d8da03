#pragma once

// Compressor: the abstract codec of image data blocks. A codec compresses or decompresses one
// block between caller-owned buffers: it is given a destination with its capacity and a source
// with its length, writes the result into the destination, never past the capacity, and returns
// the number of bytes written, 0 meaning failure. The block engines apply the byte shuffle that
// a codec asks for (byteShuffle with an item size of 2 or more, "+sh" in the codec's name).
//
// Ownership: made by newCompressorWithType() and shared by the engines that use it.
// Threads: set the fields before use; compress() and decompress() keep no state, so one codec
// serves any number of threads at once.

#include "image/compression/CompressionType.h"

#include <cstdint>
#include <memory>
#include <vector>

#include <QString>

namespace nl {

// A stretch of a compressed stream: source bytes [srcBegin, srcEnd) that decode to output bytes
// [dstBegin, dstEnd).
struct StreamStretch {
    std::uint64_t srcBegin = 0;
    std::uint64_t srcEnd = 0;
    std::uint64_t dstBegin = 0;
    std::uint64_t dstEnd = 0;
};

class Compressor {
public:
    Compressor() = default;
    virtual ~Compressor() = default;
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // A new codec for a type of 0 to 6 (nothing otherwise). The even types 2, 4 and 6 with an item
    // size of 2 or more shuffle by that item size; every other combination shuffles nothing and
    // has item size 1 (so type 2 with item size 1 behaves and names itself as type 1).
    static std::shared_ptr<Compressor> newCompressorWithType(std::int64_t type, std::uint8_t itemSize);

    // The size of one sample for the byte shuffle; 1 after construction.
    std::uint8_t itemSize() const { return m_itemSize; }
    void setItemSize(std::uint8_t itemSize) { m_itemSize = itemSize; }
    // Whether the block engines shuffle each block; true after construction.
    bool byteShuffle() const { return m_byteShuffle; }
    void setByteShuffle(bool byteShuffle) { m_byteShuffle = byteShuffle; }
    // Kept for callers; no codec consults it.
    std::int32_t compressionLevel() const { return m_compressionLevel; }
    void setCompressionLevel(std::int32_t level) { m_compressionLevel = level; }
    // Kept for callers; the engines carry their own block size.
    std::uint64_t blockSize() const { return m_blockSize; }
    void setBlockSize(std::uint64_t blockSize) { m_blockSize = blockSize; }

    // True when the shuffle is in force: byteShuffle with an item size of at least 2.
    bool shufflesBlocks() const { return m_byteShuffle && m_itemSize >= 2; }

    // The name written into file headers ("lzfse", "zlib+sh", "" and so on).
    virtual QString algorithmName() const = 0;
    // The type code of algorithmName().
    std::int64_t compressionType() const { return compressionTypeFromString(algorithmName()); }
    // The "compression" attribute of an element of `totalSize` uncompressed bytes.
    QString compressionAttribute(std::uint64_t totalSize) const;

    // The room that compress() may need for `srcSize` bytes: with a destination this large it
    // succeeds for any data, incompressible data included.
    virtual std::uint64_t compressBound(std::uint64_t srcSize) const = 0;
    virtual std::uint64_t compress(std::uint8_t* dst, std::uint64_t dstSize, const std::uint8_t* src,
                                   std::uint64_t srcSize) const = 0;
    // Fails (returns 0) when the decoded data would not fit into `dstSize` bytes.
    virtual std::uint64_t decompress(std::uint8_t* dst, std::uint64_t dstSize, const std::uint8_t* src,
                                     std::uint64_t srcSize) const = 0;
    // For codecs whose stream is a sequence of blocks closed by a fixed closing block (LZFSE), the
    // closing block's length: the streams of consecutive parts of a buffer, each but the last
    // without its closing block, then form one stream of the whole buffer, so that the block
    // engine may compress one block on several workers. 0 for codecs without that property.
    virtual std::uint64_t joinableStreamTrailer() const { return 0; }
    // For such codecs: the stretches of the stream `src` that may decode on their own, cut
    // where the output reaches a multiple of `length` (where the parts of a block compressed in
    // parts of that length begin); one stretch {0, srcSize, 0, 0} when there is no such cut.
    virtual std::vector<StreamStretch> streamStretches(const std::uint8_t* src, std::uint64_t srcSize,
                                                       std::uint64_t length) const;
    // Decodes one stretch into exactly `dstSize` bytes without reaching before `dst`; the number of
    // bytes decoded, 0 on failure (also when the stretch does not decode on its own).
    virtual std::uint64_t decompressStretch(std::uint8_t* dst, std::uint64_t dstSize, const std::uint8_t* src,
                                            std::uint64_t srcSize) const;

private:
    std::uint8_t m_itemSize = 1;
    bool m_byteShuffle = true;
    std::int32_t m_compressionLevel = 0;
    std::uint64_t m_blockSize = 0;
};

} // namespace nl
