#include "astrometry/remote/NLWRemoteAstrometryService.h"

#include "astrometry/WCSHeaderCards.h"
#include "foundation/network/URLSession.h"
#include "foundation/system/SystemFunctions.h"
#include "foundation/text/StringExtensions.h"
#include "platform/DeveloperLog.h"
#include "platform/UserDefaults.h"

#include <cmath>
#include <mutex>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace nl {

namespace {

void logLine(const QString& message) {
    devlog::error(devlog::Subsystem::WCS, "NLWRemoteAstrometryService", message);
}

// A reply for the log, with every secret the service may echo taken out.
QString describe(const QJsonValue& value) {
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        for (const char* secret : {"session", "apikey"})
            if (object.contains(QLatin1String(secret)))
                object.insert(QLatin1String(secret), QStringLiteral("<redacted>"));
        return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    }
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    return value.toVariant().toString();
}

Error unavailable() {
    return Error::url(Error::badServerResponse,
                      QStringLiteral("The service is temporarily unavailable. Please try again later."));
}

} // namespace

QString NLWRemoteAstrometryService::solutionHeaderInRange(const QString& header) {
    // The axis whose type is right ascension ("RA---TAN", "RA---TAN-SIP", …).
    for (const int axis : {1, 2}) {
        const QString type = QStringLiteral("CTYPE%1  = ").arg(axis);
        const qsizetype at = wcsheader::cardOffset(header, type);
        if (at < 0)
            continue;
        const QStringView value =
            QStringView(header).mid(at + type.size(), wcsheader::kCardLength - type.size());
        if (!value.trimmed().startsWith(u"'RA--"))
            continue;
        const QString reference = QStringLiteral("CRVAL%1  = ").arg(axis);
        const auto ra = wcsheader::scanDoubleValue(header, reference);
        if (!ra || (*ra >= 0 && *ra < 360))
            return header;
        QString folded = header;
        wcsheader::updateDoubleValue(folded, reference, WCS::normalizeRightAscension(*ra));
        return folded;
    }
    return header;
}

namespace {

// An id the service gave: a JSON integer from 0 to 2^53, else nothing.
std::optional<qint64> idFromJSON(const QJsonValue& value) {
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (!(number >= 0) || number > double(NLWRemoteAstrometryService::largestId) ||
        std::floor(number) != number)
        return std::nullopt;
    return qint64(number);
}

// A transfer's error as the requests hand it on: a cancelled transfer as the service's
// cancellation error (Cocoa 3072) with the transfer's error underlying it.
Error transferError(const Error& error) {
    const Error mapped = URLSession::callerError(error);
    if (!mapped.isCancelled())
        return mapped;
    Error cancelled = NLWRemoteAstrometryService::cancelledError();
    cancelled.setUnderlyingError(error);
    return cancelled;
}

struct ParsedReply {
    std::optional<Error> networkError;
    std::optional<QJsonParseError> parseError;
    QJsonValue json;
};

ParsedReply parse(const Expected<URLSession::Response>& response) {
    ParsedReply parsed;
    if (!response) {
        parsed.networkError = transferError(response.error());
        return parsed;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(response->data, &error);
    if (error.error != QJsonParseError::NoError) {
        parsed.parseError = error;
        return parsed;
    }
    parsed.json = document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    return parsed;
}

QUrl appendPath(QUrl url, const QString& component) {
    QString path = url.path();
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    url.setPath(path + component);
    return url;
}

} // namespace

struct NLWRemoteAstrometryService::Core {
    Configuration configuration;
    std::shared_ptr<URLSession> session;
    dispatch::QueuePtr statusQueue;
    NLFMutableSet<TaskPtr> activeTasks;

    QUrl apiBase() const {
        return configuration.apiBaseURL.isEmpty() ? configuredAPIURL() : configuration.apiBaseURL;
    }
    QUrl apiURL(const QString& path) const { return appendPath(apiBase(), path); }
    // The site root: the API URL without its last path component.
    QUrl siteURL(const QString& path) const {
        QUrl url = apiBase();
        QString base = url.path();
        if (base.endsWith(QLatin1Char('/')))
            base.chop(1);
        url.setPath(base.left(base.lastIndexOf(QLatin1Char('/')) + 1));
        return appendPath(url, path);
    }
    void send(URLSession::Request request, URLSession::Completion completion,
              std::shared_ptr<URLSessionTask>* started = nullptr) {
        auto task = session->dataTask(std::move(request), std::move(completion));
        if (started)
            *started = task;
        task->resume();
    }
};

NLWRemoteAstrometryService::NLWRemoteAstrometryService() : NLWRemoteAstrometryService(Configuration{}) {}

NLWRemoteAstrometryService::NLWRemoteAstrometryService(Configuration configuration)
    : m_core(std::make_shared<Core>()) {
    m_core->configuration = std::move(configuration);
    m_core->session = URLSession::make(QStringLiteral("NLWRemoteAstrometryService (network)"));
    m_core->statusQueue =
        dispatch::Queue::serial(QStringLiteral("NLWRemoteAstrometryService"), dispatch::QoS::Utility);
}

NLWRemoteAstrometryService::~NLWRemoteAstrometryService() {
    // Every solve ends at its next check; after the running tick and the outstanding replies
    // (cancelled here) nothing refers to the service any more.
    cancelTasks();
    m_core->statusQueue->sync([] {});
    m_core->session->invalidateAndCancel();
}

bool NLWRemoteAstrometryService::hasActiveTasks() const {
    return m_core->activeTasks.count() > 0;
}

std::uint64_t NLWRemoteAstrometryService::activeTaskCount() const {
    return m_core->activeTasks.count();
}

void NLWRemoteAstrometryService::cancelTasks() {
    std::vector<TaskPtr> tasks;
    m_core->activeTasks.enumerateObjectsUsingBlock(
        [&](const TaskPtr& task, bool&) { tasks.push_back(task); });
    for (const TaskPtr& task : tasks)
        task->progress()->cancel();
}

void NLWRemoteAstrometryService::reset() {
    m_core->session->invalidateAndCancel();
}

Error NLWRemoteAstrometryService::cancelledError() {
    return Error::cocoa(Error::userCancelled, QStringLiteral("Cancelled by user."));
}

Error NLWRemoteAstrometryService::timeoutError(quint64 maxPollCount) {
    return Error::url(Error::timedOut,
                      QStringLiteral("No solution found after %1 minutes.").arg(maxPollCount * 10 / 60));
}

QByteArray NLWRemoteAstrometryService::loginBody(const QString& apiKey) {
    // The key is a JSON string value, escaped by the serialiser, never pasted into the text.
    const QByteArray json =
        QJsonDocument(QJsonObject{{QStringLiteral("apikey"), apiKey}}).toJson(QJsonDocument::Compact);
    return "request-json=" + foundation::urlEncodeQueryValue(QString::fromUtf8(json)).toUtf8();
}

QString NLWRemoteAstrometryService::uploadFileName(const QVariantMap& options) {
    static const QRegularExpression removed(QStringLiteral("[^A-Za-z0-9._\\-]"));
    QString name = options.value(QStringLiteral("filename")).toString();
    name.remove(removed);
    return name.isEmpty() ? QStringLiteral("nightloom_data") : name;
}

Expected<QByteArray> NLWRemoteAstrometryService::uploadJSON(const QString& sessionKey,
                                                            const QVariantMap& options) {
    QJsonObject object{{QStringLiteral("session"), sessionKey},
                       {QStringLiteral("publicly_visible"), QStringLiteral("n")},
                       {QStringLiteral("crpix_center"), QStringLiteral("y")}};
    static const std::pair<const char*, const char*> fields[] = {
        {"imageWidth", "image_width"}, {"imageHeight", "image_height"},
        {"centerRA", "center_ra"},     {"centerDec", "center_dec"},
        {"radius", "radius"},          {"scale", "scale_est"},
        {"scaleError", "scale_err"},
    };
    for (const auto& [option, field] : fields) {
        const QString key = QLatin1String(option);
        if (!options.contains(key))
            continue;
        QVariant value = options.value(key);
        // The hint's right ascension in [0, 360), as every hint of this program.
        const int type = value.typeId();
        const bool number = type == QMetaType::Double || type == QMetaType::Float || type == QMetaType::Int ||
                            type == QMetaType::LongLong || type == QMetaType::UInt ||
                            type == QMetaType::ULongLong;
        if (key == QLatin1String("centerRA") && number && std::isfinite(value.toDouble()))
            value = WCS::normalizeRightAscension(value.toDouble());
        const QJsonValue json = QJsonValue::fromVariant(value);
        const bool nonFinite = value.canConvert<double>() && value.typeId() == QMetaType::Double &&
                               !std::isfinite(value.toDouble());
        if (json.isUndefined() || (json.isNull() && !value.isNull()) || nonFinite)
            return fail(unavailable());
        object.insert(QLatin1String(field), json);
    }
    if (options.contains(QStringLiteral("scale"))) {
        object.insert(QStringLiteral("scale_units"), QStringLiteral("arcsecperpix"));
        object.insert(QStringLiteral("scale_type"), QStringLiteral("ev"));
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray NLWRemoteAstrometryService::multipartBody(const QByteArray& json, const QString& fileName,
                                                     const QByteArray& data, QByteArray* boundaryOut) {
    QByteArray boundary;
    do {
        quint32 words[6];
        QRandomGenerator::system()->fillRange(words);
        boundary =
            "NightloomBoundary" + QByteArray(reinterpret_cast<const char*>(words), sizeof(words)).toHex();
    } while (data.contains(boundary) || json.contains(boundary));
    QByteArray body;
    body.reserve(data.size() + json.size() + 1024);
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"request-json\"\r\n";
    body += "Content-Type: application/json\r\n\r\n";
    body += json + "\r\n";
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + fileName.toUtf8() + "\"\r\n";
    body += "Content-Type: application/octet-stream\r\n\r\n";
    body += data + "\r\n";
    body += "--" + boundary + "--";
    if (boundaryOut)
        *boundaryOut = boundary;
    return body;
}

QUrl NLWRemoteAstrometryService::configuredAPIURL() {
    const QString text = stringSettingOr(apiURLSettingsKey, QString::fromLatin1(defaultAPIURL));
    return text.isEmpty() ? QUrl() : QUrl(text, QUrl::StrictMode);
}

std::optional<Error> NLWRemoteAstrometryService::unusableAPIURLError(const QUrl& url) {
    if (url.isEmpty())
        return Error::url(
            URLSession::unsupportedURLCode,
            QStringLiteral("Remote solving is off: the setting %1 is empty.").arg(apiURLSettingsKey));
    if (!url.isValid() || url.host().isEmpty() || !URLSession::checkTransportSecurity(url))
        return Error::url(
            URLSession::unsupportedURLCode,
            QStringLiteral("The setting %1 holds \u201c%2\u201d, which is not an https address (or "
                           "http to this computer).")
                .arg(apiURLSettingsKey, url.toString()));
    return std::nullopt;
}

NLWRemoteAstrometryService::TaskPtr NLWRemoteAstrometryService::login(const QString& apiKey,
                                                                      Handler<QString> handler) {
    const QUrl base = m_core->apiBase();
    auto holder = std::make_shared<TaskPtr>();
    std::shared_ptr<Core> core = m_core;
    URLSession::Completion completion = [core, holder, handler = std::move(handler)](
                                            Expected<URLSession::Response> response) {
        core->activeTasks.removeObject(*holder);
        const ParsedReply reply = parse(response);
        if (reply.networkError) {
            logLine(QStringLiteral("Login error: %1").arg(reply.networkError->localizedDescription()));
            handler(fail(*reply.networkError));
            return;
        }
        if (reply.parseError) {
            logLine(QStringLiteral("Login response parse error: %1").arg(reply.parseError->errorString()));
            handler(fail(unavailable()));
            return;
        }
        if (!reply.json.isObject()) {
            logLine(QStringLiteral("Login response unexpected: %1").arg(describe(reply.json)));
            handler(fail(unavailable()));
            return;
        }
        const QJsonObject object = reply.json.toObject();
        const QJsonValue session = object.value(QStringLiteral("session"));
        if (object.value(QStringLiteral("status")).toString() == QStringLiteral("success") &&
            session.isString() && !session.toString().isEmpty()) {
            handler(session.toString());
            return;
        }
        logLine(QStringLiteral("Login failed: %1").arg(describe(object)));
        handler(fail(
            Error::url(Error::cannotLoadFromNetwork,
                       QStringLiteral("The service responded with “%1”.")
                           .arg(object.value(QStringLiteral("errormessage")).toVariant().toString()),
                       QStringLiteral("Please ensure you have the correct API key set up in the Accounts "
                                      "preferences."))));
    };
    // An address that cannot be used fails the login with a message naming the setting: nothing
    // is sent, and the completion gets the error later on the service's queue, as a reply would.
    if (std::optional<Error> unusable = unusableAPIURLError(base)) {
        *holder = std::make_shared<NLWRemoteAstrometryTask>(Progress::makeDiscrete(0));
        core->activeTasks.addObject(*holder);
        core->statusQueue->async(
            [completion = std::move(completion), error = std::move(*unusable)] { completion(fail(error)); });
        return *holder;
    }
    URLSession::Request request;
    request.url = appendPath(base, QStringLiteral("login"));
    request.method = "POST";
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
    request.body = loginBody(apiKey);
    request.bodyCarriesCredentials = true; // the key
    auto sessionTask = core->session->dataTask(std::move(request), std::move(completion));
    *holder = std::make_shared<NLWRemoteAstrometryTask>(sessionTask->progress());
    core->activeTasks.addObject(*holder);
    TaskPtr task = *holder;
    sessionTask->resume();
    return task;
}

void NLWRemoteAstrometryService::upload(const QString& sessionKey, const QByteArray& data,
                                        const QVariantMap& options, Handler<qint64> handler) {
    auto json = uploadJSON(sessionKey, options);
    if (!json) {
        logLine(QStringLiteral("Upload error: %1").arg(json.error().localizedDescription()));
        handler(fail(json.error()));
        return;
    }
    QByteArray boundary;
    URLSession::Request request;
    request.url = m_core->apiURL(QStringLiteral("upload"));
    request.method = "POST";
    request.body = multipartBody(*json, uploadFileName(options), data, &boundary);
    request.headers = {{"Content-Type", "multipart/form-data; charset=utf-8; boundary=" + boundary}};
    request.bodyCarriesCredentials = true; // the session key
    m_core->send(std::move(request), [handler = std::move(handler)](Expected<URLSession::Response> response) {
        const ParsedReply reply = parse(response);
        if (reply.networkError) {
            logLine(QStringLiteral("Upload error: %1").arg(reply.networkError->localizedDescription()));
            handler(fail(*reply.networkError));
            return;
        }
        if (reply.parseError) {
            logLine(QStringLiteral("Upload response parse error: %1").arg(reply.parseError->errorString()));
            handler(fail(unavailable()));
            return;
        }
        if (!reply.json.isObject()) {
            logLine(QStringLiteral("Upload response unexpected: %1").arg(describe(reply.json)));
            handler(fail(unavailable()));
            return;
        }
        const QJsonObject object = reply.json.toObject();
        const QJsonValue subid = object.value(QStringLiteral("subid"));
        if (object.value(QStringLiteral("status")).toString() != QStringLiteral("success") ||
            subid.isNull() || subid.isUndefined()) {
            logLine(QStringLiteral("Upload failed: %1").arg(describe(object)));
            handler(fail(
                Error::url(Error::cannotLoadFromNetwork,
                           QStringLiteral("Failed to upload the star positions or image to the service."))));
            return;
        }
        const auto id = idFromJSON(subid);
        if (!id) {
            logLine(QStringLiteral("Upload response unexpected: %1").arg(describe(object)));
            handler(fail(unavailable()));
            return;
        }
        handler(*id);
    });
}

void NLWRemoteAstrometryService::statusSubmission(qint64 submissionId,
                                                  Handler<std::optional<qint64>> handler) {
    URLSession::Request request;
    request.url = m_core->apiURL(QStringLiteral("submissions/%1").arg(submissionId));
    m_core->send(std::move(request), [handler = std::move(handler)](Expected<URLSession::Response> response) {
        const ParsedReply reply = parse(response);
        if (reply.networkError) {
            logLine(QStringLiteral("Submission status error: %1")
                        .arg(reply.networkError->localizedDescription()));
            handler(fail(*reply.networkError));
            return;
        }
        if (reply.parseError) {
            logLine(QStringLiteral("Submission status response parse error: %1")
                        .arg(reply.parseError->errorString()));
            handler(fail(unavailable()));
            return;
        }
        if (!reply.json.isObject()) {
            logLine(QStringLiteral("Submission status response unexpected: %1").arg(describe(reply.json)));
            handler(fail(unavailable()));
            return;
        }
        const QJsonObject object = reply.json.toObject();
        if (!object.contains(QStringLiteral("jobs")) ||
            !object.contains(QStringLiteral("job_calibrations"))) {
            logLine(QStringLiteral("Submission status failed: %1").arg(describe(object)));
            handler(fail(Error::url(Error::cannotLoadFromNetwork,
                                    QStringLiteral("Plate solving submission status check failed."))));
            return;
        }
        const QJsonValue jobs = object.value(QStringLiteral("jobs"));
        const QJsonValue first = jobs.isArray() ? jobs.toArray().at(0) : QJsonValue(QJsonValue::Undefined);
        const QJsonValue finished = object.value(QStringLiteral("processing_finished"));
        const bool isFinished = !finished.isUndefined() && finished.toString() != QStringLiteral("None");
        if (!jobs.isArray() || jobs.toArray().isEmpty() || first.isNull() || !isFinished) {
            handler(std::optional<qint64>());
            return;
        }
        const auto id = idFromJSON(first);
        if (!id) {
            logLine(QStringLiteral("Submission status response unexpected: %1").arg(describe(object)));
            handler(fail(unavailable()));
            return;
        }
        handler(*id);
    });
}

void NLWRemoteAstrometryService::statusJob(qint64 jobId, Handler<bool> handler) {
    URLSession::Request request;
    request.url = m_core->apiURL(QStringLiteral("jobs/%1").arg(jobId));
    m_core->send(std::move(request), [handler = std::move(handler)](Expected<URLSession::Response> response) {
        const ParsedReply reply = parse(response);
        if (reply.networkError) {
            logLine(QStringLiteral("Job status error: %1").arg(reply.networkError->localizedDescription()));
            handler(fail(*reply.networkError));
            return;
        }
        if (reply.parseError) {
            logLine(
                QStringLiteral("Job status response parse error: %1").arg(reply.parseError->errorString()));
            handler(fail(unavailable()));
            return;
        }
        if (!reply.json.isObject()) {
            logLine(QStringLiteral("Job status response unexpected: %1").arg(describe(reply.json)));
            handler(fail(unavailable()));
            return;
        }
        const QJsonObject object = reply.json.toObject();
        const QString status = object.value(QStringLiteral("status")).toString();
        if (status == QStringLiteral("solving") || status == QStringLiteral("processing")) {
            handler(false);
        } else if (status == QStringLiteral("success")) {
            handler(true);
        } else {
            logLine(QStringLiteral("Job status failed: %1").arg(describe(object)));
            handler(fail(Error::url(Error::cannotLoadFromNetwork, QStringLiteral("Plate solving failed."))));
        }
    });
}

void NLWRemoteAstrometryService::wcsJob(qint64 jobId, Handler<QString> handler) {
    URLSession::Request request;
    request.url = m_core->siteURL(QStringLiteral("wcs_file/%1").arg(jobId));
    m_core->send(std::move(request), [handler = std::move(handler)](Expected<URLSession::Response> response) {
        if (!response) {
            logLine(QStringLiteral("Job WCS error: %1").arg(response.error().localizedDescription()));
            handler(fail(transferError(response.error())));
            return;
        }
        const QString text = QString::fromUtf8(response->data);
        if (!text.startsWith(QStringLiteral("SIMPLE"))) {
            logLine(QStringLiteral("Job status response unexpected: %1").arg(text.left(400)));
            handler(fail(unavailable()));
            return;
        }
        handler(text);
    });
}

namespace {

// One solve: its stage, counters and timer, guarded by its mutex.
struct Solve : std::enable_shared_from_this<Solve> {
    std::shared_ptr<NLWRemoteAstrometryService::Core> core;
    NLWRemoteAstrometryService::TaskPtr task;
    NLWRemoteAstrometryService::Handler<std::shared_ptr<const WCS>> handler;
    quint64 maxPollCount = NLWRemoteAstrometryService::defaultMaxPollCount;

    std::mutex mutex;
    bool finished = false;
    bool pollInFlight = false;
    quint64 pending = 0;
    std::unique_ptr<dispatch::Timer> timer;
};

// One more step of the solve done (the upload, a poll, the header download).
void countStep(Solve& solve) {
    std::lock_guard lock(solve.mutex);
    const auto& progress = solve.task->progress();
    progress->setCompletedUnitCount(progress->completedUnitCount() + 1);
}

} // namespace

NLWRemoteAstrometryService::TaskPtr
NLWRemoteAstrometryService::solve(const QString& sessionKey, const QByteArray& data,
                                  const QVariantMap& options, Handler<std::shared_ptr<const WCS>> handler) {
    auto solve = std::make_shared<Solve>();
    solve->core = m_core;
    solve->handler = std::move(handler);
    if (options.contains(QStringLiteral("maxPollCount")))
        solve->maxPollCount = options.value(QStringLiteral("maxPollCount")).toULongLong();
    solve->task = std::make_shared<NLWRemoteAstrometryTask>(
        Progress::makeDiscrete(std::int64_t(solve->maxPollCount) + 2));
    m_core->activeTasks.addObject(solve->task);
    TaskPtr task = solve->task;

    // Ends the solve once: stops its timer, drops its task, calls the handler.
    auto finish = [](const std::shared_ptr<Solve>& solve, Expected<std::shared_ptr<const WCS>> answer) {
        std::unique_ptr<dispatch::Timer> timer;
        {
            std::lock_guard lock(solve->mutex);
            if (solve->finished)
                return;
            solve->finished = true;
            timer = std::move(solve->timer);
        }
        if (timer) {
            timer->cancel();
            // Destroyed on the status queue, never inside its own handler.
            solve->core->statusQueue->async([timer = std::shared_ptr<dispatch::Timer>(std::move(timer))] {});
        }
        solve->core->activeTasks.removeObject(solve->task);
        auto handler = std::move(solve->handler);
        solve->handler = nullptr;
        if (handler)
            handler(std::move(answer));
    };
    auto isCancelled = [](const std::shared_ptr<Solve>& solve) {
        return solve->task->progress()->isCancelled();
    };

    // A "not yet" answer of either stage; true when the solve gave up.
    auto countPending = [finish](const std::shared_ptr<Solve>& solve) {
        bool gaveUp;
        {
            std::lock_guard lock(solve->mutex);
            gaveUp = ++solve->pending >= solve->maxPollCount;
        }
        if (gaveUp) {
            logLine(QStringLiteral("No solution found after %1 seconds hence cancelling")
                        .arg(solve->maxPollCount * 10));
            finish(solve, fail(timeoutError(solve->maxPollCount)));
        }
        return gaveUp;
    };

    // Starts the poll timer of a stage; each tick runs `poll` unless the previous poll is out.
    auto startTimer = [finish, isCancelled](const std::shared_ptr<Solve>& solve,
                                            std::function<void(const std::shared_ptr<Solve>&)> poll) {
        // The timer keeps its solve alive until finish() takes the timer away.
        auto tick = [solve, poll, finish, isCancelled] {
            {
                std::lock_guard lock(solve->mutex);
                if (solve->finished)
                    return;
            }
            if (isCancelled(solve)) {
                finish(solve, fail(cancelledError()));
                return;
            }
            {
                std::lock_guard lock(solve->mutex);
                if (solve->pollInFlight)
                    return; // the previous poll is still out: this tick does nothing
                solve->pollInFlight = true;
            }
            countStep(*solve);
            poll(solve);
        };
        const double seconds = std::chrono::duration<double>(solve->core->configuration.pollInterval).count();
        auto timer = CreateDispatchTimer(solve->core->statusQueue, tick, seconds);
        std::unique_ptr<dispatch::Timer> previous;
        {
            std::lock_guard lock(solve->mutex);
            if (solve->finished) {
                timer->cancel();
                previous = std::move(timer);
            } else {
                previous = std::move(solve->timer);
                solve->timer = std::move(timer);
            }
            solve->pollInFlight = false;
        }
        if (previous) {
            previous->cancel();
            solve->core->statusQueue->async([t = std::shared_ptr<dispatch::Timer>(std::move(previous))] {});
        }
    };

    // Claims a poll's reply; false when the solve has ended (the reply is dropped).
    auto claimReply = [](const std::shared_ptr<Solve>& solve) {
        std::lock_guard lock(solve->mutex);
        if (solve->finished)
            return false;
        solve->pollInFlight = false;
        return true;
    };

    NLWRemoteAstrometryService* self = this;
    auto downloadHeader = [self, finish, isCancelled](const std::shared_ptr<Solve>& solve, qint64 jobId) {
        self->wcsJob(jobId, [solve, finish, isCancelled](Expected<QString> header) {
            if (isCancelled(solve)) {
                finish(solve, fail(cancelledError()));
                return;
            }
            countStep(*solve);
            if (!header) {
                logLine(QStringLiteral("Solve WCS error: %1").arg(header.error().localizedDescription()));
                finish(solve, fail(header.error()));
                return;
            }
            auto wcs = WCS::initWithString(solutionHeaderInRange(*header));
            if (!wcs) {
                logLine(QStringLiteral("Solve WCS error: %1")
                            .arg(QStringLiteral("the solution header holds no WCS")));
                finish(solve, fail(unavailable()));
                return;
            }
            solve->task->progress()->setCompletedUnitCount(solve->task->progress()->totalUnitCount());
            finish(solve, std::shared_ptr<const WCS>(std::move(wcs)));
        });
    };

    auto pollJob = [self, finish, countPending, claimReply, downloadHeader](qint64 jobId) {
        return [self, finish, countPending, claimReply, downloadHeader,
                jobId](const std::shared_ptr<Solve>& solve) {
            self->statusJob(jobId, [solve, finish, countPending, claimReply, downloadHeader,
                                    jobId](Expected<bool> finished) {
                if (!claimReply(solve))
                    return;
                if (!finished) {
                    logLine(QStringLiteral("Solve job status error: %1")
                                .arg(finished.error().localizedDescription()));
                    finish(solve, fail(finished.error()));
                } else if (!*finished) {
                    countPending(solve);
                } else if (solve->task->progress()->isCancelled()) {
                    finish(solve, fail(cancelledError()));
                } else {
                    std::unique_ptr<dispatch::Timer> timer;
                    {
                        std::lock_guard lock(solve->mutex);
                        timer = std::move(solve->timer);
                        solve->pollInFlight = true; // no more polls of this stage
                    }
                    if (timer) {
                        timer->cancel();
                        solve->core->statusQueue->async(
                            [t = std::shared_ptr<dispatch::Timer>(std::move(timer))] {});
                    }
                    downloadHeader(solve, jobId);
                }
            });
        };
    };

    auto pollSubmission = [self, finish, countPending, claimReply, startTimer, pollJob,
                           isCancelled](qint64 submissionId) {
        return [self, finish, countPending, claimReply, startTimer, pollJob, isCancelled,
                submissionId](const std::shared_ptr<Solve>& solve) {
            self->statusSubmission(submissionId,
                                   [solve, finish, countPending, claimReply, startTimer, pollJob,
                                    isCancelled](Expected<std::optional<qint64>> jobId) {
                                       if (!claimReply(solve))
                                           return;
                                       if (isCancelled(solve)) {
                                           finish(solve, fail(cancelledError()));
                                       } else if (!jobId) {
                                           logLine(QStringLiteral("Solve submission status error: %1")
                                                       .arg(jobId.error().localizedDescription()));
                                           finish(solve, fail(jobId.error()));
                                       } else if (!*jobId) {
                                           countPending(solve);
                                       } else {
                                           startTimer(solve, pollJob(**jobId));
                                       }
                                   });
        };
    };

    upload(sessionKey, data, options,
           [solve, finish, isCancelled, startTimer, pollSubmission](Expected<qint64> submissionId) {
               if (isCancelled(solve)) {
                   finish(solve, fail(cancelledError()));
                   return;
               }
               countStep(*solve);
               if (!submissionId) {
                   logLine(QStringLiteral("Solve upload error: %1")
                               .arg(submissionId.error().localizedDescription()));
                   finish(solve, fail(submissionId.error()));
                   return;
               }
               startTimer(solve, pollSubmission(*submissionId));
           });
    return task;
}

} // namespace nl
