// A light stack as Stack sets it up (Align on, bilinear, affine; Normalize on, Linear) through the
// real chain and stacking, on frames of one sky that differ only where a frame's levels must not
// follow: a sub-pixel shift or a small turn (which the resampling turns into smoother noise), a
// cosmic ray or a saturated star (which set a frame's range), and a frame that is another times
// 1.5, noise and all (another gain). Every member normalized to the pick holds the pick's star
// fluxes, and the stack those of a single frame.

#include "RenderTestSupport.h"
#include "analysis/PointFit.h"
#include "compute/NLCContext.h"
#include "compute/TextureTransfer.h"
#include "image/SampleValues.h"
#include "render/chain/StepStatistics.h"
#include "support/ExpectedAssertions.h"
#include "support/sky/SkyFiles.h"
#include "support/sky/SkyGenerator.h"
#include "support/sky/StackGhosts.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <optional>
#include <random>
#include <string>

namespace nl::test {
namespace {

constexpr int kWidth = 384;
constexpr int kHeight = 288;
// Aperture photometry: the light within kAperture of a star above the median of the ring
// between kRingInner and kRingOuter.
constexpr double kAperture = 6;
constexpr double kRingInner = 10;
constexpr double kRingOuter = 15;

double fluxAt(const sky::Plane& plane, double x, double y) {
    std::vector<float> ring;
    std::vector<float> inside;
    for (std::int64_t py = std::int64_t(y - kRingOuter) - 1; py <= std::int64_t(y + kRingOuter) + 1; ++py)
        for (std::int64_t px = std::int64_t(x - kRingOuter) - 1; px <= std::int64_t(x + kRingOuter) + 1;
             ++px) {
            const double r = std::hypot(double(px) - x, double(py) - y);
            const float v = plane.at(px, py);
            if (r <= kAperture)
                inside.push_back(v);
            else if (r >= kRingInner && r <= kRingOuter && isValidSample(v))
                ring.push_back(v);
        }
    if (ring.empty() || std::ranges::any_of(inside, [](float v) { return !isValidSample(v); }))
        return NAN;
    std::nth_element(ring.begin(), ring.begin() + std::ptrdiff_t(ring.size() / 2), ring.end());
    const double background = ring[ring.size() / 2];
    double sum = 0;
    for (float v : inside)
        sum += double(v) - background;
    return sum;
}

// The light-weighted centre of a star within kAperture of (x, y), above the median of its ring;
// none where the ring or the aperture lacks data.
std::optional<std::pair<double, double>> centreAt(const sky::Plane& plane, double x, double y) {
    std::vector<float> ring;
    for (std::int64_t py = std::int64_t(y - kRingOuter) - 1; py <= std::int64_t(y + kRingOuter) + 1; ++py)
        for (std::int64_t px = std::int64_t(x - kRingOuter) - 1; px <= std::int64_t(x + kRingOuter) + 1; ++px)
            if (const double r = std::hypot(double(px) - x, double(py) - y);
                r >= kRingInner && r <= kRingOuter && isValidSample(plane.at(px, py)))
                ring.push_back(plane.at(px, py));
    if (ring.empty())
        return std::nullopt;
    std::nth_element(ring.begin(), ring.begin() + std::ptrdiff_t(ring.size() / 2), ring.end());
    const double background = ring[ring.size() / 2];
    double sum = 0, sx = 0, sy = 0;
    for (std::int64_t py = std::int64_t(y - kAperture) - 1; py <= std::int64_t(y + kAperture) + 1; ++py)
        for (std::int64_t px = std::int64_t(x - kAperture) - 1; px <= std::int64_t(x + kAperture) + 1; ++px) {
            if (std::hypot(double(px) - x, double(py) - y) > kAperture)
                continue;
            const float v = plane.at(px, py);
            if (!isValidSample(v))
                return std::nullopt;
            const double w = std::max(0.0, double(v) - background);
            sum += w;
            sx += w * double(px);
            sy += w * double(py);
        }
    if (!(sum > 0))
        return std::nullopt;
    return std::pair{sx / sum, sy / sum};
}

// How far the stars at `places` lie from where the pick holds them, on average over those both
// planes centre (`centred` of them), in samples.
double meanOffset(const sky::Plane& member, const sky::Plane& pick,
                  const std::vector<std::pair<double, double>>& places, std::size_t* centred) {
    double dx = 0, dy = 0;
    *centred = 0;
    for (const auto& [x, y] : places) {
        const auto inMember = centreAt(member, x, y);
        const auto inPick = centreAt(pick, x, y);
        if (!inMember || !inPick)
            continue;
        dx += inMember->first - inPick->first;
        dy += inMember->second - inPick->second;
        ++*centred;
    }
    return *centred ? std::hypot(dx / double(*centred), dy / double(*centred)) : INFINITY;
}

class NormalizedStackTest : public RealChainFixture {
protected:
    void SetUp() override {
        RealChainFixture::SetUp();
        sky::Sensor sensor;
        sensor.width = kWidth;
        sensor.height = kHeight;
        sensor.readNoise = 5;
        sky::Scene scene;
        scene.skyLevel = 5;
        // Bright enough that a star's flux is known to a few tenths of a per cent, faint enough
        // that 1.5 × its peak stays below saturation.
        scene.stars = sky::Scene::randomStars(21, 60, kWidth, kHeight, 2000, 6000, 3.0, 18, 18);
        generator.emplace(sensor, scene, 5);
    }

    // Places far from every star of the field (and from each other), for what one frame adds.
    std::vector<std::pair<int, int>> emptyPlaces(std::size_t count) const {
        const auto stars = generator->stars(sky::frameSpec(sky::FrameKind::Light, 60));
        std::vector<std::pair<int, int>> places;
        for (int y = 30; y < kHeight - 30 && places.size() < count; y += 7)
            for (int x = 30; x < kWidth - 30 && places.size() < count; x += 7) {
                const auto near = [&](double px, double py) { return std::hypot(px - x, py - y) < 30; };
                if (std::ranges::none_of(stars, [&](const auto& s) { return near(s.x, s.y); }) &&
                    std::ranges::none_of(places, [&](const auto& p) { return near(p.first, p.second); }))
                    places.emplace_back(x, y);
            }
        return places;
    }

    std::optional<sky::SkyGenerator> generator;
};

// Each kind of frame beside the pick: its normalized render holds the pick's star fluxes, and the
// Mean and Median stacks of all of them those of the pick alone, within 2 %.
TEST_F(NormalizedStackTest, EveryMemberAndTheStackKeepThePicksStarFluxes) {
    const auto places = emptyPlaces(2);
    ASSERT_EQ(places.size(), 2u);
    const auto [rayX, rayY] = places[0];
    const auto [saturatedX, saturatedY] = places[1];

    struct Kind {
        const char* name;
        double shiftX, shiftY, rotation;
        enum { Plain, CosmicRay, SaturatedStar, TimesOneAndAHalf } addition;
    };
    const Kind kinds[] = {
        {"the pick", 0, 0, 0, Kind::Plain},
        {"shifted by ½ px", 0.5, 0.5, 0, Kind::Plain},
        {"shifted by ⅓ px", 1.0 / 3, 1.0 / 3, 0, Kind::Plain},
        {"turned by 0.3°", 0.25, -0.4, 0.3, Kind::Plain},
        {"with a cosmic ray of 60,000", 1.5, -2.5, 0, Kind::CosmicRay},
        {"with a star at saturation", -2.5, 1.5, 0, Kind::SaturatedStar},
        {"the ⅓ px frame × 1.5", 1.0 / 3, 1.0 / 3, 0, Kind::TimesOneAndAHalf},
    };
    Stack stack = explicitStack(int(std::size(kinds)));
    std::vector<sky::Frame> frames;
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        const Kind& kind = kinds[i];
        sky::FrameSpec light = sky::frameSpec(sky::FrameKind::Light, 60, std::uint64_t(i));
        light.transform.shiftX = kind.shiftX;
        light.transform.shiftY = kind.shiftY;
        light.transform.rotation = kind.rotation;
        sky::Frame frame = generator->generate(light);
        switch (kind.addition) {
        case Kind::Plain:
            break;
        case Kind::CosmicRay:
            frame.counts[std::size_t(rayY * kWidth + rayX)] = 60000;
            break;
        case Kind::SaturatedStar:
            for (int dy = -4; dy <= 4; ++dy)
                for (int dx = -4; dx <= 4; ++dx) {
                    std::uint16_t& count =
                        frame.counts[std::size_t((saturatedY + dy) * kWidth + saturatedX + dx)];
                    const double light = 400000.0 * std::exp(-(dx * dx + dy * dy) / (2 * 1.3 * 1.3));
                    count = std::uint16_t(std::min(65535.0, count + light));
                }
            break;
        case Kind::TimesOneAndAHalf:
            frame = frames[2];
            for (std::uint16_t& count : frame.counts)
                count = std::uint16_t(std::lround(std::min(65535.0, 1.5 * count)));
            break;
        }
        if (kind.addition == Kind::SaturatedStar) {
            ASSERT_EQ(*std::ranges::max_element(frame.counts), 65535);
        }
        if (kind.addition == Kind::TimesOneAndAHalf) {
            ASSERT_LT(*std::ranges::max_element(frame.counts), 65535) << "nothing clipped: × 1.5 throughout";
        }
        ASSERT_OK(sky::writeFITS(frame, masterPath(QStringLiteral("Frame %1").arg(i + 1))));
        frames.push_back(std::move(frame));
        const auto& member = stack.members[i];
        context->performAndWait([&] {
            member->setCanvasWidth(kWidth);
            member->setCanvasHeight(kHeight);
            member->setImageType(QStringLiteral("Light"));
        });
        // As Stack sets up a light stack.
        options->stored[render::RenderEngine::uuid(member)] = {
            {QStringLiteral("Align.enable"), true},
            {QStringLiteral("Align.interpolation"), 1},
            {QStringLiteral("Align.fitType"), qint64(PointFit::affine)},
            {QStringLiteral("Normalize.enable"), true},
            {QStringLiteral("Normalize.mode"), 1},
        };
    }
    context->performAndWait([&] {
        stack.stackVersion->setCanvasWidth(kWidth);
        stack.stackVersion->setCanvasHeight(kHeight);
    });
    options->stored[render::RenderEngine::uuid(stack.stackVersion)] = {{QStringLiteral("Stack.enable"), true},
                                                                       {QStringLiteral("Stack.type"), 2}};

    // The stars on the pick's frame, each alone within its ring and clear of what a frame adds.
    std::vector<sky::StarTruth> stars;
    for (const auto& star : generator->stars(sky::frameSpec(sky::FrameKind::Light, 60))) {
        const auto near = [&](double x, double y, double r) {
            return std::hypot(star.x - x, star.y - y) < r;
        };
        if (star.x < 20 || star.y < 20 || star.x > kWidth - 21 || star.y > kHeight - 21 ||
            near(rayX, rayY, 20) || near(saturatedX, saturatedY, 25))
            continue;
        if (std::ranges::any_of(
                generator->stars(sky::frameSpec(sky::FrameKind::Light, 60)),
                [&](const auto& o) { return o.id != star.id && near(o.x, o.y, kRingOuter + 3); }))
            continue;
        stars.push_back(star);
    }
    ASSERT_GE(stars.size(), 8u);
    const auto fluxes = [&](const std::shared_ptr<MOVersion>& version) {
        std::vector<double> result;
        auto delivery = rendered(version);
        EXPECT_TRUE(delivery->image) << (delivery->error
                                             ? delivery->error->localizedDescription().toStdString()
                                             : std::string());
        if (!delivery->image)
            return result;
        const sky::Plane plane = sky::planeOf(*delivery->image);
        for (const auto& star : stars)
            result.push_back(fluxAt(plane, star.x, star.y));
        return result;
    };
    const auto expectSame = [&](const std::vector<double>& measured, const std::vector<double>& reference) {
        ASSERT_EQ(measured.size(), reference.size());
        double measuredSum = 0, referenceSum = 0;
        for (std::size_t s = 0; s < measured.size(); ++s) {
            EXPECT_NEAR(measured[s] / reference[s], 1.0, 0.02)
                << "star " << stars[s].id << " at " << stars[s].x << ", " << stars[s].y;
            measuredSum += measured[s];
            referenceSum += reference[s];
        }
        EXPECT_NEAR(measuredSum / referenceSum, 1.0, 0.02) << "all stars";
    };

    const std::vector<double> pick = fluxes(stack.members[0]);
    ASSERT_EQ(pick.size(), stars.size());
    for (std::size_t i = 1; i < std::size(kinds); ++i) {
        SCOPED_TRACE(kinds[i].name);
        expectSame(fluxes(stack.members[i]), pick);
    }
    for (const auto& [type, name] : {std::pair{2, "Mean"}, std::pair{3, "Median"}}) {
        SCOPED_TRACE(name);
        engine->sync(stack.stackVersion, {{QStringLiteral("Stack.type"), qint64(type)}});
        expectSame(fluxes(stack.stackVersion), pick);
    }
}

// A night dithered by up to 30 px whose sky is a smooth nebula and a gradient several times its
// noise, or noise alone, stacked with Linear normalization onto a pick with a geometry of its own
// (binned, cropped over the nebula, turned, binned and turned) or with a member cropped or binned
// on its own: each member's stars keep the pick's light, and the stack the pick's sky level over
// the same pixels. The levels of a sky whose spread is mostly structure change with the part of
// the sky and the sampling that are measured, so only levels of the same sky at the same sampling
// compare.
class NormalizedSkyTest : public RealChainFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(NormalizedSkyTest, MembersAndStackKeepThePicksLightWhateverItsGeometry) {
    const bool structured = GetParam();
    // Frames large enough that the levels of a binned pick's picture (a quarter of its samples) and
    // a member's over the same sky agree to well within the 1 % on noise alone.
    constexpr int kW = 960, kH = 720;
    constexpr double kScale = kW / 480.0;
    sky::Sensor sensor;
    sensor.width = kW;
    sensor.height = kH;
    sensor.readNoise = 5;
    sky::Scene scene;
    scene.skyLevel = 5;
    scene.stars = sky::Scene::randomStars(33, 120, kW, kH, 1500, 6000, 3.0, 20, 20);
    const sky::SkyGenerator generator(sensor, scene, 9);
    // The nebula and the gradient lie on the sky: each frame holds them where its dither puts them.
    const auto structure = [&](double x, double y) {
        if (!structured)
            return 0.0;
        // As wide as the frame is, over the same range whatever its size.
        const double dx = (x - kW / 2.0) / kScale, dy = (y - kH / 2.0) / kScale;
        return 900.0 * std::exp(-(dx * dx + dy * dy) / (2 * 70.0 * 70.0)) + 2.0 * dx + 1.0 * y / kScale;
    };
    // The pick unmoved; dithers of up to 30 px; the last frame another gain (× 1.25 and an offset,
    // noise and all).
    const std::pair<double, double> shifts[] = {
        {0, 0}, {23.4, -17.7}, {-29.2, 11.3}, {14.6, 28.5}, {-18.3, -26.1}};
    constexpr std::size_t kFrames = std::size(shifts);
    Stack stack = explicitStack(int(kFrames));
    for (std::size_t i = 0; i < kFrames; ++i) {
        sky::FrameSpec light = sky::frameSpec(sky::FrameKind::Light, 60, std::uint64_t(i));
        light.transform.shiftX = shifts[i].first;
        light.transform.shiftY = shifts[i].second;
        sky::Frame frame = generator.generate(light);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                double v = frame.counts[std::size_t(y * kW + x)] +
                           structure(x - shifts[i].first, y - shifts[i].second);
                if (i + 1 == kFrames)
                    v = 1.25 * v - 150;
                frame.counts[std::size_t(y * kW + x)] =
                    std::uint16_t(std::lround(std::clamp(v, 0.0, 65535.0)));
            }
        ASSERT_LT(*std::ranges::max_element(frame.counts), 65535) << "nothing saturated";
        ASSERT_OK(sky::writeFITS(frame, masterPath(QStringLiteral("Frame %1").arg(i + 1))));
        context->performAndWait([&] {
            stack.members[i]->setCanvasWidth(kW);
            stack.members[i]->setCanvasHeight(kH);
            stack.members[i]->setImageType(QStringLiteral("Light"));
        });
    }
    context->performAndWait([&] {
        stack.stackVersion->setCanvasWidth(kW);
        stack.stackVersion->setCanvasHeight(kH);
    });
    options->stored[render::RenderEngine::uuid(stack.stackVersion)] = {{QStringLiteral("Stack.enable"), true},
                                                                       {QStringLiteral("Stack.type"), 2}};
    // As Stack sets up a light stack, without geometry unless a case gives one.
    const QVariantMap plain{
        {"Align.enable", true},     {"Align.interpolation", 1}, {"Align.fitType", qint64(PointFit::affine)},
        {"Normalize.enable", true}, {"Normalize.mode", 1},      {"Binning.enable", false},
        {"Crop.enable", false},     {"Rotate.enable", false}};
    const auto with = [&](const QVariantMap& more) {
        QVariantMap options = plain;
        options.insert(more);
        return options;
    };
    const QVariantMap binned{{"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 2.0}};
    const QVariantMap turnedBy30{
        {"Rotate.enable", true}, {"Rotate.angle", 30.0}, {"Rotate.interpolation", 1}};
    QVariantMap binnedAndTurned = binned;
    binnedAndTurned.insert(turnedBy30);
    const QVariantMap quarterTurn{{"Rotate.enable", true}, {"Rotate.angle", 90.0}};
    const struct {
        const char* name;
        QVariantMap pick;
        QVariantMap member; // the third frame's own geometry
        // The pick's canvas turned with its picture (kH × kW), so that it holds the whole of it;
        // the stack's own canvas stays kW × kH.
        bool pickCanvasTurned = false;
    } cases[] = {
        {"no geometry", {}, {}},
        {"the pick binned 2 × 2", binned, {}},
        {"the pick cropped over the nebula", {{"Crop.enable", true}, {"Crop.size", "{480, 360}"}}, {}},
        {"the pick turned by 90°", quarterTurn, {}},
        {"the pick turned by 90° on a canvas that holds its turned picture", quarterTurn, {}, true},
        {"the pick turned by 30°, nearest neighbour",
         {{"Rotate.enable", true}, {"Rotate.angle", 30.0}, {"Rotate.interpolation", 0}},
         {}},
        {"the pick turned by 30°, bilinear", turnedBy30, {}},
        {"the pick binned 2 × 2 and turned by 30°", binnedAndTurned, {}},
        {"a member cropped on its own", {}, {{"Crop.enable", true}, {"Crop.size", "{600, 440}"}}},
        {"a member binned 2 × 2 on its own", {}, binned},
    };

    const auto truths = generator.stars(sky::frameSpec(sky::FrameKind::Light, 60));
    const auto error = [](const auto& delivery) {
        return delivery->error ? delivery->error->localizedDescription().toStdString() : std::string();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QSize pickCanvas = c.pickCanvasTurned ? QSize(kH, kW) : QSize(kW, kH);
        context->performAndWait([&] {
            stack.members[0]->setCanvasWidth(pickCanvas.width());
            stack.members[0]->setCanvasHeight(pickCanvas.height());
        });
        engine->sync(stack.members[0]);
        engine->sync(stack.members[0], with(c.pick));
        for (std::size_t i = 1; i < kFrames; ++i)
            engine->sync(stack.members[i], i == 2 ? with(c.member) : plain);
        const auto pick = rendered(stack.members[0]);
        ASSERT_TRUE(pick->image) << error(pick);
        const sky::Plane pickPlane = sky::planeOf(*pick->image);
        ASSERT_EQ(QSize(int(pick->image->canvasWidth()), int(pick->image->canvasHeight())), pickCanvas);
        // Members and the stack lie on the pick's canvas and hold its whole picture where it does.
        const auto expectOnPicksPicture = [&](const MOImage& image) {
            EXPECT_EQ(QSize(int(image.canvasWidth()), int(image.canvasHeight())), pickCanvas);
            const sky::Plane plane = sky::planeOf(image);
            EXPECT_EQ(
                QRect(int(plane.x0), int(plane.y0), int(plane.width), int(plane.height)),
                QRect(int(pickPlane.x0), int(pickPlane.y0), int(pickPlane.width), int(pickPlane.height)));
        };

        // The stars as the pick's picture shows them, clear of its edges, of every member's dither
        // and of each other.
        const std::vector<sky::StarTruth> stars =
            sky::shownStars(c.pick, truths, QSize(kW, kH), false, pickCanvas);
        ASSERT_EQ(stars.size(), truths.size());
        std::vector<std::size_t> chosen;
        for (std::size_t s = 0; s < truths.size(); ++s) {
            const auto& truth = truths[s];
            const bool clear =
                truth.refX > 50 && truth.refY > 50 && truth.refX < kW - 51 && truth.refY < kH - 51 &&
                std::ranges::none_of(truths, [&](const auto& o) {
                    return o.id != truth.id &&
                           std::hypot(o.refX - truth.refX, o.refY - truth.refY) < kRingOuter + 3;
                });
            if (clear && std::isfinite(fluxAt(pickPlane, stars[s].x, stars[s].y)))
                chosen.push_back(s);
        }
        ASSERT_GE(chosen.size(), 20u);
        const auto totalFlux = [&](const sky::Plane& plane, std::size_t* counted) {
            double measured = 0, reference = 0;
            *counted = 0;
            for (const std::size_t s : chosen) {
                const double f = fluxAt(plane, stars[s].x, stars[s].y);
                if (!std::isfinite(f))
                    continue; // outside a cropped member's data
                measured += f;
                reference += fluxAt(pickPlane, stars[s].x, stars[s].y);
                ++*counted;
            }
            return measured / reference;
        };
        for (std::size_t i = 1; i < kFrames; ++i) {
            SCOPED_TRACE("frame " + std::to_string(i + 1));
            const auto member = rendered(stack.members[i]);
            ASSERT_TRUE(member->image) << error(member);
            expectOnPicksPicture(*member->image);
            std::size_t counted = 0;
            const sky::Plane memberPlane = sky::planeOf(*member->image);
            const double ratio = totalFlux(memberPlane, &counted);
            EXPECT_NEAR(ratio, 1.0, 0.01);
            EXPECT_GE(counted, 4u);
            // Its stars where the pick has them: on average to a tenth of a sample.
            std::vector<std::pair<double, double>> places;
            for (const std::size_t s : chosen)
                places.emplace_back(stars[s].x, stars[s].y);
            std::size_t centred = 0;
            const double offset = meanOffset(memberPlane, pickPlane, places, &centred);
            ASSERT_GE(centred, 4u);
            EXPECT_LT(offset, 0.1);
        }
        const auto stacked = rendered(stack.stackVersion);
        ASSERT_TRUE(stacked->image) << error(stacked);
        {
            SCOPED_TRACE("the stack");
            expectOnPicksPicture(*stacked->image);
        }
        const sky::Plane stackPlane = sky::planeOf(*stacked->image);
        std::size_t counted = 0;
        EXPECT_NEAR(totalFlux(stackPlane, &counted), 1.0, 0.01) << "the stack's stars";
        std::vector<float> pickSky, stackSky;
        for (std::int64_t y = pickPlane.y0; y < pickPlane.y0 + pickPlane.height; ++y)
            for (std::int64_t x = pickPlane.x0; x < pickPlane.x0 + pickPlane.width; ++x)
                if (isValidSample(pickPlane.at(x, y)) && isValidSample(stackPlane.at(x, y))) {
                    pickSky.push_back(pickPlane.at(x, y));
                    stackSky.push_back(stackPlane.at(x, y));
                }
        ASSERT_GT(pickSky.size(),
                  std::size_t(std::ranges::count_if(pickPlane.samples, isValidSample)) * 9 / 10);
        const auto median = [](std::vector<float>& v) {
            std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
            return double(v[v.size() / 2]);
        };
        EXPECT_NEAR(median(stackSky) / median(pickSky), 1.0, 0.01) << "the stack's sky";
    }
}

// A night like a user's under a bright nebula: eight lights dithered by up to 20 px whose sky is
// mostly a nebula of about 8 times its level with structure on a scale of 150 px, far brighter
// than the noise, and stars from a few times the noise up. Stacked as Stack sets it up (aligned, Linear
// normalization), the stack is made, and every member holds its stars where the pick does, on average to five
// hundredths of a sample.
class NebulaNightTest : public RealChainFixture {};

TEST_F(NebulaNightTest, ANightUnderABrightNebulaAlignsAndStacks) {
    constexpr int kW = 800, kH = 600;
    sky::Sensor sensor;
    sensor.width = kW;
    sensor.height = kH;
    sensor.readNoise = 5;
    sky::Scene scene;
    scene.skyLevel = 25; // 1500 ADU in 60 s
    // Peaks from about 5 to 150 times the noise over the nebula (about 115 ADU).
    scene.stars = sky::Scene::randomStars(167, 300, kW, kH, 100, 3000, 3.0, 20, 20);
    scene.nebula = [](double x, double y) {
        const double dx = x - kW / 2.0, dy = y - kH / 2.0;
        const double glow = std::exp(-(dx * dx + dy * dy) / (2 * 380.0 * 380.0));
        const double pattern =
            0.6 + 0.4 * std::sin(2 * std::numbers::pi * x / 300) * std::cos(2 * std::numbers::pi * y / 260);
        return 200.0 * glow * pattern; // up to 12,000 ADU in 60 s
    };
    const sky::SkyGenerator generator(sensor, scene, 13);
    const std::pair<double, double> shifts[] = {{0, 0},        {12.4, -17.7}, {-19.2, 11.3}, {14.6, 18.5},
                                                {-8.3, -16.1}, {19.5, 4.2},   {-3.7, 19.1},  {-15.9, -9.4}};
    constexpr std::size_t kFrames = std::size(shifts);
    Stack stack = explicitStack(int(kFrames));
    const QVariantMap asStackSetsIt{{"Align.enable", true},
                                    {"Align.interpolation", 1},
                                    {"Align.fitType", qint64(PointFit::affine)},
                                    {"Normalize.enable", true},
                                    {"Normalize.mode", 1}};
    for (std::size_t i = 0; i < kFrames; ++i) {
        sky::FrameSpec light = sky::frameSpec(sky::FrameKind::Light, 60, std::uint64_t(i));
        light.transform.shiftX = shifts[i].first;
        light.transform.shiftY = shifts[i].second;
        ASSERT_OK(
            sky::writeFITS(generator.generate(light), masterPath(QStringLiteral("Frame %1").arg(i + 1))));
        context->performAndWait([&] {
            stack.members[i]->setCanvasWidth(kW);
            stack.members[i]->setCanvasHeight(kH);
            stack.members[i]->setImageType(QStringLiteral("Light"));
        });
        options->stored[render::RenderEngine::uuid(stack.members[i])] = asStackSetsIt;
    }
    context->performAndWait([&] {
        stack.stackVersion->setCanvasWidth(kW);
        stack.stackVersion->setCanvasHeight(kH);
    });
    options->stored[render::RenderEngine::uuid(stack.stackVersion)] = {{QStringLiteral("Stack.enable"), true},
                                                                       {QStringLiteral("Stack.type"), 2}};
    const auto error = [](const auto& delivery) {
        return delivery->error ? delivery->error->localizedDescription().toStdString() : std::string();
    };

    const auto stacked = rendered(stack.stackVersion);
    ASSERT_TRUE(stacked->image) << error(stacked);
    const auto pick = rendered(stack.members[0]);
    ASSERT_TRUE(pick->image) << error(pick);
    const sky::Plane pickPlane = sky::planeOf(*pick->image);
    // The pick's stars clear of the edges and of each other, bright enough to centre well.
    const auto truths = generator.stars(sky::frameSpec(sky::FrameKind::Light, 60));
    std::vector<std::pair<double, double>> places;
    for (const auto& truth : truths)
        if (truth.x > 50 && truth.y > 50 && truth.x < kW - 51 && truth.y < kH - 51 && truth.flux > 60 * 500 &&
            std::ranges::none_of(truths, [&](const auto& o) {
                return o.id != truth.id && std::hypot(o.x - truth.x, o.y - truth.y) < kRingOuter + 3;
            }))
            places.emplace_back(truth.x, truth.y);
    ASSERT_GE(places.size(), 20u);
    for (std::size_t i = 1; i < kFrames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        const auto member = rendered(stack.members[i]);
        ASSERT_TRUE(member->image) << error(member);
        const sky::Plane memberPlane = sky::planeOf(*member->image);
        std::size_t centred = 0;
        const double offset = meanOffset(memberPlane, pickPlane, places, &centred);
        ASSERT_GE(centred, 10u);
        EXPECT_LT(offset, 0.05);
    }
}

INSTANTIATE_TEST_SUITE_P(Skies, NormalizedSkyTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "NebulaAndGradient" : "NoiseOnly"; });

// The levels in the data's units: whole-number data are spread over their units, so that the MAD
// of two textures compares to a fraction of a unit, and a texture × 1.5 has 1.5 × the MAD.
TEST(DataLevelsTest, MedianAndMadInTheDatasUnits) {
    std::mt19937 random(7);
    std::normal_distribution<double> noise(800, 12.3);
    std::vector<float> counts, scaled, floats;
    for (int i = 0; i < 200000; ++i) {
        const double v = noise(random);
        counts.push_back(float(std::lround(v)));
        scaled.push_back(float(std::lround(1.5 * std::lround(v))));
        floats.push_back(float(v));
    }
    counts.push_back(60000); // a cosmic ray
    counts.push_back(noDataSample());
    auto copy = counts;
    const auto whole = render::stepstatistics::levelsOf(copy);
    EXPECT_NEAR(whole.median, 800, 0.1);
    EXPECT_NEAR(whole.mad, 12.3, 0.1);
    copy = scaled;
    EXPECT_NEAR(render::stepstatistics::levelsOf(copy).mad / whole.mad, 1.5, 0.005);
    copy = floats;
    const auto real = render::stepstatistics::levelsOf(copy);
    EXPECT_NEAR(real.median, 800, 0.1);
    EXPECT_NEAR(real.mad / whole.mad, 1.0, 0.005);

    std::vector<float> none{noDataSample(), NAN};
    EXPECT_TRUE(std::isnan(render::stepstatistics::levelsOf(none).median));
}

// The levels measured in place in linear time against the sorted definition, on frames a night
// gives: whole numbers (within and beyond one histogram cell per value), calibrated real values,
// real values of 0 to 1, a frame whose range a cosmic ray and a saturated star set, and one
// clipped at 0 for half of its samples; one-plane textures, whole or a span of each row, and the
// lanes of a colour texture with padded rows and invalid samples.
TEST(DataLevelsTest, InPlaceLevelsAreTheSortedOnes) {
    constexpr std::uint64_t kW = 1024, kH = 768;
    std::mt19937 random(11);
    std::normal_distribution<double> unit(0, 1);
    const auto flat = [](std::uint64_t x, std::uint64_t y) {
        return 0.8 + 0.4 * double(x) / double(kW) - 0.1 * double(y) / double(kH);
    };
    const auto calibrated = [&](std::uint64_t x, std::uint64_t y) {
        return float((std::round(1200 + 15 * unit(random)) - 400.37) / flat(x, y));
    };
    struct Frame {
        const char* name;
        double unit; // the data's unit
        std::function<float(std::uint64_t, std::uint64_t)> sample;
    };
    const std::vector<Frame> frames = {
        {"whole numbers", 1, [&](auto, auto) { return float(std::round(800 + 12.3 * unit(random))); }},
        {"whole numbers over a wide range", 1,
         [&](std::uint64_t x, auto) {
             return x == 3 ? 0.0f : float(std::round(200000 + 40 * unit(random)));
         }},
        {"calibrated", 1, calibrated},
        {"cosmic ray and saturated star", 1,
         [&](std::uint64_t x, std::uint64_t y) {
             if (x == 700 && y == 100)
                 return 60000.0f;
             const double r2 = std::pow(double(x) - 300, 2) + std::pow(double(y) - 400, 2);
             return r2 < 400 ? 65535.0f
                             : std::min(65535.0f, calibrated(x, y) + float(9e5 * std::exp(-r2 / 800)));
         }},
        {"zero to one", 1.0 / 65535, [&](auto, auto) { return float(0.012 + 0.0004 * unit(random)); }},
        {"clipped at zero", 1, [&](auto, auto) { return float(std::max(0.0, 10 * unit(random))); }},
    };
    auto context = NLCContext::sharedContext();
    ASSERT_TRUE(context);
    const auto expectSame = [](const texturetransfer::LaneRows& lane, std::vector<float> samples,
                               double unit) {
        const auto sorted = render::stepstatistics::sortedLevelsOf(samples);
        const auto fast = render::stepstatistics::levelsOf(lane);
        const double tolerance = std::max(0.01 * unit, 1e-4 * sorted.mad);
        EXPECT_NEAR(fast.median, sorted.median, tolerance);
        EXPECT_NEAR(fast.mad, sorted.mad, tolerance);
        EXPECT_GT(sorted.mad, 0);
    };
    for (const Frame& frame : frames) {
        SCOPED_TRACE(frame.name);
        std::vector<float> plane(kW * kH);
        for (std::uint64_t y = 0; y < kH; ++y)
            for (std::uint64_t x = 0; x < kW; ++x)
                plane[y * kW + x] = frame.sample(x, y);
        auto texture = texturetransfer::newTexture(*context->device(), device::PixelFormat::R32Float,
                                                   plane.data(), kW, kH, kW * 4, {});
        ASSERT_TRUE(texture);
        const auto lane = texturetransfer::laneRows(**texture, 0);
        ASSERT_TRUE(lane);
        expectSame(*lane, plane, frame.unit);
        // Over a part of the plane: rows of their own spans, some empty, one past the row's end.
        std::vector<render::stepstatistics::RowSpan> spans(kH);
        std::vector<float> inside;
        for (std::uint64_t y = 0; y < kH; ++y) {
            spans[y] = {y % 7 == 0 ? kW : (y * 5) % 300, y == 1 ? kW + 40 : kW - (y * 3) % 250};
            for (std::uint64_t x = spans[y].begin; x < std::min(spans[y].end, kW); ++x)
                inside.push_back(plane[y * kW + x]);
        }
        const auto sorted = render::stepstatistics::sortedLevelsOf(inside);
        const auto part = render::stepstatistics::levelsOf(*lane, spans);
        EXPECT_NEAR(part.median, sorted.median, std::max(0.01 * frame.unit, 1e-4 * sorted.mad));
        EXPECT_NEAR(part.mad, sorted.mad, std::max(0.01 * frame.unit, 1e-4 * sorted.mad));
    }
    // A colour texture: lane k holds frame k, rows padded, a few samples invalid.
    constexpr std::uint64_t kStride = kW * 4 + 8;
    std::vector<float> rgba(kStride * kH, 0.0f);
    std::vector<std::vector<float>> lanes(4);
    for (std::uint64_t y = 0; y < kH; ++y)
        for (std::uint64_t x = 0; x < kW; ++x)
            for (std::size_t k = 0; k < 4; ++k) {
                float v = frames[k + 1].sample(x, y);
                if ((x + 7 * y + k) % 997 == 0)
                    v = (x % 2 == 0) ? noDataSample() : NAN;
                rgba[y * kStride + 4 * x + k] = v;
                lanes[k].push_back(v);
            }
    auto texture = texturetransfer::newTexture(*context->device(), device::PixelFormat::RGBA32Float,
                                               rgba.data(), kW, kH, kStride * 4, {});
    ASSERT_TRUE(texture);
    for (std::size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(std::string("lane ") + std::to_string(k) + " of " + frames[k + 1].name);
        const auto lane = texturetransfer::laneRows(**texture, k);
        ASSERT_TRUE(lane);
        expectSame(*lane, lanes[k], frames[k + 1].unit);
    }
}

} // namespace
} // namespace nl::test
