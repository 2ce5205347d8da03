#include "app/SingleInstance.h"

#include "platform/ApplicationInfo.h"
#include "platform/DeveloperLog.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QLockFile>

#include <sys/socket.h>
#include <unistd.h>

namespace nl::app {

namespace {

constexpr qint64 maximumMessageSize = 1 << 20;

QString runtimeFolder() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir())
        return runtime;
    // A private folder of our own when the session has no runtime folder.
    const QString folder = QDir(QDir::tempPath()).filePath(QStringLiteral("nightloom-%1").arg(::getuid()));
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return folder;
}

bool peerIsSameUser(const QLocalSocket& socket) {
    struct ucred credentials{};
    socklen_t length = sizeof(credentials);
    const int fd = int(socket.socketDescriptor());
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == ::getuid();
}

} // namespace

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), m_socketPath(socketPath.isEmpty() ? defaultSocketPath() : std::move(socketPath)) {
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &SingleInstance::acceptConnection);
}

SingleInstance::~SingleInstance() { m_server.close(); }

QString SingleInstance::defaultSocketPath() {
    return QDir(runtimeFolder())
        .filePath(QStringLiteral("nightloom-%1-%2").arg(::getuid()).arg(ApplicationInfo::bundleIdentifier()));
}

QStringList SingleInstance::canonicalPaths(const QStringList& paths) {
    QStringList result;
    for (const QString& path : paths) {
        if (path.isEmpty() || !QFileInfo(path).isAbsolute())
            continue;
        const QString canonical = QFileInfo(path).canonicalFilePath();
        if (!canonical.isEmpty() && !result.contains(canonical))
            result << canonical;
    }
    return result;
}

bool SingleInstance::handOver(const QStringList& paths, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(m_socketPath);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    QStringList absolute;
    for (const QString& path : paths)
        absolute << QFileInfo(path).absoluteFilePath();
    const QByteArray message =
        QJsonDocument(QJsonArray::fromStringList(canonicalPaths(absolute))).toJson(QJsonDocument::Compact) + '\n';
    socket.write(message);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    // The running program answers "ok" once it has taken the paths.
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(timeoutMs))
            return false;
    return socket.readLine().trimmed() == "ok";
}

bool SingleInstance::listen() {
    // A lock beside the socket: two starts at the same moment do not both remove and listen.
    QLockFile lock(m_socketPath + QStringLiteral(".lock"));
    lock.tryLock(2000);
    // A program that answers keeps its socket (listening would replace the file).
    QLocalSocket probe;
    probe.connectToServer(m_socketPath);
    if (probe.waitForConnected(500)) {
        devlog::error(QStringLiteral("Another Nightloom is running and listens on '%1'.").arg(m_socketPath));
        return false;
    }
    // A socket whose program is gone: nobody answered, so it goes.
    QLocalServer::removeServer(m_socketPath);
    if (m_server.listen(m_socketPath))
        return true;
    devlog::error(QStringLiteral("Nightloom could not listen on '%1': %2").arg(m_socketPath, m_server.errorString()));
    return false;
}

void SingleInstance::acceptConnection() {
    while (QLocalSocket* socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsSameUser(*socket)) {
            devlog::error(QStringLiteral("A connection of another user was refused."));
            socket->abort();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (socket->bytesAvailable() > maximumMessageSize) {
                socket->abort();
                return;
            }
            if (!socket->canReadLine())
                return;
            QJsonParseError error{};
            const QJsonDocument document = QJsonDocument::fromJson(socket->readLine(maximumMessageSize), &error);
            if (error.error != QJsonParseError::NoError || !document.isArray()) {
                socket->abort();
                return;
            }
            QStringList paths;
            for (const QJsonValue& value : document.array())
                paths << value.toString();
            socket->write("ok\n");
            socket->flush();
            emit pathsReceived(canonicalPaths(paths));
        });
    }
}

} // namespace nl::app
