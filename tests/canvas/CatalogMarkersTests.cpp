// The catalog objects of the canvas view as the drawing pass hands them to the WCS overlay layer:
// the magnitude cut-off, the density bound, sizes, the limit of each kind's group, and a kind
// switched off in the view.

#include "canvas/CanvasView.h"
#include "canvas/overlays/CatalogMarkers.h"
#include "canvas/overlays/OverlayLayer.h"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <QTest>

#include <gtest/gtest.h>

namespace nl::canvas {
namespace {

namespace T = OverlayObjectType;

// Gives every catalog kind a usable size: all three radii take r, and the axes are always 10 and
// 5. A test that needs other axes, or different r1 and r2, overwrites them before adding the
// object to a store.
OverlayObject object(std::uint64_t type, Point point, double mag, double r = 4) {
    OverlayObject o;
    o.type = type;
    o.point = point;
    o.mag = mag;
    o.r = o.r1 = o.r2 = r;
    o.a = 10;
    o.b = 5;
    return o;
}

// A pass over a layer of `size` points with image positions taken as layer positions.
CatalogMarkerPass pass(Size size = {800, 600}, double k = 1) {
    // The limits are left at their defaults here; tests about the cut-off set p.limits themselves,
    // the others use magnitude 5 and rely on the defaults letting it through.
    CatalogMarkerPass p;
    p.layerSize = size;
    p.pointsPerPixel = k;
    // The identity mapping keeps k out of the positions, so k changes sizes only and the x given
    // to an object is the x read back from its marker.
    p.toLayer = [](Point image) { return image; };
    p.overlayObjectType = T::DeepSky | T::Stars | T::SolarSystem;
    return p;
}

// Every symbol bit is set, so the results do not depend on a choice of kinds made in the layer.
// The size should match the layerSize of the pass drawn into it, as both helpers default to 800 ×
// 600.
OverlayLayer layerOf(Size size = {800, 600}) {
    OverlayLayer layer;
    layer.setSize(size);
    layer.setSymbolMask(~std::uint64_t{0});
    layer.setLabelMask(0);
    return layer;
}

// The x of a marker serves as the identity of its object. The order of the layer's list is kept,
// because the tests compare whole sequences and look at the first and last entry.
std::vector<double> drawnX(const OverlayLayer& layer, CatalogKind kind) {
    std::vector<double> xs;
    for (const CatalogMarker& marker : layer.catalogObjects(kind))
        xs.push_back(marker.point.x);
    return xs;
}

// The limit is inclusive and ends the walk instead of filtering: in the first case 12 is still
// drawn, 12.3 stops the pass, and the 9 behind it at x = 50 is not reached. What is drawn
// therefore depends on the order of the stored objects.
TEST(CatalogMarkers, APassEndsAtTheFirstObjectFainterThanTheLimit) {
    // Magnitudes in list order and the x of each; the limit is 12.
    struct Case {
        const char* name;
        std::vector<double> mags;
        std::vector<double> drawn;
    };
    // Every ordered comparison with NaN is false, so a check written as "fainter than the limit"
    // lets the object pass, while a negated "within the limit" would end the list there.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"cut-off ends the list", {8, 11.5, 12, 12.3, 9}, {10, 20, 30}},
        {"no magnitude goes on", {8, nan, 11}, {10, 20, 30}},
        {"first too faint", {13, 8}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OverlayObjectStore store;
        for (std::size_t i = 0; i < c.mags.size(); ++i)
            store.add(object(T::Star, {10.0 * double(i + 1), 100}, c.mags[i]));
        OverlayLayer layer = layerOf();
        CatalogMarkerPass p = pass();
        p.limits.star = 12;
        drawCatalogMarkers(layer, store, p);
        EXPECT_EQ(drawnX(layer, CatalogKind::Star), c.drawn);
    }
}

TEST(CatalogMarkers, DensityBoundsEachKindToOnePer64x64PointsOfTheLayer) {
    // 800 × 600 = 480000 square points: at most 117 objects of one kind; objects outside the
    // layer neither show nor count.
    OverlayObjectStore store;
    // These come first in the list, at x = -10 down to -59. If they used up the bound, only 67 of
    // the 117 places would be left for the stars inside the layer.
    for (int i = 0; i < 50; ++i)
        store.add(object(T::Star, {-10.0 - i, 100}, 5));
    // Here x equals the position in the list, counted from 1, so a last drawn x of 117 shows that
    // the first 117 were kept without gaps.
    for (int i = 0; i < 300; ++i)
        store.add(object(T::Star, {1.0 + i, 200}, 5));
    for (int i = 0; i < 300; ++i)
        store.add(object(T::Galaxy, {1.0 + i, 300}, 5));
    OverlayLayer layer = layerOf();
    drawCatalogMarkers(layer, store, pass());
    const std::vector<double> stars = drawnX(layer, CatalogKind::Star);
    // Stops the test on a wrong count, since front() and back() must not be called on an empty
    // vector.
    ASSERT_EQ(stars.size(), 117u);
    EXPECT_EQ(stars.front(), 1.0); // the first ones inside the layer
    EXPECT_EQ(stars.back(), 117.0);
    EXPECT_EQ(layer.catalogObjects(CatalogKind::Galaxy).size(), 117u); // each kind on its own

    // A quarter of the area, a quarter of the objects (120000 / 4096 = 29.3).
    OverlayLayer small = layerOf({400, 300});
    // The single-type call returns the number drawn, with the bound rounded down. All 300 stars at
    // x = 1 to 300 and y = 200 fit into 400 × 300, so the area and not the edge is what limits
    // them.
    EXPECT_EQ(drawOverlayObjectType(small, store, T::Star, pass({400, 300})), 29);
}

TEST(CatalogMarkers, SizesFollowTheMagnificationWithTheirFloors) {
    struct Case {
        const char* name;
        std::uint64_t type;
        double r, a, b, k;
        SymbolSize expected;
    };
    // Axes are scaled by k first and then raised together to a = 8. The globular cluster's 3 and 2
    // become 6 and 4 at k = 2, then grow by 8/6 to 8 and 16/3. A zero axis has no ratio to keep
    // and stays 0. Radii are floored after scaling: 1 × 0.5 gives 0.5, drawn as 2.5.
    const Case cases[] = {
        {"small galaxy grows to a = 8, ratio kept", T::Galaxy, 0, 2, 1, 1, {.r = 8, .a = 8, .b = 4}},
        {"galaxy without size stays 0", T::Galaxy, 0, 0, 0, 1, {.r = 0, .a = 0, .b = 0}},
        {"large galaxy scaled", T::Galaxy, 0, 20, 10, 0.5, {.r = 10, .a = 10, .b = 5}},
        {"globular cluster uses a'", T::GlobularCluster, 0, 3, 2, 2, {.r = 8, .a = 8, .b = 16.0 / 3}},
        {"star radius floor 2.5", T::Star, 1, 0, 0, 0.5, {.r = 2.5, .r1 = 2.5, .r2 = 2.5}},
        {"star radius scaled", T::Star, 4, 0, 0, 2, {.r = 8, .r1 = 8, .r2 = 8}},
        {"quasar radius floor", T::Quasar, 1, 5, 5, 1, {.r = 2.5, .r1 = 2.5, .r2 = 2.5}},
        {"comet radius floor", T::Comet, 1, 0, 0, 1, {.r = 2.5, .r1 = 2.5, .r2 = 2.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OverlayObjectStore store;
        OverlayObject o = object(c.type, {100, 100}, 5, c.r);
        o.a = c.a;
        o.b = c.b;
        store.add(o);
        OverlayLayer layer = layerOf();
        drawCatalogMarkers(layer, store, pass({800, 600}, c.k));
        // The result is dereferenced unchecked, so each type in the table must have a catalog
        // kind.
        const CatalogKind kind = *catalogKind(c.type);
        ASSERT_EQ(layer.catalogObjects(kind).size(), 1u);
        const SymbolSize& size = layer.catalogObjects(kind).front().size;
        if (c.type == T::Galaxy) {
            EXPECT_DOUBLE_EQ(size.a, c.expected.a);
            EXPECT_DOUBLE_EQ(size.b, c.expected.b);
        } else {
            EXPECT_DOUBLE_EQ(size.r, c.expected.r);
        }
    }

    // A variable star's two radii, each with the floor.
    OverlayObjectStore store;
    // The radii are floored separately: 1 rises to 2.5 while 6 stays, so their ratio is not kept
    // as it is for axes.
    OverlayObject v = object(T::VariableStar, {50, 50}, 5);
    v.r1 = 1;
    v.r2 = 6;
    store.add(v);
    OverlayLayer layer = layerOf();
    drawCatalogMarkers(layer, store, pass());
    ASSERT_EQ(layer.catalogObjects(CatalogKind::VariableStar).size(), 1u);
    EXPECT_DOUBLE_EQ(layer.catalogObjects(CatalogKind::VariableStar).front().size.r1, 2.5);
    EXPECT_DOUBLE_EQ(layer.catalogObjects(CatalogKind::VariableStar).front().size.r2, 6);
}

TEST(CatalogMarkers, EachKindUsesTheLimitOfItsGroup) {
    // A magnitude-15 object of every kind; the limit of one group at 10, the others at 30: only
    // the kinds of that group disappear.
    const std::uint64_t groups[] = {T::DeepSky, T::Stars, T::SolarSystem};
    for (std::uint64_t group : groups) {
        OverlayObjectStore store;
        // All objects share one point; each kind has its own list in the layer, so one marker per
        // kind is expected.
        for (CatalogKind kind : allCatalogKinds)
            store.add(object(overlayObjectType(kind), {100, 100}, 15));
        CatalogMarkerPass p = pass();
        p.limits = {.deepSky = 30, .star = 30, .solarSystem = 30};
        if (group == T::DeepSky)
            p.limits.deepSky = 10;
        else if (group == T::Stars)
            p.limits.star = 10;
        else
            p.limits.solarSystem = 10;
        OverlayLayer layer = layerOf();
        drawCatalogMarkers(layer, store, p);
        for (CatalogKind kind : allCatalogKinds) {
            SCOPED_TRACE(static_cast<int>(kind));
            const bool inGroup = (overlayObjectType(kind) & group) != 0;
            EXPECT_EQ(layer.catalogObjects(kind).size(), inGroup ? 0u : 1u);
        }
    }
    // Quasars sit in the deep-sky mask's top bit; exoplanet hosts with the stars.
    CatalogMagnitudeLimits limits{.deepSky = 1, .star = 2, .solarSystem = 3};
    EXPECT_EQ(catalogMagnitudeLimit(limits, T::Quasar), 1);
    EXPECT_EQ(catalogMagnitudeLimit(limits, T::ExoplanetHostStar), 2);
    EXPECT_EQ(catalogMagnitudeLimit(limits, T::Comet), 3);
    // A type outside the three groups gets the fixed value 20 and none of the limits passed in.
    EXPECT_EQ(catalogMagnitudeLimit(limits, T::GridPaths), 20);
}

TEST(CatalogMarkers, ColoursComeFromOneTableForBothAppearances) {
    OverlayObjectStore store;
    store.add(object(T::Galaxy, {100, 100}, 5));
    store.add(object(T::Star, {200, 100}, 5));
    for (bool dark : {false, true}) {
        CatalogMarkerPass p = pass();
        p.dark = dark;
        OverlayLayer layer = layerOf();
        drawCatalogMarkers(layer, store, p);
        const QColor galaxy = layer.catalogObjects(CatalogKind::Galaxy).front().color;
        const QColor star = layer.catalogObjects(CatalogKind::Star).front().color;
        // Colours are checked by the distance between channels, not by exact values, so shades may
        // be tuned as long as galaxies stay clearly green and stars clearly blue in both
        // appearances.
        EXPECT_GT(galaxy.green(), galaxy.red() + 100);
        EXPECT_NEAR(galaxy.alphaF(), 0.75, 0.01);
        EXPECT_GT(star.blue(), star.red() + 200);
        EXPECT_NEAR(star.alphaF(), 0.4, 0.01);
    }
}

TEST(CatalogMarkers, ClearingAKindsBitRemovesItsSymbolsButKeepsTheObjects) {
    auto view = std::make_unique<CanvasView>();
    view->setSettings(CanvasSettings{.animationDisabled = true});
    view->resize(400, 300);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    QImage image(200, 100, QImage::Format_RGB32);
    image.fill(Qt::black);
    view->setImage(image);
    view->setMagnification(1);
    view->setOverlayObjectType(view->overlayObjectType() | T::Star | T::Galaxy);
    view->addOverlayObject(object(T::Star, {50, 50}, 5));
    view->addOverlayObject(object(T::Galaxy, {100, 50}, 5));
    // grab() renders the viewport before it returns, so the markers can be read on the next line
    // without waiting for the event loop. The picture itself is not needed.
    auto paintNow = [&] { (void)view->viewport()->grab(); };
    paintNow();
    // The screen shows the catalog objects through the view's catalog sheet.
    const OverlayLayer& layer = view->catalogOverlay();
    EXPECT_EQ(layer.catalogObjects(CatalogKind::Star).size(), 1u);
    EXPECT_EQ(layer.catalogObjects(CatalogKind::Galaxy).size(), 1u);

    view->setOverlayObjectType(view->overlayObjectType() & ~T::Star);
    paintNow();
    EXPECT_TRUE(layer.catalogObjects(CatalogKind::Star).empty());
    EXPECT_EQ(layer.catalogObjects(CatalogKind::Galaxy).size(), 1u);
    // The store hands out a pointer, so it is checked before the size is read through it.
    ASSERT_NE(view->overlayObjects().objects(T::Star), nullptr);
    EXPECT_EQ(view->overlayObjects().objects(T::Star)->size(), 1u);

    // A lower limit takes effect at the next pass without anything else changing.
    view->setOverlayObjectType(view->overlayObjectType() | T::Star);
    // The star has magnitude 5, so a limit of 4 drops it and 20 brings it back, with the same
    // stored object in both passes.
    view->starMagnitudeLimit = 4;
    paintNow();
    EXPECT_TRUE(layer.catalogObjects(CatalogKind::Star).empty());
    view->starMagnitudeLimit = 20;
    paintNow();
    EXPECT_EQ(layer.catalogObjects(CatalogKind::Star).size(), 1u);
}

} // namespace
} // namespace nl::canvas
