#pragma once

// KXIFReaderEngine: reads the program's own layered image files ("com.quillfern.nightloom.image",
// extension "kxif"; also the legacy stack caches "kxih"). openURL() checks the 16-byte signature
// and parses the whole XML header into one KXIFReaderImageMetadata per image; readImageAtIndex()
// then loads the compressed channel attachments of one image, decompresses them and builds an
// MOImage of its layers and channels. Image properties stay in the metadata records under the
// names the file uses (KXIFReaderImageMetadata translates them); the reader honours no options.
//
// Nothing in the file is trusted: every size (header length, canvas and layer frames, block and
// attachment lengths and offsets) is checked against the file's length, the 16384-pixel limit
// and 4 × width × height, with overflow-checked arithmetic, before anything is allocated, and the
// channels of all layers of an image together may decode to no more than one RGB layer at the
// pixel limit holds (headervalues::maximumDecodedBytes, 3 GiB); a file that fails a check is
// refused with the Cocoa error 259. The header is parsed without entities.
//
// Ownership and threads as every reader (NLIReaderEngine.h): one thread at a time; the file stays
// open from openURL() to close(). Engines on different threads, also on one file, are independent.

#include "image/engine/NLIReaderEngine.h"
#include "image/kxif/HeaderValues.h"
#include "image/kxif/HeaderXml.h"
#include "image/kxif/KXIFReaderMetadata.h"

#include <cstdint>
#include <memory>

#include <QFile>
#include <QUrl>
#include <QVariantMap>

namespace nl {

class VariantProperty;

class KXIFReaderEngine : public NLIReaderEngine {
public:
    KXIFReaderEngine();
    ~KXIFReaderEngine() override;

    // Opens the file and parses its header. Fails with the Cocoa error 259 when the file cannot be
    // opened or read, its signature is invalid, its header length exceeds the file, the header is
    // not well-formed XML, or its root is not <kxif version="1.0">.
    [[nodiscard]] Expected<void> openURL(const QUrl& url) override;
    // Closes the file; the records stay.
    [[nodiscard]] Expected<void> close() override;
    // Image `index` with its layers, channels, pedestal and adjustments. Fails with the Cocoa
    // error 259 for an index out of range, sizes that do not fit the file or the limits,
    // attachments that cannot be read and data that does not decompress.
    [[nodiscard]] Expected<std::shared_ptr<MOImage>> readImageAtIndex(std::uint64_t index) override;

    // The record of image `index` in its own type; null when out of range.
    std::shared_ptr<KXIFReaderImageMetadata> kxifImageMetadataAtIndex(std::uint64_t index) const;
    // The first file-level property with exactly that name; null when there is none.
    std::shared_ptr<VariantProperty> metadataWithName(const QString& name) const;

    const QUrl& url() const { return m_url; }
    // The parsed header; empty before openURL().
    const headerxml::XmlDocument& xml() const { return m_xml; }

    // The largest canvas or layer width and height accepted; 16384 unless lowered (fuzzing uses a
    // smaller limit to keep its memory small). The decoded-bytes bound follows it.
    std::uint64_t maximumImageDimension() const { return m_maximumDimension; }
    void setMaximumImageDimension(std::uint64_t dimension) { m_maximumDimension = dimension; }

    // A <property name type value> element as a property: the "value" attribute, else the
    // element's text, parsed for the named Variant type. Null for an unknown type or text that
    // does not parse.
    static std::shared_ptr<VariantProperty> parsePropertyElement(const headerxml::XmlElement& element);
    // An <adjustments> element as the adjustments map: one entry per child element (comments and
    // text are skipped) keyed by its "type", an "enabled" bool property first, then its parsed
    // <property> children. Empty when the element has no children.
    static QVariantMap parseAdjustmentsElement(const headerxml::XmlElement& element);
    // True for a creator application text of a build before 10 ("Nightloom 1.0 (9)"), whose
    // attachment offsets cannot be trusted: its attachments are read one after the other.
    static bool isLegacyCreatorApplication(const QString& text);

private:
    bool parseHeader();
    void parseImageElement(const headerxml::XmlElement& element);
    bool isLegacyFile() const;

    QUrl m_url;
    std::unique_ptr<QFile> m_file;
    std::uint64_t m_fileSize = 0;
    std::uint64_t m_dataStart = 0;
    std::uint64_t m_maximumDimension = headervalues::maximumImageDimension;
    headerxml::XmlDocument m_xml;
};

} // namespace nl
