// The expected values below were computed by an independent implementation of the PDF blend
// formulas and of the Porter-Duff operators over an opaque backdrop (a short Python program),
// not by this library.

#include "image/BlendModes.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace nl {
namespace {

// Absorbs float rounding in the formulas and in the literals below; it is about 17 times the float
// epsilon at 1.
constexpr float kTolerance = 2e-6f;

// Backdrop and source pairs; each expected row holds, per pair, the result at opacity 1 and 0.5.
constexpr std::array<std::pair<float, float>, 3> kGrayPairs = {{{0.3f, 0.7f}, {0.8f, 0.4f}, {0.1f, 0.2f}}};

// Pair p sits at index 2p for opacity 1 and 2p + 1 for opacity 0.5, so the results for {0.8, 0.4}
// are elements 2 and 3.
struct GrayCase {
    BlendMode mode;
    std::array<float, 6> expected;
};

// Multiply gives 0.3 * 0.7 = 0.21, and half opacity lands midway to the backdrop at 0.255. Copy
// keeps nothing of the backdrop, so half opacity gives 0.35. PlusLighter clamps after opacity is
// applied: {0.8, 0.4} gives 0.8 + 0.2 = 1 at 0.5, not 0.9, the midpoint between 0.8 and the
// clamped 1. Hue, Saturation and Color return the backdrop, since a gray has neither hue nor
// saturation.
const GrayCase kGrayCases[] = {
    {BlendMode::Normal, {0.7f, 0.5f, 0.4f, 0.6f, 0.2f, 0.15f}},
    {BlendMode::Multiply, {0.21f, 0.255f, 0.32f, 0.56f, 0.02f, 0.06f}},
    {BlendMode::Screen, {0.79f, 0.545f, 0.88f, 0.84f, 0.28f, 0.19f}},
    {BlendMode::Overlay, {0.42f, 0.36f, 0.76f, 0.78f, 0.04f, 0.07f}},
    {BlendMode::Darken, {0.3f, 0.3f, 0.4f, 0.6f, 0.1f, 0.1f}},
    {BlendMode::Lighten, {0.7f, 0.5f, 0.8f, 0.8f, 0.2f, 0.15f}},
    {BlendMode::ColorDodge, {1, 0.65f, 1, 0.9f, 0.125f, 0.1125f}},
    {BlendMode::ColorBurn, {0, 0.15f, 0.5f, 0.65f, 0, 0.05f}},
    {BlendMode::SoftLight, {0.399089023f, 0.349544512f, 0.768f, 0.784f, 0.046f, 0.073f}},
    {BlendMode::HardLight, {0.58f, 0.44f, 0.64f, 0.72f, 0.04f, 0.07f}},
    {BlendMode::Difference, {0.4f, 0.35f, 0.4f, 0.6f, 0.1f, 0.1f}},
    {BlendMode::Exclusion, {0.58f, 0.44f, 0.56f, 0.68f, 0.26f, 0.18f}},
    {BlendMode::Hue, {0.3f, 0.3f, 0.8f, 0.8f, 0.1f, 0.1f}},
    {BlendMode::Saturation, {0.3f, 0.3f, 0.8f, 0.8f, 0.1f, 0.1f}},
    {BlendMode::Color, {0.3f, 0.3f, 0.8f, 0.8f, 0.1f, 0.1f}},
    {BlendMode::Luminosity, {0.7f, 0.5f, 0.4f, 0.6f, 0.2f, 0.15f}},
    {BlendMode::Clear, {0, 0, 0, 0, 0, 0}},
    {BlendMode::Copy, {0.7f, 0.35f, 0.4f, 0.2f, 0.2f, 0.1f}},
    {BlendMode::SourceIn, {0.7f, 0.35f, 0.4f, 0.2f, 0.2f, 0.1f}},
    {BlendMode::SourceOut, {0, 0, 0, 0, 0, 0}},
    {BlendMode::SourceAtop, {0.7f, 0.5f, 0.4f, 0.6f, 0.2f, 0.15f}},
    {BlendMode::DestinationOver, {0.3f, 0.3f, 0.8f, 0.8f, 0.1f, 0.1f}},
    {BlendMode::DestinationIn, {0.3f, 0.15f, 0.8f, 0.4f, 0.1f, 0.05f}},
    {BlendMode::DestinationOut, {0, 0.15f, 0, 0.4f, 0, 0.05f}},
    {BlendMode::DestinationAtop, {0.3f, 0.15f, 0.8f, 0.4f, 0.1f, 0.05f}},
    {BlendMode::XOR, {0, 0.15f, 0, 0.4f, 0, 0.05f}},
    {BlendMode::PlusDarker, {0, 0.15f, 0.2f, 0.5f, 0, 0}},
    {BlendMode::PlusLighter, {1, 0.65f, 1, 1, 0.3f, 0.2f}},
};

TEST(BlendModesTest, EveryModeBlendsGraySamplesByItsFormula) {
    // Only the counts are compared, so each mode needs exactly one row; a duplicated row would
    // hide a missing one.
    ASSERT_EQ(std::size(kGrayCases), std::size_t(kBlendModeCount));
    for (const GrayCase& c : kGrayCases) {
        for (std::size_t p = 0; p < kGrayPairs.size(); ++p) {
            const auto [backdrop, source] = kGrayPairs[p];
            EXPECT_NEAR(compositeGray(c.mode, backdrop, source, 1.0f), c.expected[2 * p], kTolerance)
                << "mode " << int(c.mode) << " pair " << p << " opacity 1";
            EXPECT_NEAR(compositeGray(c.mode, backdrop, source, 0.5f), c.expected[2 * p + 1], kTolerance)
                << "mode " << int(c.mode) << " pair " << p << " opacity 0.5";
        }
    }
}

// Inputs where the plain formulas divide by zero or switch branch. Dodge divides by 1 - source and
// burn by source, so sources 1 and 0 need a fixed answer that depends on the backdrop. Soft light
// uses its cubic for backdrops up to 0.25 when the source is above 0.5: D(0.2) = 0.448, so 0.2 +
// 0.8 * 0.248 = 0.3984.
TEST(BlendModesTest, DodgeBurnAndSoftLightEndCases) {
    struct Case {
        BlendMode mode;
        float backdrop, source, expected;
    } cases[] = {
        {BlendMode::ColorDodge, 0.0f, 1.0f, 0.0f}, // a black backdrop stays black
        {BlendMode::ColorDodge, 0.5f, 1.0f, 1.0f},
        {BlendMode::ColorBurn, 1.0f, 0.0f, 1.0f}, // a white backdrop stays white
        {BlendMode::ColorBurn, 0.5f, 0.0f, 0.0f},
        {BlendMode::SoftLight, 0.2f, 0.9f, 0.3984f}, // the cubic branch of D(Cb)
    };
    for (const Case& c : cases)
        EXPECT_NEAR(compositeGray(c.mode, c.backdrop, c.source, 1.0f), c.expected, kTolerance) << int(c.mode);
}

struct RGBCase {
    BlendMode mode;
    RGBColor backdrop, source;
    RGBColor opaque;  // at opacity 1
    RGBColor partial; // at opacity 0.6
};

// The luminances of B and S are close, 0.443 and 0.458, so in the table Luminosity is B shifted up
// by 0.015 and Color is S shifted down by 0.015, both without clipping. B rises from red to blue
// and S falls, so swapped components show.
constexpr RGBColor B{0.2f, 0.5f, 0.8f};
constexpr RGBColor S{0.9f, 0.3f, 0.1f};

// Normal at 0.6 gives red 0.4 * 0.2 + 0.6 * 0.9 = 0.62; DestinationOut leaves 0.2 * (1 - 0.6) =
// 0.08. Hue rescales S to the saturation of B: its range of 0.8 becomes 0.6, giving {0.6, 0.15, 0}
// with luminance 0.2685, and adding 0.1745 to each component restores B's luminance of 0.443.
const RGBCase kRGBCases[] = {
    {BlendMode::Normal, B, S, {0.9f, 0.3f, 0.1f}, {0.62f, 0.38f, 0.38f}},
    {BlendMode::Multiply, B, S, {0.18f, 0.15f, 0.08f}, {0.188f, 0.29f, 0.368f}},
    {BlendMode::Screen, B, S, {0.92f, 0.65f, 0.82f}, {0.632f, 0.59f, 0.812f}},
    {BlendMode::Overlay, B, S, {0.36f, 0.3f, 0.64f}, {0.296f, 0.38f, 0.704f}},
    {BlendMode::Darken, B, S, {0.2f, 0.3f, 0.1f}, {0.2f, 0.38f, 0.38f}},
    {BlendMode::Lighten, B, S, {0.9f, 0.5f, 0.8f}, {0.62f, 0.5f, 0.8f}},
    {BlendMode::ColorDodge, B, S, {1, 0.714285714f, 0.888888889f}, {0.68f, 0.628571429f, 0.853333333f}},
    {BlendMode::ColorBurn, B, S, {0.111111111f, 0, 0}, {0.146666667f, 0.2f, 0.32f}},
    {BlendMode::SoftLight, B, S, {0.3984f, 0.4f, 0.672f}, {0.31904f, 0.44f, 0.7232f}},
    {BlendMode::HardLight, B, S, {0.84f, 0.3f, 0.16f}, {0.584f, 0.38f, 0.416f}},
    {BlendMode::Difference, B, S, {0.7f, 0.2f, 0.7f}, {0.5f, 0.32f, 0.74f}},
    {BlendMode::Exclusion, B, S, {0.74f, 0.5f, 0.74f}, {0.524f, 0.5f, 0.764f}},
    {BlendMode::Hue, B, S, {0.7745f, 0.3245f, 0.1745f}, {0.5447f, 0.3947f, 0.4247f}},
    {BlendMode::Saturation, B, S, {0.119f, 0.519f, 0.919f}, {0.1514f, 0.5114f, 0.8714f}},
    {BlendMode::Color, B, S, {0.885f, 0.285f, 0.085f}, {0.611f, 0.371f, 0.371f}},
    {BlendMode::Luminosity, B, S, {0.215f, 0.515f, 0.815f}, {0.209f, 0.509f, 0.809f}},
    {BlendMode::Clear, B, S, {0, 0, 0}, {0, 0, 0}},
    {BlendMode::Copy, B, S, {0.9f, 0.3f, 0.1f}, {0.54f, 0.18f, 0.06f}},
    {BlendMode::SourceIn, B, S, {0.9f, 0.3f, 0.1f}, {0.54f, 0.18f, 0.06f}},
    {BlendMode::SourceOut, B, S, {0, 0, 0}, {0, 0, 0}},
    {BlendMode::SourceAtop, B, S, {0.9f, 0.3f, 0.1f}, {0.62f, 0.38f, 0.38f}},
    {BlendMode::DestinationOver, B, S, {0.2f, 0.5f, 0.8f}, {0.2f, 0.5f, 0.8f}},
    {BlendMode::DestinationIn, B, S, {0.2f, 0.5f, 0.8f}, {0.12f, 0.3f, 0.48f}},
    {BlendMode::DestinationOut, B, S, {0, 0, 0}, {0.08f, 0.2f, 0.32f}},
    {BlendMode::DestinationAtop, B, S, {0.2f, 0.5f, 0.8f}, {0.12f, 0.3f, 0.48f}},
    {BlendMode::XOR, B, S, {0, 0, 0}, {0.08f, 0.2f, 0.32f}},
    {BlendMode::PlusDarker, B, S, {0.1f, 0, 0}, {0.14f, 0.08f, 0.26f}},
    {BlendMode::PlusLighter, B, S, {1, 0.8f, 0.9f}, {0.74f, 0.68f, 0.86f}},
};

// EXPECT lets one wrong component be reported along with the others. Failures point into this
// helper, so the label and mode number are what identify the table row.
void expectColor(RGBColor actual, RGBColor expected, const char* what, int mode) {
    EXPECT_NEAR(actual.r, expected.r, kTolerance) << what << " mode " << mode << " red";
    EXPECT_NEAR(actual.g, expected.g, kTolerance) << what << " mode " << mode << " green";
    EXPECT_NEAR(actual.b, expected.b, kTolerance) << what << " mode " << mode << " blue";
}

TEST(BlendModesTest, EveryModeBlendsRGBColoursByItsFormula) {
    ASSERT_EQ(std::size(kRGBCases), std::size_t(kBlendModeCount));
    for (const RGBCase& c : kRGBCases) {
        expectColor(compositeRGB(c.mode, c.backdrop, c.source, 1.0f), c.opaque, "opacity 1", int(c.mode));
        expectColor(compositeRGB(c.mode, c.backdrop, c.source, 0.6f), c.partial, "opacity 0.6", int(c.mode));
    }
}

// These modes shift all components by one amount to reach a target luminance, which can take them
// outside 0 to 1. Clipping then pulls them toward that luminance and so preserves it. The color
// red has luminance 0.34: Luminosity with white shifts it by 0.66 to {1.56, 0.76, 0.76}, and
// clipping gives {1, 1, 1}.
TEST(BlendModesTest, NonSeparableModesClipIntoTheGamut) {
    const RGBColor red{0.9f, 0.1f, 0.1f};
    const RGBColor green{0.2f, 0.9f, 0.4f};
    const RGBColor lilac{0.7f, 0.6f, 0.95f};
    // Hue of lilac on green: lilac is stretched to green's saturation of 0.7, {0.2, 0, 0.7}, then
    // shifted by 0.498 to luminance 0.635, {0.698, 0.498, 1.198}. Blue exceeds 1, so distances
    // from 0.635 are scaled by 0.365 / 0.563 = 0.648, which gives red 0.675844.
    struct Case {
        BlendMode mode;
        RGBColor backdrop, source, expected;
    } cases[] = {
        {BlendMode::Luminosity, red, {1, 1, 1}, {1, 1, 1}}, // pushed above 1
        {BlendMode::Luminosity, red, {0, 0, 0}, {0, 0, 0}}, // pushed below 0
        {BlendMode::Color, red, {1, 1, 1}, {0.34f, 0.34f, 0.34f}},
        {BlendMode::Hue, green, lilac, {0.675843694f, 0.546181172f, 1}},
        {BlendMode::Saturation, green, lilac, {0.4175f, 0.7675f, 0.5175f}},
        {BlendMode::Color, green, lilac, {0.6665f, 0.5665f, 0.9165f}},
        {BlendMode::Luminosity, green, lilac, {0.2335f, 0.9335f, 0.4335f}},
    };
    for (const Case& c : cases)
        expectColor(compositeRGB(c.mode, c.backdrop, c.source, 1.0f), c.expected, "clip", int(c.mode));
    EXPECT_NEAR(luminance({1, 0, 0}), 0.30f, 1e-7f);
    EXPECT_NEAR(luminance({0, 1, 0}), 0.59f, 1e-7f);
    EXPECT_NEAR(luminance({0, 0, 1}), 0.11f, 1e-7f);
}

// The single-pixel functions serve as the reference for the row functions. Taking 37 pixels 4 or 8
// at a time leaves 1 or 5 at the end, so the remainder is tested as well.
TEST(BlendModesTest, RowsMatchSinglePixelsAndLeaveTheFourthComponent) {
    // Rows longer than a vector register, for every mode, in gray and RGB.
    const std::size_t n = 37;
    std::vector<float> graySource(n), grayBackdrop(n), rgbSource(4 * n), rgbBackdrop(4 * n);
    for (std::size_t i = 0; i < n; ++i) {
        graySource[i] = float(i) / n;
        grayBackdrop[i] = 1.0f - float(i) / (2 * n);
        for (int c = 0; c < 3; ++c) {
            rgbSource[4 * i + c] = float((i * 7 + c * 3) % n) / n;
            rgbBackdrop[4 * i + c] = float((i * 5 + c * 11) % n) / n;
        }
        // No blend of values in 0 to 1 yields 42, and the source's fourth component is 0, so a
        // write to this one shows.
        rgbBackdrop[4 * i + 3] = 42.0f;
    }
    for (int m = 0; m < kBlendModeCount; ++m) {
        const auto mode = static_cast<BlendMode>(m);
        // Rows are blended in place, so each mode starts from a new copy; the untouched originals
        // feed the single-pixel calls.
        std::vector<float> gray = grayBackdrop;
        blendGrayRow(mode, graySource.data(), gray.data(), n, 0.75f);
        std::vector<float> rgb = rgbBackdrop;
        blendRGBRow(mode, rgbSource.data(), rgb.data(), n, 0.75f);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_FLOAT_EQ(gray[i], compositeGray(mode, grayBackdrop[i], graySource[i], 0.75f))
                << m << " " << i;
            const RGBColor expected =
                compositeRGB(mode, {rgbBackdrop[4 * i], rgbBackdrop[4 * i + 1], rgbBackdrop[4 * i + 2]},
                             {rgbSource[4 * i], rgbSource[4 * i + 1], rgbSource[4 * i + 2]}, 0.75f);
            EXPECT_FLOAT_EQ(rgb[4 * i], expected.r) << m << " " << i;
            EXPECT_FLOAT_EQ(rgb[4 * i + 1], expected.g) << m << " " << i;
            EXPECT_FLOAT_EQ(rgb[4 * i + 2], expected.b) << m << " " << i;
            EXPECT_EQ(rgb[4 * i + 3], 42.0f);
        }
    }
}

TEST(BlendModesTest, UnknownNumbersDrawAsNormal) {
    for (std::int64_t number : {-1, 28, 1000})
        EXPECT_EQ(blendModeFromNumber(number), BlendMode::Normal) << number;
    // Numbers in range must map to themselves, so the fallback to Normal cannot hide a missing
    // mode.
    for (std::int64_t number = 0; number < kBlendModeCount; ++number)
        EXPECT_EQ(static_cast<std::int64_t>(blendModeFromNumber(number)), number);
}

} // namespace
} // namespace nl
