/*
 * Reads monolithic XISF files into MOImage objects. Opening checks the signature, parses the XML
 * header into a metadata record for each Image element and keeps the file open; attached pixel
 * data is not read then. Reading an image looks its record up by index and hands
 * blockfile::readImage two steps: a plan that checks the declared sizes and names the stored
 * blocks, and a build that decompresses them and converts the samples into float planes. The two
 * steps share the size, channel count and decode flag as locals of one call. openURL has to
 * succeed before images are read; close drops the file.
 */
#include "image/xisf/XISFReaderEngine.h"

#include "foundation/math/NLFMatrix.h"
#include "foundation/math/NLFVector.h"
#include "foundation/system/NativeNames.h"
#include "foundation/text/NumberScanner.h"
#include "foundation/values/Variant.h"
#include "foundation/values/VariantProperty.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "image/compression/ByteShuffle.h"
#include "image/compression/Compressor.h"
#include "image/compression/DecompressionEngine.h"
#include "image/engine/NLIEngineInterval.h"
#include "image/fits/FITSKeywordTable.h"
#include "image/kxif/BlockFileReading.h"
#include "image/kxif/CreatorInfo.h"
#include "image/xisf/XISFFileSignature.h"
#include "image/xisf/XISFTypeNames.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <QFileInfo>

namespace nl {

namespace {

using headerxml::XmlChild;
using headerxml::XmlElement;
using namespace headervalues;
using PixelStorage = XISFReaderImageMetadata::PixelStorage;

Error corruptFile(const QString& description) {
    return Error::cocoa(Error::fileReadCorruptFile, description);
}

// Gives the bytes of one stored sample, or 0 for a type that convertRow cannot convert. The plan
// step of readImageAtIndex takes 0 as "do not decode", which also keeps a zero row size out of
// convertChannels.
std::uint64_t sampleSize(std::int64_t sampleFormat) {
    switch (sampleFormat) {
    case VariantTypeUInt8:
        return 1;
    case VariantTypeUInt16:
        return 2;
    case VariantTypeUInt32:
    case VariantTypeFloat32:
        return 4;
    case VariantTypeUInt64:
    case VariantTypeFloat64:
        return 8;
    default:
        return 0;
    }
}

// The character data directly inside an element (not that of its children).
QString directText(const XmlElement& element) {
    QString text;
    for (const XmlChild& child : element.children()) {
        if (child.kind == XmlChild::Kind::Text)
            text += child.text;
    }
    return text;
}

// Decodes data written as text in the header. Qt's decoders skip characters outside their
// alphabet, so line breaks and indentation in the XML do no harm. Another encoding gives none,
// which is different from an empty array: the record then has no header data at all.
std::optional<QByteArray> decodeText(const QString& encoding, const QString& text) {
    const QByteArray ascii = text.toLatin1();
    if (encoding == QLatin1String("base64"))
        return QByteArray::fromBase64(ascii);
    if (encoding == QLatin1String("hex"))
        return QByteArray::fromHex(ascii);
    return std::nullopt;
}

// Reads one sample through an unsigned word of the same size. The copy by memcpy allows a source
// address that is not aligned for T, and swapping the word before the bit cast means that a float
// with its bytes in the wrong order is never formed.
template <typename T>
T loadSample(const unsigned char* p, bool swap) {
    using Word = std::conditional_t<
        sizeof(T) == 1, std::uint8_t,
        std::conditional_t<sizeof(T) == 2, std::uint16_t,
                           std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
    Word word;
    std::memcpy(&word, p, sizeof word);
    if (swap)
        word = std::byteswap(word);
    return std::bit_cast<T>(word);
}

// Converts `count` samples `stride` bytes apart into floats.
template <typename T>
void convertSamples(float* destination, const unsigned char* source, std::uint64_t count,
                    std::uint64_t stride, bool swap) {
    // Values are converted but not scaled: a 16-bit 65535 becomes 65535.0. Integers above 2^24 and
    // doubles are rounded to the nearest precision a float has.
    for (std::uint64_t i = 0; i < count; ++i)
        destination[i] = static_cast<float>(loadSample<T>(source + i * stride, swap));
}

// Picks the conversion once for a whole row, so that the loop over the samples does not test the
// format again. The cases must match those of sampleSize, because the stride and the row size come
// from there.
void convertRow(std::int64_t sampleFormat, float* destination, const unsigned char* source,
                std::uint64_t count, std::uint64_t stride, bool swap) {
    switch (sampleFormat) {
    // A single byte has no byte order, so the swap flag is dropped here.
    case VariantTypeUInt8:
        return convertSamples<std::uint8_t>(destination, source, count, stride, false);
    case VariantTypeUInt16:
        return convertSamples<std::uint16_t>(destination, source, count, stride, swap);
    case VariantTypeUInt32:
        return convertSamples<std::uint32_t>(destination, source, count, stride, swap);
    case VariantTypeUInt64:
        return convertSamples<std::uint64_t>(destination, source, count, stride, swap);
    case VariantTypeFloat32:
        return convertSamples<float>(destination, source, count, stride, swap);
    case VariantTypeFloat64:
        return convertSamples<double>(destination, source, count, stride, swap);
    default:
        return;
    }
}

// Converts the decoded bytes of all channels into their sample buffers (`stride` floats from one
// row to the next), in bands of rows spread over the workers. Bytes that XISF shuffled as a whole
// (itemSize 2 or more) are unshuffled band by band into a small buffer on the way, so that no
// second image-sized buffer is made. False when a band's buffer cannot be made.
bool convertChannels(const QByteArray& data, std::size_t itemSize, const XISFReaderImageMetadata& record,
                     const std::vector<float*>& samples, std::uint64_t stride) {
    const std::uint64_t width = record.canvasWidth();
    const std::uint64_t height = record.canvasHeight();
    const std::uint64_t channels = samples.size();
    const std::uint64_t bytesPerSample = sampleSize(record.sampleFormat);
    const bool normal = record.pixelStorage == PixelStorage::Normal;
    // A row holds one channel's samples (planar) or every channel's (normal); the rows lie back to
    // back, channel after channel when planar.
    const std::uint64_t rowBytes = width * bytesPerSample * (normal ? channels : 1);
    const std::uint64_t rows = normal ? height : height * channels;
    // A band is about 256 KiB of source rows, but at least one row however wide. With planar
    // floats 1000 pixels wide, a row is 4000 bytes and a band 65 rows; three channels of 1000 rows
    // make 3000 rows in 47 bands, the last with 10. The row size must not be zero: the caller
    // comes here only with a known sample size and planes that have a width and a height.
    const std::uint64_t bandRows = std::max<std::uint64_t>(1, (std::uint64_t(256) << 10) / rowBytes);
    const std::uint64_t bands = (rows + bandRows - 1) / bandRows;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.constData());
    const bool unshuffles = itemSize >= 2;
    // The flag is written by several workers and carries no other data with it, so relaxed order
    // is enough. A band that fails just returns; the others still run, and the caller throws the
    // planes away.
    std::atomic<bool> failed{false};
    // Bands cover separate rows of the output, so the workers write to the shared planes without a
    // lock.
    dispatch::concurrentPerform(bands, [&](std::size_t band) {
        const std::uint64_t first = band * bandRows;
        const std::uint64_t count = std::min(rows, first + bandRows) - first;
        const std::uint8_t* source = bytes + first * rowBytes;
        std::unique_ptr<std::uint8_t[]> plain;
        if (unshuffles) {
            // The exception is caught inside the worker and turned into the flag, so that it does
            // not leave the block run by the dispatch call.
            try {
                plain = std::make_unique_for_overwrite<std::uint8_t[]>(count * rowBytes);
            } catch (const std::bad_alloc&) {
                failed.store(true, std::memory_order_relaxed);
                return;
            }
            // The whole block is passed, not just the band's part, because shuffling spreads the
            // bytes of an item over it. In 4000 bytes with an item size of 4, the first item has
            // its bytes at 0, 1000, 2000 and 3000. The range given counts in unshuffled bytes, so
            // the result lines up with the band's rows.
            byteshuffle::unshuffledRange(plain.get(), bytes, std::size_t(data.size()), itemSize,
                                         first * rowBytes, count * rowBytes);
            source = plain.get();
        }
        for (std::uint64_t r = 0; r < count; ++r) {
            const std::uint64_t row = first + r;
            const unsigned char* from = source + r * rowBytes;
            if (normal) {
                // Samples of one pixel lie side by side, so each channel is picked out with a
                // stride of a whole pixel. For 16-bit RGB, green starts at byte 2 and moves on by
                // 6 bytes.
                for (std::uint64_t c = 0; c < channels; ++c)
                    convertRow(record.sampleFormat, samples[c] + row * stride, from + c * bytesPerSample,
                               width, channels * bytesPerSample, record.bigEndian);
            } else {
                // Planar rows are numbered through all channels, so a band may end one channel and
                // begin the next. With a height of 100, row 250 is row 50 of the third channel.
                convertRow(record.sampleFormat, samples[row / height] + (row % height) * stride, from, width,
                           bytesPerSample, record.bigEndian);
            }
        }
    });
    return !failed.load(std::memory_order_relaxed);
}

} // namespace

XISFReaderEngine::XISFReaderEngine() = default;
XISFReaderEngine::~XISFReaderEngine() = default;

std::int64_t XISFReaderEngine::variantTypeFromString(const QString& name) {
    return xisftypes::variantTypeFromString(name);
}

// Checks the signature, then the header length, then the XML, and parses the elements last, since
// each part is found or bounded by the one before it. The file becomes a member only after the XML
// has been parsed, and is dropped again when the elements are refused.
Expected<void> XISFReaderEngine::openURL(const QUrl& url) {
    m_url = url;
    auto opened = blockfile::openForReading(url, "XISF");
    if (!opened)
        return fail(opened.error());
    auto file = std::move(*opened);
    // A negative size counts as 0. The value is kept because it bounds the header length here and
    // is passed on for the data blocks in readImageAtIndex.
    m_fileSize = std::uint64_t(std::max<qint64>(file->size(), 0));

    // The user gets one short message, with the detail as its recovery suggestion; the log gets
    // the detail directly.
    auto invalidHeader = [&](const QString& detail) {
        devlog::error(QStringLiteral("Invalid XISF header: %1").arg(detail));
        return fail(corruptFile(QStringLiteral("Invalid XISF header")).setRecoverySuggestion(detail));
    };
    const auto signature = XISFFileSignature::initWithData(file->read(qint64(FileSignature::size)));
    if (!signature || !signature->isValid())
        return invalidHeader(QStringLiteral("the signature is missing or invalid"));
    const std::uint64_t headerLength = signature->headerLength();
    // The length comes from the file and is checked before it is used as a read size. A file of
    // 5000 bytes can hold a header of at most 4984, as the signature takes 16.
    if (headerLength > m_fileSize - FileSignature::size)
        return invalidHeader(QStringLiteral("the header length %1 exceeds the file's %2 bytes")
                                 .arg(headerLength)
                                 .arg(m_fileSize));
    const QByteArray header = file->read(qint64(headerLength));
    // A read can return less than asked even though the size was checked, for example on an I/O
    // error; a shortened header must not reach the XML parser.
    if (std::uint64_t(header.size()) != headerLength) {
        devlog::error(QStringLiteral("Error while reading XISF file '%1': %2")
                          .arg(url.toString(), file->errorString()));
        return fail(corruptFile(QStringLiteral("The XISF header could not be read.")));
    }
    auto document = blockfile::parseHeader(header, "XISF");
    if (!document)
        return fail(document.error());
    m_xml = std::move(*document);
    // The first byte after the header: a header length of 4080 gives 4096.
    m_dataStart = FileSignature::size + headerLength;
    m_file = std::move(file);
    // parseHeader leaves its reason in m_headerRefusal, which ends the sentence below. Dropping
    // the file leaves close with nothing to do.
    if (!parseHeader()) {
        m_file.reset();
        return fail(corruptFile(QStringLiteral("The file “%1” is not an XISF file that can be read: %2.")
                                    .arg(url.fileName(), m_headerRefusal)));
    }
    return {};
}

// Takes two texts: one for the log, and one for the user that must read on after "is not an XISF
// file that can be read:". The result is false in every case, so that a parser can return the call
// directly.
bool XISFReaderEngine::refuseHeader(const QString& logLine, const QString& reason) {
    devlog::error(logLine);
    m_headerRefusal = reason;
    return false;
}

// Walks the direct children of the root in document order. An image that is refused fails the
// whole file, while a property that cannot be parsed is just left out; elements of other names are
// skipped.
bool XISFReaderEngine::parseHeader() {
    const auto& root = m_xml.root();
    if (!root || root->name() != QLatin1String("xisf"))
        return refuseHeader(QStringLiteral("Mailformed XISF header"),
                            QStringLiteral("its header is not an XISF header"));
    if (root->attributeValue(QStringLiteral("version")) != QLatin1String("1.0"))
        return refuseHeader(QStringLiteral("Not an XISF version 1.0 file"),
                            QStringLiteral("it is not an XISF version 1.0 file"));
    for (const auto& child : root->childElements()) {
        if (child->name() == QLatin1String("Image")) {
            if (!parseImageElement(*child))
                return false;
        } else if (child->name() == QLatin1String("Metadata")) {
            for (const auto& property : child->childElements()) {
                if (property->name() != QLatin1String("Property"))
                    continue;
                if (auto parsed = parsePropertyElement(*property))
                    appendMetadata(parsed);
            }
        }
    }
    return true;
}

// Fills one record from an Image element. It refuses what would make the samples unreadable
// (dimensions, channel count, format, byte order, storage) and is lenient with the rest. Faults in
// the data blocks are not judged here but when the image is read, so that they do not stop the
// file from opening.
bool XISFReaderEngine::parseImageElement(const XmlElement& element) {
    auto record = std::make_shared<XISFReaderImageMetadata>();
    // The record is appended before it is filled; both places share the same object. Images are
    // thus numbered in the order of their elements.
    appendImageMetadata(record);
    if (const auto uuid = element.attribute(QStringLiteral("uuid")))
        record->uuid = *uuid;

    const auto geometry = unsignedFields(element.attributeValue(QStringLiteral("geometry")));
    // The last field is the channel count, so four fields describe three dimensions, hence the
    // minus one in the messages. With fewer than three fields the record keeps its initial size
    // and channel count, and the channel check below decides on those.
    if (geometry.size() > 3)
        return refuseHeader(
            QStringLiteral("XISF images with %1 dimensions not supported").arg(geometry.size() - 1),
            QStringLiteral("it holds an image of %1 dimensions").arg(geometry.size() - 1));
    if (geometry.size() == 3) {
        record->setCanvasWidth(geometry[0]);
        record->setCanvasHeight(geometry[1]);
        record->nChannels = geometry[2];
    }
    if (record->nChannels != 1 && record->nChannels != 3)
        return refuseHeader(
            QStringLiteral("XISF images with %1 channels not supported").arg(record->nChannels),
            QStringLiteral("it holds an image of %1 channels, not 1 or 3").arg(record->nChannels));
    // Without a sample format the stored bytes cannot be read as samples at all.
    const auto format = element.attribute(QStringLiteral("sampleFormat"));
    if (!format)
        return refuseHeader(QStringLiteral("XISF image without a sample format not supported"),
                            QStringLiteral("an image does not say the format of its samples"));
    record->sampleFormat = variantTypeFromString(*format);
    // The test relies on the order of the type constants: from UInt8 up to Float64 they have to
    // stay in one run.
    if (record->sampleFormat < VariantTypeUInt8 || record->sampleFormat > VariantTypeFloat64)
        return refuseHeader(QStringLiteral("XISF sample format '%1' not supported").arg(*format),
                            QStringLiteral("its sample format “%1” is not supported").arg(*format));
    // A missing attribute, or "little", leaves the record as it was made. An unknown word is
    // refused, because samples read in the wrong order would give a wrong picture and no error.
    if (const auto order = element.attribute(QStringLiteral("byteOrder"))) {
        if (*order == QLatin1String("big"))
            record->bigEndian = true;
        else if (*order != QLatin1String("little"))
            return refuseHeader(QStringLiteral("XISF byte order '%1' not supported").arg(*order),
                                QStringLiteral("its byte order “%1” is not supported").arg(*order));
    }
    // Treated like the byte order: an unknown layout would mix up the channels silently, so it is
    // refused. "Planar" leaves the record as it was made.
    if (const auto storage = element.attribute(QStringLiteral("pixelStorage"))) {
        if (*storage == QLatin1String("Normal"))
            record->pixelStorage = PixelStorage::Normal;
        else if (*storage != QLatin1String("Planar"))
            return refuseHeader(QStringLiteral("XISF pixel storage '%1' not supported").arg(*storage),
                                QStringLiteral("its pixel storage “%1” is not supported").arg(*storage));
    }
    if (const auto type = element.attribute(QStringLiteral("imageType")))
        record->setImageType(*type);
    // Bounds such as 0:1 become the black and white levels. When the pair cannot be parsed, the
    // record's own levels stay.
    if (const auto bounds = parseRealPair(element.attributeValue(QStringLiteral("bounds")))) {
        record->black = float(bounds->first);
        record->white = float(bounds->second);
    }
    if (const auto space = element.attribute(QStringLiteral("colorSpace")))
        record->colorSpace = NLIImageMetadata::colorSpaceFromString(*space);
    if (const auto offset = element.attribute(QStringLiteral("offset"))) {
        NumberScanner scanner(*offset);
        double pedestal = 0;
        // An offset that is not a number counts as 0, and a pedestal of 0 is not written to the
        // image later.
        record->pedestal = scanner.scanDouble(pedestal) ? pedestal : 0;
    }

    // Where the data is: attached after the header, or inline in the element, or embedded in a
    // <Data> child, which then also carries the compression attributes.
    const QString location = element.attributeValue(QStringLiteral("location"));
    const XmlElement* described = &element;
    // The encoding follows the seven characters of "inline:", so "inline:base64" leaves "base64".
    // Only the element's direct text is decoded, because an Image may also hold properties and
    // keywords whose text would otherwise be taken for pixel data.
    if (location.startsWith(QLatin1String("inline:"))) {
        record->headerData = decodeText(location.mid(7), directText(element));
    } else if (location == QLatin1String("embedded")) {
        for (const auto& child : element.childElements()) {
            if (child->name() == QLatin1String("Data")) {
                record->headerData =
                    decodeText(child->attributeValue(QStringLiteral("encoding")), child->textContent());
                // The compression attributes are looked up on this element from here on. The
                // search ends with the first Data child.
                described = child.get();
                break;
            }
        }
    } else if (const auto attached = parseLocationValue(location)) {
        // For data attached to the file the length is the stored one, before any decompression.
        record->position = attached->position;
        record->compressedLength = attached->length;
    }
    // Counts the decoded bytes, not the characters of the text: 16 characters of base64 can stand
    // for 12 bytes.
    if (record->headerData)
        record->compressedLength = std::uint64_t(record->headerData->size());

    if (const auto compression =
            parseCompressionValue(described->attributeValue(QStringLiteral("compression")))) {
        // The name is kept beside the type because an unknown codec has the type 0; only a name
        // that is not empty then tells it from data without compression.
        record->codecName = compression->codecName;
        record->compressionType = NLIImageMetadata::compressionTypeFromString(compression->codecName);
        record->uncompressedLength = compression->uncompressedLength;
        record->itemSize = compression->itemSize;
    }
    // XISF 1.0 names the sub-block list "subblocks"; "blocks" is read from older writers.
    const auto subblocks = described->attribute(QStringLiteral("subblocks"));
    // The result is only noted in the record. readImageAtIndex refuses such an image, while the
    // others in the file can still be read.
    bool wellFormed = true;
    const auto listed =
        parseBlockList(subblocks.value_or(described->attributeValue(QStringLiteral("blocks"))), &wellFormed);
    record->malformedBlockList = !wellFormed;
    // A listed set of sub-blocks takes the place of the single block. Without a list the whole
    // data is one block, and when no uncompressed length was given it is taken as equal to the
    // stored one: 6000 plain bytes make a block of 6000 and 6000. With no lengths at all the
    // record has no blocks, and the image is built without pixels.
    if (!listed.empty()) {
        for (const BlockLengths& lengths : listed)
            record->blocks.push_back(
                XISFReaderCompressorBlock::withLengths(lengths.compressedLength, lengths.uncompressedLength));
    } else if (record->compressedLength != 0 || record->uncompressedLength != 0) {
        if (record->uncompressedLength == 0)
            record->uncompressedLength = record->compressedLength;
        record->blocks.push_back(
            XISFReaderCompressorBlock::withLengths(record->compressedLength, record->uncompressedLength));
    }

    for (const auto& child : element.childElements()) {
        if (child->name() == QLatin1String("Property")) {
            if (auto property = parsePropertyElement(*child))
                record->properties().append(property);
        } else if (child->name() == QLatin1String("FITSKeyword")) {
            // The texts are passed on as they stand in the attributes, in document order; they are
            // applied to the image at the end of readImageAtIndex.
            record->fitsKeywords().append(FITSKeyword(child->attributeValue(QStringLiteral("name")),
                                                      child->attributeValue(QStringLiteral("value")),
                                                      child->attributeValue(QStringLiteral("comment"))));
        }
    }
    return true;
}

// Returns null for a property that cannot be represented, and both callers then leave it out.
// Vectors and matrices are taken only as inline base64; one stored elsewhere is dropped.
std::shared_ptr<VariantProperty> XISFReaderEngine::parsePropertyElement(const XmlElement& element) {
    const QString id = element.attributeValue(QStringLiteral("id"));
    const std::int64_t type = variantTypeFromString(element.attributeValue(QStringLiteral("type")));
    std::shared_ptr<Variant> variant;
    if (Variant::isVectorType(type) || Variant::isMatrixType(type)) {
        if (element.attributeValue(QStringLiteral("location")) != QLatin1String("inline:base64"))
            return nullptr;
        const QByteArray data = QByteArray::fromBase64(element.textContent().trimmed().toLatin1());
        // A count that is missing or not a number becomes 0.
        auto count = [&](const char* name) {
            NumberScanner scanner(element.attributeValue(QString::fromLatin1(name)));
            std::uint64_t value = 0;
            return scanner.scanUInt64(value) ? value : 0;
        };
        if (Variant::isVectorType(type))
            variant = Variant::variantWithVector(NLFVector::vectorWithData(data, count("length"), type));
        else
            variant = Variant::variantWithMatrix(
                NLFMatrix::matrixWithData(data, count("rows"), count("columns"), type));
    } else {
        // The value attribute goes first, even when it is empty; the element's text is used only
        // when there is no such attribute.
        const QString text = element.attribute(QStringLiteral("value")).value_or(element.textContent());
        // XISF writes logical values as true and false (or 1 and 0).
        if (type == VariantTypeBool && (text == QLatin1String("true") || text == QLatin1String("1")))
            variant = Variant::variantWithBool(true);
        else if (type == VariantTypeBool && (text == QLatin1String("false") || text == QLatin1String("0")))
            variant = Variant::variantWithBool(false);
        else
            variant = Variant::variantWithString(text, type);
    }
    if (!variant)
        return nullptr;
    return VariantProperty::propertyWithName(id, std::move(variant));
}

// Null when the lookup finds no record or one of another type; readImageAtIndex passes this on as
// an image that does not exist.
std::shared_ptr<XISFReaderImageMetadata>
XISFReaderEngine::xisfImageMetadataAtIndex(std::uint64_t index) const {
    return std::dynamic_pointer_cast<XISFReaderImageMetadata>(imageMetadataAtIndex(index));
}

// Describes the read as steps and leaves running them to blockfile::readImage. Both steps use the
// record without testing it, so they may run only when steps.exists is true, and build relies on
// the values that plan has stored in the locals below. The steps hold references to these locals
// and must not outlive the call.
Expected<std::shared_ptr<MOImage>> XISFReaderEngine::readImageAtIndex(std::uint64_t index) {
    const auto record = xisfImageMetadataAtIndex(index);
    const blockfile::ImageSource source{"XISF",
                                        "XISFReaderEngine",
                                        m_url,
                                        m_file.get(),
                                        m_dataStart,
                                        m_fileSize,
                                        QStringLiteral("the data block lies outside the file"),
                                        QStringLiteral("the data block at offset %1 is cut short")};
    std::uint64_t width = 0, height = 0, channels = 0;
    bool decode = false;
    blockfile::ImageReadSteps steps;
    steps.exists = record != nullptr;
    steps.plan = [&](const blockfile::ImageRead& read) -> Expected<std::vector<blockfile::StoredElement>> {
        auto refuse = [&](const QString& detail) { return fail(read.refuse(detail)); };
        // Check every size before anything is read or allocated.
        width = record->canvasWidth();
        height = record->canvasHeight();
        channels = record->nChannels;
        // This limit has to come first: the product of width and height further down is not
        // checked for overflow and relies on both being bounded.
        if (width > m_maximumDimension || height > m_maximumDimension)
            return refuse(QStringLiteral("the image of %1 × %2 pixels exceeds %3 pixels")
                              .arg(width)
                              .arg(height)
                              .arg(m_maximumDimension));
        const std::uint64_t bytesPerSample = sampleSize(record->sampleFormat);
        // Every image has a sample format (the header refuses one without).
        decode = !record->blocks.empty() && bytesPerSample != 0;
        std::vector<blockfile::StoredElement> elements;
        if (decode) {
            if (record->malformedBlockList)
                return refuse(QStringLiteral("the sub-block list is malformed"));
            // Data of a codec not known here would be taken for stored samples.
            if (record->compressionType == 0 && !record->codecName.isEmpty()) {
                // A codec this program does not have (such as "zstd"): the file is not damaged.
                const QString codec = record->codecName;
                devlog::error(
                    QStringLiteral(
                        "Error while reading image %1 from XISF file: the codec '%2' is not supported")
                        .arg(index)
                        .arg(codec));
                // This branch builds its own error with advice for the user, so it does not go
                // through refuse and has to end the interval itself.
                read.failInterval(QStringLiteral("error: codec '%1' not supported").arg(codec));
                return fail(Error::cocoa(
                    Error::fileReadCorruptFile,
                    QStringLiteral(
                        "The XISF file “%1” is compressed with the codec “%2”, which is not supported.")
                        .arg(m_url.fileName(), codec),
                    QStringLiteral(
                        "Save the image again with zlib or LZ4 compression, or without compression, in the "
                        "program that wrote it.")));
            }
            // The item size is narrowed to 8 bits when the codec is made; 256 would become 0
            // there.
            if (record->itemSize > 255)
                return refuse(
                    QStringLiteral("the shuffle item size %1 is not supported").arg(record->itemSize));
            // Both sums start at 0 and turn to none at the first overflow, then stay none for the
            // remaining blocks.
            std::optional<std::uint64_t> stored = 0;
            std::optional<std::uint64_t> decoded = 0;
            for (const auto& block : record->blocks) {
                stored = stored ? checkedAdd(*stored, block->compressedLength()) : std::nullopt;
                decoded = decoded ? checkedAdd(*decoded, block->uncompressedLength()) : std::nullopt;
            }
            // The sizes must match exactly, since convertChannels walks the rows by these numbers
            // without testing for the end of the data. Three channels of 4-byte samples at 6000 ×
            // 4000 pixels need 12 × 24,000,000, that is 288,000,000 bytes.
            const auto expected = checkedMul(channels * bytesPerSample, width * height);
            if (!decoded || !expected || *decoded != *expected)
                return refuse(QStringLiteral("the data does not hold %1 × %2 × %3 samples of %4 bytes")
                                  .arg(width)
                                  .arg(height)
                                  .arg(channels)
                                  .arg(bytesPerSample));
            // The decoded data of an image, whatever its sample size, stays within what one image of
            // the block formats may make (HeaderValues.h): a few megabytes of compressed zeros can
            // declare gigabytes.
            if (*expected > maximumDecodedBytes(m_maximumDimension))
                return refuse(
                    QStringLiteral("its data decodes to %1 bytes, more than the %2 bytes one image may hold")
                        .arg(*expected)
                        .arg(maximumDecodedBytes(m_maximumDimension)));
            // The sum of the stored lengths overflowed, so no file could hold the blocks. The
            // message depends on where the data was declared to be.
            if (!stored)
                return refuse(
                    record->headerData
                        ? QStringLiteral("the data held in the header does not match its sub-blocks")
                        : source.outside);
            // The element shares its blocks with the record, and build later decodes them from
            // there. The pointer to the header data also points into the record, which this call
            // keeps alive.
            elements.push_back({{record->blocks.begin(), record->blocks.end()},
                                record->position,
                                *stored,
                                record->headerData ? &*record->headerData : nullptr});
        }
        return elements;
    };
    steps.build = [&](const blockfile::ImageRead& read,
                      const std::vector<blockfile::StoredElement>&) -> Expected<std::shared_ptr<MOImage>> {
        auto refuse = [&](const QString& detail) { return fail(read.refuse(detail)); };
        auto image = MOImage::init();
        if (record->uuid)
            image->setUuid(*record->uuid);
        image->setCanvasWidth(width);
        image->setCanvasHeight(height);
        if (record->pedestal != 0)
            image->setProperty(VariantProperty::propertyWithStandardName(QStringLiteral("pedestal"),
                                                                         QVariant(record->pedestal)));

        auto layer = std::make_shared<MOLayer>();
        image->appendLayer(layer);
        // The channel count decides: a "Gray" colour space with three channels (or none given) must
        // still give a layer that holds three channels.
        layer->setLayerType(channels == 3 ? NLIColorSpaceRGB : NLIColorSpaceGray);
        layer->setName(QStringLiteral("New Layer"));
        layer->setVisible(true);
        layer->setLocked(false);
        layer->setActive(true);
        layer->setFrame(Rect::make(0, 0, double(width), double(height)));

        // The decoded bytes of every channel; when XISF shuffled them as a whole, still shuffled (by
        // wholeItemSize), to be unshuffled band by band on their way into the channels.
        QByteArray data;
        // Stays 0 when the codec undoes the shuffle itself or there is none; convertChannels
        // unshuffles only from 2 upwards.
        std::size_t wholeItemSize = 0;
        if (decode) {
            auto codec = Compressor::newCompressorWithType(record->compressionType,
                                                           static_cast<std::uint8_t>(record->itemSize));
            if (!codec)
                return refuse(QStringLiteral("the data names an unknown codec"));
            // Some writers store a sub-block that would not shrink as it is, which only its equal
            // sizes tell; a compressed sub-block can have equal sizes too, so such a sub-block is
            // decoded first and taken as stored bytes only when it does not decode.
            DecompressionEngine::Element element{codec, {}, {}};
            element.decodesStoredFirst = true;
            for (const auto& block : record->blocks) {
                element.blocks.push_back(block);
                // Kept in step with the blocks, one flag for each at the same index.
                element.stored.push_back(block->compressedLength() == block->uncompressedLength());
            }
            const bool anyStored =
                std::find(element.stored.begin(), element.stored.end(), true) != element.stored.end();
            // XISF shuffles the whole data block and then cuts it into sub-blocks: the sub-blocks are
            // decoded without the shuffle into one buffer, stored sub-blocks included, and the joined
            // bytes are unshuffled below.
            if (codec->shufflesBlocks() && (anyStored || record->blocks.size() > 1)) {
                // Unshuffling each part by itself would combine bytes of different items, as a
                // part may hold nothing but the first bytes of many items. The codec is therefore
                // made again with an item size of 1, which means no shuffle, and the real size is
                // kept for convertChannels. A lone compressed block keeps its codec, which then
                // does both.
                wholeItemSize = codec->itemSize();
                element.codec = Compressor::newCompressorWithType(codec->compressionType(), 1);
            }
            auto decoded = std::move(DecompressionEngine::decompressEach({element}).front());
            // The blocks belong to the record, which lives on in the reader, so their compressed
            // bytes would stay in memory. They are released before the result is tested, and so on
            // failure too, and before the planes are allocated.
            for (const auto& block : record->blocks)
                block->setCompressedData(QByteArray());
            if (!decoded)
                return refuse(QStringLiteral("the data does not decompress"));
            data = std::move(*decoded);
        }

        std::vector<std::pair<std::shared_ptr<MOChannel>, std::shared_ptr<PixelBuffer>>> planes;
        // The layer gets its full number of channels in any case. A channel without data or with
        // an empty area has no pixel buffer and is left out of the planes, which keeps zero sizes
        // away from convertChannels.
        for (std::uint64_t c = 0; c < channels; ++c) {
            auto channel = std::make_shared<MOChannel>();
            layer->appendChannel(channel);
            if (record->blocks.empty() || width == 0 || height == 0)
                continue;
            planes.emplace_back(std::move(channel), std::make_shared<PixelBuffer>(width, height));
        }
        if (decode && !planes.empty()) {
            // The locks are gathered in a list so that they all last until the conversion is done.
            // They end with this block, or with an early return, before the buffers are given to
            // the channels.
            std::vector<std::unique_ptr<PixelBuffer::WriteLock>> locks;
            std::vector<float*> samples;
            for (const auto& plane : planes) {
                locks.push_back(std::make_unique<PixelBuffer::WriteLock>(*plane.second));
                samples.push_back(plane.second->mutableData());
                if (!locks.back()->ok() || !samples.back())
                    return refuse(QStringLiteral("there is not enough memory for the image"));
            }
            // The planes have the same width and height, so the row stride of the first serves for
            // the others.
            if (!convertChannels(data, wholeItemSize, *record, samples, planes.front().second->rowStride()))
                return refuse(QStringLiteral("there is not enough memory for the image"));
        }
        // The decoded bytes are no longer needed and can be as large as the planes themselves, so
        // they are released at once.
        data = QByteArray();
        for (auto& plane : planes)
            plane.first->setPixelBuffer(std::move(plane.second));

        // The name and the image type are first taken from the file's path, with "Light" when the
        // path tells no type. A file called M31.stack.xisf gives the base name "M31.stack".
        const QString path = m_url.toLocalFile();
        image->mergePropertyWithStandardPath(QStringLiteral("name"),
                                             displayName(QFileInfo(path).completeBaseName()));
        image->setImageType(
            fits_keyword_table::normalizeImageTypeString(path).value_or(QStringLiteral("Light")));
        // The keywords come last, when the values taken from the path are already in place.
        if (!record->fitsKeywords().isEmpty())
            fits_keyword_table::applyFITSKeywords(*image, record->fitsKeywords());
        return image;
    };
    return blockfile::readImage(source, index, steps);
}

// May be called again, or after a failed openURL: without a file it does nothing and still
// succeeds. The metadata records are kept.
Expected<void> XISFReaderEngine::close() {
    if (m_file)
        m_file->close();
    m_file.reset();
    return {};
}

} // namespace nl
