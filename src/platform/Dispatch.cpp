#include "platform/Dispatch.h"

#include "platform/DeveloperLog.h"
#include "platform/MachineInfo.h"
#include "platform/Threads.h"
#include "platform/UnfairLock.h"
#include "platform/VectorState.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace nl::dispatch {
namespace {

using Clock = std::chrono::steady_clock;

// The time `d` from now, saturating instead of overflowing.
Clock::time_point deadlineAfter(Duration d) {
    const Clock::time_point now = Clock::now();
    if (d <= Duration::zero())
        return now;
    if (d >= Clock::time_point::max() - now)
        return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(d);
}

Clock::time_point addSaturating(Clock::time_point t, Duration d) {
    if (d >= Clock::time_point::max() - t)
        return Clock::time_point::max();
    return t + std::chrono::duration_cast<Clock::duration>(d);
}

// Waits on `cv` until `ready()` holds or the timeout passes; returns ready().
template <typename Lock, typename Predicate>
bool waitFor(std::condition_variable& cv, Lock& lock, Duration timeout, Predicate ready) {
    if (timeout == forever) {
        cv.wait(lock, ready);
        return true;
    }
    const Clock::time_point deadline = deadlineAfter(timeout);
    if (deadline == Clock::time_point::max()) {
        cv.wait(lock, ready);
        return true;
    }
    return cv.wait_until(lock, deadline, ready);
}

// ---------------------------------------------------------------------------------------------
// The shared worker pool.

// Blocks of higher service classes are taken first.
enum Lane { laneHigh, laneNormal, laneLow, laneCount };

Lane laneOf(QoS qos) {
    switch (qos) {
    case QoS::UserInteractive:
    case QoS::UserInitiated:
        return laneHigh;
    case QoS::Default:
        return laneNormal;
    case QoS::Utility:
    case QoS::Background:
        return laneLow;
    }
    return laneNormal;
}

thread_local bool tlsIsWorker = false;
// Set once shutdown() has ended the pool: nothing runs blocks given to async any more.
std::atomic<bool> g_stopped = false;
thread_local bool tlsBlocked = false;

// Runs blocks on a set of threads that grows on demand: up to `m_target` runnable workers, plus
// one more for every worker that blocks in a wait of this layer. Idle workers end after the idle
// timeout. The pool lives as long as the process.
class Pool {
public:
    static Pool& shared() {
        static Pool* pool = new Pool;
        return *pool;
    }

    void submit(Block job, Lane lane, std::size_t copies = 1) {
        std::size_t toSpawn = 0;
        std::size_t toWake = 0;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return; // the job (and what it holds) goes outside the lock
            for (std::size_t i = 0; i < copies; ++i) {
                if (i + 1 == copies)
                    m_lanes[lane].push_back(std::move(job));
                else
                    m_lanes[lane].push_back(job);
                ++m_pending;
                m_pendingHint.store(m_pending, std::memory_order_relaxed);
                if (activeLocked() >= m_target)
                    continue; // enough workers run: one of them takes the block
                (void)addWorkerLocked(toWake, toSpawn);
            }
        }
        startWorkers(toWake, toSpawn);
    }

    // A worker is about to block; returns true when the caller must call didUnblock afterwards.
    bool willBlock() {
        if (!tlsIsWorker || tlsBlocked)
            return false;
        tlsBlocked = true;
        std::size_t toSpawn = 0;
        std::size_t toWake = 0;
        {
            std::lock_guard lock(m_mutex);
            ++m_blocked;
            if (!m_stopping && m_pending > 0 && activeLocked() < m_target && !addWorkerLocked(toWake, toSpawn))
                reportCapLocked();
        }
        startWorkers(toWake, toSpawn);
        return true;
    }

    void didUnblock() {
        tlsBlocked = false;
        std::lock_guard lock(m_mutex);
        --m_blocked;
    }

    // Whether blocks wait for a worker; a hint that may be stale by the time it is used.
    bool hasPendingWork() const { return m_pendingHint.load(std::memory_order_relaxed) > 0; }

    PoolStatistics statistics() {
        std::lock_guard lock(m_mutex);
        return PoolStatistics{m_threads, m_sleeping, m_blocked, m_pending};
    }

    void setWidth(std::size_t width) {
        std::size_t toSpawn = 0;
        std::size_t toWake = 0;
        {
            std::lock_guard lock(m_mutex);
            m_target = width > 0 ? width : m_processorWidth;
            // Workers beyond a smaller width finish their blocks and sleep; a larger one takes
            // the waiting blocks at once.
            for (std::size_t waiting = m_pending; waiting > 0 && activeLocked() < m_target; --waiting)
                if (!addWorkerLocked(toWake, toSpawn))
                    break;
        }
        startWorkers(toWake, toSpawn);
    }

    void setIdleTimeout(Duration timeout) {
        {
            std::lock_guard lock(m_mutex);
            m_idleTimeout = std::max(timeout, Duration(std::chrono::milliseconds(1)));
        }
        m_wake.notify_all();
    }

    // Drops the blocks that wait for a worker, lets the running ones finish and joins every
    // worker. `pump` runs while it waits (the main queue's blocks, when the caller is the main
    // thread). Returns the number of workers still running a block when the time is up.
    std::size_t stop(Duration timeout, const std::function<void()>& pump) {
        std::vector<Block> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            for (auto& lane : m_lanes) {
                for (Block& job : lane)
                    dropped.push_back(std::move(job));
                lane.clear();
            }
            m_pending = 0;
            m_pendingHint.store(0, std::memory_order_relaxed);
        }
        m_wake.notify_all();
        dropped.clear(); // what the blocks hold is released outside the lock

        const Clock::time_point deadline = deadlineAfter(timeout);
        std::unique_lock lock(m_mutex);
        for (;;) {
            reapLocked(lock);
            if (m_threads == 0 || Clock::now() >= deadline)
                break;
            if (pump) {
                // A running block may wait for the main queue: let it run between short waits.
                m_ended.wait_for(lock, std::chrono::milliseconds(10), [&] { return m_threads == 0; });
                lock.unlock();
                pump();
                lock.lock();
            } else {
                m_ended.wait_until(lock, deadline, [&] { return m_threads == 0; });
            }
        }
        reapLocked(lock);
        // A worker still in its block after the time is up cannot be joined; it is left to run.
        for (auto& [id, thread] : m_handles)
            thread.detach();
        const std::size_t left = m_handles.size();
        m_handles.clear();
        return left;
    }

private:
    static constexpr std::size_t maxThreads = 512;

    // Joins the workers that have ended (their ids are in m_ended). Takes the lock and gives it
    // back: a join waits for the thread's last steps outside our code, never for our lock.
    void reapLocked(std::unique_lock<std::mutex>& lock) {
        if (m_endedIds.empty())
            return;
        std::vector<threads::Thread> ended;
        for (auto it = m_endedIds.begin(); it != m_endedIds.end();) {
            const auto handle = m_handles.find(*it);
            if (handle == m_handles.end()) {
                ++it; // its starter has not recorded it yet
                continue;
            }
            ended.push_back(std::move(handle->second));
            m_handles.erase(handle);
            it = m_endedIds.erase(it);
        }
        if (ended.empty())
            return;
        lock.unlock();
        for (threads::Thread& thread : ended)
            thread.join();
        lock.lock();
    }

    // Workers that run blocks or are on their way to (started, or asleep but signalled): neither
    // blocked in a wait nor idle. Wakes and new threads keep this at the target, so that a burst
    // of blocks never runs on more threads than there are cores, however many sleep.
    std::size_t activeLocked() const { return m_threads - m_blocked - m_sleeping + m_signalled; }

    // As many running workers as the process has processors to run them on (its affinity, not
    // the machine's count: a process held to two processors gets two).
    // NL_POOL_WIDTH sets another width from the start, to run a program as on a machine of that
    // many processors.
    Pool()
        : m_processorWidth(std::max<std::size_t>(2, MachineInfo().schedulableProcessorCount())),
          m_target(widthFromEnvironment().value_or(m_processorWidth)) {}

    static std::optional<std::size_t> widthFromEnvironment() {
        const char* text = std::getenv("NL_POOL_WIDTH");
        if (!text || !*text)
            return std::nullopt;
        char* end = nullptr;
        const unsigned long width = std::strtoul(text, &end, 10);
        if (*end != '\0' || width == 0 || width > maxThreads)
            return std::nullopt;
        return std::size_t(width);
    }

    // One more worker for a waiting block: a sleeping one woken, else a new one, counted in
    // `toWake` or `toSpawn` for startWorkers once the lock is let go. False at the thread limit.
    bool addWorkerLocked(std::size_t& toWake, std::size_t& toSpawn) {
        if (m_sleeping > m_signalled) {
            ++m_signalled;
            ++toWake;
            return true;
        }
        if (m_threads < maxThreads) {
            ++m_threads;
            ++toSpawn;
            return true;
        }
        return false;
    }

    void startWorkers(std::size_t toWake, std::size_t toSpawn) {
        for (std::size_t i = 0; i < toWake; ++i)
            m_wake.notify_one();
        for (std::size_t i = 0; i < toSpawn; ++i)
            startThread();
    }

    void startThread() {
        try {
            threads::Thread thread(QStringLiteral("nl-worker"), [this] { workerMain(); });
            std::unique_lock lock(m_mutex);
            m_handles.emplace(thread.id(), std::move(thread));
            reapLocked(lock); // the workers that ended idle meanwhile
        } catch (const std::system_error&) {
            devlog::error(QStringLiteral("Dispatch could not start a worker thread"));
            std::lock_guard lock(m_mutex);
            --m_threads;
        }
    }

    // The worker's last step under the lock: counted out, its thread left to be joined.
    void endWorkerLocked() {
        --m_threads;
        m_endedIds.push_back(std::this_thread::get_id());
        m_ended.notify_all();
    }

    void reportCapLocked() {
        if (!m_reportedCap) {
            m_reportedCap = true;
            devlog::error(QStringLiteral("Dispatch reached its limit of 512 worker threads"));
        }
    }

    void workerMain() {
        tlsIsWorker = true;
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_stopping) {
                endWorkerLocked();
                return;
            }
            // A worker beyond the target (one that came back from a wait while others ran on)
            // leaves the blocks to the others, which are at least the target in number.
            if (m_pending == 0 || activeLocked() > m_target) {
                ++m_sleeping;
                const std::cv_status status = m_wake.wait_for(lock, m_idleTimeout);
                --m_sleeping;
                if (m_signalled > 0)
                    --m_signalled;
                if (m_pending == 0 && status == std::cv_status::timeout) {
                    endWorkerLocked();
                    return;
                }
                continue;
            }
            Block job;
            for (auto& lane : m_lanes) {
                if (!lane.empty()) {
                    job = std::move(lane.front());
                    lane.pop_front();
                    break;
                }
            }
            --m_pending;
            m_pendingHint.store(m_pending, std::memory_order_relaxed);
            lock.unlock();
            job();
            job = nullptr; // whatever the block holds is released outside the lock
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Block> m_lanes[laneCount];
    std::size_t m_pending = 0;
    std::atomic<std::size_t> m_pendingHint = 0; // m_pending, readable without the lock
    std::size_t m_threads = 0;
    std::size_t m_sleeping = 0;
    std::size_t m_signalled = 0;
    std::size_t m_blocked = 0;
    const std::size_t m_processorWidth;
    std::size_t m_target;
    Duration m_idleTimeout = std::chrono::seconds(10);
    bool m_reportedCap = false;
    bool m_stopping = false;
    std::condition_variable m_ended; // a worker ended
    std::unordered_map<std::thread::id, threads::Thread> m_handles;
    std::vector<std::thread::id> m_endedIds;
};

// ---------------------------------------------------------------------------------------------
// Deadlines: one thread that hands due callbacks to their queues.

class TimerThread {
public:
    static TimerThread& shared() {
        static TimerThread* thread = new TimerThread;
        return *thread;
    }

    void add(Clock::time_point when, Block fire) {
        if (when == Clock::time_point::max())
            return; // never due
        bool earliest = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return; // `fire` goes outside the lock
            if (!m_started) {
                m_started = true;
                m_thread = threads::Thread(QStringLiteral("nl-timers"), [this] { run(); });
            }
            m_heap.push_back(Entry{when, m_sequence++, std::move(fire)});
            std::push_heap(m_heap.begin(), m_heap.end(), later);
            earliest = m_heap.front().sequence == m_sequence - 1;
        }
        if (earliest)
            m_wake.notify_one();
    }

    // Drops the deadlines still to come and joins the thread.
    void stop() {
        std::vector<Entry> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            dropped.swap(m_heap);
        }
        m_wake.notify_all();
        dropped.clear();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    struct Entry {
        Clock::time_point when;
        std::uint64_t sequence;
        Block fire;
    };
    // Heap order: the earliest entry (and, for equal times, the first added) on top.
    static bool later(const Entry& a, const Entry& b) {
        return a.when != b.when ? a.when > b.when : a.sequence > b.sequence;
    }

    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_stopping)
                return;
            if (m_heap.empty()) {
                m_wake.wait(lock);
                continue;
            }
            const Clock::time_point when = m_heap.front().when;
            if (when > Clock::now()) {
                m_wake.wait_until(lock, when);
                continue;
            }
            std::pop_heap(m_heap.begin(), m_heap.end(), later);
            Block fire = std::move(m_heap.back().fire);
            m_heap.pop_back();
            lock.unlock();
            fire();
            fire = nullptr;
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<Entry> m_heap;
    std::uint64_t m_sequence = 0;
    bool m_started = false;
    bool m_stopping = false;
    threads::Thread m_thread;
};

// ---------------------------------------------------------------------------------------------
// Queues.

// A first-in first-out list whose storage is made when the first item arrives (std::deque
// allocates on construction), so that a queue never used costs only its own few hundred bytes.
template <typename T>
class Fifo {
public:
    bool empty() const { return !m_items || m_items->empty(); }
    std::size_t size() const { return m_items ? m_items->size() : 0; }
    T& front() { return m_items->front(); }
    void push_back(T item) {
        if (!m_items)
            m_items = std::make_unique<std::deque<T>>();
        m_items->push_back(std::move(item));
    }
    void pop_front() { m_items->pop_front(); }

private:
    std::unique_ptr<std::deque<T>> m_items;
};

// The queue whose block runs on this thread (innermost), for detecting sync onto itself.
thread_local const Queue* tlsCurrentQueue = nullptr;

class CurrentQueueScope {
public:
    explicit CurrentQueueScope(const Queue* queue) : m_saved(tlsCurrentQueue) { tlsCurrentQueue = queue; }
    ~CurrentQueueScope() { tlsCurrentQueue = m_saved; }
    CurrentQueueScope(const CurrentQueueScope&) = delete;
    CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

private:
    const Queue* m_saved;
};

// Queues the block through async and waits until it has run.
void syncThroughAsync(Queue& queue, Block& block) {
    struct Completion {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    } completion;
    queue.async([&block, &completion] {
        block();
        // Notify under the lock: once it is released the waiter may return and destroy it.
        std::lock_guard lock(completion.mutex);
        completion.done = true;
        completion.cv.notify_one();
    });
    BlockingScope blocking;
    std::unique_lock lock(completion.mutex);
    completion.cv.wait(lock, [&] { return completion.done; });
}

void reportUnbalancedResume(const QString& label) {
    devlog::error(QStringLiteral("Queue resumed more often than suspended: %1").arg(label));
}

// Runs its blocks one at a time, in order. Whoever drains the queue holds it: a pool job, which
// drains a batch and then goes to the back of the pool so that thousands of queues share the
// workers fairly, or a thread in sync, which drains up to and including its own block whenever
// nobody else is draining. So a sync never depends on a free pool worker.
class SerialQueue final : public Queue {
public:
    SerialQueue(QString label, QoS qos) : Queue(std::move(label)), m_lane(laneOf(qos)) {}

    bool isSerial() const override { return true; }

    void async(Block block) override {
        if (!block)
            return;
        bool submit = false;
        {
            std::lock_guard lock(m_mutex);
            m_items.push_back(std::move(block));
            submit = wantsJobLocked();
        }
        if (submit)
            submitJob();
    }

    void sync(Block block) override {
        if (!block)
            return;
        if (tlsCurrentQueue == this) {
            devlog::error(QStringLiteral("Queue::sync called on the serial queue that runs the caller: %1")
                              .arg(label()));
            block();
            return;
        }
        bool done = false;
        std::unique_lock lock(m_mutex);
        m_items.push_back([this, &block, &done] {
            block();
            // Notify under the lock: once it is released the waiter may return.
            std::lock_guard doneLock(m_mutex);
            done = true;
            m_changed.notify_all();
        });
        ++m_syncWaiters;
        std::optional<BlockingScope> blocking;
        while (!done) {
            if (!m_draining && m_suspended == 0) {
                blocking.reset(); // running blocks is not blocking
                m_draining = true;
                drainLocked(lock, &done, 0);
                lock.lock();
                continue;
            }
            if (!blocking) {
                lock.unlock();
                blocking.emplace();
                lock.lock();
                continue;
            }
            m_changed.wait(lock);
        }
        --m_syncWaiters;
    }

    void barrierAsync(Block block) override { async(std::move(block)); }

    void suspend() override {
        std::lock_guard lock(m_mutex);
        ++m_suspended;
    }

    void resume() override {
        bool submit = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_suspended == 0) {
                reportUnbalancedResume(label());
                return;
            }
            if (--m_suspended > 0)
                return;
            submit = wantsJobLocked();
            if (m_syncWaiters > 0)
                m_changed.notify_all();
        }
        if (submit)
            submitJob();
    }

private:
    static constexpr int drainBatch = 128;

    // True when a drain job must be queued now; marks it queued.
    bool wantsJobLocked() {
        if (m_draining || m_jobQueued || m_suspended > 0 || m_items.empty())
            return false;
        m_jobQueued = true;
        return true;
    }

    void expedite() override {
        {
            std::lock_guard lock(m_mutex);
            if (m_draining || m_suspended > 0 || m_items.empty() || m_lane == laneHigh)
                return;
            // A drain job may wait in a lower lane already: whichever runs first drains, the
            // other finds the queue taken or empty and returns.
            m_jobQueued = true;
        }
        submitJob(laneHigh);
    }

    void submitJob() { submitJob(m_lane); }
    void submitJob(Lane lane) {
        Pool::shared().submit(
            [self = std::static_pointer_cast<SerialQueue>(shared_from_this())] {
                std::unique_lock lock(self->m_mutex);
                self->m_jobQueued = false;
                if (self->m_draining || self->m_suspended > 0 || self->m_items.empty())
                    return;
                self->m_draining = true;
                self->drainLocked(lock, nullptr, drainBatch);
            },
            lane);
    }

    // Runs blocks in order while holding the queue, until `until` is set (a sync caller's own
    // block has run) or, for a job, `budget` blocks have run; then gives the queue up. Called and
    // returns with the lock held on entry and released on return.
    void drainLocked(std::unique_lock<std::mutex>& lock, const bool* until, int budget) {
        CurrentQueueScope current(this);
        int ran = 0;
        for (;;) {
            if ((until && *until) || m_suspended > 0 || m_items.empty())
                break;
            // A job gives other queues a turn after its batch, unless nobody else is waiting.
            if (!until && ran >= budget) {
                if (Pool::shared().hasPendingWork())
                    break;
                ran = 0;
            }
            Block block = std::move(m_items.front());
            m_items.pop_front();
            lock.unlock();
            block();
            block = nullptr; // whatever the block holds is released outside the lock
            ++ran;
            lock.lock();
        }
        m_draining = false;
        const bool submit = wantsJobLocked();
        if (m_syncWaiters > 0)
            m_changed.notify_all();
        lock.unlock();
        if (submit)
            submitJob();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed; // a sync block ran, or the queue became free to drain
    Fifo<Block> m_items;
    bool m_draining = false;  // a thread is running this queue's blocks
    bool m_jobQueued = false; // a drain job waits in the pool
    int m_suspended = 0;
    int m_syncWaiters = 0;
    const Lane m_lane;
};

// Runs its blocks in parallel on the pool. A barrier block waits for everything before it and
// holds back everything after it. The global queues ignore barriers and suspension.
class ConcurrentQueue final : public Queue {
public:
    ConcurrentQueue(QString label, QoS qos, bool global, std::size_t width = 0)
        : Queue(std::move(label)), m_lane(laneOf(qos)), m_global(global),
          m_width(width > 0 ? width : std::numeric_limits<std::size_t>::max()) {}

    bool isSerial() const override { return false; }

    void async(Block block) override { enqueue(std::move(block), false); }
    void barrierAsync(Block block) override { enqueue(std::move(block), !m_global); }

    void sync(Block block) override {
        if (!block)
            return;
        if (!m_global && !g_stopped.load(std::memory_order_acquire)) {
            std::unique_lock lock(m_lock);
            if (m_suspended > 0 || m_barrierRunning || !m_items.empty() || m_running >= m_width) {
                lock.unlock();
                syncThroughAsync(*this, block);
                return;
            }
            ++m_running;
        }
        {
            CurrentQueueScope current(this);
            block();
        }
        if (!m_global)
            finished(false);
    }

    void suspend() override {
        if (m_global)
            return;
        std::lock_guard lock(m_lock);
        ++m_suspended;
    }

    void resume() override {
        if (m_global)
            return;
        std::vector<Item> ready;
        {
            std::lock_guard lock(m_lock);
            if (m_suspended == 0) {
                reportUnbalancedResume(label());
                return;
            }
            if (--m_suspended == 0)
                takeReadyLocked(ready);
        }
        submit(ready);
    }

private:
    struct Item {
        Block block;
        bool barrier = false;
    };

    void enqueue(Block block, bool barrier) {
        if (!block)
            return;
        if (m_global) {
            Pool::shared().submit(
                [this, block = std::move(block)] {
                    CurrentQueueScope current(this);
                    block();
                },
                m_lane);
            return;
        }
        std::vector<Item> ready;
        {
            std::lock_guard lock(m_lock);
            m_items.push_back(Item{std::move(block), barrier});
            takeReadyLocked(ready);
        }
        submit(ready);
    }

    // Moves the items that may start now from the queue to `ready`.
    void takeReadyLocked(std::vector<Item>& ready) {
        while (m_suspended == 0 && !m_barrierRunning && !m_items.empty() && m_running < m_width) {
            if (m_items.front().barrier) {
                if (m_running > 0)
                    break;
                m_barrierRunning = true;
                ++m_running;
                ready.push_back(std::move(m_items.front()));
                m_items.pop_front();
                break;
            }
            ++m_running;
            ready.push_back(std::move(m_items.front()));
            m_items.pop_front();
        }
    }

    void submit(std::vector<Item>& ready) {
        if (ready.empty())
            return;
        auto self = std::static_pointer_cast<ConcurrentQueue>(shared_from_this());
        for (Item& item : ready) {
            Pool::shared().submit(
                [self, block = std::move(item.block), barrier = item.barrier] {
                    {
                        CurrentQueueScope current(self.get());
                        block();
                    }
                    self->finished(barrier);
                },
                m_lane);
        }
    }

    void finished(bool barrier) {
        std::vector<Item> ready;
        {
            std::lock_guard lock(m_lock);
            --m_running;
            if (barrier)
                m_barrierRunning = false;
            takeReadyLocked(ready);
        }
        submit(ready);
    }

    UnfairLock m_lock;
    Fifo<Item> m_items; // not yet started
    std::size_t m_running = 0;
    bool m_barrierRunning = false;
    int m_suspended = 0;
    const Lane m_lane;
    const bool m_global;
    const std::size_t m_width; // blocks running at once at most
};

// Qt hands a posted call to the main thread under a lock inside the Qt library, which
// ThreadSanitizer does not see; these tell it that what the poster did happens before the call.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
void handingOver(void* object) {
    __tsan_release(object);
}
void handedOver(void* object) {
    __tsan_acquire(object);
}
#else
void handingOver(void*) {}
void handedOver(void*) {}
#endif

// Runs its blocks on the thread of the QCoreApplication, from its event loop. Each pass runs the
// blocks that were queued when it started, so that the loop stays responsive.
class MainQueue final : public Queue {
public:
    MainQueue() : Queue(QStringLiteral("main")) {}

    bool isSerial() const override { return true; }

    void async(Block block) override {
        if (!block)
            return;
        bool post = false;
        {
            std::lock_guard lock(m_lock);
            m_items.push_back(std::move(block));
            if (!m_posted && m_suspended == 0)
                m_posted = post = true;
        }
        if (post)
            postDrain();
    }

    void sync(Block block) override {
        if (!block)
            return;
        if (isMainThread()) {
            CurrentQueueScope current(this);
            block();
            return;
        }
        syncThroughAsync(*this, block);
    }

    void barrierAsync(Block block) override { async(std::move(block)); }

    void suspend() override {
        std::lock_guard lock(m_lock);
        ++m_suspended;
    }

    void resume() override {
        bool post = false;
        {
            std::lock_guard lock(m_lock);
            if (m_suspended == 0) {
                reportUnbalancedResume(label());
                return;
            }
            if (--m_suspended == 0 && !m_posted && !m_items.empty())
                m_posted = post = true;
        }
        if (post)
            postDrain();
    }

private:
    void postDrain() {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) {
            // The blocks stay queued; the first async after the application exists posts them.
            {
                std::lock_guard lock(m_lock);
                m_posted = false;
            }
            if (!m_reportedNoApplication.exchange(true))
                devlog::error(QStringLiteral("Main queue used before the application object exists"));
            return;
        }
        handingOver(this);
        // The call is a lambda without captures (not even a function pointer): Qt stores the
        // functor on this thread and hands it over under its own lock, which ThreadSanitizer does
        // not see, so anything of it read on the main thread reads as a race (one the
        // suppressions cannot name once the sanitizer no longer remembers where it was written).
        // The queue is the one main queue.
        QMetaObject::invokeMethod(
            app,
            [] {
                const std::shared_ptr<Queue> main = Queue::main();
                auto& queue = static_cast<MainQueue&>(*main);
                handedOver(&queue);
                queue.drain();
            },
            Qt::QueuedConnection);
    }

    void drain() {
        CurrentQueueScope current(this);
        std::size_t batch = 0;
        {
            std::lock_guard lock(m_lock);
            batch = std::max<std::size_t>(m_items.size(), 1);
        }
        for (std::size_t n = 0; n < batch; ++n) {
            Block block;
            {
                std::lock_guard lock(m_lock);
                if (m_suspended > 0 || m_items.empty()) {
                    m_posted = false;
                    return;
                }
                block = std::move(m_items.front());
                m_items.pop_front();
            }
            block();
        }
        {
            std::lock_guard lock(m_lock);
            if (m_suspended > 0 || m_items.empty()) {
                m_posted = false;
                return;
            }
        }
        postDrain();
    }

    UnfairLock m_lock;
    Fifo<Block> m_items;
    bool m_posted = false;
    int m_suspended = 0;
    std::atomic<bool> m_reportedNoApplication = false;
};

std::atomic<std::size_t> g_defaultWidth = 0;

} // namespace

// ---------------------------------------------------------------------------------------------
// Queue

std::shared_ptr<Queue> Queue::serial(const QString& label, QoS qos) {
    return std::make_shared<SerialQueue>(label, qos);
}

std::shared_ptr<Queue> Queue::concurrent(const QString& label, QoS qos) {
    return std::make_shared<ConcurrentQueue>(label, qos, false);
}

std::shared_ptr<Queue> Queue::concurrent(const QString& label, std::size_t width, QoS qos) {
    return std::make_shared<ConcurrentQueue>(label, qos, false, width);
}

std::shared_ptr<Queue> Queue::main() {
    static const std::shared_ptr<Queue>* queue = new std::shared_ptr<Queue>(std::make_shared<MainQueue>());
    return *queue;
}

std::shared_ptr<Queue> Queue::global(QoS qos) {
    static const std::shared_ptr<Queue>* queues = [] {
        auto* made = new std::shared_ptr<Queue>[5];
        const QoS all[] = {QoS::UserInteractive, QoS::UserInitiated, QoS::Default, QoS::Utility,
                           QoS::Background};
        const char* names[] = {"user-interactive", "user-initiated", "default", "utility", "background"};
        for (int i = 0; i < 5; ++i)
            made[i] = std::make_shared<ConcurrentQueue>(
                QStringLiteral("global (%1)").arg(QLatin1String(names[i])), all[i], true);
        return made;
    }();
    return queues[static_cast<int>(qos)];
}

bool Queue::isMainThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void Queue::asyncAfter(Duration delay, Block block) {
    if (!block)
        return;
    if (delay <= Duration::zero()) {
        async(std::move(block));
        return;
    }
    TimerThread::shared().add(
        deadlineAfter(delay),
        [self = shared_from_this(), block = std::move(block)]() mutable { self->async(std::move(block)); });
}

// ---------------------------------------------------------------------------------------------
// Group

struct Group::State {
    std::mutex mutex;
    std::condition_variable cv;
    long count = 0;
    std::vector<std::pair<QueuePtr, Block>> notifications;

    static void leave(const std::shared_ptr<State>& state) {
        std::vector<std::pair<QueuePtr, Block>> due;
        {
            std::lock_guard lock(state->mutex);
            if (state->count == 0) {
                devlog::error(QStringLiteral("Group left more often than entered"));
                return;
            }
            if (--state->count > 0)
                return;
            due.swap(state->notifications);
            state->cv.notify_all();
        }
        for (auto& [queue, block] : due)
            queue->async(std::move(block));
    }
};

void Queue::async(Group& group, Block block) {
    if (!block)
        return;
    group.enter();
    async([state = group.m_state, block = std::move(block)] {
        block();
        Group::State::leave(state);
    });
}

Group::Group() : m_state(std::make_shared<State>()) {}

Group::~Group() = default;

void Group::enter() {
    std::lock_guard lock(m_state->mutex);
    ++m_state->count;
}

void Group::leave() {
    State::leave(m_state);
}

bool Group::wait(Duration timeout) {
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->count == 0)
            return true;
        if (timeout <= Duration::zero())
            return false;
    }
    BlockingScope blocking;
    std::unique_lock lock(m_state->mutex);
    return waitFor(m_state->cv, lock, timeout, [this] { return m_state->count == 0; });
}

void Group::notify(const QueuePtr& queue, Block block) {
    if (!queue || !block) {
        devlog::error(QStringLiteral("Group::notify called without a queue or a block"));
        return;
    }
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->count > 0) {
            m_state->notifications.emplace_back(queue, std::move(block));
            return;
        }
    }
    queue->async(std::move(block));
}

// ---------------------------------------------------------------------------------------------
// Semaphore

struct Semaphore::State {
    std::mutex mutex;
    std::condition_variable cv;
    long value = 0;
    long waiters = 0;
};

Semaphore::Semaphore(long count) : m_state(std::make_unique<State>()) {
    if (count < 0) {
        devlog::error(QStringLiteral("Semaphore made with a negative count; using 0"));
        count = 0;
    }
    m_state->value = count;
}

Semaphore::~Semaphore() = default;

bool Semaphore::signal() {
    std::lock_guard lock(m_state->mutex);
    ++m_state->value;
    if (m_state->waiters == 0)
        return false;
    m_state->cv.notify_one();
    return true;
}

bool Semaphore::wait(Duration timeout) {
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->value > 0) {
            --m_state->value;
            return true;
        }
        if (timeout <= Duration::zero())
            return false;
    }
    BlockingScope blocking;
    std::unique_lock lock(m_state->mutex);
    ++m_state->waiters;
    const bool ready = waitFor(m_state->cv, lock, timeout, [this] { return m_state->value > 0; });
    --m_state->waiters;
    if (ready)
        --m_state->value;
    return ready;
}

// ---------------------------------------------------------------------------------------------
// BlockingScope, pool settings

BlockingScope::BlockingScope() : m_active(tlsIsWorker && Pool::shared().willBlock()) {}

BlockingScope::~BlockingScope() {
    if (m_active)
        Pool::shared().didUnblock();
}

PoolStatistics poolStatistics() {
    return Pool::shared().statistics();
}

void setIdleThreadTimeout(Duration timeout) {
    Pool::shared().setIdleTimeout(timeout);
}

std::size_t shutdown(Duration timeout) {
    std::function<void()> pump;
    if (QCoreApplication* app = QCoreApplication::instance(); app && Queue::isMainThread())
        pump = [app] { QCoreApplication::sendPostedEvents(app, QEvent::MetaCall); };
    g_stopped.store(true, std::memory_order_release);
    TimerThread::shared().stop();
    const std::size_t left = Pool::shared().stop(timeout, pump);
    if (left > 0)
        devlog::error(QStringLiteral("Dispatch stopped with %1 worker threads still running a block").arg(left));
    return left;
}

void setPoolWidth(std::size_t width) {
    Pool::shared().setWidth(width);
}

// ---------------------------------------------------------------------------------------------
// concurrentPerform

std::size_t defaultWidth() {
    const std::size_t width = g_defaultWidth.load(std::memory_order_relaxed);
    if (width > 0)
        return width;
    // The performance cores, read once.
    static const std::size_t cores = static_cast<std::size_t>(MachineInfo().usableCoreCount());
    return cores;
}

void setDefaultWidth(std::size_t width) {
    g_defaultWidth.store(width, std::memory_order_relaxed);
}

namespace {

// What the caller and its helpers share. Helpers that start after the caller has finished the
// loop find it closed and leave without touching the function.
struct PerformState {
    std::atomic<std::size_t> next = 0;
    std::size_t iterations = 0;
    std::size_t chunk = 1;
    const std::function<void(std::size_t)>* fn = nullptr;
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t running = 0;
    bool closed = false;

    void work() {
        clearUpperVectorState();
        for (;;) {
            const std::size_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
            if (begin >= iterations)
                return;
            const std::size_t end = std::min(iterations, begin + chunk);
            for (std::size_t i = begin; i < end; ++i)
                (*fn)(i);
        }
    }
};

} // namespace

void concurrentPerform(std::size_t iterations, const std::function<void(std::size_t)>& fn,
                       std::size_t width) {
    if (iterations == 0 || !fn)
        return;
    const std::size_t threads = std::min(width > 0 ? width : defaultWidth(), iterations);
    if (threads <= 1) {
        clearUpperVectorState();
        for (std::size_t i = 0; i < iterations; ++i)
            fn(i);
        return;
    }
    auto state = std::make_shared<PerformState>();
    state->iterations = iterations;
    // About eight claims per participant keeps the load balanced without contention.
    state->chunk = std::max<std::size_t>(1, iterations / (threads * 8));
    state->fn = &fn;

    Pool::shared().submit(
        [state] {
            {
                std::lock_guard lock(state->mutex);
                if (state->closed)
                    return;
                ++state->running;
            }
            state->work();
            std::lock_guard lock(state->mutex);
            if (--state->running == 0 && state->closed)
                state->cv.notify_all();
        },
        laneHigh, threads - 1);

    state->work();
    std::unique_lock lock(state->mutex);
    state->closed = true;
    if (state->running == 0)
        return;
    // A helper still runs its last iterations, which may wait for the pool themselves (a write
    // throttled by a semaphore): this thread lets the pool start another worker meanwhile.
    lock.unlock();
    BlockingScope blocking;
    lock.lock();
    state->cv.wait(lock, [&] { return state->running == 0; });
}

// ---------------------------------------------------------------------------------------------
// Timer

struct Timer::State {
    std::mutex mutex;
    std::condition_variable cv;
    QueuePtr queue;
    Block handler;
    std::uint64_t generation = 0; // grows with every schedule and cancel
    bool active = false;          // armed: a fire is still to come
    bool queued = false;          // a run of the handler waits in the queue
    bool running = false;
    bool merged = false; // a fire came while the handler was queued or running
    bool destroyed = false;
    std::thread::id runningOn;
    Duration interval{};
    Clock::time_point deadline;

    static void arm(const std::shared_ptr<State>& state, std::uint64_t generation, Clock::time_point when) {
        TimerThread::shared().add(
            when, [weak = std::weak_ptr<State>(state), generation] { fire(weak, generation); });
    }

    // Called on the timer thread when a deadline is due.
    static void fire(const std::weak_ptr<State>& weak, std::uint64_t generation) {
        std::shared_ptr<State> state = weak.lock();
        if (!state)
            return;
        bool enqueue = false;
        {
            std::lock_guard lock(state->mutex);
            if (state->generation != generation || !state->active)
                return;
            if (state->queued || state->running) {
                state->merged = true;
            } else {
                state->queued = enqueue = true;
            }
            if (state->interval > Duration::zero()) {
                const Clock::time_point now = Clock::now();
                Clock::time_point next = addSaturating(state->deadline, state->interval);
                if (next <= now) {
                    // Fires that were missed are skipped; the timer keeps its phase.
                    const auto missed = (now - state->deadline) / state->interval;
                    next = addSaturating(state->deadline, state->interval * (missed + 1));
                }
                state->deadline = next;
                arm(state, generation, next);
            } else {
                state->active = false;
            }
        }
        if (enqueue)
            enqueueRun(state, generation);
    }

    // Queues one run of the handler for the generation that was current when it was decided.
    static void enqueueRun(const std::shared_ptr<State>& state, std::uint64_t generation) {
        QueuePtr queue;
        {
            std::lock_guard lock(state->mutex);
            queue = state->queue;
        }
        queue->async([state, generation] { run(state, generation); });
    }

    static void run(const std::shared_ptr<State>& state, std::uint64_t generation) {
        bool runNow = false;
        bool requeue = false;
        std::uint64_t current = 0;
        {
            std::lock_guard lock(state->mutex);
            current = state->generation;
            state->queued = false;
            if (state->destroyed) {
                // The timer is gone; nothing runs any more.
            } else if (state->generation == generation) {
                state->running = runNow = true;
                state->runningOn = std::this_thread::get_id();
            } else if (state->merged && !state->running) {
                // Rescheduled meanwhile and the new schedule fired into this run: run it for that.
                state->merged = false;
                state->queued = requeue = true;
            }
        }
        if (requeue)
            enqueueRun(state, current);
        if (!runNow)
            return;
        state->handler();
        Block released;
        bool again = false;
        std::uint64_t next = 0;
        {
            std::lock_guard lock(state->mutex);
            next = state->generation;
            state->running = false;
            state->runningOn = {};
            state->cv.notify_all();
            if (state->destroyed)
                released = std::move(state->handler);
            else if (state->merged && !state->queued) {
                state->merged = false;
                state->queued = again = true;
            }
        }
        if (again)
            enqueueRun(state, next);
    }
};

Timer::Timer(QueuePtr queue, Block handler) : m_state(std::make_shared<State>()) {
    if (!queue) {
        devlog::error(QStringLiteral("Timer made without a queue; using the default global queue"));
        queue = Queue::global();
    }
    m_state->queue = std::move(queue);
    m_state->handler = std::move(handler);
}

Timer::~Timer() {
    Block released;
    {
        std::unique_lock lock(m_state->mutex);
        ++m_state->generation;
        m_state->active = false;
        m_state->merged = false;
        m_state->destroyed = true;
        if (m_state->running && m_state->runningOn != std::this_thread::get_id()) {
            lock.unlock();
            BlockingScope blocking;
            lock.lock();
            m_state->cv.wait(lock, [this] { return !m_state->running; });
        }
        if (!m_state->running)
            released = std::move(m_state->handler);
    }
}

void Timer::schedule(Duration start, Duration interval, Duration leeway) {
    (void)leeway; // deadlines are met as closely as the system allows, which is within any leeway
    std::lock_guard lock(m_state->mutex);
    if (!m_state->handler) {
        devlog::error(QStringLiteral("Timer scheduled without a handler"));
        return;
    }
    ++m_state->generation;
    m_state->active = true;
    m_state->merged = false;
    m_state->interval = std::max(interval, Duration::zero());
    m_state->deadline = start == forever ? Clock::time_point::max() : deadlineAfter(start);
    State::arm(m_state, m_state->generation, m_state->deadline);
}

void Timer::cancel() {
    std::lock_guard lock(m_state->mutex);
    ++m_state->generation;
    m_state->active = false;
    m_state->merged = false;
}

bool Timer::isActive() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->active;
}

} // namespace nl::dispatch
