/*
 * Exercises KXIFReaderEngine on files put together in memory: hand-written XML headers, real or
 * damaged attachments, and finally a file made by KXIFWriterEngine. A test wraps its XML body in a
 * root element, has attachment tokens turned into file offsets, stores the bytes in a temporary
 * directory and opens them. Opening parses the header into metadata records that can be checked on
 * their own, and reading an image then loads and decodes the attachments those records point at.
 * Errors in the header therefore show at opening, errors in the data only at reading. Refusals are
 * checked by error code and often by the line left in the developer log.
 */
#include "foundation/values/Variant.h"
#include "foundation/values/VariantProperty.h"
#include "image/ImageTestSupport.h"
#include "image/kxif/BlockFileTestSupport.h"
#include "image/kxif/HeaderValues.h"
#include "image/kxif/KXIFAdjustments.h"
#include "image/kxif/KXIFReaderEngine.h"
#include "image/kxif/KXIFWriterEngine.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl {
namespace {

using test::fileUrl;

// The body goes in verbatim, so callers escape their own XML. Version and root can be changed
// because a wrong value of either must make opening fail.
QByteArray kxifHeader(const QByteArray& body, const QByteArray& version = "1.0",
                      const QByteArray& root = "kxif") {
    // The raw strings carry the quotes around the version value: one piece ends with the opening
    // quote and the next begins with the closing one.
    return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><)" + root +
           R"( xmlns="urn:test" version=")" + version + R"(">)" + body + "</" + root + ">";
}

// The bytes are copied in the machine's own order, so the result stays valid after the vector is
// gone.
QByteArray floatBytes(const std::vector<float>& values) {
    return QByteArray(reinterpret_cast<const char*>(values.data()), qsizetype(values.size() * sizeof(float)));
}

// Places attachments after a header whose "@N" tokens stand for the file offset of attachment N,
// so that hand-written headers can point at their data exactly.
QByteArray kxifFileWithAttachments(const QByteArray& body, const std::vector<QByteArray>& attachments) {
    // Offsets are written with a fixed width so that the header length does not depend on them.
    auto resolve = [&](std::uint64_t start) {
        // Each call starts from a fresh copy of the body, since replacing the tokens uses them up
        // and the body is resolved twice.
        QByteArray text = body;
        std::uint64_t offset = start;
        for (std::size_t i = 0; i < attachments.size(); ++i) {
            // Ten digits hold the offsets used here, so 316 becomes 0000000316 and takes as much
            // room as 0 does in the first pass.
            text.replace("@" + QByteArray::number(qulonglong(i)),
                         QByteArray::number(qulonglong(offset)).rightJustified(10, '0'));
            // Attachments lie back to back without padding, in the same order in which they are
            // joined below.
            offset += std::uint64_t(attachments[i].size());
        }
        return kxifHeader(text);
    };
    // The inner call uses start 0 only to measure the header; the outer one writes the real
    // offsets. Sixteen bytes come before the header, so with a header of 300 bytes attachment 0
    // starts at 316, and attachment 1 at 316 plus the size of attachment 0. This holds only while
    // both passes give headers of equal length.
    const QByteArray header = resolve(16 + std::uint64_t(resolve(0).size()));
    QByteArray data;
    for (const QByteArray& attachment : attachments)
        data += attachment;
    return test::blockFile("KXIF0100", header, data);
}

// GoogleTest builds a new fixture for each test, so files stored by one test are not seen by
// another.
class KXIFReader : public ::testing::Test {
protected:
    // Returns the full path for opening. Calls with the same name share one path, so a test that
    // needs two files at once has to give the second its own name.
    QString store(const QByteArray& bytes, const char* name = "test.kxif") {
        const QString path = dir.filePath(QString::fromLatin1(name));
        test::writeAll(path, bytes);
        return path;
    }
    // Removes the directory and the files in it when the fixture is destroyed, so readers declared
    // inside a test body are gone by then.
    QTemporaryDir dir;
};

// One header mixes valid, unknown and malformed parts. Neither an unknown element nor a bad value
// may fail the file: it is dropped or replaced by a default, and what follows it is still read.
TEST_F(KXIFReader, ParsesTheHeaderGrammarAndSkipsWhatItDoesNotKnow) {
    const QByteArray body = R"(<!--Nightloom Extensible Image File - KXIF version 1.0-->
<unknown><image uuid="not-this-one"/></unknown>
<image uuid="U1" geometry="640:480:3:2" type="Flat" sampleformat="float32" bounds="-1.5:65535" offset="100.5" colorspace="RGB" extra="x">
  <property name="observation:object:name" type="string">M 42 &amp; more</property>
  <property name="instrument:exposureDuration" type="float64" value="300.5"/>
  <property name="instrument:camera:gain" type="uint16" value="abc"/>
  <property name="odd" type="nosuchtype" value="1"/>
  <property name="instrument:camera:isoSpeed" type="uint16">800</property>
  <fitskeyword name="OBJECT" value="'M 42'" comment="target"/>
  <gadget/>
  <layer uuid="L1" name="Stars" visible="YES" locked="yes" active="no" blendmode="70000" opacity="0.25" frame="{{10, 20}, {30.5, 40}}">
    <channel/>
    <channel visible="no" compression="lzfse" location="attachment:5000"/>
    <widget/>
  </layer>
  <layer/>
</image>
<image geometry="abc:480" offset="0"/>
<metadata><property name="KXIF:author" type="string">Ann</property><note/></metadata>
<metadata><property name="KXIF:creatorOS" type="string" value="Linux"/></metadata>)";
    KXIFReaderEngine reader;
    ASSERT_TRUE(reader.openURL(fileUrl(store(test::blockFile("KXIF0100", kxifHeader(body))))));
    // The image inside the unknown element is not counted, because an unknown element is skipped
    // together with its children. The image whose geometry is malformed does count.
    ASSERT_EQ(reader.numberOfImages(), 2u);
    // Two images have indexes 0 and 1, so 2 is the first index out of range and gives null.
    EXPECT_EQ(reader.imageMetadataAtIndex(2), nullptr);

    const auto first = reader.kxifImageMetadataAtIndex(0);
    EXPECT_EQ(first->uuid(), QStringLiteral("U1"));
    EXPECT_EQ(first->canvasWidth(), 640u);
    EXPECT_EQ(first->canvasHeight(), 480u);
    EXPECT_EQ(first->imageType(), QStringLiteral("Flat"));
    // The bounds attribute holds black and white in that order, separated by a colon; negative and
    // fractional values are accepted.
    EXPECT_EQ(first->black(), -1.5f);
    EXPECT_EQ(first->white(), 65535.0f);
    EXPECT_EQ(first->pedestal(), 100.5);
    EXPECT_EQ(first->colorSpace(), 2);
    // Joined as name=value so that a single comparison covers the order, the names and the
    // converted values.
    QStringList properties;
    for (const auto& property : first->properties())
        properties << property->name() + u'=' + property->variant()->stringValue();
    // Three of the five properties remain: "abc" is no uint16 and "nosuchtype" is no known type,
    // so those two are left out. The value may come from the attribute or from the element's text,
    // where the XML entity is already resolved.
    EXPECT_EQ(properties, (QStringList{QStringLiteral("observation:object:name=M 42 & more"),
                                       QStringLiteral("instrument:exposureDuration=300.5"),
                                       QStringLiteral("instrument:camera:isoSpeed=800")}));
    ASSERT_EQ(first->fitsKeywords().size(), 1);
    EXPECT_EQ(first->fitsKeywords()[0].comment(), QStringLiteral("target"));
    // Without an adjustments element the optional stays empty, which differs from an element that
    // lists nothing.
    EXPECT_FALSE(first->adjustments().has_value());

    ASSERT_EQ(first->layersMetadata().size(), 2u);
    const auto& layer = *first->layersMetadata()[0];
    EXPECT_EQ(layer.uuid, QStringLiteral("L1"));
    EXPECT_FALSE(layer.visible) << "only the exact text yes is true";
    EXPECT_TRUE(layer.locked);
    EXPECT_FALSE(layer.active);
    // The blend mode keeps only its low 16 bits: 70000 - 65536 = 4464.
    EXPECT_EQ(layer.blendMode, 4464);
    EXPECT_EQ(layer.opacity, 0.25);
    EXPECT_EQ(layer.frame, Rect::make(10, 20, 30.5, 40));
    ASSERT_EQ(layer.channelsMetadata.size(), 2u);
    // A channel that has no visible attribute counts as visible, and only the second one, marked
    // "no", is hidden.
    EXPECT_TRUE(layer.channelsMetadata[0]->visible);
    EXPECT_FALSE(layer.channelsMetadata[1]->visible);
    // A codec name without a length, and a location without a length: no data.
    EXPECT_TRUE(layer.channelsMetadata[1]->blocks.empty());
    // A missing opacity becomes 0, not 1, so a bare layer element is read as fully transparent.
    EXPECT_EQ(first->layersMetadata()[1]->opacity, 0.0);

    const auto second = reader.kxifImageMetadataAtIndex(1);
    EXPECT_EQ(second->uuid(), QString());
    // A width that is not a number becomes 0, and the image keeps its place in the list, so the
    // indexes of other images do not shift.
    EXPECT_EQ(second->canvasWidth(), 0u);
    // This image names no color space and gets 1, where RGB gave 2 above.
    EXPECT_EQ(second->colorSpace(), 1);
    EXPECT_EQ(second->pedestal(), 0.0);

    // The properties of both metadata elements end up in one list, and the note element between
    // them adds nothing.
    ASSERT_EQ(reader.metadata().size(), 2);
    EXPECT_EQ(reader.metadataWithName(QStringLiteral("KXIF:creatorOS"))->variant()->stringValue(),
              QStringLiteral("Linux"));
    EXPECT_EQ(reader.metadataWithName(QStringLiteral("KXIF:author"))->variant()->stringValue(),
              QStringLiteral("Ann"));
    EXPECT_EQ(reader.metadataWithName(QStringLiteral("KXIF:none")), nullptr);

    // The image without data reads: its channels have no buffers and its uuid is none.
    const auto image = reader.readImageAtIndex(0);
    ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
    EXPECT_EQ((*image)->layers().size(), 2u);
    // Layers and channels are built even where no samples exist, so code that uses a read image
    // has to expect a null pixel buffer.
    EXPECT_EQ((*image)->layers()[0]->layerType(), 2);
    EXPECT_EQ((*image)->layers()[0]->channels().size(), 2u);
    EXPECT_EQ((*image)->layers()[0]->channels()[0]->pixelBuffer(), nullptr);
    EXPECT_EQ((*image)->propertyVariant(QStringLiteral("pedestal"))->doubleValue(), 100.5);
    const auto other = reader.readImageAtIndex(1);
    ASSERT_TRUE(other);
    EXPECT_EQ((*other)->uuid(), QString());
    // The offset of this image is 0, and a zero pedestal is not stored as a property. The first
    // image, with 100.5, has one.
    EXPECT_FALSE((*other)->hasProperty(QStringLiteral("pedestal")));
    EXPECT_FALSE(reader.readImageAtIndex(2));
    EXPECT_TRUE(reader.close());
    EXPECT_EQ(reader.numberOfImages(), 2u) << "the records stay after closing";
}

// Adjustments are keyed by their type attribute, and each value is a property list that starts
// with the enabled state. The body puts comments, loose text and foreign elements between the
// adjustments to show that they do not disturb the parsing.
TEST_F(KXIFReader, RebuildsAdjustmentsWithEnabledFirstAndSkipsComments) {
    const QByteArray body = R"(<image geometry="1:1:1"><adjustments enabled="no">
  <!-- a comment between adjustments -->
  some text
  <adjustment type="Crop" enabled="yes">
    <!-- and one inside -->
    <property name="angle" type="float64" value="-12.25"/>
    <property name="rect" type="rect64">{{1, 2}, {30, 20}}</property>
    <property name="bad" type="int8" value="300"/>
    <note name="ignored"/>
  </adjustment>
  <adjustment type="Debayer" enabled="YES"><property name="pattern" type="string">RGGB</property></adjustment>
  <whatever type="Binning"/>
  <adjustment type="Debayer" enabled="yes"/>
</adjustments>
<layer frame="{{0, 0}, {1, 1}}"><adjustments><adjustment type="Stretch" enabled="yes"/></adjustments></layer>
</image>)";
    KXIFReaderEngine reader;
    ASSERT_TRUE(reader.openURL(fileUrl(store(test::blockFile("KXIF0100", kxifHeader(body))))));
    const auto adjustments = reader.kxifImageMetadataAtIndex(0)->adjustments();
    ASSERT_OK(adjustments);
    // Keeps the properties in their stored order, so the comparisons below also prove that enabled
    // comes first.
    auto describe = [](const QVariant& value) {
        QStringList parts;
        const auto properties = adjustmentPropertiesFromVariant(value);
        for (const auto& property : properties.value())
            parts << property->name() + u'=' + property->variant()->stringValue();
        return parts.join(u';');
    };
    // The keys come back sorted, not in document order. Binning is there although its element is
    // called "whatever", because the type attribute decides and not the element name. The second
    // Debayer adds no key.
    EXPECT_EQ(adjustments->keys(),
              (QStringList{QStringLiteral("Binning"), QStringLiteral("Crop"), QStringLiteral("Debayer")}));
    // The property "bad" is missing because 300 does not fit an int8, which ends at 127, and the
    // note element is no property. Enabled leads the list although it is an attribute and the
    // others are child elements.
    EXPECT_EQ(describe(adjustments->value(QStringLiteral("Crop"))),
              QStringLiteral("enabled=yes;angle=-12.25;rect={{1, 2}, {30, 20}}"));
    EXPECT_EQ(describe(adjustments->value(QStringLiteral("Debayer"))), QStringLiteral("enabled=yes"))
        << "a later adjustment of the same type replaces the earlier one";
    // This element has no enabled attribute and is taken as disabled.
    EXPECT_EQ(describe(adjustments->value(QStringLiteral("Binning"))), QStringLiteral("enabled=no"));

    // The layer's adjustments, which repeat the image's in the program's own files, are the ones
    // the read image carries.
    const auto image = reader.readImageAtIndex(0);
    ASSERT_TRUE(image);
    // The two sets are not merged: none of the image's own three types shows up here.
    EXPECT_EQ((*image)->adjustments().keys(), QStringList{QStringLiteral("Stretch")});
}

// Covers the ways a channel can describe its data: one compressed block, a list of blocks, samples
// stored as they are, and two forms that count as no data at all.
TEST_F(KXIFReader, ReadsChannelDataFromItsBlocks) {
    // 200 samples of 4 bytes make the 800 bytes that the compression attributes below declare; the
    // two have to be changed together.
    std::vector<float> values(20 * 10);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = float(i) * 0.5f - 7.0f;
    const QByteArray plain = floatBytes(values);
    // The codec number has to agree with the name in the channel's attribute: 2 goes with lzfse+sh
    // here and 4 with zlib+sh below. The last 4 is the shuffle item size, the width of one float.
    const auto whole = test::compressData(plain, 2, 4);
    const auto cut = test::compressData(plain, 4, 4, 300); // blocks of 300 bytes: 2 full + 200 bytes
    // Two colons separate three entries, for blocks of 300, 300 and 200 bytes. Without this check
    // the test could pass on a single block.
    ASSERT_EQ(cut.blockList.count(u':'), 2);

    // Three channels point at attachment 2, yet this is no overlap, because two of them carry no
    // data and so claim no bytes. The second channel gives a location length of 3 on purpose,
    // which does not match its block list.
    const QByteArray body = R"(<image geometry="20:10:1"><layer frame="{{0, 0}, {20, 10}}">)"
                            R"(<channel compression="lzfse+sh:800:4" location="attachment:@0:)" +
                            QByteArray::number(whole.bytes.size()) +
                            R"("/>)"
                            R"(<channel compression="zlib+sh:800:4" blocks=")" +
                            cut.blockList.toLatin1() +
                            R"(" location="attachment:@1:3"/>)"
                            R"(</layer><layer frame="{{0, 0}, {20, 10}}">)"
                            R"(<channel visible="no" location="attachment:@2:800"/>)"
                            R"(<channel compression="" location="attachment:@2:800"/>)"
                            R"(<channel compression=":800" location="attachment:@2:800"/>)"
                            R"(</layer></image>)";
    KXIFReaderEngine reader;
    ASSERT_TRUE(
        reader.openURL(fileUrl(store(kxifFileWithAttachments(body, {whole.bytes, cut.bytes, plain})))));
    const auto image = reader.readImageAtIndex(0);
    ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
    auto channels = (*image)->layers()[0]->channels();
    const auto more = (*image)->layers()[1]->channels();
    // Puts both layers in one list: indexes 0 and 1 come from the first layer, 2 to 4 from the
    // second.
    channels.insert(channels.end(), more.begin(), more.end());
    ASSERT_EQ(channels.size(), 5u);
    const auto expected = test::bufferWith(20, 10, values);
    test::expectSameSamples(expected.get(), channels[0]->pixelBuffer().get());
    // The listed block lengths are read, whatever the location's length says.
    test::expectSameSamples(expected.get(), channels[1]->pixelBuffer().get());
    // Without a compression value (or with a name only) a channel has no data.
    EXPECT_EQ(channels[2]->pixelBuffer(), nullptr);
    // Visibility is read independently of the data, so a channel without samples can still be
    // hidden.
    EXPECT_FALSE(channels[2]->isVisible());
    EXPECT_EQ(channels[3]->pixelBuffer(), nullptr);
    // The empty codec name stores the samples as they are.
    test::expectSameSamples(expected.get(), channels[4]->pixelBuffer().get());
}

// Three channels of several blocks each, decoded together over one or more workers: every
// channel gets its own samples, and no compressed bytes outlive the read, whether it succeeds or a
// block of the last channel does not decode.
TEST_F(KXIFReader, DecodesChannelsTogetherAndDropsTheCompressedBytes) {
    // Holds the uncompressed bytes of each channel, against which the decoded samples are
    // compared.
    std::vector<QByteArray> planes;
    std::vector<test::CompressedData> packed;
    QByteArray channels;
    for (int c = 0; c < 3; ++c) {
        std::vector<float> values(30 * 20);
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = float(i % 97) * 0.25f + float(c * 1000);
        planes.push_back(floatBytes(values));
        // 30 × 20 samples of 4 bytes are 2400 bytes, cut into blocks of 1000, 1000 and 400.
        packed.push_back(test::compressData(planes.back(), 2, 4, 1000));
        channels += R"(<channel compression="lzfse+sh:2400:4" blocks=")" +
                    packed.back().blockList.toLatin1() + R"(" location="attachment:@)" +
                    QByteArray::number(c) + ":" + QByteArray::number(packed.back().bytes.size()) + R"("/>)";
    }
    ASSERT_EQ(packed[0].blockList.count(u':'), 2);
    const QByteArray body =
        R"(<image geometry="30:20:3"><layer frame="{{0, 0}, {30, 20}}">)" + channels + "</layer></image>";
    // Dropping the last byte and adding one in front keeps the total size, so offsets, lengths and
    // the block list still hold and the file passes the location checks. The contents are shifted
    // by one byte, and the failure comes only from decoding.
    QByteArray damagedLast = packed[2].bytes;
    damagedLast.chop(1);
    damagedLast.prepend('\0');
    const QByteArray good =
        kxifFileWithAttachments(body, {packed[0].bytes, packed[1].bytes, packed[2].bytes});
    const QByteArray bad = kxifFileWithAttachments(body, {packed[0].bytes, packed[1].bytes, damagedLast});

    // Looks at the reader's own records, not at the returned image, because the records live on
    // after the read and would keep the loaded blocks in memory.
    auto expectNoCompressedBytes = [](const KXIFReaderEngine& reader) {
        for (const auto& layer : reader.kxifImageMetadataAtIndex(0)->layersMetadata())
            for (const auto& channel : layer->channelsMetadata)
                for (const auto& block : channel->blocks)
                    EXPECT_TRUE(block->compressedData().isEmpty());
    };
    // One worker decodes the blocks in turn, while eight is close to the nine blocks of the file.
    // The outcome has to be the same for each width.
    for (std::size_t workers : {1u, 2u, 8u}) {
        SCOPED_TRACE(workers);
        dispatch::setDefaultWidth(workers);
        KXIFReaderEngine reader;
        ASSERT_TRUE(reader.openURL(fileUrl(store(good))));
        const auto image = reader.readImageAtIndex(0);
        ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
        const auto read = (*image)->layers()[0]->channels();
        ASSERT_EQ(read.size(), 3u);
        for (std::size_t c = 0; c < 3; ++c)
            EXPECT_TRUE(test::sampleBytes(*read[c]->pixelBuffer()) == planes[c]) << "channel " << c;
        expectNoCompressedBytes(reader);

        // Starts after the good read, so the message found below can only come from the damaged
        // file.
        devlog::ScopedCapture capture;
        KXIFReaderEngine damaged;
        // Opening succeeds because the header is intact; the damage is met only when the blocks
        // are decoded.
        ASSERT_TRUE(damaged.openURL(fileUrl(store(bad, "bad.kxif"))));
        const auto refused = damaged.readImageAtIndex(0);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is(Error::cocoaDomain, Error::fileReadCorruptFile));
        EXPECT_TRUE(capture.contains(QStringLiteral(
            "Error while reading image 0 from KXIF file: a channel's data does not decompress")));
        expectNoCompressedBytes(damaged);
    }
    // The width is a global setting, so it is reset here to keep the eight workers of the last
    // round from applying to later tests.
    dispatch::setDefaultWidth(0);
}

// Highly compressed layers could make a small file decode to gigabytes: the channels of all layers
// of an image together may decode to no more than one RGB layer at the pixel limit holds.
TEST_F(KXIFReader, BoundsTheBytesAllLayersOfAnImageDecodeTo) {
    // 1024 zero bytes, one 16 × 16 channel of floats, deflate to a much smaller attachment. The
    // file size therefore says little about the decoded size.
    const QByteArray zeros = test::compressData(QByteArray(16 * 16 * 4, '\0'), 3, 1).bytes;
    auto layeredFile = [&](int layers, int channels) {
        QByteArray body = R"(<image geometry="16:16:3">)";
        std::vector<QByteArray> attachments;
        for (int l = 0; l < layers; ++l) {
            body += R"(<layer frame="{{0, 0}, {16, 16}}">)";
            for (int c = 0; c < channels; ++c) {
                body += R"(<channel compression="zlib:1024" location="attachment:@)" +
                        QByteArray::number(qulonglong(attachments.size())) + ":" +
                        QByteArray::number(zeros.size()) + R"("/>)";
                // Each channel gets its own copy, since channels that share an attachment would be
                // refused as overlapping before the size bound could be tested.
                attachments.push_back(zeros);
            }
            body += "</layer>";
        }
        return kxifFileWithAttachments(body + "</image>", attachments);
    };
    // A 16-pixel limit allows 3 × 16 × 16 samples of 4 bytes: 3072 bytes.
    EXPECT_EQ(headervalues::maximumDecodedBytes(16), 3072u);
    // 3 × 16384 × 16384 samples of 4 bytes are 3221225472 bytes, the number that the message at
    // the end of this test quotes.
    EXPECT_EQ(headervalues::maximumDecodedBytes(), 3ull << 30);
    // Three channels are exactly 3072 bytes and pass, in one layer or spread over three. Four
    // channels make 4096 and fail in either arrangement. In the last case each layer alone is at
    // the bound, so only the sum over all layers can refuse it.
    const struct {
        int layers, channels;
        bool accepted;
    } cases[] = {{1, 3, true}, {3, 1, true}, {4, 1, false}, {2, 2, false}, {12, 3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 layers of %2 channels").arg(c.layers).arg(c.channels).toStdString());
        devlog::ScopedCapture capture;
        KXIFReaderEngine reader;
        // The canvas is exactly 16 × 16, so the limit on width and height lets it pass and only
        // the byte total can cause a refusal.
        reader.setMaximumImageDimension(16);
        ASSERT_TRUE(reader.openURL(fileUrl(store(layeredFile(c.layers, c.channels)))));
        const auto image = reader.readImageAtIndex(0);
        EXPECT_EQ(image.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(image.error().code(), Error::fileReadCorruptFile);
            EXPECT_TRUE(image.error().localizedDescription().contains(
                QStringLiteral("more than 3072 bytes of samples, the most one image may hold")))
                << image.error().localizedDescription().toStdString();
            // Refused before any attachment was loaded.
            for (const auto& layer : reader.kxifImageMetadataAtIndex(0)->layersMetadata())
                for (const auto& channel : layer->channelsMetadata)
                    for (const auto& block : channel->blocks)
                        EXPECT_TRUE(block->compressedData().isEmpty());
        }
    }

    // At the usual limit the bound is 3 GiB, one RGB layer of 16384 × 16384: four gray layers of
    // that size (4 GiB) declared by a file of a few hundred bytes are refused before anything is
    // loaded. Fewer such layers pass this check, as one large image legitimately holds them.
    QByteArray body = R"(<image geometry="16384:16384:1">)";
    std::vector<QByteArray> attachments;
    for (int l = 0; l < 4; ++l) {
        // Each layer declares 16384 × 16384 × 4 = 1073741824 bytes, matching its frame, so no
        // single layer is at fault.
        body += R"(<layer frame="{{0, 0}, {16384, 16384}}"><channel compression="lzfse:1073741824" )"
                R"(location="attachment:@)" +
                QByteArray::number(l) + R"(:8"/></layer>)";
        // Eight bytes match the length in the location, which keeps the attachments inside the
        // file and apart from each other.
        attachments.push_back(QByteArray(8, '\0'));
    }
    devlog::ScopedCapture capture;
    KXIFReaderEngine reader;
    ASSERT_TRUE(reader.openURL(fileUrl(store(kxifFileWithAttachments(body + "</image>", attachments)))));
    const auto image = reader.readImageAtIndex(0);
    ASSERT_FALSE(image.has_value());
    EXPECT_TRUE(image.error().localizedDescription().contains(
        QStringLiteral("more than 3221225472 bytes of samples, the most one image may hold")))
        << image.error().localizedDescription().toStdString();
    for (const auto& layer : reader.kxifImageMetadataAtIndex(0)->layersMetadata())
        for (const auto& block : layer->channelsMetadata.front()->blocks)
            EXPECT_TRUE(block->compressedData().isEmpty());
}

TEST_F(KXIFReader, ReadsLegacyFilesFromTheEndOfTheHeaderInChannelOrder) {
    // A creator is legacy when the exact name is followed by a version and a number below 10 in
    // parentheses. So 9 and -1 count and 10 does not; spaces around the parts and text after them
    // do no harm. A missing version, missing parentheses, other capitals or a non-number make it
    // not legacy.
    const struct {
        const char* creator;
        bool legacy;
    } creators[] = {
        {"Nightloom 1.0 (9)", true},
        {" Nightloom  2.3 ( -1 ) later", true},
        {"Nightloom 1.0 (10)", false},
        {"Other 1.0 (9)", false},
        {"Nightloom (9)", false},
        {"Nightloom   (9)", false},
        {"Nightloom 1.0 9", false},
        {"nightloom 1.0 (9)", false},
        {"Nightloom 1 (2) (3)", true},
        {"Nightloom 1.0 (x)", false},
        {"", false},
    };
    for (const auto& c : creators)
        EXPECT_EQ(KXIFReaderEngine::isLegacyCreatorApplication(QString::fromLatin1(c.creator)), c.legacy)
            << c.creator;

    // The second plane is the negative of the first, so swapped channels would be noticed. Each
    // plane has 4 × 3 samples of 4 bytes, the 48 bytes declared below.
    std::vector<float> a(4 * 3), b(4 * 3);
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = float(i);
        b[i] = -float(i);
    }
    // The locations point nowhere near the data; only a legacy file reads it.
    const QByteArray layer = R"(<image geometry="4:3:1"><layer frame="{{0, 0}, {4, 3}}">)"
                             R"(<channel compression=":48" location="attachment:7:48"/>)"
                             R"(<channel compression=":48" location="attachment:7:48"/>)"
                             R"(</layer></image>)";
    // Both rounds differ only in the creator's number. For 9 the locations are ignored: the first
    // channel takes the 48 bytes right after the header and the second the next 48. For 10 they
    // are followed, and offset 7 lies before the header, so the read fails.
    for (bool legacy : {true, false}) {
        SCOPED_TRACE(legacy);
        const QByteArray creator = legacy ? "Nightloom 1.0 (9)" : "Nightloom 1.0 (10)";
        const QByteArray body = layer +
                                R"(<metadata><property name="KXIF:creatorApplication" type="string">)" +
                                creator + "</property></metadata>";
        KXIFReaderEngine reader;
        ASSERT_TRUE(reader.openURL(
            fileUrl(store(test::blockFile("KXIF0100", kxifHeader(body), floatBytes(a) + floatBytes(b))))));
        devlog::ScopedCapture capture;
        const auto image = reader.readImageAtIndex(0);
        ASSERT_EQ(image.has_value(), legacy);
        if (!legacy) {
            EXPECT_EQ(image.error().code(), Error::fileReadCorruptFile);
            continue;
        }
        const auto channels = (*image)->layers()[0]->channels();
        test::expectSameSamples(test::bufferWith(4, 3, a).get(), channels[0]->pixelBuffer().get());
        test::expectSameSamples(test::bufferWith(4, 3, b).get(), channels[1]->pixelBuffer().get());
    }
}

// Damaged files give the Cocoa error 259 with a description, when opening or when reading, and
// never crash or allocate what the file merely claims.
TEST_F(KXIFReader, RefusesDamagedFilesWithError259) {
    // 10 × 10 samples of 4 bytes are the 400 bytes that most of the headers below declare.
    const QByteArray plain = floatBytes(std::vector<float>(10 * 10, 1.0f));
    const QByteArray packed = test::compressData(plain, 3, 1).bytes;
    // Builds a file with one image and one layer. The second argument takes whole channel
    // elements, not just attributes. Leaving out the data gives a null array, which stands for the
    // plain samples.
    auto channelFile = [&](const QByteArray& frame, const QByteArray& channelAttributes,
                           const QByteArray& geometry = "10:10:1", const QByteArray& data = {}) {
        return kxifFileWithAttachments(R"(<image geometry=")" + geometry + R"("><layer frame=")" + frame +
                                           R"(">)" + channelAttributes + "</layer></image>",
                                       {data.isNull() ? plain : data});
    };
    const QByteArray tenByTen = "{{0, 0}, {10, 10}}";
    const QByteArray good = R"(<channel compression=":400" location="attachment:@0:400"/>)";
    const QByteArray valid = channelFile(tenByTen, good);
    QByteArray lyingLength = valid;
    // The header length is a little-endian 32-bit number at byte 8, after the signature. Set to
    // the size of the whole file, it makes the header end 16 bytes past the end.
    qToLittleEndian<std::uint32_t>(std::uint32_t(valid.size()), lyingLength.data() + 8);
    QByteArray hugeLength = valid;
    // 0xFFFFFFF0 plus the 16 bytes before the header is exactly 2^32, which wraps to 0 in 32 bits
    // and would look like a header that fits. The check has to add in a wider type.
    qToLittleEndian<std::uint32_t>(0xFFFFFFF0u, hugeLength.data() + 8);

    // Most rows break one rule of the valid file. Two aim at 64-bit wraparound: the block list's
    // second numbers, 2^64 - 1 and 2, would wrap to 1, and offset 2^64 - 1 plus 400 would wrap to
    // 399. The frame of 10 × 11 needs 440 bytes where 400 are declared, and offset 16 is where the
    // header itself begins.
    const struct {
        const char* name;
        QByteArray bytes;
        const char* line; // a line the refusal writes
    } cases[] = {
        {"ten bytes", QByteArray("KXIF0100\x41\0", 10),
         "Invalid KXIF header: the signature is missing or invalid"},
        {"header length 64", test::blockFile("KXIF0100", QByteArray(64, ' ')),
         "Invalid or corrupted KXIF file."},
        {"XISF signature", test::blockFile("XISF0100", kxifHeader("")), "Not a monolithic KXIF file."},
        {"header beyond the file", lyingLength, "Invalid KXIF header: the header length"},
        {"header length near 4 GiB", hugeLength, "Invalid KXIF header: the header length"},
        {"header not XML", test::blockFile("KXIF0100", QByteArray(100, 'x')),
         "Error while parsing KXIF header"},
        {"entity",
         test::blockFile("KXIF0100", R"(<!DOCTYPE kxif [<!ENTITY e "x">]><kxif version="1.0">&e;</kxif>)" +
                                         QByteArray(40, ' ')),
         "Error while parsing KXIF header"},
        {"root image", test::blockFile("KXIF0100", kxifHeader("", "1.0", "image")), "Mailformed KXIF header"},
        {"version 2.0", test::blockFile("KXIF0100", kxifHeader("", "2.0")), "Not an KXIF version 1.0 file"},
        {"canvas too wide", channelFile(tenByTen, good, "20000:10:1"), "exceeds 16384 pixels"},
        {"frame too wide", channelFile("{{0, 0}, {16385, 10}}", good), "a layer frame exceeds"},
        {"frame and data disagree", channelFile("{{0, 0}, {10, 11}}", good),
         "does not match its 10 × 11 frame"},
        {"declared size overflows",
         channelFile(
             tenByTen,
             R"(<channel compression=":400" blocks="1,18446744073709551615:1,2" location="attachment:@0:2"/>)"),
         "does not match"},
        {"attachment beyond the file",
         channelFile(tenByTen, R"(<channel compression=":400" location="attachment:@0:401"/>)"),
         "lies outside the file"},
        {"attachment inside the header",
         channelFile(tenByTen, R"(<channel compression=":400" location="attachment:16:400"/>)"),
         "lies outside the file"},
        {"offset overflows",
         channelFile(tenByTen,
                     R"(<channel compression=":400" location="attachment:18446744073709551615:400"/>)"),
         "lies outside the file"},
        {"overlapping attachments",
         channelFile(tenByTen,
                     QByteArray(good) + R"(<channel compression=":400" location="attachment:@0:400"/>)"),
         "channel attachments overlap"},
        {"malformed block list",
         channelFile(tenByTen,
                     R"(<channel compression=":400" blocks="400,abc" location="attachment:@0:400"/>)"),
         "block list is malformed"},
        {"item size beyond a byte",
         channelFile(tenByTen, R"(<channel compression="zlib+sh:400:256" location="attachment:@0:400"/>)"),
         "the shuffle item size 256 is not supported"},
        {"four channels", channelFile(tenByTen, QByteArray(R"(<channel/>)").repeated(4)),
         "a layer has 4 channels"},
        {"data that does not decompress",
         channelFile(tenByTen, R"(<channel compression="zlib:400" location="attachment:@0:400"/>)"),
         "does not decompress"},
        {"compressed data that decodes short",
         channelFile(tenByTen,
                     R"(<channel compression="zlib:400" location="attachment:@0:)" +
                         QByteArray::number(packed.size() - 1) + R"("/>)",
                     "10:10:1", packed.left(packed.size() - 1)),
         "does not decompress"},
        {"truncated attachment", valid.left(valid.size() - 1), "lies outside the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        devlog::ScopedCapture capture;
        KXIFReaderEngine reader;
        auto result = reader.openURL(fileUrl(store(c.bytes)));
        // A file may be refused at either stage. When it opens, the read has to fail, and its
        // error replaces the result so that the same checks serve both stages.
        if (result) {
            auto image = reader.readImageAtIndex(0);
            ASSERT_FALSE(image.has_value());
            result = fail(image.error());
        }
        EXPECT_EQ(result.error().code(), Error::fileReadCorruptFile);
        EXPECT_FALSE(result.error().localizedDescription().isEmpty());
        // The messages are joined because a refusal may log several lines, and the expected text
        // may be in one of them.
        EXPECT_TRUE(capture.messages().join(u'\n').contains(QString::fromUtf8(c.line)))
            << capture.messages().join(u'\n').toStdString();
    }
    // The valid file that the damaged ones were made from reads.
    KXIFReaderEngine reader;
    // Shows that the refusals above come from the damage and not from a mistake in the shared
    // template.
    ASSERT_TRUE(reader.openURL(fileUrl(store(valid))));
    EXPECT_TRUE(reader.readImageAtIndex(0));
    EXPECT_FALSE(KXIFReaderEngine().openURL(fileUrl(dir.filePath(QStringLiteral("missing.kxif")))));
}

// Uses a real file with two layers, the second smaller than the canvas and offset in it, so that
// the damage can hit several channels and their block descriptions.
TEST_F(KXIFReader, SurvivesEveryTruncationAndCorruptionOfAWrittenFile) {
    auto image = test::testImage(2, 12, 9);
    auto layer = test::testImage(2, 5, 4, 2)->layers().front();
    // The frame has to keep the layer's 5 × 4 size, because data that disagrees with its frame is
    // refused. At (3, 2) it ends at (8, 6), inside the 12 × 9 canvas.
    layer->setFrame(Rect::make(3, 2, 5, 4));
    image->appendLayer(layer);
    const QString source = dir.filePath(QStringLiteral("source.kxif"));
    {
        // The writer lives in its own scope and is closed before the bytes are read back, so the
        // copy is taken from a finished file.
        KXIFWriterEngine writer;
        ASSERT_TRUE(writer.openURL(fileUrl(source)));
        ASSERT_TRUE(writer.writeImage(image, nullptr));
        ASSERT_TRUE(writer.close());
    }
    const QByteArray bytes = test::readAll(source);
    // True means that the file opened and all its images were read. A failure at either stage has
    // to carry the corrupt-file code, whatever was damaged.
    auto attempt = [&](const QByteArray& damaged) {
        KXIFReaderEngine reader;
        const auto opened = reader.openURL(fileUrl(store(damaged, "damaged.kxif")));
        if (!opened) {
            EXPECT_EQ(opened.error().code(), Error::fileReadCorruptFile);
            return false;
        }
        for (std::uint64_t i = 0; i < reader.numberOfImages(); ++i) {
            const auto read = reader.readImageAtIndex(i);
            if (!read) {
                EXPECT_EQ(read.error().code(), Error::fileReadCorruptFile);
                return false;
            }
        }
        return true;
    };
    devlog::ScopedCapture quiet;
    // The untouched file has to read first; otherwise the failures expected below would prove
    // nothing.
    ASSERT_TRUE(attempt(bytes));
    // Tries the empty file and then cuts at steps of 7 bytes, which fall in the signature, the
    // header and the attachments. Even a cut near the end has to fail, since it takes away
    // attachment bytes that the header still declares.
    for (qsizetype length = 0; length < bytes.size(); length += 7)
        EXPECT_FALSE(attempt(bytes.left(length))) << "cut at " << length;
    // Flip bytes all over the file; whatever happens, it is a clean result.
    test::attemptFlippedCopies(bytes, 12345, attempt);
}

} // namespace
} // namespace nl
