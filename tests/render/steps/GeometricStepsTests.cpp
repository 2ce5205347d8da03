// The geometric steps of the adjustment chain (binning, debayer, crop, pixel aspect ratio,
// resize, mirror, flip, rotate) through the chain: the sizes and coefficients they choose, the
// settings they refuse, the orientation and frame of their pixels, and the chain's own rules
// (the debayer exception, canvas placement, failure) with these steps.

#include "../ChainTestSupport.h"
#include "compute/NLCDataTextureProvider.h"
#include "compute/NLCGeometryFilters.h"
#include "render/chain/AdjustmentChain.h"
#include "render/chain/steps/ChainSteps.h"
#include "support/ExpectedAssertions.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace nl::test {
namespace {

using device::PixelFormat;
using render::AdjustmentChain;
using render::ChainStep;

// Both reach the steps as option values. NaN fails each ordered comparison, so a check written
// only as "value < 1" lets it pass, and infinity has no integer form to truncate to; the cases
// below expect a refusal for both.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A gray or colour plane read back: w × h texels of `lanes` floats.
struct Pixels {
    // The defaults describe an empty read: width 0 and lanes 1. The tests assert a size or lane
    // count before they index, so a failed read stops there and at() never runs on an empty
    // vector.
    std::uint64_t width = 0, height = 0, lanes = 1;
    std::vector<float> samples;
    // Samples are interleaved and row-major, with no padding between rows. In a 2-wide, 4-lane
    // image at(1, 1, 2) reads index (1 · 2 + 1) · 4 + 2 = 14. Nothing checks the range, so x, y
    // and lane must lie inside the image.
    float at(std::uint64_t x, std::uint64_t y, std::uint64_t lane = 0) const {
        return samples[(y * width + x) * lanes + lane];
    }
};

// A test builds a float plane with plane() or ramp(), sends it with an option map through run(),
// and then either casts the resulting provider to a filter type to inspect its settings or reads
// its texels back with read(). GoogleTest constructs a new fixture for each test, so the chain and
// its registered steps are not shared between tests, while the context is the shared one.
class GeometricStepsTest : public ::testing::Test {
protected:
    // The steps must be registered before run() is called. SetUp does it for the fixture's own
    // chain, which is separate from the one that AdjustmentChain::standard() returns.
    void SetUp() override {
        context = NLCContext::sharedContext();
        render::addGeometricSteps(chain);
        // The colour steps as plain filters; the chain's format rules are what matter here.
        chain.setStep(ChainStep::Color, filterStep<NLCColorTextureFilter>());
        // The same filter stands in for both colour steps. Color Balance is only used here to be
        // turned down on a gray image, so the message under test comes from the step's slot in the
        // chain and not from its filter.
        chain.setStep(ChainStep::ColorBalance, filterStep<NLCColorTextureFilter>());
    }

    // A w × h plane (gray, or colour with `lanes` 4) whose sample is value(x, y, lane).
    template <typename F>
    NLCTextureProviderPtr plane(std::uint64_t width, std::uint64_t height, std::uint64_t lanes, F value) {
        // One float per lane, filled in the order that Pixels::at() reads: rows, then columns,
        // then lanes.
        std::vector<float> samples(width * height * lanes);
        for (std::uint64_t y = 0; y < height; ++y)
            for (std::uint64_t x = 0; x < width; ++x)
                for (std::uint64_t l = 0; l < lanes; ++l)
                    samples[(y * width + x) * lanes + l] = value(x, y, l);
        // The lane count picks the format, and everything but 4 is declared as a single float per
        // texel. Pass 1 or 4 only: with another count the buffer would hold more floats than the
        // format describes.
        auto provider = NLCDataTextureProvider::initWithContext(
            context, std::as_bytes(std::span(samples)),
            lanes == 4 ? PixelFormat::RGBA32Float : PixelFormat::R32Float, width, height);
        // A failed creation is recorded without ending the test, because a fatal assertion can't
        // be used in a function that returns a value. The caller gets a null pointer and has to
        // check it where that matters.
        EXPECT_OK(provider);
        return provider ? NLCTextureProviderPtr(*provider) : nullptr;
    }
    // Sample x + 10·y (+ 100·lane): every texel tells where it came from.
    NLCTextureProviderPtr ramp(std::uint64_t width, std::uint64_t height, std::uint64_t lanes = 1) {
        // Texels are distinct as long as width and height are at most 10: 23 can only be x 3, y 2.
        // From width 11 on, x 10 in row 0 would equal x 0 in row 1. The values are small whole
        // numbers, so floats hold them exactly.
        return plane(width, height, lanes, [](std::uint64_t x, std::uint64_t y, std::uint64_t l) {
            return float(x + 10 * y + 100 * l);
        });
    }

    // The canvas size is part of what is tested. When the last size-changing step other than a
    // crop yields a different size, the result is wrapped in a canvas filter; when the sizes
    // agree, the step's own filter comes back.
    render::ChainResult run(NLCTextureProviderPtr provider, const QVariantMap& options,
                            std::uint64_t canvasWidth, std::uint64_t canvasHeight) {
        render::ChainRequest request;
        request.context = context;
        request.textureProvider = std::move(provider);
        request.canvasWidth = canvasWidth;
        request.canvasHeight = canvasHeight;
        request.options = options;
        return chain.preprocess(request);
    }

    static Pixels read(const NLCTextureProviderPtr& provider) {
        Pixels pixels;
        // A dynamic_cast of a null pointer gives null, so a missing provider takes the same
        // failure path as one of another type, and texture() is only called on a provider that
        // exists.
        auto* readable = dynamic_cast<NLCAbstractTextureProvider*>(provider.get());
        const auto texture = provider ? provider->texture() : nullptr;
        if (!readable || !texture) {
            ADD_FAILURE() << "no texture";
            return pixels;
        }
        // Both early exits leave width at 0 and lanes at 1, which the callers' size or lane
        // assertions catch.
        auto data = readable->newData();
        EXPECT_OK(data);
        if (!data)
            return pixels;
        pixels.width = texture->width();
        pixels.height = texture->height();
        // A format other than RGBA32Float is read as one float per texel, so this helper suits the
        // two float formats that plane() creates and the filters' outputs in them.
        pixels.lanes = texture->pixelFormat() == PixelFormat::RGBA32Float ? 4 : 1;
        // The data size is in bytes: a 3 × 2 gray image has 24 bytes and gives 6 floats. The
        // sample count follows the data and not width · height · lanes, so comparing whole vectors
        // also catches a wrong amount of data.
        pixels.samples.resize(data->size() / sizeof(float));
        std::memcpy(pixels.samples.data(), data->constData(), data->size());
        return pixels;
    }

    std::shared_ptr<NLCContext> context;
    AdjustmentChain chain;
};

// The title is the step's display name, spaces included ("Pixel Aspect Ratio"), and differs from
// the option prefix "PixelAspectRatio". It is read as Latin-1, so keep it to plain ASCII.
QString invalid(const char* title) {
    return QStringLiteral("%1 failed because of invalid parameters.").arg(QLatin1String(title));
}

// What a step made of its settings.
struct Unchanged {};
// The message is compared in full, so it also shows which step refused when several are enabled.
struct Refused {
    QString message;
};
// The output size and the linear map from an output position to a source position: source x =
// ax[0] + ax[1] · x + ax[2] · y, and likewise y with ay. Texel centres lie at halves. Mirroring 7
// columns uses {7, −1, 0}: output column 0 has its centre at 0.5, which maps to 6.5, the centre of
// column 6.
struct Transform {
    std::uint64_t width, height;
    std::array<float, 3> ax, ay;
    std::int64_t interpolation = NLCTransformTextureFilter::nearest;
    float tolerance = 0; // of the coefficients; 0: exactly
};
struct Binning {
    double x, y;
    bool isCFA = false;
};
// The kept rectangle in the input's coordinates. The origin is half the spare size, rounded down:
// 1000 of 4000 columns start at 1500, and 4 of 9 columns start at 2, from 2.5. A requested side
// longer than the image is cut to the image, so its origin is 0.
struct Frame {
    double x, y, width, height;
};
using Outcome = std::variant<Unchanged, Refused, Transform, Binning, Frame>;

// Each case runs once, and the alternative held by its outcome selects the checks. A new kind of
// outcome needs its own branch in the loop, or the case would pass with no more than a provider, a
// texture and no error.
TEST_F(GeometricStepsTest, SizesCoefficientsAndRefusals) {
    struct Case {
        const char* name;
        std::uint64_t width, height;
        QVariantMap options;
        Outcome outcome;
    };
    // A float, so that std::sqrt(half) picks the float overload; √0.5 ≈ 0.7071 is both the sine
    // and the cosine of 45°.
    const float half = 0.5f;
    // Sizes are truncated but coefficients use the exact factor: 801 rows at 0.5 give 400, with a
    // step of 2 and not 801 / 400. A turn of 30° makes 1000 × 500 into 1000 · 0.866 + 500 · 0.5 =
    // 1116.03 by 1000 · 0.5 + 500 · 0.866 = 933.01, so 1116 × 933, while the offsets use the
    // unrounded halves 558.0127 and 466.5064. A factor of 0.05 on 10 rows gives 0.5, truncated to
    // 0, and is refused.
    const Case cases[] = {
        // Binning: read as unsigned integers; 1 × 1 changes nothing.
        {"binning 2 × 2",
         8,
         6,
         {{"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 2.0}},
         Binning{2, 2}},
        {"binning 3 × 1 of a mosaic",
         8,
         6,
         {{"Binning.enable", true}, {"Binning.x", 3.7}, {"Binning.y", 1}, {"Binning.isCFA", true}},
         Binning{3, 1, true}},
        {"binning 1 × 1", 8, 6, {{"Binning.enable", true}, {"Binning.x", 1}, {"Binning.y", 1}}, Unchanged{}},
        {"binning 2 × 0",
         8,
         6,
         {{"Binning.enable", true}, {"Binning.x", 2}, {"Binning.y", 0}},
         Refused{invalid("Binning")}},
        {"binning without factors", 8, 6, {{"Binning.enable", true}}, Refused{invalid("Binning")}},
        {"binning by the whole image",
         8,
         6,
         {{"Binning.enable", true}, {"Binning.x", 8}, {"Binning.y", 6}},
         Binning{8, 6}},
        {"binning wider than the image",
         8,
         6,
         {{"Binning.enable", true}, {"Binning.x", 9}, {"Binning.y", 1}},
         Refused{invalid("Binning")}},
        {"binning taller than the image",
         8,
         6,
         {{"Binning.enable", true}, {"Binning.x", 1}, {"Binning.y", 7}},
         Refused{invalid("Binning")}},
        {"binning by a negative factor",
         8,
         6,
         {{"Binning.enable", true}, {"Binning.x", -2}, {"Binning.y", 2}},
         Refused{invalid("Binning")}},
        {"binning by NaN",
         8,
         6,
         {{"Binning.enable", true}, {"Binning.x", kNaN}, {"Binning.y", 2}},
         Refused{invalid("Binning")}},
        {"binning by infinity",
         8,
         6,
         {{"Binning.enable", true}, {"Binning.x", 2}, {"Binning.y", kInfinity}},
         Refused{invalid("Binning")}},
        {"binning that leaves a side above 16384",
         17000,
         2,
         {{"Binning.enable", true}, {"Binning.x", 1}, {"Binning.y", 2}},
         Refused{invalid("Binning")}},

        // Crop: centred, never larger than the image.
        {"crop 1000 × 800 of 4000 × 3000",
         4000,
         3000,
         {{"Crop.enable", true}, {"Crop.size", "{1000, 800}"}},
         Frame{1500, 1100, 1000, 800}},
        {"crop 1000 × 800 of 900 × 700",
         900,
         700,
         {{"Crop.enable", true}, {"Crop.size", "{1000, 800}"}},
         Unchanged{}},
        {"crop narrower only", 9, 7, {{"Crop.enable", true}, {"Crop.size", "{4,100}"}}, Frame{2, 0, 4, 7}},
        {"crop with height 0", 9, 7, {{"Crop.enable", true}, {"Crop.size", "{4, 0}"}}, Unchanged{}},
        {"crop without a size", 9, 7, {{"Crop.enable", true}}, Unchanged{}},
        {"crop of a negative width",
         9,
         7,
         {{"Crop.enable", true}, {"Crop.size", "{-4, 5}"}},
         Refused{invalid("Crop")}},
        {"crop of a size that is no size",
         9,
         7,
         {{"Crop.enable", true}, {"Crop.size", "4 × 5"}},
         Refused{invalid("Crop")}},
        {"crop of NaN", 9, 7, {{"Crop.enable", true}, {"Crop.size", "{nan, 5}"}}, Refused{invalid("Crop")}},
        {"crop below one pixel",
         9,
         7,
         {{"Crop.enable", true}, {"Crop.size", "{0.5, 5}"}},
         Refused{invalid("Crop")}},
        {"crop wider than 16384",
         17000,
         2,
         {{"Crop.enable", true}, {"Crop.size", "{16500, 1}"}},
         Refused{invalid("Crop")}},

        // Pixel aspect ratio: the height scaled by the value.
        {"pixel aspect ratio 0.5 of 1000 × 801",
         1000,
         801,
         {{"PixelAspectRatio.enable", true},
          {"PixelAspectRatio.value", 0.5},
          {"PixelAspectRatio.interpolation", 1}},
         Transform{1000, 400, {0, 1, 0}, {0, 0, 2}, NLCTransformTextureFilter::bilinear}},
        {"pixel aspect ratio 1",
         10,
         10,
         {{"PixelAspectRatio.enable", true}, {"PixelAspectRatio.value", 1}},
         Unchanged{}},
        {"pixel aspect ratio absent",
         10,
         10,
         {{"PixelAspectRatio.enable", true}},
         Refused{invalid("Pixel Aspect Ratio")}},
        {"pixel aspect ratio negative",
         10,
         10,
         {{"PixelAspectRatio.enable", true}, {"PixelAspectRatio.value", -2}},
         Refused{invalid("Pixel Aspect Ratio")}},
        {"pixel aspect ratio NaN",
         10,
         10,
         {{"PixelAspectRatio.enable", true}, {"PixelAspectRatio.value", kNaN}},
         Refused{invalid("Pixel Aspect Ratio")}},
        {"pixel aspect ratio that leaves no row",
         10,
         10,
         {{"PixelAspectRatio.enable", true}, {"PixelAspectRatio.value", 0.05}},
         Refused{invalid("Pixel Aspect Ratio")}},
        {"pixel aspect ratio with an unknown interpolation",
         10,
         10,
         {{"PixelAspectRatio.enable", true},
          {"PixelAspectRatio.value", 2},
          {"PixelAspectRatio.interpolation", 2}},
         Refused{invalid("Pixel Aspect Ratio")}},

        // Resize: sizes as products of 32-bit reals, truncated.
        {"resize 0.5 of 1001 × 1001",
         1001,
         1001,
         {{"Resize.enable", true}, {"Resize.value", 0.5}},
         Transform{500, 500, {0, 2, 0}, {0, 0, 2}}},
        {"resize 1", 10, 10, {{"Resize.enable", true}, {"Resize.value", 1}}, Unchanged{}},
        {"resize absent", 10, 10, {{"Resize.enable", true}}, Refused{invalid("Resize")}},
        {"resize NaN", 10, 10, {{"Resize.enable", true}, {"Resize.value", kNaN}}, Refused{invalid("Resize")}},
        {"resize by infinity",
         10,
         10,
         {{"Resize.enable", true}, {"Resize.value", kInfinity}},
         Refused{invalid("Resize")}},
        {"resize beyond a 32-bit real",
         10,
         10,
         {{"Resize.enable", true}, {"Resize.value", 1e300}},
         Refused{invalid("Resize")}},
        {"resize to nothing",
         10,
         10,
         {{"Resize.enable", true}, {"Resize.value", 0.05}},
         Refused{invalid("Resize")}},
        {"resize above 16384",
         1001,
         10,
         {{"Resize.enable", true}, {"Resize.value", 17}},
         Refused{invalid("Resize")}},

        // Mirror and flip: whole texels, mapped in the kernel's convention.
        {"mirror", 7, 5, {{"Mirror.enable", true}}, Transform{7, 5, {7, -1, 0}, {0, 0, 1}}},
        {"flip", 7, 5, {{"Flip.enable", true}}, Transform{7, 5, {0, 1, 0}, {5, 0, -1}}},

        // Rotate: about the centre, into the bounding box.
        {"rotate 90 of 400 × 300",
         400,
         300,
         {{"Rotate.enable", true}, {"Rotate.angle", 90}},
         Transform{300, 400, {400, 0, -1}, {0, 1, 0}, NLCTransformTextureFilter::nearest, 1e-4f}},
        {"rotate 270 turns as −90",
         400,
         300,
         {{"Rotate.enable", true}, {"Rotate.angle", 270}, {"Rotate.interpolation", 1}},
         Transform{300, 400, {0, 0, 1}, {300, -1, 0}, NLCTransformTextureFilter::bilinear, 1e-4f}},
        {"rotate 45 of 100 × 100",
         100,
         100,
         {{"Rotate.enable", true}, {"Rotate.angle", 45}},
         Transform{141,
                   141,
                   {50, std::sqrt(half), -std::sqrt(half)},
                   {50 - 141.42136f * std::sqrt(half), std::sqrt(half), std::sqrt(half)},
                   NLCTransformTextureFilter::nearest,
                   1e-3f}},
        {"rotate 30 of 1000 × 500",
         1000,
         500,
         {{"Rotate.enable", true}, {"Rotate.angle", 30}, {"Rotate.interpolation", 1}},
         Transform{1116,
                   933,
                   {500 - 558.0127f * 0.8660254f + 466.5064f * 0.5f, 0.8660254f, -0.5f},
                   {250 - 558.0127f * 0.5f - 466.5064f * 0.8660254f, 0.5f, 0.8660254f},
                   NLCTransformTextureFilter::bilinear,
                   1e-3f}},
        {"rotate 360", 10, 8, {{"Rotate.enable", true}, {"Rotate.angle", 360}}, Unchanged{}},
        {"rotate −360", 10, 8, {{"Rotate.enable", true}, {"Rotate.angle", -360}}, Unchanged{}},
        {"rotate without an angle", 10, 8, {{"Rotate.enable", true}}, Unchanged{}},
        {"rotate by NaN",
         10,
         8,
         {{"Rotate.enable", true}, {"Rotate.angle", kNaN}},
         Refused{invalid("Rotate")}},
        {"rotate by infinity",
         10,
         8,
         {{"Rotate.enable", true}, {"Rotate.angle", -kInfinity}},
         Refused{invalid("Rotate")}},
        {"rotate with an unknown interpolation",
         10,
         8,
         {{"Rotate.enable", true}, {"Rotate.angle", 10}, {"Rotate.interpolation", -1}},
         Refused{invalid("Rotate")}},
        // Resized to 16000 × 16000 first (never computed): turned by 45° it would be 22627 wide.
        {"rotate into a side above 16384",
         1000,
         1000,
         {{"Resize.enable", true}, {"Resize.value", 16}, {"Rotate.enable", true}, {"Rotate.angle", 45}},
         Refused{invalid("Rotate")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A constant plane is enough, since this test looks at sizes, settings and identity and
        // never at sample values.
        const auto input = plane(c.width, c.height, 1, [](auto, auto, auto) { return 1.0f; });
        ASSERT_TRUE(input);
        // The canvas is the expected output, so that the step's own filter is the result.
        std::uint64_t canvasWidth = c.width, canvasHeight = c.height;
        // Without this a resized or rotated result would come back inside a canvas filter and the
        // cast to the transform filter below would fail. Crop cases keep the input size as canvas,
        // because a crop is not placed on it.
        if (const auto* t = std::get_if<Transform>(&c.outcome))
            canvasWidth = t->width, canvasHeight = t->height;
        // Whole-number division, as partial blocks are dropped: 8 columns binned by 3 leave a
        // canvas 2 wide.
        if (const auto* b = std::get_if<Binning>(&c.outcome))
            canvasWidth = c.width / std::uint64_t(b->x), canvasHeight = c.height / std::uint64_t(b->y);
        const auto result = run(input, c.options, canvasWidth, canvasHeight);

        if (const auto* refused = std::get_if<Refused>(&c.outcome)) {
            EXPECT_FALSE(result.provider);
            ASSERT_TRUE(result.error);
            EXPECT_TRUE(result.error->is(Error::nightloomDomain, Error::adjustmentError));
            EXPECT_EQ(result.error->localizedDescription(), refused->message);
            // The options must come back as they went in. In the last case the resize is accepted
            // before the rotation is refused, and even then no recorded size may remain.
            EXPECT_EQ(result.outputOptions, c.options);
            continue;
        }
        // The streamed text is evaluated only when the assertion fails, so the error is
        // dereferenced only if there is no provider.
        ASSERT_TRUE(result.provider) << result.error->localizedDescription().toStdString();
        if (std::holds_alternative<Unchanged>(c.outcome)) {
            // Compares pointers: a setting with no effect must hand back the very input provider,
            // not a filter that copies it.
            EXPECT_EQ(result.provider, input);
        } else if (const auto* t = std::get_if<Transform>(&c.outcome)) {
            auto* filter = dynamic_cast<NLCTransformTextureFilter*>(result.provider.get());
            ASSERT_TRUE(filter);
            EXPECT_EQ(filter->type(), NLCTransformTextureFilter::linear);
            EXPECT_EQ(filter->interpolationType(), t->interpolation);
            EXPECT_EQ(filter->width(), t->width);
            EXPECT_EQ(filter->height(), t->height);
            // The sizes are asserted fatally because the loop indexes three coefficients in each
            // vector.
            ASSERT_EQ(filter->ax().size(), 3u);
            ASSERT_EQ(filter->ay().size(), 3u);
            for (std::size_t i = 0; i < 3; ++i) {
                // Only the first lane of each coefficient is compared. A tolerance of 0 demands
                // equality, which suits the mirror, flip and scale cases; rotations go through
                // sine and cosine and need some slack.
                EXPECT_NEAR(filter->ax()[i][0], t->ax[i], t->tolerance) << "ax[" << i << "]";
                EXPECT_NEAR(filter->ay()[i][0], t->ay[i], t->tolerance) << "ay[" << i << "]";
            }
        } else if (const auto* b = std::get_if<Binning>(&c.outcome)) {
            const auto* filter = dynamic_cast<NLCBinningTextureFilter*>(result.provider.get());
            ASSERT_TRUE(filter);
            EXPECT_EQ(filter->binning(), (Size{b->x, b->y}));
            EXPECT_EQ(filter->isCFA(), b->isCFA);
        } else if (const auto* f = std::get_if<Frame>(&c.outcome)) {
            const auto* filter = dynamic_cast<NLCCanvasTextureFilter*>(result.provider.get());
            ASSERT_TRUE(filter);
            EXPECT_EQ(filter->frame(), Rect::make(f->x, f->y, f->width, f->height));
        }
        ASSERT_TRUE(result.provider->texture());
        EXPECT_FALSE(result.error);
    }
}

// Checks the angle's normalisation through the coefficients: 630 − 720 = −90 and 390 − 360 = 30
// must give the same map as the first angle of their group.
TEST_F(GeometricStepsTest, RotationsOfTheSameTurnMakeTheSameFilter) {
    // 270 and −90, 180 and −180, 30 and 390 and −330: one normalised angle, one filter.
    const std::vector<std::vector<double>> groups = {{270, -90, 630}, {180, -180, 540}, {30, 390, -330}};
    for (const auto& angles : groups) {
        // Holds its own ax and ay vectors, since the filters belong to a result that ends with
        // each pass of the inner loop.
        std::vector<std::pair<std::vector<device::float4>, std::vector<device::float4>>> made;
        for (const double angle : angles) {
            SCOPED_TRACE(angle);
            const QVariantMap options{{"Rotate.enable", true}, {"Rotate.angle", angle}};
            // None of these turns of a 9 × 4 image is 1 × 1, so the result is wrapped in a canvas
            // filter every time. With a 9 × 4 canvas the half turns would come back unwrapped and
            // need another path.
            const auto result = run(ramp(9, 4), options, 1, 1);
            ASSERT_TRUE(result.provider);
            // Placed on the canvas; the rotation is the canvas filter's input.
            const auto* canvas = dynamic_cast<NLCCanvasTextureFilter*>(result.provider.get());
            ASSERT_TRUE(canvas);
            const auto* filter = dynamic_cast<NLCTransformTextureFilter*>(canvas->provider().get());
            ASSERT_TRUE(filter);
            made.emplace_back(filter->ax(), filter->ay());
        }
        // Each later angle is compared with the first of its group. The assertions above end the
        // test on failure, so made[i] always belongs to angles[i].
        for (std::size_t i = 1; i < made.size(); ++i) {
            for (std::size_t k = 0; k < 3; ++k) {
                EXPECT_NEAR(made[i].first[k][0], made[0].first[k][0], 1e-4) << angles[i];
                EXPECT_NEAR(made[i].second[k][0], made[0].second[k][0], 1e-4) << angles[i];
            }
        }
    }
}

// Complements the coefficient table by rendering: a wrong sign or a half-texel shift shows up as a
// wrong sample.
TEST_F(GeometricStepsTest, PixelsLandWhereTheStepsSay) {
    // A 3 × 2 ramp, x + 10·y:   0  1  2
    //                           10 11 12
    struct Case {
        const char* name;
        QVariantMap options;
        std::uint64_t width, height;
        std::vector<float> expected; // row by row
    };
    // For rotate 90 the second output texel (1, 0) has its centre at (1.5, 0.5). The map x = 3 −
    // y, y = x gives (2.5, 1.5), which is texel (2, 1) with the value 12. For resize 2, output
    // column 3 has its centre at 3.5, and 3.5 · 0.5 = 1.75 lies in source column 1.
    const Case cases[] = {
        {"mirror", {{"Mirror.enable", true}}, 3, 2, {2, 1, 0, 12, 11, 10}},
        {"flip", {{"Flip.enable", true}}, 3, 2, {10, 11, 12, 0, 1, 2}},
        {"mirror and flip", {{"Mirror.enable", true}, {"Flip.enable", true}}, 3, 2, {12, 11, 10, 2, 1, 0}},
        // The right column becomes the top row: a quarter turn against the clock as rows go down.
        {"rotate 90", {{"Rotate.enable", true}, {"Rotate.angle", 90}}, 2, 3, {2, 12, 1, 11, 0, 10}},
        {"rotate −90", {{"Rotate.enable", true}, {"Rotate.angle", -90}}, 2, 3, {10, 0, 11, 1, 12, 2}},
        {"rotate 180", {{"Rotate.enable", true}, {"Rotate.angle", 180}}, 3, 2, {12, 11, 10, 2, 1, 0}},
        // Bilinear quarter and half turns move whole samples too: no blend of a neighbour by a
        // rounding of the turn's sine or cosine (whole-number data stay whole numbers).
        {"rotate 90, bilinear",
         {{"Rotate.enable", true}, {"Rotate.angle", 90}, {"Rotate.interpolation", 1}},
         2,
         3,
         {2, 12, 1, 11, 0, 10}},
        {"rotate 270, bilinear",
         {{"Rotate.enable", true}, {"Rotate.angle", 270}, {"Rotate.interpolation", 1}},
         2,
         3,
         {10, 0, 11, 1, 12, 2}},
        {"rotate 180, bilinear",
         {{"Rotate.enable", true}, {"Rotate.angle", 180}, {"Rotate.interpolation", 1}},
         3,
         2,
         {12, 11, 10, 2, 1, 0}},
        {"pixel aspect ratio 2",
         {{"PixelAspectRatio.enable", true}, {"PixelAspectRatio.value", 2}},
         3,
         4,
         {0, 1, 2, 0, 1, 2, 10, 11, 12, 10, 11, 12}},
        {"resize 2 nearest", {{"Resize.enable", true}, {"Resize.value", 2}}, 6, 4, {0,  0,  1,  1,  2,  2,
                                                                                    0,  0,  1,  1,  2,  2,
                                                                                    10, 10, 11, 11, 12, 12,
                                                                                    10, 10, 11, 11, 12, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The canvas has the expected output size, so no border or cut of the canvas step mixes
        // with the samples.
        const auto result = run(ramp(3, 2), c.options, c.width, c.height);
        ASSERT_TRUE(result.provider) << result.error->localizedDescription().toStdString();
        const Pixels pixels = read(result.provider);
        ASSERT_EQ(pixels.width, c.width);
        ASSERT_EQ(pixels.height, c.height);
        // Exact equality is intended: a bilinear turn that blended in even a trace of a neighbour
        // would fail here.
        EXPECT_EQ(pixels.samples, c.expected);
    }
}

TEST_F(GeometricStepsTest, CropBinningAndResizeSampleTheRightBlocks) {
    // Crop keeps the centred frame, rounding the origin down.
    {
        // Both origins come from 1.5: (6 − 3) / 2 and (5 − 2) / 2, each rounded down to 1.
        // Rounding up would begin with 22.
        const auto result = run(ramp(6, 5), {{"Crop.enable", true}, {"Crop.size", "{3, 2}"}}, 6, 5);
        ASSERT_TRUE(result.provider);
        const Pixels pixels = read(result.provider);
        ASSERT_EQ(pixels.width, 3u);
        ASSERT_EQ(pixels.height, 2u);
        EXPECT_EQ(pixels.samples, (std::vector<float>{11, 12, 13, 21, 22, 23})); // origin (1, 1)
        EXPECT_EQ(result.outputOptions.value("Preprocessor.optimalWidth.").toInt(), 3);
    }
    // Binning averages each block; columns that do not fill a block are left out.
    {
        // The first block holds 0, 1, 10 and 11, with the mean 5.5. Of the five columns the last
        // one, x = 4, fills no block and must not affect any mean.
        const auto result =
            run(ramp(5, 4), {{"Binning.enable", true}, {"Binning.x", 2}, {"Binning.y", 2}}, 2, 2);
        ASSERT_TRUE(result.provider);
        const Pixels pixels = read(result.provider);
        ASSERT_EQ(pixels.width, 2u);
        ASSERT_EQ(pixels.height, 2u);
        EXPECT_EQ(pixels.samples, (std::vector<float>{5.5f, 7.5f, 25.5f, 27.5f}));
    }
    // A mosaic keeps its pattern: each colour is averaged with its own kind.
    {
        // Texels two apart share a colour, so the first output is the mean of 0, 2, 20 and 22,
        // which is 11. Plain binning would give 5.5 there and mix the colours.
        const auto result = run(
            ramp(4, 4),
            {{"Binning.enable", true}, {"Binning.x", 2}, {"Binning.y", 2}, {"Binning.isCFA", true}}, 2, 2);
        ASSERT_TRUE(result.provider);
        const Pixels pixels = read(result.provider);
        ASSERT_EQ(pixels.width, 2u);
        EXPECT_EQ(pixels.samples, (std::vector<float>{11, 12, 21, 22}));
    }
    // Halving with bilinear sampling takes the middle of each 2 × 2 block, lane by lane.
    {
        // Output centre 0.5 maps to 1.0, the corner shared by four source texels, so each weighs a
        // quarter. At (1, 1) in lane 2 that is (22 + 23 + 32 + 33) / 4 + 200 = 227.5.
        const auto result =
            run(ramp(4, 4, 4), {{"Resize.enable", true}, {"Resize.value", 0.5}, {"Resize.interpolation", 1}},
                2, 2);
        ASSERT_TRUE(result.provider);
        const Pixels pixels = read(result.provider);
        ASSERT_EQ(pixels.width, 2u);
        ASSERT_EQ(pixels.lanes, 4u);
        EXPECT_FLOAT_EQ(pixels.at(0, 0, 0), 5.5f);
        EXPECT_FLOAT_EQ(pixels.at(1, 0, 0), 7.5f);
        EXPECT_FLOAT_EQ(pixels.at(0, 1, 0), 25.5f);
        EXPECT_FLOAT_EQ(pixels.at(1, 1, 2), 227.5f);
    }
}

// The sizes make the order visible: cropping to 2 × 3 before binning by 2 × 2 would leave a single
// texel. A QVariantMap is sorted by key, so the order in which the options are written here
// carries no meaning.
TEST_F(GeometricStepsTest, StepsRunInChainOrder) {
    // Binning before crop before mirror before rotate: on a 8 × 6 ramp, 2 × 2 binning gives 4 × 3
    // of block means, the crop keeps its centred 2 × 3, the mirror swaps its columns, and the
    // quarter turn puts its right column on top.
    const QVariantMap options{{"Rotate.enable", true}, {"Rotate.angle", 90},    {"Mirror.enable", true},
                              {"Crop.enable", true},   {"Crop.size", "{2, 3}"}, {"Binning.enable", true},
                              {"Binning.x", 2},        {"Binning.y", 2}};
    const auto result = run(ramp(8, 6), options, 3, 2);
    ASSERT_TRUE(result.provider) << result.error->localizedDescription().toStdString();
    const Pixels pixels = read(result.provider);
    ASSERT_EQ(pixels.width, 3u);
    ASSERT_EQ(pixels.height, 2u);
    // Binned: 5.5 7.5 9.5 11.5 / 25.5 … / 45.5 …; cropped columns 1–2: 7.5 9.5 / 27.5 29.5 /
    // 47.5 49.5; mirrored: 9.5 7.5 / 29.5 27.5 / 49.5 47.5; turned: right column on top.
    EXPECT_EQ(pixels.samples, (std::vector<float>{7.5f, 27.5f, 47.5f, 9.5f, 29.5f, 49.5f}));
}

// Uses the registered geometric steps to check what the chain itself decides: dropping a step,
// checking formats, placing on the canvas and reporting a failure.
TEST_F(GeometricStepsTest, TheChainsRulesHoldWithTheRealSteps) {
    // A debayer without a pattern is dropped: the image stays gray, a colour step still runs and
    // a step that needs colour fails with its format message.
    for (const double pattern : {0.0, 5.0, -1.0}) {
        SCOPED_TRACE(pattern);
        const auto gray = run(ramp(4, 4), {{"Debayer.enable", true}, {"Debayer.pattern", pattern}}, 4, 4);
        ASSERT_TRUE(gray.provider);
        EXPECT_FALSE(gray.error);
        EXPECT_EQ(gray.provider->texture()->pixelFormat(), PixelFormat::R32Float);
        const auto colour =
            run(ramp(4, 4), {{"Debayer.enable", true}, {"Debayer.pattern", pattern}, {"Color.enable", true}},
                4, 4);
        ASSERT_TRUE(colour.provider);
        EXPECT_EQ(colour.provider->texture()->pixelFormat(), PixelFormat::RGBA32Float);
        // The dropped debayer must not count as having made the image colour, so the gray input
        // still reaches the format check of this step.
        const auto balance = run(
            ramp(4, 4),
            {{"Debayer.enable", true}, {"Debayer.pattern", pattern}, {"ColorBalance.enable", true}}, 4, 4);
        ASSERT_TRUE(balance.error);
        EXPECT_EQ(balance.error->localizedDescription(),
                  QStringLiteral("Color Balance failed because it is only applicable to color images."));
    }
    // With a pattern the mosaic becomes colour: an RGGB ramp's red texel keeps its own value.
    {
        // In this pattern red sits at even x and even y, blue at odd x and odd y, and green at the
        // rest. Each texel is read in the lane the mosaic measured there, so the value is the
        // ramp's own and needs no interpolation: 2 + 10 · 2 = 22 for red.
        const auto result = run(ramp(4, 4), {{"Debayer.enable", true}, {"Debayer.pattern", 1}}, 4, 4);
        ASSERT_TRUE(result.provider);
        const Pixels pixels = read(result.provider);
        ASSERT_EQ(pixels.lanes, 4u);
        EXPECT_EQ(pixels.at(2, 2, 0), 22.0f);
        EXPECT_EQ(pixels.at(1, 2, 1), 21.0f); // green
        EXPECT_EQ(pixels.at(1, 1, 2), 11.0f); // blue
        const auto onColour = run(ramp(4, 4, 4), {{"Debayer.enable", true}, {"Debayer.pattern", 1}}, 4, 4);
        ASSERT_TRUE(onColour.error);
        EXPECT_EQ(onColour.error->localizedDescription(),
                  QStringLiteral("Debayer failed because it is only applicable to grayscale images."));
    }
    // A size-changing step is placed on the canvas (centred, a smaller result bordered), except a
    // crop; the recorded size is the step's.
    {
        const auto turned = run(ramp(4, 3), {{"Rotate.enable", true}, {"Rotate.angle", 90}}, 4, 3);
        ASSERT_TRUE(turned.provider);
        // The trailing dot is part of the key. A missing key would read as 0 through toInt() and
        // fail the comparison.
        EXPECT_EQ(turned.outputOptions.value("Preprocessor.optimalWidth.").toInt(), 3);
        EXPECT_EQ(turned.outputOptions.value("Preprocessor.optimalHeight.").toInt(), 4);
        const auto* canvas = dynamic_cast<NLCCanvasTextureFilter*>(turned.provider.get());
        ASSERT_TRUE(canvas);
        // The frame is in the coordinates of the 3 × 4 turned image. Its origin is (3 − 4) / 2 =
        // −0.5 and (4 − 3) / 2 = 0.5, both rounded down, to −1 and 0. So one border column lies on
        // the left, and the last of the four rows is cut off.
        EXPECT_EQ(canvas->frame(), Rect::make(-1, 0, 4, 3));

        const auto cropped = run(ramp(8, 6), {{"Crop.enable", true}, {"Crop.size", "{4, 4}"}}, 8, 6);
        ASSERT_TRUE(cropped.provider);
        EXPECT_TRUE(dynamic_cast<NLCCanvasTextureFilter*>(cropped.provider.get()));
        // A crop and a canvas placement are the same filter type, so the cast above can't tell
        // them apart; the width of 4 instead of 8 does.
        EXPECT_EQ(cropped.provider->texture()->width(), 4u); // the crop itself, not a canvas of 8 × 6
    }
    // A refused step ends the chain with its own error; what earlier steps did is dropped.
    {
        // Mirror runs before Rotate, so an accepted step precedes the refused one. Neither its
        // provider nor any option it recorded may show in the result.
        const QVariantMap options{{"Mirror.enable", true}, {"Rotate.enable", true}, {"Rotate.angle", kNaN}};
        const auto result = run(ramp(4, 3), options, 4, 3);
        EXPECT_FALSE(result.provider);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->localizedDescription(), invalid("Rotate"));
        EXPECT_EQ(result.outputOptions, options);
    }
}

// Checks only that the steps are registered in the standard chain; their behaviour is tested on
// the fixture's chain. The expectation is not fatal, so one run names every absent step by its
// title.
TEST_F(GeometricStepsTest, TheStandardChainHasTheGeometricSteps) {
    const auto standard = AdjustmentChain::standard();
    for (const ChainStep step :
         {ChainStep::Binning, ChainStep::Debayer, ChainStep::Crop, ChainStep::PixelAspectRatio,
          ChainStep::Resize, ChainStep::Mirror, ChainStep::Flip, ChainStep::Rotate})
        EXPECT_TRUE(standard->hasStep(step)) << render::chainStepInfo(step).title;
}

} // namespace
} // namespace nl::test
