#pragma once

// ReaderCompressorBlock: one stored block of a data element that a KXIF or XISF reader found in
// the file header, with the number of file bytes it takes besides its decoded length.
// KXIFReaderCompressorBlock and XISFReaderCompressorBlock are this class.
//
// Ownership: the reader's metadata records (std::shared_ptr). Threads: as CompressorBlock.

#include "image/compression/CompressorBlock.h"

#include <cstdint>
#include <memory>

namespace nl {

class ReaderCompressorBlock : public CompressorBlock {
public:
    // A block without data yet that takes `compressedLength` file bytes and decodes to
    // `uncompressedLength` bytes.
    static std::shared_ptr<ReaderCompressorBlock> withLengths(std::uint64_t compressedLength,
                                                              std::uint64_t uncompressedLength) {
        auto block = std::make_shared<ReaderCompressorBlock>();
        block->setCompressedLength(compressedLength);
        block->setUncompressedLength(uncompressedLength);
        return block;
    }

    std::uint64_t compressedLength() const { return m_compressedLength; }
    void setCompressedLength(std::uint64_t length) { m_compressedLength = length; }

private:
    std::uint64_t m_compressedLength = 0;
};

using KXIFReaderCompressorBlock = ReaderCompressorBlock;
using XISFReaderCompressorBlock = ReaderCompressorBlock;

} // namespace nl
