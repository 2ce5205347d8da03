/*
 * Builds the codec object for a type code and supplies the base class behaviour that codecs share.
 * The factory picks the class first and then settles the shuffle, on which the attribute text
 * later depends.
 */
#include "image/compression/Compressor.h"

#include "image/compression/LZ4Compressor.h"
#include "image/compression/LZFSECompressor.h"
#include "image/compression/NoCompressor.h"
#include "image/compression/ZLIBCompressor.h"

namespace nl {

std::shared_ptr<Compressor> Compressor::newCompressorWithType(std::int64_t type, std::uint8_t itemSize) {
    std::shared_ptr<Compressor> codec;
    switch (type) {
    case CompressionTypeNone:
        codec = std::make_shared<NoCompressor>();
        break;
    case CompressionTypeLZFSE:
    case CompressionTypeLZFSEShuffled:
        codec = std::make_shared<LZFSECompressor>();
        break;
    case CompressionTypeZLIB:
    case CompressionTypeZLIBShuffled:
        codec = std::make_shared<ZLIBCompressor>();
        break;
    case CompressionTypeLZ4:
    case CompressionTypeLZ4Shuffled:
        codec = std::make_shared<LZ4Compressor>();
        break;
    default:
        return nullptr;
    }
    const bool shuffled = type == CompressionTypeLZFSEShuffled || type == CompressionTypeZLIBShuffled ||
                          type == CompressionTypeLZ4Shuffled;
    // Both settings are written in either case because the base class starts with byteShuffle on,
    // so a plain codec has to have it switched off.
    if (shuffled && itemSize >= 2) {
        codec->setByteShuffle(true);
        codec->setItemSize(itemSize);
    } else {
        codec->setByteShuffle(false);
        codec->setItemSize(1);
    }
    return codec;
}

QString Compressor::compressionAttribute(std::uint64_t totalSize) const {
    CompressionAttribute attribute;
    attribute.type = compressionType();
    attribute.uncompressedSize = totalSize;
    // The item size can be set while the shuffle is off, so it counts here only when blocks really
    // are shuffled; otherwise 1 keeps the third field out of the text.
    attribute.itemSize = shufflesBlocks() ? itemSize() : 1;
    return attribute.toString();
}

std::vector<StreamStretch> Compressor::streamStretches(const std::uint8_t*, std::uint64_t srcSize,
                                                       std::uint64_t) const {
    // The whole source as one stretch; the output range stays 0 to 0 because the decoded length is
    // not known here.
    return {{0, srcSize, 0, 0}};
}

std::uint64_t Compressor::decompressStretch(std::uint8_t*, std::uint64_t, const std::uint8_t*,
                                            std::uint64_t) const {
    // 0 means failure, so a codec without its own override decodes no stretch separately.
    return 0;
}

} // namespace nl
