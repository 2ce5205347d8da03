#pragma once

// A render clock that moves only when the test advances it. The waits under way can be listed
// (their deadlines from now), so a test can see that a wait has begun before it moves time past
// its limit.

#include "render/engine/RenderClock.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace nl::test {

class ManualRenderClock final : public render::RenderClock {
public:
    TimePoint now() const override {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    void waitUntil(const std::shared_ptr<render::WaitPoint>& point, std::unique_lock<std::mutex>& lock,
                   TimePoint deadline) override {
        std::uint64_t id = 0;
        {
            // Registered under the clock's lock: an advance either sees the wait or happened before
            // the deadline was compared.
            std::lock_guard guard(m_mutex);
            if (m_now >= deadline)
                return;
            id = ++m_nextID;
            m_waits.push_back({id, point, deadline});
        }
        point->changed.wait(lock);
        std::lock_guard guard(m_mutex);
        std::erase_if(m_waits, [id](const Wait& wait) { return wait.id == id; });
    }

    void advance(Duration by) {
        std::vector<std::shared_ptr<render::WaitPoint>> woken;
        {
            std::lock_guard lock(m_mutex);
            m_now += by;
            for (const Wait& wait : m_waits)
                if (wait.deadline <= m_now)
                    if (auto point = wait.point.lock())
                        woken.push_back(std::move(point));
        }
        for (const auto& point : woken)
            point->notify();
    }
    // The deadlines of the waits under way, from now, shortest first.
    std::vector<Duration> pendingWaits() const {
        std::lock_guard lock(m_mutex);
        std::vector<Duration> result;
        for (const Wait& wait : m_waits)
            result.push_back(wait.deadline - m_now);
        std::sort(result.begin(), result.end());
        return result;
    }
    bool hasPendingWait(Duration remaining) const {
        const auto waits = pendingWaits();
        return std::find(waits.begin(), waits.end(), remaining) != waits.end();
    }

private:
    struct Wait {
        std::uint64_t id;
        std::weak_ptr<render::WaitPoint> point;
        TimePoint deadline;
    };
    mutable std::mutex m_mutex;
    TimePoint m_now{};
    std::uint64_t m_nextID = 0;
    std::vector<Wait> m_waits;
};

} // namespace nl::test
