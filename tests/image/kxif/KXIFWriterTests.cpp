/*
 * Checks what the KXIF writer puts on disk and what it does when a write fails. writeImages runs a
 * whole open, write and close cycle; WrittenFile then takes the bytes apart, and readImage decodes
 * the same file so that samples can be compared with the source. Some tests drive KXIFWriterEngine
 * directly, to look at its state between a failed writeImage and close. The parallel tests change
 * the process-wide worker count through WidthGuard, and the failure tests compare the old file and
 * its folder before and after.
 */
#include "foundation/values/Variant.h"
#include "foundation/values/VariantProperty.h"
#include "image/ImageTestSupport.h"
#include "image/compression/DecompressionEngine.h"
#include "image/compression/NoCompressor.h"
#include "image/engine/NLIImageMetadata.h"
#include "image/kxif/BlockFileTestSupport.h"
#include "image/kxif/HeaderValues.h"
#include "image/kxif/KXIFReaderEngine.h"
#include "image/kxif/KXIFWriterEngine.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "support/QtPrinters.h"

#include <bit>
#include <cmath>

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

namespace nl {
namespace {

using headerxml::XmlElement;
using test::fileUrl;

// A written KXIF file taken apart: its bytes, its header and the elements in it.
struct WrittenFile : test::WrittenBlockFile {
    using WrittenBlockFile::WrittenBlockFile;

    // Every channel's location, checked to lie back to back from the end of the header to the end
    // of the file.
    void expectPackedAttachments() const {
        // The position the next attachment must have. It moves on by each length, so a gap, an
        // overlap or a channel stored out of header order fails at the first wrong position.
        // Without any channels it stays at dataStart(), and the file must then end with its
        // header.
        std::uint64_t next = dataStart();
        for (const auto& channel : all("channel")) {
            const auto location =
                headervalues::parseLocationValue(channel->attributeValue(QStringLiteral("location")));
            // A channel without a readable location adds nothing to the running position, so if
            // its data is in the file after all, the comparison with the file size at the end
            // fails.
            if (!location)
                continue;
            EXPECT_EQ(location->kind, QStringLiteral("attachment"));
            EXPECT_EQ(location->position, next);
            next = location->position + location->length;
        }
        EXPECT_EQ(next, std::uint64_t(bytes.size()));
    }
};

// Writes all images into one file, without metadata for any of them. A null codec is handed on to
// the writer as it is, which one test uses to make writeImage fail.
Expected<void> writeImages(const QString& path, const std::vector<std::shared_ptr<MOImage>>& images,
                           std::shared_ptr<Compressor> codec = Compressor::newCompressorWithType(2, 4),
                           bool writeBlocks = true) {
    KXIFWriterEngine writer;
    writer.setCompressor(std::move(codec));
    writer.setWriteBlocks(writeBlocks);
    if (auto opened = writer.openURL(fileUrl(path)); !opened)
        return opened;
    for (const auto& image : images) {
        // The writer is closed even after a failure, but the result of that close is dropped, so
        // that the caller sees the error of the image that failed.
        if (auto written = writer.writeImage(image, nullptr); !written) {
            (void)writer.close();
            return written;
        }
    }
    return writer.close();
}

// Opens, decodes and closes in one go, so the returned image must stay usable after its reader is
// gone. An image with a side longer than 16384 needs a larger maximumDimension from the caller.
Expected<std::shared_ptr<MOImage>> readImage(const QString& path, std::uint64_t index = 0,
                                             std::uint64_t maximumDimension = 16384) {
    KXIFReaderEngine reader;
    reader.setMaximumImageDimension(maximumDimension);
    if (auto opened = reader.openURL(fileUrl(path)); !opened)
        return fail(opened.error());
    auto image = reader.readImageAtIndex(index);
    (void)reader.close();
    return image;
}

// GoogleTest builds a new fixture for each test, so each starts with an empty folder, which
// QTemporaryDir deletes at the end.
class KXIFWriter : public ::testing::Test {
protected:
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
    QTemporaryDir dir;
};

TEST_F(KXIFWriter, LaysOutSignatureHeaderAndOneAttachmentPerChannel) {
    test::ScopedStatisticsClass statistics(test::ReferenceStatistics::factory());
    auto image = test::testImage(1, 100, 100);
    image->setImageType(QStringLiteral("Light"));
    ASSERT_TRUE(writeImages(path("gray.kxif"), {image}));

    const WrittenFile file(path("gray.kxif"));
    ASSERT_TRUE(file.root);
    EXPECT_TRUE(file.bytes.startsWith("KXIF0100"));
    EXPECT_EQ(qFromLittleEndian<std::uint32_t>(file.bytes.constData() + 12), 0u);
    const QByteArray& header = file.header;
    EXPECT_TRUE(header.startsWith(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"));
    EXPECT_TRUE(header.contains(R"(xmlns="http://www.quillfern.com/nightloom/kxif")"));
    EXPECT_TRUE(header.contains("<!--Nightloom Extensible Image File - KXIF version 1.0-->"));
    EXPECT_EQ(file.root->attributeValue(QStringLiteral("version")), QStringLiteral("1.0"));

    const auto images = file.all("image");
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0]->attributeValue(QStringLiteral("uuid")), image->uuid());
    // Width, height and channel count. A single layer is not counted in the value; the next test
    // covers other layer counts.
    EXPECT_EQ(images[0]->attributeValue(QStringLiteral("geometry")), QStringLiteral("100:100:1"));
    EXPECT_EQ(images[0]->attributeValue(QStringLiteral("type")), QStringLiteral("Light"));
    EXPECT_EQ(images[0]->attributeValue(QStringLiteral("sampleformat")), QStringLiteral("float32"));
    EXPECT_EQ(images[0]->attributeValue(QStringLiteral("colorspace")), QStringLiteral("Gray"));
    // The bounds read back to exactly the image's extremes.
    const auto bounds = headervalues::parseRealPair(images[0]->attributeValue(QStringLiteral("bounds")));
    ASSERT_TRUE(bounds);
    // The text is parsed as doubles and narrowed to float, so this holds only if enough digits
    // were printed to identify the float sample exactly.
    EXPECT_EQ(float(bounds->first), image->min());
    EXPECT_EQ(float(bounds->second), image->max());
    // "offset" carries the pedestal, and this image has none.
    EXPECT_FALSE(images[0]->hasAttribute(QStringLiteral("offset")));

    const auto channels = file.all("channel");
    ASSERT_EQ(channels.size(), 1u);
    // 40000 is the uncompressed size: 100 × 100 samples of 4 bytes each. The channel fits in one
    // block, and for that case the "blocks" attribute is left out.
    EXPECT_EQ(channels[0]->attributeValue(QStringLiteral("compression")), QStringLiteral("lzfse+sh:40000:4"));
    EXPECT_FALSE(channels[0]->hasAttribute(QStringLiteral("blocks")));
    EXPECT_EQ(channels[0]->attributeValue(QStringLiteral("visible")), QStringLiteral("yes"));
    EXPECT_EQ(channels[0]->attributeValue(QStringLiteral("active")), QStringLiteral("yes"));
    // With a single channel, its attachment has to reach from the end of the header to the end of
    // the file.
    EXPECT_EQ(
        channels[0]->attributeValue(QStringLiteral("location")),
        QStringLiteral("attachment:%1:%2").arg(file.dataStart()).arg(file.bytes.size() - file.dataStart()));

    // The file description comes last, with its four properties in order, and marks no legacy file.
    const auto children = file.root->childElements();
    ASSERT_EQ(children.back()->name(), QStringLiteral("metadata"));
    QStringList names;
    for (const auto& property : children.back()->childElements())
        names << property->attributeValue(QStringLiteral("name"));
    EXPECT_EQ(names,
              (QStringList{QStringLiteral("KXIF:creationTime"), QStringLiteral("KXIF:creatorApplication"),
                           QStringLiteral("KXIF:creatorOS"), QStringLiteral("KXIF:author")}));
    // writeImages passes no metadata for the image, so the file description is the only element of
    // this name.
    EXPECT_EQ(file.all("metadata").size(), 1u);
    const QString creator = children.back()->childElements()[1]->textContent();
    EXPECT_TRUE(creator.startsWith(QStringLiteral("Nightloom "))) << creator.toStdString();
    EXPECT_FALSE(KXIFReaderEngine::isLegacyCreatorApplication(creator));
}

TEST_F(KXIFWriter, WritesGeometryWithTheLayerCountAndPacksEveryAttachment) {
    // The first argument of testImage selects the layout: 1 gives one channel and 2 gives three,
    // as the expected attachment counts 1 and 3 show.
    auto twoLayers = test::testImage(2, 64, 48);
    auto second = test::testImage(2, 64, 48, 2)->layers().front();
    twoLayers->appendLayer(second);
    // Has a canvas but no layers and so no channels, yet the expected geometry still gives 3 as
    // the channel count, followed by an explicit layer count of 0.
    auto noLayers = MOImage::init();
    noLayers->setCanvasWidth(64);
    noLayers->setCanvasHeight(48);
    const struct {
        std::shared_ptr<MOImage> image;
        const char* geometry;
        std::size_t attachments;
    } cases[] = {
        {test::testImage(1, 64, 48), "64:48:1", 1},
        {test::testImage(2, 64, 48), "64:48:3", 3},
        {twoLayers, "64:48:3:2", 6},
        {noLayers, "64:48:3:0", 0},
    };
    // The cases share one path, so each write also replaces the file of the case before. Geometry
    // reads width:height:channels, with a layer count added unless it is 1; two layers of three
    // channels give "64:48:3:2" and six attachments.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.geometry);
        ASSERT_TRUE(writeImages(path("layers.kxif"), {c.image}));
        const WrittenFile file(path("layers.kxif"));
        ASSERT_TRUE(file.root);
        EXPECT_EQ(file.all("image")[0]->attributeValue(QStringLiteral("geometry")),
                  QString::fromLatin1(c.geometry));
        EXPECT_EQ(file.all("channel").size(), c.attachments);
        file.expectPackedAttachments();
        const auto back = readImage(path("layers.kxif"));
        ASSERT_TRUE(back) << back.error().debugDescription().toStdString();
        ASSERT_EQ((*back)->layers().size(), c.image->layers().size());
        for (std::size_t l = 0; l < c.image->layers().size(); ++l) {
            const auto expected = c.image->layers()[l]->channels();
            const auto actual = (*back)->layers()[l]->channels();
            ASSERT_EQ(actual.size(), expected.size());
            for (std::size_t k = 0; k < expected.size(); ++k)
                test::expectSameSamples(expected[k]->pixelBuffer().get(), actual[k]->pixelBuffer().get());
        }
    }
}

TEST_F(KXIFWriter, CutsLargeChannelsIntoBlocksAndStoresTinyOnes) {
    // A block holds at most 33,554,432 bytes. 4200 × 2000 samples of 4 bytes are 33,600,000 bytes,
    // which leaves 45,568 for a second block. A 1 × 1 channel has just 4 bytes and stays a single
    // block.
    const struct {
        std::uint64_t width, height;
        std::int64_t codec;
        const char* blocks; // uncompressed lengths of the blocks, "" for a single block
    } cases[] = {
        {1, 1, 2, ""},
        {1, 1, 4, ""},
        {1, 1, 6, ""},
        {4200, 2000, 2, "33554432,45568"},
        // 8,388,609 samples leave a remainder block of 4 bytes, which no codec can shrink.
        {3, 2796203, 2, "33554432,4"},
        {3, 2796203, 4, "33554432,4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(
            QStringLiteral("%1 × %2 codec %3").arg(c.width).arg(c.height).arg(c.codec).toStdString());
        auto image = test::testImage(1, c.width, c.height);
        ASSERT_TRUE(writeImages(path("large.kxif"), {image}, Compressor::newCompressorWithType(c.codec, 4)));
        const WrittenFile file(path("large.kxif"));
        ASSERT_TRUE(file.root);
        const auto channel = file.all("channel").at(0);
        // Stays empty when the channel has no "blocks" attribute, and joining an empty list gives
        // the "" expected for a single block.
        QStringList uncompressed;
        for (const auto& block :
             headervalues::parseBlockList(channel->attributeValue(QStringLiteral("blocks"))))
            uncompressed << QString::number(block.uncompressedLength);
        EXPECT_EQ(uncompressed.join(u','), QString::fromLatin1(c.blocks));
        file.expectPackedAttachments();
        // The limit is raised to the longer side, because 2,796,203 rows are far above the default
        // of 16384.
        const auto back = readImage(path("large.kxif"), 0, std::max(c.width, c.height));
        ASSERT_TRUE(back) << back.error().debugDescription().toStdString();
        test::expectSameSamples(image->layers()[0]->channels()[0]->pixelBuffer().get(),
                                (*back)->layers()[0]->channels()[0]->pixelBuffer().get());
    }

    // Unlike XISF, KXIF shuffles every block on its own: the last block of a channel decodes alone
    // to the last samples.
    auto image = test::testImage(1, 4200, 2000);
    ASSERT_TRUE(writeImages(path("blocks.kxif"), {image}));
    const WrittenFile file(path("blocks.kxif"));
    ASSERT_TRUE(file.root);
    const auto channel = file.all("channel").at(0);
    const auto blocks = headervalues::parseBlockList(channel->attributeValue(QStringLiteral("blocks")));
    ASSERT_EQ(blocks.size(), 2u);
    const auto location =
        headervalues::parseLocationValue(channel->attributeValue(QStringLiteral("location")));
    ASSERT_TRUE(location);
    // The blocks of a channel follow each other inside its attachment, so the second starts where
    // the compressed bytes of the first end.
    auto last = std::make_shared<CompressorBlock>(
        file.bytes.mid(qsizetype(location->position + blocks[0].compressedLength),
                       qsizetype(blocks[1].compressedLength)),
        blocks[1].uncompressedLength);
    const auto decoded = DecompressionEngine(Compressor::newCompressorWithType(2, 4)).decompress({last});
    ASSERT_TRUE(decoded);
    // The 45,568 bytes of the last block must be the last 11,392 samples. Had the shuffle run over
    // the whole channel, this block alone would hold only some of the bytes of many samples and
    // could not match.
    EXPECT_TRUE(*decoded == test::sampleBytes(*image->layers()[0]->channels()[0]->pixelBuffer())
                                .right(qsizetype(blocks[1].uncompressedLength)));
}

// Sets the worker count of the parallel loops for one test.
class WidthGuard {
public:
    explicit WidthGuard(std::size_t width) { dispatch::setDefaultWidth(width); }
    // Goes back to 0 and not to the width that was set before, so guards must not be nested: the
    // end of an inner one would cancel the outer one.
    ~WidthGuard() { dispatch::setDefaultWidth(0); }
};

TEST_F(KXIFWriter, CompressesSeveralChannelsAtOnceIntoTheSameFileAsOneByOne) {
    // Channels of two blocks and of one, compressed one by one (1 worker) and in batches of
    // channels (3 workers: two large channels, then one large and one small, then two small):
    // the same attachments and attributes, and the reader, decoding in batches too, gets the
    // samples back.
    auto image = test::testImage(2, 4200, 2000);
    image->appendLayer(test::testImage(2, 64, 48, 2)->layers().front());
    const auto codec = Compressor::newCompressorWithType(6, 4);
    // One entry per run: index 0 for a single worker, index 1 for three.
    QByteArray attachments[2];
    QStringList attributes[2];
    for (std::size_t run = 0; run < 2; ++run) {
        WidthGuard width(run == 0 ? 1 : 3);
        ASSERT_TRUE(writeImages(path("wide.kxif"), {image}, codec));
        const WrittenFile file(path("wide.kxif"));
        ASSERT_TRUE(file.root);
        file.expectPackedAttachments();
        for (const auto& channel : file.all("channel"))
            for (const char* name : {"compression", "blocks", "location"})
                attributes[run] << channel->attributeValue(QString::fromLatin1(name));
        // Only the bytes after the header are compared, as the header holds the creation time,
        // which can differ between the runs.
        attachments[run] = file.bytes.mid(qsizetype(file.dataStart()));
    }
    // Six channels with three attributes each.
    EXPECT_EQ(attributes[0].size(), 18);
    EXPECT_EQ(attributes[0][1].count(u':'), 1) << "a large channel has two blocks";
    // Locations are absolute positions, so this also requires the headers of both runs to have the
    // same length.
    EXPECT_EQ(attributes[1], attributes[0]);
    EXPECT_TRUE(attachments[1] == attachments[0]);

    // The guard inside the loop has already reset the width, so it is set again for the reader.
    WidthGuard width(3);
    const auto back = readImage(path("wide.kxif"), 0, 4200);
    ASSERT_TRUE(back) << back.error().debugDescription().toStdString();
    for (std::size_t l = 0; l < 2; ++l)
        for (std::size_t c = 0; c < 3; ++c)
            test::expectSameSamples(image->layers()[l]->channels()[c]->pixelBuffer().get(),
                                    (*back)->layers()[l]->channels()[c]->pixelBuffer().get());
}

// A codec that stores blocks as they are and fails those that start with the byte 0xff.
class PickyCodec final : public Compressor {
public:
    QString algorithmName() const override { return QStringLiteral("picky"); }
    // Blocks are stored unchanged, so the output is never larger than the input.
    std::uint64_t compressBound(std::uint64_t size) const override { return size; }
    std::uint64_t compress(std::uint8_t* dst, std::uint64_t dstSize, const std::uint8_t* src,
                           std::uint64_t srcSize) const override {
        // A result of 0 reports failure to the caller. The size is tested first so that an empty
        // block never has its first byte read.
        return srcSize > 0 && src[0] == 0xff ? 0 : NoCompressor::copyIfNeeded(dst, dstSize, src, srcSize);
    }
    std::uint64_t decompress(std::uint8_t* dst, std::uint64_t dstSize, const std::uint8_t* src,
                             std::uint64_t srcSize) const override {
        return NoCompressor::copyIfNeeded(dst, dstSize, src, srcSize);
    }
};

TEST_F(KXIFWriter, AChannelThatFailsLeavesTheChannelsAfterItWithoutBlocks) {
    // The second of three channels fails, whether the channels are compressed together or not:
    // only the first keeps its block, and nothing is written.
    auto image = test::testImage(2, 20, 10);
    {
        const auto buffer = image->layers()[0]->channels()[1]->pixelBuffer();
        const PixelBuffer::WriteLock lock(*buffer);
        // On a little-endian machine this float lies in memory as ff 00 80 3f, so the block of
        // this channel starts with the byte that PickyCodec rejects. As a number it is just above
        // 1, an ordinary sample. The lock ends with the enclosing braces, before the writer needs
        // the buffer.
        buffer->mutableData()[0] = std::bit_cast<float>(std::uint32_t(0x3f8000ff));
    }
    // One worker takes the channels in turn; eight are more than the three channels need, so all
    // three can be compressed together. The outcome has to be the same.
    for (std::size_t workers : {1u, 8u}) {
        SCOPED_TRACE(workers);
        WidthGuard width(workers);
        KXIFWriterEngine writer;
        writer.setCompressor(std::make_shared<PickyCodec>());
        ASSERT_TRUE(writer.openURL(fileUrl(path("picky.kxif"))));
        devlog::ScopedCapture capture;
        EXPECT_FALSE(writer.writeImage(image, nullptr));
        // Checked before close(), while the writer still holds its blocks and header. The failed
        // second channel and the third one must have left none behind.
        ASSERT_EQ(writer.outputBlocks().size(), 1u);
        // The first child of the root is the image element, whose last child is the layer that
        // holds the channels.
        const auto layer = writer.xml().root()->childElements().at(0)->childElements().back();
        std::vector<std::shared_ptr<XmlElement>> channels;
        WrittenFile::collect(layer, QStringLiteral("channel"), channels);
        ASSERT_EQ(channels.size(), 3u);
        EXPECT_EQ(writer.outputBlocks()[0]->element(), channels[0]);
        EXPECT_FALSE(channels[1]->hasAttribute(QStringLiteral("location")));
        EXPECT_FALSE(channels[2]->hasAttribute(QStringLiteral("location")));
        // Once an image has failed, close() reports failure too and leaves no file at the target
        // path.
        EXPECT_FALSE(writer.close());
        EXPECT_FALSE(QFile::exists(path("picky.kxif")));
    }
}

TEST_F(KXIFWriter, PacksNothingForAFrameTooLargeToCount) {
    // Width × height beyond 64 bits must not wrap round to a small buffer that the copy overruns.
    auto layer = test::testImage(1, 4, 4)->layers().front();
    // (2^39 + 1) × 2^25 is 2^64 + 2^25, which wraps round to 2^25 in 64 bits: a plausible count of
    // 33,554,432 samples. An empty result shows that the overflow was noticed.
    layer->setFrame(Rect::make(0, 0, std::ldexp(1.0, 39) + 1, std::ldexp(1.0, 25)));
    EXPECT_TRUE(KXIFWriterEngine::channelData(*layer->channels()[0], *layer).isEmpty());
}

// The readers refuse an image whose layers decode to more than one RGB layer at the pixel limit
// holds; the writer refuses such an image before it packs anything, rather than write a file
// that cannot be opened, and leaves the old file as it was.
TEST_F(KXIFWriter, RefusesLayersHoldingMoreThanReadersAccept) {
    ASSERT_TRUE(writeImages(path("kept.kxif"), {test::testImage(1, 4, 4)}));
    const QByteArray original = test::readAll(path("kept.kxif"));
    auto image = test::testImage(1, 4, 4);
    // One channel of 16384 × 16384 samples takes 1,073,741,824 bytes. Three such layers would
    // match the limit of 3,221,225,472 exactly, so the loop adds three more to this one to go
    // beyond it. Only the frames are large: the buffers stay at 4 × 4, and the test needs no
    // gigabytes of memory.
    image->layers()[0]->setFrame(Rect::make(0, 0, 16384, 16384));
    for (int i = 0; i < 3; ++i) {
        auto layer = test::testImage(1, 4, 4)->layers()[0];
        layer->setFrame(Rect::make(0, 0, 16384, 16384));
        image->appendLayer(layer);
    }
    devlog::ScopedCapture capture;
    const auto written = writeImages(path("kept.kxif"), {image});
    ASSERT_FALSE(written);
    // This is the error of writeImage itself, which writeImages returns in place of the one from
    // close().
    EXPECT_EQ(written.error().code(), Error::featureUnsupported);
    EXPECT_TRUE(capture.contains(QStringLiteral("KXIF image not written because its layers hold more than "
                                                "3221225472 bytes")));
    EXPECT_EQ(test::readAll(path("kept.kxif")), original);
}

TEST_F(KXIFWriter, WritesOnlyTheHeaderWithoutBlocksAndEveryImageOfAMultiImageFile) {
    auto image = test::testImage(2, 20, 10);
    ASSERT_TRUE(writeImages(path("header.kxif"), {image}, Compressor::newCompressorWithType(2, 4), false));
    const WrittenFile headerOnly(path("header.kxif"));
    // With blocks turned off, the file ends where the attachments would begin.
    EXPECT_EQ(std::uint64_t(headerOnly.bytes.size()), headerOnly.dataStart());
    for (const auto& channel : headerOnly.all("channel"))
        EXPECT_FALSE(channel->hasAttribute(QStringLiteral("location")));
    // Such a file still opens and decodes: the channels are there, but have no pixel buffer.
    const auto empty = readImage(path("header.kxif"));
    ASSERT_TRUE(empty);
    for (const auto& channel : (*empty)->layers()[0]->channels())
        EXPECT_EQ(channel->pixelBuffer(), nullptr);

    // The same image twice, then another: one image element each, attachments in writing order.
    auto other = test::testImage(1, 7, 5, 3);
    ASSERT_TRUE(writeImages(path("multi.kxif"), {image, image, other}));
    const WrittenFile file(path("multi.kxif"));
    EXPECT_EQ(file.all("image").size(), 3u);
    // Three channels for each of the two copies and one for the gray image. Repeated images are
    // not shared in the file.
    EXPECT_EQ(file.all("channel").size(), 7u);
    file.expectPackedAttachments();
    KXIFReaderEngine reader;
    ASSERT_TRUE(reader.openURL(fileUrl(path("multi.kxif"))));
    ASSERT_EQ(reader.numberOfImages(), 3u);
    // Any image, in any order, any number of times.
    for (std::uint64_t index : {2u, 0u, 1u, 2u}) {
        SCOPED_TRACE(index);
        const auto back = reader.readImageAtIndex(index);
        ASSERT_TRUE(back) << back.error().debugDescription().toStdString();
        const auto& source = index == 2 ? other : image;
        for (std::size_t k = 0; k < source->layers()[0]->channels().size(); ++k)
            test::expectSameSamples(source->layers()[0]->channels()[k]->pixelBuffer().get(),
                                    (*back)->layers()[0]->channels()[k]->pixelBuffer().get());
    }
    // One past the last image has to give an error.
    EXPECT_FALSE(reader.readImageAtIndex(3));
}

// The reader takes a channel's size from its layer's frame, so the writer stores exactly the
// frame's samples even when the buffer is smaller or larger: what the buffer does not cover holds
// the no-data pattern.
TEST_F(KXIFWriter, StoresTheFramesSamplesWhateverTheBufferSize) {
    auto image = test::testImage(1, 10, 8);
    const auto layer = image->layers()[0];
    // The frame stays 10 × 8. This buffer is smaller in both directions and the next one larger in
    // both; the last argument is the channel number that testSample gets below.
    layer->channels()[0]->setPixelBuffer(test::testBuffer(6, 4, 0));
    layer->appendChannel(MOChannel::initWithPixelBuffer(test::testBuffer(12, 9, 1)));
    ASSERT_TRUE(writeImages(path("frame.kxif"), {image}));
    const WrittenFile file(path("frame.kxif"));
    // Both channels must record 10 × 8 × 4 = 320 bytes. Going by the buffers would give 96 and
    // 432.
    for (const auto& channel : file.all("channel"))
        EXPECT_TRUE(channel->attributeValue(QStringLiteral("compression"))
                        .startsWith(QStringLiteral("lzfse+sh:320:")));
    const auto back = readImage(path("frame.kxif"));
    ASSERT_TRUE(back) << back.error().debugDescription().toStdString();
    const auto channels = (*back)->layers()[0]->channels();
    ASSERT_EQ(channels.size(), 2u);
    for (std::uint64_t c = 0; c < 2; ++c) {
        const auto buffer = channels[c]->pixelBuffer();
        ASSERT_TRUE(buffer);
        ASSERT_EQ(buffer->width(), 10u);
        ASSERT_EQ(buffer->height(), 8u);
        buffer->dataUsingBlock([&](std::int64_t x, std::int64_t y, const float* p) {
            // Channel 0 holds source samples only where x < 6 and y < 4, so (5, 3) is covered and
            // (6, 3) is not. The larger buffer of channel 1 covers the whole frame.
            const bool covered = c == 1 || (x < 6 && y < 4);
            const float expected =
                covered ? test::testSample(std::uint64_t(x), std::uint64_t(y), c) : noDataSample();
            // Bit patterns are compared because float equality is too loose for this: a NaN never
            // equals itself, and 0.0 equals -0.0.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(*p), std::bit_cast<std::uint32_t>(expected))
                << "channel " << c << " at " << x << ", " << y;
        });
    }
}

TEST_F(KXIFWriter, WritesThePedestalOnlyWhenItIsNotZero) {
    for (double pedestal : {0.0, 100.5, -3.0}) {
        SCOPED_TRACE(pedestal);
        auto image = test::testImage(1, 4, 4);
        // The property is set even for 0.0, so a missing attribute depends on the value and not on
        // whether the property exists.
        image->setProperty(
            VariantProperty::propertyWithStandardName(QStringLiteral("pedestal"), QVariant(pedestal)));
        ASSERT_TRUE(writeImages(path("pedestal.kxif"), {image}));
        const WrittenFile file(path("pedestal.kxif"));
        EXPECT_EQ(file.all("image")[0]->hasAttribute(QStringLiteral("offset")), pedestal != 0);
        const auto back = readImage(path("pedestal.kxif"));
        ASSERT_TRUE(back);
        const auto read = (*back)->propertyVariant(QStringLiteral("pedestal"));
        // A pedestal of zero does not come back as zero: the image that is read has no such
        // property at all.
        EXPECT_EQ(read != nullptr, pedestal != 0);
        if (read) {
            EXPECT_EQ(read->doubleValue(), pedestal);
        }
    }
}

// A write that fails, for whatever reason, leaves the file that was there as it was and no
// temporary file beside it.
TEST_F(KXIFWriter, AFailedWriteLeavesTheOldFileIntact) {
    const QString target = path("master.kxif");
    ASSERT_TRUE(writeImages(target, {test::testImage(1, 50, 40)}));
    const QByteArray original = test::readAll(target);
    // The folder listing taken here would later reveal a temporary file left behind by one of the
    // failed writes.
    const QStringList entries = test::folderEntries(dir.path());

    {
        SCOPED_TRACE("no codec");
        devlog::ScopedCapture capture;
        // The new image differs from the old one in channel count and seed, so a target that was
        // replaced by mistake would not match the original bytes.
        const auto result = writeImages(target, {test::testImage(2, 50, 40, 9)}, nullptr);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), Error::fileWriteUnknown);
        EXPECT_TRUE(
            capture.contains(QStringLiteral("KXIF file not written because an image could not be written")));
    }
    {
        SCOPED_TRACE("no image");
        KXIFWriterEngine writer;
        ASSERT_TRUE(writer.openURL(fileUrl(target)));
        // A good image comes first, yet the null image after it spoils the whole file: close()
        // fails and the image already written is discarded.
        EXPECT_TRUE(writer.writeImage(test::testImage(1, 5, 5), nullptr));
        EXPECT_FALSE(writer.writeImage(nullptr, nullptr));
        EXPECT_FALSE(writer.close());
    }
    {
        SCOPED_TRACE("disk full");
        devlog::ScopedCapture capture;
        Expected<void> result;
        {
            // The image has 3 × 50 × 40 samples, 24,000 bytes before compression, against a limit
            // of 4096 bytes per file. The inner braces lift the limit again before the checks run,
            // while result outlives them.
            test::ScopedFileSizeLimit limit(4096);
            result = writeImages(target, {test::testImage(2, 50, 40, 9)});
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), Error::fileWriteUnknown);
        // A full disk must be logged once, and not again for every step that fails after it.
        ASSERT_EQ(capture.messages().size(), 1);
        EXPECT_TRUE(
            capture.messages()[0].startsWith(QStringLiteral("Error while writing KXIF file '") + target));
    }
    // Compared once after all three failures, so each of them had to leave both the bytes and the
    // folder as they were.
    EXPECT_EQ(test::readAll(target), original);
    EXPECT_EQ(test::folderEntries(dir.path()), entries);
    EXPECT_TRUE(readImage(target));

    {
        SCOPED_TRACE("no folder");
        devlog::ScopedCapture capture;
        // The writer must not create the missing folder on its own, so the target cannot exist
        // afterwards.
        const QString missing = dir.filePath(QStringLiteral("missing/master.kxif"));
        const auto result = writeImages(missing, {test::testImage(1, 5, 5)});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), Error::fileWriteUnknown);
        EXPECT_TRUE(
            capture.messages().join(u'\n').contains(QStringLiteral("Error while creating KXIF file")));
        EXPECT_FALSE(QFile::exists(missing));
    }
}

TEST_F(KXIFWriter, RefusesToWriteOutsideTheFileSystemOrTwice) {
    KXIFWriterEngine writer;
    EXPECT_FALSE(writer.openURL(QUrl(QStringLiteral("https://example.invalid/a.kxif"))));
    // Without a successful openURL there is nothing to finish, and close() says so with an error.
    EXPECT_FALSE(writer.close());
    // The refused URL does not spoil the writer: the same object can open a proper file next. No
    // compressor is set here, so it writes with the one it starts with.
    ASSERT_TRUE(writer.openURL(fileUrl(path("once.kxif"))));
    ASSERT_TRUE(writer.writeImage(test::testImage(1, 3, 3), nullptr));
    ASSERT_TRUE(writer.close());
    const QByteArray written = test::readAll(path("once.kxif"));
    // After a successful close, a second close and a further image are both refused, and neither
    // may touch the finished file.
    EXPECT_FALSE(writer.close());
    EXPECT_FALSE(writer.writeImage(test::testImage(1, 3, 3), nullptr));
    EXPECT_EQ(test::readAll(path("once.kxif")), written);
}

} // namespace
} // namespace nl
