#pragma once

// Reading the small value grammars of KXIF and XISF header attributes ("640:480:3",
// "zlib+sh:240000:4", "attachment:4096:98765", "1000,33554432:500,16", "{{0, 0}, {640, 480}}")
// and the overflow-checked arithmetic with which the readers check sizes taken from a file
// before anything is allocated.
//
// Plain functions without state; any thread.

#include "foundation/math/Geometry.h"
#include "foundation/text/NumberScanner.h"

#include <cstdint>
#include <optional>
#include <vector>

#include <QString>
#include <QStringView>

namespace nl::headervalues {

// The largest width or height of an image the readers accept.
inline constexpr std::uint64_t maximumImageDimension = 16384;

// The most bytes that one image of a KXIF or XISF file may decode to, across all its layers and
// channels, for readers that accept `dimension` pixels a side: as many as one RGB layer of 32-bit
// samples at the largest canvas holds, 3 × dimension² × 4 bytes (3 GiB at 16384 pixels). That is
// the largest single-layer image a reader makes anyway, so a file cannot make a reader allocate
// more by declaring many layers of highly compressed data (a few megabytes of compressed zeros
// can declare gigabytes); layered images share the same amount. XISF data counts at its stored
// sample size, so an image of 64-bit samples may have half as many. Writers refuse images beyond
// it (at the usual 16384 pixels), so that they never write a file the readers would refuse.
inline constexpr std::uint64_t maximumDecodedBytes(std::uint64_t dimension = maximumImageDimension) {
    return dimension >= (std::uint64_t(1) << 29) ? ~std::uint64_t(0) : 3 * dimension * dimension * 4;
}

// a + b and a × b, or nothing when the result does not fit into 64 bits.
inline std::optional<std::uint64_t> checkedAdd(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    if (__builtin_add_overflow(a, b, &r))
        return std::nullopt;
    return r;
}
inline std::optional<std::uint64_t> checkedMul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r))
        return std::nullopt;
    return r;
}

// Skips white space, then one or more `separator` characters. False (position unchanged) when
// the next non-blank character is not the separator.
bool scanSeparator(NumberScanner& scanner, QChar separator);

// Unsigned decimal numbers separated by runs of ":" ("640:480:3"), white space allowed before
// each number and separator; reading stops at the first field that is not a number. Returns the
// numbers read, and in `complete` whether the whole text was consumed.
std::vector<std::uint64_t> unsignedFields(QStringView text, bool* complete = nullptr);

// "name:size" or "name:size:itemSize": the codec name (the text before the first ":"), the
// uncompressed byte count and the optional item size (1 when absent).
struct CompressionValue {
    QString codecName;
    std::uint64_t uncompressedLength = 0;
    std::uint64_t itemSize = 1;
};
// Nothing unless the ":" and the size read; the name may be empty (no compression).
std::optional<CompressionValue> parseCompressionValue(const QString& text);

// "kind:position:length": nothing unless a non-empty kind, the position and the length read.
struct LocationValue {
    QString kind;
    std::uint64_t position = 0;
    std::uint64_t length = 0;
};
std::optional<LocationValue> parseLocationValue(const QString& text);

// "c,u:c,u:…" (stored and decoded byte length of each block, in order). Reading stops at the
// first token that is not a number; `wellFormed` then says false. An empty text gives no pairs
// and is well formed.
struct BlockLengths {
    std::uint64_t compressedLength = 0;
    std::uint64_t uncompressedLength = 0;
};
std::vector<BlockLengths> parseBlockList(const QString& text, bool* wellFormed = nullptr);
// The same list written back: "c,u:c,u".
QString blockListString(const std::vector<BlockLengths>& blocks);

// The shortest decimal text of a float that reads back, as a float or as a double rounded to a
// float, to the same value ("1e-10", "65535", "-0.25"); "nan", "inf" and "-inf" for those.
QString floatText(float value);
// "low:high" of the two floats, each in its shortest text, for the "bounds" attribute. A range
// that would be empty (high not above low) is widened to low:low + 1, or to the next float above
// low where adding 1 makes no difference, as readers take the bounds for a range of samples.
QString boundsText(float low, float high);

// Two reals separated by ":" ("0.000000:65535.000000"); nothing unless both read.
std::optional<std::pair<double, double>> parseRealPair(const QString& text);

// The rectangle text "{{x, y}, {width, height}}": the first four numbers in it, in that order;
// nothing when fewer than four are found.
std::optional<Rect> parseRect(const QString& text);

} // namespace nl::headervalues
