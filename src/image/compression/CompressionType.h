#pragma once

// The compression types of image data blocks and the codec names that KXIF and XISF headers
// carry, and the "compression" attribute ("name:bytes" or "name:bytes:itemSize") that names a
// compressed data element's codec and sizes.
//
// Plain functions without state; any thread.

#include <cstdint>
#include <optional>

#include <QString>

namespace nl {

// The type codes; they are stored in image metadata and never change.
enum CompressionType : std::int64_t {
    CompressionTypeNone = 0,
    CompressionTypeLZFSE = 1,
    CompressionTypeLZFSEShuffled = 2,
    CompressionTypeZLIB = 3,
    CompressionTypeZLIBShuffled = 4,
    CompressionTypeLZ4 = 5,
    CompressionTypeLZ4Shuffled = 6,
};

// The name written for a type: "" for 0, "lzfse", "lzfse+sh", "zlib", "zlib+sh", "lz4", "lz4+sh";
// nothing for a code outside 0 to 6.
std::optional<QString> stringFromCompressionType(std::int64_t type);

// The type of a name, compared exactly: the names above, and also "LZFSE" (1), "lz4hc" (5) and
// "lz4hc+sh" (6). An empty or unknown name gives 0.
std::int64_t compressionTypeFromString(const QString& name);

// What the "compression" attribute of a data element says.
struct CompressionAttribute {
    std::int64_t type = CompressionTypeNone;
    std::uint64_t uncompressedSize = 0; // all blocks of the element together
    std::uint64_t itemSize = 1;         // 1 when the attribute has no third field

    // "name:size" when the item size is below 2, otherwise "name:size:itemSize".
    QString toString() const;
    // Reads "name:size" or "name:size:itemSize" (decimal numbers); nothing when the text has
    // fewer than two or more than three fields or a field that is not a number.
    static std::optional<CompressionAttribute> fromString(const QString& text);
};

} // namespace nl
