// The question a drop of versions on a version asks, over the library window on a virtual X
// display (run by the browser_screenshots test under xvfb-run): the box shows the question and
// draws its two buttons, and its Cancel button leaves the library as it was.

#include "BrowserTestSupport.h"
#include "app/MessageBoxAlertPresenter.h"
#include "support/Screenshots.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>

namespace nl::browser::test {
namespace {

class ScreenshotDropQuestion : public BrowserFixture {
public:
    void adjustOptions(document::LibraryDocument::Options& o) override {
        o.alertPresenter = std::make_shared<app::MessageBoxAlertPresenter>();
    }
};

// Pixels of the rectangle (in the grab's device pixels) that differ from the colour.
int inkIn(const QImage& shot, const QRect& rect, const QColor& background) {
    int ink = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            ink += shot.pixelColor(x, y) != background;
    return ink;
}

TEST_F(ScreenshotDropQuestion, TwoButtonsOverTheLibraryWindow) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the browser_screenshots test)";
    }
    auto album = build().album(QStringLiteral("Orion"));
    auto dragged = named(QStringLiteral("M42 1"), album->implicitStack(), QStringLiteral("Light"), 0);
    auto target = named(QStringLiteral("M42 2"), album->implicitStack(), QStringLiteral("Light"), 1);
    window->applyAppearance(app::Appearance::Light);
    QMainWindow* main = window->mainWindow();
    main->resize(1024, 700);
    window->showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
    document->postDidUpdateFolderNotification(nullptr, nullptr);
    selectFolder(album);

    QMimeData data;
    ASSERT_TRUE(browser->writeVersions({dragged}, data));
    ASSERT_TRUE(browser->acceptDrop(&data, target));
    QMessageBox* box = nullptr;
    ASSERT_TRUE(document::test::runUntil([&] {
        box = main->findChild<QMessageBox*>();
        return box && box->isVisible();
    }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
    ASSERT_TRUE(nl::test::waitUntilSettled(*box));
    EXPECT_EQ(box->text(), QStringLiteral("Stack these 2 images?"));
    EXPECT_EQ(box->windowModality(), Qt::WindowModal) << "a sheet of the library window";

    const QImage shot = nl::test::screenshot(*box);
    EXPECT_TRUE(nl::test::keepScreenshot(shot, QStringLiteral("drop-question.png")));
    const qreal ratio = box->screen()->devicePixelRatio();
    QStringList drawn;
    QPushButton* cancel = nullptr;
    for (auto* button : box->findChildren<QPushButton*>()) {
        if (!button->isVisible())
            continue;
        const QRect rect(button->mapTo(box, QPoint(0, 0)) * ratio, button->size() * ratio);
        const QColor background = box->palette().color(box->backgroundRole());
        if (inkIn(shot, rect, background) > 20)
            drawn << button->text();
        if (button->text() == QStringLiteral("Cancel"))
            cancel = button;
    }
    drawn.sort();
    EXPECT_EQ(drawn, (QStringList{"Cancel", "Stack"}));

    ASSERT_TRUE(cancel);
    QPointer<QMessageBox> shown(box);
    QTest::mouseClick(cancel, Qt::LeftButton);
    ASSERT_TRUE(document::test::runUntil([&] { return !shown || !shown->isVisible(); }));
    drain();
    EXPECT_FALSE(dragged->isSubVersion()) << "Cancel stacks nothing";
}

} // namespace
} // namespace nl::browser::test
