// New Version from Master, Duplicate Version and New Master: numbers, names and image types, one
// new version per master, undo, and a New Master run that stops or fails leaving nothing behind.

#include "../BrowserTestSupport.h"
#include "browser/commands/FolderCommands.h"
#include "browser/commands/MasterFileCommands.h"
#include "browser/commands/VersionCommands.h"
#include "document/LibraryActivityService.h"
#include "image/MOImage.h"
#include "image/PixelBuffer.h"
#include "model/ActivityService.h"
#include "model/MOMaster.h"
#include "model/NoteManager.h"
#include "platform/Progress.h"
#include "platform/UndoManager.h"
#include "renderoptions/OptionKeys.h"

#include <QDirIterator>

namespace nl::browser::test {
namespace {

namespace n = document::notifications;

// Records the activity items of New Master and can cancel each as it is added.
class RecordingActivities final : public ActivityService {
public:
    // The title and the progress are stored under the mutex, which the tests also take when they
    // poll for them, so the call may come from another thread. The caller gets a null item back.
    std::shared_ptr<ActivityItem> addActivity(const QString& title, const std::shared_ptr<Progress>& progress,
                                              const QVariantMap&) override {
        std::lock_guard lock(mutex);
        titles << title;
        progresses.push_back(progress);
        // Cancelling here, before the call returns, means the run already holds a cancelled
        // progress when it goes on, so where it stops does not depend on timing.
        if (cancelOnAdd)
            progress->cancel();
        return nullptr;
    }
    // Does nothing, since addActivity hands out no item that could be ended.
    void deactivateItem(const std::shared_ptr<ActivityItem>&) override {}
    // Guards titles and progresses. cancelOnAdd is set before the service is handed to the
    // document.
    std::mutex mutex;
    QStringList titles;
    std::vector<std::shared_ptr<Progress>> progresses;
    bool cancelOnAdd = false;
};

// Fixture for the version commands: masterWith fills one album with masters and their versions,
// select makes the selection a command works on, and versionsOf tells what is left visible after a
// command, an undo or a redo.
class VersionCommandsTest : public BrowserFixture {
public:
    void SetUp() override {
        BrowserFixture::SetUp();
        album = build().album(QStringLiteral("Darks"));
    }
    // A master with its hidden master version and visible versions of the given numbers.
    std::vector<std::shared_ptr<MOVersion>> masterWith(std::initializer_list<int> numbers,
                                                       const QString& name) {
        // Returns the visible versions in the order of the numbers given, so {1, 3} gives number 1
        // at index 0 and number 3 at index 1. The hidden version is not among them.
        auto b = build();
        auto master = b.master();
        // Number 0 and no stack set the hidden version apart; versionsOf and the fetches with
        // versionNumber > 0 pass over it.
        auto hidden = b.version(nullptr, 0, master);
        hidden->setName(name + QStringLiteral(" (master)"));
        // Of the versions made here, the hidden one alone is given a type. The new versions of New
        // Version from Master are expected to be "Dark" all the same.
        hidden->setImageType(QStringLiteral("Dark"));
        std::vector<std::shared_ptr<MOVersion>> versions;
        int minute = 0;
        for (int number : numbers) {
            auto v = b.version(album->implicitStack(), number, master);
            v->setName(QStringLiteral("%1 %2").arg(name).arg(number));
            // Each version of one call gets its own minute, so their dates never tie. The minutes
            // start at 0 again with the next call.
            v->setExposureDate(at(minute++));
            versions.push_back(v);
        }
        return versions;
    }
    void select(const VersionSet& versions) {
        // The commands are called with an empty QVariant and take their versions from the
        // selection, so it has to be posted, and its handlers drained, before a command runs.
        document->post(document::events::WillSelectVersions{document::versionUUIDs(versions)}, nullptr);
        drain();
    }
    std::vector<std::shared_ptr<MOVersion>> versionsOf(const std::shared_ptr<MOMaster>& master) {
        std::vector<std::shared_ptr<MOVersion>> visible;
        // Deleted versions are skipped as well as the hidden one, so a copy that was undone does
        // not count even while its object is still listed by the master.
        for (const auto& version : master->versions())
            if (version->versionNumber() > 0 && !version->isDeleted())
                visible.push_back(version);
        return visible;
    }
    // The album whose implicit stack holds the visible versions of masterWith.
    std::shared_ptr<MOAlbum> album;
};

TEST_F(VersionCommandsTest, NewVersionFromMasterMakesOnePerMasterNamedAfterTheSelectedVersion) {
    // The gap in 1, 3 matters: the next number is 4, one past the highest, not the free 2 and not
    // 3 from counting two versions.
    const auto orion = masterWith({1, 3}, QStringLiteral("Orion"));
    const auto leo = masterWith({2}, QStringLiteral("Leo"));
    // Two versions of Orion are selected but one new version is expected for that master, named
    // after orion[0].
    select({orion[0], orion[1], leo[0]});
    // Made after select, so the recorder holds what the command posts and not the selection above.
    BusRecorder bus;

    browser->versionCommands().newMasterVersion(QVariant());
    drain();

    QStringList made;
    for (const auto& version : contextops::fetchObjectsForEntity<MOVersion>(
             context, QStringLiteral("name BEGINSWITH %@"), {QStringLiteral("Master Child")}))
        made << QStringLiteral("%1|%2|%3")
                    .arg(version->versionNumber())
                    .arg(version->name(), version->imageType());
    // The fetch asks for no order, so the lines are sorted before they are compared.
    made.sort();
    EXPECT_EQ(made, QStringList({"3|Master Child 3 of Leo 2|Dark", "4|Master Child 4 of Orion 1|Dark"}))
        << "one new version per master, numbered after its master's last and named after the selected "
           "version";
    EXPECT_EQ(browser->undoManager()->undoActionName(), QStringLiteral("New Version from Master"));
    const auto selections = bus.named(n::WillSelectVersionsNotification);
    ASSERT_FALSE(selections.empty());
    // Three versions were selected before the command, so a count of two shows that the last
    // selection is a new one.
    EXPECT_EQ(document::test::uuidsIn(selections.back()).size(), 2);
}

TEST_F(VersionCommandsTest, DuplicateTakesTheNextNumberOfItsMasterAndUndoRemovesTheCopy) {
    // The version copied is number 3 while the master's last is 5, so the copy must be 6;
    // numbering from the copied version would give 4.
    const auto versions = masterWith({1, 3, 5}, QStringLiteral("M42"));
    const auto third = versions[1];
    // A value set on the original by hand, to see that the copy takes over more than the name and
    // number.
    third->setRating(4);
    select({third});

    browser->versionCommands().duplicateVersion(QVariant());
    drain();

    auto all = versionsOf(third->master());
    ASSERT_EQ(all.size(), 4u);
    const auto copy = *std::ranges::find_if(all, [](const auto& v) { return v->versionNumber() == 6; });
    EXPECT_EQ(copy->name(), QStringLiteral("Copy 6 of M42 3"));
    EXPECT_EQ(copy->rating(), 4);
    EXPECT_EQ(browser->undoManager()->undoActionName(), QStringLiteral("Duplicate Version"));

    // Starts after the command has drained, so the updates found below come from the undo.
    BusRecorder bus;
    browser->undoManager()->undo();
    EXPECT_TRUE(bus.named(n::WillUpdateVersionsNotification).empty())
        << "the refresh waits for the next turn";
    drain();
    EXPECT_EQ(versionsOf(third->master()).size(), 3u);
    const auto updates = bus.named(n::WillUpdateVersionsNotification);
    ASSERT_FALSE(updates.empty());
    // The list must match exactly: the copy that undo just removed may not be in the first update.
    EXPECT_EQ(document::test::uuidsIn(updates.front()), QStringList{third->uuid()})
        << "undo refreshes the version the command was given";
}

// The copy's render files and the note copied to it stay while a redo can bring it back, and go
// once nothing can: after a later change saved, or when the library closes.
TEST_F(VersionCommandsTest, AnUndoneCopyLeavesItsFilesOnlyWhileARedoCanBringItBack) {
    // The two ways a redo becomes impossible. Closing has to stay last, because the loop body
    // needs an open document.
    const struct {
        const char* road;
        std::function<void()> end;
    } roads[] = {
        {"a later change saved",
         [&] {
             // The rename is a new change after the undo, which drops the redo; the save then is
             // the moment the files may go.
             album->setName(QStringLiteral("Renamed"));
             drain();
             ASSERT_FALSE(browser->undoManager()->canRedo());
             ASSERT_TRUE(document->save().has_value());
         }},
        {"closing", [&] { document->closeAndWait(); }},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.road);
        // Each round makes its own master, so the first round's copy and note cannot affect the
        // second.
        const auto original = masterWith({1}, QStringLiteral("M45"))[0];
        // Duplicating is expected to copy this note to the new version, which gives the test a
        // file to follow on disk.
        ASSERT_TRUE(document->noteManager()->writeNote(AttributedString(QStringLiteral("seeing 2\"")),
                                                       original->uuid()));
        select({original});
        browser->versionCommands().duplicateVersion(QVariant());
        drain();
        const auto all = versionsOf(original->master());
        ASSERT_EQ(all.size(), 2u);
        // The order of the master's versions is not relied on: the copy is whichever of the two is
        // not the original.
        const auto copy = all[0] == original ? all[1] : all[0];
        // The uuid and the note's path are kept as strings, so they can still be checked once the
        // library is closed.
        const QString uuid = copy->uuid();
        const QString note = document->noteManager()->noteURL(uuid).toLocalFile();
        ASSERT_TRUE(QFileInfo::exists(note));
        // Removals are counted from here, so the count of one at the end covers this copy's undo,
        // redo and second undo.
        engine->removed.clear();

        browser->undoManager()->undo();
        drain();
        // Saving with the copy undone is the case at risk: files cleaned up at this save would be
        // missing after the redo.
        ASSERT_TRUE(document->save().has_value());
        EXPECT_FALSE(engine->removed.contains(uuid)) << "a redo can still bring it back";
        EXPECT_TRUE(QFileInfo::exists(note));
        browser->undoManager()->redo();
        drain();
        ASSERT_TRUE(document->save().has_value());
        EXPECT_FALSE(copy->isDeleted());
        EXPECT_FALSE(engine->removed.contains(uuid));
        EXPECT_TRUE(QFileInfo::exists(note));

        browser->undoManager()->undo();
        drain();
        road.end();
        // Exactly one removal: none at the earlier saves, and none repeated by the road taken.
        EXPECT_EQ(engine->removed.count(uuid), 1);
        EXPECT_FALSE(QFileInfo::exists(note));
        // The original's note is looked up through the note manager, so this check is left out
        // after the closing round.
        if (document->isOpen()) {
            EXPECT_TRUE(QFileInfo::exists(document->noteManager()->noteURL(original->uuid()).toLocalFile()));
        }
    }
}

// Undo runs a step's actions newest first, the command's own call before the model is put back:
// whatever its refresh makes the browser and the other observers look at must come after.
TEST_F(VersionCommandsTest, UndoAndRedoRefreshAfterTheModelIsBack) {
    const std::pair<void (VersionCommands::*)(const QVariant&), const char*> commands[] = {
        {&VersionCommands::newMasterVersion, "Master Child"},
        {&VersionCommands::duplicateVersion, "Copy"},
    };
    for (const auto& [command, prefix] : commands) {
        SCOPED_TRACE(prefix);
        // The prefix stands after "Origin ", so the source, such as "Origin Copy 1", does not
        // start with it and madeShown counts just what the command made.
        const auto version = masterWith({1}, QStringLiteral("Origin ") + QString::fromUtf8(prefix))[0];
        selectFolder(album);
        select({version});
        // Leaves the command's step as the only one, so undo and redo below act on it.
        browser->undoManager()->removeAllActions();
        const auto master = version->master();
        auto madeShown = [&] {
            return std::ranges::count_if(browser->shownVersions(), [&](const auto& v) {
                return v->name().startsWith(QString::fromUtf8(prefix) + u' ');
            });
        };
        // What the observers of the refresh find when it reaches them.
        std::vector<std::size_t> seen;
        // The callback holds references to locals of this round, and &seen is the key it is
        // removed by at the end of the round; it must not outlive them.
        document::subscribe<document::events::WillUpdateVersions>(
            &seen, document, [&](const auto&) { seen.push_back(versionsOf(master).size()); });

        // Through a local: GCC 12's check of `(member->*f)(…)` under -fsanitize=undefined reads a
        // wrong object pointer (see the overlay switch test of the canvas).
        VersionCommands* const target = &browser->versionCommands();
        (target->*command)(QVariant());
        drain();
        ASSERT_EQ(versionsOf(master).size(), 2u);
        EXPECT_EQ(madeShown(), 1);

        // Drops what the command's own refresh recorded, so the next comparison sees the undo
        // alone.
        seen.clear();
        browser->undoManager()->undo();
        drain();
        EXPECT_EQ(versionsOf(master).size(), 1u);
        // One entry means one refresh, and its value 1 means the copy was already gone. A refresh
        // before the model was put back would have recorded 2.
        EXPECT_EQ(seen, std::vector<std::size_t>{1}) << "the refresh of undo sees the version gone";
        EXPECT_EQ(madeShown(), 0) << "the browser reloaded after the undo";

        seen.clear();
        browser->undoManager()->redo();
        drain();
        EXPECT_EQ(seen, std::vector<std::size_t>{2}) << "the refresh of redo sees it back";
        EXPECT_EQ(madeShown(), 1);
        document::NotificationCenter::defaultCenter().removeObserver(&seen);
    }
}

TEST(MasterImageType, CapitalizesTheTypeAndKeepsAMastersOwn) {
    // Words are capitalized and the rest lowered, so "FLAT" gives "MasterFlat" and "dark frame"
    // gives "MasterDark Frame". A blank type leaves plain "Master", and a type that already begins
    // with "master", in either case, is returned unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"Dark", "MasterDark"},
        {"dark", "MasterDark"},
        {"FLAT", "MasterFlat"},
        {"", "Master"},
        {"  ", "Master"},
        {"MasterDark", "MasterDark"},
        {"master flat", "master flat"},
        {"dark frame", "MasterDark Frame"},
    };
    for (const auto& [type, expected] : cases)
        EXPECT_EQ(VersionCommands::masterImageType(QString::fromUtf8(type)), QString::fromUtf8(expected))
            << type;
}

// Adds two selected versions with rendered images, a saved library and an empty undo history,
// which is where each New Master test starts.
class NewMasterTest : public VersionCommandsTest {
public:
    void SetUp() override {
        VersionCommandsTest::SetUp();
        dark = masterWith({1}, QStringLiteral("Dark"))[0];
        // Lower case on purpose: the new master's type has to come out as "MasterDark".
        dark->setImageType(QStringLiteral("dark"));
        plain = masterWith({1}, QStringLiteral("Plain"))[0];
        // No type at all, which must give the bare "Master".
        plain->setImageType(QString());
        for (const auto& v : {dark, plain})
            render(v);
        ASSERT_TRUE(context->save());
        browser->undoManager()->removeAllActions();
        // Taken after both masters exist, so a test waits for this count plus the masters it makes
        // itself.
        mastersBefore = contextops::countObjectsForEntity<MOMaster>(context);
        select({dark, plain});
    }
    void render(const std::shared_ptr<MOVersion>& version) {
        // A small gradient: the highest value is at x 15, y 11, where 26 / 30 is about 0.87, so
        // all pixels stay below 1.
        auto plane = std::make_shared<PixelBuffer>(Rect::make(0, 0, 16, 12));
        plane->mutableDataUsingBlock(
            [](std::int64_t x, std::int64_t y, float* p) { *p = float(x + y) / 30; });
        // The image is filed under the version's uuid, so a version needs its own render call to
        // have one.
        engine->rendered[version->uuid()] = MOImage::initGrayImage(plane);
    }
    // Counts files at any depth below the library's Masters folder. Masters from build() put none
    // there, so the count is that of the files New Master wrote.
    int masterFiles() const {
        int count = 0;
        QDirIterator it(path() + QStringLiteral("/Masters"), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            ++count;
        }
        return count;
    }
    std::shared_ptr<MOVersion> dark;
    std::shared_ptr<MOVersion> plain;
    std::uint64_t mastersBefore = 0;
};

TEST_F(NewMasterTest, MakesAMasterOfEachRenderedImageThatUndoDoesNotTouch) {
    BusRecorder bus;
    browser->versionCommands().newMaster(QVariant());
    // The masters are made by a worker, so the test runs the event loop until both show up in its
    // context.
    ASSERT_TRUE(document::test::runUntil(
        [&] { return contextops::countObjectsForEntity<MOMaster>(context) == mastersBefore + 2; }));
    drain();
    QStringList made;
    for (const auto& v : contextops::fetchObjectsForEntity<MOVersion>(
             context, QStringLiteral("name BEGINSWITH %@ AND versionNumber > 0"),
             {QStringLiteral("Master of")}))
        made << v->name() + u'=' + v->imageType();
    made.sort();
    EXPECT_EQ(made, QStringList({"Master of Dark 1=MasterDark", "Master of Plain 1=Master"}));
    EXPECT_EQ(masterFiles(), 2);
    EXPECT_FALSE(browser->undoManager()->canUndo()) << "New Master is not undoable";
    const auto selections = bus.named(n::WillSelectVersionsNotification);
    ASSERT_FALSE(selections.empty());
    EXPECT_EQ(document::test::uuidsIn(selections.back()).size(), 2);

    // Its row in the library's Activity list has ended, saying so.
    const auto activities =
        std::dynamic_pointer_cast<document::LibraryActivityService>(document->activityService());
    ASSERT_TRUE(activities);
    const auto snapshot = activities->snapshot();
    EXPECT_EQ(snapshot.activeCount, 0u);
    // One row for the whole run, although it made two masters.
    ASSERT_EQ(snapshot.items.size(), 1u);
    EXPECT_EQ(snapshot.items[0]->title(), QStringLiteral("New Master"));
    // The rest of the subtitle is the time taken, which differs from run to run.
    EXPECT_TRUE(snapshot.items[0]->subtitle().startsWith(QStringLiteral("Completed in ")))
        << snapshot.items[0]->subtitle().toStdString();
}

// New masters are made without undo, as a stack is: the step before them must not be undone over
// the library they changed, so Undo has nothing to undo after them.
TEST_F(NewMasterTest, ClearsTheUndoHistoryItCannotJoin) {
    const auto trashed = masterWith({1}, QStringLiteral("Trashed"))[0];
    select({trashed});
    browser->folderCommands().moveVersionsToTrash({});
    drain();
    ASSERT_TRUE(browser->undoManager()->canUndo());
    // The state after the move is checked again at the end; had the older step been undone, it
    // would no longer match.
    ASSERT_EQ(trashed->versionState(), 16);

    select({dark});
    browser->versionCommands().newMaster(QVariant());
    // The 2 is one master that masterWith made for the trashed version after mastersBefore was
    // taken, and one that New Master makes of the dark.
    ASSERT_TRUE(document::test::runUntil(
        [&] { return contextops::countObjectsForEntity<MOMaster>(context) == mastersBefore + 2; }));
    drain();
    EXPECT_FALSE(browser->undoManager()->canUndo());
    EXPECT_EQ(trashed->versionState(), 16) << "the older step stays done";
}

TEST_F(NewMasterTest, AVersionMadeSinceTheLastSaveIsFoundByTheWorker) {
    // SetUp saved before this version existed, and the test does not save again before the
    // command.
    const auto fresh = masterWith({1}, QStringLiteral("Fresh"))[0];
    fresh->setImageType(QStringLiteral("Flat"));
    render(fresh);
    // mastersBefore does not include the master of this version, so a new count is taken.
    const auto masters = contextops::countObjectsForEntity<MOMaster>(context);
    select({fresh});

    browser->versionCommands().newMaster(QVariant());
    ASSERT_TRUE(document::test::runUntil(
        [&] { return contextops::countObjectsForEntity<MOMaster>(context) == masters + 1; }));
    drain();
    const auto made = contextops::fetchObjectsForEntity<MOVersion>(
        context, QStringLiteral("name == %@ AND versionNumber > 0"), {QStringLiteral("Master of Fresh 1")});
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->imageType(), QStringLiteral("MasterFlat"));
    EXPECT_EQ(masterFiles(), 1);
    EXPECT_FALSE(fresh->isDeleted());
}

// A new master of a stack member joins its stack: the stack is told of its new member and
// rendered again (with it).
TEST_F(NewMasterTest, ANewMasterOfAMemberMakesItsStackAgain) {
    const auto stack = build().explicitStack(album, 3);
    const auto member = stack->versions().back();
    const auto stackVersion = stack->stackVersion();
    ASSERT_TRUE(stackVersion);
    // Just the member is given an image; the stack's other versions have none and are not
    // selected.
    render(member);
    const auto masters = contextops::countObjectsForEntity<MOMaster>(context);
    select({member});
    BusRecorder bus;

    browser->versionCommands().newMaster(QVariant());
    ASSERT_TRUE(document::test::runUntil(
        [&] { return contextops::countObjectsForEntity<MOMaster>(context) == masters + 1; }));
    drain();
    // The three members from the builder and the new master's version.
    EXPECT_EQ(stack->versions().size(), 4u);
    EXPECT_TRUE(std::ranges::any_of(engine->attributeSyncs, [&](const auto& sync) {
        return sync.uuid == stackVersion->uuid();
    })) << "the stack's render hears of its new member";
    bool rendered = false;
    for (const auto& update : bus.named(n::WillUpdateImagesNotification))
        rendered = rendered || document::test::uuidsIn(update).contains(stackVersion->uuid());
    EXPECT_TRUE(rendered) << "the stack is rendered again";
}

// The new member holds its member's picture, steps and alignment included, and joins the stack as
// its members are in it: with the pick, alignment and normalization settings they hold (which the
// Stack inspector shows for the stack), no other step of the member it was made of.
TEST_F(NewMasterTest, ANewMasterOfAMemberJoinsWithTheStacksAlignmentAndNothingElse) {
    const auto stack = build().explicitStack(album, 3);
    const auto member = stack->versions().back();
    render(member);
    // The Pick, Align and Normalize settings are to be carried over. The crop and the computed
    // transform are there to be left behind.
    const QVariantMap memberOptions{{"Pick.pickUUID", stack->pickVersion()->uuid()},
                                    {"Align.enable", true},
                                    {"Align.fitType", 3},
                                    {"Normalize.enable", true},
                                    {"Normalize.mode", 1},
                                    {"Crop.enable", true},
                                    {"Crop.size", "{100, 80}"},
                                    {"Align.transform.L0", "computed"}};
    {
        std::lock_guard lock(engine->syncMutex);
        // Every member holds the same settings, so it makes no difference which of them the
        // stack's values are read from.
        for (const auto& each : stack->versions())
            engine->synced[each->uuid()] = memberOptions;
        engine->options = nl::renderoptions::defaultOptions();
    }
    // A copy of the list, so the new member can later be found as the one that is not in it.
    const auto before = stack->versions();
    select({member});

    browser->versionCommands().newMaster(QVariant());
    // Waits for the stack to grow rather than for the number of masters, since joining the stack
    // is what is tested.
    ASSERT_TRUE(document::test::runUntil([&] { return stack->versions().size() == before.size() + 1; }));
    drain();
    std::shared_ptr<MOVersion> joined;
    for (const auto& version : stack->versions())
        if (std::ranges::find(before, version) == before.end())
            joined = version;
    ASSERT_TRUE(joined);
    const QVariantMap options = engine->renderOptions(joined);
    for (const char* key :
         {"Pick.pickUUID", "Align.enable", "Align.fitType", "Normalize.enable", "Normalize.mode"})
        EXPECT_EQ(options.value(key), memberOptions.value(key)) << key;
    // A missing key also reads as false, so the crop may be either absent or switched off. The
    // transform below must be absent altogether.
    EXPECT_FALSE(options.value("Crop.enable").toBool()) << "the crop is in the master's picture already";
    EXPECT_FALSE(options.contains("Align.transform.L0")) << "the member's results are its own";
}

class StoppedNewMasterTest : public NewMasterTest {
public:
    void adjustOptions(document::LibraryDocument::Options& o) override {
        activities->cancelOnAdd = true; // stopped before the first master is even finished
        o.activityService = activities;
    }
    // Made with the fixture object, so the test can read the same recorder that the document
    // reports to.
    std::shared_ptr<RecordingActivities> activities = std::make_shared<RecordingActivities>();
};

TEST_F(StoppedNewMasterTest, AStoppedRunLeavesNoMasterAndNoFile) {
    browser->versionCommands().newMaster(QVariant());
    ASSERT_TRUE(document::test::runUntil([&] {
        std::lock_guard lock(activities->mutex);
        return !activities->titles.isEmpty();
    }));
    // The run ends after its first master (its file written, then the stop seen) and cleans up.
    const std::shared_ptr<Progress> progress = [&] {
        // The progress is copied out under the lock and the lock is let go, so the wait below does
        // not hold it.
        std::lock_guard lock(activities->mutex);
        return activities->progresses.front();
    }();
    EXPECT_TRUE(document::test::runUntil(
        [&] { return progress->completedUnitCount() >= 1 && masterFiles() == 0; }, 10s))
        << "the file written before the stop is removed";
    drain();
    EXPECT_EQ(activities->titles, QStringList{"New Master"});
    EXPECT_EQ(contextops::countObjectsForEntity<MOMaster>(context), mastersBefore);
    EXPECT_EQ(masterFiles(), 0);
}

} // namespace
} // namespace nl::browser::test
