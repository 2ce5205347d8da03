#pragma once

// The user-visible log of the application. Every subsystem reports what a user may want to see
// as one short line with a category ("import", "fs", "match", …) and a level (0 normal,
// 1 warning, 2 error; other values are kept as they are). The console keeps every line in
// arrival order until clear() and hands each new line to its one delegate, the console window,
// on the main queue. Nothing of it reaches the developer log or a file.
//
// One console per process (sharedConsole(), never destroyed); tests may make their own.
// Any thread may log: the caller only takes the time and formats the text; appending and
// delivery run later on the console's serial queue and the main queue.

#include "foundation/console/NLFConsoleLine.h"
#include "platform/Dispatch.h"
#include "platform/StringFormat.h"
#include "platform/UnfairLock.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <QDateTime>
#include <QString>
#include <QVariantList>

namespace nl {

class NLFConsole;

class NLFConsoleDelegate {
public:
    virtual ~NLFConsoleDelegate() = default;
    // One new line, on the main queue.
    virtual void log(const std::shared_ptr<NLFConsole>& console, const QDateTime& ts, const QString& ns,
                     std::int64_t level, const QString& line) = 0;
};

class NLFConsole : public std::enable_shared_from_this<NLFConsole> {
    struct Token {};

public:
    enum Level : std::int64_t { LevelNormal = 0, LevelWarning = 1, LevelError = 2 };

    static const std::shared_ptr<NLFConsole>& sharedConsole();
    // A console of its own, for tests.
    static std::shared_ptr<NLFConsole> create();
    explicit NLFConsole(Token);

    // The format is a message template of StringFormat.h ("%@", "%d", "%.0f", …); numbers never
    // depend on the locale.
    template <typename... Args>
    void log(const QString& ns, const QString& format, const Args&... args) {
        log(ns, LevelNormal, format, QVariantList{formatdetail::argument(args)...});
    }
    template <typename... Args>
    void warning(const QString& ns, const QString& format, const Args&... args) {
        log(ns, LevelWarning, format, QVariantList{formatdetail::argument(args)...});
    }
    template <typename... Args>
    void error(const QString& ns, const QString& format, const Args&... args) {
        log(ns, LevelError, format, QVariantList{formatdetail::argument(args)...});
    }
    template <typename... Args>
    void log(const QString& ns, std::int64_t level, const QString& format, const Args&... args) {
        log(ns, level, format, QVariantList{formatdetail::argument(args)...});
    }
    // The form the others forward to: takes the time, formats, and queues the line.
    void log(const QString& ns, std::int64_t level, const QString& format, const QVariantList& arguments);

    // Schedules the removal of every line kept so far; lines logged after this call stay. The
    // delegate is not told.
    void clear();

    // The delegate is held weakly; it receives only lines appended after it was set.
    std::weak_ptr<NLFConsoleDelegate> delegate() const;
    void setDelegate(std::weak_ptr<NLFConsoleDelegate> delegate);

    const dispatch::QueuePtr& queue() const { return m_queue; }
    // A copy of the kept lines, oldest first, once everything queued before has run. Must not be
    // called on the console's queue.
    std::vector<NLFConsoleLine> lines() const;

    ~NLFConsole();

private:
    struct Entry;
    void push(Entry* entry);
    void drain();
    void appendOnQueue(NLFConsoleLine line);

    dispatch::QueuePtr m_queue;
    mutable UnfairLock m_delegateLock;
    std::weak_ptr<NLFConsoleDelegate> m_delegate;
    std::vector<NLFConsoleLine> m_lines; // only touched on m_queue

    // Lines and clear requests waiting for the queue: callers push without taking a lock, and
    // one drain task at a time moves them, in push order, onto the queue's list.
    std::atomic<Entry*> m_inbox{nullptr};
    std::atomic<std::int64_t> m_waiting{0};
};

} // namespace nl
