#include "MeasureTestSupport.h"
#include "astrometry/WCS.h"
#include "compute/NLCContext.h"
#include "compute/NLCLayerTextureProvider.h"
#include "compute/NLCPixelBufferTextureConsumer.h"
#include "compute/NLCPointTextureFilters.h"
#include "document/ManualClock.h"
#include "document/RunUntil.h"
#include "foundation/math/MathFunctions.h"
#include "image/MOChannel.h"
#include "image/MOLayer.h"
#include "image/SampleValues.h"
#include "measure/ProbeAttributesDataSource.h"
#include "platform/Dispatch.h"

#include <bit>
#include <limits>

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
        probe.computeCursorStatistics(std::shared_ptr<const WCS>(), image, {x, 40});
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
    probe.computeCursorStatistics(std::shared_ptr<const WCS>(), image, {-3, 40});
    EXPECT_FALSE(probe.value("point").isValid());
    EXPECT_FALSE(probe.value("centroid").isValid());
    EXPECT_FALSE(probe.hasPendingMeasurement());
    probe.computeCursorStatistics(std::shared_ptr<const WCS>(), image, {50, 40});
    probe.resetAttributes();
    EXPECT_FALSE(probe.value("value").isValid());
}

TEST(ProbeCursor, MovesWithinAFrameLeaveTheRowsWithTheLastOnesValues) {
    auto plane = planeOf(40, 30, 7);
    for (int x = 10; x <= 13; ++x)
        setSample(*plane, x, 20, float(1000 + x));
    const auto image = grayImageOf(plane);
    struct Case {
        const char* name;
        std::vector<Point> moves; // all within one frame
        bool exitAfter;
        QString value; // once the frame has ended
        std::optional<Point> point;
    };
    const Case cases[] = {
        {"the last of four",
         {{10.5, 20.5}, {11.5, 20.5}, {13.5, 20.2}, {12.7, 20.9}},
         false,
         "1012",
         Point{12.7, 20.9}},
        {"the last one off the image", {{10.5, 20.5}, {11.5, 20.5}, {-3, 20}}, false, "", std::nullopt},
        {"back on the image", {{-3, 20}, {40.5, 3}, {11.5, 20.5}}, false, "1011", Point{11.5, 20.5}},
        {"an exit after them", {{10.5, 20.5}, {12.5, 20.5}}, true, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<ManualClock>();
        ProbeAttributesDataSource probe(clock);
        for (const Point p : c.moves)
            probe.computeCursorStatistics(std::shared_ptr<const WCS>(), image, p);
        if (c.exitAfter)
            probe.resetAttributes();
        clock->advance(ProbeAttributesDataSource::kFrameInterval);
        EXPECT_EQ(probe.stringValue("value"), c.value);
        ASSERT_EQ(probe.value("point").isValid(), c.point.has_value());
        if (c.point) {
            const Point shown = PointFromDictionary(probe.value("point").toMap());
            EXPECT_EQ(shown.x, c.point->x);
            EXPECT_EQ(shown.y, c.point->y);
        }
        // The rest measurement is the last position's, a rest after it.
        EXPECT_EQ(probe.hasPendingMeasurement(), c.point.has_value());
        clock->advance(ProbeAttributesDataSource::kRestDelay);
        EXPECT_EQ(probe.value("median").isValid(), c.point.has_value());
        EXPECT_EQ(probe.stringValue("value"), c.value) << "no later move shows";
    }
}

TEST(ProbeCursor, EmptySkyShowsDashesAndTheWcsGivesTheSkyPosition) {
    auto clock = std::make_shared<ManualClock>();
    ProbeAttributesDataSource probe(clock);
    AttributesViewController section;
    section.setDataSource(&probe);
    EXPECT_FALSE(rowShown(section, "rightAscension"));
    auto plane = flatPlane(6000, 4000, 100);
    const auto image = grayImageOf(plane);
    // FITS CRPIX (3000.5, 2000.5) is the 0-based pixel (2999.5, 1999.5): image position (3000, 2000).
    probe.computeCursorStatistics(WCS::initWithString(tanHeader()), image, {3000, 2000});
    clock->advance(ProbeAttributesDataSource::kRestDelay);
    EXPECT_NEAR(probe.doubleValue("rightAscension"), 150, 1e-9);
    EXPECT_NEAR(probe.doubleValue("declination"), 30, 1e-9);
    for (const char* key : {"centroid", "hfd", "fwhm"})
        EXPECT_EQ(probe.stringValue(key), "-") << key;
    EXPECT_EQ(probe.stringValue("median"), "100");
    // The sky rows come with the sky position and go with it; so does the selection's row.
    EXPECT_TRUE(rowShown(section, "rightAscension"));
    EXPECT_TRUE(rowShown(section, "declination"));
    EXPECT_FALSE(rowShown(section, "bounds"));
    probe.setBounds(Rect::make(10, 10, 20, 20));
    EXPECT_TRUE(rowShown(section, "bounds"));
    clock->advance(ProbeAttributesDataSource::kFrameInterval);
    probe.computeCursorStatistics(WCS::initWithString(tanHeader()), image, {3010, 2000});
    EXPECT_FALSE(rowShown(section, "rightAscension"));
    EXPECT_FALSE(rowShown(section, "declination"));
    probe.setBounds(std::nullopt);
    EXPECT_FALSE(rowShown(section, "bounds"));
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

// At the corners of an empty, noisy sky the Gaussian fit can end at a width of zero or less: that
// is no measurement, and the FWHM row shows "-" rather than a negative width.
TEST(ProbeCursor, AFitWithoutAPositiveWidthShowsNoFWHM) {
    PhotometryProbe probe;
    probe.setApertureRadius(5);
    probe.setAnnulusGap(3);
    probe.setAnnulusWidth(4);
    static const QRegularExpression shown(QStringLiteral("^(\\d+\\.\\d) px x (\\d+\\.\\d) px$"));
    for (unsigned seed = 1; seed <= 20; ++seed) {
        auto plane = flatPlane(128, 96, 100);
        addNoise(*plane, 5, seed);
        const auto layer = grayImageOf(plane)->activeLayer();
        for (const Point corner :
             {Point{0.5, 0.5}, Point{127.5, 0.5}, Point{0.5, 95.5}, Point{127.5, 95.5}}) {
            const QString fwhm = starMeasurement(layer.get(), corner, probe, nullptr).fwhm;
            if (fwhm == QLatin1String("-"))
                continue;
            const auto match = shown.match(fwhm);
            ASSERT_TRUE(match.hasMatch()) << seed << " " << qPrintable(fwhm);
            EXPECT_GT(match.captured(1).toDouble(), 0) << seed << " " << qPrintable(fwhm);
            EXPECT_GT(match.captured(2).toDouble(), 0) << seed << " " << qPrintable(fwhm);
        }
    }
    // A star is still measured at the edge.
    const auto star = starPlane(128, 96, 3, 3, 1.5);
    const QString edge =
        starMeasurement(grayImageOf(star)->activeLayer().get(), {3.5, 3.5}, probe, nullptr).fwhm;
    EXPECT_TRUE(shown.match(edge).hasMatch()) << qPrintable(edge);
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
    const auto single = selectionStatistics(*grayImageOf(one)->activeLayer(), std::nullopt, kAbsentSample);
    static const QRegularExpression oneStar(QStringLiteral("^[0-9.]+ px \\(using 1 star\\)$"));
    EXPECT_TRUE(oneStar.match(single.imghfd).hasMatch()) << single.imghfd.toStdString();

    addGaussian(*one, 50, 140, 60000, 1.5);
    const auto two = selectionStatistics(*grayImageOf(one)->activeLayer(), std::nullopt, kAbsentSample);
    EXPECT_TRUE(two.imghfd.endsWith(" px (using 2 stars)")) << two.imghfd.toStdString();

    auto empty = flatPlane(200, 200, 100);
    addNoise(*empty, 3);
    EXPECT_TRUE(selectionStatistics(*grayImageOf(empty)->activeLayer(), std::nullopt, kAbsentSample)
                    .imghfd.isEmpty());
}

// The gray plane of an RGB layer as the compute library's colour combination and grayscale
// filter make it.
std::shared_ptr<PixelBuffer> grayOnTheComputeDevice(const MOLayer& layer) {
    const auto context = NLCContext::sharedContext();
    auto provider = std::make_shared<NLCLayerTextureProvider>(context, layer, true);
    auto gray = NLCGrayscaleTextureFilter::initWithContext(context);
    gray->setProvider(provider);
    NLCPixelBufferTextureConsumer consumer(context, 0);
    consumer.setProvider(gray);
    return consumer.pixelBuffer();
}

TEST(ProbeStatisticsPlane, ReducesAColourLayerAsTheGrayscaleFilterDoesOverTheRegionOnly) {
    auto red = flatPlane(37, 23, 0), green = flatPlane(37, 23, 0), blue = flatPlane(37, 23, 0);
    addNoise(*red, 50, 1);
    addNoise(*green, 50, 2);
    addNoise(*blue, 50, 3);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float noData = std::bit_cast<float>(kNoDataPattern), marked = std::bit_cast<float>(kMarkedPattern);
    setSample(*red, 3, 4, noData);
    setSample(*green, 5, 4, marked);
    setSample(*blue, 7, 4, nan);
    setSample(*red, 9, 4, 1e30f);
    // The blue channel is hidden: it counts 0, its no-data sample included, its NaN not.
    setSample(*blue, 11, 4, noData);
    setSample(*red, 20, 10, 3e6f);
    const auto image = rgbImageOf(red, green, blue);
    const auto layer = image->activeLayer();
    for (const bool blueShown : {true, false}) {
        layer->channels()[2]->setVisible(blueShown);
        const auto expected = grayOnTheComputeDevice(*layer);
        ASSERT_TRUE(expected);
        struct Case {
            std::optional<Rect> region;
            Rect frame;
        };
        const Case cases[] = {
            {std::nullopt, Rect::make(0, 0, 37, 23)},
            {Rect::make(2.5, 3.2, 10, 4), Rect::make(2, 3, 11, 5)},
            {Rect::make(30, -5, 20, 10), Rect::make(30, 0, 7, 5)},
        };
        for (const auto& c : cases) {
            const auto plane = statisticsPlane(*layer, c.region);
            ASSERT_TRUE(plane);
            EXPECT_EQ(plane->frame(), c.frame);
            PixelBuffer::ReadLock a(*plane), b(*expected);
            for (std::uint64_t y = 0; y < plane->height(); ++y)
                for (std::uint64_t x = 0; x < plane->width(); ++x) {
                    const auto ex = x + std::uint64_t(c.frame.origin.x),
                               ey = y + std::uint64_t(c.frame.origin.y);
                    const float want = expected->data()[ey * expected->rowStride() + ex];
                    const float got = plane->data()[y * plane->rowStride() + x];
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want))
                        << "at " << ex << ", " << ey << " (blue shown " << blueShown << ")";
                }
        }
    }
    EXPECT_FALSE(statisticsPlane(*layer, Rect::make(40, 0, 5, 5)));
}

TEST(ProbeSelectionStatistics, AColourSelectionMeasuresAsTheWholeGrayPlaneWouldNearItsEdge) {
    // A star two pixels inside the selection's edge: the colour layer, reduced around the
    // selection only, measures it as the whole gray plane does.
    auto red = starPlane(300, 200, 142, 80, 1.6), green = starPlane(300, 200, 142, 80, 1.6),
         blue = starPlane(300, 200, 142, 80, 1.6);
    addGaussian(*green, 40, 150, 30000, 1.4);
    const auto layer = rgbImageOf(red, green, blue)->activeLayer();
    const auto gray = grayOnTheComputeDevice(*layer);
    const auto grayLayer = grayImageOf(gray)->activeLayer();
    for (const std::optional<Rect> bounds :
         {std::optional<Rect>(Rect::make(100.5, 60, 44, 40)), std::optional<Rect>(),
          std::optional<Rect>(Rect::make(0, 0, 300, 200))}) {
        const auto colour = selectionStatistics(*layer, bounds, 5000);
        const auto reference = selectionStatistics(*grayLayer, bounds, 5000);
        EXPECT_FALSE(colour.imghfd.isEmpty());
        for (const auto& [a, b] : {std::pair{colour.npix, reference.npix},
                                   {colour.min, reference.min},
                                   {colour.max, reference.max},
                                   {colour.mean, reference.mean},
                                   {colour.imgmedian, reference.imgmedian},
                                   {colour.imghfd, reference.imghfd}})
            EXPECT_EQ(a.toStdString(), b.toStdString());
    }
}

TEST(ProbeSelectionStatistics, TheWholeImageReadInPlaceMeasuresAsThroughAMask) {
    const auto same = [](const SelectionStatistics& a, const SelectionStatistics& b) {
        for (const auto& [x, y] : {std::pair{a.npix, b.npix},
                                   {a.min, b.min},
                                   {a.max, b.max},
                                   {a.mean, b.mean},
                                   {a.imgmedian, b.imgmedian},
                                   {a.imghfd, b.imghfd}})
            EXPECT_EQ(x.toStdString(), y.toStdString());
    };
    // Odd sizes, two stars, a NaN, infinities and a sample too large to count. Without bounds the
    // plane is read in place; a level of 1e29 (above every sample that counts, below the large
    // ones) makes the same samples go through a mask and the list of samples.
    auto plane = starPlane(97, 61, 40, 30, 1.6);
    addGaussian(*plane, 70, 45, 30000, 1.4);
    addNoise(*plane, 5, 1);
    const float inf = std::numeric_limits<float>::infinity();
    setSample(*plane, 3, 4, std::numeric_limits<float>::quiet_NaN());
    setSample(*plane, 10, 7, inf);
    setSample(*plane, 20, 50, -inf);
    setSample(*plane, 21, 50, 1e30f);
    const auto grayLayer = grayImageOf(plane)->activeLayer();
    const auto inPlace = selectionStatistics(*grayLayer, std::nullopt, kAbsentSample);
    EXPECT_EQ(inPlace.npix.toStdString(), "5913 (99.93 %)"); // four samples do not count
    EXPECT_FALSE(inPlace.imghfd.isEmpty());
    same(inPlace, selectionStatistics(*grayLayer, Rect::make(0, 0, 97, 61), 1e29f));

    // One pixel of a colour layer measures as a one-pixel gray image of its value.
    const auto layer = rgbImageOf(starPlane(97, 61, 40, 30, 1.6), starPlane(97, 61, 41, 30, 1.6),
                                  starPlane(97, 61, 40, 31, 1.6))
                           ->activeLayer();
    const auto gray = statisticsPlane(*layer);
    ASSERT_TRUE(gray);
    float sample = 0;
    {
        PixelBuffer::ReadLock lock(*gray);
        sample = gray->data()[20 * gray->rowStride() + 50];
    }
    const auto onePixel = selectionStatistics(*layer, Rect::make(50, 20, 1, 1), kAbsentSample);
    EXPECT_EQ(onePixel.npix.toStdString(), "1 (100 %)");
    EXPECT_EQ(onePixel.min, onePixel.max);
    same(onePixel, selectionStatistics(*grayImageOf(flatPlane(1, 1, sample))->activeLayer(), std::nullopt,
                                       kAbsentSample));
}

} // namespace
} // namespace nl
