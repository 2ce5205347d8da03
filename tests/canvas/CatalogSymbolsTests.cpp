// The catalog symbols: the rectangle each kind covers, and where its figure really paints.

#include "canvas/overlays/CatalogSymbols.h"

#include <cmath>

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace nl::canvas {
namespace {

constexpr int canvasSide = 200;

// A transparent image with a painter in the symbols' y-up frame.
struct YUpImage {
    QImage image{canvasSide, canvasSide, QImage::Format_ARGB32_Premultiplied};
    YUpImage() { image.fill(Qt::transparent); }

    // The painted pixel at layer position (x, y): the pixel cell [x, x+1) × [y, y+1).
    QColor at(double x, double y) const {
        return image.pixelColor(int(std::floor(x)), canvasSide - 1 - int(std::floor(y)));
    }
    // The box of every painted pixel, in layer coordinates.
    QRectF ink() const {
        int minX = canvasSide, minY = canvasSide, maxX = -1, maxY = -1;
        for (int y = 0; y < canvasSide; ++y) {
            for (int x = 0; x < canvasSide; ++x) {
                if (qAlpha(image.pixel(x, y)) == 0)
                    continue;
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
                minY = std::min(minY, y);
                maxY = std::max(maxY, y);
            }
        }
        if (maxX < 0)
            return {};
        return QRectF(minX, canvasSide - 1 - maxY, maxX - minX + 1, maxY - minY + 1);
    }
};

QRectF draw(YUpImage& target, CatalogKind kind, QPointF p, const SymbolSize& size) {
    QPainter painter(&target.image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(0, canvasSide);
    painter.scale(1, -1);
    return drawCatalogSymbol(kind, &painter, p, Qt::red, size);
}

struct SymbolCase {
    const char* name;
    CatalogKind kind;
    SymbolSize size;
    QRectF expected; // around the point (100, 100)
    bool inkReachesEveryEdge;
};

class SymbolRectangles : public ::testing::TestWithParam<SymbolCase> {};

// Each kind's rectangle; measuring gives the same rectangle and paints nothing; drawing paints
// inside it (grown by half a line and a pixel of smoothing) and, for all but the comet, out to its
// edges.
TEST_P(SymbolRectangles, MeasureAndDrawAgreeWithTheFigure) {
    const SymbolCase& c = GetParam();
    const QPointF p(100, 100);
    const QRectF measured = drawCatalogSymbol(c.kind, nullptr, p, Qt::red, c.size);
    EXPECT_NEAR(measured.x(), c.expected.x(), 1e-9);
    EXPECT_NEAR(measured.y(), c.expected.y(), 1e-9);
    EXPECT_NEAR(measured.width(), c.expected.width(), 1e-9);
    EXPECT_NEAR(measured.height(), c.expected.height(), 1e-9);

    YUpImage untouched;
    {
        QPainter painter(&untouched.image);
        painter.setPen(QPen(Qt::green, 9));
        painter.setBrush(Qt::green);
        EXPECT_EQ(drawCatalogSymbol(c.kind, nullptr, p, Qt::red, c.size), measured);
    }
    EXPECT_TRUE(untouched.ink().isNull());

    YUpImage drawn;
    EXPECT_EQ(draw(drawn, c.kind, p, c.size), measured);
    const QRectF ink = drawn.ink();
    ASSERT_FALSE(ink.isNull());
    const QRectF allowed = measured.adjusted(-1.75, -1.75, 1.75, 1.75);
    EXPECT_TRUE(allowed.contains(ink))
        << "ink " << ink.x() << "," << ink.y() << " " << ink.width() << "×" << ink.height();
    if (c.inkReachesEveryEdge) {
        EXPECT_NEAR(ink.left(), measured.left(), 2);
        EXPECT_NEAR(ink.right(), measured.right(), 2);
        EXPECT_NEAR(ink.top(), measured.top(), 2);
        EXPECT_NEAR(ink.bottom(), measured.bottom(), 2);
    }
}

const double halfAt30Wide = std::sqrt(20.0 * 20 * 0.75 + 8.0 * 8 * 0.25);
const double halfAt30High = std::sqrt(20.0 * 20 * 0.25 + 8.0 * 8 * 0.75);

INSTANTIATE_TEST_SUITE_P(
    EveryKind, SymbolRectangles,
    ::testing::Values(
        SymbolCase{"galaxy_pa0", CatalogKind::Galaxy, {.a = 20, .b = 8}, {80, 92, 40, 16}, true},
        SymbolCase{"galaxy_pa90", CatalogKind::Galaxy, {.a = 20, .b = 8, .pa = 90}, {92, 80, 16, 40}, true},
        SymbolCase{"galaxy_pa30",
                   CatalogKind::Galaxy,
                   {.a = 20, .b = 8, .pa = 30},
                   {100 - halfAt30Wide, 100 - halfAt30High, 2 * halfAt30Wide, 2 * halfAt30High},
                   true},
        SymbolCase{"globular", CatalogKind::GlobularCluster, {.r = 10}, {90, 90, 20, 20}, true},
        SymbolCase{"open", CatalogKind::OpenCluster, {.r = 10}, {90, 90, 20, 20}, true},
        SymbolCase{"bright", CatalogKind::BrightNebula, {.r = 10}, {90, 90, 20, 20}, true},
        SymbolCase{"dark", CatalogKind::DarkNebula, {.r = 10}, {90, 90, 20, 20}, true},
        SymbolCase{"planetary_spoke3", CatalogKind::PlanetaryNebula, {.r = 6}, {91, 91, 18, 18}, true},
        SymbolCase{"planetary_spoke_r3", CatalogKind::PlanetaryNebula, {.r = 12}, {84, 84, 32, 32}, true},
        SymbolCase{"binary", CatalogKind::BinaryStar, {.r = 4}, {93, 96, 14, 8}, true},
        SymbolCase{"star", CatalogKind::Star, {.r = 7}, {93, 93, 14, 14}, true},
        SymbolCase{"variable_close", CatalogKind::VariableStar, {.r1 = 4, .r2 = 5}, {95, 95, 10, 10}, true},
        SymbolCase{"variable_apart", CatalogKind::VariableStar, {.r1 = 2, .r2 = 6}, {94, 94, 12, 12}, true},
        SymbolCase{"exoplanet", CatalogKind::ExoplanetHostStar, {.r = 6}, {91, 91, 18, 18}, true},
        SymbolCase{"planet", CatalogKind::Planet, {.r = 7}, {93, 93, 14, 14}, true},
        SymbolCase{"minor_planet", CatalogKind::MinorPlanet, {.r = 4}, {95, 96, 10, 8}, true},
        SymbolCase{"comet", CatalogKind::Comet, {.r = 5}, {90, 90, 20, 20}, false},
        SymbolCase{"quasar", CatalogKind::Quasar, {.r = 10}, {90, 90, 20, 20}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The figures' details that the rectangles do not show, probed at pixels in the y-up frame.
TEST(SymbolFigures, DetailsLandWhereTheGeometrySays) {
    const QColor none(Qt::transparent);
    {
        // The comet's tail leaves the disc towards the upper right and reaches (110, 110); nothing
        // to the lower right.
        YUpImage out;
        draw(out, CatalogKind::Comet, {100, 100}, {.r = 5});
        EXPECT_EQ(out.at(108, 108).alpha(), 255);
        EXPECT_EQ(out.at(104, 106).alpha(), 255);
        EXPECT_EQ(out.at(108, 92), none);
        EXPECT_EQ(out.at(92, 108), none);
    }
    {
        // A variable star's disc stays 2 inside a close ring (radius 3 for r1 4, r2 5) and keeps
        // r1 when the ring is far enough.
        YUpImage close;
        draw(close, CatalogKind::VariableStar, {100, 100}, {.r1 = 4, .r2 = 5});
        EXPECT_EQ(close.at(101.5, 100).alpha(), 255);
        EXPECT_EQ(close.at(103.5, 100), none); // between disc and ring
        YUpImage apart;
        draw(apart, CatalogKind::VariableStar, {100, 100}, {.r1 = 2, .r2 = 8});
        EXPECT_EQ(apart.at(100.5, 100).alpha(), 255);
        EXPECT_EQ(apart.at(104.5, 100), none);
        // A ring under 2 has no room for a disc: only the ring is drawn.
        YUpImage tiny;
        draw(tiny, CatalogKind::VariableStar, {100.5, 100.5}, {.r1 = 1, .r2 = 1.5});
        EXPECT_EQ(tiny.at(100, 100), none);
    }
    {
        // A galaxy turned by 30° runs along the +x towards +y diagonal.
        YUpImage out;
        draw(out, CatalogKind::Galaxy, {100, 100}, {.a = 30, .b = 3, .pa = 30});
        EXPECT_GT(out.at(100 + 30 * std::cos(M_PI / 6) - 1, 100 + 30 * std::sin(M_PI / 6)).alpha(), 0);
        EXPECT_EQ(out.at(100 + 24, 100 - 14), none);
    }
    {
        // The quasar's diagonal runs from lower left to upper right.
        YUpImage out;
        draw(out, CatalogKind::Quasar, {100, 100}, {.r = 20});
        EXPECT_GT(out.at(105, 105).alpha(), 0);
        EXPECT_EQ(out.at(105, 95), none);
    }
    {
        // The open cluster's circle is dashed, half on and half off: about half the paint of the
        // same circle stroked solid.
        YUpImage dashed;
        draw(dashed, CatalogKind::OpenCluster, {100, 100}, {.r = 40});
        YUpImage solid;
        {
            QPainter painter(&solid.image);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(QPen(Qt::red, 1.5, Qt::SolidLine, Qt::FlatCap));
            painter.drawEllipse(QPointF(100, 100), 40, 40);
        }
        auto paint = [](const QImage& image) {
            double sum = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    sum += qAlpha(image.pixel(x, y));
            return sum;
        };
        EXPECT_NEAR(paint(dashed.image) / paint(solid.image), 0.5, 0.1);
    }
}

} // namespace
} // namespace nl::canvas
