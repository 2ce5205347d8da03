#pragma once

// The downloads of one library (the archive search fetches the images the user imports through
// it): each is a low-priority background transfer over the service's URL session, listed in the
// library's activity list while it runs, and cancelled with the library's other tasks.
//
// A download:
//   - goes only to http or https (plain http only to a loopback address; see URLSession.h);
//     anything else ends through the completion with a URL error and connects nowhere;
//   - streams the body into a new hidden file in the download folder (a "Downloads" folder in
//     the user's cache folder), never into memory;
//   - fails with -1001 after 1200 s without data or 3600 s in all;
//   - ends exactly once through the caller's completion, on the session's network thread (not
//     the main thread), after its task left the running set and its activity item was
//     deactivated (a cancelled transfer's row reads "Cancelled"). The completion gets the
//     response (HTTP status and the body's file, also for an error status, whose body the
//     server sent) or the error (a cancelled transfer's is Error::cancelled() with the
//     transfer's error underlying it). The file exists only until the completion returns:
//     the completion moves or reads it first.
//
// Cancelling a task's progress (from the activity list, or cancelTasks for all of them) aborts
// its transfer; the task stays running until its completion has been called, so hasActiveTasks
// turns false only after every cancelled transfer has reported back.
//
// Destroying the service stops what still runs without calling completions and removes their
// files. Every operation may be called from any thread.

#include "document/BackgroundService.h"
#include "foundation/containers/NLFMutableSet.h"
#include "foundation/network/URLSession.h"
#include "platform/Progress.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <QString>

namespace nl {
class ActivityService;
}

namespace nl::document {

// One running download, as its caller sees it.
class DownloadTask {
public:
    explicit DownloadTask(std::shared_ptr<Progress> progress) : m_progress(std::move(progress)) {}
    // Bytes received of bytes expected (0 until the server says); cancelling it cancels the
    // transfer.
    const std::shared_ptr<Progress>& progress() const { return m_progress; }

private:
    const std::shared_ptr<Progress> m_progress;
};

class DownloadService final : public BackgroundService, public std::enable_shared_from_this<DownloadService> {
public:
    struct Options {
        // A transfer fails when no data moves for this long, or when it has run this long.
        std::chrono::milliseconds idleTimeout{std::chrono::seconds(1200)};
        std::chrono::milliseconds resourceTimeout{std::chrono::seconds(3600)};
        // Where the bodies go; empty: "Downloads" in the user's cache folder.
        QString directory;
    };
    using Completion = std::function<void(Expected<URLSession::Response>)>;

    // The activity list is held weakly: without it downloads run unlisted.
    explicit DownloadService(std::weak_ptr<nl::ActivityService> activityService);
    DownloadService(std::weak_ptr<nl::ActivityService> activityService, Options options);
    ~DownloadService() override;
    DownloadService(const DownloadService&) = delete;
    DownloadService& operator=(const DownloadService&) = delete;

    // Starts the download of `request` (its priority and time-outs are the service's), listed
    // under `title`; answers its task at once.
    std::shared_ptr<DownloadTask> download(URLSession::Request request, const QString& title,
                                           Completion completion);

    // BackgroundService.
    bool hasActiveTasks() const override { return m_activeTasks.count() > 0; }
    void cancelTasks() override;
    double fractionCompleted() const override;

    // The folder the bodies go to.
    const QString& directory() const { return m_directory; }

private:
    std::shared_ptr<URLSession> session();

    const std::weak_ptr<nl::ActivityService> m_activityService;
    const Options m_options;
    const QString m_directory;
    NLFMutableSet<std::shared_ptr<DownloadTask>> m_activeTasks;
    std::mutex m_sessionMutex;
    std::shared_ptr<URLSession> m_session; // made at the first download
};

} // namespace nl::document
