#pragma once

// XISFReaderEngine: reads monolithic XISF 1.0 files ("com.pixinsight.xisf"), as other astronomy
// programs write them. openURL() checks the signature and parses the XML header into one
// XISFReaderImageMetadata per Image element (geometry, sample format, storage, properties under
// their XISF identifiers, FITS keywords) and the file-level Metadata properties; readImageAtIndex()
// decodes one image's data block into an MOImage of one layer.
//
// Images of 1 or 3 channels with UInt8, UInt16, UInt32, UInt64, Float32 or Float64 samples are
// read, planar or "Normal" (interleaved), little- or big-endian, compressed ("zlib", "lz4",
// "lz4hc", optionally "+sh" over the whole block, with or without sub-blocks, named "subblocks" or
// "blocks") or not, attached after the header or held inline or embedded in it. A sub-block (or
// a block without sub-blocks) whose compressed size equals its uncompressed size may hold its
// bytes as they are, as some XISF writers store data that would not shrink: it is decoded first
// and taken as stored bytes when it does not decode; with "+sh" those are shuffled bytes of the
// whole block like the rest. A codec this program does not have (such as "zstd") is refused as
// not supported. Integer samples
// keep their values (65535 stays 65535.0). Anything else is refused with the Cocoa error 259,
// never read wrongly.
//
// Nothing in the file is trusted: the header length, the geometry (16384-pixel limit, 1 or 3
// channels), the block lengths and their positions are checked against the file, against each
// other and against channels × width × height × sample size, with overflow-checked arithmetic,
// before anything is allocated; the data of one image may decode to no more bytes than
// headervalues::maximumDecodedBytes (3 GiB at the 16384-pixel limit; it follows a lowered limit),
// counted at the stored sample size, so that 64-bit samples count twice. The header is parsed
// without entities.
//
// Ownership and threads as every reader (NLIReaderEngine.h): one thread at a time; the file stays
// open from openURL() to close().

#include "image/engine/NLIReaderEngine.h"
#include "image/kxif/HeaderValues.h"
#include "image/kxif/HeaderXml.h"
#include "image/xisf/XISFReaderImageMetadata.h"

#include <cstdint>
#include <memory>
#include <optional>

#include <QFile>
#include <QUrl>

namespace nl {

class VariantProperty;

class XISFReaderEngine : public NLIReaderEngine {
public:
    XISFReaderEngine();
    ~XISFReaderEngine() override;

    // Opens the file and parses its header. Fails with the Cocoa error 259 when the file cannot be
    // opened or read, the signature is invalid, the header length exceeds the file, the header is
    // not well-formed XML, its root is not <xisf version="1.0">, or an Image element has other
    // than 1 or 3 channels, more than two dimensions, no sample format or an unsupported one, or
    // an unsupported byte order or pixel storage model; the error's description says which.
    [[nodiscard]] Expected<void> openURL(const QUrl& url) override;
    [[nodiscard]] Expected<void> close() override;
    // Image `index`, with its pedestal, the file's name as "name", the frame type found in the
    // file's path ("Light" when none) and its FITS keywords applied. Fails with the Cocoa error
    // 259 for an index out of range, sizes that do not fit the file or the limits, data that
    // cannot be read or does not decompress.
    [[nodiscard]] Expected<std::shared_ptr<MOImage>> readImageAtIndex(std::uint64_t index) override;

    // The record of image `index` in its own type; null when out of range.
    std::shared_ptr<XISFReaderImageMetadata> xisfImageMetadataAtIndex(std::uint64_t index) const;
    const QUrl& url() const { return m_url; }
    const headerxml::XmlDocument& xml() const { return m_xml; }

    // The largest width and height accepted; 16384 unless lowered (fuzzing keeps memory small).
    std::uint64_t maximumImageDimension() const { return m_maximumDimension; }
    void setMaximumImageDimension(std::uint64_t dimension) { m_maximumDimension = dimension; }

    // The Variant type code of an XISF type name ("Float64" → 11); 0 for other names.
    static std::int64_t variantTypeFromString(const QString& name);
    // A <Property id type value> element as a property (vectors and matrices from inline Base64
    // data); null when its value cannot be made.
    static std::shared_ptr<VariantProperty> parsePropertyElement(const headerxml::XmlElement& element);

private:
    bool parseHeader();
    bool parseImageElement(const headerxml::XmlElement& element);
    // Writes the log line, keeps the reason for the open's error and returns false.
    bool refuseHeader(const QString& logLine, const QString& reason);

    QUrl m_url;
    std::unique_ptr<QFile> m_file;
    std::uint64_t m_fileSize = 0;
    std::uint64_t m_dataStart = 0;
    std::uint64_t m_maximumDimension = headervalues::maximumImageDimension;
    headerxml::XmlDocument m_xml;
    QString m_headerRefusal;
};

} // namespace nl
