#pragma once

// ImageDocument: one image file with its decoded MOImage — the one door through which the
// render pipeline, the library model and the import service read and write whole images. It
// picks the reader or writer engine by type identifier (FITS, SBIG, XISF, the program's own KXIF,
// and every other "public.image" type through the system engines), refuses images wider or
// taller than 16384 pixels, turns the property names of KXIF and XISF files into standard names
// (and back when writing, converting XISF's metres and square metres), logs each read in the
// console category "fs", and makes deep and resampled copies.
//
// Ownership: made by the static init… functions (always held by std::shared_ptr); the document
// owns its image strongly, the image links back weakly. The library document and the version
// are weak links.
// Threads: fileURL(), fileType() and image() may be read from any thread while another sets
// them; reads, writes and copies run on the calling thread, and different documents are
// independent.

#include "image/engine/NLIOptions.h"
#include "platform/Error.h"
#include "platform/UnfairLock.h"

#include <cstdint>
#include <memory>

#include <QString>
#include <QUrl>

namespace nl {

class LibraryOwner;
class MOImage;
class NLIImageMetadata;
class MOVersion;
class NLIReaderEngine;
class NLIWriterEngine;

class ImageDocument : public std::enable_shared_from_this<ImageDocument> {
    struct Token {};

public:
    // The largest width and height of an image a document reads.
    static constexpr std::uint64_t kMaximumImageDimension = 16384;

    explicit ImageDocument(Token) {}
    ImageDocument(const ImageDocument&) = delete;
    ImageDocument& operator=(const ImageDocument&) = delete;

    // A document holding the image, without URL, type, library document or version. The image's
    // back link is not set.
    static std::shared_ptr<ImageDocument> initWithImage(std::shared_ptr<MOImage> image);
    // Records the URL and type, then reads the file; the read's error otherwise.
    [[nodiscard]] static Expected<std::shared_ptr<ImageDocument>>
    initWithContentsOfURL(const QUrl& url, const QString& typeName);
    // A deep copy of the source's image with a new UUID, every channel marked modified; the
    // type, library document and version are copied, the URL is not.
    static std::shared_ptr<ImageDocument> initWithImageDocument(const ImageDocument& source);
    // A document holding a resampled copy of the image at width × height: each plane of each
    // layer is sampled through the translation, the rotation (radians) about the centre and the
    // scale (interpolation 0 nearest, 1 bilinear). Only the canvas, saturation, pixel aspect
    // ratio and the layers' settings are kept; properties, type and UUID are not.
    static std::shared_ptr<ImageDocument> initWithImage(const MOImage& source, std::uint64_t width,
                                                        std::uint64_t height, std::int64_t interpolation,
                                                        float translateX, float translateY,
                                                        float rotateCenterX, float rotateCenterY,
                                                        float rotateAngle, float scaleX, float scaleY);

    // Releases the image and forgets the version; URL, type and library document stay.
    void close();

    // Reads image 0 of the file with the engine of the type. A failed read leaves the document's
    // image as it was. Fails with the reader's error, with the Cocoa error 263 for an image wider
    // or taller than 16384 pixels (checked on the size the file declares, before decoding, and on
    // the decoded image), and with the Cocoa error 259 for a type no reader takes.
    [[nodiscard]] Expected<void> readFromURL(const QUrl& url, const QString& typeName);
    // Writes the image in the type's format. The options are completed with "type" (always the
    // type given), "hasImageMetadata" and "hasBlocks" (true when absent). Fails with the Cocoa
    // error 512 for a type no writer takes, or with the writer's error.
    [[nodiscard]] Expected<void> writeToURL(const QUrl& url, const QString& typeName,
                                            const NLIOptions& options = {});

    QUrl fileURL() const;
    void setFileURL(const QUrl& url);
    QString fileType() const;
    void setFileType(const QString& type);
    std::shared_ptr<MOImage> image() const;
    void setImage(std::shared_ptr<MOImage> image);
    std::shared_ptr<LibraryOwner> libraryDocument() const;
    void setLibraryDocument(const std::weak_ptr<LibraryOwner>& document);
    std::shared_ptr<MOVersion> version() const;
    void setVersion(const std::weak_ptr<MOVersion>& version);

    // The engines the document uses for a type; null when none takes it. Writers come set up as
    // the document sets them up (the XISF and KXIF codecs; "hasBlocks" for KXIF).
    static std::unique_ptr<NLIReaderEngine> readerForType(const QString& typeName);
    // Sets the properties of a KXIF or XISF file's metadata that have standard names on the image
    // under those names (XISF lengths and areas converted to millimetres); other types keep what
    // their reader set.
    static void applyStandardProperties(MOImage& image, const NLIImageMetadata& metadata,
                                        const QString& typeName);
    static std::unique_ptr<NLIWriterEngine> writerForType(const QString& typeName, const NLIOptions& options);

private:
    mutable UnfairLock m_lock;
    QUrl m_fileURL;
    QString m_fileType;
    std::shared_ptr<MOImage> m_image;
    std::weak_ptr<LibraryOwner> m_libraryDocument;
    std::weak_ptr<MOVersion> m_version;
};

} // namespace nl
