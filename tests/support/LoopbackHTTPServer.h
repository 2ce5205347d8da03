#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests and benchmarks of network clients. It runs on a
// thread of its own, answers every request through the handler (called on that thread) and
// closes each connection after its reply. It stops when destroyed, and by itself once it has
// lived `lifetime` (so that a stuck test cannot leave it running). Nothing leaves the machine.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

namespace nl::test {

class LoopbackHTTPServer {
public:
    struct Request {
        QByteArray method;
        QByteArray path; // with the query, as sent
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        QByteArray header(const QByteArray& name) const;
    };
    struct Reply {
        int status = 200;
        QByteArray body;
        QString filePath; // when set, the body is streamed from this file
        QByteArray contentType = "application/octet-stream";
        std::chrono::milliseconds delay{0};           // before the reply is sent
        bool dropConnection = false;                  // close without answering
        bool undeclaredLength = false;                // no Content-Length: the close ends the body
        QList<QPair<QByteArray, QByteArray>> headers; // further header fields
        // A slow body: `pieceSize` bytes every `pieceInterval`; and a stalled one: only the first
        // `stallAfter` bytes, then the connection stays open without a word. Bodies in memory only.
        std::chrono::milliseconds pieceInterval{0};
        qint64 pieceSize = 1;
        qint64 stallAfter = -1;
    };
    using Handler = std::function<Reply(const Request&)>;

    explicit LoopbackHTTPServer(Handler handler,
                                std::chrono::milliseconds lifetime = std::chrono::minutes(5));
    ~LoopbackHTTPServer();
    LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
    LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

    bool isListening() const;
    quint16 port() const;
    // "http://127.0.0.1:port" + path.
    QUrl url(const QString& path) const;
    // Every request received so far, in order.
    std::vector<Request> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace nl::test
