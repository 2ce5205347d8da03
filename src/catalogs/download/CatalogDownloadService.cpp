/*
 * Keeps a folder of catalog files in step with a chosen limit. The limit and its file names are
 * stored in a property list, and sync() queues a pass on a serial background queue that fetches
 * the missing files one by one. A pass downloads the digest list once; each archive is then
 * unpacked, compared with its digest and only after that renamed into place. Status, progress and
 * observers live in a shared block that callbacks can hold without keeping the service alive. A
 * new pass cancels the one before it and any pending retry, and unwanted files are deleted at
 * termination.
 */
#include "catalogs/download/CatalogDownloadService.h"

#include "catalogs/download/CatalogArchive.h"
#include "foundation/console/NLFConsole.h"
#include "foundation/network/URLSession.h"
#include "platform/ApplicationInfo.h"
#include "platform/DeveloperLog.h"
#include "platform/PropertyList.h"

#include <atomic>
#include <map>
#include <mutex>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringDecoder>

namespace nl {

namespace {

// Stands in for file coordination: every read and write of a property list goes through it.
std::mutex& propertyListMutex() {
    // Not recursive: code that holds it must not call readPropertyList(), directly or through
    // gdr2MagnitudeLimit() or resourceNames(), or the thread would block on itself.
    static std::mutex mutex;
    return mutex;
}

void logError(const QString& message) {
    devlog::error(devlog::Subsystem::Nightloom, "CatalogDownloadService", message);
}

const QString downloadFilePrefix = QStringLiteral(".download-");

// The URL of a file in the server folder `base`; empty when no server is configured.
QUrl fileURL(const QUrl& base, const QString& name) {
    if (base.isEmpty())
        return {};
    QUrl url = base;
    // A base path of /catalogs and the name a.zip give /catalogs/a.zip, with or without a slash at
    // the end of the base.
    QString path = url.path();
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    url.setPath(path + name);
    return url;
}

} // namespace

// Held by shared_ptr in download callbacks and main-queue blocks, so it can outlive the service.
// The mutex guards status, progress and observers; the two atomics are used without it, and
// `console` is set once in the service's constructor.
struct CatalogDownloadService::Shared {
    mutable std::mutex mutex;
    QString statusMessage;
    std::shared_ptr<Progress> progress;
    std::map<int, std::function<void()>> observers;
    int nextObserverId = 1;
    std::atomic<bool> needsRelaunch{false};
    std::atomic<std::uint64_t> retryGeneration{0};
    std::shared_ptr<NLFConsole> console;

    // Copies the observers under the lock and calls them after releasing it, so an observer may
    // read the status or add and remove observers without a deadlock. One that is removed while
    // the calls run can still be called a last time.
    void notify() {
        std::vector<std::function<void()>> calls;
        {
            std::lock_guard lock(mutex);
            for (const auto& [id, observer] : observers)
                calls.push_back(observer);
        }
        for (const auto& call : calls)
            call();
    }
    void setStatus(const QString& text) {
        {
            std::lock_guard lock(mutex);
            statusMessage = text;
        }
        notify();
    }
    void setProgress(std::shared_ptr<Progress> value) {
        {
            std::lock_guard lock(mutex);
            progress = std::move(value);
        }
        notify();
    }
    // Clears the published progress when it is still `mine`.
    void clearProgress(const std::shared_ptr<Progress>& mine) {
        {
            std::lock_guard lock(mutex);
            if (progress != mine)
                return;
            progress.reset();
        }
        notify();
    }
    void consoleError(const QString& format, const QString& argument) {
        console->error(QStringLiteral("system"), format, argument);
    }
};

const std::shared_ptr<CatalogDownloadService>& CatalogDownloadService::sharedService() {
    static dispatch::OnceFlag once;
    static std::shared_ptr<CatalogDownloadService> service;
    dispatch::once(once, [] {
        Configuration configuration;
        configuration.baseURL = QUrl(ApplicationInfo::objectForInfoDictionaryKey(baseURLInfoKey).toString());
        service = make(std::move(configuration));
    });
    return service;
}

// Shared ownership is required, since sync() and the retry rely on weak_from_this(), which yields
// nothing to lock for an object outside a shared_ptr.
std::shared_ptr<CatalogDownloadService> CatalogDownloadService::make(Configuration configuration) {
    return std::make_shared<CatalogDownloadService>(Token{}, std::move(configuration));
}

CatalogDownloadService::CatalogDownloadService(Token, Configuration configuration)
    : m_configuration(std::move(configuration)),
      m_queue(dispatch::Queue::serial(QStringLiteral("CatalogDownloadService"), dispatch::QoS::Background)),
      m_session(URLSession::make(QStringLiteral("CatalogDownloadService (network)"))),
      m_shared(std::make_shared<Shared>()) {
    m_shared->console = m_configuration.console ? m_configuration.console : NLFConsole::sharedConsole();
    if (!m_configuration.scheduleAfter) {
        m_configuration.scheduleAfter = [](std::chrono::milliseconds delay, dispatch::Block block) {
            dispatch::Queue::main()->asyncAfter(delay, std::move(block));
        };
    }
    // Kept for the life of the service: reset() goes back to this limit, and a pass compares
    // against it to decide whether a relaunch is needed.
    m_originalLimit = gdr2MagnitudeLimit();
}

CatalogDownloadService::~CatalogDownloadService() {
    cancelRetry();
    if (auto progress = this->progress())
        progress->cancel();
}

// The sets are cumulative: 18 returns the first two names, 19 the first four, up to the one ending
// in 1900. Limits without a case, 16 among them, return an empty list. The sizes must agree with
// the table in synchronize().
QStringList CatalogDownloadService::resourceNamesForLimit(int limit) {
    static const QStringList slices = {
        QStringLiteral("gdr2_1600-1700.kcat"), QStringLiteral("gdr2_1700-1800.kcat"),
        QStringLiteral("gdr2_1800-1858.kcat"), QStringLiteral("gdr2_1858-1900.kcat"),
        QStringLiteral("gdr2_1900-1933.kcat"), QStringLiteral("gdr2_1933-1960.kcat"),
        QStringLiteral("gdr2_1960-1981.kcat"), QStringLiteral("gdr2_1981-2000.kcat"),
    };
    switch (limit) {
    case 17:
        return slices.mid(0, 1);
    case 18:
        return slices.mid(0, 2);
    case 19:
        return slices.mid(0, 4);
    case 20:
        return slices;
    default:
        return {};
    }
}

QStringList CatalogDownloadService::allResourceNames() {
    return resourceNamesForLimit(maximumLimit);
}

// A line holds a digest, white space and a file name: “ab12  gdr2_1600-1700.kcat” maps the name to
// “ab12”. Lines of another shape are skipped, and a repeated name keeps its last digest.
QMap<QString, QString> CatalogDownloadService::parseSHA1List(const QString& text) {
    static const QRegularExpression line(QStringLiteral("^([0-9a-f]+)\\s+(\\S+)$"),
                                         QRegularExpression::CaseInsensitiveOption);
    QMap<QString, QString> digests;
    for (const QString& entry : text.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = line.match(entry);
        if (match.hasMatch())
            digests.insert(match.captured(2), match.captured(1));
    }
    return digests;
}

std::shared_ptr<Progress> CatalogDownloadService::progress() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->progress;
}

QString CatalogDownloadService::statusMessage() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->statusMessage;
}

int CatalogDownloadService::addObserver(std::function<void()> observer) {
    std::lock_guard lock(m_shared->mutex);
    const int id = m_shared->nextObserverId++;
    m_shared->observers.emplace(id, std::move(observer));
    return id;
}

void CatalogDownloadService::removeObserver(int id) {
    std::lock_guard lock(m_shared->mutex);
    m_shared->observers.erase(id);
}

QUrl CatalogDownloadService::baseURL() const {
    return m_configuration.baseURL;
}

bool CatalogDownloadService::needsRelaunch() const {
    return m_shared->needsRelaunch;
}

// A configured directory takes precedence over the application's data location. Callers must test
// for an empty result, because a QDir made from an empty path means the working directory.
QString CatalogDownloadService::localBaseDirectory() const {
    if (!m_configuration.localDirectory.isEmpty())
        return m_configuration.localDirectory;
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (base.isEmpty()) {
        logError(QStringLiteral("Cannot find the Application Support folder"));
        return {};
    }
    return QDir(base).filePath(QStringLiteral("Catalogs"));
}

QString CatalogDownloadService::localPropertyListPath() const {
    const QString base = localBaseDirectory();
    return base.isEmpty() ? QString() : QDir(base).filePath(QStringLiteral("Catalogs.plist"));
}

namespace {

// A missing file is an ordinary case and returns nullopt without a log entry; an unreadable one is
// logged. A root that is not a dictionary counts as absent.
std::optional<QVariantMap> readPropertyList(const QString& path) {
    if (path.isEmpty() || !QFileInfo::exists(path))
        return std::nullopt;
    std::lock_guard lock(propertyListMutex());
    auto value = property_list::readFile(path);
    if (!value) {
        logError(QStringLiteral("Cannot read the catalog property list: %1")
                     .arg(value.error().localizedDescription()));
        return std::nullopt;
    }
    if (value->typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    return value->toMap();
}

} // namespace

int CatalogDownloadService::gdr2MagnitudeLimit() const {
    const auto list = readPropertyList(localPropertyListPath());
    if (!list)
        return noLimit;
    const QVariant limit = list->value(limitKey);
    if (limit.typeId() != QMetaType::LongLong)
        return noLimit;
    return int(limit.toLongLong());
}

std::optional<QStringList> CatalogDownloadService::resourceNames() const {
    const auto list = readPropertyList(localPropertyListPath());
    if (!list || !list->contains(resourceNamesKey) ||
        list->value(resourceNamesKey).typeId() != QMetaType::QVariantList)
        return std::nullopt;
    QStringList names;
    for (const QVariant& name : list->value(resourceNamesKey).toList())
        if (name.typeId() == QMetaType::QString)
            names.append(name.toString());
    return names;
}

QStringList CatalogDownloadService::localCatalogPaths() const {
    const QString base = localBaseDirectory();
    QDir folder(base);
    if (base.isEmpty() || !folder.exists()) {
        if (!base.isEmpty())
            logError(QStringLiteral("Cannot list the catalog folder '%1'").arg(base));
        return {};
    }
    QStringList paths;
    const QFileInfoList entries =
        folder.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name); // hidden files skipped
    for (const QFileInfo& entry : entries)
        if (entry.suffix() == QStringLiteral("kcat"))
            paths.append(entry.absoluteFilePath());
    return paths;
}

// The limit and the names derived from it are written together, so that they agree. A true result
// means that the choice is stored and a pass is queued, not that the files have arrived.
bool CatalogDownloadService::setGDR2MagnitudeLimit(int limit) {
    if (limit < noLimit || limit > maximumLimit)
        return false;
    const QString base = localBaseDirectory();
    if (base.isEmpty())
        return false;
    {
        std::lock_guard lock(propertyListMutex());
        if (!QDir().mkpath(base)) {
            logError(QStringLiteral("Cannot create the catalog folder '%1'").arg(base));
            return false;
        }
        QVariantList names;
        for (const QString& name : resourceNamesForLimit(limit))
            names.append(name);
        const QVariantMap list{{limitKey, qint64(limit)}, {resourceNamesKey, names}};
        if (auto written = property_list::writeFile(list, localPropertyListPath()); !written) {
            logError(QStringLiteral("Cannot write the catalog property list: %1")
                         .arg(written.error().localizedDescription()));
            return false;
        }
    }
    sync();
    return true;
}

// Cancels up front, because a failed write returns before sync() would do it.
bool CatalogDownloadService::reset() {
    cancelRetry();
    if (auto progress = this->progress())
        progress->cancel();
    return setGDR2MagnitudeLimit(m_originalLimit);
}

// The cancelled pass occupies the serial queue until it notices, so passes never overlap. Two
// calls in a row can queue two passes; the second skips the files that the first installed.
void CatalogDownloadService::sync() {
    cancelRetry();
    if (auto progress = this->progress())
        progress->cancel();
    std::weak_ptr<CatalogDownloadService> weak = weak_from_this();
    m_queue->async([weak] {
        if (auto service = weak.lock())
            service->synchronize();
    });
}

// Leaves the scheduled block in place but outdates it: a retry scheduled as generation 5 finds 6
// when it fires and does nothing.
void CatalogDownloadService::cancelRetry() {
    ++m_shared->retryGeneration;
}

// Takes a new generation, so when several retries are scheduled only the last one can act.
void CatalogDownloadService::scheduleRetry() {
    const std::uint64_t generation = ++m_shared->retryGeneration;
    std::weak_ptr<CatalogDownloadService> weak = weak_from_this();
    m_configuration.scheduleAfter(m_configuration.retryDelay, [weak, generation] {
        auto service = weak.lock();
        if (service && service->m_shared->retryGeneration == generation)
            service->sync();
    });
}

// Blocks m_queue until the pass ends, waiting on semaphores that the network callbacks signal;
// those callbacks must therefore run on another thread.
void CatalogDownloadService::synchronize() {
    const std::shared_ptr<Shared> shared = m_shared;
    // Published before any file is read, so a sync() or reset() from now on can cancel this pass.
    auto progress = Progress::makeDiscrete(0);
    shared->setProgress(progress);

    const QStringList names = resourceNames().value_or(QStringList());
    QSet<QString> local;
    for (const QString& path : localCatalogPaths())
        local.insert(QFileInfo(path).fileName());
    qint64 present = 0;
    for (const QString& name : names)
        present += local.contains(name) ? 1 : 0;

    const int limit = gdr2MagnitudeLimit();
    // Limit 16 needs no files and makes a valid, empty pass; a limit outside the table ends the
    // pass with the status unchanged.
    static const std::map<int, qint64> fileCounts{{16, 0}, {17, 1}, {18, 2}, {19, 4}, {20, 8}};
    const auto count = fileCounts.find(limit);
    if (count == fileCounts.end()) {
        shared->clearProgress(progress);
        return;
    }
    // With limit 19 and two of its four files on disk the total is 2, and each download below is
    // worth one unit.
    progress->setTotalUnitCount(count->second - present);

    // Shared by the pass and the callback, because the callback may come after the wait has timed
    // out and the pass's locals are gone.
    struct SHA1Answer {
        std::mutex mutex;
        bool expired = false; // the wait timed out: a late answer is dropped
        std::optional<QMap<QString, QString>> digests;
    };
    std::optional<QMap<QString, QString>> digests;
    bool failed = false;
    for (const QString& name : names) {
        if (failed || progress->isCancelled())
            break;
        if (local.contains(name))
            continue;
        // Fetched when the first missing file turns up and kept for the rest of the pass, so a
        // complete folder needs no request.
        if (!digests) {
            shared->setStatus(QStringLiteral("Preparing…"));
            auto answer = std::make_shared<SHA1Answer>();
            auto done = std::make_shared<dispatch::Semaphore>(0);
            auto task = downloadSHA1s([answer, done, shared](Expected<QMap<QString, QString>> result) {
                std::lock_guard lock(answer->mutex);
                if (answer->expired)
                    return;
                if (result)
                    answer->digests = std::move(*result);
                else
                    shared->setStatus(result.error().localizedDescription());
                done->signal();
            });
            task->resume();
            const bool answered = done->wait(m_configuration.sha1ListTimeout);
            {
                // Expiring the answer and taking it happen under one lock: a list that arrives
                // between the timeout and this point is still used, a later one is dropped.
                std::lock_guard lock(answer->mutex);
                answer->expired = true;
                digests = answer->digests;
            }
            if (!answered && !digests) {
                // The answer is already marked expired, so the completion of the cancelled task
                // returns early and cannot replace this message.
                shared->setStatus(QStringLiteral("Connection timeout"));
                task->cancel();
            }
            // Without digests nothing can be validated, so the pass ends here. This path schedules
            // no retry; another pass needs a new sync().
            if (!digests) {
                progress->cancel();
                shared->clearProgress(progress);
                return;
            }
        }
        if (progress->isCancelled())
            break;

        auto outcome = std::make_shared<Expected<void>>();
        auto done = std::make_shared<dispatch::Semaphore>(0);
        // A name missing from the list passes a default-constructed digest, which no computed
        // SHA-1 equals, so the file is refused after unpacking.
        auto task =
            downloadCatalogResource(name, digests->value(name), [outcome, done](Expected<void> installed) {
                *outcome = std::move(installed);
                done->signal();
            });
        progress->addChild(task->progress(), 1);
        task->resume();
        done->wait();
        // The first failure ends the loop at its next check. Files installed before it stay and
        // count as present in the next pass.
        if (!*outcome) {
            failed = true;
            shared->setStatus(outcome->error().localizedDescription());
        } else {
            shared->needsRelaunch = true;
        }
    }

    // Tested before `failed`, because a cancelled transfer also reports an error, and a
    // cancellation must not lead to a retry.
    if (progress->isCancelled()) {
        shared->clearProgress(progress);
        return;
    }
    // Here the progress stays published, with its counts at zero, until the next pass replaces it;
    // the other endings clear it.
    if (failed) {
        progress->setCompletedUnitCount(0);
        progress->setTotalUnitCount(0);
        shared->notify();
        std::weak_ptr<CatalogDownloadService> weak = weak_from_this();
        dispatch::Queue::main()->async([weak] {
            if (auto service = weak.lock())
                service->scheduleRetry();
        });
        return;
    }
    shared->clearProgress(progress);
    // Lowering the limit may download nothing, yet it differs from the limit at creation and so
    // asks for a relaunch too. Otherwise the status is emptied.
    const bool relaunch = shared->needsRelaunch || limit != m_originalLimit;
    dispatch::Queue::main()->async([shared, relaunch] {
        shared->setStatus(relaunch ? QStringLiteral("Relaunch %1 for the changes to take effect.")
                                         .arg(ApplicationInfo::bundleName())
                                   : QString());
    });
}

// The caller has to resume the returned task. The response handler calls `completion` once on
// every path, with the parsed list or an error.
std::shared_ptr<URLSessionTask>
CatalogDownloadService::downloadSHA1s(std::function<void(Expected<QMap<QString, QString>>)> completion) {
    URLSession::Request request;
    request.url = fileURL(m_configuration.baseURL, sha1ListName);
    request.lowPriority = true;
    return m_session->dataTask(request, [completion =
                                             std::move(completion)](Expected<URLSession::Response> response) {
        if (!response) {
            logError(QStringLiteral("Cannot download the catalog SHA-1 list: %1")
                         .arg(response.error().localizedDescription()));
            completion(fail(URLSession::callerError(response.error())));
            return;
        }
        // An HTTP error status arrives as a successful response, so it has to be turned into an
        // error here.
        if (response->statusCode < 200 || response->statusCode > 299) {
            logError(QStringLiteral("Cannot download the catalog SHA-1 list: HTTP status %1")
                         .arg(response->statusCode));
            completion(fail(Error::url(
                Error::badServerResponse,
                QStringLiteral("The server responded with status %1.").arg(response->statusCode))));
            return;
        }
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString text = decoder(response->data);
        if (decoder.hasError()) {
            logError(QStringLiteral("The catalog SHA-1 list is not UTF-8 text"));
            completion(fail(Error::cocoa(Error::fileReadCorruptFile,
                                         QStringLiteral("The catalog checksum list could not be read."))));
            return;
        }
        completion(parseSHA1List(text));
    });
}

// Unpacking, digest check and rename follow one another inside the download's completion. The
// target is replaced only after the digest matches, each ending deletes a downloaded archive, and
// `completion` is called once.
std::shared_ptr<URLSessionTask>
CatalogDownloadService::downloadCatalogResource(const QString& name, const QString& sha1,
                                                std::function<void(Expected<void>)> completion) {
    const std::shared_ptr<Shared> shared = m_shared;
    const QString base = localBaseDirectory();
    URLSession::Request request;
    request.url = fileURL(m_configuration.baseURL, name + QStringLiteral(".zip"));
    request.lowPriority = true;
    QDir().mkpath(base);
    shared->setStatus(QStringLiteral("Downloading…"));
    // The callback needs the task, which does not exist until downloadTask() returns; this box is
    // filled below, before the caller resumes it. A strong pointer could form a cycle, with the
    // task owning a callback that owns the task.
    auto task = std::make_shared<std::weak_ptr<URLSessionTask>>();
    auto result = m_session->downloadTask(
        request, base,
        [shared, base, name, sha1, task,
         completion = std::move(completion)](Expected<URLSession::Response> response) {
            if (response && (response->statusCode < 200 || response->statusCode > 299)) {
                // The body of an error reply was saved as a file too. It is removed, and the
                // response becomes an error so that both kinds of failure share the branch below.
                QFile::remove(response->filePath);
                response = fail(Error::url(
                    Error::badServerResponse,
                    QStringLiteral("The server responded with status %1.").arg(response->statusCode)));
            }
            if (!response) {
                const Error error = URLSession::callerError(response.error());
                const QString description = response.error().localizedDescription();
                if (!error.isCancelled()) // a cancelled transfer is no error to report
                    shared->consoleError(QStringLiteral("An error occured while downloading a catalog: %@"),
                                         description);
                logError(description);
                completion(fail(error));
                return;
            }
            const QString archive = response->filePath;
            auto removeArchive = [&archive] {
                if (!QFile::remove(archive) && QFileInfo::exists(archive))
                    logError(QStringLiteral("Cannot remove the catalog archive '%1'").arg(archive));
            };

            shared->setStatus(QStringLiteral("Decompressing…"));
            const std::weak_ptr<URLSessionTask> weakTask = *task;
            // If the task no longer exists the answer is false, and unpacking runs to its end.
            auto staged = CatalogArchive::unpack(archive, QDir(base).filePath(name), [weakTask] {
                auto task = weakTask.lock();
                return task && task->progress()->isCancelled();
            });
            if (!staged) {
                const QString description = staged.error().localizedDescription();
                if (!staged.error().isCancelled())
                    shared->consoleError(QStringLiteral("An error occured while decompressing a catalog: %@"),
                                         description);
                logError(description);
                removeArchive();
                completion(fail(staged.error()));
                return;
            }

            shared->setStatus(QStringLiteral("Validating…"));
            if (staged->sha1() != sha1) {
                Error error = Error::cocoa(Error::fileReadCorruptFile,
                                           QStringLiteral("The catalog “%1” is damaged.").arg(name));
                shared->consoleError(QStringLiteral("An error occured while validating a catalog: %@"),
                                     error.localizedDescription());
                logError(QStringLiteral("Corrupt resource '%1': expected SHA1 %2 is %3")
                             .arg(name, sha1, staged->sha1()));
                removeArchive();
                completion(fail(error)); // the staged file is discarded
                return;
            }

            shared->setStatus(QStringLiteral("Writing…"));
            if (auto committed = staged->commit(); !committed) {
                const QString description = committed.error().localizedDescription();
                shared->consoleError(QStringLiteral("An error occured while moving a catalog: %@"),
                                     description);
                logError(description);
                removeArchive();
                completion(fail(committed.error()));
                return;
            }
            removeArchive();
            shared->setStatus(QStringLiteral("…"));
            completion({});
        });
    *task = result;
    return result;
}

// Stops the network first, then tidies the folder. A file of the known set goes when the stored
// names do not list it, and one with the download prefix always goes; other files are left alone.
// After a change from 19 to 17, up to three files are removed. When no names can be read, `keep`
// is empty and the whole known set is removed.
void CatalogDownloadService::applicationWillTerminate() {
    m_session->invalidateAndCancel();
    const QString base = localBaseDirectory();
    if (base.isEmpty())
        return;
    const QStringList keep = resourceNames().value_or(QStringList());
    const QStringList ours = allResourceNames();
    QDir folder(base);
    // QDir::Hidden is needed to see the files with the download prefix, whose names begin with a
    // dot.
    const QStringList entries = folder.entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        const bool stale =
            ours.contains(entry) ? !keep.contains(entry) : entry.startsWith(downloadFilePrefix);
        if (!stale)
            continue;
        QFile file(folder.filePath(entry));
        if (!file.remove())
            logError(QStringLiteral("An error occured while removing a catalog: %1").arg(file.errorString()));
    }
}

} // namespace nl
