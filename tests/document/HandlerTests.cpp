// The document's answers to the Will requests of the views: selection, focus, updates and
// re-renders, in their order, for this library only.

#include "DocumentTestSupport.h"
#include "platform/UserDefaults.h"
#include "render/engine/RenderEngine.h"
#include "support/sky/SkyFiles.h"

#include <algorithm>

namespace nl::document::test {
namespace {

using namespace notifications;

// Gives each test a document, its context and a builder for versions. The inherited engine is a
// scripted one: a render ends only when the test calls finish() for a version's UUID, so a test
// decides what happens between request and answer.
class HandlerTest : public DocumentFixture {
protected:
    void SetUp() override {
        DocumentFixture::SetUp();
        document = makeDocument();
        context = document->managedObjectContext();
        build.emplace(context);
    }
    std::shared_ptr<LibraryDocument> document;
    graph::ContextPtr context;
    // Optional because the context it needs exists only once SetUp has made the document.
    std::optional<nl::test::LibraryBuilder> build;
};

TEST_F(HandlerTest, SelectingPostsReadsThenOneSelectionAndReadsEndOnlyWhenTheEngineAnswers) {
    auto a = build->version(), b = build->version(), c = build->version();
    BusRecorder recorder;
    // Only its address matters, as the sender of the request.
    int browser = 0;
    document->post(document::events::WillSelectVersions{document::versionUUIDs(VersionSet{a, b, c})},
                   &browser);
    drain();
    EXPECT_EQ(sortedUuids(document->selectedVersions()), sortedUuids({a, b, c}));
    const QStringList names = recorder.names();
    // The first position of the answer is compared with the last WillRead below: all three reads
    // must be announced before the selection is.
    const auto firstDid = names.indexOf(DidSelectVersionsNotification);
    ASSERT_GE(firstDid, 0);
    EXPECT_EQ(names.count(WillReadImageNotification), 3);
    EXPECT_EQ(names.count(DidSelectVersionsNotification), 1);
    EXPECT_GT(firstDid, names.lastIndexOf(WillReadImageNotification));
    EXPECT_EQ(uuidsIn(recorder.named(DidSelectVersionsNotification).front()), sortedUuids({a, b, c}));
    EXPECT_EQ(names.count(DidReadImageNotification), 0) << "no read ends before its task ran";
    EXPECT_TRUE(document->hasActiveTasks());

    // A fraction below 1 with rendering set plays an engine that still has work, so answering one
    // request must not make the document idle.
    engine->fraction = 0.5;
    engine->rendering = true;
    // A cancelled render ends its read like a successful one. Without that, whoever heard the
    // WillRead would wait for ever.
    ASSERT_TRUE(engine->finish(b->uuid(), fail(Error::cancelled())));
    drain();
    auto reads = recorder.named(DidReadImageNotification);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(VersionFromNotification(reads[0]), b);
    EXPECT_TRUE(document->hasActiveTasks()) << "the engine still has work";
    // Set before the last two answers, so that the document finds the engine finished when it
    // handles them. A null image without an error also counts as an answer.
    engine->fraction = 1.0;
    engine->finish(a->uuid(), nullptr);
    engine->finish(c->uuid(), nullptr);
    drain();
    EXPECT_EQ(recorder.named(DidReadImageNotification).size(), 3u);
    EXPECT_FALSE(document->hasActiveTasks());
}

TEST_F(HandlerTest, DeletedVersionsAreNeitherSelectedNorRead) {
    auto kept = build->version(), gone = build->version();
    const VersionSet both{kept, gone};
    BusRecorder recorder;
    document->post(document::events::WillSelectVersions{document::versionUUIDs(both)}, this);
    // The request carries UUIDs and is handled in drain(), after this deletion, so the handler has
    // to drop the version when it looks the UUIDs up.
    context->deleteObject(gone);
    drain();
    EXPECT_EQ(sortedUuids(document->selectedVersions()), sortedUuids({kept}));
    ASSERT_EQ(recorder.named(WillReadImageNotification).size(), 1u);
    EXPECT_EQ(VersionFromNotification(recorder.named(WillReadImageNotification)[0]), kept);
    // A selection deleted after it was made is dropped by the getter.
    document->setSelectedVersions(both);
    // Here the set went in directly, past the handler's check, so the getter itself must filter.
    // The count has to agree with it.
    EXPECT_EQ(sortedUuids(document->selectedVersions()), sortedUuids({kept}));
    EXPECT_EQ(document->selectedVersionCount(), 1u);
    // So is a version of a selection the handler made (and checked) once it is deleted.
    auto later = build->version();
    document->post(document::events::WillSelectVersions{document::versionUUIDs(VersionSet{kept, later})},
                   this);
    drain();
    EXPECT_EQ(document->selectedVersionCount(), 2u);
    context->deleteObject(later);
    // Neither a save nor a drain lies between the deletion and this check: the getter looks at the
    // state of each version when it is asked.
    EXPECT_EQ(sortedUuids(document->selectedVersions()), sortedUuids({kept}));
    EXPECT_EQ(document->selectedVersionCount(), 1u);
}

// The selection drops a version whichever way it went, as objectops::wasDeleted tells: deleted
// and saved, an insertion rolled back, a fault whose row another context deleted, an object of
// another context deleted there.
TEST_F(HandlerTest, TheSelectionDropsEveryWayOfDeletingAVersion) {
    auto kept = build->version(), saved = build->version(), faulted = build->version();
    auto other = graph::Context::makePrivate(context->store());
    std::shared_ptr<MOVersion> foreign;
    // Saved first, so that the second context can find the rows by object ID and the later
    // rollback has only the unsaved insertion to undo.
    ASSERT_TRUE(context->save().has_value());
    // The private context's objects are touched only inside performAndWait, which runs the block
    // where that context may be used.
    other->performAndWait([&] {
        foreign = std::static_pointer_cast<MOVersion>(other->objectWithID(saved->objectID()));
    });
    context->deleteObject(saved);
    ASSERT_TRUE(context->save().has_value());
    auto inserted = build->version(); // not saved
    // Five objects for four ways of going: saved and foreign stand for the same row in two
    // contexts. The selection is set once and then has to shrink by itself from 5 to 3, 2 and 1.
    const VersionSet all{kept, saved, faulted, inserted, foreign};
    document->setSelectedVersions(all);
    // The expected set comes from wasDeleted and the expected count from the caller. The count
    // catches a wasDeleted that is wrong in the same way as the selection.
    const auto expectAlive = [&](std::size_t count, const char* step) {
        VersionSet alive;
        for (const auto& version : all)
            if (!objectops::wasDeleted(*version))
                alive.insert(version);
        EXPECT_EQ(alive.size(), count) << step;
        EXPECT_EQ(sortedUuids(document->selectedVersions()), sortedUuids(alive)) << step;
        EXPECT_EQ(document->selectedVersionCount(), count) << step;
    };
    expectAlive(3, "deleted and saved here, and so the other context's fault of it");
    context->rollback();
    expectAlive(2, "the insertion rolled back");
    // Turns the object into a fault, so that its values are no longer in memory and only the store
    // can tell whether its row still exists.
    context->refreshObject(faulted, false);
    ASSERT_TRUE(faulted->isFault());
    other->performAndWait([&] {
        // An ASSERT in this block leaves only the block, not the test. The check that follows it
        // then reports the wrong count.
        other->deleteObject(other->objectWithID(faulted->objectID()));
        ASSERT_TRUE(other->save().has_value());
    });
    expectAlive(1, "a fault whose row another context deleted");
}

TEST_F(HandlerTest, SelectionKeepsTheRenderTasksOfWholeStacks) {
    auto album = build->album(QStringLiteral("Album"));
    auto stack = build->explicitStack(album, 3);
    auto stackVersion = std::static_pointer_cast<MOVersion>(stack->stackVersion());
    auto members = nl::test::setOf(stack->versions());
    auto loose = build->loose(album);
    // The three members plus the stack version, four in all: choosing any one of them must keep
    // the tasks of all four.
    VersionSet whole = members;
    whole.insert(stackVersion);

    struct Case {
        const char* what;
        VersionSet selection;
        // UUIDs of the versions whose render tasks the engine is told to keep.
        QSet<QString> kept;
    };
    // Whichever member the set yields first will do, since the expected result is the same for
    // each.
    auto member = *members.begin();
    const std::vector<Case> cases{
        {"stack version", {stackVersion}, MOVersion::uuidsFromVersions(whole)},
        {"one member", {member}, MOVersion::uuidsFromVersions(whole)},
        {"loose version", {loose}, MOVersion::uuidsFromVersions({loose})},
    };
    for (const Case& test : cases) {
        engine->kept.clear();
        document->post(document::events::WillSelectVersions{document::versionUUIDs(test.selection)}, this);
        drain();
        // One call for each selection. The record is cleared at the start of a round, so an
        // earlier call cannot satisfy the check.
        ASSERT_EQ(engine->kept.size(), 1u) << test.what;
        EXPECT_EQ(engine->kept.front(), test.kept) << test.what;
    }
    engine->kept.clear();
    document->post(document::events::WillSelectVersions{QStringList()}, this);
    drain();
    // Nothing may be passed on at all: a call with an empty set would tell the engine to keep no
    // task.
    EXPECT_TRUE(engine->kept.empty()) << "an empty selection closes nothing";
}

TEST_F(HandlerTest, UpdatesAreAnsweredAndStampedWithoutUndo) {
    auto a = build->version(), b = build->version();
    // Pending insertions are processed before the undo stack is cleared. In the other order they
    // would be registered afterwards, and canUndo() would be true at the end for the wrong reason.
    context->processPendingChanges();
    context->undoManager()->removeAllActions();
    BusRecorder recorder;
    const QStringList keys{QStringLiteral("rating")};
    document->post(document::events::WillUpdateVersions{document::versionUUIDs(VersionSet{a, b}), keys},
                   this);
    drain();
    const auto did = recorder.named(DidUpdateVersionsNotification);
    // One answer covers both versions and repeats the keys of the request.
    ASSERT_EQ(did.size(), 1u);
    EXPECT_EQ(uuidsIn(did[0]), sortedUuids({a, b}));
    EXPECT_EQ(PropertyKeysFromNotification(did[0]).toStringList(), keys);
    // The dates may be set after the answer has gone out, so the test waits for them. The drain
    // that follows gives the change its chance to reach the undo manager before that is checked.
    ASSERT_TRUE(runUntil([&] { return a->modifiedDate().isValid() && b->modifiedDate().isValid(); }));
    drain();
    EXPECT_FALSE(context->undoManager()->canUndo()) << "the modification date became undoable";
}

TEST_F(HandlerTest, AFailedReRenderStillAnnouncesTheImage) {
    auto a = build->version();
    BusRecorder recorder;
    int inspector = 0;
    document->post(document::events::WillUpdateImages{document::versionUUIDs(VersionSet{a}),
                                                      QStringList{QStringLiteral("renderOptions")}},
                   &inspector);
    drain();
    EXPECT_EQ(engine->resumed, QStringList{a->uuid()}) << "the task must be made to run at once";
    EXPECT_TRUE(document->hasActiveTasks());
    engine->fraction = -1;
    engine->finish(a->uuid(), fail(Error::nightloom(Error::internalError, QStringLiteral("failed"))));
    drain();
    // The failed render is announced with the version and keys of the request, just as a
    // successful one would be, so a view waiting for the image is released.
    const auto did = recorder.named(DidUpdateImageNotification);
    ASSERT_EQ(did.size(), 1u);
    EXPECT_EQ(VersionFromNotification(did[0]), a);
    EXPECT_EQ(PropertyKeysFromNotification(did[0]).toStringList(),
              QStringList{QStringLiteral("renderOptions")});
    EXPECT_FALSE(document->hasActiveTasks());
}

// The progress counts a render that was changed and then not asked for again as unfinished: an
// answered request leaves Stop off when the engine has nothing running, for a selection and for a
// re-render alike.
TEST_F(HandlerTest, AnAnsweredRequestLeavesStopOffWhenNothingRenders) {
    auto a = build->version();
    // Both kinds of request run on the same version, one after the other, so the second also shows
    // that the first left nothing behind.
    const std::vector<std::pair<const char*, std::function<void()>>> requests{
        {"selection",
         [&] {
             document->post(document::events::WillSelectVersions{document::versionUUIDs(VersionSet{a})});
         }},
        {"re-render",
         [&] {
             document->post(document::events::WillUpdateImages{document::versionUUIDs(VersionSet{a}),
                                                               QStringList{QStringLiteral("renderOptions")}});
         }},
    };
    for (const auto& [name, ask] : requests) {
        // The engine reports itself complete here, so Stop can be on only because of the
        // document's own unanswered request.
        engine->fraction = 1.0;
        ask();
        drain();
        EXPECT_TRUE(document->validateUserInterfaceItem(LibraryDocument::Action::StopTasks)) << name;
        // A fraction of 0 with nothing running is the case in question: judged by the fraction
        // alone, the document would look busy for ever.
        engine->fraction = 0.0;
        ASSERT_TRUE(engine->finish(a->uuid(), nullptr)) << name;
        drain();
        EXPECT_FALSE(document->hasActiveTasks()) << name;
        EXPECT_FALSE(document->validateUserInterfaceItem(LibraryDocument::Action::StopTasks)) << name;
    }
}

// Renders the document did not ask for (the grid's, a stack's members) go on after its own request
// was answered: Stop stays on while they run and goes off, with the toolbar validated again,
// once the engine's work ends.
TEST_F(HandlerTest, StopFollowsTheEnginesWorkAndIsValidatedWhenItEnds) {
    auto a = build->version();
    auto controller = std::dynamic_pointer_cast<HeadlessWindowController>(document->mainWindowController());
    ASSERT_TRUE(controller);
    document->post(document::events::WillSelectVersions{document::versionUUIDs(VersionSet{a})});
    drain();
    engine->fraction = 0.5;
    engine->setRendering(true);
    // This answers the document's only request. From here on, only the engine's other work keeps
    // Stop on.
    ASSERT_TRUE(engine->finish(a->uuid(), nullptr));
    drain();
    EXPECT_TRUE(document->validateUserInterfaceItem(LibraryDocument::Action::StopTasks));
    // Lets a validation that is still due from the steps above happen before the count is taken,
    // so that it is not mistaken for the one under test.
    clock->advance(2s);
    const int validations = controller->toolbarValidations;

    // The fraction stays at 0.5: the end of the work has to be recognised by the engine no longer
    // rendering.
    engine->setRendering(false);
    drain();
    EXPECT_FALSE(document->hasActiveTasks());
    EXPECT_FALSE(document->validateUserInterfaceItem(LibraryDocument::Action::StopTasks));
    // The toolbar is not validated at once but when the clock moves on. That must happen exactly
    // once, and the further 5 s show that nothing keeps repeating.
    EXPECT_EQ(controller->toolbarValidations, validations);
    clock->advance(1s);
    EXPECT_EQ(controller->toolbarValidations, validations + 1) << "nobody told the toolbar";
    clock->advance(5s);
    EXPECT_EQ(controller->toolbarValidations, validations + 1) << "an idle engine keeps it busy";
}

// The focused version is what the renderer is told is shown (its pixels kept), and nothing once
// the focus is cleared.
TEST_F(HandlerTest, FocusFollowsTheRequestAndClearsWithout) {
    auto a = build->version();
    BusRecorder recorder;
    document->post(document::events::WillFocusVersion{document::uuidOf(a)}, this);
    drain();
    EXPECT_EQ(document->focusedVersion(), a);
    EXPECT_EQ(engine->shown, (std::vector<QSet<QString>>{{a->uuid()}}));
    document->post(document::events::WillFocusVersion{QString()}, this);
    drain();
    EXPECT_EQ(document->focusedVersion(), nullptr);
    // Clearing the focus hands the engine an empty set. Without that call it would go on keeping
    // the pixels of the last version.
    EXPECT_EQ(engine->shown.back(), QSet<QString>{});
    const auto did = recorder.named(DidFocusVersionNotification);
    ASSERT_EQ(did.size(), 2u);
    EXPECT_EQ(VersionFromNotification(did[0]), a);
    // The second answer has no version key at all, which is how a listener tells a cleared focus
    // from a new one.
    EXPECT_FALSE(did[1].userInfo.contains(keys::versionUUID));
}

// Moving the focus within a selection to a version whose render has let its picture go asks for
// it again, so that the canvas hears when it is back; a version whose picture is there is not
// asked for.
TEST_F(HandlerTest, FocusOnAVersionWithoutItsPictureReadsItAgain) {
    auto a = build->version();
    auto b = build->version();
    // Gives b a finished picture while a has none, so the two focus requests below differ only in
    // that.
    engine->rendered[b->uuid()] = MOImage::initWithLayerType(1, 1, 4, 4);
    BusRecorder recorder;
    document->post(document::events::WillFocusVersion{document::uuidOf(b)}, this);
    drain();
    EXPECT_TRUE(engine->requests.empty());
    document->post(document::events::WillFocusVersion{document::uuidOf(a)}, this);
    drain();
    ASSERT_EQ(engine->requests.size(), 1u);
    EXPECT_EQ(engine->requests.front().first, a->uuid());
    // The count covers both requests, so focusing b must not have announced a read either.
    EXPECT_EQ(recorder.named(WillReadImageNotification).size(), 1u);
    engine->finish(a->uuid(), MOImage::initWithLayerType(1, 1, 4, 4));
    drain();
    const auto did = recorder.named(DidReadImageNotification);
    ASSERT_EQ(did.size(), 1u);
    EXPECT_EQ(VersionFromNotification(did[0]), a);
}

TEST_F(HandlerTest, TheMastersLayerFixUpLeavesTheUsersLastCommandUndoable) {
    auto version = build->version();
    auto master = version->master();
    drain();
    // Drained before clearing, so that creating the version is not left as an undo step and the
    // rating below is the only one.
    context->undoManager()->removeAllActions();
    // The user's command: one undoable change, closed with its loop turn.
    version->setRating(4);
    drain();
    ASSERT_EQ(context->undoManager()->undoCount(), 1u);

    // Type 2 and count 3 differ from the 1 and 1 of the rendered picture, so the values found on
    // the master show which picture they were taken from.
    engine->masterImageValue = MOImage::initWithLayerType(2, 3, 4, 4);
    auto rendered = MOImage::initWithLayerType(1, 1, 4, 4);
    document->post(document::events::WillSelectVersions{document::versionUUIDs(VersionSet{version})}, this);
    drain();
    // Answers the version's own render. The second finish() for the same UUID succeeds only if the
    // document has asked again, this time for the master.
    engine->finish(version->uuid(), rendered);
    drain();
    ASSERT_TRUE(engine->finish(version->uuid(), rendered))
        << "the master is asked for with a request of its own";
    drain();
    EXPECT_EQ(master->layerType(), 2);
    EXPECT_EQ(master->layerCount(), 3);
    drain();
    EXPECT_EQ(context->undoManager()->undoCount(), 1u) << "the fix-up made an undo step";
    // One undo takes the rating from 4 back to 0 and leaves the layer type at 2. Had the fix-up
    // been recorded, this undo would have taken back the fix-up instead.
    context->undoManager()->undo();
    EXPECT_EQ(version->rating(), 0) << "undo must still take back the user's command";
    EXPECT_EQ(master->layerType(), 2);
}

// With the library's own engine: three lights selected, one shown. Binned, each rendered picture
// is not its master, which the render of a version not shown lets go once the picture is made;
// every master still learns its layer type and count.
TEST_F(DocumentFixture, EverySelectedVersionsMasterLearnsItsLayersThoughOnlyOneIsShown) {
    auto o = options();
    // An empty factory makes the document create its own engine. It renders in real time, so the
    // system clock takes the place of the test's clock as well.
    o.renderEngineFactory = {};
    o.clock = DocumentClock::system();
    auto document = makeDocument(QStringLiteral("Own.nllibrary"), o);
    ASSERT_TRUE(document);
    auto context = document->managedObjectContext();
    std::vector<std::shared_ptr<MOVersion>> lights;
    for (int i = 0; i < 3; ++i) {
        const QString file = path(QStringLiteral("light%1.fits").arg(i + 1));
        const std::vector<float> values(40 * 30, 1000.0f + 100.0f * float(i));
        ASSERT_TRUE(nl::test::sky::writeFITS(values, 40, 30,
                                             nl::test::sky::frameSpec(nl::test::sky::FrameKind::Light, 30),
                                             nl::test::sky::CFAPattern::None, file));
        auto imported = MOVersion::masterFromURL(QUrl::fromLocalFile(file), context);
        ASSERT_TRUE(imported) << imported.error().debugDescription().toStdString();
        lights.push_back(imported->firstObject());
        // Reset to 0, which learnt() below takes as not yet known, so that values left by the
        // import cannot make the test pass.
        lights.back()->master()->setLayerType(0);
        lights.back()->master()->setLayerCount(0);
        // Starts from the version's current options and changes only the binning, so everything
        // else renders as it would by default.
        QVariantMap binned = document->renderEngine()->renderOptions(lights.back());
        binned.insert(QStringLiteral("Binning.enable"), true);
        binned.insert(QStringLiteral("Binning.x"), 2.0);
        binned.insert(QStringLiteral("Binning.y"), 2.0);
        document->renderEngine()->sync(lights.back(), binned);
    }
    document->post(events::WillSelectVersions{versionUUIDs(VersionSet(lights.begin(), lights.end()))}, this);
    // Only the first light is focused. The other two are the versions not shown, whose masters
    // must learn their layers all the same.
    document->post(events::WillFocusVersion{uuidOf(lights[0])}, this);
    const auto learnt = [&] {
        return std::ranges::all_of(lights, [](const auto& v) { return v->master()->layerType() != 0; });
    };
    EXPECT_TRUE(runUntil(
        [&] {
            // Asked again on each poll and the result dropped: the calls only play the part of the
            // views.
            for (const auto& light : lights) // as the views ask for what they show
                (void)document->renderEngine()->imageIfDone(light);
            return learnt();
        },
        std::chrono::seconds(120)))
        << "a master not shown never learnt its layers";
    for (const auto& light : lights) {
        EXPECT_EQ(light->master()->layerType(), 1) << light->name().toStdString();
        EXPECT_EQ(light->master()->layerCount(), 1) << light->name().toStdString();
    }
}

TEST_F(HandlerTest, AnotherLibrarysRequestsChangeNothingHere) {
    auto other = makeDocument(QStringLiteral("Other.nllibrary"));
    nl::test::LibraryBuilder otherBuild(other->managedObjectContext());
    auto mine = build->version();
    auto theirs = otherBuild.version();
    document->post(document::events::WillSelectVersions{document::versionUUIDs(VersionSet{mine})}, this);
    // The own selection is settled before the recorder starts, so its answer is not among the
    // notifications checked at the end.
    drain();
    BusRecorder recorder;
    other->post(document::events::WillSelectVersions{document::versionUUIDs(VersionSet{theirs})}, this);
    other->post(document::events::WillFocusVersion{document::uuidOf(theirs)}, this);
    drain();
    // The other library's selection neither replaces this one nor sets a focus here, while the
    // checks on the other document show that its requests were really handled.
    EXPECT_EQ(sortedUuids(document->selectedVersions()), sortedUuids({mine}));
    EXPECT_EQ(document->focusedVersion(), nullptr);
    EXPECT_EQ(sortedUuids(other->selectedVersions()), sortedUuids({theirs}));
    EXPECT_EQ(other->focusedVersion(), theirs);
    for (const auto& n : recorder.named(DidSelectVersionsNotification))
        EXPECT_TRUE(other->isTargetDocument(n));
}

} // namespace
} // namespace nl::document::test

namespace nl::document::test {
namespace {

// Takes the plain fixture because these tests make their own document with other options, without
// the scripted engine.
class RealEngineTest : public DocumentFixture {};

// With the library's own render engine: a version whose master cannot be read still ends its
// re-render with DidUpdateImageNotification (the task is resumed behind the engine's own block
// that makes it), and the document winds down cleanly.
TEST_F(RealEngineTest, AReRenderThatFailsIsAnsweredAndTheLibraryCloses) {
    auto o = options();
    o.renderEngineFactory = nullptr;
    auto document = makeDocument(QStringLiteral("Real.nllibrary"), o);
    ASSERT_TRUE(document);
    // Makes sure that the options really led to the library's own engine. With the scripted one
    // nothing would render by itself.
    ASSERT_TRUE(std::dynamic_pointer_cast<render::RenderEngine>(document->renderEngine()));
    nl::test::LibraryBuilder build(document->managedObjectContext());
    auto version = build.version();
    version->setCanvasWidth(8);
    version->setCanvasHeight(8);
    BusRecorder recorder;
    int inspector = 0;
    document->post(document::events::WillUpdateImages{document::versionUUIDs(VersionSet{version}),
                                                      QStringList{QStringLiteral("renderOptions")}},
                   &inspector);
    // The render runs on its own and takes real time, so the test polls for the answer instead of
    // draining once.
    ASSERT_TRUE(
        runUntil([&] { return !recorder.named(notifications::DidUpdateImageNotification).empty(); }, 60s));
    document->closeAndWait();
    EXPECT_TRUE(document->isClosed());
}

// The library's engine works with the preferences the document was given and with the document's
// console, and with a changed preference once the document hands it on.
TEST_F(RealEngineTest, TheEngineWorksWithTheDocumentsPreferencesAndConsole) {
    auto defaults = UserDefaults::makeInMemory();
    // Set before the document is made, so the engine must have this value from the start.
    defaults->setInteger(1, QStringLiteral("StackType"));
    auto o = options();
    o.renderEngineFactory = nullptr;
    o.preferences = defaults;
    auto document = makeDocument(QStringLiteral("Real.nllibrary"), o);
    ASSERT_TRUE(document);
    const auto engine = std::dynamic_pointer_cast<render::RenderEngine>(document->renderEngine());
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->preferences().stackType, 1);
    EXPECT_EQ(engine->preferences().console, console);

    defaults->setInteger(2, QStringLiteral("STFType"));
    // The engine works with the values it was last given and does not follow the defaults by
    // itself, so a changed setting needs preferencesChanged().
    EXPECT_EQ(engine->preferences().display.stfType, 0) << "until the document hands it on";
    document->preferencesChanged();
    EXPECT_EQ(engine->preferences().display.stfType, 2);
    // Handing on new preferences must not lose the console, which is part of the same structure
    // but does not come from the defaults.
    EXPECT_EQ(engine->preferences().console, console);
    document->closeAndWait();
}

} // namespace
} // namespace nl::document::test
