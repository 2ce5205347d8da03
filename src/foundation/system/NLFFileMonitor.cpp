/*
 * Keeps one running FileWatchSource per URL and forwards its events to the delegate on the main
 * queue. The handler given to each source finds the monitor and the delegate at the time of the
 * change, then queues the call. One lock guards the map and the delegate: sources are cancelled
 * while it is held, but opened and released outside it.
 */
#include "foundation/system/NLFFileMonitor.h"

#include "platform/Dispatch.h"

#include <mutex>
#include <vector>

namespace nl {

std::shared_ptr<NLFFileMonitor> NLFFileMonitor::create() {
    return std::make_shared<NLFFileMonitor>(Token{});
}

NLFFileMonitor::~NLFFileMonitor() {
    unwatchAll();
}

std::shared_ptr<FileWatchSource> NLFFileMonitor::watchFile(const QString& path,
                                                           FileWatchSource::Handler handler) {
    return FileWatchSource::watch(path, std::move(handler));
}

bool NLFFileMonitor::watchURL(const QUrl& url) {
    {
        // Only spares opening an item that is already watched. The lock is dropped before the
        // open, so the check is repeated before the insert.
        std::lock_guard lock(m_lock);
        if (m_sources.contains(url))
            return false;
    }
    if (!url.isLocalFile())
        return false;

    // A strong pointer in the handler could keep the monitor alive through its own sources.
    std::weak_ptr<NLFFileMonitor> weakSelf = weak_from_this();
    std::shared_ptr<FileWatchSource> source =
        watchFile(url.toLocalFile(), [weakSelf](const std::shared_ptr<FileWatchSource>& source,
                                                std::uint64_t flags, const QString& path) {
            std::shared_ptr<NLFFileMonitor> monitor = weakSelf.lock();
            if (!monitor)
                return;
            // The delegate is fixed now, when the change is handled, not when it is delivered.
            std::shared_ptr<NLFFileMonitorDelegate> delegate = monitor->delegate().lock();
            if (!delegate)
                return;
            // The block's strong references keep all three objects alive until the call. It does
            // not look at isCancelled(), so a report queued before an unwatch still arrives.
            dispatch::Queue::main()->async([delegate, monitor, source, flags, path] {
                delegate->fileChange(monitor, source, flags, path);
            });
        });
    if (!source)
        return false;

    // Another call may have watched the same URL while this one opened it: the first stored
    // source wins and this one is closed again.
    std::shared_ptr<FileWatchSource> loser;
    {
        std::lock_guard lock(m_lock);
        if (!m_sources.contains(url)) {
            m_sources.insert(url, source);
            return true;
        }
        // Moved to the outer variable so that the reference is dropped after the lock is released.
        loser = std::move(source);
        loser->cancel();
    }
    return false;
}

void NLFFileMonitor::watchURLs(const QSet<QUrl>& urls) {
    std::vector<std::shared_ptr<FileWatchSource>> dropped;
    {
        std::lock_guard lock(m_lock);
        for (auto it = m_sources.begin(); it != m_sources.end();) {
            if (urls.contains(it.key())) {
                ++it;
                continue;
            }
            it.value()->cancel();
            dropped.push_back(std::move(it.value()));
            it = m_sources.erase(it);
        }
    }
    dropped.clear(); // released outside the lock
    // A URL still in the map is turned down by watchURL and keeps its running source: going from
    // {A, B} to {B, C} drops A, leaves B alone and opens C.
    for (const QUrl& url : urls)
        watchURL(url);
}

bool NLFFileMonitor::unwatchURL(const QUrl& url) {
    std::shared_ptr<FileWatchSource> source;
    {
        std::lock_guard lock(m_lock);
        auto it = m_sources.find(url);
        if (it == m_sources.end())
            return false;
        source = std::move(it.value());
        source->cancel();
        m_sources.erase(it);
    }
    return true;
}

void NLFFileMonitor::unwatchAll() {
    QHash<QUrl, std::shared_ptr<FileWatchSource>> sources;
    {
        std::lock_guard lock(m_lock);
        for (const std::shared_ptr<FileWatchSource>& source : std::as_const(m_sources))
            source->cancel();
        // The local map takes the sources out and releases them after the lock's block has ended.
        sources.swap(m_sources);
    }
}

QList<QUrl> NLFFileMonitor::watchedURLs() const {
    std::lock_guard lock(m_lock);
    return m_sources.keys();
}

std::weak_ptr<NLFFileMonitorDelegate> NLFFileMonitor::delegate() const {
    std::lock_guard lock(m_lock);
    return m_delegate;
}

void NLFFileMonitor::setDelegate(std::weak_ptr<NLFFileMonitorDelegate> delegate) {
    std::lock_guard lock(m_lock);
    m_delegate = std::move(delegate);
}

} // namespace nl
