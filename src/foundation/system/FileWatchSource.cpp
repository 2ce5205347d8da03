#include "foundation/system/FileWatchSource.h"

#include "foundation/system/NativeNames.h"
#include "foundation/system/PosixError.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/Threads.h"

#include <cerrno>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <QCoreApplication>
#include <QFile>

namespace nl {

// What the event reader knows of one source. The identity fields are touched only by the
// reader thread under the engine's lock; the delivery fields are atomics.
struct FileWatchSource::Watch {
    int wd = -1;
    bool dead = false; // the kernel dropped the watch (item deleted, volume gone)
    QString path;
    QByteArray nativePath;
    bool isFolder = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    nlink_t links = 0;
    bool pathStale = false; // renamed away: the path no longer names the item

    Handler handler;
    std::weak_ptr<FileWatchSource> owner;
    dispatch::QueuePtr queue;
    std::atomic<std::uint64_t> pending{0};
    std::atomic<bool> scheduled{false};
    std::atomic<bool> cancelled{false};

    // Adds bits to the pending flags and makes sure one handler call will pick them up.
    static void post(const std::shared_ptr<Watch>& watch, std::uint64_t bits) {
        watch->pending.fetch_or(bits);
        bool expected = false;
        if (watch->scheduled.compare_exchange_strong(expected, true))
            watch->queue->async([watch] { drain(watch); });
    }

    // Runs the handler with everything pending until nothing is left; events that arrive
    // meanwhile give one more call, never an overlapping one.
    static void drain(const std::shared_ptr<Watch>& watch) {
        for (;;) {
            std::uint64_t flags = watch->pending.exchange(0);
            if (flags && !watch->cancelled.load()) {
                std::shared_ptr<FileWatchSource> source = watch->owner.lock();
                if (source && !source->isCancelled() && watch->handler)
                    watch->handler(source, flags, watch->path);
            }
            watch->scheduled.store(false);
            if (watch->pending.load() == 0)
                return;
            bool expected = false;
            if (!watch->scheduled.compare_exchange_strong(expected, true))
                return;
        }
    }
};

namespace {

using Watch = FileWatchSource::Watch;

constexpr std::uint32_t watchMask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK;

// The stat of the watched item through its path, when the path still names it.
bool currentStat(const Watch& watch, struct stat& st) {
    if (watch.pathStale || ::stat(watch.nativePath.constData(), &st) != 0)
        return false;
    return st.st_dev == watch.device && st.st_ino == watch.inode;
}

// The change bits of one kernel event for one watch.
std::uint64_t translate(Watch& watch, std::uint32_t mask, bool aboutEntry) {
    std::uint64_t bits = 0;
    if (aboutEntry) {
        // An entry of a watched folder: the folder's contents changed; a subfolder coming or
        // going changes the folder's link count too. Changes inside entries are not the folder's.
        constexpr std::uint32_t entryChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
        if (mask & entryChanges) {
            bits |= FileWatchWrite;
            if (mask & IN_ISDIR)
                bits |= FileWatchLink;
        }
        return bits;
    }
    if (mask & IN_DELETE_SELF)
        bits |= FileWatchDelete;
    if (mask & IN_MOVE_SELF) {
        bits |= FileWatchRename;
        watch.pathStale = true;
    }
    if (mask & IN_UNMOUNT)
        bits |= FileWatchRevoke;
    if (mask & IN_MODIFY) {
        bits |= FileWatchWrite;
        struct stat st {};
        if (currentStat(watch, st)) {
            if (st.st_size > watch.size)
                bits |= FileWatchExtend;
            watch.size = st.st_size;
            watch.links = st.st_nlink;
        }
    }
    if (mask & IN_ATTRIB) {
        struct stat st {};
        if (currentStat(watch, st)) {
            bits |= st.st_nlink != watch.links ? FileWatchLink : FileWatchAttrib;
            watch.links = st.st_nlink;
            watch.size = st.st_size;
        } else {
            // The path no longer leads to the item: it was unlinked there (the kernel reports
            // the link count change), unless it had moved away before.
            bits |= watch.pathStale ? FileWatchAttrib : FileWatchLink;
        }
    }
    return bits;
}

// One inotify instance for the whole process and the thread that reads it. Watches of the same
// inode share the kernel's watch descriptor.
class Engine {
public:
    static Engine& instance() {
        static Engine engine;
        return engine;
    }

    ~Engine() {
        stopReader();
        if (m_fd >= 0)
            ::close(m_fd);
        if (m_wakeFd >= 0)
            ::close(m_wakeFd);
    }

    // Registers a watch of the path; errno-style error number on failure.
    int add(const std::shared_ptr<Watch>& watch) {
        std::lock_guard lock(m_mutex);
        if (int err = startLocked())
            return err;
        int wd = ::inotify_add_watch(m_fd, watch->nativePath.constData(), watchMask);
        if (wd < 0)
            return errno;
        struct stat st {};
        if (::stat(watch->nativePath.constData(), &st) != 0) {
            int err = errno;
            if (m_watches.find(wd) == m_watches.end())
                ::inotify_rm_watch(m_fd, wd);
            return err;
        }
        watch->wd = wd;
        watch->isFolder = S_ISDIR(st.st_mode);
        watch->device = st.st_dev;
        watch->inode = st.st_ino;
        watch->size = st.st_size;
        watch->links = st.st_nlink;
        m_watches[wd].push_back(watch);
        return 0;
    }

    void remove(const std::shared_ptr<Watch>& watch) {
        std::lock_guard lock(m_mutex);
        if (watch->dead || watch->wd < 0)
            return;
        auto it = m_watches.find(watch->wd);
        if (it == m_watches.end())
            return;
        std::erase(it->second, watch);
        if (it->second.empty()) {
            ::inotify_rm_watch(m_fd, watch->wd);
            m_watches.erase(it);
        }
        watch->wd = -1;
    }

    // Ends the reading thread; a later watch starts another. The application object's end calls
    // it, so that the thread never outlives it.
    void stopReader() {
        threads::Thread reader;
        {
            std::lock_guard lock(m_mutex);
            reader = std::move(m_thread);
        }
        if (!reader.joinable())
            return;
        std::uint64_t count = 1;
        (void)::write(m_wakeFd, &count, sizeof count);
        reader.join();
        (void)::read(m_wakeFd, &count, sizeof count); // the next reader starts unwoken
    }

private:
    Engine() : m_queue(dispatch::Queue::global(dispatch::QoS::Utility)) {}

    int startLocked() {
        if (m_thread.joinable())
            return 0;
        if (m_fd < 0) {
            m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (m_fd < 0)
                return errno;
        }
        if (m_wakeFd < 0) {
            m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (m_wakeFd < 0)
                return errno;
        }
        m_thread = threads::Thread(QStringLiteral("FileWatchSource (inotify)"), [this] { run(); });
        static dispatch::OnceFlag once;
        if (QCoreApplication::instance())
            dispatch::once(once, [] { qAddPostRoutine([] { Engine::instance().stopReader(); }); });
        return 0;
    }

    void run() {
        // Large enough for many events at once; aligned as inotify_event requires.
        alignas(struct inotify_event) char buffer[64 * 1024];
        for (;;) {
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                devlog::error(QStringLiteral("File monitor stopped: poll failed with error %1").arg(errno));
                return;
            }
            if (fds[1].revents)
                return;
            if (!(fds[0].revents & POLLIN))
                continue;
            ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                devlog::error(QStringLiteral("File monitor stopped: read failed with error %1").arg(errno));
                return;
            }
            dispatchEvents(buffer, static_cast<std::size_t>(n));
        }
    }

    void dispatchEvents(const char* buffer, std::size_t size) {
        std::lock_guard lock(m_mutex);
        std::size_t offset = 0;
        while (size - offset >= sizeof(struct inotify_event)) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
            if (event->len > size - offset - sizeof(struct inotify_event))
                break;
            offset += sizeof(struct inotify_event) + event->len;

            if (event->mask & IN_Q_OVERFLOW) {
                // Events were lost: let every watcher look again.
                devlog::error(QStringLiteral("File monitor event queue overflowed"));
                for (auto& [wd, watches] : m_watches)
                    for (const std::shared_ptr<Watch>& watch : watches)
                        Watch::post(watch, FileWatchWrite);
                continue;
            }
            auto it = m_watches.find(event->wd);
            if (it == m_watches.end())
                continue;
            for (const std::shared_ptr<Watch>& watch : it->second) {
                std::uint64_t bits = translate(*watch, event->mask, event->len > 0);
                if (bits)
                    Watch::post(watch, bits);
            }
            if (event->mask & IN_IGNORED) {
                // The kernel removed the watch; its number may be given out again.
                for (const std::shared_ptr<Watch>& watch : it->second) {
                    watch->dead = true;
                    watch->wd = -1;
                }
                m_watches.erase(it);
            }
        }
    }

    dispatch::QueuePtr m_queue;
    std::mutex m_mutex;
    int m_fd = -1;
    int m_wakeFd = -1;
    threads::Thread m_thread;
    std::unordered_map<int, std::vector<std::shared_ptr<Watch>>> m_watches;
};

} // namespace

FileWatchSource::FileWatchSource(Token, QString path) : m_path(std::move(path)) {}

FileWatchSource::~FileWatchSource() {
    cancel();
}

std::shared_ptr<FileWatchSource> FileWatchSource::watch(const QString& path, Handler handler) {
    if (path.isEmpty())
        return nullptr;
    auto source = std::make_shared<FileWatchSource>(Token{}, path);
    auto watch = std::make_shared<Watch>();
    watch->path = path;
    watch->nativePath = nativeName(path);
    watch->handler = std::move(handler);
    watch->owner = source;
    watch->queue = dispatch::Queue::global(dispatch::QoS::Utility);
    if (int err = Engine::instance().add(watch)) {
        devlog::error(QStringLiteral("Failed to watch '%1': %2").arg(path, posixErrorText(err)));
        return nullptr;
    }
    source->m_watch = std::move(watch);
    return source;
}

void FileWatchSource::cancel() {
    if (m_cancelled.exchange(true))
        return;
    if (m_watch) {
        m_watch->cancelled.store(true);
        Engine::instance().remove(m_watch);
    }
}

} // namespace nl
