/*
 * Exercises MOImage from its factories through layer editing and properties to compositing, with
 * Google Test. The tests build small images in memory, either through a factory or by assembling
 * layers and channels by hand, then read back names, flags, frames and pixel values. The
 * compositing tests pass a bitmap size, a flip flag and a value range to newBitmapContext and
 * compare single pixels with values worked out by hand. Tests that need a real minimum and maximum
 * first install a statistics class for their own duration, since it is state shared through
 * MOChannel. Refused calls are checked through captured log messages.
 */
#include "ImageTestSupport.h"
#include "foundation/values/Variant.h"
#include "foundation/values/VariantProperty.h"
#include "image/BlendModes.h"
#include "image/MOImage.h"
#include "platform/DeveloperLog.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"

#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace nl {
namespace {

using test::bufferWith;
using test::constantBuffer;
using test::ReferenceStatistics;
using test::ScopedStatisticsClass;

// Names come in layer order, index 0 first, so one list comparison checks both the names and the
// positions.
QStringList namesOf(const MOImage& image) {
    QStringList names;
    for (const auto& layer : image.layers())
        names.append(layer->name());
    return names;
}

// One flag per layer in layer order; comparing the whole vector also proves that no second layer
// stayed active.
std::vector<bool> activeFlags(const MOImage& image) {
    std::vector<bool> flags;
    for (const auto& layer : image.layers())
        flags.push_back(layer->active());
    return flags;
}

// An image of gray layers named as given, each 2 × 2.
std::shared_ptr<MOImage> imageNamed(const QStringList& names) {
    // The arguments are type, layer count, width and height. An empty name list therefore gives an
    // image without layers, which the unique-name test uses.
    auto image = MOImage::initWithLayerType(1, names.size(), 2, 2);
    for (qsizetype i = 0; i < names.size(); ++i)
        image->layers()[static_cast<std::size_t>(i)]->setName(names[i]);
    return image;
}

TEST(MOImageTest, NewImagesHaveTheirDefaults) {
    const auto image = MOImage::init();
    // The hexadecimal literal is exactly 2 to the power 97, about 1.58e29, so the comparison needs
    // no tolerance.
    EXPECT_EQ(image->saturation(), 0x1p97f);
    EXPECT_EQ(image->pixelAspectRatio(), 1.0);
    EXPECT_TRUE(image->layers().empty());
    EXPECT_EQ(image->layerType(), 0);
    // The empty range is inverted, with min above max, so that the first sample taken in replaces
    // both ends.
    EXPECT_EQ(image->min(), std::numeric_limits<float>::max());
    EXPECT_EQ(image->max(), -std::numeric_limits<float>::max());
    EXPECT_FALSE(image->renderOptions().has_value());
    EXPECT_FALSE(image->uuid().isEmpty());
    EXPECT_EQ(image->unionFrame(), Rect{});
    // Locking reports failure when there is nothing to lock. The unlock that follows covers the
    // call with no lock held.
    EXPECT_FALSE(image->lockData()); // no channels at all
    image->unlockData();
}

TEST(MOImageTest, ActiveLayerOfAnImageWithoutLayersIsNone) {
    const auto image = MOImage::init();
    // Index 0 is also what an image with an active first layer reports, so the index alone does
    // not tell whether a layer exists; activeLayer() does, by returning null.
    EXPECT_EQ(image->activeLayerIndex(), 0);
    EXPECT_EQ(image->activeLayer(), nullptr);
}

TEST(MOImageTest, GrayAndRGBImagesWrapTheirBuffers) {
    // The value list is empty, so bufferWith fills all twelve samples with 0; only the dimensions
    // matter here.
    const auto buffer = bufferWith(4, 3, {});
    const auto gray = MOImage::initGrayImage(buffer);
    EXPECT_EQ(gray->canvasSize(), (Size{4, 3}));
    ASSERT_EQ(gray->layers().size(), 1u);
    const auto layer = gray->layers()[0];
    EXPECT_EQ(layer->name(), QStringLiteral("New Layer"));
    EXPECT_EQ(layer->layerType(), 1);
    EXPECT_TRUE(layer->visible());
    EXPECT_TRUE(layer->active());
    EXPECT_EQ(layer->frame(), Rect::make(0, 0, 4, 3));
    EXPECT_EQ(layer->image(), gray);
    // Pointer equality: the channel holds the very buffer passed in, not a copy, so later writes
    // to it show in the image.
    EXPECT_EQ(layer->channels()[0]->pixelBuffer(), buffer);
    EXPECT_EQ(gray->activeLayer(), layer);

    const auto rgb =
        MOImage::initRGBImage({bufferWith(5, 2, {}), bufferWith(5, 2, {}), bufferWith(5, 2, {})});
    EXPECT_EQ(rgb->canvasSize(), (Size{5, 2}));
    EXPECT_EQ(rgb->layerType(), 2);
    EXPECT_EQ(rgb->layers()[0]->channels().size(), 3u);
    EXPECT_EQ(rgb->layers()[0]->frame(), Rect::make(0, 0, 5, 2));
}

TEST(MOImageTest, MultiGrayImagesNameTheirLayersAndSpanTheLargestBuffer) {
    // Neither buffer is the largest in both directions. Width 100 comes from the first and height
    // 60 from the second, so the canvas must take each maximum separately.
    const auto image = MOImage::initMultiGrayImage(
        {std::make_shared<PixelBuffer>(100, 50), std::make_shared<PixelBuffer>(80, 60)});
    EXPECT_EQ(image->canvasSize(), (Size{100, 60}));
    EXPECT_EQ(namesOf(*image), (QStringList{QStringLiteral("New Layer 0"), QStringLiteral("New Layer 1")}));
    EXPECT_EQ(activeFlags(*image), (std::vector<bool>{true, false}));
    EXPECT_TRUE(image->layers()[1]->visible());
    EXPECT_EQ(image->layers()[1]->frame(), Rect::make(0, 0, 80, 60));
    EXPECT_EQ(image->unionFrame(), Rect::make(0, 0, 100, 60));
}

TEST(MOImageTest, LayerTypeImagesMakeBuffersWithoutStorage) {
    const auto image = MOImage::initWithLayerType(2, 2, 8, 6);
    ASSERT_EQ(image->layers().size(), 2u);
    EXPECT_EQ(activeFlags(*image), (std::vector<bool>{true, false}));
    for (const auto& layer : image->layers()) {
        EXPECT_EQ(layer->layerType(), 2);
        ASSERT_EQ(layer->channels().size(), 3u);
        for (const auto& channel : layer->channels()) {
            EXPECT_EQ(channel->layer(), layer);
            // The frame is known before any sample memory exists, so code that reads such a buffer
            // has to check for storage first.
            EXPECT_FALSE(channel->pixelBuffer()->hasStorage());
            EXPECT_EQ(channel->pixelBuffer()->frame(), Rect::make(0, 0, 8, 6));
        }
    }
    // Having channels is enough for the lock to succeed, even though none of their buffers has
    // storage.
    EXPECT_TRUE(image->lockData());
    image->unlockData();
}

TEST(MOImageTest, TheFillingBlockSeesEverySampleOfEveryChannelOnce) {
    int calls = 0;
    int untouched = 0;
    // This overload takes type, width, height and a block. Type 2 means three channels of 3 × 2,
    // so 18 calls. The integer division calls / 6 yields the channel index 0, 1 or 2, which works
    // because one channel is finished before the next begins.
    const auto image = MOImage::initWithLayerType(2, 3, 2, [&](std::int64_t x, std::int64_t y, float* p) {
        // The sample has to be tested before it is overwritten: fresh storage carries the no-data
        // pattern, and the count shows that each call gets an untouched sample.
        untouched += isNoDataSample(*p) ? 1 : 0;
        *p = float(x + 10 * y + calls / 6 * 100);
        ++calls;
    });
    EXPECT_EQ(calls, 18);
    EXPECT_EQ(untouched, 18);
    const auto channels = image->layers()[0]->channels();
    // The lock lives until the end of the test and so covers the direct read through data() below.
    PixelBuffer::ReadLock lock(*channels[2]->pixelBuffer());
    // Column 2, row 1 of channel 2 gives 2 + 10 × 1 + 2 × 100 = 212.
    EXPECT_EQ(*channels[2]->pixelBuffer()->data(2, 1), 212.0f);
}

TEST(MOImageTest, UniqueLayerNamesCountUpFromTwo) {
    // The bare prefix is used while it is free; after that the lowest free number from 2 upwards
    // is taken. Layer order does not matter, and gaps are filled: with "New Layer" and "New Layer
    // 3" present the result is "New Layer 2".
    struct Case {
        QStringList names;
        QString expected;
    } cases[] = {
        {{}, QStringLiteral("New Layer")},
        {{QStringLiteral("Stars")}, QStringLiteral("New Layer")},
        {{QStringLiteral("New Layer")}, QStringLiteral("New Layer 2")},
        {{QStringLiteral("New Layer"), QStringLiteral("New Layer 2")}, QStringLiteral("New Layer 3")},
        {{QStringLiteral("New Layer 2"), QStringLiteral("New Layer")}, QStringLiteral("New Layer 3")},
        {{QStringLiteral("New Layer"), QStringLiteral("New Layer 3")}, QStringLiteral("New Layer 2")},
    };
    for (const Case& c : cases) {
        const auto image = imageNamed(c.names);
        EXPECT_EQ(image->uniqueLayerNameWithPrefix(QStringLiteral("New Layer")), c.expected)
            << c.names.join(",").toStdString();
    }
    const auto image = imageNamed({QStringLiteral("Stars")});
    EXPECT_TRUE(image->hasLayerWithName(QStringLiteral("Stars")));
    // Name lookup is case-sensitive, so "Stars" and "stars" may stand side by side.
    EXPECT_FALSE(image->hasLayerWithName(QStringLiteral("stars")));
}

TEST(MOImageTest, NewLayersTakeTheImageTypeAndAFreshName) {
    const auto gray = MOImage::initGrayImage(bufferWith(4, 4, {}));
    // The last argument decides whether the channels get storage.
    auto front = gray->newLayer(0, Size{3, 2}, true);
    ASSERT_OK(front);
    // After the first insertion there are two layers, so index 2 equals the count and appends.
    auto back = gray->newLayer(2, Size{3, 2}, false);
    ASSERT_OK(back);
    EXPECT_EQ(namesOf(*gray), (QStringList{QStringLiteral("New Layer 2"), QStringLiteral("New Layer"),
                                           QStringLiteral("New Layer 3")}));
    for (const auto& layer : {*front, *back}) {
        EXPECT_EQ(layer->layerType(), 1);
        EXPECT_EQ(layer->channels().size(), 1u);
        // Unlike the layer a factory makes, an inserted layer starts hidden and inactive, so
        // inserting one changes neither the composite nor the selection.
        EXPECT_FALSE(layer->visible());
        EXPECT_FALSE(layer->active());
        EXPECT_EQ(layer->frame(), Rect::make(0, 0, 3, 2));
        EXPECT_EQ(layer->image(), gray);
    }
    const auto buffer = (*front)->channels()[0]->pixelBuffer();
    ASSERT_NE(buffer, nullptr);
    int patterns = 0;
    buffer->dataUsingBlock(
        [&](std::int64_t, std::int64_t, const float* p) { patterns += isNoDataSample(*p) ? 1 : 0; });
    // 3 × 2 samples, each still holding the no-data pattern: the storage is allocated but not
    // zeroed.
    EXPECT_EQ(patterns, 6);
    // Without storage there is no buffer object at all, whereas initWithLayerType supplies a
    // buffer that merely lacks storage. Callers have to allow for both.
    EXPECT_EQ((*back)->channels()[0]->pixelBuffer(), nullptr);

    // RGB: three channels, each with its own storage.
    const auto rgb = MOImage::initWithLayerType(2, 1, 4, 4);
    auto added = rgb->newLayer(1, Size{2, 2}, true);
    ASSERT_OK(added);
    const auto channels = (*added)->channels();
    ASSERT_EQ(channels.size(), 3u);
    // Different addresses show that a write to one channel cannot show up in another.
    EXPECT_NE(channels[0]->pixelBuffer()->data(), channels[1]->pixelBuffer()->data());
    EXPECT_NE(channels[1]->pixelBuffer()->data(), channels[2]->pixelBuffer()->data());

    // Without layers the type is 0: no channels.
    const auto empty = MOImage::init();
    // Asking for storage makes no difference here, because the new layer takes over type 0 and has
    // no channel to hold it.
    auto untyped = empty->newLayer(0, Size{2, 2}, true);
    ASSERT_OK(untyped);
    EXPECT_TRUE((*untyped)->channels().empty());
}

TEST(MOImageTest, LayerOperationsRefuseIndicesOutOfRange) {
    const auto image = imageNamed({QStringLiteral("a"), QStringLiteral("b")});
    devlog::ScopedCapture capture;
    // Insertion accepts an index up to and including the layer count, here 2, so 3 is the first
    // one refused. Duplicating and removing need an existing layer and refuse 2 already.
    EXPECT_FALSE(image->newLayer(3, Size{1, 1}, false).has_value());
    EXPECT_FALSE(image->newLayer(-1, Size{1, 1}, false).has_value());
    EXPECT_FALSE(image->duplicateLayer(2).has_value());
    EXPECT_FALSE(image->removeLayer(2).has_value());
    EXPECT_FALSE(image->moveLayer(2, 0).has_value());
    // The target is counted in the list after the removal, which leaves one layer, so 1 is the
    // highest position allowed.
    EXPECT_FALSE(image->moveLayer(0, 2).has_value());
    EXPECT_EQ(namesOf(*image), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    // Each of the six refusals logs exactly one message.
    EXPECT_EQ(capture.messages().size(), 6);
}

TEST(MOImageTest, DuplicatesFollowTheOriginalAndBecomeTheOnlyActiveLayer) {
    const auto image = imageNamed({QStringLiteral("Sky"), QStringLiteral("Stars"), QStringLiteral("Dust")});
    const auto original = image->layers()[1];
    auto duplicate = image->duplicateLayer(1);
    ASSERT_OK(duplicate);
    EXPECT_EQ(namesOf(*image), (QStringList{QStringLiteral("Sky"), QStringLiteral("Stars"),
                                            QStringLiteral("Copy of Stars"), QStringLiteral("Dust")}));
    EXPECT_EQ(image->layers()[2], *duplicate);
    // A duplicate lives in the same image as its source, so it needs its own uuid for
    // layerWithUUID to tell them apart. MOImage::copy, in contrast, keeps the uuids.
    EXPECT_NE((*duplicate)->uuid(), original->uuid());
    EXPECT_EQ((*duplicate)->image(), image);
    // Layer 0 was active from creation; duplicating moves the flag to the copy at index 2.
    EXPECT_EQ(activeFlags(*image), (std::vector<bool>{false, false, true, false}));
    EXPECT_EQ(image->activeLayerIndex(), 2);
    EXPECT_EQ(image->layerWithUUID((*duplicate)->uuid()), *duplicate);
    EXPECT_EQ(image->layerWithUUID(original->uuid()), original);
    EXPECT_EQ(image->layerWithUUID(QStringLiteral("nothing")), nullptr);
}

TEST(MOImageTest, RemovingTheActiveLayerLeavesNoneActive) {
    const auto image = imageNamed({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    image->setActiveLayerIndex(1);
    EXPECT_EQ(activeFlags(*image), (std::vector<bool>{false, true, false}));
    // The active flag goes away with its layer and is not handed to a neighbour.
    ASSERT_OK(image->removeLayer(1));
    EXPECT_EQ(namesOf(*image), (QStringList{QStringLiteral("a"), QStringLiteral("c")}));
    EXPECT_EQ(activeFlags(*image), (std::vector<bool>{false, false}));
    // With no flag set, the index falls back to 0 and activeLayer() returns the first layer
    // although its own active() is false. Code that needs the real state has to read the flags.
    EXPECT_EQ(image->activeLayerIndex(), 0);
    EXPECT_EQ(image->activeLayer(), image->layers()[0]);

    image->setActiveLayer(image->layers()[1]);
    EXPECT_EQ(activeFlags(*image), (std::vector<bool>{false, true}));
}

TEST(MOImageTest, MovingCountsTheTargetAfterTheRemoval) {
    struct Case {
        // The layer is taken out first and then inserted at "to". For 0 to 2, removing "a" leaves
        // "b", "c", and inserting at 2 puts it at the end: "b", "c", "a".
        std::int64_t from, to;
        QStringList expected;
    } cases[] = {
        {0, 2, {QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("a")}},
        {2, 0, {QStringLiteral("c"), QStringLiteral("a"), QStringLiteral("b")}},
        {1, 1, {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}},
    };
    for (const Case& c : cases) {
        const auto image = imageNamed({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
        ASSERT_OK(image->moveLayer(c.from, c.to));
        EXPECT_EQ(namesOf(*image), c.expected) << c.from << " -> " << c.to;
    }
}

TEST(MOImageTest, CanvasSizeIsTruncated) {
    const auto image = MOImage::init();
    // The fraction is cut off: 10.9 becomes 10, where rounding would give 11.
    image->setCanvasSize(Size{10.9, 5.2});
    EXPECT_EQ(image->canvasWidth(), 10u);
    EXPECT_EQ(image->canvasHeight(), 5u);
}

TEST(MOImageTest, RenderOptionsAreMadeOnFirstMerge) {
    const auto image = MOImage::init();
    image->mergeRenderOptions({{QStringLiteral("Stack.type"), 2}, {QStringLiteral("Crop.enable"), true}});
    ASSERT_OK(image->renderOptions());
    // A second merge replaces the value of a key it repeats and keeps the others, so Crop.enable
    // survives.
    image->mergeRenderOptions({{QStringLiteral("Stack.type"), 3}});
    const QVariantMap expected{{QStringLiteral("Stack.type"), 3}, {QStringLiteral("Crop.enable"), true}};
    EXPECT_EQ(*image->renderOptions(), expected);
}

TEST(MOImageTest, PropertiesAreKeyedByNameAndMergedByPathPrefix) {
    const auto image = MOImage::init();
    image->setProperty(VariantProperty::propertyWithName(QStringLiteral("object"),
                                                         Variant::variantWithString(QStringLiteral("M 31"))));
    EXPECT_TRUE(image->hasProperty(QStringLiteral("object")));
    EXPECT_EQ(image->propertyVariant(QStringLiteral("object"))->stringValue(), QStringLiteral("M 31"));
    EXPECT_EQ(image->propertyVariant(QStringLiteral("missing")), nullptr);

    // The path is split at the dot: "pixelSize" becomes the property name and "width" a field of
    // its size value. The full path is therefore not a key, as the next checks show.
    image->mergePropertyWithStandardPath(QStringLiteral("pixelSize.width"), 3.76);
    EXPECT_TRUE(image->hasProperty(QStringLiteral("pixelSize")));
    EXPECT_FALSE(image->hasProperty(QStringLiteral("pixelSize.width")));
    EXPECT_EQ(image->propertyVariant(QStringLiteral("pixelSize"))->sizeValue().width, 3.76);

    QStringList walked;
    image->enumerateProperties([&](const QString& name, const std::shared_ptr<Variant>& variant, bool& stop) {
        walked.append(name);
        EXPECT_NE(variant, nullptr);
        // Setting stop ends the walk after the current entry. Two properties exist at this point,
        // so one visited name proves that the flag is obeyed.
        stop = true;
    });
    EXPECT_EQ(walked.size(), 1);

    image->removeProperty(QStringLiteral("object"));
    EXPECT_FALSE(image->hasProperty(QStringLiteral("object")));
    image->removeAllProperties();
    EXPECT_TRUE(image->properties().isEmpty());
}

TEST(MOImageTest, CopiesAreDeepButSharePropertiesAndDropRenderOptions) {
    const auto image = MOImage::initGrayImage(bufferWith(2, 2, {1, 2, 3, 4}));
    image->setImageType(QStringLiteral("Light"));
    image->setSaturation(4095);
    image->setPixelAspectRatio(1.5);
    image->setAdjustments({{QStringLiteral("k"), 1}});
    image->setProperty(VariantProperty::propertyWithName(QStringLiteral("object"),
                                                         Variant::variantWithString(QStringLiteral("M 42"))));
    image->mergeRenderOptions({{QStringLiteral("Stack.type"), 2}});

    const auto copy = image->copy();
    // Image and layers keep their uuids in a copy, so a uuid does not tell a copy from its source;
    // compare pointers for that.
    EXPECT_EQ(copy->uuid(), image->uuid());
    EXPECT_EQ(copy->imageType(), QStringLiteral("Light"));
    EXPECT_EQ(copy->saturation(), 4095.0f);
    EXPECT_EQ(copy->pixelAspectRatio(), 1.5);
    EXPECT_EQ(copy->canvasSize(), image->canvasSize());
    EXPECT_EQ(copy->adjustments(), image->adjustments());
    EXPECT_FALSE(copy->renderOptions().has_value());
    EXPECT_EQ(copy->properties().value(QStringLiteral("object")),
              image->properties().value(QStringLiteral("object")));
    ASSERT_EQ(copy->layers().size(), 1u);
    const auto layer = copy->layers()[0];
    EXPECT_NE(layer, image->layers()[0]);
    EXPECT_EQ(layer->uuid(), image->layers()[0]->uuid());
    // The back reference has to point to the new image; a layer still tied to the source would
    // lead callers to the wrong one.
    EXPECT_EQ(layer->image(), copy);
    const auto original = image->layers()[0]->channels()[0]->pixelBuffer();
    const auto copied = layer->channels()[0]->pixelBuffer();
    // Different buffer objects with equal digests: the samples were duplicated, so editing one
    // image leaves the other as it was.
    EXPECT_NE(copied, original);
    EXPECT_EQ(copied->sha1String(), original->sha1String());
}

TEST(MOImageTest, RangeSpansTheLayers) {
    // The class has to be in place before min() and max() are asked for, and the guard's
    // destructor removes it so that later tests start without one.
    ScopedStatisticsClass install(ReferenceStatistics::factory());
    const auto image = MOImage::initMultiGrayImage({bufferWith(2, 1, {3, 9}), bufferWith(2, 1, {-1, 4})});
    // The ends come from different layers: -1 from the second, 9 from the first.
    EXPECT_EQ(image->min(), -1.0f);
    EXPECT_EQ(image->max(), 9.0f);
}

TEST(MOImageTest, CalibrationImageTypesAreExact) {
    for (const char* type : {"MasterBias", "MasterDark", "MasterFlat", "Bias", "Dark", "Flat"})
        EXPECT_TRUE(IsCalibrationImageType(QString::fromLatin1(type))) << type;
    // Case and spaces count, and the empty string is no calibration type.
    for (const char* type : {"dark", "Light", "Master Dark", ""})
        EXPECT_FALSE(IsCalibrationImageType(QString::fromLatin1(type))) << type;
}

// --- Compositing.

// A 100 × 100 gray image whose only visible layer is a 5 × 5 plane of 1.0 at (10, 20).
std::shared_ptr<MOImage> placedImage() {
    auto image = MOImage::init();
    image->setCanvasSize(Size{100, 100});
    auto layer = std::make_shared<MOLayer>();
    layer->setLayerType(1);
    layer->setVisible(true);
    layer->setFrame(Rect::make(10, 20, 5, 5));
    // The first row differs from the other four so that a vertical flip can be seen in the result.
    std::vector<float> values(25, 0.5f);
    for (int c = 0; c < 5; ++c)
        values[c] = 1.0f; // the first row
    layer->appendChannel(MOChannel::initWithPixelBuffer(bufferWith(5, 5, values)));
    image->appendLayer(layer);
    return image;
}

TEST(MOImageTest, CompositingPlacesLayersByTheirFrame) {
    const auto image = placedImage();
    // Flipping sends row y to 99 - y in a bitmap of 100 rows: the first row moves from 20 to 79,
    // the last from 24 to 75.
    struct Case {
        bool flipped;
        std::uint64_t firstRow; // where the layer's first row lands
        std::uint64_t lastRow;
    } cases[] = {{false, 20, 24}, {true, 79, 75}};
    for (const Case& c : cases) {
        // The arguments after the flip flag are the low and high ends of the value range, mapped
        // to 0 and 1, and whether the bitmap holds floats. With 0 and 1 the samples pass through
        // unchanged.
        auto bitmap = image->newBitmapContext(Size{100, 100}, c.flipped, 0, 1, true);
        ASSERT_OK(bitmap);
        EXPECT_EQ(bitmap->colorSpace(), Bitmap::ColorSpace::Gray);
        double total = 0;
        for (std::uint64_t y = 0; y < 100; ++y)
            for (std::uint64_t x = 0; x < 100; ++x)
                total += bitmap->floatRow(y)[x];
        // Summing the whole canvas, 5 + 10 = 15, also catches pixels drawn outside the frame,
        // which the spot checks below could miss.
        EXPECT_DOUBLE_EQ(total, 5 * 1.0 + 20 * 0.5);
        for (std::uint64_t x = 10; x < 15; ++x) {
            EXPECT_EQ(bitmap->floatRow(c.firstRow)[x], 1.0f) << x;
            EXPECT_EQ(bitmap->floatRow(c.lastRow)[x], 0.5f) << x;
        }
        // Columns 9 and 15 lie just outside the frame, which covers 10 up to but not including 15.
        EXPECT_EQ(bitmap->floatRow(c.firstRow)[9], 0.0f);
        EXPECT_EQ(bitmap->floatRow(c.firstRow)[15], 0.0f);
    }

    // With nothing visible the call still succeeds and gives a black bitmap.
    image->layers()[0]->setVisible(false);
    auto empty = image->newBitmapContext(Size{100, 100}, false, 0, 1, true);
    ASSERT_OK(empty);
    for (std::uint64_t y = 0; y < 100; ++y)
        for (std::uint64_t x = 0; x < 100; ++x)
            ASSERT_EQ(empty->floatRow(y)[x], 0.0f);
}

TEST(MOImageTest, CompositingBlendsTopLayersWithTheirOpacity) {
    // Layer 0 (top) of 200 at opacity 0.5 over layer 1 of 100, both covering the canvas.
    const auto image = MOImage::initMultiGrayImage({constantBuffer(4, 3, 200), constantBuffer(4, 3, 100)});
    image->layers()[0]->setOpacity(0.5);
    // The range 0 to 400 maps 200 to 0.5 and 100 to 0.25, so the blend is 0.5 × 0.5 + 0.5 × 0.25 =
    // 0.375.
    auto bitmap = image->newBitmapContext(Size{4, 3}, false, 0, 400, true);
    ASSERT_OK(bitmap);
    for (std::uint64_t y = 0; y < 3; ++y)
        for (std::uint64_t x = 0; x < 4; ++x)
            EXPECT_FLOAT_EQ(bitmap->floatRow(y)[x], 0.5f * 0.5f + 0.5f * 0.25f);

    // The top layer's blend mode applies: multiply at full opacity.
    image->layers()[0]->setOpacity(1.0);
    image->layers()[0]->setBlendMode(static_cast<std::int16_t>(BlendMode::Multiply));
    auto multiplied = image->newBitmapContext(Size{4, 3}, false, 0, 400, false);
    ASSERT_OK(multiplied);
    EXPECT_FALSE(multiplied->isFloat());
    // The product has to be rounded to the nearest byte; cutting off the fraction would give 31.
    EXPECT_EQ(multiplied->byteRow(1)[2], 32); // 0.5 × 0.25 × 255 = 31.9
}

TEST(MOImageTest, CompositingConvertsBetweenGrayAndRGB) {
    // The first layer decides the bitmap: RGB. A gray layer below is replicated.
    auto image =
        MOImage::initRGBImage({constantBuffer(2, 2, 10), constantBuffer(2, 2, 0), constantBuffer(2, 2, 0)});
    auto grayLayer = std::make_shared<MOLayer>();
    grayLayer->setLayerType(1);
    grayLayer->setVisible(true);
    grayLayer->setFrame(Rect::make(0, 0, 2, 2));
    grayLayer->appendChannel(MOChannel::initWithPixelBuffer(constantBuffer(2, 2, 5)));
    image->appendLayer(grayLayer);
    image->layers()[0]->setOpacity(0.5);
    // The range 0 to 10 turns the top layer into pure red (1, 0, 0) and the gray layer into 0.5 in
    // each channel.
    auto rgb = image->newBitmapContext(Size{2, 2}, false, 0, 10, true);
    ASSERT_OK(rgb);
    EXPECT_EQ(rgb->colorSpace(), Bitmap::ColorSpace::RGB);
    const float* px = rgb->floatRow(0);
    EXPECT_FLOAT_EQ(px[0], 0.75f); // 0.5 × 1 + 0.5 × 0.5
    EXPECT_FLOAT_EQ(px[1], 0.25f);
    EXPECT_FLOAT_EQ(px[2], 0.25f);

    // An RGB layer drawn into a gray bitmap becomes its luminance.
    auto gray = MOImage::initGrayImage(constantBuffer(2, 2, 0));
    // Although hidden, this layer is still the first one and decides that the bitmap is gray.
    gray->layers()[0]->setVisible(false);
    // Copying the layer lets its opacity be changed and the layer be put into another image while
    // the source image keeps its own.
    auto rgbLayer = image->layers()[0]->copy();
    rgbLayer->setOpacity(1);
    gray->appendLayer(rgbLayer);
    auto bitmap = gray->newBitmapContext(Size{2, 2}, false, 0, 10, true);
    ASSERT_OK(bitmap);
    EXPECT_EQ(bitmap->colorSpace(), Bitmap::ColorSpace::Gray);
    // Pure red leaves just the red weight of the luminance, 0.30; the tolerance allows for float
    // rounding.
    EXPECT_NEAR(bitmap->floatRow(1)[1], 0.30f, 1e-6f);
}

TEST(MOImageTest, CompositingScalesFractionalFramesByNearestSample) {
    // A 2 × 1 layer stretched over 4 × 2 canvas pixels.
    auto image = MOImage::init();
    auto layer = std::make_shared<MOLayer>();
    layer->setLayerType(1);
    layer->setVisible(true);
    // The frame runs from 0.5 to 3.4 and holds two samples, each 1.45 wide. Centre 1.5 lies 1.0
    // inside and takes sample 0; centre 2.5 lies 2.0 inside and takes sample 1, which is 4 / 4 =
    // 1.
    layer->setFrame(Rect::make(0.5, 0, 2.9, 1.6));
    layer->appendChannel(MOChannel::initWithPixelBuffer(bufferWith(2, 1, {2, 4})));
    image->appendLayer(layer);
    auto bitmap = image->newBitmapContext(Size{5, 2}, false, 0, 4, true);
    ASSERT_OK(bitmap);
    // Pixel centres 0.5 … 4.5: the frame covers centres 0.5 … 2.5 (x < 3.4); rows 0 and 1
    // (y < 1.6); each takes the sample under its centre.
    const float expected[] = {0.5f, 0.5f, 1.0f, 0.0f, 0.0f};
    for (std::uint64_t y = 0; y < 2; ++y)
        for (std::uint64_t x = 0; x < 5; ++x)
            EXPECT_EQ(bitmap->floatRow(y)[x], expected[x]) << x << ", " << y;
}

TEST(MOImageTest, CompositingSurvivesFramesFarBeyondTheirBuffers) {
    // Frames from a damaged file: far larger than the buffer, or far away.
    const Rect frames[] = {Rect::make(-1e12, 0, 1e13, 2), Rect::make(1e300, 0, 4, 2),
                           Rect::make(0, -3e9, 5e9, 6e9)};
    // Converting a double such as 1e300 to an integer type that cannot hold it is undefined in
    // C++, and 5e9 exceeds 32 bits. Drawing therefore has to limit positions to the bitmap and the
    // buffer before using them as indices.
    for (const Rect& frame : frames) {
        auto image = MOImage::init();
        auto layer = std::make_shared<MOLayer>();
        layer->setLayerType(1);
        layer->setVisible(true);
        layer->setFrame(frame);
        layer->appendChannel(MOChannel::initWithPixelBuffer(constantBuffer(2, 2, 1)));
        image->appendLayer(layer);
        auto bitmap = image->newBitmapContext(Size{8, 4}, false, 0, 1, true);
        ASSERT_OK(bitmap);
        for (std::uint64_t y = 0; y < 4; ++y)
            for (std::uint64_t x = 0; x < 8; ++x)
                EXPECT_TRUE(bitmap->floatRow(y)[x] == 0.0f || bitmap->floatRow(y)[x] == 1.0f);
    }
}

TEST(MOImageTest, CompositingLeavesOutLayersItCannotDrawAndRefusesEmptySizes) {
    const auto image = MOImage::initMultiGrayImage({constantBuffer(2, 2, 1), constantBuffer(2, 2, 1)});
    image->layers()[1]->appendChannel(
        MOChannel::initWithPixelBuffer(constantBuffer(2, 2, 1))); // two channels
    // Half opacity makes the missing layer visible in the result: 0.5 × 1 over black is 0.5, while
    // a drawn lower layer would raise it to 1.
    image->layers()[0]->setOpacity(0.5);
    {
        // This capture ends with its block, so the one below holds just the two messages about the
        // size.
        devlog::ScopedCapture capture;
        auto bitmap = image->newBitmapContext(Size{2, 2}, false, 0, 1, true);
        ASSERT_OK(bitmap);
        EXPECT_FLOAT_EQ(bitmap->floatRow(0)[0], 0.5f); // only the top layer, over black
        EXPECT_TRUE(capture.contains(QStringLiteral(
            "Layer image not created because it does not have the expected number of channels")));
    }
    devlog::ScopedCapture capture;
    EXPECT_FALSE(image->newBitmapContext(Size{0, 2}, false, 0, 1, true).has_value());
    // A height of 0.5 is not zero as given but becomes 0 in whole pixels, so it is refused with
    // the same message.
    EXPECT_FALSE(image->newImage(Size{2, 0.5}).has_value());
    EXPECT_EQ(capture.messages(),
              (QStringList{QStringLiteral("Image not created because it has zero dimensions"),
                           QStringLiteral("Image not created because it has zero dimensions")}));
}

TEST(MOImageTest, ConstantImagesCompositeWithoutDividingByZero) {
    ScopedStatisticsClass install(ReferenceStatistics::factory());
    const auto image = MOImage::initGrayImage(constantBuffer(3, 2, 1000));
    // Stops the test if the range is not really empty, as the rest would then prove nothing.
    ASSERT_EQ(image->min(), image->max());
    // High minus low is 0 here; plain scaling would compute 0 / 0 and put NaN into the bitmap. The
    // expected result is black.
    auto bitmap = image->newBitmapContext(Size{3, 2}, false, image->min(), image->max(), true);
    ASSERT_OK(bitmap);
    for (std::uint64_t y = 0; y < 2; ++y)
        for (std::uint64_t x = 0; x < 3; ++x)
            EXPECT_EQ(bitmap->floatRow(y)[x], 0.0f);
    auto picture = image->newImage(Size{3, 2});
    ASSERT_OK(picture);
    EXPECT_EQ(picture->format(), QImage::Format_Grayscale8);
    EXPECT_EQ(qGray(picture->pixel(1, 1)), 0);
}

TEST(MOImageTest, NewImageIsTheFlippedEightBitComposite) {
    ScopedStatisticsClass install(ReferenceStatistics::factory());
    // Rows 0 … 3 hold 0, 1, 2, 3: min 0, max 3.
    const auto image = MOImage::initGrayImage(bufferWith(1, 4, {0, 1, 2, 3}));
    // newImage takes no range and uses the image's own min and max, which is why the statistics
    // class is installed above.
    auto picture = image->newImage(Size{1, 4});
    ASSERT_OK(picture);
    // The range 0 to 3 gives 3 → 255, 2 → 170 and 1 → 85; picture row 0 shows buffer row 3.
    const int expected[] = {255, 170, 85, 0}; // buffer row 0 at the bottom
    for (int y = 0; y < 4; ++y)
        EXPECT_EQ(qGray(picture->pixel(0, y)), expected[y]) << y;
}

TEST(MOImageTest, DescriptionNamesSizeRangeAndLayers) {
    const auto image = MOImage::init();
    // A fixed uuid replaces the generated one, so that the whole text can be compared.
    image->setUuid(QStringLiteral("I"));
    image->setCanvasSize(Size{3, 2});
    // Without layers the range keeps its starting values, so the largest float and its negative
    // are printed in full.
    EXPECT_EQ(
        image->description(),
        QStringLiteral("{ uuid:'I'; canvasSize:{3, 2}; min:340282346638528859811704183484516925440.000000; "
                       "max:-340282346638528859811704183484516925440.000000; layers:{  } }"));
}

} // namespace
} // namespace nl
