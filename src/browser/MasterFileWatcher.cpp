#include "browser/MasterFileWatcher.h"

#include "browser/BadgeService.h"
#include "foundation/system/NLFFileMonitor.h"
#include "model/MOVersion.h"
#include "platform/Dispatch.h"

#include <QPointer>
#include <QSet>

namespace nl::browser {

class MasterFileWatcher::Delegate : public NLFFileMonitorDelegate {
public:
    explicit Delegate(MasterFileWatcher* owner) : m_owner(owner) {}
    void fileChange(const std::shared_ptr<NLFFileMonitor>&, const std::shared_ptr<FileWatchSource>&,
                    std::uint64_t, const QString& path) override {
        if (m_owner)
            emit m_owner->masterFileChanged(path);
    }

private:
    QPointer<MasterFileWatcher> m_owner;
};

MasterFileWatcher::MasterFileWatcher(QObject* parent)
    : QObject(parent), m_monitor(NLFFileMonitor::create()), m_delegate(std::make_shared<Delegate>(this)),
      m_queue(
          dispatch::Queue::serial(QStringLiteral("BrowserController (watch)"), dispatch::QoS::Background)) {
    m_monitor->setDelegate(m_delegate);
}

MasterFileWatcher::~MasterFileWatcher() {
    // Queued jobs hold the monitor; they find their generation outdated and do nothing.
    ++*m_generation;
    m_monitor->setDelegate({});
    m_monitor->unwatchAll();
}

void MasterFileWatcher::watchVersions(const WatchedVersions& versions) {
    const std::uint64_t generation = ++*m_generation;
    std::vector<MasterFileFacts> files;
    for (const auto& version : versions) {
        if (!version)
            continue;
        MasterFileFacts facts = MasterFileFacts::of(*version);
        if (facts.hasFile && !facts.managed)
            files.push_back(std::move(facts));
    }
    m_queue->async([generation, files = std::move(files), monitor = m_monitor, latest = m_generation,
                    applied = m_applied] {
        if (latest->load() != generation)
            return; // a newer call came before this job started
        QSet<QUrl> urls;
        for (const auto& facts : files)
            if (const QString path = resolvedPath(facts); !path.isEmpty())
                urls.insert(QUrl::fromLocalFile(path));
        monitor->watchURLs(urls);
        applied->store(generation);
    });
}

void MasterFileWatcher::unwatchAll() {
    ++*m_generation;
    m_queue->async([monitor = m_monitor] { monitor->unwatchAll(); });
}

QList<QUrl> MasterFileWatcher::watchedURLs() const {
    return m_monitor->watchedURLs();
}

void MasterFileWatcher::waitForPendingJobs() {
    m_queue->sync([] {});
}

} // namespace nl::browser
