// The canvas's display made on the CPU (DisplayStretch, DisplayLevel, DisplayRenderQueue) against
// the display chain's own pass, and the controller showing the level first and full-resolution
// pixels when zoomed in.

#include "CanvasViewControllerTestSupport.h"
#include "canvas/CanvasDisplayChain.h"
#include "canvas/DisplayRenderQueue.h"
#include "canvas/DisplayStretch.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace nl::canvas::test {
namespace {

using device::float4;

constexpr float kMissing = std::numeric_limits<float>::quiet_NaN();

// A deterministic noise in [0, 1) per pixel and channel.
float noise(int x, int y, int c) {
    std::uint32_t h =
        std::uint32_t(x) * 73856093u ^ std::uint32_t(y) * 19349663u ^ std::uint32_t(c + 1) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return float(h & 0xFFFF) / 65536.0f;
}

// A sky: a background with noise, a few stars; `inverted` puts dark stars on a bright sky.
float sky(int x, int y, int c, float background, float spread, float star, bool inverted) {
    const bool isStar = (x * 7 + y * 13) % 97 == 0;
    const float v = background * (1 + 0.1f * float(c)) + spread * noise(x, y, c);
    if (!isStar)
        return v;
    return inverted ? v * 0.05f : star;
}

struct Settings {
    std::int64_t preset = 0;
    bool link = false;
    bool manual = false; // per-lane shadows, midtones, highlights and output range set by hand
    float4 s{0.01f, 0.02f, 0.0f, 0};
    float4 m{0.05f, 0.2f, 0.001f, 0};
    float4 h{0.9f, 1.0f, 0.5f, 0};
    float4 l{0, 0, 0, 0};
    float4 r{1, 1, 1, 0};
};

void configure(NLCSTFTextureFilter& filter, const Settings& settings) {
    filter.setSTFType(settings.preset);
    filter.setLink(settings.link);
    if (settings.manual) {
        filter.setS(settings.s);
        filter.setM(settings.m);
        filter.setH(settings.h);
        filter.setL(settings.l);
        filter.setR(settings.r);
    }
}

struct StretchCase {
    const char* name;
    bool gray;
    std::function<float(int, int, int)> sample;
    Settings settings;
};

std::shared_ptr<MOImage> imageOf(const StretchCase& c, int width, int height) {
    if (c.gray)
        return grayImage(width, height, [&](int x, int y) { return c.sample(x, y, 0); });
    return rgbImage(width, height, c.sample);
}

// Largest difference of a channel between two RGB32 images of one size; -1 when they differ in size.
int largestDifference(const QImage& a, const QImage& b) {
    if (a.size() != b.size())
        return -1;
    int largest = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                std::abs(qBlue(p) - qBlue(q))});
        }
    return largest;
}

TEST(DisplayStretch, FullResolutionBytesAreTheChainsWithinOneStep) {
    const auto whole16 = [](float v) { return std::round(std::clamp(v, 0.0f, 65535.0f)); };
    const StretchCase cases[] = {
        {"gray 16-bit, strong preset",
         true,
         [&](int x, int y, int c) { return whole16(sky(x, y, c, 1000, 60, 40000, false)); },
         {0}},
        {"gray 16-bit, moderate preset",
         true,
         [&](int x, int y, int c) { return whole16(sky(x, y, c, 1000, 60, 40000, false)); },
         {1}},
        {"colour 16-bit, unlinked",
         false,
         [&](int x, int y, int c) { return whole16(sky(x, y, c, 800, 50, 60000, false)); },
         {0, false}},
        {"colour 16-bit, linked",
         false,
         [&](int x, int y, int c) { return whole16(sky(x, y, c, 800, 50, 60000, false)); },
         {0, true}},
        {"colour 16-bit, identity preset",
         false,
         [&](int x, int y, int c) { return whole16(sky(x, y, c, 800, 50, 60000, false)); },
         {2}},
        {"colour 8-bit, shown as it is",
         false,
         [](int x, int y, int c) { return std::round(255 * noise(x, y, c)); },
         {0}},
        {"gray 32-bit integers",
         true,
         [](int x, int y, int c) { return std::round(sky(x, y, c, 200000, 3000, 4000000, false)); },
         {0}},
        {"colour float, unlinked",
         false,
         [](int x, int y, int c) { return sky(x, y, c, 0.02f, 0.003f, 0.9f, false); },
         {0, false}},
        {"colour float, linked, moderate",
         false,
         [](int x, int y, int c) { return sky(x, y, c, 0.02f, 0.003f, 0.9f, false); },
         {1, true}},
        {"gray float, inverted",
         true,
         [](int x, int y, int c) { return sky(x, y, c, 0.8f, 0.05f, 0, true); },
         {0}},
        {"colour 16-bit, inverted, linked",
         false,
         [&](int x, int y, int c) { return whole16(sky(x, y, c, 50000, 900, 0, true)); },
         {0, true}},
        {"colour float, manual per channel",
         false,
         [](int x, int y, int c) { return sky(x, y, c, 100, 20, 3000, false); },
         {3, false, true}},
        {"colour 16-bit with invalid samples",
         false,
         [&](int x, int y, int c) {
             return (x + y * 3 + c) % 41 == 0 ? kMissing : whole16(sky(x, y, c, 1000, 60, 40000, false));
         },
         {0}},
    };
    for (const StretchCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = imageOf(c, 97, 61);
        ASSERT_TRUE(image);
        CanvasDisplayChain landed({c.settings.preset});
        configure(*landed.stfTextureFilter(), c.settings);
        const Expected<QImage> wanted = landed.display(*image);
        ASSERT_TRUE(wanted);

        CanvasDisplayChain chain({c.settings.preset});
        configure(*chain.stfTextureFilter(), c.settings);
        ASSERT_TRUE(chain.load(*image));
        ASSERT_TRUE(chain.source());
        const std::optional<DisplayStretch> stretch = chain.stretch();
        ASSERT_TRUE(stretch);
        const QImage made = stretch->apply(*chain.source());
        EXPECT_EQ(made.format(), QImage::Format_RGB32);
        const int difference = largestDifference(made, *wanted);
        EXPECT_GE(difference, 0);
        EXPECT_LE(difference, 1);
    }
}

// Bytes of two RGB32 images of one size that differ (-1 when the sizes differ).
qint64 differingBytes(const QImage& a, const QImage& b) {
    if (a.size() != b.size())
        return -1;
    qint64 count = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            count += (qRed(p) != qRed(q)) + (qGreen(p) != qGreen(q)) + (qBlue(p) != qBlue(q));
        }
    return count;
}

// Float samples are looked up by their normalised values' bins and the first value of the next
// byte within a bin: a frame walking through the floats of [0.18, 1] a few ulps apart (thousands
// of samples per bin, byte changes within bins everywhere, several per bin just above the
// shadows), the ends 0 and 1 (the normalisation is then the identity), values just above 0 and
// below 1, denormals, -0, and invalid samples (NaN, the infinities, magnitudes above 2^97, the
// no-data pattern). The bytes are the chain's within one step, and all but a few of them
// exactly, for steep stretches, linked and unlinked, an inverted output range, and clipping
// outside [0, 1] (whose lanes take the arithmetic).
TEST(DisplayStretch, FloatSamplesShowTheChainsBytes) {
    constexpr int width = 512, height = 640;
    const std::uint32_t from = std::bit_cast<std::uint32_t>(0.18f), to = std::bit_cast<std::uint32_t>(1.0f);
    const std::uint32_t stride = (to - from) / (width * height - 64) | 1;
    const float special[] = {0.0f,
                             1.0f,
                             kMissing,
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             1e30f,
                             -1e30f,
                             std::bit_cast<float>(0xF0F0F0F0u),
                             -0.0f,
                             std::numeric_limits<float>::denorm_min(),
                             1e-39f,
                             1e-30f,
                             1e-7f,
                             std::nextafter(0.0f, 1.0f) * 3,
                             std::nextafter(1.0f, 0.0f),
                             1.0f - 1e-7f,
                             0.99f};
    const auto sample = [&](int x, int y, int c) {
        const int i = y * width + x;
        const int n = int(std::size(special));
        if (i < 2 * n)
            return special[(i + c) % n];
        // The walk, each lane a little apart so that the lanes' bytes change at other places.
        return std::min(1.0f, std::bit_cast<float>(from + std::uint32_t(i) * stride + std::uint32_t(c) * 5));
    };
    const auto colour = rgbImage(width, height, sample);
    // A gray layer: one plane in the three lanes, looked up once where its lanes' stretch is one.
    const auto gray = grayImage(width, height, [&](int x, int y) { return sample(x, y, 0); });
    const Settings steep{
        3, false, true, {0.2f, 0.19f, 0.21f, 0}, {0.002f, 0.01f, 0.0005f, 0}, {0.95f, 1.0f, 0.9f, 0}};
    const Settings inverted{3,
                            false,
                            true,
                            {0.2f, 0.19f, 0.21f, 0},
                            {0.02f, 0.3f, 0.7f, 0},
                            {1.0f, 0.6f, 0.9f, 0},
                            {1, 1, 0.8f, 0},
                            {0, 0.2f, 0, 0}};
    const Settings outside{
        3, false, true, {-0.1f, 0.19f, 0.3f, 0}, {0.02f, 0.05f, 0.1f, 0}, {0.95f, 1.5f, 0.8f, 0}};
    const Settings linkedSteep{3,           true, true, {0.2f, 0.2f, 0.2f, 0}, {0.001f, 0.001f, 0.001f, 0},
                               {1, 1, 1, 0}};
    const std::pair<const char*, Settings> settings[] = {
        {"steep, per channel", steep},
        {"inverted output range", inverted},
        {"clipping outside [0, 1]", outside},
        {"steep, the same in every lane", linkedSteep},
        {"strong preset, unlinked", {0}},
        {"moderate preset, linked", {1, true}},
        {"identity preset", {2}},
    };
    for (const auto& [name, setting] : settings)
        for (const auto& image : {colour, gray}) {
            SCOPED_TRACE(name);
            SCOPED_TRACE(image == gray ? "gray" : "colour");
            CanvasDisplayChain landed({setting.preset});
            configure(*landed.stfTextureFilter(), setting);
            const Expected<QImage> wanted = landed.display(*image);
            ASSERT_TRUE(wanted);
            CanvasDisplayChain chain({setting.preset});
            configure(*chain.stfTextureFilter(), setting);
            ASSERT_TRUE(chain.load(*image));
            const std::optional<DisplayStretch> stretch = chain.stretch();
            ASSERT_TRUE(stretch && chain.source());
            EXPECT_EQ(stretch->black()[0], 0.0f);
            EXPECT_EQ(stretch->white()[0], 1.0f);
            // The chain's own arithmetic is not monotonic where its value lies within a few ulps of a
            // rounding boundary of the half float or the byte over a run of values (where the stretch
            // is flat): the bins may give the byte of the other side there, one step apart. A table
            // of the bins' first values alone is off by up to 95 steps in half a percent to 9 % of
            // these samples.
            const QImage made = stretch->apply(*chain.source());
            EXPECT_LE(largestDifference(made, *wanted), 1);
            EXPECT_GE(largestDifference(made, *wanted), 0);
            EXPECT_LE(differingBytes(made, *wanted), 3 * width * height / 50000);
        }
}

TEST(DisplayStretch, AHiddenChannelShowsAsTheChainShowsIt) {
    auto image = rgbImage(40, 30, [](int x, int y, int c) { return sky(x, y, c, 1000, 60, 40000, false); });
    image->activeLayer()->channels()[1]->setVisible(false);
    CanvasDisplayChain landed({0});
    const Expected<QImage> wanted = landed.display(*image);
    ASSERT_TRUE(wanted);
    CanvasDisplayChain chain({0});
    ASSERT_TRUE(chain.load(*image));
    const auto stretch = chain.stretch();
    ASSERT_TRUE(stretch && chain.source());
    const QImage made = stretch->apply(*chain.source());
    EXPECT_LE(largestDifference(made, *wanted), 1);
    EXPECT_GE(largestDifference(made, *wanted), 0);
}

// Level k: each sample the mean of its 2^k × 2^k block, odd edges left out as the mip pyramid
// leaves them; whole-number lanes stay whole.
TEST(DisplayLevel, MeansOfBlocksWithTheMipPyramidsSizes) {
    const float4 black{0, 0, 0, 0}, white{24, 24, 24, 1};
    const auto image = grayImage(5, 3, [](int x, int y) { return float(x + 10 * y); });
    const auto source = DisplaySource::of(*image);
    ASSERT_TRUE(source);
    const DisplayLevel one = DisplayLevel::reduce(*source, 1, black, white);
    ASSERT_EQ(one.width, 2u);
    ASSERT_EQ(one.height, 1u);
    // Blocks {0,1,10,11} and {2,3,12,13}: means 5.5 and 7.5, rounded as the lane is whole.
    EXPECT_FALSE(one.indexed[0]);
    EXPECT_EQ(one.lanes[0][0], 6.0f);
    EXPECT_EQ(one.lanes[0][1], 8.0f);
    const DisplayLevel far = DisplayLevel::reduce(*source, 5, black, white);
    EXPECT_EQ(far.width, 1u);
    EXPECT_EQ(far.height, 1u);

    // Fractional samples: indices of the normalised means.
    const auto fractional = grayImage(4, 2, [](int x, int y) { return 0.25f * float(x + 4 * y); });
    const DisplayLevel half =
        DisplayLevel::reduce(*DisplaySource::of(*fractional), 1, float4{0, 0, 0, 0}, float4{2, 2, 2, 1});
    ASSERT_EQ(half.width, 2u);
    ASSERT_TRUE(half.indexed[0]);
    const float mean = 0.25f * (0 + 1 + 4 + 5) / 4 / 2;
    EXPECT_NEAR(DisplayLevel::valueOf(std::uint16_t(half.lanes[0][0])), mean, mean / 512);
    EXPECT_TRUE(std::isnan(DisplayLevel::valueOf(DisplayLevel::indexOf(kMissing))));
    EXPECT_EQ(DisplayLevel::valueOf(DisplayLevel::indexOf(1.0f)), 1.0f);
    EXPECT_EQ(DisplayLevel::valueOf(DisplayLevel::indexOf(0.0f)), 0.0f);
}

// A level of float data is looked up by index: within two steps of the stretch of its means.
TEST(DisplayLevel, IndexedLevelsShowTheirMeansWithinTwoSteps) {
    const auto sample = [](int x, int y, int c) { return sky(x, y, c, 0.02f, 0.003f, 0.9f, false); };
    const auto image = rgbImage(64, 48, sample);
    for (const Settings& settings : {Settings{0}, Settings{1, true}, Settings{3, false, true}}) {
        CanvasDisplayChain chain({settings.preset});
        configure(*chain.stfTextureFilter(), settings);
        ASSERT_TRUE(chain.load(*image));
        const auto stretch = chain.stretch();
        ASSERT_TRUE(stretch);
        const auto level = chain.level(2);
        ASSERT_TRUE(level);
        EXPECT_TRUE(level->indexed[0] && level->indexed[1] && level->indexed[2]);
        // The means themselves, as a full-resolution image of the level's size.
        const auto means = rgbImage(16, 12, [&](int x, int y, int c) {
            double sum = 0;
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i)
                    sum += sample(4 * x + i, 4 * y + j, c);
            return float(sum / 16);
        });
        const QImage wanted = stretch->apply(*DisplaySource::of(*means));
        const QImage made = stretch->apply(*level);
        EXPECT_GE(largestDifference(made, wanted), 0);
        EXPECT_LE(largestDifference(made, wanted), 2);
    }
}

// ---- The queue of passes ----

// Processes events until `done` or ten seconds have passed.
bool waitFor(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    QCoreApplication::processEvents();
    return done();
}

TEST(DisplayRenderQueue, ABurstOfSettingsRendersTheLastOnceAndNoneBetween) {
    const auto image =
        rgbImage(1500, 1000, [](int x, int y, int c) { return sky(x, y, c, 0.02f, 0.003f, 0.9f, false); });
    const auto source = std::make_shared<const DisplaySource>(*DisplaySource::of(*image));
    DisplayRenderQueue queue;
    std::vector<std::pair<std::uint64_t, bool>> finished;
    QObject::connect(&queue, &DisplayRenderQueue::finished, &queue,
                     [&](std::uint64_t serial, const QImage& shown, bool drawn) {
                         EXPECT_FALSE(shown.isNull());
                         finished.emplace_back(serial, drawn);
                     });
    const auto stretchOf = [](float m) {
        NLCSTFTextureFilter::Parameters p = NLCSTFTextureFilter::identity();
        p.m = float4{m, m, m, 0};
        return std::make_shared<const DisplayStretch>(float4{0, 0, 0, 0}, float4{1, 1, 1, 1}, p);
    };
    // A full-resolution pass, then a burst of drawn ones over it: the full one is of older
    // settings and never shows.
    queue.submit({100, stretchOf(0.5f), nullptr, source, false});
    for (std::uint64_t serial = 101; serial <= 108; ++serial)
        queue.submit({serial, stretchOf(0.01f * float(serial - 100)), nullptr, source, true});
    ASSERT_TRUE(waitFor([&] { return !queue.busy() && !finished.empty() && finished.back().first == 108; }));
    // Each pass the queue starts is the newest setting of that moment. Usually that is the first
    // of the burst and then the last; when the submitting thread is held up within the burst (one
    // core, a sanitized build) a setting of that moment may show too, but never an older one
    // after a newer one, never the full pass of older settings, and the last one exactly once.
    std::uint64_t previous = 100;
    for (const auto& [serial, drawn] : finished) {
        EXPECT_TRUE(drawn);
        EXPECT_GT(serial, previous);
        previous = serial;
    }
    EXPECT_EQ(std::count_if(finished.begin(), finished.end(), [](const auto& f) { return f.first == 108; }),
              1);
    EXPECT_EQ(queue.completedPasses(), finished.size());
}

// ---- The controller ----

using CanvasLevelDisplay = CanvasFixture;

TEST_F(CanvasLevelDisplay, TheFirstPictureIsTheLevelAndAZoomedInViewShowsFullResolutionPixels) {
    CanvasView* view = controller->canvasView();
    const QSize viewport = view->maximumViewportSize();
    ASSERT_GT(viewport.width(), 10);
    // Four times the view's size: a fit view draws level 2. A pixel checkerboard of two levels,
    // which only full resolution shows.
    const int width = viewport.width() * 4, height = viewport.height() * 4;
    ASSERT_GE(view->drawnLevel(QSize(width, height)), 1);
    auto v = version(QStringLiteral("checks"));
    giveImage(v, grayImage(width, height, [](int x, int y) {
                  return (x + y) % 2 ? 1200.0f + float(x % 7) : 1000.0f + float(y % 5);
              }));
    focus(v);
    ASSERT_FALSE(view->levelImage().isNull());
    EXPECT_GE(view->levelImageLevel(), 1);
    EXPECT_EQ(view->levelImage().width(), width >> view->levelImageLevel());
    ASSERT_TRUE(waitFor([&] { return !view->image().isNull(); }));
    ASSERT_EQ(view->image().size(), QSize(width, height));

    // The full resolution is the chain's display.
    CanvasDisplayChain landed({0});
    const Expected<QImage> wanted = landed.display(*controller->image());
    ASSERT_TRUE(wanted);
    EXPECT_LE(largestDifference(view->image(), *wanted), 1);

    // Zoomed in, neighbouring pixels of the checkerboard differ on screen.
    view->setMagnification(8);
    const QImage screen = view->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QPoint centre(screen.width() / 2, screen.height() / 2);
    int largest = 0;
    for (int dx = 0; dx <= 16; dx += 8)
        largest = std::max(
            largest, std::abs(qGray(screen.pixel(centre)) - qGray(screen.pixel(centre + QPoint(dx, 0)))));
    EXPECT_GT(largest, 40);
}

TEST_F(CanvasLevelDisplay, SliderSettingsShowOffTheMainThreadAndTheNewestWins) {
    controller->setSynchronousDisplayLimit(0);
    ASSERT_EQ(controller->canvasView()->drawnLevel(QSize(300, 200)), 0);
    auto v = version(QStringLiteral("sky"));
    giveImage(v,
              rgbImage(300, 200, [](int x, int y, int c) { return sky(x, y, c, 1000, 60, 40000, false); }));
    focus(v);
    ASSERT_TRUE(waitFor([&] { return !controller->displayRenderQueue().busy(); }));
    const auto filter = controller->stfTextureFilter();
    for (int i = 1; i <= 6; ++i) {
        filter->setM(float4{0.02f * float(i), 0.02f * float(i), 0.02f * float(i), 0});
        controller->applySTF();
    }
    const auto stretch = DisplayStretch::ofFilter(*filter);
    ASSERT_TRUE(stretch);
    const auto source = DisplaySource::of(*controller->image());
    ASSERT_TRUE(source);
    const QImage wanted = stretch->apply(*source);
    ASSERT_TRUE(waitFor([&] {
        return !controller->displayRenderQueue().busy() && controller->canvasView()->image() == wanted;
    }));
}

} // namespace
} // namespace nl::canvas::test
