#pragma once

// One running program per user and display session: the first start listens on a local socket in
// $XDG_RUNTIME_DIR (named by the user and the bundle identifier; a private folder in the temporary
// directory when that variable is unset); a later start connects, hands over the paths it was
// given (absolute, canonical) and exits with status 0. A socket left behind by a crashed program
// is removed after a failed connection. Only processes of the same user are accepted: the socket
// file is private to the user and every connection's peer user is checked. Paths received are
// checked (absolute, existing) before they are passed on.
//
// Main thread only.

#include <functional>

#include <QLocalServer>
#include <QObject>
#include <QStringList>

class QLockFile;

namespace nl::app {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QString socketPath = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    // "<runtime folder>/nightloom-<uid>-<bundle identifier>".
    static QString defaultSocketPath();
    const QString& socketPath() const { return m_socketPath; }

    // Hands the paths to a running program; true when one took them (this start should end).
    bool handOver(const QStringList& paths, int timeoutMs = 2000);
    // Starts listening (removing a stale socket first); false with a log line when it cannot.
    bool listen();
    bool isListening() const { return m_server.isListening(); }

    // The paths as a running program receives them: absolute, canonical, existing ones only.
    static QStringList canonicalPaths(const QStringList& paths);

signals:
    // Another start handed these paths over (possibly none: it only wants to be shown).
    void pathsReceived(const QStringList& paths);

private:
    void acceptConnection();
    QString m_socketPath;
    QLocalServer m_server;
};

} // namespace nl::app
