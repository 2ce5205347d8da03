// The adjustment chain with stand-in steps: the order and form rules, the format messages, the
// Debayer exception, the size it records, canvas placement, the step statistics cache with its
// stamps, and the per-layer driver.

#include "ChainTestSupport.h"
#include "compute/NLCGeometryFilters.h"
#include "foundation/values/Variant.h"
#include "foundation/values/VariantProperty.h"
#include "render/chain/LayerPreprocessor.h"
#include "support/ExpectedAssertions.h"

#include <functional>
#include <optional>

#include <gtest/gtest.h>

namespace nl::test {
namespace {

using render::AdjustmentChain;
using render::ChainStep;

class AdjustmentChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        context = NLCContext::sharedContext();
        chain.setStep(ChainStep::Debayer, debayerStandIn());
        chain.setStep(ChainStep::Grayscale, filterStep<NLCGrayscaleTextureFilter>());
        chain.setStep(ChainStep::Color, filterStep<NLCColorTextureFilter>());
        chain.setStep(ChainStep::ColorBalance, measuringStep(log, QStringLiteral("ColorBalance.")));
        // The added amounts are distinct powers of two, so a sample's offset tells which of the
        // three steps ran: 3 is Crop and Resize, 7 is all three.
        chain.setStep(ChainStep::Crop, addStep(1));
        chain.setStep(ChainStep::Resize, addStep(2));
        chain.setStep(ChainStep::Align, addStep(4));
    }

    // Sends only the first layer of the image through the chain and sets no pick, so steps that
    // depend on one are skipped. The request is passed as a named object and therefore keeps its
    // input until the call is over.
    render::ChainResult run(const std::shared_ptr<MOImage>& image, const QVariantMap& options,
                            std::uint64_t canvasWidth, std::uint64_t canvasHeight) {
        render::ChainRequest request;
        request.context = context;
        request.textureProvider =
            std::make_shared<NLCLayerTextureProvider>(context, *image->layers().front());
        request.canvasWidth = canvasWidth;
        request.canvasHeight = canvasHeight;
        request.options = options;
        return chain.preprocess(request);
    }

    std::shared_ptr<NLCContext> context;
    AdjustmentChain chain;
    // Counts the measurements made by the measuring steps; the total runs on through a test and is
    // not reset between runs.
    MeasureLog log;
};

// Each row is one run. The layer type is 1 for a gray layer and 2 for a colour one, and each step
// must find the form that the steps before it left behind, not the form of the input. Colour after
// Grayscale on a type 2 layer therefore works: RGBA becomes R32Float, then RGBA32Float again.
TEST_F(AdjustmentChainTest, FormRulesAndMessages) {
    const QString grayscaleMessage =
        QStringLiteral("Grayscale failed because it is only applicable to color images.");
    const QString balanceMessage =
        QStringLiteral("Color Balance failed because it is only applicable to color images.");
    struct Case {
        const char* name;
        std::int64_t layerType;
        QVariantMap options;
        QString error;                // empty: succeeds
        device::PixelFormat format{}; // of the result
    };
    // Pattern 0 means Debayer hands the gray layer on unchanged: Color then accepts it, while
    // ColorBalance refuses it. With pattern 1 the layer is colour by the time ColorBalance sees
    // it. Rows that fail leave the format out, as the loop moves on before comparing it.
    const Case cases[] = {
        {"grayscale on one plane", 1, {{"Grayscale.enable", true}}, grayscaleMessage},
        {"debayer without pattern goes on gray, then colour",
         1,
         {{"Debayer.enable", true}, {"Debayer.pattern", 0}, {"Color.enable", true}},
         {},
         device::PixelFormat::RGBA32Float},
        {"debayer without pattern, then colour balance",
         1,
         {{"Debayer.enable", true}, {"Debayer.pattern", 0}, {"ColorBalance.enable", true}},
         balanceMessage},
        {"debayer with a pattern makes colour",
         1,
         {{"Debayer.enable", true}, {"Debayer.pattern", 1}, {"ColorBalance.enable", true}},
         {},
         device::PixelFormat::RGBA32Float},
        {"debayer on colour",
         2,
         {{"Debayer.enable", true}, {"Debayer.pattern", 1}},
         QStringLiteral("Debayer failed because it is only applicable to grayscale images.")},
        {"grayscale then colour on colour",
         2,
         {{"Grayscale.enable", true}, {"Color.enable", true}},
         {},
         device::PixelFormat::RGBA32Float},
        {"grayscale alone", 2, {{"Grayscale.enable", true}}, {}, device::PixelFormat::R32Float},
        {"colour on colour",
         2,
         {{"Color.enable", true}},
         QStringLiteral("Color failed because it is only applicable to grayscale images.")},
        {"a step without an implementation",
         1,
         {{"Mirror.enable", true}},
         QStringLiteral("Mirror is not available.")},
        {"switches off",
         1,
         {{"Grayscale.enable", false}, {"Mirror.enable", false}},
         {},
         device::PixelFormat::R32Float},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap options = c.options;
        // A setting whose switch is absent. It must start no step, and in the failing rows it has
        // to come back untouched with the other options.
        options.insert("Rotate.angle", 3.0);
        // The layer is as large as the canvas, so no canvas placement is added and the format is
        // that of the last step.
        const auto result = run(rampImage(c.layerType, 8, 6), options, 8, 6);
        if (!c.error.isEmpty()) {
            // A failure is reported by an empty provider together with an error, never by a
            // half-processed result.
            EXPECT_FALSE(result.provider);
            ASSERT_TRUE(result.error);
            EXPECT_TRUE(result.error->is(Error::nightloomDomain, Error::adjustmentError));
            EXPECT_EQ(result.error->localizedDescription(), c.error);
            EXPECT_EQ(result.outputOptions, options); // what earlier steps wrote is discarded
            continue;
        }
        ASSERT_TRUE(result.provider) << (result.error ? result.error->localizedDescription().toStdString()
                                                      : "");
        EXPECT_FALSE(result.error);
        ASSERT_TRUE(result.provider->texture());
        EXPECT_EQ(result.provider->texture()->pixelFormat(), c.format);
    }
}

// Checks two things for each size: what is recorded under the optimalWidth and optimalHeight keys,
// and whether a canvas filter is put last. The keys end in a dot because the chain handles one
// layer and does not know its index; the per-layer driver completes them.
TEST_F(AdjustmentChainTest, RecordsTheSizeAndPlacesTheLayerOnTheCanvas) {
    struct Case {
        const char* name;
        // The rows are filled by position: layer width and height first, then the canvas.
        std::uint64_t width, height, canvasWidth, canvasHeight;
        QVariantMap options;
        bool placed;
        // Origin of the canvas frame in the layer's coordinates, so it is negative where the
        // canvas reaches out beyond the layer.
        double x, y;
    };
    // The origin is half the difference between layer and canvas, rounded down. A width of 101 on
    // 100 gives 0.5 and so 0; 99 on 100 gives -0.5 and so -1; 6 × 4 on 10 × 9 gives -2 and -2.5,
    // so -2 and -3. Rounding towards zero would break the second and third of these. With Crop on,
    // a size that differs from the canvas is kept and no filter is added.
    const Case cases[] = {
        {"fits", 10, 8, 10, 8, {}, false, 0, 0},
        {"one wider", 101, 100, 100, 100, {}, true, 0, 0},
        {"one narrower", 99, 100, 100, 100, {}, true, -1, 0},
        {"smaller both ways", 6, 4, 10, 9, {}, true, -2, -3},
        {"cropped to another size", 12, 10, 8, 6, {{"Crop.enable", true}}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = rampImage(1, c.width, c.height);
        const auto result = run(image, c.options, c.canvasWidth, c.canvasHeight);
        ASSERT_TRUE(result.provider);
        // The layer's own size is recorded, not that of the canvas it is placed on.
        EXPECT_EQ(result.outputOptions.value("Preprocessor.optimalWidth.").toULongLong(), c.width);
        EXPECT_EQ(result.outputOptions.value("Preprocessor.optimalHeight.").toULongLong(), c.height);
        // The type of the last provider shows whether placement took place; without it the result
        // is whatever the last step returned.
        const auto* canvas = dynamic_cast<NLCCanvasTextureFilter*>(result.provider.get());
        EXPECT_EQ(canvas != nullptr, c.placed);
        if (canvas) {
            EXPECT_EQ(canvas->frame().origin.x, c.x);
            EXPECT_EQ(canvas->frame().origin.y, c.y);
            ASSERT_TRUE(result.provider->texture());
            EXPECT_EQ(result.provider->texture()->width(), c.canvasWidth);
            EXPECT_EQ(result.provider->texture()->height(), c.canvasHeight);
        }
    }
    // A quarter turn makes an 8 × 6 picture 6 × 8: it is centred on its 8 × 6 canvas (the rows
    // beyond it cut), and the size recorded for the canvas sheet is the turned one; with the crop
    // switched on the turned layer is the result as it is, at the canvas's origin.
    for (const bool cropped : {false, true}) {
        SCOPED_TRACE(cropped ? "a quarter turn with the crop on" : "a quarter turn");
        QVariantMap options{{"Rotate.enable", true}, {"Rotate.angle", 90.0}};
        if (cropped)
            options.insert("Crop.enable", true);
        // The fixture's chain has no Rotate step, so the standard chain does the real turn here.
        const auto standard = AdjustmentChain::standard();
        render::ChainRequest request;
        request.context = context;
        request.textureProvider =
            std::make_shared<NLCLayerTextureProvider>(context, *rampImage(1, 8, 6)->layers().front());
        request.canvasWidth = 8;
        request.canvasHeight = 6;
        request.options = options;
        const auto result = standard->preprocess(request);
        ASSERT_TRUE(result.provider) << (result.error ? result.error->localizedDescription().toStdString()
                                                      : "");
        EXPECT_EQ(result.outputOptions.value("Preprocessor.optimalWidth.").toULongLong(), 6u);
        EXPECT_EQ(result.outputOptions.value("Preprocessor.optimalHeight.").toULongLong(), 8u);
        const auto* canvas = dynamic_cast<NLCCanvasTextureFilter*>(result.provider.get());
        // Must hold before the size checks below, which expect the canvas size only when the
        // filter is there.
        ASSERT_EQ(canvas != nullptr, !cropped);
        ASSERT_TRUE(result.provider->texture());
        EXPECT_EQ(result.provider->texture()->width(), cropped ? 6u : 8u);
        EXPECT_EQ(result.provider->texture()->height(), cropped ? 8u : 6u);
        if (canvas) {
            // The turned layer is 6 × 8 on a canvas of 8 × 6: (6 - 8) / 2 = -1 leaves an empty
            // column on either side, and (8 - 6) / 2 = 1 cuts one row at the top and one at the
            // bottom.
            EXPECT_EQ(canvas->frame().origin.x, -1);
            EXPECT_EQ(canvas->frame().origin.y, 1);
        }
    }

    // Nothing on and the canvas fits: the input provider itself is the result.
    render::ChainRequest request;
    request.context = context;
    request.textureProvider =
        std::make_shared<NLCLayerTextureProvider>(context, *rampImage(1, 5, 5)->layers()[0]);
    request.canvasWidth = request.canvasHeight = 5;
    // Deliberately wrong sizes, as if left from an earlier run; the chain has to overwrite them
    // with 5 even when no step is on.
    request.options = {{"Preprocessor.optimalWidth.", 99}, {"Preprocessor.optimalHeight.", 98}};
    const auto result = chain.preprocess(request);
    // Compares pointers: with nothing to do, no wrapper may be put around the input.
    EXPECT_EQ(result.provider, request.textureProvider);
    EXPECT_EQ(result.outputOptions.value("Preprocessor.optimalWidth.").toInt(), 5); // stale ones replaced
}

TEST_F(AdjustmentChainTest, StepsRunInChainOrderAndAlignNeedsAPick) {
    // Crop adds 1, Align 4, Resize 2; without a pick Align is skipped whatever its switch says.
    auto image = rampImage(1, 4, 3);
    // All three switches are on in both runs, so the pick is the only difference between them.
    const QVariantMap options = {{"Resize.enable", true}, {"Crop.enable", true}, {"Align.enable", true}};
    auto result = run(image, options, 4, 3);
    ASSERT_TRUE(result.provider);
    auto data = std::static_pointer_cast<NLCAbstractTextureProvider>(result.provider)->newData();
    ASSERT_OK(data);
    const float* samples = reinterpret_cast<const float*>(data->constData());
    // The ramp's first sample is 0, so 0 + 1 + 2 = 3; the 4 of Align is missing.
    EXPECT_EQ(samples[0], 3.0f);
    // Row 1, column 1 of a layer 4 wide. The ramp holds x + 1000 * y, here 1001.
    EXPECT_EQ(samples[4 + 1], 1001.0f + 3.0f);

    render::ChainRequest request;
    request.context = context;
    request.textureProvider = std::make_shared<NLCLayerTextureProvider>(context, *image->layers()[0]);
    // Its presence is what lets Align run; the samples still come from the request's own layer,
    // which gives 0 + 1 + 2 + 4 = 7.
    request.dependencies.pick = std::make_shared<NLCLayerTextureProvider>(context, *image->layers()[0]);
    request.canvasWidth = 4;
    request.canvasHeight = 3;
    request.options = options;
    result = chain.preprocess(request);
    ASSERT_TRUE(result.provider);
    data = std::static_pointer_cast<NLCAbstractTextureProvider>(result.provider)->newData();
    ASSERT_OK(data);
    EXPECT_EQ(reinterpret_cast<const float*>(data->constData())[0], 7.0f);
}

// A request handed over lets its layer's texture go once the first stage has been made from it:
// by the time a later stage runs, the texture is gone. A caller that keeps its request keeps it.
TEST_F(AdjustmentChainTest, AHandedOverInputIsLetGoWhileLaterStagesRun) {
    auto image = rampImage(1, 4, 3);
    // Watches the texture without owning it; a shared pointer here would keep it alive and spoil
    // the test.
    std::weak_ptr<device::Texture> input;
    std::optional<bool> inputGone;
    // Stands in as the Rotate stage and changes nothing in the picture. It calls back at the
    // moment its texture is asked for, which is when the test wants to know whether the input
    // still exists.
    struct Probe : NLCAbstractTextureProvider {
        NLCTextureProviderPtr inner;
        std::function<void()> pulled;
        device::TexturePtr texture() override {
            // Comes before the inner texture is fetched, so the answer describes what was still
            // held when this stage was reached.
            pulled();
            return inner->texture();
        }
        const char* className() const override { return "Probe"; }
    };
    chain.setStep(ChainStep::Rotate, [&](render::ChainStepCall& call) -> Expected<NLCTextureProviderPtr> {
        auto probe = std::make_shared<Probe>();
        probe->inner = call.provider;
        probe->pulled = [&] { inputGone = input.expired(); };
        return NLCTextureProviderPtr(probe);
    });
    const QVariantMap options = {{"Crop.enable", true}, {"Resize.enable", true}, {"Rotate.enable", true}};
    for (const bool handedOver : {true, false}) {
        // Built anew in each round, because the first round moves from it.
        render::ChainRequest request;
        request.context = context;
        request.textureProvider = std::make_shared<NLCLayerTextureProvider>(context, *image->layers()[0]);
        // The provider holds on to the texture it returns here; otherwise the weak pointer would
        // be expired at once and the round that keeps its request would fail.
        input = request.textureProvider->texture();
        request.canvasWidth = 4;
        request.canvasHeight = 3;
        request.options = options;
        // Empties the answer, so a round in which the probe is never pulled cannot pass with the
        // value of the round before.
        inputGone.reset();
        // The move leaves the chain as the owner of the input, free to drop it. In the other round
        // the local request still holds the provider throughout the call.
        const auto result = handedOver ? chain.preprocess(std::move(request)) : chain.preprocess(request);
        ASSERT_TRUE(result.provider);
        ASSERT_TRUE(inputGone) << "the last stage is pulled inside the chain";
        EXPECT_EQ(*inputGone, handedOver);
        auto data = std::static_pointer_cast<NLCAbstractTextureProvider>(result.provider)->newData();
        ASSERT_OK(data);
        // The samples must be right although the input is gone: 1001 from the ramp, plus 1 and 2.
        EXPECT_EQ(reinterpret_cast<const float*>(data->constData())[4 + 1], 1001.0f + 3.0f);
    }
}

// Adjacent point steps run as one pass, also when a measuring step pulls them: the textures
// between them are never made, and the result is what the steps give one by one.
TEST_F(AdjustmentChainTest, AdjacentPointStepsRunAsOnePass) {
    // Weak pointers to the filter each step made. They show whether a filter has a texture of its
    // own and when it was let go, without prolonging its life.
    std::map<ChainStep, std::weak_ptr<NLCTextureFilter>> made;
    // Wraps addStep so that the filter it makes is noted under its step. Step and amount are
    // captured by value because the chain calls the inner function long after this one has
    // returned.
    auto recorded = [&](ChainStep step, float amount) {
        chain.setStep(step, [&made, step, amount](render::ChainStepCall& call) -> Expected<NLCTextureProviderPtr> {
            auto next = addStep(amount)(call);
            if (next)
                made[step] = std::dynamic_pointer_cast<NLCTextureFilter>(*next);
            return next;
        });
    };
    // The amounts add up to 173, and no two are alike, so a step that was skipped or applied twice
    // would show in the sum. The first three steps run before ColorBalance, the last three after
    // it.
    recorded(ChainStep::CosmeticCorrection, 10);
    recorded(ChainStep::Binning, 100);
    recorded(ChainStep::Crop, 1);
    recorded(ChainStep::Resize, 2);
    recorded(ChainStep::Mirror, 20);
    recorded(ChainStep::Flip, 40);
    std::optional<bool> earlierMade, measuredMade;
    // Replaces the fixture's measuring step. Taking the median pulls the provider, which makes the
    // first pass run; the textures have to be looked at right here, since the filters may be gone
    // once the chain has moved on. The picture itself is passed along unchanged.
    chain.setStep(ChainStep::ColorBalance, [&](render::ChainStepCall& call) -> Expected<NLCTextureProviderPtr> {
        render::stepstatistics::median(call.context, call.provider, QStringLiteral("ColorBalance."), call.options,
                                       call.stamp(render::StampSource::Image));
        earlierMade = made[ChainStep::CosmeticCorrection].lock()->internalTexture() ||
                      made[ChainStep::Binning].lock()->internalTexture();
        // Crop is the stage that was measured, so its texture exists and holds the sum of the
        // first three steps.
        measuredMade = bool(made[ChainStep::Crop].lock()->internalTexture());
        return call.provider;
    });
    const QVariantMap options = {{"CosmeticCorrection.enable", true}, {"Binning.enable", true},
                                 {"Crop.enable", true},               {"ColorBalance.enable", true},
                                 {"Resize.enable", true},             {"Mirror.enable", true},
                                 {"Flip.enable", true}};
    const auto result = run(rampImage(2, 300, 3), options, 300, 3);
    ASSERT_TRUE(result.provider);
    // The optional is also unequal to false when it is empty, so this fails too if the measuring
    // step never ran.
    EXPECT_EQ(earlierMade, false) << "the steps before the measured one are fused into its pass";
    EXPECT_EQ(measuredMade, true);
    // The steps after the measurement form the second pass: only Flip, the last one, needs a
    // texture, and the two before it are read through. Their filters must still be alive here, as
    // the pointers are used unchecked.
    EXPECT_FALSE(made[ChainStep::Resize].lock()->internalTexture());
    EXPECT_FALSE(made[ChainStep::Mirror].lock()->internalTexture());
    EXPECT_TRUE(made[ChainStep::Crop].expired()) << "let go once the next pass read it";
    auto data = std::static_pointer_cast<NLCAbstractTextureProvider>(result.provider)->newData();
    ASSERT_OK(data);
    // Four floats of 4 bytes for each pixel, with no padding at the ends of rows.
    ASSERT_EQ(data->size(), 300u * 3 * 16);
    const auto* values = reinterpret_cast<const float*>(data->constData());
    const std::size_t texel = 1 * 300 + 257; // x = 257, y = 1
    // The ramp gives 257 + 1000 = 1257 at this pixel, and the six steps bring it to 1430.
    EXPECT_EQ(values[texel * 4 + 0], 257 + 1000 + 173.0f);
    EXPECT_EQ(values[texel * 4 + 3], 1.0f) << "alpha kept";
}

// Crop succeeds before Flip fails. The error must arrive word for word as the step gave it, and
// the options must come back as they went in.
TEST_F(AdjustmentChainTest, AFailingStepEndsTheChainWithItsOwnError) {
    chain.setStep(ChainStep::Flip, [](render::ChainStepCall& call) -> Expected<NLCTextureProviderPtr> {
        // Written before the failure on purpose: this key must not show up in the output options.
        call.options.insert("Flip.result.", 1);
        return fail(Error::nightloom(Error::adjustmentError,
                                     QStringLiteral("Flip failed because the flip is broken.")));
    });
    const QVariantMap options = {{"Crop.enable", true}, {"Flip.enable", true}};
    const auto result = run(rampImage(1, 4, 4), options, 4, 4);
    EXPECT_FALSE(result.provider);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->localizedDescription(),
              QStringLiteral("Flip failed because the flip is broken."));
    EXPECT_EQ(result.outputOptions, options);
    // Without an input nothing is rendered and nothing is reported.
    render::ChainRequest empty;
    // Neither context nor input is set, though the switches are on. The caller has to check the
    // error as well as the provider, as an empty provider alone does not mean failure.
    empty.options = options;
    const auto none = chain.preprocess(empty);
    EXPECT_FALSE(none.provider);
    EXPECT_FALSE(none.error);
}

// A measuring step stores its result along with a stamp of what it depended on. Feeding the output
// options of one run into the next is what makes the cache work, so each later run here starts
// from those of the first.
TEST_F(AdjustmentChainTest, MeasurementsAreCachedUnderTheirStamp) {
    auto image = rampImage(2, 6, 5);
    QVariantMap options = {{"ColorBalance.enable", true}, {"Crop.enable", true}};
    auto first = run(image, options, 6, 5);
    ASSERT_TRUE(first.provider);
    EXPECT_EQ(log.total(), 1);
    EXPECT_TRUE(first.outputOptions.contains("ColorBalance.medians."));
    EXPECT_TRUE(first.outputOptions.contains("ColorBalance.stamp."));

    // The same inputs: read back, not measured.
    auto second = run(image, first.outputOptions, 6, 5);
    // The total is cumulative, so a count still at 1 means that this run measured nothing.
    EXPECT_EQ(log.total(), 1);
    EXPECT_EQ(second.outputOptions.value("ColorBalance.medians."),
              first.outputOptions.value("ColorBalance.medians."));

    // A setting downstream of the measurement does not count; one upstream does.
    QVariantMap downstream = first.outputOptions;
    downstream.insert("Rotate.angle", 45.0);
    run(image, downstream, 6, 5);
    EXPECT_EQ(log.total(), 1);
    QVariantMap upstream = first.outputOptions;
    // Crop comes before ColorBalance, so its settings are part of the stamp. The stored stamp no
    // longer matches, the medians are measured again and a new stamp is written.
    upstream.insert("Crop.size", "{4, 4}");
    const auto third = run(image, upstream, 6, 5);
    EXPECT_EQ(log.total(), 2);
    EXPECT_NE(third.outputOptions.value("ColorBalance.stamp."),
              first.outputOptions.value("ColorBalance.stamp."));
}

// ---- Step statistics ----------------------------------------------------------------------------

TEST_F(AdjustmentChainTest, StatisticsReadStoredArraysBeforeMeasuring) {
    namespace stats = render::stepstatistics;
    auto image = rampImage(1, 4, 2); // samples 0..3 and 1000..1003
    // Raised whenever the wrapped provider's texture is asked for; no change means that the stored
    // arrays were used.
    std::atomic<int> pulls{0};
    NLCTextureProviderPtr provider = std::make_shared<CountingProvider>(
        std::make_shared<NLCLayerTextureProvider>(context, *image->layers()[0]), pulls);
    const QString prefix = QStringLiteral("Normalize.");

    QVariantMap options;
    const auto mean = stats::mean(context, provider, prefix, options);
    // The eight samples sum to 6 + 4006 = 4012, and 4012 / 8 = 501.5.
    EXPECT_FLOAT_EQ(mean[0], 501.5f);
    EXPECT_GT(pulls.load(), 0);
    for (const char* key :
         {"Normalize.mins.", "Normalize.maxs.", "Normalize.means.", "Normalize.isints.", "Normalize.counts."})
        EXPECT_EQ(options.value(key).toList().size(), 3) << key; // all five stored
    EXPECT_EQ(options.value("Normalize.isints.").toList().at(0).toInt(), -1);

    // A second call: nothing measured. Only the mean stored: the mean is used.
    pulls = 0;
    stats::mean(context, provider, prefix, options);
    // The mean needs only its own array; the other four of the group may be missing. Values that
    // the ramp could not give together show that they were read, not measured.
    QVariantMap onlyMean = {{"Normalize.means.", QVariantList{7.0, 8.0, 9.0}}};
    EXPECT_FLOAT_EQ(stats::mean(context, provider, prefix, onlyMean)[1], 8.0f);
    EXPECT_EQ(pulls.load(), 0);

    // MAD asked with the medians stored: both measured, the medians overwritten.
    QVariantMap medianOnly = {{"Normalize.medians.", QVariantList{-5.0, -5.0, -5.0}}};
    device::float4 median{}, mad{};
    // The limits 0 and 1003 are the smallest and largest sample of the ramp.
    stats::median(context, provider, device::float4{0, 0, 0, 0}, device::float4{1003, 0, 0, 0}, true, &median,
                  &mad, prefix, medianOnly);
    EXPECT_GT(pulls.load(), 0);
    // The stored -5 lies outside the range of the samples, so a measured median cannot be equal to
    // it by chance.
    EXPECT_NE(medianOnly.value("Normalize.medians.").toList().at(0).toDouble(), -5.0);
    EXPECT_TRUE(medianOnly.contains("Normalize.mads."));

    // Stamps: an equal stamp keeps the group, another one reads as absent.
    pulls = 0;
    QVariantMap stamped;
    stats::median(context, provider, prefix, stamped, QStringLiteral("a"));
    // One measurement may pull the texture more than once, so later counts are compared with this
    // one and not with a fixed number.
    const int measured = pulls.load();
    EXPECT_GT(measured, 0);
    stats::median(context, provider, prefix, stamped, QStringLiteral("a"));
    EXPECT_EQ(pulls.load(), measured);
    stats::median(context, provider, prefix, stamped, QStringLiteral("b"));
    EXPECT_GT(pulls.load(), measured);
    // The new stamp replaces the old one: one result is kept for each prefix, so going back to
    // stamp "a" would measure again.
    EXPECT_EQ(stamped.value("Normalize.stamp.").toString(), QStringLiteral("b"));
}

// ---- The per-layer driver -------------------------------------------------------------------------

TEST_F(AdjustmentChainTest, DriverMapsLayerResultsAndChecksDependencies) {
    // Measures the flat, so the log tells how many layers got as far as this step before the
    // driver stopped.
    chain.setStep(ChainStep::Calibrate,
                  measuringStep(log, QStringLiteral("Calibrate.flat."), render::StampSource::Flat));
    auto image = rampImage(1, 6, 4, 3);
    auto layers = image->layers();
    // Only the middle layer is given a name and hidden, so a mix-up of layer indices in the output
    // would be noticed.
    layers[1]->setName("Second");
    layers[1]->setVisible(false);

    render::LayerPreprocessRequest request;
    request.context = context;
    request.image = image;
    request.canvasWidth = 8;
    request.canvasHeight = 5;
    // The key ending in L2 stands for a result stored earlier for the third layer. ColorBalance is
    // not switched on, so the driver has to carry it over.
    request.options = {{"Calibrate.enable", true}, {"Crop.enable", false}, {"ColorBalance.medians.L2", 1}};

    // Layer counts differ: fails before any work.
    request.flat = rampImage(1, 6, 4, 2);
    auto outcome = render::preprocessLayers(chain, request);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code(), Error::internalError);
    EXPECT_EQ(outcome.error().localizedDescription(),
              QStringLiteral("Calibration or pick images have a mismatching number of layers."));
    // The counts are compared before the first layer is touched.
    EXPECT_EQ(log.total(), 0);

    // The second layer of the flat one pixel narrower: fails at layer 1.
    request.flat = rampImage(1, 6, 4, 3);
    request.flat->layers()[1]->setFrame(Rect::make(0, 0, 5, 4));
    outcome = render::preprocessLayers(chain, request);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().localizedDescription(),
              QStringLiteral("Calibration layers have mismatching dimensions."));
    // Sizes are compared as each layer is reached: layer 0 had been measured by then, layer 1 was
    // refused, and no output image is returned.
    EXPECT_EQ(log.total(), 1);

    request.flat = rampImage(1, 6, 4, 3);
    outcome = render::preprocessLayers(chain, request);
    ASSERT_OK(outcome);
    const auto output = *outcome;
    EXPECT_EQ(output->canvasWidth(), 8u);
    EXPECT_EQ(output->canvasHeight(), 5u);
    ASSERT_EQ(output->layers().size(), 3u);
    EXPECT_EQ(output->layers()[1]->name(), QStringLiteral("Second"));
    EXPECT_FALSE(output->layers()[1]->visible());
    EXPECT_EQ(output->layers()[1]->uuid(), layers[1]->uuid());
    // The layers are 6 × 4 and the canvas is 8 × 5, so each is placed on it and the new frame
    // takes the canvas width.
    EXPECT_EQ(output->layers()[0]->frame().size.width, 8.0);
    const QVariantMap stored = output->renderOptions().value_or(QVariantMap());
    for (int i = 0; i < 3; ++i) {
        // The step wrote a key ending in a dot; the driver adds "L" and the layer index, so
        // "Calibrate.flat.medians." becomes "Calibrate.flat.medians.L0" for the first layer.
        EXPECT_TRUE(stored.contains(QStringLiteral("Calibrate.flat.medians.L%1").arg(i))) << i;
        EXPECT_TRUE(stored.contains(QStringLiteral("Calibrate.flat.stamp.L%1").arg(i))) << i;
        // The width of the layer before placement, 6, not the canvas width of 8.
        EXPECT_EQ(stored.value(QStringLiteral("Preprocessor.optimalWidth.L%1").arg(i)).toInt(), 6) << i;
    }
    EXPECT_EQ(stored.value("ColorBalance.medians.L2").toInt(),
              1); // untouched result of a step that did not run
    // A key that still ends in a dot would belong to no layer, and the layers would overwrite each
    // other's values under it.
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        EXPECT_FALSE(it.key().endsWith('.')) << it.key().toStdString();
}

TEST_F(AdjustmentChainTest, DriverTakesThePatternFromTheImageAndThePickKeysFromTheStack) {
    // Copies what it sees of the pick into keys of its own, since the driver does not return the
    // options a step was given. The trailing dots let the driver file the copies under layer 0.
    chain.setStep(ChainStep::Align, [](render::ChainStepCall& call) -> Expected<NLCTextureProviderPtr> {
        call.options.insert("Align.sawPick.", call.options.value("Pick.pickUUID"));
        call.options.insert("Align.sawCentroids.", call.options.value("Pick.centroids."));
        return call.provider;
    });
    auto image = rampImage(1, 4, 4);
    // The image's own pattern has to win over the 0 in the options; the expected value for "GRBG"
    // is 2.
    image->setProperty(VariantProperty::propertyWithName(QStringLiteral("debayerPattern"),
                                                         Variant::variantWithString("GRBG")));
    render::LayerPreprocessRequest request;
    request.context = context;
    request.image = image;
    // Without a pick image Align would be skipped and the copies would be missing.
    request.pick = rampImage(1, 4, 4);
    request.canvasWidth = request.canvasHeight = 4;
    request.options = {{"Debayer.enable", true}, {"Debayer.pattern", 0}, {"Align.enable", true}};
    const QVariantList centroids{QVariantList{1.5, 2.5}};
    // Stored with the layer suffix here, but the step reads "Pick.centroids." without it: the
    // driver picks out the entry for the layer at hand.
    request.stackOptions = QVariantMap{{"Pick.pickUUID", "PICK"}, {"Pick.centroids.L0", centroids}};
    // The member's own record of the pick, none or another, is what it keeps.
    for (const char* own : {"", "OWN"}) {
        SCOPED_TRACE(own);
        // The options carry over from round to round, so the empty case has to come first; once
        // the key is inserted it stays.
        if (*own)
            request.options.insert("Pick.pickUUID", own);
        auto outcome = render::preprocessLayers(chain, request);
        ASSERT_OK(outcome);
        const QVariantMap stored = (*outcome)->renderOptions().value_or(QVariantMap());
        EXPECT_EQ(stored.value("Debayer.pattern").toInt(), 2);
        EXPECT_EQ(stored.value("Debayer.used.L0").toInt(), 2);
        // Debayer ran with the image's pattern and turned the gray layer into a colour one.
        EXPECT_EQ((*outcome)->layers()[0]->layerType(), 2);
        // The step sees the stack's pick in both rounds, also when the member has a record of its
        // own.
        EXPECT_EQ(stored.value("Align.sawPick.L0").toString(), QStringLiteral("PICK"));
        EXPECT_EQ(stored.value("Pick.centroids.L0"), QVariant(centroids));
        // The stack's value serves the step only: it must not be written into a member that had
        // none, nor replace "OWN" where there is one.
        EXPECT_EQ(stored.contains("Pick.pickUUID"), *own != 0);
        if (*own)
            EXPECT_EQ(stored.value("Pick.pickUUID").toString(), QString::fromLatin1(own));
    }
}

} // namespace
} // namespace nl::test
