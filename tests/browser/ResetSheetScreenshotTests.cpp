// The reset sheet over the library window on a virtual X display (run by the browser_screenshots
// test under xvfb-run): its three pop-ups and the slider's value are drawn.

#include "BrowserTestSupport.h"
#include "browser/ResetWindowController.h"
#include "browser/commands/EditCommands.h"
#include "support/LibraryWindowScreenshots.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QSlider>
#include <QTest>

namespace nl::browser::test {
namespace {

class ScreenshotResetSheet : public BrowserFixture {};

// Pixels of the widget's rectangle in the grab that differ from the sheet's background.
int inkOf(const QImage& shot, const QWidget& sheet, const QWidget& widget) {
    return nl::test::inkIn(shot, nl::test::rectInShot(sheet, widget),
                           sheet.palette().color(sheet.backgroundRole()));
}

TEST_F(ScreenshotResetSheet, ThreeRulesAndTheMagnitudeOverTheLibraryWindow) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the browser_screenshots test)";
    }
    auto album = build().album(QStringLiteral("Orion"));
    auto version = named(QStringLiteral("M42"), album->implicitStack());
    QMainWindow* main = nl::test::showLibraryWindow(*window);
    ASSERT_TRUE(main);
    selectFolder(album);
    document->post(document::events::WillSelectVersions{document::versionUUIDs(VersionSet{version})},
                   nullptr);
    drain();

    browser->editCommands().resetVersions({});
    ResetWindowController* sheet = browser->editCommands().resetSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    ASSERT_TRUE(nl::test::waitUntilSettled(*sheet));
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal) << "a sheet of the library window";
    EXPECT_EQ(sheet->parentWidget(), main);

    const QImage shot = nl::test::screenshot(*sheet);
    EXPECT_TRUE(nl::test::keepScreenshot(shot, QStringLiteral("reset-sheet.png")));
    for (QComboBox* popup :
         {sheet->tagPopupButton(), sheet->notesPopupButton(), sheet->metadataPopupButton()}) {
        EXPECT_TRUE(popup->isVisible()) << popup->objectName().toStdString();
        EXPECT_GT(inkOf(shot, *sheet, *popup), 100) << popup->objectName().toStdString();
    }
    EXPECT_EQ(sheet->findChildren<QComboBox*>().size(), 3);
    QLabel* value = sheet->tagMagnitudeLimitTextField();
    EXPECT_EQ(value->text(), QString::asprintf("%.1f", MOVersion::tagMagnitudeLimit()));
    EXPECT_GT(inkOf(shot, *sheet, *value), 20) << "the slider's value is drawn";
    EXPECT_GT(inkOf(shot, *sheet, *sheet->tagMagnitudeLimitSlider()), 20);
    sheet->cancel();
    drain();
}

} // namespace
} // namespace nl::browser::test
