/*
 * Carries HTTP requests from any thread to a session's own network thread and gives each
 * completion at most one answer. A task's resume() queues a block that runs start() there; start()
 * checks the URL, opens a download's file and calls send(), whose reply handlers store the body as
 * it arrives. When a reply finishes, finish() either lets follow() send the next hop of a redirect
 * or turns the outcome into a response or an error. Atomic flags tell the network thread of a
 * cancel or an invalidated session; the reply, the file and the body so far belong to that thread.
 */
#include "foundation/network/URLSession.h"

#include "platform/BlockingCall.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/EventLoopThread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrlQuery>

namespace nl {

namespace {

Error urlError(long code, const QString& description) {
    return Error::url(code, description);
}

// Decides from the text alone, without a look-up: a name other than localhost does not parse as an
// address, so it counts as remote even if it would resolve to 127.0.0.1.
bool isLoopbackHost(const QString& host) {
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

Error insecureError() {
    return urlError(
        URLSession::secureConnectionRequiredCode,
        QStringLiteral("The resource could not be loaded because a secure connection is required."));
}

Error storeError(const QString& reason) {
    return Error::cocoa(Error::fileWriteUnknown,
                        QStringLiteral("The download could not be stored: %1").arg(reason));
}

bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Names are compared without regard to case, as HTTP treats them, so "cookie" is caught as well as
// "Cookie".
bool isCredentialHeader(const QByteArray& name, const URLSession::Request& request) {
    for (const char* always : {"Authorization", "Proxy-Authorization", "Cookie"})
        if (name.compare(always, Qt::CaseInsensitive) == 0)
            return true;
    return std::any_of(
        request.credentialHeaders.begin(), request.credentialHeaders.end(),
        [&](const QByteArray& named) { return name.compare(named, Qt::CaseInsensitive) == 0; });
}

} // namespace

// One task's working data, shared by the task object, the blocks queued for the network thread and
// the reply's handlers. These hold it strongly, so a transfer goes on when its caller drops the
// task object after resume().
struct URLSessionTask::State {
    // Weak, so that a task somebody still holds does not keep the session and its thread alive.
    std::weak_ptr<URLSession::Impl> session;
    URLSession::Request request;
    URLSession::Completion completion;
    bool download = false;
    QString directory;
    std::shared_ptr<Progress> progress;

    std::atomic<bool> started{false};
    // Set on the cancelling thread; start() and finish() read it, so a cancel that finds no reply
    // yet still counts.
    std::atomic<bool> cancelRequested{false};
    std::atomic<bool> completed{false};
    // Network thread only.
    QPointer<QNetworkReply> reply;
    // A child of the session's context, where cleanUp() finds it if the task never finishes;
    // otherwise finish() takes it over.
    QFile* file = nullptr;
    URLSession::Request current; // the request of the running hop, redirects applied
    qint64 limit = 0;            // the most body bytes; 0: none
    std::optional<std::chrono::steady_clock::time_point> deadline;
    int redirects = 0;
    bool credentialsDropped = false; // a redirect has left the origin of the request's URL
    bool hopIsRedirect = false;      // the running hop answered with a redirect to follow
    QByteArray data;                 // the body of a data task so far
    std::optional<Error> failure;    // why the task aborted its reply itself
    bool certificateRejected = false;

    void complete(Expected<URLSession::Response> result) {
        // The exchange lets just the first result through, whichever thread brings it; later ones
        // are dropped.
        if (completed.exchange(true))
            return;
        // Moved out first, so that whatever the completion captured is released when this call
        // returns and not only with the state.
        URLSession::Completion done = std::move(completion);
        completion = nullptr;
        if (done)
            done(std::move(result));
    }
    // Aborts the running hop; its completion reports `error`.
    void abortWith(Error error) {
        // The first reason wins. It must be stored before the abort, because aborting makes the
        // reply finish and finish() then reads it.
        if (!failure)
            failure = std::move(error);
        if (reply)
            reply->abort();
    }
};

// The session's inner part. The URLSession owns it, tasks and the list of live sessions point to
// it weakly, and a strong pointer is taken only for the length of a call.
struct URLSession::Impl {
    explicit Impl(const QString& name) : thread(name) {}

    EventLoopThread thread;
    // Lives on the network thread, so blocks invoked on it run there; it also owns the manager and
    // the download files.
    QObject* context = nullptr;
    QNetworkAccessManager* manager = nullptr; // made on the thread at the first request
    // Makes start() and resume() refuse tasks. On its own it leaves the thread running; only end()
    // stops that.
    std::atomic<bool> invalid{false};
    std::atomic<bool> ending{false}; // end() has begun, on whichever thread came first

    bool onThread() const { return thread.isCurrent(); }
    // On the thread: deletes the replies (without completions), the manager and the files of
    // downloads that never finished.
    void cleanUp();
    // Ends the thread, once: waits for it unless called on it (the last owner let go inside a
    // completion), where it is left to end on its own once the completion returns and is joined
    // by the thread registry. The session answers nothing more.
    void end();
    // The sessions alive, whose threads end with the application object.
    static void live(const std::shared_ptr<Impl>& impl, bool alive);
    static void endThreads();
    struct Live {
        std::mutex mutex;
        std::vector<std::weak_ptr<Impl>> sessions;
    };
    static Live& alive() {
        static Live* sessions = new Live; // kept to the process's end: destructors use it
        return *sessions;
    }
    // Runs fn on the network thread, waiting for it unless already there.
    template <typename Fn>
    void runBlocking(Fn&& fn) {
        // A blocking call from the network thread to itself would wait for ever.
        if (onThread())
            fn();
        else
            blockingCall(context, std::forward<Fn>(fn));
    }
    void start(const std::shared_ptr<URLSessionTask::State>& state);
    // Sends the state's current request.
    void send(const std::shared_ptr<URLSessionTask::State>& state);
    void finish(const std::shared_ptr<URLSessionTask::State>& state, QNetworkReply* reply);
    // Sends the request the finished reply redirects to, or answers why not.
    [[nodiscard]] Expected<void> follow(const std::shared_ptr<URLSessionTask::State>& state,
                                        QNetworkReply* reply);
};

std::shared_ptr<URLSession> URLSession::make(const QString& name) {
    return std::make_shared<URLSession>(Token{}, name);
}

URLSession::URLSession(Token, const QString& name) : m_impl(std::make_shared<Impl>(name)) {
    m_impl->context = new QObject;
    // The object is made on the caller's thread and has to move before anything is queued to it,
    // since queued blocks run on the thread their receiver lives on.
    m_impl->context->moveToThread(m_impl->thread.qthread());
    Impl::live(m_impl, true);
}

void URLSession::Impl::cleanUp() {
    if (manager) {
        const QList<QNetworkReply*> replies = manager->findChildren<QNetworkReply*>();
        // Disconnected before the abort: otherwise the abort would lead to finish() and run
        // completions while the session is being destroyed. invalidateAndCancel() leaves the
        // handlers connected for the opposite reason.
        for (QNetworkReply* reply : replies) {
            reply->disconnect();
            reply->abort();
        }
    }
    // The files of downloads that never finished are nobody's: they go too.
    for (QTemporaryFile* file : context->findChildren<QTemporaryFile*>())
        file->remove();
    // Deletes its children with it: the manager with its replies, and the file objects. Both
    // pointers are cleared afterwards because resume() and the cancellation handler test the
    // context.
    delete context;
    context = nullptr;
    manager = nullptr;
}

void URLSession::Impl::live(const std::shared_ptr<Impl>& impl, bool alive) {
    static dispatch::OnceFlag once;
    // The routine is registered once for the process, and only while an application object exists
    // to run it.
    if (alive && QCoreApplication::instance())
        dispatch::once(once, [] { qAddPostRoutine(&Impl::endThreads); });
    Live& all = Impl::alive();
    const std::lock_guard lock(all.mutex);
    // Drops dead entries and the given session itself. Two pointers of which neither is ordered
    // before the other share an owner, which also works without locking the weak one. Erasing
    // before adding means a session is never listed twice.
    std::erase_if(all.sessions, [&](const std::weak_ptr<Impl>& session) {
        return session.expired() || (!session.owner_before(impl) && !impl.owner_before(session));
    });
    if (alive)
        all.sessions.push_back(impl);
}

// Runs while the application object goes (a session kept until the process exits, as a shared
// service's is): no network thread outlives it. The sessions are ended outside the lock, so that
// one that lets itself go inside a completion meanwhile does not wait for it.
void URLSession::Impl::endThreads() {
    std::vector<std::shared_ptr<Impl>> sessions;
    {
        Live& all = alive();
        const std::lock_guard lock(all.mutex);
        // Taking strong pointers keeps each session's inner part alive until its end() below has
        // returned, even if its owner lets go meanwhile.
        for (const std::weak_ptr<Impl>& session : all.sessions)
            if (auto impl = session.lock())
                sessions.push_back(std::move(impl));
    }
    for (const std::shared_ptr<Impl>& impl : sessions)
        impl->end();
}

void URLSession::Impl::end() {
    // The destructor and endThreads() may both get here; the second one returns without waiting
    // for the first.
    if (ending.exchange(true))
        return; // another thread ends it
    // Set before the clean-up, so that start() turns away blocks still in the queue.
    invalid = true;
    if (!QCoreApplication::instance() && !onThread()) {
        // Once the application object is gone (a session kept until the process exits), the
        // thread delivers no more events: a block sent to it is dropped unrun. Stop the thread,
        // then clean up here, where nothing else can touch its objects any more.
        thread.quit();
        cleanUp();
        return;
    }
    // Replies and the manager belong to the thread: delete them there, without completions.
    runBlocking([this] { cleanUp(); });
    thread.quit();
}

URLSession::~URLSession() {
    // Taken off the list first, so that an endThreads() that starts later does not pick this
    // session up.
    Impl::live(m_impl, false);
    m_impl->end();
}

Error URLSession::cancelledError() {
    return urlError(cancelledCode, QStringLiteral("cancelled"));
}

Error URLSession::callerError(const Error& error) {
    if (!error.is(Error::urlDomain, cancelledCode))
        return error;
    Error cancelled = Error::cancelled();
    // The transfer's own error stays reachable beneath the general one, for callers that want to
    // know what was cancelled.
    cancelled.setUnderlyingError(error);
    return cancelled;
}

bool URLSession::isSameOrigin(const QUrl& a, const QUrl& b) {
    const QString scheme = a.scheme().toLower();
    if (scheme != b.scheme().toLower() || a.host().compare(b.host(), Qt::CaseInsensitive) != 0)
        return false;
    // Puts a missing port on a par with the usual one: https without a port equals https with port
    // 443, but not port 8443. For other schemes a missing port is -1 and equals only another
    // missing one.
    const int defaultPort = scheme == QStringLiteral("https")  ? 443
                            : scheme == QStringLiteral("http") ? 80
                                                               : -1;
    return a.port(defaultPort) == b.port(defaultPort);
}

// Runs for the first URL and again for each redirect target. The scheme is tested first, so ftp
// gives -1002; plain http to localhost passes, and plain http to another host gives -1022.
Expected<void> URLSession::checkTransportSecurity(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    if (scheme != QStringLiteral("https") && scheme != QStringLiteral("http"))
        return fail(
            urlError(unsupportedURLCode,
                     QStringLiteral("“%1” cannot be loaded: only http and https addresses are supported.")
                         .arg(url.toDisplayString())));
    if (!url.isValid() || url.host().isEmpty())
        return fail(urlError(
            unsupportedURLCode,
            QStringLiteral("“%1” cannot be loaded: it names no server.").arg(url.toDisplayString())));
    if (scheme == QStringLiteral("http") && !isLoopbackHost(url.host()))
        return fail(insecureError());
    return {};
}

std::shared_ptr<URLSessionTask> URLSession::dataTask(Request request, Completion completion) {
    auto state = std::make_shared<URLSessionTask::State>();
    state->session = m_impl;
    state->request = std::move(request);
    state->completion = std::move(completion);
    // The total stays 0 until the server announces a length or the transfer ends.
    state->progress = Progress::makeDiscrete(0);
    return std::make_shared<URLSessionTask>(state, state->progress);
}

std::shared_ptr<URLSessionTask> URLSession::downloadTask(Request request, const QString& directory,
                                                         Completion completion) {
    auto task = dataTask(std::move(request), std::move(completion));
    // The state can still be changed here without a lock, because nothing reads it on the network
    // thread before resume().
    task->m_state->download = true;
    task->m_state->directory = directory;
    return task;
}

void URLSession::invalidateAndCancel() {
    // Set before the running replies are aborted, so that a task queued in between is refused when
    // its block runs.
    m_impl->invalid = true;
    Impl* impl = m_impl.get();
    // end() aborts the replies itself and deletes the context that the block below would be sent
    // to.
    if (impl->ending)
        return;
    impl->runBlocking([impl] {
        if (!impl->manager)
            return;
        // Without a manager no request was ever sent. The list is a copy, so replies that finish
        // during the loop do not disturb it.
        const QList<QNetworkReply*> replies = impl->manager->findChildren<QNetworkReply*>();
        for (QNetworkReply* reply : replies)
            reply->abort();
    });
}

URLSessionTask::URLSessionTask(std::shared_ptr<State> state, std::shared_ptr<Progress> progress)
    : m_state(std::move(state)), m_progress(std::move(progress)) {
    // The state owns the progress and the progress its handler, so a strong pointer here would
    // close a circle that is never freed.
    std::weak_ptr<State> weak = m_state;
    m_progress->setCancellationHandler([weak] {
        if (auto state = weak.lock()) {
            // The flag comes first: if the task has no reply yet, start() sees it and answers as
            // cancelled. A task cancelled before resume() is therefore answered only once it is
            // resumed.
            state->cancelRequested = true;
            auto impl = state->session.lock();
            if (!impl || !impl->context)
                return;
            // The reply may be touched on its own thread only. The pointer is null there if no
            // reply was made or it is already deleted, and nothing happens.
            QMetaObject::invokeMethod(
                impl->context,
                [state] {
                    if (state->reply)
                        state->reply->abort();
                },
                Qt::QueuedConnection);
        }
    });
}

URLSessionTask::~URLSessionTask() = default;

void URLSessionTask::resume() {
    // A second resume() does nothing, even after the task has completed.
    if (m_state->started.exchange(true))
        return;
    auto impl = m_state->session.lock();
    // There is no network thread to hand the task to, so this refusal runs the completion on the
    // caller's thread, inside resume().
    if (!impl || impl->invalid || !impl->context) {
        m_state->complete(fail(URLSession::cancelledError()));
        return;
    }
    std::shared_ptr<State> state = m_state;
    // The queued block must not keep the session alive; if it has gone by the time the block runs,
    // the task is not started.
    std::weak_ptr<URLSession::Impl> weak = impl;
    QMetaObject::invokeMethod(
        impl->context,
        [state, weak] {
            if (auto impl = weak.lock())
                impl->start(state);
        },
        Qt::QueuedConnection);
}

void URLSessionTask::cancel() {
    // Goes through the progress, so cancelling the task and cancelling its progress take the same
    // path.
    m_progress->cancel();
}

void URLSession::Impl::start(const std::shared_ptr<URLSessionTask::State>& state) {
    // Checked again, since a cancel or an invalidation may have come between resume() and this
    // block.
    if (invalid || state->cancelRequested) {
        state->complete(fail(cancelledError()));
        return;
    }
    // Comes before the file is made, so a refused URL leaves nothing on disk.
    if (auto secure = checkTransportSecurity(state->request.url); !secure) {
        state->complete(fail(secure.error()));
        return;
    }
    if (state->download) {
        auto* file =
            new QTemporaryFile(QDir(state->directory).filePath(QStringLiteral(".download-XXXXXX")), context);
        // The finished file has to survive its object, which finish() deletes before it hands over
        // the path. In return, each path that fails must remove the file itself.
        file->setAutoRemove(false);
        if (!file->open()) {
            const QString reason = file->errorString();
            delete file;
            devlog::error(
                QStringLiteral("Cannot create a download file in '%1': %2").arg(state->directory, reason));
            state->complete(fail(storeError(reason)));
            return;
        }
        state->file = file;
    }
    // Made here and not in the constructor, because a QObject belongs to the thread that creates
    // it.
    if (!manager)
        manager = new QNetworkAccessManager(context);
    // The hops change only this copy; follow() still needs the original URL to compare origins.
    state->current = state->request;
    // With nothing set, a data task gets 64 << 20 = 67,108,864 bytes and a download 0, which means
    // no limit. A negative value also becomes 0.
    state->limit = std::max<qint64>(
        0, state->request.maximumBodySize.value_or(state->download ? 0 : defaultMaximumDataSize));
    // A fixed point in time, set once for the whole task, so redirects do not extend it.
    if (const auto limit = state->request.resourceTimeout; limit.count() > 0)
        state->deadline = std::chrono::steady_clock::now() + limit;
    send(state);
}

void URLSession::Impl::send(const std::shared_ptr<URLSessionTask::State>& state) {
    const Request& current = state->current;
    QNetworkRequest request(current.url);
    // Neither answered from a cache nor stored in one.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // Redirects are followed here, where credentials can be kept to their origin.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (current.lowPriority)
        request.setPriority(QNetworkRequest::LowPriority);
    // Qt's transfer time-out counts from the last data that moved.
    request.setTransferTimeout(static_cast<int>(std::min<std::chrono::milliseconds::rep>(
        current.idleTimeout.count(), std::numeric_limits<int>::max())));
    // setRawHeader replaces an earlier value, so of two entries with the same name the last one is
    // sent.
    for (const auto& [name, value] : current.headers)
        request.setRawHeader(name, value);

    QNetworkReply* reply = nullptr;
    // A GET goes out without the request's body; any other method sends the body along.
    if (current.method == "GET")
        reply = manager->get(request);
    else
        reply = manager->sendCustomRequest(request, current.method, current.body);
    state->reply = reply;
    // Cleared for each hop, or the final answer would be taken for a redirect as well.
    state->hopIsRedirect = false;
    if (state->file)
        reply->setReadBufferSize(4 << 20); // the transfer waits for the file rather than fill memory
    if (state->deadline) {
        // What remains for this hop: with a limit of 30 s and 12 s spent on earlier hops, the
        // timer gets 18 s. If the time has already run out the value is negative and is raised to
        // 0, which fires as soon as the event loop turns.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *state->deadline - std::chrono::steady_clock::now());
        // Owned by the reply, so it goes with its hop and cannot abort the next one.
        auto* timer = new QTimer(reply);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, reply, [state] {
            state->abortWith(urlError(Error::timedOut, QStringLiteral("The request timed out.")));
        });
        timer->start(std::clamp<std::chrono::milliseconds>(
            left, std::chrono::milliseconds(0), std::chrono::milliseconds(std::numeric_limits<int>::max())));
    }

    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [state](const QList<QSslError>&) {
        // Never ignored: the handshake fails.
        state->certificateRejected = true;
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [state, reply] {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Both are needed: a 302 without a Location is passed on as an ordinary response.
        state->hopIsRedirect = isRedirectStatus(status) && reply->hasRawHeader("Location");
        if (state->hopIsRedirect)
            return; // its body is dropped
        // A missing length reads as 0, which skips the check and leaves the total unknown; the
        // body is then counted as it arrives.
        const qint64 total = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (state->limit > 0 && total > state->limit) {
            state->abortWith(urlError(dataLengthExceedsMaximumCode,
                                      QStringLiteral("The server announced a body of %1 bytes, more than the "
                                                     "%2 that this request accepts.")
                                          .arg(total)
                                          .arg(state->limit)));
            return;
        }
        if (total > 0)
            state->progress->setTotalUnitCount(total);
    });
    // Qt reports progress at most every 100 ms, so the task counts what reached its file or
    // buffer itself (and a transfer that stalls shows what it got).
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [state, reply] {
        // Read before the test below, so that a body to be dropped is still drained; left unread,
        // it could fill a download's limited buffer and stall the reply.
        const QByteArray chunk = reply->readAll();
        if (state->hopIsRedirect || state->failure)
            return;
        // Counts the chunk before storing it: with a limit of 1000 and 900 bytes stored, a chunk
        // of 200 makes 1100 and is never written. Exactly 1000 is accepted.
        const qint64 received = (state->file ? state->file->pos() : state->data.size()) + chunk.size();
        if (state->limit > 0 && received > state->limit) {
            state->abortWith(
                urlError(dataLengthExceedsMaximumCode,
                         QStringLiteral("The server sent more than the %1 bytes that this request accepts.")
                             .arg(state->limit)));
            return;
        }
        if (state->file) {
            // A short write counts as a failure, for example when the disk is full.
            if (state->file->write(chunk) != chunk.size()) {
                state->abortWith(storeError(state->file->errorString()));
                return;
            }
        } else {
            state->data.append(chunk);
        }
        state->progress->setCompletedUnitCount(received);
    });
    // The context is the receiver, so finish() runs on the network thread. The raw `this` holds
    // because cleanUp() disconnects the replies before the session goes.
    QObject::connect(reply, &QNetworkReply::finished, context,
                     [this, state, reply] { finish(state, reply); });
}

Expected<void> URLSession::Impl::follow(const std::shared_ptr<URLSessionTask::State>& state,
                                        QNetworkReply* reply) {
    // Counted before the comparison: redirect 16 is still followed, and redirect 17 fails.
    if (++state->redirects > maximumRedirects)
        return fail(urlError(tooManyRedirectsCode, QStringLiteral("There were too many redirects.")));
    // Starts from the last hop and not from the original request, so what an earlier redirect
    // removed stays removed.
    Request next = state->current;
    // A relative Location is resolved against the current address: "c" from /a/b leads to /a/c.
    next.url = next.url.resolved(QUrl::fromEncoded(reply->rawHeader("Location")));
    if (auto secure = checkTransportSecurity(next.url); !secure)
        return fail(secure.error());
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The two content headers go with the body, as they would describe one that is no longer sent.
    // This has to come before the credential check below, which lets a redirect pass once its body
    // is empty.
    if (((status == 301 || status == 302) && next.method == "POST") ||
        (status == 303 && next.method != "HEAD")) {
        next.method = "GET";
        next.body.clear();
        next.headers.removeIf([](const auto& header) {
            return header.first.compare("Content-Type", Qt::CaseInsensitive) == 0 ||
                   header.first.compare("Content-Length", Qt::CaseInsensitive) == 0;
        });
    }
    // Compared with the first URL and never set back: after going from origin A to B and back to
    // A, the credentials stay out.
    if (!isSameOrigin(next.url, state->request.url))
        state->credentialsDropped = true;
    if (state->credentialsDropped) {
        // Reached with a body mainly on 307 and 308, which repeat it. A body cannot be stripped
        // the way a header can, so the task fails instead.
        if (next.bodyCarriesCredentials && !next.body.isEmpty())
            return fail(
                urlError(Error::badServerResponse,
                         QStringLiteral("The server redirected the request to %1, which must not receive "
                                        "its credentials.")
                             .arg(next.url.host())));
        next.headers.removeIf([&](const auto& header) { return isCredentialHeader(header.first, next); });
        QUrlQuery query(next.url);
        // The URL is rewritten only if an item was really removed; otherwise the server's own
        // spelling of the query is kept.
        bool queryChanged = false;
        for (const QString& item : std::as_const(next.credentialQueryItems)) {
            if (query.hasQueryItem(item)) {
                query.removeAllQueryItems(item);
                queryChanged = true;
            }
        }
        if (queryChanged)
            next.url.setQuery(query);
    }
    state->current = std::move(next);
    // Each hop starts with an empty body. A download keeps its open file, to which redirect bodies
    // are not written.
    state->data.clear();
    send(state);
    return {};
}

void URLSession::Impl::finish(const std::shared_ptr<URLSessionTask::State>& state, QNetworkReply* reply) {
    // Deferred, because this runs inside the reply's own signal.
    reply->deleteLater();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    // Read once, so that the tests below agree even if another thread invalidates the session
    // meanwhile.
    const bool sessionInvalidated = invalid;
    if (state->hopIsRedirect && !state->failure && error == QNetworkReply::NoError &&
        !state->cancelRequested && !sessionInvalidated) {
        auto followed = follow(state, reply);
        // The task lives on with its next hop, so neither the file nor the completion is touched.
        if (followed)
            return;
        state->failure = followed.error();
    }

    QFile* file = state->file;
    // From here the local pointer owns the file. The lambda captures it by reference, so setting
    // it to null on success is what keeps the finished file from being removed.
    state->file = nullptr;
    auto removeFile = [&file] {
        if (file) {
            file->remove();
            delete file;
        }
    };
    Expected<Response> result;
    // Tested first, because a reply aborted by abortWith() also reports OperationCanceledError and
    // would pass for a cancel or an idle time-out.
    if (state->failure) {
        result = fail(*state->failure);
    } else if (error == QNetworkReply::OperationCanceledError && !state->cancelRequested &&
               !sessionInvalidated) {
        // Nobody here aborted it: Qt's transfer timer did, once no data had moved for the
        // idle time-out.
        result = fail(urlError(Error::timedOut, QStringLiteral("The request timed out.")));
    } else if (state->cancelRequested || error == QNetworkReply::OperationCanceledError) {
        // A requested cancel wins even if the server's answer arrived whole in the meantime.
        result = fail(cancelledError());
    } else if (status.isValid() && error != QNetworkReply::RemoteHostClosedError &&
               error != QNetworkReply::TimeoutError) {
        // Qt also reports an error for a status such as 404, but the server did answer, so that is
        // a response. A closed connection or a time-out is left out above because the body may be
        // cut short.
        Response response;
        response.statusCode = status.toInt();
        response.url = state->current.url;
        // Picks up bytes that no readyRead has delivered; they go through the same limit and the
        // same write check.
        const QByteArray rest = reply->readAll();
        const qint64 received = (file ? file->pos() : state->data.size()) + rest.size();
        if (state->limit > 0 && received > state->limit) {
            result = fail(
                urlError(dataLengthExceedsMaximumCode,
                         QStringLiteral("The server sent more than the %1 bytes that this request accepts.")
                             .arg(state->limit)));
        } else if (file && (file->write(rest) != rest.size() || !file->flush())) {
            // The flush belongs to the condition because writes are buffered, and a full disk may
            // show only then.
            result = fail(storeError(file->errorString()));
        } else {
            if (file) {
                file->close();
                response.filePath = file->fileName();
                delete file;
                file = nullptr;
            } else {
                response.data = std::move(state->data);
                response.data.append(rest);
            }
            result = std::move(response);
            // An empty body counts as 1 of 1, so that the progress ends as complete and not as 0
            // of 0.
            state->progress->setTotalUnitCount(received > 0 ? received : 1);
            state->progress->setCompletedUnitCount(received > 0 ? received : 1);
        }
    } else if (state->certificateRejected) {
        // A rejected certificate gets its own code; without the flag it would look like any failed
        // handshake.
        result = fail(urlError(serverCertificateUntrustedCode,
                               QStringLiteral("The certificate for this server is invalid.")));
    } else {
        // Errors not listed below are reported as a lost connection, with Qt's text for the
        // detail.
        long code = networkConnectionLostCode;
        switch (error) {
        case QNetworkReply::TimeoutError:
            code = Error::timedOut;
            break;
        case QNetworkReply::ConnectionRefusedError:
            code = Error::cannotConnectToHost;
            break;
        case QNetworkReply::HostNotFoundError:
            code = cannotFindHostCode;
            break;
        case QNetworkReply::SslHandshakeFailedError:
            code = secureConnectionFailedCode;
            break;
        case QNetworkReply::ProtocolUnknownError:
            code = unsupportedURLCode;
            break;
        default:
            break;
        }
        result = fail(urlError(code, reply->errorString()));
    }
    // On a failure the partial file is gone before the completion runs.
    removeFile();
    state->data.clear();
    // Comes last, since the completion may let go of the session; nothing of it is used after this
    // call.
    state->complete(std::move(result));
}

} // namespace nl
