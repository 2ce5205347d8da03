#include "RenderTestSupport.h"
#include "foundation/console/NLFConsole.h"
#include "image/SampleValues.h"
#include "model/MOStackVersion.h"
#include "platform/UserDefaults.h"
#include "platform/device/StoragePool.h"
#include "render/chain/Preprocessor.h"
#include "render/previews/RenderPreviews.h"
#include "render/stacking/StackCache.h"
#include "render/stacking/StackPlan.h"
#include "render/stacking/Stacker.h"
#include "support/ExpectedAssertions.h"
#include "support/PythonPeer.h"
#include "support/Watchdog.h"
#include "support/sky/SkyFiles.h"
#include "support/sky/SkyGenerator.h"

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <numeric>
#include <thread>

#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>

namespace nl::test {
namespace {

using render::RenderEngine;

constexpr int kW = 16;
constexpr int kH = 12;

std::shared_ptr<MOImage> grayFrame(int w, int h, const std::function<float(int, int)>& value) {
    return MOImage::initWithLayerType(
        1, std::uint64_t(w), std::uint64_t(h),
        [&](std::int64_t x, std::int64_t y, float* sample) { *sample = value(int(x), int(y)); });
}

// The samples of one channel of one layer, rows packed.
std::vector<float> samples(const MOImage& image, std::size_t layer = 0, std::size_t channel = 0) {
    const auto layers = image.layers();
    if (layer >= layers.size() || channel >= layers[layer]->channels().size())
        return {};
    const auto buffer = layers[layer]->channels()[channel]->pixelBuffer();
    PixelBuffer::ReadLock lock(*buffer);
    std::vector<float> out;
    for (std::uint64_t y = 0; y < buffer->height(); ++y)
        for (std::uint64_t x = 0; x < buffer->width(); ++x)
            out.push_back(*buffer->data(std::int64_t(x), std::int64_t(y)));
    return out;
}

// Stacks through the engine with the real stacking: every member renders to a frame the test
// made (the preprocessing double picks it by the member's option "Test.frame").
class StackerTest : public RenderFixture {
protected:
    void SetUp() override {
        preprocess->enabled = true;
        preprocess->behaviour =
            [this](const std::shared_ptr<MOImage>& master, const QVariantMap& options,
                   const std::shared_ptr<Progress>& progress) -> Expected<std::shared_ptr<MOImage>> {
            const QVariant index = options.value(QStringLiteral("Test.frame"));
            if (!index.isValid()) {
                auto image = master->copy(); // the stack's own version: no adjustments
                image->setMutableRenderOptions(options);
                return image;
            }
            const int i = index.toInt();
            ++renders[std::size_t(i)];
            if (memberGate && !memberGate->pass(progress))
                return fail(Error::cancelled());
            if (const auto failure = failing.find(i); failure != failing.end()) {
                dispatch::BlockingScope blocking;
                std::this_thread::sleep_for(failure->second);
                return fail(Error::nightloom(Error::adjustmentError,
                                             QStringLiteral("Align failed to find solution.")));
            }
            // A copy that carries the options it was rendered with, as the chain's images do.
            auto image = frames[std::size_t(i)]->copy();
            image->setMutableRenderOptions(options);
            return image;
        };
        RenderFixture::SetUp();
    }

    render::RenderEngineSettings settings() override {
        auto s = RenderFixture::settings();
        s.seams.stacking = std::make_shared<render::Stacker>(nullptr, maxBandSamples, heldMemberBytes);
        s.dependencyTimeout = std::chrono::milliseconds(20000);
        s.preferences.console = console;
        return s;
    }

    struct MemberSpec {
        std::shared_ptr<MOImage> frame;
        double weight = 1;
        double median = 1;
        double hfd = 1;
    };

    // A stack of the members (the first one its pick) with the stack options given.
    Stack stackOf(const std::vector<MemberSpec>& members, const QVariantMap& stackOptions, int width = kW,
                  int height = kH) {
        Stack result = explicitStack(int(members.size()));
        for (std::size_t i = 0; i < members.size(); ++i) {
            const int index = int(frames.size());
            frames.push_back(members[i].frame);
            renders.emplace_back(0);
            const auto& version = result.members[i];
            const auto frame = members[i].frame;
            context->performAndWait([&] {
                version->setWeight(members[i].weight);
                version->setMasterMedian(members[i].median);
                version->setMasterHFD(members[i].hfd);
                version->setCanvasWidth(width);
                version->setCanvasHeight(height);
                version->master()->setLayerType(frame->layerType());
                version->master()->setLayerCount(int(frame->layers().size()));
            });
            std::lock_guard lock(options->mutex);
            options->stored[RenderEngine::uuid(version)] = {{QStringLiteral("Test.frame"), index}};
        }
        context->performAndWait([&] {
            result.stackVersion->setCanvasWidth(width);
            result.stackVersion->setCanvasHeight(height);
        });
        QVariantMap stack{{QStringLiteral("Stack.enable"), true}, {QStringLiteral("Stack.threshold"), 3.0}};
        for (auto it = stackOptions.cbegin(); it != stackOptions.cend(); ++it)
            stack.insert(it.key(), it.value());
        std::lock_guard lock(options->mutex);
        options->stored[RenderEngine::uuid(result.stackVersion)] = stack;
        return result;
    }

    std::shared_ptr<Delivery> renderStack(const Stack& stack) {
        auto delivery = request(stack.stackVersion);
        EXPECT_TRUE(render(stack.stackVersion, delivery));
        return delivery;
    }

    QString cacheFile(const Stack& stack) const {
        return QDir(m_dir.filePath(QStringLiteral("Caches/Stacks")))
            .filePath(RenderEngine::uuid(stack.stackVersion) + QStringLiteral(".kxif"));
    }

    // Waits for the engine's writes queued so far (the stack cache) to end.
    void settleWrites() {
        std::atomic<bool> done{false};
        engine->writeQueue()->barrierAsync([&] { done = true; });
        ASSERT_TRUE(spinUntil([&] { return done.load(); }));
    }

    static QVariantMap type(std::int64_t stackType) {
        return {{QStringLiteral("Stack.type"), qlonglong(stackType)}};
    }

    // Small bands, so that even these frames are stacked in several.
    std::uint64_t maxBandSamples = 3 * kW * 4;
    std::uint64_t heldMemberBytes = render::Stacker::kHeldMemberBytes;
    std::shared_ptr<NLFConsole> console = NLFConsole::create();
    std::vector<std::shared_ptr<MOImage>> frames;
    std::deque<std::atomic<int>> renders;
    // Held by the fixture, so that a member render still running at the test's end finds it.
    std::shared_ptr<Gate> memberGate;
    // Frames whose render fails to align, each after the time given.
    std::map<int, std::chrono::milliseconds> failing;
};

// The members' planes a stacking holds in memory: all of them, none (every member is read back
// from the spill file band by band) or the first member's alone.
class StackerMemoryTest : public StackerTest, public ::testing::WithParamInterface<std::uint64_t> {
protected:
    void SetUp() override {
        heldMemberBytes = GetParam();
        StackerTest::SetUp();
    }
    // How many members the last stack read back from disk, by its console line.
    int spilledMembers() const {
        int spilled = 0;
        static const QRegularExpression line(
            QStringLiteral("^Stacked \\d+ images, (\\d+) of them read back from disk"));
        for (const NLFConsoleLine& entry : console->lines())
            if (const auto match = line.match(entry.s); match.hasMatch())
                spilled = match.captured(1).toInt();
        return spilled;
    }
    // What the spill leaves in the stack cache folder: nothing but the stacks' cache files.
    void expectOnlyCacheFiles() const {
        const QDir stacks(m_dir.filePath(QStringLiteral("Caches/Stacks")));
        for (const QString& name : stacks.entryList(QDir::Files | QDir::Hidden | QDir::System))
            EXPECT_TRUE(name.endsWith(QLatin1String(".kxif"))) << name.toStdString();
    }
};

constexpr std::uint64_t kOneGrayFrame = kW * kH * sizeof(float);
INSTANTIATE_TEST_SUITE_P(HeldOrSpilled, StackerMemoryTest,
                         ::testing::Values(render::Stacker::kHeldMemberBytes, std::uint64_t(0),
                                           kOneGrayFrame),
                         [](const ::testing::TestParamInfo<std::uint64_t>& info) {
                             return info.param == 0               ? std::string("AllSpilled")
                                    : info.param == kOneGrayFrame ? std::string("FirstHeld")
                                                                  : std::string("AllHeld");
                         });

// Sum, mean, median and sigma clipping of gray frames over several bands; a member whose layer
// covers only part of the canvas contributes only there.
TEST_P(StackerMemoryTest, CombinesMembersByTypeOverBands) {
    auto value = [](int k, int x, int y) { return float(k * 100 + x + y * kW); };
    std::vector<MemberSpec> members;
    for (int k = 0; k < 3; ++k)
        members.push_back({grayFrame(kW, kH, [&, k](int x, int y) { return value(k, x, y); })});
    // The fourth frame covers columns 4 … 11 and rows 3 … 8 only.
    auto partial = grayFrame(8, 6, [&](int x, int y) { return value(3, x + 4, y + 3); });
    partial->layers()[0]->setFrame(Rect::make(4, 3, 8, 6));
    partial->layers()[0]->channels()[0]->pixelBuffer()->setFrame(Rect::make(4, 3, 8, 6));
    members.push_back({partial});

    struct Case {
        std::int64_t type;
        std::function<float(const std::vector<float>&)> expected;
    };
    const Case cases[] = {
        {1, [](const std::vector<float>& v) { return std::accumulate(v.begin(), v.end(), 0.0f); }},
        {2,
         [](const std::vector<float>& v) {
             return std::accumulate(v.begin(), v.end(), 0.0f) / float(v.size());
         }},
        {3,
         [](std::vector<float> v) {
             std::sort(v.begin(), v.end());
             return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
         }},
        {4,
         [](const std::vector<float>& v) {
             return std::accumulate(v.begin(), v.end(), 0.0f) / float(v.size());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        auto stack = stackOf(members, type(c.type));
        auto delivery = renderStack(stack);
        ASSERT_TRUE(delivery->image) << (delivery->error
                                             ? delivery->error->localizedDescription().toStdString()
                                             : "");
        const auto& image = *delivery->image;
        ASSERT_EQ(image.layers().size(), 1u);
        const auto layer = image.layers()[0];
        EXPECT_EQ(layer->layerType(), 1);
        EXPECT_EQ(layer->name(), QStringLiteral("New Stack Layer"));
        EXPECT_TRUE(layer->visible());
        EXPECT_TRUE(layer->active());
        const auto out = samples(image);
        ASSERT_EQ(out.size(), std::size_t(kW * kH));
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                std::vector<float> column{value(0, x, y), value(1, x, y), value(2, x, y)};
                if (x >= 4 && x < 12 && y >= 3 && y < 9)
                    column.push_back(value(3, x, y));
                ASSERT_FLOAT_EQ(out[std::size_t(y * kW + x)], c.expected(column)) << x << ", " << y;
            }
        EXPECT_EQ(spilledMembers(), GetParam() == 0 ? 4 : GetParam() == kOneGrayFrame ? 3 : 0);
    }
    expectOnlyCacheFiles();
}

// 11 rows in bands of 4: the last band has 3 rows and is stacked in the top of the band texture
// made for the full bands, its strips 3 rows apart.
TEST_F(StackerTest, AShorterLastBandIsStackedInTheFullBandsTexture) {
    const int height = 11;
    std::vector<MemberSpec> members;
    for (int k = 0; k < 3; ++k)
        members.push_back(
            {grayFrame(kW, height, [k](int x, int y) { return float(k * 1000 + x + y * 100); })});
    for (std::int64_t stackType : {2, 3, 4}) {
        SCOPED_TRACE(stackType);
        auto delivery = renderStack(stackOf(members, type(stackType), kW, height));
        ASSERT_TRUE(delivery->image);
        const auto out = samples(*delivery->image);
        ASSERT_EQ(out.size(), std::size_t(kW * height));
        // Mean and median of k · 1000 + v for k = 0, 1, 2 are both 1000 + v.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < kW; ++x)
                ASSERT_FLOAT_EQ(out[std::size_t(y * kW + x)], float(1000 + x + y * 100)) << x << ", " << y;
    }
}

// A member of weight 0 (under every weighting) changes nothing and is never rendered; a member
// without the layer being stacked is left out of that layer.
TEST_F(StackerTest, ZeroWeightAndLayerlessMembersChangeNothing) {
    auto frame = [](float base) {
        return grayFrame(kW, kH, [base](int x, int y) { return base + float(x * y); });
    };
    const std::vector<MemberSpec> base{{frame(10), 1, 20, 2}, {frame(20), 1, 20, 2}, {frame(40), 1, 20, 2}};
    auto reference = renderStack(stackOf(base, type(2)));
    ASSERT_TRUE(reference->image);
    const auto expected = samples(*reference->image);

    const QVariantMap weightings[] = {
        {},
        {{"Weight.enable", true}, {"Weight.type", 0}},
        {{"Weight.enable", true}, {"Weight.type", 1}},
        {{"Weight.enable", true}, {"Weight.type", 2}},
    };
    for (const QVariantMap& weighting : weightings) {
        SCOPED_TRACE(weighting.value("Weight.type", -1).toInt());
        auto members = base;
        // Smallest median and HFD of all: under background or sharpness weighting its ratio would be 1.
        members.push_back({frame(1e6f), 0, 1, 1});
        QVariantMap stackOptions = type(2);
        stackOptions.insert(weighting);
        const std::size_t wild = frames.size() + 3;
        auto delivery = renderStack(stackOf(members, stackOptions));
        ASSERT_TRUE(delivery->image);
        const auto out = samples(*delivery->image);
        // The others weigh alike under every weighting, so their mean is the reference.
        EXPECT_EQ(out, expected);
        EXPECT_EQ(renders[wild].load(), 0) << "a member of weight 0 is not rendered";
    }

    // Two members with one layer, one with two: the second layer is that member's own.
    auto twoLayers = MOImage::initWithLayerType(1, 2, kW, kH);
    for (std::size_t l = 0; l < 2; ++l) {
        const auto buffer = twoLayers->layers()[l]->channels()[0]->pixelBuffer();
        PixelBuffer::WriteLock lock(*buffer);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                *buffer->mutableData(x, y) = l == 0 ? 30.0f : 7.0f + float(x);
    }
    auto mixed = renderStack(stackOf({{frame(0)}, {frame(0)}, {twoLayers}}, type(2)));
    ASSERT_TRUE(mixed->image);
    ASSERT_EQ(mixed->image->layers().size(), 2u);
    const auto first = samples(*mixed->image, 0), second = samples(*mixed->image, 1);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            ASSERT_FLOAT_EQ(first[std::size_t(y * kW + x)], (2.0f * float(x * y) + 30.0f) / 3.0f);
            ASSERT_FLOAT_EQ(second[std::size_t(y * kW + x)], 7.0f + float(x));
        }
}

// Members with several layers are rendered once for the whole stack, not once per layer (they
// let their images go once they have answered), and each layer stacks the members' own layer.
TEST_F(StackerTest, AMemberOfAMultiLayerStackRendersOnce) {
    constexpr std::size_t kLayers = 3;
    std::vector<MemberSpec> members;
    for (int k = 0; k < 4; ++k) {
        auto image = MOImage::initWithLayerType(1, kLayers, kW, kH);
        for (std::size_t l = 0; l < kLayers; ++l) {
            const auto buffer = image->layers()[l]->channels()[0]->pixelBuffer();
            PixelBuffer::WriteLock lock(*buffer);
            for (int y = 0; y < kH; ++y)
                for (int x = 0; x < kW; ++x)
                    *buffer->mutableData(x, y) = float(100 * l + 10 * k + x);
        }
        members.push_back({image});
    }
    const std::size_t first = frames.size();
    auto delivery = renderStack(stackOf(members, type(2)));
    ASSERT_TRUE(delivery->image);
    for (std::size_t k = 0; k < members.size(); ++k)
        EXPECT_EQ(renders[first + k].load(), 1) << "member " << k;
    ASSERT_EQ(delivery->image->layers().size(), kLayers);
    for (std::size_t l = 0; l < kLayers; ++l) {
        const auto out = samples(*delivery->image, l);
        ASSERT_EQ(out.size(), std::size_t(kW * kH));
        for (int x = 0; x < kW; ++x) // the mean of 10·k over k = 0 … 3 is 15
            ASSERT_FLOAT_EQ(out[std::size_t(x)], float(100 * l + 15 + x)) << "layer " << l;
    }
}

// Once its members are rendered the stack holds them, its result and its band: the blocks the
// storage pool kept from earlier work go back to the system instead of staying beside them.
TEST_F(StackerTest, TheStackGivesThePoolsKeptBlocksBack) {
    constexpr std::size_t kBlock = std::size_t(24) << 20;
    device::StoragePool::shared().take(kBlock).reset(); // kept for reuse
    ASSERT_GE(device::StoragePool::shared().statistics().keptBytes, kBlock);
    auto frame = grayFrame(kW, kH, [](int x, int) { return float(x); });
    auto delivery = renderStack(stackOf({{frame}, {frame}, {frame}}, type(2)));
    ASSERT_TRUE(delivery->image);
    // What is kept now are the small blocks of this stack's frames and bands.
    EXPECT_LT(device::StoragePool::shared().statistics().keptBytes, kBlock);
}

// When no member weighs anything there is nothing to stack: an error, and nothing cached.
TEST_F(StackerTest, AStackWithoutWeightFailsAndCachesNothing) {
    auto frame = grayFrame(kW, kH, [](int x, int) { return float(x); });
    auto stack = stackOf({{frame, 0}, {frame, 0}, {frame, 0}}, type(4));
    auto delivery = renderStack(stack);
    EXPECT_FALSE(delivery->image);
    ASSERT_TRUE(delivery->error);
    EXPECT_EQ(delivery->error->code(), Error::internalError);
    EXPECT_EQ(delivery->error->localizedDescription(), QStringLiteral("Insufficient images to stack."));
    settleWrites();
    EXPECT_FALSE(QFileInfo::exists(cacheFile(stack)));
}

// Gray members give a gray layer; one colour member makes the layer colour, each gray member
// giving its one channel to all three.
TEST_P(StackerMemoryTest, GrayMembersStayGrayAndColourWins) {
    auto gray = [](float v) { return grayFrame(kW, kH, [v](int, int) { return v; }); };
    auto allGray = renderStack(stackOf({{gray(1)}, {gray(2)}, {gray(6)}}, type(2)));
    ASSERT_TRUE(allGray->image);
    EXPECT_EQ(allGray->image->layers()[0]->layerType(), 1);
    EXPECT_EQ(allGray->image->layers()[0]->channels().size(), 1u);

    auto rgb = MOImage::initWithLayerType(2, 1, kW, kH);
    for (std::size_t c = 0; c < 3; ++c) {
        const auto buffer = rgb->layers()[0]->channels()[c]->pixelBuffer();
        PixelBuffer::WriteLock lock(*buffer);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                *buffer->mutableData(x, y) = float(10 * (c + 1));
    }
    auto colour = renderStack(stackOf({{gray(1)}, {rgb}, {gray(6)}}, type(1)));
    ASSERT_TRUE(colour->image);
    const auto layer = colour->image->layers()[0];
    EXPECT_EQ(layer->layerType(), 2);
    ASSERT_EQ(layer->channels().size(), 3u);
    for (std::size_t c = 0; c < 3; ++c) {
        const auto out = samples(*colour->image, 0, c);
        ASSERT_FALSE(out.empty());
        EXPECT_FLOAT_EQ(out.front(), 7.0f + float(10 * (c + 1))) << "channel " << c;
        EXPECT_FLOAT_EQ(out.back(), 7.0f + float(10 * (c + 1))) << "channel " << c;
    }
    // The colour member's three planes are more than one gray frame: it is spilled unless all are held.
    EXPECT_EQ(spilledMembers(), GetParam() == 0 ? 3 : GetParam() == kOneGrayFrame ? 2 : 0);
    expectOnlyCacheFiles();
}

// Generated bias frames: the mean of N frames has the noise of one over √N; a satellite trail in
// one light of 20 is clipped away by sigma clipping but shows in the mean.
TEST_F(StackerTest, NoiseShrinksAndATrailIsClipped) {
    using namespace sky;
    Sensor sensor;
    sensor.width = 64;
    sensor.height = 48;
    sensor.readNoise = 6;
    Scene scene;
    scene.skyLevel = 2;
    const SkyGenerator generator(sensor, scene, 11);
    auto toImage = [&](const Frame& f) {
        return grayFrame(int(f.width), int(f.height), [&](int x, int y) { return float(f.at(x, y)); });
    };
    auto sigma = [](const std::vector<float>& v) {
        const double mean = std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
        double sum = 0;
        for (float s : v)
            sum += (s - mean) * (s - mean);
        return std::sqrt(sum / double(v.size()));
    };
    maxBandSamples = std::uint64_t(1) << 24;

    const int n = 16;
    std::vector<MemberSpec> biases;
    double single = 0;
    for (int i = 0; i < n; ++i) {
        const Frame f = generator.generate(frameSpec(FrameKind::Bias, 0, std::uint64_t(i)));
        biases.push_back({toImage(f)});
        single += sigma(std::vector<float>(f.counts.begin(), f.counts.end())) / n;
    }
    auto mean = renderStack(stackOf(biases, type(2), 64, 48));
    ASSERT_TRUE(mean->image);
    EXPECT_NEAR(sigma(samples(*mean->image)), single / std::sqrt(double(n)),
                0.08 * single / std::sqrt(double(n)));

    std::vector<MemberSpec> lights;
    for (int i = 0; i < 20; ++i) {
        FrameSpec spec = frameSpec(FrameKind::Light, 30, std::uint64_t(i));
        if (i == 7)
            spec.trail = Trail{0, 10, 63, 40, 1.0, 400};
        lights.push_back({toImage(generator.generate(spec))});
    }
    auto clipped = renderStack(stackOf(lights, type(4), 64, 48));
    auto averaged = renderStack(stackOf(lights, type(2), 64, 48));
    ASSERT_TRUE(clipped->image && averaged->image);
    const auto c = samples(*clipped->image), a = samples(*averaged->image);
    // The trail's centre line at x = 32: y = 10 + 30 · 32 / 63.
    const std::size_t onTrail = std::size_t(25 * 64 + 32);
    const double background = 1000 + 30 * (sensor.darkCurrent + scene.skyLevel);
    EXPECT_GT(a[onTrail] - background, 400.0) << "the trail shows in the mean";
    const double noise = std::sqrt(sensor.readNoise * sensor.readNoise + background - 1000) / std::sqrt(19.0);
    EXPECT_LT(std::abs(c[onTrail] - background), 5 * noise) << "and not in the clip";
}

// ccdproc's combine of the same frames: average, median and sigma clipping (median centre,
// standard deviation, κ = 3, until nothing more is rejected).
TEST_F(StackerTest, AgreesWithCcdprocCombine) {
    const auto python =
        pythonWithModules({QStringLiteral("numpy"), QStringLiteral("astropy"), QStringLiteral("ccdproc")});
    if (!python)
        GTEST_SKIP() << "python3 with ccdproc is not installed";
    using namespace sky;
    Sensor sensor;
    sensor.width = 48;
    sensor.height = 32;
    Scene scene;
    scene.stars = Scene::randomStars(5, 6, sensor.width, sensor.height, 2000, 20000, 3);
    const SkyGenerator generator(sensor, scene, 3);
    const int n = 12;
    std::vector<MemberSpec> members;
    QByteArray input;
    for (int i = 0; i < n; ++i) {
        FrameSpec spec = frameSpec(FrameKind::Light, 20, std::uint64_t(i));
        if (i == 4)
            spec.trail = Trail{0, 0, 47, 31, 1.0, 300};
        const Frame f = generator.generate(spec);
        std::vector<float> plane(f.counts.begin(), f.counts.end());
        input.append(reinterpret_cast<const char*>(plane.data()), qsizetype(plane.size() * sizeof(float)));
        members.push_back({grayFrame(48, 32, [&f](int x, int y) { return float(f.at(x, y)); })});
    }
    const QString code = QStringLiteral(
        "import sys\n"
        "import numpy as np\n"
        "from astropy.nddata import CCDData\n"
        "from ccdproc import Combiner, combine\n"
        "n, h, w = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])\n"
        "planes = np.frombuffer(sys.stdin.buffer.read(), dtype=np.float32).astype(np.float64).reshape(n, h, "
        "w)\n"
        "ccds = [CCDData(p, unit='adu') for p in planes]\n"
        "out = [combine(ccds, method='average').data, combine(ccds, method='median').data]\n"
        "from astropy.stats import sigma_clip\n"
        "c = Combiner(ccds)\n"
        "# Combiner.sigma_clipping clips once; the same astropy clip it calls, until it settles.\n"
        "c.data_arr.mask = sigma_clip(c.data_arr.data, sigma_lower=3, sigma_upper=3, axis=0, maxiters=5,\n"
        "                             cenfunc='median', stdfunc='std', masked=True).mask\n"
        "out.append(np.asarray(c.average_combine().data))\n"
        "for o in out:\n"
        "    sys.stdout.buffer.write(np.ascontiguousarray(o, dtype=np.float64).tobytes())\n");
    const PythonRun run =
        runPython(*python, code, {QString::number(n), QStringLiteral("32"), QStringLiteral("48")}, input);
    ASSERT_TRUE(run.started && run.exitCode == 0) << run.errorOutput.toStdString();
    const std::size_t count = 48 * 32;
    ASSERT_EQ(std::size_t(run.output.size()), 3 * count * sizeof(double));
    const auto* peer = reinterpret_cast<const double*>(run.output.constData());
    const std::int64_t types[] = {2, 3, 4};
    for (int t = 0; t < 3; ++t) {
        SCOPED_TRACE(types[t]);
        auto delivery = renderStack(stackOf(members, type(types[t]), 48, 32));
        ASSERT_TRUE(delivery->image);
        const auto ours = samples(*delivery->image);
        ASSERT_EQ(ours.size(), count);
        for (std::size_t i = 0; i < count; ++i)
            ASSERT_NEAR(ours[i], peer[std::size_t(t) * count + i],
                        2e-6 * std::abs(peer[std::size_t(t) * count + i]))
                << "sample " << i;
    }
}

// The stack cache: a finished stack is read back by a new engine without rendering a member,
// but only while its key holds; a changed member, or a file of another library's stack with the
// same UUID, makes it stack again.
TEST_F(StackerTest, CachedStacksLoadOnlyWithTheirKey) {
    auto frame = [](float v) { return grayFrame(kW, kH, [v](int x, int) { return v + float(x); }); };
    auto stack = stackOf({{frame(1)}, {frame(2)}, {frame(6)}}, type(3));
    auto first = renderStack(stack);
    ASSERT_TRUE(first->image);
    const auto expected = samples(*first->image);
    settleWrites();
    ASSERT_TRUE(QFileInfo::exists(cacheFile(stack)));
    const int rendered = renders[0] + renders[1] + renders[2];

    // An old access time, so that the read can be seen to stamp it.
    {
        QFile file(cacheFile(stack));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addDays(-3), QFileDevice::FileAccessTime));
    }
    engine->terminate();
    makeEngine();
    auto cached = renderStack(stack);
    ASSERT_TRUE(cached->image);
    EXPECT_EQ(samples(*cached->image), expected);
    EXPECT_EQ(renders[0] + renders[1] + renders[2], rendered) << "no member rendered for a cached stack";
    EXPECT_GT(QFileInfo(cacheFile(stack)).lastRead(), QDateTime::currentDateTime().addDays(-1));

    // A member re-weighted since: the file no longer stands for the stack.
    context->performAndWait([&] { stack.members[1]->setWeight(0); });
    engine->terminate();
    makeEngine();
    auto restacked = renderStack(stack);
    ASSERT_TRUE(restacked->image);
    EXPECT_GT(renders[0] + renders[1] + renders[2], rendered);
    const auto out = samples(*restacked->image);
    EXPECT_FLOAT_EQ(out[0], 3.5f) << "the median of the two members left";

    // The cached file of another library's stack with the same UUID.
    QTemporaryDir otherDir;
    auto other = TestLibraryDocument::make(otherDir.path());
    ASSERT_TRUE(other);
    settleWrites();
    const QString key = [&] {
        auto document = render::RenderTask::readImageDocument(QUrl::fromLocalFile(cacheFile(stack)));
        return document ? render::stackcache::keyOfImage(*(*document)->image()) : QString();
    }();
    EXPECT_FALSE(key.isEmpty());
    EXPECT_FALSE(render::stackcache::read(QUrl::fromLocalFile(cacheFile(stack)), key + QStringLiteral("0")));
    EXPECT_TRUE(QFileInfo::exists(cacheFile(stack))) << "a file with another key is left alone";
}

// The cache keeps the most recently used files: a read stamps its file's access time, so the
// trimming after the next write removes another one.
TEST(StackCacheTest, TrimmingKeepsTheFilesReadLast) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto url = [&](const char* name) { return QUrl::fromLocalFile(dir.filePath(QString::fromLatin1(name))); };
    auto document = [](float value) {
        auto image = grayFrame(4, 3, [value](int, int) { return value; });
        render::stackcache::setKeyOfImage(*image, QStringLiteral("key"));
        return ImageDocument::initWithImage(image);
    };
    render::stackcache::write(document(1), url("a.kxif"), 2, -1);
    render::stackcache::write(document(2), url("b.kxif"), 2, -1);
    render::stackcache::write(document(3), url("c.kxif"), 2, -1);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), (QStringList{"b.kxif", "c.kxif"}));

    auto read = render::stackcache::read(url("b.kxif"), QStringLiteral("key"));
    ASSERT_OK(read);
    EXPECT_EQ(samples(*(*read)->image()), std::vector<float>(12, 2.0f));
    render::stackcache::write(document(4), url("d.kxif"), 2, -1);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), (QStringList{"b.kxif", "d.kxif"}));
    EXPECT_FALSE(render::stackcache::read(url("b.kxif"), QStringLiteral("other")));
    EXPECT_FALSE(render::stackcache::read(url("a.kxif"), QStringLiteral("key")));
}

// A stack cache folder that cannot be made (here a file stands where the caches folder would be):
// the stack is made all the same, from its members in memory, with the type stored, and made again
// when asked again; the Console says why it is not cached, once per stack. A cache file that
// cannot be written is said in the Console too, not only in the log.
TEST_F(StackerTest, WithoutAStackCacheTheStackIsMadeInMemoryAndTheConsoleSaysWhy) {
    {
        QFile blocker(m_dir.filePath(QStringLiteral("Caches")));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    auto frame = [](float v) { return grayFrame(kW, kH, [v](int x, int) { return v + float(x); }); };
    auto stack = stackOf({{frame(1)}, {frame(2)}, {frame(6)}}, type(3));
    auto first = renderStack(stack);
    ASSERT_TRUE(first->image) << (first->error ? first->error->localizedDescription().toStdString() : "");
    const auto out = samples(*first->image);
    ASSERT_EQ(out.size(), std::size_t(kW * kH));
    for (int x = 0; x < kW; ++x)
        EXPECT_FLOAT_EQ(out[std::size_t(x)], 2.0f + float(x)) << "the median at column " << x;
    EXPECT_EQ(engine->renderOptions(stack.stackVersion).value(QStringLiteral("Stack.type")).toLongLong(), 3);
    settleWrites();
    EXPECT_FALSE(QFileInfo::exists(cacheFile(stack)));

    auto consoleLines = [&](const QString& part) {
        QStringList found;
        for (const NLFConsoleLine& line : console->lines())
            if (line.s.contains(part))
                found << line.s;
        return found;
    };
    const QStringList why = consoleLines(QStringLiteral("cannot be cached"));
    ASSERT_EQ(why.size(), 1) << why.join(u'\n').toStdString();
    EXPECT_TRUE(why[0].contains(QString::fromLocal8Bit(std::strerror(ENOTDIR)))) << why[0].toStdString();

    // Asked again by a new engine: stacked again, with nothing to read back.
    const int rendered = renders[0] + renders[1] + renders[2];
    engine->terminate();
    makeEngine();
    auto again = renderStack(stack);
    ASSERT_TRUE(again->image);
    EXPECT_EQ(samples(*again->image), out);
    EXPECT_GT(renders[0] + renders[1] + renders[2], rendered);

    // A cache file that cannot be written (a folder stands in its place).
    const QString blocked = m_dir.filePath(QStringLiteral("Stacks/blocked.kxif"));
    ASSERT_TRUE(QDir().mkpath(blocked));
    render::stackcache::write(ImageDocument::initWithImage(frame(1)), QUrl::fromLocalFile(blocked), 2, -1,
                              console.get());
    const QStringList unwritten = consoleLines(QStringLiteral("could not be cached"));
    ASSERT_EQ(unwritten.size(), 1);
    EXPECT_TRUE(unwritten[0].contains(blocked)) << unwritten[0].toStdString();
}

// The limits are the preferences as the engine has them when a stack is written: lowering them
// between two stacks trims the folder at the next write, the least recently read files first.
TEST_F(StackerTest, TheCacheFollowsItsLimitsAsTheyAreAtEachWrite) {
    auto limit = [&](std::int64_t files, std::int64_t bytes) {
        auto preferences = engine->preferences();
        preferences.stackCacheFileLimit = files;
        preferences.stackCacheSizeLimit = bytes;
        engine->setPreferences(preferences);
    };
    auto frame = [](float v) { return grayFrame(kW, kH, [v](int x, int) { return v + float(x); }); };
    auto exists = [&](const Stack& stack) { return QFileInfo::exists(cacheFile(stack)); };
    auto lastRead = [&](const Stack& stack, int days) {
        QFile file(cacheFile(stack));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(
            file.setFileTime(QDateTime::currentDateTime().addDays(days), QFileDevice::FileAccessTime));
    };
    auto a = stackOf({{frame(1)}, {frame(2)}}, type(2));
    auto b = stackOf({{frame(3)}, {frame(4)}}, type(2));
    ASSERT_TRUE(renderStack(a)->image);
    ASSERT_TRUE(renderStack(b)->image);
    settleWrites();
    ASSERT_TRUE(exists(a) && exists(b));
    // a was written first but is read again by a new engine: b becomes the least recently read.
    lastRead(a, -3);
    lastRead(b, -2);
    engine->terminate();
    makeEngine();
    ASSERT_TRUE(renderStack(a)->image);

    limit(2, std::int64_t(1) << 30);
    auto c = stackOf({{frame(5)}, {frame(6)}}, type(2));
    ASSERT_TRUE(renderStack(c)->image);
    settleWrites();
    EXPECT_TRUE(exists(a));
    EXPECT_FALSE(exists(b)) << "the least recently read file goes";
    EXPECT_TRUE(exists(c));

    // Room for one and a half files: the newest stays alone.
    const qint64 size = QFileInfo(cacheFile(c)).size();
    limit(2, size + size / 2);
    auto d = stackOf({{frame(5)}, {frame(6)}}, type(2));
    ASSERT_TRUE(renderStack(d)->image);
    settleWrites();
    EXPECT_EQ(QDir(QFileInfo(cacheFile(d)).path()).entryList(QDir::Files),
              QStringList{QFileInfo(cacheFile(d)).fileName()});
}

// A Pick stack is its pick's image, and drops a stacked file left from another type.
TEST_F(StackerTest, APickStackIsThePicksImage) {
    auto pickFrame = grayFrame(kW, kH, [](int x, int y) { return float(x - y); });
    auto stack = stackOf({{pickFrame}, {grayFrame(kW, kH, [](int, int) { return 5.0f; })}}, type(0));
    QDir().mkpath(QFileInfo(cacheFile(stack)).path());
    {
        QFile stale(cacheFile(stack));
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
        stale.write("stale");
    }
    auto delivery = renderStack(stack);
    ASSERT_TRUE(delivery->image);
    EXPECT_EQ(samples(*delivery->image), samples(*pickFrame));
    EXPECT_FALSE(QFileInfo::exists(cacheFile(stack)));
    EXPECT_EQ(renders[1].load(), 0);
}

// A member rejected (weight 0), then accepted again, while the stack is shown: the stack is made
// again at once each time, without the member and then with it, and the stack's own options
// are not touched for it.
TEST_F(StackerTest, AMembersNewWeightMakesTheLiveStackAgain) {
    auto frame = [](float v) { return grayFrame(kW, kH, [v](int, int) { return v; }); };
    auto stack = stackOf({{frame(10)}, {frame(20)}, {frame(60)}}, type(2));
    auto first = renderStack(stack);
    ASSERT_TRUE(first->image);
    EXPECT_FLOAT_EQ(samples(*first->image)[0], 30.0f);

    const struct {
        double weight;
        float mean;
    } steps[] = {{0, 15.0f}, {1, 30.0f}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.weight);
        context->performAndWait([&] { stack.members[2]->setWeight(step.weight); });
        engine->syncAttributes(stack.members[2]);
        auto again = renderStack(stack);
        ASSERT_TRUE(again->image);
        EXPECT_FLOAT_EQ(samples(*again->image)[0], step.mean);
    }
}

// A stack read from its cached file (a new engine, as after a compaction or a restart, renders no
// member for it) is made again at once when a member is rejected, with no member render asked
// first.
TEST_F(StackerTest, ARejectedMemberOfACachedStackMakesItAgain) {
    auto frame = [](float v) { return grayFrame(kW, kH, [v](int, int) { return v; }); };
    auto stack = stackOf({{frame(10)}, {frame(20)}, {frame(60)}}, type(2));
    auto first = renderStack(stack);
    ASSERT_TRUE(first->image);
    settleWrites();
    engine->terminate();
    makeEngine();
    auto cached = renderStack(stack);
    ASSERT_TRUE(cached->image);
    EXPECT_FLOAT_EQ(samples(*cached->image)[0], 30.0f);

    context->performAndWait([&] { stack.members[2]->setWeight(0); });
    engine->syncAttributes(stack.members[2]);
    auto again = renderStack(stack);
    ASSERT_TRUE(again->image);
    EXPECT_FLOAT_EQ(samples(*again->image)[0], 15.0f);
}

// A stack whose own canvas is smaller than its members' (its own steps bin it, say) is made on
// the members' canvas: every member's whole picture is stacked, none cut to the stack's canvas.
TEST_F(StackerTest, AStackIsMadeOnItsMembersCanvas) {
    auto frame = [](float base) {
        return grayFrame(kW, kH, [base](int x, int y) { return base + float(x + y * kW); });
    };
    auto stack = stackOf({{frame(0)}, {frame(100)}}, type(2));
    context->performAndWait([&] {
        stack.stackVersion->setCanvasWidth(kW / 2);
        stack.stackVersion->setCanvasHeight(kH / 2);
    });
    auto delivery = renderStack(stack);
    ASSERT_TRUE(delivery->image);
    ASSERT_EQ(delivery->image->canvasWidth(), std::uint64_t(kW));
    ASSERT_EQ(delivery->image->canvasHeight(), std::uint64_t(kH));
    const auto out = samples(*delivery->image);
    ASSERT_EQ(out.size(), std::size_t(kW * kH));
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            ASSERT_FLOAT_EQ(out[std::size_t(y * kW + x)], 50.0f + float(x + y * kW)) << x << ", " << y;
}

// Of several members that fail, the stack names the first by name, whichever fails first: the
// canvas and an export that stack the same members say the same.
TEST_F(StackerTest, OfSeveralFailingMembersTheStackNamesTheFirstByName) {
    auto frame = [](float base) { return grayFrame(kW, kH, [base](int, int) { return base; }); };
    const auto stack = stackOf({{frame(0)}, {frame(1)}, {frame(2)}, {frame(3)}}, type(2));
    // "Frame 2" fails last, long after "Frame 3" (two members render at once).
    failing = {{int(frames.size()) - 3, std::chrono::milliseconds(400)},
               {int(frames.size()) - 2, std::chrono::milliseconds(0)}};
    const auto delivery = renderStack(stack);
    ASSERT_FALSE(delivery->image);
    ASSERT_TRUE(delivery->error);
    EXPECT_EQ(delivery->error->localizedDescription().toStdString(),
              "Stacking “Stack” failed because of its member “Frame 2”: Align failed to find solution.");
}

// Cancelling the stack's task while a member still renders ends the stacking at once.
TEST_F(StackerTest, CancellingEndsTheStackWhileMembersRender) {
    memberGate = std::make_shared<Gate>();
    auto frame = grayFrame(kW, kH, [](int, int) { return 1.0f; });
    auto stack = stackOf({{frame}, {frame}, {frame}}, type(2));
    auto delivery = request(stack.stackVersion);
    auto task = taskOf(stack.stackVersion);
    ASSERT_TRUE(task);
    (void)engine->imageIfDone(stack.stackVersion);
    ASSERT_TRUE(spinUntil([&] { return renders[0] + renders[1] + renders[2] > 0; }));
    task->cancel();
    ASSERT_TRUE(arrives(delivery));
    memberGate->open();
    EXPECT_FALSE(delivery->image);
    ASSERT_TRUE(delivery->error);
    EXPECT_TRUE(delivery->error->isCancelled());
}

// The user's Stop (every task closed, or cancelled) while a stack that the grid asked for its
// thumbnail stacks: the request ends with the cancellation. The stack is not made again by a task
// made anew, and no stacked file is cached.
TEST_F(StackerTest, StopEndsAStackAskedForUseWithoutMakingItAgain) {
    const std::pair<const char*, std::function<void(RenderEngine&)>> stops[] = {
        {"every task closed", [](RenderEngine& e) { e.closeExceptImageVersions({}); }},
        {"every task cancelled", [](RenderEngine& e) { e.cancel(); }},
    };
    for (const auto& [name, stop] : stops) {
        SCOPED_TRACE(name);
        memberGate = std::make_shared<Gate>();
        auto frame = grayFrame(kW, kH, [](int, int) { return 1.0f; });
        const auto stack = stackOf({{frame}, {frame}, {frame}}, type(2));
        const std::size_t first = frames.size() - 3;
        auto rendersOfStack = [&] { return renders[first] + renders[first + 1] + renders[first + 2]; };
        auto delivery = std::make_shared<Delivery>();
        engine->renderForUse(stack.stackVersion, [delivery](Expected<std::shared_ptr<MOImage>> image) {
            delivery->image = image.value_or(nullptr);
            if (!image)
                delivery->error = std::move(image.error());
            delivery->done = true;
        });
        ASSERT_TRUE(spinUntil([&] { return rendersOfStack() > 0; }));
        stop(*engine);
        memberGate->open();
        ASSERT_TRUE(arrives(delivery));
        EXPECT_FALSE(delivery->image) << "the stack was made again after the stop";
        ASSERT_TRUE(delivery->error);
        EXPECT_TRUE(delivery->error->isCancelled());
        settleWrites();
        EXPECT_FALSE(QFileInfo::exists(cacheFile(stack)));
        // A member whose render was already under way when the stop came may still finish it;
        // a stack made again would render each of its three members once more.
        EXPECT_LE(rendersOfStack(), 3) << "the stack's members were rendered again after the stop";
        engine->terminate();
        makeEngine();
    }
}

// A new master made of an aligned stack member's rendered picture, through the real chain and
// stacking: it joins the stack and neither it nor the stack gets values outside the members'
// range, also when the stack is made again by a new engine (as after a compaction, which drops
// every picture).
constexpr std::int64_t kFieldWidth = 320;
constexpr std::int64_t kFieldHeight = 240;

struct SampleRange {
    float low = std::numeric_limits<float>::max();
    float high = std::numeric_limits<float>::lowest();
    std::size_t valid = 0;
    std::size_t invalid = 0;
};

// The valid samples' range of every channel of every layer.
SampleRange sampleRangeOf(const MOImage& image) {
    SampleRange range;
    for (const auto& layer : image.layers())
        for (const auto& channel : layer->channels()) {
            const auto buffer = channel->pixelBuffer();
            PixelBuffer::ReadLock lock(*buffer);
            for (std::uint64_t y = 0; y < buffer->height(); ++y)
                for (std::uint64_t x = 0; x < buffer->width(); ++x) {
                    const float v =
                        *buffer->data(buffer->x0() + std::int64_t(x), buffer->y0() + std::int64_t(y));
                    if (!isValidSample(v)) {
                        ++range.invalid;
                        continue;
                    }
                    ++range.valid;
                    range.low = std::min(range.low, v);
                    range.high = std::max(range.high, v);
                }
        }
    return range;
}

class NewMasterStackTest : public RealChainFixture {
protected:
    // A dithered star field: the first frame is the pick, the others moved by a few pixels.
    Stack ditheredStack() {
        sky::Sensor sensor;
        sensor.width = kFieldWidth;
        sensor.height = kFieldHeight;
        sensor.readNoise = 3;
        sky::Scene scene;
        scene.skyLevel = 5;
        scene.stars = sky::Scene::randomStars(7, 60, kFieldWidth, kFieldHeight, 300, 3000, 3.0, 14, 12);
        const sky::SkyGenerator generator(sensor, scene, 11);
        const std::pair<double, double> shifts[] = {{0, 0}, {3.4, -2.2}, {-4.3, 3.1}, {2.6, 4.7}};
        Stack stack = explicitStack(int(std::size(shifts)));
        for (std::size_t i = 0; i < stack.members.size(); ++i) {
            sky::FrameSpec light = sky::frameSpec(sky::FrameKind::Light, 60);
            light.transform.shiftX = shifts[i].first;
            light.transform.shiftY = shifts[i].second;
            light.index = std::uint64_t(i);
            const QString path = masterPath(QStringLiteral("Frame %1").arg(i + 1));
            EXPECT_OK(sky::writeFITS(generator.generate(light), path));
            const auto& member = stack.members[i];
            context->performAndWait([&] {
                member->setCanvasWidth(int(kFieldWidth));
                member->setCanvasHeight(int(kFieldHeight));
                member->setImageType(QStringLiteral("Light"));
            });
            // As Stack sets up a light stack.
            options->stored[render::RenderEngine::uuid(member)] = {
                {QStringLiteral("Align.enable"), true}, {QStringLiteral("Align.interpolation"), 1},
                {QStringLiteral("Align.fitType"), 3},   {QStringLiteral("Normalize.enable"), true},
                {QStringLiteral("Normalize.mode"), 1},
            };
        }
        context->performAndWait([&] {
            stack.stackVersion->setCanvasWidth(int(kFieldWidth));
            stack.stackVersion->setCanvasHeight(int(kFieldHeight));
        });
        options->stored[render::RenderEngine::uuid(stack.stackVersion)] = {
            {QStringLiteral("Stack.enable"), true},
            {QStringLiteral("Stack.type"), 2},
            {QStringLiteral("Stack.threshold"), 3.0},
        };
        return stack;
    }
};

TEST_F(NewMasterStackTest, ANewMasterOfAnAlignedMemberStacksWithinTheMembersRange) {
    Stack stack = ditheredStack();
    SampleRange members;
    std::shared_ptr<MOImage> aligned;
    for (std::size_t i = 0; i < stack.members.size(); ++i) {
        SCOPED_TRACE(i);
        auto delivery = rendered(stack.members[i]);
        ASSERT_TRUE(delivery->image) << (delivery->error
                                             ? delivery->error->localizedDescription().toStdString()
                                             : std::string());
        const SampleRange range = sampleRangeOf(*delivery->image);
        members.low = std::min(members.low, range.low);
        members.high = std::max(members.high, range.high);
        if (i == 2)
            aligned = delivery->image;
    }
    ASSERT_GT(sampleRangeOf(*aligned).invalid, 0u) << "the moved frame leaves part of the pick's frame empty";

    auto made = MOVersion::masterFromVersionImagePair({stack.members[2], aligned});
    ASSERT_OK(made);
    const auto master = *made;
    context->performAndWait([&] { EXPECT_EQ(master->stack(), stack.stack); });
    engine->syncAttributes(stack.stackVersion);

    const auto within = [&](const std::shared_ptr<MOVersion>& version, const char* what) {
        SCOPED_TRACE(what);
        auto delivery = rendered(version);
        ASSERT_TRUE(delivery->image) << (delivery->error
                                             ? delivery->error->localizedDescription().toStdString()
                                             : std::string());
        const SampleRange range = sampleRangeOf(*delivery->image);
        EXPECT_GT(range.valid, std::size_t(kFieldWidth * kFieldHeight / 2));
        // The members' own range with a little room for the interpolation of the stack's mean.
        const float room = 0.01f * (members.high - members.low);
        EXPECT_GE(range.low, members.low - room);
        EXPECT_LE(range.high, members.high + room);
    };
    within(master, "the new master");
    within(stack.stackVersion, "the stack with it");
    ASSERT_EQ(taskOf(stack.stackVersion)->children().size(), 5);
    // The master counts in the stack: rejecting it makes the stack again at once without it.
    const auto meanOfStack = [&] {
        auto delivery = rendered(stack.stackVersion);
        double sum = 0;
        std::size_t n = 0;
        for (float v : samples(*delivery->image))
            if (isValidSample(v)) {
                sum += v;
                ++n;
            }
        return n ? sum / double(n) : 0.0;
    };
    const double withMaster = meanOfStack();
    for (double weight : {0.0, 1.0}) {
        context->performAndWait([&] { master->setWeight(weight); });
        engine->syncAttributes(master);
        if (weight == 0)
            EXPECT_GT(std::abs(meanOfStack() - withMaster), 1e-3);
        else
            EXPECT_DOUBLE_EQ(meanOfStack(), withMaster);
    }

    // A new engine (every task and picture gone), first with the stack's cached file, then made
    // anew.
    engine->terminate();
    makeEngine();
    within(stack.stackVersion, "the cached stack");
    engine->terminate();
    QDir(m_dir.filePath(QStringLiteral("Caches/Stacks"))).removeRecursively();
    makeEngine();
    within(stack.stackVersion, "the stack made again");
}

// On a machine of one or two processors the pool runs one or two workers at once. A stack renders
// its members side by side; each aligns to the pick (a star search the others wait for) and
// normalizes, and every pass writes its pictures, all on the shared compute queue or one of the
// pictures' own: no wait for a pass may need a free worker, or every worker ends up waiting.
class PoolWidthStackTest : public NewMasterStackTest {
protected:
    render::RenderEngineSettings settings() override {
        auto s = NewMasterStackTest::settings();
        s.seams.previews = pictures;
        return s;
    }
    std::shared_ptr<render::RenderPreviews> pictures = std::make_shared<render::RenderPreviews>();
};

TEST_F(PoolWidthStackTest, AStackAndThePicturesOfItsPassesRenderOnAPoolOfOneOrTwoWorkers) {
    const auto restore = qScopeGuard([] { dispatch::setPoolWidth(0); });
    const Stack stack = ditheredStack();
    for (std::size_t width : {1u, 2u}) {
        SCOPED_TRACE(width);
        // A new engine without the stack's cached file: every member renders again.
        engine->terminate();
        QDir(m_dir.filePath(QStringLiteral("Caches/Stacks"))).removeRecursively();
        dispatch::setPoolWidth(width);
        makeEngine();

        Watchdog watchdog(std::chrono::seconds(120),
                          "a stack render on a pool of " + std::to_string(width) + " workers");
        const auto made = rendered(stack.stackVersion);
        ASSERT_TRUE(made->image) << (made->error ? made->error->localizedDescription().toStdString()
                                                 : std::string());
        EXPECT_GT(sampleRangeOf(*made->image).valid, std::size_t(kFieldWidth * kFieldHeight / 2));
        for (const auto& version : stack.members) {
            const auto task = taskOf(version);
            ASSERT_TRUE(task);
            EXPECT_TRUE(spinUntil([&] { return pictures->hasPreviewAndThumbnails(*task); }))
                << "the member's pass wrote its pictures";
            pictures->removePreviewAndThumbnails(*task); // written again in the next round
        }
    }
}

// Binning a stack: the stack is made on its members' canvas and binned after, so on its own
// canvas the binned picture is a centred patch; its options hold the binned size (what the
// resize sheet proposes), and on a canvas of that size the whole binned picture is shown.
using BinnedStackTest = NewMasterStackTest;

TEST_F(BinnedStackTest, ACanvasOfTheBinnedSizeShowsTheWholeBinnedPicture) {
    Stack stack = ditheredStack();
    QVariantMap& stackOptions = options->stored[render::RenderEngine::uuid(stack.stackVersion)];
    stackOptions.insert(QStringLiteral("Binning.enable"), true);
    stackOptions.insert(QStringLiteral("Binning.x"), 2.0);
    stackOptions.insert(QStringLiteral("Binning.y"), 2.0);
    const auto full = rendered(stack.stackVersion);
    ASSERT_TRUE(full->image) << (full->error ? full->error->localizedDescription().toStdString()
                                             : std::string());
    ASSERT_EQ(full->image->canvasWidth(), std::uint64_t(kFieldWidth));
    constexpr std::int64_t w = kFieldWidth / 2, h = kFieldHeight / 2;

    const QVariantMap results = engine->renderOptions(stack.stackVersion);
    for (const auto& [prefix, size] :
         {std::pair{"Preprocessor.optimalWidth.", w}, {"Preprocessor.optimalHeight.", h}}) {
        SCOPED_TRACE(prefix);
        int found = 0;
        for (auto it = results.cbegin(); it != results.cend(); ++it)
            if (it.key().startsWith(QLatin1String(prefix))) {
                ++found;
                EXPECT_EQ(it.value().toLongLong(), size);
            }
        EXPECT_GT(found, 0);
    }

    context->performAndWait([&] {
        stack.stackVersion->setCanvasWidth(int(w));
        stack.stackVersion->setCanvasHeight(int(h));
    });
    engine->syncAttributes(stack.stackVersion);
    const auto binned = rendered(stack.stackVersion);
    ASSERT_TRUE(binned->image) << (binned->error ? binned->error->localizedDescription().toStdString()
                                                 : std::string());
    ASSERT_EQ(binned->image->canvasWidth(), std::uint64_t(w));
    ASSERT_EQ(binned->image->canvasHeight(), std::uint64_t(h));
    EXPECT_EQ(sampleRangeOf(*binned->image).invalid, 0u);
    // The picture the full canvas showed in its centre, every sample of it.
    const std::vector<float> whole = samples(*full->image);
    const std::vector<float> patch = samples(*binned->image);
    ASSERT_EQ(patch.size(), std::size_t(w * h));
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x)
            ASSERT_FLOAT_EQ(
                patch[std::size_t(y * w + x)],
                whole[std::size_t((y + (kFieldHeight - h) / 2) * kFieldWidth + x + (kFieldWidth - w) / 2)])
                << x << ", " << y;
}

} // namespace
} // namespace nl::test
