// A progress sheet over a library window on a virtual X display (run by the app_screenshots test
// under xvfb-run): the sheet lies over the window, its bar is filled half way at half progress,
// and its Stop button is drawn.

#include "../document/DocumentTestSupport.h"
#include "app/LibraryWindowController.h"
#include "app/NLAProgressSheet.h"
#include "support/LibraryWindowScreenshots.h"

#include <QDir>
#include <QGuiApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>

namespace nl::app {
namespace {

class ScreenshotProgressSheet : public document::test::DocumentFixture {};

using nl::test::inkIn;

TEST_F(ScreenshotProgressSheet, HalfWayOverTheLibraryWindow) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the app_screenshots test)";
    }
    auto o = options();
    o.windowControllerFactory = LibraryWindowController::factory();
    auto doc = makeDocument(QStringLiteral("Orion.nllibrary"), o);
    ASSERT_TRUE(doc);
    auto controller = std::dynamic_pointer_cast<LibraryWindowController>(doc->mainWindowController());
    ASSERT_TRUE(controller);
    QMainWindow* window = nl::test::showLibraryWindow(*controller);
    ASSERT_TRUE(window);

    auto sheet = NLAProgressSheet::make(window, nullptr, clock);
    sheet->begin(
        QStringLiteral("Printing"), QStringLiteral("Preparing images…"), 10, [] { return false; }, nullptr,
        nullptr);
    QDialog* dialog = sheet->dialog();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    sheet->progress()->setCompletedUnitCount(5);
    sheet->syncProgressIndicator();
    ASSERT_TRUE(nl::test::waitUntilSettled(*dialog));

    // The sheet lies over the window.
    const QRect windowFrame = window->frameGeometry();
    const QRect dialogFrame = dialog->frameGeometry();
    EXPECT_TRUE(windowFrame.contains(dialogFrame.center()))
        << "window " << windowFrame.x() << "," << windowFrame.y() << " dialog " << dialogFrame.x() << ","
        << dialogFrame.y();

    QScreen* screen = dialog->screen();
    const QImage shot = nl::test::screenshot(*dialog);
    EXPECT_TRUE(nl::test::keepScreenshot(shot, QStringLiteral("progress-sheet.png")));
    const qreal ratio = screen->devicePixelRatio();
    ASSERT_EQ(shot.size(), dialog->size() * ratio);

    // The bar: the left half of its groove is filled (differs from the right half's colour).
    QProgressBar* bar = sheet->progressIndicator();
    const QRect barRect = nl::test::rectInShot(*dialog, *bar);
    const int y = barRect.center().y();
    const QColor left = shot.pixelColor(barRect.left() + barRect.width() / 4, y);
    const QColor right = shot.pixelColor(barRect.left() + barRect.width() * 3 / 4, y);
    EXPECT_NE(left, right) << "half of the bar is filled";
    EXPECT_EQ(shot.pixelColor(barRect.left() + barRect.width() * 2 / 5, y), left);
    EXPECT_EQ(shot.pixelColor(barRect.left() + barRect.width() * 3 / 5, y), right);

    // The Stop button carries its title.
    QPushButton* stop = sheet->stopButton();
    const QRect stopRect = nl::test::rectInShot(*dialog, *stop);
    const QColor buttonFill = shot.pixelColor(stopRect.left() + 4 * ratio, stopRect.center().y());
    EXPECT_GT(inkIn(shot, stopRect.adjusted(8, 4, -8, -4), buttonFill), 20) << "the Stop title is drawn";

    sheet->stop();
    clock->advance(std::chrono::seconds(1));
    EXPECT_FALSE(sheet->isOpen());
    controller->hideWindow();
}

} // namespace
} // namespace nl::app
