#include "foundation/analytics/AnalyticsTransport.h"

#include "platform/BlockingCall.h"
#include "platform/EventLoopThread.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace nl {

struct AnalyticsTransport::Impl {
    std::chrono::milliseconds requestTimeout;
    std::chrono::milliseconds resourceTimeout;
    EventLoopThread thread{QStringLiteral("NLFMatomoAnalytics (network)")};
    QObject* context = nullptr;               // lives on the thread; parent of the manager
    QNetworkAccessManager* manager = nullptr; // made on the thread at the first request
};

AnalyticsTransport::AnalyticsTransport(std::chrono::milliseconds requestTimeout,
                                       std::chrono::milliseconds resourceTimeout)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->requestTimeout = requestTimeout;
    m_impl->resourceTimeout = resourceTimeout;
    m_impl->context = new QObject;
    m_impl->context->moveToThread(m_impl->thread.qthread());
}

AnalyticsTransport::~AnalyticsTransport() {
    QObject* context = m_impl->context;
    // Replies and the manager belong to the thread: delete them there, without completions.
    auto cleanUp = [context, impl = m_impl.get()] {
        if (impl->manager) {
            const QList<QNetworkReply*> replies = impl->manager->findChildren<QNetworkReply*>();
            for (QNetworkReply* reply : replies) {
                reply->disconnect(context);
                reply->abort();
            }
        }
        delete context;
    };
    if (!QCoreApplication::instance() && !m_impl->thread.isCurrent()) {
        // Without the application object the thread delivers no events: it is ended first and
        // its objects deleted here, where nothing else touches them any more.
        m_impl->thread.quit();
        cleanUp();
        return;
    }
    blockingCall(context, cleanUp);
    // Inside a completion, on this thread, the thread ends once that returns and is joined by the
    // thread registry; elsewhere this waits until it is gone.
    m_impl->thread.quit();
}

void AnalyticsTransport::post(const QUrl& url, const Headers& headers, const QByteArray& body,
                              std::function<void(Result)> done) {
    Impl* impl = m_impl.get();
    QMetaObject::invokeMethod(
        impl->context,
        [impl, url, headers, body, done = std::move(done)] {
            if (!impl->manager)
                impl->manager = new QNetworkAccessManager(impl->context);
            QNetworkRequest request(url);
            request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
            request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
            // The body carries the access token: a redirect may not take it to another server.
            request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                 QNetworkRequest::SameOriginRedirectPolicy);
            request.setTransferTimeout(static_cast<int>(impl->requestTimeout.count()));
            for (const auto& [name, value] : headers)
                request.setRawHeader(name, value);
            QNetworkReply* reply = impl->manager->post(request, body);

            auto* limit = new QTimer(reply);
            limit->setSingleShot(true);
            QObject::connect(limit, &QTimer::timeout, reply, [reply] {
                reply->setProperty("resourceTimedOut", true);
                reply->abort();
            });
            limit->start(impl->resourceTimeout);

            QObject::connect(reply, &QNetworkReply::finished, impl->context, [reply, done] {
                Result result;
                const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                const bool resourceTimedOut = reply->property("resourceTimedOut").toBool();
                if (status.isValid() && !resourceTimedOut) {
                    result.httpStatus = status.toInt();
                } else {
                    result.transportError = true;
                    // The transport aborts only on its own time limits (a reply aborted by the
                    // destructor reports nothing), so a cancelled reply is a timed-out one.
                    result.timedOut = resourceTimedOut || reply->error() == QNetworkReply::TimeoutError ||
                                      reply->error() == QNetworkReply::OperationCanceledError;
                    result.errorText =
                        result.timedOut ? QStringLiteral("The request timed out.") : reply->errorString();
                }
                reply->deleteLater();
                if (done)
                    done(result);
            });
        },
        Qt::QueuedConnection);
}

} // namespace nl
