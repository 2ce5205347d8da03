// A stack holds each star once whatever way its members came into it: every command that changes
// who is in a stack, or what a member's options are, reaches the stack's render at once. Each
// row of the table makes a stack of shifted lights of the synthetic sky by one path, renders it
// with the library's own engine without any navigation in between, and checks what the user looks
// at: no second image of any star where a member's stars lay before alignment, the Stack
// inspector's Align switch, the exported FITS file equal to what the canvas is given, and exactly
// the members the library lists stacked. (The automatic stacks of an import and a watched
// folder's new files are checked in the document's tests, WatchFixture.)

#include "VersionStepFixture.h"
#include "app/NLAProgressSheet.h"
#include "attributes/adjustments/AdjustmentSources.h"
#include "attributes/owners/AdjustmentOptions.h"
#include "browser/ImageBrowserController.h"
#include "browser/OutlineBrowserController.h"
#include "browser/commands/FolderCommands.h"
#include "browser/commands/StackCommands.h"
#include "browser/commands/VersionCommands.h"
#include "export/ExportDriver.h"
#include "image/ImageDocument.h"
#include "image/MOImage.h"
#include "image/engine/NLITypeIdentifiers.h"
#include "support/ExpectedAssertions.h"
#include "support/sky/SkyFiles.h"
#include "support/sky/StackGhosts.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <QDir>
#include <QTemporaryDir>
#include <QTreeView>

#include <gtest/gtest.h>

namespace nl::browser::test {
namespace {

using namespace std::chrono_literals;
namespace sky = nl::test::sky;
using document::test::runUntil;

// The lights: the first (earliest, the pick) unshifted, the others shifted far enough that a
// member stacked as it lies puts a second image beside every star. The fourth carries a trail
// across the frame, which shows in the stack exactly while it is a member.
constexpr int Lights = 4;
constexpr double Shifts[Lights][2] = {{0, 0}, {14, 3}, {-9, 12}, {11, -10}};
constexpr double TrailRow = 90;  // in the fourth light's frame
constexpr double TrailRate = 10; // ADU per second on its centre line

// `turn`: degrees the third light's data is turned by (a frame taken after a meridian flip).
sky::FrameSpec lightSpec(int light, double turn = 0) {
    auto frame = sky::shiftedLight(std::uint64_t(40 + light), Shifts[light][0], Shifts[light][1]);
    if (light == 2)
        frame.transform.rotation = turn;
    if (light == 3)
        frame.trail = sky::Trail{0, TrailRow, 239, TrailRow, 1.5, TrailRate};
    return frame;
}

// A member's own settings, applied to the third light before it joins (the user set them on the
// loose light, or on the member: they stay through every path), or, on the path that says so,
// once it is a member of a rendered stack. Stack gives lights Affine alignment, which takes each
// of them: the member is aligned as it is rendered, its own turn, mirror or binning included, so
// its stars land where the pick has them.
//
// The pick's own settings, applied to the first light the same way: the stack is the pick's
// picture as the pick renders it (binned, cropped, turned or mirrored), every other member aligned
// onto it, and no copy of the field as it lies.
struct Geometry {
    const char* name;
    QVariantMap options;
    double dataTurn = 0; // the third light's frame, turned in its data (see lightSpec)
    // Over every path, or only over those that write or carry the third light's own options
    // (each row waits a second for the export sheet: the whole product takes minutes).
    bool everyPath = true;
    QVariantMap pickOptions; // the first light's, over the paths `forPick`
};

const QVariantMap kCrop{{"Crop.enable", true}, {"Crop.size", "{200, 150}"}};
const QVariantMap kRotate90{{"Rotate.enable", true}, {"Rotate.angle", 90}};
const QVariantMap kMirror{{"Mirror.enable", true}};
const QVariantMap kBinning{{"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 2.0}};

const Geometry geometries[] = {
    {"no geometry", {}},
    {"crop", kCrop},
    {"Rotate 90°", kRotate90, 0, false},
    {"Mirror", kMirror, 0, false},
    {"Binning 2×2", kBinning, 0, false},
    {"turned 180° in its data", {}, 180},
    {"the pick's Binning 2×2", {}, 0, false, kBinning},
    {"the pick's crop", {}, 0, false, kCrop},
    {"the pick's Rotate 90°", {}, 0, false, kRotate90},
    {"the pick's Mirror", {}, 0, false, kMirror},
};

enum class Path {
    StackLoose,         // Image ▸ Stack over loose versions
    StackWithStack,     // … over a stack and a loose version
    StackTwoStacks,     // … over two stacks
    UnstackOneRestack,  // Unstack of one member, then Stack of it with the stack
    UnstackTwoRestack,  // Unstack of two members, then Stack of one of them with the stack
    DropInGrid,         // a drop on the stack in the grid, confirmed
    DropInList,         // … in the list
    DropUndoRedo,       // a drop, undone and redone
    NewVersionOfMember, // New Version from Master of a member, undone
    TrashAndPutBack,    // a member moved to the Trash, undone, redone, put back
    GeometryInStack,    // Stack, then the geometry given to the member (or the pick) in the stack
};

// `forGeometry`: the path writes or carries the third light's own options in a way of its own, so
// every geometry runs over it: it joins loose, as the pick of another stack, by leaving and
// joining again, by a drop with its undo and redo, and as a new version of its master. The others
// repeat one of these for the third light (a drop in the list, a second member unstacked) or move
// another light. `forPick`: the pick's geometry runs over it: given to the loose first light,
// to the pick of a stack stacked with another, and to the pick of a rendered stack, whose
// members were rendered aligned to the pick as it was. `forGeometry` and `forPick` cover the
// geometry given in a rendered stack; the other rows give none.
struct PathRow {
    Path path;
    const char* name;
    bool forGeometry;
    bool forPick = false;
};
const PathRow paths[] = {
    {Path::StackLoose, "Stack over loose versions", true, true},
    {Path::StackWithStack, "Stack over a stack and a loose version", false},
    {Path::StackTwoStacks, "Stack over two stacks", true, true},
    {Path::UnstackOneRestack, "Unstack one member, Stack it again", true},
    {Path::UnstackTwoRestack, "Unstack two members, Stack one again", false},
    {Path::DropInGrid, "drop on the stack in the grid", false},
    {Path::DropInList, "drop on the stack in the list", false},
    {Path::DropUndoRedo, "drop, undo, redo", true},
    {Path::NewVersionOfMember, "New Version from Master of a member, undo", true},
    {Path::TrashAndPutBack, "Trash a member, undo, redo, Put Back", false},
    {Path::GeometryInStack, "Stack, then the geometry given in the stack", true, true},
};

class StackJoiningRenderTest : public VersionStepFixture {
public:
    // The library's own render engine.
    void adjustOptions(document::LibraryDocument::Options& o) override {
        VersionStepFixture::adjustOptions(o);
        o.renderEngineFactory = {};
    }
    void SetUp() override {
        VersionStepFixture::SetUp();
        preferences->setObject(2, QStringLiteral("StackType"));
        engine = document->renderEngine();
        ASSERT_TRUE(engine);
        window->mainWindow()->resize(900, 600);
        window->mainWindow()->show();
    }

    // The lights in a new album, loose.
    std::vector<std::shared_ptr<MOVersion>> importLights(const std::shared_ptr<MOAlbum>& album) {
        std::vector<std::shared_ptr<MOVersion>> lights;
        for (int i = 0; i < Lights; ++i) {
            const QString file = folder.filePath(QStringLiteral("%1-%2.fits").arg(++imported).arg(i));
            EXPECT_OK(sky::writeFITS(sky::alignableSky().generate(lightSpec(i, turn)), file));
            auto made = MOVersion::masterFromURL(QUrl::fromLocalFile(file), context);
            EXPECT_TRUE(made) << made.error().debugDescription().toStdString();
            if (!made)
                return {};
            const auto version = made->firstObject();
            version->setName(QStringLiteral("light %1").arg(i));
            version->setImageType(QStringLiteral("Light"));
            version->setExposureDate(at(i));
            version->setStack(album->implicitStack());
            lights.push_back(version);
        }
        return lights;
    }

    void stackCommand(const VersionSet& versions) {
        select(versions);
        ASSERT_TRUE(browser->stackCommands().canStack());
        browser->stackCommands().stack({});
        drain();
    }
    void unstackCommand(const VersionSet& versions) {
        select(versions);
        ASSERT_TRUE(browser->stackCommands().canUnstack());
        browser->stackCommands().unstack({});
        drain();
    }
    // Drops the versions on the target through the view's own model, as a drag would.
    void dropOn(QAbstractItemModel* model, const VersionSet& versions,
                const std::shared_ptr<MOVersion>& target) {
        const int row = browser->versionModel()->rowOfUuid(target->uuid());
        ASSERT_GE(row, 0);
        const auto data = dragOf(versions);
        ASSERT_TRUE(model->canDropMimeData(data.get(), Qt::MoveAction, -1, -1, model->index(row, 0)));
        ASSERT_TRUE(model->dropMimeData(data.get(), Qt::MoveAction, -1, -1, model->index(row, 0)));
        drain();
    }

    // What the canvas is given: the document's image of the version.
    std::shared_ptr<MOImage> rendered(const std::shared_ptr<MOVersion>& version) {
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
        // The canvas asks again until it has the image: that starts the render once its task is made.
        EXPECT_TRUE(runUntil(
            [&] {
                (void)engine->imageIfDone(version);
                return done;
            },
            120s));
        EXPECT_FALSE(failed.has_value()) << failed->localizedDescription().toStdString();
        return image;
    }
    // The version exported as a 32-bit FITS file, read back.
    std::shared_ptr<MOImage> exported(const std::shared_ptr<MOVersion>& version) {
        QTemporaryDir out;
        exporting::ExportSettings settings;
        settings.destination = out.path();
        settings.format.format = exporting::ExportFormat::Fits32;
        settings.fileName.elements = QStringList{"name:"};
        auto sheet = exporting::runExport(document, window->mainWindow(), settings, {version});
        EXPECT_TRUE(sheet);
        if (!sheet)
            return nullptr;
        EXPECT_TRUE(runUntil([&] { return !sheet->isOpen(); }, 120s));
        const QStringList files = QDir(out.path()).entryList({"*.fits"}, QDir::Files);
        EXPECT_EQ(files.size(), 1) << files.join(", ").toStdString();
        if (files.size() != 1)
            return nullptr;
        auto read = ImageDocument::initWithContentsOfURL(
            QUrl::fromLocalFile(QDir(out.path()).filePath(files[0])), NLITypeIdentifierFITS);
        EXPECT_TRUE(read && (*read)->image());
        return read && *read ? (*read)->image() : nullptr;
    }
    // The Align switch as the Stack inspector loads it from the stack's members.
    bool alignShown(const std::shared_ptr<MOStack>& stack) {
        const auto sources = makeStackAdjustmentSources(2, nullptr);
        const auto members = stack->versions();
        const bool enabled =
            owners::loadCommonState(*sources[2], owners::Versions(members.begin(), members.end()),
                                    [this](const auto& v) { return engine->renderOptions(v); })
                .enabled;
        qDeleteAll(sources);
        return enabled;
    }

    // Checks the stack of `stackVersion` as the user sees it, its members being the lights named
    // by `members` (by index).
    void expectStackRight(const std::shared_ptr<MOVersion>& stackVersion, const std::vector<int>& members,
                          const std::vector<std::shared_ptr<MOVersion>>& lights, const std::string& when) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(stackVersion && stackVersion->isStackMasterVersion());
        const auto stack = lights[std::size_t(members.front())]->stack();
        ASSERT_TRUE(stack && stack->stackVersion() == stackVersion);
        std::vector<int> listed;
        for (int i = 0; i < Lights; ++i)
            if (lights[std::size_t(i)]->stack() == stack)
                listed.push_back(i);
        ASSERT_EQ(listed, members) << "the library's members";
        EXPECT_TRUE(alignShown(stack)) << "the Stack inspector shows Align on";
        const auto canvas = rendered(stackVersion);
        ASSERT_TRUE(canvas);
        const sky::Plane plane = sky::planeOf(*canvas);
        // The pick's picture as the pick renders it: a cropped pick's stack is its crop.
        const auto pickPicture = rendered(lights[std::size_t(members.front())]);
        ASSERT_TRUE(pickPicture);
        const sky::Plane pickPlane = sky::planeOf(*pickPicture);
        ASSERT_EQ(plane.width, pickPlane.width);
        ASSERT_EQ(plane.height, pickPlane.height);
        for (const auto& member : stack->versions())
            EXPECT_EQ(renderoptions::key::alignFitType.read(engine->renderOptions(member)), 3)
                << member->name().toStdString() << ": Affine alignment";
        // The stars where the pick as it is rendered shows them; with a geometry of its own, none
        // where its master has them (a second field, unbinned, unturned or unmirrored).
        const auto lyingStars = sky::alignableSky().stars(lightSpec(0));
        const auto stars = sky::shownStars(pickGeometry, lyingStars, {240, 180}, false);
        ASSERT_FALSE(stars.empty());
        if (!pickGeometry.isEmpty()) {
            const double share = sky::ghostShare(plane, stars, lyingStars);
            if (!std::isnan(share))
                EXPECT_LT(share, 0.05) << "a second field where the pick's master has it";
            // As bright there as in the pick's own picture.
            const auto lightAt = [&](const sky::Plane& of) {
                const double background = sky::backgroundOf(of);
                double sum = 0;
                for (const auto& star : stars)
                    sum += sky::lightAbout(of, background, {star.x, star.y});
                return sum;
            };
            const auto pick = rendered(lights[std::size_t(members.front())]);
            ASSERT_TRUE(pick);
            const double pickLight = lightAt(sky::planeOf(*pick));
            ASSERT_GT(pickLight, 0);
            // (The members' resampling spreads a star's light a little beyond the pixels
            // counted; a second field would take a member's share of it elsewhere.)
            EXPECT_GT(lightAt(plane) / pickLight, 0.7) << "the stars where the pick shows them";
            EXPECT_LT(lightAt(plane) / pickLight, 1.2) << "the stars where the pick shows them";
        }
        for (int member : members) {
            if (member == 0)
                continue;
            // Where its stars lie in its data, and where its own geometry shows them unaligned or
            // turns, mirrors or scales the aligned field (a new version of the third light may
            // come without its geometry: both count).
            const auto lying = sky::alignableSky().stars(lightSpec(member, turn));
            auto ghosts = sky::misplacedStars({}, lying, {240, 180});
            if (member == 2) {
                const auto shown = sky::misplacedStars(thirdGeometry, lying, {240, 180});
                ghosts.insert(ghosts.end(), shown.begin(), shown.end());
            }
            EXPECT_LT(sky::ghostShare(plane, stars, ghosts), 0.05)
                << "light " << member << " stacked where it lay, or turned after its alignment";
        }
        // The fourth light's trail, on the pick's rows (its frame lies 10 rows up) where the pick
        // shows them: there only while it is a member.
        const auto shown = renderedPixelTransform(pickGeometry, {240, 180}, {240, 180}, Alignment::Skipped);
        ASSERT_TRUE(shown);
        std::vector<float> row;
        for (int x = 30; x < 210; ++x) {
            const Point p = shown->map({double(x), TrailRow - Shifts[3][1]});
            if (const float v = plane.at(std::lround(p.x), std::lround(p.y)); isValidSample(v))
                row.push_back(v);
        }
        ASSERT_GT(row.size(), 60u);
        std::vector<float> all;
        std::ranges::copy_if(plane.samples, std::back_inserter(all), isValidSample);
        std::ranges::nth_element(row, row.begin() + std::ptrdiff_t(row.size() / 2));
        std::ranges::nth_element(all, all.begin() + std::ptrdiff_t(all.size() / 2));
        const double trail = row[row.size() / 2] - all[all.size() / 2];
        const bool trailMember = std::ranges::find(members, 3) != members.end();
        if (trailMember)
            EXPECT_GT(trail, 40) << "the trail of a member";
        else
            EXPECT_LT(trail, 15) << "the trail of a version that is no member";

        // The export writes the picture the canvas is given, at the size the pick's own file has:
        // where the pick's picture covers only a part of the canvas (binned, scaled), the file is
        // that part, the samples of the canvas there.
        const auto file = exported(stackVersion);
        ASSERT_TRUE(file);
        const sky::Plane written = sky::planeOf(*file);
        const auto pickFile = exported(lights[std::size_t(members.front())]);
        ASSERT_TRUE(pickFile);
        const sky::Plane pickWritten = sky::planeOf(*pickFile);
        ASSERT_EQ(written.width, pickWritten.width) << "as the pick's file";
        ASSERT_EQ(written.height, pickWritten.height) << "as the pick's file";
        // Where the file lies on the canvas: the part that the pick's own picture covers.
        std::int64_t left = pickPlane.x0 + pickPlane.width, top = pickPlane.y0 + pickPlane.height, right = -1,
                     bottom = -1;
        for (std::int64_t y = pickPlane.y0; y < pickPlane.y0 + pickPlane.height; ++y)
            for (std::int64_t x = pickPlane.x0; x < pickPlane.x0 + pickPlane.width; ++x)
                if (isValidSample(pickPlane.at(x, y))) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
        const bool whole = written.width == plane.width && written.height == plane.height;
        if (!whole) {
            ASSERT_EQ(written.width, right - left + 1);
            ASSERT_EQ(written.height, bottom - top + 1);
        }
        const std::int64_t x0 = whole ? plane.x0 : left, y0 = whole ? plane.y0 : top;
        double largest = 0, range = 0;
        for (std::int64_t y = 0; y < written.height; ++y)
            for (std::int64_t x = 0; x < written.width; ++x) {
                const float shown = plane.at(x + x0, y + y0);
                if (!isValidSample(shown))
                    continue;
                largest =
                    std::max(largest, double(std::abs(written.at(written.x0 + x, written.y0 + y) - shown)));
                range = std::max(range, double(std::abs(shown)));
            }
        EXPECT_LE(largest, 1e-5 * range) << "the exported FITS differs from the canvas";
    }

    std::shared_ptr<VersionRenderer> engine;
    QTemporaryDir folder;
    int imported = 0;
    double turn = 0;           // the column's dataTurn
    QVariantMap thirdGeometry; // the column's options, those of the third light
    QVariantMap pickGeometry;  // the column's pickOptions, those of the first light
};

TEST_F(StackJoiningRenderTest, EveryPathStacksItsMembersAlignedInTheCanvasAndTheExport) {
    int round = 0;
    for (const Geometry& geometry : geometries) {
        for (const auto& [path, pathName, forGeometry, forPick] : paths) {
            const bool ofPick = !geometry.pickOptions.isEmpty();
            if (ofPick ? !forPick : !geometry.everyPath && !forGeometry)
                continue;
            if (path == Path::GeometryInStack && geometry.options.isEmpty() && !ofPick)
                continue; // nothing to give
            SCOPED_TRACE(std::string(pathName) + ", " + geometry.name);
            turn = geometry.dataTurn;
            const auto album = build().album(QStringLiteral("Album %1").arg(++round));
            const auto lights = importLights(album);
            ASSERT_EQ(lights.size(), std::size_t(Lights));
            const auto& [l0, l1, l2, l3] = std::tie(lights[0], lights[1], lights[2], lights[3]);
            selectFolder(album);
            // The column's geometry, given to the third light and the first.
            const auto giveGeometry = [&] {
                thirdGeometry = geometry.options;
                pickGeometry = geometry.pickOptions;
                for (const auto& [light, given] :
                     {std::pair{l2, geometry.options}, {l0, geometry.pickOptions}})
                    if (!given.isEmpty()) {
                        QVariantMap options = engine->renderOptions(light);
                        options.insert(given);
                        engine->sync(light, options);
                    }
            };
            thirdGeometry = {};
            pickGeometry = {};
            if (path != Path::GeometryInStack)
                giveGeometry();
            const auto stackOf = [](const std::shared_ptr<MOVersion>& member) {
                const auto stack = member->stack();
                return stack ? std::shared_ptr<MOVersion>(stack->stackVersion()) : nullptr;
            };

            switch (path) {
            case Path::StackLoose:
                ASSERT_NO_FATAL_FAILURE((stackCommand({l0, l1, l2})));
                expectStackRight(stackOf(l0), {0, 1, 2}, lights, "stacked");
                break;
            case Path::StackWithStack:
                ASSERT_NO_FATAL_FAILURE((stackCommand({l0, l1})));
                ASSERT_NO_FATAL_FAILURE((stackCommand({stackOf(l0), l2})));
                expectStackRight(stackOf(l0), {0, 1, 2}, lights, "stacked with the stack");
                break;
            case Path::StackTwoStacks:
                ASSERT_NO_FATAL_FAILURE((stackCommand({l0, l1})));
                ASSERT_NO_FATAL_FAILURE((stackCommand({l2, l3})));
                ASSERT_NO_FATAL_FAILURE((stackCommand({stackOf(l0), stackOf(l2)})));
                expectStackRight(stackOf(l0), {0, 1, 2, 3}, lights, "two stacks stacked");
                break;
            case Path::UnstackOneRestack:
                ASSERT_NO_FATAL_FAILURE((stackCommand({l0, l1, l2, l3})));
                ASSERT_NO_FATAL_FAILURE((unstackCommand({l2})));
                expectStackRight(stackOf(l0), {0, 1, 3}, lights, "one member unstacked");
                ASSERT_NO_FATAL_FAILURE((stackCommand({stackOf(l0), l2})));
                expectStackRight(stackOf(l0), {0, 1, 2, 3}, lights, "stacked again");
                break;
            case Path::UnstackTwoRestack:
                ASSERT_NO_FATAL_FAILURE((stackCommand({l0, l1, l2, l3})));
                ASSERT_NO_FATAL_FAILURE((unstackCommand({l2, l3})));
                expectStackRight(stackOf(l0), {0, 1}, lights, "two members unstacked");
                ASSERT_NO_FATAL_FAILURE((stackCommand({stackOf(l0), l2})));
                expectStackRight(stackOf(l0), {0, 1, 2}, lights, "one stacked again");
                break;
            case Path::DropInGrid:
            case Path::DropInList:
            case Path::DropUndoRedo: {
                ASSERT_NO_FATAL_FAILURE((stackCommand({l0, l1})));
                const auto before = stackOf(l0);
                expectStackRight(before, {0, 1}, lights, "before the drop");
                QAbstractItemModel* model = browser->imageBrowserController()->collectionView()->model();
                if (path == Path::DropInList) {
                    browser->setViewType(1);
                    drain();
                    model = browser->outlineBrowserController()->outlineView()->model();
                }
                ASSERT_NO_FATAL_FAILURE((dropOn(model, {l2}, before)));
                expectStackRight(stackOf(l0), {0, 1, 2}, lights, "dropped");
                if (path != Path::DropUndoRedo)
                    break;
                undo();
                ASSERT_EQ(stackOf(l0), before);
                expectStackRight(before, {0, 1}, lights, "undone");
                redo();
                expectStackRight(stackOf(l0), {0, 1, 2}, lights, "redone");
                break;
            }
            case Path::NewVersionOfMember: {
                ASSERT_NO_FATAL_FAILURE((stackCommand({l0, l1, l2})));
                expectStackRight(stackOf(l0), {0, 1, 2}, lights, "stacked");
                select({l2});
                browser->versionCommands().newMasterVersion({});
                drain();
                ASSERT_EQ(l0->stack()->versions().size(), 4u) << "the new version joined";
                // Its stars lie where the third light's do: the ghost check covers it with them.
                std::shared_ptr<MOVersion> child;
                for (const auto& member : l0->stack()->versions())
                    if (std::ranges::find(lights, member) == lights.end())
                        child = member;
                ASSERT_TRUE(child);
                EXPECT_TRUE(renderoptions::key::alignEnable.read(engine->renderOptions(child)));
                expectStackRight(stackOf(l0), {0, 1, 2}, lights, "with a new version of a member");
                undo();
                ASSERT_EQ(l0->stack()->versions().size(), 3u);
                expectStackRight(stackOf(l0), {0, 1, 2}, lights, "its undo");
                break;
            }
            case Path::TrashAndPutBack:
                ASSERT_NO_FATAL_FAILURE((stackCommand({l0, l1, l2, l3})));
                expectStackRight(stackOf(l0), {0, 1, 2, 3}, lights, "stacked");
                select({l3});
                browser->folderCommands().moveVersionsToTrash({});
                drain();
                expectStackRight(stackOf(l0), {0, 1, 2}, lights, "a member in the Trash");
                undo();
                ASSERT_EQ(l3->versionState(), 1);
                expectStackRight(stackOf(l0), {0, 1, 2, 3}, lights, "its undo");
                redo();
                ASSERT_EQ(l3->versionState(), 16);
                expectStackRight(stackOf(l0), {0, 1, 2}, lights, "its redo");
                selectFolder(systemFolder(3)); // the Trash
                select({l3});
                ASSERT_TRUE(browser->folderCommands().canPutBackVersions());
                browser->folderCommands().putBackVersions({});
                drain();
                ASSERT_EQ(l3->versionState(), 1);
                selectFolder(album);
                expectStackRight(stackOf(l0), {0, 1, 2}, lights, "put back, loose");
                break;
            case Path::GeometryInStack:
                // The members rendered as the opened stack shows them, then the geometry given.
                ASSERT_NO_FATAL_FAILURE((stackCommand({l0, l1, l2})));
                expectStackRight(stackOf(l0), {0, 1, 2}, lights, "stacked");
                for (const auto& member : {l0, l1, l2})
                    ASSERT_TRUE(rendered(member));
                giveGeometry();
                drain();
                expectStackRight(stackOf(l0), {0, 1, 2}, lights, "the geometry given in the stack");
                break;
            }
            if (HasFatalFailure())
                return;
        }
    }
}

} // namespace
} // namespace nl::browser::test
