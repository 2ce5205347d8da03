// An aligned stack through the real chain and stacking: whatever geometry a member is given, the
// stack holds each star once, on the pick's frame; a member the alignment cannot take fails the
// stack with its name and the reason.

#include "RenderTestSupport.h"
#include "image/SampleValues.h"
#include "support/ExpectedAssertions.h"
#include "support/sky/SkyFiles.h"
#include "support/sky/SkyGenerator.h"
#include "support/sky/StackGhosts.h"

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
        bool movesField;                     // the member's stars lie far from the pick's unaligned
        std::vector<std::int64_t> refusedBy; // fit types that cannot take it
    };
    const Geometry geometries[] = {
        {"none", {}, false, false, false, {}},
        {"crop", {{"Crop.enable", true}, {"Crop.size", "{200, 150}"}}, false, false, false, {}},
        {"rotate 90", {{"Rotate.enable", true}, {"Rotate.angle", 90.0}}, true, false, true, {}},
        {"mirror", {{"Mirror.enable", true}}, true, false, true, {}},
        {"binning 2 × 2",
         {{"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 2.0}},
         false,
         false,
         true,
         {0, 1}},
        {"turned by 180° in its data", {}, false, true, true, {0}},
    };
    // The stars on the pick's frame, which is the reference frame (the pick lies unmoved).
    const auto stars = generator->stars(lights[0]);
    const QSize size(kSkyWidth, kSkyHeight);
    // The light of a picture about all stars, above its background.
    const auto starLight = [&](const MOImage& image) {
        const sky::Plane plane = sky::planeOf(image);
        const double background = sky::backgroundOf(plane);
        double sum = 0;
        for (const auto& star : stars)
            sum += sky::lightAbout(plane, background, {star.x, star.y});
        return sum;
    };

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
            const double light = starLight(*delivery->image);
            if (plain == 0)
                plain = light;
            EXPECT_GT(light, 0.9 * plain) << "the stars are where the pick has them";

            // Nothing where the member's picture as it is shown alone has the stars (its own
            // geometry on its data as they lie, or on the pick's frame after its alignment).
            const auto memberStars = generator->stars(lights[given]);
            const double share = sky::ghostShare(sky::planeOf(*delivery->image), stars,
                                                 sky::misplacedStars(geometry.options, memberStars, size));
            if (!geometry.movesField && std::isnan(share))
                continue; // too few of its stars apart from the pick's: a dither of a few pixels
            EXPECT_LT(share, 0.05) << "a turned, mirrored or unaligned copy of the field";
            if (geometry.afterAlign && fitType == 3) {
                // Shown alone, the member keeps its own geometry after its alignment: its stars
                // are where that geometry puts the pick's frame, hardly any where the pick has them.
                const auto member = rendered(stack.members[given]);
                ASSERT_TRUE(member->image);
                EXPECT_LT(sky::ghostShare(sky::planeOf(*member->image),
                                          sky::shownStars(geometry.options, memberStars, size, true), stars),
                          0.5);
            }
        }
    }
}

// A pick given its own geometry (cropped, binned, turned, mirrored), before the stack is first
// rendered or once the stack and its members have been rendered and are held (as the views hold
// them): the other members are aligned onto the pick's picture as the pick renders it, so the
// stack shows that picture once, with no copy of the field as it lies, and each member shown alone
// shows it there too. The fit type takes the scale, turn or mirror; one without scale cannot take
// the binning and fails naming the member and the pick's geometry.
TEST_F(AlignedStackTest, MembersAlignOntoThePickAsItIsRenderedWhateverItsGeometry) {
    struct Geometry {
        const char* name;
        QVariantMap options;
    };
    const Geometry geometries[] = {
        {"none", {}},
        {"crop", {{"Crop.enable", true}, {"Crop.size", "{200, 150}"}}},
        {"binning 2 × 2", {{"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 2.0}}},
        {"rotate 90", {{"Rotate.enable", true}, {"Rotate.angle", 90.0}}},
        {"mirror", {{"Mirror.enable", true}}},
    };
    const QSize size(kSkyWidth, kSkyHeight);
    const auto stars = generator->stars(lights[0]); // the pick lies unmoved
    const auto lightAt = [](const MOImage& image, const std::vector<sky::StarTruth>& at) {
        const sky::Plane plane = sky::planeOf(image);
        const double background = sky::backgroundOf(plane);
        double sum = 0;
        for (const auto& star : at)
            sum += sky::lightAbout(plane, background, {star.x, star.y});
        return sum;
    };
    const auto error = [](const auto& delivery) {
        return delivery->error ? delivery->error->localizedDescription().toStdString() : std::string();
    };
    for (const bool givenInStack : {false, true}) {
        for (const Geometry& geometry : geometries) {
            SCOPED_TRACE(std::string(geometry.name) +
                         (givenInStack ? ", given to the pick of a rendered stack" : ", given first"));
            for (std::size_t i = 0; i < stack.members.size(); ++i) {
                QVariantMap memberOptions = aligned(3);
                if (i == 0 && !givenInStack)
                    memberOptions.insert(geometry.options);
                engine->sync(stack.members[i], memberOptions);
            }
            if (givenInStack) {
                // The stack and its members as the views ask for them: the members keep their
                // pictures aligned to the pick as it was.
                ASSERT_TRUE(rendered(stack.stackVersion)->image);
                for (std::size_t i = 1; i < 3; ++i)
                    ASSERT_TRUE(rendered(stack.members[i])->image);
                QVariantMap pickOptions = aligned(3);
                pickOptions.insert(geometry.options);
                engine->sync(stack.members[0], pickOptions);
            }
            // Where the pick as it is rendered shows its stars, and how bright.
            const auto shown = sky::shownStars(geometry.options, stars, size, false);
            ASSERT_FALSE(shown.empty());
            const auto pick = rendered(stack.members[0]);
            ASSERT_TRUE(pick->image) << error(pick);
            const double pickLight = lightAt(*pick->image, shown);
            ASSERT_GT(pickLight, 0);

            const auto delivery = rendered(stack.stackVersion);
            ASSERT_TRUE(delivery->image) << error(delivery);
            const sky::Plane plane = sky::planeOf(*delivery->image);
            // (The members' resampling spreads a star's light a little beyond the pixels
            // counted; a second field would take a member's share of it elsewhere.)
            const double stackLight = lightAt(*delivery->image, shown) / pickLight;
            EXPECT_GT(stackLight, 0.7) << "the stars where the pick shows them";
            EXPECT_LT(stackLight, 1.2) << "the stars where the pick shows them";
            // No copy of the field where it lies (the pick's frame before its own geometry), nor
            // where a member lies unaligned. NaN: the geometry leaves the stars where they are.
            const double unmoved = sky::ghostShare(plane, shown, stars);
            if (!std::isnan(unmoved))
                EXPECT_LT(unmoved, 0.05) << "a second field, as the pick's master lies";
            for (std::size_t i = 1; i < 3; ++i) {
                const auto lying = generator->stars(lights[i]);
                const double unaligned = sky::ghostShare(plane, shown, sky::misplacedStars({}, lying, size));
                if (!std::isnan(unaligned))
                    EXPECT_LT(unaligned, 0.05) << "member " << i << " as it lies";
                // Shown alone, the member is on the pick's picture too, once.
                const auto member = rendered(stack.members[i]);
                ASSERT_TRUE(member->image) << error(member);
                EXPECT_GT(lightAt(*member->image, shown) / pickLight, 0.5) << "member " << i;
                const double memberCopy = sky::ghostShare(sky::planeOf(*member->image), shown, stars);
                if (!std::isnan(memberCopy))
                    EXPECT_LT(memberCopy, 0.05) << "member " << i << " shown alone";
            }
        }
    }
    // A fit without scale cannot take the pick's binning: the stack fails naming a member.
    QVariantMap pickOptions = aligned(1);
    pickOptions.insert({{"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 2.0}});
    engine->sync(stack.members[0], pickOptions);
    for (std::size_t i = 1; i < stack.members.size(); ++i)
        engine->sync(stack.members[i], aligned(1));
    const auto delivery = rendered(stack.stackVersion);
    ASSERT_FALSE(delivery->image);
    ASSERT_TRUE(delivery->error);
    const std::string said = delivery->error->localizedDescription().toStdString();
    EXPECT_NE(said.find("“Frame "), std::string::npos) << said;
    EXPECT_NE(said.find("Align failed"), std::string::npos) << said;
    EXPECT_NE(said.find("geometry of the stack’s pick “Frame 1” (Binning)"), std::string::npos) << said;
}

// A pick cropped, or binned and cropped: the stack is the pick's picture as the pick renders it, of
// its size from the canvas's origin, all of it covered; so is each aligned member shown alone.
TEST_F(AlignedStackTest, AStackOfACroppedPickIsThePicksCrop) {
    const auto with = [](QVariantMap options, const QVariantMap& more) {
        options.insert(more);
        return options;
    };
    const QVariantMap binned{{"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 2.0}};
    const struct {
        const char* name;
        QVariantMap pick;
        std::int64_t fitType;
        QSize picture;
        double pickWeight = 1; // 0: the pick is the frame of the others but is not stacked
    } cases[] = {
        {"crop", {{"Crop.enable", true}, {"Crop.size", "{200, 150}"}}, 3, {200, 150}},
        {"crop, the pick weighing nothing",
         {{"Crop.enable", true}, {"Crop.size", "{200, 150}"}},
         3,
         {200, 150},
         0},
        {"binning 2 × 2 and a crop of the whole binned picture",
         with(binned, {{"Crop.enable", true}, {"Crop.size", "{120, 90}"}}),
         2,
         {120, 90}},
        {"binning 2 × 2 and a crop",
         with(binned, {{"Crop.enable", true}, {"Crop.size", "{100, 70}"}}),
         2,
         {100, 70}},
    };
    const auto error = [](const auto& delivery) {
        return delivery->error ? delivery->error->localizedDescription().toStdString() : std::string();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setWeight(0, c.pickWeight);
        engine->sync(stack.members[0], with(aligned(c.fitType), c.pick));
        for (std::size_t i = 1; i < stack.members.size(); ++i)
            engine->sync(stack.members[i], aligned(c.fitType));
        const auto pick = rendered(stack.members[0]);
        ASSERT_TRUE(pick->image) << error(pick);
        const Rect pickFrame = pick->image->unionFrame();
        ASSERT_EQ(QSize(int(pickFrame.size.width), int(pickFrame.size.height)), c.picture);
        const auto delivery = rendered(stack.stackVersion);
        ASSERT_TRUE(delivery->image) << error(delivery);
        const MOImage& stacked = *delivery->image;
        EXPECT_EQ(stacked.canvasWidth(), pick->image->canvasWidth());
        EXPECT_EQ(stacked.canvasHeight(), pick->image->canvasHeight());
        const Rect frame = stacked.unionFrame();
        EXPECT_EQ(frame.origin.x, 0);
        EXPECT_EQ(frame.origin.y, 0);
        EXPECT_EQ(QSize(int(frame.size.width), int(frame.size.height)), c.picture);
        const sky::Plane plane = sky::planeOf(stacked);
        std::size_t empty = 0;
        for (const float sample : plane.samples)
            empty += !isValidSample(sample);
        EXPECT_EQ(empty, 0u) << "samples of the pick's picture without data";
        // Each aligned member shown alone is the pick's picture too, where the pick's lies: not
        // its whole frame shifted by the crop's corner.
        for (std::size_t i = 1; i < 3; ++i) {
            const auto member = rendered(stack.members[i]);
            ASSERT_TRUE(member->image) << error(member);
            const Rect shown = member->image->unionFrame();
            EXPECT_EQ(shown.origin.x, 0) << "member " << i;
            EXPECT_EQ(shown.origin.y, 0) << "member " << i;
            EXPECT_EQ(QSize(int(shown.size.width), int(shown.size.height)), c.picture) << "member " << i;
            const sky::Plane alone = sky::planeOf(*member->image);
            const auto without =
                std::ranges::count_if(alone.samples, [](float v) { return !isValidSample(v); });
            EXPECT_LT(double(without), 0.05 * double(alone.samples.size())) << "member " << i;
        }
    }
}

// A pick mirrored, its members fitting "Scale, rotate and translate", which cannot take a mirror:
// the stack names the first member by name that fails, and the fit type that takes a mirrored pick.
TEST_F(AlignedStackTest, AMirroredPickNamesTheFitTypeThatTakesIt) {
    QVariantMap pickOptions = aligned(2);
    pickOptions.insert(QStringLiteral("Mirror.enable"), true);
    engine->sync(stack.members[0], pickOptions);
    for (std::size_t i = 1; i < stack.members.size(); ++i)
        engine->sync(stack.members[i], aligned(2));
    const auto delivery = rendered(stack.stackVersion);
    ASSERT_FALSE(delivery->image);
    ASSERT_TRUE(delivery->error);
    const QString said = delivery->error->localizedDescription();
    EXPECT_TRUE(
        said.startsWith(QStringLiteral("Stacking “Stack” failed because of its member “Frame 2”: Align "
                                       "failed")))
        << said.toStdString();
    EXPECT_TRUE(
        said.endsWith(QStringLiteral(" Its alignment must take the geometry of the stack’s pick “Frame 1” "
                                     "(Mirror): the fit type “Affine” takes it, “Scale, rotate and "
                                     "translate” does not.")))
        << said.toStdString();
}

} // namespace
} // namespace nl::test
