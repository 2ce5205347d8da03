// The progress sheet on a clock advanced by hand: when the work starts, Stop while waiting and
// while working, how errors and silent failures end, the bar, the private context's save, and
// that a sheet the caller dropped still finishes and that a completion may end the sheet's window
// inside its own Stop click. Then the preparation of (version, image) pairs over a render engine
// double: at once when everything is rendered, behind the sheet otherwise,
// and a failing render that ends the sheet with an error instead of calling the block.

#include "../document/DocumentTestSupport.h"
#include "../model/support/LibraryBuilder.h"
#include "app/NLAProgressSheet.h"
#include "app/VersionImagePairs.h"
#include "image/MOImage.h"
#include "platform/Dispatch.h"
#include "platform/graph/Context.h"

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace nl::app {
namespace {

using namespace std::chrono_literals;
using document::test::ManualClock;
using document::test::runUntil;

struct Outcome {
    int calls = 0;
    bool cancelled = false;
    std::optional<Error> error;
};

class ProgressSheetTest : public ::testing::Test {
protected:
    std::shared_ptr<NLAProgressSheet> makeSheet(std::shared_ptr<graph::Context> context = nullptr) {
        auto sheet = NLAProgressSheet::make(&window, std::move(context), clock);
        sheet->setErrorPresenter([this](QWidget*, const Error& error) { shown.push_back(error); });
        return sheet;
    }
    NLAProgressSheet::Completion record() {
        return [this](Expected<void> result) {
            ++outcome.calls;
            outcome.cancelled = !result && result.error().isCancelled();
            outcome.error = result ? std::nullopt : std::optional<Error>(result.error());
        };
    }

    QWidget window;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    Outcome outcome;
    std::vector<Error> shown;
};

TEST_F(ProgressSheetTest, WorkStartsAtTheFirstTickAndFinishesOnTheMainThread) {
    window.show();
    auto sheet = makeSheet();
    std::atomic<int> handlerRuns{0};
    std::atomic<bool> handlerOnMain{true};
    int waits = 0;
    sheet->begin(QStringLiteral("Printing"), QStringLiteral("Preparing images…"), 10, [&] { return ++waits > 0; },
                 [&]() -> Expected<bool> {
                     handlerOnMain = dispatch::Queue::isMainThread();
                     ++handlerRuns;
                     return true;
                 },
                 record());
    ASSERT_TRUE(sheet->dialog());
    EXPECT_TRUE(sheet->isOpen());
    EXPECT_EQ(sheet->dialog()->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->dialog()->parentWidget(), &window);
    EXPECT_EQ(sheet->titleLabel()->text(), QStringLiteral("Printing"));
    EXPECT_EQ(sheet->subtitleLabel()->text(), QStringLiteral("Preparing images…"));
    EXPECT_EQ(sheet->stopButton()->text(), QStringLiteral("Stop"));

    // A wait handler that would answer yes at once is first asked at the first tick, 1 s in.
    clock->advance(999ms);
    EXPECT_EQ(waits, 0);
    EXPECT_TRUE(sheet->isWaiting());
    clock->advance(1ms);
    EXPECT_EQ(waits, 1);
    ASSERT_TRUE(runUntil([&] { return outcome.calls > 0; }));
    EXPECT_EQ(handlerRuns, 1);
    EXPECT_FALSE(handlerOnMain);
    EXPECT_FALSE(outcome.cancelled);
    EXPECT_FALSE(outcome.error);
    EXPECT_FALSE(sheet->isOpen());
    EXPECT_TRUE(shown.empty());

    // The sheet keeps polling once a second until the wait handler agrees.
    auto second = makeSheet();
    int asked = 0;
    Outcome before = outcome;
    second->begin(QStringLiteral("Later"), QString(), 1, [&] { return ++asked == 3; },
                  [] () -> Expected<bool> { return true; }, record());
    EXPECT_FALSE(second->subtitleLabel()->isVisible());
    clock->advance(2s);
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(second->isWaiting());
    clock->advance(1s);
    EXPECT_EQ(asked, 3);
    ASSERT_TRUE(runUntil([&] { return outcome.calls > before.calls; }));
    clock->advance(5s);
    EXPECT_EQ(asked, 3) << "no polling after the wait is over";
}

TEST_F(ProgressSheetTest, StopWhileWaitingEndsTheSheetWithoutWorkOrCompletion) {
    auto sheet = makeSheet();
    std::atomic<int> handlerRuns{0};
    sheet->begin(QStringLiteral("Waiting"), QString(), 1, [] { return false; },
                 [&]() -> Expected<bool> {
                     ++handlerRuns;
                     return true;
                 },
                 record());
    clock->advance(1s);
    sheet->stopButton()->click();
    EXPECT_TRUE(sheet->isStopRequested());
    EXPECT_TRUE(sheet->isOpen()) << "the sheet ends at the next tick";
    clock->advance(1s);
    EXPECT_FALSE(sheet->isOpen());
    document::test::drain();
    EXPECT_EQ(handlerRuns, 0);
    EXPECT_EQ(outcome.calls, 0);
    EXPECT_FALSE(sheet->progress()->isCancelled());
}

TEST_F(ProgressSheetTest, StopDuringTheWorkCancelsItsProgressAndShowsNoError) {
    auto sheet = makeSheet();
    std::atomic<bool> started{false};
    sheet->begin(QStringLiteral("Working"), QString(), 100, [] { return true; },
                 [&, progress = std::weak_ptr<NLAProgressSheet>(sheet)]() -> Expected<bool> {
                     started = true;
                     auto p = progress.lock()->progress();
                     const auto deadline = std::chrono::steady_clock::now() + 10s;
                     while (!p->isCancelled() && std::chrono::steady_clock::now() < deadline)
                         std::this_thread::sleep_for(1ms);
                     return std::unexpected(Error::cancelled());
                 },
                 record());
    clock->advance(1s);
    ASSERT_TRUE(runUntil([&] { return started.load(); }));
    // Escape (the dialog's reject) is the same as Stop.
    sheet->dialog()->reject();
    ASSERT_TRUE(runUntil([&] { return outcome.calls > 0; }));
    EXPECT_TRUE(outcome.cancelled) << "a stopped run ends with the cancellation";
    EXPECT_TRUE(shown.empty()) << "no error is shown after a cancel";
    EXPECT_FALSE(sheet->isOpen());
}

TEST_F(ProgressSheetTest, HandlerResultsReachTheCompletionAndTheUser) {
    struct Case {
        const char* name;
        Expected<bool> result;
        bool error;
    };
    const Case cases[] = {
        {"success", true, false},
        {"silent failure", false, false},
        {"failure with an error", std::unexpected(Error::nightloom(Error::internalError, QStringLiteral("broken"))), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        outcome = {};
        shown.clear();
        auto sheet = makeSheet();
        sheet->begin(QStringLiteral("Job"), QString(), 1, nullptr, [&] { return c.result; }, record());
        clock->advance(1s);
        ASSERT_TRUE(runUntil([&] { return outcome.calls > 0; }));
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_FALSE(outcome.cancelled);
        EXPECT_EQ(bool(outcome.error), c.error);
        ASSERT_EQ(shown.size(), c.error ? 1u : 0u);
        if (c.error) {
            EXPECT_EQ(shown.front().localizedDescription(), QStringLiteral("broken"));
        }
    }
}

TEST_F(ProgressSheetTest, BarFollowsTheProgress) {
    auto sheet = makeSheet();
    sheet->begin(QStringLiteral("Counting"), QString(), 8, [] { return false; }, nullptr, record());
    QProgressBar* bar = sheet->progressIndicator();
    EXPECT_EQ(bar->size(), QSize(200, 20));
    sheet->progress()->setCompletedUnitCount(4);
    sheet->syncProgressIndicator();
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(double(bar->value()) / bar->maximum(), 0.5);
    // The subtitle may be changed from any thread.
    std::thread([&] { sheet->setSubtitle(QStringLiteral("Half way")); }).join();
    ASSERT_TRUE(runUntil([&] { return sheet->subtitleLabel()->text() == QStringLiteral("Half way"); }));
    sheet->stop();
    clock->advance(1s);

    auto unknown = makeSheet();
    unknown->begin(QStringLiteral("Unknown"), QString(), -1, [] { return false; }, nullptr, record());
    unknown->progress()->setCompletedUnitCount(3);
    unknown->syncProgressIndicator();
    EXPECT_EQ(unknown->progressIndicator()->maximum(), 0) << "a negative total keeps the bar indeterminate";
    unknown->stop();
    clock->advance(1s);
}

TEST_F(ProgressSheetTest, ADroppedSheetStillFinishes) {
    {
        auto sheet = makeSheet();
        sheet->begin(QStringLiteral("Fire and forget"), QString(), 1, [] { return true; },
                     []() -> Expected<bool> { return true; }, record());
    }
    clock->advance(1s);
    ASSERT_TRUE(runUntil([&] { return outcome.calls > 0; }));
    EXPECT_FALSE(outcome.cancelled);
    EXPECT_TRUE(window.findChildren<QDialog*>().isEmpty() || !window.findChild<QDialog*>()->isVisible());
}

// The completion may run inside the sheet's own Stop click (here its queued delivery is sent from
// the click) and close the window and drop the sheet there: the dialog and the button that is
// still being clicked stay alive, hidden, until control is back in the event loop.
TEST_F(ProgressSheetTest, ACompletionInsideTheStopClickLeavesTheDialogUntilTheEventLoop) {
    window.show();
    auto sheet = makeSheet();
    std::atomic<bool> started{false};
    int calls = 0;
    sheet->begin(
        QStringLiteral("Working"), QString(), 1, [] { return true; },
        [&, weak = std::weak_ptr<NLAProgressSheet>(sheet)]() -> Expected<bool> {
            const auto progress = weak.lock()->progress();
            started = true;
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!progress->isCancelled() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            return std::unexpected(Error::cancelled());
        },
        [&](Expected<void> outcome) {
            ++calls;
            EXPECT_FALSE(outcome);
            window.close();
            sheet.reset();
        });
    clock->advance(1s);
    ASSERT_TRUE(runUntil([&] { return started.load(); }));
    QPointer<QDialog> dialog = sheet->dialog();
    QPointer<QPushButton> stop = sheet->stopButton();
    ASSERT_TRUE(dialog && stop);
    // After the sheet's own slot has cancelled the work: its answer is delivered from the click.
    QObject::connect(stop, &QPushButton::clicked, [&] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (calls == 0 && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
            std::this_thread::sleep_for(1ms);
        }
    });
    QTest::mouseClick(stop, Qt::LeftButton);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(sheet);
    ASSERT_TRUE(dialog && stop) << "deleted inside its own button's click";
    EXPECT_FALSE(dialog->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(dialog);
    EXPECT_FALSE(stop);
}

class ProgressSheetContextTest : public document::test::DocumentFixture {};

TEST_F(ProgressSheetContextTest, PrivateContextChangesReachTheParentOnlyOnSuccess) {
    auto doc = makeDocument();
    ASSERT_TRUE(doc);
    auto main = doc->managedObjectContext();
    QWidget window;
    for (const bool succeed : {true, false}) {
        SCOPED_TRACE(succeed ? "success" : "failure");
        const QString name = succeed ? QStringLiteral("Kept") : QStringLiteral("Dropped");
        auto sheet = NLAProgressSheet::make(&window, main, clock);
        sheet->setErrorPresenter([](QWidget*, const Error&) {});
        ASSERT_TRUE(sheet->managedObjectContext());
        EXPECT_NE(sheet->managedObjectContext(), main);
        EXPECT_EQ(sheet->managedObjectContext()->parent(), main);
        bool finished = false;
        sheet->begin(
            QStringLiteral("Adding"), QString(), 1, nullptr,
            [&, context = sheet->managedObjectContext()]() -> Expected<bool> {
                nl::test::LibraryBuilder(context).album(name);
                if (!succeed)
                    return std::unexpected(Error::nightloom(Error::internalError, QStringLiteral("no")));
                return true;
            },
            [&](Expected<void>) { finished = true; });
        clock->advance(1s);
        ASSERT_TRUE(runUntil([&] { return finished; }));
        graph::FetchRequest request;
        request.entityName = MOAlbum::entityName();
        int found = 0;
        auto fetched = main->fetch(request);
        ASSERT_TRUE(fetched.has_value());
        for (const auto& object : *fetched)
            found += std::static_pointer_cast<MOAlbum>(object)->name() == name;
        EXPECT_EQ(found, succeed ? 1 : 0);
    }
}

// ---- (version, image) pairs ----

// Answers imageIfDone from a table the test fills; counts the questions. A request (image)
// answers a failing version with its error, and every request with the cancellation while
// `cancelRequests` (every task stopped); otherwise it renders again a version whose render had
// stopped (`interrupted`), whose image then comes through imageIfDone. A request answers with
// the image of `answers` at once (a render that lets its image go once it has answered), others
// once imageIfDone finds the render ended.
class PairEngine final : public VersionRenderer {
public:
    QVariantMap renderOptions(const std::shared_ptr<MOVersion>&) override { return {}; }
    void sync(const std::shared_ptr<MOVersion>&, const QVariantMap&) override {}
    void remove(const std::shared_ptr<MOVersion>&) override {}
    void image(const std::shared_ptr<MOVersion>& version, ImageCompletion completion) override {
        const QString uuid = version->uuid();
        ++requested[uuid];
        if (failing.contains(uuid) || cancelRequests) {
            const Error error = cancelRequests ? Error::cancelled() : stepFailed();
            dispatch::Queue::main()->async([completion, error] { completion(std::unexpected(error)); });
            return;
        }
        interrupted.remove(uuid);
        if (const auto answer = answers.value(uuid))
            dispatch::Queue::main()->async([completion, answer] { completion(answer); });
        else
            pending.insert(uuid, completion); // answered once its render ends
    }
    Expected<std::shared_ptr<MOImage>> imageIfDone(const std::shared_ptr<MOVersion>& version) override {
        const QString uuid = version->uuid();
        ++asked[uuid];
        const auto result = [&]() -> Expected<std::shared_ptr<MOImage>> {
            if (failing.contains(uuid))
                return std::unexpected(stepFailed());
            if (const auto stopped = interrupted.constFind(uuid); stopped != interrupted.cend())
                return std::unexpected(*stopped);
            return images.value(uuid);
        }();
        if (!result || *result) { // the render ended: its requests are answered
            for (const auto& completion : pending.values(uuid))
                dispatch::Queue::main()->async([completion, result] { completion(result); });
            pending.remove(uuid);
        }
        return result;
    }
    static Error stepFailed() {
        return Error::nightloom(Error::adjustmentError, QStringLiteral("step failed"));
    }
    Expected<std::shared_ptr<MOImage>> masterImage(const std::shared_ptr<MOVersion>&) override { return nullptr; }
    void closeExceptImageVersions(const VersionSet&) override {}
    double fractionCompleted() override { return fraction; }
    void cancel() override {}
    void terminate() override {}

    QHash<QString, std::shared_ptr<MOImage>> images;
    QSet<QString> failing;
    QHash<QString, Error> interrupted;
    QHash<QString, std::shared_ptr<MOImage>> answers; // what a request answers; imageIfDone never sees it
    QMultiHash<QString, ImageCompletion> pending;     // requests whose render has not ended
    bool cancelRequests = false;
    QHash<QString, int> asked;
    QHash<QString, int> requested;
    double fraction = 0;
};

class VersionImagePairTest : public document::test::DocumentFixture {
protected:
    void SetUp() override {
        DocumentFixture::SetUp();
        doc = makeDocument();
        ASSERT_TRUE(doc);
        nl::test::LibraryBuilder build(doc->managedObjectContext());
        for (const char* name : {"M31 c", "M31 a", "M31 b"}) {
            auto version = build.version();
            version->setName(QString::fromLatin1(name));
            versions.push_back(version);
        }
        request.window = &window;
        request.engine = engine;
        request.clock = clock;
        request.sortDescriptors = {{QStringLiteral("name"), true}};
        request.presentError = [this](QWidget*, const Error& error) { shown.push_back(error); };
    }
    void renderAll() {
        for (const auto& v : versions)
            engine->images[v->uuid()] = MOImage::init();
    }
    // Ticks the sheet's clock a second at a time, answering what is queued between the ticks.
    void tickUntil(const std::function<bool()>& done) {
        for (int tick = 0; tick < 10 && !done(); ++tick) {
            document::test::drain();
            clock->advance(1s);
            document::test::drain();
        }
    }
    VersionImagePairBlock record() {
        return [this](const std::vector<VersionImagePair>& pairs) {
            ++calls;
            received = pairs;
        };
    }
    QStringList names(const std::vector<VersionImagePair>& pairs) const {
        QStringList result;
        for (const auto& [version, image] : pairs) {
            result << version->name();
            EXPECT_TRUE(image) << version->name().toStdString();
        }
        return result;
    }

    std::shared_ptr<document::LibraryDocument> doc;
    std::vector<std::shared_ptr<MOVersion>> versions;
    std::shared_ptr<PairEngine> engine = std::make_shared<PairEngine>();
    QWidget window;
    VersionImagePairRequest request;
    std::vector<Error> shown;
    std::vector<VersionImagePair> received;
    int calls = 0;
};

TEST_F(VersionImagePairTest, RenderedVersionsAndNoVersionsNeedNoSheet) {
    renderAll();
    auto sheet = versionImagePairProgressSheet(request, versions, QStringLiteral("Print"), record());
    EXPECT_FALSE(sheet);
    ASSERT_EQ(calls, 1) << "called synchronously";
    EXPECT_EQ(names(received), QStringList({"M31 a", "M31 b", "M31 c"})) << "in the window's sort order";

    sheet = versionImagePairProgressSheet(request, {}, QStringLiteral("Print"), record());
    EXPECT_FALSE(sheet);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(received.empty());
    EXPECT_TRUE(shown.empty());
}

TEST_F(VersionImagePairTest, WaitsBehindTheSheetUntilEveryImageIsRendered) {
    engine->images[versions[0]->uuid()] = MOImage::init();
    auto sheet = versionImagePairProgressSheet(request, versions, QStringLiteral("Print"), record());
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isOpen());
    EXPECT_EQ(sheet->subtitleLabel()->text(), QStringLiteral("Preparing images…"));
    EXPECT_EQ(sheet->progress()->totalUnitCount(), 3);
    EXPECT_EQ(engine->asked[versions[0]->uuid()], 1) << "a rendered image is not asked for again";

    engine->fraction = 0.5;
    engine->images[versions[1]->uuid()] = MOImage::init();
    clock->advance(1s);
    EXPECT_EQ(sheet->progress()->completedUnitCount(), 2) << "at least the versions that are done";
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(engine->asked[versions[0]->uuid()], 1);

    engine->images[versions[2]->uuid()] = MOImage::init();
    clock->advance(1s);
    ASSERT_TRUE(runUntil([&] { return calls > 0; }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(names(received), QStringList({"M31 a", "M31 b", "M31 c"}));
    EXPECT_FALSE(sheet->isOpen());
    EXPECT_TRUE(shown.empty());
}

TEST_F(VersionImagePairTest, AFailedRenderEndsTheSheetWithAnErrorInsteadOfTheBlock) {
    engine->images[versions[1]->uuid()] = MOImage::init();
    auto sheet = versionImagePairProgressSheet(request, versions, QStringLiteral("Print"), record());
    ASSERT_TRUE(sheet);
    sheet.reset(); // the sheet lives on its own until it has finished
    engine->failing << versions[0]->uuid();
    engine->images[versions[2]->uuid()] = MOImage::init();
    // The failure is told by a request of the sheet's own, answered before the next tick.
    tickUntil([&] { return !shown.empty(); });
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(engine->requested[versions[0]->uuid()], 1);
    EXPECT_EQ(calls, 0) << "never called with a missing image";
    EXPECT_TRUE(shown.front().localizedDescription().contains(QStringLiteral("“M31 c”")))
        << shown.front().localizedDescription().toStdString();
    EXPECT_TRUE(
        shown.front().localizedDescription().contains(PairEngine::stepFailed().localizedDescription()))
        << "and why: " << shown.front().localizedDescription().toStdString();
    EXPECT_FALSE(shown.front().localizedDescription().contains(QStringLiteral("M31 a")));
}

// A render stopped for the moment fails nothing: a task closed meanwhile (the engine answers "no
// task") or a render cancelled by new options is asked for again, and its image then arrives.
// Only requests that are cancelled in turn, time after time, end in the error.
TEST_F(VersionImagePairTest, ARenderStoppedForTheMomentIsAskedForAgain) {
    const QString first = versions[1]->uuid(); // "M31 a", the first in the window's order
    const Error noTask =
        Error::nightloom(Error::internalError, QStringLiteral("Internal error: image unavailable."));
    for (const Error& stopped : {noTask, Error::cancelled()}) {
        SCOPED_TRACE(stopped.localizedDescription().toStdString());
        calls = 0;
        engine->requested.clear();
        renderAll();
        engine->images.remove(first);
        engine->interrupted.insert(first, stopped);
        auto sheet = versionImagePairProgressSheet(request, versions, QStringLiteral("Print"), record());
        ASSERT_TRUE(sheet) << "waiting, not failed";
        EXPECT_EQ(engine->requested[first], 1) << "asked again at once";
        engine->images[first] = MOImage::init(); // the new request rendered it
        tickUntil([&] { return calls > 0; });
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(names(received), QStringList({"M31 a", "M31 b", "M31 c"}));
        EXPECT_TRUE(shown.empty());
    }

    // Every task stopped: each request is cancelled in turn.
    calls = 0;
    engine->requested.clear();
    engine->images.remove(first);
    engine->interrupted.insert(first, Error::cancelled());
    engine->cancelRequests = true;
    ASSERT_TRUE(versionImagePairProgressSheet(request, versions, QStringLiteral("Print"), record()));
    tickUntil([&] { return !shown.empty(); });
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_EQ(engine->requested[first], 3);
    EXPECT_EQ(calls, 0);
}

// A version the window does not show keeps no pixels once its render has answered: imageIfDone
// answers null for it however often it is asked, and only the answer of a request holds them.
TEST_F(VersionImagePairTest, ARenderThatLetsItsImageGoIsHeldFromARequest) {
    renderAll();
    const QString notShown = versions[0]->uuid(); // "M31 c"
    engine->images.remove(notShown);
    engine->answers[notShown] = MOImage::init();
    auto sheet = versionImagePairProgressSheet(request, versions, QStringLiteral("New Master"), record());
    ASSERT_TRUE(sheet);
    tickUntil([&] { return calls > 0; });
    ASSERT_EQ(calls, 1) << "never ends while waiting for imageIfDone";
    EXPECT_EQ(names(received), QStringList({"M31 a", "M31 b", "M31 c"}));
    EXPECT_EQ(received.back().second, engine->answers[notShown]);
    EXPECT_EQ(engine->requested[notShown], 1);
    EXPECT_TRUE(shown.empty());
}

TEST_F(VersionImagePairTest, StoppingTheSheetNeverCallsTheBlock) {
    auto sheet = versionImagePairProgressSheet(request, versions, QStringLiteral("Print"), record());
    ASSERT_TRUE(sheet);
    clock->advance(2s);
    sheet->stopButton()->click();
    renderAll(); // too late: the next tick ends the sheet
    clock->advance(1s);
    document::test::drain();
    EXPECT_FALSE(sheet->isOpen());
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(shown.empty());
}

// Commands that use each image once take the images one at a time: a version's image is asked
// for (with a request of its own, as imageIfDone never sees the pixels of a version not shown)
// only once the step of the one before has run, so that no more than one is held; each step gets
// its own version's image, in the window's order.
TEST_F(VersionImagePairTest, ASequenceAsksForEachImageOnceTheStepBeforeHasRun) {
    for (const auto& v : versions)
        engine->answers[v->uuid()] = MOImage::init();
    QStringList stepped;
    std::vector<int> requestsAtStep;
    std::optional<Expected<void>> ended;
    auto sheet = versionImageSequenceProgressSheet(
        request, versions, QStringLiteral("Print"),
        [&](const std::shared_ptr<MOVersion>& version,
            const std::shared_ptr<MOImage>& image) -> Expected<void> {
            EXPECT_EQ(image, engine->answers[version->uuid()]) << version->name().toStdString();
            int requests = 0;
            for (const auto& v : versions)
                requests += engine->requested[v->uuid()];
            requestsAtStep.push_back(requests);
            stepped << version->name();
            return {};
        },
        [&](Expected<void> outcome) { ended = outcome; });
    ASSERT_TRUE(sheet) << "waits for the first answer";
    tickUntil([&] { return ended.has_value(); });
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->has_value());
    EXPECT_EQ(stepped, QStringList({"M31 a", "M31 b", "M31 c"}));
    EXPECT_EQ(requestsAtStep, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(sheet->isOpen());
    EXPECT_TRUE(shown.empty());
}

// A sequence ends once, and no step runs after its end: Stop ends it without a word, a step's
// error ends it with the error shown and asks for no further image.
TEST_F(VersionImagePairTest, ASequenceStoppedOrFailedEndsOnceAndStepsNoFurther) {
    const Error full = Error::cocoa(Error::fileWriteUnknown, QStringLiteral("The disk is full."));
    for (const bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "Stop" : "a step fails");
        engine->requested.clear();
        engine->pending.clear();
        engine->answers.clear();
        shown.clear();
        if (!stop)
            for (const auto& v : versions)
                engine->answers[v->uuid()] = MOImage::init();
        QStringList stepped;
        int ends = 0;
        std::optional<Expected<void>> ended;
        auto sheet = versionImageSequenceProgressSheet(
            request, versions, QStringLiteral("Print"),
            [&](const std::shared_ptr<MOVersion>& version,
                const std::shared_ptr<MOImage>&) -> Expected<void> {
                stepped << version->name();
                if (stepped.size() == 2)
                    return fail(full);
                return {};
            },
            [&](Expected<void> outcome) {
                ++ends;
                ended = outcome;
            });
        ASSERT_TRUE(sheet);
        if (stop) {
            sheet->stopButton()->click();
            sheet.reset();
        }
        tickUntil([&] { return ended.has_value(); });
        document::test::drain();
        EXPECT_EQ(ends, 1);
        ASSERT_TRUE(ended);
        ASSERT_FALSE(ended->has_value());
        if (stop) {
            EXPECT_TRUE(ended->error().isCancelled());
            EXPECT_TRUE(stepped.isEmpty());
            EXPECT_TRUE(shown.empty());
        } else {
            EXPECT_EQ(stepped, QStringList({"M31 a", "M31 b"}));
            EXPECT_EQ(engine->requested[versions[0]->uuid()], 0) << "“M31 c” was never asked for";
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown.front().localizedDescription(), full.localizedDescription());
        }
    }
}

} // namespace
} // namespace nl::app
