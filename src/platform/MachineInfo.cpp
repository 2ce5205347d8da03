/*
 * Derives processor, memory and thread figures from small kernel text files below two roots. The
 * helpers turn a missing or malformed file into an empty list, false or -1, and each query then
 * tries its next source, ending in 0, or in the normal level for memory pressure. Only a live
 * object also asks the system itself (affinity, sysconf, thread id), so the results for a given
 * tree depend on its files alone. The count for parallel work builds on the physical core count
 * and falls back to the schedulable processors.
 */
#include "platform/MachineInfo.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <sched.h>
#include <set>
#include <thread>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace nl {

namespace {

// The processors the calling thread may run on; none when the kernel does not say.
std::optional<std::set<int>> affinityCPUs() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The id 0 means the calling thread. The call fails when the kernel's mask is wider than
    // cpu_set_t; the callers then go on without the affinity.
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return std::nullopt;
    std::set<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            cpus.insert(cpu);
    return cpus;
}

// Kernel files are small; anything longer than this is not one of them.
constexpr qint64 maxKernelFileSize = 64 * 1024;
// No machine has more processors than this; a larger number in a CPU list is malformed.
constexpr int maxCPUNumber = 1 << 16;

// Pressure-stall shares (percent of the last 10 s) and available-memory shares (percent of
// the total) at which the level rises.
constexpr double stallWarningPercent = 10.0;
constexpr double stallCriticalPercent = 10.0; // of the "full" line: every task stalled
// Available memory has to fall below its limit, while a stall share only has to reach its own:
// exactly 10% available is still normal, a stall of exactly 10.0 is not.
constexpr double availableWarningPercent = 10.0;
constexpr double availableCriticalPercent = 5.0;

// `ok` tells only whether the file could be opened; an empty file gives an empty string with `ok`
// true.
QString readSmallFile(const QString& path, bool* ok = nullptr) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (ok)
            *ok = false;
        return {};
    }
    if (ok)
        *ok = true;
    // Reads up to a fixed cap because the sizes reported for proc and sysfs files do not match
    // their content. Latin-1 maps each byte to one character, so otherThreadNames() can get the
    // original bytes back.
    return QString::fromLatin1(file.read(maxKernelFileSize)).trimmed();
}

// When the file cannot be opened `*value` keeps the caller's default; text that is not a number
// sets it to 0 and returns false.
bool readInteger(const QString& path, qlonglong* value) {
    bool ok = false;
    QString text = readSmallFile(path, &ok);
    if (!ok)
        return false;
    *value = text.toLongLong(&ok);
    return ok;
}

// "cpu12" → 12; -1 for anything else.
int cpuNumberFromName(const QString& name) {
    // A neighbouring directory such as "cpufreq" passes the prefix test and is then turned away by
    // toInt.
    if (!name.startsWith(QLatin1String("cpu")) || name.size() == 3)
        return -1;
    bool ok = false;
    int n = name.mid(3).toInt(&ok);
    return ok && n >= 0 && n < maxCPUNumber ? n : -1;
}

// The value in kB of one "Key: value kB" line of a meminfo file, in bytes; -1 when absent.
qint64 meminfoBytes(const QString& meminfo, QLatin1String key) {
    const QStringList lines = meminfo.split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        // The colon must follow the key directly, so that a longer key with the same beginning
        // does not match.
        if (!line.startsWith(key) || line.size() <= key.size() || line.at(key.size()) != QLatin1Char(':'))
            continue;
        QStringList fields = line.mid(key.size() + 1).simplified().split(QLatin1Char(' '));
        bool ok = false;
        qint64 kb = fields.value(0).toLongLong(&ok);
        // The bound keeps the multiplication by 1024 from overflowing. "MemTotal:  16384 kB" gives
        // 16777216.
        if (!ok || kb < 0 || kb > (std::numeric_limits<qint64>::max() >> 10))
            return -1;
        return kb * 1024;
    }
    return -1;
}

// The "avg10" figure of the line starting with `kind` ("some" or "full"); -1 when absent.
double stallAverage(const QString& pressure, QLatin1String kind) {
    const QStringList lines = pressure.split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        QStringList fields = line.simplified().split(QLatin1Char(' '));
        if (fields.value(0) != kind)
            continue;
        // From "some avg10=1.50 avg60=0.40" the text after the six characters "avg10=" gives 1.5.
        // The -1 for an absent figure lies below both stall limits, so it raises nothing.
        for (const QString& field : fields) {
            if (!field.startsWith(QLatin1String("avg10=")))
                continue;
            bool ok = false;
            double value = field.mid(6).toDouble(&ok);
            return ok && value >= 0 ? value : -1;
        }
    }
    return -1;
}

} // namespace

MachineInfo::MachineInfo()
    : m_live(true), m_sysRoot(QStringLiteral("/sys")), m_procRoot(QStringLiteral("/proc")) {}

MachineInfo::MachineInfo(QString sysRoot, QString procRoot)
    : m_live(false), m_sysRoot(std::move(sysRoot)), m_procRoot(std::move(procRoot)) {}

// "0-2,8,2" gives 0, 1, 2, 8. One bad range empties the whole result, which callers take as having
// no list. The sorted order matters to them: performanceCoreCount() searches it by bisection and
// uses the first entry as the lowest number.
std::vector<int> MachineInfo::parseCPUList(const QString& text) {
    std::set<int> cpus;
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return {};
    const QStringList ranges = trimmed.split(QLatin1Char(','));
    for (const QString& range : ranges) {
        const QStringList ends = range.trimmed().split(QLatin1Char('-'));
        if (ends.size() > 2)
            return {};
        bool okFirst = false, okLast = false;
        int first = ends.at(0).toInt(&okFirst);
        int last = ends.size() == 2 ? ends.at(1).toInt(&okLast) : first;
        if (ends.size() == 1)
            okLast = okFirst;
        // The upper bound also keeps a malformed range from filling the set with a huge run of
        // numbers.
        if (!okFirst || !okLast || first < 0 || last < first || last >= maxCPUNumber)
            return {};
        for (int cpu = first; cpu <= last; ++cpu)
            cpus.insert(cpu);
    }
    return {cpus.begin(), cpus.end()};
}

// Narrows the online processors to the performance type, then to the allowed ones, and finally
// counts cores instead of hardware threads.
std::uint64_t MachineInfo::performanceCoreCount() const {
    const QString cpuRoot = m_sysRoot + QStringLiteral("/devices/system/cpu");

    // The online processors; without the list, every processor that has a topology.
    std::vector<int> cpus;
    bool ok = false;
    QString online = readSmallFile(cpuRoot + QStringLiteral("/online"), &ok);
    if (ok)
        cpus = parseCPUList(online);
    if (cpus.empty()) {
        const QStringList names = QDir(cpuRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString& name : names) {
            int n = cpuNumberFromName(name);
            if (n >= 0)
                cpus.push_back(n);
        }
        std::sort(cpus.begin(), cpus.end());
    }
    auto cpuDir = [&](int cpu) { return cpuRoot + QStringLiteral("/cpu") + QString::number(cpu); };
    // A processor without a topology directory cannot be assigned to a core. When none is left,
    // the 0 tells usableCoreCount() to use its fallback.
    std::erase_if(cpus, [&](int cpu) { return !QFile::exists(cpuDir(cpu) + QStringLiteral("/topology")); });
    if (cpus.empty())
        return 0;

    // Hybrid processors: Intel's have a performance-core PMU listing its processors; others
    // give each processor a relative capacity, the performance type having the larger ones.
    std::vector<int> performance;
    QString coreList = readSmallFile(m_sysRoot + QStringLiteral("/devices/cpu_core/cpus"), &ok);
    if (ok) {
        std::vector<int> listed = parseCPUList(coreList);
        for (int cpu : cpus)
            if (std::binary_search(listed.begin(), listed.end(), cpu))
                performance.push_back(cpu);
    }
    if (performance.empty()) {
        std::vector<qlonglong> capacities;
        // One missing or non-positive capacity ends the loop, the sizes then differ, and the
        // capacities are ignored as a whole.
        for (int cpu : cpus) {
            qlonglong capacity = 0;
            if (!readInteger(cpuDir(cpu) + QStringLiteral("/cpu_capacity"), &capacity) || capacity <= 0)
                break;
            capacities.push_back(capacity);
        }
        if (capacities.size() == cpus.size()) {
            auto [lo, hi] = std::minmax_element(capacities.begin(), capacities.end());
            qlonglong min = *lo, max = *hi;
            // Keeps the processors above the midpoint of the smallest and largest capacity. With
            // 1024, 870 and 250 the sum is 1274, so 1024 and 870 stay (2048, 1740) and 250 goes
            // (500). Equal capacities would all fail the strict comparison, hence the separate
            // test.
            for (std::size_t i = 0; i < cpus.size(); ++i)
                if (min == max || 2 * capacities[i] > min + max)
                    performance.push_back(cpus[i]);
        }
    }
    if (performance.empty())
        performance = cpus;
    if (m_live)
        if (const auto allowed = affinityCPUs()) {
            // Takes its list by value, so `performance` and `cpus` stay whole for the second
            // attempt. With performance processors 0-7 and only 8-11 allowed, the first attempt is
            // empty and the second keeps 8-11. If both are empty the affinity is passed over.
            auto onlyAllowed = [&](std::vector<int> list) {
                std::erase_if(list, [&](int cpu) { return !allowed->contains(cpu); });
                return list;
            };
            std::vector<int> kept = onlyAllowed(performance);
            if (kept.empty())
                kept = onlyAllowed(cpus);
            if (!kept.empty())
                performance = std::move(kept);
        }

    // One core per distinct set of hardware threads in a package.
    std::set<std::pair<qlonglong, int>> cores;
    for (int cpu : performance) {
        const QString topology = cpuDir(cpu) + QStringLiteral("/topology/");
        qlonglong package = 0;
        // Without a readable package id the package stays 0.
        readInteger(topology + QStringLiteral("physical_package_id"), &package);
        std::vector<int> siblings = parseCPUList(readSmallFile(topology + QStringLiteral("core_cpus_list")));
        if (siblings.empty())
            siblings = parseCPUList(readSmallFile(topology + QStringLiteral("thread_siblings_list")));
        if (!siblings.empty()) {
            // The lowest sibling stands for the core: processors 0 and 8 that both list "0,8"
            // insert the same pair and count once.
            cores.insert({package, siblings.front()});
            continue;
        }
        qlonglong coreId = 0;
        // Core ids are stored as negative numbers (0 as -1, 3 as -4) so they cannot collide with
        // the processor numbers used in the other two cases. With no core id either, the processor
        // counts as a core of its own.
        if (readInteger(topology + QStringLiteral("core_id"), &coreId))
            cores.insert({package, -1 - static_cast<int>(std::clamp<qlonglong>(coreId, 0, maxCPUNumber))});
        else
            cores.insert({package, cpu});
    }
    return cores.size();
}

std::uint64_t MachineInfo::logicalProcessorCount() const {
    bool ok = false;
    QString online = readSmallFile(m_sysRoot + QStringLiteral("/devices/system/cpu/online"), &ok);
    if (ok) {
        std::vector<int> cpus = parseCPUList(online);
        if (!cpus.empty())
            return cpus.size();
    }
    // sysconf gives -1 on failure and hardware_concurrency() may give 0, which stays "unknown".
    if (m_live) {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        if (n > 0)
            return static_cast<std::uint64_t>(n);
        return std::thread::hardware_concurrency();
    }
    return 0;
}

QStringList MachineInfo::otherThreadNames() const {
    const QString tasks = m_procRoot + QStringLiteral("/self/task");
    // On the live system the calling thread is named by its id; a tree has no calling thread.
    const QString self = m_live ? QString::number(gettid()) : QString();
    QStringList names;
    for (const QString& id : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        // For a tree `self` is empty and matches no entry, so every thread is listed.
        if (id == self)
            continue;
        const QString comm = tasks + u'/' + id + QStringLiteral("/comm");
        // Thread names are UTF-8 (pthread_setname_np takes them as the program gives them).
        const QString name = QString::fromUtf8(readSmallFile(comm).toLatin1()).trimmed();
        // A thread that ended between the listing and the read is no longer there.
        if (name.isEmpty() && !QFileInfo::exists(comm))
            continue;
        // A thread that exists but has an empty name appears under its id, which keeps one entry
        // per thread.
        names.append(name.isEmpty() ? id : name);
    }
    return names;
}

std::uint64_t MachineInfo::schedulableProcessorCount() const {
    if (m_live)
        if (const auto allowed = affinityCPUs(); allowed && !allowed->empty())
            return allowed->size();
    return logicalProcessorCount();
}

std::uint64_t MachineInfo::physicalMemory() const {
    qint64 total =
        meminfoBytes(readSmallFile(m_procRoot + QStringLiteral("/meminfo")), QLatin1String("MemTotal"));
    // Both an absent figure (-1) and a reported 0 lead to the fallback.
    if (total > 0)
        return static_cast<std::uint64_t>(total);
    if (m_live) {
        long pages = sysconf(_SC_PHYS_PAGES);
        long pageSize = sysconf(_SC_PAGESIZE);
        if (pages > 0 && pageSize > 0)
            return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    }
    return 0;
}

// Starts at normal, and each source can only raise the level; the enum values grow with severity,
// so the larger one is the worse one.
MemoryPressure MachineInfo::memoryPressure() const {
    MemoryPressure level = MemoryPressureNormal;
    auto raise = [&](MemoryPressure to) { level = std::max(level, to); };

    QString pressure = readSmallFile(m_procRoot + QStringLiteral("/pressure/memory"));
    double full = stallAverage(pressure, QLatin1String("full"));
    double some = stallAverage(pressure, QLatin1String("some"));
    if (full >= stallCriticalPercent)
        raise(MemoryPressureCritical);
    else if (some >= stallWarningPercent)
        raise(MemoryPressureWarning);

    QString meminfo = readSmallFile(m_procRoot + QStringLiteral("/meminfo"));
    qint64 total = meminfoBytes(meminfo, QLatin1String("MemTotal"));
    qint64 available = meminfoBytes(meminfo, QLatin1String("MemAvailable"));
    // 0 available is a real reading and counts as critical; only -1, an absent figure, skips the
    // test.
    if (total > 0 && available >= 0) {
        // With 16000000 kB in total, 1200000 kB available is 7.5% and a warning, 600000 kB is
        // 3.75% and critical.
        double percent = 100.0 * static_cast<double>(available) / static_cast<double>(total);
        if (percent < availableCriticalPercent)
            raise(MemoryPressureCritical);
        else if (percent < availableWarningPercent)
            raise(MemoryPressureWarning);
    }
    return level;
}

std::uint64_t MachineInfo::usableCoreCount() const {
    std::uint64_t cores = performanceCoreCount();
    // 8 schedulable processors give 4. With 1, or an unknown count of 0, the division gives 0 and
    // the final max makes it 1.
    if (cores == 0)
        cores = schedulableProcessorCount() / 2;
    return std::max<std::uint64_t>(cores, 1);
}

} // namespace nl
