// The Calibrate section on a stack, with the library's own render engine over a calibrated night
// of the synthetic camera: dithered lights with hot pixels and vignetting, and master bias, dark
// and flat. Calibration works on each frame's raw samples: set on the stack, it calibrates every
// member, so the stack is the mean of the individually calibrated, aligned frames. Calibrating the
// combined picture instead takes each dark's hot pixel off at the pick's pixel only: a hole there
// and a bump where every other frame had it.

#include "InspectorsTestSupport.h"
#include "attributes/adjustments/CalibrateAdjustmentAttributesDataSource.h"
#include "image/MOImage.h"
#include "image/SampleValues.h"
#include "inspectors/AdjustmentsInspectorViewController.h"
#include "model/MOAlbum.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "model/StackJoin.h"
#include "renderoptions/OptionKeys.h"
#include "support/ExpectedAssertions.h"
#include "support/sky/SkyFiles.h"
#include "support/sky/StackGhosts.h"

#include <algorithm>
#include <cmath>

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl::inspectors::test {
namespace {

using namespace std::chrono_literals;
using document::test::runUntil;
namespace sky = nl::test::sky;
namespace key = renderoptions::key;

constexpr double Exposure = 60;
constexpr int Lights = 4;
// Whole pixels, so that a frame's hot pixel lands on one pixel of the pick's frame.
constexpr int Dither[Lights][2] = {{0, 0}, {7, 3}, {-5, 6}, {4, -6}};

// The field the alignment tests use, seen by a camera with hot pixels, a response pattern and
// vignetting.
const sky::SkyGenerator& night() {
    static const sky::SkyGenerator generator = [] {
        sky::Sensor sensor;
        sensor.width = 240;
        sensor.height = 180;
        sensor.readNoise = 3;
        sensor.darkCurrent = 0.05;
        sensor.hotPixels = 24;
        sensor.hotRateMin = 20;
        sensor.hotRateMax = 60;
        sensor.defectMargin = 16;
        sensor.prnu = 0.01;
        sensor.vignetting = 0.25;
        sky::Scene scene;
        scene.skyLevel = 5;
        scene.stars = sky::Scene::randomStars(7, 40, 240, 180, 300, 3000, 3.0, 14, 12);
        return sky::SkyGenerator(sensor, scene, 11);
    }();
    return generator;
}

class CalibratedStackTest : public InspectorsFixture {
public:
    void adjustOptions(document::LibraryDocument::Options& o) override { o.renderEngineFactory = {}; }

    // A master of the kind: the mean of eight frames, as integer counts.
    sky::Frame master(sky::FrameKind kind, double exposure) {
        sky::Frame made = night().generate(sky::frameSpec(kind, exposure, 100));
        std::vector<double> sum(made.counts.size(), 0.0);
        constexpr int Frames = 8;
        for (int i = 0; i < Frames; ++i) {
            const auto frame = night().generate(sky::frameSpec(kind, exposure, std::uint64_t(100 + i)));
            for (std::size_t p = 0; p < sum.size(); ++p)
                sum[p] += frame.counts[p];
        }
        for (std::size_t p = 0; p < sum.size(); ++p)
            made.counts[p] = std::uint16_t(std::lround(sum[p] / Frames));
        return made;
    }

    std::shared_ptr<MOVersion> add(const sky::Frame& frame, const QString& name, const QString& type,
                                   const std::shared_ptr<MOAlbum>& album, int minute) {
        const QString path = files.filePath(name + ".fits");
        EXPECT_OK(sky::writeFITS(frame, path));
        auto made = MOVersion::masterFromURL(QUrl::fromLocalFile(path), context);
        EXPECT_TRUE(made) << made.error().debugDescription().toStdString();
        if (!made)
            return nullptr;
        const auto version = made->firstObject();
        version->setName(name);
        version->setImageType(type);
        version->setExposureDate(QDateTime::fromSecsSinceEpoch(1'700'000'000 + 120 * minute, Qt::UTC));
        version->setStack(album->implicitStack());
        return version;
    }

    std::shared_ptr<MOImage> rendered(const std::shared_ptr<MOVersion>& version) {
        const auto engine = document->renderEngine();
        std::shared_ptr<MOImage> image;
        std::optional<Error> failed;
        bool done = false;
        engine->image(version, [&](Expected<std::shared_ptr<MOImage>> answer) {
            if (answer)
                image = *answer;
            else
                failed = answer.error();
            done = true;
        });
        EXPECT_TRUE(runUntil(
            [&] {
                (void)engine->imageIfDone(version);
                return done;
            },
            120s));
        EXPECT_FALSE(failed.has_value()) << failed->localizedDescription().toStdString();
        return image;
    }

    QTemporaryDir files;
};

TEST_F(CalibratedStackTest, CalibrateOnAStackCalibratesItsMembers) {
    ASSERT_TRUE(files.isValid());
    const auto engine = document->renderEngine();
    ASSERT_TRUE(engine);
    const auto album = nl::test::LibraryBuilder(context).album("Night");
    ASSERT_TRUE(album);
    const auto bias = add(master(sky::FrameKind::Bias, 0), "Bias", "MasterBias", album, 0);
    const auto dark = add(master(sky::FrameKind::Dark, Exposure), "Dark", "MasterDark", album, 0);
    const auto flat = add(master(sky::FrameKind::Flat, 2), "Flat", "MasterFlat", album, 0);
    VersionSet lights;
    for (int i = 0; i < Lights; ++i) {
        auto frame = sky::shiftedLight(std::uint64_t(40 + i), Dither[i][0], Dither[i][1]);
        frame.exposure = Exposure;
        lights.insert(
            add(night().generate(frame), QStringLiteral("light %1").arg(i + 1), "Light", album, i + 1));
    }
    ASSERT_TRUE(bias && dark && flat && lights.size() == Lights);

    // Stacked as Image ▸ Stack stacks lights: aligned to the earliest and normalized, the mean.
    const auto stack = MOStack::stack(lights, album, context);
    ASSERT_TRUE(stack && stack->stackVersion());
    stack_join::joinStack(*engine, stack, lights, 2);
    const auto stackVersion = std::static_pointer_cast<MOVersion>(stack->stackVersion());
    engine->sync(stackVersion, {{key::pickUUID.name, stack->pickVersion()->uuid()},
                                {key::stackEnable.name, true},
                                {key::stackType.name, 2},
                                {key::stackThreshold.name, 3.0}});
    engine->syncAttributes(stackVersion);
    ASSERT_EQ(stack->pickVersion()->name(), "light 1");

    // Adj ▸ Calibrate on the stack, master by master.
    press(app::inspector_tags::Adjustments);
    auto* inspector = qobject_cast<AdjustmentsInspectorViewController*>(
        pane->viewControllerWithTag(app::inspector_tags::Adjustments));
    ASSERT_TRUE(inspector);
    select({stackVersion});
    CalibrateAdjustmentAttributesDataSource* calibrate = nullptr;
    for (auto* source : inspector->adjustmentSources())
        if (auto* found = qobject_cast<CalibrateAdjustmentAttributesDataSource*>(source))
            calibrate = found;
    ASSERT_TRUE(calibrate);
    ASSERT_TRUE(inspector->sectionWithDataSource(calibrate));
    EXPECT_FALSE(inspector->sectionWithDataSource(calibrate)->view()->isHidden()) << "offered on a stack";
    calibrate->setEnabled(true);
    drain();
    for (const auto& [row, master] : {std::pair{"biasUUID", bias}, {"darkUUID", dark}, {"flatUUID", flat}}) {
        (void)calibrate->attributes(); // the lists the section shows
        calibrate->setValue(QString::fromLatin1(row), master->uuid());
        drain();
    }

    for (const auto& light : lights) {
        const QVariantMap options = engine->renderOptions(light);
        EXPECT_TRUE(key::calibrateEnable.read(options)) << light->name().toStdString();
        EXPECT_EQ(key::calibrateBiasUUID.read(options), bias->uuid());
        EXPECT_EQ(key::calibrateDarkUUID.read(options), dark->uuid());
        EXPECT_EQ(key::calibrateFlatUUID.read(options), flat->uuid());
        EXPECT_TRUE(light->hasAdjustments());
    }
    EXPECT_FALSE(key::calibrateEnable.read(engine->renderOptions(stackVersion)))
        << "the stacked picture is not calibrated again";

    // The stack is the mean of the calibrated, aligned members, as each renders alone.
    const auto stacked = rendered(stackVersion);
    ASSERT_TRUE(stacked);
    const sky::Plane plane = sky::planeOf(*stacked);
    ASSERT_EQ(plane.width, 240);
    ASSERT_EQ(plane.height, 180);
    std::vector<sky::Plane> members;
    for (const auto& member : stack->versions()) {
        const auto image = rendered(member);
        ASSERT_TRUE(image);
        members.push_back(sky::planeOf(*image));
    }
    std::vector<float> background; // of the interior, for its level and spread
    double worst = 0;
    constexpr int Margin = 12;
    for (std::int64_t y = Margin; y < plane.height - Margin; ++y)
        for (std::int64_t x = Margin; x < plane.width - Margin; ++x) {
            const float v = plane.at(x, y);
            ASSERT_TRUE(isValidSample(v)) << x << ", " << y;
            double mean = 0;
            for (const auto& member : members)
                mean += member.at(x, y);
            mean /= double(members.size());
            worst = std::max(worst, std::abs(mean - double(v)));
            background.push_back(v);
        }
    std::ranges::sort(background);
    const double median = background[background.size() / 2];
    const double sigma = (background[background.size() * 3 / 4] - background[background.size() / 4]) / 1.349;
    ASSERT_GT(sigma, 0);
    EXPECT_LT(worst, 0.01 * sigma) << "the stack against the mean of its calibrated members";

    // Where each frame's hot pixels lie in the pick's frame: background, neither hole nor bump.
    const auto stars = night().stars(sky::shiftedLight(40, 0, 0));
    const auto nearStar = [&](double x, double y) {
        return std::ranges::any_of(stars, [&](const auto& s) { return std::hypot(s.x - x, s.y - y) < 8; });
    };
    int looked = 0;
    for (const auto& defect : night().defects()) {
        if (!defect.hot)
            continue;
        for (const auto& shift : Dither) {
            const std::int64_t x = defect.x - shift[0], y = defect.y - shift[1];
            if (x < Margin || y < Margin || x >= plane.width - Margin || y >= plane.height - Margin ||
                nearStar(double(x), double(y)))
                continue;
            ++looked;
            EXPECT_LT(std::abs(double(plane.at(x, y)) - median), 12 * sigma)
                << "hot pixel of " << defect.value * Exposure << " ADU at " << x << ", " << y;
        }
    }
    EXPECT_GT(looked, 40);
}

} // namespace
} // namespace nl::inspectors::test
