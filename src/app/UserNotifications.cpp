#include "app/UserNotifications.h"

#include "model/ModelDefaults.h"
#include "platform/DeveloperLog.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace nl::app {

namespace {

const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");

class Services final : public ShellServices {
public:
    void playSystemSound(const QString& name) override {
        QMetaObject::invokeMethod(UserNotifications::shared(),
                                  [name] { UserNotifications::shared()->playSystemSound(name); },
                                  Qt::QueuedConnection);
    }
    void postUserNotification(const QString& identifier, const QString& title, const QString& body) override {
        UserNotifications::shared()->post(identifier, title, body);
    }
};

} // namespace

UserNotifications::UserNotifications(QObject* parent) : QObject(parent) {}

UserNotifications* UserNotifications::shared() {
    static UserNotifications* instance = [] {
        auto* made = new UserNotifications;
        if (auto* app = QCoreApplication::instance()) {
            made->moveToThread(app->thread());
            made->setParent(app);
        }
        return made;
    }();
    return instance;
}

void UserNotifications::install() {
    ShellServices::setShared(std::make_shared<Services>());
    if (m_listening)
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    m_listening = bus.connect(serviceName, objectPath, serviceName, QStringLiteral("ActionInvoked"), this,
                              SLOT(actionInvoked(uint, QString)));
}

void UserNotifications::post(const QString& identifier, const QString& title, const QString& body) {
    QMetaObject::invokeMethod(this, [this, identifier, title, body] { postOnMainThread(identifier, title, body); },
                              Qt::QueuedConnection);
}

void UserNotifications::postOnMainThread(const QString& identifier, const QString& title, const QString& body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    const bool granted = bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(serviceName);
    if (!granted) {
        devlog::error(QStringLiteral("User notification not granted: %1")
                          .arg(bus.isConnected() ? QStringLiteral("no notification service answers")
                                                 : bus.lastError().message()));
        emit notGranted(identifier);
        return;
    }
    if (!m_listening)
        install();
    QDBusMessage call = QDBusMessage::createMethodCall(serviceName, objectPath, serviceName, QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("nightloom")},
                            {QStringLiteral("category"), QStringLiteral("x-nightloom.") + identifier}};
    call << QApplication::applicationDisplayName() << uint(0) << QStringLiteral("nightloom") << title << body
         << QStringList{QStringLiteral("default"), tr("Show")} << hints << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, identifier] {
        watcher->deleteLater();
        QDBusPendingReply<uint> reply = *watcher;
        if (reply.isError()) {
            devlog::error(QStringLiteral("User notification not granted: %1").arg(reply.error().message()));
            emit notGranted(identifier);
            return;
        }
        m_posted.insert(reply.value(), identifier);
        emit posted(identifier, reply.value());
    });
}

void UserNotifications::actionInvoked(uint id, const QString&) {
    const auto found = m_posted.constFind(id);
    if (found == m_posted.cend())
        return; // another program's notification
    if (*found == QStringLiteral("AtomFeedNotifier"))
        emit showNewsRequested();
}

void UserNotifications::playSystemSound(const QString&) {
    if (modeldefaults::soundEffects())
        QApplication::beep();
}

} // namespace nl::app
