/*
 * Reads and writes image files through an engine chosen by type name, and holds the resulting
 * image with its URL, type, library and version. A read checks the declared size, decodes the
 * first image, checks the size again, adds standard properties from the file's metadata and only
 * then publishes the image. A write goes the other way, turning the image's properties into the
 * names and units of the format before the engine runs. Copies and resampled copies are built here
 * too. One lock guards the document's fields; it does not cover the contents of the image.
 */
#include "image/ImageDocument.h"

#include "foundation/console/NLFConsole.h"
#include "foundation/system/NativeNames.h"
#include "foundation/values/Variant.h"
#include "foundation/values/VariantProperty.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "image/Resampling.h"
#include "image/TypeIdentifiers.h"
#include "image/compression/Compressor.h"
#include "image/engine/NLIImageMetadata.h"
#include "image/engine/NLIReaderEngine.h"
#include "image/engine/NLITypeIdentifiers.h"
#include "image/engine/NLIWriterEngine.h"
#include "image/fits/FITSReaderEngine.h"
#include "image/fits/FITSWriterEngine.h"
#include "image/kxif/KXIFReaderEngine.h"
#include "image/kxif/KXIFReaderMetadata.h"
#include "image/kxif/KXIFWriterEngine.h"
#include "image/sbig/SBIGReaderEngine.h"
#include "image/sbig/SBIGWriterEngine.h"
#include "image/system/SystemReaderEngine.h"
#include "image/system/SystemWriterEngine.h"
#include "image/xisf/XISFReaderEngine.h"
#include "image/xisf/XISFReaderImageMetadata.h"
#include "image/xisf/XISFWriterEngine.h"
#include "platform/DeveloperLog.h"

#include <cmath>
#include <mutex>
#include <optional>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QUuid>

namespace nl {

namespace {

const QString kConsoleCategory = QStringLiteral("fs");

enum class Format { FITS, SBIG, XISF, KXIF, System, None };

// The four exact types are tested before the general image type, so a format with its own engine
// is not handed to the system engine even if its type also conforms to publicImage.
Format formatForType(const QString& typeName) {
    if (typeName == NLITypeIdentifierFITS)
        return Format::FITS;
    if (typeName == NLITypeIdentifierSBIG)
        return Format::SBIG;
    if (typeName == NLITypeIdentifierXISF)
        return Format::XISF;
    if (typeName == NLITypeIdentifierKXIF)
        return Format::KXIF;
    if (type_identifiers::conformsTo(typeName, type_identifiers::publicImage))
        return Format::System;
    return Format::None;
}

// The signpost interval of one read, ended with a message.
class ReadInterval {
public:
    // Created at the top of a read, so that each way out of the function closes the interval
    // through the destructor.
    explicit ReadInterval(const QUrl& url)
        : m_signpost(devlog::Subsystem::Nightloom, "ImageDocument", "readFromURL") {
        devlog::debug(devlog::Subsystem::Nightloom, "ImageDocument",
                      QStringLiteral("readFromURL begin: %1").arg(url.fileName()));
    }
    ~ReadInterval() {
        devlog::debug(devlog::Subsystem::Nightloom, "ImageDocument",
                      QStringLiteral("readFromURL end: %1").arg(m_end));
    }
    void end(const QString& message) { m_end = message; }

private:
    devlog::Signpost m_signpost;
    // The message that stands if a return path never calls end(); success replaces it with an
    // empty string.
    QString m_end = QStringLiteral("read error");
};

// A variant of the same type whose value is multiplied: through its decimal text, parsed back
// into its own type. The variant itself when that fails.
std::shared_ptr<Variant> scaledVariant(const std::shared_ptr<Variant>& variant, double factor) {
    // A null variant passes through, so callers may scale before they test for null.
    if (!variant)
        return variant;
    // The shortest text that still reads back as the same double: 0.5 times 1000 becomes "500",
    // without digits from rounding.
    const QString text =
        QString::number(variant->doubleValue() * factor, 'g', QLocale::FloatingPointShortest);
    auto scaled = Variant::variantWithString(text, variant->type());
    return scaled ? scaled : variant;
}

// XISF keeps lengths in metres and areas in square metres, the standard properties millimetres
// and square millimetres.
double xisfToStandardFactor(const QString& standardName) {
    // The factor for reading: a focal length of 0.5 m becomes 500 mm, and an area of 0.01 m²
    // becomes 10000 mm². Writing uses the reciprocal, so a new property with other units needs an
    // entry only here.
    if (standardName == QLatin1String("focalLength") || standardName == QLatin1String("apertureDiameter"))
        return 1000.0;
    if (standardName == QLatin1String("apertureArea"))
        return 1.0e6;
    return 1.0;
}

// Applies properties of a file's own names to the image under their standard names; a standard
// path with a dot fills one field of a compound property.
template <typename FromFileName>
void applyMappedProperties(MOImage& image, const NLIImageMetadata& metadata, FromFileName&& fromFileName,
                           bool xisfUnits) {
    for (const auto& property : metadata.properties()) {
        if (!property)
            continue;
        // A name without a standard counterpart is skipped and does not reach the image through
        // this path.
        const std::optional<QString> standard = fromFileName(property->name());
        if (!standard)
            continue;
        auto variant = property->variant();
        if (xisfUnits) {
            const double factor = xisfToStandardFactor(*standard);
            // Scaled into a new variant, so the one held by the file's metadata keeps its own
            // unit.
            if (factor != 1.0)
                variant = scaledVariant(variant, factor);
        }
        // A compound value arrives as several separate properties, for instance one for binning.x
        // and one for binning.y. Each is merged by itself, so their order in the file does not
        // matter and a missing value drops just that field.
        if (standard->contains(u'.')) {
            if (variant)
                image.mergePropertyWithStandardPath(*standard, QVariant(variant->doubleValue()));
            continue;
        }
        image.setProperty(VariantProperty::propertyWithName(*standard, variant));
    }
}

// The component paths of a compound property type.
QStringList componentPaths(const QString& name, std::int64_t type) {
    // A type without components gives an empty list, so the caller's loop does nothing. The field
    // names must agree with those componentValue tests for.
    switch (type) {
    case VariantTypePoint64:
        return {name + QStringLiteral(".x"), name + QStringLiteral(".y")};
    case VariantTypeSize64:
        return {name + QStringLiteral(".width"), name + QStringLiteral(".height")};
    case VariantTypeRect64:
        return {name + QStringLiteral(".origin.x"), name + QStringLiteral(".origin.y"),
                name + QStringLiteral(".size.width"), name + QStringLiteral(".size.height")};
    default:
        return {};
    }
}

double componentValue(const Variant& variant, const QString& path) {
    // Takes everything after the first dot, so "frame.size.width" gives "size.width". The last
    // field of each type is the fallback of its test, so the path has to come from componentPaths
    // for the same type.
    const QString field = path.section(u'.', 1);
    switch (variant.type()) {
    case VariantTypePoint64:
        return field == QLatin1String("x") ? variant.pointValue().x : variant.pointValue().y;
    case VariantTypeSize64:
        return field == QLatin1String("width") ? variant.sizeValue().width : variant.sizeValue().height;
    case VariantTypeRect64: {
        const Rect r = variant.rectValue();
        if (field == QLatin1String("origin.x"))
            return r.origin.x;
        if (field == QLatin1String("origin.y"))
            return r.origin.y;
        return field == QLatin1String("size.width") ? r.size.width : r.size.height;
    }
    default:
        return 0;
    }
}

// The variant a component is written as in XISF files: binning factors as 32-bit integers, pixel
// sizes and other fields as 32-bit floats.
std::shared_ptr<Variant> xisfComponentVariant(const QString& name, double value) {
    // The name is that of the whole property, without a field. Rounding to the nearest integer
    // keeps a factor stored as 1.9999 at 2, where a plain cast would give 1.
    if (name == QLatin1String("binning"))
        return Variant::variantWithInt32(static_cast<std::int32_t>(std::lround(value)));
    return Variant::variantWithFloat(static_cast<float>(value));
}

// The properties of the image under a writer's names.
template <typename ToFileName>
NLIImageMetadata::PropertyList mappedProperties(const MOImage& image, ToFileName&& toFileName,
                                                bool xisfUnits) {
    NLIImageMetadata::PropertyList list;
    image.enumerateProperties([&](const QString& name, const std::shared_ptr<Variant>& variant, bool&) {
        // A name for the whole property wins; the split into fields below is tried only when the
        // format has none.
        if (const auto fileName = toFileName(name)) {
            auto value = variant;
            // The reverse of reading: 500 mm is written as 0.5 m.
            if (xisfUnits) {
                const double factor = xisfToStandardFactor(name);
                if (factor != 1.0)
                    value = scaledVariant(value, 1.0 / factor);
            }
            list.append(VariantProperty::propertyWithName(*fileName, value));
            return;
        }
        // Only XISF is written field by field; for KXIF a property without a name of its own is
        // left out. The type of a null variant cannot be asked for, so it ends here too.
        if (!xisfUnits || !variant)
            return;
        // Compound properties that the format keeps field by field.
        for (const QString& path : componentPaths(name, variant->type())) {
            if (const auto fileName = toFileName(path))
                list.append(VariantProperty::propertyWithName(
                    *fileName, xisfComponentVariant(name, componentValue(*variant, path))));
        }
    });
    return list;
}

QString uuidString() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Reports the refusal and builds the error, but ends nothing: the caller still has to close the
// reader if it is open, finish the interval and return the error.
Error tooLarge(const QUrl& url, std::uint64_t width, std::uint64_t height) {
    // The Console line names the limit as well: it is all that many users read.
    NLFConsole::sharedConsole()->error(
        kConsoleCategory,
        QStringLiteral(
            "Master image \u201C%@\u201D too large (%lux%lu): images can be at most %lu pixels on a side"),
        url.fileName(), static_cast<qulonglong>(width), static_cast<qulonglong>(height),
        static_cast<qulonglong>(ImageDocument::kMaximumImageDimension));
    devlog::error(QStringLiteral("Image not read because it is larger than the limit"));
    // The limit is in the description itself: many places show no recovery suggestion.
    return Error::cocoa(Error::fileReadTooLarge,
                        QStringLiteral("The image \u201C%1\u201D is too large (%2 x %3 pixels): images "
                                       "can be at most %4 pixels on a side.")
                            .arg(url.fileName())
                            .arg(width)
                            .arg(height)
                            .arg(ImageDocument::kMaximumImageDimension),
                        QStringLiteral("Images up to %1 pixels wide and high can be opened.")
                            .arg(ImageDocument::kMaximumImageDimension));
}

// The console line of a read: own-format masters without a name (cache files "kxih" not at
// all), masters inside a library package by name, other files by their whole path.
void logReadTime(const QUrl& url, const QString& fileType, double milliseconds) {
    const auto& console = NLFConsole::sharedConsole();
    if (fileType == NLITypeIdentifierKXIF) {
        // Own-format files are recognised by the document's type, cache files among them by their
        // suffix alone.
        if (QFileInfo(url.fileName()).suffix() != QLatin1String("kxih"))
            console->log(kConsoleCategory, QStringLiteral("Read managed master image [%.0f ms]"),
                         milliseconds);
        return;
    }
    const QString path = displayName(url.toLocalFile());
    // A path containing ".nightloom/Masters/" counts as managed and is shown by its file name
    // alone.
    if (path.contains(QStringLiteral(".nightloom/%1/").arg(QStringLiteral("Masters"))))
        console->log(kConsoleCategory, QStringLiteral("Read managed master image \u201C%@\u201D [%.0f ms]"),
                     url.fileName(), milliseconds);
    else
        console->log(kConsoleCategory, QStringLiteral("Read master image \u201C%@\u201D [%.0f ms]"), path,
                     milliseconds);
}

// A side of exactly the limit is still accepted. The same test serves the declared and the decoded
// size, so both refuse alike.
bool exceedsLimit(std::uint64_t width, std::uint64_t height) {
    return width > ImageDocument::kMaximumImageDimension || height > ImageDocument::kMaximumImageDimension;
}

} // namespace

// --- Construction.

std::shared_ptr<ImageDocument> ImageDocument::initWithImage(std::shared_ptr<MOImage> image) {
    // Takes the image as it is: its link back to a document is not set here, and URL and type stay
    // empty.
    auto document = std::make_shared<ImageDocument>(Token{});
    document->m_image = std::move(image);
    return document;
}

Expected<std::shared_ptr<ImageDocument>> ImageDocument::initWithContentsOfURL(const QUrl& url,
                                                                              const QString& typeName) {
    // The document must already be owned by a shared pointer when the read runs, because the read
    // links the image back through weak_from_this.
    auto document = std::make_shared<ImageDocument>(Token{});
    document->setFileURL(url);
    // Set before the read because the path for an unsupported type logs with the stored type, and
    // returns before storing one itself.
    document->setFileType(typeName);
    if (auto read = document->readFromURL(url, typeName); !read)
        return fail(read.error());
    return document;
}

// The copy shares the source's type, library and version but takes no URL. A source without an
// image gives a document without one.
std::shared_ptr<ImageDocument> ImageDocument::initWithImageDocument(const ImageDocument& source) {
    auto document = std::make_shared<ImageDocument>(Token{});
    document->setFileType(source.fileType());
    document->setLibraryDocument(source.libraryDocument());
    document->setVersion(source.version());
    if (const auto image = source.image()) {
        auto copy = image->copy();
        // A fresh identifier keeps the copy distinct from its source, and the link must be moved
        // to the new document because image->copy() was made from an image of another.
        copy->setUuid(uuidString());
        copy->setImageDocument(document);
        // Marks every channel of the copy as modified, whatever state the source's channels were
        // in.
        for (const auto& layer : copy->layers())
            for (const auto& channel : layer->channels())
                channel->setModified(true);
        document->setImage(std::move(copy));
    }
    return document;
}

// Builds a new canvas of the given size and fills it by sampling the source through one affine
// mapping. The angle is in radians and neither scale may be 0, since both are divisors below.
std::shared_ptr<ImageDocument> ImageDocument::initWithImage(const MOImage& source, std::uint64_t width,
                                                            std::uint64_t height, std::int64_t interpolation,
                                                            float translateX, float translateY,
                                                            float rotateCenterX, float rotateCenterY,
                                                            float rotateAngle, float scaleX, float scaleY) {
    auto document = std::make_shared<ImageDocument>(Token{});
    // The source may have no living document; the new one then has neither library nor version.
    if (const auto owner = source.imageDocument()) {
        document->setLibraryDocument(owner->libraryDocument());
        document->setVersion(owner->version());
    }
    auto image = MOImage::init();
    image->setCanvasWidth(width);
    image->setCanvasHeight(height);
    image->setImageDocument(document);
    // Of the image's own settings only these two are carried over here; layers are rebuilt below,
    // and properties are not copied.
    image->setSaturation(source.saturation());
    image->setPixelAspectRatio(source.pixelAspectRatio());

    // The output sample at (x, y) takes the input at X = ax·(1, x, y), Y = ay·(1, x, y).
    const double s = std::sin(static_cast<double>(rotateAngle));
    // The mapping runs from output to input. With angle 0, scale 1 and translateX 10 it gives X =
    // x - 10, so output column 10 shows input column 0 and the picture moves right. With scale 1
    // and no translation the rotation centre maps onto itself.
    const double c = std::cos(static_cast<double>(rotateAngle));
    const double cx = rotateCenterX;
    const double cy = rotateCenterY;
    const MappingCoefficients ax = {static_cast<float>(cy * s + cx - cx * c - translateX),
                                    static_cast<float>(c / scaleX), static_cast<float>(-s)};
    const MappingCoefficients ay = {static_cast<float>(cy - cx * s - cy * c - translateY),
                                    static_cast<float>(s), static_cast<float>(c / scaleY)};

    for (const auto& sourceLayer : source.layers()) {
        auto layer = std::make_shared<MOLayer>();
        image->appendLayer(layer);
        for (const auto& sourceChannel : sourceLayer->channels()) {
            // A channel is appended even if its source has no buffer or resampling fails, so
            // channel positions match those of the source layer.
            auto buffer = std::make_shared<PixelBuffer>(width, height);
            if (const auto input = sourceChannel->pixelBuffer()) {
                // A failure is logged and the loop goes on, so callers get a document and no
                // error.
                if (auto resampled = resampleLinear(*input, *buffer, ax, ay, interpolation); !resampled)
                    devlog::error(QStringLiteral("Image copy channel not resampled"));
            }
            layer->appendChannel(MOChannel::initWithPixelBuffer(buffer));
        }
        layer->setLayerType(sourceLayer->layerType());
        layer->setName(sourceLayer->name());
        layer->setVisible(sourceLayer->visible());
        layer->setLocked(sourceLayer->locked());
        layer->setBlendMode(sourceLayer->blendMode());
        layer->setOpacity(sourceLayer->opacity());
        // The samples already lie in canvas coordinates, so the layer covers the whole canvas
        // rather than taking over the source layer's frame.
        layer->setFrame(Rect::make(0, 0, static_cast<double>(width), static_cast<double>(height)));
        layer->setActive(sourceLayer->active());
    }
    document->setImage(std::move(image));
    return document;
}

// Drops the document's hold on the image and forgets the version; URL, type and library remain.
// Anyone who fetched the image earlier keeps it alive through their own pointer.
void ImageDocument::close() {
    std::lock_guard guard(m_lock);
    m_image.reset();
    m_version.reset();
}

// --- Engines.

void ImageDocument::applyStandardProperties(MOImage& image, const NLIImageMetadata& metadata,
                                            const QString& typeName) {
    // Only the two formats with a name table pass anything on here, and only XISF needs its units
    // converted.
    switch (formatForType(typeName)) {
    case Format::KXIF:
        applyMappedProperties(image, metadata, &KXIFReaderImageMetadata::fromKXIFPropertyName, false);
        break;
    case Format::XISF:
        applyMappedProperties(image, metadata, &XISFReaderImageMetadata::fromXISFPropertyName, true);
        break;
    default:
        break;
    }
}

// Null for a type no format claims, which readFromURL turns into an error. Each call makes a new
// engine, so reads share no engine state.
std::unique_ptr<NLIReaderEngine> ImageDocument::readerForType(const QString& typeName) {
    switch (formatForType(typeName)) {
    case Format::FITS:
        return std::make_unique<FITSReaderEngine>();
    case Format::SBIG:
        return std::make_unique<SBIGReaderEngine>();
    case Format::XISF:
        return std::make_unique<XISFReaderEngine>();
    case Format::KXIF:
        return std::make_unique<KXIFReaderEngine>();
    case Format::System:
        return std::make_unique<SystemReaderEngine>();
    case Format::None:
        break;
    }
    return nullptr;
}

// Mirrors readerForType. The options are consulted here for KXIF blocks alone; the writer receives
// the full set later, through setOptions.
std::unique_ptr<NLIWriterEngine> ImageDocument::writerForType(const QString& typeName,
                                                              const NLIOptions& options) {
    switch (formatForType(typeName)) {
    case Format::FITS:
        return std::make_unique<FITSWriterEngine>();
    case Format::SBIG:
        return std::make_unique<SBIGWriterEngine>();
    case Format::XISF: {
        auto writer = std::make_unique<XISFWriterEngine>();
        writer->setCompressor(Compressor::newCompressorWithType(4, 4));
        return writer;
    }
    case Format::KXIF: {
        auto writer = std::make_unique<KXIFWriterEngine>();
        writer->setCompressor(Compressor::newCompressorWithType(2, 4));
        // Blocks are written unless the caller turned them off, the same default that writeToURL
        // fills in.
        writer->setWriteBlocks(options.value(nli_option::hasBlocks, true).toBool());
        return writer;
    }
    case Format::System:
        return std::make_unique<SystemWriterEngine>();
    case Format::None:
        break;
    }
    return nullptr;
}

// --- Reading.

Expected<void> ImageDocument::readFromURL(const QUrl& url, const QString& typeName) {
    // Declared first, so the interval covers all that follows. The document's image is replaced
    // only at the very end, and a failed read leaves the former one in place.
    ReadInterval interval(url);
    QElapsedTimer timer;
    timer.start();
    const QString name = displayName(url.fileName());
    const auto& console = NLFConsole::sharedConsole();

    auto reader = readerForType(typeName);
    if (!reader) {
        devlog::error(QStringLiteral("Image not read because no reader takes its type"));
        const Error error = Error::cocoa(
            Error::fileReadCorruptFile,
            QStringLiteral(
                "The file \u201C%1\u201D couldn\u2019t be opened because its type isn\u2019t supported.")
                .arg(name),
            typeName.isEmpty() ? QString()
                               : QStringLiteral("The type \u201C%1\u201D has no reader.").arg(typeName));
        // Timed all the same: the attempt took its time.
        logReadTime(url, fileType(), static_cast<double>(timer.nsecsElapsed()) / 1e6);
        interval.end(QString());
        return fail(error);
    }

    std::shared_ptr<MOImage> image;
    std::optional<Error> error;
    // The readers open the file by the bytes of its name, so a name that is not UTF-8 reads too.
    auto opened = reader->openURL(url);
    if (opened) {
        // The size the file declares is checked before anything is decoded.
        // An empty declared size (an axis of length zero) is left to the reader, whose error says
        // what is wrong with the file.
        const auto declared = reader->imageMetadataAtIndex(0);
        // Refusing by the declared size avoids allocating and decoding a huge canvas. A file with
        // no metadata or a zero side passes here and meets the second check after decoding.
        if (declared && declared->canvasWidth() > 0 && declared->canvasHeight() > 0 &&
            exceedsLimit(declared->canvasWidth(), declared->canvasHeight())) {
            const Error limit = tooLarge(url, declared->canvasWidth(), declared->canvasHeight());
            (void)reader->close();
            // As for an image refused after decoding: the file was opened, so it is recorded.
            setFileURL(url);
            setFileType(typeName);
            interval.end(QStringLiteral("too large"));
            return fail(limit);
        }
        // Only the first image of a file is read.
        auto read = reader->readImageAtIndex(0);
        if (read)
            image = std::move(*read);
        else
            error = read.error();
        // Once an image is decoded, a failed close does no harm and is ignored. Without an image
        // the close error takes the place of the read error.
        if (auto closed = reader->close(); !closed && !image)
            error = closed.error();
        // Recorded whether or not decoding worked, since the file was opened. A failed open leaves
        // the earlier URL and type.
        setFileURL(url);
        setFileType(typeName);
    } else {
        error = opened.error();
    }

    if (!image) {
        const QString description = error ? error->localizedDescription() : QString();
        console->error(kConsoleCategory, QStringLiteral("Failed to read master image \u201C%@\u201D: %@"),
                       name, description);
        devlog::error(QStringLiteral("Image not read because the reader failed"));
        interval.end(QStringLiteral("read error"));
        // The general message covers a reader that reports success but hands back no image.
        return fail(
            error ? *error
                  : Error::cocoa(Error::fileReadCorruptFile,
                                 QStringLiteral("The file \u201C%1\u201D couldn\u2019t be read.").arg(name)));
    }

    // The decoded size is what counts in the end, as the file may have declared none.
    if (exceedsLimit(image->canvasWidth(), image->canvasHeight())) {
        const Error limit = tooLarge(url, image->canvasWidth(), image->canvasHeight());
        interval.end(QStringLiteral("too large"));
        return fail(limit);
    }

    // Done before the image is published, so a thread calling image() does not meet it with half
    // its properties. The metadata is asked for after the reader is closed, so an engine has to
    // keep it past close().
    if (const auto metadata = reader->imageMetadataAtIndex(0))
        applyStandardProperties(*image, *metadata, typeName);
    // A weak link: the document owns the image, and a strong pointer back would keep both alive
    // for ever.
    image->setImageDocument(weak_from_this());
    setImage(image);

    // Uses the type stored above, so the line is chosen by the type just read.
    logReadTime(url, fileType(), static_cast<double>(timer.nsecsElapsed()) / 1e6);
    interval.end(QString());
    return {};
}

// --- Writing.

Expected<void> ImageDocument::writeToURL(const QUrl& url, const QString& typeName,
                                         const NLIOptions& options) {
    // Works on a copy of the caller's options. The type is always overwritten to match the chosen
    // writer, while the other two are filled in only when absent, so an explicit false is kept.
    NLIOptions settings = options;
    settings.insert(nli_option::type, typeName);
    if (!settings.contains(nli_option::hasImageMetadata))
        settings.insert(nli_option::hasImageMetadata, true);
    if (!settings.contains(nli_option::hasBlocks))
        settings.insert(nli_option::hasBlocks, true);

    auto writer = writerForType(typeName, settings);
    if (!writer) {
        devlog::error(QStringLiteral("Image not written because no writer takes its type"));
        return fail(Error::cocoa(Error::fileWriteUnknown,
                                 QStringLiteral("Failed to export \u201C%1\u201D.").arg(url.fileName()),
                                 QStringLiteral("The type \u201C%1\u201D has no writer.").arg(typeName)));
    }
    // Fetched once under the lock; a setImage on another thread during the write does not change
    // which image is written. It may be null, in which case the writer is handed a null image.
    const auto image = this->image();

    std::shared_ptr<NLIImageMetadata> metadata;
    // With the option off the writer gets a null metadata pointer. With it on but no name table
    // for the format, it gets an object without properties set here.
    if (settings.value(nli_option::hasImageMetadata).toBool()) {
        metadata = std::make_shared<NLIImageMetadata>();
        if (image) {
            NLIImageMetadata::PropertyList list;
            switch (formatForType(typeName)) {
            case Format::KXIF:
                list = mappedProperties(*image, &KXIFReaderImageMetadata::toKXIFPropertyName, false);
                break;
            case Format::XISF:
                list = mappedProperties(*image, &XISFReaderImageMetadata::toXISFPropertyName, true);
                break;
            default:
                break;
            }
            if (!list.isEmpty())
                metadata->setProperties(list);
        }
    }

    // Options come before openURL, so the writer already has them when it opens its target. If
    // opening fails, the document's URL and type stay as they were.
    writer->setOptions(settings);
    if (auto opened = writer->openURL(url); !opened)
        return fail(opened.error());
    auto written = writer->writeImage(image, metadata);
    // Some writers put the file in place only when closed: a failed close is a failed write.
    auto closed = writer->close();
    // Set even when the write or the close failed, so after an error the document already refers
    // to the new place.
    setFileURL(url);
    setFileType(typeName);
    // The write error is returned first because it is the earlier one; a close that fails
    // afterwards may only be its consequence.
    if (!written)
        return fail(written.error());
    if (!closed)
        return fail(closed.error());
    return {};
}

// --- Accessors.

QUrl ImageDocument::fileURL() const {
    // Returns a copy made under the lock, so the caller's value does not change when another
    // thread sets a new URL. The other accessors follow the same pattern.
    std::lock_guard guard(m_lock);
    return m_fileURL;
}

void ImageDocument::setFileURL(const QUrl& url) {
    std::lock_guard guard(m_lock);
    m_fileURL = url;
}

QString ImageDocument::fileType() const {
    std::lock_guard guard(m_lock);
    return m_fileType;
}

void ImageDocument::setFileType(const QString& type) {
    std::lock_guard guard(m_lock);
    m_fileType = type;
}

std::shared_ptr<MOImage> ImageDocument::image() const {
    // The lock protects the pointer, not the image behind it. Null before a read has succeeded,
    // unless an image was set, and again after close().
    std::lock_guard guard(m_lock);
    return m_image;
}

void ImageDocument::setImage(std::shared_ptr<MOImage> image) {
    // Swaps the pointer only; the image's link back to this document is the caller's to set, as
    // the read and both copies do.
    std::lock_guard guard(m_lock);
    m_image = std::move(image);
}

std::shared_ptr<LibraryOwner> ImageDocument::libraryDocument() const {
    std::lock_guard guard(m_lock);
    // Held weakly so that the document does not keep its library alive. The result is null once
    // the library is gone, and callers must test it.
    return m_libraryDocument.lock();
}

void ImageDocument::setLibraryDocument(const std::weak_ptr<LibraryOwner>& document) {
    std::lock_guard guard(m_lock);
    m_libraryDocument = document;
}

std::shared_ptr<MOVersion> ImageDocument::version() const {
    std::lock_guard guard(m_lock);
    // Weak as well: null when none was set, after close(), or when the version no longer exists.
    // The returned pointer keeps it alive while the caller uses it.
    return m_version.lock();
}

void ImageDocument::setVersion(const std::weak_ptr<MOVersion>& version) {
    std::lock_guard guard(m_lock);
    m_version = version;
}

} // namespace nl
