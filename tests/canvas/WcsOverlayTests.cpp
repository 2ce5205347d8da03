// The WCS overlay's content through real WCSLIB descriptions: gnomonic headers of 1″ per pixel at
// 0h/0°, near the pole and across 0h/24h. Grid steps, scale bar, labels, the catalog conversions,
// the guards against steps that are zero or not finite, the ±180° fold, and the half-pixel
// between the WCS's centred pixels and the canvas's pixel cells.

#include "TanHeaders.h"
#include "astrometry/WCS.h"
#include "astrometry/WcsCache.h"
#include "canvas/overlays/WcsOverlay.h"
#include "catalogs/CatalogObject.h"
#include "catalogs/CatalogObjectIdentifier.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QPainterPath>

#include <gtest/gtest.h>

namespace nl::canvas {
namespace {

using test::tanWCS;

// A view of 800 × 600 points on the 4000 × 3000 frame at magnification m, centred on the frame.
WcsOverlayView viewOf(float m, double scale = 1, bool toScreen = true) {
    WcsOverlayView view;
    ViewGeometry& g = view.geometry;
    g.scale = scale;
    g.document = {4000 / scale, 3000 / scale};
    g.clip = {800, 600};
    g.frame = g.clip;
    g.magnification = m;
    g.origin = g.constrainedOrigin({(g.document.width - 800 / m) / 2, (g.document.height - 600 / m) / 2});
    view.drawingToScreen = toScreen;
    view.orientationOrigin = {800 - 8 - 32, 8 + 32};
    return view;
}

constexpr Size canvas{4000, 3000};

TEST(WcsOverlay, GridStepsSpanAtMost200Points) {
    const auto wcs = tanWCS(0, 1e-6); // WCS takes no reference at exactly (0, 0)
    ASSERT_TRUE(wcs);
    struct Case {
        float m;
        double scale;
        bool toScreen;
        double raStep; // degrees
        double decStep;
    };
    // At 1″ per pixel the limit is 200 / m pixels, times the backing scale on a screen: 2′ (120″)
    // and 10s of time (150″) at 200; 5′ and 20s at 400; 30′ and 2m at 2000.
    const Case cases[] = {
        {1, 1, true, 15.0 / 360, 1.0 / 30},
        {1, 2, true, 15.0 / 180, 1.0 / 12},
        {1, 2, false, 15.0 / 360, 1.0 / 30},
        {0.1f, 1, true, 15.0 / 30, 1.0 / 2},
    };
    for (const Case& c : cases) {
        const Point step = wcsOptimalInterval({0, 0}, *wcs, viewOf(c.m, c.scale, c.toScreen));
        EXPECT_NEAR(step.x, c.raStep, 1e-12) << c.m << " " << c.scale << " " << c.toScreen;
        EXPECT_NEAR(step.y, c.decStep, 1e-12) << c.m << " " << c.scale << " " << c.toScreen;
    }
}

TEST(WcsOverlay, ScaleBarTakesTheLargestStepWithinTheSpan) {
    const auto wcs = tanWCS(0, 1e-6); // WCS takes no reference at exactly (0, 0)
    ASSERT_TRUE(wcs);
    // 100 pixels span 100″; a span of 0.9° needs m = (100 / 3600) / 0.9.
    const float m = float((100.0 / 3600) / 0.9);
    const auto bar = wcsScaleBar(*wcs, viewOf(m));
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->label, QStringLiteral("30′"));
    EXPECT_NEAR(bar->length, 55.6, 0.05);
    struct Case {
        float m;
        QString label;
    };
    // At m = 1: 100″ spans → 1′ (60″, 60 points); at 16: 6.25″ → 5″ (80 points).
    for (const Case& c : {Case{1, QStringLiteral("1′")}, Case{16, QStringLiteral("5″")}})
        EXPECT_EQ(wcsScaleBar(*wcs, viewOf(c.m))->label, c.label) << c.m;
    // A span that is not a positive number has no bar; a bar is no longer than the view is wide.
    for (float bad : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()})
        EXPECT_FALSE(wcsScaleBar(*wcs, viewOf(bad))) << bad;
    WcsOverlayView narrow = viewOf(m);
    narrow.geometry.clip.width = 40;
    EXPECT_EQ(wcsScaleBar(*wcs, narrow)->length, 40);
}

TEST(WcsOverlay, GridLabelsDropZeroSecondsAndTheGridCrossesTheView) {
    const auto wcs = tanWCS(0, 1e-6); // WCS takes no reference at exactly (0, 0)
    ASSERT_TRUE(wcs);
    const auto grid = wcsGrid(*wcs, canvas, viewOf(1));
    ASSERT_TRUE(grid);
    // 800 × 600 visible pixels: about 5 meridians 150″ apart and 5 parallels 120″ apart.
    EXPECT_GE(grid->paths.size(), 8u);
    EXPECT_LE(grid->paths.size(), 14u);
    int whole = 0;
    int withSeconds = 0;
    for (const GridLabel& label : grid->labels) {
        EXPECT_FALSE(label.text.endsWith(QStringLiteral(" 00s"))) << label.text.toStdString();
        EXPECT_FALSE(label.text.endsWith(QStringLiteral(" 00″"))) << label.text.toStdString();
        if (label.text.endsWith(u'm') || label.text.endsWith(u'′'))
            ++whole;
        if (label.text.endsWith(u's'))
            ++withSeconds;
    }
    EXPECT_GE(whole, 2);       // 00h 00m and the whole minutes of arc
    EXPECT_GE(withSeconds, 2); // 00h 00m 10s and so on
    // Every path lies in image coordinates over the visible part.
    for (const QPainterPath& path : grid->paths) {
        ASSERT_FALSE(path.isEmpty());
        const QRectF box = path.boundingRect(); // a meridian's has no width
        EXPECT_TRUE(box.left() <= 2400 && box.right() >= 1600 && box.top() <= 1800 && box.bottom() >= 1200)
            << box.x() << "," << box.y();
    }
}

// The same point by point: a grid whose lines stay the same lines while the view moves.
bool samePath(const QPainterPath& a, const QPainterPath& b) {
    if (a.elementCount() != b.elementCount())
        return false;
    for (int i = 0; i < a.elementCount(); ++i) {
        const QPainterPath::Element e = a.elementAt(i);
        const QPainterPath::Element f = b.elementAt(i);
        if (e.type != f.type || e.x != f.x || e.y != f.y)
            return false;
    }
    return true;
}

// Lines worked out over a reach around the view run on past the view into it; the labels are those
// of the lines cut to the view; the view moved within the reach gets the very same lines and
// labels of its own.
TEST(WcsOverlay, LinesRunAcrossTheReachAndAreLabelledAsTheViewCutsThem) {
    const auto wcs = tanWCS(0, 1e-6); // WCS takes no reference at exactly (0, 0)
    ASSERT_TRUE(wcs);
    const WcsOverlayView view = viewOf(1);
    const Rect visible = view.geometry.visibleImageBounds();
    const Rect reach = Rect::make(visible.minX() - 700, visible.minY() - 700, visible.size.width + 1400,
                                  visible.size.height + 1400);
    const auto cut = wcsGrid(*wcs, canvas, view);
    const auto far = wcsGrid(*wcs, canvas, view, reach);
    ASSERT_TRUE(cut && far);
    // About 5 + 5 lines over the view, 14 + 16 over the reach; each reaches the reach, and each line
    // over the view is part of one over the reach.
    EXPECT_GE(far->paths.size(), cut->paths.size() + 10);
    for (const QPainterPath& path : far->paths) {
        ASSERT_FALSE(path.isEmpty());
        const QRectF box = path.boundingRect();
        EXPECT_TRUE(box.left() <= reach.maxX() && box.right() >= reach.minX() && box.top() <= reach.maxY() &&
                    box.bottom() >= reach.minY());
    }
    for (const QPainterPath& path : cut->paths) {
        const QRectF box = path.boundingRect();
        int containing = 0;
        for (const QPainterPath& longer : far->paths) {
            const QRectF outer = longer.boundingRect().adjusted(-1e-6, -1e-6, 1e-6, 1e-6);
            containing += outer.contains(box.topLeft()) && outer.contains(box.bottomRight()) &&
                          longer.boundingRect().height() + longer.boundingRect().width() >
                              box.height() + box.width() + 100;
        }
        EXPECT_EQ(containing, 1) << box.x() << "," << box.y();
    }
    // The labels: those of the lines over the view, where the view puts them.
    auto sorted = [](std::vector<GridLabel> labels) {
        std::sort(labels.begin(), labels.end(),
                  [](const GridLabel& a, const GridLabel& b) { return a.text < b.text; });
        return labels;
    };
    const std::vector<GridLabel> expected = sorted(cut->labels);
    const std::vector<GridLabel> labels = sorted(far->labels);
    ASSERT_EQ(labels.size(), expected.size());
    ASSERT_GE(labels.size(), 6u);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        EXPECT_EQ(labels[i].text, expected[i].text);
        EXPECT_NEAR(labels[i].point.x, expected[i].point.x, 1e-6) << labels[i].text.toStdString();
        EXPECT_NEAR(labels[i].point.y, expected[i].point.y, 1e-6) << labels[i].text.toStdString();
    }
    // The view moved by 300 × 200 pixels within the reach: the same lines, point by point; the
    // labels follow the view.
    WcsOverlayView moved = view;
    moved.geometry.origin = {view.geometry.origin.x + 300, view.geometry.origin.y + 200};
    ASSERT_FALSE(moved.geometry.visibleImageBounds() == visible);
    const auto again = wcsGrid(*wcs, canvas, moved, reach);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->paths.size(), far->paths.size());
    for (std::size_t i = 0; i < far->paths.size(); ++i)
        EXPECT_TRUE(samePath(again->paths[i], far->paths[i])) << i;
    const auto movedCut = wcsGrid(*wcs, canvas, moved);
    ASSERT_TRUE(movedCut);
    const std::vector<GridLabel> movedLabels = sorted(again->labels);
    const std::vector<GridLabel> movedExpected = sorted(movedCut->labels);
    ASSERT_EQ(movedLabels.size(), movedExpected.size());
    for (std::size_t i = 0; i < movedLabels.size(); ++i) {
        EXPECT_EQ(movedLabels[i].text, movedExpected[i].text);
        EXPECT_NEAR(movedLabels[i].point.x, movedExpected[i].point.x, 1e-6);
        EXPECT_NEAR(movedLabels[i].point.y, movedExpected[i].point.y, 1e-6);
    }
}

// A line through the reference sky position passes through the centre of the reference pixel:
// CRPIX (1001, 801) in FITS counting is pixel (1000, 800), centred on (1000.5, 800.5).
TEST(WcsOverlay, TheReferencePositionLandsOnTheCentreOfTheReferencePixel) {
    const auto wcs = tanWCS(30, 20, false, 1001, 801);
    ASSERT_TRUE(wcs);
    const std::vector<Point> meridian = {{30, 19.99}, {30, 20}, {30, 20.01}};
    const QPainterPath path = wcsBezierPath(meridian, *wcs);
    ASSERT_EQ(path.elementCount(), 3);
    EXPECT_NEAR(path.elementAt(1).x, 1000.5, 1e-6);
    EXPECT_NEAR(path.elementAt(1).y, 800.5, 1e-6);
    // The meridian runs down the image column through that centre.
    EXPECT_NEAR(path.elementAt(0).x, 1000.5, 1e-6);
    EXPECT_NEAR(path.elementAt(2).x, 1000.5, 1e-6);
}

TEST(WcsOverlay, StepsThatAreZeroOrNotFiniteGiveNoLines) {
    const auto wcs = tanWCS(0, 1e-6); // WCS takes no reference at exactly (0, 0)
    ASSERT_TRUE(wcs);
    const Rect bounds = Rect::make(0, 0, 4000, 3000);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (Point step : {Point{0, 0}, Point{nan, 0}, Point{0, inf}, Point{inf, inf}}) {
        EXPECT_TRUE(wcsGridLine({0, 0}, step, bounds, *wcs).empty()) << step.x << "," << step.y;
        int lines = 0;
        wcsIterateGridLines({0, 0}, {0, 1.0 / 30}, step, bounds, *wcs, [&](const auto&) { ++lines; });
        EXPECT_EQ(lines, 0);
    }
    // A start without finite coordinates (the aligned start of a direction without a step).
    EXPECT_TRUE(wcsGridLine({nan, 0}, {0, 1.0 / 30}, bounds, *wcs).empty());
    EXPECT_TRUE(std::isnan(wcsAlignPoint({1, 1}, {0, 1}).x));
    EXPECT_EQ(wcsAlignPoint({1.5, -1.5}, {1, 1}).x, 2);
    EXPECT_EQ(wcsAlignPoint({1.5, -1.5}, {1, 1}).y, -2);
    EXPECT_EQ(wcsAlignPoint({0.049999, 0}, {0.1, 0.1}).x, 0);
    // A line of coarse steps: at most 360 / step + 1 positions, and a real line's positions are
    // consecutive steps.
    const auto line = wcsGridLine({0, 0}, {0, 1.0 / 30}, bounds, *wcs);
    ASSERT_GE(line.size(), 2u);
    EXPECT_LE(line.size(), 101u);
    for (std::size_t i = 1; i < line.size(); ++i)
        EXPECT_NEAR(line[i].y - line[i - 1].y, 1.0 / 30, 1e-12);
}

// A parallel across ±180° has a step across the fold of normalizeWorld; its world midpoint lies
// on the far side of the sky, where a gnomonic projection fails. The path keeps its positions.
TEST(WcsOverlay, AParallelAcrossTheFoldKeepsItsPath) {
    const auto wcs = tanWCS(180, 10);
    ASSERT_TRUE(wcs);
    const std::vector<Point> parallel = {{179.96, 10}, {179.98, 10}, {-179.99, 10}, {-179.97, 10}};
    const QPainterPath path = wcsBezierPath(parallel, *wcs);
    ASSERT_FALSE(path.isEmpty());
    // Four positions; the fold step gets no points between, the others bend too little for any.
    EXPECT_EQ(path.elementCount(), 4);
    // A grid line built across the fold from the right ascension 180 itself.
    const auto line = wcsGridLine({179.99, 10}, {0.01, 0}, Rect::make(0, 0, 4000, 3000), *wcs);
    ASSERT_GE(line.size(), 3u);
    EXPECT_FALSE(wcsBezierPath(line, *wcs).isEmpty());
    // A grid over the frame near the pole and one across 0h/24h have lines and labels.
    for (const auto& other : {tanWCS(0, 89.9), tanWCS(359.99, -30)}) {
        ASSERT_TRUE(other);
        const auto grid = wcsGrid(*other, canvas, viewOf(0.25f));
        ASSERT_TRUE(grid);
        EXPECT_GE(grid->paths.size(), 4u);
        int drawn = 0;
        for (const QPainterPath& p : grid->paths)
            drawn += !p.isEmpty();
        EXPECT_GE(drawn, 4);
    }
}

// The kind that draws each catalog type, and the kinds that admit it, as one table.
TEST(WcsOverlay, CatalogTypesMapToKindsBothWays) {
    namespace T = OverlayObjectType;
    struct Row {
        std::int64_t type;
        std::uint64_t drawnAs;
        std::uint64_t admittedBy; // every kind bit that admits it
    };
    const Row rows[] = {
        {0, T::Star, 0},
        {1, T::BrightNebula, 0},
        {2, T::Quasar, T::Quasar},
        {3, T::OpenCluster, T::Galaxy},
        {4, T::Galaxy, T::Galaxy},
        {5, T::BrightNebula, T::BrightNebula},
        {6, T::GlobularCluster, T::GlobularCluster},
        {7, T::DarkNebula, T::DarkNebula},
        {8, T::BrightNebula, T::BrightNebula},
        {9, T::BrightNebula, T::BrightNebula},
        {10, T::BrightNebula, T::BrightNebula | T::OpenCluster},
        {11, T::OpenCluster, T::OpenCluster},
        {12, T::PlanetaryNebula, T::PlanetaryNebula},
        {13, T::BrightNebula, T::BrightNebula},
        {14, T::OpenCluster, T::OpenCluster},
        {15, T::BinaryStar, T::BinaryStar},
        {16, T::VariableStar, T::VariableStar},
        {17, T::VariableStar, T::VariableStar | T::BinaryStar},
        {18, T::Star, T::Star},
        {19, T::ExoplanetHostStar, T::ExoplanetHostStar},
        {20, T::Planet, T::Planet},
        {21, T::Planet, T::Planet},
        {22, T::Planet, T::Planet},
        {23, T::Planet, T::MinorPlanet},
        {24, T::MinorPlanet, T::MinorPlanet},
        {25, T::Comet, T::Comet},
        {26, T::Star, 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(wcsOverlayKindForCatalogType(row.type), row.drawnAs) << row.type;
        for (CatalogKind kind : allCatalogKinds) {
            const std::uint64_t bit = overlayObjectType(kind);
            EXPECT_EQ(bool(wcsCatalogTypeMask(bit) >> row.type & 1), bool(row.admittedBy & bit))
                << "type " << row.type << " kind " << std::hex << bit;
        }
    }
    // The lower bits select no catalog type.
    EXPECT_EQ(wcsCatalogTypeMask(0x7FF), 0u);
}

CatalogObject objectAt(double ra, double dec, std::int64_t type) {
    CatalogObject object;
    object.setRa(ra);
    object.setDec(dec);
    object.setType(type);
    return object;
}

TEST(WcsOverlay, CatalogObjectsTakeMagnitudeRadiusAxesAndLabel) {
    const auto wcs = tanWCS(30, 20);
    ASSERT_TRUE(wcs);
    const Rect bounds = Rect::make(-2000, -1500, 8000, 6000);
    // The radius of a magnitude.
    for (auto [m, r] : {std::pair{2.0, 8.0}, {6.0, 8.0}, {7.0, 4.5}, {10.0, 2.4}, {32767.0, 7.0 / 32762 + 1}})
        EXPECT_NEAR(wcsSymbolRadius(m), r, 1e-12) << m;
    // Only V2 known: it is taken; nothing known: magnitude 18 and a radius of about 1.
    CatalogObject star = objectAt(30, 20, 18);
    star.setVmag2(9);
    auto overlay = wcsOverlayObject(star, *wcs, bounds);
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->mag, 9);
    EXPECT_EQ(overlay->type, OverlayObjectType::Star);
    const auto unknown = wcsOverlayObject(objectAt(30, 20, 18), *wcs, bounds);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->mag, 18);
    EXPECT_NEAR(unknown->r, 1, 1e-3);
    // Without sizes and angle: a = 8, b = 16/3, angle 90; the point at the reference pixel's
    // centre (CRPIX 2000.5 is between pixels 1999 and 2000).
    EXPECT_EQ(unknown->a, 8);
    EXPECT_NEAR(unknown->b, 16.0 / 3, 1e-12);
    EXPECT_EQ(unknown->pa, 90);
    EXPECT_NEAR(unknown->point.x, 2000, 1e-6);
    EXPECT_NEAR(unknown->point.y, 1500, 1e-6);
    // A galaxy 0.1° long (360 pixels): a = 180 along the longer projection; b at least 16/3.
    CatalogObject galaxy = objectAt(30, 20, 4);
    galaxy.setAsize(0.1);
    galaxy.setBsize(0.0001);
    overlay = wcsOverlayObject(galaxy, *wcs, bounds);
    ASSERT_TRUE(overlay);
    EXPECT_NEAR(overlay->a, 180, 0.5);
    EXPECT_NEAR(overlay->b, 16.0 / 3, 1e-12);
    // Outside the bounds nothing is made.
    EXPECT_FALSE(wcsOverlayObject(objectAt(30, 20, 18), *wcs, Rect::make(0, 0, 1990, 1490)));
    EXPECT_TRUE(wcsOverlayObject(objectAt(30, 20, 18), *wcs, Rect::make(1999, 1499, 2, 2)));
}

TEST(WcsOverlay, GaiaSourcesAreLabelledWithoutTheirDesignation) {
    const auto wcs = tanWCS(30, 20);
    ASSERT_TRUE(wcs);
    const Rect bounds = Rect::make(0, 0, 4000, 3000);
    CatalogObject gaia = objectAt(30, 20, 18);
    gaia.setVmag(12.5);
    gaia.setIdentifiers({CatalogObjectIdentifier(CatalogObjectIdentifier::GaiaDR2, 1234567890123ull)});
    CatalogObject ngc = objectAt(30, 20, 4);
    ngc.setVmag(12.5);
    ngc.setIdentifiers({CatalogObjectIdentifier(CatalogObjectIdentifier::NGC, 224)});
    const auto gaiaLabel = wcsOverlayObject(gaia, *wcs, bounds)->label;
    const auto ngcLabel = wcsOverlayObject(ngc, *wcs, bounds)->label;
    ASSERT_TRUE(gaiaLabel && ngcLabel);
    const QString gaiaName = *gaia.identifier()->name();
    const QString ngcName = *ngc.identifier()->name();
    EXPECT_FALSE(gaiaLabel->text().contains(gaiaName)) << gaiaLabel->text().toStdString();
    EXPECT_TRUE(ngcLabel->text().startsWith(ngcName)) << ngcLabel->text().toStdString();
    EXPECT_TRUE(gaiaLabel->text().contains(QStringLiteral("12.5")));
}

// The position angle turns one way on a normal image and the other way on a mirrored one.
TEST(WcsOverlay, PositionAngleFollowsTheImagesParity) {
    const Rect bounds = Rect::make(-2000, -1500, 8000, 6000);
    CatalogObject galaxy = objectAt(30, 20, 4);
    galaxy.setPa(30);
    const auto normal = wcsOverlayObject(galaxy, *tanWCS(30, 20), bounds);
    const auto mirrored = wcsOverlayObject(galaxy, *tanWCS(30, 20, true), bounds);
    ASSERT_TRUE(normal && mirrored);
    // South is image +y (declination grows down the rows here): αS = atan2(0, −1) = 180°.
    // East is −x on the normal image: αE = −90°, a turn of +90 → αS + 90 − pa = 240. East is +x
    // on the mirrored one: αE = 90°, a turn of −90 → αS + 90 + pa = 300.
    EXPECT_NEAR(normal->pa, 240, 1e-3);
    EXPECT_NEAR(mirrored->pa, 300, 1e-3);
}

// One WCS per key: the same key gives the same object without making it again, a new key a new
// one, and the empty key none.
TEST(WcsOverlay, TheCacheMakesEachKeysWCSOnce) {
    int made = 0;
    const auto maker = [&made](double ra) {
        return [&made, ra] {
            ++made;
            return test::tanWCS(ra, 20);
        };
    };
    WcsCache cache;
    const auto first = cache.wcs(QStringLiteral("A"), maker(30));
    ASSERT_TRUE(first);
    EXPECT_EQ(cache.wcs(QStringLiteral("A"), maker(30)), first);
    EXPECT_EQ(made, 1);
    const auto moved = cache.wcs(QStringLiteral("B"), maker(31));
    ASSERT_TRUE(moved);
    EXPECT_NE(moved, first);
    EXPECT_NEAR(moved->fiducialWorldPoint().x, 31, 1e-9);
    EXPECT_EQ(made, 2);
    EXPECT_FALSE(cache.wcs(QString(), maker(32)));
    EXPECT_EQ(made, 2);
}

} // namespace
} // namespace nl::canvas
