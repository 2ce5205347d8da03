// The watch settings sheet over a small library: what its pop-ups offer and select, what it
// reports, and (under xvfb-run, by the app_screenshots test) how it looks.

#include "../document/DocumentTestSupport.h"
#include "app/WatchSettingsSheet.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"
#include "support/Screenshots.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace nl::app {
namespace {

// The titles of a pop-up, separators as "-".
QStringList titles(const QComboBox* menu) {
    QStringList result;
    for (int i = 0; i < menu->count(); ++i) {
        const bool separator = menu->itemData(i, Qt::AccessibleDescriptionRole).toString() == "separator";
        result << (separator ? QStringLiteral("-") : menu->itemText(i));
    }
    return result;
}

// A small library in a store of its own: albums in the library, the favourites, the trash and
// the archive, a locked one, and the source folder "M31".
class WatchSettingsSheet : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        auto store = graph::Store::open(m_dir.filePath("store"), schema::libraryModel());
        ASSERT_OK(store);
        context = graph::Context::makeMain(*store);
        nights = album("Nights");
        m31 = album("Nights/M31");
        album("favourite", 4);
        album("Thrown away", 16);
        album("Old", 8);
        album("Locked")->setLocked(true);
        m31Stack = stack(m31, "M31");
        otherStack = stack(m31, "Another");
        nightsStack = stack(nights, "Wide");
        QDir(m_dir.path()).mkpath("M31");
        folder = contextops::newObject<MOSourceFolder>(context);
        auto bookmark = MOSourceFolder::bookmarkDataForURL(QUrl::fromLocalFile(m_dir.filePath("M31")));
        ASSERT_OK(bookmark);
        folder->setBookmarkData(*bookmark);
    }

    std::shared_ptr<MOAlbum> album(const QString& path, int state = 1) {
        auto made = MOAlbum::albumWithPath(path, context);
        made->setFolderState(std::int16_t(state));
        return made;
    }
    std::shared_ptr<MOStack> stack(const std::shared_ptr<MOAlbum>& owner, const QString& name) {
        auto made = contextops::newObject<MOStack>(context);
        auto version = contextops::newObject<MOStackVersion>(context);
        version->setName(name);
        made->setStackVersion(version);
        made->setAlbum(owner);
        return made;
    }

    QTemporaryDir m_dir;
    graph::ContextPtr context;
    std::shared_ptr<MOAlbum> nights, m31;
    std::shared_ptr<MOStack> m31Stack, otherStack, nightsStack;
    std::shared_ptr<MOSourceFolder> folder;
};

TEST_F(WatchSettingsSheet, AnUnwatchedFolderOpensOffWithTheInboxAndOnlyEditableAlbums) {
    WatchFolderViewController view;
    view.setSourceFolder(folder);
    EXPECT_EQ(view.enableButton()->text(), "Watch Source Folder “M31”");
    EXPECT_FALSE(view.enableButton()->isChecked());
    for (QWidget* control :
         std::initializer_list<QWidget*>{view.albumPopUpButton(), view.stackButton(), view.stackPopUpButton(),
                                         view.createAlbumButton(), view.folderPopUpButton()})
        EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();

    // Sorted by path without regard to case; the trash, the archive and locked albums left out.
    const QStringList albums{"Inbox", "-", "favourite", "Nights", QStringLiteral("Nights \u232AM31")};
    EXPECT_EQ(titles(view.albumPopUpButton()), albums);
    EXPECT_EQ(view.albumPopUpButton()->currentIndex(), 0);
    EXPECT_TRUE(view.albumPopUpButton()->itemData(0).isNull());
    EXPECT_EQ(view.albumPopUpButton()->itemData(4).toString(), m31->uuid());
    QStringList folders = albums;
    folders[0] = "None";
    EXPECT_EQ(titles(view.folderPopUpButton()), folders);
    // No album: the stacks in none, of which there are none, so only the new stack.
    EXPECT_EQ(titles(view.stackPopUpButton()), (QStringList{"New “M31”"}));

    const auto choice = view.choice();
    EXPECT_FALSE(choice.enabled);
    EXPECT_EQ(choice.options, 0u);
    EXPECT_FALSE(choice.album || choice.stack || choice.folder);

    // Switching on enables what the check boxes allow.
    view.enableButton()->setChecked(true);
    EXPECT_TRUE(view.albumPopUpButton()->isEnabled());
    EXPECT_TRUE(view.stackButton()->isEnabled());
    EXPECT_FALSE(view.stackPopUpButton()->isEnabled());
    view.createAlbumButton()->setChecked(true);
    EXPECT_TRUE(view.folderPopUpButton()->isEnabled());
    EXPECT_EQ(view.options(), 2u);
}

TEST_F(WatchSettingsSheet, StoredChoicesAreSelectedAndAStackOutsideTheChosenAlbumIsNeverReported) {
    folder->setAutoImportDate(QDateTime::currentDateTimeUtc());
    folder->setOptions(3);
    folder->setAutoImportAlbumUUID(m31->uuid());
    folder->setAutoImportFolderUUID(nights->uuid());
    WatchFolderViewController view;
    view.setSourceFolder(folder);
    EXPECT_TRUE(view.enableButton()->isChecked());
    EXPECT_TRUE(view.stackPopUpButton()->isEnabled());
    EXPECT_TRUE(view.folderPopUpButton()->isEnabled());
    EXPECT_EQ(view.albumPopUpButton()->currentText(), QStringLiteral("Nights \u232AM31"));
    EXPECT_EQ(view.folderPopUpButton()->currentText(), "Nights");
    // A stack named like the folder: no new-stack item, and it is chosen.
    EXPECT_EQ(titles(view.stackPopUpButton()), (QStringList{"Another", "M31"}));
    EXPECT_EQ(view.stackPopUpButton()->currentText(), "M31");
    EXPECT_EQ(view.options(), 3u);
    EXPECT_EQ(view.stack(), m31Stack);
    EXPECT_EQ(view.folder(), nights);

    // The stored stack wins over the name.
    folder->setAutoImportStackUUID(otherStack->uuid());
    view.setSourceFolder(folder);
    EXPECT_EQ(view.stackPopUpButton()->currentText(), "Another");

    // Another album refills the stack pop-up with its own stacks and the new stack first.
    view.albumPopUpButton()->setCurrentText("Nights");
    view.selectAlbum();
    EXPECT_EQ(titles(view.stackPopUpButton()), (QStringList{"New “M31”", "-", "Wide"}));
    EXPECT_EQ(view.stackPopUpButton()->currentIndex(), 0);
    EXPECT_FALSE(view.stack()); // the new stack
    view.stackPopUpButton()->setCurrentText("Wide");
    EXPECT_EQ(view.stack(), nightsStack);
    // A stack of another album is not reported, whatever the pop-up holds.
    view.albumPopUpButton()->setCurrentText("favourite");
    EXPECT_FALSE(view.stack());

    // An album that is gone: the inbox.
    folder->setAutoImportAlbumUUID(QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    view.setSourceFolder(folder);
    EXPECT_EQ(view.albumPopUpButton()->currentText(), "Inbox");
    EXPECT_FALSE(view.album());
}

// The sheet over a library window: Cancel leaves the folder alone, OK stores the choice.
class WatchSettingsWindow : public document::test::DocumentFixture {};

TEST_F(WatchSettingsWindow, CancelLeavesTheFolderUntouchedAndOKStoresTheChoice) {
    auto document = makeDocument();
    ASSERT_TRUE(document);
    const auto context = document->managedObjectContext();
    QTemporaryDir dir;
    auto folder = contextops::newObject<MOSourceFolder>(context);
    auto bookmark = MOSourceFolder::bookmarkDataForURL(QUrl::fromLocalFile(dir.path()));
    ASSERT_OK(bookmark);
    folder->setBookmarkData(*bookmark);
    const auto target = MOAlbum::albumWithPath(QStringLiteral("Targets"), context);
    QWidget window;
    int response = 0;

    auto sheet =
        WatchFolderWindowController::beginSheet(&window, document, folder, [&](int r) { response = r; });
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isModal());
    auto* view = sheet->contentViewController();
    view->enableButton()->setChecked(true);
    view->albumPopUpButton()->setCurrentText("Targets");
    sheet->cancel();
    EXPECT_EQ(response, WatchSheetAbort);
    EXPECT_TRUE(folder->autoImportDate().isNull());
    EXPECT_TRUE(folder->autoImportAlbumUUID().isEmpty());

    sheet = WatchFolderWindowController::beginSheet(&window, document, folder, [&](int r) { response = r; });
    view = sheet->contentViewController();
    view->enableButton()->setChecked(true);
    view->albumPopUpButton()->setCurrentText("Targets");
    view->stackButton()->setChecked(true);
    sheet->ok();
    EXPECT_EQ(response, WatchSheetStop);
    EXPECT_FALSE(folder->autoImportDate().isNull());
    EXPECT_EQ(folder->autoImportAlbumUUID(), target->uuid());
    EXPECT_EQ(folder->options(), 1);
    EXPECT_TRUE(folder->autoImportStackUUID().isEmpty()); // a new stack named after the folder
}

using nl::test::inkIn;

class ScreenshotWatchSettings : public document::test::DocumentFixture {};

TEST_F(ScreenshotWatchSettings, TheSheetWithTheInboxAndTheNewStack) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the app_screenshots test)";
    }
    auto document = makeDocument();
    ASSERT_TRUE(document);
    const auto context = document->managedObjectContext();
    QTemporaryDir dir;
    QDir(dir.path()).mkpath("M31");
    auto folder = contextops::newObject<MOSourceFolder>(context);
    auto bookmark = MOSourceFolder::bookmarkDataForURL(QUrl::fromLocalFile(dir.filePath("M31")));
    ASSERT_OK(bookmark);
    folder->setBookmarkData(*bookmark);
    folder->setAutoImportDate(QDateTime::currentDateTimeUtc());
    folder->setOptions(1);

    QMainWindow window;
    window.resize(900, 600);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto sheet = WatchFolderWindowController::beginSheet(&window, document, folder);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    ASSERT_TRUE(nl::test::waitUntilSettled(*sheet));
    auto* view = sheet->contentViewController();
    EXPECT_EQ(view->albumPopUpButton()->currentText(), "Inbox");
    EXPECT_EQ(view->stackPopUpButton()->currentText(), "New “M31”");

    QScreen* screen = sheet->screen();
    const QImage shot = nl::test::screenshot(*sheet);
    EXPECT_TRUE(nl::test::keepScreenshot(shot, QStringLiteral("watch-settings-sheet.png")));
    const qreal ratio = screen->devicePixelRatio();
    ASSERT_EQ(shot.size(), sheet->size() * ratio);
    EXPECT_GE(sheet->width(), 300);
    EXPECT_LE(sheet->width(), 900);
    EXPECT_LE(sheet->height(), 600);

    // Each pop-up row shows its title: ink that differs from the row's own fill.
    for (QComboBox* menu : {view->albumPopUpButton(), view->stackPopUpButton()}) {
        const QRect rect(menu->mapTo(sheet.data(), QPoint(0, 0)) * ratio, menu->size() * ratio);
        ASSERT_TRUE(QRect(QPoint(0, 0), shot.size()).contains(rect)) << menu->objectName().toStdString();
        const QColor fill = shot.pixelColor(rect.left() + 4 * ratio, rect.center().y());
        EXPECT_GT(inkIn(shot, rect.adjusted(8, 4, -24, -4), fill), 20) << menu->objectName().toStdString();
    }
    sheet->cancel();
}

} // namespace
} // namespace nl::app
