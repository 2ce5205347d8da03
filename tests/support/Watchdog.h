#pragma once

// Ends the test program when a scenario that could deadlock has not finished in time, so that a
// hang fails the run with a message instead of stalling it. Arm it around the scenario; leaving
// the scope disarms it.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace nl::test {

class Watchdog {
public:
    Watchdog(std::chrono::milliseconds timeout, std::string what)
        : m_thread([this, timeout, what = std::move(what)] {
              std::unique_lock lock(m_mutex);
              if (m_changed.wait_for(lock, timeout, [this] { return m_disarmed; }))
                  return;
              std::fprintf(stderr, "Watchdog: %s did not finish within %lld ms\n", what.c_str(),
                           static_cast<long long>(timeout.count()));
              std::fflush(stderr);
              std::_Exit(EXIT_FAILURE);
          }) {}

    ~Watchdog() {
        {
            std::lock_guard lock(m_mutex);
            m_disarmed = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_disarmed = false;
    std::thread m_thread; // last: starts once the members above exist
};

} // namespace nl::test
