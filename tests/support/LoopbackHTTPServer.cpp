/*
 * Serves HTTP on the loopback interface from a thread of its own, answering each request with what
 * a handler returns. A connection's bytes are gathered until one whole request is there; it is
 * recorded, passed to the handler, and the reply is written at once or after a delay. Replies can
 * also misbehave on purpose: drop the connection, stall, trickle or leave out their length. The
 * sockets live on the server thread, while the recorded requests are shared with callers under a
 * mutex.
 */
#include "support/LoopbackHTTPServer.h"

#include "platform/BlockingCall.h"

#include <mutex>

#include <QFile>
#include <QHostAddress>
#include <QMetaObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

namespace nl::test {

// Names match whatever their case, and the first match wins. An absent header gives an empty
// array, just as a header with an empty value does.
QByteArray LoopbackHTTPServer::Request::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

// The context object lives on the thread and owns the server and the sockets, so deleting it ends
// them all. The mutex guards only the requests; the port and the listening flag are set during
// construction and not changed after it.
struct LoopbackHTTPServer::Impl {
    Handler handler;
    QThread thread;
    QObject* context = nullptr;
    QTcpServer* server = nullptr;
    quint16 port = 0;
    bool listening = false;
    mutable std::mutex mutex;
    std::vector<Request> requests;

    void accept(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const Request& request);
};

namespace {

const char* reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

} // namespace

LoopbackHTTPServer::LoopbackHTTPServer(Handler handler, std::chrono::milliseconds lifetime)
    : m_impl(std::make_unique<Impl>()) {
    Impl* impl = m_impl.get();
    impl->handler = std::move(handler);
    impl->thread.setObjectName(QStringLiteral("LoopbackHTTPServer"));
    impl->context = new QObject;
    impl->context->moveToThread(&impl->thread);
    impl->thread.start();
    // The server is created on the thread it will work on, because a QObject must share its
    // parent's thread. Waiting for this call lets callers read the port without a lock as soon as
    // the constructor returns.
    blockingCall(impl->context, [impl, lifetime] {
        impl->server = new QTcpServer(impl->context);
        // Port 0 lets the system pick a free one, so servers running side by side do not collide.
        impl->listening = impl->server->listen(QHostAddress::LocalHost, 0);
        impl->port = impl->server->serverPort();
        QObject::connect(impl->server, &QTcpServer::newConnection, impl->context, [impl] {
            while (QTcpSocket* socket = impl->server->nextPendingConnection())
                impl->accept(socket);
        });
        // Closing only ends the listening; connections already accepted go on.
        QTimer::singleShot(lifetime, impl->context, [impl] { impl->server->close(); });
    });
}

LoopbackHTTPServer::~LoopbackHTTPServer() {
    Impl* impl = m_impl.get();
    // The context has to be deleted on its own thread while the event loop still runs, hence
    // before quit(). The wait then keeps Impl alive until the thread has ended.
    blockingCall(impl->context, [impl] { delete impl->context; });
    impl->thread.quit();
    impl->thread.wait();
}

bool LoopbackHTTPServer::isListening() const {
    return m_impl->listening;
}

quint16 LoopbackHTTPServer::port() const {
    return m_impl->port;
}

QUrl LoopbackHTTPServer::url(const QString& path) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_impl->port).arg(path));
}

std::vector<LoopbackHTTPServer::Request> LoopbackHTTPServer::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

void LoopbackHTTPServer::Impl::accept(QTcpSocket* socket) {
    socket->setParent(context);
    // A request may arrive over several readyRead signals, so the buffer and the flag outlive a
    // single call. The flag limits a connection to one request, in line with the Connection: close
    // of the reply.
    auto buffer = std::make_shared<QByteArray>();
    auto done = std::make_shared<bool>(false);
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer, done] {
        if (*done)
            return;
        buffer->append(socket->readAll());
        const qsizetype headerEnd = buffer->indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        Request request;
        const QList<QByteArray> lines = buffer->left(headerEnd).split('\n');
        // GET /a HTTP/1.1 gives the method GET and the path /a; value() yields an empty array
        // where a part is missing.
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
                length = value.toLongLong();
        }
        // Waits for the rest of the body. With the blank line found at 100 and a length of 20, 124
        // bytes are needed, 4 of them for the separator.
        if (buffer->size() < headerEnd + 4 + length)
            return;
        request.body = buffer->mid(headerEnd + 4, length);
        *done = true;
        {
            std::lock_guard lock(mutex);
            requests.push_back(request);
        }
        // Runs after the lock is released, so a handler may itself call requests(), and finds the
        // current request there.
        answer(socket, request);
    });
}

void LoopbackHTTPServer::Impl::answer(QTcpSocket* socket, const Request& request) {
    const Reply reply = handler(request);
    QPointer<QTcpSocket> guard(socket);
    auto send = [guard, reply] {
        if (!guard)
            return;
        QTcpSocket* socket = guard.data();
        if (reply.dropConnection) {
            socket->abort();
            return;
        }
        std::shared_ptr<QFile> file;
        // The declared length is that of the whole body even when a stall cuts it short, which
        // leaves the client waiting for the rest.
        qint64 length = reply.body.size();
        if (!reply.filePath.isEmpty()) {
            file = std::make_shared<QFile>(reply.filePath);
            if (!file->open(QIODevice::ReadOnly)) {
                socket->abort();
                return;
            }
            length = file->size();
        }
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) +
                          "\r\nContent-Type: " + reply.contentType + "\r\nConnection: close\r\n";
        // Without a length the client can tell the end of the body only by the closing of the
        // connection.
        if (!reply.undeclaredLength)
            head += "Content-Length: " + QByteArray::number(length) + "\r\n";
        for (const auto& [name, value] : reply.headers)
            head += name + ": " + value + "\r\n";
        head += "\r\n";
        socket->write(head);
        const QByteArray body = reply.stallAfter >= 0 ? reply.body.left(reply.stallAfter) : reply.body;
        // With 10 bytes and a stall after 4, 4 are sent and the connection stays open. A stall at
        // or past the end has no effect, and a negative one means none.
        const bool stall = reply.stallAfter >= 0 && reply.stallAfter < reply.body.size();
        if (!file && reply.pieceInterval.count() > 0) {
            // As the socket's child, the timer goes when the socket does. Ten bytes in pieces of 4
            // leave as 4, 4 and 2, the first after one interval; a piece size below 1 counts as 1,
            // since otherwise the position would not advance.
            auto* timer = new QTimer(socket);
            auto sent = std::make_shared<qint64>(0);
            QObject::connect(timer, &QTimer::timeout, socket,
                             [socket, timer, body, sent, stall, size = std::max<qint64>(reply.pieceSize, 1)] {
                                 socket->write(body.mid(*sent, size));
                                 *sent += size;
                                 if (*sent >= body.size()) {
                                     timer->stop();
                                     if (!stall)
                                         socket->disconnectFromHost();
                                 }
                             });
            timer->start(reply.pieceInterval);
            return;
        }
        if (!file) {
            socket->write(body);
            // Qt still sends what is waiting in the socket's buffer before it closes.
            if (!stall)
                socket->disconnectFromHost();
            return;
        }
        // Stream the file in pieces as the socket drains.
        auto pump = [socket, file] {
            // Reading pauses once 4 MiB are unsent, so a large file does not pile up in memory;
            // bytesWritten resumes it. Copies of the lambda share one QFile and thus its read
            // position.
            while (socket->bytesToWrite() < (4 << 20)) {
                const QByteArray piece = file->read(1 << 20);
                if (piece.isEmpty()) {
                    socket->disconnectFromHost();
                    return;
                }
                socket->write(piece);
            }
        };
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, pump);
        pump();
    };
    // A timer instead of a sleep keeps the thread free to serve other connections meanwhile.
    if (reply.delay.count() > 0)
        QTimer::singleShot(reply.delay, socket, send);
    else
        send();
}

} // namespace nl::test
