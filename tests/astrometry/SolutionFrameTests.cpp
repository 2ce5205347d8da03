// Pixel maps of the render's geometry, their inverses and a solution carried through them, and the
// card that marks a stored solution as describing the master's pixels.

#include "RenderGeometryCases.h"
#include "WCSTestSupport.h"
#include "astrometry/SolutionFrame.h"
#include "astrometry/WCS.h"

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace nl {
namespace {

using test::turnedTanHeader;

// The pixel on the sky of `wcs` that `other` puts at the same place, in `other`'s pixels.
Point samePlace(const WCS& wcs, const WCS& other, Point pixel) {
    const auto world = wcs.pixelToWorld(pixel);
    EXPECT_TRUE(world);
    const auto back = world ? other.worldToPixel(*world) : std::nullopt;
    EXPECT_TRUE(back);
    return back.value_or(Point{std::nan(""), std::nan("")});
}

TEST(SolutionFrameTest, InvertedUndoesTheMapAndRefusesSingularOnes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct Case {
        const char* name;
        PixelTransform t;
        bool invertible;
    } cases[] = {
        {"identity", {}, true},
        {"shift", {1, 0, 0, 1, -50, 12.5}, true},
        {"quarter turn", {0, 1, -1, 0, 0, 399}, true},
        {"mirror and half size", {-0.5, 0, 0, 0.5, 199.25, -0.25}, true},
        {"shear", {1.2, 0.3, -0.4, 0.9, 3, 7}, true},
        {"singular", {1, 2, 2, 4, 0, 0}, false},
        {"not finite", {1, 0, 0, 1, nan, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto inverse = c.t.inverted();
        ASSERT_EQ(inverse.has_value(), c.invertible);
        if (!inverse)
            continue;
        for (const Point p : {Point{0, 0}, Point{120.3, 80.7}, Point{-4, 310.6}}) {
            const Point there = c.t.map(p);
            const Point back = inverse->map(there);
            EXPECT_NEAR(back.x, p.x, 1e-9);
            EXPECT_NEAR(back.y, p.y, 1e-9);
            const Point composed = c.t.followedBy(*inverse).map(p);
            EXPECT_NEAR(composed.x, p.x, 1e-9);
            EXPECT_NEAR(composed.y, p.y, 1e-9);
        }
    }
}

// Each geometry of the render, retraced from the options: the rendered pixel of a master pixel is
// where the chain puts it, a solution carried forward puts a star's sky position on that pixel, and
// carried back by the inverse it is the master's solution again.
TEST(SolutionFrameTest, RenderedGeometryCarriesTheSolutionThereAndBack) {
    const auto master = WCS::initWithString(turnedTanHeader());
    ASSERT_TRUE(master);
    const QSize size(400, 300);
    std::vector<test::RenderGeometryCase> cases = test::renderGeometryCases();
    // A smaller layer on a canvas of its own size is not moved.
    cases.push_back({"bin 2 on its own canvas",
                     {{"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 2.0}},
                     {200, 150},
                     [](Point p) { return test::binnedPixel(p, 2); },
                     QRect(0, 0, 200, 150),
                     {200, 150}});
    const std::vector<Point> stars{{120.3, 80.7}, {250.0, 140.2}, {310.6, 220.9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frame = renderedFrame(c.options, size, c.canvas, Alignment::Skipped);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->picture, c.covers);
        const std::optional<PixelTransform> transform = frame->transform;
        const auto carried = transformedWCS(master, *transform);
        ASSERT_TRUE(carried);
        const auto inverse = transform->inverted();
        ASSERT_TRUE(inverse);
        const auto back = transformedWCS(carried, *inverse);
        ASSERT_TRUE(back);
        for (const Point& star : stars) {
            const Point want = c.place(star);
            const Point mapped = transform->map(star);
            EXPECT_NEAR(mapped.x, want.x, 1e-3);
            EXPECT_NEAR(mapped.y, want.y, 1e-3);
            const Point onCanvas = samePlace(*master, *carried, star);
            EXPECT_NEAR(onCanvas.x, want.x, 1e-3);
            EXPECT_NEAR(onCanvas.y, want.y, 1e-3);
            const Point again = samePlace(*master, *back, star);
            EXPECT_NEAR(again.x, star.x, 1e-6);
            EXPECT_NEAR(again.y, star.y, 1e-6);
        }
    }
}

TEST(SolutionFrameTest, UntraceableGeometryAndDistortionsCarryNothing) {
    const QSize size(400, 300);
    EXPECT_FALSE(renderedPixelTransform({{"Align.enable", true}}, size, size, Alignment::ToPick))
        << "a member whose fit is not known yet";
    EXPECT_FALSE(renderedPixelTransform({{"Align.enable", true},
                                         {"Align.solutionX.L0", QVariantList{3.0, 1.0, 2.0}},
                                         {"Align.solutionY.L0", QVariantList{1.0, 2.0, 4.0}}},
                                        size, size, Alignment::ToPick))
        << "a singular fit";
    EXPECT_FALSE(renderedPixelTransform({{"Binning.enable", true}, {"Binning.x", 0.0}}, size, size,
                                        Alignment::Skipped));
    EXPECT_FALSE(renderedPixelTransform({}, QSize(), size, Alignment::Skipped)) << "unknown master size";
    EXPECT_FALSE(renderedFrame({}, QSize(), size, Alignment::Skipped));

    const auto distorted = WCS::initWithString(turnedTanHeader(true));
    ASSERT_TRUE(distorted);
    ASSERT_TRUE(distorted->hasDistortions());
    EXPECT_EQ(transformedWCS(distorted, {}), distorted) << "the identity keeps any solution";
    for (const PixelTransform& t : {PixelTransform{0, 1, -1, 0, 0, 399}, PixelTransform{0.5, 0, 0, 0.5, 0, 0},
                                    PixelTransform{-1, 0, 0, 1, 399, 0}})
        EXPECT_FALSE(transformedWCS(distorted, t)) << "a turn, a scale or a mirror changes the polynomials";
}

// A stack member's Align resamples its picture, as it reaches the step, onto the pick's frame by
// the render's stored fit (a position of the pick's frame to the member's); the pick itself, and
// a version outside a stack, are not moved.
TEST(SolutionFrameTest, AlignmentCarriesAMemberOntoItsPicksFrame) {
    const QSize master(400, 300);
    // The member's binned picture is the pick's turned by 2° and moved by (12.5, -7.25).
    const double angle = 2 * std::numbers::pi / 180, c = std::cos(angle), s = std::sin(angle);
    const auto fromPick = [&](Point p) { return Point{12.5 + c * p.x - s * p.y, -7.25 + s * p.x + c * p.y}; };
    QVariantMap options{{"Binning.enable", true},
                        {"Binning.x", 2.0},
                        {"Binning.y", 2.0},
                        {"Align.enable", true},
                        {"Align.solutionX.L0", QVariantList{12.5, c, -s}},
                        {"Align.solutionY.L0", QVariantList{-7.25, s, c}}};
    const auto aligned = renderedPixelTransform(options, master, master, Alignment::ToPick);
    ASSERT_TRUE(aligned);
    for (const Point star : {Point{120.3, 80.7}, Point{250.0, 140.2}, Point{310.6, 220.9}}) {
        const Point onPick = aligned->map(star);
        const Point back = fromPick(onPick);
        const Point binned = test::binnedPixel(star, 2);
        EXPECT_NEAR(back.x, binned.x, 1e-9);
        EXPECT_NEAR(back.y, binned.y, 1e-9);
    }
    // The binned 200 × 150 picture lands where the fit puts it: turned by 2°, its corner
    // (-0.5, -0.5) at about (-12.2, 7.7) of the pick's frame, so cut at the canvas's left edge.
    const auto frame = renderedFrame(options, master, master, Alignment::ToPick);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->picture.left(), 0);
    EXPECT_NEAR(frame->picture.top(), 1, 1);
    EXPECT_NEAR(frame->picture.right() + 1, 200 * c + 150 * s - 12.2, 1.5);
    EXPECT_NEAR(frame->picture.bottom() + 1, 150 * c + 200 * s + 1, 1.5);
    // Later steps follow the alignment.
    options.insert("Mirror.enable", true);
    const auto mirrored = renderedPixelTransform(options, master, master, Alignment::ToPick);
    ASSERT_TRUE(mirrored);
    EXPECT_NEAR(mirrored->map({120.3, 80.7}).x, 399 - aligned->map({120.3, 80.7}).x, 1e-9);
    options.remove("Mirror.enable");

    // The pick (or a version outside a stack): Align leaves the binned picture centred on the canvas.
    const auto pick = renderedPixelTransform(options, master, master, Alignment::Skipped);
    ASSERT_TRUE(pick);
    const Point onPick = pick->map({120.3, 80.7});
    EXPECT_NEAR(onPick.x, test::binnedPixel({120.3, 80.7}, 2).x + 100, 1e-9);
    EXPECT_NEAR(onPick.y, test::binnedPixel({120.3, 80.7}, 2).y + 75, 1e-9);
    ASSERT_TRUE(alignmentPixelTransform(options));
    options.remove("Align.solutionY.L0");
    EXPECT_FALSE(alignmentPixelTransform(options)) << "half a fit";
}

// A crop or a placement on the canvas moves the pixels only: the polynomials of the pixels' offsets
// from the reference pixel go along unchanged, also through the stored text and back.
TEST(SolutionFrameTest, AShiftCarriesDistortionsExactly) {
    const auto distorted = WCS::initWithString(turnedTanHeader(true));
    ASSERT_TRUE(distorted);
    const PixelTransform shift{1, 0, 0, 1, -50, 12.5};
    const auto carried = transformedWCS(distorted, shift);
    ASSERT_TRUE(carried);
    EXPECT_TRUE(carried->hasDistortions());
    const auto stored = WCS::initWithString(carried->stringValue());
    ASSERT_TRUE(stored);
    const auto back = transformedWCS(stored, *shift.inverted());
    ASSERT_TRUE(back);
    for (const Point p : {Point{0, 0}, Point{120.3, 80.7}, Point{399, 299}, Point{-30, 310.6}}) {
        SCOPED_TRACE(testing::Message() << p.x << ", " << p.y);
        const auto want = distorted->pixelToWorld(p);
        ASSERT_TRUE(want);
        for (const auto& wcs : {carried, stored}) {
            const auto got = wcs->pixelToWorld(shift.map(p));
            ASSERT_TRUE(got);
            EXPECT_NEAR(got->x, want->x, 1e-9);
            EXPECT_NEAR(got->y, want->y, 1e-9);
        }
        const auto again = back->pixelToWorld(p);
        ASSERT_TRUE(again);
        EXPECT_NEAR(again->x, want->x, 1e-9);
        EXPECT_NEAR(again->y, want->y, 1e-9);
    }
}

// What a solver would not answer is still the picture's own: pixels made oblong by a pixel
// aspect ratio, or coarser than an arc minute by binning.
TEST(SolutionFrameTest, OblongAndCoarsePixelsKeepTheirSolution) {
    const auto master = WCS::initWithString(turnedTanHeader());
    ASSERT_TRUE(master);
    const struct {
        const char* name;
        PixelTransform t;
    } cases[] = {
        {"pixel aspect 2", {1, 0, 0, 2, 0, 0.5}},
        {"binning 8 (62″ pixels)", {0.125, 0, 0, 0.125, -0.4375, -0.4375}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto carried = transformedWCS(master, c.t);
        ASSERT_TRUE(carried);
        for (const Point star : {Point{120.3, 80.7}, Point{310.6, 220.9}}) {
            const Point there = samePlace(*master, *carried, star);
            EXPECT_NEAR(there.x, c.t.map(star).x, 1e-6);
            EXPECT_NEAR(there.y, c.t.map(star).y, 1e-6);
        }
    }
}

TEST(SolutionFrameTest, SingularMapsCarryNothing) {
    const auto plain = WCS::initWithString(turnedTanHeader());
    EXPECT_FALSE(transformedWCS(plain, {1, 2, 2, 4, 0, 0})) << "singular";
}

TEST(SolutionFrameTest, StoredTextSaysItDescribesTheMastersPixels) {
    const auto wcs = WCS::initWithString(turnedTanHeader());
    ASSERT_TRUE(wcs);
    EXPECT_FALSE(hasMasterFrameCard(wcs->stringValue())) << "written solutions say nothing of their frame";
    const QString stored = masterFrameText(*wcs);
    EXPECT_TRUE(hasMasterFrameCard(stored));
    EXPECT_EQ(stored.size() % 80, 0) << "whole cards";
    EXPECT_TRUE(stored.contains(QStringLiteral("NLFRAME = 'MASTER'")));
    const auto read = WCS::initWithString(stored);
    ASSERT_TRUE(read) << "the card does not disturb the solution";
    const Point there = samePlace(*wcs, *read, {120.3, 80.7});
    EXPECT_NEAR(there.x, 120.3, 1e-9);
    EXPECT_NEAR(there.y, 80.7, 1e-9);
    // A card named so only at the start of a card counts.
    EXPECT_FALSE(hasMasterFrameCard(QStringLiteral("COMMENT NLFRAME = 'MASTER'").leftJustified(80)));
    EXPECT_FALSE(hasMasterFrameCard(QStringLiteral("NLFRAME = 'CANVAS'").leftJustified(80)));
}

} // namespace
} // namespace nl
