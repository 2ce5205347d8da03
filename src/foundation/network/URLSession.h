#pragma once

// A URL session: HTTP requests of one service, sent from a network thread of the session's own
// (a QNetworkAccessManager in an event loop), whose completions run on that thread, the
// session's queue.
//
// Transport security: a request goes out only over https with the system's default certificate
// checks, or over plain http to a loopback address (127.0.0.0/8, ::1, "localhost"). Anything
// else fails before a connection is made, and so does a redirect to such a URL. Certificate
// errors are never ignored.
//
// Redirects (301, 302, 303, 307 and 308 with a Location) are followed by the session itself, at
// most maximumRedirects of them; 301 and 302 turn a POST into a GET, 303 anything but HEAD, and
// 307 and 308 send the same method and body again. Credentials go only to the origin (scheme,
// host and port) of the request's URL: once a redirect leaves it, the credential header fields
// (Authorization, Proxy-Authorization, Cookie and those the request names) and query items are
// left out of every further request of the task, and a redirect that would send a body that
// carries credentials elsewhere fails before anything is sent.
//
// Body size: a data task takes at most `maximumBodySize` bytes (64 MiB unless the request says),
// so that a broken or hostile server cannot fill memory; a download has no limit unless its
// request sets one (its body goes to a file, and a full disk fails the write). A longer body
// fails the task with -1103, at once when the server announces its length, else as soon as the
// body grows past the limit (a download's file is removed).
//
// Owned by its service (shared with its tasks through a weak link). Every operation may be
// called from any thread. Destroying the session aborts what still runs without calling the
// completions (and removes the files of unfinished downloads) and ends its network thread, a
// recorded thread of the program (platform/Threads.h): on another thread it waits until the
// thread is gone; inside one of its own completions the thread ends once the completion returns
// and is joined by the thread registry (before the program's end at the latest). The threads of
// sessions still alive when the application object goes (a process-long service's) end then.

#include "platform/Error.h"
#include "platform/Progress.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace nl {

class URLSessionTask;

class URLSession : public std::enable_shared_from_this<URLSession> {
    struct Token {};

public:
    // URL-loading error codes beyond those of Error.h.
    enum Code : long {
        cancelledCode = -999,
        unsupportedURLCode = -1002,
        cannotFindHostCode = -1003,
        networkConnectionLostCode = -1005,
        tooManyRedirectsCode = -1007,
        dataLengthExceedsMaximumCode = -1103,
        secureConnectionRequiredCode = -1022,
        secureConnectionFailedCode = -1200,
        serverCertificateUntrustedCode = -1202,
    };

    // The redirects a task follows before it fails with -1007.
    static constexpr int maximumRedirects = 16;
    // The body limit of a data task whose request sets none.
    static constexpr qint64 defaultMaximumDataSize = qint64(64) << 20;

    using Headers = QList<QPair<QByteArray, QByteArray>>;
    struct Request {
        QUrl url;
        QByteArray method = "GET";
        Headers headers;
        QByteArray body;
        bool lowPriority = false;
        // The transfer fails with -1001 when no data moves for `idleTimeout`, or when it has run
        // for `resourceTimeout` in all; zero turns either off.
        std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
        std::chrono::milliseconds resourceTimeout{0};
        // What carries the service's credentials besides Authorization, Proxy-Authorization and
        // Cookie: header fields (an API key's), query items of `url`, and the body. They reach
        // only the origin of `url` (see the header comment); once a redirect has left it, a
        // redirect that would send a credential body again fails with -1011.
        QList<QByteArray> credentialHeaders;
        QStringList credentialQueryItems;
        bool bodyCarriesCredentials = false;
        // The most body bytes the task takes; zero: no limit; unset: defaultMaximumDataSize for a
        // data task, no limit for a download.
        std::optional<qint64> maximumBodySize;
    };
    struct Response {
        int statusCode = 0; // the HTTP status
        QUrl url;           // the address that answered (after redirects)
        QByteArray data;    // the body of a data task
        QString filePath;   // the file of a download task; the completion's to keep or remove
    };
    // Any answer of the server is a response, whatever its HTTP status; errors are failures to
    // get one (refused, timed out, cancelled, insecure).
    using Completion = std::function<void(Expected<Response>)>;

    // `name` names the network thread ("CatalogDownloadService (network)").
    static std::shared_ptr<URLSession> make(const QString& name);
    URLSession(Token, const QString& name);
    ~URLSession();
    URLSession(const URLSession&) = delete;
    URLSession& operator=(const URLSession&) = delete;

    // A task that reads the whole body into memory. Not started: call resume().
    std::shared_ptr<URLSessionTask> dataTask(Request request, Completion completion);
    // A task that streams the body into a new hidden file in `directory` (removed again when
    // the task fails). Not started: call resume().
    std::shared_ptr<URLSessionTask> downloadTask(Request request, const QString& directory,
                                                 Completion completion);

    // Cancels every running task (their completions get the cancelled error) and refuses new
    // ones. Waits until the network thread has done so, unless called on it.
    void invalidateAndCancel();

    // Whether a request may go to the URL (see the header comment); the error is -1022 for an
    // insecure URL and -1002 for one without a usable scheme or host.
    [[nodiscard]] static Expected<void> checkTransportSecurity(const QUrl& url);
    // Whether two URLs have the same scheme, host and port (a missing port is the scheme's).
    static bool isSameOrigin(const QUrl& a, const QUrl& b);
    // A cancelled transfer's error (-999 in the URL domain).
    static Error cancelledError();
    // What a service built on the session hands its callers: a cancelled transfer's error as the
    // program's cancellation error (Cocoa 3072, which Error::isCancelled() recognises) with the
    // transfer's error underlying it; every other error unchanged.
    static Error callerError(const Error& error);

private:
    friend class URLSessionTask;
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

class URLSessionTask : public std::enable_shared_from_this<URLSessionTask> {
public:
    ~URLSessionTask();
    // Starts the transfer (once).
    void resume();
    // Aborts the transfer; the completion gets the cancelled error (once, if it has not run).
    void cancel();
    // Bytes received of bytes expected (total 0 until the size is known); cancelling it
    // cancels the task.
    const std::shared_ptr<Progress>& progress() const { return m_progress; }

    struct State;
    URLSessionTask(std::shared_ptr<State> state, std::shared_ptr<Progress> progress);

private:
    friend class URLSession;
    std::shared_ptr<State> m_state;
    std::shared_ptr<Progress> m_progress;
};

} // namespace nl
