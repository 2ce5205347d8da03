/*
 * Checks the arithmetic and the wording behind a stack without rendering an image: how the canvas
 * is cut into bands, the memory those bands cost, the member count each stack type accepts, the
 * weights members get, and what a failed alignment reports. Each test walks a table of inputs and
 * expected results and shares no state with the others. A band plan has to be made first, because
 * the memory figures are computed from it. The geometry named for a pick reappears in the
 * alignment note, which adds a fit type when the member's own is too weak.
 */
#include "render/stacking/StackPlan.h"
#include "support/ExpectedAssertions.h"

#include <cmath>

#include <gtest/gtest.h>

namespace nl::render {
namespace {

using namespace stackplan;

// The bands stay within 16384 rows and 2^24 samples, cover the canvas exactly once, and are as
// few as those bounds allow.
TEST(StackPlanTest, BandsBoundTheBandTextureAndCoverTheCanvas) {
    struct Case {
        std::uint64_t width, height, members;
        std::uint64_t bands, rowsPerBand, lastRows;
    };
    // In the first row, 10 members of 6000 samples make 60000 samples per canvas row, so 2^24
    // samples allow 279 rows. 4000 rows then need 15 bands, and spreading them evenly gives 267
    // rows per band, with 4000 - 14 × 267 = 262 left for the last. With 7 members and 16384 rows
    // the row bound decides: 2340 rows each would cover only 16380 rows in 7 bands, so it takes 8.
    const Case cases[] = {
        {6000, 4000, 10, 15, 267, 262},
        {100, 100, 2, 1, 100, 100},
        // 2000 members of 640 × 480: at most 8 rows (16000 band rows) per band, and the last
        // band ends at the canvas' last row.
        {640, 480, 2000, 60, 8, 8},
        {100, 16384, 7, 8, 2048, 2048},
        {1, 16384, 1, 1, 16384, 16384},
        {1, 16385, 1, 2, 8193, 8192},
        {6248, 4176, 20, 32, 131, 115},
        // More members than rows, or rows wider than the sample bound: one row per band.
        {10, 5, 16384, 5, 1, 1},
        {20000, 3, 1000, 3, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " x " << c.members);
        const BandPlan plan = planBands(c.width, c.height, c.members);
        EXPECT_EQ(plan.bands, c.bands);
        EXPECT_EQ(plan.rowsPerBand, c.rowsPerBand);
        // Stops the test here for an empty plan, as the count is unsigned and bands - 1 would wrap
        // around.
        ASSERT_GT(plan.bands, 0u);
        EXPECT_EQ(plan.rows(plan.bands - 1), c.lastRows);
        // An index one past the end must give 0 rows. In the first case band 15 would start at 15
        // × 267 = 4005, beyond row 4000, where a bare unsigned subtraction would wrap to a huge
        // count.
        EXPECT_EQ(plan.rows(plan.bands), 0u);
        std::uint64_t covered = 0;
        for (std::uint64_t b = 0; b < plan.bands; ++b) {
            // Comparing each start with the rows counted so far rules out both gaps and overlaps,
            // which the final sum alone could not do.
            EXPECT_EQ(plan.firstRow(b), covered) << "band " << b;
            EXPECT_GT(plan.rows(b), 0u) << "band " << b;
            covered += plan.rows(b);
        }
        EXPECT_EQ(covered, c.height);
        // A band cannot be thinner than one row, so a single row may exceed the sample bound:
        // 20000 × 1000 is 20 million samples against about 16.8 million. The bounds are therefore
        // checked only for thicker bands.
        if (plan.rowsPerBand > 1) {
            EXPECT_LE(c.members * plan.rowsPerBand, kMaxBandRows);
            EXPECT_LE(c.width * c.members * plan.rowsPerBand, kMaxBandSamples);
        }
        // With a single band the division below would be by zero. For 6000 × 4000 × 10, 14 bands
        // would need 286 rows each, rounded up, and 286 × 60000 = 17160000 samples is over the
        // bound.
        if (plan.bands > 1 && plan.rowsPerBand > 1) {
            // One band fewer would need more rows than the bounds allow.
            const std::uint64_t fewer = (c.height + plan.bands - 2) / (plan.bands - 1);
            EXPECT_TRUE(c.members * fewer > kMaxBandRows || c.width * c.members * fewer > kMaxBandSamples);
        }
    }
    // A zero in any of the three inputs gives a plan without bands, so a loop over its bands does
    // nothing.
    EXPECT_EQ(planBands(0, 10, 2).bands, 0u);
    EXPECT_EQ(planBands(10, 0, 2).bands, 0u);
    EXPECT_EQ(planBands(10, 10, 0).bands, 0u);
}

// Beside its members' images a stack holds one full band (the shorter last band replaces it,
// it does not come on top), the kernel's output for one band and the result's planes. For 20
// gray frames that is within a tenth of the members' images.
TEST(StackPlanTest, MemoryBesideTheMembersIsOneBandItsOutputAndTheResult) {
    struct Case {
        std::uint64_t width, height, members, channels;
        // Sizes in bytes, the factor 4 in the rows below being the size of one float sample.
        std::uint64_t band, bandOutput, result;
    };
    const Case cases[] = {
        {6248, 4176, 20, 1, 20 * 131 * 6248 * 4, 131 * 6248 * 4, 6248 * 4176 * 4},
        {6248, 4176, 20, 3, 20 * 131 * 6248 * 4, 131 * 6248 * 4, 3 * 6248 * 4176 * 4},
        {640, 480, 2000, 1, 2000 * 8 * 640 * 4, 8 * 640 * 4, 640 * 480 * 4},
        {100, 100, 2, 3, 2 * 100 * 100 * 4, 100 * 100 * 4, 3 * 100 * 100 * 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " x " << c.members);
        // The canvas height is not passed, so the size of the result depends on the plan carrying
        // it.
        const StackMemory memory =
            stackMemory(planBands(c.width, c.height, c.members), c.width, c.members, c.channels);
        EXPECT_EQ(memory.band, c.band);
        EXPECT_EQ(memory.bandOutput, c.bandOutput);
        // Only this part grows with the channel count: going from one channel to three in the
        // first two cases triples the result and leaves the band and its output as they were.
        EXPECT_EQ(memory.result, c.result);
        EXPECT_EQ(memory.total(), c.band + c.bandOutput + c.result);
        // Holds because no case here falls back to a one-row band that is wider than the sample
        // bound.
        EXPECT_LE(memory.band, kMaxBandSamples * sizeof(float));
    }
    const std::uint64_t members = 20ull * 6248 * 4176 * 4;
    // The total is 65479040 + 3273952 + 104366592 = 173119584 bytes, about 8.3 % of the 2087331840
    // bytes of the members' images.
    EXPECT_LT(double(stackMemory(planBands(6248, 4176, 20), 6248, 20, 1).total()), 0.1 * double(members));
}

// The cases sit on both sides of each limit: a Pick accepts one member where Sum does not, Median
// still accepts 256 but not 257, and Sum accepts 16384 but not 16385. At 16384 members a band of
// one canvas row already fills all the rows a band may have.
TEST(StackPlanTest, MemberLimitsByType) {
    struct Case {
        std::int64_t type;
        std::uint64_t members;
        const char* error; // null: within the limits
    };
    const Case cases[] = {
        {Pick, 0, "Insufficient images to stack."},
        {Pick, 1, nullptr},
        {Sum, 1, "Insufficient images to stack."},
        {SigmaClip, 0, "Insufficient images to stack."},
        {Mean, 2, nullptr},
        {Median, 256, nullptr},
        {Median, 257, "Too many images for this stack type."},
        {SigmaClip, 257, "Too many images for this stack type."},
        {Sum, 257, nullptr},
        {Sum, 16384, nullptr},
        {Sum, 16385, "Too many images to stack."},
        {Pick, 16385, "Too many images to stack."},
    };
    for (const Case& c : cases) {
        const auto error = limitError(c.type, c.members);
        // No error is expected here, so the loop moves on before the checks below dereference it.
        if (!c.error) {
            EXPECT_FALSE(error) << c.type << " / " << c.members;
            continue;
        }
        ASSERT_TRUE(error) << c.type << " / " << c.members;
        EXPECT_EQ(error->code(), Error::internalError);
        EXPECT_EQ(error->localizedDescription(), QString::fromUtf8(c.error));
    }
}

TEST(StackPlanTest, WeightsByWeightingType) {
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        // The three numbers of a member are its weight, its median and its HFD, in that order.
        std::vector<MemberFacts> members;
        bool weighting;
        // Has no effect while weighting is off, as the last case shows with medians of 0 that
        // would otherwise be an error.
        std::int64_t type;
        std::vector<float> weights; // empty: "Unable to compute image weight."
    };
    // Sharpness and background weights are the smallest HFD or median divided by the member's own,
    // so HFDs of 2, 3 and 4 give 1, 2/3 and 1/2. A member of weight 0 still counts towards that
    // minimum: with medians 10 (left out) and 20, the second weighs 10 / 20 = 0.5, not 1. The base
    // weight is 1 for a member that takes part, even if its own weight is 3.
    const Case cases[] = {
        {"off: every member 1, weight 0 stays out", {{0.5, 1, 1}, {2, 1, 1}, {0, 1, 1}}, false, 0, {1, 1, 0}},
        {"manual", {{0.5, 1, 1}, {2, 1, 1}, {0, 1, 1}}, true, ManualWeighting, {0.5f, 2, 0}},
        {"sharpness", {{1, 1, 2}, {1, 1, 3}, {1, 1, 4}}, true, SharpnessWeighting, {1, float(2.0 / 3), 0.5f}},
        {"background", {{1, 10, 1}, {1, 20, 1}, {1, 40, 1}}, true, BackgroundWeighting, {1, 0.5f, 0.25f}},
        // A member the user left out weighs 0 whatever the weighting computes for it.
        {"sharpness, weight 0", {{1, 1, 2}, {0, 1, 3}}, true, SharpnessWeighting, {1, 0}},
        {"background, weight 0", {{0, 10, 1}, {1, 20, 1}}, true, BackgroundWeighting, {0, 0.5f}},
        {"unknown type keeps the base weight", {{3, 1, 1}, {0, 1, 1}}, true, 7, {1, 0}},
        {"a weight that is not a number", {{nan, 1, 1}, {1, 1, 1}}, true, ManualWeighting, {0, 1}},
        {"background with a median of 0", {{1, 0, 1}, {1, 20, 1}}, true, BackgroundWeighting, {}},
        {"sharpness with a negative HFD", {{1, 1, -1}, {1, 1, 2}}, true, SharpnessWeighting, {}},
        {"background without weighting ignores medians",
         {{1, 0, 1}, {1, 0, 1}},
         false,
         BackgroundWeighting,
         {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto weights = memberWeights(c.members, c.weighting, c.type);
        if (c.weights.empty()) {
            ASSERT_FALSE(weights);
            EXPECT_EQ(weights.error().localizedDescription(),
                      QStringLiteral("Unable to compute image weight."));
            continue;
        }
        ASSERT_OK(weights);
        // The comparison is exact, with no tolerance, and a NaN left in the result would fail it
        // because NaN equals nothing.
        EXPECT_EQ(*weights, c.weights);
    }
}

// The geometry a pick's options give its picture, named in chain order as a failure to align says
// it; switches on with settings that change nothing (a turn by 360°, a binning 1 × 1, a resize by
// 1) give none.
TEST(StackPlanTest, APicksGeometryIsNamedByItsSteps) {
    const struct {
        QVariantMap options;
        QStringList named;
    } cases[] = {
        {{}, {}},
        {{{"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 2.0}}, {"Binning"}},
        {{{"Binning.enable", true}, {"Binning.x", 1}, {"Binning.y", 1.0}}, {}},
        {{{"Binning.enable", false}, {"Binning.x", 2.0}, {"Binning.y", 2.0}}, {}},
        {{{"Crop.enable", true}, {"Crop.size", "{200, 150}"}}, {"Crop"}},
        {{{"Rotate.enable", true}, {"Rotate.angle", 360.0}}, {}},
        {{{"Rotate.enable", true}, {"Rotate.angle", 90.0}, {"Mirror.enable", true}}, {"Mirror", "Rotate"}},
        {{{"Resize.enable", true}, {"Resize.value", 1.0}, {"Flip.enable", true}}, {"Flip"}},
        {{{"Resize.enable", true}, {"Resize.value", 0.5}}, {"Resize"}},
    };
    for (const auto& [options, named] : cases) {
        SCOPED_TRACE(QStringList(options.keys()).join(", ").toStdString());
        EXPECT_EQ(pictureGeometry(options), named);
    }
    // Without any named step there is no note at all, not a sentence with empty brackets.
    EXPECT_EQ(pickGeometryNote(QStringLiteral("P"), {}), QString());
    EXPECT_EQ(
        pickGeometryNote(QStringLiteral("P"), {QStringLiteral("Binning"), QStringLiteral("Rotate")}),
        QStringLiteral("Its alignment must take the geometry of the stack’s pick “P” (Binning, Rotate)."));
}

// The first fit type that takes the map from the pick's picture to a member's, and what a member
// that fails to align is told: the pick's geometry, and the fit type that takes it where its own
// does not (a mirrored pick takes "Affine"; a mirror and a flip together are a half turn).
TEST(StackPlanTest, AFailureToAlignNamesTheFitTypeThatTakesThePicksGeometry) {
    const QVariantMap binned{{"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 2.0}};
    const QVariantMap mirrored{{"Mirror.enable", true}};
    // The map's own key order would put Flip before Mirror, so the expected "Mirror, Flip" shows
    // that the names follow the chain and not the options' sorting.
    const struct {
        const char* what;
        QVariantMap pick;
        QVariantMap member; // with its fit type
        // Depends on the difference between the two pictures, not on the fit type the member has
        // set: a pick binned 2 × 2 needs a scale, but if the member is binned alike the scales
        // cancel and a translation is enough. Unequal scales of the two axes, as in binning 2 × 1,
        // need Affine.
        std::int64_t least;
        // The second half, naming a fit type, appears only if the member's own is below the least
        // one. A pick resized by a half needs type 2, so a member set to 3 is told the geometry
        // alone.
        QString note;
    } cases[] = {
        {"nothing", {}, {{"Align.fitType", 0}}, TranslateFit, {}},
        {"a cropped pick",
         {{"Crop.enable", true}, {"Crop.size", "{512, 384}"}},
         {{"Align.fitType", 0}},
         TranslateFit,
         "Its alignment must take the geometry of the stack’s pick “P” (Crop)."},
        {"a mirrored pick",
         mirrored,
         {{"Align.fitType", 2}},
         AffineFit,
         "Its alignment must take the geometry of the stack’s pick “P” (Mirror): the fit type “Affine” "
         "takes it, “Scale, rotate and translate” does not."},
        {"a mirrored pick, the member fitting Affine",
         mirrored,
         {{"Align.fitType", 3}},
         AffineFit,
         "Its alignment must take the geometry of the stack’s pick “P” (Mirror)."},
        {"a flipped pick",
         {{"Flip.enable", true}},
         {{"Align.fitType", 1}},
         AffineFit,
         "Its alignment must take the geometry of the stack’s pick “P” (Flip): the fit type “Affine” takes "
         "it, “Rotate and translate” does not."},
        {"a pick mirrored and flipped",
         {{"Mirror.enable", true}, {"Flip.enable", true}},
         {{"Align.fitType", 1}},
         RotateTranslateFit,
         "Its alignment must take the geometry of the stack’s pick “P” (Mirror, Flip)."},
        {"a pick turned by 90°",
         {{"Rotate.enable", true}, {"Rotate.angle", 90.0}},
         {{"Align.fitType", 0}},
         RotateTranslateFit,
         "Its alignment must take the geometry of the stack’s pick “P” (Rotate): the fit type “Rotate and "
         "translate” takes it, “Translate” does not."},
        {"a binned pick",
         binned,
         {{"Align.fitType", 1}},
         ScaleRotateTranslateFit,
         "Its alignment must take the geometry of the stack’s pick “P” (Binning): the fit type “Scale, "
         "rotate and translate” takes it, “Rotate and translate” does not."},
        {"a pick and a member binned alike",
         binned,
         {{"Align.fitType", 0}, {"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 2.0}},
         TranslateFit,
         "Its alignment must take the geometry of the stack’s pick “P” (Binning)."},
        {"a member binned on its own",
         {},
         {{"Align.fitType", 0}, {"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 2.0}},
         ScaleRotateTranslateFit,
         "Its alignment must take its own geometry (Binning): the fit type “Scale, rotate and translate” "
         "takes it, “Translate” does not."},
        {"a pick binned 2 × 1",
         {{"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 1.0}},
         {{"Align.fitType", 2}},
         AffineFit,
         "Its alignment must take the geometry of the stack’s pick “P” (Binning): the fit type “Affine” "
         "takes it, “Scale, rotate and translate” does not."},
        {"a pick resized by a half",
         {{"Resize.enable", true}, {"Resize.value", 0.5}},
         {{"Align.fitType", 3}},
         ScaleRotateTranslateFit,
         "Its alignment must take the geometry of the stack’s pick “P” (Resize)."},
        {"a member whose pixels are oblong",
         {},
         {{"Align.fitType", 2}, {"PixelAspectRatio.enable", true}, {"PixelAspectRatio.value", 1.5}},
         AffineFit,
         "Its alignment must take its own geometry (Pixel Aspect Ratio): the fit type “Affine” takes it, "
         "“Scale, rotate and translate” does not."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(leastFitType(c.pick, c.member), c.least);
        EXPECT_EQ(alignmentNote(QStringLiteral("P"), c.pick, c.member), c.note);
    }
    EXPECT_EQ(fitTypeTitle(AffineFit), QStringLiteral("Affine"));
    // The types run from 0 to 3, and a number beyond them has an empty title.
    EXPECT_EQ(fitTypeTitle(4), QString());
}

} // namespace
} // namespace nl::render
