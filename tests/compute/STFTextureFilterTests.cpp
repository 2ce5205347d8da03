#include "ComputeTestSupport.h"
#include "StatisticsTestSupport.h"
#include "compute/NLCGeometryFilters.h"
#include "compute/NLCPointTextureFilters.h"
#include "compute/NLCSTFTextureFilter.h"
#include "compute/NLCStatisticsBasicTextureConsumer.h"
#include "compute/PointFilterKernels.h"
#include "platform/UserDefaults.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include <QFloat16>

#include <gtest/gtest.h>

namespace nl {
namespace {

using device::float4;
using test::colourProvider;
using test::grayProvider;

// The texels of an RGBA16Float texture as floats.
std::vector<float> halfTexels(const device::TexturePtr& texture) {
    std::vector<qfloat16> halves(texture->width() * texture->height() * 4);
    EXPECT_TRUE(
        texture->getBytes(halves.data(), texture->width() * 8, {0, 0, texture->width(), texture->height()}));
    std::vector<float> values(halves.size());
    qFloatFromFloat16(values.data(), halves.data(), qsizetype(halves.size()));
    return values;
}
using Parameters = NLCSTFTextureFilter::Parameters;

class STFTextureFilterTest : public ::testing::Test {
protected:
    std::shared_ptr<NLCContext> context = NLCContext::sharedContext();

    // The display chain over a colour input: normalised to its own extremes, then the strong
    // automatic stretch.
    std::shared_ptr<NLCSTFTextureFilter> displayChain(const NLCTextureProviderPtr& input) {
        auto stats = NLCStatisticsBasicTextureConsumer::initWithContext(context);
        stats->setProvider(input);
        float4 black = stats->min(), white = stats->max();
        black[3] = 0;
        white[3] = 1;
        auto normalize = NLCNormalizeTextureFilter::initWithContext(context, black, white);
        normalize->setProvider(input);
        auto stf = NLCSTFTextureFilter::initAutomaticWithContext(context, 0.25f, -2.8f, false);
        stf->setProvider(normalize);
        return stf;
    }
};

void expectLanes(float4 actual, float4 expected, int lanes, const char* what) {
    for (int c = 0; c < lanes; ++c)
        EXPECT_NEAR(actual[c], expected[c], 1e-6f) << what << " lane " << c;
}

TEST_F(STFTextureFilterTest, MidtonesTransferSpecialCasesAndBalance) {
    EXPECT_EQ(midtonesTransfer(0.3f, 0.0f), 0.0f);
    EXPECT_EQ(midtonesTransfer(0.3f, 0.3f), 0.5f);
    EXPECT_EQ(midtonesTransfer(0.3f, 1.0f), 1.0f);
    EXPECT_EQ(midtonesTransfer(1.0f, 1.0f), 1.0f) << "the last special case wins";
    EXPECT_EQ(midtonesTransfer(0.5f, 0.2f), 0.2f);
    // MTF(MTF(B, x), x) = B: the balance MTF(B, x) maps the level x to B.
    for (float x : {0.01f, 0.1f, 0.4f})
        EXPECT_NEAR(midtonesTransfer(midtonesTransfer(0.25f, x), x), 0.25f, 1e-6f) << x;
    const float4 v = midtonesTransfer(float4{0.3f, 0.3f, 0.3f, 0.5f}, float4{0.0f, 0.3f, 1.0f, 0.2f});
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_EQ(v[1], 0.5f);
    EXPECT_EQ(v[2], 1.0f);
    EXPECT_FLOAT_EQ(v[3], 0.2f);
}

TEST_F(STFTextureFilterTest, PresetsSetAndRecogniseTheirParameters) {
    auto filter =
        NLCSTFTextureFilter::initManualWithContext(context, float4{}, float4{}, float4{}, float4{}, float4{});
    ASSERT_TRUE(filter);
    struct Case {
        std::int64_t set, reported;
        float B, C;
    };
    for (const Case& c : {Case{0, 0, 0.25f, -2.8f}, Case{1, 1, 0.5f, -2.1f}, Case{2, 2, 0, 0},
                          Case{3, 0, 0.25f, -2.8f}, Case{42, 0, 0.25f, -2.8f}}) {
        filter->setSTFType(c.set);
        EXPECT_EQ(filter->stfType(), c.reported) << c.set;
        EXPECT_EQ(filter->B(), c.B) << c.set;
        EXPECT_EQ(filter->C(), c.C) << c.set;
        expectLanes(filter->l(), float4{0, 0, 0, 0}, 4, "l");
        expectLanes(filter->r(), float4{1, 1, 1, 0}, 4, "r");
    }
    // A hand-set vector leaves automatic mode.
    filter->setSTFType(0);
    filter->setDirty(false);
    filter->setM(float4{0.5f, 0.5f, 0.5f, 0});
    EXPECT_TRUE(filter->dirty());
    EXPECT_EQ(filter->C(), 0);
    EXPECT_EQ(filter->B(), 0);
    filter->setS(float4{0, 0, 0, 0});
    filter->setH(float4{1, 1, 1, 0});
    EXPECT_EQ(filter->stfType(), 2);
    filter->setM(float4{0.2f, 0.5f, 0.5f, 0});
    EXPECT_EQ(filter->stfType(), 3);
    filter->setDirty(false);
    filter->setIgnore(true);
    EXPECT_FALSE(filter->dirty()) << "ignore alone does not recompute";

    // The preset is handed in per filter; the application takes it from the user default once.
    EXPECT_EQ(NLCSTFTextureFilter::initWithContext(context, 1)->stfType(), 1);
    EXPECT_EQ(NLCSTFTextureFilter::initGrayWithContext(context, 2)->stfType(), 2);
    auto defaults = UserDefaults::makeInMemory();
    EXPECT_EQ(NLCDisplaySettings::fromDefaults(*defaults).stfType, 0);
    defaults->setInteger(1, QStringLiteral("STFType"));
    EXPECT_EQ(NLCDisplaySettings::fromDefaults(*defaults).stfType, 1);
}

TEST_F(STFTextureFilterTest, AutomaticParametersOfAGrayImage) {
    // Normalised median 0.1 and MAD 0.01 in lane 0 of a range [200, 1200]; lanes 1 and 2 as a
    // one-channel texture gives them (flat at 0).
    const float4 min{200, 0, 0, 1}, max{1200, 0, 0, 1};
    const float4 hmedian{300, 0, 0, 0}, hmad{0.01f, 0, 0, 0};
    const Parameters p =
        NLCSTFTextureFilter::automaticParameters(min, max, hmedian, hmad, 0.25f, -2.8f, false);
    const float s = 200 + 1000 * 0.072f;
    EXPECT_NEAR(p.s[0], s, 1e-3f);
    EXPECT_EQ(p.h[0], 1.0f) << "taken literally";
    EXPECT_NEAR(p.m[0], midtonesTransfer(0.25f, 0.1f - p.s[0]), 1e-6f);
    EXPECT_EQ(p.s[1], 0.0f) << "no spread: no clipping";
    EXPECT_EQ(p.h[1], 1.0f);
    EXPECT_EQ(p.m[1], midtonesTransfer(0.25f, 0.5f));
    EXPECT_EQ(p.s[3], 0.0f);
    EXPECT_EQ(p.m[3], 0.0f);
    expectLanes(p.r, float4{1, 1, 1, 0}, 4, "r");

    // On a normalised input (min 0, range 1) the balance maps med − s to B (the kernel rescales
    // by h − s = 1 − s first, so the displayed median lands near B, not on it).
    const Parameters unit = NLCSTFTextureFilter::automaticParameters(
        float4{0, 0, 0, 0}, float4{1, 1, 1, 1}, float4{0.1f, 0.1f, 0.1f, 0}, float4{0.01f, 0.01f, 0.01f, 0},
        0.25f, -2.8f, false);
    EXPECT_NEAR(midtonesTransfer(unit.m[0], 0.1f - unit.s[0]), 0.25f, 1e-5f);
}

TEST_F(STFTextureFilterTest, InvertedChannelsClipHighlightsWithOrWithoutLink) {
    const float4 min{0, 0, 0, 0}, max{1, 1, 1, 1}, hmedian{0.8f, 0.8f, 0.8f, 0}, hmad{0.02f, 0.02f, 0.02f, 0};
    for (bool link : {false, true}) {
        const Parameters p =
            NLCSTFTextureFilter::automaticParameters(min, max, hmedian, hmad, 0.25f, -2.8f, link);
        const float h = 0.8f + 2.8f * 0.02f;
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(p.s[c], 0.0f) << link;
            EXPECT_NEAR(p.h[c], h, 1e-6f) << link;
            EXPECT_NEAR(p.m[c], midtonesTransfer(h - 0.8f, 0.25f), 1e-6f) << link;
        }
    }
    // Linked: one set of parameters, the means of the three channels, also in the fourth lane.
    const Parameters linked = NLCSTFTextureFilter::automaticParameters(
        min, max, float4{0.1f, 0.2f, 0.3f, 0}, float4{0.01f, 0.02f, 0.03f, 0}, 0.25f, -2.8f, true);
    const Parameters apart = NLCSTFTextureFilter::automaticParameters(
        min, max, float4{0.1f, 0.2f, 0.3f, 0}, float4{0.01f, 0.02f, 0.03f, 0}, 0.25f, -2.8f, false);
    for (int c = 0; c < 4; ++c) {
        EXPECT_NEAR(linked.s[c], (apart.s[0] + apart.s[1] + apart.s[2]) / 3, 1e-6f);
        EXPECT_NEAR(linked.m[c], (apart.m[0] + apart.m[1] + apart.m[2]) / 3, 1e-6f);
        EXPECT_EQ(linked.h[c], 1.0f);
    }
    // Linked inversion looks at the sum: one bright channel alone does not invert.
    const Parameters one = NLCSTFTextureFilter::automaticParameters(
        min, max, float4{0.9f, 0.2f, 0.3f, 0}, float4{0.01f, 0.01f, 0.01f, 0}, 0.25f, -2.8f, true);
    EXPECT_GT(one.s[0], 0.0f);
}

// Whether a channel is shown inverted, by its normalised median and MAD: a negative is clearly
// above the middle, a frame of pure noise lies within its own noise of it, and a median in the top
// quarter inverts however wide the spread (a picture half bright).
TEST_F(STFTextureFilterTest, OnlyAMedianClearlyAboveTheMiddleInverts) {
    struct Case {
        float med, mad;
        bool inverted;
    };
    for (const Case& c : {Case{0.8f, 0.02f, true}, Case{0.56f, 0.05f, true}, Case{0.9f, 0.7f, true},
                          Case{0.54f, 0.1f, false}, Case{0.5f, 0.1f, false}, Case{0.4f, 0.02f, false}}) {
        for (bool link : {false, true}) {
            const Parameters p = NLCSTFTextureFilter::automaticParameters(
                float4{0, 0, 0, 0}, float4{1, 1, 1, 1}, float4{c.med, c.med, c.med, 0},
                float4{c.mad, c.mad, c.mad, 0}, 0.25f, -2.8f, link);
            // An inverted channel keeps its shadows and balances its midtones from the highlights.
            EXPECT_EQ(p.s[0] == 0 && p.m[0] == midtonesTransfer(p.h[0] - c.med, 0.25f), c.inverted)
                << c.med << " ± " << c.mad << (link ? " linked" : "");
        }
    }
}

// Bias frames with the same statistics (500 ± 8) but their own extremes, each normalised to its
// extremes as the display chain does: they all show alike, none of them inverted.
TEST_F(STFTextureFilterTest, NoiseFramesOfTheSameStatisticsShowAlike) {
    constexpr std::size_t side = 128;
    std::vector<double> means;
    for (unsigned seed = 1; seed <= 8; ++seed) {
        std::mt19937 random(seed);
        std::normal_distribution<float> noise(500.0f, 8.0f);
        std::vector<float> texels(side * side * 4, 1.0f);
        for (std::size_t i = 0; i < side * side; ++i)
            texels[i * 4] = texels[i * 4 + 1] = texels[i * 4 + 2] = std::round(noise(random));
        const auto stf = displayChain(colourProvider(texels, side, side));
        const auto out = halfTexels(stf->texture());
        ASSERT_FALSE(stf->error());
        EXPECT_GT(stf->s()[0], 0.0f) << "seed " << seed << " shown inverted";
        double sum = 0;
        for (std::size_t i = 0; i < out.size(); i += 4)
            sum += out[i];
        means.push_back(sum / double(side * side));
    }
    const auto [low, high] = std::minmax_element(means.begin(), means.end());
    EXPECT_LT(*high - *low, 0.1) << "darkest " << *low << ", brightest " << *high;
}

TEST_F(STFTextureFilterTest, TheKernelStretchesClampsAndWritesHalfFloats) {
    // Manual parameters: s 0.1, h 0.9, m 0.25 in red; identity in green; an expansion in blue.
    const float4 s{0.1f, 0, 0, 0}, h{0.9f, 1, 1, 0}, m{0.25f, 0.5f, 0.5f, 0}, l{0, 0, 0.25f, 0},
        r{1, 1, 0.75f, 0};
    auto filter = NLCSTFTextureFilter::initManualWithContext(context, s, h, m, l, r);
    const std::vector<float> texels = {0.05f, 0.3f, 0.5f, 1, 0.5f, 0.7f, 0.1f, 0.5f, 1.5f, -1, 0.9f, 3};
    filter->setProvider(colourProvider(texels, 3, 1));
    const auto texture = filter->texture();
    ASSERT_EQ(texture->pixelFormat(), device::PixelFormat::RGBA16Float);
    const auto out = halfTexels(texture);
    auto red = [](float x) {
        const float y = (std::clamp(x, 0.1f, 0.9f) - 0.1f) / 0.8f;
        return midtonesTransfer(0.25f, y);
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(out[std::size_t(i * 4)], red(texels[std::size_t(i * 4)]), 1e-3f) << i;
        EXPECT_NEAR(out[std::size_t(i * 4 + 1)], std::clamp(texels[std::size_t(i * 4 + 1)], 0.0f, 1.0f),
                    1e-3f)
            << i;
        EXPECT_NEAR(out[std::size_t(i * 4 + 2)],
                    std::clamp((texels[std::size_t(i * 4 + 2)] - 0.25f) / 0.5f, 0.0f, 1.0f), 1e-3f)
            << i;
        EXPECT_NEAR(out[std::size_t(i * 4 + 3)], std::clamp(texels[std::size_t(i * 4 + 3)], 0.0f, 1.0f),
                    1e-3f)
            << i;
    }

    // With ignore set the kernel gets the identity.
    filter->setIgnore(true);
    filter->setDirty(true);
    const auto same = halfTexels(filter->texture());
    EXPECT_NEAR(same[0], 0.05f, 1e-3f);
    EXPECT_NEAR(same[2], 0.5f, 1e-3f);
    EXPECT_NEAR(same[4], 0.5f, 1e-3f);
    EXPECT_EQ(filter->s()[0], 0.1f) << "the stored parameters stay";
}

// The bytes of a BGRA8Unorm texture.
std::vector<std::uint8_t> bytesOf(const device::TexturePtr& texture) {
    std::vector<std::uint8_t> bytes(texture->width() * texture->height() * 4);
    EXPECT_TRUE(
        texture->getBytes(bytes.data(), texture->width() * 4, {0, 0, texture->width(), texture->height()}));
    return bytes;
}

// An 8-bit output holds exactly what the half-float output copied into 8 bits holds, for every
// kind of filter and mode, over samples that land on ties, beyond [0, 1], NaN and no data; and the
// 8-bit store itself rounds and limits as the one-texel store does.
TEST_F(STFTextureFilterTest, AnEightBitOutputHoldsWhatTheHalfOutputCopiedIntoEightBitsHolds) {
    constexpr std::uint64_t W = 67, H = 19;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float noData = std::bit_cast<float>(0xF0F0F0F0u);
    std::vector<float> special = {0, -0.0f, 1, -1, 2, nan, inf, -inf, noData, 1e-8f, 0.99999f};
    for (int k = 0; k < 256; k += 17)
        for (float d : {-1e-4f, -1e-6f, 0.0f, 1e-6f, 1e-4f})
            special.push_back((float(k) + 0.5f) / 255.0f + d);
    std::mt19937 random{11};
    std::uniform_real_distribution<float> unit(-0.05f, 1.05f);
    std::vector<float> colour(W * H * 4), gray(W * H);
    for (std::size_t i = 0; i < colour.size(); ++i)
        colour[i] = i % 5 == 0 ? special[(i / 5) % special.size()] : unit(random);
    for (std::size_t i = 0; i < gray.size(); ++i)
        gray[i] = i % 3 == 0 ? special[(i / 3) % special.size()] : 1000.0f + 3000.0f * unit(random);

    const struct {
        const char* what;
        std::function<std::shared_ptr<NLCSTFTextureFilter>()> make;
        bool grayInput;
    } table[] = {
        {"colour, automatic", [&] { return NLCSTFTextureFilter::initWithContext(context, 0); }, false},
        {"colour, manual",
         [&] {
             return NLCSTFTextureFilter::initManualWithContext(
                 context, float4{0.1f, 0, 0.05f, 0}, float4{0.9f, 1, 0.8f, 1}, float4{0.2f, 0.5f, 0.7f, 0.5f},
                 float4{0, 0, 0.1f, 0}, float4{1, 1, 0.9f, 1});
         },
         false},
        {"gray, automatic", [&] { return NLCSTFTextureFilter::initGrayWithContext(context, 1); }, true},
        {"normalizing gray, automatic",
         [&] { return NLCSTFTextureFilter::initGrayNormalizingWithContext(context, 0, 1000.0f, 4000.0f); },
         true},
        {"normalizing gray, manual lanes",
         [&] {
             auto filter = NLCSTFTextureFilter::initGrayNormalizingWithContext(context, 0, 1000.0f, 4000.0f);
             filter->setM(float4{0.3f, 0.5f, 0.2f, 0});
             return filter;
         },
         true},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        const auto input = row.grayInput ? grayProvider(gray, W, H) : colourProvider(colour, W, H);
        auto direct = row.make(), half = row.make();
        auto copy = NLCCopyTextureFilter::initWithContext(context, device::PixelFormat::BGRA8Unorm);
        ASSERT_TRUE(direct && half && copy);
        direct->setProvider(input);
        half->setProvider(input);
        copy->setProvider(half);
        direct->setPixelFormat(device::PixelFormat::BGRA8Unorm);
        const auto texture = direct->texture();
        ASSERT_TRUE(texture);
        ASSERT_EQ(texture->pixelFormat(), device::PixelFormat::BGRA8Unorm);
        EXPECT_EQ(bytesOf(texture), bytesOf(copy->texture()));
    }

    // The row store against the texel store.
    std::vector<float4> texels;
    for (std::size_t i = 0; i + 4 <= special.size(); i += 1)
        texels.push_back(float4{special[i], special[i + 1], special[i + 2], special[i + 3]});
    std::vector<std::uint8_t> row(texels.size() * 4), one(texels.size() * 4);
    const device::TextureRows rows{reinterpret_cast<std::byte*>(row.data()), row.size(), texels.size(), 1,
                                   device::PixelFormat::BGRA8Unorm};
    device::storeRow(rows, 0, 0, texels.size(), texels.data());
    for (std::size_t i = 0; i < texels.size(); ++i)
        device::Texel<device::PixelFormat::BGRA8Unorm>::store(reinterpret_cast<std::byte*>(one.data()), i,
                                                              texels[i]);
    EXPECT_EQ(row, one);
}

TEST_F(STFTextureFilterTest, AConstantImageThroughTheDisplayChainKeepsTheIdentity) {
    // Normalisation by the image's own range (equal ends) writes ½; the automatic stretch then
    // finds no contrast and keeps the identity, so the picture shows its one level mid-gray, not
    // black.
    const auto stf = displayChain(colourProvider(std::vector<float>(8 * 8 * 4, 42.0f), 8, 8));
    const auto out = halfTexels(stf->texture());
    EXPECT_FALSE(stf->error());
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], i % 4 == 3 ? 1.0f : 0.5f) << i;
    const Parameters id = NLCSTFTextureFilter::identity();
    expectLanes(stf->s(), id.s, 4, "s");
    expectLanes(stf->h(), id.h, 4, "h");
    expectLanes(stf->m(), id.m, 4, "m");
    EXPECT_EQ(stf->stfType(), 0) << "still the automatic preset";
}

TEST_F(STFTextureFilterTest, TheAutomaticStretchFollowsTheInputOnEveryPass) {
    // A dim gray ramp normalised to [0, 1]: its median goes to B.
    std::vector<float> values(64 * 64);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = 0.08f + 0.02f * float(i % 97) / 97.0f;
    values[0] = 0;
    values[1] = 1;
    auto provider = grayProvider(values, 64, 64);
    auto stf = NLCSTFTextureFilter::initAutomaticWithContext(context, 0.25f, -2.8f, false);
    stf->setProvider(provider);
    const auto out = halfTexels(stf->texture());
    std::vector<float> red;
    for (std::size_t i = 0; i < out.size(); i += 4)
        red.push_back(out[i]);
    std::nth_element(red.begin(), red.begin() + red.size() / 2, red.end());
    EXPECT_NEAR(red[red.size() / 2], 0.25f, 0.03f);
    EXPECT_GT(stf->s()[0], 0.0f);

    // A brighter input (rewritten in place, so its generation is advanced by hand) changes the
    // parameters on the next pass.
    const float4 before = stf->m();
    for (auto& v : values)
        v = std::min(1.0f, v * 3);
    ASSERT_TRUE(provider->texture()->replaceRegion({0, 0, 64, 64}, values.data(), 64 * 4));
    provider->advanceGeneration();
    stf->setDirty(true);
    stf->texture();
    EXPECT_NE(stf->m()[0], before[0]);
}

// Switching presets over the same input takes the new parameters from the statistics measured
// before: the input is not measured again until its generation moves.
TEST_F(STFTextureFilterTest, APresetSwitchReusesTheMeasurementOfTheSameInput) {
    std::vector<float> values(64 * 64);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = 0.05f + 0.04f * float(i % 89) / 89.0f;
    values[0] = 0;
    values[1] = 1;
    for (const bool normalizing : {false, true}) {
        SCOPED_TRACE(normalizing ? "normalising gray filter" : "plain filter");
        auto provider = grayProvider(values, 64, 64);
        const auto make = [&](std::int64_t preset) {
            return normalizing ? NLCSTFTextureFilter::initGrayNormalizingWithContext(context, preset, 0, 1)
                               : NLCSTFTextureFilter::initWithContext(context, preset);
        };
        // What preset 1 gives over the input as it is.
        auto reference = make(1);
        reference->setProvider(provider);
        reference->texture();
        auto stf = make(0);
        stf->setProvider(provider);
        stf->texture();
        const float4 strong = stf->m();
        // Rewritten in place without a new generation: the next passes do not see it.
        std::vector<float> brighter(values.size());
        std::transform(values.begin(), values.end(), brighter.begin(),
                       [](float v) { return std::min(1.0f, v * 4); });
        ASSERT_TRUE(provider->texture()->replaceRegion({0, 0, 64, 64}, brighter.data(), 64 * 4));
        stf->setSTFType(1);
        stf->texture();
        expectLanes(stf->m(), reference->m(), 3, "m");
        expectLanes(stf->s(), reference->s(), 3, "s");
        stf->setSTFType(0);
        stf->texture();
        expectLanes(stf->m(), strong, 3, "m");
        // A new generation is measured again.
        provider->advanceGeneration();
        stf->setDirty(true);
        stf->texture();
        EXPECT_NE(stf->m()[0], strong[0]);
    }
}

// The normalising gray filter shows exactly what the plain gray filter shows behind a normalize
// filter, on an asymmetric frame (a bright corner at the top left, a ramp to the right, holes),
// for ranges that are the frame's own, narrower, reversed, empty or too narrow for valid results,
// for normalised samples that are all whole, for manual parameters that differ between the lanes,
// and after the input changed under statistics the caller measured.
TEST_F(STFTextureFilterTest, ANormalizingGrayFilterShowsWhatAGrayFilterBehindANormalizeFilterShows) {
    constexpr std::uint64_t W = 37, H = 23;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float noData = std::bit_cast<float>(0xF0F0F0F0u);
    const auto frame = [&](std::uint64_t x, std::uint64_t y) -> float {
        if ((x * 3 + y) % 17 == 0)
            return (x + y) % 2 ? nan : noData;
        const float corner = x < 6 && y < 4 ? 9000.0f : 0.0f;
        return 1200.0f + 3.7f * float(x) + 0.3f * float(y) + float((x * 7919 + y * 104729) % 53) * 0.61f +
               corner;
    };
    const auto twoLevels = [](std::uint64_t x, std::uint64_t y) {
        return (x + 2 * y) % 5 == 0 ? 4000.0f : 1000.0f;
    };
    const auto nothingValid = [&](std::uint64_t x, std::uint64_t) { return x % 2 ? nan : noData; };
    const float lo = 1200.0f, hi = 1200.0f + 3.7f * 36 + 0.3f * 22 + 52 * 0.61f + 9000.0f;
    const struct {
        const char* what;
        std::function<float(std::uint64_t, std::uint64_t)> sample;
        float black, white;
        std::int64_t stfType;
        bool manual;
    } table[] = {
        {"its own range", frame, lo, hi, 0, false},
        {"moderate preset", frame, lo, hi, 1, false},
        {"identity preset", frame, lo, hi, 2, false},
        {"a narrower range", frame, 1250.0f, 1400.0f, 0, false},
        {"a reversed range", frame, hi, lo, 0, false},
        {"an empty range", frame, 1300.0f, 1300.0f, 0, false},
        {"a range too narrow for valid results", frame, 0.0f, 1e-30f, 0, false},
        {"whole normalised samples", twoLevels, 1000.0f, 4000.0f, 0, false},
        {"lanes of their own", frame, lo, hi, 0, true},
        {"nothing valid", nothingValid, noData, noData, 0, false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        std::vector<float> values(W * H);
        for (std::uint64_t y = 0; y < H; ++y)
            for (std::uint64_t x = 0; x < W; ++x)
                values[y * W + x] = row.sample(x, y);
        auto input = grayProvider(values, W, H);
        auto fused =
            NLCSTFTextureFilter::initGrayNormalizingWithContext(context, row.stfType, row.black, row.white);
        auto normalize = NLCNormalizeTextureFilter::initWithContext(
            context, float4{row.black, row.black, row.black, 0}, float4{row.white, row.white, row.white, 1});
        auto plain = NLCSTFTextureFilter::initGrayWithContext(context, row.stfType);
        ASSERT_TRUE(fused && normalize && plain);
        fused->setProvider(input);
        normalize->setProvider(input);
        plain->setProvider(normalize);
        if (row.manual)
            for (auto* filter : {fused.get(), plain.get()}) {
                filter->setS(float4{0.1f, 0.2f, 0.05f, 0});
                filter->setM(float4{0.3f, 0.5f, 0.2f, 0});
                filter->setH(float4{0.9f, 0.8f, 1.0f, 0});
            }
        const auto a = halfTexels(fused->texture()), b = halfTexels(plain->texture());
        ASSERT_EQ(a.size(), b.size());
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
        for (const auto& [mine, theirs] :
             {std::pair{fused->s(), plain->s()}, std::pair{fused->h(), plain->h()},
              std::pair{fused->m(), plain->m()}})
            for (int c = 0; c < 4; ++c)
                EXPECT_EQ(std::bit_cast<std::uint32_t>(mine[c]), std::bit_cast<std::uint32_t>(theirs[c]))
                    << c;
    }

    // Statistics the caller measured serve until the input changes; then the filter measures again.
    std::vector<float> values(W * H);
    for (std::uint64_t y = 0; y < H; ++y)
        for (std::uint64_t x = 0; x < W; ++x)
            values[y * W + x] = frame(x, y);
    auto input = grayProvider(values, W, H);
    auto statistics = NLCStatisticsBasicTextureConsumer::initWithContext(context);
    statistics->setProvider(input);
    const float black = statistics->min()[0], white = statistics->max()[0];
    auto fused = NLCSTFTextureFilter::initGrayNormalizingWithContext(context, 0, black, white, statistics);
    auto normalize = NLCNormalizeTextureFilter::initWithContext(context, float4{black, black, black, 0},
                                                                float4{white, white, white, 1});
    auto plain = NLCSTFTextureFilter::initGrayWithContext(context, 0);
    fused->setProvider(input);
    normalize->setProvider(input);
    plain->setProvider(normalize);
    EXPECT_EQ(halfTexels(fused->texture()), halfTexels(plain->texture()));
    for (auto& v : values)
        v = std::isnan(v) ? v : v * 0.5f + 100.0f;
    ASSERT_TRUE(input->texture()->replaceRegion({0, 0, W, H}, values.data(), W * 4));
    input->advanceGeneration();
    fused->setDirty(true);
    plain->setDirty(true);
    normalize->setDirty(true);
    const auto a = halfTexels(fused->texture()), b = halfTexels(plain->texture());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(fused->m()[0]), std::bit_cast<std::uint32_t>(plain->m()[0]));
}

} // namespace
} // namespace nl
