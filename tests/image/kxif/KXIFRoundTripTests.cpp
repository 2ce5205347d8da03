/*
 * Writes one image with unusual values to a KXIF file and reads it back, once for each codec
 * number from 0 to 6. layeredImage and layeredMetadata build the input, a writer stores it in a
 * temporary folder, and a separate reader opens the result. The header record is compared first,
 * then the decoded image, layer by layer and channel by channel. The expectSame helpers give up
 * when counts or keys differ, because they walk both sides in parallel.
 */
#include "foundation/values/Variant.h"
#include "foundation/values/VariantProperty.h"
#include "image/engine/NLIImageMetadata.h"
#include "image/kxif/BlockFileTestSupport.h"
#include "image/kxif/KXIFAdjustments.h"
#include "image/kxif/KXIFReaderEngine.h"
#include "image/kxif/KXIFWriterEngine.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl {
namespace {

using test::fileUrl;

std::shared_ptr<VariantProperty> property(const char* name, std::shared_ptr<Variant> variant) {
    return VariantProperty::propertyWithName(QString::fromLatin1(name), std::move(variant));
}

// Two RGB layers: one covering the canvas, one smaller and offset; every layer field set to
// something other than its default, and a channel hidden.
std::shared_ptr<MOImage> layeredImage() {
    auto image = MOImage::init();
    image->setUuid(QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    image->setCanvasWidth(64);
    image->setCanvasHeight(48);
    image->setImageType(QStringLiteral("Dark"));
    image->setProperty(
        VariantProperty::propertyWithStandardName(QStringLiteral("pedestal"), QVariant(100.5)));

    // The names hold characters that XML has to escape, so they come back intact only if writer
    // and reader agree on the escaping. 1.0 / 3.0 has no finite decimal form and the test compares
    // opacities exactly, so the header must carry enough digits to give the same double again.
    const struct {
        const char* uuid;
        const char* name;
        Rect frame;
        bool visible, locked, active;
        std::int16_t blendMode;
        double opacity;
    } layers[] = {
        {"A0A0A0A0-0000-0000-0000-000000000001", "Stars & <dust>", Rect::make(0, 0, 64, 48), true, true,
         false, 3, 0.75},
        {"A0A0A0A0-0000-0000-0000-000000000002", "Nebula \"core\"", Rect::make(8, 6, 20, 10), false, false,
         true, -2, 1.0 / 3.0},
    };
    // Counts on across both layers, so the six buffers get the seeds 1 to 6 and no two channels
    // share one.
    std::uint32_t seed = 1;
    for (const auto& l : layers) {
        auto layer = std::make_shared<MOLayer>();
        image->appendLayer(layer);
        layer->setUuid(QString::fromLatin1(l.uuid));
        layer->setName(QString::fromUtf8(l.name));
        layer->setLayerType(2);
        layer->setFrame(l.frame);
        layer->setVisible(l.visible);
        layer->setLocked(l.locked);
        layer->setActive(l.active);
        layer->setBlendMode(l.blendMode);
        layer->setOpacity(l.opacity);
        for (std::uint64_t c = 0; c < 3; ++c) {
            auto channel = MOChannel::initWithPixelBuffer(test::testBuffer(
                std::uint64_t(l.frame.size.width), std::uint64_t(l.frame.size.height), c, seed++));
            // c runs from 0 to 2, so only the middle channel is hidden; a flag that is lost or
            // moved to a neighbour fails the comparison.
            channel->setVisible(c != 1);
            layer->appendChannel(channel);
        }
    }

    QVariantMap adjustments;
    adjustments.insert(
        QStringLiteral("Crop"),
        variantFromAdjustmentProperties({property("enabled", Variant::variantWithBool(true)),
                                         property("rect", Variant::variantWithRect(Rect::make(1, 2, 30, 20))),
                                         property("angle", Variant::variantWithDouble(-12.25))}));
    adjustments.insert(QStringLiteral("Debayer"),
                       variantFromAdjustmentProperties(
                           {property("enabled", Variant::variantWithBool(false)),
                            property("pattern", Variant::variantWithString(QStringLiteral("RGGB")))}));
    // An adjustment without any properties is the case for which expectSameAdjustments has to add
    // "enabled" to the expected list.
    adjustments.insert(QStringLiteral("Binning"), variantFromAdjustmentProperties({}));
    image->setAdjustments(adjustments);
    return image;
}

std::shared_ptr<NLIImageMetadata> layeredMetadata() {
    auto metadata = std::make_shared<NLIImageMetadata>();
    // Eight properties with eight different Variant types. 18446744073709551615 is 2^64 - 1, which
    // neither a signed 64-bit integer nor a double can hold, so it survives only if it stays
    // unsigned all the way.
    metadata->properties() = {
        property("observation:object:name",
                 Variant::variantWithString(QStringLiteral("M 42 <Orion> & \"friends\""))),
        property("instrument:exposureDuration", Variant::variantWithDouble(300.125)),
        property("instrument:sensor:temperature", Variant::variantWithFloat(-10.5f)),
        property("instrument:camera:gain", Variant::variantWithInt16(-120)),
        property("instrument:camera:binning", Variant::variantWithSize(Size{2, 2})),
        property("observation:time:start",
                 Variant::variantWithDate(QDateTime(QDate(2021, 3, 4), QTime(5, 6, 7), Qt::UTC))),
        property("guided", Variant::variantWithBool(true)),
        property("frames", Variant::variantWithUInt64(18446744073709551615ull)),
    };
    // One card has no comment and one has no value; both gaps must come back as empty strings,
    // with the cards in the same order.
    metadata->fitsKeywords() = {
        FITSKeyword(QStringLiteral("OBJECT"), QStringLiteral("'M 42'"), QStringLiteral("target")),
        FITSKeyword(QStringLiteral("EXPTIME"), QStringLiteral("300.125"), QString()),
        FITSKeyword(QStringLiteral("COMMENT"), QString(), QStringLiteral("a <note> & more"))};
    return metadata;
}

void expectSameProperties(const QList<std::shared_ptr<VariantProperty>>& expected,
                          const QList<std::shared_ptr<VariantProperty>>& actual) {
    // A failed ASSERT leaves only this function, not the calling test. It has to come before the
    // loop, which uses the same index for both lists.
    ASSERT_EQ(actual.size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i]->name().toStdString());
        EXPECT_TRUE(expected[i]->isEqualToVariantProperty(actual[i].get()))
            << expected[i]->description().toStdString() << " read back as "
            << actual[i]->description().toStdString();
    }
}

void expectSameAdjustments(const QVariantMap& expected, const QVariantMap& actual) {
    // QVariantMap keeps its keys sorted, so the order in which the adjustments were inserted or
    // read does not matter here.
    ASSERT_EQ(actual.keys(), expected.keys());
    for (const QString& key : expected.keys()) {
        SCOPED_TRACE(key.toStdString());
        // A copy that may grow by one entry. For "Binning" it starts empty and becomes a single
        // "enabled" = false, while "Crop" already begins with "enabled" and is compared as it
        // stands.
        auto wanted = adjustmentPropertiesFromVariant(expected.value(key)).value();
        const auto got = adjustmentPropertiesFromVariant(actual.value(key));
        ASSERT_OK(got);
        // A list without "enabled" reads back with "enabled" false in front.
        if (wanted.isEmpty() || wanted.front()->name() != QLatin1String("enabled"))
            wanted.prepend(property("enabled", Variant::variantWithBool(false)));
        expectSameProperties(wanted, *got);
    }
}

// The parameter is the codec number handed to Compressor::newCompressorWithType.
class KXIFRoundTrip : public ::testing::TestWithParam<std::int64_t> {};

TEST_P(KXIFRoundTrip, KeepsLayersChannelsPropertiesCardsAndAdjustments) {
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("layered.kxif"));
    const auto image = layeredImage();
    const auto metadata = layeredMetadata();
    {
        // The inner block destroys the writer before the reader opens the file, so the reader
        // depends on nothing but what close() left on disk.
        KXIFWriterEngine writer;
        writer.setCompressor(Compressor::newCompressorWithType(GetParam(), 4));
        ASSERT_TRUE(writer.openURL(fileUrl(target)));
        ASSERT_TRUE(writer.writeImage(image, metadata));
        ASSERT_TRUE(writer.close());
    }

    KXIFReaderEngine reader;
    ASSERT_TRUE(reader.openURL(fileUrl(target)));
    ASSERT_EQ(reader.numberOfImages(), 1u);
    const auto record = reader.kxifImageMetadataAtIndex(0);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->canvasWidth(), 64u);
    EXPECT_EQ(record->canvasHeight(), 48u);
    EXPECT_EQ(record->imageType(), QStringLiteral("Dark"));
    // Comes from the "pedestal" property of the image, not from the metadata passed beside it.
    EXPECT_EQ(record->pedestal(), 100.5);
    // Nothing in layeredImage sets a colour space; the three channels per layer are the only sign
    // of RGB in the input.
    EXPECT_EQ(record->colorSpace(), NLIColorSpaceRGB);
    expectSameProperties(metadata->properties(), record->properties());
    EXPECT_EQ(record->fitsKeywords(), metadata->fitsKeywords());
    // This property is not in layeredMetadata, so the writer must have added it. Its value changes
    // from run to run, and therefore only its type is checked.
    ASSERT_TRUE(reader.metadataWithName(QStringLiteral("KXIF:creationTime")));
    EXPECT_EQ(reader.metadataWithName(QStringLiteral("KXIF:creationTime"))->variant()->type(),
              VariantTypeDateTime);

    const auto read = reader.readImageAtIndex(0);
    ASSERT_TRUE(read) << read.error().debugDescription().toStdString();
    const auto& back = *read;
    EXPECT_EQ(back->uuid(), image->uuid());
    EXPECT_EQ(back->canvasWidth(), 64u);
    EXPECT_EQ(back->imageType(), QStringLiteral("Dark"));
    ASSERT_TRUE(back->propertyVariant(QStringLiteral("pedestal")));
    EXPECT_EQ(back->propertyVariant(QStringLiteral("pedestal"))->doubleValue(), 100.5);
    expectSameAdjustments(image->adjustments(), back->adjustments());

    const auto layers = image->layers();
    // The loop below indexes both lists with l, so a missing layer has to end the test here.
    ASSERT_EQ(back->layers().size(), layers.size());
    for (std::size_t l = 0; l < layers.size(); ++l) {
        SCOPED_TRACE(l);
        const auto expected = layers[l];
        const auto actual = back->layers()[l];
        EXPECT_EQ(actual->uuid(), expected->uuid());
        EXPECT_EQ(actual->name(), expected->name());
        EXPECT_EQ(actual->frame(), expected->frame());
        EXPECT_EQ(actual->visible(), expected->visible());
        EXPECT_EQ(actual->locked(), expected->locked());
        EXPECT_EQ(actual->active(), expected->active());
        EXPECT_EQ(actual->blendMode(), expected->blendMode());
        EXPECT_EQ(actual->opacity(), expected->opacity());
        EXPECT_EQ(actual->layerType(), 2);
        // Reading must also restore the links upwards: from the layer to the image that was
        // returned, and further down from the channel to its layer.
        EXPECT_EQ(actual->image(), back);
        ASSERT_EQ(actual->channels().size(), 3u);
        for (std::size_t c = 0; c < 3; ++c) {
            EXPECT_EQ(actual->channels()[c]->isVisible(), expected->channels()[c]->isVisible());
            EXPECT_EQ(actual->channels()[c]->layer(), actual);
            test::expectSameSamples(expected->channels()[c]->pixelBuffer().get(),
                                    actual->channels()[c]->pixelBuffer().get());
        }
    }
}

std::string codecName(const ::testing::TestParamInfo<std::int64_t>& info) {
    // Indexed by codec number, so the order must match the values in the suite below: 2 gives the
    // test name suffix "lzfse_sh". GoogleTest accepts only letters, digits and underscores here
    // and wants every name to be unique.
    static const char* const names[] = {"none", "lzfse", "lzfse_sh", "zlib", "zlib_sh", "lz4", "lz4_sh"};
    return names[info.param];
}

// A new codec number needs an entry in codecName as well, or the lookup there runs past the end of
// the array.
INSTANTIATE_TEST_SUITE_P(EveryCodec, KXIFRoundTrip, ::testing::Values(0, 1, 2, 3, 4, 5, 6), codecName);

} // namespace
} // namespace nl
