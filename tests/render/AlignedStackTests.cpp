// An aligned stack through the real chain and stacking: whatever geometry a member is given, the
// stack holds each star once, on the pick's frame; a member the alignment cannot take fails the
// stack with its name and the reason.

#include "RenderTestSupport.h"
#include "astrometry/SolutionFrame.h"
#include "image/SampleValues.h"
#include "support/ExpectedAssertions.h"
#include "support/sky/SkyFiles.h"
#include "support/sky/SkyGenerator.h"

#include <algorithm>
#include <cmath>

namespace nl::test {
namespace {

constexpr int kSkyWidth = 240;
constexpr int kSkyHeight = 180;

class AlignedStackTest : public RealChainFixture {
protected:
    void SetUp() override {
        RealChainFixture::SetUp();
        sky::Sensor sensor;
        sensor.width = kSkyWidth;
        sensor.height = kSkyHeight;
        sensor.readNoise = 3;
        sky::Scene scene;
        scene.skyLevel = 5;
        scene.stars = sky::Scene::randomStars(5, 45, kSkyWidth, kSkyHeight, 400, 3000, 3.0, 14, 12);
        generator.emplace(sensor, scene, 3);
        // The pick, a dithered light, the light the geometry is given to, and that light turned
        // by 180° in its data (a meridian flip); one of the last two weighs something at a time.
        sky::FrameTransform dithered, moved, turned;
        dithered.shiftX = 3.4;
        dithered.shiftY = -2.2;
        moved.shiftX = -4.3;
        moved.shiftY = 3.1;
        turned = moved;
        turned.rotation = 180;
        stack = explicitStack(4);
        const sky::FrameTransform transforms[] = {{}, dithered, moved, turned};
        for (std::size_t i = 0; i < stack.members.size(); ++i) {
            sky::FrameSpec light = sky::frameSpec(sky::FrameKind::Light, 60);
            light.transform = transforms[i];
            light.index = std::uint64_t(i);
            lights.push_back(light);
            ASSERT_OK(sky::writeFITS(generator->generate(light),
                                     masterPath(QStringLiteral("Frame %1").arg(i + 1))));
            const auto& member = stack.members[i];
            context->performAndWait([&] {
                member->setCanvasWidth(kSkyWidth);
                member->setCanvasHeight(kSkyHeight);
                member->setImageType(QStringLiteral("Light"));
                member->setWeight(i == 3 ? 0 : 1);
            });
        }
        context->performAndWait([&] {
            stack.stackVersion->setCanvasWidth(kSkyWidth);
            stack.stackVersion->setCanvasHeight(kSkyHeight);
        });
        options->stored[render::RenderEngine::uuid(stack.stackVersion)] = {
            {QStringLiteral("Stack.enable"), true},
            {QStringLiteral("Stack.type"), 2},
            {QStringLiteral("Stack.threshold"), 3.0},
        };
    }

    // As Stack sets up a light stack, with the fit type given and no geometry (new options
    // change only the settings they hold).
    static QVariantMap aligned(std::int64_t fitType) {
        return {{QStringLiteral("Align.enable"), true},
                {QStringLiteral("Align.interpolation"), 1},
                {QStringLiteral("Align.fitType"), qint64(fitType)},
                {QStringLiteral("Normalize.enable"), true},
                {QStringLiteral("Normalize.mode"), 1},
                {QStringLiteral("Crop.enable"), false},
                {QStringLiteral("Rotate.enable"), false},
                {QStringLiteral("Mirror.enable"), false},
                {QStringLiteral("Binning.enable"), false}};
    }

    void setWeight(std::size_t member, double weight) {
        context->performAndWait([&] { stack.members[member]->setWeight(weight); });
        engine->syncAttributes(stack.members[member]);
    }

    // The light of a picture at the given places over its background: 3 × 3 sums about each.
    static double lightAt(const MOImage& image, const std::vector<Point>& places) {
        const auto buffer = image.layers()[0]->channels()[0]->pixelBuffer();
        PixelBuffer::ReadLock lock(*buffer);
        // Canvas positions; no data outside the buffer.
        const auto at = [&](std::int64_t x, std::int64_t y) {
            const bool inside = x >= buffer->x0() && y >= buffer->y0() &&
                                x < buffer->x0() + std::int64_t(buffer->width()) &&
                                y < buffer->y0() + std::int64_t(buffer->height());
            return inside ? *buffer->data(x, y) : noDataSample();
        };
        std::vector<float> valid;
        for (std::int64_t y = 0; y < kSkyHeight; ++y)
            for (std::int64_t x = 0; x < kSkyWidth; ++x)
                if (const float v = at(x, y); isValidSample(v))
                    valid.push_back(v);
        if (valid.empty())
            return 0;
        std::nth_element(valid.begin(), valid.begin() + std::ptrdiff_t(valid.size() / 2), valid.end());
        const double background = valid[valid.size() / 2];
        double sum = 0;
        for (const Point& p : places)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const float v = at(std::lround(p.x) + dx, std::lround(p.y) + dy);
                    if (isValidSample(v))
                        sum += v - background;
                }
        return sum;
    }

    std::optional<sky::SkyGenerator> generator;
    Stack stack;
    std::vector<sky::FrameSpec> lights;
};

// Each geometry × fit type: the stack on the pick's frame holds the stars where the pick has them
// and no light where the member's own render puts them (its picture turned, mirrored, binned or
// cropped as it is shown alone), or fails naming the member where the fit type cannot take the
// geometry: a binning without scale in the fit, a turn of the data with translation alone.
TEST_F(AlignedStackTest, EveryGeometryOfAMemberStacksOnThePicksFrameOrFailsNamingIt) {
    struct Geometry {
        const char* name;
        QVariantMap options;
        bool afterAlign;                     // steps after Align: the member shown alone keeps them
        bool turnedInData;                   // the turned light instead of the moved one
        std::vector<std::int64_t> refusedBy; // fit types that cannot take it
    };
    const Geometry geometries[] = {
        {"none", {}, false, false, {}},
        {"crop", {{"Crop.enable", true}, {"Crop.size", "{200, 150}"}}, false, false, {}},
        {"rotate 90", {{"Rotate.enable", true}, {"Rotate.angle", 90.0}}, true, false, {}},
        {"mirror", {{"Mirror.enable", true}}, true, false, {}},
        {"binning 2 × 2",
         {{"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 2.0}},
         false,
         false,
         {0, 1}},
        {"turned by 180° in its data", {}, false, true, {0}},
    };
    // The stars on the pick's frame, which is the reference frame (the pick lies unmoved).
    std::vector<Point> stars;
    for (const auto& star : generator->stars(lights[0]))
        if (star.x > 6 && star.y > 6 && star.x < kSkyWidth - 7 && star.y < kSkyHeight - 7)
            stars.push_back({star.x, star.y});
    ASSERT_GE(stars.size(), 20u);

    for (const std::int64_t fitType : {0, 1, 2, 3}) {
        double plain = 0; // the stars' light in the stack without geometry
        for (const Geometry& geometry : geometries) {
            SCOPED_TRACE(QStringLiteral("%1, fit type %2")
                             .arg(QLatin1String(geometry.name))
                             .arg(fitType)
                             .toStdString());
            const std::size_t given = geometry.turnedInData ? 3 : 2;
            setWeight(2, geometry.turnedInData ? 0 : 1);
            setWeight(3, geometry.turnedInData ? 1 : 0);
            for (std::size_t i = 0; i < stack.members.size(); ++i) {
                QVariantMap memberOptions = aligned(fitType);
                if (i == given)
                    for (auto it = geometry.options.cbegin(); it != geometry.options.cend(); ++it)
                        memberOptions.insert(it.key(), it.value());
                engine->sync(stack.members[i], memberOptions);
            }
            const auto delivery = rendered(stack.stackVersion);
            const bool refused = std::ranges::find(geometry.refusedBy, fitType) != geometry.refusedBy.end();
            if (refused) {
                ASSERT_FALSE(delivery->image);
                ASSERT_TRUE(delivery->error);
                const std::string said = delivery->error->localizedDescription().toStdString();
                EXPECT_NE(said.find(QStringLiteral("“Frame %1”").arg(given + 1).toStdString()),
                          std::string::npos)
                    << said;
                EXPECT_NE(said.find("Align failed"), std::string::npos) << said;
                continue;
            }
            ASSERT_TRUE(delivery->image)
                << (delivery->error ? delivery->error->localizedDescription().toStdString() : std::string());
            const double light = lightAt(*delivery->image, stars);
            if (plain == 0)
                plain = light;
            EXPECT_GT(light, 0.9 * plain) << "the stars are where the pick has them";

            // Where the member's picture as it is shown alone has the stars: the pick's frame
            // through its own geometry (its alignment undoes its dither), or for a frame turned in
            // its data, its stars as they lie there.
            const auto shown = renderedPixelTransform(geometry.options, {kSkyWidth, kSkyHeight},
                                                      {kSkyWidth, kSkyHeight}, Alignment::Skipped);
            ASSERT_TRUE(shown);
            std::vector<Point> ghosts;
            const auto memberStars = generator->stars(lights[given]);
            for (std::size_t k = 0; k < memberStars.size(); ++k) {
                const Point star = geometry.turnedInData ? Point{memberStars[k].x, memberStars[k].y}
                                                         : Point{memberStars[k].refX, memberStars[k].refY};
                const Point ghost = shown->map(star);
                const bool inside =
                    ghost.x > 6 && ghost.y > 6 && ghost.x < kSkyWidth - 7 && ghost.y < kSkyHeight - 7;
                const bool apart = std::ranges::none_of(
                    stars, [&](const Point& s) { return std::hypot(s.x - ghost.x, s.y - ghost.y) < 8; });
                if (inside && apart)
                    ghosts.push_back(ghost);
            }
            if (ghosts.size() < 10)
                continue; // the geometry leaves the stars where they are (none, crop)
            EXPECT_LT(lightAt(*delivery->image, ghosts) / light * double(stars.size()) /
                          double(ghosts.size()),
                      0.05)
                << "a turned, mirrored or unaligned copy of the field";
            if (geometry.afterAlign && fitType == 3) {
                // Shown alone, the member keeps its own geometry after its alignment.
                const auto member = rendered(stack.members[given]);
                ASSERT_TRUE(member->image);
                EXPECT_GT(lightAt(*member->image, ghosts) / double(ghosts.size()),
                          0.5 * lightAt(*member->image, stars) / double(stars.size()));
            }
        }
    }
}

} // namespace
} // namespace nl::test
