#include "archive/support/ArchiveServer.h"
#include "support/TestPaths.h"

#include <QFile>

namespace nl::test {

namespace {

QByteArray key(const QByteArray& method, const QString& path, const std::optional<QString>& query) {
    QByteArray text = method + ' ' + path.toUtf8();
    if (query)
        text += '?' + query->toUtf8();
    return text;
}

QByteArray pathOf(const QByteArray& target) {
    const qsizetype mark = target.indexOf('?');
    return mark < 0 ? target : target.left(mark);
}

} // namespace

ArchiveServer::ArchiveServer()
    : m_server(
          std::make_unique<LoopbackHTTPServer>([this](const Request& request) { return answer(request); })) {}

void ArchiveServer::route(const QByteArray& method, const QString& path, Reply reply,
                          const std::optional<QString>& query) {
    std::lock_guard lock(m_mutex);
    m_routes[key(method, path, query)] = std::move(reply);
}

QByteArray ArchiveServer::fixture(const QString& name) {
    QFile file(NL_TEST_PATH(NL_TEST_DATA_DIR, "/archive/") + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

void ArchiveServer::file(const QString& path, const QString& fixtureName, const QByteArray& contentType,
                         const std::optional<QString>& query) {
    Reply reply;
    reply.body = fixture(fixtureName);
    reply.contentType = contentType;
    route("GET", path, std::move(reply), query);
}

void ArchiveServer::redirect(const QByteArray& method, const QString& path, const QUrl& location,
                             int status) {
    Reply reply;
    reply.status = status;
    reply.contentType = "text/plain";
    reply.headers = {{"Location", location.toEncoded()}};
    route(method, path, std::move(reply));
}

void ArchiveServer::handle(const QString& path, std::function<Reply(const Request&)> handler) {
    std::lock_guard lock(m_mutex);
    m_handlers[path] = std::move(handler);
}

std::vector<ArchiveServer::Request> ArchiveServer::requests(const QString& path) const {
    std::vector<Request> matching;
    for (Request& request : m_server->requests())
        if (pathOf(request.path) == path.toUtf8())
            matching.push_back(std::move(request));
    return matching;
}

ArchiveServer::Reply ArchiveServer::answer(const Request& request) {
    const QByteArray path = pathOf(request.path);
    std::function<Reply(const Request&)> handler;
    {
        std::lock_guard lock(m_mutex);
        if (auto found = m_handlers.find(QString::fromUtf8(path)); found != m_handlers.end())
            handler = found->second;
        else {
            if (auto exact = m_routes.find(request.method + ' ' + request.path); exact != m_routes.end())
                return exact->second;
            if (auto plain = m_routes.find(request.method + ' ' + path); plain != m_routes.end())
                return plain->second;
        }
    }
    if (handler)
        return handler(request);
    Reply missing;
    missing.status = 404;
    missing.contentType = "text/plain";
    missing.body = "not found";
    return missing;
}

} // namespace nl::test
