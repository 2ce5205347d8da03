/*
 * Builds an XISF file in memory and writes it in one go at the end. openURL() starts the XML
 * document; writeImage() checks an image, appends its Image element and queues its samples as a
 * data block of planar Float32 values; close() adds the file-level properties and hands document
 * and blocks to blockfile::writeDocument(). The calls must come in that order, and a writer that
 * has been closed takes no more images. One refused image sets m_failed, after which close()
 * writes nothing at all.
 */
#include "image/xisf/XISFWriterEngine.h"

#include "foundation/math/NLFMatrix.h"
#include "foundation/math/NLFVector.h"
#include "foundation/values/Variant.h"
#include "foundation/values/VariantProperty.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "image/compression/ByteShuffle.h"
#include "image/engine/NLIEngineInterval.h"
#include "image/engine/NLIImageMetadata.h"
#include "image/kxif/BlockFileWriting.h"
#include "image/kxif/CreatorInfo.h"
#include "image/kxif/HeaderValues.h"
#include "image/xisf/XISFFileSignature.h"
#include "image/xisf/XISFTypeNames.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace nl {

using headerxml::XmlElement;

const QString XISFWriterEngine::namespaceURI = QStringLiteral("http://www.pixinsight.com/xisf");
const QString XISFWriterEngine::makerWebAddress = QStringLiteral("https://www.quillfern.com");

namespace {

Error writeError(const QString& description) {
    return Error::cocoa(Error::fileWriteUnknown, description);
}
Error unsupported(const QString& description, const QString& recovery) {
    return Error::cocoa(Error::featureUnsupported, description, recovery);
}

// The codecs that XISF names and other XISF readers decode: none, zlib and LZ4, each with or
// without the byte shuffle.
bool isXISFCodec(std::int64_t type) {
    switch (type) {
    case CompressionTypeNone:
    case CompressionTypeZLIB:
    case CompressionTypeZLIBShuffled:
    case CompressionTypeLZ4:
    case CompressionTypeLZ4Shuffled:
        return true;
    default:
        return false;
    }
}

// Fills one planar buffer: every channel's plane in channel order, row after row. Samples that a
// channel's buffer does not hold (or every sample of a channel without one) are zero. The rows are
// spread over the workers, so the fresh buffer is filled by all of them at once.
void planarSamples(const std::vector<std::shared_ptr<MOChannel>>& channels, float* destination,
                   std::uint64_t width, std::uint64_t height) {
    // Keeps a channel's pixels readable during the copy. Members are destroyed in reverse order,
    // so the lock is released before the shared pointer lets go of the buffer it locks; keep
    // `buffer` declared ahead of `lock`.
    struct Source {
        std::shared_ptr<PixelBuffer> buffer;
        std::unique_ptr<PixelBuffer::ReadLock> lock;
        PlaneDescriptor plane;
    };
    std::vector<Source> sources(channels.size());
    for (std::size_t c = 0; c < channels.size(); ++c) {
        Source& source = sources[c];
        source.buffer = channels[c]->pixelBuffer();
        if (!source.buffer)
            continue;
        source.lock = std::make_unique<PixelBuffer::ReadLock>(*source.buffer);
        // A channel without a buffer, or one whose lock fails, keeps its default plane, and its
        // rows come out as zeros below instead of stopping the write.
        if (source.lock->ok())
            source.plane = source.buffer->buffer();
    }
    const std::uint64_t rows = height * channels.size();
    // A band holds about 256 KiB of floats: at a width of 4096 a row takes 16384 bytes, which
    // gives 16 rows. The lower limit of 1 keeps rows wider than a band from giving 0, which would
    // be a division by zero in the next statement.
    const std::uint64_t bandRows = std::max<std::uint64_t>(1, (std::uint64_t(256) << 10) / (width * 4));
    // The band count is rounded up so that a short last band is not lost: 300 rows in bands of 16
    // make 19 bands, the last with 12 rows. Bands cover separate rows of the destination, so the
    // workers need no lock among themselves.
    dispatch::concurrentPerform((rows + bandRows - 1) / bandRows, [&](std::size_t band) {
        const std::uint64_t first = band * bandRows;
        const std::uint64_t last = std::min(rows, first + bandRows);
        for (std::uint64_t row = first; row < last; ++row) {
            const PlaneDescriptor& plane = sources[row / height].plane;
            const std::uint64_t y = row % height;
            float* to = destination + row * width;
            std::uint64_t columns = 0;
            if (plane.data && y < plane.height) {
                // The source may be narrower than the image and its rows may be padded, hence the
                // smaller width and the step by rowBytes. A plane 90 wide in an image 100 wide
                // gives 90 copied samples and 10 zeros.
                columns = std::min(width, plane.width);
                std::memcpy(to, static_cast<const unsigned char*>(plane.data) + y * plane.rowBytes,
                            columns * sizeof(float));
            }
            // This also clears whole rows when nothing was copied, as `columns` is then 0. The
            // caller passes uninitialised memory, so skipping it would put stray bytes into the
            // file.
            std::fill(to + columns, to + width, 0.0f);
        }
    });
}

} // namespace

XISFWriterEngine::XISFWriterEngine()
    : m_compressor(Compressor::newCompressorWithType(CompressionTypeZLIBShuffled, 4)) {}

XISFWriterEngine::~XISFWriterEngine() = default;

std::optional<QString> XISFWriterEngine::stringFromVariantType(std::int64_t type) {
    return xisftypes::stringFromVariantType(type);
}

// The conversion to UTC must come first because the "Z" is a fixed letter in the pattern, not
// derived from the date. 14:30:00 at UTC+2 becomes "12:30:00Z". Fractions of a second are dropped.
QString XISFWriterEngine::stringFromDateValue(const QDateTime& date) {
    return date.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

// Touches no file: it records the target and starts the document in memory. Problems with the path
// itself, such as a missing folder, can therefore not show up here.
Expected<void> XISFWriterEngine::openURL(const QUrl& url) {
    if (!url.isLocalFile()) {
        devlog::error(QStringLiteral("XISF writer not opened because the URL is no local file"));
        return fail(writeError(QStringLiteral("“%1” is not a file on this computer.").arg(url.toString())));
    }
    m_url = url;
    startXMLDocument();
    return {};
}

void XISFWriterEngine::startXMLDocument() {
    auto root = std::make_shared<XmlElement>(QStringLiteral("xisf"));
    root->setDefaultNamespace(namespaceURI);
    root->setAttribute(QStringLiteral("version"), QStringLiteral("1.0"));
    root->appendComment(
        QStringLiteral(
            "\nExtensible Image Serialization Format - XISF version 1.0\nCreated with Nightloom - ") +
        makerWebAddress + u'\n');
    m_xml = headerxml::XmlDocument(root);
}

// Runs from close(), so the Metadata element follows the Image elements and names the compressor
// set at that moment. It must run once per document, since a second call would append a second
// Metadata element.
void XISFWriterEngine::endXMLDocument() {
    auto metadata = m_xml.root()->appendElement(QStringLiteral("Metadata"));
    auto add = [&](const QString& name, const std::shared_ptr<Variant>& value) {
        // A property whose element cannot be made is left out, and the rest of the metadata is
        // still added.
        if (auto element = xmlPropertyElement(name, *value))
            metadata->appendElement(element);
    };
    add(QStringLiteral("XISF:CreationTime"), Variant::variantWithDate(QDateTime::currentDateTimeUtc()));
    add(QStringLiteral("XISF:CreatorApplication"),
        Variant::variantWithString(creatorinfo::creatorApplication()));
    add(QStringLiteral("XISF:CreatorOS"), Variant::variantWithString(QStringLiteral("Linux")));
    add(QStringLiteral("XISF:Author"), Variant::variantWithString(creatorinfo::userFullName()));
    if (m_compressor && !m_compressor->algorithmName().isEmpty())
        add(QStringLiteral("XISF:CompressionMethod"),
            Variant::variantWithString(m_compressor->algorithmName()));
}

// Besides logging and returning the error, this marks the whole file as failed, and nothing in
// this code clears the mark. A failure path in writeImage() that returned without it would let
// close() write a file that lacks an image.
Expected<void> XISFWriterEngine::refuse(const QString& logLine, Error error) {
    m_failed = true;
    devlog::error(logLine);
    return fail(std::move(error));
}

// The checks that need no pixel data come first and leave the document untouched. The element and
// the compressed samples then stay in memory until close(), so success here does not mean that
// anything is on disk.
Expected<void> XISFWriterEngine::writeImage(const std::shared_ptr<MOImage>& image,
                                            const std::shared_ptr<NLIImageMetadata>& metadata) {
    NLIEngineInterval interval("XISFWriterEngine", "writeImage", m_url);
    if (!image || !m_xml.root() || m_closed)
        return refuse(
            QStringLiteral("XISF image not written because there is no image or the writer is not open"),
            writeError(QStringLiteral("There is no image or no open XISF file to write.")));
    // A null compressor passes this test; the codec check applies to one that is set.
    if (m_compressor && !isXISFCodec(m_compressor->compressionType()))
        return refuse(QStringLiteral("XISF image not written because the codec '%1' is not part of XISF")
                          .arg(m_compressor->algorithmName()),
                      unsupported(QStringLiteral("XISF files cannot hold data compressed with “%1”.")
                                      .arg(m_compressor->algorithmName()),
                                  QStringLiteral("Choose zlib or LZ4 compression, or none.")));
    const auto layers = image->layers();
    if (layers.size() != 1)
        return refuse(QStringLiteral("XISF does not support multiple layers"),
                      unsupported(QStringLiteral("An XISF file holds images of one layer only."),
                                  QStringLiteral("Flatten the image or save it as KXIF.")));
    const auto& layer = layers.front();
    const std::uint64_t width = image->canvasWidth();
    const std::uint64_t height = image->canvasHeight();
    if (layer->frame() != Rect::make(0, 0, double(width), double(height)))
        return refuse(
            QStringLiteral("XISF does not support offset or cropped layers"),
            unsupported(QStringLiteral("An XISF file holds layers that cover the whole image only."),
                        QStringLiteral("Resize the layer to the canvas or save the image as KXIF.")));
    const auto channels = layer->channels();
    const std::int64_t layerType = image->layerType();
    // The channel count that the "geometry" attribute will state. Any type other than gray yields
    // 3 here, and the next test then rejects those that are not RGB. A gray image with 3 channels
    // is refused too, since its geometry would announce 1 plane.
    const std::size_t stated = layerType == NLIColorSpaceGray ? 1 : 3;
    if ((layerType != NLIColorSpaceGray && layerType != NLIColorSpaceRGB) || channels.size() != stated)
        return refuse(
            QStringLiteral("XISF image not written because its layer type and channels disagree"),
            unsupported(QStringLiteral("The image's layer has %1 channels, which XISF cannot describe.")
                            .arg(channels.size()),
                        QString()));

    // From here on the document is changed. A later refusal leaves this element behind, which does
    // no harm because refuse() keeps close() from writing the document.
    auto element = m_xml.root()->appendElement(QStringLiteral("Image"));
    writeImageElementAttributes(*element, *image);
    if (metadata)
        writeImageElements(*element, *metadata);

    if (m_writeBlocks) {
        // Sizes are multiplied with overflow checks before the allocation: an RGB image of 4000 ×
        // 3000 has 12,000,000 pixels at 12 bytes, so 144,000,000 bytes. The limit is that of
        // qsizetype because QByteArray counts its length in that signed type.
        const auto planeSamples = headervalues::checkedMul(width, height);
        const auto total = planeSamples ? headervalues::checkedMul(*planeSamples, 4 * stated) : std::nullopt;
        if (!total || *total > std::uint64_t(std::numeric_limits<qsizetype>::max()))
            return refuse(QStringLiteral("XISF image not written because it is too large"),
                          writeError(QStringLiteral("The image is too large to be written.")));
        // The buffer can stay uninitialised because planarSamples() writes each float in it,
        // either a copied sample or zero. The array is then moved on, so that this function holds
        // no second reference to it.
        QByteArray data(qsizetype(*total), Qt::Uninitialized);
        planarSamples(channels, reinterpret_cast<float*>(data.data()), width, height);
        if (!newBlockForElement(element, std::move(data)))
            return refuse(QStringLiteral("XISF image not written because its data could not be compressed"),
                          writeError(QStringLiteral("The image data could not be compressed.")));
    }
    interval.succeed();
    return {};
}

// Expects an image that writeImage() has accepted: the geometry and colour space written here rely
// on the layer type being gray or RGB and agreeing with the channels. "Float32" must match what
// planarSamples() produces.
void XISFWriterEngine::writeImageElementAttributes(XmlElement& element, const MOImage& image) const {
    element.setAttribute(QStringLiteral("uuid"), image.uuid());
    element.setAttribute(QStringLiteral("geometry"),
                         QStringLiteral("%1:%2:%3")
                             .arg(image.canvasWidth())
                             .arg(image.canvasHeight())
                             .arg(image.layerType() == NLIColorSpaceGray ? 1 : 3));
    if (!image.imageType().isEmpty())
        element.setAttribute(QStringLiteral("imageType"), image.imageType());
    element.setAttribute(QStringLiteral("sampleFormat"), QStringLiteral("Float32"));
    // Readers take the bounds as the range of the samples: each in the shortest text that reads
    // back to the same float (fixed decimals would turn tiny samples into an empty range), and
    // an empty range widened.
    element.setAttribute(QStringLiteral("bounds"), headervalues::boundsText(image.min(), image.max()));
    // A pedestal of zero is left out, which loses nothing: the reader's record starts with a
    // pedestal of 0 when there is no "offset".
    if (const auto pedestal = image.propertyVariant(QStringLiteral("pedestal"));
        pedestal && pedestal->doubleValue() != 0)
        element.setAttribute(QStringLiteral("offset"), pedestal->stringValue());
    element.setAttribute(QStringLiteral("colorSpace"),
                         NLIImageMetadata::stringFromColorSpace(image.layerType()).value_or(QString()));
}

// Properties that are null, or that xmlPropertyElement() cannot express, are skipped without an
// error, so a type unknown to XISF does not stop the image from being saved. FITS keywords are
// copied unfiltered and in their order, duplicates included.
void XISFWriterEngine::writeImageElements(XmlElement& element, const NLIImageMetadata& metadata) {
    for (const auto& property : metadata.properties()) {
        if (!property)
            continue;
        if (auto child = xmlPropertyElement(*property))
            element.appendElement(child);
    }
    for (const FITSKeyword& keyword : metadata.fitsKeywords()) {
        auto card = element.appendElement(QStringLiteral("FITSKeyword"));
        card->setAttribute(QStringLiteral("name"), keyword.name());
        card->setAttribute(QStringLiteral("value"), keyword.value());
        card->setAttribute(QStringLiteral("comment"), keyword.comment());
    }
}

// Chooses the form by type: a "value" attribute for booleans, scalars and dates, inline Base64 for
// vectors and matrices, character data for the rest. It returns null for a type without an XISF
// name and for an invalid date, so callers must test the result.
std::shared_ptr<XmlElement> XISFWriterEngine::xmlPropertyElement(const QString& name,
                                                                 const Variant& variant) {
    const std::int64_t type = variant.type();
    const auto typeName = stringFromVariantType(type);
    if (!typeName)
        return nullptr;
    auto element = std::make_shared<XmlElement>(QStringLiteral("Property"));
    element->setAttribute(QStringLiteral("id"), name);
    element->setAttribute(QStringLiteral("type"), *typeName);
    if (type == VariantTypeBool) {
        element->setAttribute(QStringLiteral("value"),
                              variant.boolValue() ? QStringLiteral("true") : QStringLiteral("false"));
    } else if (Variant::isScalarType(type)) {
        element->setAttribute(QStringLiteral("value"), variant.stringValue());
    } else if (type == VariantTypeDateTime) {
        // XISF keeps time points, like scalars, in the "value" attribute; readers that follow the
        // format drop a time point given as character data.
        const QDateTime date = variant.dateValue();
        if (!date.isValid())
            return nullptr;
        element->setAttribute(QStringLiteral("value"), stringFromDateValue(date));
    } else if (Variant::isVectorType(type) || Variant::isMatrixType(type)) {
        // Vectors and matrices have no text form: their bytes go inline, as XISF describes.
        QByteArray data;
        // The attributes carry the shape, which the bytes alone do not show. An F64Vector of 3
        // elements gets length "3" and 24 bytes, which become 32 Base64 characters; a matrix needs
        // both rows and columns.
        if (Variant::isVectorType(type)) {
            const NLFVector vector = variant.vectorValue();
            element->setAttribute(QStringLiteral("length"), QString::number(vector.length()));
            data = vector.data();
        } else {
            const NLFMatrix matrix = variant.matrixValue();
            element->setAttribute(QStringLiteral("rows"), QString::number(matrix.rows()));
            element->setAttribute(QStringLiteral("columns"), QString::number(matrix.columns()));
            data = matrix.data();
        }
        element->setAttribute(QStringLiteral("location"), QStringLiteral("inline:base64"));
        element->appendText(QString::fromLatin1(data.toBase64()));
    } else {
        const QString text = variant.stringValue();
        // An empty string still yields an element with its id and type, just without a text child,
        // so the property itself is kept.
        if (!text.isEmpty())
            element->appendText(text);
    }
    return element;
}

std::shared_ptr<XmlElement> XISFWriterEngine::xmlPropertyElement(const VariantProperty& property) {
    const auto variant = property.variant();
    if (!variant)
        return nullptr;
    return xmlPropertyElement(property.name(), *variant);
}

// Compresses the samples, falls back to storing them plainly when that gains nothing, and only
// then describes the result in the element. The first attempt gets a copy of `data`, which
// QByteArray shares cheaply, because the fallback may still need the original bytes. False means
// that no blocks could be made, and writeImage() turns it into a refusal.
bool XISFWriterEngine::newBlockForElement(const std::shared_ptr<XmlElement>& element, QByteArray data) {
    // XISF shuffles the whole data block before cutting it into sub-blocks.
    auto block = XISFOutputBlock::initWithData(data, m_compressor, OutputBlock::ShuffleScope::WholeElement);
    if (!block->blocks())
        return false;
    // Every sub-block of a compressed element is compressed, also one that grows (the codec's
    // bound allows for that): XISF readers decompress every sub-block of such an element.
    if (const auto& codec = block->compressor();
        codec && !codec->algorithmName().isEmpty() && !anySubBlockShrank(*block)) {
        // Nothing shrank: the samples go as they are, without a codec, which every reader takes.
        block = XISFOutputBlock::initWithData(std::move(data),
                                              Compressor::newCompressorWithType(CompressionTypeNone, 1));
        // The replacement block can fail as well, and its result has to be tested before the code
        // below describes it.
        if (!block->blocks())
            return false;
    }
    block->setElement(element);
    // Data stored as it is has neither a codec nor sub-blocks in XISF: its blocks lie back to
    // back and read as one.
    if (const auto& codec = block->compressor(); codec && !codec->algorithmName().isEmpty()) {
        // `block` may have been replaced above, so its own compressor is asked rather than
        // m_compressor. Attributes with an empty token are omitted instead of being written empty.
        if (const QString compression = block->compressionToken(); !compression.isEmpty())
            element->setAttribute(QStringLiteral("compression"), compression);
        if (const QString subblocks = block->blocksToken(); !subblocks.isEmpty())
            element->setAttribute(QStringLiteral("subblocks"), subblocks);
    }
    // The size must come from the final block: after the fallback it is the plain length, not that
    // of the discarded attempt.
    element->setAttribute(QStringLiteral("location"),
                          block->attachmentToken() + u':' + QString::number(block->size()));
    // Blocks are queued in the order of their images and hold their data until close() passes them
    // on.
    m_outputBlocks.push_back(std::move(block));
    return true;
}

// One smaller sub-block is enough to keep the codec for all. Two sub-blocks of 1000 bytes that
// compress to 1004 and 700 give true; 1004 and 1000 give false, as an equal size saves nothing.
// The caller must have checked that blocks() is not null.
bool XISFWriterEngine::anySubBlockShrank(const XISFOutputBlock& block) {
    for (const auto& part : *block.blocks()) {
        if (std::uint64_t(part->compressedData().size()) < part->uncompressedLength())
            return true;
    }
    return false;
}

Expected<void> XISFWriterEngine::close() {
    if (!m_xml.root() || m_closed) {
        devlog::error(QStringLiteral("XISF file not written because the writer is not open"));
        return fail(writeError(QStringLiteral("There is no open XISF file to write.")));
    }
    // Set before the failure test and the write, so that a second close() is refused whatever the
    // outcome of this one, and the metadata cannot be appended twice.
    m_closed = true;
    if (m_failed) {
        // A refused or failed image must never replace what the user has on disk.
        devlog::error(QStringLiteral("XISF file not written because an image could not be written"));
        return fail(writeError(
            QStringLiteral("The XISF file “%1” was not written because an image could not be written.")
                .arg(m_url.fileName())));
    }
    // Placed after the failure test, as a document that will not be written needs no metadata.
    // With no image added, the document still goes out, with an empty list of blocks.
    endXMLDocument();
    return blockfile::writeDocument(m_url.toLocalFile(), "XISF", XISFFileSignature(), m_xml, m_outputBlocks);
}

} // namespace nl
