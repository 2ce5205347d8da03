// The cost of watching: CPU time of the whole process (getrusage) while a library watches 100
// source folders and nothing happens in them. The idle period is 60 s unless
// --idle_seconds=N asks for another. Reported as the share of one core ("cpu_share", 0.005 being
// half a percent) next to the same idle period of a library that watches nothing.

#include "BenchmarkMain.h"
#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "model/ContextOperations.h"

#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <string>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

namespace {

using nl::document::LibraryDocument;

int& idleSeconds() {
    static int seconds = 60;
    return seconds;
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void runLoopFor(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

// A new library with `folders` watched source folders, its watches started and its first pass run.
std::shared_ptr<LibraryDocument> watchingLibrary(const QString& root, int folders) {
    LibraryDocument::Options options;
    options.analytics = nl::NLFAnalytics::makeClient(QString()); // ignores every call
    options.trackMemoryPressure = false;
    auto made = LibraryDocument::newDocument(root + QStringLiteral("/Watch.nllibrary"), options);
    if (!made)
        return nullptr;
    auto document = *made;
    const auto context = document->managedObjectContext();
    for (int i = 0; i < folders; ++i) {
        const QString path = root + QStringLiteral("/folders/%1").arg(i);
        QDir().mkpath(path);
        auto bookmark = nl::MOSourceFolder::bookmarkDataForURL(QUrl::fromLocalFile(path));
        if (!bookmark)
            return nullptr;
        auto folder = nl::contextops::newObject<nl::MOSourceFolder>(context);
        folder->setBookmarkData(*bookmark);
        folder->setAutoImportDate(QDateTime::currentDateTimeUtc());
    }
    if (!context->save())
        return nullptr;
    document->makeWindowControllers(); // starts the watches and runs the first pass
    runLoopFor(std::chrono::seconds(2));
    return document;
}

void IdleWatching(benchmark::State& state) {
    const int folders = int(state.range(0));
    QTemporaryDir dir;
    auto document = watchingLibrary(dir.path(), folders);
    if (!document) {
        state.SkipWithError("the library could not be made");
        return;
    }
    if (document->fileMonitor()->watchedURLs().size() != folders) {
        state.SkipWithError("not every folder is watched");
        return;
    }
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double before = cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        runLoopFor(std::chrono::seconds(idleSeconds()));
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu = cpuSeconds() - before;
        state.SetIterationTime(wall);
    }
    state.counters["cpu_seconds"] = cpu;
    state.counters["cpu_share"] = cpu / wall;
    state.counters["watched"] = double(folders);
    document->closeAndWait();
}
BENCHMARK(IdleWatching)->Arg(0)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Our own option, taken out before the benchmark library reads the rest.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const char* prefix = "--idle_seconds=";
        if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0)
            idleSeconds() = std::max(1, std::atoi(argv[i] + std::strlen(prefix)));
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    return nl::bench::runBenchmarks(argc, argv);
}
