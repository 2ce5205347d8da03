/*
 * Keeps one table of lock states for the whole process, keyed by canonical path, so different
 * spellings of an existing path meet on the same lock. A request is canonicalised and merged
 * first, then each path is taken in map order, and the lease it returns gives them back in
 * reverse. Read holds are counted per thread, so a lease has to end on the thread that acquired
 * it.
 */
#include "platform/FileCoordinator.h"

#include "platform/Dispatch.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <QDir>
#include <QFileInfo>

namespace nl {

QString canonicalPath(const QString& path) {
    const QString absolute = QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path);
    const QStringList parts = absolute.split(u'/', Qt::SkipEmptyParts);
    if (!parts.contains(QLatin1String(".")) && !parts.contains(QLatin1String(".."))) {
        // Without "." and "..", a part that does not exist has nothing existing below it: the
        // longest existing start resolves once and the rest stays as written. (Most paths asked
        // for exist whole: one lookup instead of one per part.)
        for (qsizetype end = parts.size(); end > 0; --end) {
            // Empty when the start does not exist (a dangling link included).
            QString resolved = QFileInfo(u'/' + parts.first(end).join(u'/')).canonicalFilePath();
            if (resolved.isEmpty())
                continue;
            // With /data/link pointing to /mnt/x and nothing at "new", /data/link/new/a resolves
            // its first two parts to /mnt/x and becomes /mnt/x/new/a.
            for (qsizetype i = end; i < parts.size(); ++i)
                resolved += (resolved == QLatin1String("/") ? QString() : QStringLiteral("/")) + parts[i];
            return resolved;
        }
        return u'/' + parts.join(u'/');
    }
    // With ".." present the parts resolve one at a time, because ".." after a link means the
    // parent of the link's target: with /a/link pointing to /b/c, /a/link/.. is /b, not /a.
    QString current = QStringLiteral("/");
    for (const QString& part : parts) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            // `current` is already resolved, so its parent is the real parent.
            current = current == QLatin1String("/") ? current : QFileInfo(current).path();
            continue;
        }
        const QString next = current == QLatin1String("/") ? u'/' + part : current + u'/' + part;
        const QString resolved = QFileInfo(next).canonicalFilePath(); // empty when it does not exist
        current = resolved.isEmpty() ? next : resolved;
    }
    return current;
}

bool pathContains(const QString& folder, const QString& path) {
    const QString base = canonicalPath(folder);
    const QString inner = canonicalPath(path);
    if (inner == base)
        return true;
    // The root already ends with a slash; adding another would give "//", which no canonical path
    // starts with.
    const QString prefix = base.endsWith(u'/') ? base : base + u'/';
    return inner.startsWith(prefix);
}

namespace {

// `readers` is the sum of the counts in `readersByThread`; `writer` names a thread only while
// `writeDepth` is above 0.
struct PathState {
    int readers = 0;
    std::map<std::thread::id, int> readersByThread;
    std::thread::id writer;
    int writeDepth = 0;
    int waiters = 0; // threads inside take(): the entry must stay while they wait on it
};

struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<QString, PathState> paths;
};

Registry& registry() {
    static Registry r;
    return r;
}

void take(const FileCoordinator::Item& item) {
    Registry& r = registry();
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(r.mutex);
    // References into a std::map survive changes to other entries, and the waiter count keeps
    // release() from erasing this one, so `state` stays valid while the lock is dropped.
    PathState& state = r.paths[item.path];
    ++state.waiters;
    const auto ready = [&] {
        if (item.access == FileCoordinator::Access::Read)
            return state.writeDepth == 0 || state.writer == self;
        // A writer discounts its own reads: with 3 readers of which 2 are its own, it waits until
        // `readers` has fallen to 2.
        const auto mine = state.readersByThread.find(self);
        const int own = mine == state.readersByThread.end() ? 0 : mine->second;
        return (state.writeDepth == 0 || state.writer == self) && state.readers == own;
    };
    if (!ready()) {
        // The holder may need the worker pool to finish: a waiting worker lets it grow.
        lock.unlock();
        dispatch::BlockingScope blocking;
        lock.lock();
        // The predicate is tested before the first sleep, so a release that came while the mutex
        // was unlocked is not missed.
        r.changed.wait(lock, ready);
    }
    if (item.access == FileCoordinator::Access::Read) {
        ++state.readers;
        ++state.readersByThread[self];
    } else {
        state.writer = self;
        ++state.writeDepth;
    }
    --state.waiters;
}

void release(const FileCoordinator::Item& item) {
    Registry& r = registry();
    const auto self = std::this_thread::get_id();
    {
        std::lock_guard lock(r.mutex);
        auto it = r.paths.find(item.path);
        if (it == r.paths.end())
            return;
        PathState& state = it->second;
        if (item.access == FileCoordinator::Access::Read) {
            --state.readers;
            if (--state.readersByThread[self] == 0)
                state.readersByThread.erase(self);
        } else if (--state.writeDepth == 0) {
            state.writer = std::thread::id();
        }
        if (state.readers == 0 && state.writeDepth == 0 && state.waiters == 0)
            r.paths.erase(it);
    }
    // Waiters for all paths share one condition variable; waking a single thread could pick one
    // whose path has not changed.
    r.changed.notify_all();
}

} // namespace

FileCoordinator::Lease::~Lease() {
    for (auto it = m_items.rbegin(); it != m_items.rend(); ++it)
        release(*it);
}

FileCoordinator::Lease& FileCoordinator::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        for (auto it = m_items.rbegin(); it != m_items.rend(); ++it)
            release(*it);
        m_items = std::move(other.m_items);
        // Emptied so that the other lease's destructor does not release these paths a second time.
        other.m_items.clear();
    }
    return *this;
}

FileCoordinator::Lease FileCoordinator::acquire(std::vector<Item> items) {
    std::map<QString, Access> merged;
    for (const Item& item : items) {
        const QString path = canonicalPath(item.path);
        auto [it, inserted] = merged.emplace(path, item.access);
        // Only upgrades: a read of /a/./b and a write of /a/b become one write of /a/b, in
        // whichever order they come.
        if (!inserted && item.access == Access::Write)
            it->second = Access::Write;
    }
    Lease lease;
    for (const auto& [path, access] : merged) { // std::map: path order
        Item item{path, access};
        take(item);
        // Recorded right after it is taken, so if a later take() throws, the lease's destructor
        // releases the paths held so far.
        lease.m_items.push_back(item);
    }
    return lease;
}

void FileCoordinator::coordinate(std::vector<Item> items, const std::function<void()>& accessor) {
    Lease lease = acquire(std::move(items));
    // The lease is a local, so the paths are released even when the accessor throws.
    accessor();
}

} // namespace nl
