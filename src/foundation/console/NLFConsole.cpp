#include "foundation/console/NLFConsole.h"

#include <mutex>
#include <optional>
#include <thread>

namespace nl {

const std::shared_ptr<NLFConsole>& NLFConsole::sharedConsole() {
    // Never destroyed: lines may be logged until the process ends.
    static const auto* console = new std::shared_ptr<NLFConsole>(create());
    return *console;
}

std::shared_ptr<NLFConsole> NLFConsole::create() {
    return std::make_shared<NLFConsole>(Token{});
}

NLFConsole::NLFConsole(Token)
    : m_queue(dispatch::Queue::serial(QStringLiteral("NLFConsole"), dispatch::QoS::Utility)) {}

// One pushed line, or a clear request (no line).
struct NLFConsole::Entry {
    std::optional<NLFConsoleLine> line;
    Entry* next = nullptr;
};

NLFConsole::~NLFConsole() {
    Entry* entry = m_inbox.exchange(nullptr);
    while (entry) {
        Entry* next = entry->next;
        delete entry;
        entry = next;
    }
}

void NLFConsole::log(const QString& ns, std::int64_t level, const QString& format,
                     const QVariantList& arguments) {
    // The time of the call, before the text is formatted.
    QDateTime ts = QDateTime::currentDateTimeUtc();
    push(new Entry{NLFConsoleLine{std::move(ts), ns, level, stringWithFormat(format, arguments)}});
}

void NLFConsole::clear() {
    push(new Entry{});
}

void NLFConsole::push(Entry* entry) {
    entry->next = m_inbox.load(std::memory_order_relaxed);
    while (!m_inbox.compare_exchange_weak(entry->next, entry, std::memory_order_release,
                                          std::memory_order_relaxed)) {
    }
    // The first waiting entry starts a drain; a running drain picks up the others.
    if (m_waiting.fetch_add(1, std::memory_order_acq_rel) == 0) {
        std::weak_ptr<NLFConsole> weakSelf = weak_from_this();
        m_queue->async([weakSelf] {
            if (std::shared_ptr<NLFConsole> self = weakSelf.lock())
                self->drain();
        });
    }
}

void NLFConsole::drain() {
    for (;;) {
        // Take everything pushed so far; the list is newest first.
        Entry* taken = m_inbox.exchange(nullptr, std::memory_order_acquire);
        Entry* oldestFirst = nullptr;
        std::int64_t count = 0;
        while (taken) {
            Entry* next = taken->next;
            taken->next = oldestFirst;
            oldestFirst = taken;
            taken = next;
            ++count;
        }
        while (oldestFirst) {
            std::unique_ptr<Entry> entry(oldestFirst);
            oldestFirst = entry->next;
            if (entry->line)
                appendOnQueue(std::move(*entry->line));
            else
                m_lines.clear();
        }
        // Done when nothing was pushed meanwhile. An entry that is in the list but not yet
        // counted makes the count dip below zero for a moment: look again.
        const std::int64_t left = m_waiting.fetch_sub(count, std::memory_order_acq_rel) - count;
        if (left == 0)
            return;
        if (left < 0 || count == 0)
            std::this_thread::yield();
    }
}

void NLFConsole::appendOnQueue(NLFConsoleLine line) {
    m_lines.push_back(line);
    std::weak_ptr<NLFConsoleDelegate> target = delegate();
    if (target.expired())
        return;
    dispatch::Queue::main()->async([self = shared_from_this(), target, line = std::move(line)] {
        // Only to the delegate that was set when the line was appended, if it still is.
        std::shared_ptr<NLFConsoleDelegate> delegate = self->delegate().lock();
        if (delegate && delegate == target.lock())
            delegate->log(self, line.ts, line.ns, line.level, line.s);
    });
}

std::weak_ptr<NLFConsoleDelegate> NLFConsole::delegate() const {
    std::lock_guard lock(m_delegateLock);
    return m_delegate;
}

void NLFConsole::setDelegate(std::weak_ptr<NLFConsoleDelegate> delegate) {
    std::lock_guard lock(m_delegateLock);
    m_delegate = std::move(delegate);
}

std::vector<NLFConsoleLine> NLFConsole::lines() const {
    std::vector<NLFConsoleLine> copy;
    m_queue->sync([&] { copy = m_lines; });
    return copy;
}

} // namespace nl
