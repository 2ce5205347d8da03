// The marker providers of a layer: channel order with hidden channels skipped, indices across the
// whole list, the matched points of the channels that have them, and requests made off the GUI
// thread whose superseded results never arrive.

#include "CanvasViewControllerTestSupport.h"
#include "canvas/MarkerProviders.h"
#include "image/MOChannel.h"
#include "image/MOLayer.h"
#include "image/PixelBufferImages.h"
#include "platform/Progress.h"

#include <array>
#include <cmath>

#include <QPointF>

#include <gtest/gtest.h>

namespace nl::canvas::test {
namespace {

// One star per channel, on sample centres: red (20, 30), green (70, 50), blue (40, 90).
constexpr Point kStars[3] = {{20, 30}, {70, 50}, {40, 90}};

// The background is flat, so the star is the one feature in its channel. Each call builds a new
// image, so a test may hide channels without affecting another case.
std::shared_ptr<MOImage> threeStarImage() {
    auto image = rgbImage(128, 128, [](int, int, int) { return 100.0f; });
    const auto channels = image->activeLayer()->channels();
    // Channel c takes star c, so a marker's position alone tells which channel it came from.
    for (std::size_t c = 0; c < 3; ++c)
        pixel_buffer_images::generateStar(*channels[c]->pixelBuffer(), kStars[c], 3000, 1.5f, 0);
    return image;
}

struct Marker {
    qsizetype index;
    Point point;
    QString label;
};

std::vector<Marker> markersOf(const document::MarkerProvider& provider) {
    std::vector<Marker> markers;
    // The callback fills a local list by reference, so the provider has to make its calls before
    // enumerateMarkers returns.
    provider.enumerateMarkers([&](qsizetype index, const QPointF& p, const QString& label) {
        markers.push_back({index, {p.x(), p.y()}, label});
    });
    return markers;
}

// Each marker lies within `tolerance` of the expected image point (a star's sample centre + ½),
// indexed in order with no label.
void expectMarkers(const std::vector<Marker>& markers, const std::vector<Point>& centres, double tolerance) {
    // Ends this helper before the loop could index past the end of centres; the calling test goes
    // on.
    ASSERT_EQ(markers.size(), centres.size());
    for (std::size_t i = 0; i < markers.size(); ++i) {
        EXPECT_EQ(markers[i].index, qsizetype(i));
        // The star drawn on sample (20, 30) is expected at (20.5, 30.5). A tolerance of 0 demands
        // exactly that value.
        EXPECT_NEAR(markers[i].point.x, centres[i].x + 0.5, tolerance) << i;
        EXPECT_NEAR(markers[i].point.y, centres[i].y + 0.5, tolerance) << i;
        EXPECT_TRUE(markers[i].label.isEmpty());
    }
}

TEST(MarkerProviders, StarsComeInChannelOrderSkippingHiddenChannelsIndexedAcrossTheList) {
    struct Case {
        const char* name;
        std::array<bool, 3> visible;
        std::vector<Point> expected;
    };
    // With green hidden, blue must carry index 1 rather than 2, since expectMarkers compares each
    // index with the marker's place in the list.
    const Case cases[] = {
        {"red, green, blue", {true, true, true}, {kStars[0], kStars[1], kStars[2]}},
        {"green hidden", {true, false, true}, {kStars[0], kStars[2]}},
        {"all hidden", {false, false, false}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = threeStarImage();
        const auto layer = image->activeLayer();
        for (std::size_t i = 0; i < 3; ++i)
            layer->channels()[i]->setVisible(c.visible[i]);
        // Taken after the channels are shown or hidden, because the providers below are given
        // nothing but this snapshot.
        const LayerSnapshot snapshot = LayerSnapshot::of(*layer);
        {
            SCOPED_TRACE("peaks");
            expectMarkers(markersOf(PeaksMarkerProvider(snapshot)), c.expected, 0);
        }
        {
            SCOPED_TRACE("centroids");
            // A centroid is a weighted position that need not fall exactly on the half sample, so
            // it gets a tolerance that the peaks do without.
            expectMarkers(markersOf(CentroidsMarkerProvider(snapshot)), c.expected, 0.05);
        }
    }
}

TEST(MarkerProviders, MatchedPointsComeFromTheVisibleChannelsThatStoreThem) {
    const auto image = threeStarImage();
    const auto channels = image->activeLayer()->channels();
    const auto store = [](const std::shared_ptr<MOChannel>& channel, QVariantList points) {
        channel->setUserInfoObject(points, QStringLiteral("alignAdjustmentMatchedPoints"));
    };
    store(channels[0], {QPointF(1, 2), QPointF(3, 4)});
    store(channels[2], {QPointF(5, 6)});
    // Takes a new snapshot at each call, so the second call below sees that red has been hidden in
    // between.
    const auto points = [&] {
        std::vector<Point> found;
        for (const Marker& m : markersOf(MatchMarkerProvider(LayerSnapshot::of(*image->activeLayer()))))
            found.push_back(m.point);
        return found;
    };
    // Stored points come back unchanged, without the half-sample shift of the star markers: red's
    // two first, then blue's one.
    EXPECT_EQ(points(), (std::vector<Point>{{1, 2}, {3, 4}, {5, 6}})) << "green stores none";
    channels[0]->setVisible(false);
    EXPECT_EQ(points(), (std::vector<Point>{{5, 6}}));
}

using MarkerRequests = CanvasFixture;

TEST_F(MarkerRequests, AProviderIsPostedFromTheMainQueueAndANewerRequestSupersedesTheOlder) {
    const auto image = threeStarImage();
    const auto layer = image->activeLayer();
    // Taken before red and green are hidden. Its result would hold three markers and that of
    // blueOnly just one, so the markers that arrive tell which request was served.
    const LayerSnapshot all = LayerSnapshot::of(*layer);
    layer->channels()[0]->setVisible(false);
    layer->channels()[1]->setVisible(false);
    const LayerSnapshot blueOnly = LayerSnapshot::of(*layer);

    // Has to be listening before the first request, or a post could go unrecorded.
    BusRecorder bus;
    MarkerProviderRequests requests;
    // The event loop does not run between the two requests, so a result posted from the main queue
    // cannot arrive before the second call supersedes it.
    const auto first = requests.request(MarkerProviderKind::Peaks, all, document, controller);
    const auto second = requests.request(MarkerProviderKind::Peaks, blueOnly, document, controller);
    // The older request is cancelled within the second call, not later when its result is ready.
    EXPECT_TRUE(first->isCancelled());
    ASSERT_TRUE(document::test::runUntil([&] { return !bus.named(n::ShowMarkerNotification).empty(); }));
    // The superseded request has had time to finish.
    (void)document::test::runUntil([] { return false; }, std::chrono::milliseconds(300));
    const auto posts = bus.named(n::ShowMarkerNotification);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].object, controller);
    const auto provider = document::MarkerProviderFromNotification(posts[0]);
    ASSERT_TRUE(provider);
    expectMarkers(markersOf(*provider), {kStars[2]}, 0);
    EXPECT_EQ(requests.progress(), nullptr);
    // The canvas shows the posted points as boxes.
    ASSERT_EQ(controller->canvasView()->boxes().size(), 1u);

    // A request whose owner is gone delivers nothing.
    BusRecorder later;
    {
        // The inner scope destroys the owner before the event loop runs again, so no result can be
        // delivered while it still exists.
        MarkerProviderRequests gone;
        (void)gone.request(MarkerProviderKind::Centroids, all, document, controller);
    }
    (void)document::test::runUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_TRUE(later.named(n::ShowMarkerNotification).empty());
}

} // namespace
} // namespace nl::canvas::test
