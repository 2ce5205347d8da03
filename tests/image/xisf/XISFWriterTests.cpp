/*
 * Checks the XISF writer by saving generated images to a temporary folder and examining the result
 * in two ways: the raw bytes and XML header of the file, and the image or metadata that the XISF
 * reader gets back from it. Most tests go through two helpers, one that opens, writes and closes a
 * writer, and one that opens a reader and takes its first image. Closing is part of every write,
 * since an error can still appear there and the file is examined only afterwards. Expected sizes
 * and offsets are worked out from the sample count at four bytes per sample. The last test turns
 * to refused and failed writes, which must leave an existing file untouched.
 */
#include "foundation/math/NLFMatrix.h"
#include "foundation/math/NLFVector.h"
#include "foundation/values/Variant.h"
#include "foundation/values/VariantProperty.h"
#include "image/ImageTestSupport.h"
#include "image/compression/DecompressionEngine.h"
#include "image/engine/NLIImageMetadata.h"
#include "image/kxif/BlockFileTestSupport.h"
#include "image/kxif/HeaderValues.h"
#include "image/xisf/XISFReaderEngine.h"
#include "image/xisf/XISFWriterEngine.h"
#include "platform/DeveloperLog.h"
#include "support/QtPrinters.h"

#include <bit>

#include <QDateTime>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QtEndian>

#include <gtest/gtest.h>

namespace nl {
namespace {

using test::fileUrl;

using WrittenFile = test::WrittenBlockFile;

// Runs the whole sequence of open, write and close, and hands back the first error met. The
// default codec, type 4 with an item size of 4, is the one that appears in the header as "zlib+sh"
// with a final ":4", so a test that names no codec gets shuffled zlib.
Expected<void> writeImage(const QString& path, const std::shared_ptr<MOImage>& image,
                          const std::shared_ptr<NLIImageMetadata>& metadata = nullptr,
                          std::shared_ptr<Compressor> codec = Compressor::newCompressorWithType(4, 4),
                          bool writeBlocks = true) {
    XISFWriterEngine writer;
    writer.setCompressor(std::move(codec));
    writer.setWriteBlocks(writeBlocks);
    if (auto opened = writer.openURL(fileUrl(path)); !opened)
        return opened;
    // After a failed write the writer is still closed, but the result of that close is dropped so
    // that the caller sees the error that came first.
    if (auto written = writer.writeImage(image, metadata); !written) {
        (void)writer.close();
        return written;
    }
    // The result of closing is returned, not ignored: a write counts as successful only when the
    // close succeeds too.
    return writer.close();
}

// Uses a reader with its default settings, so a test that needs another limit, such as the one
// with a very tall image, has to set up its own reader.
Expected<std::shared_ptr<MOImage>> readImage(const QString& path) {
    XISFReaderEngine reader;
    if (auto opened = reader.openURL(fileUrl(path)); !opened)
        return fail(opened.error());
    return reader.readImageAtIndex(0);
}

// GoogleTest builds a new fixture for each test, so each test starts with an empty folder of its
// own, which QTemporaryDir removes at the end. Files therefore never carry over from one test to
// the next, though a loop within a test may write the same name again.
class XISFWriter : public ::testing::Test {
protected:
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
    QTemporaryDir dir;
};

// Runs once for a gray image with one channel (type 1) and once for a colour image with three
// (type 2). The two differ in geometry, colour space and block length.
TEST_F(XISFWriter, WritesOneImageElementOneAttachmentAndTheFileMetadata) {
    test::ScopedStatisticsClass statistics(test::ReferenceStatistics::factory());
    for (std::int64_t type : {1, 2}) {
        SCOPED_TRACE(type);
        const std::uint64_t channels = type == 1 ? 1 : 3;
        auto image = MOImage::initWithLayerType(type, 100, 80, [](std::int64_t x, std::int64_t y, float* p) {
            *p = float((x * 13 + y * 7) % 65536);
        });
        // The pattern peaks at 99 × 13 + 79 × 7 = 1840, far below 65535, so the top of the
        // expected bounds has to be planted by hand. This overwrites the pattern's only zero, at
        // the origin, so the next line puts a zero back elsewhere; without it the lowest sample of
        // the gray image would be 7 and the bounds would not start at 0.
        image->layers()[0]->channels()[0]->pixelBuffer()->mutableData(0, 0)[0] = 65535.0f;
        image->layers()[0]->channels()[0]->pixelBuffer()->mutableData(1, 0)[0] = 0.0f;
        image->setImageType(QStringLiteral("Flat"));
        ASSERT_TRUE(writeImage(path("image.xisf"), image));

        const WrittenFile file(path("image.xisf"));
        ASSERT_TRUE(file.root);
        EXPECT_TRUE(file.bytes.startsWith("XISF0100"));
        EXPECT_TRUE(file.header.startsWith(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"));
        EXPECT_TRUE(file.header.contains(R"(<xisf xmlns="http://www.pixinsight.com/xisf" version="1.0">)"));
        EXPECT_TRUE(file.header.contains("<!--\nExtensible Image Serialization Format - XISF version "
                                         "1.0\nCreated with Nightloom - https://www.quillfern.com\n-->"));
        const auto element = file.child("Image");
        ASSERT_TRUE(element);
        EXPECT_EQ(element->attributeValue(QStringLiteral("uuid")), image->uuid());
        // Width, height and channel count in that order, so the colour image gives "100:80:3".
        EXPECT_EQ(element->attributeValue(QStringLiteral("geometry")),
                  QStringLiteral("100:80:%1").arg(channels));
        EXPECT_EQ(element->attributeValue(QStringLiteral("imageType")), QStringLiteral("Flat"));
        EXPECT_EQ(element->attributeValue(QStringLiteral("sampleFormat")), QStringLiteral("Float32"));
        EXPECT_EQ(element->attributeValue(QStringLiteral("bounds")), QStringLiteral("0:65535"));
        EXPECT_EQ(element->attributeValue(QStringLiteral("colorSpace")),
                  type == 1 ? QStringLiteral("Gray") : QStringLiteral("RGB"));
        // The image has no pedestal, hence no "offset", and its data fits in one compressed block,
        // hence no list of sub-blocks.
        EXPECT_FALSE(element->hasAttribute(QStringLiteral("offset")));
        EXPECT_FALSE(element->hasAttribute(QStringLiteral("subblocks")));
        EXPECT_FALSE(element->hasAttribute(QStringLiteral("blocks")));
        // The length given is that of the uncompressed data: 100 × 80 × 4 = 32000 bytes for gray
        // and 96000 for colour. The last number is the item size used for shuffling, the four
        // bytes of a Float32 sample.
        EXPECT_EQ(element->attributeValue(QStringLiteral("compression")),
                  QStringLiteral("zlib+sh:%1:4").arg(100 * 80 * 4 * channels));
        // The length runs from the start of the data to the end of the file, which also proves
        // that nothing follows the attachment.
        EXPECT_EQ(element->attributeValue(QStringLiteral("location")),
                  QStringLiteral("attachment:%1:%2")
                      .arg(file.dataStart())
                      .arg(file.bytes.size() - file.dataStart()));

        // The attachment holds the planes one after the other, in channel order.
        auto block = std::make_shared<CompressorBlock>(file.bytes.mid(qsizetype(file.dataStart())),
                                                       100 * 80 * 4 * channels);
        // Codec type 4 undoes the shuffling as well as the compression, so the result is plain
        // samples and can be cut into planes directly.
        const auto planes = DecompressionEngine(Compressor::newCompressorWithType(4, 4)).decompress({block});
        ASSERT_TRUE(planes);
        for (std::uint64_t c = 0; c < channels; ++c) {
            // A plane is 100 × 80 × 4 = 32000 bytes, so channel 2 starts at byte 64000.
            const auto plane = PixelBuffer::initWithData(
                std::as_bytes(std::span(planes->constData() + c * 32000, 32000)), 100, 80);
            ASSERT_TRUE(plane);
            test::expectSameSamples(image->layers()[0]->channels()[c]->pixelBuffer().get(), plane->get());
        }

        // The file's own metadata has to be the last child of the root, after the image element.
        const auto metadata = file.root->childElements().back();
        ASSERT_EQ(metadata->name(), QStringLiteral("Metadata"));
        // Each property is joined as "id/type" and the lists are compared whole, so a missing,
        // extra or reordered property fails. The order also matters to the checks below, which
        // pick properties by index.
        QStringList properties;
        for (const auto& property : metadata->childElements())
            properties << property->attributeValue(QStringLiteral("id")) + u'/' +
                              property->attributeValue(QStringLiteral("type"));
        EXPECT_EQ(properties,
                  (QStringList{QStringLiteral("XISF:CreationTime/TimePoint"),
                               QStringLiteral("XISF:CreatorApplication/String"),
                               QStringLiteral("XISF:CreatorOS/String"), QStringLiteral("XISF:Author/String"),
                               QStringLiteral("XISF:CompressionMethod/String")}));
        const QString created = metadata->childElements()[0]->attributeValue(QStringLiteral("value"));
        // The final Z marks the time as UTC. Without it Qt would parse the text as local time, and
        // the comparison below would be off by the zone of the machine.
        EXPECT_TRUE(created.endsWith(u'Z')) << created.toStdString();
        // The allowance of 60 seconds covers the time between writing and checking, and the loss
        // of fractions of a second.
        EXPECT_LE(
            std::abs(QDateTime::fromString(created, Qt::ISODate).secsTo(QDateTime::currentDateTimeUtc())),
            60);
        // String properties carry their value as element text, unlike the time point above, whose
        // value is an attribute.
        EXPECT_EQ(metadata->childElements()[2]->textContent(), QStringLiteral("Linux"));
        EXPECT_EQ(metadata->childElements()[4]->textContent(), QStringLiteral("zlib+sh"));
    }
}

// The data block is shuffled as a whole and then cut into sub-blocks of 32 MiB, each compressed
// alone, as XISF readers expect.
TEST_F(XISFWriter, CutsLargeImagesIntoSubBlocksOfTheWholeShuffledBlock) {
    // 4000 × 3000 samples make 48,000,000 bytes. One sub-block of 32 MiB takes 33,554,432 of them
    // and leaves 14,445,568 for the second.
    auto image = test::testImage(1, 4000, 3000);
    ASSERT_TRUE(writeImage(path("large.xisf"), image));
    const WrittenFile file(path("large.xisf"));
    ASSERT_TRUE(file.root);
    const auto element = file.child("Image");
    EXPECT_EQ(element->attributeValue(QStringLiteral("compression")), QStringLiteral("zlib+sh:48000000:4"));
    const auto blocks = headervalues::parseBlockList(element->attributeValue(QStringLiteral("subblocks")));
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].uncompressedLength, 33554432u);
    EXPECT_EQ(blocks[1].uncompressedLength, 14445568u);
    EXPECT_FALSE(element->hasAttribute(QStringLiteral("blocks")));
    const auto location =
        headervalues::parseLocationValue(element->attributeValue(QStringLiteral("location")));
    ASSERT_TRUE(location);
    EXPECT_EQ(location->position, file.dataStart());
    // The sub-blocks lie back to back with no gap, so their compressed lengths add up to the
    // length of the attachment. The walk over the file further down relies on this.
    EXPECT_EQ(location->length, blocks[0].compressedLength + blocks[1].compressedLength);
    EXPECT_EQ(location->position + location->length, std::uint64_t(file.bytes.size()));

    // Each sub-block inflates alone; the joined bytes unshuffle as one piece to the samples.
    const QByteArray samples = test::sampleBytes(*image->layers()[0]->channels()[0]->pixelBuffer());
    CompressorBlockList stored;
    qsizetype offset = qsizetype(location->position);
    for (const auto& block : blocks) {
        stored.push_back(std::make_shared<CompressorBlock>(
            file.bytes.mid(offset, qsizetype(block.compressedLength)), block.uncompressedLength));
        offset += qsizetype(block.compressedLength);
    }
    // Type 3 is zlib without shuffling, so this only inflates and joins the pieces; the bytes stay
    // in shuffled order until the explicit unshuffle below. Each shuffled byte plane is 12,000,000
    // bytes long, so the cut at 33,554,432 falls inside the third plane and neither piece can be
    // unshuffled alone.
    const auto joined = DecompressionEngine(Compressor::newCompressorWithType(3, 1)).decompress(stored);
    ASSERT_TRUE(joined);
    EXPECT_TRUE(DecompressionEngine::unshuffle(reinterpret_cast<const std::uint8_t*>(joined->constData()),
                                               std::uint64_t(joined->size()), 4) == samples);
    // Unshuffled sub-block by sub-block, they would not be.
    const auto each = DecompressionEngine(Compressor::newCompressorWithType(4, 4)).decompress(stored);
    ASSERT_TRUE(each);
    EXPECT_FALSE(*each == samples);

    const auto back = readImage(path("large.xisf"));
    ASSERT_TRUE(back) << back.error().debugDescription().toStdString();
    test::expectSameSamples(image->layers()[0]->channels()[0]->pixelBuffer().get(),
                            (*back)->layers()[0]->channels()[0]->pixelBuffer().get());

    // 8,388,609 samples leave a last sub-block of 4 bytes, which grows when compressed; it is
    // compressed all the same (XISF readers decompress every sub-block of a compressed element)
    // and inflates to the last bytes of the shuffled block, the high bytes of the last samples.
    auto odd = test::testImage(1, 3, 2796203);
    // The samples take 8,388,609 × 4 = 33,554,436 bytes, four more than 32 MiB.
    ASSERT_TRUE(writeImage(path("odd.xisf"), odd));
    const WrittenFile oddFile(path("odd.xisf"));
    const auto oddBlocks =
        headervalues::parseBlockList(oddFile.child("Image")->attributeValue(QStringLiteral("subblocks")));
    ASSERT_EQ(oddBlocks.size(), 2u);
    EXPECT_EQ(oddBlocks[1].uncompressedLength, 4u);
    EXPECT_GT(oddBlocks[1].compressedLength, 4u);
    const QByteArray oddSamples = test::sampleBytes(*odd->layers()[0]->channels()[0]->pixelBuffer());
    QByteArray highBytes;
    // Shuffling puts the first bytes of all samples first and their fourth bytes last, so the
    // final four bytes of the shuffled block are the fourth bytes of the last four samples. Those
    // samples are the last 16 bytes here, and in little-endian order the byte at offset 3 is the
    // high one.
    for (qsizetype i = oddSamples.size() - 16; i < oddSamples.size(); i += 4)
        highBytes.append(oddSamples[i + 3]);
    const auto lastBlock = DecompressionEngine(Compressor::newCompressorWithType(3, 1))
                               .decompress({std::make_shared<CompressorBlock>(
                                   oddFile.bytes.right(qsizetype(oddBlocks[1].compressedLength)), 4)});
    ASSERT_TRUE(lastBlock);
    EXPECT_EQ(*lastBlock, highBytes);
    XISFReaderEngine reader;
    // The limit is set to exactly the height of the image, which shows that a side equal to the
    // maximum is still accepted.
    reader.setMaximumImageDimension(2796203);
    ASSERT_TRUE(reader.openURL(fileUrl(path("odd.xisf"))));
    const auto oddBack = reader.readImageAtIndex(0);
    ASSERT_TRUE(oddBack) << oddBack.error().debugDescription().toStdString();
    test::expectSameSamples(odd->layers()[0]->channels()[0]->pixelBuffer().get(),
                            (*oddBack)->layers()[0]->channels()[0]->pixelBuffer().get());
}

// A sub-block that compression makes larger is compressed all the same: other XISF readers
// decompress every sub-block of a compressed element. With "+sh" it holds its part of the
// shuffled block. Here the first 32 MiB are a smooth sky and the rest, the high bytes of the last
// four rows, noise.
TEST_F(XISFWriter, CompressesASubBlockThatGrows) {
    // 4096 × 2049 samples take 33,570,816 bytes, which is 32 MiB plus 16,384. That remainder is
    // one byte for each sample of four rows of 4096, which is why noise in the last four rows is
    // enough to fill the second sub-block.
    const std::uint64_t width = 4096;
    const std::uint64_t height = 2049;
    auto image = test::testImage(1, width, height);
    // A fixed seed makes the noise the same on each run, so whether the sub-block grows does not
    // depend on chance.
    std::uint32_t state = 2024;
    image->layers()[0]->channels()[0]->pixelBuffer()->mutableDataUsingBlock(
        [&](std::int64_t, std::int64_t y, float* p) {
            // Rows 0 to 2044 keep the samples they have from the test image; rows 2045 to 2048 are
            // overwritten.
            if (std::uint64_t(y) < height - 4)
                return;
            state = state * 1664525u + 1013904223u;
            // Any high byte but those of infinities, NaNs and subnormals.
            const std::uint32_t high = 1 + (state >> 24) % 126 + ((state >> 16) & 1) * 128;
            *p = std::bit_cast<float>((high << 24) | (state & 0xFFFFFF));
        });
    ASSERT_TRUE(writeImage(path("noise.xisf"), image));
    const WrittenFile file(path("noise.xisf"));
    ASSERT_TRUE(file.root);
    const auto element = file.child("Image");
    EXPECT_EQ(element->attributeValue(QStringLiteral("compression")), QStringLiteral("zlib+sh:33570816:4"));
    const auto blocks = headervalues::parseBlockList(element->attributeValue(QStringLiteral("subblocks")));
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_LT(blocks[0].compressedLength, blocks[0].uncompressedLength);
    // Growth is the condition under test: if the noise ever compressed to 16,384 bytes or fewer,
    // the test would no longer cover it, so this fails instead.
    EXPECT_GT(blocks[1].compressedLength, 16384u);
    EXPECT_EQ(blocks[1].uncompressedLength, 16384u);

    const QByteArray samples = test::sampleBytes(*image->layers()[0]->channels()[0]->pixelBuffer());
    QByteArray highBytes;
    // The last 4 × 16,384 bytes are the samples of the four noisy rows, and their high bytes form
    // the end of the shuffled block.
    for (qsizetype i = samples.size() - 4 * 16384; i < samples.size(); i += 4)
        highBytes.append(samples[i + 3]);
    const auto last = DecompressionEngine(Compressor::newCompressorWithType(3, 1))
                          .decompress({std::make_shared<CompressorBlock>(
                              file.bytes.right(qsizetype(blocks[1].compressedLength)), 16384)});
    ASSERT_TRUE(last);
    EXPECT_TRUE(*last == highBytes) << "the last sub-block does not inflate to its shuffled bytes";

    const auto back = readImage(path("noise.xisf"));
    ASSERT_TRUE(back) << back.error().debugDescription().toStdString();
    test::expectSameSamples(image->layers()[0]->channels()[0]->pixelBuffer().get(),
                            (*back)->layers()[0]->channels()[0]->pixelBuffer().get());
}

// Covers five codecs, gray and colour, and two sizes, 20 files in all. The height is one more than
// the width, so swapped dimensions would show.
TEST_F(XISFWriter, ReadsBackWithEveryCodecAndTheSmallestImages) {
    const struct {
        std::int64_t codec;
        const char* compression; // the attribute's codec name; "" when the data goes without one
        bool shrinksTheSky;      // whether the codec makes the 37 × 38 test image smaller
    } codecs[] = {
        {0, "", false}, {3, "zlib", true}, {4, "zlib+sh", true}, {5, "lz4", false}, {6, "lz4+sh", true}};
    for (const auto& codec : codecs)
        for (std::int64_t type : {1, 2})
            for (std::uint64_t size : {1u, 37u}) {
                SCOPED_TRACE(QStringLiteral("codec %1 type %2 size %3")
                                 .arg(codec.codec)
                                 .arg(type)
                                 .arg(size)
                                 .toStdString());
                auto image = test::testImage(type, size, size + 1, std::uint32_t(size));
                ASSERT_TRUE(writeImage(path("codec.xisf"), image, nullptr,
                                       Compressor::newCompressorWithType(codec.codec, 4)));
                const WrittenFile file(path("codec.xisf"));
                const auto compression = file.child("Image")->attribute(QStringLiteral("compression"));
                // Data that does not shrink (a 1 × 2 image never does) goes as it is, without a
                // codec that readers could take it for.
                EXPECT_EQ(compression.has_value(), codec.shrinksTheSky && size > 1);
                if (compression) {
                    // The colon is part of the match because "zlib" is also the start of
                    // "zlib+sh"; without it the wrong codec could pass.
                    EXPECT_TRUE(compression->startsWith(QString::fromLatin1(codec.compression) + u':'));
                } else {
                    // Data stored without a codec is not shuffled either: the file holds the raw
                    // samples of each channel, one plane after the other.
                    QByteArray planes;
                    for (const auto& channel : image->layers()[0]->channels())
                        planes += test::sampleBytes(*channel->pixelBuffer());
                    EXPECT_EQ(file.bytes.mid(qsizetype(file.dataStart())), planes);
                }
                const auto back = readImage(path("codec.xisf"));
                ASSERT_TRUE(back) << back.error().debugDescription().toStdString();
                const auto expected = image->layers()[0]->channels();
                const auto actual = (*back)->layers()[0]->channels();
                // This has to stop the test on a mismatch, because the loop below indexes both
                // lists with the same counter.
                ASSERT_EQ(actual.size(), expected.size());
                for (std::size_t c = 0; c < expected.size(); ++c)
                    test::expectSameSamples(expected[c]->pixelBuffer().get(), actual[c]->pixelBuffer().get());
            }
}

TEST_F(XISFWriter, WritesPropertiesOfEveryKindThatXISFCanName) {
    auto property = [](const char* name, std::shared_ptr<Variant> variant) {
        return VariantProperty::propertyWithName(QString::fromLatin1(name), std::move(variant));
    };
    // Three floats give the 12 bytes passed below, and six doubles the 48 bytes of the 2 by 3
    // matrix; the byte counts have to change along with these lists.
    const std::vector<float> weights = {1.0f, 2.5f, -3.0f};
    const std::vector<double> matrix = {1, 2, 3, 4, 5, 6};
    auto metadata = std::make_shared<NLIImageMetadata>();
    // The order matters. The property that cannot be written stands last, so the others keep their
    // index in the file, and the comparison loop further down can pair them by position and stop
    // one short. A new property belongs before it.
    metadata->properties() = {
        property("Observation:Center:RA", Variant::variantWithDouble(83.82208)),
        property("Observation:Object:Name", Variant::variantWithString(QStringLiteral("M 42 <&> \"x\""))),
        property("Observation:Time:Start", Variant::variantWithDate(QDateTime(
                                               QDate(2021, 3, 4), QTime(6, 6, 7, 900), QTimeZone(3600)))),
        property("Instrument:Camera:XBinning", Variant::variantWithUInt32(2)),
        property("Flag", Variant::variantWithBool(true)),
        property("Weights", Variant::variantWithVector(NLFVector::vectorWithData(
                                QByteArray(reinterpret_cast<const char*>(weights.data()), 12), 3,
                                VariantTypeFloat32Vector))),
        property("Transform", Variant::variantWithMatrix(NLFMatrix::matrixWithData(
                                  QByteArray(reinterpret_cast<const char*>(matrix.data()), 48), 2, 3,
                                  VariantTypeFloat64Matrix))),
        property("Corner", Variant::variantWithPoint(Point{1, 2})), // no XISF type: left out
    };
    metadata->fitsKeywords() = {
        FITSKeyword(QStringLiteral("OBJECT"), QStringLiteral("'M 42'"), QStringLiteral("target"))};
    ASSERT_TRUE(writeImage(path("properties.xisf"), test::testImage(1, 3, 3), metadata));

    const WrittenFile file(path("properties.xisf"));
    // 06:06:07.900 in a zone one hour ahead of UTC becomes 05:06:07Z. The fraction is cut off, not
    // rounded up to 05:06:08.
    EXPECT_TRUE(file.header.contains(
        R"(<Property id="Observation:Time:Start" type="TimePoint" value="2021-03-04T05:06:07Z"/>)"))
        << file.header.toStdString();
    EXPECT_TRUE(
        file.header.contains(R"(<Property id="Observation:Center:RA" type="Float64" value="83.82208"/>)"));
    // The single quotes belong to the value of the FITS keyword and must survive the writing.
    EXPECT_TRUE(file.header.contains(R"(<FITSKeyword name="OBJECT" value="'M 42'" comment="target"/>)"));
    EXPECT_TRUE(file.header.contains(R"(<Property id="Flag" type="Boolean" value="true"/>)"));
    EXPECT_FALSE(file.header.contains("Corner"));
    // The length counts elements, here 3, not the 12 bytes they take.
    EXPECT_TRUE(file.header.contains(R"(type="F32Vector" length="3" location="inline:base64")"));

    XISFReaderEngine reader;
    ASSERT_TRUE(reader.openURL(fileUrl(path("properties.xisf"))));
    const auto record = reader.xisfImageMetadataAtIndex(0);
    ASSERT_EQ(record->properties().size(), metadata->properties().size() - 1);
    for (qsizetype i = 0; i + 1 < metadata->properties().size(); ++i) {
        const auto& expected = metadata->properties()[i];
        const auto& actual = record->properties()[i];
        SCOPED_TRACE(expected->name().toStdString());
        // The date read back has lost its 900 milliseconds, so it cannot equal the original and is
        // compared with the shortened time instead.
        if (expected->variant()->type() == VariantTypeDateTime) {
            // Whole seconds in UTC.
            EXPECT_EQ(actual->variant()->dateValue(), QDateTime(QDate(2021, 3, 4), QTime(5, 6, 7), Qt::UTC));
            continue;
        }
        EXPECT_TRUE(expected->isEqualToVariantProperty(actual.get())) << actual->description().toStdString();
    }
    EXPECT_EQ(record->fitsKeywords(), metadata->fitsKeywords());
    // In a zone two hours behind UTC this is 01:59:59.999 on the next day, so the date moves on
    // while the milliseconds are dropped. Rounding would give 02:00:00.
    EXPECT_EQ(XISFWriterEngine::stringFromDateValue(
                  QDateTime(QDate(2021, 3, 4), QTime(23, 59, 59, 999), QTimeZone(-7200))),
              QStringLiteral("2021-03-05T01:59:59Z"));
    // A type without an XISF name yields no string at all, which is distinct from an empty one.
    EXPECT_EQ(XISFWriterEngine::stringFromVariantType(VariantTypeRect64), std::nullopt);
    EXPECT_EQ(XISFWriterEngine::stringFromVariantType(VariantTypeUInt8Vector), QStringLiteral("UI8Vector"));
}

TEST_F(XISFWriter, WritesThePedestalOnlyWhenItIsNotZero) {
    for (double pedestal : {0.0, 100.0}) {
        auto image = test::testImage(1, 4, 4);
        image->setProperty(
            VariantProperty::propertyWithStandardName(QStringLiteral("pedestal"), QVariant(pedestal)));
        ASSERT_TRUE(writeImage(path("pedestal.xisf"), image));
        const auto element = WrittenFile(path("pedestal.xisf")).child("Image");
        EXPECT_EQ(element->attribute(QStringLiteral("offset")),
                  pedestal != 0 ? std::optional<QString>(QStringLiteral("100")) : std::nullopt);
    }
}

// Readers take "bounds" as the range of the samples: each end in the shortest text that reads
// back to the same float, so that tiny samples keep their range, and never an empty range (a
// flat image gets a range of one above its value).
TEST_F(XISFWriter, WritesBoundsThatReadBackToTheSampleRange) {
    test::ScopedStatisticsClass statistics(test::ReferenceStatistics::factory());
    // The cases cover a flat image, a range that starts at zero, tiny values, fractions with no
    // exact binary form and values near the smallest normal float. The flat image at 1e28 is
    // special: adding one to it changes nothing in a float, so its upper end needs a larger step.
    const struct {
        float low, high;
        const char* bounds; // "" when only the read-back values are checked
    } cases[] = {
        {7.5f, 7.5f, "7.5:8.5"},
        {0.0f, 65535.0f, "0:65535"},
        {-2.5e-7f, 3.1e-7f, "-2.5e-07:3.1e-07"},
        {1e-30f, 1e-30f, ""},
        {0.1f, 1.0f / 3.0f, ""},
        {1e28f, 1e28f, ""},
        {-1.5e-38f, 1.17549435e-38f, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.low);
        // The first column holds the low value and the other four the high one, so both ends of
        // the range are present in each row.
        auto image = MOImage::initWithLayerType(
            1, 5, 4, [&](std::int64_t x, std::int64_t, float* p) { *p = x == 0 ? c.low : c.high; });
        ASSERT_TRUE(writeImage(path("range.xisf"), image));
        const QString text =
            WrittenFile(path("range.xisf")).child("Image")->attributeValue(QStringLiteral("bounds"));
        if (*c.bounds) {
            EXPECT_EQ(text, QString::fromLatin1(c.bounds));
        }
        const auto bounds = headervalues::parseRealPair(text);
        ASSERT_TRUE(bounds) << text.toStdString();
        // The comparison is made in float because the shortest text names the float, not its exact
        // value: "0.1" read in double precision differs from 0.1f and matches only once narrowed.
        EXPECT_EQ(float(bounds->first), c.low) << text.toStdString();
        EXPECT_GT(float(bounds->second), float(bounds->first)) << text.toStdString();
        // For a flat image the upper end is made up, so only its being above the lower end can be
        // checked.
        if (c.high > c.low) {
            EXPECT_EQ(float(bounds->second), c.high) << text.toStdString();
        }
        XISFReaderEngine reader;
        ASSERT_TRUE(reader.openURL(fileUrl(path("range.xisf"))));
        // The reader takes its black level from the lower bound, so an inexact bound would shift
        // it.
        EXPECT_EQ(reader.xisfImageMetadataAtIndex(0)->black, c.low);
    }
}

// With block writing off, the file ends where its data would start and the image element names no
// location. Such a file still opens, and its image has layers and channels but no pixel buffers.
TEST_F(XISFWriter, WritesNoDataWithoutBlocks) {
    ASSERT_TRUE(writeImage(path("header.xisf"), test::testImage(2, 6, 4), nullptr,
                           Compressor::newCompressorWithType(4, 4), false));
    const WrittenFile file(path("header.xisf"));
    EXPECT_FALSE(file.child("Image")->hasAttribute(QStringLiteral("location")));
    EXPECT_EQ(std::uint64_t(file.bytes.size()), file.dataStart());
    const auto back = readImage(path("header.xisf"));
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)->layers()[0]->channels()[0]->pixelBuffer(), nullptr);
}

// Images XISF cannot hold are refused; a refused image, like any failed write, leaves the old
// file as it was and nothing beside it.
TEST_F(XISFWriter, RefusesImagesItCannotHoldAndKeepsTheOldFile) {
    const QString target = path("saved.xisf");
    ASSERT_TRUE(writeImage(target, test::testImage(2, 20, 10)));
    // The bytes of the good file and the list of the folder are taken before any refused write;
    // the first shows damage to the file, the second a leftover temporary file.
    const QByteArray original = test::readAll(target);
    const QStringList entries = test::folderEntries(dir.path());

    auto twoLayers = test::testImage(1, 20, 10);
    twoLayers->appendLayer(test::testImage(1, 20, 10, 2)->layers()[0]);
    auto noLayers = MOImage::init();
    auto offset = test::testImage(1, 20, 10);
    // The frame keeps its size but starts one pixel to the right. The cropped one below starts at
    // the origin but is 19 wide over 20 columns of pixels, so position and size are tested apart.
    offset->layers()[0]->setFrame(Rect::make(1, 0, 20, 10));
    auto cropped = test::testImage(1, 20, 10);
    cropped->layers()[0]->setFrame(Rect::make(0, 0, 19, 10));
    auto grayWithThree = test::testImage(2, 20, 10);
    // Only the layer type changes to gray; the three channels of the colour image stay, and the
    // two now contradict each other.
    grayWithThree->layers()[0]->setLayerType(1);
    const struct {
        const char* name;
        std::shared_ptr<MOImage> image;
        std::shared_ptr<Compressor> codec;
        const char* line;
        long code;
    } cases[] = {
        {"two layers", twoLayers, Compressor::newCompressorWithType(4, 4),
         "XISF does not support multiple layers", Error::featureUnsupported},
        {"no layers", noLayers, Compressor::newCompressorWithType(4, 4),
         "XISF does not support multiple layers", Error::featureUnsupported},
        {"offset layer", offset, Compressor::newCompressorWithType(4, 4),
         "XISF does not support offset or cropped layers", Error::featureUnsupported},
        {"cropped layer", cropped, Compressor::newCompressorWithType(4, 4),
         "XISF does not support offset or cropped layers", Error::featureUnsupported},
        {"gray layer of three channels", grayWithThree, Compressor::newCompressorWithType(4, 4),
         "XISF image not written because its layer type and channels disagree", Error::featureUnsupported},
        // XISF names no LZFSE codec: other readers could not read such a file.
        {"lzfse", test::testImage(1, 20, 10), Compressor::newCompressorWithType(1, 1),
         "XISF image not written because the codec 'lzfse' is not part of XISF", Error::featureUnsupported},
        {"lzfse+sh", test::testImage(2, 20, 10), Compressor::newCompressorWithType(2, 4),
         "XISF image not written because the codec 'lzfse+sh' is not part of XISF",
         Error::featureUnsupported},
        {"no codec", test::testImage(1, 20, 10), nullptr,
         "XISF image not written because its data could not be compressed", Error::fileWriteUnknown},
        {"no image", nullptr, Compressor::newCompressorWithType(4, 4),
         "XISF image not written because there is no image or the writer is not open",
         Error::fileWriteUnknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps a message logged by an earlier one from satisfying the
        // checks, which matters because some cases expect the same line.
        devlog::ScopedCapture capture;
        XISFWriterEngine writer;
        writer.setCompressor(c.codec);
        // Opening succeeds even in the cases with no image or no codec, and the refusal comes from
        // the write.
        ASSERT_TRUE(writer.openURL(fileUrl(target)));
        const auto written = writer.writeImage(c.image, nullptr);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().code(), c.code);
        EXPECT_TRUE(capture.contains(QString::fromLatin1(c.line)))
            << capture.messages().join(u'\n').toStdString();
        // Once an image has been refused, closing reports failure too and does not replace the
        // target, so a caller who looks only at the result of the close still learns of it.
        EXPECT_FALSE(writer.close());
        EXPECT_TRUE(
            capture.contains(QStringLiteral("XISF file not written because an image could not be written")));
        EXPECT_EQ(test::readAll(target), original);
    }
    {
        SCOPED_TRACE("disk full");
        devlog::ScopedCapture capture;
        Expected<void> result;
        {
            // The inner braces lift the size limit before the checks run. The samples alone are 20
            // × 10 × 4 × 3 = 2400 bytes before compression, and the header comes on top.
            test::ScopedFileSizeLimit limit(1024);
            result = writeImage(target, test::testImage(2, 20, 10, 5));
        }
        ASSERT_FALSE(result);
        // The error may come from the write or from the close, as the helper returns whichever
        // fails first; the code is the same for the caller.
        EXPECT_EQ(result.error().code(), Error::fileWriteUnknown);
        EXPECT_TRUE(capture.messages().join(u'\n').contains(QStringLiteral("Error while writing XISF file")));
    }
    EXPECT_EQ(test::readAll(target), original);
    EXPECT_EQ(test::folderEntries(dir.path()), entries);
}

} // namespace
} // namespace nl
