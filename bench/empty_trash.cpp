// Empty Trash of 10,000 trashed versions with their render folders (a 16 KiB file in each), from
// the answer to the question to the last post: the purge in a private child context on a worker,
// the merge into the main context, the save, the removal of the folders and the pruning. Against
// it, in the same run, a bare loop over the same package copy: one private context deletes the
// same versions, their master versions and masters, saves, and the same folders go with
// std::filesystem::remove_all (what rm -r does). Each iteration starts from a fresh copy of one
// generated package (not timed). Peak resident memory per row as a counter. Compare the ratio in
// one run, not times.

#include "BenchmarkMain.h"
#include "EventTurn.h"
#include "IdleRenderer.h"
#include "LibraryGenerator.h"
#include "ProcessMemory.h"
#include "RandomFiles.h"
#include "app/LibraryWindowController.h"
#include "browser/Install.h"
#include "document/LibraryDocument.h"
#include "document/NotificationCenter.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "model/AlbumCounters.h"
#include "model/ContextOperations.h"
#include "navigators/Install.h"
#include "navigators/LibraryNavigatorViewController.h"
#include "navigators/SidebarViewController.h"

#include <filesystem>

#include <QApplication>
#include <QProcess>
#include <QTemporaryDir>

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

void runEvents() {
    bench::runEventTurn();
}

void EmptyTrash10k(benchmark::State& state) {
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!freshCopy()) {
            state.SkipWithError("copy failed");
            return;
        }
        LibraryDocument::Options options;
        options.analytics = NLFAnalytics::makeClient(QString());
        options.renderEngineFactory = [](const auto&) { return std::make_shared<bench::IdleRenderer>(); };
        options.windowControllerFactory = app::LibraryWindowController::factory();
        options.trackMemoryPressure = false;
        auto opened = LibraryDocument::openDocumentAndWait(copyPath(), options);
        if (!opened) {
            state.SkipWithError("open failed");
            return;
        }
        const auto document = *opened;
        document->makeWindowControllers();
        auto* window = dynamic_cast<app::LibraryWindowController*>(document->mainWindowController().get());
        auto* sidebar =
            window ? qobject_cast<navigators::SidebarViewController*>(window->sidebarViewController())
                   : nullptr;
        auto* navigator = sidebar ? qobject_cast<navigators::LibraryNavigatorViewController*>(
                                        sidebar->viewControllerWithNavigatorType(app::NavigatorType::Library))
                                  : nullptr;
        if (!navigator) {
            state.SkipWithError("no navigator");
            return;
        }
        navigator->viewWillAppear();
        for (int i = 0; i < 5; ++i)
            runEvents();
        bool done = false;
        auto& center = document::NotificationCenter::defaultCenter();
        center.addObserver(&done, document::notifications::DidUpdateFolderNotification,
                           [&done, navigator](const document::Notification& n) {
                               if (n.object == navigator)
                                   done = true;
                           });
        bench::resetPeakResident();
        state.ResumeTiming();

        navigator->emptyTrash({});
        while (!done)
            runEvents();

        state.PauseTiming();
        peak = std::max(peak, bench::statusMiB("VmHWM:"));
        center.removeObserver(&done);
        const bool left = !QDir(copyPath() + QStringLiteral("/Versions"))
                               .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                               .isEmpty() ||
                          contextops::countObjectsForEntity<MOVersion>(document->managedObjectContext()) != 0;
        document->closeAndWait();
        if (left) {
            state.SkipWithError("versions or folders left");
            return;
        }
        state.ResumeTiming();
    }
    state.counters["peakMiB"] = peak;
    state.SetLabel("10,000 trashed versions with folders: question to last post");
}
BENCHMARK(EmptyTrash10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BareDeleteAndRemove10k(benchmark::State& state) {
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!freshCopy()) {
            state.SkipWithError("copy failed");
            return;
        }
        auto store = graph::Store::open(copyPath() + QStringLiteral("/StoreContent/persistentStore"),
                                        schema::libraryModel());
        if (!store) {
            state.SkipWithError("open failed");
            return;
        }
        auto context = graph::Context::makePrivate(*store);
        bench::resetPeakResident();
        state.ResumeTiming();

        QStringList folders;
        bool saved = false;
        context->performAndWait([&] {
            for (const auto& version : contextops::fetchObjectsForEntity<MOVersion>(
                     context, QStringLiteral("versionState == %@"), {qint64(16)})) {
                folders << versionFolder(copyPath(), version->uuid());
                if (const auto master = version->master()) {
                    for (const auto& each : master->versions())
                        context->deleteObject(each);
                    context->deleteObject(master);
                }
            }
            saved = context->save().has_value();
        });
        for (const QString& folder : folders) {
            std::error_code error;
            std::filesystem::remove_all(std::filesystem::path(folder.toStdString()), error);
        }

        state.PauseTiming();
        peak = std::max(peak, bench::statusMiB("VmHWM:"));
        if (!saved || folders.size() != kVersions) {
            state.SkipWithError("bare run failed");
            return;
        }
        state.ResumeTiming();
    }
    state.counters["peakMiB"] = peak;
    state.SetLabel("baseline: one context deletes the same objects and saves; remove_all per folder");
}
BENCHMARK(BareDeleteAndRemove10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    browser::installPanes();
    navigators::installPanes();
    if (!makePristine())
        return 1;
    return nl::bench::runBenchmarks(argc, argv);
}
