#pragma once

// Runs the independent Python programs benchmarks measure against and reads back their timings.
// Debian's own interpreter comes first: a python3 elsewhere on the PATH (pyenv, a virtual
// environment) does not see the modules Debian installs. A benchmark whose peer cannot run skips
// with a message instead of failing.

#include <optional>
#include <utility>

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <benchmark/benchmark.h>

namespace nl::bench {

// Runs `python args…` (with `input` on its standard input) with Debian's /usr/bin/python3, then
// python3 on the PATH, and answers what `parse` makes of the standard output of the first one
// that ends normally with status 0 within `timeoutMs` and whose output `parse` accepts; nothing
// when none does. `parse` takes the output (a QByteArray) and answers a std::optional.
template <class Parse>
auto runPython(const QStringList& args, Parse parse, const QByteArray& input = {}, int timeoutMs = 600000)
    -> decltype(parse(QByteArray())) {
    for (const QString& program : {QStringLiteral("/usr/bin/python3"), QStringLiteral("python3")}) {
        QProcess python;
        python.start(program, args);
        if (!python.waitForStarted(10000))
            continue;
        if (!input.isEmpty())
            python.write(input);
        python.closeWriteChannel();
        if (!python.waitForFinished(timeoutMs) || python.exitStatus() != QProcess::NormalExit ||
            python.exitCode() != 0)
            continue;
        if (auto parsed = parse(python.readAllStandardOutput()))
            return parsed;
    }
    return std::nullopt;
}

// runPython() with the interpreter pinned to core `core` (taskset -c), for rows that set a
// one-threaded peer beside our code on one core; a negative core runs it unpinned. `input` goes
// to its standard input.
template <class Parse>
auto runPythonPinned(int core, const QStringList& args, Parse parse, const QByteArray& input = {})
    -> decltype(parse(QByteArray())) {
    if (core < 0)
        return runPython(args, parse, input);
    for (const QString& program : {QStringLiteral("/usr/bin/python3"), QStringLiteral("python3")}) {
        QProcess python;
        python.start(QStringLiteral("taskset"),
                     QStringList{QStringLiteral("-c"), QString::number(core), program} + args);
        if (!python.waitForStarted(10000))
            continue;
        if (!input.isEmpty())
            python.write(input);
        python.closeWriteChannel();
        if (!python.waitForFinished(600000) || python.exitStatus() != QProcess::NormalExit ||
            python.exitCode() != 0)
            continue;
        if (auto parsed = parse(python.readAllStandardOutput()))
            return parsed;
    }
    return std::nullopt;
}

// The positive number of seconds a peer prints as its whole output, or nothing.
inline std::optional<double> parseSeconds(const QByteArray& output) {
    bool ok = false;
    const double seconds = output.trimmed().toDouble(&ok);
    return ok && seconds > 0 ? std::optional(seconds) : std::nullopt;
}

// The seconds printed by `python args…`, or nothing without an interpreter able to run it.
inline std::optional<double> pythonSeconds(const QStringList& args) {
    return runPython(args, parseSeconds);
}

// Reports a peer's measured `seconds` as the manual time of every iteration, or skips the
// benchmark with `missing` when the peer could not run. Answers whether the time was reported.
inline bool reportPeerSeconds(benchmark::State& state, const std::optional<double>& seconds,
                              const char* missing) {
    if (!seconds) {
        state.SkipWithError(missing);
        return false;
    }
    for (auto _ : state)
        state.SetIterationTime(*seconds);
    return true;
}

} // namespace nl::bench
