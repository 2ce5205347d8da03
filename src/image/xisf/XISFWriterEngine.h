#pragma once

// XISFWriterEngine: writes an image as a monolithic XISF 1.0 file that other astronomy programs
// read: the signature, a UTF-8 XML header (one Image element with its properties under their
// XISF identifiers and its FITS keywords, then the file's Metadata) and the pixel data as one
// compressed attachment after the header: 32-bit float samples, planar, little-endian, cut into
// sub-blocks ("subblocks") of 32 MiB when larger. With a "+sh" codec the whole block is shuffled
// before it is cut, as XISF readers expect. Every sub-block of a compressed element is
// compressed, also one that grows, since XISF readers decompress every sub-block; when no
// sub-block shrinks, the data goes without a codec at all. Only the codecs XISF knows are
// written: none, "zlib" and "lz4" (with or without "+sh"); others (LZFSE) are refused.
//
// Only images of exactly one layer whose frame covers the whole canvas, with the channel count of
// its type (one gray or three RGB), can be written. Nothing touches the disk before close(),
// which writes into a temporary file beside the target and renames it over the target only when
// everything was written; when any writeImage() failed, close() writes nothing at all.
//
// The codec is "zlib+sh" with 4-byte items unless the caller sets another.
//
// Ownership and threads as every writer (NLIWriterEngine.h): one thread from openURL() to
// close(); compression runs on several threads inside writeImage(). The engine writes one file.

#include "image/compression/Compressor.h"
#include "image/engine/NLIWriterEngine.h"
#include "image/kxif/HeaderXml.h"
#include "image/kxif/OutputBlock.h"

#include <memory>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QUrl>

namespace nl {

class Variant;
class VariantProperty;

class XISFWriterEngine : public NLIWriterEngine {
public:
    // The XISF namespace of the root element.
    static const QString namespaceURI;
    // The web address named in the header comment.
    static const QString makerWebAddress;

    XISFWriterEngine();
    ~XISFWriterEngine() override;

    // Remembers the target and starts the header; the file is not touched. Fails (Cocoa 512) for
    // a URL that is not a local file.
    [[nodiscard]] Expected<void> openURL(const QUrl& url) override;
    // Appends one Image element and its data. Fails (Cocoa 3328 for an image the format cannot
    // hold, Cocoa 512 otherwise) when the codec is not one XISF knows (LZFSE), the image has other
    // than one layer, a layer smaller than or offset in the canvas, a channel count that differs
    // from its layer type, or data that cannot be compressed; close() will then write nothing.
    [[nodiscard]] Expected<void> writeImage(const std::shared_ptr<MOImage>& image,
                                            const std::shared_ptr<NLIImageMetadata>& metadata) override;
    // Writes the file (see above). Fails with the Cocoa error 512 when an image write failed, when
    // the engine was never opened or already closed, and when the file cannot be written; the
    // target is then as it was.
    [[nodiscard]] Expected<void> close() override;

    // Whether pixel data is written; when false the Image element has no data.
    bool writeBlocks() const { return m_writeBlocks; }
    void setWriteBlocks(bool writeBlocks) { m_writeBlocks = writeBlocks; }
    const std::shared_ptr<Compressor>& compressor() const { return m_compressor; }
    void setCompressor(std::shared_ptr<Compressor> compressor) { m_compressor = std::move(compressor); }

    const QUrl& url() const { return m_url; }
    const headerxml::XmlDocument& xml() const { return m_xml; }
    const std::vector<std::shared_ptr<XISFOutputBlock>>& outputBlocks() const { return m_outputBlocks; }

    // The XISF type name of a Variant type code ("Float64" for 11); nothing for codes without one.
    static std::optional<QString> stringFromVariantType(std::int64_t type);
    // A time point as XISF writes it: UTC, whole seconds, with the "Z" designator
    // ("2021-03-04T05:06:07Z").
    static QString stringFromDateValue(const QDateTime& date);
    // A <Property> element for a value: scalars and time points in its "value" attribute, strings
    // as character data, vectors and matrices as inline Base64; null for a value whose type XISF
    // cannot name.
    static std::shared_ptr<headerxml::XmlElement> xmlPropertyElement(const QString& name,
                                                                     const Variant& variant);
    static std::shared_ptr<headerxml::XmlElement> xmlPropertyElement(const VariantProperty& property);

private:
    void startXMLDocument();
    void endXMLDocument();
    void writeImageElementAttributes(headerxml::XmlElement& element, const MOImage& image) const;
    static void writeImageElements(headerxml::XmlElement& element, const NLIImageMetadata& metadata);
    bool newBlockForElement(const std::shared_ptr<headerxml::XmlElement>& element, QByteArray data);
    // Whether compression made at least one sub-block of `block` smaller.
    static bool anySubBlockShrank(const XISFOutputBlock& block);
    Expected<void> refuse(const QString& logLine, Error error);

    bool m_writeBlocks = true;
    bool m_failed = false;
    bool m_closed = false;
    std::shared_ptr<Compressor> m_compressor;
    headerxml::XmlDocument m_xml;
    std::vector<std::shared_ptr<XISFOutputBlock>> m_outputBlocks;
    QUrl m_url;
};

} // namespace nl
