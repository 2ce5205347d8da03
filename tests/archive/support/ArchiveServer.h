#pragma once

// A stand-in for the archives in tests and benchmarks: a loopback HTTP server answering from a
// route table. A route is a method and a path, optionally with the exact query (as sent, still
// percent-encoded); a request with a query matches a route of its exact query first, then one of
// its path alone. Bodies are canned (literal or a file of tests/data/archive); a redirect is a
// reply with a Location header. Anything else answers 404. Routes may be added at any time.

#include "support/LoopbackHTTPServer.h"

#include <map>
#include <mutex>
#include <optional>

namespace nl::test {

class ArchiveServer {
public:
    using Reply = LoopbackHTTPServer::Reply;
    using Request = LoopbackHTTPServer::Request;

    ArchiveServer();

    // The reply to `method path` (and the exact query when given).
    void route(const QByteArray& method, const QString& path, Reply reply,
               const std::optional<QString>& query = std::nullopt);
    // A GET answered with a file of tests/data/archive.
    void file(const QString& path, const QString& fixture, const QByteArray& contentType = "text/xml",
              const std::optional<QString>& query = std::nullopt);
    // `method path` answered by a redirect (302 unless said) to `location`.
    void redirect(const QByteArray& method, const QString& path, const QUrl& location, int status = 302);
    // A reply computed per request (it wins over the table).
    void handle(const QString& path, std::function<Reply(const Request&)> handler);

    // The contents of a fixture of tests/data/archive.
    static QByteArray fixture(const QString& name);

    // "http://127.0.0.1:port" + path.
    QUrl url(const QString& path = {}) const { return m_server->url(path); }
    std::vector<Request> requests() const { return m_server->requests(); }
    // The requests whose path (without the query) is `path`.
    std::vector<Request> requests(const QString& path) const;

private:
    Reply answer(const Request& request);

    mutable std::mutex m_mutex;
    std::map<QByteArray, Reply> m_routes; // "METHOD path" or "METHOD path?query"
    std::map<QString, std::function<Reply(const Request&)>> m_handlers;
    std::unique_ptr<LoopbackHTTPServer> m_server;
};

} // namespace nl::test
