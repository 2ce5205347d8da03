// The overlay drawing pass, probed at pixels of an ARGB32 image. Probes name layer coordinates
// (y up); a probe at (x, y) reads the pixel cell [x, x+1) × [y, y+1).

#include "canvas/overlays/OverlayLayer.h"

#include <cmath>
#include <functional>

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace nl::canvas {
namespace {

constexpr int side = 240;

struct Picture {
    QImage image{side, side, QImage::Format_ARGB32};

    explicit Picture(const OverlayLayer& layer) {
        image.fill(Qt::transparent);
        QPainter painter(&image);
        layer.paint(painter);
    }
    QColor at(double x, double y) const {
        return image.pixelColor(int(std::floor(x)), side - 1 - int(std::floor(y)));
    }
    // Layer cells in `area` whose pixel passes `test`.
    int count(QRectF area, const std::function<bool(QColor)>& test) const {
        int n = 0;
        for (int y = int(area.top()); y < int(std::ceil(area.bottom())); ++y)
            for (int x = int(area.left()); x < int(std::ceil(area.right())); ++x)
                n += test(at(x, y)) ? 1 : 0;
        return n;
    }
    // The box of the cells in `area` whose pixel passes `test`, in layer coordinates.
    QRectF box(QRectF area, const std::function<bool(QColor)>& test) const {
        QRectF found;
        for (int y = int(area.top()); y < int(std::ceil(area.bottom())); ++y)
            for (int x = int(area.left()); x < int(std::ceil(area.right())); ++x)
                if (test(at(x, y)))
                    found = found.united(QRectF(x, y, 1, 1));
        return found;
    }
};

OverlayLayer sizedLayer() {
    OverlayLayer layer;
    layer.setSize({side, side});
    return layer;
}

bool isGreenish(QColor c) {
    return c.alpha() > 60 && c.green() > 2 * c.red() && c.green() > 2 * c.blue();
}

bool isPainted(QColor c) {
    return c.alpha() > 0;
}

QRectF qt(Rect r) {
    return {r.origin.x, r.origin.y, r.size.width, r.size.height};
}

// Catalog labels lie over every catalog symbol, even of later kinds; point markers lie over the
// catalog labels, and free labels over the point markers.
TEST(OverlayPass, LabelsLieOverSymbolsAndUnderMarkers) {
    OverlayLayer layer = sizedLayer();
    const OverlayLabel green = OverlayLabel::styled(QStringLiteral("WWWWWW"), Qt::green, 12);
    ASSERT_TRUE(layer.addPlanet({40, 100}, Qt::blue, 3, green));
    const QRectF planetLabel = qt(layer.catalogObjects(CatalogKind::Planet).back().bounds);
    layer.addComet({70, 100}, Qt::red, 40); // a disc over the planet's label
    {
        const Picture out(layer);
        EXPECT_EQ(out.at(80, 125), QColor(Qt::red)); // the disc beside the label and its rim
        EXPECT_GT(out.count(planetLabel, isGreenish), 5);
    }
    // A point as large as the label hides it.
    layer.setPointSize({planetLabel.width() + 2, planetLabel.height() + 2});
    layer.addPoint({planetLabel.x() - 1, planetLabel.y() - 1}, Qt::magenta);
    {
        const Picture out(layer);
        EXPECT_EQ(out.count(planetLabel, isGreenish), 0);
        EXPECT_EQ(out.at(planetLabel.center().x(), planetLabel.center().y()), QColor(Qt::magenta));
    }
    // A free label on the point shows.
    ASSERT_TRUE(layer.addLabel({planetLabel.x(), planetLabel.y() - 30}, green));
    layer.addPoint({planetLabel.x() - 1, planetLabel.y() - 31}, Qt::magenta);
    {
        const Picture out(layer);
        EXPECT_GT(out.count(qt(layer.labels().back().bounds), isGreenish), 5);
    }
    // Hiding the planet's labels hides its label but not its symbol; hiding its symbol keeps
    // the label.
    layer.removeAllPoints();
    layer.setLabelMask(0);
    EXPECT_EQ(Picture(layer).count(planetLabel, isGreenish), 0);
    layer.setLabelMask(OverlayObjectType::Planet);
    layer.setSymbolMask(OverlayObjectType::Planet);
    {
        const Picture out(layer);
        EXPECT_GT(out.count(planetLabel, isGreenish), 5);
        EXPECT_EQ(out.at(80, 125), QColor(Qt::transparent)); // the comet is hidden
        EXPECT_EQ(out.at(40, 100), QColor(Qt::blue));
    }
}

// A catalog label lies on a dark rim, so that it reads on a bright sky (the layer has no shadow);
// a free label has none.
TEST(OverlayPass, CatalogLabelsLieOnADarkRim) {
    OverlayLayer layer = sizedLayer();
    const OverlayLabel yellow =
        OverlayLabel::styled(QStringLiteral("Andromeda Galaxy"), QColor(255, 204, 0), 10);
    ASSERT_TRUE(layer.addPlanet({20, 100}, Qt::blue, 3, yellow));
    ASSERT_TRUE(layer.addLabel({20, 40}, yellow));
    // Dark and mostly opaque: the rim, not the faint edge of a glyph.
    const auto isDark = [](QColor c) { return c.alpha() > 100 && c.red() < 60 && c.green() < 60; };
    const Picture out(layer);
    const QRectF catalog = qt(layer.catalogObjects(CatalogKind::Planet).back().bounds).adjusted(-1, -1, 1, 1);
    EXPECT_GT(out.count(catalog, isDark), 20);
    EXPECT_EQ(out.count(qt(layer.labels().back().bounds).adjusted(-1, -1, 1, 1), isDark), 0);
}

// The marquee is drawn last: where its edge crosses a reticle's arm its own white or black shows.
TEST(OverlayPass, MarqueeLiesOverEveryOtherMarker) {
    OverlayLayer layer = sizedLayer();
    layer.addReticle({100, 100.5}, Qt::red, 10); // right arm over x 110…122 around y = 100.5
    layer.addCross({115.5, 140.5}, Qt::red);
    layer.addBox({115.5, 60.5}, Qt::red);
    layer.addMarquee(Rect::make(115.5, 20, 50, 160));
    const Picture out(layer);
    for (double y : {60.0, 100.0, 140.0}) {
        const QColor c = out.at(115, y);
        EXPECT_TRUE(c == QColor(Qt::white) || c == QColor(Qt::black))
            << "at y " << y << ": " << c.name().toStdString();
    }
    // Along the edge white and black dashes alternate.
    const QRectF edge(115, 30, 1, 40);
    EXPECT_GT(out.count(edge, [](QColor c) { return c == QColor(Qt::white); }), 10);
    EXPECT_GT(out.count(edge, [](QColor c) { return c == QColor(Qt::black); }), 10);
    // Away from the marquee the reticle's arm shows its colour.
    EXPECT_EQ(out.at(112, 100), QColor(Qt::red));
}

// A cross is white under black whatever its colour; its label keeps that colour.
TEST(OverlayPass, CrossIsWhiteUnderBlack) {
    OverlayLayer layer = sizedLayer();
    layer.addCross({50.5, 50.5}, Qt::red, QStringLiteral("WW"));
    const Picture out(layer);
    EXPECT_EQ(out.at(45, 50), QColor(Qt::black));
    EXPECT_EQ(out.at(45, 51), QColor(Qt::white));
    EXPECT_EQ(out.at(45, 49), QColor(Qt::white));
    EXPECT_EQ(out.at(50, 56), QColor(Qt::black));
    EXPECT_EQ(out.at(51, 56), QColor(Qt::white));
    const auto reddish = [](QColor c) {
        return c.alpha() > 60 && c.red() > 2 * c.green() && c.red() > 2 * c.blue();
    };
    EXPECT_EQ(out.count(QRectF(30, 30, 28, 40), reddish), 0);
    // The label starts 9 right of the point, centred on y + 8.
    const QRectF label = out.box(QRectF(58, 30, 60, 50), reddish);
    ASSERT_FALSE(label.isNull());
    EXPECT_NEAR(label.left(), 59.5, 3);
    EXPECT_NEAR(label.center().y(), 58.5, 4);
}

// Paths are drawn only inside the clip rectangle, the zero rectangle hiding them all; catalog
// symbols and labels are clipped by a clip rectangle that is not empty (the picture: an outline
// larger than it stops at its edge) and drawn whole without one; markers are never clipped; the
// outline shows only with a clip colour.
TEST(OverlayPass, ClipRectangleClipsPathsAndCatalogObjects) {
    OverlayLayer layer = sizedLayer();
    QPainterPath line;
    line.moveTo(0, 100.5);
    line.lineTo(side, 100.5);
    layer.addBezierPath({line, 3}, Qt::red);
    layer.addPlanet({200, 200}, Qt::blue, 5);
    layer.addPlanet({60, 60}, Qt::blue, 5);
    layer.addGalaxy({70, 50}, Qt::green, 90, 20, 0, std::nullopt); // reaches x = -20 to 160
    layer.addBox({200.5, 30.5}, Qt::red);
    const auto reddish = [](QColor c) {
        return c.alpha() > 60 && c.red() > 2 * c.green() && c.red() > 2 * c.blue();
    };
    const auto yellowish = [](QColor c) {
        return c.alpha() > 60 && c.red() > 150 && c.green() > 150 && c.blue() < 90;
    };
    {
        const Picture out(layer);
        EXPECT_EQ(out.count(QRectF(0, 95, side, 10), reddish), 0);
        EXPECT_EQ(out.at(200, 200), QColor(Qt::blue));
        EXPECT_GT(out.count(QRectF(125, 35, 40, 30), isGreenish), 5); // the galaxy's right end
        EXPECT_EQ(out.count(QRectF(0, 0, side, side), yellowish), 0);
        EXPECT_GT(out.count(QRectF(190, 20, 20, 20), isPainted), 10);
    }
    layer.setClipRect(Rect::make(20, 20, 100, 100));
    {
        const Picture out(layer);
        EXPECT_EQ(out.at(60, 100), QColor(Qt::red));
        EXPECT_EQ(out.count(QRectF(125, 95, side - 125, 10), reddish), 0);
        EXPECT_EQ(out.count(QRectF(0, 95, 15, 10), reddish), 0);
        EXPECT_EQ(out.at(60, 60), QColor(Qt::blue));
        EXPECT_FALSE(isPainted(out.at(200, 200)));
        EXPECT_GT(out.count(QRectF(20, 20, 100, 100), isGreenish), 20);
        EXPECT_EQ(out.count(QRectF(120, 0, side - 120, side), isGreenish), 0);
        EXPECT_EQ(out.count(QRectF(0, 0, 20, side), isGreenish), 0);
        EXPECT_GT(out.count(QRectF(190, 20, 20, 20), isPainted), 10); // the box stays
        EXPECT_EQ(out.count(QRectF(0, 0, side, side), yellowish), 0); // no colour, no outline
    }
    layer.setClipRectColor(QColor(Qt::yellow));
    {
        const Picture out(layer);
        EXPECT_GT(out.count(QRectF(20, 20, 2, 100), yellowish), 50); // the left edge
        EXPECT_EQ(out.count(QRectF(30, 30, 80, 60), yellowish), 0);  // nothing inside
    }
}

// Where the scale bar, the centroid circles, a point and the orientation labels go.
TEST(OverlayPass, MarkerGeometry) {
    OverlayLayer layer = sizedLayer();
    layer.setPointSize({3, 3});
    layer.addPoint({10, 20}, Qt::magenta);
    layer.addScale({100, 50}, Qt::cyan, 80, QStringLiteral("10′"));
    layer.addCentroid({60.5, 150.5}, 0, 5, 0, QStringLiteral("WW"));
    layer.addCentroid({160.5, 200.5}, 0, 0, 0, QStringLiteral("WW"));
    const Picture out(layer);

    EXPECT_EQ(out.count(QRectF(8, 18, 7, 7), [](QColor c) { return c == QColor(Qt::magenta); }), 9);
    EXPECT_EQ(out.at(10, 20), QColor(Qt::magenta));
    EXPECT_EQ(out.at(12, 22), QColor(Qt::magenta));

    // The bar starts 4 right of the label and runs 80 along y = 50, with ticks up to y = 55.
    const double x0 = 100 + layer.scale()->label.width() + 4;
    EXPECT_TRUE(isPainted(out.at(x0 + 40, 49.5)));
    EXPECT_TRUE(isPainted(out.at(x0 + 40, 50.2)));
    EXPECT_FALSE(isPainted(out.at(x0 + 40, 53)));
    EXPECT_FALSE(isPainted(out.at(x0 + 40, 46)));
    for (double x : {x0, x0 + 80}) {
        EXPECT_TRUE(isPainted(out.at(x, 54))) << x;
        EXPECT_FALSE(isPainted(out.at(x, 57))) << x;
        EXPECT_FALSE(isPainted(out.at(x, 46))) << x;
    }
    EXPECT_FALSE(isPainted(out.at(x0 - 3, 50)));
    EXPECT_FALSE(isPainted(out.at(x0 + 83, 50)));
    // The label's ink lies left of the bar, from (100, 46) up.
    const QRectF scaleLabel = out.box(QRectF(90, 35, x0 - 91, 30), isPainted);
    ASSERT_FALSE(scaleLabel.isNull());
    EXPECT_GE(scaleLabel.left(), 99);
    EXPECT_GE(scaleLabel.top(), 45);

    // One ring of radius 5 (black under white), nothing at 3 or inside.
    const QColor onRing = out.at(65, 150);
    const QColor outside = out.at(66, 150);
    EXPECT_TRUE(onRing.alpha() == 255 && onRing.red() > 150) << onRing.name(QColor::HexArgb).toStdString();
    EXPECT_TRUE(outside.alpha() > 60 && outside.red() < 60) << outside.name(QColor::HexArgb).toStdString();
    EXPECT_FALSE(isPainted(out.at(60, 150)));
    EXPECT_FALSE(isPainted(out.at(63, 150)));
    // Its label starts one right of the largest radius, on y; without radii one right of x.
    const auto white = [](QColor c) {
        return c.alpha() > 100 && c.red() > 150 && c.green() > 150 && c.blue() > 150;
    };
    const QRectF ringLabel = out.box(QRectF(67.5, 140, 40, 40), white);
    ASSERT_FALSE(ringLabel.isNull());
    EXPECT_NEAR(ringLabel.left(), 66.5, 3);
    EXPECT_GE(ringLabel.top(), 150);
    EXPECT_LE(ringLabel.top(), 155);
    const QRectF bareLabel = out.box(QRectF(150, 190, 60, 40), white);
    ASSERT_FALSE(bareLabel.isNull());
    EXPECT_NEAR(bareLabel.left(), 161.5, 3);
    EXPECT_GE(bareLabel.top(), 200);
}

// Each orientation label sits a north-label half-diagonal beyond its arm's end, centred with the
// north label's half size; a north end at the centre puts the north label centred on the centre.
TEST(OverlayPass, OrientationLabelsBeyondTheArms) {
    OverlayLayer layer = sizedLayer();
    const Point p{120, 120};
    layer.addOrientation(p, Qt::green, p, {120, 60}, {60, 120}, {180, 120});
    const OverlayLabel& north = layer.orientation()->northLabel;
    const double d = std::hypot(north.width() / 2, north.height() / 2);
    const Picture out(layer);
    const QRectF northInk = out.box(QRectF(p.x - 12, p.y + 2, 24, 20), isGreenish);
    // Above the arms' crossing only the upper half of the N shows; it is centred on x.
    ASSERT_FALSE(northInk.isNull());
    EXPECT_NEAR(northInk.center().x(), p.x, 2.5);
    // The west label (end at x 180) is centred d beyond it.
    const QRectF westInk = out.box(QRectF(182, 100, 40, 40), isGreenish);
    ASSERT_FALSE(westInk.isNull());
    EXPECT_NEAR(westInk.center().x(), 180 + d, 3.5);
    EXPECT_NEAR(westInk.center().y(), 120, 3.5);
    // The arms are painted: the south arm down to y 60.
    EXPECT_TRUE(isGreenish(out.at(120, 62)));
}

} // namespace
} // namespace nl::canvas
