#pragma once

// What every benchmark against another implementation needs besides its timing: the threads
// each side ran on (printed as counters), a row with both sides pinned to one core when the peer
// has one thread, the machine's load, the comparison of the two sides' answers within a
// stated tolerance (a row whose answers differ fails), and a peer program run under GNU time for
// its own peak memory.

#include "image/PixelBuffer.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include <benchmark/benchmark.h>

extern char** environ;

namespace nl::bench {

// "1.23 2.34 3.45" from /proc/loadavg, or "unknown".
inline std::string loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return "unknown";
    const QByteArrayList fields = file.readLine().split(' ');
    return fields.mid(0, 3).join(' ').toStdString();
}

// The core a pinned row runs on: the last one this process may use (away from core 0's
// interrupts).
inline int lastCore() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    int core = 0;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set))
            core = c;
    }
    return core;
}

// Pins the calling thread to one core and our parallel loops to one worker while it lives, so
// that our side runs as a one-threaded peer does; `pinned` false leaves everything as it is.
// The core is the last one the thread may run on (away from core 0's interrupts).
class PinnedToOneCore {
public:
    explicit PinnedToOneCore(bool pinned) : m_pinned(pinned) {
        if (!m_pinned)
            return;
        pthread_getaffinity_np(pthread_self(), sizeof m_saved, &m_saved);
        int core = -1;
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &m_saved))
                core = c;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(core < 0 ? 0 : core, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        m_width = dispatch::defaultWidth();
        dispatch::setDefaultWidth(1);
    }
    ~PinnedToOneCore() {
        if (!m_pinned)
            return;
        pthread_setaffinity_np(pthread_self(), sizeof m_saved, &m_saved);
        dispatch::setDefaultWidth(m_width);
    }
    PinnedToOneCore(const PinnedToOneCore&) = delete;
    PinnedToOneCore& operator=(const PinnedToOneCore&) = delete;

    // The threads our side runs on: 1 when pinned, else the parallel loops' width.
    static std::size_t ourThreads() { return dispatch::defaultWidth(); }

private:
    bool m_pinned;
    cpu_set_t m_saved{};
    std::size_t m_width = 0;
};

// Pins every thread of this process to one core while it lives (threads started meanwhile inherit
// the core from the thread that starts them) and our parallel loops to one worker, so that work
// done on other threads of ours (a context's queue, the dispatch pool) runs on the same one core
// as a one-threaded peer; `pinned` false leaves everything as it is. The core is the last one
// the process may use. Each thread gets its own affinity back at the end.
class PinnedProcess {
public:
    explicit PinnedProcess(bool pinned) : m_pinned(pinned) {
        if (!m_pinned)
            return;
        const int core = lastCore();
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(core, &one);
        const QStringList tasks =
            QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString& task : tasks) {
            const pid_t tid = pid_t(task.toInt());
            Saved saved{tid, {}};
            if (sched_getaffinity(tid, sizeof saved.set, &saved.set) != 0)
                continue;
            if (sched_setaffinity(tid, sizeof one, &one) == 0)
                m_saved.push_back(saved);
        }
        m_width = dispatch::defaultWidth();
        dispatch::setDefaultWidth(1);
    }
    ~PinnedProcess() {
        if (!m_pinned)
            return;
        // Threads started while pinned keep the one core; they belong to the pinned rows.
        for (const Saved& saved : m_saved)
            sched_setaffinity(saved.tid, sizeof saved.set, &saved.set);
        dispatch::setDefaultWidth(m_width);
    }
    PinnedProcess(const PinnedProcess&) = delete;
    PinnedProcess& operator=(const PinnedProcess&) = delete;

    // The number of threads of this process allowed on more than one core (0 once pinned).
    static int threadsOnSeveralCores() {
        int count = 0;
        for (const QString& task :
             QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            cpu_set_t set;
            if (sched_getaffinity(pid_t(task.toInt()), sizeof set, &set) == 0 && CPU_COUNT(&set) > 1)
                ++count;
        }
        return count;
    }

private:
    struct Saved {
        pid_t tid;
        cpu_set_t set;
    };
    bool m_pinned;
    std::vector<Saved> m_saved;
    std::size_t m_width = 0;
};

// The thread counts of both sides as counters of the row.
inline void reportThreads(benchmark::State& state, double ours, double peer) {
    state.counters["threads_ours"] = ours;
    state.counters["threads_peer"] = peer;
}

// How far two planes of samples differ: the median of the signed differences (a − b), and the
// quantile `q` and the largest of their magnitudes, over the samples valid in both.
struct PlaneDifference {
    std::size_t compared = 0;
    std::size_t sizeMismatch = 0;
    double median = 0;
    double quantile = 0;
    double largest = 0;
};

// The difference of `a` and `b · scaleB` (row strides in samples), `q` the quantile of the
// magnitudes to report (0.99: 99 % of the samples are at most that far apart).
inline PlaneDifference planeDifference(const float* a, std::size_t strideA, const float* b,
                                       std::size_t strideB, std::size_t width, std::size_t height,
                                       double scaleB = 1, double q = 0.99) {
    PlaneDifference result;
    std::vector<float> differences;
    differences.reserve(width * height);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            const double u = a[y * strideA + x], v = double(b[y * strideB + x]) * scaleB;
            if (std::isfinite(u) && std::isfinite(v) && std::abs(u) <= 0x1p97 && std::abs(v) <= 0x1p97)
                differences.push_back(float(u - v));
        }
    }
    result.compared = differences.size();
    if (differences.empty())
        return result;
    auto middle = differences.begin() + std::ptrdiff_t(differences.size() / 2);
    std::nth_element(differences.begin(), middle, differences.end());
    result.median = *middle;
    for (float& d : differences)
        d = std::abs(d);
    auto at = differences.begin() +
              std::ptrdiff_t(std::min(differences.size() - 1, std::size_t(q * double(differences.size()))));
    std::nth_element(differences.begin(), at, differences.end());
    result.quantile = *at;
    result.largest = *std::max_element(differences.begin(), differences.end());
    return result;
}

inline std::optional<PlaneDifference> planeDifference(const PixelBuffer& a, const PixelBuffer& b,
                                                      double scaleB = 1, double q = 0.99) {
    if (a.width() != b.width() || a.height() != b.height())
        return std::nullopt;
    const PixelBuffer::ReadLock lockA(a);
    const PixelBuffer::ReadLock lockB(b);
    return planeDifference(a.data(), a.rowStride(), b.data(), b.rowStride(), a.width(), a.height(), scaleB,
                           q);
}

// Resident memory of the process now, in bytes.
inline double residentBytes() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toDouble() * double(sysconf(_SC_PAGESIZE)) : 0;
}

// The path of siril-cli; empty, once the row is skipped with a message, when it is not installed.
inline QString sirilProgram(benchmark::State& state) {
    const QString siril = QStandardPaths::findExecutable(QStringLiteral("siril-cli"));
    if (siril.isEmpty())
        state.SkipWithError("siril-cli is missing (scripts/setup-bench.sh installs it)");
    return siril;
}

// Whether `program` is on the PATH and GNU time is there to measure it (runPeer()).
inline bool peerInstalled(const QString& program) {
    return !QStandardPaths::findExecutable(program).isEmpty() &&
           QFileInfo::exists(QStringLiteral("/usr/bin/time"));
}

// A peer program run to its end: its exit status (-1 when it could not start or did not exit)
// and its own peak resident memory in bytes.
struct PeerRun {
    int status = -1;
    double peakBytes = 0;
};

// Runs `arguments` (the program and its arguments) to its end under GNU time, which writes the
// child's peak to `report`: the kernel's figure for a child spawned straight from this process
// would start from this process's peak. `environment` ("NAME=value") is added to ours.
inline PeerRun runPeer(const QString& report, const QStringList& arguments,
                       const QStringList& environment = {}) {
    QStringList command{QStringLiteral("/usr/bin/time"), QStringLiteral("-f"), QStringLiteral("%M"),
                        QStringLiteral("-o"), report};
    command << arguments;
    std::vector<QByteArray> args, env;
    for (const QString& a : command)
        args.push_back(a.toLocal8Bit());
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    for (const QString& e : environment)
        env.push_back(e.toLocal8Bit());
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    PeerRun run;
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0)
        return run;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    QFile file(report);
    if (file.open(QIODevice::ReadOnly))
        run.peakBytes = file.readAll().trimmed().split('\n').last().toDouble() * 1024;
    return run;
}

} // namespace nl::bench
