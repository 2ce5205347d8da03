// The render engine over a library double with small FITS masters: requests, closing, progress,
// options, write width and terminate.

#include "RenderTestSupport.h"
#include "foundation/system/SystemFunctions.h"
#include "image/engine/NLITypeIdentifiers.h"
#include "platform/MachineInfo.h"

#include <future>

#include <QFileInfo>

namespace nl::test {
namespace {

using render::RenderEngine;
using render::RenderTask;

class RenderEngineTest : public RenderFixture {};

// Requests made before anything resumed the task wait; the first image:error: starts the task,
// and every request then completes in the order it was made, on the main queue. A version
// without adjustments renders as its master's own image.
TEST_F(RenderEngineTest, RequestsWaitForTheFirstResumeAndThenCompleteInOrderOnTheMainQueue) {
    auto version = plainVersion(QStringLiteral("M31"));
    std::vector<int> order;
    std::vector<std::shared_ptr<Delivery>> deliveries;
    for (int i = 0; i < 3; ++i) {
        deliveries.push_back(request(version));
        engine->image(version,
                      [&order, i](const Expected<std::shared_ptr<MOImage>>&) { order.push_back(i); });
    }
    auto task = taskOf(version);
    ASSERT_TRUE(task);
    spinUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(order.empty());
    EXPECT_TRUE(task->isSuspended());
    EXPECT_EQ(task->state(), RenderTask::StateNew);

    (void)engine->imageIfDone(version); // starts the task (which may already be done when it returns)
    ASSERT_TRUE(spinUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    for (const auto& delivery : deliveries) {
        ASSERT_TRUE(delivery->done);
        EXPECT_TRUE(delivery->onMain);
        EXPECT_FALSE(delivery->error);
        ASSERT_TRUE(delivery->image);
        EXPECT_EQ(delivery->image, task->masterImage()); // the master's own image object
        EXPECT_EQ(delivery->image->canvasWidth(), 16u);
    }
    EXPECT_EQ(task->state(), RenderTask::StateDone);
    EXPECT_EQ(task->fractionCompleted(), 1.0);
    EXPECT_EQ(options->layerCopies.load(), 6);
    EXPECT_EQ(previews->generated.load(), 0); // previews exist already
}

// imageIfDone never makes a task; while the task works it answers nil without error; once the
// task is done it answers the image. masterImage does the same without resuming.
TEST_F(RenderEngineTest, SynchronousImageAnswersByTheTaskState) {
    auto version = plainVersion(QStringLiteral("M42"));
    auto missing = engine->imageIfDone(version);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(Error::nightloomDomain, Error::internalError));
    EXPECT_EQ(missing.error().localizedDescription(), QStringLiteral("Internal error: image unavailable."));
    auto missingMaster = engine->masterImage(version);
    ASSERT_FALSE(missingMaster);
    EXPECT_EQ(missingMaster.error().localizedDescription(),
              QStringLiteral("Internal error: master image unavailable."));
    EXPECT_EQ(engine->taskCount(), 0u);

    Gate gate;
    preprocess->enabled = true;
    preprocess->behaviour = [&](const std::shared_ptr<MOImage>& master, const QVariantMap&,
                                const std::shared_ptr<Progress>&) -> Expected<std::shared_ptr<MOImage>> {
        gate.pass();
        return master;
    };
    auto delivery = request(version);
    auto task = taskOf(version);
    ASSERT_TRUE(task);
    EXPECT_EQ(answeredImage(engine->masterImage(version)), nullptr);
    EXPECT_TRUE(task->isSuspended()); // masterImage does not resume

    EXPECT_EQ(answeredImage(engine->imageIfDone(version)), nullptr); // resumes
    ASSERT_TRUE(spinUntil([&] { return preprocess->started.load() == 1; }));
    EXPECT_EQ(answeredImage(engine->imageIfDone(version)), nullptr); // working
    EXPECT_EQ(task->state(), RenderTask::StateActive);

    gate.open();
    ASSERT_TRUE(arrives(delivery));
    EXPECT_TRUE(delivery->image);
    EXPECT_EQ(answeredImage(engine->imageIfDone(version)), delivery->image);
    EXPECT_EQ(answeredImage(engine->masterImage(version)), task->masterImage());
}

// Closing a task whose requests are still held lets them finish with its cancellation error, and
// takes the task out of the table.
TEST_F(RenderEngineTest, ClosingDrainsHeldRequestsWithTheCancellationError) {
    auto version = plainVersion(QStringLiteral("NGC 7000"));
    auto first = request(version);
    auto second = request(version);
    ASSERT_TRUE(taskOf(version));
    engine->closeImageVersion(version);
    ASSERT_TRUE(arrives(first) && arrives(second));
    for (const auto& delivery : {first, second}) {
        EXPECT_FALSE(delivery->image);
        ASSERT_TRUE(delivery->error);
        EXPECT_TRUE(delivery->error->isCancelled());
        EXPECT_EQ(delivery->error->localizedDescription(),
                  QStringLiteral("Preprocessing image “NGC 7000” has been cancelled"));
    }
    EXPECT_EQ(engine->existingTask(RenderEngine::uuid(version)), nullptr);
}

// Closing tasks nothing else holds (a stack and its members when another version is selected)
// writes the options changed since the last write before the tasks go; the next task reads them.
TEST_F(RenderEngineTest, ClosingWritesChangedOptionsOfTasksNothingElseHolds) {
    auto stack = explicitStack(3);
    for (const auto& member : stack.members)
        engine->sync(member, {{"Align.enable", true}, {"Align.fitType", 2}});
    for (const auto& member : stack.members)
        engine->existingTask(RenderEngine::uuid(member))->wait();
    engine->closeExceptImageVersions({});
    const auto writes = [&] {
        std::lock_guard lock(options->mutex);
        return options->written.size();
    };
    spinUntil([&] { return engine->taskCount() == 0 && writes() == 3; });
    EXPECT_EQ(writes(), 3);
    for (const auto& member : stack.members)
        EXPECT_EQ(engine->renderOptions(member).value("Align.enable"), true);
}

// Keeping the pick while its member is closed keeps the pick's task: a shown version is not
// closed under its view because a task that depended on it went.
TEST_F(RenderEngineTest, CloseExceptKeepsAKeptDependencyOfAClosedTask) {
    auto stack = explicitStack(2);
    auto pick = stack.members[0];
    auto member = stack.members[1];
    auto memberTask = (request(member), taskOf(member));
    ASSERT_TRUE(memberTask);
    EXPECT_EQ(memberTask->dependencies(), QStringList{RenderEngine::uuid(pick)});
    auto pickTask = engine->existingTask(RenderEngine::uuid(pick));
    ASSERT_TRUE(pickTask);

    engine->closeExceptImageVersions({pick});
    engine->lockQueue()->sync([] {});
    EXPECT_EQ(engine->existingTask(RenderEngine::uuid(member)), nullptr);
    EXPECT_EQ(engine->existingTask(RenderEngine::uuid(pick)), pickTask);
    auto delivery = request(pick);
    ASSERT_TRUE(render(pick, delivery));
    EXPECT_TRUE(delivery->image);
}

// What a kept version needs stays with it: a kept light keeps its calibration master's task
// (whose render key its stack's cached file carries), and a task nothing kept needs goes.
TEST_F(RenderEngineTest, CloseExceptKeepsWhatTheKeptVersionsDependOn) {
    auto master = plainVersion(QStringLiteral("Dark"));
    auto light = plainVersion(QStringLiteral("Light"));
    auto other = plainVersion(QStringLiteral("Other"));
    options->stored[RenderEngine::uuid(light)] = {{"Calibrate.enable", true},
                                                  {"Calibrate.darkUUID", RenderEngine::uuid(master)}};
    for (const auto& version : {light, other})
        (void)(request(version), taskOf(version));
    auto masterTask = engine->existingTask(RenderEngine::uuid(master));
    ASSERT_TRUE(masterTask) << "made with the light that depends on it";

    engine->closeExceptImageVersions({light});
    engine->lockQueue()->sync([] {});
    EXPECT_TRUE(engine->existingTask(RenderEngine::uuid(light)));
    EXPECT_EQ(engine->existingTask(RenderEngine::uuid(master)), masterTask);
    EXPECT_EQ(engine->existingTask(RenderEngine::uuid(other)), nullptr);
}

// Overall and per-version progress: nothing started counts as done, a cancelled task makes the
// answer -1, and a started stack counts once with its members averaged into it.
TEST_F(RenderEngineTest, ProgressCountsStartedTasksAndAStackOnce) {
    EXPECT_EQ(engine->fractionCompleted(), 1.0);
    auto stack = explicitStack(2);
    Gate gate;
    stacking->gate = &gate;
    auto stackDelivery = request(stack.stackVersion);
    auto stackTask = taskOf(stack.stackVersion);
    ASSERT_TRUE(stackTask);
    EXPECT_EQ(engine->taskCount(), 3u); // the stack and its members
    EXPECT_EQ(engine->fractionCompleted(), 1.0);

    // The pick rendered, the stack still stacking: the other member is half done through its pick
    // (0 + 1) / 2, the stack is (0 + (1 + 0.5) / 2) / 2.
    auto memberDelivery = request(stack.members[0]);
    ASSERT_TRUE(render(stack.members[0], memberDelivery));
    (void)engine->imageIfDone(stack.stackVersion);
    ASSERT_TRUE(spinUntil([&] { return stacking->stacked.load() == 1; }));
    EXPECT_EQ(engine->fractionCompletedForImageVersion(stack.members[0]), 1.0);
    EXPECT_EQ(engine->fractionCompletedForImageVersion(stack.members[1]), 0.5);
    EXPECT_EQ(engine->fractionCompletedForImageVersion(stack.stackVersion), 0.375);
    EXPECT_EQ(engine->fractionCompleted(), 0.375); // not (0.375 + 1) / 2

    gate.open();
    ASSERT_TRUE(arrives(stackDelivery));
    EXPECT_TRUE(stackDelivery->image);
    EXPECT_EQ(engine->fractionCompleted(), 1.0);

    engine->cancel();
    EXPECT_EQ(engine->fractionCompletedForImageVersion(stack.stackVersion), -1.0);
    EXPECT_EQ(engine->fractionCompleted(), -1.0);
    EXPECT_EQ(engine->fractionCompletedForImageVersion(plainVersion(QStringLiteral("none"))), -1.0);
}

TEST(RenderEngineAdjustments, FifteenStepsCountAndTheOthersDoNot) {
    struct Case {
        const char* name;
        QVariantMap options;
        bool expected;
    };
    const Case cases[] = {
        {"nothing", {}, false},
        {"grayscale only", {{"Grayscale.enable", true}}, false},
        {"align only", {{"Align.enable", true}}, false},
        {"stack, normalize and weight",
         {{"Stack.enable", true}, {"Normalize.enable", true}, {"Weight.enable", true}},
         false},
        {"calibrate off, rotate on", {{"Calibrate.enable", false}, {"Rotate.enable", true}}, true},
        {"calibrate on", {{"Calibrate.enable", true}}, true},
        {"debayer as a number", {{"Debayer.enable", 1}}, true},
        {"crop off", {{"Crop.enable", false}}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RenderEngine::hasAdjustments(c.options), c.expected) << c.name;
    }
}

// The write width: the smaller of the performance cores and "cores"; 0 or a negative "cores"
// takes MaxConcurrentTasks (8 cores and 16 GiB: 2).
TEST(RenderEngineWriteWidth, SmallerOfCoresAndTheDefaultOrTheConcurrencyLimit) {
    const FakeMachine fake(8, 16);
    const MachineInfo machine = fake.info();
    ASSERT_EQ(PhysicalCPUCount(machine), 8u);
    ASSERT_EQ(MaxConcurrentTasks(machine), 2u);

    const std::pair<std::int64_t, std::int64_t> cases[] = {{4, 4}, {0, 2}, {-3, 2}, {12, 8}, {1, 1}};
    for (const auto& [cores, expected] : cases) {
        render::RenderEngineSettings settings;
        settings.cores = cores;
        settings.machine = machine;
        EXPECT_EQ(RenderEngine::initWithLibraryDocument(nullptr, settings)->writeWidth(), expected) << cores;
    }
}

// Terminate returns only once the options writes that closing queued have run, and leaves an
// empty table behind that later requests do not fill.
TEST_F(RenderEngineTest, TerminateWaitsForQueuedOptionsWrites) {
    options->writeDelay = std::chrono::milliseconds(20);
    std::vector<std::shared_ptr<MOVersion>> versions;
    for (int i = 0; i < 5; ++i) {
        versions.push_back(plainVersion(QStringLiteral("V%1").arg(i)));
        engine->sync(versions.back(), {{"Rotate.enable", true}, {"Rotate.angle", 90 * i}});
    }
    ASSERT_EQ(engine->taskCount(), 5u);
    engine->terminate();
    EXPECT_EQ(options->written.size(), 5);
    for (const auto& version : versions)
        EXPECT_EQ(options->stored[RenderEngine::uuid(version)].value("Rotate.enable"), true);
    EXPECT_EQ(engine->taskCount(), 0u);

    auto late = request(versions[0]);
    ASSERT_TRUE(arrives(late));
    ASSERT_TRUE(late->error);
    EXPECT_TRUE(late->error->isCancelled());
    EXPECT_EQ(engine->renderOptions(versions[0]), QVariantMap());
    EXPECT_EQ(engine->taskCount(), 0u);
}

// A master file that disappeared fails with Cocoa 260 naming the path; the failed load is not
// kept, so once the file is back the next request renders.
TEST_F(RenderEngineTest, DeletedMasterFailsWith260AndTheNextRequestLoadsAgain) {
    auto version = plainVersion(QStringLiteral("Gone"));
    const QString path = masterPath(QStringLiteral("Gone"));
    ASSERT_TRUE(QFile::remove(path));

    auto first = request(version);
    ASSERT_TRUE(render(version, first));
    EXPECT_FALSE(first->image);
    ASSERT_TRUE(first->error);
    EXPECT_TRUE(first->error->is(Error::cocoaDomain, Error::fileReadNoSuchFile))
        << first->error->debugDescription().toStdString();
    EXPECT_TRUE(first->error->localizedDescription().contains(path));
    auto task = taskOf(version);
    EXPECT_FALSE(task->imageDocument());
    auto failed = engine->imageIfDone(version);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(Error::cocoaDomain, Error::fileReadNoSuchFile));

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(smallFITS());
    file.close();
    auto second = request(version);
    ASSERT_TRUE(arrives(second));
    EXPECT_TRUE(second->image);
    EXPECT_FALSE(second->error);
    EXPECT_EQ(answeredImage(engine->imageIfDone(version)), second->image);
}

// A stack's own version reads its stacked file from the stack cache without stacking; without
// the file the stack seam renders it.
TEST_F(RenderEngineTest, ACachedStackFileLoadsWithoutStacking) {
    auto stack = explicitStack(2);
    const QString stackUUID = RenderEngine::uuid(stack.stackVersion);
    QDir().mkpath(settings().stackCacheFolder);
    auto cached = ImageDocument::initWithImage(MOImage::initWithLayerType(1, 1, 10, 7));
    ASSERT_TRUE(cached->writeToURL(
        QUrl::fromLocalFile(QDir(settings().stackCacheFolder).filePath(stackUUID + ".kxif")),
        NLITypeIdentifierKXIF));

    auto delivery = request(stack.stackVersion);
    ASSERT_TRUE(render(stack.stackVersion, delivery));
    ASSERT_TRUE(delivery->image) << (delivery->error ? delivery->error->debugDescription().toStdString()
                                                     : "");
    EXPECT_EQ(delivery->image->canvasWidth(), 10u);
    EXPECT_EQ(stacking->stacked.load(), 0);

    auto other = explicitStack(2);
    auto stacked = request(other.stackVersion);
    ASSERT_TRUE(render(other.stackVersion, stacked));
    ASSERT_TRUE(stacked->image);
    EXPECT_EQ(stacked->image->canvasWidth(), 8u);
    EXPECT_EQ(stacking->stacked.load(), 1);
}

// A task is made with its stack's facts: a member whose options name another pick loses the
// computed pick, alignment and normalization results; a stack's own version without stack
// options gets them, without being marked for writing.
TEST_F(RenderEngineTest, NewTasksTakeTheirStackPickAndStackDefaults) {
    auto stack = explicitStack(2);
    const QString pick = RenderEngine::uuid(stack.members[0]);
    options->stored[RenderEngine::uuid(stack.members[1])] = {
        {"Pick.pickUUID", "00000000-0000-0000-0000-000000000000"},
        {"Align.solutionX.L0", 1.5},
        {"Align.enable", true},
        {"Normalize.scale.", 2.0},
        {"Pick.centroids.", QVariantList{1, 2}},
        {"Rotate.angle.L0", 3.0},
    };
    options->stored[RenderEngine::uuid(stack.members[0])] = {{"Pick.pickUUID", pick},
                                                             {"Align.solutionX.L0", 0.5}};

    const QVariantMap member = engine->renderOptions(stack.members[1]);
    EXPECT_EQ(member,
              (QVariantMap{{"Pick.pickUUID", pick}, {"Align.enable", true}, {"Rotate.angle.L0", 3.0}}));
    const QVariantMap kept = engine->renderOptions(stack.members[0]);
    EXPECT_EQ(kept.value("Align.solutionX.L0"), 0.5);

    const QVariantMap stackOptions = engine->renderOptions(stack.stackVersion);
    EXPECT_EQ(stackOptions.value("Stack.enable"), true);
    EXPECT_EQ(stackOptions.value("Stack.threshold"), 3.0);
    EXPECT_TRUE(stackOptions.contains("Stack.type"));
    auto task = engine->existingTask(RenderEngine::uuid(stack.stackVersion));
    ASSERT_TRUE(task);
    EXPECT_FALSE(task->isDirty());
    const QStringList children = task->children();
    EXPECT_EQ(QSet<QString>(children.begin(), children.end()),
              (QSet<QString>{pick, RenderEngine::uuid(stack.members[1])}));
}

// New options reach the task, mark it for writing and re-render; a member's change resets its
// stack's own version, which the next request stacks anew.
TEST_F(RenderEngineTest, SyncedOptionsRerenderAndResetTheMembersStack) {
    auto stack = explicitStack(2);
    auto stackDelivery = request(stack.stackVersion);
    ASSERT_TRUE(render(stack.stackVersion, stackDelivery));
    ASSERT_TRUE(stackDelivery->image);
    auto stackTask = taskOf(stack.stackVersion);
    EXPECT_EQ(stackTask->state(), RenderTask::StateDone);

    // The stack's queue is held by a job of its own, so that the reset's immediate part is seen
    // before its queued part (which makes the stack ready again) runs.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    stackTask->writeOptions([&holding, released](Expected<void>) {
        holding = true;
        released.wait();
    });
    ASSERT_TRUE(spinUntil([&] { return holding.load(); }));
    const QVariantMap changed = {{"Flip.enable", true}};
    engine->sync(stack.members[1], changed);
    EXPECT_EQ(stackTask->state(), RenderTask::StateCancelled);
    release.set_value();
    auto memberTask = engine->existingTask(RenderEngine::uuid(stack.members[1]));
    memberTask->wait();
    stackTask->wait();
    EXPECT_EQ(memberTask->state(), RenderTask::StateActive);
    EXPECT_TRUE(memberTask->isDirty());
    EXPECT_EQ(engine->renderOptions(stack.members[1]).value("Flip.enable"), true);
    EXPECT_TRUE(stackTask->isDirty());
    // The member's previews show the old settings, the stack's the old stack: both go.
    EXPECT_EQ(previews->removed.load(), 2);

    // The reset stack is rebuilt by the next request, not left cancelled; so again after a second
    // change (a switch turned back off).
    const int stacked = stacking->stacked.load();
    for (const bool flip : {true, false}) {
        if (!flip) {
            engine->sync(stack.members[1], {{"Flip.enable", false}});
            stackTask->wait();
        }
        EXPECT_EQ(stackTask->state(), RenderTask::StateActive);
        auto again = request(stack.stackVersion);
        ASSERT_TRUE(render(stack.stackVersion, again));
        ASSERT_TRUE(again->image) << (again->error ? again->error->debugDescription().toStdString() : "");
        EXPECT_EQ(stackTask->state(), RenderTask::StateDone);
    }
    EXPECT_EQ(stacking->stacked.load(), stacked + 2);
}

// A render for use (the grid's, an export's) whose pass is cancelled while its chain runs: by a
// newer change of its settings or a reset (its pick changed), it answers with the render that
// change brings, with the new settings; by a close (another selection), with the render of a task
// made again; only the user's Stop answers the cancellation.
TEST_F(RenderEngineTest, ARenderForUseCancelledByAChangeAnswersWithTheChangedRender) {
    enum class Cancel { Sync, Reset, Close, Stop };
    const struct {
        const char* name;
        Cancel cancel;
        bool rendered;
    } cases[] = {
        {"a change of its settings", Cancel::Sync, true},
        {"a reset", Cancel::Reset, true},
        {"a close", Cancel::Close, true},
        {"Stop", Cancel::Stop, false},
    };
    preprocess->enabled = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<Gate>();
        std::mutex mutex;
        QList<QVariantMap> chains; // the options of each chain run, in order
        const auto chainsRun = [&] {
            std::lock_guard lock(mutex);
            return chains.size();
        };
        preprocess->behaviour =
            [&, gate](const std::shared_ptr<MOImage>& master, const QVariantMap& options,
                      const std::shared_ptr<Progress>& progress) -> Expected<std::shared_ptr<MOImage>> {
            {
                std::lock_guard lock(mutex);
                chains << options;
            }
            if (!gate->pass(progress))
                return fail(Error::cancelled());
            return master;
        };
        auto version = plainVersion(QString::fromLatin1(c.name));
        auto answered = std::make_shared<Delivery>();
        engine->renderForUse(version, [answered](Expected<std::shared_ptr<MOImage>> image) {
            answered->image = image.value_or(nullptr);
            if (!image)
                answered->error = image.error();
            answered->done = true;
        });
        ASSERT_TRUE(spinUntil([&] { return chainsRun() == 1; }));
        const auto task = taskOf(version);
        ASSERT_TRUE(task);
        switch (c.cancel) {
        case Cancel::Sync:
            engine->sync(version, {{"Flip.enable", true}});
            break;
        case Cancel::Reset:
            task->reset();
            break;
        case Cancel::Close:
            engine->closeImageVersion(version);
            break;
        case Cancel::Stop:
            engine->cancel();
            break;
        }
        ASSERT_TRUE(spinUntil([&] { return answered->done.load() || chainsRun() > 1; }));
        gate->open();
        ASSERT_TRUE(arrives(answered));
        if (!c.rendered) {
            ASSERT_TRUE(answered->error);
            EXPECT_TRUE(answered->error->isCancelled());
            EXPECT_EQ(chainsRun(), 1);
        } else {
            EXPECT_FALSE(answered->error) << answered->error->debugDescription().toStdString();
            EXPECT_TRUE(answered->image);
            ASSERT_EQ(chainsRun(), 2) << "the cancelled chain, then the one that answers";
            if (c.cancel == Cancel::Sync)
                EXPECT_EQ(chains.back().value("Flip.enable"), true);
        }
    }
}

// Saving writes the options of a live task; without a task or a version it fails with the
// internal error.
TEST_F(RenderEngineTest, SaveWritesLiveOptionsAndReportsMissingTasks) {
    auto version = plainVersion(QStringLiteral("Saved"));
    std::optional<Expected<void>> result;
    engine->save(version, [&](Expected<void> done) { result = done; });
    ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
    ASSERT_FALSE(*result);
    EXPECT_TRUE(result->error().is(Error::nightloomDomain, Error::internalError));
    EXPECT_EQ(result->error().localizedDescription(), QStringLiteral("Internal error: image unavailable."));

    engine->sync(version, {{"Mirror.enable", true}});
    result.reset();
    bool onMain = false;
    engine->save(version, [&](Expected<void> done) {
        onMain = dispatch::Queue::isMainThread();
        result = done;
    });
    ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
    EXPECT_OK(*result);
    EXPECT_TRUE(onMain);
    EXPECT_EQ(options->stored[RenderEngine::uuid(version)].value("Mirror.enable"), true);

    result.reset();
    engine->save(nullptr, [&](Expected<void> done) { result = done; });
    ASSERT_TRUE(result && !*result); // at once
    EXPECT_EQ(result->error().localizedDescription(), QStringLiteral("Internal error: version unavailable."));
}

// Options handed to a task are the engine's answer at once, while its busy queue has not taken
// them over yet, so that an inspector filled meanwhile shows them; a change switched back before
// the task took it over ends with the options it was switched back to.
TEST_F(RenderEngineTest, HandedOverOptionsAnswerAtOnceAndASwitchBackIsKept) {
    auto version = plainVersion(QStringLiteral("Switched"));
    QVariantMap before = engine->renderOptions(version);
    auto task = taskOf(version);
    ASSERT_TRUE(task);
    EXPECT_FALSE(before.value(QStringLiteral("FlattenBackground.enable")).toBool());
    // A version whose switch was on and off before: its options name the step, as the inspector
    // writes them.
    before.insert(QStringLiteral("FlattenBackground.enable"), false);
    engine->sync(version, before);
    task->wait();
    ASSERT_EQ(task->options(), before);

    // The task's queue is held by a job of its own until the test lets it go.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    task->writeOptions([&holding, released](Expected<void>) {
        holding = true;
        released.wait();
    });
    ASSERT_TRUE(spinUntil([&] { return holding.load(); }));

    QVariantMap flattened = before;
    flattened.insert(QStringLiteral("FlattenBackground.enable"), true);
    engine->sync(version, flattened);
    EXPECT_EQ(engine->renderOptions(version).value(QStringLiteral("FlattenBackground.enable")), true);
    EXPECT_FALSE(task->options().value(QStringLiteral("FlattenBackground.enable")).toBool())
        << "the task itself renders with what its queue took over";
    engine->sync(version, before);
    EXPECT_FALSE(engine->renderOptions(version).value(QStringLiteral("FlattenBackground.enable")).toBool());

    release.set_value();
    task->wait();
    EXPECT_FALSE(task->options().value(QStringLiteral("FlattenBackground.enable")).toBool());
    EXPECT_EQ(engine->renderOptions(version), task->options());
}

// Render tasks reach other versions' tasks by UUID: a live task comes at once, a missing one is
// made through the document's main context, an unknown UUID gives none.
TEST_F(RenderEngineTest, TasksAreFoundOrMadeByUUID) {
    auto version = plainVersion(QStringLiteral("By UUID"));
    const QString uuid = RenderEngine::uuid(version);
    std::shared_ptr<RenderTask> made;
    bool answered = false;
    engine->task(uuid, [&](std::shared_ptr<RenderTask> task) {
        made = std::move(task);
        answered = true;
    });
    ASSERT_TRUE(spinUntil([&] { return answered; }));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->uuid(), uuid);
    EXPECT_EQ(engine->existingTask(uuid), made);

    std::atomic<bool> again{false};
    std::shared_ptr<RenderTask> found;
    engine->task(uuid, [&](std::shared_ptr<RenderTask> task) {
        found = std::move(task);
        again = true;
    });
    ASSERT_TRUE(spinUntil([&] { return again.load(); }));
    EXPECT_EQ(found, made);

    answered = false;
    engine->task(QStringLiteral("01234567-89AB-CDEF-0123-456789ABCDEF"),
                 [&](std::shared_ptr<RenderTask> task) {
                     made = std::move(task);
                     answered = true;
                 });
    ASSERT_TRUE(spinUntil([&] { return answered; }));
    EXPECT_FALSE(made);
}

// Changed version attributes reach a live task (which renders again) and make no task.
TEST_F(RenderEngineTest, SyncedAttributesReachOnlyLiveTasks) {
    auto version = plainVersion(QStringLiteral("Before"));
    engine->sync(version);
    EXPECT_EQ(engine->taskCount(), 0u);

    auto delivery = request(version);
    ASSERT_TRUE(render(version, delivery));
    auto task = taskOf(version);
    ASSERT_EQ(task->state(), RenderTask::StateDone);
    context->performAndWait([&] {
        version->setName(QStringLiteral("After"));
        version->setWeight(0.5);
    });
    engine->sync(version);
    task->wait();
    EXPECT_EQ(task->name(), QStringLiteral("After"));
    EXPECT_EQ(task->attributes().weight, 0.5);
    EXPECT_EQ(task->state(), RenderTask::StateActive);
    EXPECT_FALSE(task->image());

    auto again = request(version);
    ASSERT_TRUE(arrives(again));
    EXPECT_TRUE(again->image);
    EXPECT_EQ(task->state(), RenderTask::StateDone);
}

// Copying an album, a stack into another album, or a stack's members into another stack leaves
// the original stack as it was: its pictures and its stacked image stay.
TEST_F(RenderEngineTest, CopiesMadeElsewhereLeaveTheOriginalStackRendered) {
    struct Case {
        const char* name;
        std::function<void(const Stack&)> copy;
    };
    const auto otherAlbum = [this] {
        auto album = contextops::newObject<MOAlbum>(context);
        album->setName(QStringLiteral("Other"));
        album->setFolderType(1);
        contextops::newObject<MOStack>(context)->setAlbum(album);
        return album;
    };
    const std::vector<Case> cases{
        {"duplicate album", [](const Stack& s) { ASSERT_TRUE(s.stack->album()->duplicateAlbum()); }},
        {"copy of the stack into another album",
         [&](const Stack& s) { EXPECT_EQ(otherAlbum()->moveVersions({s.stackVersion}, true).size(), 1u); }},
        {"copies of the members into another stack",
         [&](const Stack& s) {
             auto target = contextops::newObject<MOStack>(context);
             target->setAlbum(otherAlbum());
             const VersionSet members(s.members.begin(), s.members.end());
             EXPECT_EQ(target->moveStackVersions(members, true).size(), 2u);
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const Stack stack = explicitStack(2);
        ASSERT_TRUE(rendered(stack.stackVersion)->image);
        auto stackTask = taskOf(stack.stackVersion);
        ASSERT_EQ(stackTask->state(), RenderTask::StateDone);
        const qsizetype removed = previews->removedFrom().size();
        context->performAndWait([&] { test.copy(stack); });
        stackTask->wait();
        EXPECT_EQ(stackTask->state(), RenderTask::StateDone);
        EXPECT_FALSE(previews->removedFrom().mid(removed).contains(RenderEngine::uuid(stack.stackVersion)))
            << previews->removedFrom().mid(removed).join(u' ').toStdString();
        EXPECT_EQ(stackTask->children().size(), 2u);
    }
}

} // namespace
} // namespace nl::test
