#pragma once

// What the KXIF and XISF readers share: opening the file, parsing its XML header, the error of
// an image that cannot be read, and the skeleton of readImageAtIndex() (readImage()). Each
// failure writes a line naming `format` ("KXIF", "XISF") to the developer log.
//
// Plain functions; the caller's thread.

#include "image/kxif/HeaderXml.h"
#include "image/kxif/ReaderCompressorBlock.h"
#include "platform/Error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QUrl>

namespace nl {

class MOImage;
class NLIEngineInterval;

namespace blockfile {

// The local file of `url`, open for reading. Fails with a Cocoa 259 error naming the reason.
[[nodiscard]] Expected<std::unique_ptr<QFile>> openForReading(const QUrl& url, const char* format);

// The header bytes parsed as XML, without the zero bytes and white space that some writers pad
// the header with; fails with the parser's error.
[[nodiscard]] Expected<headerxml::XmlDocument> parseHeader(const QByteArray& header, const char* format);

// The Cocoa 259 error for image `index` of the file at `url` that cannot be read because of
// `detail`; also ends `interval` as failed.
Error imageReadError(const char* format, std::uint64_t index, const QUrl& url, NLIEngineInterval& interval,
                     const QString& detail);

// One data element of an image (a KXIF channel, the XISF image's data block) whose stored bytes
// are to be loaded: its blocks in order, where the bytes lie in the file and how many there are,
// or the header bytes that hold them.
struct StoredElement {
    std::vector<std::shared_ptr<ReaderCompressorBlock>> blocks;
    std::uint64_t start = 0;
    std::uint64_t storedLength = 0;
    const QByteArray* inHeader = nullptr;
};

// The file an image is read from and the words its refusals use.
struct ImageSource {
    const char* format;     // "KXIF", "XISF"
    const char* engineName; // of the signpost interval
    QUrl url;
    QFile* file;             // open, or null
    std::uint64_t dataStart; // first byte after the header
    std::uint64_t fileSize;
    QString outside;  // "a channel's attachment lies outside the file"
    QString cutShort; // "the attachment at offset %1 is cut short"
};

// One image being read: refusals and the signpost interval.
class ImageRead {
public:
    ImageRead(const ImageSource& source, std::uint64_t index, NLIEngineInterval& interval)
        : m_source(source), m_index(index), m_interval(interval) {}
    const ImageSource& source() const { return m_source; }
    // The Cocoa 259 error of the image for `detail`, logged; the interval ends as failed.
    Error refuse(const QString& detail) const;
    // Ends the interval as failed with `message`, for a refusal that makes its own error.
    void failInterval(const QString& message) const;

private:
    const ImageSource& m_source;
    std::uint64_t m_index;
    NLIEngineInterval& m_interval;
};

// The steps in which the formats differ.
struct ImageReadSteps {
    // Whether the image exists (the index is below the number of images).
    bool exists = false;
    // Checks every size before anything is read or allocated; the elements whose stored bytes
    // are loaded, in file order.
    std::function<Expected<std::vector<StoredElement>>(const ImageRead&)> plan;
    // Decodes the loaded elements and builds the image.
    std::function<Expected<std::shared_ptr<MOImage>>(const ImageRead&, const std::vector<StoredElement>&)>
        build;
};

// readImageAtIndex() of a block file: refuses a missing image or a closed file, plans, checks
// that the stored bytes of the elements lie within the data area without overlapping (or match
// the header bytes that hold them), loads them front to back into their blocks, builds, and
// drops every loaded byte again whatever the outcome.
[[nodiscard]] Expected<std::shared_ptr<MOImage>> readImage(const ImageSource& source, std::uint64_t index,
                                                           const ImageReadSteps& steps);

} // namespace blockfile
} // namespace nl
