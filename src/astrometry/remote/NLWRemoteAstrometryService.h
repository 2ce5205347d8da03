#pragma once

// The client of a remote blind plate-solving web service: logs in with the user's API key,
// uploads an image (a FITS file) or a star list with solving options, polls the submission and
// then the job every poll interval (10 s), and turns the solution header into a WCS.
//
// Each library document owns one service. Requests may start on any thread; replies are handled
// on the URL session's thread and poll ticks on the service's serial status queue, so handlers
// run on one of those and must move to the main queue themselves. Several solves may run at
// once; each has its own timer, its own count of "not yet" answers and at most one poll in
// flight, and calls its handler exactly once. The API key, the session key and request bodies
// are never logged.

#include "astrometry/WCS.h"
#include "foundation/containers/NLFMutableSet.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/Progress.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QVariantMap>

namespace nl {

class URLSession;

// One running request; its progress shows the work and cancels it.
class NLWRemoteAstrometryTask {
public:
    explicit NLWRemoteAstrometryTask(std::shared_ptr<Progress> progress) : m_progress(std::move(progress)) {}
    const std::shared_ptr<Progress>& progress() const { return m_progress; }

private:
    std::shared_ptr<Progress> m_progress;
};

class NLWRemoteAstrometryService {
public:
    // The answer of a request or of one step: its value, or why it failed.
    template <typename T>
    using Handler = std::function<void(Expected<T> answer)>;
    using TaskPtr = std::shared_ptr<NLWRemoteAstrometryTask>;

    // The settings key of the API base URL (an https URL whose last path component is the API's,
    // "…/api"); while it is not set, `defaultAPIURL`. An empty text turns remote solving off.
    static inline const QString apiURLSettingsKey = QStringLiteral("NLWRemoteAstrometryURL");
    static constexpr const char* defaultAPIURL = "https://nova.astrometry.net/api";
    // The API base URL of the settings (read at each call), or the default; empty when off.
    static QUrl configuredAPIURL();
    // Why the API base URL cannot be used (empty, or not https nor http to this computer), naming
    // the settings key; none when it can.
    static std::optional<Error> unusableAPIURLError(const QUrl& url);
    static constexpr quint64 defaultMaxPollCount = 30;
    static constexpr qint64 largestId = qint64(1) << 53;

    struct Configuration {
        QUrl apiBaseURL; // empty: configuredAPIURL() at each request
        std::chrono::milliseconds pollInterval{10000};
    };

    NLWRemoteAstrometryService();
    explicit NLWRemoteAstrometryService(Configuration configuration);
    // Cancels every task and request; must not be called from a handler.
    ~NLWRemoteAstrometryService();
    NLWRemoteAstrometryService(const NLWRemoteAstrometryService&) = delete;
    NLWRemoteAstrometryService& operator=(const NLWRemoteAstrometryService&) = delete;

    bool hasActiveTasks() const;
    std::uint64_t activeTaskCount() const;
    // Cancels the progress of every running task; each notices it at its next check.
    void cancelTasks();
    // Cancels the outstanding network requests; the service is not used afterwards.
    void reset();

    // Answers the session key.
    TaskPtr login(const QString& apiKey, Handler<QString> handler);
    // Options: "maxPollCount", "filename", "imageWidth", "imageHeight", "centerRA", "centerDec",
    // "radius", "scale", "scaleError". Answers the solution's WCS.
    TaskPtr solve(const QString& sessionKey, const QByteArray& data, const QVariantMap& options,
                  Handler<std::shared_ptr<const WCS>> handler);

    // The steps of a solve. Ids are JSON integers from 0 to 2^53. The upload answers the
    // submission's id; the submission's status its job's id, or none while it is not yet
    // processed; the job's status whether it has finished; the header download the header.
    void upload(const QString& sessionKey, const QByteArray& data, const QVariantMap& options,
                Handler<qint64> handler);
    void statusSubmission(qint64 submissionId, Handler<std::optional<qint64>> handler);
    void statusJob(qint64 jobId, Handler<bool> handler);
    void wcsJob(qint64 jobId, Handler<QString> handler);

    // The pieces of the requests.
    static QByteArray loginBody(const QString& apiKey);
    static QString uploadFileName(const QVariantMap& options);
    [[nodiscard]] static Expected<QByteArray> uploadJSON(const QString& sessionKey,
                                                         const QVariantMap& options);
    // The multipart body with a fresh random boundary that occurs nowhere in its parts.
    static QByteArray multipartBody(const QByteArray& json, const QString& fileName, const QByteArray& data,
                                    QByteArray* boundary);
    // The solution header as the solve reads it: the reference right ascension (CRVALn of the
    // axis typed "RA--…") folded into [0, 360), so every position of the solution lies there
    // too (WCSLIB gives each on the side of the reference value's sign). Otherwise unchanged.
    static QString solutionHeaderInRange(const QString& header);
    static Error timeoutError(quint64 maxPollCount);
    static Error cancelledError();

    struct Core;

private:
    std::shared_ptr<Core> m_core;
};

} // namespace nl
