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
// Owned by its service (shared with its tasks through a weak link). Every operation may be
// called from any thread. Destroying the session aborts what still runs without calling the
// completions (and removes the files of unfinished downloads); it must not be destroyed from
// inside a completion.

#include "platform/Error.h"
#include "platform/Progress.h"

#include <chrono>
#include <functional>
#include <memory>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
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
        cannotConnectToHostCode = -1004,
        networkConnectionLostCode = -1005,
        secureConnectionRequiredCode = -1022,
        secureConnectionFailedCode = -1200,
        serverCertificateUntrustedCode = -1202,
    };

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
    };
    struct Response {
        int statusCode = 0; // the HTTP status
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
