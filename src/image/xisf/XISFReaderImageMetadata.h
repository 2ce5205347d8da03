#pragma once

// XISFReaderImageMetadata: what the header of a monolithic XISF 1.0 file says about one of its
// images — geometry, sample format, colour space, bounds, pedestal, how its pixel data is stored
// (position, compression, sub-blocks, byte order, pixel storage model) — and, in the inherited
// fields, its properties under their XISF identifiers and its FITS keywords. The class also
// holds the two-way table between XISF property identifiers and standard property names.
//
// Ownership: the reader engine keeps one per Image element (std::shared_ptr); callers may keep
// them after the engine is closed. Threads: one thread at a time; the name table may be read
// from any thread.

#include "image/engine/NLIImageMetadata.h"
#include "image/kxif/ReaderCompressorBlock.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>

namespace nl {

class XISFReaderImageMetadata : public NLIImageMetadata {
public:
    // How the samples of the data block are laid out.
    enum class PixelStorage { Planar, Normal };

    // The "bounds" attribute; stored only, never applied to samples.
    float black = 0;
    float white = 0;
    // The "uuid" attribute; none when absent.
    std::optional<QString> uuid;
    // The channel count of "geometry"; 0 when absent.
    std::uint64_t nChannels = 0;
    // The "offset" attribute.
    double pedestal = 0;
    // 1 gray, 2 RGB; 0 when the attribute is absent.
    std::int64_t colorSpace = 0;
    // The Variant type code of the stored samples (6 to 11); 0 when the attribute is absent.
    std::int64_t sampleFormat = 0;
    // From "compression": the codec as named and as a type (0 also for names not known here), the
    // decoded length of all sub-blocks together and the shuffle's item size.
    QString codecName;
    std::int64_t compressionType = 0;
    std::uint64_t uncompressedLength = 0;
    std::uint64_t itemSize = 1;
    // From "location" (attachments): the stored length and the absolute file position.
    std::uint64_t compressedLength = 0;
    std::uint64_t position = 0;
    // Data held in the header itself ("inline" and "embedded" locations), still compressed.
    std::optional<QByteArray> headerData;
    // "byteOrder" "big": multi-byte samples are big-endian.
    bool bigEndian = false;
    // "pixelStorage": "Planar" (the default) or "Normal" (samples of a pixel together).
    PixelStorage pixelStorage = PixelStorage::Planar;
    // The sub-blocks in file order; empty when the image has no data.
    std::vector<std::shared_ptr<XISFReaderCompressorBlock>> blocks;
    // The sub-block list did not follow its grammar; such data cannot be read.
    bool malformedBlockList = false;

    // The XISF identifier of a standard property path ("rightAscension" → "Observation:Center:RA",
    // "binning.width" → "Instrument:Camera:XBinning") and back; nothing outside the table of 23
    // pairs. Case matters.
    static std::optional<QString> toXISFPropertyName(const QString& standardName);
    static std::optional<QString> fromXISFPropertyName(const QString& xisfName);
};

} // namespace nl
