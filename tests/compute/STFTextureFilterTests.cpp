#include "ComputeTestSupport.h"
#include "StatisticsTestSupport.h"
#include "compute/NLCPointTextureFilters.h"
#include "compute/NLCSTFTextureFilter.h"
#include "compute/NLCStatisticsBasicTextureConsumer.h"
#include "compute/PointFilterKernels.h"
#include "platform/UserDefaults.h"

#include <cmath>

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

TEST_F(STFTextureFilterTest, AConstantImageThroughTheDisplayChainKeepsTheIdentity) {
    // Normalisation by the image's own range (equal ends) writes 0; the automatic stretch then
    // finds no contrast and keeps the identity, so the picture is shown unchanged.
    auto input = colourProvider(std::vector<float>(8 * 8 * 4, 42.0f), 8, 8);
    auto stats = NLCStatisticsBasicTextureConsumer::initWithContext(context);
    stats->setProvider(input);
    float4 black = stats->min(), white = stats->max();
    black[3] = 0;
    white[3] = 1;
    auto normalize = NLCNormalizeTextureFilter::initWithContext(context, black, white);
    normalize->setProvider(input);
    auto stf = NLCSTFTextureFilter::initAutomaticWithContext(context, 0.25f, -2.8f, false);
    stf->setProvider(normalize);
    const auto out = halfTexels(stf->texture());
    EXPECT_FALSE(stf->error());
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], i % 4 == 3 ? 1.0f : 0.0f) << i;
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

    // A brighter input changes the parameters on the next pass.
    const float4 before = stf->m();
    for (auto& v : values)
        v = std::min(1.0f, v * 3);
    ASSERT_TRUE(provider->texture()->replaceRegion({0, 0, 64, 64}, values.data(), 64 * 4));
    stf->setDirty(true);
    stf->texture();
    EXPECT_NE(stf->m()[0], before[0]);
}

} // namespace
} // namespace nl
