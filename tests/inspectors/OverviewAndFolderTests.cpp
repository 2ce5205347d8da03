// The overview and folder inspectors on a real library in a library window: the effective state
// and the total integration, the tag write-back over differing selections, names and their undo,
// folder renames refused and taken, system folders, and notes over several versions.

#include "InspectorsTestSupport.h"
#include "attributes/MultiValue.h"
#include "attributes/RatingControl.h"
#include "attributes/owners/OverviewAttributes.h"
#include "browser/BrowserController.h"
#include "browser/ImageBrowserController.h"
#include "browser/OutlineBrowserController.h"
#include "document/NotificationCenter.h"
#include "foundation/text/AttributedString.h"
#include "inspectors/FolderInspectorViewController.h"
#include "inspectors/OverviewInspectorViewController.h"
#include "model/MOAlbum.h"
#include "model/MOFolder.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "model/MOVersionTag.h"
#include "model/NoteManager.h"
#include "model/ShellServices.h"
#include "platform/DeveloperLog.h"
#include "platform/UndoManager.h"

#include <QAbstractItemView>
#include <QTest>

#include <gtest/gtest.h>

namespace nl::inspectors::test {
namespace {

namespace tags = app::inspector_tags;

// Stands in for the desktop's services so that a refused edit's beep can be counted. User
// notifications are dropped.
class SoundRecorder final : public ShellServices {
public:
    void playSystemSound(const QString& name) override { sounds << name; }
    void postUserNotification(const QString&, const QString&, const QString&) override {}
    // Grows for the whole of one test and is never cleared, so a test that expects silence
    // compares with the count reached before.
    QStringList sounds;
};

// Adds to the shared inspector fixture the two inspectors under test and the steps of editing:
// change a value through its data source, type into a name field, or select a folder, each
// followed by a drain so that the results can be read at once.
class OverviewAndFolderTest : public InspectorsFixture {
protected:
    // The base has to run first, since the pane searched here comes from it. The cast gives null
    // for a controller of another type, and a fatal failure in SetUp keeps the test's body from
    // running on null pointers.
    void SetUp() override {
        InspectorsFixture::SetUp();
        overview =
            qobject_cast<OverviewInspectorViewController*>(pane->viewControllerWithTag(tags::Overview));
        folderInspector =
            qobject_cast<FolderInspectorViewController*>(pane->viewControllerWithTag(tags::Folder));
        ASSERT_TRUE(overview && folderInspector);
    }
    // Sets one value as a section's control would and returns how many undo steps that made. The
    // first drain comes before the clearing, so that work still queued from the setup is not
    // counted as part of the edit.
    std::size_t edit(AttributesDataSource& source, const QString& key, const QVariant& value) {
        drain();
        undo()->removeAllActions();
        source.setValue(key, value);
        drain();
        return undo()->undoCount();
    }
    // Imitates a user's typing: setText neither emits editingFinished nor leaves the field marked
    // as modified, so both are done by hand. The undo stack is emptied first, so a later count or
    // action name belongs to this rename alone.
    void typeName(QLineEdit* field, const QString& text) {
        undo()->removeAllActions();
        field->setText(text);
        // Must follow setText, which resets the modified flag to false.
        field->setModified(true);
        emit field->editingFinished();
        drain();
    }
    // Empties the version selection first, so that the folder alone is what the inspectors
    // describe. The window's folder is set before the event is posted, so whoever answers the
    // event already finds the new folder there.
    void selectFolder(const std::shared_ptr<MOFolder>& folder) {
        select({});
        window->setSelectedFolder(folder);
        document->post(document::events::DidSelectFolder{document::uuidOf(folder)}, nullptr);
        drain();
    }
    std::shared_ptr<SoundRecorder> shell = std::make_shared<SoundRecorder>();
    // Declared after shell because its initializer reads that pointer. Members are destroyed in
    // reverse order, so this scope ends while the recorder still exists.
    ScopedShellServices scopedShell{shell};
    // Both pointers are borrowed from the pane and stay null until SetUp has looked them up.
    OverviewInspectorViewController* overview = nullptr;
    FolderInspectorViewController* folderInspector = nullptr;
};

// In the rows, 1 is plain, 4 favourite, 8 archived and 16 trashed. Each expected value is the
// larger of the folder's and the version's, whichever side it comes from.
TEST_F(OverviewAndFolderTest, EffectiveStateWalksTheAlbumsFoldersAndTotalsSkipUnweightedFrames) {
    nl::test::LibraryBuilder build(context);
    struct Case {
        const char* name;
        int folderState;
        int versionState;
        int expected;
    };
    const Case cases[] = {
        {"archived folder over a favourite version", 8, 4, 8},
        {"trashed folder wins", 16, 4, 16},
        {"favourite folder over an archived version", 4, 8, 8},
        {"favourite folder over a trashed version", 4, 16, 16},
        {"plain folder: the version's own", 1, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The state sits on the grandparent while the album that holds the version is plain (1). A
        // lookup that stopped at the version's own album would miss it.
        auto parent = build.album(QStringLiteral("Parent"), c.folderState);
        auto album = build.album(QStringLiteral("Child"), 1, parent);
        auto version = build.loose(album);
        version->setVersionState(c.versionState);
        EXPECT_EQ(owners::effectiveState(*version), c.expected);
    }
    auto album = build.album(QStringLiteral("Stack"));
    auto stack = build.explicitStack(album, 10);
    for (const auto& member : stack->versions())
        member->setExposureDuration(120);
    // A frame of weight 0 adds nothing to the stack: of ten frames of 120 s nine count, which
    // gives 9 x 120 = 1080 s.
    stack->versions().front()->setWeight(0);
    const auto total = owners::totalExposure({stack->stackVersion()});
    ASSERT_TRUE(total);
    EXPECT_EQ(total->count, 9);
    EXPECT_EQ(total->seconds, 1080);
    // One frame by itself yields an empty result, not a total of one, although this frame is among
    // the nine counted above.
    EXPECT_FALSE(owners::totalExposure({stack->versions().back()}));
}

// The overview's duration is the one the stack's exported file and printed page give: nine
// weighing frames of 60 s make a sum of 540 s, while a mean or median stands for one frame's 60 s
// and a pick for its own.
TEST_F(OverviewAndFolderTest, AStacksDurationIsTheExposureItsPictureStandsFor) {
    nl::test::LibraryBuilder build(context);
    auto stack = build.explicitStack(build.album(QStringLiteral("Night")), 10);
    for (const auto& member : stack->versions())
        member->setExposureDuration(60);
    stack->versions().front()->setWeight(0);
    const auto stackVersion = stack->stackVersion();
    ASSERT_TRUE(stackVersion);
    // The stack version's own exposure is that of one frame. Pick, mean and median show it as it
    // is, and the sum alone has to replace it with 9 x 60 = 540.
    stackVersion->setExposureDuration(60);
    const struct {
        const char* name;
        qint64 stackType;
        double duration;
    } cases[] = {{"pick", 0, 60}, {"sum", 1, 540}, {"mean", 2, 60}, {"median", 3, 60}};
    // Selected once, before the loop: each change of stack type must reach the dictionary without
    // a new selection.
    select({stackVersion});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine->sync(stackVersion, {{QStringLiteral("Stack.type"), c.stackType}});
        EXPECT_DOUBLE_EQ(overview->dictionary().value(QStringLiteral("exposureDuration")).toDouble(),
                         c.duration);
        // The total does not depend on how the frames are combined, so it stays at 540 for each of
        // the four types.
        EXPECT_EQ(overview->dictionary().value(QStringLiteral("totalExposureDuration")).toDouble(), 540);
    }
    // With one of its frames the sum's duration differs from the frame's.
    engine->sync(stackVersion, {{QStringLiteral("Stack.type"), 1}});
    // The type is back to sum here because the loop ended on median, where stack and frame would
    // both give 60 and no difference would show.
    select({stackVersion, stack->versions().back()});
    EXPECT_TRUE(MultiValue::isMultiValue(overview->dictionary().value(QStringLiteral("exposureDuration"))));
}

// A stack version has no master image: the overview shows no median for it (rather than 0), while
// a member's measured one shows, and the two together differ.
TEST_F(OverviewAndFolderTest, AStackVersionShowsNoMasterMedian) {
    nl::test::LibraryBuilder build(context);
    auto stack = build.explicitStack(build.album(QStringLiteral("Night")), 2);
    const auto member = stack->versions().front();
    member->setMasterMedian(799.88);
    // Builds the dictionary directly from a list of versions, with no selection and no pane
    // involved.
    const auto median = [](const owners::Versions& versions) {
        return owners::overviewDictionary(versions, nullptr).value(QStringLiteral("masterMedian"));
    };
    // An invalid variant means that there is no value. A stored 0 would be valid and would fail
    // here.
    EXPECT_FALSE(median({stack->stackVersion()}).isValid());
    EXPECT_DOUBLE_EQ(median({member}).toDouble(), 799.88);
    // A missing value beside a measured one counts as a difference; it is not skipped in favour of
    // the 799.88.
    EXPECT_TRUE(MultiValue::isMultiValue(median({stack->stackVersion(), member})));
}

// The first version carries a, b and the built-in tag, the second b and the one kept elsewhere.
// Writing the single tag b replaces both sets, which takes three tags off the selection, and each
// of them meets a different end below.
TEST_F(OverviewAndFolderTest, ATagEditOverDifferingSelectionsDeletesTheOrphanAndKeepsTheRest) {
    auto first = version();
    auto second = version();
    // The last argument tells the two kinds apart: of the tags made with 0 an orphan is deleted,
    // while the one made with 2 survives with no version carrying it.
    const auto made = MOVersionTag::tagWithNames({"a", "b", "kept elsewhere"}, context, 0);
    const auto builtIn = MOVersionTag::tagWithNames({"Keepsake"}, context, 2)[0];
    const auto a = made[0], b = made[1], elsewhere = made[2];
    first->addToTags(a);
    first->addToTags(b);
    first->addToTags(builtIn);
    second->addToTags(b);
    second->addToTags(elsewhere);
    // This version stays out of the selection. It is the remaining carrier that keeps the tag
    // alive after the edit.
    version(QStringLiteral("Other"))->addToTags(elsewhere);
    select({first, second});
    press(tags::Overview);
    ASSERT_TRUE(MultiValue::isMultiValue(overview->tagsAttributesDataSource()->value("tags")));
    // Changing two versions and deleting the orphaned tag together make one undo step.
    EXPECT_EQ(edit(*overview->tagsAttributesDataSource(), "tags", QStringList{"b"}), 1u);
    for (const auto& v : {first, second}) {
        ASSERT_EQ(v->tags().size(), 1u);
        EXPECT_EQ(v->tags().front(), b);
    }
    EXPECT_TRUE(a->isDeleted()) << "no object carries it any more";
    EXPECT_FALSE(b->isDeleted());
    EXPECT_FALSE(elsewhere->isDeleted()) << "another version still carries it";
    EXPECT_FALSE(builtIn->isDeleted()) << "built-in tags stay";
}

// A click on a star of the Organize section's rating: versions rated differently (shown as the
// mean of their ratings, plus a half) all take the star clicked, the one shown too; only a rating
// they all share is cleared by a click on its star. One step, whose undo gives each its own back.
TEST_F(OverviewAndFolderTest, ARatingClickGivesDifferingVersionsThatRatingAndClearsOnlyASharedOne) {
    // A rating of 0 means unrated and is left out of the mean: 5 and 0 show 5 stars, where a mean
    // over both would give 2.5 + 0.5 = 3. The half rounds to the nearest star, so 2 + 0.5 still
    // shows 2.
    const struct {
        int first, second;
        int shown;   // stars shown before the click
        int clicked; // the star clicked
        int expected;
    } cases[] = {
        {5, 0, 5, 5, 5}, // the mean of the rated, plus a half: the star shown
        {3, 4, 4, 4, 4}, // 3.5 + 0.5
        {2, 0, 2, 4, 4}, // another star
        {5, 5, 5, 5, 0}, // a shared rating's own star clears it
        {3, 3, 3, 1, 1}, // another star of a shared rating
    };
    press(tags::Overview);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " and " << c.second << ", star " << c.clicked);
        // Each row gets fresh versions, so no rating carries over from the row before.
        auto a = version();
        auto b = version();
        a->setRating(c.first);
        b->setRating(c.second);
        select({a, b});
        RatingControl* stars = nullptr;
        // The control is found through the section that shares the tags' data source, and only
        // after the selection is made, so that it is the one showing these two versions.
        for (auto* section : overview->sections())
            if (section->dataSource() == overview->tagsAttributesDataSource())
                stars = section->view()->findChild<RatingControl*>();
        ASSERT_TRUE(stars && stars->isEditable());
        EXPECT_EQ(stars->rating(), c.shown);
        EXPECT_EQ(stars->isMixed(), c.first != c.second);
        undo()->removeAllActions();
        // Aims at the middle of the clicked star: star 4 begins after three widths, so the click
        // falls at three and a half.
        QTest::mouseClick(stars, Qt::LeftButton, {},
                          QPoint(RatingControl::starWidth * (c.clicked - 1) + RatingControl::starWidth / 2,
                                 stars->height() / 2));
        drain();
        EXPECT_EQ(a->rating(), c.expected);
        EXPECT_EQ(b->rating(), c.expected);
        // Stops the test unless there is exactly one step, since the single undo below could not
        // otherwise be expected to restore both ratings.
        ASSERT_EQ(undo()->undoCount(), 1u);
        undo()->undo();
        drain();
        EXPECT_EQ(a->rating(), c.first);
        EXPECT_EQ(b->rating(), c.second);
    }
}

// A name of blanks alone is refused in both selections. The beep is kept for a single version,
// where the refused text would have replaced a definite name.
TEST_F(OverviewAndFolderTest, NamesBeepOnlyForOneNameAndARenameOfTwoIsOneStep) {
    auto a = version(QStringLiteral("Light 1"));
    auto b = version(QStringLiteral("Light 2"));
    press(tags::Overview);
    select({a});
    typeName(overview->objectName(), QStringLiteral("   "));
    EXPECT_EQ(shell->sounds.size(), 1);
    EXPECT_EQ(a->name(), QStringLiteral("Light 1"));
    // The refused name leaves nothing to undo, not even an empty step.
    EXPECT_FALSE(undo()->canUndo());

    select({a, b});
    EXPECT_TRUE(overview->objectName()->text().isEmpty());
    EXPECT_EQ(overview->objectName()->placeholderText(), QStringLiteral("Multiple Values"));
    typeName(overview->objectName(), QStringLiteral(" "));
    EXPECT_EQ(shell->sounds.size(), 1) << "silent over several names";

    // Created after the refused names, so it records the posts of the accepted rename alone.
    BusRecorder bus;
    typeName(overview->objectName(), QStringLiteral("M 42 field"));
    EXPECT_EQ(a->name(), QStringLiteral("M 42 field"));
    EXPECT_EQ(b->name(), QStringLiteral("M 42 field"));
    EXPECT_EQ(undo()->undoCount(), 1u);
    EXPECT_EQ(undo()->undoActionName(), QStringLiteral("Edit Versions"));
    // One announcement covers both versions; a post for each would make two.
    EXPECT_EQ(bus.named(n::WillUpdateVersionsNotification).size(), 1u);
    // Both versions now have the same name, so the undo must have kept each one's former name
    // apart to give them back.
    undo()->undo();
    drain();
    EXPECT_EQ(a->name(), QStringLiteral("Light 1"));
    EXPECT_EQ(b->name(), QStringLiteral("Light 2"));
}

TEST_F(OverviewAndFolderTest, NotesThatDifferShowMultiValueAndAnEditWritesOneTextToBoth) {
    auto a = version();
    auto b = version();
    const auto notes = document->noteManager();
    // Notes are written to the note manager under the version's uuid, not set on the version
    // itself, and are read back the same way below.
    ASSERT_TRUE(notes->writeNote(AttributedString(QStringLiteral("seeing 2\"")), a->uuid()));
    ASSERT_TRUE(notes->writeNote(AttributedString(QStringLiteral("clouds")), b->uuid()));
    press(tags::Overview);
    select({a, b});
    auto* source = overview->notesAttributesDataSource();
    EXPECT_TRUE(MultiValue::isMultiValue(source->value("notes")));
    BusRecorder bus;
    EXPECT_EQ(edit(*source, "notes", QVariant::fromValue(AttributedString(QStringLiteral("both nights")))),
              0u)
        << "a note edit records no undo step";
    for (const auto& v : {a, b})
        EXPECT_EQ(notes->readNote(v->uuid())->string(), QStringLiteral("both nights"));
    const auto posts = bus.named(n::WillUpdateVersionsNotification);
    ASSERT_EQ(posts.size(), 1u);
    // The announcement names the notes as the one property changed.
    EXPECT_EQ(document::PropertyKeysFromNotification(posts[0]).toStringList(), QStringList{"notes"});
}

// A search typed into the toolbar while a whole album is selected narrows the grid at each key:
// the status bar and the Overview end with what the grid or the list shows, whether the document
// answered each narrowing before the next or not, and when the user's Select All in the view,
// made over the earlier list before the browser took the narrower one, is answered after it.
TEST_F(OverviewAndFolderTest, TheStatusAndTheOverviewCountWhatIsSelectedAfterTheGridIsFiltered) {
    nl::test::LibraryBuilder build(context);
    auto album = build.album(QStringLiteral("Year"));
    std::vector<std::shared_ptr<MOVersion>> all;
    // The names are chosen for two narrowing searches: 0 and 1 are M 31, 2 to 15 are M 42 and the
    // rest NGC 70. The text "M" leaves 16 of the 30, and "M 31" leaves 2.
    for (int i = 0; i < 30; ++i) {
        auto v = build.loose(album);
        v->setName(i < 2
                       ? QStringLiteral("M 31 #%1").arg(i)
                       : (i < 16 ? QStringLiteral("M 42 #%1").arg(i) : QStringLiteral("NGC 70 #%1").arg(i)));
        v->setImageType(QStringLiteral("Light"));
        v->setExposureDuration(120);
        all.push_back(v);
    }
    auto* browser = qobject_cast<browser::BrowserController*>(window->browserViewController());
    ASSERT_TRUE(browser);
    // The library has versions now: the window shows the browser, not the empty library's page.
    ASSERT_TRUE(context->save());
    document->post(document::events::DidUpdateFolder{QString()}, nullptr);
    window->mainWindow()->resize(1200, 800);
    window->showWindow();
    drain();
    const auto search = [](const QString& text) {
        return *graph::Predicate::parse(QStringLiteral("name CONTAINS[cd] %@"), {text});
    };
    // Posts the search for the album as the toolbar would; a null predicate takes the filter away.
    const auto filter = [&](const graph::PredicatePtr& predicate) {
        document->post(document::events::DidUpdatePredicate{document::uuidOf(album), predicate}, nullptr);
    };
    // Goes through the view's own selectAll, so the request starts from the rows the view holds at
    // that moment, even if they are out of date.
    const auto selectAllInView = [&](int viewType) {
        QAbstractItemView* view =
            viewType == 0
                ? static_cast<QAbstractItemView*>(browser->imageBrowserController()->collectionView())
                : browser->outlineBrowserController()->outlineView();
        view->selectAll();
    };
    enum class Order { AnsweredBetween, TwoKeysBeforeAnAnswer, SelectAllBeforeTheReload };
    // Both views go through the three orders, and each of the six rounds must end with the same
    // two versions.
    for (const int viewType : {0, 1})
        for (const Order order :
             {Order::AnsweredBetween, Order::TwoKeysBeforeAnAnswer, Order::SelectAllBeforeTheReload}) {
            SCOPED_TRACE(testing::Message()
                         << (viewType == 0 ? "grid, " : "list, ")
                         << (order == Order::AnsweredBetween         ? "the document answers each key"
                             : order == Order::TwoKeysBeforeAnAnswer ? "two keys before an answer"
                                                                     : "Select All before the reload"));
            browser->setViewType(viewType);
            ASSERT_TRUE(viewType == 0 ? browser->imageBrowserController()->isShown()
                                      : browser->outlineBrowserController()->isShown());
            window->setNavigatorType(app::NavigatorType::Library);
            window->setSelectedFolder(album);
            document->post(document::events::WillSelectFolder{document::uuidOf(album)}, nullptr);
            document->post(document::events::DidSelectFolder{document::uuidOf(album)}, nullptr);
            // The same album serves all the rounds, so the search left by the last one must be
            // cleared before all 30 can be selected again.
            filter(nullptr);
            drain();
            document->post(document::events::WillSelectVersions{document::versionUUIDs(nl::test::setOf(all))},
                           nullptr);
            drain();
            // The starting point matters: only from a full selection does a later count of 2 prove
            // that the selection was narrowed.
            ASSERT_EQ(browser->selectionLabel()->text(), "30 of 30 selected");

            filter(search(QStringLiteral("M")));
            // For two keys before an answer the drain is left out, so both searches are waiting
            // when the drain after the branches runs.
            if (order != Order::TwoKeysBeforeAnAnswer)
                drain();
            if (order == Order::SelectAllBeforeTheReload) {
                // One version clicked, then the key that narrows the list reaches the browser; the
                // user's Select All comes before the browser's reload, over the 16 rows shown.
                document->post(
                    document::events::WillSelectVersions{document::versionUUIDs(VersionSet{all[0]})},
                    nullptr);
                drain();
                filter(search(QStringLiteral("M 31")));
                // Delivers the queued search to the browser without going on to the reload, which
                // leaves the view with its 16 old rows and a reload pending.
                document::NotificationQueue::defaultQueue().flush();
                ASSERT_TRUE(browser->reloadPending());
                selectAllInView(viewType);
                // The reload is due before the idle moment that answers the request.
                ASSERT_EQ(document::NotificationQueue::defaultQueue().pendingCount(), 1u);
                // Called by hand to fix the order: the rows shrink to 2 first, and the request
                // made over 16 rows is answered in the drain that follows.
                browser->reloadData();
            } else {
                filter(search(QStringLiteral("M 31")));
            }
            drain();
            EXPECT_EQ(browser->shownVersions().size(), 2u);
            EXPECT_EQ(document->selectedVersions().size(), 2u);
            EXPECT_EQ(browser->selectionLabel()->text(), "2 of 2 selected");
            const QVariantMap shown = overview->dictionary();
            // Two frames of 120 s each, 240 s in all. A stale selection of 16 would give 1920.
            EXPECT_EQ(shown.value("totalExposureCount").toInt(), 2);
            EXPECT_EQ(shown.value("totalExposureDuration").toDouble(), 240.0);
        }
}

// The reads of a large selection's images come one notification each: the overview shows no
// image and does not reload for them; an inspector that does reloads once for those of a turn.
TEST_F(OverviewAndFolderTest, ImageReadsReloadTheOverviewNeverAndOtherInspectorsOncePerTurn) {
    std::vector<std::shared_ptr<MOVersion>> versions;
    for (int i = 0; i < 40; ++i)
        versions.push_back(version(QStringLiteral("Frame %1").arg(i)));
    // Posts one event for each of the 40 versions and drains only at the end, so they all fall
    // within one turn.
    const auto readAll = [&] {
        for (const auto& v : versions)
            document->post(document::events::DidReadImage{v->uuid()}, document.get());
        drain();
    };
    select(versions);
    press(tags::Overview);
    // Taken after the selection and the switch of inspector, so the reloads those cause are not
    // counted.
    const int overviewReloads = overview->reloadCount();
    readAll();
    EXPECT_EQ(overview->reloadCount(), overviewReloads);

    press(tags::Version);
    const int versionReloads = versionInspector->reloadCount();
    readAll();
    // Exactly one more: none would leave the image stale, and 40 would mean a reload for each
    // read.
    EXPECT_EQ(versionInspector->reloadCount(), versionReloads + 1);
}

TEST_F(OverviewAndFolderTest, FolderRenamesRefuseOnlyAnExactSiblingOfTheSameType) {
    nl::test::LibraryBuilder build(context);
    auto album = build.album(QStringLiteral("M 31"));
    build.album(QStringLiteral("M 33"));
    // Given another folder type than the albums, so that its name is free for an album to take.
    auto smart = build.make<MOFolder>();
    smart->setName(QStringLiteral("Widefield"));
    smart->setFolderType(2);
    smart->setFolderState(1);
    selectFolder(album);
    ASSERT_EQ(pane->currentTopTag(), tags::Folder);
    EXPECT_EQ(folderInspector->folderName()->text(), QStringLiteral("M 31"));

    {
        // Lives for the refused rename only, and the whole list is compared, so any further
        // message would fail the test too.
        devlog::ScopedCapture log;
        typeName(folderInspector->folderName(), QStringLiteral("M 33"));
        EXPECT_EQ(log.messages(),
                  QStringList{"Folder cannot be renamed from 'M 31' to 'M 33' because the new "
                              "name conflicts with one of its siblings"});
    }
    EXPECT_EQ(album->name(), QStringLiteral("M 31"));
    // The field falls back to the name the album still has, so the refused text does not stay on
    // show.
    EXPECT_EQ(folderInspector->folderName()->text(), QStringLiteral("M 31"));
    EXPECT_EQ(shell->sounds.size(), 1);

    struct Case {
        const char* name;
        QString typed;
    };
    // The rows build on each other: the album becomes Widefield, then m 33. The second passes
    // beside the sibling M 33 because the comparison respects case.
    const Case accepted[] = {{"another folder type's name", "Widefield"}, {"another case", "m 33"}};
    for (const Case& c : accepted) {
        SCOPED_TRACE(c.name);
        typeName(folderInspector->folderName(), c.typed);
        EXPECT_EQ(album->name(), c.typed);
        EXPECT_EQ(undo()->undoActionName(), QStringLiteral("Edit Album"));
    }
    EXPECT_EQ(shell->sounds.size(), 1);

    // A rating edit is one step named after the folder type; a note edit none.
    EXPECT_EQ(edit(*folderInspector->tagsAttributesDataSource(), "rating", 4), 1u);
    EXPECT_EQ(album->rating(), 4);
    EXPECT_EQ(undo()->undoActionName(), QStringLiteral("Edit Album"));
    // The note is stored under the folder's uuid in the same note manager that serves the
    // versions.
    EXPECT_EQ(edit(*folderInspector->notesAttributesDataSource(), "notes",
                   QVariant::fromValue(AttributedString(QStringLiteral("Andromeda")))),
              0u);
    EXPECT_EQ(document->noteManager()->readNote(album->uuid())->string(), QStringLiteral("Andromeda"));
}

TEST_F(OverviewAndFolderTest, SystemFoldersShowNoSectionsAndLocksFollowTheTree) {
    MOFolder::initLibrary(context);
    std::shared_ptr<MOFolder> trash;
    // Looks for the folder with both bits 16 and 2 set, the trash's own list. The test of trash
    // keeps the first match even if the walk visits more folders after stop.
    MOFolder::enumerateFolder(nullptr, context, [&](const std::shared_ptr<MOFolder>& folder, bool& stop) {
        if (!trash && folder && (folder->folderState() & 16) && (folder->folderState() & 2)) {
            trash = folder;
            stop = true;
        }
    });
    ASSERT_TRUE(trash);
    selectFolder(trash);
    EXPECT_FALSE(folderInspector->showsSections());
    // The lock shows as on but cannot be switched, so the user has no way to open a system folder
    // for editing.
    EXPECT_FALSE(folderInspector->lock()->isEnabled());
    EXPECT_TRUE(folderInspector->lock()->isChecked());
    EXPECT_TRUE(folderInspector->folderName()->isReadOnly());

    nl::test::LibraryBuilder build(context);
    struct Case {
        const char* name;
        bool parentLocked, selfLocked;
        bool lockOn, lockEnabled, nameEditable;
    };
    // A lock inherited from the parent shows as on and is disabled, since it can only be lifted
    // there. The album's own lock stays enabled so that it can be taken off. The name is editable
    // when neither is set.
    const Case cases[] = {
        {"free", false, false, false, true, true},
        {"inside a locked folder", true, false, true, false, false},
        {"itself locked", false, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parent = build.album(QStringLiteral("Parent"));
        auto album = build.album(QStringLiteral("Child"), 1, parent);
        parent->setLocked(c.parentLocked);
        album->setLocked(c.selfLocked);
        selectFolder(album);
        EXPECT_TRUE(folderInspector->showsSections());
        EXPECT_EQ(folderInspector->lock()->isChecked(), c.lockOn);
        EXPECT_EQ(folderInspector->lock()->isEnabled(), c.lockEnabled);
        EXPECT_EQ(!folderInspector->folderName()->isReadOnly(), c.nameEditable);
    }
}

// How many pixels of the widget, drawn alone over transparency, are not transparent.
int inkOf(QWidget* widget) {
    QImage image(widget->size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so without the fill the count would be meaningless.
    image.fill(Qt::transparent);
    // The flags leave out DrawWindowBackground, which would paint the widget's ground and make
    // every pixel count as ink.
    widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    int ink = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ink += qAlpha(image.pixel(x, y)) > 0;
    return ink;
}

TEST_F(OverviewAndFolderTest, TheFolderHeaderDrawsTheSymbolOfItsStateAndFollowsItsChanges) {
    nl::test::LibraryBuilder build(context);
    struct Case {
        const char* name;
        int folderState;
        bool symbol;
    };
    // The last row combines bits, 16 + 2, and must still find a symbol; a lookup by the exact
    // value 16 would miss it.
    const Case cases[] = {
        {"plain", 1, false},
        {"favourite", 4, true},
        {"archived", 8, true},
        {"trashed", 16, true},
        {"the trash's own list", 18, true},
    };
    // Visibility is asked relative to the inspector's view, so the window need not be on screen.
    // The pixel count catches a label that is visible but draws next to nothing.
    const auto symbolShown = [&] {
        QLabel* state = folderInspector->state();
        return state->isVisibleTo(folderInspector->view()) && inkOf(state) > 20;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto album = build.album(QString::fromLatin1(c.name), c.folderState);
        selectFolder(album);
        EXPECT_EQ(symbolShown(), c.symbol);
        // A picture, not the state's name as a word.
        if (c.symbol) {
            EXPECT_FALSE(folderInspector->state()->pixmap().isNull());
        }
    }

    // The shown album changes state by another's hand (the navigator's Add to Favorites): the
    // header follows its announcement.
    auto album = build.album(QStringLiteral("Andromeda"));
    selectFolder(album);
    // The album must start without a symbol, so that the one seen later can come only from the
    // change.
    ASSERT_FALSE(symbolShown());
    album->setFolderState(4);
    // The state is set on the model directly, not through the inspector, and this event is what
    // tells the header to look again.
    document->post(document::events::DidUpdateFolder{document::folderUUID(album)}, nullptr);
    drain();
    EXPECT_TRUE(symbolShown());
    // The picture alone does not name the state, so the tooltip carries the word.
    EXPECT_EQ(folderInspector->state()->toolTip(), QStringLiteral("Favorite"));
}

} // namespace
} // namespace nl::inspectors::test
