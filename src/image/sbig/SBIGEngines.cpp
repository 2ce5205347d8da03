/*
 * Turns an SBIG camera file into a gray image and back, joining the reader and writer engines to
 * the header parser and the pixel codec. Opening parses only the header and keeps its properties
 * in a metadata record. Reading an image later takes the dimensions and the compression flag from
 * that record, so a URL has to be opened first. Writing hands the image on to sbig::writeFile. The
 * engine interval is marked as succeeded only on the last step of a read or write, so an early
 * return leaves it unmarked.
 */
#include "foundation/system/NativeNames.h"
#include "foundation/values/Variant.h"
#include "foundation/values/VariantProperty.h"
#include "image/MOImage.h"
#include "image/PixelBuffer.h"
#include "image/engine/NLIEngineInterval.h"
#include "image/fits/FITSKeywordTable.h"
#include "image/sbig/SBIGFile.h"
#include "image/sbig/SBIGHeader.h"
#include "image/sbig/SBIGReaderEngine.h"
#include "image/sbig/SBIGReaderImageMetadata.h"
#include "image/sbig/SBIGWriterEngine.h"
#include "platform/DeveloperLog.h"

#include <QFile>
#include <QFileInfo>

namespace nl {

namespace {

Error corrupt(const QString& description) {
    return Error::cocoa(Error::fileReadCorruptFile, description);
}

} // namespace

Expected<void> SBIGReaderEngine::openURL(const QUrl& url) {
    m_url = url;
    auto record = std::make_shared<SBIGReaderImageMetadata>();
    const QString path = url.toLocalFile();
    auto header = SBIGHeader::initWithContentsOfURL(path);
    if (!header)
        return fail(header.error());
    NLIImageMetadata::PropertyList properties;
    for (const auto& property : (*header)->properties())
        properties.append(property);
    record->setProperties(properties);
    appendImageMetadata(record);

    // The list can hold a name more than once; the last value is the one that stays, because each
    // match overwrites the one before it.
    for (const auto& property : properties) {
        const QString name = property->name();
        if (name == QLatin1String("black")) {
            record->setBlack(static_cast<float>(property->doubleValue()));
        } else if (name == QLatin1String("white")) {
            record->setWhite(static_cast<float>(property->doubleValue()));
        } else if (name == QLatin1String("size")) {
            // A property without a variant counts as an empty size. Zero or negative sides become
            // 0 before the unsigned cast, and the check after the loop turns them into an error.
            const Size size = property->variant() ? property->variant()->sizeValue() : Size{};
            record->setCanvasWidth(size.width > 0 ? static_cast<std::uint64_t>(size.width) : 0);
            record->setCanvasHeight(size.height > 0 ? static_cast<std::uint64_t>(size.height) : 0);
        }
    }
    if (record->canvasWidth() == 0 || record->canvasHeight() == 0) {
        devlog::error(QStringLiteral("SBIG file not opened because it declares no size"));
        return fail(
            corrupt(QStringLiteral("The SBIG image \u201C%1\u201D has no size.").arg(url.fileName())));
    }
    // The image type is derived from the path text, not from the header; a path that yields none
    // gives "Light".
    record->setImageType(
        fits_keyword_table::normalizeImageTypeString(path).value_or(QStringLiteral("Light")));
    return {};
}

Expected<std::shared_ptr<MOImage>> SBIGReaderEngine::readImageAtIndex(std::uint64_t index) {
    const auto record = imageMetadataAtIndex(index);
    if (!record) {
        devlog::error(QStringLiteral("SBIG image not read because the index is out of range"));
        return fail(corrupt(QStringLiteral("The file holds no image %1.").arg(index)));
    }
    NLIEngineInterval interval("SBIGReaderEngine", "readImageAtIndex", m_url);

    QFile file;
    if (auto opened = openForReading(file, m_url.toLocalFile()); !opened) {
        devlog::error(QStringLiteral("SBIG image not read because the file could not be opened"));
        return fail(opened.error());
    }
    const qint64 size = file.size();
    QByteArray copy;
    QByteArrayView bytes;
    // Mapping avoids reading the whole file into memory. An empty file or a failed mapping falls
    // back to a plain read. The view owns nothing, so both the open file and the copy have to
    // outlive the decoding below.
    if (uchar* mapped = size > 0 ? file.map(0, size) : nullptr) {
        bytes = QByteArrayView(reinterpret_cast<const char*>(mapped), size);
    } else {
        copy = file.readAll();
        bytes = copy;
    }

    // Without the property the data is taken as uncompressed, which makes decodePixels insist on
    // an exact data length.
    bool compressed = false;
    for (const auto& property : record->properties()) {
        if (property->name() == QLatin1String("isCompressed"))
            compressed = property->boolValue();
    }
    auto buffer = sbig::decodePixels(bytes, record->canvasWidth(), record->canvasHeight(), compressed);
    if (!buffer)
        return fail(buffer.error());

    auto image = MOImage::initGrayImage(*buffer);
    image->setImageType(record->imageType());
    for (const auto& property : record->properties())
        image->setProperty(property);
    // Only the last suffix is dropped from the file name, so "m31.raw.st7" gives "m31.raw". This
    // follows the loop so that it acts on the properties already set.
    image->mergePropertyWithStandardPath(QStringLiteral("name"),
                                         displayName(QFileInfo(m_url.fileName()).completeBaseName()));
    interval.succeed();
    return image;
}

Expected<void> SBIGWriterEngine::writeImage(const std::shared_ptr<MOImage>& image,
                                            const std::shared_ptr<NLIImageMetadata>&) {
    NLIEngineInterval interval("SBIGWriterEngine", "writeImage", m_url);
    if (!image) {
        devlog::error(QStringLiteral("SBIG file not written because there is no image"));
        return fail(Error::cocoa(Error::fileWriteUnknown,
                                 QStringLiteral("Failed to export \u201C%1\u201D.").arg(m_url.fileName())));
    }
    auto written = sbig::writeFile(*image, m_url.toLocalFile());
    if (!written)
        return fail(written.error());
    interval.succeed();
    return {};
}

std::optional<QByteArray> SBIGWriterEngine::createSBIGHeader(const MOImage& image, Size canvasSize,
                                                             bool compression) {
    return sbig::createSBIGHeader(image, canvasSize, compression);
}

} // namespace nl
