#pragma once

// Watches the master files of the versions on screen, so that a master deleted, moved or changed
// outside the program gets its badge without a reload by the user.
//
// watchVersions(versions) makes the watched files those of these versions' masters that lie
// outside the library package; a master kept in the package changes only through the program, so
// that only its folder is watched (below), and it is looked at again while it is refused. The
// bookmarks are read on the calling (main) thread; resolving them and changing the watches runs
// on a serial worker. Each call takes a new generation; a job whose generation is no longer the
// latest when it starts does nothing, so of many quick calls only the last does the work. The
// watcher has a file monitor of its own (the document's monitor belongs to its watched source
// folders); a change to any watched file emits masterFileChanged on the main thread. A file that
// is there but refused to the user (its own permissions, or a folder on its way) cannot be
// watched: it is looked at again every recheck interval while its generation is the latest, and
// when it can be read (or is gone) masterFileChanged is emitted and the files are watched anew.
// The folders holding the watched files are watched too, for their own permissions: a folder
// closed to the user refuses a file whose own watch sees nothing of it.

#include "platform/Dispatch.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <unordered_set>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QUrl>

namespace nl {
class MOVersion;
class NLFFileMonitor;
} // namespace nl

namespace nl::browser {

struct MasterFileFacts;
using WatchedVersions = std::unordered_set<std::shared_ptr<MOVersion>>;

class MasterFileWatcher : public QObject {
    Q_OBJECT
public:
    explicit MasterFileWatcher(QObject* parent = nullptr);
    ~MasterFileWatcher() override;

    void watchVersions(const WatchedVersions& versions);
    // Stops every watch (the window goes away).
    void unwatchAll();

    // The files watched now, and the folders holding them.
    QList<QUrl> watchedURLs() const;
    QList<QUrl> watchedFolderURLs() const;
    // The generation of the latest call, and the one whose job last finished its work.
    std::uint64_t generation() const { return m_generation->load(); }
    std::uint64_t appliedGeneration() const { return m_applied->load(); }
    // Waits for the jobs queued so far (tests).
    void waitForPendingJobs();
    // How often refused files are looked at again (2 s).
    void setRecheckInterval(std::chrono::milliseconds interval) { m_recheckInterval = interval; }

signals:
    void masterFileChanged(const QString& path);

private:
    class Delegate;
    // One call's work on the worker, and its rechecks of the files it could not watch.
    struct Job {
        std::uint64_t generation;
        std::shared_ptr<const std::vector<MasterFileFacts>> files;
        std::shared_ptr<NLFFileMonitor> monitor;
        std::shared_ptr<NLFFileMonitor> folders;
        std::shared_ptr<std::atomic<std::uint64_t>> latest;
        std::shared_ptr<std::atomic<std::uint64_t>> applied;
        std::weak_ptr<dispatch::Queue> queue; // its pending rechecks do not keep it
        QPointer<MasterFileWatcher> owner;
        std::chrono::milliseconds interval;
        void watch() const;
        void recheck(const std::vector<MasterFileFacts>& refused) const;
    };
    std::chrono::milliseconds m_recheckInterval{2000};
    std::shared_ptr<NLFFileMonitor> m_monitor;
    std::shared_ptr<NLFFileMonitor> m_folders;
    std::shared_ptr<Delegate> m_delegate;
    std::shared_ptr<Delegate> m_folderDelegate;
    std::shared_ptr<dispatch::Queue> m_queue;
    std::shared_ptr<std::atomic<std::uint64_t>> m_generation =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> m_applied = std::make_shared<std::atomic<std::uint64_t>>(0);
};

} // namespace nl::browser
