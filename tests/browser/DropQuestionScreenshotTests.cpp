// The question a drop of versions on a version asks, over the library window on a virtual X
// display (run by the browser_screenshots test under xvfb-run): the box shows the question and
// draws its two buttons, and its Cancel button leaves the library as it was.

#include "BrowserTestSupport.h"
#include "app/MessageBoxAlertPresenter.h"
#include "support/LibraryWindowScreenshots.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QMimeData>

namespace nl::browser::test {
namespace {

class ScreenshotDropQuestion : public BrowserFixture {
public:
    void adjustOptions(document::LibraryDocument::Options& o) override {
        o.alertPresenter = std::make_shared<app::MessageBoxAlertPresenter>();
    }
};

TEST_F(ScreenshotDropQuestion, TwoButtonsOverTheLibraryWindow) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the browser_screenshots test)";
    }
    auto album = build().album(QStringLiteral("Orion"));
    auto dragged = named(QStringLiteral("M42 1"), album->implicitStack(), QStringLiteral("Light"), 0);
    auto target = named(QStringLiteral("M42 2"), album->implicitStack(), QStringLiteral("Light"), 1);
    QMainWindow* main = nl::test::showLibraryWindow(*window);
    ASSERT_TRUE(main);
    document->post(document::events::DidUpdateFolder{QString()}, nullptr);
    selectFolder(album);

    QMimeData data;
    ASSERT_TRUE(browser->writeVersions({dragged}, data));
    ASSERT_TRUE(browser->acceptDrop(&data, target));
    QMessageBox* box = nl::test::waitForQuestion(*main);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), QStringLiteral("Stack these 2 images?"));
    EXPECT_EQ(box->windowModality(), Qt::WindowModal) << "a sheet of the library window";

    const QImage shot = nl::test::screenshot(*box);
    EXPECT_TRUE(nl::test::keepScreenshot(shot, QStringLiteral("drop-question.png")));
    EXPECT_EQ(nl::test::drawnButtons(shot, *box), (QStringList{"Cancel", "Stack"}));

    ASSERT_TRUE(nl::test::answerQuestion(*box, QStringLiteral("Cancel")));
    drain();
    EXPECT_FALSE(dragged->isSubVersion()) << "Cancel stacks nothing";
}

} // namespace
} // namespace nl::browser::test
