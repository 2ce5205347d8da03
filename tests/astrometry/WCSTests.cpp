// WCS: the constructors and what they refuse, the 0-based pixel convention, the fit round trip,
// grid labels against a search along the line, batch conversions and sharing between threads.

#include "WCSTestSupport.h"
#include "astrometry/WCS.h"
#include "astrometry/WCSHeaderCards.h"
#include "foundation/math/MathFunctions.h"
#include "foundation/values/Variant.h"
#include "platform/ApplicationInfo.h"
#include "platform/DeveloperLog.h"
#include "support/ExpectedAssertions.h"

#include <cmath>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include <QByteArray>

#include <gtest/gtest.h>

namespace nl {
namespace {

using test::cards;
using test::tanEntries;
using test::tanHeader;
using test::withEnd;

// Builds FITS headers, pixel fits and property lists whose answers are known, turns them into WCS
// objects, and compares the conversions, written text and refusals with separate arithmetic. Many
// header cases start from the entries of one gnomonic solution centred on (150, 30); the header
// builders below each change a fresh copy, so one test's edits cannot reach another. A refused
// input shows up as a null pointer from the construction call. World points hold right ascension
// in x and declination in y, both in degrees, and pixel positions handed to the conversions are
// 0-based.
constexpr double kDeg = std::numbers::pi / 180;

// Applies the changes in order to a fresh copy of the base entries. A known name keeps its place
// and gets the new value; an unknown one goes to the end. With {NAXIS, 3} and {NAXIS3, 3}, the
// NAXIS card is rewritten where it stands and NAXIS3 follows CD2_2. Values must already be FITS
// value text, so strings need their inner quotes.
QString headerWith(const std::vector<std::pair<QString, QString>>& changes) {
    auto entries = tanEntries();
    for (const auto& [name, value] : changes) {
        bool replaced = false;
        for (auto& entry : entries) {
            if (entry.first == name) {
                entry.second = value;
                replaced = true;
            }
        }
        // Reached only after the whole list was searched, so a changed card never appears twice
        // with conflicting values.
        if (!replaced)
            entries.emplace_back(name, value);
    }
    return withEnd(cards(entries));
}

// Standard coordinates (xi, eta) in degrees of a sky position on the tangent plane at `tangent`.
Point standardCoordinates(Point world, Point tangent) {
    // The angles become radians here because the library functions need them. Right ascension
    // enters only through sines and cosines of a difference, so a tangent at −0.3 and one at 359.7
    // give the same result.
    const double a = world.x * kDeg, d = world.y * kDeg, a0 = tangent.x * kDeg, d0 = tangent.y * kDeg;
    // This is the cosine of the angular distance from the tangent point: 1 at the point itself, 0
    // at 90° away. The projection exists only where it is positive, so callers must pass positions
    // on the near side.
    const double den = std::sin(d) * std::sin(d0) + std::cos(d) * std::cos(d0) * std::cos(a - a0);
    return {std::cos(d) * std::sin(a - a0) / den / kDeg,
            (std::sin(d) * std::cos(d0) - std::cos(d) * std::sin(d0) * std::cos(a - a0)) / den / kDeg};
}

// The base solution written with CDELT and CROTA2 instead of a CD matrix.
QString cdeltHeader() {
    // The erase has to come before the insert: CDELT1 and CDELT2 also start with "CD" and would be
    // removed together with the four matrix cards.
    auto entries = tanEntries();
    std::erase_if(entries, [](const auto& entry) { return entry.first.startsWith(QLatin1String("CD")); });
    entries.insert(entries.end(), {{"CDELT1", "-2.7E-4"}, {"CDELT2", "2.7E-4"}, {"CROTA2", "30.0"}});
    return withEnd(cards(entries));
}

// Checks both directions at the reference pixel and then a full write and read cycle. The fiducial
// points are compared exactly, since 3000.5 − 1 has no rounding in a double, while converted
// positions get a small tolerance for the trigonometry.
TEST(WCSTest, HeaderSolutionUsesZeroBasedPixelsWithFitsCrpixInTheText) {
    const std::shared_ptr<const WCS> wcs = WCS::initWithString(tanHeader());
    ASSERT_TRUE(wcs);
    EXPECT_EQ(wcs->nwcs(), 1);
    EXPECT_EQ(wcs->fiducialPixelPoint(), (Point{2999.5, 1999.5}));
    EXPECT_EQ(wcs->fiducialWorldPoint(), (Point{150.0, 30.0}));
    // FITS pixel (CRPIX1, CRPIX2) is buffer position CRPIX − 1 and lands on CRVAL.
    const std::optional<Point> centre = wcs->pixelToWorld({2999.5, 1999.5});
    ASSERT_TRUE(centre);
    EXPECT_NEAR(centre->x, 150.0, 1e-12);
    EXPECT_NEAR(centre->y, 30.0, 1e-12);
    const std::optional<Point> back = wcs->worldToPixel({150.0, 30.0});
    ASSERT_TRUE(back);
    EXPECT_NEAR(back->x, 2999.5, 1e-9);
    EXPECT_NEAR(back->y, 1999.5, 1e-9);
    // The written header keeps the FITS value.
    const QString text = wcs->stringValue();
    EXPECT_EQ(text.size() % 80, 0);
    // The search text includes the padding and the equals sign, so it matches the card's fixed
    // layout. A missing card falls back to 0 and fails as an ordinary mismatch.
    EXPECT_EQ(wcsheader::scanDoubleValue(text, u"CRPIX1  = ").value_or(0), 3000.5);
    EXPECT_EQ(wcsheader::scanDoubleValue(text, u"CRPIX2  = ").value_or(0), 2000.5);
    // and reads back as the same solution.
    const std::shared_ptr<const WCS> again = WCS::initWithString(text);
    ASSERT_TRUE(again);
    // Two opposite corners and a fractional position are enough to expose a change in the
    // reference pixel, the matrix or the reference coordinates. The tolerance is in degrees.
    for (const Point p : {Point{0, 0}, Point{5999, 3999}, Point{123.25, 3210.5}}) {
        const Point a = *wcs->pixelToWorld(p);
        const Point b = *again->pixelToWorld(p);
        EXPECT_NEAR(WCS::distanceFromWorld(a, b), 0, 1e-11);
    }
}

TEST(WCSTest, WrittenCommentCardsNameTheProgram) {
    const std::shared_ptr<const WCS> wcs = WCS::initWithString(tanHeader());
    ASSERT_TRUE(wcs);
    const QString text = wcs->stringValue();
    EXPECT_EQ(wcs->description(), text);
    const QString expected = QStringLiteral("COMMENT  WCS header keyrecords produced by %1 %2")
                                 .arg(ApplicationInfo::bundleName(), ApplicationInfo::shortVersion())
                                 .leftJustified(80);
    int comments = 0;
    // Header text has no line separators, so cards are found by stepping 80 characters at a time.
    // The eight-character comparison covers the whole keyword field with its trailing blank.
    for (qsizetype offset = 0; offset < text.size(); offset += 80) {
        if (text.mid(offset, 8) == QLatin1String("COMMENT ")) {
            ++comments;
            EXPECT_EQ(text.mid(offset, 80), expected);
        }
    }
    // Without this count the loop would pass on a header that has no comment card at all.
    EXPECT_GT(comments, 0);
}

// A header without a plate solution is the usual case and gives no error line; a solution that is
// there but unusable does.
TEST(WCSTest, HeadersWithoutAUsableSolutionGiveNone) {
    // A null line means that the refusal must be silent; otherwise the captured log must hold
    // exactly that one message and nothing else.
    struct Case {
        const char* what;
        QString header;
        const char* line = nullptr; // the error line, if any
    };
    const char* implausible = "WCS from header text is not plausible";
    // The numeric cases sit just outside the accepted range and have partners just inside it in
    // the second table: 61″ against 59″ per pixel, and 12 % against 8 % between the axis scales.
    // Setting the off-diagonal terms to zero makes each axis scale equal to one matrix element.
    // Seventeen significant digits carry the doubles into text without loss.
    const Case cases[] = {
        {"SIMPLE as a quoted string", headerWith({{"SIMPLE", "'T'"}})},
        {"pixel axes", headerWith({{"CTYPE1", "'PIXEL'"}, {"CTYPE2", "'PIXEL'"}})},
        {"linear axes", headerWith({{"CTYPE1", "'X'"}, {"CTYPE2", "'Y'"}})},
        {"right ascension without declination", headerWith({{"CTYPE2", "'Y'"}}),
         "WCSLIB could not set up the WCS description"},
        {"reference at (0, 0)", headerWith({{"CRVAL1", "0.0"}, {"CRVAL2", "0.0"}})},
        {"61 arcseconds per pixel",
         headerWith({{"CD1_1", QString::number(-61.0 / 3600, 'g', 17)},
                     {"CD1_2", "0.0"},
                     {"CD2_1", "0.0"},
                     {"CD2_2", QString::number(61.0 / 3600, 'g', 17)}}),
         implausible},
        {"axis scales 12 % apart",
         headerWith({{"CD1_1", "-2.7E-4"},
                     {"CD1_2", "0.0"},
                     {"CD2_1", "0.0"},
                     {"CD2_2", QString::number(2.7e-4 * 1.12, 'g', 17)}}),
         implausible},
        {"no WCS cards", withEnd(cards({{"SIMPLE", "T"}, {"NAXIS", "2"}}))},
        {"no WCS cards, three axes", withEnd(cards({{"SIMPLE", "T"}, {"NAXIS", "3"}, {"NAXIS3", "3"}}))},
        {"empty", QString()},
        {"shorter than a card", QStringLiteral("SIMPLE  = T")},
        {"not a header", QString(800, QLatin1Char('\x01'))},
    };
    for (const Case& c : cases) {
        // The capture is created anew for each case and before the parse, so a message from one
        // header cannot be counted against the next.
        devlog::ScopedCapture capture;
        EXPECT_FALSE(WCS::initWithString(c.header)) << c.what;
        EXPECT_EQ(capture.messages(), c.line ? QStringList(QString::fromLatin1(c.line)) : QStringList())
            << c.what;
    }

    // These headers keep the plausibility limits from becoming too strict. The last one also shows
    // that a scale and rotation pair is accepted in place of a matrix.
    const Case accepted[] = {
        {"59 arcseconds per pixel", headerWith({{"CD1_1", QString::number(-59.0 / 3600, 'g', 17)},
                                                {"CD1_2", "0.0"},
                                                {"CD2_1", "0.0"},
                                                {"CD2_2", QString::number(59.0 / 3600, 'g', 17)}})},
        {"axis scales 8 % apart", headerWith({{"CD1_1", "-2.7E-4"},
                                              {"CD1_2", "0.0"},
                                              {"CD2_1", "0.0"},
                                              {"CD2_2", QString::number(2.7e-4 * 1.08, 'g', 17)}})},
        {"CDELT and CROTA2", cdeltHeader()},
    };
    for (const Case& c : accepted)
        EXPECT_TRUE(WCS::initWithString(c.header)) << c.what;
}

TEST(WCSTest, StrayCharactersAfterTheLastCardAreIgnored) {
    const QString header = tanHeader();
    // The fragment is 79 characters, one short of a card, and would move the reference right
    // ascension from 150 to 10 if it were read. An unchanged fiducial point therefore proves that
    // it was dropped.
    const QString stray = QStringLiteral("CRVAL1  =                 10.0").leftJustified(79);
    const std::shared_ptr<const WCS> wcs = WCS::initWithString(header + stray);
    ASSERT_TRUE(wcs);
    EXPECT_EQ(wcs->fiducialWorldPoint(), (Point{150.0, 30.0}));
}

// The third axis has a length but no CTYPE3 card. The result must match the two-axis header at the
// same pixel, so the extra axis may not disturb the celestial pair.
TEST(WCSTest, ColourCubeHeaderGivesItsCelestialPair) {
    const QString header = headerWith({{"NAXIS", "3"}, {"NAXIS3", "3"}});
    const std::shared_ptr<const WCS> cube = WCS::initWithString(header);
    const std::shared_ptr<const WCS> plane = WCS::initWithString(tanHeader());
    ASSERT_TRUE(cube);
    ASSERT_TRUE(plane);
    const Point a = *cube->pixelToWorld({100, 200});
    const Point b = *plane->pixelToWorld({100, 200});
    EXPECT_NEAR(WCS::distanceFromWorld(a, b), 0, 1e-12);
}

TEST(WCSTest, SwappedAxesStillConvertRightAscensionFirst) {
    // Only the world axes trade places. The two matrix rows are exchanged along with CTYPE and
    // CRVAL, so CD1_1 and CD1_2 now hold the old CD2_1 and CD2_2. The pixel axes and CRPIX stay as
    // they are, which is why both headers must give equal positions for equal pixels.
    const QString header = headerWith({{"CTYPE1", "'DEC--TAN'"},
                                       {"CTYPE2", "'RA---TAN'"},
                                       {"CRVAL1", "30.0"},
                                       {"CRVAL2", "150.0"},
                                       {"CD1_1", "1.2E-6"},
                                       {"CD1_2", "2.7E-4"},
                                       {"CD2_1", "-2.7E-4"},
                                       {"CD2_2", "1.5E-6"}});
    const std::shared_ptr<const WCS> swapped = WCS::initWithString(header);
    const std::shared_ptr<const WCS> plain = WCS::initWithString(tanHeader());
    ASSERT_TRUE(swapped);
    EXPECT_EQ(swapped->fiducialWorldPoint(), (Point{150.0, 30.0}));
    for (const Point p : {Point{10, 20}, Point{5000, 3000}}) {
        const Point a = *swapped->pixelToWorld(p);
        const Point b = *plain->pixelToWorld(p);
        EXPECT_NEAR(WCS::distanceFromWorld(a, b), 0, 1e-11);
        // The way back takes right ascension first as well; if only one direction reordered its
        // coordinates, the result would land far from p.
        const Point back = *swapped->worldToPixel(a);
        EXPECT_NEAR(back.x, p.x, 1e-7);
        EXPECT_NEAR(back.y, p.y, 1e-7);
    }
}

TEST(WCSTest, FitRoundTripsThroughTheWCS) {
    // A fit from 0-based pixels to the tangent plane in pixels: mirrored (east left), turned by
    // 20°, 0.3 % more scale in y, tangent point at pixel (2990.25, 2011.75). Tangent points at
    // either pole (where the standard coordinates still have north up, which needs LONPOLE 180)
    // and west of right ascension 0 (the solution comes out in [0, 360)).
    const double scale = 1.2 / 3600;
    const double t = 20 * kDeg;
    // The determinant a·d − b·c is −1.003, and its negative sign is the mirroring. With t = 20°
    // the x row is about (−0.940, 0.342) and the y row about (0.343, 0.942).
    const double a = -std::cos(t), b = std::sin(t), c = std::sin(t) * 1.003, d = std::cos(t) * 1.003;
    const Point centre{2990.25, 2011.75};
    // A solution is ordered constant, x factor, y factor. The constant is chosen so that the fit
    // gives zero at the centre, which makes that pixel the tangent point the WCS has to recover.
    const PointFitSolution xs{-(a * centre.x + b * centre.y), a, b};
    const PointFitSolution ys{-(c * centre.x + d * centre.y), c, d};
    const PointFit fit = PointFit::initWithType(PointFit::affine, xs, ys);
    // The last two right ascensions need wrapping: −0.3 becomes 359.7, and −725.25 becomes 354.75
    // after three turns are added.
    const Point tangents[] = {{83.82, -5.39}, {83.82, 90}, {201.5, -90}, {-0.3, 10}, {-725.25, 89.9}};

    for (const Point tangent : tangents) {
        SCOPED_TRACE(testing::Message() << "tangent point " << tangent.x << ", " << tangent.y);
        const std::shared_ptr<const WCS> wcs = WCS::initWithFit(fit, tangent, scale);
        ASSERT_TRUE(wcs);
        EXPECT_NEAR(wcs->fiducialPixelPoint().x, centre.x, 1e-9);
        EXPECT_NEAR(wcs->fiducialPixelPoint().y, centre.y, 1e-9);
        const Point fiducial = wcs->fiducialWorldPoint();
        EXPECT_GE(fiducial.x, 0);
        EXPECT_LT(fiducial.x, 360);
        // An angular distance is used because the input right ascension may differ from the stored
        // one by whole turns, and at a pole right ascension says nothing about the position.
        EXPECT_NEAR(WCS::distanceFromWorld(fiducial, tangent), 0, 1e-12);
        const QString text = wcs->stringValue();
        // The written cards count pixels from 1, so the centre (2990.25, 2011.75) must appear as
        // 2991.25 and 2012.75.
        EXPECT_NEAR(*wcsheader::scanDoubleValue(text, u"CRPIX1  = "), centre.x + 1, 1e-9);
        EXPECT_NEAR(*wcsheader::scanDoubleValue(text, u"CRPIX2  = "), centre.y + 1, 1e-9);
        // The written text reads back as the same solution.
        const std::shared_ptr<const WCS> reread = WCS::initWithString(text);
        ASSERT_TRUE(reread);

        // Back to a fit: pixels → sky → standard coordinates in pixels.
        PointFitData data(100, false);
        // The points form a 10 × 10 grid: k % 10 picks the column and the integer division k / 10
        // the row. For k = 37 this gives x = 600 · 7 + 17 = 4217 and y = 400 · 3 + 5 = 1205.
        for (int k = 0; k < 100; ++k) {
            const Point p{60.0 * (k % 10) * 10 + 17, 40.0 * (k / 10) * 10 + 5};
            const Point world = *wcs->pixelToWorld(p);
            EXPECT_GE(world.x, 0);
            EXPECT_LT(world.x, 360);
            const Point again = *reread->pixelToWorld(p);
            // Multiplying by 3600 turns degrees into arcseconds, so the bound is a millionth of an
            // arcsecond.
            EXPECT_LT(WCS::distanceFromWorld(world, again) * 3600, 1e-6);
            const Point standard = standardCoordinates(world, tangent);
            data.x()[k] = p.x;
            data.y()[k] = p.y;
            // Dividing by the scale turns degrees on the tangent plane back into the pixel units
            // of the fit. The values can then be compared directly with what the fit gives at p.
            data.vx()[k] = standard.x / scale;
            data.vy()[k] = standard.y / scale;
            const Point expected = fit.value(p);
            EXPECT_NEAR(data.vx()[k], expected.x, 1e-6);
            EXPECT_NEAR(data.vy()[k], expected.y, 1e-6);
        }
        PointFit refit(PointFit::affine);
        ASSERT_TRUE(refit.fit(data));
        for (int k = 0; k < 3; ++k) {
            // The constant is in pixels and may be off by 1e-6. The factors multiply coordinates
            // of up to several thousand pixels, so they need the tighter 1e-10: over 6000 pixels
            // that is still only 6e-7 of a pixel.
            EXPECT_NEAR((*refit.xsolution())[std::size_t(k)], xs[std::size_t(k)], k == 0 ? 1e-6 : 1e-10);
            EXPECT_NEAR((*refit.ysolution())[std::size_t(k)], ys[std::size_t(k)], k == 0 ? 1e-6 : 1e-10);
        }
    }
}

TEST(WCSTest, FitsWithoutAPlausibleSolutionGiveNone) {
    const Point tangent{83.82, -5.39};
    struct Case {
        const char* what;
        PointFitSolution xs, ys;
        double scale;
        bool valid;
    };
    // Each solution is constant, x factor, y factor. The axis cases bracket a limit on squared
    // scales: 1.05² is 1.1025 and passes, 1.06² is 1.1236 and fails. This is tighter than for
    // header text, where a factor of 1.08 is accepted. The singular case has two equal rows, so
    // its determinant is 1 · 1 − 1 · 1 = 0 and no inverse exists.
    const Case cases[] = {
        {"59″", {0, -1, 0}, {0, 0, 1}, 59.0 / 3600, true},
        {"61″", {0, -1, 0}, {0, 0, 1}, 61.0 / 3600, false},
        {"axes 5 % apart", {0, -1, 0}, {0, 0, 1.05}, 1.0 / 3600, true},
        {"axes 10 % apart in squared scale", {0, -1, 0}, {0, 0, 1.06}, 1.0 / 3600, false},
        {"singular", {0, 1, 1}, {0, 1, 1}, 1.0 / 3600, false},
        {"zero scale", {0, -1, 0}, {0, 0, 1}, 0, false},
    };
    for (const Case& c : cases) {
        const PointFit fit = PointFit::initWithType(PointFit::affine, c.xs, c.ys);
        // The explicit bool turns the pointer into plain presence, so one comparison serves
        // accepted and refused fits alike.
        EXPECT_EQ(bool(WCS::initWithFit(fit, tangent, c.scale)), c.valid) << c.what;
    }
    EXPECT_FALSE(WCS::initWithFit(PointFit(7), tangent, 1.0 / 3600)) << "a fit without a solution";
}

std::shared_ptr<VariantProperty> property(const char* name, std::shared_ptr<Variant> variant) {
    return VariantProperty::propertyWithName(QString::fromLatin1(name), std::move(variant));
}

// Packs two doubles as 16 raw bytes in the machine's own byte order. QByteArray copies them on
// construction, so the local array may go out of scope afterwards.
std::shared_ptr<Variant> vector2(double a, double b) {
    const double values[2] = {a, b};
    return Variant::variantWithVector(NLFVector(
        QByteArray(reinterpret_cast<const char*>(values), sizeof values), 2, VariantTypeFloat64Vector));
}

TEST(WCSTest, XisfPropertiesTakeTheReferencePixelAsFitsCrpix) {
    // The order is row by row, CD1_1, CD1_2, CD2_1, CD2_2, with the same numbers as the base
    // header. That is what allows the comparison with the header solution further down.
    const double m[4] = {-2.7e-4, 1.5e-6, 1.2e-6, 2.7e-4};
    const auto matrix = Variant::variantWithMatrix(
        NLFMatrix(QByteArray(reinterpret_cast<const char*>(m), sizeof m), 2, 2, VariantTypeFloat64Matrix));
    // The refusal checks below address these entries by position: 0 is the reference system, 2 the
    // projection, 3 the matrix and 5 the reference pixel. Inserting or reordering entries means
    // changing those indices too.
    const QList<std::shared_ptr<VariantProperty>> properties = {
        property("Observation:CelestialReferenceSystem", Variant::variantWithString("ICRS")),
        property("Observation:Equinox", Variant::variantWithDouble(2000.0)),
        property("PCL:AstrometricSolution:ProjectionSystem", Variant::variantWithString("Gnomonic")),
        property("PCL:AstrometricSolution:LinearTransformationMatrix", matrix),
        property("PCL:AstrometricSolution:ReferenceCelestialCoordinates", vector2(150.0, 30.0)),
        property("PCL:AstrometricSolution:ReferenceImageCoordinates", vector2(3000.5, 2000.5)),
        property("PCL:AstrometricSolution:ReferenceNativeCoordinates", vector2(0, 90)),
    };
    const std::shared_ptr<const WCS> wcs = WCS::initWithVariantProperties(properties);
    ASSERT_TRUE(wcs);
    EXPECT_EQ(wcs->fiducialPixelPoint(), (Point{2999.5, 1999.5}));
    const std::shared_ptr<const WCS> header = WCS::initWithString(tanHeader());
    for (const Point p : {Point{0, 0}, Point{4000, 1000}})
        EXPECT_NEAR(WCS::distanceFromWorld(*wcs->pixelToWorld(p), *header->pixelToWorld(p)), 0, 1e-12);

    // Both helpers work on a copy of the list, so each check differs from the accepted set in
    // exactly one property and a refusal can be put down to that property.
    auto without = [&](int index) {
        QList<std::shared_ptr<VariantProperty>> list = properties;
        list.removeAt(index);
        return list;
    };
    auto replaced = [&](int index, std::shared_ptr<VariantProperty> p) {
        QList<std::shared_ptr<VariantProperty>> list = properties;
        list[index] = std::move(p);
        return list;
    };
    EXPECT_FALSE(WCS::initWithVariantProperties(without(3))) << "no matrix";
    EXPECT_FALSE(WCS::initWithVariantProperties(without(5))) << "no reference pixel";
    EXPECT_FALSE(WCS::initWithVariantProperties(
        replaced(0, property("Observation:CelestialReferenceSystem", Variant::variantWithString("GCRS")))));
    EXPECT_FALSE(
        WCS::initWithVariantProperties(replaced(2, property("PCL:AstrometricSolution:ProjectionSystem",
                                                            Variant::variantWithString("Stereographic")))));
    EXPECT_TRUE(
        WCS::initWithVariantProperties(replaced(2, property("PCL:AstrometricSolution:ProjectionSystem",
                                                            Variant::variantWithString("Orthographic")))));
    // The property is present and has the right type and length here; only the value is not a
    // number. It covers a different condition from the missing reference pixel above.
    EXPECT_FALSE(WCS::initWithVariantProperties(replaced(
        5, property("PCL:AstrometricSolution:ReferenceImageCoordinates", vector2(std::nan(""), 1)))));
}

TEST(WCSTest, ScaledCopyFollowsTheResampledImage) {
    // This header gives its matrix as PC terms times CDELT, while the base header uses CD cards.
    // Resampling has to adjust the scale in either form, so both run through the same checks.
    const QString pcHeader = withEnd(cards({{"SIMPLE", "T"},
                                            {"NAXIS", "2"},
                                            {"CTYPE1", "'RA---TAN'"},
                                            {"CTYPE2", "'DEC--TAN'"},
                                            {"CRPIX1", "1500.5"},
                                            {"CRPIX2", "1000.5"},
                                            {"CRVAL1", "150.0"},
                                            {"CRVAL2", "30.0"},
                                            {"CDELT1", "-5.4E-4"},
                                            {"CDELT2", "5.4E-4"},
                                            {"PC1_1", "0.9"},
                                            {"PC1_2", "0.1"},
                                            {"PC2_1", "-0.1"},
                                            {"PC2_2", "0.9"}}));
    for (const QString& header : {tanHeader(), pcHeader}) {
        const std::shared_ptr<const WCS> wcs = WCS::initWithString(header);
        ASSERT_TRUE(wcs);
        const std::shared_ptr<const WCS> half = WCS::initWithWCS(*wcs, 0.5);
        ASSERT_TRUE(half);
        const Size s = wcs->pixelScaleSize();
        const Size h = half->pixelScaleSize();
        // Half the image size means that each pixel covers twice the angle, so the ratio is 2 and
        // not 0.5.
        EXPECT_NEAR(h.width / s.width, 2, 1e-6);
        EXPECT_NEAR(h.height / s.height, 2, 1e-6);
        // FITS pixel c of the copy is FITS pixel 2c of the original.
        for (const Point p : {Point{100, 100}, Point{700, 250}}) {
            // The factor applies to positions counted from 1, hence the + 1 before doubling and
            // the − 1 after. Pixel 100 of the copy is FITS pixel 101, which matches FITS pixel
            // 202, or 0-based 201, of the original.
            const Point a = *wcs->pixelToWorld({2 * (p.x + 1) - 1, 2 * (p.y + 1) - 1});
            const Point b = *half->pixelToWorld(p);
            EXPECT_NEAR(WCS::distanceFromWorld(a, b), 0, 1e-10);
        }
    }
}

TEST(WCSTest, GridLabelsLieWhereTheLineCrossesTheMeridianOrParallel) {
    const std::shared_ptr<const WCS> wcs = WCS::initWithString(tanHeader());
    ASSERT_TRUE(wcs);
    // Along the vertical line x (or horizontal line y) the coordinate changes monotonically over
    // the frame: bisection on the brute-force scan finds the crossing.
    auto crossing = [&](bool vertical, double line, bool longitude, double value) -> std::optional<Point> {
        const int steps = 4000;
        // The stretch reaches 1000 pixels beyond both edges of the frame. Split into 4000 steps,
        // that is 1.5 pixels per step along a vertical line and 2 along a horizontal one.
        const double lo = -1000, hi = (vertical ? 4000 : 6000) + 1000;
        auto at = [&](double s) { return vertical ? Point{line, s} : Point{s, line}; };
        auto f = [&](double s) {
            const Point w = *wcs->pixelToWorld(at(s));
            // A plain difference is enough because the field lies near right ascension 150, far
            // from the jump between 360 and 0.
            return (longitude ? w.x : w.y) - value;
        };
        for (int k = 0; k < steps; ++k) {
            double s0 = lo + (hi - lo) * k / steps, s1 = lo + (hi - lo) * (k + 1) / steps;
            // Equal signs at both ends mean no crossing within this step. Zero counts as below in
            // each comparison, so a value hit exactly at a step boundary is still assigned to a
            // side.
            if ((f(s0) <= 0) == (f(s1) <= 0))
                continue;
            // Each pass moves the end that has the same sign as the midpoint, so the crossing
            // stays enclosed. A hundred halvings of at most 2 pixels go beyond the resolution of a
            // double, and no separate stopping test is needed.
            for (int i = 0; i < 100; ++i) {
                const double m = (s0 + s1) / 2;
                ((f(s0) <= 0) == (f(m) <= 0) ? s0 : s1) = m;
            }
            return at((s0 + s1) / 2);
        }
        return std::nullopt;
    };
    struct Case {
        const char* what;
        bool vertical, longitude;
        double line, value;
    };
    const Case cases[] = {
        {"meridian across x = 1000", true, true, 1000, 150.3},
        {"meridian across y = 2500", false, true, 2500, 149.8},
        {"parallel across x = 4000", true, false, 4000, 30.2},
        {"parallel across y = 0", false, false, 0, 29.75},
        {"meridian outside the field", true, true, 1000, 170},
    };
    for (const Case& c : cases) {
        std::optional<Point> label;
        // Meridians are given declinations 29 and 31, parallels right ascensions 148 and 152. Both
        // pairs enclose the frame, which is about 1.1° high and 1.9° wide in right ascension.
        if (c.longitude)
            label = c.vertical ? wcs->lonLabelPositionX(c.value, 29, 31, 0.25, c.line)
                               : wcs->lonLabelPositionY(c.value, 29, 31, 0.25, c.line);
        else
            label = c.vertical ? wcs->latLabelPositionX(c.value, 148, 152, 0.5, c.line)
                               : wcs->latLabelPositionY(c.value, 148, 152, 0.5, c.line);
        const std::optional<Point> expected = crossing(c.vertical, c.line, c.longitude, c.value);
        // Presence has to agree before positions are compared. If neither side has a crossing, the
        // case is complete and the loop goes on.
        ASSERT_EQ(label.has_value(), expected.has_value()) << c.what;
        if (!label)
            continue;
        EXPECT_NEAR(label->x, expected->x, 1e-5) << c.what;
        EXPECT_NEAR(label->y, expected->y, 1e-5) << c.what;
    }
}

TEST(WCSTest, WorldHelpers) {
    // Both components are wrapped into [−180, 180), including the second one, so −190 becomes 170
    // and is not reflected at a pole. The upper end is excluded: 180 comes back as −180, as the
    // later checks confirm.
    EXPECT_EQ(WCS::normalizeWorld({540, -190}), (Point{-180, 170}));
    // The tiny negative input is the delicate one. −1e-17 + 360 rounds to exactly 360 in a double,
    // which is outside the half-open range, so it has to come out as 0.
    for (const auto& [in, out] : std::vector<std::pair<double, double>>{
             {-0.3, 359.7}, {0, 0}, {360, 0}, {725.5, 5.5}, {-1e-17, 0}, {359.999, 359.999}})
        EXPECT_NEAR(WCS::normalizeRightAscension(in), out, 1e-9) << in;
    EXPECT_LT(WCS::normalizeRightAscension(-1e-17), 360.0);
    EXPECT_EQ(WCS::normalizeWorld({180, -180}), (Point{-180, -180}));
    EXPECT_EQ(WCS::normalizeWorld({-721, 359.5}), (Point{-1, -0.5}));
    EXPECT_NEAR(WCS::distanceFromWorld({10, 20}, {10, 21}), 1, 1e-12);
    // Position angles start at north and grow towards east: a step in declination gives 0, a step
    // in right ascension on the equator 90.
    EXPECT_NEAR(WCS::positionAngleFromWorld({10, 20}, {10, 21}), 0, 1e-9);
    EXPECT_NEAR(WCS::positionAngleFromWorld({10, 0}, {11, 0}), 90, 1e-9) << "east";
    EXPECT_NEAR(WCS::distanceFromWorld({0, 0}, {180, 0}), 180, 1e-12);
    EXPECT_NEAR(WCS::distanceFromWorld({33, -60}, {200, 45}), AngularSeparation(33, -60, 200, 45), 1e-10);
}

QString sipHeader() {
    auto entries = tanEntries();
    // Indices 5 and 6 are CTYPE1 and CTYPE2 in the base entries, so this depends on their order.
    // The suffix announces the distortion terms added below; A_2_0 = 3.2E-7 shifts a point 3000
    // pixels from the reference by about 2.9 pixels.
    entries[5].second = "'RA---TAN-SIP'";
    entries[6].second = "'DEC--TAN-SIP'";
    const std::vector<std::pair<QString, QString>> sip = {
        {"A_ORDER", "2"}, {"A_0_2", "2.1E-7"},  {"A_1_1", "-1.3E-7"}, {"A_2_0", "3.2E-7"},
        {"B_ORDER", "2"}, {"B_0_2", "-1.9E-7"}, {"B_1_1", "2.5E-7"},  {"B_2_0", "1.1E-7"},
    };
    entries.insert(entries.end(), sip.begin(), sip.end());
    return withEnd(cards(entries));
}

TEST(WCSTest, BatchAndSinglePointsAgreeAndFailuresAreMarked) {
    for (const QString& header : {tanHeader(), sipHeader()}) {
        const std::shared_ptr<const WCS> wcs = WCS::initWithString(header);
        ASSERT_TRUE(wcs);
        // A fixed seed gives the same points in every run. The ranges extend 100 pixels past the
        // frame, so positions slightly outside the image have to convert as well.
        std::mt19937_64 random(5);
        std::uniform_real_distribution<double> ux(-100, 6100), uy(-100, 4100);
        std::vector<Point> pixels(1000);
        for (Point& p : pixels)
            p = {ux(random), uy(random)};
        // One bad input must be marked as NaN and counted without spoiling its neighbours. The
        // batch calls return the number of failures.
        pixels[10] = {std::nan(""), 5};
        std::vector<Point> world(pixels.size()), back(pixels.size());
        EXPECT_EQ(wcs->pixelsToWorld(pixels, world), 1u);
        EXPECT_TRUE(std::isnan(world[10].x) && std::isnan(world[10].y));
        world[20] = {330, -30}; // the far side of the sky: no tangent-plane position
        // Two failures are expected: entry 10, still NaN from the first conversion, and entry 20,
        // which was just replaced by the point exactly opposite (150, 30).
        EXPECT_EQ(wcs->worldToPixels(world, back), 2u);
        EXPECT_TRUE(std::isnan(back[20].x));
        EXPECT_FALSE(wcs->worldToPixel({330, -30}));
        for (std::size_t k = 0; k < pixels.size(); ++k) {
            if (k == 10 || k == 20)
                continue;
            const std::optional<Point> single = wcs->pixelToWorld(pixels[k]);
            ASSERT_TRUE(single);
            // Exact equality is intended: converting a point alone or in a batch must give the
            // same bits.
            EXPECT_EQ(*single, world[k]);
            EXPECT_NEAR(back[k].x, pixels[k].x, 1e-6);
            EXPECT_NEAR(back[k].y, pixels[k].y, 1e-6);
        }
        // Shorter output: only as many points as fit.
        std::vector<Point> two(2);
        // Only entries 0 and 1 are converted. The count is 0 because the NaN at entry 10 is never
        // reached.
        EXPECT_EQ(wcs->pixelsToWorld(pixels, two), 0u);
        EXPECT_EQ(two[1], world[1]);
    }
}

TEST(WCSTest, ThreadsShareOneWCS) {
    for (const QString& header : {tanHeader(), sipHeader()}) {
        const std::shared_ptr<const WCS> wcs = WCS::initWithString(header);
        ASSERT_TRUE(wcs);
        std::vector<Point> pixels(5000);
        std::mt19937_64 random(9);
        std::uniform_real_distribution<double> ux(0, 6000), uy(0, 4000);
        for (Point& p : pixels)
            p = {ux(random), uy(random)};
        // The expected values are computed before any thread starts, so they come from undisturbed
        // use of the object.
        std::vector<Point> expectedWorld(pixels.size()), expectedPixels(pixels.size());
        wcs->pixelsToWorld(pixels, expectedWorld);
        wcs->worldToPixels(expectedWorld, expectedPixels);

        constexpr int kThreads = 8;
        // Threads count differences in their own elements and the main thread does the asserting
        // after the join. Separate int elements may be written at the same time without a lock,
        // and the vector is never resized while the threads run.
        std::vector<int> mismatches(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The thread number is captured by value because the loop variable goes on changing.
            // Everything else is captured by reference and has to outlive the threads, which the
            // join below ensures.
            threads.emplace_back([&, t] {
                std::vector<Point> world(pixels.size()), back(pixels.size());
                for (int round = 0; round < 10; ++round) {
                    wcs->pixelsToWorld(pixels, world);
                    wcs->worldToPixels(world, back);
                    for (std::size_t k = 0; k < pixels.size(); ++k)
                        mismatches[std::size_t(t)] +=
                            world[k] != expectedWorld[k] || back[k] != expectedPixels[k];
                    // Single points, labels and header text from the same object meanwhile.
                    mismatches[std::size_t(t)] +=
                        *wcs->pixelToWorld(pixels[std::size_t(round)]) != expectedWorld[std::size_t(round)];
                    // Each thread uses its own line, x = 2000 to 2007, so simultaneous label
                    // searches work on different inputs. A missing label counts as a mismatch.
                    mismatches[std::size_t(t)] += !wcs->lonLabelPositionX(150.31, 29, 31, 0.25, 2000.0 + t);
                    mismatches[std::size_t(t)] += wcs->stringValue().isEmpty();
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        for (int t = 0; t < kThreads; ++t)
            EXPECT_EQ(mismatches[std::size_t(t)], 0) << "thread " << t;
    }
}

// Here nothing but the header text is shared: 8 threads parse it 50 times each, and any of the 400
// parses that yields no solution is counted. This targets state inside the parser, where the
// previous test targets a finished object.
TEST(WCSTest, HeadersParseOnManyThreadsAtOnce) {
    const QString header = sipHeader();
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 50; ++k)
                failures[std::size_t(t)] += !WCS::initWithString(header);
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int f : failures)
        EXPECT_EQ(f, 0);
}

} // namespace
} // namespace nl

namespace nl {
namespace {

// The catalogs see a WCS only as their sky projection: the same positions as the batch forms,
// right ascension within [0, 360) across the 0/360 seam, and a flag for positions without a
// counterpart instead of made-up numbers.
TEST(WCSTest, ServesCatalogQueriesAsTheirSkyProjection) {
    // The reference lies 0.05° east of right ascension 0 and the frame reaches about 0.8° to
    // either side, so its western part falls just below 360.
    const auto wcs = WCS::initWithString(headerWith({{"CRVAL1", "0.05"}, {"CRVAL2", "10.0"}}));
    ASSERT_NE(wcs, nullptr);
    // Calls through this reference use the form with validity flags, while calls through the
    // pointer use the form that returns a failure count. The test compares the two.
    const SkyProjection& projection = *wcs;

    const std::vector<Point> pixels{{0, 0}, {2999.5, 1999.5}, {5999, 3999}, {0, 3999}};
    std::vector<Point> world(pixels.size()), batch(pixels.size());
    std::vector<std::uint8_t> valid(pixels.size());
    ASSERT_TRUE(projection.pixelsToWorld(pixels, world, valid));
    EXPECT_EQ(wcs->pixelsToWorld(pixels, batch), 0u);
    bool crossedTheSeam = false;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        ASSERT_EQ(valid[i], 1) << i;
        EXPECT_GE(world[i].x, 0.0);
        EXPECT_LT(world[i].x, 360.0);
        // At least one point must lie on the far side of the seam, or the range checks would prove
        // nothing. The corner (5999, 3999) lands near 359.2.
        crossedTheSeam |= world[i].x > 300;
        // The remainder by 360 treats values that differ by a whole turn as equal, for example
        // 359.9 and −0.1, so only a real difference in position fails.
        EXPECT_NEAR(std::remainder(world[i].x - batch[i].x, 360.0), 0.0, 1e-12) << i;
        EXPECT_DOUBLE_EQ(world[i].y, batch[i].y) << i;
        const auto back = projection.worldToPixel(world[i]);
        ASSERT_OK(back) << i;
        EXPECT_NEAR(back->x, pixels[i].x, 1e-6);
        EXPECT_NEAR(back->y, pixels[i].y, 1e-6);
    }
    EXPECT_TRUE(crossedTheSeam);

    // The far side of the sky has no place on a gnomonic image.
    const std::vector<Point> antipode{{180.05, -10.0}};
    std::vector<Point> pixel(1);
    // The flag starts at 1, so the check for 0 also fails if the call leaves the flag untouched.
    std::vector<std::uint8_t> flag(1, 1);
    // A point without a counterpart is reported through its flag and the call itself still
    // succeeds. A false result is kept for unusable arguments, as in the last check.
    ASSERT_TRUE(projection.worldToPixels(antipode, pixel, flag));
    EXPECT_EQ(flag[0], 0);
    EXPECT_FALSE(projection.worldToPixel(antipode[0]).has_value());

    // Spans of different lengths are a caller's mistake, refused as a whole.
    std::vector<Point> shortWorld(1);
    EXPECT_FALSE(projection.pixelsToWorld(pixels, shortWorld, valid));
}

} // namespace
} // namespace nl
