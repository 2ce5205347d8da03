/*
 * Drives the filters that transform, crop, bin, debayer and convert textures with small synthetic
 * inputs, and compares the output texels with values worked out by formula or by hand. A typical
 * test builds its input with the fixture's provider or gray, hands it to a filter through
 * setProvider, pulls texture() and reads the result back with texels, which turns every format
 * into float4. Settings changed between two pulls are expected in the second, and error() is
 * looked at after the pull it belongs to. Many inputs encode column and row in the sample itself,
 * so a wrong offset, axis or rounding shows as a wrong number. Invalid output is recognised by the
 * exact bits of the no-data pattern.
 */
#include "ComputeTestSupport.h"
#include "compute/NLCDataTextureProvider.h"
#include "compute/NLCGeometryFilters.h"
#include "compute/NLCPixelBufferTextureProvider.h"
#include "compute/TextureTransfer.h"
#include "image/SampleValues.h"
#include "platform/DeveloperLog.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

namespace nl {
namespace {

using device::float4;
using device::PixelFormat;

// Compares bits, not values, so a NaN or a huge number with other bits does not pass for the
// pattern.
bool isNoData(float v) {
    return std::bit_cast<std::uint32_t>(v) == kNoDataPattern;
}

// A texture's texels as float4 (one-lane textures give (r, 0, 0, 1)), rows packed.
struct Texels {
    // Sizes are in texels. Both stay 0 and values stays empty when there was no texture to read.
    std::uint64_t width = 0, height = 0;
    std::vector<float4> values;
    // Row-major and unchecked: x must be below width and y below height, or the read leaves the
    // vector or lands in another row.
    float4 at(std::uint64_t x, std::uint64_t y) const { return values[y * width + x]; }
};

// Copies the raw bytes out of the texture and then converts them row by row with loadRow, so tests
// can compare formats without knowing their layouts. A null texture gives an empty Texels, on
// which at() must not be called.
Texels texels(const device::TexturePtr& texture) {
    Texels t;
    if (!texture)
        return t;
    t.width = texture->width();
    t.height = texture->height();
    const std::uint64_t bpp = device::bytesPerPixel(texture->pixelFormat());
    std::vector<std::byte> bytes(t.width * t.height * bpp);
    EXPECT_TRUE(texture->getBytes(bytes.data(), t.width * bpp, {0, 0, t.width, t.height}));
    // A view over bytes, not a copy: bytes has to stay alive and keep its size until the last
    // loadRow.
    device::TextureRows rows{bytes.data(), t.width * bpp, t.width, t.height, texture->pixelFormat()};
    t.values.resize(t.width * t.height);
    for (std::uint64_t y = 0; y < t.height; ++y)
        device::loadRow(rows, y, 0, t.width, t.values.data() + y * t.width);
    return t;
}

// Fixture for the filter tests: holds the shared context and makes inputs in which each texel is
// computed from its coordinates.
class GeometryFilterTest : public ::testing::Test {
protected:
    // Injected failures are static state of CommandBuffer, so they are cleared after each test to
    // keep one test's failures out of the next.
    void TearDown() override { device::CommandBuffer::clearInjectedFailures(); }

    std::shared_ptr<NLCContext> context = NLCContext::sharedContext();

    // A texture of the format whose texel (x, y) is value(x, y) (one-lane formats take lane 0).
    NLCTextureProviderPtr provider(PixelFormat format, std::uint64_t w, std::uint64_t h,
                                   const std::function<float4(std::uint64_t, std::uint64_t)>& value,
                                   const std::shared_ptr<NLCContext>& on = nullptr) {
        // Textures are made on the device of this context. The test that compares devices passes
        // its own context, the others take the shared one.
        const auto& c = on ? on : context;
        const std::uint64_t bpp = device::bytesPerPixel(format);
        std::vector<std::byte> bytes(w * h * bpp);
        const device::TextureRows rows{bytes.data(), w * bpp, w, h, format};
        std::vector<float4> row(w);
        for (std::uint64_t y = 0; y < h; ++y) {
            for (std::uint64_t x = 0; x < w; ++x)
                row[x] = value(x, y);
            // storeRow converts the float4 row to the format's own layout, so one lambda can serve
            // float, half and byte textures.
            device::storeRow(rows, y, 0, w, row.data());
        }
        // The upload can fail. The test is then marked as failed, but a provider holding a null
        // texture is still returned instead of dereferencing an empty result.
        auto texture = texturetransfer::newTexture(*c->device(), format, bytes.data(), w, h, w * bpp, {});
        EXPECT_TRUE(texture);
        return std::make_shared<NLCSimpleTextureProvider>(texture ? *texture : nullptr);
    }

    // One-lane input from a scalar function. The lambda holds value by reference, which is enough
    // because provider calls it for every texel before it returns.
    NLCTextureProviderPtr gray(std::uint64_t w, std::uint64_t h,
                               const std::function<float(std::uint64_t, std::uint64_t)>& value,
                               const std::shared_ptr<NLCContext>& on = nullptr) {
        return provider(
            PixelFormat::R32Float, w, h,
            [&](std::uint64_t x, std::uint64_t y) {
                return float4{value(x, y), 0, 0, 1};
            },
            on);
    }
};

// Samples that tell their place: x + 1000·y.
float place(std::uint64_t x, std::uint64_t y) {
    // Whole numbers of this size are exact in a float, so moved samples can be compared with
    // EXPECT_EQ. The code is unique while x stays below 1000: (5, 7) gives 7005.
    return float(x) + 1000.0f * float(y);
}

// Ties three tables together: the number of coefficients per model, the kernel name built from
// model, interpolation and lane count, and whether a filter can be created from them.
TEST_F(GeometryFilterTest, ModelsNameTheirKernelsAndCountTheirCoefficients) {
    // Indexed by model type. Type 4 is one past the last model and must give 0 instead of reading
    // beyond the table.
    const std::uint64_t counts[] = {1, 3, 6, 10, 0};
    for (std::int64_t type = 0; type < 5; ++type)
        EXPECT_EQ(NLCTransformTextureFilter::count(type), counts[type]) << type;
    // The name is made of the prefix, the model and the interpolation. The last argument selects
    // transform4, the variant with separate coefficients per lane.
    EXPECT_EQ(NLCTransformTextureFilter::kernelName(1, 1, false), "transform_linear_bilinear");
    EXPECT_EQ(NLCTransformTextureFilter::kernelName(3, 0, true), "transform4_cubic_nearest");
    for (std::int64_t type = 0; type < 4; ++type)
        for (std::int64_t interpolation = 0; interpolation < 2; ++interpolation) {
            // Ten coefficients are enough for the largest model. The smaller ones get more than
            // they need, which must not keep the filter from being created.
            const std::vector<float> c(10, 0.0f);
            const std::vector<float4> c4(10, float4{});
            EXPECT_TRUE(NLCTransformTextureFilter::initWithContext(context, type, interpolation, 4, 4, c, c));
            EXPECT_TRUE(
                NLCTransformTextureFilter::initWithContext(context, type, interpolation, 4, 4, c4, c4));
        }

    // Outside the tables: no filter, and the filter base's log line.
    devlog::ScopedCapture capture;
    // Long enough for any model, so the first two refusals below come from the type or
    // interpolation index and not from missing coefficients. In the logged name the unknown index
    // stands as a plain number.
    const std::vector<float> c(10, 0.0f);
    EXPECT_FALSE(NLCTransformTextureFilter::initWithContext(context, 4, 0, 4, 4, c, c));
    EXPECT_TRUE(
        capture.contains("Error occurred when building compute pipeline for function transform_4_nearest"));
    EXPECT_FALSE(NLCTransformTextureFilter::initWithContext(context, 1, 2, 4, 4, c, c));
    EXPECT_TRUE(
        capture.contains("Error occurred when building compute pipeline for function transform_linear_2"));
    // Fewer coefficients than the model has.
    EXPECT_FALSE(NLCTransformTextureFilter::initWithContext(context, 2, 0, 4, 4, std::span(c).first(3), c));
}

// Runs mappings whose result is known for every texel, in nearest and bilinear sampling. A mapping
// goes from output to input: X = ax[0] + ax[1]·x + ax[2]·y, taken at the texel's centre, and Y
// likewise from ay.
TEST_F(GeometryFilterTest, LinearAndTranslationMappingsShiftAndMirror) {
    const std::uint64_t w = 40, h = 30;
    struct Case {
        const char* what;
        // Type 0 is the translation and 1 the linear model; interpolation 0 is nearest and 1 is
        // bilinear.
        std::int64_t type, interpolation;
        // Constant term first, then the factors of x and y. A translation has the constant alone,
        // and its scale of 1 is implied.
        std::vector<float> ax, ay;
        std::function<float(std::uint64_t, std::uint64_t)> expected; // NaN: outside
    };
    const float outside = std::nanf("");
    // The coordinates are unsigned, so the comparison has to come before the subtraction: at x =
    // 2, x - 5 would wrap to a huge number.
    const auto shifted = [=](std::uint64_t x, std::uint64_t y) {
        return x >= 5 && y >= 3 ? place(x - 5, y - 3) : outside;
    };
    // In the mirror, output column 0 has its centre at 0.5 and samples 40 - 0.5 = 39.5, the centre
    // of column 39. A constant of w - 1 would sample 38.5 instead and lose a column. Since these
    // samples fall on texel centres, bilinear must give the same exact values as nearest.
    const Case cases[] = {
        // The output texel centred at (10.5, 10.5) samples the input at (5.5, 7.5).
        {"linear shift by (5, 3)", 1, 0, {-5, 1, 0}, {-3, 0, 1}, shifted},
        {"linear shift by (5, 3), bilinear", 1, 1, {-5, 1, 0}, {-3, 0, 1}, shifted},
        {"translation by (5, 3)", 0, 0, {-5}, {-3}, shifted},
        {"translation by (5, 3), bilinear", 0, 1, {-5}, {-3}, shifted},
        // Every row reversed exactly, without losing a column.
        {"mirror",
         1,
         0,
         {float(w), -1, 0},
         {0, 0, 1},
         [=](std::uint64_t x, std::uint64_t y) { return place(w - 1 - x, y); }},
        {"mirror, bilinear",
         1,
         1,
         {float(w), -1, 0},
         {0, 0, 1},
         [=](std::uint64_t x, std::uint64_t y) { return place(w - 1 - x, y); }},
        {"flip",
         1,
         1,
         {0, 1, 0},
         {float(h), 0, -1},
         [=](std::uint64_t x, std::uint64_t y) { return place(x, h - 1 - y); }},
    };
    auto input = gray(w, h, place);
    for (const Case& c : cases) {
        auto filter =
            NLCTransformTextureFilter::initWithContext(context, c.type, c.interpolation, w, h, c.ax, c.ay);
        ASSERT_TRUE(filter) << c.what;
        filter->setProvider(input);
        const Texels out = texels(filter->texture());
        ASSERT_FALSE(filter->error()) << c.what;
        ASSERT_EQ(out.width, w);
        for (std::uint64_t y = 0; y < h; ++y)
            for (std::uint64_t x = 0; x < w; ++x) {
                // NaN is a marker for outside and equals nothing, itself included, so it is tested
                // with isnan and never compared.
                const float expected = c.expected(x, y);
                if (std::isnan(expected))
                    ASSERT_TRUE(isNoData(out.at(x, y)[0])) << c.what << " at " << x << ", " << y;
                else
                    ASSERT_EQ(out.at(x, y)[0], expected) << c.what << " at " << x << ", " << y;
            }
    }
}

// Checks which coefficient belongs to which power of x and y in the models of 6 and 10 terms. A
// swapped pair of terms would move the sample at the probe to another texel.
TEST_F(GeometryFilterTest, PolynomialTermsFollowTheSurfaceFitOrder) {
    // One term at a time, each with a coefficient that moves the sample by a few pixels at the
    // probe: the nearest sample found must be the one the term order predicts.
    const std::uint64_t w = 64, h = 64;
    auto input = gray(w, h, place);
    const float px = 20.5f, py = 30.5f; // the centre of output texel (20, 30)
    // The order under test: 1, x, y, x², xy, y², x³, x²y, xy², y³. The quadratic model uses the
    // first six.
    const float terms[10] = {1,       px,           py,           px * px,      px * py,
                             py * py, px * px * px, px * px * py, px * py * py, py * py * py};
    for (std::int64_t type : {2, 3}) {
        const std::size_t n = NLCTransformTextureFilter::count(type);
        // Starts at 1, since dividing by the term's value at the probe needs a term that depends
        // on position to tell anything about order.
        for (std::size_t t = 1; t < n; ++t) {
            std::vector<float> ax(n, 0.0f), ay(n, 0.0f);
            // Begins from the identity mapping, X = x and Y = y, so any shift at the probe comes
            // from the one term added below.
            ax[0] = 0.0f;
            ax[1] = 1.0f;
            ay[2] = 1.0f;
            // Adds 4.2 to X and 7.2 to Y at the probe through term t alone.
            ax[t] += 4.2f / terms[t];
            // Dividing by the term's value at the probe makes the shift the same for every term.
            // For t = 3, x² is 420.25 and the coefficient about 0.01, which again adds 4.2: X =
            // 20.5 + 4.2 = 24.7 and Y = 30.5 + 7.2 = 37.7.
            ay[t] += 7.2f / terms[t];
            auto filter = NLCTransformTextureFilter::initWithContext(context, type, 0, w, h, ax, ay);
            ASSERT_TRUE(filter);
            filter->setProvider(input);
            const Texels out = texels(filter->texture());
            // Terms 1 and 2 are already in the linear part, so the extra product is added for t >
            // 2 alone; otherwise they would be counted twice.
            const float X = ax[0] + ax[1] * px + ax[2] * py + (t > 2 ? ax[t] * terms[t] : 0.0f);
            const float Y = ay[0] + ay[1] * px + ay[2] * py + (t > 2 ? ay[t] * terms[t] : 0.0f);
            // Texel n covers n up to n + 1, so cutting off the fraction gives the nearest sample:
            // 24.7 becomes 24 and 37.7 becomes 37.
            EXPECT_EQ(out.at(20, 30)[0], place(std::uint64_t(X), std::uint64_t(Y)))
                << "type " << type << ", term " << t;
            // The same expectation as fixed numbers, so a mistake in the formula above cannot hide
            // a mistake in the filter.
            EXPECT_EQ(out.at(20, 30)[0], place(24, 37)) << "type " << type << ", term " << t;
        }
    }
}

// First gives each lane its own mapping, then runs one shared mapping on four pixel formats and
// checks what lies outside in each.
TEST_F(GeometryFilterTest, FourLaneTransformsMoveEachColourOnItsOwn) {
    const std::uint64_t w = 24, h = 20;
    auto input = provider(PixelFormat::RGBA32Float, w, h, [](std::uint64_t x, std::uint64_t y) {
        // The lanes differ by quarters, which are exact in a float here, so a sample taken from
        // the wrong lane is told apart from one taken from the wrong place.
        const float p = place(x, y);
        return float4{p, p + 0.25f, p + 0.5f, 1};
    });
    // Red shifted by (2, 1), green in place, blue by (−3, 0), alpha in place.
    const std::vector<float4> ax{float4{-2, 0, 3, 0}, float4{1, 1, 1, 1}, float4{0, 0, 0, 0}};
    // Each vector element is one coefficient and its four lanes are the colours: ay[0] = (-1, 0,
    // 0, 0) moves red alone by one row.
    const std::vector<float4> ay{float4{-1, 0, 0, 0}, float4{0, 0, 0, 0}, float4{1, 1, 1, 1}};
    auto filter = NLCTransformTextureFilter::initWithContext(context, 1, 0, w, h, ax, ay);
    ASSERT_TRUE(filter);
    filter->setProvider(input);
    const Texels out = texels(filter->texture());
    // Red samples (10.5 - 2, 5.5 - 1) = (8.5, 4.5), which is texel (8, 4). Blue samples x = 10.5 +
    // 3 = 13.5, which is column 13.
    EXPECT_EQ(out.at(10, 5)[0], place(8, 4));
    EXPECT_EQ(out.at(10, 5)[1], place(10, 5) + 0.25f);
    EXPECT_EQ(out.at(10, 5)[2], place(13, 5) + 0.5f);
    EXPECT_EQ(out.at(10, 5)[3], 1.0f);
    // Red left of the input: the outside value, which is 0 in alpha.
    EXPECT_TRUE(isNoData(out.at(0, 5)[0]));
    // Green of the same texel is still valid: one lane falling outside must not spoil its
    // neighbours.
    EXPECT_EQ(out.at(0, 5)[1], place(0, 5) + 0.25f);
    // Blue samples x = 23.5 + 3 = 26.5, beyond the width of 24.
    EXPECT_TRUE(isNoData(out.at(w - 1, 5)[2]));

    // One mapping for the whole texel on every format the device has.
    for (const PixelFormat format : {PixelFormat::RGBA32Float, PixelFormat::RGBA16Float,
                                     PixelFormat::BGRA8Unorm, PixelFormat::R32Float}) {
        auto source = provider(format, w, h, [](std::uint64_t x, std::uint64_t y) {
            return float4{float(x) / 32, float(y) / 32, 0.5f, 1};
        });
        const std::vector<float> cx{-5, 1, 0}, cy{-3, 0, 1};
        auto shift = NLCTransformTextureFilter::initWithContext(context, 1, 1, w, h, cx, cy);
        shift->setProvider(source);
        const auto texture = shift->texture();
        ASSERT_TRUE(texture);
        EXPECT_EQ(texture->pixelFormat(), format);
        // The input is read back as well, so both sides went through the same rounding of the
        // format and can be compared exactly, even in bytes.
        const Texels in = texels(source->texture()), moved = texels(texture);
        for (int lane = 0; lane < (format == PixelFormat::R32Float ? 1 : 4); ++lane)
            EXPECT_EQ(moved.at(10, 10)[lane], in.at(5, 7)[lane])
                << device::pixelFormatName(format).toStdString();
        // The pattern is 32 bits wide and compared bit for bit, so it is looked for just in the
        // formats with 32-bit lanes.
        if (format == PixelFormat::R32Float || format == PixelFormat::RGBA32Float) {
            EXPECT_TRUE(isNoData(moved.at(2, 10)[0]));
        }
        // Column 2 samples x = 2.5 - 5 = -2.5, outside. Four-lane formats store alpha 0 there,
        // while a one-lane texture has no alpha and reads back as 1.
        EXPECT_EQ(moved.at(2, 10)[3], format == PixelFormat::R32Float ? 1.0f : 0.0f) << "alpha outside";
    }
}

TEST_F(GeometryFilterTest, SettersTakeEffectOnTheNextPull) {
    auto input = gray(16, 16, place);
    const std::vector<float> ax{0, 1, 0}, ay{0, 0, 1};
    auto filter = NLCTransformTextureFilter::initWithContext(context, 1, 0, 16, 16, ax, ay);
    filter->setProvider(input);
    EXPECT_EQ(texels(filter->texture()).at(5, 5)[0], place(5, 5));
    // Replaces the coefficients after a first pull. The filter was built from plain floats, yet
    // the setter takes float4, here with equal lanes. Output (5, 5) now samples x = 5.5 - 2 = 3.5,
    // column 3.
    filter->setAx(std::vector<float4>{float4{-2, -2, -2, -2}, float4{1, 1, 1, 1}, float4{0, 0, 0, 0}});
    EXPECT_TRUE(filter->dirty());
    EXPECT_EQ(texels(filter->texture()).at(5, 5)[0], place(3, 5));
    // The size of the output is a setting too, so the next pull has to give a texture of the new
    // width and not the one made before.
    filter->setWidth(8);
    EXPECT_EQ(filter->texture()->width(), 8u);
}

// A picture with a no-data rim (placed on a larger canvas, or aligned once already) resampled
// again by a fraction of a pixel: a bilinear sample that touches the rim is no data, never a
// weighed share of the no-data value that would pass for a huge valid sample. Lane by lane in
// colour.
TEST_F(GeometryFilterTest, BilinearSamplesTouchingNoDataAreNoData) {
    const std::uint64_t w = 24, h = 16;
    // The no-data border: the four left columns and the three top rows.
    const auto rim = [](std::uint64_t x, std::uint64_t y) { return x < 4 || y < 3; };
    // Both models describe the same shift by 0.9. An output centre x + 0.5 samples x + 1.4,
    // between the centres of columns x and x + 1, with weights 0.1 and 0.9.
    for (const std::int64_t type : {0, 1}) {
        SCOPED_TRACE(type);
        const std::vector<float> ax = type == 0 ? std::vector<float>{0.9f} : std::vector<float>{0.9f, 1, 0};
        const std::vector<float> ay = type == 0 ? std::vector<float>{0.9f} : std::vector<float>{0.9f, 0, 1};
        auto filter = NLCTransformTextureFilter::initWithContext(context, type, 1, w, h, ax, ay);
        ASSERT_TRUE(filter);
        filter->setProvider(gray(w, h, [&](std::uint64_t x, std::uint64_t y) {
            return rim(x, y) ? noDataSample() : 100.0f + float(x);
        }));
        const Texels out = texels(filter->texture());
        ASSERT_FALSE(filter->error());
        // The last row and column are left out because their second neighbour lies outside the
        // input. At x = 3 column 3 has a weight of just 0.1, yet the result must be no data. At x
        // = 4 and y = 3 or more the four inputs are valid and the mean is near 104.9, so the range
        // check would catch any share of the no-data value.
        for (std::uint64_t y = 0; y + 1 < h; ++y)
            for (std::uint64_t x = 0; x + 1 < w; ++x) {
                const float v = out.at(x, y)[0];
                // Output (x, y) weighs inputs x, x + 1 and y, y + 1.
                if (rim(x, y))
                    ASSERT_TRUE(isNoData(v)) << x << ", " << y << ": " << v;
                else
                    ASSERT_TRUE(v >= 100.0f && v <= 100.0f + float(w)) << x << ", " << y << ": " << v;
            }
    }
    // Colour: only the lane with no data is no data.
    auto filter = NLCTransformTextureFilter::initWithContext(context, 1, 1, w, h, std::vector<float>{0.9f, 1, 0},
                                                             std::vector<float>{0.9f, 0, 1});
    ASSERT_TRUE(filter);
    // No data sits in red alone; green, blue and alpha are constant and valid everywhere.
    filter->setProvider(provider(PixelFormat::RGBA32Float, w, h, [&](std::uint64_t x, std::uint64_t y) {
        return float4{rim(x, y) ? noDataSample() : 10.0f, 20.0f, 30.0f, 1.0f};
    }));
    const Texels out = texels(filter->texture());
    // Column 3 is in the rim and column 4 is not: red becomes no data, while green of the same
    // texel keeps its 20.
    EXPECT_TRUE(isNoData(out.at(3, 8)[0]));
    EXPECT_FLOAT_EQ(out.at(3, 8)[1], 20.0f);
    EXPECT_FLOAT_EQ(out.at(8, 8)[0], 10.0f);
}

// The frame is given in input coordinates, so output (x, y) shows input (x + frame x, y + frame
// y). What the input does not cover becomes no data.
TEST_F(GeometryFilterTest, CanvasGrowsWithABorderAndCrops) {
    const std::uint64_t w = 50, h = 40;
    for (const PixelFormat format : {PixelFormat::R32Float, PixelFormat::RGBA32Float}) {
        auto input = provider(format, w, h, [](std::uint64_t x, std::uint64_t y) {
            return float4{place(x, y), 1, 2, 3};
        });
        // Ten texels more on each side: the output is 70 × 60 and input (0, 0) lands at output
        // (10, 10).
        auto border = NLCCanvasTextureFilter::initWithContext(
            context, Rect::make(-10, -10, double(w) + 20, double(h) + 20));
        ASSERT_TRUE(border);
        border->setProvider(input);
        const Texels grown = texels(border->texture());
        ASSERT_EQ(grown.width, w + 20);
        ASSERT_EQ(grown.height, h + 20);
        for (std::uint64_t y = 0; y < grown.height; ++y)
            for (std::uint64_t x = 0; x < grown.width; ++x) {
                const bool inside = x >= 10 && x < w + 10 && y >= 10 && y < h + 10;
                if (inside)
                    ASSERT_EQ(grown.at(x, y)[0], place(x - 10, y - 10)) << x << ", " << y;
                else
                    ASSERT_TRUE(isNoData(grown.at(x, y)[0])) << x << ", " << y;
            }

        // The opposite case: the frame lies wholly inside the input, so the 30 × 20 output starts
        // at input (10, 10) and has no border.
        auto crop = NLCCanvasTextureFilter::initWithContext(
            context, Rect::make(10, 10, double(w) - 20, double(h) - 20));
        crop->setProvider(input);
        const Texels cropped = texels(crop->texture());
        ASSERT_EQ(cropped.width, w - 20);
        ASSERT_EQ(cropped.height, h - 20);
        for (std::uint64_t y = 0; y < cropped.height; ++y)
            for (std::uint64_t x = 0; x < cropped.width; ++x)
                ASSERT_EQ(cropped.at(x, y)[0], place(x + 10, y + 10));

        // A frame that overlaps one corner only.
        crop->setFrame(Rect::make(45, -5, 10, 10));
        // The frame starts at (45, -5), so output (0, 5) is input (45, 0) and (4, 9) is (49, 4).
        // One step further, (5, 5) would be column 50 and (0, 4) row -1, both outside.
        const Texels corner = texels(crop->texture());
        EXPECT_EQ(corner.at(0, 5)[0], place(45, 0));
        EXPECT_EQ(corner.at(4, 9)[0], place(49, 4));
        EXPECT_TRUE(isNoData(corner.at(5, 5)[0]));
        EXPECT_TRUE(isNoData(corner.at(0, 4)[0]));
    }
}

// A block's mean is taken over its valid samples and divided by their number. Blocks with no valid
// sample give no data, and an incomplete block at the edge gives no output.
TEST_F(GeometryFilterTest, BinningAveragesTheValidSamplesOfEachBlock) {
    // 100 × 100 by 3 × 3 gives 33 × 33; the last row and column of the input are left out.
    auto input = gray(100, 100, [](std::uint64_t x, std::uint64_t y) {
        if (x < 3 && y < 3) // the first block: one valid sample
            return x == 1 && y == 2 ? 7.0f : noDataSample();
        if (x >= 3 && x < 6 && y < 3) // the second: nothing valid
            return x == 4 ? std::numeric_limits<float>::infinity() : std::nanf("");
        // A finite number can be invalid as well: this one is so large that it must be left out of
        // the mean.
        if (x == 7 && y == 1) // the third: one invalid sample among nine
            return 0x1p98f;
        return place(x, y);
    });
    auto filter = NLCBinningTextureFilter::initWithContext(context, Size{3, 3}, false);
    ASSERT_TRUE(filter);
    filter->setProvider(input);
    const Texels out = texels(filter->texture());
    ASSERT_EQ(out.width, 33u);
    ASSERT_EQ(out.height, 33u);
    EXPECT_EQ(out.at(0, 0)[0], 7.0f);
    EXPECT_TRUE(isNoData(out.at(1, 0)[0]));
    // Adds up the eight valid samples of columns 6 to 8 and rows 0 to 2, which is 8056. Divided by
    // 8 that is 1007; dividing by the full nine would give about 895.
    float third = 0;
    for (std::uint64_t y = 0; y < 3; ++y)
        for (std::uint64_t x = 6; x < 9; ++x)
            third += x == 7 && y == 1 ? 0.0f : place(x, y);
    EXPECT_FLOAT_EQ(out.at(2, 0)[0], third / 8);
    // Block 32 covers 96 to 98 on both axes, centre 97. Column 99 belongs to no whole block.
    EXPECT_FLOAT_EQ(out.at(32, 32)[0], place(97, 97)); // the mean of a block of a plane is its centre
    EXPECT_FLOAT_EQ(out.at(10, 20)[0], place(31, 61));

    // 2 × 2 and uneven factors; four-lane textures bin lane by lane.
    filter->setBinning(Size{2, 2});
    // Output (20, 30) averages columns 40 and 41 and rows 60 and 61, half a step past (40, 60) on
    // both axes: 0.5 + 500 more.
    const Texels halved = texels(filter->texture());
    EXPECT_EQ(halved.width, 50u);
    EXPECT_FLOAT_EQ(halved.at(20, 30)[0], place(40, 60) + 500.5f);
    // Width and height have separate factors. Output column 5 averages columns 20 to 23, which is
    // 21.5, and rows stay as they are.
    filter->setBinning(Size{4, 1});
    const Texels wide = texels(filter->texture());
    EXPECT_EQ(wide.width, 25u);
    EXPECT_EQ(wide.height, 100u);
    EXPECT_FLOAT_EQ(wide.at(5, 50)[0], place(21, 50) + 0.5f);

    auto colour = provider(PixelFormat::RGBA32Float, 9, 6, [](std::uint64_t x, std::uint64_t y) {
        return float4{place(x, y), x == 0 && y == 0 ? noDataSample() : 1.0f, 2, 1};
    });
    // Output (1, 1) covers columns 3 to 5 and rows 2 and 3: mean column 4, mean row 2.5. In block
    // (0, 0) the green lane has five valid samples of six and must still average to 1, so each
    // lane keeps its own count.
    auto rgba = NLCBinningTextureFilter::initWithContext(context, Size{3, 2}, false);
    rgba->setProvider(colour);
    const Texels c = texels(rgba->texture());
    ASSERT_EQ(c.width, 3u);
    ASSERT_EQ(c.height, 3u);
    EXPECT_FLOAT_EQ(c.at(1, 1)[0], place(4, 2) + 500.0f);
    EXPECT_EQ(c.at(0, 0)[1], 1.0f);
    EXPECT_EQ(c.at(0, 0)[2], 2.0f);

    // Factors below 1 fail the pass.
    filter->setBinning(Size{0, 2});
    // The pull still returns a texture after the error, and its texels hold the no-data pattern
    // instead of the previous means.
    const Texels failed = texels(filter->texture());
    EXPECT_TRUE(filter->error());
    EXPECT_TRUE(isNoData(failed.at(0, 0)[0])) << "the earlier output is not left looking valid";
}

// With the last argument true, a block gathers samples of one colour alone, so the output is again
// a mosaic of the same pattern.
TEST_F(GeometryFilterTest, ColourFilterArrayBinningKeepsThePattern) {
    // An RGGB mosaic whose red, green and blue samples count up separately.
    const std::uint64_t w = 12, h = 8;
    auto input = gray(w, h, [](std::uint64_t x, std::uint64_t y) {
        // The bases lie 1000 apart while the position adds at most 5 + 30, so a mean that mixes
        // two colours would be far from any expected value.
        const float base = (x % 2 == 0 && y % 2 == 0)   ? 1000.0f
                           : (x % 2 == 1 && y % 2 == 1) ? 3000.0f
                                                        : 2000.0f;
        return base + float(x / 2) + 10.0f * float(y / 2);
    });
    auto filter = NLCBinningTextureFilter::initWithContext(context, Size{2, 2}, true);
    ASSERT_TRUE(filter);
    filter->setProvider(input);
    const Texels out = texels(filter->texture());
    ASSERT_EQ(out.width, 6u);
    ASSERT_EQ(out.height, 4u);
    for (std::uint64_t y = 0; y < out.height; ++y)
        for (std::uint64_t x = 0; x < out.width; ++x) {
            const float base = (x % 2 == 0 && y % 2 == 0)   ? 1000.0f
                               : (x % 2 == 1 && y % 2 == 1) ? 3000.0f
                                                            : 2000.0f;
            // Block (I, J) holds the samples of cells 2I, 2I + 1 and rows 2J, 2J + 1 of each colour.
            const float expected = base + float(2 * (x / 2)) + 0.5f + 10.0f * (float(2 * (y / 2)) + 0.5f);
            // For output (2, 0): base 1000, column cells 2 and 3 with mean 2.5, row cells 0 and 1
            // with mean 0.5, which gives 1000 + 2.5 + 5 = 1007.5.
            EXPECT_FLOAT_EQ(out.at(x, y)[0], expected) << x << ", " << y;
        }

    // 3 × 3 on 10 columns: the last output column's samples past the edge are left out.
    filter->setBinning(Size{3, 3});
    filter->setProvider(
        gray(10, 6, [](std::uint64_t x, std::uint64_t y) { return float(x) + 100.0f * float(y); }));
    // The samples of output column x start at 6·(x / 2) + x % 2 and go on in steps of 2. Column 2
    // therefore starts at 6 and would take 6, 8 and 10, the last past the edge.
    const Texels uneven = texels(filter->texture());
    ASSERT_EQ(uneven.width, 3u);
    ASSERT_EQ(uneven.height, 2u);
    EXPECT_FLOAT_EQ(uneven.at(0, 0)[0], 2.0f + 200.0f); // columns 0, 2, 4; rows 0, 2, 4
    EXPECT_FLOAT_EQ(uneven.at(1, 1)[0], 3.0f + 300.0f); // columns 1, 3, 5; rows 1, 3, 5
    EXPECT_FLOAT_EQ(uneven.at(2, 0)[0], 7.0f + 200.0f); // columns 6, 8 (10 is outside)
}

TEST_F(GeometryFilterTest, BinnedPixelBuffersAreTwoByTwoMeans) {
    // The fifth column holds 99 and belongs to no whole 2 × 2 block: if it leaked into a mean, the
    // results below would be far off. The first mean is (1 + 2 + 5 + 6) / 4 = 3.5.
    auto buffer =
        test::bufferWith(5, 4, {1, 2, 3, 4, 99, 5, 6, 7, 8, 99, 10, 20, 30, 40, 99, 50, 60, 70, 80, 99});
    const auto binned = NLCBinningTextureFilter::binnedPixelBuffer(*buffer);
    ASSERT_TRUE(binned);
    ASSERT_EQ((*binned)->width(), 2u);
    ASSERT_EQ((*binned)->height(), 2u);
    // Held for as long as the samples are read through the raw pointer.
    PixelBuffer::ReadLock lock(**binned);
    const float* s = (*binned)->data();
    // The second row is reached through the stride, counted in floats, because rows may be wider
    // in memory than the image.
    const std::uint64_t stride = (*binned)->rowStride();
    EXPECT_FLOAT_EQ(s[0], 3.5f);
    EXPECT_FLOAT_EQ(s[1], 5.5f);
    EXPECT_FLOAT_EQ(s[stride], 35.0f);
    EXPECT_FLOAT_EQ(s[stride + 1], 55.0f);

    devlog::ScopedCapture capture;
    // A 1 × 1 buffer has no whole block, so the result is empty instead of a buffer of size zero.
    EXPECT_FALSE(NLCBinningTextureFilter::binnedPixelBuffer(PixelBuffer(1, 1))) << "nothing to bin";
}

TEST_F(GeometryFilterTest, PatternNamesGiveTheirIndices) {
    EXPECT_EQ(NLCDebayerTextureFilter::patternFromString("GRBG"), 2);
    EXPECT_EQ(NLCDebayerTextureFilter::patternFromString("GBRG"), 4);
    // Names that match no pattern give 0 and no error, and so does the lower-case spelling.
    EXPECT_EQ(NLCDebayerTextureFilter::patternFromString("Auto"), 0);
    EXPECT_EQ(NLCDebayerTextureFilter::patternFromString("rggb"), 0);
    EXPECT_EQ(NLCDebayerTextureFilter::patternFromString("XYZW"), 0);
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // array type and its braces.
    EXPECT_EQ((NLCDebayerTextureFilter::phases(3)), (std::array<std::int32_t, 2>{0, 1}));
}

// Where red sits in the 2 × 2 cell of each pattern, as the names spell it (row by row).
struct NamedPattern {
    const char* name;
    // Position inside the cell, each 0 or 1. It must agree with the name: name[2·redY + redX] is
    // R.
    std::uint64_t redX, redY;
};
constexpr NamedPattern kNamedPatterns[] = {{"RGGB", 0, 0}, {"GRBG", 1, 0}, {"BGGR", 1, 1}, {"GBRG", 0, 1}};

// The colour index (0 R, 1 G, 2 B) of a mosaic texel under a named pattern.
int colourAt(const char* name, std::uint64_t x, std::uint64_t y) {
    // The name is read as two rows of two letters. For GRBG at (5, 2) the index is 2·0 + 1 = 1, an
    // R. The name must have four letters.
    const char c = name[2 * (y % 2) + (x % 2)];
    return c == 'R' ? 0 : c == 'G' ? 1 : 2;
}

// Each colour is constant over the mosaic, so any correct interpolation gives that colour at every
// texel, edges included. A wrong pattern index or a missing neighbour counted as zero would change
// it.
TEST_F(GeometryFilterTest, DebayeringAFlatFieldGivesItsColourEverywhere) {
    const float colour[3] = {0.8f, 0.35f, 0.1f};
    for (const NamedPattern& p : kNamedPatterns) {
        const std::int64_t index = NLCDebayerTextureFilter::patternFromString(p.name);
        auto filter = NLCDebayerTextureFilter::initWithContext(context, index);
        ASSERT_TRUE(filter);
        EXPECT_EQ(filter->pixelFormat(), PixelFormat::RGBA32Float);
        filter->setProvider(
            gray(37, 23, [&](std::uint64_t x, std::uint64_t y) { return colour[colourAt(p.name, x, y)]; }));
        const Texels out = texels(filter->texture());
        ASSERT_EQ(out.width, 37u);
        ASSERT_EQ(filter->texture()->pixelFormat(), PixelFormat::RGBA32Float);
        for (std::uint64_t y = 0; y < out.height; ++y)
            for (std::uint64_t x = 0; x < out.width; ++x) {
                const float4 v = out.at(x, y);
                // The colours may be means of several samples, so a few units in the last place
                // are allowed; alpha is a plain 1 and compared exactly.
                ASSERT_FLOAT_EQ(v[0], colour[0]) << p.name << " at " << x << ", " << y;
                ASSERT_FLOAT_EQ(v[1], colour[1]) << p.name << " at " << x << ", " << y;
                ASSERT_FLOAT_EQ(v[2], colour[2]) << p.name << " at " << x << ", " << y;
                ASSERT_EQ(v[3], 1.0f);
            }
    }
}

TEST_F(GeometryFilterTest, ALoneRedSampleLandsInRedAtItsPlace) {
    // A flat field would not show a result shifted by a whole cell; a single lit sample does.
    for (const NamedPattern& p : kNamedPatterns) {
        // One lit red site in the middle of a dark mosaic.
        const std::uint64_t rx = 10 + p.redX, ry = 8 + p.redY;
        auto filter = NLCDebayerTextureFilter::initWithContext(
            context, NLCDebayerTextureFilter::patternFromString(p.name));
        filter->setProvider(gray(
            24, 20, [&](std::uint64_t x, std::uint64_t y) { return x == rx && y == ry ? 100.0f : 0.0f; }));
        const Texels out = texels(filter->texture());
        EXPECT_EQ(out.at(rx, ry)[0], 100.0f) << p.name;
        EXPECT_EQ(out.at(rx, ry)[1], 0.0f) << p.name;
        EXPECT_EQ(out.at(rx, ry)[2], 0.0f) << p.name;
        // Its neighbours interpolate it: half on the green sites beside it, a quarter on the blue
        // sites at its corners; green and blue stay dark everywhere.
        EXPECT_EQ(out.at(rx + 1, ry)[0], 50.0f) << p.name;
        EXPECT_EQ(out.at(rx, ry - 1)[0], 50.0f) << p.name;
        EXPECT_EQ(out.at(rx - 1, ry + 1)[0], 25.0f) << p.name;
        // Two columns on is the next red site. It keeps its own dark sample and takes nothing from
        // the lit one.
        EXPECT_EQ(out.at(rx + 2, ry)[0], 0.0f) << p.name;
        for (std::uint64_t y = 0; y < out.height; ++y)
            for (std::uint64_t x = 0; x < out.width; ++x)
                ASSERT_EQ(out.at(x, y)[1] + out.at(x, y)[2], 0.0f) << p.name << " at " << x << ", " << y;
    }

    // At the corner of the image only the neighbours inside count; an invalid own sample stays
    // invalid in its own colour.
    auto filter = NLCDebayerTextureFilter::initWithContext(context, NLCDebayerTextureFilter::RGGB);
    // Red samples are 10, green 20 and blue 30, with one invalid red sample at (2, 2).
    filter->setProvider(gray(6, 6, [](std::uint64_t x, std::uint64_t y) {
        if (x == 2 && y == 2)
            return noDataSample();
        return colourAt("RGGB", x, y) == 2 ? 30.0f : 10.0f * float(colourAt("RGGB", x, y) + 1);
    }));
    const Texels out = texels(filter->texture());
    // The corner has one blue neighbour inside, at (1, 1). Dividing by four instead of by the
    // samples found would give 7.5.
    EXPECT_EQ(out.at(0, 0)[2], 30.0f);
    EXPECT_TRUE(isNoData(out.at(2, 2)[0]));
    EXPECT_EQ(out.at(2, 2)[1], 20.0f);
    // Red at (3, 2) lies between (2, 2), which is invalid, and (4, 2), which is 10, so the mean is
    // taken over one sample.
    EXPECT_EQ(out.at(3, 2)[0], 10.0f) << "the invalid red neighbour is left out";
}

TEST_F(GeometryFilterTest, CopiesConvertBetweenTheFourFormats) {
    // Holds values below 0 and above 1, which bytes must clamp and floats must keep, and values
    // that show how a byte is rounded.
    const float values[] = {-0.5f, 0.0f, 0.2f, 0.5f, 1.0f / 3.0f, 1.0f, 2.0f, 0.998f};
    auto input = provider(PixelFormat::RGBA32Float, 8, 1, [&](std::uint64_t x, std::uint64_t) {
        return float4{values[x], values[7 - x], 0.25f, 1.0f};
    });
    auto toBytes = NLCCopyTextureFilter::initWithContext(context, PixelFormat::BGRA8Unorm);
    ASSERT_TRUE(toBytes);
    toBytes->setProvider(input);
    const auto bgra = toBytes->texture();
    ASSERT_EQ(bgra->pixelFormat(), PixelFormat::BGRA8Unorm);
    std::uint8_t bytes[32];
    ASSERT_TRUE(bgra->getBytes(bytes, 32, {0, 0, 8, 1}));
    // Clamped to [0, 1] and rounded to the nearest of 255 steps: red is byte 2 of each texel.
    const std::uint8_t red[] = {0, 0, 51, 128, 85, 255, 255, 254};
    for (int x = 0; x < 8; ++x) {
        EXPECT_EQ(bytes[4 * x + 2], red[x]) << x;
        EXPECT_EQ(bytes[4 * x + 0], 64) << x; // blue 0.25 → 63.75 → 64
        EXPECT_EQ(bytes[4 * x + 3], 255) << x;
    }

    // To one lane and back to four, and through half floats.
    auto toGray = NLCCopyTextureFilter::initWithContext(context, PixelFormat::R32Float);
    toGray->setProvider(input);
    // Between 32-bit lanes the value must pass unchanged, so a third is compared exactly, here and
    // again after the way back to four lanes.
    const Texels gray = texels(toGray->texture());
    EXPECT_EQ(gray.at(4, 0)[0], 1.0f / 3.0f);
    auto toFour = NLCCopyTextureFilter::initWithContext(context, PixelFormat::RGBA32Float);
    toFour->setProvider(toGray);
    const Texels four = texels(toFour->texture());
    // Four lanes made from one are filled as (r, 0, 0, 1); the green of the first input is gone.
    EXPECT_EQ(four.at(4, 0)[0], 1.0f / 3.0f);
    EXPECT_EQ(four.at(4, 0)[1], 0.0f);
    EXPECT_EQ(four.at(4, 0)[3], 1.0f);
    auto toHalf = NLCCopyTextureFilter::initWithContext(context, PixelFormat::RGBA16Float);
    toHalf->setProvider(input);
    const Texels half = texels(toHalf->texture());
    // 0.2 has no exact half float, so the expected value takes the same rounding. 2.0 is exact,
    // and it shows that half floats are not clamped to 1.
    EXPECT_EQ(half.at(2, 0)[0], float(qfloat16(0.2f)));
    EXPECT_EQ(half.at(6, 0)[0], 2.0f);
    toBytes->setProvider(toHalf);
    // This filter has already made an output from the first input; marking it dirty asks for a new
    // pass over the half floats. 0.2 is then about 0.19995, or 50.99 of 255, which still rounds to
    // 51.
    toBytes->setDirty(true);
    EXPECT_FLOAT_EQ(texels(toBytes->texture()).at(2, 0)[0], 51.0f / 255.0f);
}

// Runs the same filters once per device and compares the raw bits of the outputs, so any
// difference in rounding or in the handling of invalid samples between the two devices fails the
// test.
TEST_F(GeometryFilterTest, ResultsAreBitIdenticalOnBothDevices) {
    // Sizes that make several bands of thread groups, one chain of every kernel.
    const std::uint64_t w = 301, h = 203;
    std::vector<std::vector<float4>> results;
    for (const auto& device : NLCContext::devices()) {
        // Each round has its own context, and its input is made on the same device that the
        // filters run on.
        auto c = NLCContext::initWithDevice(device);
        auto mosaic = gray(
            w, h,
            [](std::uint64_t x, std::uint64_t y) { return std::sin(float(x) * 0.37f) * 100 + float(y % 7); },
            c);
        auto debayer = NLCDebayerTextureFilter::initWithContext(c, NLCDebayerTextureFilter::GBRG);
        debayer->setProvider(mosaic);
        // The constants differ per lane, so this goes through the transform with separate mappings
        // per colour.
        const std::vector<float4> ax{float4{3.5f, 3.6f, 3.7f, 3.8f}, float4{0.99f, 0.99f, 0.99f, 1},
                                     float4{0.02f, 0.02f, 0.02f, 0}};
        const std::vector<float4> ay{float4{-2, -2.1f, -2.2f, 0}, float4{-0.02f, -0.02f, -0.02f, 0},
                                     float4{0.99f, 0.99f, 0.99f, 1}};
        auto turn = NLCTransformTextureFilter::initWithContext(c, 1, 1, w - 7, h + 3, ax, ay);
        turn->setProvider(debayer);
        // The transform's output is 294 × 206, and this frame covers columns -3 to 297 and rows 5
        // to 207. It crops on one side and adds no-data borders on the others, which the binning
        // after it then has to leave out.
        auto canvas = NLCCanvasTextureFilter::initWithContext(c, Rect::make(-3, 5, w, h));
        canvas->setProvider(turn);
        auto bin = NLCBinningTextureFilter::initWithContext(c, Size{3, 2}, false);
        bin->setProvider(canvas);
        auto binCFA = NLCBinningTextureFilter::initWithContext(c, Size{2, 2}, true);
        binCFA->setProvider(mosaic);
        auto copy = NLCCopyTextureFilter::initWithContext(c, PixelFormat::BGRA8Unorm);
        copy->setProvider(bin);
        // Shared by the bilinear and the nearest filter below, so both samplers run the same
        // slight turn on one-lane input.
        const std::vector<float> gx{2.7f, 0.996f, -0.087f}, gy{-4.1f, 0.087f, 0.996f};
        auto turnGray = NLCTransformTextureFilter::initWithContext(c, 1, 1, w, h, gx, gy);
        turnGray->setProvider(mosaic);
        auto nearestGray = NLCTransformTextureFilter::initWithContext(c, 1, 0, w, h, gx, gy);
        nearestGray->setProvider(mosaic);
        // The copy pulls from bin, so reading these ends runs the whole chain through debayer,
        // transform and canvas as well as the three filters fed straight from the mosaic.
        const Texels a = texels(bin->texture()), b = texels(binCFA->texture()), d = texels(copy->texture()),
                     e = texels(turnGray->texture()), f = texels(nearestGray->texture());
        ASSERT_FALSE(bin->error());
        // The outputs are joined in a fixed order, so one comparison at the end covers them all.
        std::vector<float4> all = a.values;
        for (const Texels* t : {&b, &d, &e, &f})
            all.insert(all.end(), t->values.begin(), t->values.end());
        results.push_back(std::move(all));
    }
    // The test needs exactly two devices. The sizes are compared first, because memcmp takes its
    // length from the first result alone.
    ASSERT_EQ(results.size(), 2u);
    ASSERT_EQ(results[0].size(), results[1].size());
    // Compares bytes and not floats: a NaN would differ from itself as a float, and 0 and -0 would
    // count as equal.
    EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(float4)), 0);
}

} // namespace
} // namespace nl
