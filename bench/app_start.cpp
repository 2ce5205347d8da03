// Process start to the log line "First window shown" (offscreen): a bare Qt program with one
// QMainWindow, nightloom on an empty library, and nightloom on a library of about 100 000
// versions. Each iteration starts the program, waits for the line, then ends it with SIGTERM
// (its ordered quit is not timed).
//
// bench_app_start [--benchmark_filter=...]

#include "BenchmarkMain.h"
#include "LibraryGenerator.h"
#include "LibraryTool.h"

#include <chrono>
#include <csignal>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

namespace {

QTemporaryDir* g_home = nullptr;
QString g_empty;
QString g_large;

double startToFirstWindow(const QString& program, const QStringList& arguments) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), g_home->filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), g_home->filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), g_home->filePath(QStringLiteral("runtime")));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    const auto start = std::chrono::steady_clock::now();
    process.start(program, arguments);
    QByteArray errors;
    double seconds = -1;
    while (process.waitForReadyRead(60000)) {
        errors += process.readAll();
        if (errors.contains("First window shown")) {
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            break;
        }
        if (process.state() != QProcess::Running)
            break;
    }
    ::kill(pid_t(process.processId()), SIGTERM);
    process.waitForFinished(60000);
    return seconds;
}

void run(benchmark::State& state, const QString& program, const QStringList& arguments) {
    for (auto _ : state) {
        const double seconds = startToFirstWindow(program, arguments);
        if (seconds < 0) {
            state.SkipWithError("the program showed no window");
            return;
        }
        state.SetIterationTime(seconds);
    }
}

void BM_BareQtWindow(benchmark::State& state) { run(state, QStringLiteral(NL_BARE_PROGRAM), {}); }
void BM_NightloomEmptyLibrary(benchmark::State& state) { run(state, QStringLiteral(NL_NIGHTLOOM_PROGRAM), {g_empty}); }
void BM_NightloomLargeLibrary(benchmark::State& state) { run(state, QStringLiteral(NL_NIGHTLOOM_PROGRAM), {g_large}); }

} // namespace

BENCHMARK(BM_BareQtWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NightloomEmptyLibrary)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NightloomLargeLibrary)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    g_home = &home;
    for (const char* folder : {"config", "data", "runtime", "large"})
        QDir().mkpath(home.filePath(QString::fromLatin1(folder)));
    g_empty = home.filePath(QStringLiteral("Empty.nllibrary"));
    if (!nl::librarytool::createLibrary(g_empty))
        return 1;
    // 50 000 masters, each with a master and a visible version, and 2 000 stacks.
    if (nl::bench::generateLibrary(home.filePath(QStringLiteral("large"))).isEmpty())
        return 1;
    g_large = home.filePath(QStringLiteral("large/Bench.nllibrary"));
    return nl::bench::runBenchmarks(argc, argv);
}
