// The canvas view's geometry: conversions between image pixels and view points, the part of the
// viewport the image takes, fitting, and the measuring code's pixel centres.

#include "canvas/ViewGeometry.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace nl::canvas {
namespace {

ViewGeometry makeGeometry(double scale, Size document, Size clip, float m, Point origin) {
    ViewGeometry g;
    g.scale = scale;
    g.document = document;
    g.clip = clip;
    g.frame = clip;
    g.magnification = m;
    g.origin = origin;
    return g;
}

void expectNear(Point got, Point want, const char* what) {
    EXPECT_NEAR(got.x, want.x, 1e-9) << what;
    EXPECT_NEAR(got.y, want.y, 1e-9) << what;
}

TEST(ViewGeometry, ImagePointsSurviveTheRoundTripThroughTheView) {
    struct Case {
        double scale;
        float m;
        Point origin;
    };
    const Case cases[] = {
        {1, 1, {0, 0}},           {2, 1, {0, 0}},
        {1, 0.25f, {-800, -300}}, {2, 3.5f, {120.25, 40.5}},
        {2, 20, {999.9, 10}},     {1, 0.01f, {-40000, -30000}},
    };
    for (const Case& c : cases) {
        const ViewGeometry g =
            makeGeometry(c.scale, {3000 / c.scale, 2000 / c.scale}, {800, 600}, c.m, c.origin);
        for (Point p : {Point{0, 0}, Point{17.5, 1999}, Point{2999.25, 0.75}, Point{-5, 2500}}) {
            expectNear(g.pointToImage(g.pointFromImage(p)), p, "point");
            const Rect r = Rect::make(p.x, p.y, 12.5, 3);
            const Rect back = g.rectToImage(g.rectFromImage(r));
            expectNear(back.origin, r.origin, "rect origin");
            EXPECT_NEAR(back.size.width, 12.5, 1e-9);
            EXPECT_NEAR(back.size.height, 3, 1e-9);
        }
        // The image's top-left corner is the document's top-left corner.
        expectNear(g.pointFromImage({0, 0}), {-c.origin.x * c.m, (g.document.height - c.origin.y) * c.m},
                   "top-left");
    }
}

TEST(ViewGeometry, AtMagnificationOneAnImagePixelCoversOneDevicePixel) {
    for (double scale : {1.0, 2.0}) {
        const ViewGeometry g = makeGeometry(scale, {4000 / scale, 3000 / scale}, {800, 600}, 1, {0, 0});
        const Size pixel = g.sizeFromImage({1, 1});
        EXPECT_DOUBLE_EQ(pixel.width * scale, 1.0);
        EXPECT_DOUBLE_EQ(pixel.height * scale, 1.0);
        EXPECT_DOUBLE_EQ(g.sizeToImage({1, 1}).width, scale);
        EXPECT_DOUBLE_EQ(g.pointSize(), 1.0);
    }
}

// The image area: the part of the viewport the image takes, in whole points.
TEST(ViewGeometry, ImageAreaCentresShrinksAndFills) {
    struct Case {
        const char* name;
        Size document;
        float m;
        Point origin; // as proposed; the centring rule applies
        Rect area;
    };
    const Size clip{800, 600};
    const Case cases[] = {
        // Smaller than the viewport: centred, X = −v.x · m with v.x = ⌊(b − c / m) / 2⌋.
        {"centred", {100, 50}, 2, {0, 0}, Rect::make(300, 250, 200, 100)},
        {"centred at 1.5", {100, 50}, 1.5f, {0, 0}, Rect::make(325, 262, 150, 75)},
        // Larger: the viewport is full.
        {"filled", {1000, 800}, 1, {100, 100}, Rect::make(0, 0, 800, 600)},
        // Wider only: centred vertically, full width.
        {"wide", {2000, 100}, 1, {300, 0}, Rect::make(0, 250, 800, 100)},
    };
    for (const Case& c : cases) {
        ViewGeometry g = makeGeometry(1, c.document, clip, c.m, {});
        g.origin = g.constrainedOrigin(c.origin);
        EXPECT_EQ(g.imageArea(), c.area) << c.name;
        if (g.origin.x < 0) {
            // The picture starts where the area does: the layer carries the offset.
            const Point bottomLeft = g.pointFromImage({0, c.document.height * g.scale});
            EXPECT_EQ(std::floor(bottomLeft.x), c.area.origin.x) << c.name;
            EXPECT_EQ(g.origin.x, std::floor((c.document.width - clip.width / c.m) / 2)) << c.name;
        }
    }
}

TEST(ViewGeometry, WidthShrinksPastTheImagesRightEdge) {
    // Scrolled beyond the right edge (as an elastic scroll can): the area ends with the image.
    const ViewGeometry g = makeGeometry(1, {1000, 800}, {400, 300}, 2, {850, 100});
    const Rect area = g.imageArea();
    EXPECT_EQ(area.size.width, (1000 - 850) * 2);
    EXPECT_EQ(area.size.height, 300);
    // At the edge itself nothing shrinks.
    const ViewGeometry atEdge = makeGeometry(1, {1000, 800}, {400, 300}, 2, {800, 100});
    EXPECT_EQ(atEdge.imageArea().size.width, 400);
}

TEST(ViewGeometry, FitKeepsWithinTheMagnificationLimits) {
    struct Case {
        Size document;
        Size frame;
        std::optional<float> m;
    };
    const Case cases[] = {
        {{4000, 3000}, {800, 800}, 0.2f},      {{10, 10}, {800, 800}, 20.0f}, // not 80
        {{400000, 300000}, {800, 600}, 0.01f}, {{400, 300}, {800, 600}, 2.0f},
        {{0, 0}, {800, 600}, std::nullopt},    {{400, 300}, {0, 600}, std::nullopt},
    };
    for (const Case& c : cases) {
        ViewGeometry g;
        g.document = c.document;
        g.frame = c.frame;
        EXPECT_EQ(g.fitMagnification(), c.m) << c.document.width << " in " << c.frame.width;
    }
}

TEST(ViewGeometry, VisibleBoundsReachBeyondASmallImage) {
    for (double scale : {1.0, 2.0}) {
        ViewGeometry g = makeGeometry(scale, {100 / scale, 50 / scale}, {800, 600}, 1, {});
        g.origin = g.constrainedOrigin({0, 0});
        const Rect bounds = g.visibleImageBounds();
        EXPECT_LT(bounds.minX(), 0);
        EXPECT_LT(bounds.minY(), 0);
        EXPECT_GT(bounds.maxX(), 100);
        EXPECT_GT(bounds.maxY(), 50);
        // The viewport in image pixels: 800 × 600 points hold 800s × 600s pixels at m = 1.
        EXPECT_EQ(bounds.size.width, 800 * scale);
        EXPECT_EQ(bounds.size.height, 600 * scale);
        EXPECT_EQ(bounds.origin.x, std::floor(bounds.origin.x));
    }
}

TEST(ViewGeometry, ScrollOriginsStayWithinTheDocument) {
    ViewGeometry g = makeGeometry(1, {1000, 800}, {400, 300}, 1, {});
    expectNear(g.constrainedOrigin({-50, 900}), {0, 500}, "clamped");
    expectNear(g.constrainedOrigin({250.5, 10.25}), {250.5, 10.25}, "kept");
}

TEST(ViewGeometry, MagnificationsOutsideTheLimitsAreClampedAndNonFiniteOnesRefused) {
    EXPECT_EQ(ViewGeometry::clampMagnification(1e9f), 20.0f);
    EXPECT_EQ(ViewGeometry::clampMagnification(0), 0.01f);
    EXPECT_EQ(ViewGeometry::clampMagnification(-3), 0.01f);
    EXPECT_EQ(ViewGeometry::clampMagnification(0.5f), 0.5f);
    EXPECT_FALSE(ViewGeometry::isValidMagnification(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_FALSE(ViewGeometry::isValidMagnification(std::numeric_limits<float>::infinity()));
    EXPECT_FALSE(ViewGeometry::isValidMagnification(-std::numeric_limits<float>::infinity()));
    EXPECT_TRUE(ViewGeometry::isValidMagnification(0.3f));
}

TEST(ViewGeometry, AMeasuredCentroidLandsOnItsPixelsCentre) {
    // Centroids put pixel centres on integers; the canvas puts pixel i on [i, i + 1).
    const Point image = imageFromCentred({10, 20});
    EXPECT_EQ(image, (Point{10.5, 20.5}));
    EXPECT_EQ(centredFromImage(image), (Point{10, 20}));
    for (double scale : {1.0, 2.0}) {
        const ViewGeometry g = makeGeometry(scale, {100, 100}, {400, 300}, 8, {2, 3});
        const Rect pixel = g.rectFromImage(Rect::make(10, 20, 1, 1));
        const Point view = g.pointFromImage(image);
        EXPECT_NEAR(view.x, pixel.minX() + pixel.size.width / 2, 1e-9);
        EXPECT_NEAR(view.y, pixel.minY() + pixel.size.height / 2, 1e-9);
    }
}

} // namespace
} // namespace nl::canvas
