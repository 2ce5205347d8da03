#include "platform/Threads.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <pthread.h>
#include <utility>
#include <vector>

#include <QByteArray>

namespace nl::threads {

namespace {

struct Registry {
    std::mutex mutex;
    std::condition_variable returned; // the body of a thread returned
    std::uint64_t nextSerial = 1;
    std::map<std::uint64_t, QString> running; // by serial: in the order they were started
    std::vector<std::pair<std::uint64_t, std::thread>> detached;

    static Registry& shared() {
        static Registry* registry = new Registry; // kept to the process's end: threads use it
        return *registry;
    }

    bool hasReturnedLocked(std::uint64_t serial) const { return !running.contains(serial); }

    // The detached threads whose bodies have returned, to be joined once the lock is let go
    // (a join waits for the thread's last steps, which are outside our code).
    std::vector<std::thread> takeReturnedLocked() {
        std::vector<std::thread> taken;
        std::erase_if(detached, [&](auto& entry) {
            if (!hasReturnedLocked(entry.first))
                return false;
            taken.push_back(std::move(entry.second));
            return true;
        });
        return taken;
    }
};

// The serial of the recorded thread that runs this, 0 on any other.
thread_local std::uint64_t tlsSerial = 0;

void joinAll(std::vector<std::thread>& threads) {
    for (std::thread& thread : threads)
        thread.join();
}

// The system keeps 15 bytes of a thread's name; a character is never cut in two.
void setSystemName(std::thread& thread, const QString& name) {
    QString shortened = name;
    while (shortened.toUtf8().size() > 15)
        shortened.chop(1);
    pthread_setname_np(thread.native_handle(), shortened.toUtf8().constData());
}

QStringList runningLocked(const Registry& registry) {
    QStringList names;
    for (const auto& [serial, name] : registry.running)
        if (serial != tlsSerial)
            names.append(name);
    return names;
}

} // namespace

Thread::Thread(const QString& name, std::function<void()> body) {
    Registry& registry = Registry::shared();
    std::vector<std::thread> returned;
    {
        const std::lock_guard lock(registry.mutex);
        m_serial = registry.nextSerial++;
        // Recorded before it starts, so that no moment of it goes unrecorded.
        registry.running.emplace(m_serial, name);
        returned = registry.takeReturnedLocked();
    }
    joinAll(returned);
    try {
        m_thread = std::thread([serial = m_serial, body = std::move(body)]() mutable {
            tlsSerial = serial;
            body();
            body = nullptr; // what it holds goes while the thread is still recorded
            Registry& registry = Registry::shared();
            {
                const std::lock_guard lock(registry.mutex);
                registry.running.erase(serial);
            }
            registry.returned.notify_all();
        });
        // Named here, so that it carries its name as soon as it is started.
        setSystemName(m_thread, name);
    } catch (...) {
        const std::lock_guard lock(registry.mutex);
        registry.running.erase(m_serial);
        throw;
    }
}

Thread::~Thread() {
    if (m_thread.joinable())
        m_thread.join();
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        if (m_thread.joinable())
            m_thread.join();
        m_thread = std::move(other.m_thread);
        m_serial = other.m_serial;
    }
    return *this;
}

void Thread::join() {
    m_thread.join();
}

void Thread::detach() {
    if (!m_thread.joinable())
        return;
    Registry& registry = Registry::shared();
    std::vector<std::thread> returned;
    {
        const std::lock_guard lock(registry.mutex);
        returned = registry.takeReturnedLocked();
        registry.detached.emplace_back(m_serial, std::move(m_thread));
    }
    joinAll(returned);
}

QStringList running() {
    Registry& registry = Registry::shared();
    const std::lock_guard lock(registry.mutex);
    return runningLocked(registry);
}

QStringList leftAtExit(std::chrono::milliseconds timeout) {
    Registry& registry = Registry::shared();
    std::vector<std::thread> returned;
    QStringList left;
    {
        std::unique_lock lock(registry.mutex);
        registry.returned.wait_for(lock, timeout, [&] {
            for (const auto& [serial, thread] : registry.detached)
                if (serial != tlsSerial && !registry.hasReturnedLocked(serial))
                    return false;
            return true;
        });
        returned = registry.takeReturnedLocked();
        left = runningLocked(registry);
    }
    joinAll(returned);
    return left;
}

} // namespace nl::threads
