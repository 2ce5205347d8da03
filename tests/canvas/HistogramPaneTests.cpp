// The histogram pane: the range and bin rule over the kinds of data a frame holds (the brightest
// sample counted), the rebuild for a new width, what an empty range leaves, the read-out under the
// pointer, the curves' colours over the tint, and following the focused version with its spinner.

#include "ReadingPaneTestSupport.h"
#include "analysis/PixelBufferStatistics.h"
#include "canvas/panes/ChannelHistogram.h"
#include "canvas/panes/HistogramView.h"
#include "canvas/panes/HistogramViewController.h"
#include "image/MOChannel.h"
#include "image/MOLayer.h"
#include "widgets/SharedViews.h"

#include <cmath>
#include <numeric>

#include <QCoreApplication>
#include <QLabel>
#include <QMouseEvent>

#include <gtest/gtest.h>

namespace nl::canvas::test {
namespace {

double total(const ChannelHistogram& histogram) {
    const auto& values = histogram.values();
    return std::accumulate(values.begin(), values.end(), 0.0);
}

// Moves the pointer over the histogram view to x (points).
void hover(HistogramView* view, double x) {
    QMouseEvent move(QEvent::MouseMove, QPointF(x, 10), view->mapToGlobal(QPointF(x, 10)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view, &move);
}

// ---- The range, the bins and the read-out ----

using HistogramPane = ReadingPaneFixture;

// Every sample is counted, the range's upper end included, and the read-out shows whole numbers
// for integer data and three decimals where the bins are narrower than one unit.
TEST_F(HistogramPane, RangeBinsAndReadOutFollowTheData) {
    struct Case {
        const char* name;
        std::function<float(int, int)> value; // over 256 × 4 samples
        float low, high;
        std::uint64_t bins; // in a view 600 points wide
        qint64 hoverBin;
        const char* readOut;
    };
    const Case cases[] = {
        {"8-bit 0..255", [](int x, int) { return float(x); }, 0, 255, 255, 100, "100"},
        {"float 0.02..0.97", [](int x, int) { return 0.02f + 0.95f * float(x) / 255.0f; }, 0, 1, 600, 300,
         "0.500"},
        {"float up to exactly 1.0", [](int x, int) { return float(x) / 255.0f; }, 0, 1, 600, 150, "0.250"},
        {"16-bit 1000..61000", [](int x, int y) { return float(1000 + 235 * x + y); }, 1000, 60928, 600, 60,
         "6993"},
        {"saturated 12-bit, half the frame at 4095",
         [](int x, int) { return x < 128 ? float(100 + x) : 4095.0f; }, 100, 4095, 600, 0, nullptr},
    };
    auto* pane = makePane<HistogramViewController>(app::Pane::Histogram, 700, 160);
    ASSERT_TRUE(pane);
    pane->histogramView()->setFixedWidth(600);
    drain();
    ASSERT_EQ(pane->histogramView()->width(), 600);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = version(QString::fromLatin1(c.name));
        giveImage(v, grayImage(256, 4, c.value));
        focus(v);
        HistogramView* view = pane->histogramView();
        EXPECT_EQ(view->low(), c.low);
        EXPECT_EQ(view->high(), c.high);
        EXPECT_EQ(view->bins(), c.bins);
        ASSERT_EQ(view->channelHistograms().size(), 1u);
        const auto& histogram = view->channelHistograms().front();
        ASSERT_TRUE(histogram);
        EXPECT_EQ(histogram->count(), c.bins);
        EXPECT_EQ(total(*histogram), 256.0 * 4) << "samples dropped";
        // Where the brightest sample is the range's upper end, the last bin holds it.
        if (c.value(255, 3) == c.high) {
            EXPECT_GT(histogram->valueAtIndex(c.bins - 1), 0);
        }
        if (c.readOut) {
            hover(view, 600.0 * double(c.hoverBin) / double(c.bins) + 0.25);
            EXPECT_FALSE(pane->infoTextField()->isHidden());
            EXPECT_EQ(pane->infoTextField()->text(), QString::fromLatin1(c.readOut));
            EXPECT_FALSE(pane->line()->isHidden());
            EXPECT_NEAR(pane->linePosition(), 600.0 * double(c.hoverBin) / double(c.bins), 1);
        }
    }
}

TEST_F(HistogramPane, ChannelHistogramCountsTheUpperBoundInTheLastBinAndTheBaseClassDoesNot) {
    auto image = grayImage(4, 1, [](int x, int) { return float(x); }); // 0 1 2 3
    const auto channel = image->activeLayer()->channels().front();
    const auto histogram = ChannelHistogram::initWithChannel(channel, 3, 0, 3);
    ASSERT_TRUE(histogram);
    EXPECT_EQ(histogram->values(), (std::vector<double>{1, 1, 2}));
    const auto plain = Histogram::initWithPixelBuffer(*channel->pixelBuffer(), 3, 0, 3);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->values(), (std::vector<double>{1, 1, 1}));
    EXPECT_FALSE(ChannelHistogram::initWithChannel(channel, 0, 0, 3));
    EXPECT_FALSE(ChannelHistogram::initWithChannel(nullptr, 3, 0, 3));
}

// A new width rebuilds the histograms over the same range with one bin per point (capped for
// integer data); a repaint at the same width builds nothing.
TEST_F(HistogramPane, ANewWidthRebuildsTheHistogramsAndARepaintDoesNot) {
    HistogramView view;
    view.resize(600, 100);
    auto floats = grayImage(64, 64, [](int x, int y) { return 0.02f + 0.95f * float(x * 64 + y) / 4095.0f; });
    view.displayLayerHistograms(floats->activeLayer());
    ASSERT_EQ(view.channelHistograms().size(), 1u);
    const auto built = view.channelHistograms().front();
    (void)view.grab();
    EXPECT_EQ(view.channelHistograms().front(), built);

    view.resize(300, 100);
    (void)view.grab();
    ASSERT_TRUE(view.channelHistograms().front());
    EXPECT_NE(view.channelHistograms().front(), built);
    EXPECT_EQ(view.channelHistograms().front()->count(), 300u);
    EXPECT_EQ(total(*view.channelHistograms().front()), 4096.0);
    EXPECT_EQ(view.bins(), 600u); // the display call's count stays
    EXPECT_EQ(view.builtRect(), QRectF(0, 0, 300, 100));

    auto bytes = grayImage(16, 16, [](int x, int y) { return float(x * 16 + y); });
    view.displayLayerHistograms(bytes->activeLayer());
    EXPECT_EQ(view.channelHistograms().front()->count(), 255u);
    view.resize(1000, 100);
    (void)view.grab();
    EXPECT_EQ(view.channelHistograms().front()->count(), 255u);
    view.resize(100, 100);
    (void)view.grab();
    EXPECT_EQ(view.channelHistograms().front()->count(), 100u);
}

// An empty range (a constant frame, an RGB layer with every channel hidden) keeps the curves
// shown; the views that cannot show curves (a peak of 1, no width, a released image) still paint.
TEST_F(HistogramPane, EmptyRangesKeepTheCurvesAndDegenerateViewsPaint) {
    HistogramView view;
    view.resize(200, 80);
    auto sky = rgbImage(32, 32, [](int x, int y, int c) { return 100.5f + float(x + y + 10 * c); });
    view.displayLayerHistograms(sky->activeLayer());
    ASSERT_EQ(view.channelHistograms().size(), 3u);
    const auto shown = view.channelHistograms();

    auto constant = grayImage(8, 8, [](int, int) { return 7.0f; });
    view.displayLayerHistograms(constant->activeLayer());
    EXPECT_EQ(view.channelHistograms(), shown);
    auto hidden = rgbImage(8, 8, [](int x, int, int) { return float(x); });
    for (const auto& channel : hidden->activeLayer()->channels())
        channel->setVisible(false);
    view.displayLayerHistograms(hidden->activeLayer());
    EXPECT_EQ(view.channelHistograms(), shown);
    EXPECT_EQ(view.low(), 100);

    // Every bin holds at most one sample: the peak is 1 and the curves lie flat.
    auto distinct = grayImage(16, 1, [](int x, int) { return float(x) * 0.5f; });
    view.displayLayerHistograms(distinct->activeLayer());
    EXPECT_LE(view.channelHistograms().front()->avgpeak(), 1.0);
    EXPECT_FALSE(view.grab().isNull());

    HistogramView narrow;
    narrow.resize(0, 80);
    narrow.displayLayerHistograms(sky->activeLayer());
    EXPECT_EQ(narrow.bins(), 0u);
    ASSERT_EQ(narrow.channelHistograms().size(), 3u);
    EXPECT_FALSE(narrow.channelHistograms().front());
    (void)narrow.grab();
    narrow.resize(120, 80); // a width at last: the curves are built
    (void)narrow.grab();
    ASSERT_TRUE(narrow.channelHistograms().front());
    EXPECT_EQ(narrow.channelHistograms().front()->count(), 120u);
    EXPECT_EQ(narrow.bins(), 120u); // for the read-out

    sky.reset(); // the channels lose their layer
    (void)view.grab();
}

TEST_F(HistogramPane, TheFirstBinAndTheOutsideHideTheReadOut) {
    auto v = version(QStringLiteral("ramp"));
    giveImage(v, grayImage(256, 2, [](int x, int) { return float(x); }));
    auto* pane = makePane<HistogramViewController>(app::Pane::Histogram, 300, 120);
    ASSERT_TRUE(pane);
    focus(v);
    HistogramView* view = pane->histogramView();
    ASSERT_GT(view->bins(), 2u);
    const double binWidth = double(view->width()) / double(view->bins());
    hover(view, binWidth * 2.5);
    EXPECT_FALSE(pane->infoTextField()->isHidden());
    hover(view, binWidth * 0.5);
    EXPECT_TRUE(pane->infoTextField()->isHidden());
    EXPECT_TRUE(pane->line()->isHidden());
    hover(view, binWidth * 2.5);
    hover(view, double(view->width()));
    EXPECT_TRUE(pane->infoTextField()->isHidden());
    hover(view, binWidth * 2.5);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(view, &leave);
    EXPECT_TRUE(pane->line()->isHidden());
}

// With the program's statistics class installed, the range comes from each channel's kept
// statistics, made once per channel: they leave out samples above the image's saturation level
// (a hot pixel does not stretch the range), a second display measures nothing again, and
// statistics stored on a channel are what the pane reads.
TEST_F(HistogramPane, TheRangeComesFromTheChannelsKeptStatistics) {
    struct Installed {
        explicit Installed(PixelBufferStatisticsClass made) {
            MOChannel::setStatisticsClass(std::move(made));
        }
        ~Installed() { MOChannel::setStatisticsClass({}); }
    };
    int made = 0;
    const Installed installed(
        [&made, real = PixelBufferStatistics::statisticsClass()](
            const std::shared_ptr<PixelBuffer>& buffer, const PixelBufferStatisticsOptions& options) {
            ++made;
            return real(buffer, options);
        });
    auto* pane = makePane<HistogramViewController>(app::Pane::Histogram, 300, 120);
    ASSERT_TRUE(pane);
    auto v = version(QStringLiteral("hot pixel"));
    auto image = rgbImage(
        64, 64, [](int x, int y, int c) { return x == 5 && y == 7 ? 65000.0f : float(100 + x + 10 * c); });
    image->setSaturation(4095);
    giveImage(v, image);
    focus(v);
    HistogramView* view = pane->histogramView();
    EXPECT_EQ(made, 3);
    EXPECT_EQ(view->low(), 100);
    EXPECT_EQ(view->high(), 183);
    EXPECT_EQ(view->bins(), 83u); // whole numbers: one unit per bin at most

    document->post(
        document::events::DidUpdateImage{document::uuidOf(v), QStringList{QStringLiteral("renderOptions")}},
        nullptr);
    drain();
    EXPECT_EQ(made, 3);

    struct Stored final : PixelBufferStatisticsProtocol {
        float npix() override { return 1; }
        float min() override { return -50.5f; }
        float max() override { return 999.25f; }
        float sum() override { return 0; }
        float mean() override { return 0; }
        float stdev() override { return 0; }
        bool isint() override { return false; }
        float median() override { return 0; }
        float mediansigma() override { return 0; }
        float mad() override { return 0; }
        float hmedian() override { return 0; }
        float hmediansigma() override { return 0; }
        float hmad() override { return 0; }
        float hfd() override { return 0; }
        std::int32_t nhfd() override { return 0; }
    };
    image->activeLayer()->channels()[1]->setStats(std::make_shared<Stored>());
    document->post(
        document::events::DidUpdateImage{document::uuidOf(v), QStringList{QStringLiteral("renderOptions")}},
        nullptr);
    drain();
    EXPECT_EQ(made, 3);
    EXPECT_EQ(view->low(), -51);
    EXPECT_EQ(view->high(), 1000);
    EXPECT_EQ(view->bins(), std::uint64_t(view->width()));
}

// ---- Following the document ----

// A focused version shows its histograms once the engine has the image; an image still loading
// shows the spinner only after 0.5 s, and its histogram when it has been read; a hidden pane
// ignores all of it and catches up when shown.
TEST_F(HistogramPane, FollowsTheFocusedImageWhileShown) {
    auto* pane = makePane<HistogramViewController>(app::Pane::Histogram, 300, 120);
    ASSERT_TRUE(pane);
    EXPECT_FALSE(pane->noSelection()->isHidden());

    auto quick = version(QStringLiteral("quick"));
    auto slow = version(QStringLiteral("slow"));
    giveImage(quick, grayImage(32, 32, [](int x, int) { return float(x); }));
    document->post(document::events::WillReadImage{document::uuidOf(quick)}, nullptr);
    focus(quick);
    document->post(document::events::DidReadImage{document::uuidOf(quick)}, nullptr);
    drain();
    clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(pane->progressIndicatorContainer()->isHidden());
    EXPECT_TRUE(pane->noSelection()->isHidden());
    ASSERT_EQ(pane->histogramView()->channelHistograms().size(), 1u);
    EXPECT_EQ(pane->histogramView()->high(), 31);

    document->post(document::events::WillReadImage{document::uuidOf(slow)}, nullptr);
    focus(slow); // not rendered yet: the quick histogram stays
    EXPECT_EQ(pane->histogramView()->high(), 31);
    clock->advance(std::chrono::milliseconds(450));
    EXPECT_TRUE(pane->progressIndicatorContainer()->isHidden());
    clock->advance(std::chrono::milliseconds(100));
    EXPECT_FALSE(pane->progressIndicatorContainer()->isHidden());
    giveImage(slow, grayImage(32, 32, [](int x, int) { return float(10 * x); }));
    document->post(document::events::DidReadImage{document::uuidOf(slow)}, nullptr);
    drain();
    EXPECT_TRUE(pane->progressIndicatorContainer()->isHidden());
    EXPECT_EQ(pane->histogramView()->high(), 310);
    EXPECT_TRUE(pane->errorContainer()->isHidden());

    pane->view()->hide();
    giveImage(quick, grayImage(32, 32, [](int x, int) { return float(2 * x); }));
    focus(quick);
    document->post(document::events::DidUpdateImage{document::uuidOf(quick),
                                                    QStringList{QStringLiteral("renderOptions")}},
                   nullptr);
    drain();
    EXPECT_EQ(pane->histogramView()->high(), 310);
    pane->view()->show();
    drain();
    EXPECT_EQ(pane->histogramView()->high(), 62);

    focus(nullptr);
    EXPECT_FALSE(pane->noSelection()->isHidden());
}

} // namespace
} // namespace nl::canvas::test
