#include "browser/MasterFileWatcher.h"

#include "browser/BadgeService.h"
#include "foundation/system/NLFFileMonitor.h"
#include "model/MOVersion.h"
#include "platform/Dispatch.h"

#include <QFileInfo>
#include <QPointer>
#include <QSet>

namespace nl::browser {

// Passes on the changes with one of the bits of `events`.
class MasterFileWatcher::Delegate : public NLFFileMonitorDelegate {
public:
    Delegate(MasterFileWatcher* owner, std::uint64_t events) : m_owner(owner), m_events(events) {}
    void fileChange(const std::shared_ptr<NLFFileMonitor>&, const std::shared_ptr<FileWatchSource>&,
                    std::uint64_t flags, const QString& path) override {
        if (m_owner && (flags & m_events) != 0)
            emit m_owner->masterFileChanged(path);
    }

private:
    QPointer<MasterFileWatcher> m_owner;
    const std::uint64_t m_events;
};

namespace {

// What of a folder holding masters changes whether they can be read: its permissions, and the
// folder going away. Files coming and going beside them change nothing of theirs.
constexpr std::uint64_t kFolderEvents = FileWatchAttrib | FileWatchDelete | FileWatchRename | FileWatchRevoke;

} // namespace

MasterFileWatcher::MasterFileWatcher(QObject* parent)
    : QObject(parent), m_monitor(NLFFileMonitor::create()), m_folders(NLFFileMonitor::create()),
      m_delegate(std::make_shared<Delegate>(this, FileWatchAllEvents)),
      m_folderDelegate(std::make_shared<Delegate>(this, kFolderEvents)),
      m_queue(
          dispatch::Queue::serial(QStringLiteral("BrowserController (watch)"), dispatch::QoS::Background)) {
    m_monitor->setDelegate(m_delegate);
    m_folders->setDelegate(m_folderDelegate);
}

MasterFileWatcher::~MasterFileWatcher() {
    // Queued jobs hold the monitor; they find their generation outdated and do nothing.
    ++*m_generation;
    for (const auto& monitor : {m_monitor, m_folders}) {
        monitor->setDelegate({});
        monitor->unwatchAll();
    }
}

void MasterFileWatcher::watchVersions(const WatchedVersions& versions) {
    const std::uint64_t generation = ++*m_generation;
    std::vector<MasterFileFacts> files;
    for (const auto& version : versions) {
        if (!version)
            continue;
        MasterFileFacts facts = MasterFileFacts::of(*version);
        if (facts.hasFile)
            files.push_back(std::move(facts));
    }
    m_queue->async(
        [job = Job{generation, std::make_shared<const std::vector<MasterFileFacts>>(std::move(files)),
                   m_monitor, m_folders, m_generation, m_applied, m_queue, QPointer<MasterFileWatcher>(this),
                   m_recheckInterval}] { job.watch(); });
}

void MasterFileWatcher::Job::watch() const {
    if (latest->load() != generation)
        return; // a newer call came before this job started
    // Each file's place is resolved once (a bookmark may ask the file system).
    std::vector<QString> paths;
    paths.reserve(files->size());
    QSet<QUrl> urls;
    QSet<QUrl> folderURLs;
    for (const auto& facts : *files) {
        paths.push_back(resolvedPath(facts));
        if (paths.back().isEmpty())
            continue;
        // A master kept in the package changes only through the program: only its folder's
        // permissions are watched.
        if (!facts.managed)
            urls.insert(QUrl::fromLocalFile(paths.back()));
        folderURLs.insert(QUrl::fromLocalFile(QFileInfo(paths.back()).absolutePath()));
    }
    monitor->watchURLs(urls);
    folders->watchURLs(folderURLs);
    applied->store(generation);
    // A file that is there but refused to the user (its own permissions, or a folder on its way)
    // cannot be watched, and giving the permission back changes nothing a watch of its own would
    // see: such files are looked at again until their state changes.
    const QList<QUrl> watchedNow = monitor->watchedURLs();
    const QSet<QUrl> watched(watchedNow.begin(), watchedNow.end());
    std::vector<MasterFileFacts> refused;
    for (std::size_t i = 0; i < files->size(); ++i) {
        const MasterFileFacts& facts = (*files)[i];
        if (!facts.managed && !paths[i].isEmpty() && watched.contains(QUrl::fromLocalFile(paths[i])))
            continue;
        const MasterFileState state = masterFileState(facts);
        if (state.present && !state.available)
            refused.push_back(facts);
    }
    if (const auto worker = queue.lock(); worker && !refused.empty())
        worker->asyncAfter(interval, [job = *this, refused = std::move(refused)] { job.recheck(refused); });
}

void MasterFileWatcher::Job::recheck(const std::vector<MasterFileFacts>& refused) const {
    if (latest->load() != generation)
        return;
    for (const auto& facts : refused) {
        const MasterFileState state = masterFileState(facts);
        if (state.present && !state.available)
            continue;
        // Readable (or gone) now: the views look again, and the files are watched anew.
        dispatch::Queue::main()->async([owner = owner, path = presentPath(facts)] {
            if (owner)
                emit owner->masterFileChanged(path);
        });
        watch();
        return;
    }
    if (const auto worker = queue.lock())
        worker->asyncAfter(interval, [job = *this, refused] { job.recheck(refused); });
}

void MasterFileWatcher::unwatchAll() {
    ++*m_generation;
    m_queue->async([monitor = m_monitor, folders = m_folders] {
        monitor->unwatchAll();
        folders->unwatchAll();
    });
}

QList<QUrl> MasterFileWatcher::watchedURLs() const {
    return m_monitor->watchedURLs();
}

QList<QUrl> MasterFileWatcher::watchedFolderURLs() const {
    return m_folders->watchedURLs();
}

void MasterFileWatcher::waitForPendingJobs() {
    m_queue->sync([] {});
}

} // namespace nl::browser
