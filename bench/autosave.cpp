// Autosave of the generated library of about 100,000 versions after an edit of 1,000 or 10,000
// versions (their ratings and names changed, as a batch edit of a selection does): the longest
// time the main thread kept its events waiting (a 1 ms timer as the event-loop latency probe)
// from the moment the autosave fires until its outcome is back on the main thread, with the
// time until then and the peak resident memory. Beside it, in the same run, the baseline: the
// same edit saved on the main thread (PackageDocument::save), which stalls the event loop for
// the whole transaction. "median turn ms" is the middle of the runs' longest turns, "longest turn ms"
// the worst of them, "snapshot ms" the middle time of the turn that takes the snapshot.

#include "BenchmarkMain.h"
#include "EventTurn.h"
#include "LibraryGenerator.h"
#include "ProcessMemory.h"
#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "model/ContextOperations.h"
#include "model/MOVersion.h"

#include <algorithm>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;
using nl::document::LibraryDocument;

// A clock whose blocks run when the benchmark says so.
class HandClock final : public document::DocumentClock {
public:
    struct Entry final : document::ScheduledBlock {
        std::function<void()> block;
        bool cancelled = false;
        void cancel() override { cancelled = true; }
    };
    std::shared_ptr<document::ScheduledBlock> schedule(Duration, std::function<void()> block) override {
        auto entry = std::make_shared<Entry>();
        entry->block = std::move(block);
        m_last = entry;
        return entry;
    }
    // Runs the last scheduled block unless it was cancelled; false when there is none.
    bool fire() {
        auto entry = std::exchange(m_last, nullptr);
        if (!entry || entry->cancelled)
            return false;
        entry->block();
        return true;
    }

private:
    std::shared_ptr<Entry> m_last;
};

struct Fixture {
    std::shared_ptr<HandClock> clock = std::make_shared<HandClock>();
    std::shared_ptr<LibraryDocument> document;
    std::vector<std::shared_ptr<MOVersion>> versions;
    int round = 0;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Changes the rating and name of the first `count` versions (a new value each round) and lets
// the context process the change and the event loop settle, so that the document is edited, an
// autosave scheduled and nothing of the edit left for the measured turns.
void edit(int count) {
    Fixture& f = fixture();
    ++f.round;
    for (int i = 0; i < count && i < static_cast<int>(f.versions.size()); ++i) {
        f.versions[i]->setRating((f.round + i) % 5);
        f.versions[i]->setName(QStringLiteral("Edited %1 %2").arg(f.round).arg(i));
    }
    bench::serveEvents(2);
    bench::runEventLoopFor(std::chrono::milliseconds(50));
}

void AutosaveLongestMainThreadTurn(benchmark::State& state) {
    Fixture& f = fixture();
    const int count = static_cast<int>(state.range(0));
    double longest = 0, saveMs = 0;
    std::vector<double> turns, snapshots;
    bench::resetPeakResident();
    for (auto _ : state) {
        edit(count);
        if (!f.document->isDocumentEdited() || !f.document->hasScheduledAutosave()) {
            state.SkipWithError("the edit scheduled no autosave");
            break;
        }
        const int saves = f.document->completedSaveCount();
        QElapsedTimer timer;
        QTimer::singleShot(0, [&] {
            timer.start();
            f.clock->fire();
            snapshots.push_back(double(timer.nsecsElapsed()) / 1e6);
        });
        const double turn =
            bench::longestTurn([&] { return timer.isValid() && !f.document->isAutosaving(); });
        saveMs = double(timer.nsecsElapsed()) / 1e6;
        if (f.document->completedSaveCount() != saves + 1) {
            state.SkipWithError("the autosave did not save");
            break;
        }
        longest = std::max(longest, turn);
        turns.push_back(turn);
        state.SetIterationTime(turn / 1e3);
    }
    state.counters["longest turn ms"] = longest;
    if (!turns.empty()) {
        std::nth_element(turns.begin(), turns.begin() + turns.size() / 2, turns.end());
        state.counters["median turn ms"] = turns[turns.size() / 2];
    }
    if (!snapshots.empty()) {
        std::nth_element(snapshots.begin(), snapshots.begin() + snapshots.size() / 2, snapshots.end());
        state.counters["snapshot ms"] = snapshots[snapshots.size() / 2];
    }
    state.counters["until saved ms"] = saveMs;
    state.counters["peak RSS MiB"] = bench::statusMiB("VmHWM:");
}
BENCHMARK(AutosaveLongestMainThreadTurn)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

// The probe with nothing to do for 100 ms: the longest turn the machine itself gives (its load,
// the timer's accuracy), to read the figures above against.
void ProbeAtRest(benchmark::State& state) {
    std::vector<double> turns;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const double turn = bench::longestTurn([&] { return timer.elapsed() >= 100; });
        turns.push_back(turn);
        state.SetIterationTime(turn / 1e3);
    }
    std::sort(turns.begin(), turns.end());
    state.counters["median turn ms"] = turns[turns.size() / 2];
    state.counters["longest turn ms"] = turns.back();
}
BENCHMARK(ProbeAtRest)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

void MainThreadSaveBaseline(benchmark::State& state) {
    Fixture& f = fixture();
    const int count = static_cast<int>(state.range(0));
    bench::resetPeakResident();
    for (auto _ : state) {
        state.PauseTiming();
        edit(count);
        state.ResumeTiming();
        if (auto saved = f.document->save(); !saved) {
            state.SkipWithError("the save failed");
            break;
        }
    }
    state.counters["peak RSS MiB"] = bench::statusMiB("VmHWM:");
}
BENCHMARK(MainThreadSaveBaseline)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    bench::LibraryShape shape; // 50,000 masters: about 100,000 versions
    if (bench::generateLibrary(dir.path(), shape).isEmpty()) {
        std::fputs("cannot generate the library\n", stderr);
        return 1;
    }
    Fixture& f = fixture();
    LibraryDocument::Options options;
    options.analytics = NLFAnalytics::makeClient(QString());
    options.trackMemoryPressure = false;
    options.clock = f.clock;
    options.preserveVersions = false;
    auto opened =
        LibraryDocument::openDocumentAndWait(dir.filePath(QStringLiteral("Bench.nllibrary")), options);
    if (!opened) {
        std::fputs("cannot open the library\n", stderr);
        return 1;
    }
    f.document = *opened;
    auto request = graph::FetchRequest::forEntity(MOVersion::entityName());
    request.fetchLimit = 10'000;
    auto fetched = f.document->managedObjectContext()->fetch(request);
    if (!fetched || fetched->size() < 10'000) {
        std::fputs("the library has too few versions\n", stderr);
        return 1;
    }
    for (const auto& object : *fetched)
        f.versions.push_back(std::static_pointer_cast<MOVersion>(object));
    const int result = bench::runBenchmarks(argc, argv);
    f.versions.clear();
    f.document->closeAndWait();
    f.document.reset();
    return result;
}
