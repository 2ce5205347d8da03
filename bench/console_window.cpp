// The console window's line append (time stamp and line in their character formats, the
// 100,000-line limit) against QPlainTextEdit::appendPlainText of the same lines, 100,000 lines a
// run on the offscreen platform; counters: µs per line and the resident-memory growth of a run.
//
// bench_console_window [--benchmark_filter=...]

#include "BenchmarkMain.h"
#include "app/ConsoleWindow.h"
#include "foundation/console/NLFConsole.h"
#include "platform/UserDefaults.h"

#include <chrono>

#include <QApplication>
#include <QFile>
#include <QPlainTextEdit>

namespace {

constexpr int lineCount = 100000;

double residentMiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

QStringList makeLines() {
    QStringList lines;
    lines.reserve(lineCount);
    for (int i = 0; i < lineCount; ++i)
        lines << QStringLiteral("Imported light frame %1 of M31 (600 s, -10 °C, gain 120)").arg(i);
    return lines;
}

void BM_ConsoleWindowAppend(benchmark::State& state) {
    const QStringList lines = makeLines();
    const QDateTime now = QDateTime::currentDateTime();
    double growth = 0;
    double micros = 0;
    for (auto _ : state) {
        const double before = residentMiB();
        const auto start = std::chrono::steady_clock::now();
        nl::app::ConsoleWindow window(nl::NLFConsole::create(), nl::UserDefaults::makeInMemory());
        auto* controller = window.viewController();
        for (int i = 0; i < lineCount; ++i)
            controller->log(now, QStringLiteral("import"), i % 3, lines[i]);
        micros += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        growth = residentMiB() - before;
        benchmark::DoNotOptimize(controller->textView()->document()->blockCount());
    }
    state.counters["us_per_line"] = micros / (double(lineCount) * double(state.iterations()));
    state.counters["rss_growth_MiB"] = growth;
}

void BM_PlainTextAppend(benchmark::State& state) {
    const QStringList lines = makeLines();
    double growth = 0;
    double micros = 0;
    for (auto _ : state) {
        const double before = residentMiB();
        const auto start = std::chrono::steady_clock::now();
        QPlainTextEdit edit;
        edit.setReadOnly(true);
        for (int i = 0; i < lineCount; ++i)
            edit.appendPlainText(lines[i]);
        micros += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        growth = residentMiB() - before;
        benchmark::DoNotOptimize(edit.document()->blockCount());
    }
    state.counters["us_per_line"] = micros / (double(lineCount) * double(state.iterations()));
    state.counters["rss_growth_MiB"] = growth;
}

BENCHMARK(BM_ConsoleWindowAppend)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PlainTextAppend)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return nl::bench::runBenchmarks(argc, argv);
}
