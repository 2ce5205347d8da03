#include "ComputeTestSupport.h"
#include "PlaneTestSupport.h"
#include "compute/NLCCorrectionTextureFilters.h"
#include "support/sky/SkyGenerator.h"

#include <bit>
#include <cmath>
#include <random>
#include <set>

#include <gtest/gtest.h>

namespace nl {
namespace {

using device::float4;
using test::planeProvider;

bool isNoData(float v) {
    return std::bit_cast<std::uint32_t>(v) == kNoDataPattern;
}

class CorrectionFilterTest : public ::testing::Test {
protected:
    std::shared_ptr<NLCContext> context = NLCContext::sharedContext();
};

std::vector<float> floats(const test::sky::Frame& frame) {
    return std::vector<float>(frame.counts.begin(), frame.counts.end());
}

std::set<std::pair<std::int64_t, std::int64_t>> markedPixels(const std::vector<float>& values,
                                                             std::int64_t width) {
    std::set<std::pair<std::int64_t, std::int64_t>> marked;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (isNoData(values[i]))
            marked.insert({std::int64_t(i) % width, std::int64_t(i) / width});
    }
    return marked;
}

// The hot pixels of a dark and the cold pixels of a flat of the synthetic camera are exactly what
// "Identify" marks; "Mean" puts the mean of the 8 neighbours in their place and touches nothing
// else.
TEST_F(CorrectionFilterTest, CosmeticCorrectionFindsTheCameraDefects) {
    using namespace test::sky;
    Sensor sensor;
    sensor.width = 160;
    sensor.height = 120;
    sensor.readNoise = 5;
    sensor.darkCurrent = 0.05;
    sensor.hotPixels = 14;
    sensor.coldPixels = 9;
    sensor.prnu = 0.01;
    sensor.vignetting = 0.2;
    const SkyGenerator generator(sensor, Scene{}, 21);
    struct Case {
        FrameKind kind;
        double exposure;
        bool hot;
    };
    for (const Case& c : {Case{FrameKind::Dark, 300, true}, Case{FrameKind::Flat, 2, false}}) {
        SCOPED_TRACE(frameKindName(c.kind).toStdString());
        const auto frame = floats(generator.generate(frameSpec(c.kind, c.exposure, 3)));
        std::set<std::pair<std::int64_t, std::int64_t>> expected;
        for (const Defect& d : generator.defects()) {
            if (d.hot == c.hot)
                expected.insert({d.x, d.y});
        }
        ASSERT_FALSE(expected.empty());

        auto identify = NLCCosmeticCorrectionTextureFilter::initWithContext(context, 1, 30, 30, false);
        ASSERT_TRUE(identify);
        identify->setProvider(planeProvider(context, 160, 120, frame));
        EXPECT_EQ(markedPixels(test::filterOutput(*identify), 160), expected);

        auto mean = NLCCosmeticCorrectionTextureFilter::initWithContext(context, 0, 30, 30, false);
        mean->setProvider(planeProvider(context, 160, 120, frame));
        const auto corrected = test::filterOutput(*mean);
        for (std::size_t i = 0; i < frame.size(); ++i) {
            const std::int64_t x = std::int64_t(i) % 160, y = std::int64_t(i) / 160;
            if (!expected.contains({x, y})) {
                ASSERT_EQ(corrected[i], frame[i]) << x << ", " << y;
                continue;
            }
            double sum = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    sum += (dx || dy) ? frame[std::size_t((y + dy) * 160 + x + dx)] : 0.0;
            EXPECT_NEAR(corrected[i], sum / 8, 1e-3) << x << ", " << y;
        }
    }
}

// Under a colour-filter array the neighbours are those of the same colour (step 2): a colour flat
// shows only its cold pixels; taken as monochrome, the colour pattern itself looks defective.
TEST_F(CorrectionFilterTest, CosmeticCorrectionOfColourFilterArrayDataUsesSameColourNeighbours) {
    using namespace test::sky;
    Sensor sensor;
    sensor.width = 128;
    sensor.height = 96;
    sensor.coldPixels = 7;
    sensor.cfa = CFAPattern::RGGB;
    Scene scene;
    scene.flatColour = {0.4, 1.0, 0.25};
    const SkyGenerator generator(sensor, scene, 8);
    const auto flat = floats(generator.generate(frameSpec(FrameKind::Flat, 2, 1)));
    std::set<std::pair<std::int64_t, std::int64_t>> cold;
    for (const Defect& d : generator.defects())
        cold.insert({d.x, d.y});

    auto filter = NLCCosmeticCorrectionTextureFilter::initWithContext(context, 1, 30, 30, true);
    ASSERT_TRUE(filter);
    filter->setProvider(planeProvider(context, 128, 96, flat));
    EXPECT_EQ(markedPixels(test::filterOutput(*filter), 128), cold);

    // "Mean" puts the mean of the same-colour neighbours in their place.
    filter->setType(0);
    const auto corrected = test::filterOutput(*filter);
    for (const auto& [x, y] : cold) {
        double sum = 0;
        for (int dy = -2; dy <= 2; dy += 2)
            for (int dx = -2; dx <= 2; dx += 2)
                sum += (dx || dy) ? flat[std::size_t((y + dy) * 128 + x + dx)] : 0.0;
        EXPECT_NEAR(corrected[std::size_t(y * 128 + x)], sum / 8, 1e-3) << x << ", " << y;
    }

    // Taken as monochrome, the colour pattern hides the cold pixels of the weaker colours.
    filter->setType(1);
    filter->setCFA(false);
    EXPECT_TRUE(filter->dirty());
    const auto monochrome = markedPixels(test::filterOutput(*filter), 128);
    EXPECT_LT(monochrome.size(), cold.size());

    filter->setIsCFA(true); // stores only
    EXPECT_FALSE(filter->dirty());
    EXPECT_TRUE(filter->isCFA());
}

TEST_F(CorrectionFilterTest, CosmeticCorrectionWithAFactorOfZeroLeavesThatSideAlone) {
    // A hot centre and a cold sample elsewhere; only the hot test is on.
    std::vector<float> plane(7 * 7);
    for (std::size_t i = 0; i < plane.size(); ++i)
        plane[i] = 100 + float(i % 3);
    plane[3 * 7 + 3] = 5000;
    plane[1 * 7 + 5] = 1;
    auto filter = NLCCosmeticCorrectionTextureFilter::initWithContext(context, 1, 5, 0, false);
    filter->setProvider(planeProvider(context, 7, 7, plane));
    const auto out = test::filterOutput(*filter);
    EXPECT_TRUE(isNoData(out[3 * 7 + 3]));
    EXPECT_EQ(out[1 * 7 + 5], 1.0f);
}

TEST_F(CorrectionFilterTest, SolitaryPixelsBecomeTheFill) {
    const float nd = noDataSample();
    // 5 × 4: (0, 0) alone in its corner; (2, 1) and (3, 2) touch diagonally; (4, 0) alone on the
    // edge; (1, 3) invalid stays as it is.
    const std::vector<float> plane{
        7,  nd, nd, nd, 8,  //
        nd, nd, 3,  nd, nd, //
        nd, nd, nd, 4,  nd, //
        nd, nd, nd, nd, nd,
    };
    auto filter = NLCSolitaryPixelCorrectionTextureFilter::initWithContext(context, float4{-1, -2, -3, -4});
    ASSERT_TRUE(filter);
    filter->setProvider(planeProvider(context, 5, 4, plane));
    const auto out = test::filterOutput(*filter);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[4], -1.0f);
    EXPECT_EQ(out[7], 3.0f);
    EXPECT_EQ(out[13], 4.0f);
    for (std::size_t i : {1u, 2u, 3u, 5u, 16u, 19u})
        EXPECT_TRUE(isNoData(out[i])) << i;

    // The peak finder's fill: the no-data pattern, so survivors without neighbours vanish.
    filter->setFill(float4{nd, nd, nd, nd});
    EXPECT_TRUE(isNoData(test::filterOutput(*filter)[0]));

    // One-channel planes take their own loop: on a sparse random plane it gives what the
    // four-lane path gives in each lane.
    std::mt19937_64 random(5);
    std::bernoulli_distribution kept(0.2);
    const std::uint64_t w = 41, h = 29;
    std::vector<float> sparse(w * h), lanes(w * h * 4);
    for (std::size_t i = 0; i < sparse.size(); ++i) {
        sparse[i] = kept(random) ? float(i) : nd;
        for (int c = 0; c < 4; ++c)
            lanes[4 * i + std::size_t(c)] = sparse[i];
    }
    filter->setFill(float4{-1, -1, -1, -1});
    filter->setProvider(planeProvider(context, w, h, sparse));
    const auto gray = test::filterOutput(*filter);
    auto colourFilter =
        NLCSolitaryPixelCorrectionTextureFilter::initWithContext(context, float4{-1, -1, -1, -1});
    colourFilter->setProvider(planeProvider(context, w, h, lanes, 4));
    const auto colour = test::filterOutput(*colourFilter);
    ASSERT_EQ(gray.size(), w * h);
    ASSERT_EQ(colour.size(), w * h * 4);
    std::size_t filled = 0;
    for (std::size_t i = 0; i < gray.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(gray[i]), std::bit_cast<std::uint32_t>(colour[4 * i])) << i;
        filled += gray[i] == -1.0f ? 1 : 0;
    }
    EXPECT_GT(filled, 10u);
}

TEST_F(CorrectionFilterTest, InvalidPixelsBecomeTheMeanOfTheirValidNeighbours) {
    const float nd = noDataSample();
    std::vector<float> plane(8 * 8);
    for (std::size_t i = 0; i < plane.size(); ++i)
        plane[i] = float(10 * (i % 8) + i / 8); // 10·x + y: the mean of a ring is its centre's value
    plane[2 * 8 + 2] = nd;
    plane[2 * 8 + 3] = std::nanf(""); // neighbours of each other: the invalid one is left out
    plane[5 * 8 + 5] = 1e31f;
    auto filter =
        NLCInvalidPixelCorrectionTextureFilter::initWithContext(context, float4{-1, -1, -1, -1}, false);
    ASSERT_TRUE(filter);
    filter->setProvider(planeProvider(context, 8, 8, plane));
    auto out = test::filterOutput(*filter);
    EXPECT_NEAR(out[2 * 8 + 2],
                (10 * 1 + 1 + 10 * 1 + 2 + 10 * 1 + 3 + 10 * 2 + 1 + 10 * 2 + 3 + 10 * 3 + 1 + 10 * 3 + 3) /
                    7.0,
                1e-4);
    EXPECT_NEAR(out[5 * 8 + 5], 55.0f, 1e-4);
    EXPECT_EQ(out[0], 0.0f) << "valid samples pass";

    // Same-colour neighbours two apart under a colour-filter array.
    filter->setCFA(true);
    plane.assign(plane.size(), 0);
    for (std::size_t i = 0; i < plane.size(); ++i)
        plane[i] = ((i % 8) % 2 == 0 && (i / 8) % 2 == 0) ? 1000.0f : 1.0f;
    plane[4 * 8 + 4] = nd;
    filter->setProvider(planeProvider(context, 8, 8, plane));
    out = test::filterOutput(*filter);
    EXPECT_EQ(out[4 * 8 + 4], 1000.0f);

    // Nothing valid around: the fill.
    filter->setProvider(planeProvider(context, 2, 1, {nd, nd}));
    filter->setDirty(true);
    out = test::filterOutput(*filter);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], -1.0f);
}

TEST_F(CorrectionFilterTest, PixelMaskPaintsInvalidSamples) {
    const float nd = noDataSample();
    const std::vector<float> plane{1, nd, std::nanf(""), 5, 1e30f, -0x1p97f};
    const float4 clear{0, 0, 0, 0}, red{1, 0, 0, 1};
    struct Case {
        std::shared_ptr<NLCPixelMaskTextureFilter> filter;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {NLCPixelMaskTextureFilter::initWithContext(context, clear, red), {0, 1, 1, 0, 1, 0}},
        {NLCPixelMaskTextureFilter::initWithContext(context, red), {1, 1, 1, 5, 1, -0x1p97f}},
        {NLCPixelMaskTextureFilter::initWithContext(context, clear, red, false), {1, 1, 1, 5, 1, -0x1p97f}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.filter);
        c.filter->setProvider(planeProvider(context, 6, 1, plane));
        EXPECT_EQ(test::filterOutput(*c.filter), c.expected);
    }

    // Colour: a pixel is invalid when one of its colour lanes is.
    auto filter = NLCPixelMaskTextureFilter::initWithContext(context, clear, red);
    filter->setProvider(planeProvider(context, 2, 1, {1, 2, 3, 1, 1, nd, 3, 1}, 4));
    EXPECT_EQ(test::filterOutput(*filter), (std::vector<float>{0, 0, 0, 0, 1, 0, 0, 1}));
}

} // namespace
} // namespace nl
