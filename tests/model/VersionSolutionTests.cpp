// A version's solution frame (its stored solution, options and the sizes of its master, or stacked
// picture, and canvas), the solution carried to its canvas and a canvas solution carried back.

#include "astrometry/RenderGeometryCases.h"
#include "astrometry/SolutionFrame.h"
#include "astrometry/WCSTestSupport.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "model/StorePlateSolution.h"
#include "model/VersionSolution.h"
#include "support/LibraryTest.h"

#include <cmath>
#include <numbers>

namespace nl::test {
namespace {

// A solution of the 400 × 300 master; with `sip`, with distortion terms.
QString masterHeader(bool sip = false) {
    return turnedTanHeader(sip);
}

const QVariantMap kCrop{{"Crop.enable", true}, {"Crop.size", "{300, 200}"}};

class VersionSolutionTest : public LibraryTest {
protected:
    // An explicit stack of three members weighing 1 whose canvases and stacked picture are
    // 400 × 300, of the stack type given.
    std::shared_ptr<MOStack> stackOf400x300(qint64 stackType) {
        const auto stack = build().explicitStack(build().album("Lights"), 3);
        const auto stackVersion = stack->stackVersion();
        EXPECT_TRUE(stackVersion);
        stackVersion->setCanvasSize(QSizeF(400, 300));
        for (const auto& member : stack->versions()) {
            member->setCanvasSize(QSizeF(400, 300));
            member->setWeight(1);
        }
        m_engine->options[stackVersion->uuid()] = {{"Stack.type", stackType}};
        return stack;
    }
    // A member of the stack other than its pick.
    static std::shared_ptr<MOVersion> memberBesidesThePick(const std::shared_ptr<MOStack>& stack) {
        for (const auto& version : stack->versions())
            if (version != stack->pickVersion())
                return version;
        return nullptr;
    }
    // A solve of the stack version's canvas as rendered now, stored as the sheets store it.
    void solveStack(const std::shared_ptr<MOVersion>& stackVersion, const std::shared_ptr<const WCS>& truth) {
        const MOVersion::CatalogList noCatalogs;
        PlateSolveServices services;
        services.catalogs = &noCatalogs;
        stackVersion->setWcs(QString());
        PlateSolveOutcome outcome{truth, Rect::make(0, 0, 400, 300), 1, std::nullopt};
        outcome.frame = versionSolutionFrame(stackVersion, *m_engine);
        const PlateSolveOutcome master = solutionInMasterPixels(outcome);
        ASSERT_TRUE(master.wcs);
        StorePlateSolution(stackVersion, *master.wcs, master.bounds, nullptr, nullptr, services,
                           master.stackPicture);
        EXPECT_FALSE(stackPictureCardValue(stackVersion->wcs()).isEmpty());
    }

    // A light of a 400 × 300 master (its master version beside it).
    std::shared_ptr<MOVersion> light() {
        const auto master = build().master();
        build().version(nullptr, 0, master)->setCanvasSize(QSizeF(400, 300));
        const auto version = build().version(nullptr, 1, master);
        version->setCanvasSize(QSizeF(400, 300));
        return version;
    }
};

TEST_F(VersionSolutionTest, FrameReadsTheSolutionOptionsAndSizes) {
    const auto version = light();
    version->setWcs(masterHeader());
    m_engine->options[version->uuid()] = kCrop;
    const auto frame = versionSolutionFrame(version, *m_engine);
    EXPECT_EQ(frame.wcs, masterHeader());
    EXPECT_EQ(frame.options, kCrop);
    EXPECT_EQ(frame.master, QSize(400, 300));
    EXPECT_EQ(frame.canvas, QSize(400, 300));

    // The key changes with each field.
    const QString key = frame.key();
    EXPECT_EQ(key, versionSolutionFrame(version, *m_engine).key());
    auto other = frame;
    other.wcs.clear();
    EXPECT_NE(other.key(), key);
    other = frame;
    other.options.insert("Crop.size", "{301, 200}");
    EXPECT_NE(other.key(), key);
    other = frame;
    other.master = {401, 300};
    EXPECT_NE(other.key(), key);
    other = frame;
    other.canvas = {400, 301};
    EXPECT_NE(other.key(), key);
}

// A stack version's master is its stacked picture: made on the largest canvas of the members that
// weigh something, or the pick's picture for a pick stack.
TEST_F(VersionSolutionTest, AStackVersionsMasterIsItsStackedPicture) {
    const auto album = build().album("Lights");
    const auto stack = build().explicitStack(album, 3);
    const auto stackVersion = stack->stackVersion();
    ASSERT_TRUE(stackVersion);
    stackVersion->setCanvasSize(QSizeF(200, 150));
    const auto memberSet = stack->versions();
    std::vector<std::shared_ptr<MOVersion>> members(memberSet.begin(), memberSet.end());
    ASSERT_EQ(members.size(), 3u);
    members[0]->setCanvasSize(QSizeF(400, 300));
    members[1]->setCanvasSize(QSizeF(420, 280));
    members[2]->setCanvasSize(QSizeF(800, 600));
    members[2]->setWeight(0);

    m_engine->options[stackVersion->uuid()] = {{"Stack.type", qint64(1)}};
    auto frame = versionSolutionFrame(stackVersion, *m_engine);
    EXPECT_EQ(frame.master, QSize(420, 300)) << "the weighing members' largest canvas";
    EXPECT_EQ(frame.canvas, QSize(200, 150));

    m_engine->options[stackVersion->uuid()] = {{"Stack.type", qint64(0)},
                                               {"Pick.pickUUID", members[1]->uuid()}};
    frame = versionSolutionFrame(stackVersion, *m_engine);
    EXPECT_EQ(frame.master, QSize(420, 280)) << "the pick's picture";

    for (const auto& member : members)
        member->setWeight(0);
    m_engine->options[stackVersion->uuid()] = {{"Stack.type", qint64(1)}};
    EXPECT_EQ(versionSolutionFrame(stackVersion, *m_engine).master, QSize(200, 150))
        << "no member weighs anything: the stack's own canvas";
}

// A solve of the cropped canvas carried back to the master and forward again puts every star where
// the master's solution does; what cannot be carried gives no solution and says why.
TEST_F(VersionSolutionTest, CanvasAndMasterSolutionsAgreeOrSayWhyNot) {
    const auto truth = WCS::initWithString(masterHeader());
    ASSERT_TRUE(truth);
    VersionSolutionFrame frame{QString(), kCrop, {400, 300}, {400, 300}};
    QString why;
    EXPECT_FALSE(canvasWCS(frame, &why));
    EXPECT_FALSE(why.isEmpty()) << "unsolved";

    // What a solver of the rendered crop finds: the master's solution shifted by the crop.
    const auto found = transformedWCS(truth, {1, 0, 0, 1, -50, -50});
    ASSERT_TRUE(found);
    const auto stored = masterWCS(found, frame);
    ASSERT_TRUE(stored);
    frame.wcs = masterFrameText(*stored);
    const auto canvas = canvasWCS(frame);
    ASSERT_TRUE(canvas);
    for (const Point star : {Point{120.3, 80.7}, Point{250, 140.2}}) {
        const auto sky = truth->pixelToWorld(star);
        ASSERT_TRUE(sky);
        const auto onMaster = stored->worldToPixel(*sky);
        const auto onCanvas = canvas->worldToPixel(*sky);
        ASSERT_TRUE(onMaster && onCanvas);
        EXPECT_NEAR(onMaster->x, star.x, 1e-6);
        EXPECT_NEAR(onMaster->y, star.y, 1e-6);
        EXPECT_NEAR(onCanvas->x, star.x - 50, 1e-6);
        EXPECT_NEAR(onCanvas->y, star.y - 50, 1e-6);
    }
    // Unchanged geometry hands the stored solution through.
    EXPECT_TRUE(canvasWCS({masterHeader(), {}, {400, 300}, {400, 300}}));

    const struct Refusal {
        const char* name;
        VersionSolutionFrame frame;
        std::shared_ptr<const WCS> solution; // for masterWCS
        const char* word;                    // in the reason
    } refusals[] = {
        {"alignment not known yet",
         {masterHeader(), {{"Align.enable", true}}, {400, 300}, {400, 300}, Alignment::ToPick},
         found,
         "not known yet"},
        {"distortions under binning",
         {masterHeader(true),
          {{"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 2.0}},
          {400, 300},
          {200, 150}},
         WCS::initWithString(masterHeader(true)),
         "distortion"},
        {"unknown master", {masterHeader(), kCrop, {}, {400, 300}}, found, "size"},
        {"unreadable", {QStringLiteral("garbage"), kCrop, {400, 300}, {400, 300}}, nullptr, ""},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        why.clear();
        EXPECT_FALSE(canvasWCS(r.frame, &why));
        EXPECT_TRUE(why.contains(QLatin1String(r.word))) << why.toStdString();
        EXPECT_FALSE(why.isEmpty());
        why.clear();
        EXPECT_FALSE(masterWCS(r.solution, r.frame, &why));
        EXPECT_FALSE(why.isEmpty());
        EXPECT_TRUE(why.contains(QLatin1String(r.word)) || !r.solution) << why.toStdString();
    }
    // The identity keeps distortion terms either way, and a crop moves them along.
    const auto distorted = WCS::initWithString(masterHeader(true));
    EXPECT_EQ(masterWCS(distorted, {QString(), {}, {400, 300}, {400, 300}}), distorted);
    const auto cropped = canvasWCS({masterHeader(true), kCrop, {400, 300}, {400, 300}});
    ASSERT_TRUE(cropped);
    const auto transform = renderedPixelTransform(kCrop, {400, 300}, {400, 300}, Alignment::Skipped);
    ASSERT_TRUE(transform);
    for (const Point star : {Point{120.3, 80.7}, Point{250, 140.2}}) {
        const auto sky = distorted->pixelToWorld(star);
        const auto onCanvas = sky ? cropped->worldToPixel(*sky) : std::nullopt;
        ASSERT_TRUE(onCanvas);
        EXPECT_NEAR(onCanvas->x, transform->map(star).x, 1e-6);
        EXPECT_NEAR(onCanvas->y, transform->map(star).y, 1e-6);
    }
}

// What every reader asks (the solution on the canvas as the library renders the version now, and
// the sky that canvas shows) follows each geometry: a star's sky position lands where the geometry
// places its master pixel, and the centre and south seen on the canvas are the master's carried
// along.
TEST_F(VersionSolutionTest, ReadersSeeTheSkyOfTheCanvasForEveryGeometry) {
    const auto truth = WCS::initWithString(masterHeader());
    ASSERT_TRUE(truth);
    for (const RenderGeometryCase& g : renderGeometryCases()) {
        SCOPED_TRACE(g.name);
        const auto version = light();
        const MOVersion::CatalogList noCatalogs;
        version->updateWCSAttributes(*truth, Rect::make(0, 0, 400, 300), 0, &noCatalogs);
        m_engine->options[version->uuid()] = g.options;
        version->setCanvasSize(QSizeF(g.canvas));

        const auto canvas = versionCanvasWCS(version);
        ASSERT_TRUE(canvas);
        for (const Point star : {Point{120.3, 80.7}, Point{250, 140.2}, Point{310.6, 220.9}}) {
            const auto sky = truth->pixelToWorld(star);
            const auto onCanvas = sky ? canvas->worldToPixel(*sky) : std::nullopt;
            ASSERT_TRUE(onCanvas);
            EXPECT_NEAR(onCanvas->x, g.place(star).x, 0.01);
            EXPECT_NEAR(onCanvas->y, g.place(star).y, 0.01);
        }

        const std::optional<SkyView> view = versionSkyView(version);
        ASSERT_TRUE(view);
        // What shows: a cropped picture at the canvas's origin, else the canvas. Its centre, and
        // the direction of south there, in the master's pixels.
        // What shows is the part of the canvas the picture covers (a binned picture is centred on
        // the unchanged canvas): its size, its centre and the direction of south there.
        EXPECT_EQ(view->size, g.covers.size());
        const auto centre = truth->worldToPixel(view->centre);
        const auto south = truth->worldToPixel({view->centre.x, view->centre.y - 1.0 / 3600});
        ASSERT_TRUE(centre && south);
        const Point placedCentre = g.place(*centre), placedSouth = g.place(*south);
        EXPECT_NEAR(placedCentre.x, g.covers.x() + g.covers.width() / 2.0 - 0.5, 0.01);
        EXPECT_NEAR(placedCentre.y, g.covers.y() + g.covers.height() / 2.0 - 0.5, 0.01);
        const double angle = std::atan2(placedSouth.x - placedCentre.x, placedSouth.y - placedCentre.y) *
                             180 / std::numbers::pi;
        ASSERT_TRUE(view->positionAngle);
        EXPECT_NEAR(std::remainder(*view->positionAngle - angle, 360.0), 0, 0.05);
        const double binning =
            std::string_view(g.name).starts_with("bin") || std::string_view(g.name).starts_with("resize") ? 2
                                                                                                          : 1;
        EXPECT_NEAR(view->pixelScale.width * 3600, 7.8 * binning, 0.05);
    }
}

// A stack member is aligned to its pick by the fit its render stores; the pick is not moved. A
// member's solution (of its master's pixels) shows on its canvas once that fit is known, and every
// reader's cache key follows the fit.
TEST_F(VersionSolutionTest, AMembersSolutionFollowsItsAlignmentToThePick) {
    const auto truth = WCS::initWithString(masterHeader());
    ASSERT_TRUE(truth);
    const auto stack = build().explicitStack(build().album("Lights"), 2);
    const auto pick = stack->pickVersion();
    ASSERT_TRUE(pick);
    const auto member = memberBesidesThePick(stack);
    ASSERT_TRUE(member);
    const MOVersion::CatalogList noCatalogs;
    for (const auto& version : {pick, member}) {
        version->setCanvasSize(QSizeF(400, 300));
        version->updateWCSAttributes(*truth, Rect::make(0, 0, 400, 300), 0, &noCatalogs);
        m_engine->options[version->uuid()] = {{"Align.enable", true}};
    }
    EXPECT_EQ(versionSolutionFrame(pick, *m_engine).alignment, Alignment::Skipped);
    EXPECT_EQ(versionSolutionFrame(member, *m_engine).alignment, Alignment::ToPick);

    // The pick keeps its pixels.
    const auto onPick = versionCanvasWCS(pick);
    ASSERT_TRUE(onPick);
    const Point star{120.3, 80.7};
    const auto skyOfStar = truth->pixelToWorld(star);
    ASSERT_TRUE(skyOfStar);
    const auto pickPixel = onPick->worldToPixel(*skyOfStar);
    ASSERT_TRUE(pickPixel);
    EXPECT_NEAR(pickPixel->x, star.x, 1e-6);
    EXPECT_NEAR(pickPixel->y, star.y, 1e-6);

    // Until the member's render has fitted it to the pick, its solution shows nowhere.
    QString why;
    EXPECT_FALSE(versionCanvasWCS(member, &why));
    EXPECT_TRUE(why.contains(QLatin1String("not known yet"))) << why.toStdString();
    const QString unknownKey = versionSolutionFrame(member).key();

    // The fit maps the pick's pixel (x, y) to the member's (x + 6.5, y - 3.25).
    m_engine->options[member->uuid()] = {{"Align.enable", true},
                                         {"Align.solutionX.L0", QVariantList{6.5, 1.0, 0.0}},
                                         {"Align.solutionY.L0", QVariantList{-3.25, 0.0, 1.0}}};
    EXPECT_NE(versionSolutionFrame(member).key(), unknownKey);
    const auto onMember = versionCanvasWCS(member);
    ASSERT_TRUE(onMember);
    const auto memberPixel = onMember->worldToPixel(*skyOfStar);
    ASSERT_TRUE(memberPixel);
    EXPECT_NEAR(memberPixel->x, star.x - 6.5, 1e-6);
    EXPECT_NEAR(memberPixel->y, star.y + 3.25, 1e-6);
}

// A stack's solution describes its stacked picture. A change of what the stack is made of that
// moves that picture (alignment switched on or off, binning of its members) keeps it from every
// reader, which says why, until the change is undone; a new pick carries it through the former
// pick's alignment to the new one, once that is known.
TEST_F(VersionSolutionTest, AStacksSolutionFollowsItsStackedPicture) {
    const auto truth = WCS::initWithString(masterHeader());
    ASSERT_TRUE(truth);
    const auto stack = stackOf400x300(1);
    const auto stackVersion = stack->stackVersion();
    ASSERT_TRUE(stackVersion);
    const auto formerPick = stack->pickVersion();
    ASSERT_TRUE(formerPick);
    std::vector<std::shared_ptr<MOVersion>> members;
    for (const auto& member : stack->versions())
        members.push_back(member);
    const auto setMembers = [&](const QVariantMap& options) {
        for (const auto& member : members)
            m_engine->options[member->uuid()] = options;
    };
    const auto solve = [&] { solveStack(stackVersion, truth); };
    const Point star{120.3, 80.7};
    const auto skyOfStar = truth->pixelToWorld(star);
    ASSERT_TRUE(skyOfStar);
    // Where the stack's canvas solution puts the star; none with the reason.
    const auto starOnStack = [&](QString* why = nullptr) -> std::optional<Point> {
        const auto wcs = versionCanvasWCS(stackVersion, why);
        return wcs ? wcs->worldToPixel(*skyOfStar) : std::nullopt;
    };

    solve();
    ASSERT_TRUE(starOnStack());
    EXPECT_NEAR(starOnStack()->x, star.x, 1e-6);
    EXPECT_NEAR(starOnStack()->y, star.y, 1e-6);

    // Align switched on moves the picture onto the pick's frame: the unaligned stack's solution
    // no longer fits; switched off again, it does.
    setMembers({{"Align.enable", true}});
    QString why;
    EXPECT_FALSE(starOnStack(&why));
    EXPECT_TRUE(why.contains(QLatin1String("aligned since"))) << why.toStdString();
    EXPECT_FALSE(versionSkyView(stackVersion));
    setMembers({});
    EXPECT_TRUE(starOnStack());
    // A member that only joins the stack in a frame the others are in moves nothing.
    const auto joining = build().version(stack);
    joining->setCanvasSize(QSizeF(400, 300));
    joining->setWeight(1);
    EXPECT_TRUE(starOnStack());
    members.push_back(joining);

    // Solved aligned; then the alignment switched off.
    setMembers({{"Align.enable", true}});
    solve();
    EXPECT_TRUE(starOnStack());
    setMembers({});
    EXPECT_FALSE(starOnStack(&why));
    EXPECT_TRUE(why.contains(QLatin1String("switched off"))) << why.toStdString();
    // Members binned 2 × 2 while aligned: the pick's picture shrinks.
    setMembers({{"Align.enable", true}, {"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 2.0}});
    EXPECT_FALSE(starOnStack(&why));
    EXPECT_TRUE(why.contains(QLatin1String("has changed"))) << why.toStdString();
    setMembers({{"Align.enable", true}});
    ASSERT_TRUE(starOnStack());

    // Another pick: the stacked picture is made on its frame. Until the former pick has been
    // aligned to it the solution shows nowhere; then it is carried through that alignment (the
    // new pick's pixel (x, y) is the former pick's (x + 6.5, y - 3.25)).
    std::shared_ptr<MOVersion> newPick;
    for (const auto& member : members)
        if (member != formerPick)
            newPick = member;
    stack->setPickVersion(newPick);
    EXPECT_FALSE(starOnStack(&why));
    EXPECT_TRUE(why.contains(QLatin1String("pick has changed"))) << why.toStdString();
    m_engine->options[formerPick->uuid()] = {{"Align.enable", true},
                                             {"Align.solutionX.L0", QVariantList{6.5, 1.0, 0.0}},
                                             {"Align.solutionY.L0", QVariantList{-3.25, 0.0, 1.0}}};
    const auto carried = starOnStack();
    ASSERT_TRUE(carried);
    EXPECT_NEAR(carried->x, star.x - 6.5, 1e-6);
    EXPECT_NEAR(carried->y, star.y + 3.25, 1e-6);
    // The pick back: the solution as stored.
    stack->setPickVersion(formerPick);
    m_engine->options[formerPick->uuid()] = {{"Align.enable", true}};
    ASSERT_TRUE(starOnStack());
    EXPECT_NEAR(starOnStack()->x, star.x, 1e-6);
}

// The judgement follows what places the stacked picture, not how the settings are written: a
// member aligned to the pick gives the stack its picture on the pick's frame whatever its own
// geometry (its alignment takes up a crop or a binning, the stacking leaves out a turn or a mirror
// after it), while the pick's geometry and that of an unaligned member move the picture. Settings
// set back to what they were, written another way (a switch written off, a turn by 0°), are the
// picture the stack was solved on.
TEST_F(VersionSolutionTest, AStacksSolutionHidesExactlyWhenItsPictureMoves) {
    const auto truth = WCS::initWithString(masterHeader());
    ASSERT_TRUE(truth);
    const auto stack = stackOf400x300(2);
    const auto stackVersion = stack->stackVersion();
    ASSERT_TRUE(stackVersion);
    const auto pick = stack->pickVersion();
    ASSERT_TRUE(pick);
    const auto member = memberBesidesThePick(stack);
    const QVariantMap alignedOptions{{"Align.enable", true}, {"Align.fitType", qint64(3)}};
    const auto setAll = [&](const QVariantMap& options) {
        for (const auto& version : stack->versions())
            m_engine->options[version->uuid()] = options;
    };
    const auto with = [](QVariantMap options, const QVariantMap& more) {
        for (auto it = more.cbegin(); it != more.cend(); ++it)
            options.insert(it.key(), it.value());
        return options;
    };
    const QVariantMap mirror{{"Mirror.enable", true}};
    const QVariantMap turn{{"Rotate.enable", true}, {"Rotate.angle", 90.0}};
    const QVariantMap bin{{"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 2.0}};
    const QVariantMap writtenBack{{"Mirror.enable", false}, {"Rotate.enable", true}, {"Rotate.angle", 0.0},
                                  {"Binning.enable", true}, {"Binning.x", 1},        {"Binning.y", 1.0}};
    struct Case {
        const char* what;
        bool alignedStack;
        bool onPick; // the change is the pick's, else another member's
        QVariantMap change;
        bool shown;
    };
    const Case cases[] = {
        {"a member mirrored", true, false, mirror, true},
        {"a member turned by 90°", true, false, turn, true},
        {"a member binned", true, false, bin, true},
        {"a member cropped", true, false, kCrop, true},
        {"a member's settings written back", true, false, writtenBack, true},
        {"the pick mirrored", true, true, mirror, false},
        {"the pick binned", true, true, bin, false},
        {"the pick turned by 90°", true, true, turn, false},
        {"the pick cropped", true, true, kCrop, false},
        {"the pick's settings written back", true, true, writtenBack, true},
        {"an unaligned member mirrored", false, false, mirror, false},
        {"an unaligned member binned", false, false, bin, false},
        {"an unaligned member's settings written back", false, false, writtenBack, true},
    };
    for (const Case& change : cases) {
        SCOPED_TRACE(change.what);
        const QVariantMap base = change.alignedStack ? alignedOptions : QVariantMap();
        setAll(base);
        solveStack(stackVersion, truth);
        ASSERT_TRUE(versionCanvasWCS(stackVersion));
        m_engine->options[(change.onPick ? pick : member)->uuid()] = with(base, change.change);
        QString why;
        EXPECT_EQ(bool(versionCanvasWCS(stackVersion, &why)), change.shown) << why.toStdString();
        if (!change.shown)
            EXPECT_TRUE(why.contains(QLatin1String("has changed"))) << why.toStdString();
        setAll(base);
        EXPECT_TRUE(versionCanvasWCS(stackVersion)) << "the change undone";
    }
}

// How the members are combined and weighed changes the stack's values, not where its picture
// lies: a median stack solved, then made a mean, a sum or a clipped one, weighted or normalized,
// keeps its solution; a change of the picture's geometry made with it still hides the solution.
TEST_F(VersionSolutionTest, AStacksSolutionStaysWhileOnlyItsValuesChange) {
    const auto truth = WCS::initWithString(masterHeader());
    ASSERT_TRUE(truth);
    constexpr qint64 median = 3;
    const auto stack = stackOf400x300(median);
    const auto stackVersion = stack->stackVersion();
    ASSERT_TRUE(stackVersion);
    const auto pick = stack->pickVersion();
    ASSERT_TRUE(pick);
    const auto member = memberBesidesThePick(stack);
    const QVariantMap stackOptions{{"Stack.enable", true}, {"Stack.type", median}, {"Stack.threshold", 3.0}};
    const auto with = [](QVariantMap options, const QVariantMap& more) {
        for (auto it = more.cbegin(); it != more.cend(); ++it)
            options.insert(it.key(), it.value());
        return options;
    };
    const QVariantMap aligned{{"Align.enable", true}, {"Align.fitType", qint64(3)}};
    const QVariantMap normalized{{"Normalize.enable", true}, {"Normalize.mode", qint64(1)}};
    const QVariantMap binned{{"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 2.0}};
    struct Case {
        const char* what;
        bool alignedStack;
        QVariantMap stack;        // over the stack version's options
        QVariantMap pickChange;   // over the pick's
        QVariantMap memberChange; // over another member's
        bool shown;
    };
    const Case cases[] = {
        {"made a mean", true, {{"Stack.type", qint64(2)}}, {}, {}, true},
        {"made a sum", true, {{"Stack.type", qint64(1)}}, {}, {}, true},
        {"made a clipped stack with another threshold",
         true,
         {{"Stack.type", qint64(4)}, {"Stack.threshold", 2.0}},
         {},
         {},
         true},
        {"weighted by background", true, {{"Weight.enable", true}, {"Weight.type", qint64(1)}}, {}, {}, true},
        {"its members normalized", true, {}, normalized, normalized, true},
        {"an unaligned stack made a mean", false, {{"Stack.type", qint64(2)}}, {}, {}, true},
        {"made a mean with its pick binned", true, {{"Stack.type", qint64(2)}}, binned, {}, false},
        {"an unaligned stack made a mean with a member binned",
         false,
         {{"Stack.type", qint64(2)}},
         {},
         binned,
         false},
    };
    for (const Case& change : cases) {
        SCOPED_TRACE(change.what);
        const QVariantMap base = change.alignedStack ? aligned : QVariantMap();
        for (const auto& version : stack->versions())
            m_engine->options[version->uuid()] = base;
        m_engine->options[stackVersion->uuid()] = stackOptions;
        solveStack(stackVersion, truth);
        ASSERT_TRUE(versionCanvasWCS(stackVersion));
        m_engine->options[stackVersion->uuid()] = with(stackOptions, change.stack);
        m_engine->options[pick->uuid()] = with(base, change.pickChange);
        m_engine->options[member->uuid()] = with(base, change.memberChange);
        QString why;
        EXPECT_EQ(bool(versionCanvasWCS(stackVersion, &why)), change.shown) << why.toStdString();
        if (!change.shown)
            EXPECT_TRUE(why.contains(QLatin1String("has changed"))) << why.toStdString();
    }
}

// A stack's Type set to Pick (its pick's own picture) or from Pick to its members combined hides
// the solution made under the other, and the reason names that change, whatever the members'
// alignment says: Align left on in a stack made a Pick is not alignment switched off.
TEST_F(VersionSolutionTest, AStacksTypeChangedToOrFromPickIsTheReasonItsSolutionHides) {
    const auto truth = WCS::initWithString(masterHeader());
    ASSERT_TRUE(truth);
    const auto stack = stackOf400x300(1);
    const auto stackVersion = stack->stackVersion();
    ASSERT_TRUE(stackVersion);
    const QVariantMap aligned{{"Align.enable", true}, {"Align.fitType", qint64(2)}};
    struct Case {
        const char* what;
        QVariantMap members;
        qint64 solvedType;
        qint64 typeNow;
        const char* reason;
    };
    const Case cases[] = {
        {"an aligned sum made a Pick", aligned, 1, 0, "Type has been set to Pick"},
        {"an aligned median made a Pick", aligned, 3, 0, "Type has been set to Pick"},
        {"an unaligned mean made a Pick", {}, 2, 0, "Type has been set to Pick"},
        {"a Pick of aligned members made a sum", aligned, 0, 1, "Type has been changed from Pick"},
        {"a Pick of unaligned members made a mean", {}, 0, 2, "Type has been changed from Pick"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& version : stack->versions())
            m_engine->options[version->uuid()] = c.members;
        m_engine->options[stackVersion->uuid()] = {{"Stack.type", c.solvedType}};
        solveStack(stackVersion, truth);
        ASSERT_TRUE(versionCanvasWCS(stackVersion));
        m_engine->options[stackVersion->uuid()] = {{"Stack.type", c.typeNow}};
        QString why;
        EXPECT_FALSE(versionCanvasWCS(stackVersion, &why));
        EXPECT_TRUE(why.contains(QLatin1String(c.reason))) << why.toStdString();
        // The Type set back: the solution shows again.
        m_engine->options[stackVersion->uuid()] = {{"Stack.type", c.solvedType}};
        EXPECT_TRUE(versionCanvasWCS(stackVersion));
    }
}

// Stacks solved by earlier versions of the program carry a digest of their members' settings as
// written. Where this version stacks those settings into the same picture, the solution still shows;
// where it stacks them otherwise (an aligned member mirrored: once stacked mirrored, now on the
// pick's frame), it reads as changed. The digests were written by those versions for this stack.
TEST_F(VersionSolutionTest, AStackSolvedByAnEarlierVersionKeepsItsSolutionWhileItsPictureIsTheSame) {
    const auto truth = WCS::initWithString(masterHeader());
    ASSERT_TRUE(truth);
    const auto stack = stackOf400x300(1);
    const auto stackVersion = stack->stackVersion();
    ASSERT_TRUE(stackVersion);
    const auto pick = stack->pickVersion();
    ASSERT_TRUE(pick);
    const auto member = memberBesidesThePick(stack);
    const QVariantMap aligned{{"Align.enable", true}, {"Align.fitType", qint64(3)}};
    QVariantMap mirrored = aligned;
    mirrored.insert(QStringLiteral("Mirror.enable"), true);
    struct Case {
        const char* what;
        QVariantMap options;       // every member's
        QVariantMap memberOptions; // one member's, where it differs
        QString storedCard;        // as the earlier version wrote it
        bool shown;
    };
    const Case cases[] = {
        {"aligned", aligned, aligned, pick->uuid() + QStringLiteral("/5494e0bf3edef120"), true},
        {"unaligned", {}, {}, QStringLiteral("/91cf446dbd13acb4"), true},
        {"an aligned member mirrored", aligned, mirrored, pick->uuid() + QStringLiteral("/af6d6843a219018d"),
         false},
        {"aligned, then switched off", {}, {}, pick->uuid() + QStringLiteral("/5494e0bf3edef120"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& version : stack->versions())
            m_engine->options[version->uuid()] = c.options;
        m_engine->options[member->uuid()] = c.memberOptions;
        solveStack(stackVersion, truth);
        stackVersion->setWcs(withStackPictureCard(stackVersion->wcs(), c.storedCard));
        QString why;
        EXPECT_EQ(bool(versionCanvasWCS(stackVersion, &why)), c.shown) << why.toStdString();
    }
}

// The stack card says which picture a stack's solution describes; the solution reads as before.
TEST_F(VersionSolutionTest, TheStackCardTravelsWithTheSolution) {
    const QString header = masterHeader();
    const QString value = QStringLiteral("0f0e7a52-1c9b-4d7e-9a3b-1e2d3c4b5a69/0123456789abcdef");
    const QString carded = withStackPictureCard(header, value);
    EXPECT_EQ(carded.size() % 80, 0);
    EXPECT_EQ(stackPictureCardValue(carded), value);
    EXPECT_EQ(stackPictureCardValue(header), QString());
    EXPECT_EQ(stackPictureCardValue(withStackPictureCard(carded, QStringLiteral("/other"))),
              QStringLiteral("/other"))
        << "a new card replaces the old";
    const auto read = WCS::initWithString(carded);
    ASSERT_TRUE(read);
    const auto plain = WCS::initWithString(header);
    ASSERT_TRUE(plain);
    const auto a = read->pixelToWorld({120.3, 80.7}), b = plain->pixelToWorld({120.3, 80.7});
    ASSERT_TRUE(a && b);
    EXPECT_NEAR(a->x, b->x, 1e-12);
    EXPECT_NEAR(a->y, b->y, 1e-12);
}

// Where the solution cannot reach the canvas, readers get nothing and the reason.
TEST_F(VersionSolutionTest, ReadersGetNoSkyWhereTheSolutionCannotBeCarried) {
    const auto version = light();
    version->setWcs(masterHeader(true));
    m_engine->options[version->uuid()] = {{"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 2.0}};
    QString why;
    EXPECT_FALSE(versionCanvasWCS(version, &why));
    EXPECT_TRUE(why.contains(QLatin1String("distortion"))) << why.toStdString();
    EXPECT_FALSE(versionSkyView(version));
    m_engine->options[version->uuid()] = kCrop;
    EXPECT_TRUE(versionSkyView(version)) << "a crop carries distortion terms";
}

} // namespace
} // namespace nl::test
