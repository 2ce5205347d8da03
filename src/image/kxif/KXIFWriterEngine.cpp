/*
 * Builds a KXIF file in memory, as an XML header and a list of compressed attachments, and hands
 * both over for writing only in close(). openURL() must come first and creates the root element;
 * each writeImage() then appends an image element, compresses the channels in batches and queues
 * their output blocks, noting in each channel element where its data belongs. close() adds the
 * file-level properties and passes header and blocks to blockfile::writeDocument(). The calls
 * share m_failed: once an image fails, close() refuses to write the file.
 */
#include "image/kxif/KXIFWriterEngine.h"

#include "foundation/Variant.h"
#include "foundation/VariantProperty.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "image/SampleValues.h"
#include "image/compression/CompressionEngine.h"
#include "image/engine/NLIEngineInterval.h"
#include "image/engine/NLIImageMetadata.h"
#include "image/kxif/BlockFileWriting.h"
#include "image/kxif/ChannelSamples.h"
#include "image/kxif/CreatorInfo.h"
#include "image/kxif/HeaderValues.h"
#include "image/kxif/KXIFAdjustments.h"
#include "image/kxif/KXIFFileSignature.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include <QDateTime>
#include <QLocale>

namespace nl {

using headerxml::XmlElement;

const QString KXIFWriterEngine::namespaceURI = QStringLiteral("http://www.quillfern.com/nightloom/kxif");

namespace {

const QString kYes = QStringLiteral("yes");
const QString kNo = QStringLiteral("no");

QString yesNo(bool value) {
    return value ? kYes : kNo;
}

// The fewest digits that read back to the same double: 0.1 gives "0.1", not "0.10000000000000001".
QString shortest(double value) {
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// One side of a frame as a whole number of samples, the fraction dropped: 100.7 gives 100. The
// size check, the batching and the packing all go through this function, so they agree on a
// channel's size.
std::uint64_t frameSamples(double size) {
    // Written as a negation so that NaN, which fails every comparison, also gives 0.
    if (!(size > 0))
        return 0;
    // Converting a double too large for the integer type is undefined in C++, so huge and infinite
    // sizes stop at 1e12. Two such sides multiply to 1e24, which the overflow checks of the
    // callers catch.
    return size >= 1e12 ? std::uint64_t(1e12) : std::uint64_t(size);
}

// The number of compression blocks of a channel of width × height samples (at least 1, so that
// empty and oversized frames count as well).
std::uint64_t channelBlockCount(std::uint64_t width, std::uint64_t height) {
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(width, height, &bytes) || __builtin_mul_overflow(bytes, 4, &bytes))
        return 1;
    constexpr std::uint64_t blockSize = CompressionEngine::defaultBlockSize;
    // Rounds up without adding to bytes first, which could overflow. With 32 MiB blocks, 4096 ×
    // 4096 samples are 64 MiB and give 2 blocks; 4097 × 4096 leave a remainder of 16384 bytes and
    // give 3.
    return std::max<std::uint64_t>(1, bytes / blockSize + (bytes % blockSize != 0 ? 1 : 0));
}

Error writeError(const QString& description) {
    return Error::cocoa(Error::fileWriteUnknown, description);
}

} // namespace

KXIFWriterEngine::KXIFWriterEngine()
    : m_compressor(Compressor::newCompressorWithType(CompressionTypeLZFSEShuffled, 4)) {}

KXIFWriterEngine::~KXIFWriterEngine() = default;

// Only notes the URL and starts the header; the path is not tried here, so one that cannot be
// written shows up in close(). m_closed and m_failed are not reset, so each file needs an engine
// of its own.
Expected<void> KXIFWriterEngine::openURL(const QUrl& url) {
    if (!url.isLocalFile()) {
        devlog::error(QStringLiteral("KXIF writer not opened because the URL is no local file"));
        return fail(writeError(QStringLiteral("“%1” is not a file on this computer.").arg(url.toString())));
    }
    m_url = url;
    startXMLDocument();
    return {};
}

// A root element is also the sign that the writer is open: writeImage() and close() test for it.
// KXIFReaderEngine accepts no root but <kxif version="1.0">, so name and version must stay in step
// with it.
void KXIFWriterEngine::startXMLDocument() {
    auto root = std::make_shared<XmlElement>(QStringLiteral("kxif"));
    root->setDefaultNamespace(namespaceURI);
    root->setAttribute(QStringLiteral("version"), QStringLiteral("1.0"));
    root->appendComment(QStringLiteral("Nightloom Extensible Image File - KXIF version 1.0"));
    m_xml = headerxml::XmlDocument(root);
}

// Runs from close(), so the metadata element follows the images and the creation time is that of
// closing. Each variant is a temporary that lives until its full statement ends, long enough for
// xmlPropertyElement() to read it through the raw pointer.
void KXIFWriterEngine::endXMLDocument() {
    auto metadata = m_xml.root()->appendElement(QStringLiteral("metadata"));
    metadata->appendElement(
        xmlPropertyElement(QStringLiteral("KXIF:creationTime"),
                           Variant::variantWithDate(QDateTime::currentDateTimeUtc()).get()));
    // The form of this text matters to reading: KXIFReaderEngine::isLegacyCreatorApplication()
    // looks for builds before 10 in such a text, and the attachments of those files are read one
    // after the other instead of by offset.
    metadata->appendElement(
        xmlPropertyElement(QStringLiteral("KXIF:creatorApplication"),
                           Variant::variantWithString(creatorinfo::creatorApplication()).get()));
    metadata->appendElement(
        xmlPropertyElement(QStringLiteral("KXIF:creatorOS"),
                           Variant::variantWithString(creatorinfo::operatingSystemVersion()).get()));
    metadata->appendElement(xmlPropertyElement(
        QStringLiteral("KXIF:author"), Variant::variantWithString(creatorinfo::userFullName()).get()));
}

// Works in three steps: the size check, which leaves the header untouched; the image's elements
// with their layers and channels; then the channel data, batch by batch. The elements exist before
// their data is compressed, and addOutputBlock() completes them afterwards.
Expected<void> KXIFWriterEngine::writeImage(const std::shared_ptr<MOImage>& image,
                                            const std::shared_ptr<NLIImageMetadata>& metadata) {
    NLIEngineInterval interval("KXIFWriterEngine", "writeImage", m_url);
    if (!image || !m_xml.root() || m_closed) {
        devlog::error(
            QStringLiteral("KXIF image not written because there is no image or the writer is not open"));
        // A refused call counts as a failed image too, so a later close() writes nothing.
        m_failed = true;
        return fail(writeError(QStringLiteral("There is no image or no open KXIF file to write.")));
    }
    // The readers refuse an image whose channels decode to more than they allow (HeaderValues.h):
    // such an image is not written, rather than written into a file that cannot be opened.
    if (m_writeBlocks) {
        // Sums width × height × 4 bytes × channels over the layers, from the frames and not the
        // buffers. One RGB layer of 16384 × 16384 needs 16384 × 16384 × 4 × 3 = 3 GiB, exactly the
        // limit, and passes; one more sample does not. An empty optional means that a product or
        // the sum overflowed.
        std::optional<std::uint64_t> bytes = 0;
        for (const auto& layer : image->layers()) {
            const Rect frame = layer->frame();
            const auto samples =
                headervalues::checkedMul(frameSamples(frame.size.width), frameSamples(frame.size.height));
            const auto layerBytes =
                samples ? headervalues::checkedMul(*samples, 4 * layer->channels().size()) : std::nullopt;
            bytes = layerBytes ? headervalues::checkedAdd(*bytes, *layerBytes) : std::nullopt;
            // Leaving at once is required: the next round would read *bytes, which must not happen
            // when it is empty. The test after the loop reports both cases.
            if (!bytes || *bytes > headervalues::maximumDecodedBytes())
                break;
        }
        if (!bytes || *bytes > headervalues::maximumDecodedBytes()) {
            devlog::error(QStringLiteral("KXIF image not written because its layers hold more than %1 bytes")
                              .arg(headervalues::maximumDecodedBytes()));
            m_failed = true;
            return fail(Error::cocoa(
                Error::featureUnsupported,
                QStringLiteral("The image’s layers hold more samples than a KXIF file may (%1 GiB).")
                    .arg(headervalues::maximumDecodedBytes() >> 30),
                QStringLiteral("Merge or remove layers, or reduce the image’s size.")));
        }
    }
    auto element = m_xml.root()->appendElement(QStringLiteral("image"));
    writeImageElementAttributes(*element, *image);
    const QVariantMap adjustments = image->adjustments();
    element->appendElement(adjustmentsElement(adjustments));
    if (metadata)
        writeImageElements(*element, *metadata);

    // A channel whose data is still to be compressed. The element is the very node already hanging
    // in the header, so attributes set on it later appear there; the layer is kept because its
    // frame gives the channel's size.
    struct PendingChannel {
        std::shared_ptr<XmlElement> element;
        std::shared_ptr<MOChannel> channel;
        std::shared_ptr<MOLayer> layer;
    };
    std::vector<PendingChannel> pending;
    for (const auto& layer : image->layers()) {
        auto layerNode = layerElement(*layer, adjustments);
        element->appendElement(layerNode);
        for (const auto& channel : layer->channels()) {
            auto channelNode = channelElement(*channel);
            layerNode->appendElement(channelNode);
            // Without m_writeBlocks nothing becomes pending, the loop below does not run, and the
            // channel elements stay without a "location".
            if (m_writeBlocks)
                pending.push_back({channelNode, channel, layer});
        }
    }

    // With 32 MiB blocks a channel has only a few, so channels are compressed together, as many
    // at a time as give every worker a block; that also bounds the packed copies held at once.
    const std::uint64_t workers = dispatch::defaultWidth();
    bool result = true;
    for (std::size_t first = 0; result && first < pending.size();) {
        std::size_t last = first;
        // Takes channels until their blocks reach the number of workers. With 8 workers and 3
        // blocks a channel the count goes 3, 6, 9, so a batch has three channels. The test last ==
        // first admits one channel in any case; without it a width of 0 would leave first where it
        // is and the loop would not end.
        for (std::uint64_t blocks = 0; last < pending.size() && (last == first || blocks < workers); ++last) {
            const Rect frame = pending[last].layer->frame();
            blocks += channelBlockCount(frameSamples(frame.size.width), frameSamples(frame.size.height));
        }
        std::vector<QByteArray> data(last - first);
        // A channel whose buffer holds exactly the layer's frame in packed rows is compressed
        // where it lies, read-locked until its blocks are made; the others are copied into
        // packed rows first. The locks outlive the output blocks made below.
        std::vector<std::unique_ptr<PixelBuffer::ReadLock>> locks;
        std::vector<std::shared_ptr<PixelBuffer>> viewed;
        // 1 where the channel must still be copied into packed rows, 0 where data[i] already views
        // the buffer. Index i stands for pending[first + i] in all the vectors of a batch.
        std::vector<char> copy(data.size(), 1);
        for (std::size_t i = 0; i < data.size(); ++i) {
            const PendingChannel& entry = pending[first + i];
            auto buffer = entry.channel ? entry.channel->pixelBuffer() : nullptr;
            if (!buffer)
                continue;
            const Rect frame = entry.layer->frame();
            const std::uint64_t width = frameSamples(frame.size.width);
            const std::uint64_t height = frameSamples(frame.size.height);
            // Width, height and stride must all match, because the view is one unbroken run of
            // samples. A layer 100 wide in a buffer with a row stride of 128 has 28 extra samples
            // after each row and takes the copying path.
            if (width == 0 || height == 0 || buffer->width() != width || buffer->height() != height ||
                buffer->rowStride() != width)
                continue;
            auto lock = std::make_unique<PixelBuffer::ReadLock>(*buffer);
            // A buffer that cannot be locked or has no data here is left to channelData(); the
            // lock, if taken, is released on leaving this round.
            if (!lock->ok() || !buffer->data())
                continue;
            // QByteArray::fromRawData() copies nothing and owns nothing, so the buffer must stay
            // alive, locked and unchanged while the compressor reads it. The product cannot
            // overflow, since the size check above has already bounded it.
            data[i] = QByteArray::fromRawData(reinterpret_cast<const char*>(buffer->data()),
                                              qsizetype(width * height * 4));
            copy[i] = 0;
            locks.push_back(std::move(lock));
            viewed.push_back(std::move(buffer));
        }
        // A packed copy that cannot be made fails its channel (the copies run on pool threads,
        // which must not throw).
        std::vector<char> packed(data.size(), 1);
        dispatch::concurrentPerform(data.size(), [&](std::size_t i) {
            const PendingChannel& entry = pending[first + i];
            if (!copy[i])
                return;
            try {
                data[i] = entry.channel ? channelData(*entry.channel, *entry.layer) : QByteArray();
            } catch (const std::bad_alloc&) {
                packed[i] = 0;
            }
        });
        auto blocks = KXIFOutputBlock::initWithEachData(std::move(data), m_compressor);
        // As when one channel after another is compressed: the channels after a failed one get
        // no blocks.
        for (std::size_t i = 0; result && i < blocks.size(); ++i) {
            if (!packed[i])
                devlog::error(QStringLiteral("KXIF channel not packed because there is not enough memory"));
            // packed[i] is tested first: a channel whose copy failed was still handed to the
            // compressor, as whatever data[i] held, and its block must not reach the header.
            // Blocks are added in the order of the channel elements.
            result = packed[i] && addOutputBlock(pending[first + i].element, std::move(blocks[i]));
        }
        first = last;
    }
    // Elements and blocks added before the failure are not taken back. m_failed makes that
    // harmless, because close() then writes none of them.
    if (!result) {
        m_failed = true;
        devlog::error(QStringLiteral("KXIF image not written because a channel could not be compressed"));
        return fail(writeError(QStringLiteral("The image data could not be compressed.")));
    }
    interval.succeed();
    return {};
}

// Fills in what describes the image as a whole. These attributes come from the image itself;
// writeImageElements() adds what the separate metadata record holds.
void KXIFWriterEngine::writeImageElementAttributes(XmlElement& element, const MOImage& image) const {
    element.setAttribute(QStringLiteral("uuid"), image.uuid());
    const auto layers = image.layers();
    QString geometry = QStringLiteral("%1:%2:%3")
                           .arg(image.canvasWidth())
                           .arg(image.canvasHeight())
                           .arg(image.layerType() == NLIColorSpaceGray ? 1 : 3);
    // The layer count is left out when it is 1: an RGB image of 3000 × 2000 gives "3000:2000:3"
    // with one layer and "3000:2000:3:2" with two. An image without layers gets ":0".
    if (layers.size() != 1)
        geometry += u':' + QString::number(layers.size());
    element.setAttribute(QStringLiteral("geometry"), geometry);
    if (!image.imageType().isEmpty())
        element.setAttribute(QStringLiteral("type"), image.imageType());
    element.setAttribute(QStringLiteral("sampleformat"), Variant::stringFromType(VariantTypeFloat32));
    // The shortest text that reads back to the same floats: six fixed decimals would turn tiny
    // samples into an empty range.
    element.setAttribute(QStringLiteral("bounds"),
                         headervalues::floatText(image.min()) + u':' + headervalues::floatText(image.max()));
    // A pedestal of 0 is not written, since the reader's record takes a missing "offset" as 0.
    if (const auto pedestal = image.propertyVariant(QStringLiteral("pedestal"));
        pedestal && pedestal->doubleValue() != 0)
        element.setAttribute(QStringLiteral("offset"), pedestal->stringValue());
    element.setAttribute(QStringLiteral("colorspace"),
                         NLIImageMetadata::stringFromColorSpace(image.layerType()).value_or(QString()));
}

// Runs only when the caller passes metadata, after the image's adjustments and before its layers.
// Property names go out exactly as the record holds them; no translation happens here.
void KXIFWriterEngine::writeImageElements(XmlElement& element, const NLIImageMetadata& metadata) {
    for (const auto& property : metadata.properties()) {
        if (property)
            element.appendElement(xmlPropertyElement(*property));
    }
    // Each keyword gets an element of its own, in the record's order, so cards that repeat a name,
    // as COMMENT and HISTORY do in FITS, are not merged.
    for (const FITSKeyword& keyword : metadata.fitsKeywords()) {
        auto card = element.appendElement(QStringLiteral("fitskeyword"));
        card->setAttribute(QStringLiteral("name"), keyword.name());
        card->setAttribute(QStringLiteral("value"), keyword.value());
        card->setAttribute(QStringLiteral("comment"), keyword.comment());
    }
}

// Returns an element that belongs to no parent yet. writeImage() hangs it in the image and then
// appends the channels, which therefore follow the adjustments.
std::shared_ptr<XmlElement> KXIFWriterEngine::layerElement(const MOLayer& layer,
                                                           const QVariantMap& adjustments) const {
    auto element = std::make_shared<XmlElement>(QStringLiteral("layer"));
    element->setAttribute(QStringLiteral("uuid"), layer.uuid());
    element->setAttribute(QStringLiteral("name"), layer.name());
    element->setAttribute(QStringLiteral("visible"), yesNo(layer.visible()));
    element->setAttribute(QStringLiteral("locked"), yesNo(layer.locked()));
    element->setAttribute(QStringLiteral("active"), yesNo(layer.active()));
    element->setAttribute(QStringLiteral("blendmode"), QString::number(layer.blendMode()));
    element->setAttribute(QStringLiteral("opacity"), shortest(layer.opacity()));
    element->setAttribute(QStringLiteral("frame"), stringFromRect(layer.frame()));
    // Layers have no adjustments of their own; the image's are repeated in each.
    element->appendElement(adjustmentsElement(adjustments));
    return element;
}

// Holds only what is known before compression; "compression", "blocks" and "location" come from
// addOutputBlock(). Every channel is marked active, whatever its visibility.
std::shared_ptr<XmlElement> KXIFWriterEngine::channelElement(const MOChannel& channel) {
    auto element = std::make_shared<XmlElement>(QStringLiteral("channel"));
    element->setAttribute(QStringLiteral("visible"), yesNo(channel.isVisible()));
    element->setAttribute(QStringLiteral("active"), kYes);
    return element;
}

// Counterpart of KXIFReaderEngine::parseAdjustmentsElement(), which keys its map by "type".
// QVariantMap iterates in key order, so equal maps give the same sequence of elements. An empty
// map still gives an element, without children.
std::shared_ptr<XmlElement> KXIFWriterEngine::adjustmentsElement(const QVariantMap& adjustments) {
    auto element = std::make_shared<XmlElement>(QStringLiteral("adjustments"));
    element->setAttribute(QStringLiteral("enabled"), kYes);
    for (auto it = adjustments.constBegin(); it != adjustments.constEnd(); ++it) {
        auto adjustment = element->appendElement(QStringLiteral("adjustment"));
        adjustment->setAttribute(QStringLiteral("type"), it.key());
        const auto properties = adjustmentPropertiesFromVariant(it.value());
        // A value that does not convert to properties leaves an adjustment with its type alone;
        // the others are still written.
        if (!properties)
            continue;
        for (const auto& property : *properties) {
            if (!property)
                continue;
            // The switch becomes an attribute instead of a <property> child; the reader turns it
            // back into a bool property at the head of the list.
            if (property->name() == QLatin1String("enabled"))
                adjustment->setAttribute(QStringLiteral("enabled"), yesNo(property->boolValue()));
            else
                adjustment->appendElement(xmlPropertyElement(*property));
        }
    }
    return element;
}

// Scalar values go into the "value" attribute, others into the element's text, the two places
// where KXIFReaderEngine::parsePropertyElement() looks, in that order. A non-scalar value with
// empty text gets neither. A null variant is written with the type VariantTypeNone.
std::shared_ptr<XmlElement> KXIFWriterEngine::xmlPropertyElement(const QString& name,
                                                                 const Variant* variant) {
    auto element = std::make_shared<XmlElement>(QStringLiteral("property"));
    element->setAttribute(QStringLiteral("name"), name);
    const std::int64_t type = variant ? variant->type() : VariantTypeNone;
    element->setAttribute(QStringLiteral("type"), Variant::stringFromType(type));
    const QString text = variant ? variant->stringValue() : QString();
    if (Variant::isScalarType(type))
        element->setAttribute(QStringLiteral("value"), text);
    else if (!text.isEmpty())
        element->appendText(text);
    return element;
}

std::shared_ptr<XmlElement> KXIFWriterEngine::xmlPropertyElement(const VariantProperty& property) {
    const auto variant = property.variant();
    return xmlPropertyElement(property.name(), variant.get());
}

// Copies a channel into tightly packed 32-bit floats: a 100 × 80 layer gives 32,000 bytes. The
// result is empty when there is no buffer, the frame has no area or the size does not fit a
// QByteArray. Running out of memory throws std::bad_alloc, which the pool task in writeImage()
// catches.
QByteArray KXIFWriterEngine::channelData(const MOChannel& channel, const MOLayer& layer) {
    const auto buffer = channel.pixelBuffer();
    if (!buffer)
        return QByteArray();
    // The reader takes the layer's frame as the channel's size, so exactly that many samples go
    // into the file, whatever the buffer's own size.
    const Rect frame = layer.frame();
    const std::uint64_t width = frameSamples(frame.size.width);
    const std::uint64_t height = frameSamples(frame.size.height);
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(width, height, &count) || count == 0 ||
        count > std::uint64_t(std::numeric_limits<qsizetype>::max() / 4))
        return QByteArray();
    QByteArray data(qsizetype(count * 4), Qt::Uninitialized);
    auto* samples = reinterpret_cast<float*>(data.data());
    // The new array is uninitialized, so where the buffer is smaller than the frame the uncovered
    // samples need a value first. A 100 × 60 buffer in a 100 × 80 layer leaves 20 rows, or 2,000
    // samples, as no data. A buffer that covers the frame skips this extra pass.
    if (buffer->width() < width || buffer->height() < height)
        std::fill(samples, samples + count, noDataSample());
    copyChannelSamples(*buffer, samples, width, height);
    return data;
}

// Ties a compressed channel to its element and queues it for close(). A missing block, or one
// without compressed data, returns false before anything is changed, and writeImage() takes that
// as a failed image.
bool KXIFWriterEngine::addOutputBlock(const std::shared_ptr<XmlElement>& element,
                                      std::shared_ptr<KXIFOutputBlock> block) {
    if (!block || !block->blocks())
        return false;
    block->setElement(element);
    if (const QString compression = block->compressionToken(); !compression.isEmpty())
        element->setAttribute(QStringLiteral("compression"), compression);
    if (const QString blocks = block->blocksToken(); !blocks.isEmpty())
        element->setAttribute(QStringLiteral("blocks"), blocks);
    // Readers expect an absolute file offset in "location", which cannot be known while the header
    // is still growing. The attachment's token is put in its place, followed by the compressed
    // size.
    element->setAttribute(QStringLiteral("location"),
                          block->attachmentToken() + u':' + QString::number(block->size()));
    m_outputBlocks.push_back(std::move(block));
    return true;
}

// Ends the writer for good: a second call fails, and so does writeImage() from then on.
Expected<void> KXIFWriterEngine::close() {
    if (!m_xml.root() || m_closed) {
        devlog::error(QStringLiteral("KXIF file not written because the writer is not open"));
        return fail(writeError(QStringLiteral("There is no open KXIF file to write.")));
    }
    // Set before the outcome is known, so a close() that fails cannot be repeated, and
    // endXMLDocument() cannot add its metadata twice.
    m_closed = true;
    if (m_failed) {
        // A failed image must never replace what the user has on disk.
        devlog::error(QStringLiteral("KXIF file not written because an image could not be written"));
        return fail(writeError(
            QStringLiteral("The KXIF file “%1” was not written because an image could not be written.")
                .arg(m_url.fileName())));
    }
    endXMLDocument();
    // The outcome of writing the document is the outcome of close(); until here the engine has
    // kept everything in memory.
    return blockfile::writeDocument(m_url.toLocalFile(), "KXIF", KXIFFileSignature(), m_xml, m_outputBlocks);
}

} // namespace nl
