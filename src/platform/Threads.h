#pragma once

// The program's own threads. Every thread that runs the program's code is started here: the
// dispatch workers and the timer thread, the network threads of the URL sessions and the
// analytics transport, the file watcher's inotify reader and the short helpers of a copy or a
// download. Each is named and recorded from its start until its body returns.
//
// Threads that other libraries start (GLib's worker, pool and D-Bus threads, Qt's X event reader,
// D-Bus thread, proxy look-up and pools) are not recorded: they run none of our code, and their
// libraries end them on their own terms.
//
// The program's end checks the record (leftAtExit): a thread of ours that still runs would use
// what the end of the process destroys.
//
// Thread-safe: every function may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include <QString>
#include <QStringList>

namespace nl::threads {

// A recorded thread: a joinable thread as std::thread is, whose destructor joins as
// std::jthread's does. join() returns once the system thread is gone (pthread_join), not only its
// body, so nothing of it is left when its owner goes on.
class Thread {
public:
    Thread() noexcept = default;
    // Starts `body` on a new thread named `name` (the system keeps its first 15 bytes; the
    // record keeps all of it). Throws std::system_error when no thread can be started.
    Thread(const QString& name, std::function<void()> body);
    ~Thread();
    Thread(Thread&& other) noexcept : m_thread(std::move(other.m_thread)), m_serial(other.m_serial) {}
    // Joins the thread this one held, if it is still joinable.
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool joinable() const noexcept { return m_thread.joinable(); }
    std::thread::id id() const noexcept { return m_thread.get_id(); }
    // True on the thread itself.
    bool isCurrent() const noexcept { return m_thread.get_id() == std::this_thread::get_id(); }
    void join();
    // Lets the thread end on its own; the calling thread may be this one (which cannot join
    // itself). It stays recorded until its body returns and is joined by the registry after
    // that: at the next start or detach, or by leftAtExit at the latest.
    void detach();

private:
    std::thread m_thread;
    std::uint64_t m_serial = 0; // its record
};

// The names of the recorded threads whose bodies have not returned, the calling one left out, in
// the order they were started.
QStringList running();

// The program's end: waits up to `timeout` for the detached threads to return from their bodies
// and joins those that did, then answers the recorded threads that still run (the calling one
// left out). Empty when no thread of ours is left.
QStringList leftAtExit(std::chrono::milliseconds timeout = std::chrono::seconds(5));

} // namespace nl::threads
