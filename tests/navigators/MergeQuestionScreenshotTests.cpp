// The question an album dropped on another album asks, over the library window on a virtual X
// display (run by the navigators_screenshots test under xvfb-run): a sheet of the window that
// draws its three buttons, and whose Cancel leaves both albums as they were.

#include "NavigatorTestSupport.h"
#include "app/MessageBoxAlertPresenter.h"
#include "support/LibraryWindowScreenshots.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QMimeData>

namespace nl::navigators::test {
namespace {

class ScreenshotMergeQuestion : public NavigatorFixture {
public:
    void adjustOptions(document::LibraryDocument::Options& o) override {
        o.alertPresenter = std::make_shared<app::MessageBoxAlertPresenter>();
    }
};

TEST_F(ScreenshotMergeQuestion, ThreeButtonsOverTheLibraryWindow) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the navigators_screenshots test)";
    }
    auto orion = build().album(QStringLiteral("Orion"));
    auto vega = build().album(QStringLiteral("Vega"));
    build().loose(orion);
    QMainWindow* main = nl::test::showLibraryWindow(*window);
    ASSERT_TRUE(main);
    navigator->reloadData();

    std::unique_ptr<QMimeData> data(navigator->model()->mimeData({indexOf(node(orion))}));
    ASSERT_TRUE(data);
    ASSERT_TRUE(navigator->model()->dropMimeData(data.get(), Qt::MoveAction, -1, 0, indexOf(node(vega))));
    QMessageBox* box = nl::test::waitForQuestion(*main);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), QStringLiteral("Merge or move “Orion”?"));
    EXPECT_EQ(box->windowModality(), Qt::WindowModal) << "a sheet of the library window";

    const QImage shot = nl::test::screenshot(*box);
    EXPECT_TRUE(nl::test::keepScreenshot(shot, QStringLiteral("merge-question.png")));
    EXPECT_EQ(nl::test::drawnButtons(shot, *box), (QStringList{"Cancel", "Merge", "Move"}));

    ASSERT_TRUE(nl::test::answerQuestion(*box, QStringLiteral("Cancel")));
    drain();
    EXPECT_EQ(orion->parent(), nullptr) << "Cancel moves nothing";
    EXPECT_FALSE(objectops::wasDeleted(*orion)) << "and merges nothing";
}

} // namespace
} // namespace nl::navigators::test
