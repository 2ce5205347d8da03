// Catalog symbols copied from kept pictures look as the symbols drawn straight, at device pixel
// ratios 1 and 2; pictures are kept between paints and let go; painters that scale unevenly, fade
// or rotate get the symbols drawn straight.

#include "canvas/overlays/OverlayLayer.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace nl::canvas {
namespace {

constexpr int side = 300;

// One symbol of every kind at a position off the pixel grid, with varied sizes.
OverlayLayer crowdedLayer(double shift = 0) {
    OverlayLayer layer;
    layer.setSize({side, side});
    layer.setSymbolMask(0x1FFF800);
    std::mt19937 random(3);
    std::uniform_real_distribution<double> fraction(0, 1);
    int i = 0;
    for (CatalogKind kind : allCatalogKinds) {
        const double x = 30 + (i % 4) * 70 + fraction(random) + shift;
        const double y = 30 + (i / 4) * 70 + fraction(random) + shift;
        const double r = 4 + 2.3 * (i % 5);
        layer.addCatalogObject(
            kind, {x, y}, QColor::fromHsv(i * 25, 220, 250),
            SymbolSize{.r = r, .r1 = r * 0.6, .r2 = r, .a = r * 1.7, .b = r * 0.6, .pa = 20.0 * i});
        ++i;
    }
    return layer;
}

QImage blank(double ratio) {
    QImage image(int(side * ratio), int(side * ratio), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    return image;
}

// The layer's symbols drawn straight with a QPainter in the layer's frame.
QImage drawnStraight(const OverlayLayer& layer, double ratio) {
    QImage image = blank(ratio);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(0, side);
    painter.scale(1, -1);
    for (CatalogKind kind : allCatalogKinds)
        for (const CatalogMarker& m : layer.catalogObjects(kind))
            drawCatalogSymbol(kind, &painter, QPointF(m.point.x, m.point.y), m.color, m.size);
    return image;
}

QImage painted(const OverlayLayer& layer, double ratio) {
    QImage image = blank(ratio);
    QPainter painter(&image);
    layer.paint(painter);
    return image;
}

// The largest difference of a component over the image, and the number of painted pixels.
std::pair<int, int> compare(const QImage& a, const QImage& b) {
    int largest = 0;
    int paintedPixels = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
            paintedPixels += qAlpha(q) != 0;
        }
    return {largest, paintedPixels};
}

// Pictures sit within 1/32 of a device pixel of the figure's place, so an edge pixel may differ
// by a few levels; a misplaced or misdrawn picture differs by far more.
constexpr int tolerance = 16;

TEST(SymbolSprites, CopiesLookAsSymbolsDrawnStraight) {
    for (double ratio : {1.0, 2.0}) {
        const OverlayLayer layer = crowdedLayer();
        const QImage copied = painted(layer, ratio);
        EXPECT_EQ(layer.symbolSprites().count(), std::size_t(catalogKindCount)) << ratio;
        const auto [largest, paintedPixels] = compare(copied, drawnStraight(layer, ratio));
        EXPECT_LE(largest, tolerance) << "ratio " << ratio;
        EXPECT_GT(paintedPixels, 1000 * ratio * ratio);
    }
}

TEST(SymbolSprites, PicturesAreKeptWhileUsedAndLetGo) {
    OverlayLayer layer = crowdedLayer();
    (void)painted(layer, 1);
    const std::size_t bytes = layer.symbolSprites().bytes();
    EXPECT_GT(bytes, 0u);
    // The same figures moved by whole pixels take the same pictures.
    OverlayLayer moved = crowdedLayer(3);
    for (CatalogKind kind : allCatalogKinds) {
        layer.removeAllCatalogObjects(kind);
        for (const CatalogMarker& m : moved.catalogObjects(kind))
            layer.addCatalogObject(kind, m.point, m.color, m.size);
    }
    const QImage copied = painted(layer, 1);
    EXPECT_EQ(layer.symbolSprites().count(), std::size_t(catalogKindCount));
    EXPECT_EQ(layer.symbolSprites().bytes(), bytes);
    EXPECT_LE(compare(copied, drawnStraight(layer, 1)).first, tolerance);
    // Hidden kinds and emptied lists give their pictures up at the next paint.
    layer.setSymbolMask(OverlayObjectType::Galaxy);
    (void)painted(layer, 1);
    EXPECT_EQ(layer.symbolSprites().count(), 1u);
    for (CatalogKind kind : allCatalogKinds)
        layer.removeAllCatalogObjects(kind);
    (void)painted(layer, 1);
    EXPECT_EQ(layer.symbolSprites().count(), 0u);
    EXPECT_EQ(layer.symbolSprites().bytes(), 0u);
}

TEST(SymbolSprites, PaintersThatCopyingCannotServeDrawStraight) {
    const OverlayLayer layer = crowdedLayer();
    struct Case {
        const char* name;
        void (*setUp)(QPainter&);
    };
    const Case cases[] = {
        {"faded", [](QPainter& p) { p.setOpacity(0.5); }},
        {"rotated",
         [](QPainter& p) {
             p.translate(side / 2.0, side / 2.0);
             p.rotate(30);
             p.translate(-side / 2.0, -side / 2.0);
         }},
        {"other composition", [](QPainter& p) { p.setCompositionMode(QPainter::CompositionMode_Plus); }},
    };
    for (const Case& c : cases) {
        QImage viaLayer = blank(1);
        QImage straight = blank(1);
        {
            QPainter painter(&viaLayer);
            c.setUp(painter);
            layer.paint(painter);
        }
        {
            QPainter painter(&straight);
            painter.setRenderHint(QPainter::Antialiasing);
            c.setUp(painter);
            painter.translate(0, side);
            painter.scale(1, -1);
            for (CatalogKind kind : allCatalogKinds)
                for (const CatalogMarker& m : layer.catalogObjects(kind))
                    drawCatalogSymbol(kind, &painter, QPointF(m.point.x, m.point.y), m.color, m.size);
        }
        EXPECT_EQ(layer.symbolSprites().count(), 0u) << c.name;
        EXPECT_EQ(compare(viaLayer, straight).first, 0) << c.name;
    }
}

// Symbols and labels wholly outside the exposed rectangle are left out; those reaching into it are
// drawn whole.
TEST(SymbolSprites, PaintLeavesOutWhatLiesOutsideTheExposedRectangle) {
    OverlayLayer layer;
    layer.setSize({side, side});
    layer.setLabelMask(OverlayObjectType::Star);
    layer.setSymbolMask(OverlayObjectType::Star);
    ASSERT_TRUE(layer.addStar({50, 150}, Qt::red, 6, OverlayLabel::styled(QStringLiteral("A"), Qt::red, 12)));
    ASSERT_TRUE(
        layer.addStar({250, 150}, Qt::red, 6, OverlayLabel::styled(QStringLiteral("B"), Qt::red, 12)));
    layer.addStar({153, 50}, Qt::red, 6); // reaches over x = 150
    QImage image = blank(1);
    {
        QPainter painter(&image);
        layer.paint(painter, Rect::make(0, 0, 150, side));
    }
    auto ink = [&](int x0, int x1) {
        int n = 0;
        for (int y = 0; y < side; ++y)
            for (int x = x0; x < x1; ++x)
                n += qAlpha(image.pixel(x, y)) != 0;
        return n;
    };
    EXPECT_GT(ink(40, 100), 50);  // A and its label
    EXPECT_EQ(ink(200, side), 0); // B and its label
    EXPECT_GT(ink(150, 160), 20); // the star across the edge, whole
}

} // namespace
} // namespace nl::canvas
