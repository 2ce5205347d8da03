/*
 * Asks the desktop's file manager over the D-Bus session bus to show files selected in their
 * folders. The return value only says whether a request was sent; a failure reported later is
 * logged and answered by opening the containing folders.
 */
#include "app/FileManagerShowItems.h"

#include "document/FileViewer.h"
#include "platform/DeveloperLog.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace nl::app {
namespace {

const QString service = QStringLiteral("org.freedesktop.FileManager1");
const QString objectPath = QStringLiteral("/org/freedesktop/FileManager1");

bool fileManagerIsOffered(const QDBusConnection& bus) {
    auto* interface = bus.interface();
    if (!interface)
        return false;
    // A file manager that is already running is enough; otherwise the bus may be able to start one
    // on demand, which the activatable names tell.
    if (interface->isServiceRegistered(service).value())
        return true;
    const QDBusReply<QStringList> activatable = interface->call(QStringLiteral("ListActivatableNames"));
    return activatable.isValid() && activatable.value().contains(service);
}

} // namespace

bool showItemsWithFileManager(const QStringList& paths) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !fileManagerIsOffered(bus))
        return false;
    QStringList uris;
    for (const QString& path : paths)
        uris << QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString(QUrl::FullyEncoded);
    QDBusMessage call = QDBusMessage::createMethodCall(service, objectPath, service, QStringLiteral("ShowItems"));
    call << uris << QString();
    // Sent without waiting, so a slow file manager cannot block the caller; after 5 seconds the
    // call ends as an error.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    // Worked out now and captured by value, since the caller's list may be gone when the reply
    // comes.
    const QStringList folders = [&] {
        QStringList list;
        for (const QString& path : paths)
            list << QFileInfo(path).absolutePath();
        return list;
    }();
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [folders](QDBusPendingCallWatcher* finished) {
        const QDBusPendingReply<> reply = *finished;
        if (reply.isError()) {
            devlog::error(QStringLiteral("The file manager did not show the items: %1").arg(reply.error().message()));
            for (const QString& folder : folders)
                QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
        }
        // The watcher has no parent, so it must delete itself.
        finished->deleteLater();
    });
    return true;
}

void installFileManagerShowItems() {
    document::fileviewer::setShowItemHandler([](const QString& path) { return showItemsWithFileManager({path}); });
}

} // namespace nl::app
