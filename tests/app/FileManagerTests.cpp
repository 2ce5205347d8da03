// "Show in Folder" over the session bus: a fake file manager on a private bus receives
// ShowItems with the item's file URL; without one the document layer falls back to the folder.

#include "app/FileManagerShowItems.h"
#include "document/FileViewer.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

namespace nl::app::test {
namespace {

// The class info sets the interface name under which the slot is exported, so a call addressed to
// org.freedesktop.FileManager1 finds it.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    QStringList shown;

public slots:
    Q_SCRIPTABLE void ShowItems(const QStringList& uris, const QString& startupId) {
        (void)startupId;
        shown << uris;
    }
};

// Checks the condition every 5 ms inside a nested event loop, which lets bus messages arrive
// meanwhile, and gives up after 5 seconds. The final call to done() tells success from timeout.
bool waitFor(const std::function<bool()>& done) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    poll.start(5);
    loop.exec();
    return done();
}

TEST(FileManager, ShowInFolderAsksTheFileManagerOrOpensTheFolder) {
    if (qEnvironmentVariableIsEmpty("NL_PRIVATE_BUS"))
        GTEST_SKIP() << "needs a private session bus (run by the app_file_manager test)";
    QTemporaryDir dir;
    const QString item = dir.filePath(QStringLiteral("Old 1.nllibrary"));
    QStringList folders;
    // Records the folder instead of opening it, and reports success.
    document::fileviewer::setOpenFolderHandlerForTesting([&](const QString& folder) {
        folders << folder;
        return true;
    });
    installFileManagerShowItems();

    // No file manager on the bus: the folder opens.
    document::fileviewer::showItemInFolder(item);
    EXPECT_EQ(folders, QStringList{dir.path()});

    QDBusConnection bus = QDBusConnection::sessionBus();
    FakeFileManager manager;
    // The object is registered before the name, so that it can answer as soon as the name appears
    // on the bus.
    ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
                                   QDBusConnection::ExportScriptableSlots));
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    document::fileviewer::showItemInFolder(item);
    EXPECT_TRUE(waitFor([&] { return !manager.shown.isEmpty(); }));
    // The URI must be fully encoded: the space in "Old 1.nllibrary" arrives as %20.
    EXPECT_EQ(manager.shown, QStringList{QUrl::fromLocalFile(item).toString(QUrl::FullyEncoded)});
    // Still the one entry from the first call: the fallback did not run as well.
    EXPECT_EQ(folders.size(), 1);

    bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
    // Both handlers are process-wide, and the second refers to a local list, so they are removed
    // before the test returns.
    document::fileviewer::setShowItemHandler({});
    document::fileviewer::setOpenFolderHandlerForTesting({});
}

} // namespace
} // namespace nl::app::test

#include "FileManagerTests.moc"
