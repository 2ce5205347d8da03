/*
 * Drives the dispatch queues, groups, semaphores, timers and parallel loops with real threads and
 * checks order, exclusion, timing and the size of the worker pool. Blocks typically join a Group
 * or signal a Semaphore, and the test waits on it before reading what they wrote. The pool, the
 * main queue, the default width and the idle timeout belong to the whole process, so a test that
 * changes one must leave it usable for the next. Blocks queued on the main queue need the test's
 * own thread to process events, which spinUntil does. The shutdown test ends the pool and
 * therefore works in a child process.
 */
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/MachineInfo.h"
#include "support/EventLoop.h"
#include "support/QtPrinters.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <QThread>

#include <gtest/gtest.h>

namespace nl::dispatch {
namespace {

using namespace std::chrono_literals;

// Generous: the machine may be busy with other builds.
constexpr Duration patience = 60s;

// Records how many blocks run at once and the most that ever did.
struct ConcurrencyMeter {
    std::atomic<int> now = 0;
    std::atomic<int> peak = 0;
    // Raises peak only when this entry set a new record. A failed exchange reloads seen, so if
    // entries 2 and 3 race and 3 is stored first, the other one sees 3 and stops instead of
    // lowering the peak to 2.
    void enter() {
        int n = ++now;
        int seen = peak.load();
        while (n > seen && !peak.compare_exchange_weak(seen, n)) {
        }
    }
    // Has to be paired with enter() in the same block, or later readings of now and peak come out
    // too high.
    void leave() { --now; }
};

TEST(DispatchSerialQueue, KeepsEachProducersOrderAndRunsOneBlockAtATime) {
    auto queue = Queue::serial(QStringLiteral("Ordering"));
    constexpr int producers = 8;
    constexpr int perProducer = 5000;
    std::vector<int> lastSeen(producers, -1); // touched only on the queue
    std::atomic<int> outOfOrder = 0;
    ConcurrencyMeter meter;

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i) {
                // p and i are copied, since the block may run long after the loop has moved on or
                // the producer thread has ended.
                queue->async([&, p, i] {
                    meter.enter();
                    // Each producer's entry starts at -1, so its block 0 matches too. A skipped,
                    // repeated or overtaken block breaks the chain and is counted.
                    if (lastSeen[p] != i - 1)
                        ++outOfOrder;
                    lastSeen[p] = i;
                    meter.leave();
                });
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // All producers have been joined, so this empty block is queued behind their 40000 blocks.
    // Once it returns, they have all run and lastSeen can be read here without a lock.
    queue->sync([] {});

    EXPECT_EQ(outOfOrder.load(), 0);
    EXPECT_EQ(meter.peak.load(), 1);
    for (int p = 0; p < producers; ++p)
        EXPECT_EQ(lastSeen[p], perProducer - 1) << "producer " << p;
}

TEST(DispatchSerialQueue, ThousandsOfQueuesShareABoundedPool) {
    constexpr int queueCount = 5000;
    constexpr int blocksPerQueue = 20;
    std::vector<QueuePtr> queues;
    // One list per queue, sized up front so that no list moves. Blocks of one queue never overlap,
    // so each list needs no lock although different workers append to it.
    std::vector<std::vector<int>> seen(queueCount);
    Group group;
    for (int q = 0; q < queueCount; ++q)
        queues.push_back(Queue::serial(QStringLiteral("Render task %1").arg(q)));
    // Goes round by round over all queues instead of filling one at a time, so thousands of queues
    // have work at the same moment.
    for (int i = 0; i < blocksPerQueue; ++i)
        for (int q = 0; q < queueCount; ++q)
            queues[q]->async(group, [&seen, q, i] { seen[q].push_back(i); });

    ASSERT_TRUE(group.wait(patience));
    for (int q = 0; q < queueCount; ++q) {
        ASSERT_EQ(seen[q].size(), std::size_t(blocksPerQueue)) << "queue " << q;
        EXPECT_TRUE(std::is_sorted(seen[q].begin(), seen[q].end())) << "queue " << q;
    }
    // No thread per queue: the pool stays near the core count when nothing blocks.
    EXPECT_LT(poolStatistics().threads, std::size_t(queueCount) / 10);
}

TEST(DispatchSerialQueue, SyncFromWorkersSerialisesAndSeesEarlierBlocks) {
    auto counterQueue = Queue::serial(QStringLiteral("Counter"));
    long counter = 0; // guarded by counterQueue
    constexpr int tasks = 2000;
    std::atomic<int> wrongReads = 0;
    Group group;
    auto workers = Queue::concurrent(QStringLiteral("Workers"));
    for (int i = 0; i < tasks; ++i) {
        workers->async(group, [&] {
            // The increment is not in the group, but the sync behind it on the same queue is
            // awaited, so the worker's block cannot end before its increment has run.
            counterQueue->async([&] { ++counter; });
            long read = -1;
            // The increment queued just before must have run when sync returns.
            counterQueue->sync([&] { read = counter; });
            // Other workers may have added theirs in between, so only the lower bound is certain.
            // A value of -1 would mean that the sync block never ran.
            if (read < 1)
                ++wrongReads;
        });
    }
    ASSERT_TRUE(group.wait(patience));
    counterQueue->sync([] {});
    EXPECT_EQ(counter, tasks);
    EXPECT_EQ(wrongReads.load(), 0);
}

TEST(DispatchSerialQueue, SyncOntoItselfReportsAndRunsInsteadOfHanging) {
    auto queue = Queue::serial(QStringLiteral("Self"));
    devlog::ScopedCapture capture;
    bool inner = false;
    // The inner sync waits for a queue that is busy with the outer block, which in turn waits for
    // the inner one. The queue has to notice this and run the inner block on the spot.
    queue->sync([&] { queue->sync([&] { inner = true; }); });
    EXPECT_TRUE(inner);
    EXPECT_TRUE(capture.contains(
        QStringLiteral("Queue::sync called on the serial queue that runs the caller: Self")));
}

TEST(DispatchQueue, SuspendIsCountedOnSerialAndConcurrentQueues) {
    for (bool serial : {true, false}) {
        SCOPED_TRACE(serial ? "serial" : "concurrent");
        auto queue = serial ? Queue::serial(QStringLiteral("S")) : Queue::concurrent(QStringLiteral("C"));
        std::atomic<int> ran = 0;
        // Suspended before anything is queued, so no block can slip through. Two suspends need two
        // resumes: the first one below leaves a count of 1 and the blocks stay put.
        queue->suspend();
        queue->suspend();
        Group group;
        for (int i = 0; i < 10; ++i)
            queue->async(group, [&] { ++ran; });
        // A false result means the group still has members after 50 ms, which is what a suspended
        // queue should give.
        EXPECT_FALSE(group.wait(50ms));
        queue->resume();
        EXPECT_FALSE(group.wait(50ms));
        EXPECT_EQ(ran.load(), 0);
        queue->resume();
        ASSERT_TRUE(group.wait(patience));
        EXPECT_EQ(ran.load(), 10);
    }
}

TEST(DispatchQueue, SyncOnSuspendedQueueWaitsForResume) {
    auto queue = Queue::serial(QStringLiteral("Lazy"));
    queue->suspend();
    std::atomic<bool> ran = false;
    // sync holds its caller until the block has run, so it needs a thread of its own. On the
    // test's thread the resume below would never be reached.
    std::thread caller([&] { queue->sync([&] { ran = true; }); });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(ran.load());
    queue->resume();
    caller.join();
    EXPECT_TRUE(ran.load());
}

TEST(DispatchQueue, UnbalancedResumeIsReportedAndIgnored) {
    auto queue = Queue::serial(QStringLiteral("Unbalanced"));
    devlog::ScopedCapture capture;
    queue->resume();
    EXPECT_TRUE(capture.contains(QStringLiteral("Queue resumed more often than suspended: Unbalanced")));
    bool ran = false;
    // Shows that the extra resume left the queue in working order: a block still gets through
    // after it.
    queue->sync([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(DispatchConcurrentQueue, BarrierRunsAloneBetweenEarlierAndLaterBlocks) {
    auto queue = Queue::concurrent(QStringLiteral("Barrier"));
    std::atomic<int> before = 0;
    std::atomic<int> after = 0;
    std::atomic<bool> barrierDone = false;
    std::atomic<int> beforeSeenByBarrier = -1;
    // Collects two kinds of failure: 1 for each later block that starts before the barrier has
    // ended, and 1000 if the barrier finds another metered block running. The size of the number
    // tells them apart.
    std::atomic<int> afterStartedEarly = 0;
    ConcurrencyMeter meter;
    Group group;
    for (int i = 0; i < 32; ++i)
        queue->async(group, [&] {
            meter.enter();
            // Keeps the early blocks running long enough to overlap, which the check for a peak
            // above 1 at the end depends on.
            std::this_thread::sleep_for(1ms);
            ++before;
            meter.leave();
        });
    // The barrier is not in the group, yet the group wait covers it: the 32 blocks queued after it
    // are members and cannot start until it is done.
    queue->barrierAsync([&] {
        meter.enter();
        beforeSeenByBarrier = before.load();
        std::this_thread::sleep_for(5ms);
        // Nothing else runs during the barrier.
        if (meter.now.load() != 1)
            afterStartedEarly += 1000;
        barrierDone = true;
        meter.leave();
    });
    for (int i = 0; i < 32; ++i)
        queue->async(group, [&] {
            // Later blocks do not enter the meter, so this flag, set as the barrier's last step
            // but one, is what reveals an early start.
            if (!barrierDone.load())
                ++afterStartedEarly;
            ++after;
        });
    ASSERT_TRUE(group.wait(patience));
    EXPECT_EQ(beforeSeenByBarrier.load(), 32);
    EXPECT_EQ(afterStartedEarly.load(), 0);
    EXPECT_EQ(after.load(), 32);
    EXPECT_GT(meter.peak.load(), 1) << "blocks before the barrier should run in parallel";
}

// Blocks that all wait (for a disk, a lock, the main thread) on a queue of width 3 hold three
// workers: the others stay in the queue and the pool grows no worker for them.
TEST(DispatchConcurrentQueue, AWidthBoundsTheBlocksRunningAndTheWorkersTheirWaitsHold) {
    constexpr std::size_t width = 3;
    constexpr int blocks = 64;
    auto queue = Queue::concurrent(QStringLiteral("Narrow"), width);
    Semaphore release(0);
    ConcurrencyMeter meter;
    Group group;
    for (int i = 0; i < blocks; ++i)
        queue->async(group, [&] {
            meter.enter();
            // A wait with a limit, so that the blocks finish and free their workers even if the
            // test fails before it signals.
            release.wait(patience);
            meter.leave();
        });
    // Waits until the pool itself counts the three blocks as blocked. Entering the block is not
    // enough, as it may not have reached the semaphore yet.
    ASSERT_TRUE(nl::test::spinUntil([] { return poolStatistics().blocked >= width; }, 20s));
    // One snapshot, so that both figures below belong to the same moment.
    const PoolStatistics stuck = poolStatistics();
    EXPECT_EQ(stuck.blocked, width);
    EXPECT_EQ(stuck.pending, 0u) << "the waiting blocks are the queue's, not the pool's";
    // One signal for each of the 64 blocks, though only three are waiting now. The semaphore
    // counts the surplus, and blocks that start later take it without sleeping.
    for (int i = 0; i < blocks; ++i)
        release.signal();
    ASSERT_TRUE(group.wait(patience));
    EXPECT_EQ(meter.peak.load(), int(width));

    // A sync on the full queue waits for a free place.
    std::atomic<int> ran = 0;
    Semaphore hold(0);
    for (std::size_t i = 0; i < width; ++i)
        queue->async(group, [&] {
            hold.wait(patience);
            ++ran;
        });
    // The signals come from another thread because this one is about to be held in sync until a
    // place is free.
    std::thread signaller([&] {
        for (std::size_t i = 0; i < width; ++i)
            hold.signal();
    });
    int seen = -1;
    // The three holders fill the width of 3, and each raises ran before it gives up its place. The
    // sync block can start only after one has ended, so it reads 1 to 3, and 0 would mean it ran
    // as a fourth.
    queue->sync([&] { seen = ran.load(); });
    signaller.join();
    ASSERT_TRUE(group.wait(patience));
    EXPECT_GE(seen, 1) << "the sync ran before a place was free";
}

TEST(DispatchConcurrentQueue, GlobalQueueBarrierIsPlainAsync) {
    Group group;
    std::atomic<int> ran = 0;
    Queue::global()->async(group, [&] { ++ran; });
    // barrierAsync is called without a group, so the block is counted by hand. The enter must come
    // before the queueing, or the wait below could find the group empty too early.
    group.enter();
    Queue::global()->barrierAsync([&] {
        ++ran;
        group.leave();
    });
    ASSERT_TRUE(group.wait(patience));
    EXPECT_EQ(ran.load(), 2);
    EXPECT_FALSE(Queue::global()->isSerial());
    EXPECT_TRUE(Queue::serial(QStringLiteral("x"))->isSerial());
}

// Every outer block waits for inner blocks queued after it started; with four times as many
// outer blocks as cores the pool must grow or it would starve.
TEST(DispatchPool, NestedGroupWaitsOnABusyPoolComplete) {
    // With a default width of 8 this makes 32 outer blocks that each hold a worker in a wait, and
    // 128 inner blocks that need other workers to run.
    const std::size_t outerCount = 4 * defaultWidth();
    auto outerQueue = Queue::concurrent(QStringLiteral("Outer"));
    auto innerQueue = Queue::concurrent(QStringLiteral("Inner"));
    std::atomic<int> innerRuns = 0;
    std::atomic<int> timedOut = 0;
    Group outer;
    for (std::size_t i = 0; i < outerCount; ++i) {
        outerQueue->async(outer, [&] {
            Group inner;
            for (int k = 0; k < 4; ++k)
                innerQueue->async(inner, [&] {
                    std::this_thread::sleep_for(1ms);
                    ++innerRuns;
                });
            // The limit turns starvation into a count that the test can report, instead of outer
            // blocks that never return.
            if (!inner.wait(patience))
                ++timedOut;
        });
    }
    ASSERT_TRUE(outer.wait(patience));
    EXPECT_EQ(timedOut.load(), 0);
    EXPECT_EQ(innerRuns.load(), int(outerCount * 4));
}

TEST(DispatchPool, NestedSemaphoreWaitsOnSerialQueuesComplete) {
    // Blocks on serial queues wait for a signal from a block queued on another serial queue.
    const std::size_t count = 4 * defaultWidth();
    std::vector<QueuePtr> waiting, signalling;
    // Held by pointer, so each semaphore keeps its address while the vector grows.
    std::vector<std::unique_ptr<Semaphore>> semaphores;
    Group group;
    for (std::size_t i = 0; i < count; ++i) {
        waiting.push_back(Queue::serial(QStringLiteral("Waiting %1").arg(i)));
        signalling.push_back(Queue::serial(QStringLiteral("Signalling %1").arg(i)));
        semaphores.push_back(std::make_unique<Semaphore>(0));
    }
    std::atomic<int> woken = 0;
    // The waiting blocks are queued first and outnumber the default width four to one, so they can
    // take every worker before a single signal has been sent.
    for (std::size_t i = 0; i < count; ++i)
        waiting[i]->async(group, [&, i] {
            if (semaphores[i]->wait(patience))
                ++woken;
        });
    // The signals come later, through a timer, and still need workers of their own. If waiting
    // blocks kept the pool full, none of them would run.
    for (std::size_t i = 0; i < count; ++i)
        signalling[i]->asyncAfter(1ms, [&, i] { semaphores[i]->signal(); });
    ASSERT_TRUE(group.wait(patience));
    EXPECT_EQ(woken.load(), int(count));
}

// The pool's number of runnable workers.
// The pool's target: the processors this process may run on, at least 2.
std::size_t poolTarget() {
    // With one processor the result is 2, with 8 it is 8. It does not use defaultWidth(), which
    // setDefaultWidth() can change.
    return std::max<std::size_t>(2, MachineInfo().schedulableProcessorCount());
}

TEST(DispatchPool, SleepingWorkersDoNotRunMoreBlocksAtOnceThanTheTarget) {
    // Many workers from an earlier burst of waits sleep in the pool.
    const std::size_t sleepers = 4 * poolTarget();
    Semaphore release(0);
    Group waits;
    for (std::size_t i = 0; i < sleepers; ++i)
        Queue::global()->async(waits, [&] { release.wait(patience); });
    // All the blocks must be waiting at once. That forces the pool to grow to at least four times
    // its target, which sets up the rest of the test.
    ASSERT_TRUE(nl::test::spinUntil([&] { return poolStatistics().blocked >= sleepers; }, 20s));
    for (std::size_t i = 0; i < sleepers; ++i)
        release.signal();
    ASSERT_TRUE(waits.wait(patience));
    // Every worker has to be back asleep, so that the burst below starts from a pool with nothing
    // running.
    ASSERT_TRUE(nl::test::spinUntil([] { return poolStatistics().idle == poolStatistics().threads; }, 20s));
    // Guards the point of the test: with no more sleepers than the target, waking all of them
    // would go unnoticed.
    ASSERT_GT(poolStatistics().idle, poolTarget());

    // A burst of busy blocks wakes only as many of them as there are cores.
    ConcurrencyMeter meter;
    Group busy;
    // With a target of 8 there are 32 sleepers and 64 blocks here, enough work for every sleeper,
    // yet at most 8 may run at once.
    for (std::size_t i = 0; i < 2 * sleepers; ++i)
        Queue::global()->async(busy, [&] {
            meter.enter();
            // A plain thread sleep, unlike a Semaphore wait, is not a wait the pool knows of, so
            // the worker still counts as running and no other takes its place.
            std::this_thread::sleep_for(2ms);
            meter.leave();
        });
    ASSERT_TRUE(busy.wait(patience));
    EXPECT_LE(std::size_t(meter.peak.load()), poolTarget());
}

TEST(DispatchSerialQueue, ExpeditedBlocksRunAheadOfWaitingBlocksInTheirOrder) {
    // Every worker is busy, and blocks of the default class wait. Then one worker is let go: it
    // alone takes the waiting blocks, so the order they run in is the order the pool hands them
    // out, however the system schedules the threads.
    const std::size_t target = poolTarget();
    std::atomic<bool> goOne = false;
    std::atomic<bool> goAll = false;
    std::atomic<std::size_t> spinning = 0;
    Group group;
    for (std::size_t i = 0; i < target; ++i)
        Queue::global()->async(group, [&] {
            // The atomic increment hands out each number once, so exactly one block is the first
            // and obeys goOne. The others listen only to goAll.
            const bool first = ++spinning == 1;
            // Spins instead of waiting on a Semaphore, because the pool would see that wait as
            // blocked and start another worker for the queued blocks.
            while (!(goAll.load() || (first && goOne.load())))
                std::this_thread::yield();
        });
    // Nothing more may be queued until every running place is taken, or a free worker would start
    // on it at once and spoil the order.
    ASSERT_TRUE(nl::test::spinUntil([&] { return spinning.load() == target; }, 20s));
    std::mutex mutex;
    std::vector<QString> order;
    auto record = [&](QString name) {
        // Only one worker records at a time, but the test's thread reads the size while it spins,
        // so the lock is still needed.
        std::lock_guard lock(mutex);
        order.push_back(std::move(name));
    };
    const std::size_t waiting = 4 * target;
    for (std::size_t i = 0; i < waiting; ++i)
        Queue::global()->async(group, [&] { record(QStringLiteral("waiting")); });
    auto serial = Queue::serial(QStringLiteral("Expedited"));
    serial->async(group, [&] { record(QStringLiteral("first")); });
    serial->async(group, [&] { record(QStringLiteral("second")); });
    // The serial queue joined behind 4 * target waiting blocks. After this call it has to be
    // handed out before all of them.
    serial->expedite();
    serial->expedite(); // a second call while the first is queued changes nothing
    goOne = true;
    // The result is kept and asserted later. Stopping here would leave the other spinners waiting
    // for goAll while the variables they use go out of scope.
    const bool allRan = nl::test::spinUntil(
        [&] {
            std::lock_guard lock(mutex);
            return order.size() == waiting + 2;
        },
        60s);
    goAll = true;
    ASSERT_TRUE(group.wait(patience));
    ASSERT_TRUE(allRan);

    ASSERT_EQ(order.size(), waiting + 2);
    EXPECT_EQ(order[0], QStringLiteral("first"));
    EXPECT_EQ(order[1], QStringLiteral("second"));
}

TEST(DispatchPool, IdleWorkersEndAfterTheIdleTimeout) {
    // Shortened so that the workers end while the test watches. The setting holds for the whole
    // process, which is why it is raised again below.
    setIdleThreadTimeout(50ms);
    Group group;
    for (int i = 0; i < 64; ++i)
        Queue::global()->async(group, [] { std::this_thread::sleep_for(1ms); });
    ASSERT_TRUE(group.wait(patience));
    // Polls because workers end on their own some time after the last block, with no event to wait
    // for.
    EXPECT_TRUE(nl::test::spinUntil([] { return poolStatistics().threads == 0; }, 20s))
        << poolStatistics().threads << " workers still alive";
    setIdleThreadTimeout(10s);
    // And the pool starts workers again on demand.
    std::atomic<bool> ran = false;
    Group again;
    Queue::global()->async(again, [&] { ran = true; });
    ASSERT_TRUE(again.wait(patience));
    EXPECT_TRUE(ran.load());
}

// The end of a program: what runs finishes (also when it waits for the main queue), what waits
// for a worker and the deadlines to come are dropped, and no thread of the pool or the timers is
// left. It ends the pool for good, so it runs in a process of its own.
TEST(DispatchShutdown, JoinsEveryWorkerAfterTheRunningBlocksAndDropsTheRest) {
    // In this style the child process starts the test program afresh and runs just this test, so
    // it does not inherit a copy of a pool whose threads did not survive the fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A failed expectation inside the child would not reach the parent. The child therefore counts
    // its failures and returns them as its exit code, and 0 is the only code accepted.
    EXPECT_EXIT(
        {
            int failures = 0;
            const auto check = [&](bool ok, const char* what) {
                if (!ok) {
                    // Printed because the exit code carries only the number of failures. The text
                    // shows which check it was.
                    std::fprintf(stderr, "failed: %s\n", what);
                    ++failures;
                }
            };
            setPoolWidth(1);
            std::atomic<bool> started = false;
            std::atomic<bool> finished = false;
            std::atomic<bool> mainRan = false;
            std::atomic<bool> waitingRan = false;
            std::atomic<bool> deadlineRan = false;
            Queue::global()->async([&] {
                // Tells the main thread that the only worker is taken, so that blocks queued
                // before the shutdown cannot have started.
                started = true;
                std::this_thread::sleep_for(200ms);
                // The sleep before this gives the main thread time to enter shutdown(). This sync
                // can then end only if shutdown() keeps serving the main queue while it waits for
                // the worker.
                Queue::main()->sync([&] { mainRan = true; });
                finished = true;
            });
            // The one worker is busy: this block waits for it.
            Queue::global()->async([&] { waitingRan = true; });
            Queue::global()->asyncAfter(1h, [&] { deadlineRan = true; });
            while (!started)
                std::this_thread::sleep_for(1ms);
            check(!MachineInfo().otherThreadNames().isEmpty(), "the pool runs on threads of its own");

            check(shutdown(patience) == 0, "every worker ended");
            check(finished && mainRan, "the running block finished, with its wait for the main queue");
            check(!waitingRan, "the block that waited for a worker was dropped");
            const QStringList left = MachineInfo().otherThreadNames();
            check(left.isEmpty(), qPrintable(QStringLiteral("no thread left: ") + left.join(u' ')));

            // Afterwards nothing runs on another thread; sync still runs its block.
            std::atomic<bool> later = false;
            Queue::global()->async([&] { later = true; });
            Queue::global()->asyncAfter(0ms, [&] { later = true; });
            bool synced = false;
            Queue::serial(QStringLiteral("after"))->sync([&] { synced = true; });
            std::this_thread::sleep_for(50ms);
            check(!later && !deadlineRan, "nothing runs after the end");
            check(synced, "sync runs the block on the calling thread");
            check(MachineInfo().otherThreadNames().isEmpty(), "no thread was started again");
            std::exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(DispatchGroup, NotifyRunsOnceAfterTheLastLeave) {
    auto queue = Queue::serial(QStringLiteral("Notify"));
    Group group;
    std::atomic<int> done = 0;
    std::atomic<int> notifiedAt = -1;
    Semaphore notified(0);
    for (int i = 0; i < 100; ++i)
        Queue::global()->async(group, [&] {
            std::this_thread::sleep_for(100us);
            ++done;
        });
    // Registered after all 100 blocks were counted in, so the count can reach zero only when the
    // last has finished. Reading 100 in done proves that the notification did not come early.
    group.notify(queue, [&] {
        notifiedAt = done.load();
        notified.signal();
    });
    ASSERT_TRUE(notified.wait(patience));
    EXPECT_EQ(notifiedAt.load(), 100);

    // An empty group notifies at once, and waits succeed at once.
    Group empty;
    // The first wait used up the earlier signal, so the wait below succeeds only if this second
    // notification really runs.
    empty.notify(queue, [&] { notified.signal(); });
    EXPECT_TRUE(notified.wait(patience));
    EXPECT_TRUE(empty.wait(0ns));
}

TEST(DispatchGroup, WaitTimesOutWhileEnteredAndLeaveBelowZeroIsReported) {
    Group group;
    group.enter();
    // Taken before the wait begins, so the measured span cannot be shorter than the wait itself.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(group.wait(20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    // A limit of zero makes the wait a mere query of whether the group is empty.
    EXPECT_FALSE(group.wait(0ns));
    group.leave();
    EXPECT_TRUE(group.wait(0ns));

    devlog::ScopedCapture capture;
    group.leave();
    EXPECT_TRUE(capture.contains(QStringLiteral("Group left more often than entered")));
    // Tells a count held at 0 from one that sank to -1: this enter gives 1 in the first case and
    // the wait fails, but 0 in the second and the wait would succeed.
    group.enter();
    EXPECT_FALSE(group.wait(0ns)) << "the count must not have gone below zero";
    group.leave();
}

TEST(DispatchSemaphore, CountOfZeroBlocksUntilSignalled) {
    Semaphore semaphore(0);
    EXPECT_FALSE(semaphore.wait(0ns));
    EXPECT_FALSE(semaphore.wait(10ms));
    // signal() returns whether it woke a waiter. With none it is stored and the count becomes 1,
    // so the next wait takes it at once and the one after finds zero again.
    EXPECT_FALSE(semaphore.signal()) << "nobody was waiting";
    EXPECT_TRUE(semaphore.wait(0ns));
    EXPECT_FALSE(semaphore.wait(0ns));

    std::atomic<bool> woke = false;
    std::thread waiter([&] { woke = semaphore.wait(patience); });
    std::this_thread::sleep_for(200ms); // ample time for the waiter to block
    EXPECT_TRUE(semaphore.signal()) << "the blocked waiter should have been woken";
    waiter.join();
    EXPECT_TRUE(woke.load());
}

TEST(DispatchSemaphore, NegativeCountIsReportedAndActsAsZero) {
    devlog::ScopedCapture capture;
    Semaphore semaphore(-2);
    // Compares the whole list, so a second message would fail the test as well.
    EXPECT_EQ(capture.messages(),
              QStringList{QStringLiteral("Semaphore made with a negative count; using 0")});
    EXPECT_FALSE(semaphore.wait(0ns));
    semaphore.signal();
    EXPECT_TRUE(semaphore.wait(0ns)) << "one signal must be enough, not three";
}

TEST(DispatchSemaphore, BoundsParallelWorkToItsCount) {
    Semaphore permits(3);
    ConcurrencyMeter meter;
    Group group;
    for (int i = 0; i < 60; ++i)
        Queue::global()->async(group, [&] {
            // The permit is taken before the meter is entered and given back after it is left. In
            // the other order a fourth block could be counted while the third was still leaving,
            // and the peak would exceed 3.
            permits.wait();
            meter.enter();
            std::this_thread::sleep_for(500us);
            meter.leave();
            permits.signal();
        });
    ASSERT_TRUE(group.wait(patience));
    EXPECT_LE(meter.peak.load(), 3);
}

TEST(DispatchMainQueue, DeliversInOrderOnTheMainThread) {
    auto main = Queue::main();
    EXPECT_TRUE(Queue::isMainThread());
    // Needs no lock: the blocks that append run on the main thread, which is also the one that
    // reads it.
    std::vector<int> order;
    std::atomic<int> offMain = 0;
    constexpr int count = 500;
    std::thread producer([&] {
        EXPECT_FALSE(Queue::isMainThread());
        for (int i = 0; i < count; ++i)
            main->async([&, i] {
                if (!Queue::isMainThread())
                    ++offMain;
                order.push_back(i);
            });
    });
    // The main thread is held here and processes no events, so the 500 blocks pile up and are
    // delivered during the spin below.
    producer.join();
    bool ranInline = false;
    // Queued behind the 500 others, so with delivery in order its flag also says that all of them
    // have run.
    main->async([&] { ranInline = true; });
    EXPECT_FALSE(ranInline) << "async never runs the block before returning";
    ASSERT_TRUE(nl::test::spinUntil([&] { return ranInline; }));
    ASSERT_EQ(order.size(), std::size_t(count));
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(offMain.load(), 0);
}

TEST(DispatchMainQueue, SyncFromAWorkerRunsOnTheMainThread) {
    std::atomic<bool> done = false;
    std::atomic<bool> onMain = false;
    Queue::global()->async([&] {
        Queue::main()->sync([&] { onMain = Queue::isMainThread(); });
        done = true;
    });
    // The worker is stuck in its sync until this thread processes events, which the spin does.
    // Merely sleeping here would leave it waiting.
    ASSERT_TRUE(nl::test::spinUntil([&] { return done.load(); }));
    EXPECT_TRUE(onMain.load());
    // From the main thread itself it runs at once.
    bool ran = false;
    // Waiting for the event loop would never end here, as the waiting thread is the one that has
    // to run it.
    Queue::main()->sync([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(DispatchMainQueue, SuspendHoldsBlocksBack) {
    auto main = Queue::main();
    // The main queue is shared by the whole process, so this has to be balanced by the resume
    // below or later tests would never get their blocks.
    main->suspend();
    bool ran = false;
    main->async([&] { ran = true; });
    // Events are processed twice with a pause between, so that a block posted late would be caught
    // too.
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(20ms);
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
    main->resume();
    EXPECT_TRUE(nl::test::spinUntil([&] { return ran; }));
}

TEST(DispatchQueue, AsyncAfterWaitsAtLeastTheDelay) {
    auto queue = Queue::serial(QStringLiteral("Later"));
    Semaphore done(0);
    // Read before the block is queued, so the time spent queueing can only lengthen the measured
    // span.
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point ranAt;
    queue->asyncAfter(30ms, [&] {
        // A plain variable is enough: it is written before the signal and read only after the wait
        // that receives it.
        ranAt = std::chrono::steady_clock::now();
        done.signal();
    });
    ASSERT_TRUE(done.wait(patience));
    EXPECT_GE(ranAt - start, 30ms);
}

TEST(DispatchTimer, RepeatingTimerFiresUntilCancelledFromItsHandler) {
    auto queue = Queue::serial(QStringLiteral("Ticks"));
    std::atomic<int> fires = 0;
    Semaphore third(0);
    std::unique_ptr<Timer> timer;
    // The pointer is declared first so that the handler can refer to the timer it belongs to. The
    // handler does not run before schedule(), and by then the pointer is set.
    timer = std::make_unique<Timer>(queue, [&] {
        if (++fires == 3) {
            // Cancelled before the signal, so the test already finds the timer inactive when it
            // wakes. The call must not wait for the handler to end, since it comes from inside it.
            timer->cancel();
            third.signal();
        }
    });
    timer->schedule(5ms, 5ms, 1ms);
    EXPECT_TRUE(timer->isActive());
    ASSERT_TRUE(third.wait(patience));
    EXPECT_FALSE(timer->isActive());
    // Eight intervals of 5 ms, ample for a fourth fire to show. The sync after it flushes a
    // handler that might still be queued.
    std::this_thread::sleep_for(40ms);
    queue->sync([] {});
    EXPECT_EQ(fires.load(), 3);
}

TEST(DispatchTimer, OneShotFiresOnceAndCanBeRescheduled) {
    auto queue = Queue::concurrent(QStringLiteral("Once"));
    std::atomic<int> fires = 0;
    Semaphore fired(0);
    Timer timer(queue, [&] {
        ++fires;
        fired.signal();
    });
    const auto start = std::chrono::steady_clock::now();
    // An interval of zero makes the timer fire once. It turns inactive afterwards but keeps its
    // handler, so a new schedule() is enough to use it again.
    timer.schedule(20ms, Duration::zero());
    ASSERT_TRUE(fired.wait(patience));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(fires.load(), 1);
    EXPECT_FALSE(timer.isActive());

    timer.schedule(1ms, Duration::zero());
    ASSERT_TRUE(fired.wait(patience));
    EXPECT_EQ(fires.load(), 2);
}

TEST(DispatchTimer, CancelBeforeFirstFireAndForeverStartNeverFire) {
    auto queue = Queue::serial(QStringLiteral("Quiet"));
    std::atomic<int> fires = 0;
    Timer cancelled(queue, [&] { ++fires; });
    cancelled.schedule(20ms, 5ms);
    cancelled.cancel();
    Timer parked(queue, [&] { ++fires; });
    // A start of forever leaves the timer active without ever coming due, unlike the cancelled
    // one.
    parked.schedule(forever, 5ms);
    EXPECT_TRUE(parked.isActive());
    // Long enough for the cancelled timer's start at 20 ms and eight intervals of 5 ms after it.
    std::this_thread::sleep_for(60ms);
    queue->sync([] {});
    EXPECT_EQ(fires.load(), 0);
}

TEST(DispatchTimer, HandlerNeverOverlapsItselfOnAConcurrentQueue) {
    auto queue = Queue::concurrent(QStringLiteral("Slow ticks"));
    ConcurrencyMeter meter;
    std::atomic<int> fires = 0;
    {
        // The meter and the counter are declared outside this scope because the handler uses them
        // until the timer's destructor has returned.
        Timer timer(queue, [&] {
            meter.enter();
            std::this_thread::sleep_for(5ms); // longer than the interval
            ++fires;
            meter.leave();
        });
        // Fires come due every 1 ms while the handler takes 5 ms. The queue is concurrent and
        // would let them overlap, so it is the timer that has to hold them apart.
        timer.schedule(Duration::zero(), 1ms);
        ASSERT_TRUE(nl::test::spinUntil([&] { return fires.load() >= 5; }));
    } // the destructor waits for a running handler
    const int afterDestruction = fires.load();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(fires.load(), afterDestruction);
    EXPECT_EQ(meter.peak.load(), 1);
}

// One setting of the parallel loop. A width of 0 stands for the default width.
struct PerformCase {
    std::size_t iterations;
    std::size_t width;
};

class DispatchConcurrentPerform : public ::testing::TestWithParam<PerformCase> {};

TEST_P(DispatchConcurrentPerform, RunsEveryIndexOnceWithinItsWidth) {
    const auto [iterations, width] = GetParam();
    std::vector<std::atomic<int>> hits(iterations);
    ConcurrencyMeter meter;
    std::mutex threadsMutex;
    std::set<std::thread::id> threads;
    concurrentPerform(
        iterations,
        [&](std::size_t i) {
            meter.enter();
            ++hits[i];
            {
                std::lock_guard lock(threadsMutex);
                // The set is shared by all threads of the loop, and a thread that serves several
                // indices is recorded once.
                threads.insert(std::this_thread::get_id());
            }
            if (iterations <= 64)
                std::this_thread::sleep_for(200us); // give helpers a chance to join
            meter.leave();
        },
        width);
    // Exactly 1 rules out both a skipped index and one handed to two threads.
    for (std::size_t i = 0; i < iterations; ++i)
        ASSERT_EQ(hits[i].load(), 1) << "index " << i;
    // No more threads than indices are of use: 5 iterations at width 64 give 5, 1000 at width 3
    // give 3. Zero iterations give 1, which leaves room for the caller.
    const std::size_t limit =
        std::min(width > 0 ? width : defaultWidth(), std::max<std::size_t>(iterations, 1));
    EXPECT_LE(std::size_t(meter.peak.load()), limit);
    EXPECT_LE(threads.size(), limit);
}

// Covers an empty loop, a single index, the caller alone, more width than indices, and a long loop
// at the default width.
INSTANTIATE_TEST_SUITE_P(Widths, DispatchConcurrentPerform,
                         ::testing::Values(PerformCase{0, 4}, PerformCase{1, 4}, PerformCase{7, 1},
                                           PerformCase{5, 64}, PerformCase{1000, 3}, PerformCase{100000, 0},
                                           PerformCase{64, 2}));

TEST(DispatchConcurrentPerformNesting, CallerTakesPartAndNestsInsideWorkers) {
    // With width 1 everything runs on the caller.
    std::set<std::thread::id> threads;
    // The set has no lock here, which is sound only because a width of 1 keeps the loop on the
    // calling thread.
    concurrentPerform(
        10, [&](std::size_t) { threads.insert(std::this_thread::get_id()); }, 1);
    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});

    // From inside pool workers, several at once, each with a nested loop.
    std::atomic<long> sum = 0;
    Group group;
    // Twice as many loops as the default width, so helpers are scarce and the callers must be able
    // to finish their loops themselves.
    for (int outer = 0; outer < int(2 * defaultWidth()); ++outer)
        Queue::global()->async(group, [&] {
            concurrentPerform(50, [&](std::size_t i) {
                concurrentPerform(4, [&](std::size_t j) { sum += long(i * 4 + j); });
            });
        });
    ASSERT_TRUE(group.wait(patience));
    // i * 4 + j takes each value from 0 to 199 once, which adds up to 19900 per outer block. With
    // a default width of 8 there are 16 of them, so 318400.
    EXPECT_EQ(sum.load(), long(2 * defaultWidth()) * (199 * 200 / 2));
}

TEST(DispatchConcurrentPerformNesting, DefaultWidthCanBeSetAndRestored) {
    const std::size_t automatic = defaultWidth();
    EXPECT_GE(automatic, 1u);
    setDefaultWidth(3);
    EXPECT_EQ(defaultWidth(), 3u);
    ConcurrencyMeter meter;
    // No width is passed, so the loop must pick up the 3 set above.
    concurrentPerform(30, [&](std::size_t) {
        meter.enter();
        std::this_thread::sleep_for(200us);
        meter.leave();
    });
    EXPECT_LE(meter.peak.load(), 3);
    // Zero brings back the automatic width. Without it the 3 would stay in force for the rest of
    // the process.
    setDefaultWidth(0);
    EXPECT_EQ(defaultWidth(), automatic);
}

TEST(DispatchOnce, RunsOnceAcrossThreads) {
    OnceFlag flag;
    std::atomic<int> runs = 0;
    // 64 calls on up to 8 threads compete for the same flag, so both simultaneous and late callers
    // are likely.
    concurrentPerform(
        64, [&](std::size_t) { once(flag, [&] { ++runs; }); }, 8);
    EXPECT_EQ(runs.load(), 1);
}

} // namespace
} // namespace nl::dispatch
