// Which tasks hold their frames: a task something shows keeps its loaded and rendered images for
// its life; the members of a stack and the frames of a batch job let them go once their answer
// has been used, so that a night of frames is never held all at once.

#include "RenderTestSupport.h"
#include "foundation/console/NLFConsole.h"
#include "render/stacking/Stacker.h"
#include "support/ExpectedAssertions.h"

#include <condition_variable>
#include <thread>

namespace nl::test {
namespace {

using render::RenderEngine;

constexpr std::int64_t kWidth = 2; // member loads and batch requests at once

// Every frame the engine loaded (the master image handed to the preprocessing) and rendered (its
// result), held weakly: how many of them are alive at once is what the engine holds.
class RetentionTest : public RenderFixture {
protected:
    void SetUp() override {
        preprocess->enabled = true;
        preprocess->behaviour =
            [this](const std::shared_ptr<MOImage>& master, const QVariantMap& options,
                   const std::shared_ptr<Progress>&) -> Expected<std::shared_ptr<MOImage>> {
            auto image = master->copy();
            image->setMutableRenderOptions(options);
            if (options.contains(QStringLiteral("Test.frame"))) {
                std::lock_guard lock(mutex);
                ++renders[options.value(QStringLiteral("Test.frame")).toInt()];
                loaded.push_back(master);
                rendered.push_back(image);
                mostLoaded = std::max(mostLoaded, alive(loaded));
                mostRendered = std::max(mostRendered, alive(rendered));
            }
            return image;
        };
        RenderFixture::SetUp();
    }

    render::RenderEngineSettings settings() override {
        auto s = RenderFixture::settings();
        s.seams.stacking = std::make_shared<render::Stacker>();
        s.cores = kWidth;
        s.useWidth = kWidth;
        return s;
    }

    static int alive(const std::vector<std::weak_ptr<MOImage>>& images) {
        return int(
            std::count_if(images.begin(), images.end(), [](const auto& image) { return !image.expired(); }));
    }

    // n frames, each with its index in the option "Test.frame"; in a stack when one is given.
    std::vector<std::shared_ptr<MOVersion>> frames(int n, std::shared_ptr<MOStack> stack = nullptr) {
        std::vector<std::shared_ptr<MOVersion>> versions;
        for (int i = 0; i < n; ++i)
            versions.push_back(plainVersion(QStringLiteral("Frame %1").arg(i), stack));
        setFrameOptions(versions);
        return versions;
    }
    void setFrameOptions(const std::vector<std::shared_ptr<MOVersion>>& versions) {
        std::lock_guard lock(options->mutex);
        for (std::size_t i = 0; i < versions.size(); ++i)
            options->stored[RenderEngine::uuid(versions[i])] = {{QStringLiteral("Test.frame"), int(i)}};
    }
    Stack stackOfFrames(int n) {
        Stack stack = explicitStack(n);
        setFrameOptions(stack.members);
        std::lock_guard lock(options->mutex);
        options->stored[RenderEngine::uuid(stack.stackVersion)] = {{QStringLiteral("Stack.enable"), true},
                                                                   {QStringLiteral("Stack.type"), 2}};
        return stack;
    }
    int rendersOf(int frame) {
        std::lock_guard lock(mutex);
        return renders[frame];
    }
    // Asks the synchronous door until the frame is rendered once more; the image, no longer held
    // here.
    std::weak_ptr<MOImage> renderedAgain(const std::shared_ptr<MOVersion>& version, int frame) {
        const int before = rendersOf(frame);
        std::shared_ptr<MOImage> image;
        EXPECT_TRUE(
            spinUntil([&] { return (image = answeredImage(engine->imageIfDone(version))) != nullptr; }));
        EXPECT_EQ(rendersOf(frame), before + 1);
        return image;
    }
    // Whether the task still holds a loaded or a rendered frame itself.
    static bool holdsFrames(const render::RenderTask& task) {
        return task.imageDocument() || task.renderedImage();
    }

    std::mutex mutex;
    std::vector<std::weak_ptr<MOImage>> loaded, rendered;
    std::map<int, int> renders;
    int mostLoaded = 0, mostRendered = 0;
};

TEST_F(RetentionTest, AStacksMembersLetTheirFramesGoOnceStackedWhileShownTasksKeepTheirs) {
    constexpr int n = 12;
    Stack stack = stackOfFrames(n);
    // Member 0 is also shown (the canvas asked for it) before the stack renders.
    auto shown = request(stack.members[0]);
    ASSERT_TRUE(render(stack.members[0], shown));
    ASSERT_TRUE(shown->image);

    auto delivery = request(stack.stackVersion);
    ASSERT_TRUE(render(stack.stackVersion, delivery));
    ASSERT_TRUE(delivery->image) << (delivery->error ? qPrintable(delivery->error->localizedDescription())
                                                     : "");

    {
        std::lock_guard lock(mutex);
        // Loads are k at a time and each lets its master go once rendered: the shown member's and
        // at most the k in flight (one more while a finished one is being let go).
        EXPECT_LE(mostLoaded, 1 + kWidth + 1);
        // The stacking holds every member's rendered frame until its bands are done, no more.
        EXPECT_LE(mostRendered, n);
        // Afterwards only the shown member's frames are alive.
        EXPECT_EQ(alive(loaded), 1);
        EXPECT_EQ(alive(rendered), 1);
    }
    shown->image.reset();
    for (int i = 0; i < n; ++i) {
        const auto task = engine->existingTask(RenderEngine::uuid(stack.members[std::size_t(i)]));
        ASSERT_TRUE(task);
        EXPECT_EQ(holdsFrames(*task), i == 0) << "member " << i;
    }
    EXPECT_TRUE(holdsFrames(*engine->existingTask(RenderEngine::uuid(stack.stackVersion))));

    // A member shown afterwards renders again: nil without error meanwhile, then its frame, kept.
    const auto& later = stack.members[5];
    const int before = rendersOf(5);
    EXPECT_EQ(answeredImage(engine->imageIfDone(later)), nullptr);
    const std::weak_ptr<MOImage> kept = renderedAgain(later, 5);
    EXPECT_FALSE(kept.expired());
    EXPECT_EQ(answeredImage(engine->imageIfDone(later)), kept.lock());
    EXPECT_EQ(rendersOf(5), before + 1);
}

// The window's road: a selection of frames, each rendered through the doors of what is shown
// (as a change of their settings does), the first focused; then their stack selected. Only what
// the engine was told is shown stays held: the other selected frames, and the members the shown
// stack keeps open, let theirs go once nobody uses them; a member shown later is kept again.
TEST_F(RetentionTest, OnlyTheShownVersionsKeepTheirFrames) {
    constexpr int n = 5;
    Stack stack = stackOfFrames(n);
    engine->showVersions({stack.members[0]});
    for (const auto& member : stack.members)
        ASSERT_TRUE(RenderFixture::rendered(member)->image); // the delivery, and with it the image, goes here
    auto holders = [&] {
        std::vector<int> holding;
        for (int i = 0; i < n; ++i)
            if (holdsFrames(*engine->existingTask(RenderEngine::uuid(stack.members[std::size_t(i)]))))
                holding.push_back(i);
        return holding;
    };
    ASSERT_TRUE(spinUntil([&] { return holders() == std::vector<int>{0}; })) << "the focused frame alone";

    engine->showVersions({stack.stackVersion});
    ASSERT_TRUE(RenderFixture::rendered(stack.stackVersion)->image);
    ASSERT_TRUE(spinUntil([&] {
        std::lock_guard lock(mutex);
        return holders().empty() && alive(loaded) == 0 && alive(rendered) == 0;
    })) << "every member's frames went back, also those of the one focused before";
    EXPECT_TRUE(holdsFrames(*engine->existingTask(RenderEngine::uuid(stack.stackVersion))));

    // Shown again: rendered again and kept.
    const auto& later = stack.members[3];
    engine->showVersions({later});
    EXPECT_FALSE(renderedAgain(later, 3).expired());
    EXPECT_EQ(holders(), std::vector<int>{3});
}

// A change to a whole selection starts every selected version's render (the update handler asks
// imageIfDone of each): those not shown render at most the engine's use width at a time, so
// that their loaded frames are not all held at once while they wait for the processors.
TEST_F(RetentionTest, TheRendersOfASelectionNotShownRunInTurns) {
    constexpr int n = 8;
    auto versions = frames(n);
    std::mutex gate;
    std::condition_variable changed;
    int inside = 0, most = 0;
    auto overlap = preprocess->behaviour;
    preprocess->behaviour = [&](const std::shared_ptr<MOImage>& master, const QVariantMap& options,
                                const std::shared_ptr<Progress>& progress) {
        std::unique_lock lock(gate);
        most = std::max(most, ++inside);
        changed.notify_all();
        // Each render stays until all of them are in, or a while has passed.
        changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return inside == n; });
        --inside;
        lock.unlock();
        return overlap(master, options, progress);
    };
    engine->showVersions({versions[0]});
    std::vector<std::shared_ptr<Delivery>> deliveries;
    for (const auto& version : versions) {
        deliveries.push_back(request(version));
        ASSERT_TRUE(taskOf(version));
    }
    for (const auto& version : versions)
        (void)engine->imageIfDone(version);
    for (const auto& delivery : deliveries) {
        ASSERT_TRUE(arrives(delivery));
        EXPECT_TRUE(delivery->image);
    }
    {
        std::lock_guard lock(gate);
        EXPECT_LE(most, 1 + kWidth) << "the shown one and a turn's width of the others";
        most = 0;
    }

    // A change to all of them (the Calibrate section on the selection) renders them again, in
    // turns as well, also those whose tasks were running already.
    deliveries.clear();
    for (std::size_t i = 0; i < versions.size(); ++i) {
        engine->sync(versions[i], {{QStringLiteral("Rotate.angle"), 1.0}});
        deliveries.push_back(request(versions[i]));
    }
    for (const auto& version : versions) // behind the requests, as the document asks
        context->perform([this, version] { (void)engine->imageIfDone(version); });
    for (const auto& delivery : deliveries) {
        ASSERT_TRUE(arrives(delivery));
        EXPECT_TRUE(delivery->image);
    }
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(rendersOf(i), 2) << "frame " << i;
    std::lock_guard lock(gate);
    EXPECT_LE(most, 1 + kWidth) << "after a change too";
}

// A run of changes to a selection that the window does not show (a night's bias, dark and flat
// chosen one after the other in the Calibrate section, each answered by the update handler's
// requests): each version renders once, with the last settings, instead of once for each change,
// loading its frame every time.
TEST_F(RetentionTest, ARunOfChangesToVersionsNotShownRendersThemOnce) {
    constexpr int n = 6;
    auto versions = frames(n);
    engine->showVersions({plainVersion(QStringLiteral("Shown"))});
    std::vector<std::shared_ptr<Delivery>> deliveries;
    // Three changes of one setting, as three choices of one section.
    for (const double angle : {1.0, 2.0, 3.0}) {
        for (std::size_t i = 0; i < versions.size(); ++i) {
            engine->sync(versions[i],
                         {{QStringLiteral("Test.frame"), int(i)}, {QStringLiteral("Rotate.angle"), angle}});
            deliveries.push_back(request(versions[i]));
        }
        context->performAndWait([&] {
            for (const auto& version : versions)
                (void)engine->imageIfDone(version);
        });
        // What the choice started has run before the next one comes.
        ASSERT_TRUE(spinUntil([&] { return !engine->isRendering(); }));
    }
    for (const auto& delivery : deliveries) {
        ASSERT_TRUE(arrives(delivery));
        EXPECT_TRUE(delivery->image);
    }
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(rendersOf(i), 1) << "frame " << i;
    for (const auto& version : versions)
        EXPECT_EQ(engine->renderOptions(version).value(QStringLiteral("Rotate.angle")).toDouble(), 3.0);
}

// A night's master stacks, asked at once (as every light asks for its bias, dark and flat), stack
// one after the other: the frames of one stack are held at a time, not those of all three.
// A stack's pick serves every member that aligns to it: its task keeps the image it rendered,
// but lets the master it was loaded from go, and answers later requests from the kept image
// without reading the master again.
TEST_F(RetentionTest, ATaskKeepingOnlyItsRenderedImageLetsItsMasterGo) {
    auto versions = frames(1);
    auto reads = [&] {
        const QString path = masterPath(QStringLiteral("Frame 0"));
        const auto lines = NLFConsole::sharedConsole()->lines();
        return std::count_if(lines.begin(), lines.end(), [&](const NLFConsoleLine& line) {
            return line.s.startsWith(QStringLiteral("Read master image")) && line.s.contains(path);
        });
    };
    auto ask = [&] {
        auto answer = std::make_shared<Delivery>();
        engine->renderForUse(versions[0], [answer](Expected<std::shared_ptr<MOImage>> image) {
            answer->image = image.value_or(nullptr);
            answer->done = true;
        });
        EXPECT_TRUE(arrives(answer));
        return answer->image;
    };
    auto first = ask();
    ASSERT_TRUE(first);
    const auto task = engine->existingTask(RenderEngine::uuid(versions[0]));
    ASSERT_TRUE(task);
    task->keepRenderedImage(); // takes back the image the job still holds
    const std::weak_ptr<MOImage> kept = first;
    first.reset();
    ASSERT_TRUE(spinUntil([&] {
        std::lock_guard lock(mutex);
        return alive(loaded) == 0;
    })) << "the loaded master is let go";
    EXPECT_FALSE(kept.expired()) << "the rendered image is kept";
    EXPECT_FALSE(task->imageDocument());

    const auto readsBefore = reads();
    EXPECT_EQ(ask(), kept.lock());
    EXPECT_EQ(rendersOf(0), 1);
    EXPECT_EQ(reads(), readsBefore) << "no second read of the master";
}

TEST_F(RetentionTest, StacksOfPlainFramesAskedTogetherStackOneAfterTheOther) {
    constexpr int n = 6;
    std::vector<Stack> stacks;
    std::vector<std::shared_ptr<Delivery>> deliveries;
    for (int s = 0; s < 3; ++s) {
        stacks.push_back(stackOfFrames(n));
        deliveries.push_back(request(stacks.back().stackVersion));
        ASSERT_TRUE(taskOf(stacks.back().stackVersion));
    }
    for (const Stack& stack : stacks) {
        (void)engine->imageIfDone(stack.stackVersion);
    }
    for (const auto& delivery : deliveries) {
        ASSERT_TRUE(arrives(delivery));
        EXPECT_TRUE(delivery->image);
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(int(rendered.size()), 3 * n);
    // One stack's members, and the first k of the next while the last band is written.
    EXPECT_LE(mostRendered, n + kWidth);
}

TEST_F(RetentionTest, ABatchJobHoldsAtMostItsWidthOfFramesAndGetsBackWhatItStillHolds) {
    constexpr int n = 10;
    const auto versions = frames(n);
    std::atomic<int> answered{0}, failed{0}, running{0}, mostRunning{0}, onMain{0};
    std::shared_ptr<MOImage> first; // the job keeps frame 0, lets every other go
    for (int i = 0; i < n; ++i)
        engine->renderForUse(versions[std::size_t(i)], [&, i](Expected<std::shared_ptr<MOImage>> answer) {
            std::shared_ptr<MOImage> image = answer.value_or(nullptr);
            const int now = ++running;
            for (int most = mostRunning.load();
                 now > most && !mostRunning.compare_exchange_weak(most, now);) {
            }
            if (dispatch::Queue::isMainThread())
                ++onMain;
            if (!image)
                ++failed;
            if (i == 0)
                first = image;
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a write of the frame
            --running;
            ++answered;
        });
    ASSERT_TRUE(spinUntil([&] { return answered.load() == n; }));
    // A task lets its frames go once its handler has returned, a moment after the count moved.
    EXPECT_TRUE(spinUntil([&] {
        std::lock_guard lock(mutex);
        return alive(loaded) == 0 && alive(rendered) == 1;
    }));
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(onMain.load(), 0);
    EXPECT_LE(mostRunning.load(), kWidth);
    {
        std::lock_guard lock(mutex);
        EXPECT_LE(mostLoaded, kWidth + 1);
        EXPECT_LE(mostRendered, kWidth + 2); // the job's frame 0 besides those in flight
        EXPECT_EQ(alive(loaded), 0);
        EXPECT_EQ(alive(rendered), 1);
    }
    for (const auto& version : versions)
        EXPECT_FALSE(engine->existingTask(RenderEngine::uuid(version))->imageDocument());

    // Asked again, frame 0 comes back as the object the job still holds, without a render; frame
    // 1, which nobody holds, is read and rendered again.
    std::shared_ptr<MOImage> again0, again1;
    std::atomic<int> second{0};
    engine->renderForUse(versions[0], [&](Expected<std::shared_ptr<MOImage>> image) {
        again0 = image.value_or(nullptr);
        ++second;
    });
    engine->renderForUse(versions[1], [&](Expected<std::shared_ptr<MOImage>> image) {
        again1 = image.value_or(nullptr);
        ++second;
    });
    ASSERT_TRUE(spinUntil([&] { return second.load() == 2; }));
    EXPECT_EQ(again0, first);
    EXPECT_EQ(rendersOf(0), 1);
    ASSERT_TRUE(again1);
    EXPECT_EQ(rendersOf(1), 2);
}

// While its handler still runs, a frame answered to a job that keeps nothing is held by that
// answer alone: not by its task, the pass or the preprocessing. A consumer that drops it (a
// stacking moving on to the next stack) frees it then, however long the answering thread takes
// to return.
TEST_F(RetentionTest, AnAnsweredFrameIsHeldOnlyByItsAnswer) {
    const auto versions = frames(1);
    std::atomic<bool> answered{false};
    bool delivered = false;
    int loadedAlive = -1, renderedAlive = -1;
    engine->renderForUse(versions[0], [&](Expected<std::shared_ptr<MOImage>> answer) {
        delivered = answer && *answer;
        answer = std::shared_ptr<MOImage>(); // the consumer is done with it
        {
            std::lock_guard lock(mutex);
            loadedAlive = alive(loaded);
            renderedAlive = alive(rendered);
        }
        answered = true;
    });
    ASSERT_TRUE(spinUntil([&] { return answered.load(); }));
    EXPECT_TRUE(delivered);
    EXPECT_EQ(loadedAlive, 0) << "the loaded master";
    EXPECT_EQ(renderedAlive, 0) << "the rendered frame";
}

TEST_F(RetentionTest, ABatchJobsMissingVersionIsRefusedAndTheNextOneStillRuns) {
    const auto versions = frames(1);
    std::optional<Error> refused;
    std::shared_ptr<MOImage> image;
    std::atomic<int> answered{0};
    engine->renderForUse(nullptr, [&](Expected<std::shared_ptr<MOImage>> answer) {
        if (!answer)
            refused = std::move(answer.error());
        ++answered;
    });
    engine->renderForUse(versions[0], [&](Expected<std::shared_ptr<MOImage>> rendered) {
        image = rendered.value_or(nullptr);
        ++answered;
    });
    ASSERT_TRUE(spinUntil([&] { return answered.load() == 2; }));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->localizedDescription(), QStringLiteral("Internal error: version unavailable."));
    EXPECT_TRUE(image);
}

} // namespace
} // namespace nl::test
