// The question an album dropped on another album asks, over the library window on a virtual X
// display (run by the navigators_screenshots test under xvfb-run): a sheet of the window that
// draws its three buttons, and whose Cancel leaves both albums as they were.

#include "NavigatorTestSupport.h"
#include "app/MessageBoxAlertPresenter.h"
#include "support/Screenshots.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>

namespace nl::navigators::test {
namespace {

class ScreenshotMergeQuestion : public NavigatorFixture {
public:
    void adjustOptions(document::LibraryDocument::Options& o) override {
        o.alertPresenter = std::make_shared<app::MessageBoxAlertPresenter>();
    }
};

int inkIn(const QImage& shot, const QRect& rect, const QColor& background) {
    int ink = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            ink += shot.pixelColor(x, y) != background;
    return ink;
}

TEST_F(ScreenshotMergeQuestion, ThreeButtonsOverTheLibraryWindow) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the navigators_screenshots test)";
    }
    auto orion = build().album(QStringLiteral("Orion"));
    auto vega = build().album(QStringLiteral("Vega"));
    build().loose(orion);
    window->applyAppearance(app::Appearance::Light);
    QMainWindow* main = window->mainWindow();
    main->resize(1024, 700);
    window->showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
    navigator->reloadData();

    std::unique_ptr<QMimeData> data(navigator->model()->mimeData({indexOf(node(orion))}));
    ASSERT_TRUE(data);
    ASSERT_TRUE(navigator->model()->dropMimeData(data.get(), Qt::MoveAction, -1, 0, indexOf(node(vega))));
    QMessageBox* box = nullptr;
    ASSERT_TRUE(document::test::runUntil([&] {
        box = main->findChild<QMessageBox*>();
        return box && box->isVisible();
    }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
    ASSERT_TRUE(nl::test::waitUntilSettled(*box));
    EXPECT_EQ(box->text(), QStringLiteral("Merge or move “Orion”?"));
    EXPECT_EQ(box->windowModality(), Qt::WindowModal) << "a sheet of the library window";

    const QImage shot = nl::test::screenshot(*box);
    EXPECT_TRUE(nl::test::keepScreenshot(shot, QStringLiteral("merge-question.png")));
    const qreal ratio = box->screen()->devicePixelRatio();
    const QColor background = box->palette().color(box->backgroundRole());
    QStringList drawn;
    QPushButton* cancel = nullptr;
    for (auto* button : box->findChildren<QPushButton*>()) {
        if (!button->isVisible())
            continue;
        const QRect rect(button->mapTo(box, QPoint(0, 0)) * ratio, button->size() * ratio);
        if (inkIn(shot, rect, background) > 20)
            drawn << button->text();
        if (button->text() == QStringLiteral("Cancel"))
            cancel = button;
    }
    drawn.sort();
    EXPECT_EQ(drawn, (QStringList{"Cancel", "Merge", "Move"}));

    ASSERT_TRUE(cancel);
    QPointer<QMessageBox> shown(box);
    QTest::mouseClick(cancel, Qt::LeftButton);
    ASSERT_TRUE(document::test::runUntil([&] { return !shown || !shown->isVisible(); }));
    drain();
    EXPECT_EQ(orion->parent(), nullptr) << "Cancel moves nothing";
    EXPECT_FALSE(objectops::wasDeleted(*orion)) << "and merges nothing";
}

} // namespace
} // namespace nl::navigators::test
