// The layer pane on a virtual X display (run by the canvas_screenshots test under xvfb-run): a
// two-layer image whose first layer is locked and selected. The screen shows two rows, the locked
// row's visibility button drawn disabled beside its enabled lock, and the blend mode and opacity
// of the locked layer disabled.

#include "PaneTestSupport.h"
#include "support/Screenshots.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGuiApplication>

namespace nl::canvas::test {
namespace {

using ScreenshotLayerPane = PaneFixture;

TEST_F(ScreenshotLayerPane, TwoRowsAndTheLockedLayersControlsDisabled) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the canvas_screenshots test)";
    }
    auto* pane = make<LayerViewController>(app::Pane::Layers, false);
    ASSERT_TRUE(pane);
    auto image = layeredImage({2, 2});
    image->layers()[0]->setName(QStringLiteral("Luminance"));
    image->layers()[0]->setLocked(true);
    image->layers()[1]->setName(QStringLiteral("Colour"));
    focus(version(QStringLiteral("Two layers")), image);
    QWidget* view = pane->view();
    view->resize(320, 260);
    view->show();
    pane->tableView()->selectRow(0);
    ASSERT_TRUE(nl::test::waitUntilSettled(*view));
    const QImage shot = nl::test::screenshot(*view);
    nl::test::keepScreenshot(shot, QStringLiteral("layer-pane-two-layers.png"));

    auto* table = pane->tableView();
    ASSERT_EQ(pane->model()->rowCount(), 2);
    const double scale = double(shot.width()) / double(view->width());
    const auto cellOnShot = [&](int row, int column) {
        const QRect cell = table->visualRect(pane->model()->index(row, column));
        const QRect inView(table->viewport()->mapTo(view, cell.topLeft()), cell.size());
        return QRect(int(inView.x() * scale), int(inView.y() * scale), int(inView.width() * scale),
                     int(inView.height() * scale));
    };
    // Both rows lie inside the grab.
    for (int row : {0, 1})
        EXPECT_TRUE(shot.rect().contains(cellOnShot(row, LayerViewController::NameColumn))) << row;
    // In the locked row the lock button is enabled and the eye beside it, on the same background,
    // is drawn disabled: its darkest ink is clearly lighter than the lock's.
    const auto darkest = [&](int row, int column) {
        const QImage cell = shot.copy(cellOnShot(row, column));
        int least = 255;
        for (int y = 0; y < cell.height(); ++y)
            for (int x = 0; x < cell.width(); ++x)
                least = std::min(least, qGray(cell.pixel(x, y)));
        return least;
    };
    EXPECT_GT(darkest(0, LayerViewController::VisibleColumn),
              darkest(0, LayerViewController::LockColumn) + 30);
    EXPECT_LT(darkest(1, LayerViewController::VisibleColumn), darkest(0, LayerViewController::VisibleColumn));
    EXPECT_FALSE(pane->blendModeMenu()->isEnabled());
    EXPECT_FALSE(pane->opacityField()->isEnabled());
    EXPECT_EQ(pane->selectedRow(), 0);
}

} // namespace
} // namespace nl::canvas::test
