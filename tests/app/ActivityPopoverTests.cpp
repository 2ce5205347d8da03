// The activity popover: its model under jobs that start and end on other threads, the rows of a
// running and a finished job, Clear and cancel, the popover opened from the library window, and
// (under xvfb-run, the app_screenshots test) one screenshot of it detached.

#include "../document/DocumentTestSupport.h"
#include "app/ActivityPopover.h"
#include "app/LibraryWindowController.h"
#include "document/LibraryActivityService.h"
#include "platform/Progress.h"
#include "support/Screenshots.h"
#include "widgets/NLAPopover.h"

#include <atomic>
#include <thread>

#include <QAbstractItemModelTester>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QTest>
#include <QTimer>

namespace nl::app {
namespace {

using document::LibraryActivityService;
using document::test::runUntil;

// The weak pointer is empty, so locking it gives null: the service runs with no library behind it.
// The model test needs no more than the service's list of items.
std::shared_ptr<LibraryActivityService> standaloneService() {
    return std::make_shared<LibraryActivityService>(std::weak_ptr<LibraryOwner>());
}

// Three threads add, change and end jobs while the main thread works on the model. Most of the
// proof is that nothing aborts or crashes on the way; the one expectation comes at the end, once
// the other threads are gone.
TEST(ActivityModel, StaysConsistentWhileJobsStartAndEndOnOtherThreads) {
    auto service = standaloneService();
    ActivityTableModel model(service);
    // The tester listens to the model's signals and checks them against its row counts and
    // indexes. In Fatal mode an inconsistency ends the whole program at the bad step instead of
    // failing one expectation. It is declared after the model and so is destroyed before it.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    std::atomic<bool> stop = false;
    std::vector<std::thread> jobs;
    // The jobs share the service and the stop flag by reference, but t is copied: the loop
    // variable changes and then goes out of scope while the threads still run.
    for (int t = 0; t < 3; ++t)
        jobs.emplace_back([&, t] {
            for (int i = 0; !stop && i < 400; ++i) {
                // Odd rounds get a total of -1, which the rows show as busy, and even rounds a
                // total of 4, which the two completed units below bring to one half. Both kinds of
                // row thus pass through the model.
                auto progress = Progress::makeDiscrete(i % 2 ? -1 : 4);
                auto item = service->addItem(QStringLiteral("job %1.%2").arg(t).arg(i), progress);
                progress->setLocalizedAdditionalDescription(QStringLiteral("step"));
                progress->setCompletedUnitCount(2);
                // The remainders mix the ways a job can end: round 1 is just deactivated, round 3
                // is also removed, round 5 is cancelled first, and rounds 0 and 15 are both
                // cancelled and removed. Ended items that are not removed stay listed until
                // clearFinished takes them.
                if (i % 5 == 0)
                    progress->cancel();
                service->deactivateItem(item);
                if (i % 3 == 0)
                    item->remove();
            }
        });
    // The main thread reads, refreshes and clears meanwhile, as the shown popover does.
    int turns = 0;
    runUntil([&] {
        ++turns;
        // The row count is asked for again on each pass, so the loop stays within the model's
        // present rows and does not rely on a number taken earlier.
        for (int row = 0; row < model.rowCount(); ++row)
            for (int column = 0; column < model.columnCount(); ++column)
                for (int role : {int(Qt::DisplayRole), int(ActivityTableModel::SubtitleRole),
                                 int(ActivityTableModel::FractionRole), int(ActivityTableModel::EndedRole)})
                    (void)model.data(model.index(row, column), role);
        // Turns 10, 20 and so on up to 200 clear the finished rows, and the turns between them
        // refresh. The condition first holds on turn 201.
        if (turns % 10 == 0)
            model.clearFinished();
        else
            model.refresh();
        return turns > 200;
    });
    // The flag lets a thread leave after its present round instead of going through all 400. The
    // joins must follow before the locals go away: the threads use them by reference, and
    // destroying a std::thread that is still joinable terminates the program.
    stop = true;
    for (auto& job : jobs)
        job.join();
    // With the threads joined nothing adds or removes items any more, so one refresh brings the
    // model level with the service. The expected count is read from the service because it depends
    // on how the threads and the clearing interleaved.
    model.refresh();
    EXPECT_EQ(std::size_t(model.rowCount()), service->count());
}

class ActivityPopoverTest : public document::test::DocumentFixture {
protected:
    // The pane registry is shared by the whole process, so a pane installed by one test would
    // still be there for the next. It is emptied before the base fixture takes down its documents.
    void TearDown() override {
        PaneRegistry::shared().clear();
        DocumentFixture::TearDown();
    }
};

TEST_F(ActivityPopoverTest, RowsShowRunningAndFinishedJobsAndClearAndCancelAct) {
    auto doc = makeDocument();
    ASSERT_TRUE(doc);
    auto service = std::dynamic_pointer_cast<LibraryActivityService>(doc->activityService());
    ASSERT_TRUE(service);
    // The three jobs are added as finished, running and busy, and the model is expected to list
    // them the other way round: busy in row 0, running in row 1, finished in row 2. The row
    // numbers below depend on this order.
    auto finishedProgress = Progress::makeDiscrete(1);
    auto finished = service->addItem(QStringLiteral("Imported 3 images"), finishedProgress);
    finished->setSubtitle(QStringLiteral("Completed in 1.2 seconds"));
    finishedProgress->setCompletedUnitCount(1);
    service->deactivateItem(finished);
    auto runningProgress = Progress::makeDiscrete(10);
    runningProgress->setCompletedUnitCount(4);
    // No subtitle is set on the running item itself. Row 1 is still expected to show this text, so
    // the subtitle has to come from the job's progress.
    runningProgress->setLocalizedAdditionalDescription(QStringLiteral("Importing image 5 of 10"));
    auto running = service->addItem(QStringLiteral("Importing…"), runningProgress);
    auto busyProgress = Progress::makeDiscrete(-1);
    auto busy = service->addItem(QStringLiteral("Solving…"), busyProgress);

    ActivityViewController controller(doc);
    ActivityTableModel* model = controller.model();
    ASSERT_EQ(model->rowCount(), 3);
    const auto at = [&](int row, int role) { return model->index(row, 0).data(role); };
    EXPECT_EQ(at(0, Qt::DisplayRole).toString(), QStringLiteral("Solving…"));
    EXPECT_EQ(at(0, ActivityTableModel::FractionRole).toDouble(), -1.0); // busy
    EXPECT_EQ(at(1, Qt::DisplayRole).toString(), QStringLiteral("Importing…"));
    EXPECT_EQ(at(1, ActivityTableModel::SubtitleRole).toString(), QStringLiteral("Importing image 5 of 10"));
    // 4 of 10 units are complete, which gives 0.4.
    EXPECT_DOUBLE_EQ(at(1, ActivityTableModel::FractionRole).toDouble(), 0.4);
    EXPECT_FALSE(at(1, ActivityTableModel::EndedRole).toBool());
    EXPECT_TRUE(at(1, ActivityTableModel::ActiveRole).toBool());
    EXPECT_EQ(at(2, ActivityTableModel::SubtitleRole).toString(), QStringLiteral("Completed in 1.2 seconds"));
    // The tip holds the whole title, which the row may elide.
    EXPECT_EQ(at(2, Qt::ToolTipRole).toString(),
              QStringLiteral("Imported 3 images\nCompleted in 1.2 seconds"));
    EXPECT_TRUE(at(2, ActivityTableModel::EndedRole).toBool());
    EXPECT_FALSE(at(2, ActivityTableModel::ActiveRole).toBool());
    EXPECT_TRUE(controller.clearButton()->isEnabled());

    // A click on the running row's cancel button cancels its job.
    QTableView* table = controller.tableView();
    controller.view()->resize(480, 240);
    controller.view()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(controller.view()));
    EXPECT_TRUE(controller.timer()->isActive());
    // visualRect answers in the viewport's coordinates, so the click goes to the viewport and not
    // to the table around it. The view has to be shown first, so that its columns are laid out and
    // the rectangle is real.
    const QRect cancel = table->visualRect(model->index(1, ActivityTableModel::CancelColumn));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cancel.center());
    EXPECT_TRUE(runningProgress->isCancelled());
    EXPECT_EQ(running->subtitle(), QStringLiteral("Cancelled"));
    EXPECT_FALSE(busyProgress->isCancelled());

    // Clear takes the finished row only; the button stays enabled while running rows remain.
    controller.clearButton()->click();
    // Three rows become two. The running job was cancelled above but not deactivated, so it does
    // not count as finished and Clear leaves it in place.
    EXPECT_EQ(model->rowCount(), 2);
    EXPECT_TRUE(controller.clearButton()->isEnabled());
    service->deactivateItem(running);
    service->deactivateItem(busy);
    running->remove();
    busy->remove();
    ASSERT_TRUE(runUntil([&] { return model->rowCount() == 0; }));
    EXPECT_FALSE(controller.clearButton()->isEnabled());
    controller.view()->hide();
    EXPECT_FALSE(controller.timer()->isActive());
}

TEST_F(ActivityPopoverTest, OpensFromTheLibraryWindow) {
    // The pane has to be in the registry before the window is asked for the Activity popover,
    // which is built from it.
    installActivityPane();
    auto o = options();
    // This factory is what makes the document's main window controller a LibraryWindowController;
    // the cast below depends on it.
    o.windowControllerFactory = LibraryWindowController::factory();
    auto doc = makeDocument(QStringLiteral("Window.nllibrary"), o);
    ASSERT_TRUE(doc);
    auto controller = std::dynamic_pointer_cast<LibraryWindowController>(doc->mainWindowController());
    ASSERT_TRUE(controller);
    controller->showWindow();
    std::dynamic_pointer_cast<LibraryActivityService>(doc->activityService())
        ->addItem(QStringLiteral("Importing…"), Progress::makeDiscrete(-1));
    controller->showActivityPopover({});
    DetachablePopover* popover = controller->popover(Pane::Activity);
    ASSERT_TRUE(popover);
    auto* content = qobject_cast<ActivityViewController*>(popover->contentViewController());
    ASSERT_TRUE(content);
    EXPECT_EQ(content->model()->rowCount(), 1);
    EXPECT_TRUE(runUntil([&] { return popover->isShown(); }));
    EXPECT_TRUE(content->timer()->isActive());
    popover->close();
    // The timer that refreshes the rows must not go on for a closed popover. The test waits for
    // it, since the closing may finish after close() has returned.
    EXPECT_TRUE(runUntil([&] { return !content->timer()->isActive(); }));
}

class ScreenshotActivity : public ActivityPopoverTest {};

TEST_F(ScreenshotActivity, DetachedPopover) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb"))
        GTEST_SKIP() << "needs a real display (run by the app_screenshots test)";
    installActivityPane();
    auto o = options();
    o.windowControllerFactory = LibraryWindowController::factory();
    auto doc = makeDocument(QStringLiteral("Shot.nllibrary"), o);
    ASSERT_TRUE(doc);
    auto controller = std::dynamic_pointer_cast<LibraryWindowController>(doc->mainWindowController());
    ASSERT_TRUE(controller);
    // A fixed appearance keeps the colours compared below independent of the desktop's theme.
    controller->applyAppearance(Appearance::Light);
    controller->showWindow();
    auto service = std::dynamic_pointer_cast<LibraryActivityService>(doc->activityService());
    // This job has no progress object at all, which is why its row is expected to show no bar.
    // Added first, it ends up in row 1 under the running one.
    auto done = service->addItem(QStringLiteral("Imported 12 images"), nullptr);
    done->setSubtitle(QStringLiteral("Completed in 3.4 seconds"));
    service->deactivateItem(done);
    auto progress = Progress::makeDiscrete(10);
    progress->setCompletedUnitCount(6);
    progress->setLocalizedAdditionalDescription(QStringLiteral("Importing image 7 of 10"));
    service->addItem(QStringLiteral("Importing…"), progress);

    controller->showActivityPopover({});
    DetachablePopover* popover = controller->popover(Pane::Activity);
    ASSERT_TRUE(popover);
    ASSERT_TRUE(runUntil([&] { return popover->isShown(); }));
    popover->detachAt(QPoint(100, 100));
    QWidget* frame = popover->frame();
    frame->resize(480, 220);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame));
    ASSERT_TRUE(nl::test::waitUntilSettled(*frame));
    auto* content = qobject_cast<ActivityViewController*>(popover->contentViewController());
    ASSERT_TRUE(content);
    QTableView* table = content->tableView();

    QScreen* screen = frame->screen();
    const QImage shot = nl::test::screenshot(*frame);
    EXPECT_TRUE(nl::test::keepScreenshot(shot, QStringLiteral("activity-rows.png")));
    // The picture is in device pixels while widget geometry is in logical ones: at a ratio of 2,
    // the frame of 480 by 220 gives a picture of 960 by 440. Positions are therefore multiplied by
    // the ratio before a pixel is read.
    const qreal ratio = screen->devicePixelRatio();
    ASSERT_EQ(shot.size(), frame->size() * ratio);

    // Two row bands hold ink that differs from the table's background.
    const QColor background = table->viewport()->palette().color(QPalette::Base);
    const auto inkIn = [&](const QRect& rect) {
        int ink = 0;
        // The rectangle arrives in viewport coordinates and is moved into those of the frame,
        // which is what was photographed. One pixel is sampled for each logical position, and the
        // comparison adds 1 where it differs from the background.
        const QRect onFrame(table->viewport()->mapTo(frame, rect.topLeft()), rect.size());
        for (int y = onFrame.top(); y <= onFrame.bottom(); ++y)
            for (int x = onFrame.left(); x <= onFrame.right(); ++x)
                ink += shot.pixelColor(QPoint(x, y) * ratio) != background;
        return ink;
    };
    const QModelIndex runningTitle = content->model()->index(0, ActivityTableModel::TitleColumn);
    const QModelIndex finishedTitle = content->model()->index(1, ActivityTableModel::TitleColumn);
    EXPECT_GT(inkIn(table->visualRect(runningTitle)), 20) << "the running row's text";
    EXPECT_GT(inkIn(table->visualRect(finishedTitle)), 20) << "the finished row's text";

    // The running row's bar is filled about 60 %: the left part of the bar differs from its
    // right part.
    const QRect bar = table->visualRect(content->model()->index(0, ActivityTableModel::ProgressColumn));
    // The samples lie 12 pixels in from either end. In a cell 100 pixels wide starting at 0 they
    // fall on 12 and 87, on the two sides of a 60 % fill.
    const QPoint left = table->viewport()->mapTo(frame, QPoint(bar.left() + 12, bar.center().y()));
    const QPoint right = table->viewport()->mapTo(frame, QPoint(bar.right() - 12, bar.center().y()));
    EXPECT_NE(shot.pixelColor(left * ratio), shot.pixelColor(right * ratio)) << "the bar's fill";
    // The finished row has no bar.
    const QRect noBar = table->visualRect(content->model()->index(1, ActivityTableModel::ProgressColumn));
    // Taking 8 pixels off each side keeps the cell's edges out of the count, so what is left has
    // to be plain background.
    EXPECT_EQ(inkIn(noBar.adjusted(8, 8, -8, -8)), 0);
}

} // namespace
} // namespace nl::app
