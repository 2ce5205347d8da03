/*
 * Opens a block-based image file in two stages: openURL() turns the signature and XML header into
 * metadata records, and readImageAtIndex() later uses one record to load and decode pixels. The
 * first stage mostly notes what the header says; frames and block lists are judged when an image
 * is read, so one bad image does not stop the file from opening. The file handle, file size and
 * data start set by openURL() link the stages, so opening must come first. Within a read, planning
 * lists the channels that building then walks in the same order.
 */
#include "image/kxif/KXIFReaderEngine.h"

#include "foundation/NumberScanner.h"
#include "foundation/Variant.h"
#include "foundation/VariantProperty.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "image/compression/Compressor.h"
#include "image/compression/DecompressionEngine.h"
#include "image/engine/NLIEngineInterval.h"
#include "image/kxif/BlockFileReading.h"
#include "image/kxif/CreatorInfo.h"
#include "image/kxif/KXIFAdjustments.h"
#include "image/kxif/KXIFFileSignature.h"
#include "platform/DeveloperLog.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <span>
#include <vector>

namespace nl {

static_assert(std::endian::native == std::endian::little,
              "channel data is little-endian and copied as it is");

namespace {

using headerxml::XmlElement;
using namespace headervalues;

const QString kYes = QStringLiteral("yes");

Error corruptFile(const QString& description) {
    return Error::cocoa(Error::fileReadCorruptFile, description);
}

bool isYes(const XmlElement& element, const QString& name) {
    return element.attributeValue(name) == kYes;
}

// The frame size as whole samples: truncated toward zero, NaN and negative sizes as 0.
std::optional<std::uint64_t> wholeSamples(double size, std::uint64_t limit) {
    // Written as a negated comparison because NaN fails every ordering test and so lands here with
    // the negative sizes.
    if (!(size >= 0))
        return 0;
    // Tested before the conversion, since casting a double too large for the integer type is
    // undefined. With a limit of 100, 100.9 passes and becomes 100, while 101 is turned away.
    if (size >= double(limit) + 1)
        return std::nullopt;
    return std::uint64_t(size);
}

void fillChannel(KXIFReaderChannelMetadata& channel, const XmlElement& element) {
    // A missing attribute keeps the record's own default here, unlike the layer flags, where
    // isYes() makes a missing one false.
    if (const auto visible = element.attribute(QStringLiteral("visible")))
        channel.visible = *visible == kYes;
    if (const auto compression =
            parseCompressionValue(element.attributeValue(QStringLiteral("compression")))) {
        channel.compressionType = NLIImageMetadata::compressionTypeFromString(compression->codecName);
        channel.uncompressedLength = compression->uncompressedLength;
        channel.itemSize = compression->itemSize;
    }
    if (const auto location = parseLocationValue(element.attributeValue(QStringLiteral("location")))) {
        channel.compressedLength = location->length;
        channel.position = location->position;
    }
    bool wellFormed = true;
    const auto listed = parseBlockList(element.attributeValue(QStringLiteral("blocks")), &wellFormed);
    // A malformed list is only noted here; readImageAtIndex() refuses the image when it meets the
    // flag, so the file's metadata can still be read.
    channel.malformedBlockList = !wellFormed;
    if (!listed.empty()) {
        for (const BlockLengths& lengths : listed)
            channel.blocks.push_back(
                KXIFReaderCompressorBlock::withLengths(lengths.compressedLength, lengths.uncompressedLength));
    } else if (channel.uncompressedLength != 0) {
        // Without a list the whole attachment is one block, sized by the location and compression
        // attributes. If the uncompressed length is zero too, no block is made, and both planning
        // and building treat the channel as one without data.
        channel.blocks.push_back(
            KXIFReaderCompressorBlock::withLengths(channel.compressedLength, channel.uncompressedLength));
    }
}

std::shared_ptr<KXIFReaderLayerMetadata> parseLayerElement(const XmlElement& element) {
    auto layer = std::make_shared<KXIFReaderLayerMetadata>();
    layer->uuid = element.attributeValue(QStringLiteral("uuid"));
    layer->name = element.attributeValue(QStringLiteral("name"));
    layer->visible = isYes(element, QStringLiteral("visible"));
    layer->locked = isYes(element, QStringLiteral("locked"));
    layer->active = isYes(element, QStringLiteral("active"));
    {
        const QString text = element.attributeValue(QStringLiteral("blendmode"));
        NumberScanner scanner(text);
        std::int64_t mode = 0;
        // Keeps the low 16 bits and reads them as signed: 65535 becomes -1 and 65536 becomes 0,
        // while values from -32768 to 32767 pass unchanged. Text without a number leaves the
        // default.
        if (scanner.scanInt64(mode))
            layer->blendMode = static_cast<std::int16_t>(static_cast<std::uint16_t>(mode & 0xFFFF));
    }
    {
        const QString text = element.attributeValue(QStringLiteral("opacity"));
        NumberScanner scanner(text);
        double opacity = 0;
        if (scanner.scanDouble(opacity))
            layer->opacity = opacity;
    }
    if (const auto frame = parseRect(element.attributeValue(QStringLiteral("frame"))))
        layer->frame = *frame;
    for (const auto& child : element.childElements()) {
        if (child->name() == QLatin1String("adjustments")) {
            layer->adjustments = KXIFReaderEngine::parseAdjustmentsElement(*child);
        } else if (child->name() == QLatin1String("channel")) {
            auto channel = std::make_shared<KXIFReaderChannelMetadata>();
            fillChannel(*channel, *child);
            layer->channelsMetadata.push_back(std::move(channel));
        }
    }
    return layer;
}

// Where one channel's attachment lies and what it decodes to, once every size has been checked.
struct ChannelPlan {
    std::shared_ptr<KXIFReaderChannelMetadata> channel;
    std::uint64_t start = 0;
    std::uint64_t storedLength = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

} // namespace

KXIFReaderEngine::KXIFReaderEngine() = default;
KXIFReaderEngine::~KXIFReaderEngine() = default;

// Checks the signature, then the header length, then the header text, because each is needed to
// read the next. The file stays open in m_file for readImageAtIndex(), unless parseHeader() turns
// the document down.
Expected<void> KXIFReaderEngine::openURL(const QUrl& url) {
    m_url = url;
    auto opened = blockfile::openForReading(url, "KXIF");
    if (!opened)
        return fail(opened.error());
    auto file = std::move(*opened);
    // The size is signed, and a negative value would turn into a huge unsigned one and defeat the
    // length check below.
    m_fileSize = std::uint64_t(std::max<qint64>(file->size(), 0));

    const QByteArray head = file->read(qint64(FileSignature::size));
    const auto signature = KXIFFileSignature::initWithData(head);
    auto invalidHeader = [&](const QString& detail) {
        devlog::error(QStringLiteral("Invalid KXIF header: %1").arg(detail));
        return fail(corruptFile(
            QStringLiteral("The file “%1” is not a valid KXIF file: %2.").arg(url.fileName(), detail)));
    };
    // A short read is tested first, which also keeps the subtraction below from wrapping: a file
    // of 10 bytes would otherwise give 10 - 16 in unsigned arithmetic.
    if (head.size() < qsizetype(FileSignature::size) || !signature.isValid())
        return invalidHeader(QStringLiteral("the signature is missing or invalid"));
    // The header must lie inside the file before a buffer of its length is made.
    const std::uint64_t headerLength = signature.headerLength();
    if (headerLength > m_fileSize - FileSignature::size)
        return invalidHeader(QStringLiteral("the header length %1 exceeds the file's %2 bytes")
                                 .arg(headerLength)
                                 .arg(m_fileSize));
    const QByteArray header = file->read(qint64(headerLength));
    if (std::uint64_t(header.size()) != headerLength)
        return invalidHeader(QStringLiteral("the header could not be read"));

    auto document = blockfile::parseHeader(header, "KXIF");
    if (!document)
        return fail(document.error());
    m_xml = std::move(*document);
    // Attachments of a legacy file start here; with a header of 1000 bytes that is offset 1016.
    m_dataStart = FileSignature::size + headerLength;
    m_file = std::move(file);
    if (!parseHeader()) {
        m_file.reset();
        return fail(
            corruptFile(QStringLiteral("The file “%1” is not a valid KXIF file.").arg(url.fileName())));
    }
    return {};
}

// Fails only for a wrong or missing root or version. Images and metadata may come in any order,
// other elements are passed over, and a property without a usable value is dropped.
bool KXIFReaderEngine::parseHeader() {
    const auto& root = m_xml.root();
    if (!root || root->name() != QLatin1String("kxif")) {
        devlog::error(QStringLiteral("Mailformed KXIF header"));
        return false;
    }
    if (root->attributeValue(QStringLiteral("version")) != QLatin1String("1.0")) {
        devlog::error(QStringLiteral("Not an KXIF version 1.0 file"));
        return false;
    }
    for (const auto& child : root->childElements()) {
        if (child->name() == QLatin1String("image")) {
            parseImageElement(*child);
        } else if (child->name() == QLatin1String("metadata")) {
            for (const auto& property : child->childElements()) {
                if (property->name() != QLatin1String("property"))
                    continue;
                if (auto parsed = parsePropertyElement(*property))
                    appendMetadata(parsed);
            }
        }
    }
    return true;
}

void KXIFReaderEngine::parseImageElement(const XmlElement& element) {
    auto record = std::make_shared<KXIFReaderImageMetadata>();
    appendImageMetadata(record);
    record->setUuid(element.attributeValue(QStringLiteral("uuid")));
    const auto geometry = unsignedFields(element.attributeValue(QStringLiteral("geometry")));
    if (geometry.size() >= 2) {
        record->setCanvasWidth(geometry[0]);
        record->setCanvasHeight(geometry[1]);
    }
    if (const auto type = element.attribute(QStringLiteral("type")))
        record->setImageType(*type);
    if (const auto bounds = parseRealPair(element.attributeValue(QStringLiteral("bounds")))) {
        record->setBlack(float(bounds->first));
        record->setWhite(float(bounds->second));
    }
    record->setColorSpace(
        NLIImageMetadata::colorSpaceFromString(element.attributeValue(QStringLiteral("colorspace"))));
    // An offset that is present but not a number sets 0, whereas an absent one leaves the record's
    // default.
    if (const auto offset = element.attribute(QStringLiteral("offset"))) {
        NumberScanner scanner(*offset);
        double pedestal = 0;
        record->setPedestal(scanner.scanDouble(pedestal) ? pedestal : 0);
    }
    for (const auto& child : element.childElements()) {
        const QString& name = child->name();
        if (name == QLatin1String("property")) {
            if (auto property = parsePropertyElement(*child))
                record->properties().append(property);
        } else if (name == QLatin1String("fitskeyword")) {
            record->fitsKeywords().append(FITSKeyword(child->attributeValue(QStringLiteral("name")),
                                                      child->attributeValue(QStringLiteral("value")),
                                                      child->attributeValue(QStringLiteral("comment"))));
        } else if (name == QLatin1String("adjustments")) {
            record->setAdjustments(parseAdjustmentsElement(*child));
        } else if (name == QLatin1String("layer")) {
            record->layersMetadata().push_back(parseLayerElement(*child));
        }
    }
}

// Returns null when no variant can be made from the text and type, and callers skip such a
// property. A value attribute wins even when it is empty; the element's text serves only when the
// attribute is absent.
std::shared_ptr<VariantProperty> KXIFReaderEngine::parsePropertyElement(const XmlElement& element) {
    const std::int64_t type = Variant::typeFromString(element.attributeValue(QStringLiteral("type")));
    const QString text = element.attribute(QStringLiteral("value")).value_or(element.textContent());
    auto variant = Variant::variantWithString(text, type);
    if (!variant)
        return nullptr;
    return VariantProperty::propertyWithName(element.attributeValue(QStringLiteral("name")),
                                             std::move(variant));
}

// Keys the map by each child's type attribute, whatever the child's element name. Of two children
// with the same type the later one stays, and the map sorts by key, so the file's order of
// adjustments is not kept.
QVariantMap KXIFReaderEngine::parseAdjustmentsElement(const XmlElement& element) {
    QVariantMap adjustments;
    // Only elements are adjustments; comments and text between them are not.
    for (const auto& child : element.childElements()) {
        AdjustmentProperties properties;
        properties.append(VariantProperty::propertyWithName(
            QStringLiteral("enabled"), Variant::variantWithBool(isYes(*child, QStringLiteral("enabled")))));
        for (const auto& grandchild : child->childElements()) {
            if (grandchild->name() != QLatin1String("property"))
                continue;
            if (auto property = parsePropertyElement(*grandchild))
                properties.append(property);
        }
        adjustments.insert(child->attributeValue(QStringLiteral("type")),
                           variantFromAdjustmentProperties(properties));
    }
    return adjustments;
}

// Build 9 counts as legacy and build 10 does not. When no build number is found the answer is
// false.
bool KXIFReaderEngine::isLegacyCreatorApplication(const QString& text) {
    const auto build = creatorinfo::buildNumberOf(text);
    return build && *build < 10;
}

// Decides where readImageAtIndex() looks for attachments: one after another for a legacy file, at
// their stated positions otherwise. A file without a usable creator property counts as not legacy.
bool KXIFReaderEngine::isLegacyFile() const {
    const auto creator = metadataWithName(QStringLiteral("KXIF:creatorApplication"));
    if (!creator || !creator->variant())
        return false;
    return isLegacyCreatorApplication(creator->variant()->stringValue());
}

std::shared_ptr<VariantProperty> KXIFReaderEngine::metadataWithName(const QString& name) const {
    for (const auto& property : metadata()) {
        if (property && property->name() == name)
            return property;
    }
    return nullptr;
}

std::shared_ptr<KXIFReaderImageMetadata>
KXIFReaderEngine::kxifImageMetadataAtIndex(std::uint64_t index) const {
    return std::dynamic_pointer_cast<KXIFReaderImageMetadata>(imageMetadataAtIndex(index));
}

namespace {

// Decodes the loaded channels of the plans straight into their pixel buffers and builds the
// image of the record around them.
Expected<std::shared_ptr<MOImage>> buildImage(const KXIFReaderImageMetadata* record,
                                              const std::vector<ChannelPlan>& plans,
                                              const blockfile::ImageRead& read) {
    auto refuse = [&](const QString& detail) { return fail(read.refuse(detail)); };
    // Every channel is decoded straight into the storage of its pixel buffer, with the blocks of
    // all channels shared out over the workers: a channel has only a few blocks of 32 MiB, and a
    // decoded copy that is then copied again would cost as much as the decoding at one or two
    // workers. Each block's compressed bytes are dropped as soon as a worker has taken it, and
    // all of them when the read is refused.
    auto dropCompressed = [&plans] {
        // The blocks belong to the metadata record, which outlives this read, so bytes left in
        // them would stay in memory after the image is built.
        for (const ChannelPlan& plan : plans) {
            for (const auto& block : plan.channel->blocks)
                block->setCompressedData(QByteArray());
        }
    };
    // Storages are packed, with none for an empty frame, so storageOfPlan maps a plan to its
    // storage. It starts at plans.size(), an index no storage can have. Three plans with an empty
    // second one give 0, 3 and 1 with two storages.
    std::vector<PixelBuffer::Storage> storages;
    std::vector<std::span<std::byte>> targets(plans.size());
    std::vector<std::size_t> storageOfPlan(plans.size(), plans.size());
    std::vector<DecompressionEngine::Element> elements;
    elements.reserve(plans.size());
    for (std::size_t p = 0; p < plans.size(); ++p) {
        const ChannelPlan& plan = plans[p];
        const KXIFReaderChannelMetadata& channel = *plan.channel;
        auto codec = Compressor::newCompressorWithType(channel.compressionType,
                                                       static_cast<std::uint8_t>(channel.itemSize));
        if (!codec) {
            dropCompressed();
            return refuse(QStringLiteral("a channel names an unknown codec"));
        }
        // Added for empty frames too, so that elements and targets share the plan's index; an
        // empty frame's target stays an empty span.
        elements.push_back(
            {std::move(codec), CompressorBlockList(channel.blocks.begin(), channel.blocks.end()), {}, true});
        // An empty frame decodes to no bytes and gets no buffer.
        if (plan.width == 0 || plan.height == 0)
            continue;
        auto storage = PixelBuffer::makeStorage(plan.width, plan.height);
        if (!storage) {
            dropCompressed();
            return refuse(storage.error().localizedDescription());
        }
        // The span is taken before the storage moves into the vector, so decoding depends on a
        // moved storage keeping its bytes at the same address.
        targets[p] = storage->bytes();
        storageOfPlan[p] = storages.size();
        storages.push_back(std::move(*storage));
    }
    // The storages must live until decoding ends, as it writes into them. The results are examined
    // only after the compressed bytes are dropped, and one failed channel refuses the whole image.
    const auto decoded = DecompressionEngine::decompressEachInto(elements, targets);
    elements.clear();
    dropCompressed();
    if (std::any_of(decoded.begin(), decoded.end(), [](const auto& result) { return !result; }))
        return refuse(QStringLiteral("a channel's data does not decompress"));
    std::vector<std::shared_ptr<PixelBuffer>> buffers(plans.size());
    for (std::size_t p = 0; p < plans.size(); ++p) {
        if (storageOfPlan[p] < storages.size())
            buffers[p] = PixelBuffer::initWithStorage(std::move(storages[storageOfPlan[p]]));
    }

    auto image = MOImage::init();
    image->setUuid(record->uuid());
    image->setCanvasWidth(record->canvasWidth());
    image->setCanvasHeight(record->canvasHeight());
    image->setImageType(record->imageType());
    if (record->pedestal() != 0)
        image->setProperty(VariantProperty::propertyWithStandardName(QStringLiteral("pedestal"),
                                                                     QVariant(record->pedestal())));
    // This map stands only for an image without layers. Each layer below sets it again, with an
    // empty map if it has no adjustments of its own, so the last layer decides.
    image->setAdjustments(record->adjustments().value_or(QVariantMap()));

    // Buffers are matched by position alone, so this loop must visit layers and channels in the
    // order planning did.
    std::size_t planIndex = 0;
    for (const auto& layerRecord : record->layersMetadata()) {
        auto layer = std::make_shared<MOLayer>();
        image->appendLayer(layer);
        layer->setUuid(layerRecord->uuid);
        layer->setLayerType(record->colorSpace());
        layer->setName(layerRecord->name);
        layer->setVisible(layerRecord->visible);
        layer->setLocked(layerRecord->locked);
        layer->setActive(layerRecord->active);
        layer->setBlendMode(layerRecord->blendMode);
        layer->setOpacity(layerRecord->opacity);
        layer->setFrame(layerRecord->frame);
        // The writer repeats the image's adjustments in every layer.
        image->setAdjustments(layerRecord->adjustments.value_or(QVariantMap()));
        for (const auto& channelRecord : layerRecord->channelsMetadata) {
            auto channel = std::make_shared<MOChannel>();
            layer->appendChannel(channel);
            channel->setVisible(channelRecord->visible);
            // The same test as in planning: a channel without blocks got no plan, and counting it
            // here would shift the later buffers to the wrong channels.
            if (channelRecord->blocks.empty())
                continue;
            // The index moves on even for a null buffer, since an empty frame has a plan but no
            // pixels.
            if (auto& buffer = buffers[planIndex++])
                channel->setPixelBuffer(std::move(buffer));
        }
    }
    return image;
}

} // namespace

// Describes the read to blockfile::readImage() as two steps: plan checks the record and lists what
// is stored, build decodes it. They share the local plans, which the first step only appends to,
// so it must run once and before the second.
Expected<std::shared_ptr<MOImage>> KXIFReaderEngine::readImageAtIndex(std::uint64_t index) {
    const auto record = kxifImageMetadataAtIndex(index);
    const blockfile::ImageSource source{"KXIF",
                                        "KXIFReaderEngine",
                                        m_url,
                                        m_file.get(),
                                        m_dataStart,
                                        m_fileSize,
                                        QStringLiteral("a channel's attachment lies outside the file"),
                                        QStringLiteral("the attachment at offset %1 is cut short")};
    // The channels with data, in file order, beside their stored elements.
    std::vector<ChannelPlan> plans;
    blockfile::ImageReadSteps steps;
    // Both steps use the record without a null test, so they may run only when this is true.
    steps.exists = record != nullptr;
    steps.plan = [&](const blockfile::ImageRead& read) -> Expected<std::vector<blockfile::StoredElement>> {
        auto refuse = [&](const QString& detail) { return fail(read.refuse(detail)); };
        // Check every size before anything is read or allocated.
        if (record->canvasWidth() > m_maximumDimension || record->canvasHeight() > m_maximumDimension)
            return refuse(QStringLiteral("the canvas of %1 × %2 pixels exceeds %3 pixels")
                              .arg(record->canvasWidth())
                              .arg(record->canvasHeight())
                              .arg(m_maximumDimension));
        const bool legacy = isLegacyFile();
        // Where the next attachment of a legacy file begins. With the header ending at 1016 and
        // two channels storing 300 and 200 bytes, the starts are 1016 and 1316.
        std::uint64_t sequential = m_dataStart;
        std::uint64_t decodedBytes = 0;
        std::vector<blockfile::StoredElement> elements;
        for (const auto& layer : record->layersMetadata()) {
            const auto width = wholeSamples(layer->frame.size.width, m_maximumDimension);
            const auto height = wholeSamples(layer->frame.size.height, m_maximumDimension);
            if (!width || !height)
                return refuse(QStringLiteral("a layer frame exceeds %1 pixels").arg(m_maximumDimension));
            if (layer->channelsMetadata.size() > 3)
                return refuse(QStringLiteral("a layer has %1 channels").arg(layer->channelsMetadata.size()));
            for (const auto& channel : layer->channelsMetadata) {
                // Tested before the blocks, because a malformed list may have left no blocks or a
                // single fallback block, and either could pass for a valid channel.
                if (channel->malformedBlockList)
                    return refuse(QStringLiteral("a channel's block list is malformed"));
                if (channel->blocks.empty())
                    continue;
                // buildImage() narrows the size to 8 bits, where 256 would become 0.
                if (channel->itemSize > 255)
                    return refuse(
                        QStringLiteral("the shuffle item size %1 is not supported").arg(channel->itemSize));
                std::optional<std::uint64_t> stored = 0;
                std::optional<std::uint64_t> decoded = 0;
                for (const auto& block : channel->blocks) {
                    // An overflowing sum gives nothing. For the stored length the loop must end at
                    // once, as the next round would dereference it; the decoded length stays empty
                    // for the remaining blocks, so a later one cannot restart the sum.
                    stored = checkedAdd(*stored, block->compressedLength());
                    decoded = decoded ? checkedAdd(*decoded, block->uncompressedLength()) : std::nullopt;
                    if (!stored)
                        break;
                }
                // A sample takes 4 bytes, so a frame of 100 × 50 needs blocks that decode to
                // exactly 20000. Buffers are sized by the frame but filled from the blocks, so the
                // two must agree. An empty frame passes only if its blocks decode to 0 bytes.
                const auto expected = checkedMul(4 * *width, *height);
                if (!decoded || !expected || *decoded != *expected)
                    return refuse(QStringLiteral("a channel's data does not match its %1 × %2 frame")
                                      .arg(*width)
                                      .arg(*height));
                if (!stored)
                    return refuse(source.outside);
                // A legacy file's attachments follow each other from the end of the header.
                const std::uint64_t start = legacy ? sequential : channel->position;
                // A position from the header can lie so high that adding the length wraps; such a
                // sum is refused instead of becoming a small offset.
                const auto end = checkedAdd(start, *stored);
                if (!end)
                    return refuse(source.outside);
                sequential = *end;
                // Both lists refer to the same block objects, so bytes loaded through a stored
                // element are there when buildImage() decodes by plan.
                plans.push_back(ChannelPlan{channel, start, *stored, *width, *height});
                elements.push_back(
                    {{channel->blocks.begin(), channel->blocks.end()}, start, *stored, nullptr});
                // Every decoded byte is a sample: the channels of all layers together stay within
                // what one image may make (HeaderValues.h).
                decodedBytes += *expected;
                // The frame checks alone would let many layers, each within its limits, add up
                // without end. Testing after each channel refuses the read before a pixel buffer
                // is made.
                if (decodedBytes > maximumDecodedBytes(m_maximumDimension))
                    return refuse(
                        QStringLiteral("its layers decode to more than %1 bytes of samples, the most "
                                       "one image may hold")
                            .arg(maximumDecodedBytes(m_maximumDimension)));
            }
        }
        return elements;
    };
    steps.build = [&](const blockfile::ImageRead& read,
                      const std::vector<blockfile::StoredElement>&) -> Expected<std::shared_ptr<MOImage>> {
        return buildImage(record.get(), plans, read);
    };
    return blockfile::readImage(source, index, steps);
}

// Lets the file go but keeps the records made from the header. Without an open file it has nothing
// to do and still succeeds.
Expected<void> KXIFReaderEngine::close() {
    if (m_file)
        m_file->close();
    m_file.reset();
    return {};
}

} // namespace nl
