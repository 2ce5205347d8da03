// What must hold when requests race, time out, are cancelled or form cycles: one task per UUID,
// late preprocessing results dropped, waits that end on cancellation, terminate that returns,
// UUIDs that are not canonical, dependency cycles, and a master file that is there but refused.

#include "RenderTestSupport.h"
#include "foundation/console/NLFConsole.h"
#include "renderoptions/OptionKeys.h"

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace nl::test {
namespace {

using render::RenderEngine;
using render::RenderTask;

class RenderLifecycleTest : public RenderFixture {
protected:
    render::RenderEngineSettings settings() override {
        auto s = RenderFixture::settings();
        s.preprocessTimeout = m_preprocessTimeout;
        return s;
    }
    std::chrono::milliseconds m_preprocessTimeout{30000};
};

// Sixteen threads asking for the same 200 versions at once (each through a private context of
// its own over the store) end with exactly one task per version, the one every thread sees.
TEST_F(RenderLifecycleTest, ConcurrentRequestsMakeOneTaskPerVersion) {
    constexpr int kVersions = 200;
    constexpr int kThreads = 16;
    QStringList uuids;
    context->performAndWait([&] {
        for (int i = 0; i < kVersions; ++i) {
            auto version = contextops::newObject<MOVersion>(context);
            version->setName(QStringLiteral("V%1").arg(i));
            version->setVersionNumber(1);
            uuids << version->uuid();
        }
        ASSERT_TRUE(context->save());
    });

    std::vector<std::map<QString, std::shared_ptr<RenderTask>>> seen(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto own = graph::Context::makePrivate(context->store());
            std::vector<std::shared_ptr<MOVersion>> versions;
            own->performAndWait([&] {
                for (const QString& uuid : uuids)
                    versions.push_back(MOVersion::versionWithUUID(uuid, own));
            });
            ++ready;
            while (ready.load() < kThreads)
                std::this_thread::yield();
            // Half the threads walk the list backwards so that they meet in the middle.
            for (int i = 0; i < kVersions; ++i) {
                const auto& version = versions[t % 2 ? kVersions - 1 - i : i];
                engine->renderOptions(version);
                engine->sync(version, {{"Rotate.angle", t}});
                seen[t][RenderEngine::uuid(version)] = engine->existingTask(RenderEngine::uuid(version));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(engine->taskCount(), std::size_t(kVersions));
    for (const QString& uuid : uuids) {
        const auto task = engine->existingTask(uuid);
        ASSERT_TRUE(task) << uuid.toStdString();
        for (int t = 0; t < kThreads; ++t)
            EXPECT_EQ(seen[t][uuid], task) << "thread " << t << " saw another task of " << uuid.toStdString();
        task->wait();
        EXPECT_TRUE(task->options().contains("Rotate.angle"));
    }
}

// A result of the chain that comes back after the pass's limit fails the pass with state 4 and
// changes nothing when it arrives: neither image, options, error nor the dirty flag. The next
// pass runs normally.
TEST_F(RenderLifecycleTest, APreprocessingResultAfterTheLimitIsDropped) {
    m_preprocessTimeout = std::chrono::milliseconds(50);
    makeEngine();
    Gate gate;
    std::atomic<bool> slow{true};
    preprocess->enabled = true;
    preprocess->behaviour = [&](const std::shared_ptr<MOImage>& master, const QVariantMap& options,
                                const std::shared_ptr<Progress>&) -> Expected<std::shared_ptr<MOImage>> {
        if (slow.load())
            gate.pass();
        (void)master;
        auto result = MOImage::initWithLayerType(1, 1, 16, 12);
        QVariantMap changed = options;
        changed.insert("Align.solutionX.", 4.0);
        result->mergeRenderOptions(changed);
        return result;
    };
    auto version = plainVersion(QStringLiteral("Slow"));
    const QVariantMap before = {{"Rotate.enable", true}};
    options->stored[RenderEngine::uuid(version)] = before;

    auto late = request(version);
    ASSERT_TRUE(render(version, late));
    ASSERT_TRUE(late->error);
    EXPECT_TRUE(late->error->is(Error::urlDomain, Error::timedOut));
    EXPECT_EQ(late->error->localizedDescription(), QStringLiteral("Preprocessing timeout for “Slow”"));
    auto task = taskOf(version);
    EXPECT_EQ(task->state(), RenderTask::StateFailed);

    gate.open();
    ASSERT_TRUE(spinUntil([&] { return preprocess->answered.load() == 1; }));
    task->wait();
    EXPECT_EQ(task->state(), RenderTask::StateFailed);
    EXPECT_FALSE(task->image());
    EXPECT_EQ(task->options(), before);
    EXPECT_FALSE(task->isDirty());
    ASSERT_TRUE(task->error());
    EXPECT_EQ(task->error()->code(), Error::timedOut);

    slow = false;
    auto next = request(version);
    ASSERT_TRUE(arrives(next));
    ASSERT_TRUE(next->image);
    EXPECT_EQ(task->state(), RenderTask::StateDone);
    EXPECT_EQ(task->options().value("Align.solutionX."), 4.0); // adopted from the chain
    EXPECT_TRUE(task->isDirty());
    EXPECT_EQ(previews->generated.load(), 1); // the chain changed the options
}

// Cancelling while the chain runs ends the pass's wait at once (the limit here is 30 s) with the
// cancellation error; the chain, told through its progress, stops, and nothing it returns is kept.
TEST_F(RenderLifecycleTest, CancellationEndsThePreprocessingWaitAndDropsTheResult) {
    Gate gate;
    std::atomic<bool> sawCancellation{false};
    preprocess->enabled = true;
    preprocess->behaviour =
        [&](const std::shared_ptr<MOImage>& master, const QVariantMap&,
            const std::shared_ptr<Progress>& progress) -> Expected<std::shared_ptr<MOImage>> {
        if (!gate.pass(progress))
            sawCancellation = true;
        return master;
    };
    auto version = plainVersion(QStringLiteral("Cancelled"));
    auto delivery = request(version);
    auto task = taskOf(version);
    (void)engine->imageIfDone(version);
    ASSERT_TRUE(spinUntil([&] { return preprocess->started.load() == 1; }));

    Watchdog watchdog(std::chrono::seconds(20), "a cancelled preprocessing wait");
    engine->cancel();
    ASSERT_TRUE(arrives(delivery));
    ASSERT_TRUE(delivery->error);
    EXPECT_TRUE(delivery->error->isCancelled());
    ASSERT_TRUE(spinUntil([&] { return preprocess->answered.load() == 1; }));
    EXPECT_TRUE(sawCancellation.load());
    task->wait();
    EXPECT_FALSE(task->image());
    EXPECT_EQ(task->state(), RenderTask::StateCancelled);
    EXPECT_EQ(task->fractionCompleted(), 0.0);
}

// Stopping right after a change (new settings, a stack reset) while the task's queue is still busy:
// the change's own step, run after the stop, must not make the task active again, so the
// re-render the change asked for ends cancelled instead of running.
TEST_F(RenderLifecycleTest, StoppingRightAfterAChangeCancelsTheRenderItAskedFor) {
    QVariantMap binned;
    renderoptions::key::binningEnable.write(binned, true);
    struct Change {
        const char* name;
        std::function<void(const std::shared_ptr<MOVersion>&, RenderTask&)> apply;
    };
    const std::vector<Change> changes{
        {"settings",
         [&](const std::shared_ptr<MOVersion>& version, RenderTask&) { engine->sync(version, binned); }},
        {"reset", [](const std::shared_ptr<MOVersion>&, RenderTask& task) { task.reset(); }},
    };
    Watchdog watchdog(std::chrono::seconds(60), "a stop right after a change");
    for (const Change& change : changes) {
        auto version = plainVersion(QStringLiteral("Changed %1").arg(QLatin1String(change.name)));
        ASSERT_TRUE(rendered(version)->image) << change.name;
        auto task = taskOf(version);
        Gate gate;
        task->afterQueuedRequests([&gate] { gate.pass(); }); // earlier work still holds the queue
        change.apply(version, *task);
        auto again = request(version);
        // The request is queued on the task before the stop.
        std::atomic<bool> queued{false};
        context->perform([&queued] { queued = true; });
        ASSERT_TRUE(spinUntil([&] { return queued.load(); })) << change.name;
        (void)engine->imageIfDone(version);
        engine->closeExceptImageVersions({});
        ASSERT_TRUE(spinUntil([&] { return engine->taskCount() == 0; })) << change.name;
        gate.open();
        ASSERT_TRUE(arrives(again)) << change.name;
        task->wait();
        EXPECT_FALSE(again->image) << change.name << ": the change's render ran after the stop";
        ASSERT_TRUE(again->error) << change.name;
        EXPECT_TRUE(again->error->isCancelled()) << change.name;
        EXPECT_EQ(task->state(), RenderTask::StateCancelled) << change.name;

        // What is asked after the stop renders.
        EXPECT_TRUE(rendered(version)->image) << change.name;
    }
}

// The engine is busy from a request made to run (or for use) until it is answered, and tells its
// handler when it becomes busy and when its work has ended; a request nobody started is no work.
TEST_F(RenderLifecycleTest, TheEngineSaysWhenItsWorkStartsAndEnds) {
    std::atomic<int> changes{0};
    engine->setActivityHandler([&changes] { ++changes; });
    auto version = plainVersion(QStringLiteral("Busy"));
    auto delivery = request(version);
    auto task = taskOf(version);
    Gate gate;
    task->afterQueuedRequests([&gate] { gate.pass(); });
    EXPECT_FALSE(engine->isRendering()) << "held requests run nothing";
    EXPECT_EQ(changes.load(), 0);
    (void)engine->imageIfDone(version);
    ASSERT_TRUE(arrives(delivery));
    EXPECT_TRUE(engine->isRendering());
    EXPECT_EQ(changes.load(), 1);
    gate.open();
    // The handler is called after the engine has turned idle, from the thread that ended the work.
    ASSERT_TRUE(spinUntil([&] { return !engine->isRendering() && changes.load() >= 2; }));
    EXPECT_EQ(changes.load(), 2);

    auto used = std::make_shared<std::atomic<bool>>(false);
    engine->renderForUse(plainVersion(QStringLiteral("Used")),
                         [used](const Expected<std::shared_ptr<MOImage>>&) { *used = true; });
    EXPECT_TRUE(engine->isRendering());
    ASSERT_TRUE(spinUntil([&] { return used->load() && !engine->isRendering() && changes.load() >= 4; }));
    EXPECT_EQ(changes.load(), 4);
    engine->setActivityHandler({});
}

// Terminate returns while a chain still runs and never answers on its own: closing cancels the
// task, which ends its pass's wait.
TEST_F(RenderLifecycleTest, TerminateReturnsWhileTheChainStillRuns) {
    Gate gate;
    preprocess->enabled = true;
    preprocess->behaviour = [&](const std::shared_ptr<MOImage>& master, const QVariantMap&,
                                const std::shared_ptr<Progress>&) -> Expected<std::shared_ptr<MOImage>> {
        gate.pass(); // ignores cancellation
        return master;
    };
    auto version = plainVersion(QStringLiteral("Stuck"));
    auto delivery = request(version);
    ASSERT_TRUE(taskOf(version));
    (void)engine->imageIfDone(version);
    ASSERT_TRUE(spinUntil([&] { return preprocess->started.load() == 1; }));
    {
        Watchdog watchdog(std::chrono::seconds(20), "terminate");
        engine->terminate();
    }
    EXPECT_EQ(engine->taskCount(), 0u);
    ASSERT_TRUE(arrives(delivery));
    EXPECT_TRUE(delivery->error && delivery->error->isCancelled());
    gate.open();
    ASSERT_TRUE(spinUntil([&] { return preprocess->answered.load() == 1; }));
}

// A preprocessing that is still winding down after its pass was cancelled has ended when
// terminate returns, so nothing the engine's owner gave it is called after closing.
TEST_F(RenderLifecycleTest, TerminateWaitsForACancelledPreprocessingToEnd) {
    auto gate = std::make_shared<Gate>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    preprocess->enabled = true;
    preprocess->behaviour =
        [gate, ended](const std::shared_ptr<MOImage>& master, const QVariantMap&,
                      const std::shared_ptr<Progress>& progress) -> Expected<std::shared_ptr<MOImage>> {
        const bool passed = gate->pass(progress);
        // Tidying up after the cancellation takes a while; the pass does not wait for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ended->store(true);
        if (!passed)
            return fail(Error::cancelled());
        return master;
    };
    auto version = plainVersion(QStringLiteral("Winding"));
    auto delivery = request(version);
    ASSERT_TRUE(taskOf(version));
    (void)engine->imageIfDone(version);
    ASSERT_TRUE(spinUntil([&] { return preprocess->started.load() == 1; }));
    {
        Watchdog watchdog(std::chrono::seconds(20), "terminate");
        engine->terminate();
    }
    EXPECT_TRUE(ended->load());
    ASSERT_TRUE(arrives(delivery));
    EXPECT_TRUE(delivery->error && delivery->error->isCancelled());
}

// A file write handed to the engine (a stack's cache, previews) has run when terminate returns:
// the library's folders may go right after, and a write cut off by the process ending would
// run on in a process that is tearing down.
TEST_F(RenderLifecycleTest, TerminateWaitsForTheFileWritesHandedToTheEngine) {
    auto written = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 3; ++i)
        engine->write([written] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            ++*written;
        });
    engine->writeThrottled([written] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ++*written;
    });
    {
        Watchdog watchdog(std::chrono::seconds(20), "terminate");
        engine->terminate();
    }
    EXPECT_EQ(written->load(), 4);
}

// A version whose UUID is not canonical text gets no task and no path, only error 101.
TEST_F(RenderLifecycleTest, NonCanonicalUUIDsGetNoTask) {
    const QStringList bad = {"../../etc", "not-a-uuid", "", "ABCDEF01-2345-6789-ABCD-EF0123456789/.."};
    for (const QString& uuid : bad) {
        auto version = plainVersion(QStringLiteral("Odd"));
        context->performAndWait([&] { version->setUuid(uuid); });
        auto delivery = request(version);
        ASSERT_TRUE(arrives(delivery));
        ASSERT_TRUE(delivery->error) << uuid.toStdString();
        EXPECT_TRUE(delivery->error->is(Error::nightloomDomain, Error::internalError));
        EXPECT_EQ(delivery->error->localizedDescription(),
                  QStringLiteral("Internal error: version unavailable."));
        EXPECT_EQ(engine->renderOptions(version), QVariantMap());
        engine->sync(version, {{"Flip.enable", true}});
        EXPECT_EQ(engine->taskCount(), 0u) << uuid.toStdString();
    }
}

// A's dark is B and B's flat is A: both tasks are made once, progress answers -1 instead of
// recursing, and closing either closes both.
TEST_F(RenderLifecycleTest, ADependencyCycleIsMadeClosedAndReportedOnce) {
    auto a = plainVersion(QStringLiteral("A"));
    auto b = plainVersion(QStringLiteral("B"));
    const QString ua = RenderEngine::uuid(a), ub = RenderEngine::uuid(b);
    options->stored[ua] = {{"Calibrate.enable", true}, {"Calibrate.darkUUID", ub}};
    options->stored[ub] = {
        {"Calibrate.enable", true}, {"Calibrate.flatUUID", ua}, {"Calibrate.biasUUID", ""}};

    Watchdog watchdog(std::chrono::seconds(20), "a dependency cycle");
    engine->renderOptions(a);
    EXPECT_EQ(engine->taskCount(), 2u);
    EXPECT_EQ(engine->existingTask(ua)->dependencies(), QStringList{ub});
    EXPECT_EQ(engine->existingTask(ub)->dependencies(), QStringList{ua});
    EXPECT_EQ(engine->fractionCompletedForImageVersion(a), -1.0);
    EXPECT_EQ(engine->fractionCompletedForImageVersion(b), -1.0);

    engine->closeImageVersion(b);
    ASSERT_TRUE(spinUntil([&] { return engine->taskCount() == 0; }));
}

// A preprocessing that ends cancelled (a dependency the program cancelled to render it again) is
// no error in the Console; one that fails says so, in red.
TEST_F(RenderLifecycleTest, OnlyAPreprocessingThatFailsIsAnErrorInTheConsole) {
    auto preferences = engine->preferences();
    preferences.console = NLFConsole::create();
    engine->setPreferences(preferences);
    preprocess->enabled = true;
    const struct {
        const char* name;
        Error error;
        QStringList errorLines;
    } cases[] = {
        {"Cancelled",
         Error::cocoa(Error::userCancelled,
                      QStringLiteral("Preprocessing image “Master of Stack of bias_000” has been cancelled")),
         {}},
        {"Failed",
         Error::cocoa(Error::fileReadUnknown, QStringLiteral("The flat is damaged.")),
         {QStringLiteral("An error occurred while preprocessing “Failed”: The flat is damaged.")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        preprocess->behaviour = [&](const std::shared_ptr<MOImage>&, const QVariantMap&,
                                    const std::shared_ptr<Progress>&) -> Expected<std::shared_ptr<MOImage>> {
            return fail(c.error);
        };
        preferences.console->clear();
        const auto delivery = rendered(plainVersion(QString::fromLatin1(c.name)));
        ASSERT_TRUE(delivery->error);
        EXPECT_EQ(delivery->error->code(), c.error.code());
        QStringList errors;
        for (const NLFConsoleLine& line : preferences.console->lines())
            if (line.level == NLFConsole::LevelError)
                errors << line.s;
        EXPECT_EQ(errors, c.errorLines);
    }
}

// Closing a stack's own version while it stacks cancels the stacking through its progress, so
// the request ends with the cancellation error instead of waiting for the members.
TEST_F(RenderLifecycleTest, ClosingAStackThatIsStackingCancelsTheStacking) {
    auto stack = explicitStack(2);
    Gate gate; // never opened: only the cancellation lets the stacking go
    stacking->gate = &gate;
    auto delivery = request(stack.stackVersion);
    ASSERT_TRUE(taskOf(stack.stackVersion));
    (void)engine->imageIfDone(stack.stackVersion);
    ASSERT_TRUE(spinUntil([&] { return stacking->stacked.load() == 1; }));

    Watchdog watchdog(std::chrono::seconds(20), "closing a stack that is stacking");
    engine->closeImageVersion(stack.stackVersion);
    ASSERT_TRUE(arrives(delivery));
    ASSERT_TRUE(delivery->error);
    EXPECT_TRUE(delivery->error->isCancelled());
    ASSERT_TRUE(spinUntil([&] { return engine->taskCount() == 0; })); // the members went with it
}

} // namespace
} // namespace nl::test

namespace nl::test {
namespace {

// What reading the file says as the user nobody (root reads every file, so a child process gives
// up root first): the error's code and description, or "read".
std::string masterReadAsNobody(const QString& path) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
        return "could not become nobody";
    auto read = render::RenderTask::readImageDocument(QUrl::fromLocalFile(path));
    if (read)
        return "read";
    return std::to_string(read.error().code()) + " " + read.error().localizedDescription().toStdString();
}

TEST(RenderTaskReading, AMasterThatIsThereButRefusedSaysSoAndWhy) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("refused.fits");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(2880, ' '));
    file.close();
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), ::geteuid() == 0 ? 0600 : 0000), 0);
    const std::string expected = std::to_string(Error::fileReadNoPermission) + " The file “" +
                                 path.toStdString() + "” cannot be read: Permission denied.";
    if (::geteuid() != 0)
        EXPECT_EQ(masterReadAsNobody(path), expected);
    else
        EXPECT_EXIT(std::exit(masterReadAsNobody(path) == expected ? 0 : 1), ::testing::ExitedWithCode(0),
                    "");

    // A file that is not there is missing, as before.
    auto missing = render::RenderTask::readImageDocument(QUrl::fromLocalFile(dir.filePath("none.fits")));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), Error::fileReadNoSuchFile);
    EXPECT_TRUE(missing.error().localizedDescription().endsWith(QStringLiteral("doesn’t exist.")));
}

} // namespace
} // namespace nl::test
