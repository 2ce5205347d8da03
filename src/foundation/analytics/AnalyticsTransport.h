#pragma once

// Sends the analytics client's HTTP requests from a thread of its own, so that a caller may
// wait for an answer on any thread, the main thread included. Redirects are followed only within
// the origin (scheme, host and port) of the URL, since bodies carry the access token; a redirect
// elsewhere is a transport error.
//
// Owned by the analytics client. post() may be called from any thread; completions run on the
// transport's thread. Destroying the transport aborts what is still running (the completions
// of aborted requests are not called); it must not be destroyed from inside a completion.

#include <chrono>
#include <functional>
#include <memory>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

namespace nl {

class AnalyticsTransport {
public:
    struct Result {
        bool transportError = false; // no answer from the server (refused, timed out, …)
        bool timedOut = false;
        int httpStatus = 0; // the server's status when it answered
        QString errorText;  // what went wrong, for the log
    };
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    // requestTimeout: longest silence while waiting for data; resourceTimeout: longest request.
    AnalyticsTransport(std::chrono::milliseconds requestTimeout, std::chrono::milliseconds resourceTimeout);
    ~AnalyticsTransport();
    AnalyticsTransport(const AnalyticsTransport&) = delete;
    AnalyticsTransport& operator=(const AnalyticsTransport&) = delete;

    // Posts the body without using or filling any local cache.
    void post(const QUrl& url, const Headers& headers, const QByteArray& body,
              std::function<void(Result)> done);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace nl
