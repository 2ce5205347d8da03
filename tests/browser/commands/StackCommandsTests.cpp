// The stack commands: stacking, review and dropping versions on a version, each with its undo and
// redo where it has them, and dragging versions between views.

#include "VersionStepFixture.h"
#include "browser/BrowserCollectionViewItem.h"
#include "browser/ImageBrowserController.h"
#include "browser/OutlineBrowserController.h"
#include "browser/commands/StackCommands.h"
#include "model/MOAttachmentFile.h"
#include "model/MOVersionTag.h"
#include "model/NoteManager.h"
#include "renderoptions/OptionValues.h"
#include "support/ExpectedAssertions.h"
#include "widgets/Badges.h"

#include <algorithm>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

namespace nl::browser::test {
namespace {

// Gives the tests their own suite name. The browser, the engine that records syncs, undo(), redo()
// and dragOf() come with the fixture it derives from.
class StackCommandsTest : public VersionStepFixture {};

// ---- Stacking ----

TEST_F(StackCommandsTest, StackWritesRenderOptionsByStackTypeAndImageType) {
    // An option stacking has nothing to do with. It has to come back unchanged in what each member
    // is synced with.
    const QVariantMap base{{QStringLiteral("Crop.enable"), false}};
    // For the last case: the engine already answers with a Stack.enable, so stacking must leave
    // the stack version's options alone and sync nothing for it.
    const QVariantMap stackEnabled{{key::stackEnable.name, true}, {key::stackType.name, 1}};
    // With stack type 2 the image types decide what the members get. Flats get Normalize with mode
    // 0; lights get Align and Normalize with mode 1; a mix of lights and flats gets nothing but
    // the pick. Type 0 adds nothing but the pick even for lights.
    const struct {
        const char* name;
        qint64 stackType;
        QStringList types;
        QVariantMap options; // what the engine answers for versions it has no options of
        QVariantMap memberAdds;
        bool stackVersionSynced;
    } cases[] = {
        {"flats, type 2",
         2,
         {"Flat", "Flat"},
         base,
         {{key::normalizeEnable.name, true}, {key::normalizeMode.name, 0}},
         true},
        {"lights, type 2",
         2,
         {"Light", "Light"},
         base,
         {{key::alignEnable.name, true},
          {key::alignInterpolation.name, 1},
          {key::alignFitType.name, 3},
          {key::normalizeEnable.name, true},
          {key::normalizeMode.name, 1}},
         true},
        {"mixed, type 2", 2, {"Light", "Flat"}, base, {}, true},
        {"lights, type 0", 0, {"Light", "Light"}, base, {}, true},
        {"existing Stack.enable", 2, {"Dark", "Dark"}, stackEnabled, {}, false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        preferences->setObject(c.stackType, QStringLiteral("StackType"));
        engine->options = c.options;
        {
            std::lock_guard lock(engine->syncMutex);
            engine->synced.clear();
        }
        auto album = build().album(QStringLiteral("Album %1").arg(++round));
        VersionSet versions;
        for (int i = 0; i < c.types.size(); ++i) {
            auto version = named(QStringLiteral("v%1").arg(i), album->implicitStack(), c.types[i], i);
            // Starts as true so that the two outcomes can be told apart: with type 0 the flag
            // stays true, with type 2 it is worked out anew from the options, which for the mixed
            // frames hold only Crop.enable as false and the pick.
            version->setHasAdjustments(true);
            versions.insert(version);
        }
        selectFolder(album);
        select(versions);
        ASSERT_TRUE(browser->stackCommands().canStack());
        browser->stackCommands().stack({});
        drain();
        // Any member leads to the new stack, since all of them are in it.
        const auto made = (*versions.begin())->stack();
        ASSERT_TRUE(made && !made->isImplicit());
        const QString pick = made->pickVersion()->uuid();
        for (const auto& version : versions) {
            // Built in layers, later ones replacing equal keys: what the engine answered before,
            // then the pick, then what the case adds. The comparison is on the whole map, so an
            // option too many fails as well as one missing.
            QVariantMap expected = c.options;
            expected.insert(key::pickUUID.name, pick);
            expected.insert(c.memberAdds);
            EXPECT_EQ(engine->synced[version->uuid()], expected) << version->name().toStdString();
            EXPECT_EQ(version->hasAdjustments(), c.stackType == 0 || renderoptions::hasAdjustments(expected))
                << "type 0 leaves it as it was";
        }
        // The stack version is synced with exactly the pick, the switch, the type from the
        // preferences and the threshold. Crop.enable, which the engine answers for it too, is not
        // passed on.
        const auto stackVersion = made->stackVersion();
        if (c.stackVersionSynced)
            EXPECT_EQ(engine->synced[stackVersion->uuid()], (QVariantMap{{key::pickUUID.name, pick},
                                                                         {key::stackEnable.name, true},
                                                                         {key::stackType.name, c.stackType},
                                                                         {key::stackThreshold.name, 3.0}}));
        else
            EXPECT_FALSE(engine->synced.contains(stackVersion->uuid())) << "its own options stay";
    }
}

TEST_F(StackCommandsTest, StackingOneStackVersionWithALooseVersionReplacesTheStack) {
    auto b = build();
    auto album = b.album(QStringLiteral("Album"));
    auto old = b.explicitStack(album, 2);
    // Copied before stacking, because afterwards the old stack is deleted and its members belong
    // to the new one.
    const auto oldMembers = old->versions();
    auto loose = named(QStringLiteral("loose"), album->implicitStack());
    selectFolder(album);
    select({old->stackVersion(), loose});
    ASSERT_TRUE(browser->stackCommands().canStack());
    browser->stackCommands().stack({});
    drain();
    // Found through the loose version, since the old stack does not survive the command.
    const auto made = loose->stack();
    ASSERT_TRUE(made && !made->isImplicit());
    // The selected stack version stands for its two members, which with the loose version make
    // three; it does not become a member itself.
    EXPECT_EQ(made->versions().size(), 3u);
    for (const auto& member : oldMembers)
        EXPECT_EQ(member->stack(), made);
    EXPECT_TRUE(objectops::wasDeleted(*old));

    // A part of a stack can be stacked into a new one. The whole of it cannot, as it is that stack
    // already.
    select(VersionSet(oldMembers.begin(), oldMembers.end()));
    EXPECT_TRUE(browser->stackCommands().canStack()) << "two of three members";
    select({oldMembers[0], oldMembers[1], loose});
    EXPECT_FALSE(browser->stackCommands().canStack()) << "exactly the members of a stack";
}

// A stack lives in an album: versions in none (the Inbox, where an import puts the files lying
// directly in the chosen folder) cannot be stacked, so Stack is disabled there rather than doing
// nothing. In an album the same versions can.
TEST_F(StackCommandsTest, VersionsInNoAlbumCannotBeStacked) {
    // Made with no stack given, which leaves these versions outside any album. The second pair
    // below differs from them just in having one, so the album alone decides the answer.
    const VersionSet loose{named(QStringLiteral("a"), nullptr),
                           named(QStringLiteral("b"), nullptr, "Light", 1)};
    selectFolder(MOFolder::inboxFolder(context));
    select(loose);
    // Makes sure the Inbox took the selection; canStack would also be expected to refuse an empty
    // one, and the check below would then prove nothing.
    ASSERT_EQ(browser->selectedVersions(), loose);
    EXPECT_FALSE(browser->stackCommands().canStack());

    const auto album = build().album(QStringLiteral("Album"));
    const VersionSet inAlbum{named(QStringLiteral("c"), album->implicitStack()),
                             named(QStringLiteral("d"), album->implicitStack(), "Light", 1)};
    selectFolder(album);
    select(inAlbum);
    EXPECT_TRUE(browser->stackCommands().canStack());
}

// A watched folder that imports into the Inbox stacks its frames there, in no album: Unstack
// dissolves such a stack as it does one in an album, whether its stack version is selected in
// the Inbox or its members inside the open stack (which is then left for the Inbox).
TEST_F(StackCommandsTest, UnstackDissolvesAStackInNoAlbum) {
    const auto inbox = MOFolder::inboxFolder(context);
    // The two rounds reach the same stack by different selections: first its stack version, as the
    // Inbox lists it, then the frames from inside the open stack. The outcome has to be the same
    // for both.
    for (const bool open : {false, true}) {
        SCOPED_TRACE(open ? "members in the open stack" : "the stack version in the Inbox");
        VersionSet frames;
        for (int i = 0; i < 3; ++i)
            frames.insert(named(QStringLiteral("frame %1").arg(i), nullptr, QStringLiteral("Light"), i));
        // No album is passed, which is what makes this a stack of the Inbox; the assertion after
        // it confirms that it has a stack version and no album.
        const auto stack = MOStack::stack(frames, nullptr, context);
        ASSERT_TRUE(stack && stack->stackVersion() && !stack->album());
        const auto stackVersion = stack->stackVersion();
        selectFolder(inbox);
        if (open) {
            // Opens the stack in the browser as a double click would lead to it, so that Unstack
            // also has a view to leave: the stack must be gone from the query state afterwards.
            document->post(document::events::WillFocusStack{document::uuidOf(stack)}, nullptr);
            drain();
            ASSERT_EQ(browser->queryState().stack, stack);
            select(frames);
        } else {
            select({stackVersion});
        }
        ASSERT_TRUE(browser->stackCommands().canUnstack());
        // The engine answers that the frames are aligned and know their pick, so there is
        // something for Unstack to switch off.
        engine->options = {{key::pickUUID.name, stack->pickVersion()->uuid()}, {key::alignEnable.name, true}};
        {
            std::lock_guard lock(engine->syncMutex);
            engine->synced.clear();
        }
        browser->stackCommands().unstack({});
        drain();
        EXPECT_TRUE(objectops::wasDeleted(*stack));
        EXPECT_TRUE(objectops::wasDeleted(*stackVersion));
        for (const auto& frame : frames) {
            EXPECT_FALSE(frame->isSubVersion()) << frame->name().toStdString();
            EXPECT_FALSE(frame->album());
            // The whole map is compared: alignment and normalising are switched off, and the uuid
            // of the pick, which the engine answered with a moment ago, is not written again.
            EXPECT_EQ(engine->synced[frame->uuid()],
                      (QVariantMap{{key::alignEnable.name, false}, {key::normalizeEnable.name, false}}));
        }
        // The freed frames take over the selection in both rounds, also where the deleted stack
        // version had been selected.
        EXPECT_EQ(document->selectedVersions(), frames);
        EXPECT_FALSE(browser->queryState().stack);
        EXPECT_EQ(browser->queryState().folder, inbox);
        for (const auto& frame : frames)
            EXPECT_TRUE(browser->versionModel()->contains(frame->uuid())) << "shown in the Inbox";
    }
}

// Every way a version joins an explicit stack gives it the stack's pick and the Align and
// Normalize settings the members hold: their own when they agree (here switched and tuned by
// hand), else those stacking gives lights. The members keep theirs. A drop's undo gives the
// versions their earlier options back, its redo the joined ones.
TEST_F(StackCommandsTest, AVersionJoinsAStackWithTheSettingsItsMembersHold) {
    // The joining version's own options. Align and Normalize are off here so that a setting taken
    // over shows as a change, while Crop.enable must survive the joining.
    const QVariantMap base{{key::alignEnable.name, false},
                           {key::normalizeEnable.name, false},
                           {QStringLiteral("Crop.enable"), true}};
    // Differs from what stacking gives lights in the fit type (2, not 3), the interpolation (0,
    // not 1) and the normalize mode (0, not 1). So settings taken from the members cannot be
    // mistaken for the automatic ones.
    const QVariantMap handTuned{{key::alignEnable.name, true},     {key::alignFitType.name, 2},
                                {key::alignInterpolation.name, 0}, {key::normalizeEnable.name, true},
                                {key::normalizeMode.name, 0},      {QStringLiteral("Crop.enable"), true}};
    QVariantMap handTunedSteps = handTuned; // what of it joins: the Align and Normalize settings
    handTunedSteps.remove(QStringLiteral("Crop.enable"));
    const QVariantMap alignedOff{{key::alignEnable.name, false}, {key::normalizeEnable.name, false}};
    // What lights get from stacking with type 2. It is the fallback when the two members disagree,
    // as in the third setting below.
    const QVariantMap automatic{{key::alignEnable.name, true},
                                {key::alignInterpolation.name, 1},
                                {key::alignFitType.name, 3},
                                {key::normalizeEnable.name, true},
                                {key::normalizeMode.name, 1}};
    // Stack and a plain drop bring the loose version itself into the stack, while a drop with Alt
    // and a new version from the master put a newly made version there. The rule about the
    // settings is the same for all four.
    enum class Path { StackCommand, Drop, DropCopy, NewVersionFromMaster };
    struct Settings {
        const char* name;
        QVariantMap first, second; // what the two members hold
        QVariantMap joined;        // what the joining version takes over its base options
        QVariantMap joiningBase;   // the joining version's own options before
    };
    const Settings settings[] = {
        {"members agree", handTuned, handTuned, handTuned, base},
        {"members agree on no alignment", alignedOff, alignedOff, alignedOff, base},
        {"members differ", handTuned, alignedOff, automatic, base},
        {"a joining version without options of its own", handTuned, handTuned, handTunedSteps, {}},
    };
    const std::pair<Path, const char*> paths[] = {{Path::StackCommand, "Stack command"},
                                                  {Path::Drop, "drop on the stack"},
                                                  {Path::DropCopy, "drop of a copy on the stack"},
                                                  {Path::NewVersionFromMaster, "new version from master"}};
    preferences->setObject(2, QStringLiteral("StackType"));
    int round = 0;
    // Every way in is run with every setting, which makes sixteen rounds, each in an album of its
    // own.
    for (const auto& [path, pathName] : paths)
        for (const auto& c : settings) {
            SCOPED_TRACE(std::string(pathName) + ", " + c.name);
            auto b = build();
            auto album = b.album(QStringLiteral("Album %1").arg(++round));
            auto stack = b.explicitStack(album, 2);
            const auto members = stack->versions();
            const QString pick = stack->pickVersion()->uuid();
            auto loose = named(QStringLiteral("loose"), album->implicitStack(), QStringLiteral("Light"), 60);
            {
                // engine->options is the answer for a version without an entry in synced, so the
                // loose version and any new one start from the joining options, while the two
                // members answer with the entries written here.
                std::lock_guard lock(engine->syncMutex);
                engine->options = c.joiningBase;
                engine->synced.clear();
                engine->synced[members[0]->uuid()] = c.first;
                engine->synced[members[1]->uuid()] = c.second;
                // Real members of a stack hold its pick as well. It is added after the settings,
                // so that the maps of the table stay free of a uuid that changes from round to
                // round.
                engine->synced[members[0]->uuid()].insert(key::pickUUID.name, pick);
                engine->synced[members[1]->uuid()].insert(key::pickUUID.name, pick);
            }
            // Made lights, since the settings that disagreeing members fall back on depend on the
            // image type.
            for (const auto& member : members)
                member->setImageType(QStringLiteral("Light"));
            selectFolder(album);
            // The path is captured by value: the window keeps this function after the round that
            // set it has ended.
            window->keyboardModifiers = [path] {
                return Qt::KeyboardModifiers(path == Path::DropCopy ? Qt::AltModifier : Qt::NoModifier);
            };

            std::shared_ptr<MOVersion> joined;
            switch (path) {
            case Path::StackCommand:
                select({stack->stackVersion(), loose});
                ASSERT_TRUE(browser->stackCommands().canStack());
                browser->stackCommands().stack({});
                drain();
                joined = loose;
                break;
            case Path::Drop:
            case Path::DropCopy: {
                const auto data = dragOf({loose});
                ASSERT_TRUE(browser->acceptDrop(data.get(), stack->stackVersion()));
                drain();
                // The joined version is the one that is neither of the two old members. It is
                // looked up this way because a drop with Alt brings in a copy and not the loose
                // version. The stack is asked from a member again, because a drop puts a new stack
                // in place of the old.
                for (const auto& version : members[0]->stack()->versions())
                    if (version != members[0] && version != members[1])
                        joined = version;
                break;
            }
            case Path::NewVersionFromMaster:
                // The master's own version, a light too.
                b.version(nullptr, 0, members[1]->master())->setImageType(QStringLiteral("Light"));
                select({members[1]});
                browser->versionCommands().newMasterVersion({});
                drain();
                // Here the stack itself takes the new version, so it can be asked directly, unlike
                // after a drop.
                for (const auto& version : stack->versions())
                    if (version != members[0] && version != members[1])
                        joined = version;
                break;
            }
            ASSERT_TRUE(joined);
            const auto made = members[0]->stack();
            ASSERT_TRUE(made && !made->isImplicit() && joined->stack() == made);
            // Later layers win. Where the members differ, the base has Align off, the automatic
            // settings switch it on, Crop.enable stays true from the base, and the pick comes
            // last, since the new stack may have another pick than the old one.
            QVariantMap expected = c.joiningBase;
            expected.insert(c.joined);
            expected.insert(key::pickUUID.name, made->pickVersion()->uuid());
            // Checked key by key with valuesEqual, so that a number stored as another type still
            // counts as equal. Options beyond the expected ones are not looked at here.
            const QVariantMap options = engine->renderOptions(joined);
            for (auto it = expected.begin(); it != expected.end(); ++it)
                EXPECT_TRUE(renderoptions::valuesEqual(options.value(it.key()), it.value()))
                    << it.key().toStdString() << " is " << options.value(it.key()).toString().toStdString();
            EXPECT_EQ(joined->hasAdjustments(), renderoptions::hasAdjustments(options));
            // Where the second member has Align off it holds no fit type at all. Both sides are
            // then an invalid variant, so the check also catches a fit type written to a member
            // that had none.
            EXPECT_EQ(engine->renderOptions(members[1]).value(key::alignFitType.name),
                      c.second.value(key::alignFitType.name))
                << "a member keeps its settings";

            // What follows is about the loose version moving in and out. Stack clears the undo
            // history, and the other two ways leave the loose version where it was, so only the
            // plain drop can be checked like this.
            if (path != Path::Drop)
                continue;
            undo();
            // The whole map is compared, so the uuid of the pick has to be gone again too.
            EXPECT_EQ(engine->renderOptions(loose), c.joiningBase) << "undo gives the earlier options back";
            redo();
            EXPECT_EQ(engine->renderOptions(loose), options) << "redo the joined ones";
        }
}

// Stacking two stacks, or a drop of a stack on a stack, makes the stack of the new pick's stack
// whole again: the other stack's members join it as loose versions do, with the settings its
// members hold (here their own, switched off), so no stack is made of aligned and unaligned
// members; a stack mixed on purpose keeps its own mix. The new stack's version takes over what the
// user gave that stack's version: the stacking method and the plate solution.
TEST_F(StackCommandsTest, StacksStackedTogetherTakeTheSettingsOfThePicksStack) {
    // These are also the values stacking gives lights, which is why the mixed case can name the
    // same map as its result.
    const QVariantMap aligned{{key::alignEnable.name, true},
                              {key::alignFitType.name, 3},
                              {key::alignInterpolation.name, 1},
                              {key::normalizeEnable.name, true},
                              {key::normalizeMode.name, 1}};
    const QVariantMap unaligned{{key::alignEnable.name, false}, {key::normalizeEnable.name, false}};
    const QString solution = QStringLiteral("SIMPLE  = T");
    enum class Path { StackCommand, Drop };
    // The members of the other stack follow the pick's stack, on or off. Only where the pick's
    // members disagree do they get the automatic settings; the disagreeing members themselves stay
    // as they are.
    const struct {
        const char* name;
        Path path;
        QVariantMap first, second; // what the two members of the pick's stack hold
        QVariantMap joined;        // what the other stack's members then hold
    } cases[] = {
        {"Stack, the pick's stack aligned", Path::StackCommand, aligned, aligned, aligned},
        {"Stack, the pick's stack unaligned", Path::StackCommand, unaligned, unaligned, unaligned},
        {"drop of a stack on the pick's stack", Path::Drop, aligned, aligned, aligned},
        // Members that differ: the others get what an automatic stack gives lights.
        {"Stack, the pick's stack mixed", Path::StackCommand, aligned, unaligned, aligned},
    };
    preferences->setObject(2, QStringLiteral("StackType"));
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = build();
        auto album = b.album(QStringLiteral("Album %1").arg(++round));
        // The frames of this stack are the earlier ones, so its first member becomes the pick of
        // the merged stack. An assertion below pins that down, since everything expected here
        // depends on which stack the pick comes from.
        auto picks = b.explicitStack(album, 2, at(0));
        auto other = b.explicitStack(album, 2, at(30));
        for (const auto& stack : {picks, other})
            for (const auto& member : stack->versions())
                member->setImageType(QStringLiteral("Light"));
        const auto kept = picks->versions();
        const auto joining = other->versions();
        // Only this stack version has a solution, so finding it on the new one means that it was
        // handed over.
        picks->stackVersion()->setWcs(solution);
        {
            std::lock_guard lock(engine->syncMutex);
            // Without a general answer, a version shows only what was synced for it, so a setting
            // found later was really written to that version.
            engine->options = {};
            engine->synced.clear();
            engine->synced[kept[0]->uuid()] = c.first;
            engine->synced[kept[1]->uuid()] = c.second;
            // The other stack holds the opposite of the pick's stack's first member.
            for (const auto& member : joining)
                engine->synced[member->uuid()] = c.first == unaligned ? aligned : unaligned;
            // The stack type 3 differs from the 2 in the preferences. If the new stack version
            // ends with 3, it took the method over from this one and was not set up afresh.
            engine->synced[picks->stackVersion()->uuid()] = {
                {key::stackEnable.name, true}, {key::stackType.name, 3}, {key::stackThreshold.name, 3.0}};
        }
        selectFolder(album);
        if (c.path == Path::StackCommand) {
            select({picks->stackVersion(), other->stackVersion()});
            ASSERT_TRUE(browser->stackCommands().canStack());
            browser->stackCommands().stack({});
        } else {
            const auto data = dragOf({other->stackVersion()});
            ASSERT_TRUE(browser->acceptDrop(data.get(), picks->stackVersion()));
        }
        drain();
        const auto made = kept[0]->stack();
        ASSERT_TRUE(made && !made->isImplicit());
        // The two members of each stack, without either stack version.
        ASSERT_EQ(made->versions().size(), 4u);
        const QString pick = made->pickVersion()->uuid();
        ASSERT_EQ(pick, kept[0]->uuid());
        for (const auto& member : joining) {
            const QVariantMap options = engine->renderOptions(member);
            for (auto it = c.joined.begin(); it != c.joined.end(); ++it)
                EXPECT_TRUE(renderoptions::valuesEqual(options.value(it.key()), it.value()))
                    << it.key().toStdString() << " is " << options.value(it.key()).toString().toStdString();
            EXPECT_EQ(options.value(key::pickUUID.name), pick);
        }
        // Tells the mixed case from the others: its second member stays unaligned although the
        // members that joined are now aligned.
        EXPECT_EQ(engine->renderOptions(kept[1]).value(key::alignEnable.name),
                  c.second.value(key::alignEnable.name))
            << "the pick's stack keeps its own";
        const auto stackVersion = made->stackVersion();
        EXPECT_EQ(stackVersion->wcs(), solution) << "the solution stays the stack's";
        const QVariantMap own = engine->renderOptions(stackVersion);
        EXPECT_EQ(own.value(key::stackType.name).toLongLong(), 3) << "the stacking method the user chose";
        EXPECT_EQ(own.value(key::pickUUID.name), pick);
    }
}

// A master made of a light is a light picture: stacked with lights it is aligned as they are,
// and so is a stack that holds one. Stack over a light and that master aligns both; Stack of that
// stack (holding the earliest light, so the pick's) with an aligned stack keeps every member
// aligned (not one star per member).
TEST_F(StackCommandsTest, AMasterOfALightStacksAlignedWithLights) {
    const QVariantMap automatic{{key::alignEnable.name, true},
                                {key::alignInterpolation.name, 1},
                                {key::alignFitType.name, 3},
                                {key::normalizeEnable.name, true},
                                {key::normalizeMode.name, 1}};
    preferences->setObject(2, QStringLiteral("StackType"));
    auto b = build();
    auto album = b.album(QStringLiteral("Pleiades"));
    // Six lights taken later than the two loose versions below, so the pick of the final stack
    // comes from the pair and the six are the ones that join.
    auto aligned = b.explicitStack(album, 6, at(30));
    const auto six = aligned->versions();
    auto first = named(QStringLiteral("light 0001"), album->implicitStack(), QStringLiteral("Light"), 0);
    auto master = named(QStringLiteral("Master of light 0002"), album->implicitStack(),
                        QStringLiteral("MasterLight"), 1);
    {
        std::lock_guard lock(engine->syncMutex);
        // The six get the settings of an automatic stack directly. The light and the master get
        // none, so whatever they show later came from the Stack command.
        engine->options = {};
        engine->synced.clear();
        for (const auto& member : six) {
            member->setImageType(QStringLiteral("Light"));
            engine->synced[member->uuid()] = automatic;
        }
    }
    // Looks only at the Align and Normalize settings and names the version and the key that are
    // off, since one frame that fell out of line is what this test is after.
    const auto expectAligned = [&](const std::vector<std::shared_ptr<MOVersion>>& versions) {
        for (const auto& version : versions) {
            const QVariantMap options = engine->renderOptions(version);
            for (auto it = automatic.begin(); it != automatic.end(); ++it)
                EXPECT_TRUE(renderoptions::valuesEqual(options.value(it.key()), it.value()))
                    << version->name().toStdString() << ": " << it.key().toStdString() << " is "
                    << options.value(it.key()).toString().toStdString();
        }
    };
    selectFolder(album);

    // The first step stacks a light with a master of a light. Were the master taken for another
    // kind of picture, the two would count as mixed and get no alignment.
    select({first, master});
    ASSERT_TRUE(browser->stackCommands().canStack());
    browser->stackCommands().stack({});
    drain();
    const auto two = first->stack();
    ASSERT_TRUE(two && !two->isImplicit() && master->stack() == two);
    expectAligned({first, master});

    // The second step builds on the first: the pair is now the pick's stack, and its settings pass
    // to the six. A pair without alignment would therefore switch the six off.
    select({two->stackVersion(), aligned->stackVersion()});
    ASSERT_TRUE(browser->stackCommands().canStack());
    browser->stackCommands().stack({});
    drain();
    const auto eight = first->stack();
    ASSERT_TRUE(eight && !eight->isImplicit());
    // Two from the pair and six from the other stack. The earliest light is still the pick.
    ASSERT_EQ(eight->versions().size(), 8u);
    EXPECT_EQ(eight->pickVersion(), first);
    expectAligned(eight->versions());
}

// What the user put on a stack version, as the new stack version shows it: name, rating, colour
// label, tags, note, attachments, favourite and album.
struct StackVersionMarks {
    // May also be the name stacking itself gave. The checks read the marks of a version back
    // before the command runs, so such a name need not be known in advance.
    QString name;
    int rating = 0;
    int colorLabel = 0;
    QSet<QString> tags;
    QString note;
    QSet<QString> attachments; // the attached files' names
    bool favorite = false;
    QString album;

    // Compares all the fields at once. A new field is compared without further work, but marksOf
    // has to read it and PrintTo should show it, or a mismatch would be hard to find in the
    // output.
    friend bool operator==(const StackVersionMarks&, const StackVersionMarks&) = default;
    // GoogleTest finds this by argument lookup and uses it when a comparison fails; without it the
    // failure would show raw bytes.
    friend void PrintTo(const StackVersionMarks& m, std::ostream* os) {
        *os << "name " << m.name.toStdString() << ", rating " << m.rating << ", label " << m.colorLabel
            << ", tags " << QStringList(m.tags.values()).join(u',').toStdString() << ", note \""
            << m.note.toStdString() << "\", attachments "
            << QStringList(m.attachments.values()).join(u',').toStdString() << ", favorite " << m.favorite
            << ", album " << m.album.toStdString();
    }
};

// Stack, the command and a drop on a stack, replaces one stack or merges two: the new stack
// version keeps what the user put on the old one (of several: the notes joined in order, the tags
// together, the rating and label of the stack of the new pick), a drop's undo gives the old one
// back as it was, and no note or attachment is left in the package with nothing to point to it.
TEST_F(StackCommandsTest, TheNewStackVersionKeepsWhatTheUserPutOnTheStacksItReplaces) {
    // The source files of the attachments lie here, outside the library's package, and are removed
    // when the test ends.
    QTemporaryDir files;
    ASSERT_TRUE(files.isValid());
    const auto fileAt = [&](const QString& name) {
        const QString path = files.filePath(name);
        QFile file(path);
        // An EXPECT, because a fatal assertion returns without a value and this lambda has to
        // return a URL.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(name.toUtf8());
        return QUrl::fromLocalFile(path);
    };
    const auto notes = document->noteManager();
    const auto tag = [&](const QString& name) {
        return std::static_pointer_cast<graph::ManagedObject>(MOVersionTag::newTag(context, name, 1, {}));
    };
    // Marks a stack version as the user would.
    const auto mark = [&](const std::shared_ptr<MOVersion>& version, const StackVersionMarks& m) {
        // With no name given, the version keeps the one stacking gave it.
        if (!m.name.isEmpty())
            version->setName(m.name);
        version->setRating(m.rating);
        version->setColorLabel(m.colorLabel);
        std::vector<graph::ManagedObjectPtr> tags;
        for (const QString& name : m.tags)
            tags.push_back(tag(name));
        version->setObjects(MOVersion::Key::tags.name(), tags);
        // The note is filed under the uuid of the version. That is how the check for leftovers
        // further down matches note files to their owners.
        ASSERT_OK(notes->writeNote(AttributedString(m.note), version->uuid()));
        for (const QString& name : m.attachments)
            ASSERT_TRUE(version->attachFileWithURL(fileAt(name), true));
        if (m.favorite)
            version->setState(VersionState::favorites);
    };
    // The counterpart of mark: reads the marks back from the model and the note manager. Tags and
    // attachments are reduced to sets of names, so their order does not matter and a tag that both
    // stacks had shows up once.
    const auto marksOf = [&](const std::shared_ptr<MOVersion>& version) {
        StackVersionMarks m{version->name(), version->rating(), version->colorLabel()};
        for (const auto& t : version->tags())
            m.tags.insert(t->name());
        if (notes->hasNote(version->uuid()))
            if (auto note = notes->readNote(version->uuid()))
                m.note = note->string();
        // The file name is what the marks were written with, so the rest of the location is left
        // out.
        for (const auto& attachment : version->attachments())
            m.attachments.insert(attachment->resolveURL().fileName());
        m.favorite = version->state() == VersionState::favorites;
        const auto album = version->album();
        m.album = album ? album->name() : QString();
        return m;
    };
    // Every note file names a version or folder, every attachment copy and record has an owner.
    const auto expectNothingLeftOver = [&](const char* when) {
        // Collects the uuids of what still exists, then goes through the package on disk. The
        // records come first, because a file is left over exactly when none of these uuids
        // accounts for it.
        QSet<QString> owners, attachments;
        for (const auto& version : contextops::fetchObjectsForEntity<MOVersion>(context))
            owners.insert(version->uuid());
        for (const auto& folder : contextops::fetchObjectsForEntity<MOFolder>(context))
            owners.insert(folder->uuid());
        for (const auto& attachment : contextops::fetchObjectsForEntity<MOAttachmentFile>(context)) {
            attachments.insert(attachment->uuid());
            // A record that no version and no folder holds would keep its copy on disk from being
            // noticed below, so it is an error in itself.
            EXPECT_FALSE(attachment->versions().empty() && attachment->folders().empty())
                << when << ": an attachment record nothing has";
        }
        const QDir package(document->packagePath());
        for (QDirIterator it(package.filePath(QStringLiteral("Notes")), {QStringLiteral("*.rtf")},
                             QDir::Files, QDirIterator::Subdirectories);
             it.hasNext();) {
            // The name without the last extension is the uuid of the version or folder the note
            // belongs to.
            const QFileInfo info(it.next());
            EXPECT_TRUE(owners.contains(info.completeBaseName()))
                << when << ": a note of nothing " << info.filePath().toStdString();
        }
        // The copies lie two levels down, and the directory at the second level bears the uuid of
        // the attachment's record.
        for (QDirIterator it(package.filePath(QStringLiteral("Attachments")),
                             QDir::Dirs | QDir::NoDotAndDotDot);
             it.hasNext();)
            for (const QString& container : QDir(it.next()).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
                EXPECT_TRUE(attachments.contains(container))
                    << when << ": an attachment copy of nothing " << container.toStdString();
    };
    const auto saveForGood = [&] {
        // The history goes before the save. While a step could still bring a stack version back,
        // its note and files have to be kept, so only now can the check for leftovers ask for them
        // to be gone.
        undoManager().removeAllActions();
        ASSERT_OK(document->save());
        drain();
    };

    const StackVersionMarks first{QStringLiteral("Pleiades, night 1"),
                                  3,
                                  6,
                                  {QStringLiteral("keepme"), QStringLiteral("M45")},
                                  QStringLiteral("stack note"),
                                  {QStringLiteral("log.txt")},
                                  true};
    // Named as stacking names it: the name goes with the stack.
    const StackVersionMarks second{QString(),
                                   5,
                                   1,
                                   {QStringLiteral("second"), QStringLiteral("M45")},
                                   QStringLiteral("second note"),
                                   {QStringLiteral("flat.txt")},
                                   false};
    enum class Path { Command, Drop };
    // Command and drop are each run with one stack and a loose version, and with two stacks. The
    // command cannot be undone; the drop is taken back, repeated and taken back again.
    const struct {
        const char* name;
        Path path;
        bool twoStacks; // else one stack and a loose version taken before its frames
    } cases[] = {
        {"Stack over a stack and a loose version", Path::Command, false},
        {"Stack over two stacks", Path::Command, true},
        {"a loose version dropped on a stack", Path::Drop, false},
        {"a stack dropped on a stack", Path::Drop, true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = build();
        const QString albumName = QStringLiteral("Album %1").arg(++round);
        auto album = b.album(albumName);
        auto stack = b.explicitStack(album, 2, at(0));
        // Taken later than the first stack, so the new pick comes from the first one and its name,
        // rating and label are the ones to survive.
        auto other = c.twoStacks ? b.explicitStack(album, 2, at(30)) : nullptr;
        // Ten before the frames of the stack, so the earliest frame is one that never was in it.
        // The marks of the stack have to be kept all the same.
        auto loose =
            c.twoStacks ? nullptr : named(QStringLiteral("loose"), album->implicitStack(), "Light", -10);
        // Held as a shared pointer, so the object can still be asked whether it was deleted, and
        // for its uuid, after the command has replaced the stack.
        const auto firstVersion = std::shared_ptr<MOVersion>(stack->stackVersion());
        const auto secondVersion = other ? std::shared_ptr<MOVersion>(other->stackVersion()) : nullptr;
        mark(firstVersion, first);
        if (secondVersion)
            mark(secondVersion, second);
        // Read back from the version and not taken from the constant, because the album, and for
        // the second stack the name too, are only known once the version exists.
        StackVersionMarks firstBefore = marksOf(firstVersion);
        ASSERT_EQ(firstBefore.note, first.note);
        const auto secondBefore = secondVersion ? marksOf(secondVersion) : StackVersionMarks{};
        // A frame outlives every change of stack here, so it leads to whichever stack is current
        // after the command, the undo and the redo.
        const auto member = stack->versions().front();
        // Puts the notes and attachments on disk and empties the history, so that the undo further
        // down can only be the drop's.
        saveForGood();

        selectFolder(album);
        if (c.path == Path::Command) {
            select({firstVersion, c.twoStacks ? secondVersion : loose});
            ASSERT_TRUE(browser->stackCommands().canStack());
            browser->stackCommands().stack({});
        } else {
            const auto data = dragOf({c.twoStacks ? secondVersion : loose});
            ASSERT_TRUE(browser->acceptDrop(data.get(), firstVersion));
        }
        drain();
        const auto made = member->stack();
        ASSERT_TRUE(made && !made->isImplicit() && made != stack);
        ASSERT_TRUE(objectops::wasDeleted(*firstVersion));
        // Taken now, because the undo of a drop removes this version and its uuid is needed at the
        // end.
        const QString madeVersion = made->stackVersion()->uuid();
        StackVersionMarks expected = first;
        expected.album = albumName;
        // The tags become keepme, M45 and second, the note reads stack note, an empty line, second
        // note, and both files are attached. The rating stays 3 although the second stack had 5:
        // the pick's stack decides, not the higher number.
        if (c.twoStacks) {
            expected.tags.unite(second.tags);
            expected.note = first.note + QStringLiteral("\n\n") + second.note;
            expected.attachments.unite(second.attachments);
        }
        EXPECT_EQ(marksOf(made->stackVersion()), expected);

        if (c.path == Path::Drop) {
            undo();
            ASSERT_FALSE(objectops::wasDeleted(*firstVersion));
            EXPECT_EQ(member->stack(), stack);
            EXPECT_EQ(marksOf(firstVersion), firstBefore) << "undo gives the stack back as it was";
            if (secondVersion) {
                EXPECT_EQ(marksOf(secondVersion), secondBefore);
            }
            redo();
            // Looked up through the member again and not taken from the pointer held since before
            // the undo.
            ASSERT_TRUE(member->stack() && member->stack() != stack);
            EXPECT_EQ(marksOf(member->stack()->stackVersion()), expected) << "and redo the new one";
            // Undone for good: the new stack version's note goes, the old one's stays.
            undo();
        }
        saveForGood();
        expectNothingLeftOver("saved");
        // The render files of the stack version that is gone for good go too.
        const QString gone = c.path == Path::Drop ? madeVersion : firstVersion->uuid();
        {
            std::lock_guard lock(engine->syncMutex);
            EXPECT_TRUE(engine->removed.contains(gone)) << "no render files removed for the version gone: "
                                                        << engine->removed.join(u',').toStdString();
            // The other half of the rule: after the undone drop the old stack version is in use
            // again, so its render files must not have been removed.
            EXPECT_EQ(engine->removed.contains(firstVersion->uuid()), c.path == Path::Command);
        }
        if (c.path == Path::Drop) {
            EXPECT_EQ(marksOf(firstVersion), firstBefore);
        }
    }
}

// The canvas shows the focused version: after Stack over two stacks, a drop on the focused stack
// and the drop's undo it is a version that exists or none, never one that is gone.
TEST_F(StackCommandsTest, TheFocusNeverStaysOnAStackThatNoLongerExists) {
    enum class Path { Command, Drop };
    for (const Path path : {Path::Command, Path::Drop}) {
        SCOPED_TRACE(path == Path::Command ? "Stack over two stacks" : "a drop on the focused stack");
        auto b = build();
        auto album = b.album(path == Path::Command ? QStringLiteral("Command") : QStringLiteral("Drop"));
        auto first = b.explicitStack(album, 2, at(0));
        auto second = b.explicitStack(album, 2, at(30));
        const auto member = first->versions().front();
        selectFolder(album);
        select({first->stackVersion(), second->stackVersion()});
        // Selecting has to have set a focus, or the checks below would pass without anything to
        // lose.
        ASSERT_TRUE(document->focusedVersion());
        BusRecorder bus;
        if (path == Path::Command) {
            browser->stackCommands().stack({});
        } else {
            // Puts the focus on exactly the version that the drop is going to delete.
            document->post(document::events::WillFocusVersion{first->stackVersion()->uuid()}, nullptr);
            drain();
            const auto data = dragOf({second->stackVersion()});
            ASSERT_TRUE(browser->acceptDrop(data.get(), first->stackVersion()));
        }
        drain();
        const auto made = member->stack();
        ASSERT_TRUE(made && made != first);
        // Asked after the queue has run empty, as the focus may move some time after the stack is
        // gone.
        EXPECT_FALSE(document->isFocusedVersionDeleted());
        EXPECT_FALSE(bus.named(n::DidFocusVersionNotification).empty()) << "the canvas was not told";
        if (path == Path::Drop) {
            // Now the new stack version gets the focus, since that is the one the undo removes. It
            // is the same danger in the other direction.
            document->post(document::events::WillFocusVersion{made->stackVersion()->uuid()}, nullptr);
            drain();
            undo();
            EXPECT_FALSE(document->isFocusedVersionDeleted()) << "after the undo";
        }
    }
}

// Whatever the selection held (a frame and a stack, two stacks: stacks that Stack removes; loose
// frames; two members of the stack the browser has open), the new stack is what is selected and
// shown afterwards, in its album, so the next command acts on it. So also when the browser
// reloads before the document has taken the new selection, or has taken it but not yet moved the
// focus off the frames that joined the stack.
TEST_F(StackCommandsTest, StackSelectsAndShowsTheNewStack) {
    // The cases differ in what the command does away with: stacks whose stack versions were
    // selected, loose frames that move into the new stack, or part of a stack that the browser is
    // showing at the time.
    const struct {
        const char* name;
        int stacks;       // explicit stacks of two among the selection
        int frames;       // loose frames among it
        const char* type; // their image type
        bool members;     // two members of a stack of three, opened in the browser
    } cases[] = {
        {"a frame and a stack", 1, 1, "Light", false},
        {"two stacks", 2, 0, "Light", false},
        {"two frames", 0, 2, "Light", false},
        {"eight biases", 0, 8, "Bias", false},
        {"two members of the stack open", 0, 0, "Light", true},
    };
    // The moments at which the browser may reload: not at all, right after the command and before
    // the queue runs, or while the new selection is being announced and the focus is still on an
    // old frame.
    enum class Reload { None, BeforeTheSelection, BeforeTheFocus };
    // Runs on through all the rounds, so that everything that is built gets a time of its own.
    int minutes = 0;
    for (const Reload reload : {Reload::None, Reload::BeforeTheSelection, Reload::BeforeTheFocus})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", reload " + std::to_string(int(reload)));
            auto b = build();
            auto album = b.album(QString::fromUtf8(c.name));
            VersionSet selection;
            // One frame that is going to be in the new stack, whatever the case selects. It leads
            // to that stack after the command.
            std::shared_ptr<MOVersion> member;
            for (int i = 0; i < c.stacks; ++i) {
                const auto stack = b.explicitStack(album, 2, at(minutes += 10));
                member = stack->versions().front();
                selection.insert(stack->stackVersion());
            }
            for (int i = 0; i < c.frames; ++i) {
                member = named(QStringLiteral("frame %1").arg(i), album->implicitStack(),
                               QString::fromUtf8(c.type), minutes += 10);
                selection.insert(member);
            }
            // Another stack and a light besides, either of which the first cell may show.
            b.explicitStack(album, 2, at(minutes += 10));
            named(QStringLiteral("light"), album->implicitStack(), QStringLiteral("Light"), minutes += 10);
            selectFolder(album);
            if (c.members) {
                const auto open = b.explicitStack(album, 3, at(minutes += 10));
                document->post(document::events::WillFocusStack{document::uuidOf(open)}, nullptr);
                drain();
                ASSERT_EQ(browser->queryState().stack, open);
                // The first member is left out. Two of three can be stacked, whereas the complete
                // set would be refused.
                member = open->versions()[1];
                selection = {member, open->versions()[2]};
            }
            select(selection);
            ASSERT_TRUE(browser->stackCommands().canStack());
            browser->stackCommands().stack({});
            // Read before the queue runs: the stack exists as soon as the command returns, and
            // only the selection and the focus follow later. This gap is what the reloads aim at.
            const auto made = member->stack();
            ASSERT_TRUE(made && !made->isImplicit() && made->stackVersion());
            const VersionSet stackVersion{made->stackVersion()};
            // Just after the document took the stack's selection (its handler comes first).
            bool reloaded = false;
            const int watch = document::NotificationCenter::defaultCenter().addSubscriber(
                this, n::WillSelectVersionsNotification, [&](const document::Notification&) {
                    // Acts once, and only when the document already holds the new selection. Other
                    // selections pass through the same notification, and the reload itself may
                    // cause more.
                    if (reload != Reload::BeforeTheFocus || reloaded ||
                        document->selectedVersions() != stackVersion)
                        return;
                    reloaded = true;
                    // Confirms the moment: the selection is new, the focus is not yet.
                    EXPECT_NE(document->focusedVersion(), made->stackVersion());
                    browser->reloadData();
                });
            if (reload == Reload::BeforeTheSelection)
                browser->reloadData();
            drain();
            // The handler refers to variables of this round, so it has to be gone before they are.
            document::NotificationCenter::defaultCenter().removeObserver(watch);
            // Makes sure the hook fired in the rounds meant for it. Otherwise they would pass as
            // plain rounds without a reload.
            EXPECT_EQ(reloaded, reload == Reload::BeforeTheFocus);
            EXPECT_EQ(document->selectedVersions(), stackVersion);
            EXPECT_EQ(browser->selectedVersions(), stackVersion);
            EXPECT_EQ(document->focusedVersion(), made->stackVersion()) << "the canvas shows it";
            EXPECT_FALSE(browser->queryState().stack) << "the album shows it";
            EXPECT_EQ(browser->queryState().folder, album);
        }
}

TEST_F(StackCommandsTest, StackAndUnstackClearTheUndoHistorySoNoOlderStepMeetsAnotherGraph) {
    auto b = build();
    auto album = b.album(QStringLiteral("Album"));
    auto other = b.album(QStringLiteral("Other"));
    auto x = named(QStringLiteral("x"), album->implicitStack());
    auto y = named(QStringLiteral("y"), album->implicitStack());
    auto moved = named(QStringLiteral("moved"), album->implicitStack());
    selectFolder(album);
    select({moved});
    // Leaves an undo step from before the stacking, which is the older step whose fate this test
    // follows.
    browser->folderCommands().moveToAlbum(other->uuid());
    drain();
    ASSERT_TRUE(undoManager().canUndo());

    select({x, y});
    browser->stackCommands().stack({});
    drain();
    EXPECT_FALSE(undoManager().canUndo());
    // With the history empty this must do nothing: the moved version stays in the other album
    // instead of going back into a graph that stacking has changed.
    undo();
    EXPECT_EQ(moved->album(), other);
    expectCountersKept("after stacking");

    // A single member is enough to unstack the whole stack.
    select({x});
    ASSERT_TRUE(browser->stackCommands().canUnstack());
    // These options only answer for versions without an entry in synced. Stacking wrote one for x,
    // so it is erased below, and Unstack then finds x aligned and has something to switch off.
    engine->options = {{key::pickUUID.name, QStringLiteral("p")}, {key::alignEnable.name, true}};
    {
        std::lock_guard lock(engine->syncMutex);
        engine->synced.erase(x->uuid()); // x holds those options now
    }
    browser->stackCommands().unstack({});
    drain();
    EXPECT_FALSE(undoManager().canUndo());
    EXPECT_FALSE(x->isSubVersion());
    EXPECT_EQ(engine->synced[x->uuid()],
              (QVariantMap{{key::alignEnable.name, false}, {key::normalizeEnable.name, false}}));
}

// ---- Dragging and dropping ----

TEST_F(StackCommandsTest, DropValidation) {
    auto b = build();
    auto album = b.album(QStringLiteral("Album"));
    auto stack = b.explicitStack(album, 2);
    auto l1 = named(QStringLiteral("l1"), album->implicitStack());
    auto l2 = named(QStringLiteral("l2"), album->implicitStack());
    auto lockedAlbum = b.album(QStringLiteral("Locked"));
    auto locked = named(QStringLiteral("locked"), lockedAlbum->implicitStack());
    lockedAlbum->setLocked(true);
    auto elsewhere = named(QStringLiteral("elsewhere"), b.album(QStringLiteral("Else"))->implicitStack());
    // Writes the payload as a drag carries it: the path of the library's package and the uuids of
    // the versions. The path is what tells one library from another.
    auto drag = [&](const VersionSet& versions) {
        auto data = std::make_shared<QMimeData>();
        VersionDragPayload{document->packagePath(), MOVersion::uuidsFromVersions(versions)}.writeTo(*data);
        return data;
    };
    auto foreign = std::make_shared<QMimeData>();
    // Carries the uuid of a version that does exist here, so only the path of the other library
    // can be the reason to refuse it.
    VersionDragPayload{QStringLiteral("/elsewhere/Other.nllibrary"), {l1->uuid()}}.writeTo(*foreign);
    auto malformed = std::make_shared<QMimeData>();
    // Has the right MIME type and is proper JSON, but with a number and a string where a path and
    // a list belong. Reading it has to fail quietly.
    malformed->setData(VersionUUIDsMimeType, R"({"document": 3, "uuids": "x"})");
    // Starts as an empty drag and is then written over with a uuid that no version has, as when
    // the dragged version was deleted on the way.
    auto gone = drag({});
    VersionDragPayload{document->packagePath(), {QStringLiteral("no-such-uuid")}}.writeTo(*gone);

    const struct {
        const char* name;
        std::shared_ptr<QMimeData> data;
        std::shared_ptr<MOVersion> target;
        bool accepted;
    } cases[] = {
        {"loose on loose", drag({l1}), l2, true},
        {"loose on a stack version", drag({l1}), stack->stackVersion(), true},
        {"a stack version on loose", drag({stack->stackVersion()}), l2, true},
        {"on itself", drag({l1, l2}), l1, false},
        {"on a member of an explicit stack", drag({l1}), stack->versions()[0], false},
        {"on a version of a locked album", drag({l1}), locked, false},
        {"on a version of another album", drag({l1}), elsewhere, false},
        {"on no version", drag({l1}), nullptr, false},
        {"from another library", foreign, l2, false},
        {"malformed", malformed, l2, false},
        {"no version left", gone, l2, false},
    };
    // Anything other than a move counts as a refusal, whichever action is returned for it.
    for (const auto& c : cases)
        EXPECT_EQ(browser->validateDrop(c.data.get(), c.target) == Qt::MoveAction, c.accepted) << c.name;
    // acceptDrop is called without validateDrop before it, so it has to refuse the foreign drag
    // itself and before it asks the user.
    EXPECT_FALSE(browser->acceptDrop(foreign.get(), l2));
    EXPECT_TRUE(alerts->alerts.empty()) << "a refused drop asks nothing";
}

TEST_F(StackCommandsTest, DropAsksThenStacksOnlyWhatIsStillThere) {
    auto b = build();
    auto album = b.album(QStringLiteral("Album"));
    auto l1 = named(QStringLiteral("l1"), album->implicitStack());
    auto l2 = named(QStringLiteral("l2"), album->implicitStack());
    auto l3 = named(QStringLiteral("l3"), album->implicitStack());
    selectFolder(album);

    // The target goes while the question is open: nothing changes.
    const auto data = dragOf({l1});
    // True means that the drop was taken and the question asked, not that anything is stacked yet.
    // The stacking follows when the queue runs.
    ASSERT_TRUE(browser->acceptDrop(data.get(), l3));
    ASSERT_EQ(alerts->alerts.size(), 1u);
    // The count takes in the target: one dragged version and the one it was dropped on.
    EXPECT_EQ(alerts->alerts[0].messageText, QStringLiteral("Stack these 2 images?"));
    EXPECT_EQ(alerts->alerts[0].buttons, (QStringList{"Stack", "Cancel"}));
    // Happens between the question and the handling of the answer, so the versions have to be
    // looked up again once the user has agreed.
    context->deleteObject(l3);
    drain();
    EXPECT_FALSE(l1->isSubVersion());
    EXPECT_NE(undoManager().undoActionName(), QStringLiteral("Stack"));

    // Cancel changes nothing.
    alerts->answer = 1;
    ASSERT_TRUE(browser->acceptDrop(data.get(), l2));
    drain();
    EXPECT_FALSE(l1->isSubVersion());

    alerts->answer = 0;
    // The same drag data serves a third time. It holds uuids and not objects, so it stays usable
    // after the refused and the cancelled drop.
    ASSERT_TRUE(browser->acceptDrop(data.get(), l2));
    drain();
    EXPECT_TRUE(l1->isSubVersion());
    EXPECT_EQ(l1->stack(), l2->stack());
    EXPECT_EQ(undoManager().undoActionName(), QStringLiteral("Stack"));
    undo();
    EXPECT_FALSE(l1->isSubVersion());
    EXPECT_FALSE(l2->isSubVersion());
    redo();
    EXPECT_EQ(l1->stack(), l2->stack());
}

TEST_F(StackCommandsTest, OptionDropOnAStackVersionAddsCopiesAndOneUndoRemovesThem) {
    auto b = build();
    auto album = b.album(QStringLiteral("Album"));
    auto stack = b.explicitStack(album, 2);
    stack->stackVersion()->setName(QStringLiteral("Stack of Frame 1"));
    auto dropped = named(QStringLiteral("dropped"), album->implicitStack());
    dropped->setVersionState(4);
    // Goes with the state set on the line before. The counters are checked after the drop and
    // after the undo, when a copy of this version has come and gone, so they have to be right at
    // the start.
    album->setFavoriteVersions(1);
    const auto members = stack->versions();
    selectFolder(album);
    window->keyboardModifiers = [] { return Qt::KeyboardModifiers(Qt::AltModifier); };
    // Where every version is before the drop. The undo is compared with this as a whole, so a copy
    // or a stack version left behind would show.
    const auto versionsBefore = where();

    const auto data = dragOf({dropped});
    ASSERT_TRUE(browser->acceptDrop(data.get(), stack->stackVersion()));
    drain();
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(alerts->alerts[0].messageText,
              QStringLiteral("Add a copy of this image to stack “Stack of Frame 1”?"));
    // With Alt held, the drop adds a copy, which is also what the question says.
    EXPECT_FALSE(dropped->isSubVersion()) << "the dragged version stays where it is";
    const auto made = members[0]->stack();
    ASSERT_TRUE(made && !made->isImplicit());
    EXPECT_EQ(made->versions().size(), 3u) << "the members and the copy";
    EXPECT_EQ(members[1]->stack(), made);
    expectCountersKept("after the drop");

    // A single undo has to take back both the new copy and the exchange of the old stack for the
    // new one.
    undo();
    EXPECT_EQ(where(), versionsBefore) << "the copy and the new stack are gone";
    expectCountersKept("after undo");
}

TEST_F(StackCommandsTest, VersionsDragBetweenTwoViewsAndNotIntoAnotherLibrary) {
    auto b = build();
    auto album = b.album(QStringLiteral("Album"));
    auto stack = b.explicitStack(album, 2);
    auto l1 = named(QStringLiteral("l1"), album->implicitStack(), QStringLiteral("Light"), 10);
    auto l2 = named(QStringLiteral("l2"), album->implicitStack(), QStringLiteral("Light"), 11);
    selectFolder(album);
    QListView from, to;
    // Two models over the same version model stand for two views of one library, so the drag
    // leaves one and arrives in the other.
    VersionDragModel fromModel(browser, browser->versionModel());
    VersionDragModel toModel(browser, browser->versionModel());
    from.setModel(&fromModel);
    to.setModel(&toModel);
    // Finds the row that shows a version, or gives an invalid index when none does. The drop
    // checks need a valid one, which is why the other library's index is asserted first.
    auto index = [](VersionDragModel& model, const std::shared_ptr<MOVersion>& version) {
        for (int row = 0; row < model.rowCount(); ++row)
            if (model.version(model.index(row, 0)) == version)
                return model.index(row, 0);
        return QModelIndex();
    };
    EXPECT_EQ(fromModel.mimeData({index(fromModel, stack->versions()[0])}), nullptr)
        << "a member of an explicit stack does not start a drag";
    // The caller owns what mimeData returns, hence the unique pointer.
    std::unique_ptr<QMimeData> data(fromModel.mimeData({index(fromModel, l1)}));
    ASSERT_TRUE(data);
    EXPECT_FALSE(data->hasUrls()) << "the window's file drop leaves it alone";

    // Another library's view refuses it.
    auto otherDocument = makeDocument(QStringLiteral("Other.nllibrary"));
    ASSERT_TRUE(otherDocument);
    auto otherAlbum =
        nl::test::LibraryBuilder(otherDocument->managedObjectContext()).album(QStringLiteral("O"));
    auto theirs = nl::test::LibraryBuilder(otherDocument->managedObjectContext()).loose(otherAlbum);
    BrowserController otherBrowser(otherDocument);
    // Declared after its controller and so destroyed before it.
    const std::unique_ptr<QWidget> otherView(otherBrowser.view()); // in no window: the view is ours
    drain();
    VersionDragModel otherModel(&otherBrowser, otherBrowser.versionModel());
    ASSERT_TRUE(index(otherModel, theirs).isValid());
    // Row and column -1 with a valid parent is how Qt reports a drop on an item itself and not
    // between two.
    EXPECT_FALSE(otherModel.canDropMimeData(data.get(), Qt::MoveAction, -1, -1, index(otherModel, theirs)));

    const QModelIndex target = index(toModel, l2);
    ASSERT_TRUE(toModel.canDropMimeData(data.get(), Qt::MoveAction, -1, -1, target));
    ASSERT_TRUE(toModel.dropMimeData(data.get(), Qt::MoveAction, -1, -1, target));
    drain();
    EXPECT_EQ(l1->stack(), l2->stack());
    EXPECT_TRUE(l1->isSubVersion());
}

// ---- Review ----

TEST_F(StackCommandsTest, PromoteStepsAreExactAndUndoReSyncsTheOldWeight) {
    auto b = build();
    auto album = b.album(QStringLiteral("Album"));
    auto stack = b.explicitStack(album, 6);
    const auto members = stack->versions();
    auto member = members[1];
    // Starts at the bottom, so that the count of steps up to the limit is known.
    member->setWeight(0);
    selectFolder(album);
    select({member});
    double expected = 0;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(browser->stackCommands().canPromote()) << i;
        browser->stackCommands().promote({});
        drain();
        // The expected value is added up just as the weight is, in steps of one over the six
        // members, and compared without a tolerance. Working it out as i times a sixth could round
        // differently.
        expected = std::min(expected + 1.0 / 6, 1.0);
        EXPECT_EQ(member->weight(), expected) << i;
    }
    EXPECT_LT(member->weight(), 1.0) << "six sixths add up to just below 1";
    EXPECT_TRUE(browser->stackCommands().canPromote());
    // After six steps the weight is a hair below 1, so promoting is still allowed. This seventh
    // step is cut off at 1.0, and only then does canPromote say no.
    browser->stackCommands().promote({});
    drain();
    EXPECT_EQ(member->weight(), 1.0);
    EXPECT_FALSE(browser->stackCommands().canPromote());

    member->setWeight(0.1);
    b.explicitStack(album, 4)->versions()[0]->setWeight(0.1); // another stack, untouched
    auto four = b.explicitStack(album, 4)->versions()[2];
    // With one over the member count as the step, 0.1 minus a quarter would be -0.15; the weight
    // has to stop at 0.
    four->setWeight(0.1);
    select({four});
    browser->stackCommands().demote({});
    drain();
    EXPECT_EQ(four->weight(), 0.0) << "not below 0";

    // Undo puts the weight back and the live render hears of it; the refresh names the demoted
    // version although another is selected by then.
    select({member});
    BusRecorder bus;
    // Emptied before the undo, so the entries below are the undo's and not those of the demotion.
    engine->attributeSyncs.clear();
    undo();
    EXPECT_EQ(four->weight(), 0.1);
    // The model alone is not enough: the render in progress keeps weights of its own and has to be
    // told about the restored one as well.
    ASSERT_FALSE(engine->attributeSyncs.empty());
    EXPECT_EQ(engine->attributeSyncs.back().uuid, four->uuid());
    EXPECT_EQ(engine->attributeSyncs.back().weight, 0.1);
    const auto updates = fromBrowser(bus, n::WillUpdateImagesNotification);
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(document::test::uuidsIn(updates.back()), QStringList{four->uuid()});
    redo();
    EXPECT_EQ(four->weight(), 0.0);
    EXPECT_EQ(engine->attributeSyncs.back().weight, 0.0);
}

TEST_F(StackCommandsTest, ImplicitStacksPromoteToOneAndAcceptSyncsOnlyChangedWeights) {
    auto b = build();
    auto album = b.album(QStringLiteral("Album"));
    auto stack = b.explicitStack(album, 3);
    auto loose = named(QStringLiteral("loose"), album->implicitStack());
    loose->setWeight(0);
    const auto members = stack->versions();
    members[0]->setWeight(0);
    members[1]->setWeight(0.5);
    members[2]->setWeight(1);
    selectFolder(album);
    select({loose, members[0]});
    // One command, two rules. The loose version goes from 0 straight to 1, because its stack is
    // implicit, while the member of the stack of three goes up by a third.
    browser->stackCommands().promote({});
    drain();
    EXPECT_EQ(loose->weight(), 1.0);
    EXPECT_NEAR(members[0]->weight(), 1.0 / 3, 1e-12);

    select({loose});
    EXPECT_FALSE(browser->stackCommands().canPromote()) << "no member of an explicit stack";
    // Back to 0, as promoting left it at a third. The weights are now 0, 0.5 and 1, so the third
    // member already has what Accept sets and must not be synced.
    members[0]->setWeight(0);
    select(VersionSet(members.begin(), members.end()));
    engine->attributeSyncs.clear();
    browser->stackCommands().accept({});
    drain();
    for (const auto& m : members)
        EXPECT_EQ(m->weight(), 1.0);
    QStringList synced;
    for (const auto& s : engine->attributeSyncs)
        synced << s.uuid;
    // Sorted, because the order in which the versions are synced is not part of the rule.
    synced.sort();
    EXPECT_EQ(synced, document::test::sortedUuids({members[0], members[1]}));
}

TEST_F(StackCommandsTest, ReviewTests) {
    auto b = build();
    auto album = b.album(QStringLiteral("Album"));
    auto stack = b.explicitStack(album, 3);
    const auto members = stack->versions();
    const auto pick = stack->pickVersion();
    std::shared_ptr<MOVersion> other;
    // Takes the first member that is not the pick, whichever member the builder made the pick.
    for (const auto& m : members)
        if (m != pick && !other)
            other = m;
    auto loose = named(QStringLiteral("loose"), album->implicitStack());
    auto zero = b.explicitStack(album, 2)->versions()[0];
    zero->setWeight(0);
    auto lockedAlbum = b.album(QStringLiteral("Locked"));
    auto lockedMember = b.explicitStack(lockedAlbum, 2)->versions()[0];
    // The selections below come from more than one album, so no single folder is chosen.
    selectFolder(nullptr);
    // Picking and rejecting differ for the loose version: it can be rejected, but with no explicit
    // stack around it there is nothing it could be the pick of. A weight of 0 rules out both, and
    // so does a selection of two members.
    const struct {
        const char* name;
        VersionSet selection;
        bool pick, reject;
    } cases[] = {
        {"a member", {other}, true, true},
        {"the pick", {pick}, false, false},
        {"weight 0", {zero}, false, false},
        {"a stack version of three", {stack->stackVersion()}, false, false},
        {"two members", {other, pick}, false, false},
        {"a loose version", {loose}, false, true},
    };
    for (const auto& c : cases) {
        select(c.selection);
        EXPECT_EQ(browser->stackCommands().canPickVersion(), c.pick) << c.name;
        EXPECT_EQ(browser->stackCommands().canReject(), c.reject) << c.name;
    }
    lockedAlbum->setLocked(true);
    select({lockedMember});
    EXPECT_FALSE(browser->stackCommands().canPickVersion()) << "in a locked album";
}

TEST_F(StackCommandsTest, PickActsOnTheValidatedVersionAndRefreshesItsStack) {
    auto b = build();
    auto album = b.album(QStringLiteral("Album"));
    auto stack = b.explicitStack(album, 3);
    const auto members = stack->versions();
    const auto oldPick = stack->pickVersion();
    std::vector<std::shared_ptr<MOVersion>> others;
    for (const auto& m : members)
        if (m != oldPick)
            others.push_back(m);
    selectFolder(album);
    browser->setViewType(1);
    select({others[0]});
    // The clicked version is not the selected one, so the two can disagree. The test and the
    // command have to settle on the same one, or the user would see one version enabled and
    // another one picked.
    browser->setClickedVersion(others[1]); // the list's click outside the selection
    ASSERT_EQ(browser->stack(), nullptr) << "no stack is focused";
    ASSERT_TRUE(browser->stackCommands().canPickVersion());
    BusRecorder bus;
    browser->stackCommands().pickVersion({});
    drain();
    EXPECT_EQ(stack->pickVersion(), others[1]) << "the clicked version, which the test validated";
    const auto updates = fromBrowser(bus, n::WillUpdateImagesNotification);
    ASSERT_EQ(updates.size(), 1u);
    // Three members and the stack version, four in all: the badge moves between the members, and
    // the stack version shows the pick.
    VersionSet refreshed(members.begin(), members.end());
    refreshed.insert(stack->stackVersion());
    EXPECT_EQ(document::test::uuidsIn(updates[0]), document::test::sortedUuids(refreshed));

    engine->attributeSyncs.clear();
    undo();
    EXPECT_EQ(stack->pickVersion(), oldPick);
    bool oldPickSynced = false;
    // Searches all the syncs of the undo, as the old pick's need not be the last one.
    for (const auto& s : engine->attributeSyncs)
        oldPickSynced |= s.uuid == oldPick->uuid() && s.picked;
    EXPECT_TRUE(oldPickSynced) << "the live render gets its pick back";
}

// Review changes a version's weight or its stack's pick and posts no reload of the list: the grid
// and the list still draw the versions' badges again, also on undo.
TEST_F(StackCommandsTest, ReviewRedrawsTheBadgesOfTheVersionsItChanged) {
    auto b = build();
    auto album = b.album(QStringLiteral("Album"));
    auto stack = b.explicitStack(album, 3);
    const auto oldPick = stack->pickVersion();
    std::vector<std::shared_ptr<MOVersion>> others;
    for (const auto& m : stack->versions())
        if (m != oldPick)
            others.push_back(m);
    selectFolder(album);
    auto* cell = browser->imageBrowserController()->itemDelegate();
    auto* list = browser->outlineBrowserController();
    // The cache is shared, so it is emptied first and then given a finished thumbnail for each
    // member. The cells can then draw at once and do not wait for a render.
    ThumbnailCache::shared().clear();
    for (const auto& m : stack->versions()) {
        ThumbnailCacheEntry ready;
        ready.thumbnail = QImage(QSize(256, 171), QImage::Format_RGB32);
        ThumbnailCache::shared().setEntry(m->uuid(), ready);
    }
    // What the grid's cell and the list's badge column draw for the version now, once every
    // late answer has come.
    auto shows = [&](const std::shared_ptr<MOVersion>& version, const BadgeImage& badge) {
        // Asking is what sets the loading off, so the cell and the list are asked again and again
        // until the entry has its extended data.
        EXPECT_TRUE(document::test::runUntil([&] {
            const auto entry = cell->prepare(version); // as the view draws it
            list->badgesOf(version);
            return entry && entry->extended;
        }));
        drain();
        // Read afresh after the queue has run empty, since the entry from the wait may already be
        // out of date.
        const auto entry = cell->prepare(version);
        const BadgeList listed = list->badgesOf(version);
        // Compared by address: the badge images are shared objects, and a list of badges points to
        // them.
        const bool inGrid =
            std::ranges::find(entry->drawnFrom.badges, &badge) != entry->drawnFrom.badges.end();
        const bool inList = std::ranges::find(listed, &badge) != listed.end();
        // The grid and the list have to agree, so the answer of one of them can stand for both.
        EXPECT_EQ(inGrid, inList) << badge.name().toStdString();
        return inGrid;
    };
    const BadgeImage& pin = badges::pickBadgeImage();
    const BadgeImage& rejected = badges::rejectBadgeImage();
    // Besides checking the start, these calls make the views work the badges out once. A badge
    // that is kept and not drawn again after the command would then show up as the old one.
    ASSERT_TRUE(shows(oldPick, pin));
    ASSERT_FALSE(shows(others[0], pin));
    ASSERT_FALSE(shows(others[1], rejected));

    select({others[0]});
    ASSERT_TRUE(browser->stackCommands().canPickVersion());
    browser->stackCommands().pickVersion({});
    drain();
    EXPECT_FALSE(shows(oldPick, pin)) << "the old pick";
    EXPECT_TRUE(shows(others[0], pin)) << "the new pick";
    // The undo has to reach the views as well: the pin returns to the old pick and leaves the
    // other version.
    undo();
    EXPECT_TRUE(shows(oldPick, pin)) << "undone";
    EXPECT_FALSE(shows(others[0], pin)) << "undone";

    // Rejecting changes a weight and not the pick, so it is checked on the version that has had no
    // badge so far.
    select({others[1]});
    ASSERT_TRUE(browser->stackCommands().canReject());
    browser->stackCommands().reject({});
    drain();
    EXPECT_TRUE(shows(others[1], rejected));
}

} // namespace
} // namespace nl::browser::test
