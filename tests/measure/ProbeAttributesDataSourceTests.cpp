#include "MeasureTestSupport.h"
#include "astrometry/WCS.h"
#include "document/DocumentTestSupport.h"
#include "foundation/math/MathFunctions.h"
#include "image/MOLayer.h"
#include "image/SampleValues.h"
#include "measure/ProbeAttributesDataSource.h"
#include "platform/Dispatch.h"

#include <bit>

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace nl {
namespace {

using document::test::ManualClock;
using document::test::runUntil;
using namespace std::chrono_literals;
using namespace nl::test;

std::shared_ptr<PixelBuffer> planeOf(std::uint64_t width, std::uint64_t height, float level) {
    return flatPlane(width, height, level);
}

TEST(ProbeCursor, ShowsTheSamplesUnderThePointerPerChannel) {
    auto gray = planeOf(40, 30, 7);
    setSample(*gray, 10, 20, 1234);
    setSample(*gray, 11, 20, std::bit_cast<float>(kNoDataPattern));
    setSample(*gray, 12, 20, std::bit_cast<float>(kMarkedPattern));
    setSample(*gray, 13, 20, -0.5f);
    const auto grayImage = grayImageOf(gray);
    const auto rgb = rgbImageOf(planeOf(40, 30, 12), planeOf(40, 30, 0.5f), planeOf(40, 30, 0.004f));
    // A layer placed at (5, 5) of the canvas: positions are taken relative to its frame.
    const auto placed = grayImageOf(gray);
    placed->activeLayer()->setFrame(Rect::make(5, 5, 40, 30));

    struct Case {
        const char* name;
        std::shared_ptr<MOImage> image;
        Point at;
        std::optional<Point> point;
        QString value;
    };
    const Case cases[] = {
        {"inside a pixel", grayImage, {10.7, 20.2}, Point{10.7, 20.2}, "1234"},
        {"never written", grayImage, {11, 20}, Point{11, 20}, "-"},
        {"marked", grayImage, {12.5, 20.5}, Point{12.5, 20.5}, "!"},
        {"negative fraction", grayImage, {13, 20}, Point{13, 20}, "-0.5000"},
        {"colour", rgb, {3, 4}, Point{3, 4}, "12, 0.50, 0.0040"},
        {"placed layer", placed, {15.7, 25.2}, Point{10.7, 20.2}, "1234"},
        {"left of the placed layer", placed, {4.9, 10}, std::nullopt, ""},
        {"past the right edge", grayImage, {40, 3}, std::nullopt, ""},
        {"above the top", grayImage, {3, -0.1}, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CursorValues values = cursorValues(*c.image, c.at);
        ASSERT_EQ(values.point.has_value(), c.point.has_value());
        if (c.point) {
            EXPECT_NEAR(values.point->x, c.point->x, 1e-12);
            EXPECT_NEAR(values.point->y, c.point->y, 1e-12);
        }
        EXPECT_EQ(values.value, c.value);
    }
}

TEST(ProbeCursor, MeasuresTheStarOnlyOnceThePointerRests) {
    auto clock = std::make_shared<ManualClock>();
    ProbeAttributesDataSource probe(clock);
    // The star sits on plane index (50, 40): the pixel whose image position is (50.5, 40.5).
    const auto image = grayImageOf(starPlane(100, 80, 50, 40));
    for (double x : {46.0, 47.0, 48.0, 49.0, 50.0}) {
        probe.computeCursorStatistics(QString(), image, {x, 40});
        clock->advance(200ms);
        EXPECT_FALSE(probe.value("centroid").isValid()) << "still moving at " << x;
    }
    EXPECT_TRUE(probe.hasPendingMeasurement());
    clock->advance(50ms);
    EXPECT_FALSE(probe.hasPendingMeasurement());
    EXPECT_EQ(probe.stringValue("centroid"), "50.5, 40.5");
    EXPECT_NE(probe.stringValue("hfd"), "-");
    EXPECT_TRUE(probe.stringValue("fwhm").endsWith(" px"));
    EXPECT_NEAR(probe.stringValue("median").toDouble(), 100, 1);
    EXPECT_FALSE(probe.value("rightAscension").isValid()) << "no WCS, no sky position";

    // A move outside the layer clears the position and schedules nothing; an exit clears the
    // cursor half.
    probe.computeCursorStatistics(QString(), image, {-3, 40});
    EXPECT_FALSE(probe.value("point").isValid());
    EXPECT_FALSE(probe.value("centroid").isValid());
    EXPECT_FALSE(probe.hasPendingMeasurement());
    probe.computeCursorStatistics(QString(), image, {50, 40});
    probe.resetAttributes();
    EXPECT_FALSE(probe.value("value").isValid());
}

TEST(ProbeCursor, EmptySkyShowsDashesAndTheWcsGivesTheSkyPosition) {
    auto clock = std::make_shared<ManualClock>();
    ProbeAttributesDataSource probe(clock);
    auto plane = flatPlane(6000, 4000, 100);
    // FITS CRPIX (3000.5, 2000.5) is the 0-based pixel (2999.5, 1999.5): image position (3000, 2000).
    probe.computeCursorStatistics(tanHeader(), grayImageOf(plane), {3000, 2000});
    clock->advance(ProbeAttributesDataSource::kRestDelay);
    EXPECT_NEAR(probe.doubleValue("rightAscension"), 150, 1e-9);
    EXPECT_NEAR(probe.doubleValue("declination"), 30, 1e-9);
    for (const char* key : {"centroid", "hfd", "fwhm"})
        EXPECT_EQ(probe.stringValue(key), "-") << key;
    EXPECT_EQ(probe.stringValue("median"), "100");
}

TEST(ProbeCursor, TheStarMeasurementAveragesTheChannelsThatMeasuredEachValue) {
    // Red holds the star, green an empty sky, blue the same star: the FWHM and HFD are those of
    // the star, not halved by the empty channel.
    auto red = starPlane(100, 80, 50, 40, 2.0);
    auto blue = starPlane(100, 80, 50, 40, 2.0);
    auto green = flatPlane(100, 80, 100);
    const auto star = starMeasurement(grayImageOf(red)->activeLayer().get(), {50.5, 40.5}, {}, nullptr);
    const auto colour =
        starMeasurement(rgbImageOf(red, green, blue)->activeLayer().get(), {50.5, 40.5}, {}, nullptr);
    EXPECT_EQ(colour.fwhm, star.fwhm);
    EXPECT_EQ(colour.hfd, star.hfd);
}

// ---- Selection statistics.

class ProbeSelection : public ::testing::Test {
protected:
    // Holds the probe's queue until release(), so that requests can be made before any starts.
    void holdQueue() {
        m_held = std::make_shared<dispatch::Semaphore>(0);
        auto held = m_held;
        probe.queue()->async([held] { held->wait(); });
    }
    void release() { m_held->signal(); }

    ProbeAttributesDataSource probe{std::make_shared<ManualClock>()};
    std::shared_ptr<dispatch::Semaphore> m_held;
};

TEST_F(ProbeSelection, AMarqueeInsideTheImageCountsItsPixels) {
    auto plane = flatPlane(64, 48, 10);
    addNoise(*plane, 1);
    probe.setBounds(Rect::make(20, 10, 10, 10));
    int calls = 0;
    probe.computeImageStatistics(grayImageOf(plane), [&] { ++calls; });
    ASSERT_TRUE(runUntil([&] { return calls > 0; }));
    EXPECT_EQ(probe.stringValue("npix"), "100 (100 %)");
    EXPECT_FALSE(probe.stringValue("mean").isEmpty());

    // A fractional marquee is made integral outward; one that overhangs the image counts the
    // share of the cut rectangle.
    probe.setBounds(Rect::make(59.5, 40.2, 10, 10));
    probe.computeImageStatistics(grayImageOf(plane), [&] { ++calls; });
    ASSERT_TRUE(runUntil([&] { return calls > 1; }));
    EXPECT_EQ(probe.stringValue("npix"), "40 (100 %)");
}

TEST_F(ProbeSelection, AColourLayerIsMeasuredAsOneGrayPlane) {
    probe.computeImageStatistics(rgbImageOf(planeOf(20, 10, 3), planeOf(20, 10, 6), planeOf(20, 10, 9)), {});
    ASSERT_TRUE(runUntil([&] { return probe.value("mean").isValid(); }));
    EXPECT_EQ(probe.stringValue("npix"), "200 (100 %)");
    EXPECT_EQ(probe.stringValue("mean"), "6 (0)");
    EXPECT_EQ(probe.stringValue("min"), "6");
}

TEST_F(ProbeSelection, ASelectionOutsideTheImageEndsEmptyWithOneHandlerCall) {
    int calls = 0;
    probe.setBounds(Rect::make(200, 200, 10, 10));
    probe.computeImageStatistics(grayImageOf(planeOf(64, 48, 10)), [&] { ++calls; });
    ASSERT_TRUE(runUntil([&] { return calls > 0; }));
    document::test::drain();
    EXPECT_EQ(calls, 1);
    for (const char* key : {"npix", "min", "max", "mean", "imgmedian", "imghfd"})
        EXPECT_FALSE(probe.value(key).isValid()) << key;

    // An image without an active layer answers at once.
    probe.computeImageStatistics(MOImage::init(), [&] { ++calls; });
    EXPECT_EQ(calls, 2);
}

TEST_F(ProbeSelection, ANewRequestSkipsOneNotYetStartedAndEachKeepsItsBounds) {
    auto plane = flatPlane(64, 48, 10);
    const auto image = grayImageOf(plane);
    int first = 0, second = 0;
    holdQueue();
    probe.setBounds(Rect::make(0, 0, 5, 5));
    probe.computeImageStatistics(image, [&] { ++first; });
    probe.setBounds(Rect::make(0, 0, 4, 5));
    probe.computeImageStatistics(image, [&] { ++second; });
    // The selection changes again before the queue gets to the request: it keeps its own.
    probe.setBounds(Rect::make(0, 0, 2, 2));
    release();
    ASSERT_TRUE(runUntil([&] { return second > 0; }));
    document::test::drain();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(probe.stringValue("npix"), "20 (100 %)");
}

TEST(ProbeSelectionStatistics, TheHalfFluxDiameterRowNamesTheStarCount) {
    auto one = flatPlane(200, 200, 100);
    addNoise(*one, 3);
    addGaussian(*one, 100, 100, 60000, 1.5);
    const auto single = selectionStatistics(one, std::nullopt, kAbsentSample);
    static const QRegularExpression oneStar(QStringLiteral("^[0-9.]+ px \\(using 1 star\\)$"));
    EXPECT_TRUE(oneStar.match(single.imghfd).hasMatch()) << single.imghfd.toStdString();

    addGaussian(*one, 50, 140, 60000, 1.5);
    const auto two = selectionStatistics(one, std::nullopt, kAbsentSample);
    EXPECT_TRUE(two.imghfd.endsWith(" px (using 2 stars)")) << two.imghfd.toStdString();

    auto empty = flatPlane(200, 200, 100);
    addNoise(*empty, 3);
    EXPECT_TRUE(selectionStatistics(empty, std::nullopt, kAbsentSample).imghfd.isEmpty());
}

} // namespace
} // namespace nl
