#include "foundation/network/URLSession.h"

#include "platform/BlockingCall.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTemporaryFile>
#include <QThread>
#include <QTimer>

namespace nl {

namespace {

Error urlError(long code, const QString& description) {
    return Error::url(code, description);
}

bool isLoopbackHost(const QString& host) {
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

} // namespace

struct URLSessionTask::State {
    std::weak_ptr<URLSession::Impl> session;
    URLSession::Request request;
    URLSession::Completion completion;
    bool download = false;
    QString directory;
    std::shared_ptr<Progress> progress;

    std::atomic<bool> started{false};
    std::atomic<bool> cancelRequested{false};
    std::atomic<bool> completed{false};
    // Network thread only.
    QPointer<QNetworkReply> reply;
    QFile* file = nullptr;
    bool insecureRedirect = false;
    bool certificateRejected = false;
    bool writeFailed = false;
    bool resourceTimedOut = false;

    void complete(Expected<URLSession::Response> result) {
        if (completed.exchange(true))
            return;
        URLSession::Completion done = std::move(completion);
        completion = nullptr;
        if (done)
            done(std::move(result));
    }
};

struct URLSession::Impl {
    QThread thread;
    QObject* context = nullptr;
    QNetworkAccessManager* manager = nullptr; // made on the thread at the first request
    std::atomic<bool> invalid{false};

    bool onThread() const { return QThread::currentThread() == &thread; }
    // Runs fn on the network thread, waiting for it unless already there.
    template <typename Fn>
    void runBlocking(Fn&& fn) {
        if (onThread())
            fn();
        else
            blockingCall(context, std::forward<Fn>(fn));
    }
    void start(const std::shared_ptr<URLSessionTask::State>& state);
};

std::shared_ptr<URLSession> URLSession::make(const QString& name) {
    return std::make_shared<URLSession>(Token{}, name);
}

URLSession::URLSession(Token, const QString& name) : m_impl(std::make_shared<Impl>()) {
    m_impl->thread.setObjectName(name);
    m_impl->context = new QObject;
    m_impl->context->moveToThread(&m_impl->thread);
    m_impl->thread.start();
}

URLSession::~URLSession() {
    m_impl->invalid = true;
    Impl* impl = m_impl.get();
    // Replies and the manager belong to the thread: delete them there, without completions.
    auto cleanUp = [impl] {
        if (impl->manager) {
            const QList<QNetworkReply*> replies = impl->manager->findChildren<QNetworkReply*>();
            for (QNetworkReply* reply : replies) {
                reply->disconnect();
                reply->abort();
            }
        }
        // The files of downloads that never finished are nobody's: they go too.
        for (QTemporaryFile* file : impl->context->findChildren<QTemporaryFile*>())
            file->remove();
        delete impl->context;
        impl->context = nullptr;
        impl->manager = nullptr;
    };
    if (!QCoreApplication::instance() && !m_impl->onThread()) {
        // Once the application object is gone (a session kept until the process exits), the
        // thread delivers no more events: a block sent to it is dropped unrun. Stop the thread,
        // then clean up here, where nothing else can touch its objects any more.
        m_impl->thread.quit();
        m_impl->thread.wait();
        cleanUp();
        return;
    }
    impl->runBlocking(cleanUp);
    m_impl->thread.quit();
    if (m_impl->onThread()) {
        // The last owner let go inside a completion: the thread ends when this returns, so
        // wait for it elsewhere and keep its object alive until then.
        dispatch::Queue::global(dispatch::QoS::Utility)->async([impl = m_impl] { impl->thread.wait(); });
        return;
    }
    m_impl->thread.wait();
}

Error URLSession::cancelledError() {
    return urlError(cancelledCode, QStringLiteral("cancelled"));
}

Error URLSession::callerError(const Error& error) {
    if (!error.is(Error::urlDomain, cancelledCode))
        return error;
    Error cancelled = Error::cancelled();
    cancelled.setUnderlyingError(error);
    return cancelled;
}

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
        return fail(urlError(secureConnectionRequiredCode,
                             QStringLiteral("The resource could not be loaded because a secure connection is "
                                            "required.")));
    return {};
}

std::shared_ptr<URLSessionTask> URLSession::dataTask(Request request, Completion completion) {
    auto state = std::make_shared<URLSessionTask::State>();
    state->session = m_impl;
    state->request = std::move(request);
    state->completion = std::move(completion);
    state->progress = Progress::makeDiscrete(0);
    return std::make_shared<URLSessionTask>(state, state->progress);
}

std::shared_ptr<URLSessionTask> URLSession::downloadTask(Request request, const QString& directory,
                                                         Completion completion) {
    auto task = dataTask(std::move(request), std::move(completion));
    task->m_state->download = true;
    task->m_state->directory = directory;
    return task;
}

void URLSession::invalidateAndCancel() {
    m_impl->invalid = true;
    Impl* impl = m_impl.get();
    impl->runBlocking([impl] {
        if (!impl->manager)
            return;
        const QList<QNetworkReply*> replies = impl->manager->findChildren<QNetworkReply*>();
        for (QNetworkReply* reply : replies)
            reply->abort();
    });
}

URLSessionTask::URLSessionTask(std::shared_ptr<State> state, std::shared_ptr<Progress> progress)
    : m_state(std::move(state)), m_progress(std::move(progress)) {
    std::weak_ptr<State> weak = m_state;
    m_progress->setCancellationHandler([weak] {
        if (auto state = weak.lock()) {
            state->cancelRequested = true;
            auto impl = state->session.lock();
            if (!impl || !impl->context)
                return;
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
    if (m_state->started.exchange(true))
        return;
    auto impl = m_state->session.lock();
    if (!impl || impl->invalid || !impl->context) {
        m_state->complete(fail(URLSession::cancelledError()));
        return;
    }
    std::shared_ptr<State> state = m_state;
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
    m_progress->cancel();
}

void URLSession::Impl::start(const std::shared_ptr<URLSessionTask::State>& state) {
    if (invalid || state->cancelRequested) {
        state->complete(fail(cancelledError()));
        return;
    }
    if (auto secure = checkTransportSecurity(state->request.url); !secure) {
        state->complete(fail(secure.error()));
        return;
    }
    if (state->download) {
        auto* file =
            new QTemporaryFile(QDir(state->directory).filePath(QStringLiteral(".download-XXXXXX")), context);
        file->setAutoRemove(false);
        if (!file->open()) {
            const QString reason = file->errorString();
            delete file;
            devlog::error(
                QStringLiteral("Cannot create a download file in '%1': %2").arg(state->directory, reason));
            state->complete(
                fail(Error::cocoa(Error::fileWriteUnknown,
                                  QStringLiteral("The download could not be stored: %1").arg(reason))));
            return;
        }
        state->file = file;
    }
    if (!manager)
        manager = new QNetworkAccessManager(context);

    QNetworkRequest request(state->request.url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    if (state->request.lowPriority)
        request.setPriority(QNetworkRequest::LowPriority);
    // Qt's transfer time-out counts from the last data that moved.
    request.setTransferTimeout(static_cast<int>(std::min<std::chrono::milliseconds::rep>(
        state->request.idleTimeout.count(), std::numeric_limits<int>::max())));
    for (const auto& [name, value] : state->request.headers)
        request.setRawHeader(name, value);

    QNetworkReply* reply = nullptr;
    if (state->request.method == "GET")
        reply = manager->get(request);
    else
        reply = manager->sendCustomRequest(request, state->request.method, state->request.body);
    state->reply = reply;
    if (state->file)
        reply->setReadBufferSize(4 << 20); // the transfer waits for the file rather than fill memory
    if (const auto limit = state->request.resourceTimeout; limit.count() > 0) {
        auto* timer = new QTimer(reply);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, reply, [state, reply] {
            state->resourceTimedOut = true;
            reply->abort();
        });
        timer->start(std::min<std::chrono::milliseconds>(
            limit, std::chrono::milliseconds(std::numeric_limits<int>::max())));
    }

    QObject::connect(reply, &QNetworkReply::redirected, reply, [state, reply](const QUrl& url) {
        if (checkTransportSecurity(url)) {
            emit reply->redirectAllowed();
        } else {
            state->insecureRedirect = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [state](const QList<QSslError>&) {
        // Never ignored: the handshake fails.
        state->certificateRejected = true;
    });
    // Qt reports progress at most every 100 ms, so a download counts what reached its file
    // itself (and a transfer that stalls shows what it got).
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [state, reply] {
        const qint64 total = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (total > 0)
            state->progress->setTotalUnitCount(total);
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [state](qint64 received, qint64 total) {
        state->progress->setTotalUnitCount(total > 0 ? total : 0);
        if (!state->file)
            state->progress->setCompletedUnitCount(received);
    });
    if (state->file) {
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [state, reply] {
            const QByteArray chunk = reply->readAll();
            if (!state->writeFailed && state->file->write(chunk) != chunk.size()) {
                state->writeFailed = true;
                reply->abort();
                return;
            }
            state->progress->setCompletedUnitCount(state->file->pos());
        });
    }
    QObject::connect(reply, &QNetworkReply::finished, context, [state, reply] {
        reply->deleteLater();
        QFile* file = state->file;
        state->file = nullptr;
        auto removeFile = [&file] {
            if (file) {
                file->remove();
                delete file;
            }
        };
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const QNetworkReply::NetworkError error = reply->error();
        const auto session = state->session.lock();
        const bool sessionInvalidated = !session || session->invalid;
        Expected<Response> result;
        if (state->insecureRedirect) {
            result =
                fail(urlError(secureConnectionRequiredCode,
                              QStringLiteral("The resource could not be loaded because a secure connection "
                                             "is required.")));
        } else if (state->resourceTimedOut) {
            result = fail(urlError(Error::timedOut, QStringLiteral("The request timed out.")));
        } else if (state->writeFailed) {
            result = fail(
                Error::cocoa(Error::fileWriteUnknown, QStringLiteral("The download could not be stored: %1")
                                                          .arg(file ? file->errorString() : QString())));
        } else if (error == QNetworkReply::OperationCanceledError && !state->cancelRequested &&
                   !sessionInvalidated) {
            // Nobody here aborted it: Qt's transfer timer did, once no data had moved for the
            // idle time-out.
            result = fail(urlError(Error::timedOut, QStringLiteral("The request timed out.")));
        } else if (state->cancelRequested || error == QNetworkReply::OperationCanceledError) {
            result = fail(cancelledError());
        } else if (status.isValid() && error != QNetworkReply::RemoteHostClosedError &&
                   error != QNetworkReply::TimeoutError) {
            Response response;
            response.statusCode = status.toInt();
            bool stored = true;
            if (file) {
                const QByteArray rest = reply->readAll();
                if (file->write(rest) != rest.size() || !file->flush()) {
                    stored = false;
                    result = fail(Error::cocoa(
                        Error::fileWriteUnknown,
                        QStringLiteral("The download could not be stored: %1").arg(file->errorString())));
                } else {
                    file->close();
                    response.filePath = file->fileName();
                    delete file;
                    file = nullptr;
                }
            } else {
                response.data = reply->readAll();
            }
            if (stored) {
                result = std::move(response);
                const qint64 received = state->progress->completedUnitCount();
                state->progress->setTotalUnitCount(received > 0 ? received : 1);
                state->progress->setCompletedUnitCount(received > 0 ? received : 1);
            }
        } else if (state->certificateRejected) {
            result = fail(urlError(serverCertificateUntrustedCode,
                                   QStringLiteral("The certificate for this server is invalid.")));
        } else {
            long code = networkConnectionLostCode;
            switch (error) {
            case QNetworkReply::TimeoutError:
                code = Error::timedOut;
                break;
            case QNetworkReply::ConnectionRefusedError:
                code = cannotConnectToHostCode;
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
        removeFile();
        state->complete(std::move(result));
    });
}

} // namespace nl
