// The render engine's preprocessing through the engine: the decision, the dependency waits and
// their limits, cycles, the bound on chains run at once, stamps that follow re-rendered
// dependencies, and failed passes that leave the task idle.

#include "ChainTestSupport.h"
#include "ManualRenderClock.h"
#include "RenderTestSupport.h"
#include "render/chain/Preprocessor.h"

#include <thread>

namespace nl::test {
namespace {

using render::ChainStep;
using render::RenderEngine;
using render::RenderTask;

class PreprocessorTest : public RenderFixture {
protected:
    void SetUp() override {
        chain->setStep(ChainStep::Crop, addStep(1));
        chain->setStep(ChainStep::Rotate, addStep(0));
        chain->setStep(ChainStep::Calibrate,
                       measuringStep(log, QStringLiteral("Calibrate.flat."), render::StampSource::Flat));
        chain->setStep(ChainStep::Align,
                       measuringStep(log, QStringLiteral("Pick."), render::StampSource::Pick));
        // The masters' own step: counts chain runs per "Mirror.tag", may wait.
        chain->setStep(ChainStep::Mirror,
                       [this](render::ChainStepCall& call) -> Expected<NLCTextureProviderPtr> {
                           const QString tag = call.options.value(QStringLiteral("Mirror.tag")).toString();
                           {
                               std::lock_guard lock(m_runsMutex);
                               ++m_runs[tag];
                           }
                           if (masterDelay.count())
                               std::this_thread::sleep_for(masterDelay);
                           if (masterGates.count(tag))
                               masterGates.at(tag)->pass();
                           if (masterGate)
                               masterGate->pass();
                           return call.provider;
                       });
        preprocessor = std::make_shared<render::Preprocessor>(chain);
        RenderFixture::SetUp();
    }

    render::RenderEngineSettings settings() override {
        auto s = RenderFixture::settings();
        s.seams.preprocess = preprocessor;
        s.preprocessTimeout = preprocessTimeout;
        s.dependencyTimeout = dependencyTimeout;
        s.clock = clock;
        return s;
    }

    std::shared_ptr<MOVersion> version(const QString& name, const QVariantMap& settings,
                                       std::shared_ptr<MOStack> stack = nullptr) {
        auto v = plainVersion(name, std::move(stack));
        options->stored[RenderEngine::uuid(v)] = settings;
        return v;
    }
    QVariantMap master(const QString& tag) { return {{"Mirror.enable", true}, {"Mirror.tag", tag}}; }
    int runs(const QString& tag) {
        std::lock_guard lock(m_runsMutex);
        return m_runs.count(tag) ? m_runs.at(tag) : 0;
    }

    std::shared_ptr<render::AdjustmentChain> chain = std::make_shared<render::AdjustmentChain>();
    std::shared_ptr<render::Preprocessor> preprocessor;
    MeasureLog log;
    std::chrono::milliseconds preprocessTimeout{30000};
    std::chrono::milliseconds dependencyTimeout{30000};
    std::chrono::milliseconds masterDelay{0};
    std::map<QString, Gate*> masterGates;
    // The engine's clock; the steady clock when null.
    std::shared_ptr<ManualRenderClock> clock;
    Gate* masterGate = nullptr;
    std::mutex m_runsMutex;
    std::map<QString, int> m_runs;
};

TEST_F(PreprocessorTest, DecidesFromTheSwitchesAndTheCanvas) {
    struct Case {
        const char* name;
        QVariantMap settings;
        int canvasWidth;
        bool preprocessed;
    };
    const Case cases[] = {
        {"nothing on", {{"Crop.enable", false}}, 16, false},
        {"crop on", {{"Crop.enable", true}}, 16, true},
        {"only weighting on", {{"Weight.enable", true}}, 16, true},
        {"another canvas", {}, 20, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = version(QString::fromLatin1(c.name), c.settings);
        context->performAndWait([&] { v->setCanvasWidth(c.canvasWidth); });
        auto delivery = rendered(v);
        ASSERT_TRUE(delivery->image);
        const auto task = taskOf(v);
        EXPECT_EQ(task->image() != nullptr, c.preprocessed);
        EXPECT_EQ(delivery->image->canvasWidth(), std::uint64_t(c.canvasWidth));
    }
}

TEST_F(PreprocessorTest, CalibrationWithoutMastersStillCarriesTheFrameValues) {
    auto light = version("Light", {{"Calibrate.enable", true}, {"Calibrate.darkUUID", ""}});
    context->performAndWait([&] {
        light->setPedestal(100);
        light->setExposureDuration(30);
    });
    auto delivery = rendered(light);
    ASSERT_TRUE(delivery->image) << delivery->error->localizedDescription().toStdString();
    const auto stored = taskOf(light)->options();
    EXPECT_EQ(stored.value("Calibrate.pedestal").toDouble(), 100.0);
    EXPECT_EQ(stored.value("Calibrate.exposureDuration").toDouble(), 30.0);
}

TEST_F(PreprocessorTest, DependencyFailuresEndThePassAndLeaveTheTaskIdle) {
    const QString missing = QStringLiteral("0A1B2C3D-0000-4000-8000-000000000001");
    struct Case {
        const char* name;
        std::function<std::shared_ptr<MOVersion>()> make;
        QString description;
    };
    const Case cases[] = {
        {"a dark that names no version",
         [&] {
             return version("Named", {{"Calibrate.enable", true}, {"Calibrate.darkUUID", missing}});
         },
         QStringLiteral("Calibration image not found.")},
        {"a flat whose file is damaged",
         [&] {
             auto flat = version("Gone flat", master("gone"));
             QFile file(masterPath("Gone flat"));
             EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
             file.write("SIMPLE  = this is not a FITS header");
             file.close();
             return version("Light of gone",
                            {{"Calibrate.enable", true}, {"Calibrate.flatUUID", RenderEngine::uuid(flat)}});
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto light = c.make();
        auto delivery = rendered(light);
        EXPECT_FALSE(delivery->image);
        ASSERT_TRUE(delivery->error);
        if (!c.description.isEmpty()) {
            EXPECT_EQ(delivery->error->localizedDescription(), c.description);
        }
        const auto task = taskOf(light);
        EXPECT_EQ(task->state(), RenderTask::StateNew);
        ASSERT_TRUE(task->error());
    }
    // No task is left counting as work in progress.
    EXPECT_EQ(engine->fractionCompleted(), 1.0);
}

// A master that cannot be loaded ends the pass: the error is kept and the task is idle again,
// so the library no longer counts it as active work.
TEST_F(PreprocessorTest, AMasterThatFailsToLoadEndsItsTask) {
    auto v = version("Lost", {});
    QFile::remove(masterPath("Lost"));
    auto delivery = rendered(v);
    EXPECT_FALSE(delivery->image);
    ASSERT_TRUE(delivery->error);
    EXPECT_EQ(delivery->error->code(), Error::fileReadNoSuchFile);
    const auto task = taskOf(v);
    EXPECT_EQ(task->state(), RenderTask::StateNew);
    ASSERT_TRUE(task->error());
    EXPECT_EQ(engine->fractionCompleted(), 1.0);

    // Once the file is back, the next request renders.
    QFile file(masterPath("Lost"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(smallFITS());
    file.close();
    auto again = request(v);
    ASSERT_TRUE(arrives(again));
    EXPECT_TRUE(again->image);
    EXPECT_EQ(task->state(), RenderTask::StateDone);
}

// Masters that arrive later than the engine's preprocessing limit (they wait for a bias of their
// own first) still arrive within the calibration wait, one limit per master, and the render pass
// waits for that too. Time moves only when the test moves it.
TEST_F(PreprocessorTest, ThePassWaitsAsLongAsThePreprocessingMayWait) {
    using std::chrono::milliseconds;
    const milliseconds limit(2000);
    preprocessTimeout = limit;
    dependencyTimeout = limit;
    clock = std::make_shared<ManualRenderClock>();
    Gate biasGate;
    Gate darkGate;
    Gate flatGate;
    masterGates = {{"bias", &biasGate}, {"dark", &darkGate}, {"flat", &flatGate}};
    makeEngine();
    auto bias = version("Bias", master("bias"));
    auto calibrated = [&](const char* tag) {
        QVariantMap settings = master(QString::fromLatin1(tag));
        settings.insert("Calibrate.enable", true);
        settings.insert("Calibrate.biasUUID", RenderEngine::uuid(bias));
        return version(QString::fromLatin1(tag), settings);
    };
    auto dark = calibrated("dark");
    auto flat = calibrated("flat");
    auto light = version("Light", {{"Calibrate.enable", true},
                                   {"Calibrate.darkUUID", RenderEngine::uuid(dark)},
                                   {"Calibrate.flatUUID", RenderEngine::uuid(flat)}});
    auto delivery = request(light);
    ASSERT_TRUE(taskOf(light));
    (void)engine->imageIfDone(light);

    // Everything waits while the bias runs: the light's pass its limit and one per master, the
    // light's calibration one per master, the passes of dark and flat their limit and one for the
    // bias, their calibrations and the bias's pass one limit each.
    const std::vector<render::RenderClock::Duration> waits{limit,     limit,     limit,    2 * limit,
                                                           2 * limit, 2 * limit, 3 * limit};
    ASSERT_TRUE(spinUntil([&] { return runs("bias") == 1 && clock->pendingWaits() == waits; }))
        << clock->pendingWaits().size() << " waits";
    clock->advance(milliseconds(1800));
    biasGate.open();
    ASSERT_TRUE(spinUntil([&] { return runs("dark") == 1 && runs("flat") == 1; }));
    // Beyond the engine's preprocessing limit and each single dependency limit.
    clock->advance(milliseconds(1400));
    darkGate.open();
    flatGate.open();
    ASSERT_TRUE(arrives(delivery));
    ASSERT_TRUE(delivery->image) << delivery->error->localizedDescription().toStdString();
    EXPECT_EQ(runs("bias"), 1);
    EXPECT_EQ(runs("dark"), 1);
    EXPECT_EQ(runs("flat"), 1);
}

// A dependency that answers after its wait ended changes nothing of the finished preprocessing.
TEST_F(PreprocessorTest, AnAnswerAfterTheLimitLeavesTheResultAlone) {
    dependencyTimeout = std::chrono::milliseconds(150);
    makeEngine();
    Gate gate;
    masterGate = &gate;
    auto dark = version("Slow dark", master("dark"));
    auto light =
        version("Light", {{"Calibrate.enable", true}, {"Calibrate.darkUUID", RenderEngine::uuid(dark)}});
    auto delivery = rendered(light);
    EXPECT_FALSE(delivery->image);
    ASSERT_TRUE(delivery->error);
    EXPECT_TRUE(delivery->error->is(Error::urlDomain, Error::timedOut));
    EXPECT_EQ(delivery->error->localizedDescription(), QStringLiteral("Calibration dependencies timeout."));
    const auto task = taskOf(light);
    EXPECT_EQ(task->state(), RenderTask::StateFailed);
    const QVariantMap before = task->options();

    gate.open();
    const auto darkTask = taskOf(dark);
    ASSERT_TRUE(spinUntil([&] { return darkTask->state() == RenderTask::StateDone; }));
    task->wait();
    EXPECT_EQ(task->state(), RenderTask::StateFailed);
    EXPECT_FALSE(task->image());
    EXPECT_EQ(task->options(), before);
    ASSERT_TRUE(task->error());
    EXPECT_EQ(task->error()->code(), Error::timedOut);

    // The next pass finds the dark done.
    auto next = request(light);
    ASSERT_TRUE(arrives(next));
    EXPECT_TRUE(next->image);
}

// Time moves only when the test moves it, and it never does here: a wait for a dependency would
// never end, so an answer can only come from the cycle being found before anything waits.
TEST_F(PreprocessorTest, CalibrationCyclesFailAtOnce) {
    clock = std::make_shared<ManualRenderClock>();
    makeEngine();
    // Two frames that calibrate each other.
    auto a = version("A", {});
    auto b = version("B", {{"Calibrate.enable", true}, {"Calibrate.darkUUID", RenderEngine::uuid(a)}});
    options->stored[RenderEngine::uuid(a)] = {{"Calibrate.enable", true},
                                              {"Calibrate.biasUUID", RenderEngine::uuid(b)}};
    // Darks calibrated with the master stacked from themselves.
    auto stack = explicitStack(2);
    const QString stacked = RenderEngine::uuid(stack.stackVersion);
    for (const auto& member : stack.members)
        options->stored[RenderEngine::uuid(member)] = {{"Calibrate.enable", true},
                                                       {"Calibrate.darkUUID", stacked}};

    for (const auto& v : {a, stack.members[1]}) {
        auto delivery = rendered(v);
        EXPECT_FALSE(delivery->image);
        ASSERT_TRUE(delivery->error);
        EXPECT_EQ(delivery->error->code(), Error::internalError);
        EXPECT_EQ(delivery->error->localizedDescription(),
                  QStringLiteral("Calibration dependencies form a cycle."));
    }
}

TEST_F(PreprocessorTest, ThePickIsWaitedForOnlyWhenOneIsNeeded) {
    auto stack = explicitStack(2); // the first member is the pick
    const QVariantMap align = {{"Align.enable", true}};
    for (const auto& member : stack.members)
        options->stored[RenderEngine::uuid(member)] = align;
    auto plain = version("Plain", {{"Normalize.enable", true}});

    rendered(stack.members[0]); // the pick itself: no pick image
    EXPECT_EQ(log.of(""), 0);
    rendered(plain); // no stack: no pick image
    EXPECT_EQ(log.of(""), 0);
    auto member = rendered(stack.members[1]);
    ASSERT_TRUE(member->image);
    EXPECT_EQ(log.of(""), 1); // measured on the pick
    const auto stored = taskOf(stack.members[1])->options();
    EXPECT_TRUE(stored.contains("Pick.medians.L0"));
    // Its record of the pick stays: without it the member's task, made again, would drop the
    // results measured on the pick.
    EXPECT_EQ(stored.value("Pick.pickUUID").toString(), RenderEngine::uuid(stack.members[0]));
}

// A member waiting for its pick while a change of the pick (here its name) cancels the pick's
// render waits for the render that change brings and is measured on it, instead of failing
// with the pick's cancellation.
TEST_F(PreprocessorTest, AMemberWaitsForThePicksRenderAfterAChangeOfThePick) {
    auto stack = explicitStack(2);
    options->stored[RenderEngine::uuid(stack.members[0])] = master(QStringLiteral("pick"));
    options->stored[RenderEngine::uuid(stack.members[1])] = {{"Align.enable", true}};
    Gate gate;
    masterGates[QStringLiteral("pick")] = &gate;
    auto member = request(stack.members[1]);
    ASSERT_TRUE(taskOf(stack.members[1]));
    (void)engine->imageIfDone(stack.members[1]);
    ASSERT_TRUE(spinUntil([&] { return runs(QStringLiteral("pick")) == 1; })) << "the pick renders";

    context->performAndWait([&] { stack.members[0]->setName(QStringLiteral("Renamed pick")); });
    engine->sync(stack.members[0]);
    ASSERT_TRUE(spinUntil([&] { return runs(QStringLiteral("pick")) == 2 || member->done.load(); }));
    EXPECT_FALSE(member->done.load()) << "the member ended with the pick's cancellation";
    gate.open();
    ASSERT_TRUE(arrives(member));
    ASSERT_TRUE(member->image) << member->error->debugDescription().toStdString();
    EXPECT_EQ(log.of(""), 1) << "measured on the pick's new picture";
}

TEST_F(PreprocessorTest, AMemberWhoseStackIsGoneFails) {
    auto stack = explicitStack(2);
    options->stored[RenderEngine::uuid(stack.members[1])] = {{"Crop.enable", true}};
    auto delivery = request(stack.members[1]);
    ASSERT_TRUE(taskOf(stack.members[1]));
    context->performAndWait([&] { context->deleteObject(stack.stackVersion); });
    ASSERT_TRUE(render(stack.members[1], delivery));
    EXPECT_FALSE(delivery->image);
    ASSERT_TRUE(delivery->error);
    EXPECT_EQ(delivery->error->localizedDescription(), QStringLiteral("Stack not found."));
}

// 64 lights share four masters; at most two chains run at once, each master renders once.
TEST_F(PreprocessorTest, ManyLightsOnSharedMastersFinishWithinTheWidth) {
    masterDelay = std::chrono::milliseconds(20);
    QVariantMap calibration = {{"Calibrate.enable", true}};
    const char* roles[] = {"Calibrate.biasUUID", "Calibrate.darkUUID", "Calibrate.flatUUID",
                           "Calibrate.darkflatUUID"};
    for (const char* role : roles)
        calibration.insert(role, RenderEngine::uuid(version(role, master(role))));
    std::vector<std::pair<std::shared_ptr<MOVersion>, std::shared_ptr<Delivery>>> lights;
    for (int i = 0; i < 64; ++i) {
        auto light = version(QStringLiteral("Light %1").arg(i), calibration);
        lights.emplace_back(light, request(light));
    }
    for (auto& [light, delivery] : lights) {
        ASSERT_TRUE(taskOf(light));
        (void)engine->imageIfDone(light);
    }
    for (auto& [light, delivery] : lights) {
        ASSERT_TRUE(spinUntil([&] { return delivery->done.load(); }, std::chrono::seconds(60)));
        EXPECT_TRUE(delivery->image);
    }
    for (const char* role : roles)
        EXPECT_EQ(runs(role), 1) << role;
    EXPECT_LE(preprocessor->peakRunningChains(), 2);
    EXPECT_EQ(engine->writeWidth(), 2);
    EXPECT_EQ(log.of(""), 64); // each light measured the flat once
}

// A change of settings on lights whose renders are under way (the Calibrate section's switch,
// then each master chosen) supersedes them: the chains still running stop before their next
// step, the renders still waiting for a chain never start one, and the newer renders take the
// chains at once. Each change writes the lights' options and asks for their pictures again, as
// the adjustments inspector and the document do.
TEST_F(PreprocessorTest, ANewerChangeSupersedesTheRendersOfTheOneBefore) {
    std::mutex stepsMutex;
    std::map<QString, int> rotated; // by "Mirror.tag": the step after the one that waits
    chain->setStep(ChainStep::Rotate, [&](render::ChainStepCall& call) -> Expected<NLCTextureProviderPtr> {
        std::lock_guard lock(stepsMutex);
        ++rotated[call.options.value(QStringLiteral("Mirror.tag")).toString()];
        return call.provider;
    });
    const auto settings = [](const QString& change) -> QVariantMap {
        return {{"Mirror.enable", true}, {"Mirror.tag", change}, {"Rotate.enable", true}};
    };
    Gate first;
    masterGates[QStringLiteral("first")] = &first;
    std::vector<std::shared_ptr<MOVersion>> lights;
    std::vector<std::shared_ptr<Delivery>> firstRenders;
    for (int i = 0; i < 4; ++i) {
        lights.push_back(version(QStringLiteral("Light %1").arg(i), settings(QStringLiteral("first"))));
        firstRenders.push_back(request(lights.back()));
    }
    for (const auto& light : lights) {
        ASSERT_TRUE(taskOf(light));
        (void)engine->imageIfDone(light);
    }
    // Both chains of the width run the first change's renders, held inside a step.
    ASSERT_TRUE(spinUntil([&] { return runs(QStringLiteral("first")) == 2; }));

    std::vector<std::shared_ptr<Delivery>> renders;
    for (const QString& change : {QStringLiteral("second"), QStringLiteral("third")}) {
        renders.clear();
        for (const auto& light : lights) {
            engine->sync(light, settings(change));
            renders.push_back(request(light));
        }
        for (const auto& light : lights)
            (void)engine->imageIfDone(light);
    }
    first.open();
    for (std::size_t i = 0; i < lights.size(); ++i) {
        ASSERT_TRUE(arrives(renders[i]));
        ASSERT_TRUE(renders[i]->image) << renders[i]->error->localizedDescription().toStdString();
        EXPECT_EQ(renders[i]->image->renderOptions().value_or(QVariantMap()).value("Mirror.tag"),
                  QStringLiteral("third"));
        ASSERT_TRUE(arrives(firstRenders[i]));
        ASSERT_TRUE(firstRenders[i]->error);
        EXPECT_TRUE(firstRenders[i]->error->isCancelled());
    }
    EXPECT_EQ(runs(QStringLiteral("first")), 2) << "a superseded render waiting for a chain started one";
    std::lock_guard lock(stepsMutex);
    EXPECT_EQ(rotated[QStringLiteral("first")], 0) << "a superseded chain went on";
    EXPECT_EQ(rotated[QStringLiteral("second")], 0);
    EXPECT_EQ(rotated[QStringLiteral("third")], 4);
}

// A re-render with unchanged upstream settings measures nothing; a re-rendered flat or pick is
// measured again.
TEST_F(PreprocessorTest, StampsFollowReRenderedDependencies) {
    auto flat = version("Flat", master("flat"));
    auto light = version("Light", {{"Calibrate.enable", true},
                                   {"Calibrate.flatUUID", RenderEngine::uuid(flat)},
                                   {"Rotate.enable", true}});
    auto stack = explicitStack(2);
    options->stored[RenderEngine::uuid(stack.members[0])] = master("pick");
    options->stored[RenderEngine::uuid(stack.members[1])] = {{"Align.enable", true}, {"Rotate.enable", true}};
    auto member = stack.members[1];

    auto rerender = [&](const std::shared_ptr<MOVersion>& v, double angle) {
        engine->sync(v, QVariantMap{{"Rotate.angle", angle}});
        auto delivery = rendered(v);
        EXPECT_TRUE(delivery->image);
    };
    ASSERT_TRUE(rendered(light)->image);
    ASSERT_TRUE(rendered(member)->image);
    EXPECT_EQ(log.total(), 2);

    rerender(light, 5);
    rerender(member, 5);
    EXPECT_EQ(log.total(), 2);

    engine->sync(flat, QVariantMap{{"Mirror.level", 2}});
    engine->sync(stack.members[0], QVariantMap{{"Mirror.level", 2}});
    rerender(light, 6);
    EXPECT_EQ(log.total(), 3);
    rerender(member, 6);
    EXPECT_EQ(log.total(), 4);
}

} // namespace
} // namespace nl::test
