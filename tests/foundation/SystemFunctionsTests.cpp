/*
 * Checks version comparison, the figures read about the machine, memory pressure and dispatch
 * timers. Most machine tests write small files into a temporary tree and point MachineInfo at it,
 * so their results do not depend on the host. Two tests read the live machine instead, and one of
 * them narrows the processor affinity and has to put it back. Callbacks meant for the main queue
 * arrive while a test waits in test::spinUntil, so the tests of the pressure source and the
 * repeating timer wait there rather than sleep.
 */
#include "foundation/system/MemoryPressureSource.h"
#include "foundation/system/SystemFunctions.h"
#include "platform/Dispatch.h"
#include "platform/MachineInfo.h"
#include "support/EventLoop.h"
#include "support/QtPrinters.h"

#include <atomic>
#include <sched.h>
#include <thread>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace nl;
using namespace std::chrono_literals;

namespace {

// --- version strings -----------------------------------------------------------------------

TEST(CompareVersionStringsTest, ComparesComponentsByTheirLeadingIntegers) {
    struct Case {
        const char* a;
        const char* b;
        std::int64_t expected;
    };
    // Missing components count as 0, and so do components without a leading integer, such as beta.
    // The comparison is numeric, not by character: 1.10 is above 1.9. The last row is 2 to the
    // power of 32, which would wrap to 0 in 32 bits and then fall below 1.
    const Case cases[] = {
        {"1.2", "1.2.0", 0},
        {"1.10", "1.9", 1},
        {"2", "10", -1},
        {"1.2b", "1.2", 0},
        {"", "0", 0},
        {"beta", "0", 0},
        {"2.1", "2.0.9", 1},
        {"2.0.9", "2.1", -1},
        {"1.2.3", "1.2.3", 0},
        {"1..3", "1.0.3", 0},
        {" 7", "7", 0},
        {"-1", "0", -1},
        {"+3", "3", 0},
        {"1.0.0.1", "1", 1},
        {"", "", 0},
        {"10.0", "9.99", 1},
        // Components saturate at the ends of the 32-bit range instead of wrapping.
        {"99999999999", "2147483647", 0},
        {"-99999999999", "-2147483648", 0},
        {"4294967296", "1", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CompareVersionStrings(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.expected)
            << '"' << c.a << "\" vs \"" << c.b << '"';
        // Swapping the arguments must only flip the sign, so each row tests both directions.
        EXPECT_EQ(CompareVersionStrings(QString::fromUtf8(c.b), QString::fromUtf8(c.a)), -c.expected)
            << '"' << c.b << "\" vs \"" << c.a << '"';
    }
}

// --- the machine: a fake sysfs and proc tree ---------------------------------------------------

// Builds a tree laid out like /sys and /proc in a temporary folder.
class FakeMachine {
public:
    // A fatal assertion cannot be used in a constructor, hence EXPECT rather than ASSERT.
    FakeMachine() { EXPECT_TRUE(m_dir.isValid()); }

    QString sys() const { return m_dir.filePath("sys"); }
    QString proc() const { return m_dir.filePath("proc"); }
    // The result refers to the tree by path, and the folder is removed with this object, so the
    // FakeMachine must outlive every use of the MachineInfo.
    MachineInfo info() const { return MachineInfo(sys(), proc()); }

    // Creates missing parent folders and replaces earlier content, which lets a test change a
    // figure by writing the file again. The text is flushed when the QFile is destroyed on return.
    // A failed open ends only this function, not the calling test.
    void write(const QString& relative, const QByteArray& text) const {
        QString path = m_dir.filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    // One logical processor with its core siblings, package and optional capacity.
    void cpu(int n, const QByteArray& siblings, int package = 0, int capacity = 0) const {
        QString dir = QStringLiteral("sys/devices/system/cpu/cpu%1/").arg(n);
        // The kernel offers the same sibling list under both names, so the fake tree keeps them
        // equal.
        write(dir + "topology/core_cpus_list", siblings + '\n');
        write(dir + "topology/thread_siblings_list", siblings + '\n');
        write(dir + "topology/physical_package_id", QByteArray::number(package) + '\n');
        // A capacity of 0 leaves the file out, as on a machine that reports no capacities.
        if (capacity)
            write(dir + "cpu_capacity", QByteArray::number(capacity) + '\n');
    }
    void online(const QByteArray& list) const { write("sys/devices/system/cpu/online", list + '\n'); }
    // A negative availableKB leaves the MemAvailable line out, while 0 is written as a real
    // figure.
    void memory(qint64 totalKB, qint64 availableKB = -1) const {
        QByteArray text = "MemTotal:       " + QByteArray::number(totalKB) + " kB\nMemFree:        1000 kB\n";
        if (availableKB >= 0)
            text += "MemAvailable:   " + QByteArray::number(availableKB) + " kB\n";
        write("proc/meminfo", text);
    }

private:
    QTemporaryDir m_dir;
};

TEST(MachineInfoTest, CountsDistinctPerformanceCores) {
    struct Case {
        const char* name;
        std::function<void(const FakeMachine&)> build;
        std::uint64_t cores;
        std::uint64_t logical;
    };
    const Case cases[] = {
        {"4 cores with 2 threads each",
         [](const FakeMachine& m) {
             m.online("0-7");
             // Processors 1 and 5 both get the list 1,5, so the eight processors share four
             // distinct lists and count as four cores.
             for (int i = 0; i < 8; ++i)
                 m.cpu(i, QByteArray::number(i % 4) + ',' + QByteArray::number(i % 4 + 4));
         },
         4, 8},
        {"hybrid: 6 performance cores with 2 threads, 8 efficient cores",
         [](const FakeMachine& m) {
             m.online("0-19");
             // Clearing and setting the lowest bit pairs neighbours: processors 2 and 3 both get
             // 2-3.
             for (int i = 0; i < 12; ++i)
                 m.cpu(i, QByteArray::number(i & ~1) + '-' + QByteArray::number(i | 1));
             for (int i = 12; i < 20; ++i)
                 m.cpu(i, QByteArray::number(i));
             // Only processors 0 to 11 count towards the cores, in pairs, which gives 6; the
             // logical count still takes in all 20.
             m.write("sys/devices/cpu_core/cpus", "0-11\n");
             m.write("sys/devices/cpu_atom/cpus", "12-19\n");
         },
         6, 20},
        {"big and little cores by capacity",
         [](const FakeMachine& m) {
             m.online("0-7");
             for (int i = 0; i < 4; ++i)
                 m.cpu(i, QByteArray::number(i), 0, 446);
             // The fast processors need not have equal capacity: 1010 counts along with the
             // maximum of 1024, while 446 does not.
             for (int i = 4; i < 8; ++i)
                 m.cpu(i, QByteArray::number(i), 0, i == 7 ? 1024 : 1010);
         },
         4, 8},
        {"two packages repeating core numbers",
         [](const FakeMachine& m) {
             m.online("0-7");
             for (int i = 0; i < 8; ++i)
                 m.cpu(i, QByteArray::number(i), i / 4);
         },
         8, 8},
        {"offline processors do not count",
         [](const FakeMachine& m) {
             // Processor 2 has topology files but is missing from the online list, so it must be
             // left out.
             m.online("0-1,3");
             for (int i = 0; i < 4; ++i)
                 m.cpu(i, QByteArray::number(i));
         },
         3, 3},
        {"no topology: half the logical processors",
         [](const FakeMachine& m) {
             m.online("0-7");
             QDir().mkpath(m.sys() + "/devices/system/cpu/cpu0");
         },
         4, 8},
        {"one processor without topology: at least one core", [](const FakeMachine& m) { m.online("0"); }, 1,
         1},
        {"nothing readable", [](const FakeMachine&) {}, 1, 0},
    };
    for (const Case& c : cases) {
        FakeMachine machine;
        c.build(machine);
        EXPECT_EQ(PhysicalCPUCount(machine.info()), c.cores) << c.name;
        EXPECT_EQ(machine.info().logicalProcessorCount(), c.logical) << c.name;
    }
}

TEST(MachineInfoTest, ParsesKernelCPUListsAndRejectsMalformedOnes) {
    EXPECT_EQ(MachineInfo::parseCPUList("0-3,8,10-11\n"), (std::vector<int>{0, 1, 2, 3, 8, 10, 11}));
    EXPECT_EQ(MachineInfo::parseCPUList("5"), (std::vector<int>{5}));
    // One bad part discards the whole list: 1,,2 gives nothing rather than 1 and 2. The range
    // 0-99999999 is well formed but would expand to a hundred million entries, so it is refused by
    // size.
    for (const char* bad : {"", "x", "3-1", "1-2-3", "-1", "0-99999999", "1,,2"})
        EXPECT_TRUE(MachineInfo::parseCPUList(QString::fromLatin1(bad)).empty()) << bad;
}

TEST(MachineInfoTest, MaxConcurrentTasksIsBoundByMemoryInWhole8GiBUnitsAndNeverZero) {
    struct Case {
        int cores;
        qint64 memoryGiB;
        std::uint64_t expected;
    };
    // The result is the smaller of the core count and the whole 8 GiB units, but at least 1. With
    // 10 cores and 32 GiB there are 4 units, so 4; with 12 cores and 128 GiB there are 16, so the
    // cores decide. 7 GiB holds no whole unit and still gives 1.
    const Case cases[] = {{10, 32, 4}, {12, 128, 12}, {8, 7, 1}, {8, 8, 1},
                          {8, 16, 2},  {1, 64, 1},    {4, 0, 1}};
    for (const Case& c : cases) {
        FakeMachine machine;
        machine.online("0-" + QByteArray::number(c.cores - 1));
        for (int i = 0; i < c.cores; ++i)
            machine.cpu(i, QByteArray::number(i));
        // For 0 GiB no meminfo is written at all, so that row covers unreadable memory, which is
        // reported as 0 bytes.
        if (c.memoryGiB)
            machine.memory(c.memoryGiB * 1024 * 1024);
        EXPECT_EQ(machine.info().physicalMemory(), std::uint64_t(c.memoryGiB) << 30);
        EXPECT_EQ(MaxConcurrentTasks(machine.info()), c.expected)
            << c.cores << " cores, " << c.memoryGiB << " GiB";
    }
}

TEST(MachineInfoTest, MemoryPressureFromStallFiguresOrAvailableMemory) {
    struct Case {
        const char* name;
        const char* pressure;    // null: no pressure file
        qint64 availablePercent; // -1: no MemAvailable line
        MemoryPressure expected;
    };
    const char* calm =
        "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n";
    const char* someStall =
        "some avg10=25.10 avg60=3.00 avg300=1.00 total=9\nfull avg10=2.00 avg60=0.00 avg300=0.00 total=1\n";
    const char* fullStall =
        "some avg10=60.00 avg60=3.00 avg300=1.00 total=9\nfull avg10=30.00 avg60=0.00 avg300=0.00 total=1\n";
    // Either source can raise the level by itself: stalls do so with 60 percent of memory
    // available, and 3 percent available does so despite calm figures. Garbled or absent figures
    // raise nothing.
    const Case cases[] = {
        {"calm", calm, 60, MemoryPressureNormal},
        {"tasks stalling", someStall, 60, MemoryPressureWarning},
        {"every task stalling", fullStall, 60, MemoryPressureCritical},
        {"no stall figures, little memory left", nullptr, 8, MemoryPressureWarning},
        {"no stall figures, almost none left", nullptr, 3, MemoryPressureCritical},
        {"calm figures, almost no memory left", calm, 3, MemoryPressureCritical},
        {"no stall figures, plenty left", nullptr, 50, MemoryPressureNormal},
        {"nothing known", nullptr, -1, MemoryPressureNormal},
        {"garbled figures", "some avg10=x\nfull\n", -1, MemoryPressureNormal},
    };
    for (const Case& c : cases) {
        FakeMachine machine;
        if (c.pressure)
            machine.write("proc/pressure/memory", c.pressure);
        // The total is 16 GiB in kB. Multiplying before dividing matters in integers: 8 percent
        // gives 1342177 kB, whereas 8 / 100 first would give 0.
        machine.memory(16 * 1024 * 1024,
                       c.availablePercent < 0 ? -1 : 16 * 1024 * 1024 * c.availablePercent / 100);
        EXPECT_EQ(machine.info().memoryPressure(), c.expected) << c.name;
    }
}

TEST(MachineInfoTest, TheLiveMachineHasAtLeastOneCoreAndSomeMemory) {
    EXPECT_GE(PhysicalCPUCount(), 1u);
    EXPECT_GE(MaxConcurrentTasks(), 1u);
    // The host is unknown, so only orderings can be checked: tasks never exceed cores, and cores
    // never exceed logical processors.
    EXPECT_LE(MaxConcurrentTasks(), PhysicalCPUCount());
    MachineInfo live;
    EXPECT_GT(live.physicalMemory(), 0u);
    EXPECT_GE(live.logicalProcessorCount(), PhysicalCPUCount());
}

// --- memory pressure ------------------------------------------------------------------------

// A process held to fewer processors (taskset, a container) sizes its parallel work to them, not
// to the machine.
TEST(MachineInfoTest, TheLiveCountsFollowTheProcessorAffinity) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
    // Looks for the lowest processor this thread may already use; processor 0 may be outside the
    // mask, and asking for it could then fail.
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &before))
        ++first;
    ASSERT_LT(first, CPU_SETSIZE);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    // The figures are copied while the thread is held to one processor, and the mask is restored
    // before they are checked. A fatal check in between would leave the thread held and distort
    // later tests.
    const MachineInfo held;
    const std::uint64_t schedulable = held.schedulableProcessorCount();
    const std::uint64_t usable = held.usableCoreCount();
    const std::uint64_t online = held.logicalProcessorCount();
    ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
    EXPECT_EQ(schedulable, 1u);
    EXPECT_EQ(usable, 1u);
    EXPECT_GE(online, std::uint64_t(CPU_COUNT(&before))); // the machine's count is not the process's
    EXPECT_EQ(MachineInfo().schedulableProcessorCount(), std::uint64_t(CPU_COUNT(&before)));
}

TEST(MemoryPressureSourceTest, ReportsEachChangeOfLevelOnItsQueue) {
    FakeMachine machine;
    // Starts at 90 percent available, which is normal, so the first report expected is the change
    // to warning and not the starting level.
    machine.memory(1000, 900);
    std::vector<MemoryPressure> seen;
    std::atomic<bool> offMain{false};
    MemoryPressureSource source(
        dispatch::Queue::main(),
        [&](MemoryPressure level) {
            if (!dispatch::Queue::isMainThread())
                offMain = true;
            seen.push_back(level);
        },
        machine.info(), 10ms);

    machine.memory(1000, 80); // below 10 %: warning
    // Each level is awaited before the next is written. The source looks only every 10 ms, so two
    // quick writes could hide the level between them.
    ASSERT_TRUE(test::spinUntil([&] { return seen.size() == 1; }));
    machine.memory(1000, 20); // below 5 %: critical
    ASSERT_TRUE(test::spinUntil([&] { return seen.size() == 2; }));
    machine.memory(1000, 900);
    ASSERT_TRUE(test::spinUntil([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (std::vector<MemoryPressure>{MemoryPressureWarning, MemoryPressureCritical,
                                                 MemoryPressureNormal}));
    EXPECT_FALSE(offMain);

    // An unchanged level is not reported again; a cancelled source reports nothing.
    source.cancel();
    machine.memory(1000, 20);
    // The condition is never true, so this simply runs the event loop for 100 ms, about ten
    // intervals, in which a live source would have reported the drop to 2 percent.
    test::spinUntil([] { return false; }, 100ms);
    EXPECT_EQ(seen.size(), 3u);
}

TEST(MemoryPressureLevelTest, StartsNormalAndIsExchangedAtomically) {
    MemoryPressureMonitorStart();
    MemoryPressureMonitorStart();
    // The exchange returns the level it replaced. The level is shared by the whole process, so the
    // last exchange below also sets it back to normal for other tests.
    EXPECT_EQ(ExchangeMemoryPressureLevel(MemoryPressureWarning), std::uint64_t(MemoryPressureNormal));
    EXPECT_EQ(MemoryPressureLevel(), std::uint64_t(MemoryPressureWarning));
    EXPECT_EQ(ExchangeMemoryPressureLevel(MemoryPressureNormal), std::uint64_t(MemoryPressureWarning));
}

// --- timers ---------------------------------------------------------------------------------

TEST(CreateDispatchTimerTest, RepeatsOnItsQueueStartingOneIntervalFromNow) {
    std::atomic<int> ticks{0};
    std::atomic<bool> offMain{false};
    auto timer = CreateDispatchTimer(
        dispatch::Queue::main(),
        [&] {
            if (!dispatch::Queue::isMainThread())
                offMain = true;
            ++ticks;
        },
        0.02);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(ticks, 0); // never at once
    ASSERT_TRUE(test::spinUntil([&] { return ticks >= 3; }));
    EXPECT_FALSE(offMain);

    // Destroying the timer stops it.
    timer.reset();
    // Lets a tick that was already queued at the reset run first. Only then is the count taken and
    // watched for 100 ms, five intervals of the former timer.
    test::spinUntil([] { return false; }, 50ms);
    int stopped = ticks;
    test::spinUntil([] { return false; }, 100ms);
    EXPECT_EQ(ticks, stopped);
}

TEST(CreateDispatchTimerTest, ALongIntervalDoesNotFireSoon) {
    std::atomic<int> ticks{0};
    auto timer = CreateDispatchTimer(
        dispatch::Queue::serial("timer test"), [&] { ++ticks; }, 300);
    ASSERT_NE(timer, nullptr);
    // The interval is in seconds, so 300 is five minutes. This timer does not use the main queue,
    // so a plain sleep cannot hold its ticks back.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ticks, 0);
}

TEST(CreateDispatchTimerTest, RefusesAMissingQueueAndIntervalsBelowOneNanosecond) {
    // 1e-10 seconds is a tenth of a nanosecond and would round down to a zero interval. NaN
    // compares false with everything, so a plain less-than check would let it through.
    for (double interval : {0.0, -1.0, 1e-10, std::nan("")}) {
        EXPECT_EQ(CreateDispatchTimer(
                      dispatch::Queue::main(), [] {}, interval),
                  nullptr)
            << interval;
    }
    // The interval is valid here, so the missing queue alone must cause the refusal.
    EXPECT_EQ(CreateDispatchTimer(
                  nullptr, [] {}, 1.0),
              nullptr);
}

} // namespace
