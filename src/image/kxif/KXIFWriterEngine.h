#pragma once

// KXIFWriterEngine: writes layered images in the program's own KXIF format. writeImage() turns
// an MOImage into an <image> element of the XML header held in memory (its properties, FITS
// cards, adjustments, layers and channels) and compresses each channel's samples into an output
// block, several channels at a time with their blocks shared out over the workers; close()
// completes the header with the file description, works out the attachment offsets and writes
// signature, header and attachments in one pass.
//
// A KXIF write never harms the file already at the target: nothing touches the disk before
// close(), which writes into a temporary file beside the target and renames it over the target
// only when everything was written; when any writeImage() failed, close() writes nothing at all.
//
// The codec is "lzfse+sh" with 4-byte items unless the caller sets another; the writer reads no
// option keys (the caller maps "hasBlocks" onto setWriteBlocks()).
//
// Ownership and threads as every writer (NLIWriterEngine.h): one thread from openURL() to
// close(); compression runs on several threads inside writeImage(). The engine writes one file.

#include "image/compression/Compressor.h"
#include "image/engine/NLIWriterEngine.h"
#include "image/kxif/HeaderXml.h"
#include "image/kxif/OutputBlock.h"

#include <memory>
#include <vector>

#include <QUrl>
#include <QVariantMap>

namespace nl {

class MOChannel;
class MOLayer;
class Variant;
class VariantProperty;

class KXIFWriterEngine : public NLIWriterEngine {
public:
    // The namespace of the root element, naming the format's publisher.
    static const QString namespaceURI;

    KXIFWriterEngine();
    ~KXIFWriterEngine() override;

    // Remembers the target and starts the header; the file is not touched. Fails (Cocoa 512) for
    // a URL that is not a local file.
    [[nodiscard]] Expected<void> openURL(const QUrl& url) override;
    // Appends one image. Fails when there is no image or a channel cannot be compressed (no
    // codec); the remaining channels of the image then get their elements but no data, and
    // close() will write nothing.
    [[nodiscard]] Expected<void> writeImage(const std::shared_ptr<MOImage>& image,
                                            const std::shared_ptr<NLIImageMetadata>& metadata) override;
    // Writes the file (see above). Fails with the Cocoa error 512 when an image write failed, when
    // the engine was never opened or already closed, and when the file cannot be written; the
    // target is then as it was.
    [[nodiscard]] Expected<void> close() override;

    // Whether channel data is written; when false the file ends after the header.
    bool writeBlocks() const { return m_writeBlocks; }
    void setWriteBlocks(bool writeBlocks) { m_writeBlocks = writeBlocks; }
    // The codec of every channel.
    const std::shared_ptr<Compressor>& compressor() const { return m_compressor; }
    void setCompressor(std::shared_ptr<Compressor> compressor) { m_compressor = std::move(compressor); }

    const QUrl& url() const { return m_url; }
    const headerxml::XmlDocument& xml() const { return m_xml; }
    // One block per written channel, in writing order (the order of the attachments).
    const std::vector<std::shared_ptr<KXIFOutputBlock>>& outputBlocks() const { return m_outputBlocks; }

    // The elements the header is made of.
    static std::shared_ptr<headerxml::XmlElement> adjustmentsElement(const QVariantMap& adjustments);
    static std::shared_ptr<headerxml::XmlElement> xmlPropertyElement(const QString& name,
                                                                     const Variant* variant);
    static std::shared_ptr<headerxml::XmlElement> xmlPropertyElement(const VariantProperty& property);
    std::shared_ptr<headerxml::XmlElement> layerElement(const MOLayer& layer,
                                                        const QVariantMap& adjustments) const;
    static std::shared_ptr<headerxml::XmlElement> channelElement(const MOChannel& channel);

    // The samples of one channel, frame width × frame height 32-bit floats row after row (parts of
    // the frame that the buffer does not cover hold the no-data pattern); empty without a buffer.
    static QByteArray channelData(const MOChannel& channel, const MOLayer& layer);

private:
    void startXMLDocument();
    void endXMLDocument();
    void writeImageElementAttributes(headerxml::XmlElement& element, const MOImage& image) const;
    static void writeImageElements(headerxml::XmlElement& element, const NLIImageMetadata& metadata);
    // Registers a channel's block (attributes of its element, place in the attachments); false,
    // and nothing registered, when the block has no compressed data.
    bool addOutputBlock(const std::shared_ptr<headerxml::XmlElement>& element,
                        std::shared_ptr<KXIFOutputBlock> block);

    bool m_writeBlocks = true;
    bool m_failed = false;
    bool m_closed = false;
    std::shared_ptr<Compressor> m_compressor;
    headerxml::XmlDocument m_xml;
    std::vector<std::shared_ptr<KXIFOutputBlock>> m_outputBlocks;
    QUrl m_url;
};

} // namespace nl
