#pragma once

// The lock of short critical sections in small shared containers and caches. Not re-entrant.
// Meets the Lockable requirements, so std::lock_guard and std::scoped_lock work with it.

#include <mutex>

namespace nl {

class UnfairLock {
public:
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    bool try_lock() { return m_mutex.try_lock(); }

private:
    std::mutex m_mutex;
};

} // namespace nl
