#pragma once

// Local user notifications over the desktop's notification service (org.freedesktop.Notifications
// on the session bus). Posting is allowed ("authorised") while that service answers; otherwise the
// line "User notification not granted: …" is logged and nothing is shown. A click on a news
// notification (identifier "AtomFeedNotifier") asks for the news page; other notifications send
// nothing. It is also the shell services the model uses (system sounds, notifications).
//
// post() may be called from any thread; the work runs on the main thread.

#include "model/ShellServices.h"

#include <QHash>
#include <QObject>

namespace nl::app {

class UserNotifications : public QObject {
    Q_OBJECT
public:
    static inline const QString serviceName = QStringLiteral("org.freedesktop.Notifications");

    // The one instance (made on first use, on the main thread).
    static UserNotifications* shared();
    // Installs it as the model's shell services and listens for clicks.
    void install();

    void post(const QString& identifier, const QString& title, const QString& body);
    void playSystemSound(const QString& name);

    // Notification ids the service gave, by our identifier (tests).
    QHash<uint, QString> postedIdentifiers() const { return m_posted; }

signals:
    // The service took a notification (its id) or posting was refused.
    void posted(const QString& identifier, uint id);
    void notGranted(const QString& identifier);
    // A news notification was clicked.
    void showNewsRequested();

private slots:
    void actionInvoked(uint id, const QString& actionKey);

private:
    explicit UserNotifications(QObject* parent = nullptr);
    void postOnMainThread(const QString& identifier, const QString& title, const QString& body);
    QHash<uint, QString> m_posted;
    bool m_listening = false;
};

} // namespace nl::app
