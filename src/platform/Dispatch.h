#pragma once

// A small dispatch layer: serial and concurrent queues, a main queue bound to the Qt event loop,
// groups, counting semaphores, concurrent loops, repeating timers and once.
//
// Queues are cheap handles (a few hundred bytes, no thread of their own): a serial queue runs
// its blocks one at a time, in order, on the shared worker pool; a concurrent queue runs them
// in parallel on the same pool. The pool grows when its workers block in waits of this layer
// (Group::wait, Semaphore::wait, Queue::sync), so nested waits never starve it.
//
// Thread-safe: every operation may be called from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include <QString>

// Qt's keyword macro `forever` would swallow the constant below; Qt's own headers use Q_FOREVER.
#ifdef forever
#undef forever
#endif

namespace nl::dispatch {

using Block = std::function<void()>;
using Duration = std::chrono::nanoseconds;

// Waits without a limit.
inline constexpr Duration forever = Duration::max();

enum class QoS { UserInteractive, UserInitiated, Default, Utility, Background };

class Group;

class Queue : public std::enable_shared_from_this<Queue> {
public:
    virtual ~Queue() = default;

    // A new serial queue ("LibraryDocument (watch)" and the like).
    static std::shared_ptr<Queue> serial(const QString& label, QoS qos = QoS::Default);
    // A new concurrent queue running on the shared pool.
    static std::shared_ptr<Queue> concurrent(const QString& label, QoS qos = QoS::Default);
    // A concurrent queue that runs at most `width` of its blocks at once (0: no limit); the
    // others wait in the queue, not in the pool. For many small jobs that may each wait (a file
    // coordination, the main thread): however long they wait, they hold `width` workers, not one
    // each, and the pool does not grow a worker for every one of them.
    static std::shared_ptr<Queue> concurrent(const QString& label, std::size_t width, QoS qos = QoS::Default);
    // The queue of the main thread: blocks run from the Qt event loop of the QCoreApplication
    // (posted to the thread that owns the application object).
    static std::shared_ptr<Queue> main();
    // The shared global concurrent queue of a quality of service.
    static std::shared_ptr<Queue> global(QoS qos = QoS::Default);
    // True on the main thread.
    static bool isMainThread();

    const QString& label() const { return m_label; }
    virtual bool isSerial() const = 0;

    // Runs the block later. Never runs it before returning.
    virtual void async(Block block) = 0;
    // Runs the block and waits for it. On a serial queue it runs after everything queued before.
    // Calling sync on the serial queue one is already running on deadlocks on other platforms;
    // here it writes an error line and runs the block at once. On the main queue, called from
    // the main thread, it runs the block at once.
    virtual void sync(Block block) = 0;
    // Runs the block after the delay.
    void asyncAfter(Duration delay, Block block);
    // Runs the block as a member of the group: enter before queueing, leave when it has run.
    void async(Group& group, Block block);
    // On a concurrent queue: waits for everything queued before, runs the block alone, then lets
    // the rest run. On a serial queue it is async.
    virtual void barrierAsync(Block block) = 0;

    // Suspension is counted: a queue runs blocks only while every suspend has been resumed.
    // A block that is already running finishes.
    virtual void suspend() = 0;
    virtual void resume() = 0;

    // On a serial queue: lets the blocks it holds now run ahead of the pool's waiting blocks of
    // lower service classes (one more run of the queue goes to the front), for work that others
    // wait for. Order and one-at-a-time stay; nothing happens while a thread runs the queue.
    // Elsewhere nothing. Never waits.
    virtual void expedite() {}

protected:
    explicit Queue(QString label) : m_label(std::move(label)) {}

private:
    QString m_label;
};

using QueuePtr = std::shared_ptr<Queue>;

// A set of tasks to wait for together.
class Group {
public:
    Group();
    ~Group();
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    void enter();
    void leave();
    // Waits until every entered task has left. Returns false on time-out.
    bool wait(Duration timeout = forever);
    // Runs the block on the queue once the group is empty (at once if it is empty now).
    void notify(const QueuePtr& queue, Block block);

private:
    friend class Queue;
    struct State;
    std::shared_ptr<State> m_state;
};

// A counting semaphore. A count of 0 makes every wait block until a signal.
class Semaphore {
public:
    explicit Semaphore(long count);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Returns true when a waiter was woken.
    bool signal();
    // Returns false on time-out.
    bool wait(Duration timeout = forever);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Tells the pool that the calling worker is about to block outside this layer (a file lock, a
// condition variable of its own), so that another worker may be started meanwhile.
class BlockingScope {
public:
    BlockingScope();
    ~BlockingScope();
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;

private:
    bool m_active;
};

// Runs fn(i) for every i in [0, iterations) and returns when all have run. The calling thread
// takes part; at most `width` threads run at once (0 = the number of performance cores), never
// more than iterations. Use from any thread, also from inside a pool worker.
void concurrentPerform(std::size_t iterations, const std::function<void(std::size_t)>& fn,
                       std::size_t width = 0);

// The number of workers concurrentPerform uses by default (at least 1).
std::size_t defaultWidth();
// Sets the default width (0 restores the number of performance cores). For tests and benchmarks.
void setDefaultWidth(std::size_t width);

// What the shared worker pool is doing right now. For tests and diagnostics.
struct PoolStatistics {
    std::size_t threads = 0; // workers alive
    std::size_t idle = 0;    // workers waiting for work
    std::size_t blocked = 0; // workers inside a wait of this layer or a BlockingScope
    std::size_t pending = 0; // blocks waiting for a worker
};
PoolStatistics poolStatistics();
// How long a worker waits for work before it ends (10 s unless changed). For tests.
void setIdleThreadTimeout(Duration timeout);
// How many workers of the pool may run at once, besides those blocked in a wait of this layer or
// a BlockingScope (0 restores one per processor the process may run on, at least two). For
// tests that check nothing waits for a free worker on a machine of one or two processors; the
// environment variable NL_POOL_WIDTH sets it for a whole run.
void setPoolWidth(std::size_t width);

// Ends the shared pool and the timer thread at the end of a program, while its application
// object still exists: blocks that wait for a worker and deadlines still to come are dropped,
// blocks that run are waited for (on the main thread the main queue's blocks keep running
// meanwhile, for those that wait for it), and every worker thread is joined. Afterwards blocks
// given to async and new deadlines are dropped, and sync runs the block on the calling thread.
// Returns how many workers still ran a block when the timeout passed (they are left running).
std::size_t shutdown(Duration timeout = std::chrono::seconds(10));

// A repeating or one-shot timer that runs its handler on a queue.
class Timer {
public:
    Timer(QueuePtr queue, Block handler);
    // Cancels, then waits for a handler that runs on another thread to finish, so that what the
    // handler uses may be destroyed right after.
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Starts (or restarts) the timer: first fire after `start`, then every `interval`
    // (Duration::zero() = once). The leeway allows the timer to fire up to that much late.
    // A `start` of `forever` arms nothing. Fires that come while the handler still runs or
    // waits are merged into one more run; the handler never runs twice at once.
    void schedule(Duration start, Duration interval, Duration leeway = Duration::zero());
    // Stops the timer; a handler already running finishes. Safe to call from the handler.
    void cancel();
    bool isActive() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// Runs fn exactly once for the flag, whichever thread comes first; others wait until it has run.
using OnceFlag = std::once_flag;
template <typename Fn>
void once(OnceFlag& flag, Fn&& fn) {
    std::call_once(flag, std::forward<Fn>(fn));
}

} // namespace nl::dispatch
