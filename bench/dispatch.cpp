// The dispatch layer against plain std::thread code doing the same work:
// 1 M empty blocks through a serial queue, and a concurrent loop of 1 M empty iterations.

#include "platform/Dispatch.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

constexpr std::size_t taskCount = 1'000'000;

// The baseline serial queue: one thread taking std::function blocks from a mutex-guarded deque.
class ThreadQueue {
public:
    ThreadQueue() : m_worker([this] { run(); }) {}
    ~ThreadQueue() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_one();
        m_worker.join();
    }

    void async(std::function<void()> block) {
        {
            std::lock_guard lock(m_mutex);
            m_items.push_back(std::move(block));
        }
        m_wake.notify_one();
    }

    // Waits until everything queued so far has run.
    void drain() {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        async([&] {
            std::lock_guard lock(mutex);
            finished = true;
            done.notify_one();
        });
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return finished; });
    }

private:
    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_stopping || !m_items.empty(); });
            if (m_items.empty())
                return;
            auto block = std::move(m_items.front());
            m_items.pop_front();
            lock.unlock();
            block();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_items;
    bool m_stopping = false;
    std::thread m_worker;
};

void SerialQueueEmptyTasks(benchmark::State& state) {
    auto queue = nl::dispatch::Queue::serial(QStringLiteral("bench"));
    for (auto _ : state) {
        for (std::size_t i = 0; i < taskCount; ++i)
            queue->async([] {});
        queue->sync([] {});
    }
    state.SetItemsProcessed(std::int64_t(state.iterations() * taskCount));
}
BENCHMARK(SerialQueueEmptyTasks)->Unit(benchmark::kMillisecond)->UseRealTime();

void ThreadQueueEmptyTasks(benchmark::State& state) {
    ThreadQueue queue;
    for (auto _ : state) {
        for (std::size_t i = 0; i < taskCount; ++i)
            queue.async([] {});
        queue.drain();
    }
    state.SetItemsProcessed(std::int64_t(state.iterations() * taskCount));
}
BENCHMARK(ThreadQueueEmptyTasks)->Unit(benchmark::kMillisecond)->UseRealTime();

void ConcurrentPerformEmpty(benchmark::State& state) {
    const std::function<void(std::size_t)> body = [](std::size_t i) { benchmark::DoNotOptimize(i); };
    for (auto _ : state)
        nl::dispatch::concurrentPerform(taskCount, body);
    state.SetItemsProcessed(std::int64_t(state.iterations() * taskCount));
    state.counters["width"] = double(nl::dispatch::defaultWidth());
}
BENCHMARK(ConcurrentPerformEmpty)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline fan-out: as many fresh threads as the default width, each with an equal slice.
void ThreadFanOutEmpty(benchmark::State& state) {
    const std::function<void(std::size_t)> body = [](std::size_t i) { benchmark::DoNotOptimize(i); };
    const std::size_t width = nl::dispatch::defaultWidth();
    for (auto _ : state) {
        std::vector<std::thread> threads;
        threads.reserve(width);
        for (std::size_t t = 0; t < width; ++t) {
            threads.emplace_back([&, t] {
                const std::size_t begin = taskCount * t / width;
                const std::size_t end = taskCount * (t + 1) / width;
                for (std::size_t i = begin; i < end; ++i)
                    body(i);
            });
        }
        for (auto& thread : threads)
            thread.join();
    }
    state.SetItemsProcessed(std::int64_t(state.iterations() * taskCount));
}
BENCHMARK(ThreadFanOutEmpty)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
