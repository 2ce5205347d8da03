#include "document/DownloadService.h"

#include "model/ActivityService.h"
#include "platform/DeveloperLog.h"

#include <vector>

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace nl::document {

namespace {

constexpr const char* logCategory = "download";

QString downloadFolder(const QString& configured) {
    if (!configured.isEmpty())
        return configured;
    QString caches = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (caches.isEmpty())
        caches = QDir::tempPath();
    return QDir(caches).filePath(QStringLiteral("Downloads"));
}

} // namespace

DownloadService::DownloadService(std::weak_ptr<nl::ActivityService> activityService)
    : DownloadService(std::move(activityService), Options{}) {}

DownloadService::DownloadService(std::weak_ptr<nl::ActivityService> activityService, Options options)
    : m_activityService(std::move(activityService)), m_options(std::move(options)),
      m_directory(downloadFolder(m_options.directory)) {}

DownloadService::~DownloadService() = default;

std::shared_ptr<URLSession> DownloadService::session() {
    std::lock_guard lock(m_sessionMutex);
    if (!m_session)
        m_session = URLSession::make(QStringLiteral("DownloadService (network)"));
    return m_session;
}

std::shared_ptr<DownloadTask> DownloadService::download(URLSession::Request request, const QString& title,
                                                        Completion completion) {
    request.lowPriority = true;
    request.idleTimeout = m_options.idleTimeout;
    request.resourceTimeout = m_options.resourceTimeout;
    // A folder that cannot be made fails the download through its completion (its file
    // cannot be created), so the answer here is ignored.
    QDir().mkpath(m_directory);

    // The completion needs the task and its row, which exist only once the transfer is made;
    // it cannot run before resume() below.
    struct Run {
        std::shared_ptr<DownloadTask> task;
        std::shared_ptr<ActivityItem> item;
    };
    auto run = std::make_shared<Run>();
    std::weak_ptr<DownloadService> weak = weak_from_this();
    auto transfer = session()->downloadTask(
        std::move(request), m_directory,
        [weak, run, completion = std::move(completion)](Expected<URLSession::Response> response) {
            // The service is held only for this: its session must not end inside a completion.
            if (auto service = weak.lock()) {
                service->m_activeTasks.removeObject(run->task);
                auto activities = service->m_activityService.lock();
                if (activities && run->item)
                    activities->deactivateItem(run->item);
            }
            const QString file = response ? response->filePath : QString();
            if (!response)
                response = fail(URLSession::callerError(response.error()));
            if (completion)
                completion(std::move(response));
            // The body's file lives until the completion returns; one it moved away is gone.
            if (!file.isEmpty() && QFile::exists(file) && !QFile::remove(file))
                devlog::error(devlog::Subsystem::Nightloom, logCategory,
                              QStringLiteral("Cannot remove the downloaded file '%1'").arg(file));
        });
    run->task = std::make_shared<DownloadTask>(transfer->progress());
    m_activeTasks.addObject(run->task);
    if (auto activities = m_activityService.lock())
        run->item = activities->addActivity(title, transfer->progress(), {});
    transfer->resume();
    return run->task;
}

void DownloadService::cancelTasks() {
    std::vector<std::shared_ptr<Progress>> progresses;
    m_activeTasks.enumerateObjectsUsingBlock(
        [&](const std::shared_ptr<DownloadTask>& task, bool&) { progresses.push_back(task->progress()); });
    // Each transfer then ends through its completion with the cancelled error.
    for (const auto& progress : progresses)
        progress->cancel();
}

double DownloadService::fractionCompleted() const {
    double sum = 0;
    std::size_t count = 0;
    m_activeTasks.enumerateObjectsUsingBlock([&](const std::shared_ptr<DownloadTask>& task, bool&) {
        sum += task->progress()->fractionCompleted();
        ++count;
    });
    return count == 0 ? 1.0 : sum / double(count);
}

} // namespace nl::document
