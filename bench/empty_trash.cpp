// Empty Trash of 10,000 trashed versions with their render folders (a 16 KiB file in each), from
// the answer to the question to the last post: the purge in a private child context on a worker,
// the merge into the main context, the save, the removal of the folders and the pruning. Against
// it, in the same run, a bare loop over the same package copy: one private context deletes the
// same versions, their master versions and masters, saves, and the same folders go with
// std::filesystem::remove_all (what rm -r does). Each iteration starts from a fresh copy of one
// generated package (not timed). Counters: peakMiB, the peak resident memory per row; stall_ms,
// the main thread's longest time between two turns of its event loop while the row runs (a 1 ms
// timer; the bare loop runs on the main thread, so its stall is its whole time). Compare the
// ratio in one run, not times.

#include "BenchmarkMain.h"
#include "EventTurn.h"
#include "IdleRenderer.h"
#include "LibraryGenerator.h"
#include "LibraryWindowFixture.h"
#include "NavigatorPane.h"
#include "OffscreenApplication.h"
#include "ProcessMemory.h"
#include "RandomFiles.h"
#include "browser/Install.h"
#include "document/LibraryDocument.h"
#include "document/NotificationCenter.h"
#include "model/AlbumCounters.h"
#include "model/ContextOperations.h"
#include "navigators/Install.h"
#include "navigators/LibraryNavigatorViewController.h"

#include <expected>
#include <filesystem>
#include <memory>

#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

namespace {

using namespace nl;
using nl::document::LibraryDocument;

constexpr int kVersions = 10'000;

QTemporaryDir& workDir() {
    static QTemporaryDir dir;
    return dir;
}

QString pristine() {
    return workDir().filePath(QStringLiteral("pristine/Bench.nllibrary"));
}
QString copyPath() {
    return workDir().filePath(QStringLiteral("copy/Bench.nllibrary"));
}

QString versionFolder(const QString& package, const QString& uuid) {
    return QStringLiteral("%1/Versions/%2/%3").arg(package, uuid.left(2), uuid);
}

// The generated package with every visible version trashed (its album's counter kept) and a
// render folder written for each.
bool makePristine() {
    const QString store = bench::generateLibrary(
        workDir().filePath(QStringLiteral("pristine")),
        bench::LibraryShape{.masters = kVersions, .albums = 20, .stacks = 0, .tags = 0, .systemTree = true});
    if (store.isEmpty())
        return false;
    QStringList uuids;
    const bool changed = bench::changeLibrary(store, [&](const graph::ContextPtr& context) {
        for (const auto& version : contextops::fetchObjectsForEntity<MOVersion>(
                 context, QStringLiteral("versionNumber == %@"), {qint64(1)})) {
            version->setVersionState(16);
            album_counters::adjust(version, +1);
            uuids << version->uuid();
        }
    });
    if (!changed || uuids.size() != kVersions)
        return false;
    std::uint64_t seed = 1;
    for (const QString& uuid : uuids) {
        const QString folder = versionFolder(pristine(), uuid);
        if (!QDir().mkpath(folder) ||
            !bench::writeRandomFile(QStringLiteral("%1/preview_%2.jpg").arg(folder, uuid), 16 * 1024, seed++))
            return false;
    }
    return true;
}

bool freshCopy() {
    QDir(workDir().filePath(QStringLiteral("copy"))).removeRecursively();
    QDir().mkpath(workDir().filePath(QStringLiteral("copy")));
    return QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), pristine(), copyPath()}) == 0;
}

// Each iteration copies the package afresh and opens a `Trial` on the copy (neither timed; a
// failure skips the run), times its run() started from the event loop until finished() holds,
// then asks its check() (null when all went well, else the error to skip with). The peak resident memory over
// the runs is the counter "peakMiB".
template <typename Trial>
void runTrials(benchmark::State& state) {
    double peak = 0;
    double stall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!freshCopy()) {
            state.SkipWithError("copy failed");
            return;
        }
        const auto trial = Trial::open();
        if (!trial) {
            state.SkipWithError(trial.error());
            return;
        }
        bench::resetPeakResident();
        state.ResumeTiming();

        bool ran = false;
        QTimer::singleShot(0, [&] {
            (*trial)->run();
            ran = true;
        });
        stall = std::max(stall, bench::longestTurn([&] { return ran && (*trial)->finished(); }));

        state.PauseTiming();
        peak = std::max(peak, bench::statusMiB("VmHWM:"));
        if (const char* error = (*trial)->check()) {
            state.SkipWithError(error);
            return;
        }
        state.ResumeTiming();
    }
    state.counters["peakMiB"] = peak;
    state.counters["stall_ms"] = stall;
}

template <typename Trial>
using Opened = std::expected<std::unique_ptr<Trial>, const char*>;

// The library navigator's Empty Trash in a window on the copy, from the answer to the question to
// the navigator's last post.
class EmptyTrashTrial {
public:
    static Opened<EmptyTrashTrial> open() {
        auto options = bench::idleDocumentOptions();
        options.trackMemoryPressure = false;
        auto trial = std::make_unique<EmptyTrashTrial>();
        trial->m_document = bench::openInLibraryWindow(copyPath(), options);
        if (!trial->m_document)
            return std::unexpected("open failed");
        trial->m_navigator = bench::navigatorPane<navigators::LibraryNavigatorViewController>(
            bench::libraryWindow(*trial->m_document), app::NavigatorType::Library);
        if (!trial->m_navigator)
            return std::unexpected("no navigator");
        trial->m_navigator->viewWillAppear();
        bench::serveEvents();
        EmptyTrashTrial* self = trial.get();
        document::subscribe<document::events::DidUpdateFolder>(self, trial->m_document,
                                                               [self](const auto&, const void* sender) {
                                                                   if (sender == self->m_navigator)
                                                                       self->m_done = true;
                                                               });
        return trial;
    }
    ~EmptyTrashTrial() { document::NotificationCenter::defaultCenter().removeObserver(this); }

    void run() { m_navigator->emptyTrash({}); }
    bool finished() const { return m_done; }

    const char* check() {
        document::NotificationCenter::defaultCenter().removeObserver(this);
        const bool left =
            !QDir(copyPath() + QStringLiteral("/Versions"))
                 .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                 .isEmpty() ||
            contextops::countObjectsForEntity<MOVersion>(m_document->managedObjectContext()) != 0;
        m_document->closeAndWait();
        return left ? "versions or folders left" : nullptr;
    }

private:
    std::shared_ptr<LibraryDocument> m_document;
    navigators::LibraryNavigatorViewController* m_navigator = nullptr;
    bool m_done = false;
};

void EmptyTrash10k(benchmark::State& state) {
    runTrials<EmptyTrashTrial>(state);
    state.SetLabel("10,000 trashed versions with folders: question to last post");
}
BENCHMARK(EmptyTrash10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One private context on the copy's store deletes the trashed versions, their master versions and
// masters and saves; then each version's folder goes with std::filesystem::remove_all.
class BareDeleteTrial {
public:
    static Opened<BareDeleteTrial> open() {
        auto store = graph::Store::open(copyPath() + QStringLiteral("/StoreContent/persistentStore"),
                                        schema::libraryModel());
        if (!store)
            return std::unexpected("open failed");
        auto trial = std::make_unique<BareDeleteTrial>();
        trial->m_context = graph::Context::makePrivate(*store); // holds the store
        return trial;
    }

    void run() {
        m_context->performAndWait([&] {
            for (const auto& version : contextops::fetchObjectsForEntity<MOVersion>(
                     m_context, QStringLiteral("versionState == %@"), {qint64(16)})) {
                m_folders << versionFolder(copyPath(), version->uuid());
                if (const auto master = version->master()) {
                    for (const auto& each : master->versions())
                        m_context->deleteObject(each);
                    m_context->deleteObject(master);
                }
            }
            m_saved = m_context->save().has_value();
        });
        for (const QString& folder : m_folders) {
            std::error_code error;
            std::filesystem::remove_all(std::filesystem::path(folder.toStdString()), error);
        }
    }

    bool finished() const { return true; }

    const char* check() const {
        return m_saved && m_folders.size() == kVersions ? nullptr : "bare run failed";
    }

private:
    graph::ContextPtr m_context;
    QStringList m_folders;
    bool m_saved = false;
};

void BareDeleteAndRemove10k(benchmark::State& state) {
    runTrials<BareDeleteTrial>(state);
    state.SetLabel("baseline: one context deletes the same objects and saves; remove_all per folder");
}
BENCHMARK(BareDeleteAndRemove10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    bench::OffscreenApplication app(argc, argv);
    browser::installPanes();
    navigators::installPanes();
    if (!makePristine())
        return 1;
    return nl::bench::runBenchmarks(argc, argv);
}
