/*
 * Tests the list of running and finished jobs that a library shows its user. Jobs are added as
 * running, move to a capped finished list when deactivated, and can be removed from either.
 * Readers work on snapshots that hold the running items first, followed by the finished ones. The
 * tests check this order, the subtitle given to cancelled jobs, use from several threads at once,
 * and the toolbar updates in a real document.
 */
#include "DocumentTestSupport.h"
#include "document/LibraryActivityService.h"
#include "platform/DeveloperLog.h"
#include "platform/Progress.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace nl::document::test {
namespace {

// The owner is an empty weak pointer, so these tests run the service without a library.
std::shared_ptr<LibraryActivityService> makeService() {
    return std::make_shared<LibraryActivityService>(std::weak_ptr<LibraryOwner>());
}

// Reads one snapshot, so the titles all belong to the same state even if the list changes
// meanwhile.
QStringList titles(const LibraryActivityService& service) {
    QStringList result;
    for (const auto& item : service.snapshot().items)
        result << item->title();
    return result;
}

TEST(ActivityService, RunningItemsComeFirstNewestFirstThenFinishedMostRecentFirst) {
    auto service = makeService();
    auto older = service->addItem(QStringLiteral("older"), nullptr);
    auto newer = service->addItem(QStringLiteral("newer"), nullptr);
    EXPECT_EQ(titles(*service), (QStringList{"newer", "older"}));

    service->deactivateItem(older);
    // The order looks unchanged, but the boundary has moved: newer is now the only running item
    // and older the only finished one.
    EXPECT_EQ(titles(*service), (QStringList{"newer", "older"}));
    EXPECT_EQ(service->snapshot().activeCount, 1u);
    EXPECT_TRUE(newer->isActive());
    EXPECT_FALSE(older->isActive());

    auto third = service->addItem(QStringLiteral("third"), nullptr);
    service->deactivateItem(newer);
    // newer finished after older, so it goes ahead of it, behind the one running item.
    EXPECT_EQ(titles(*service), (QStringList{"third", "newer", "older"}));
    EXPECT_EQ(service->itemAtIndex(0), third);
    EXPECT_EQ(service->itemAtIndex(1), newer);
    EXPECT_EQ(service->itemAtIndex(2), older);
    // An index read after an item went (a row requested after a reload) is null, not a crash.
    EXPECT_EQ(service->itemAtIndex(3), nullptr);
    // The largest possible index, where adding anything would wrap round to a small one.
    EXPECT_EQ(service->itemAtIndex(std::size_t(-1)), nullptr);

    // One removal from each part of the list: third is still running, older has finished.
    third->remove();
    older->remove();
    EXPECT_EQ(titles(*service), (QStringList{"newer"}));
    EXPECT_EQ(service->count(), 1u);
}

TEST(ActivityService, TheFinishedListKeepsTheHundredMostRecent) {
    auto service = makeService();
    // Each job finishes before the next is added, so they finish in number order. The list then
    // runs from 100 down to 1, and job 0 is the one pushed out.
    for (int i = 0; i < 101; ++i)
        service->deactivateItem(service->addItem(QString::number(i), nullptr));
    const auto snapshot = service->snapshot();
    ASSERT_EQ(snapshot.items.size(), 100u);
    EXPECT_EQ(snapshot.items.front()->title(), QStringLiteral("100"));
    EXPECT_EQ(snapshot.items.back()->title(), QStringLiteral("1")); // the first finished one went
}

TEST(ActivityService, CancelledJobsWithoutSubtitleReadCancelledAndOwnSubtitlesStay) {
    auto service = makeService();
    struct Case {
        bool cancel;
        QString ownSubtitle;
        QString expected;
    };
    // The default subtitle appears only for a job that was cancelled and has no text of its own. A
    // job that ends normally keeps an empty subtitle.
    const Case cases[] = {
        {true, QString(), QStringLiteral("Cancelled")},
        {true, QStringLiteral("Stopped at 3 of 9"), QStringLiteral("Stopped at 3 of 9")},
        {false, QString(), QString()},
    };
    for (const Case& c : cases) {
        auto progress = Progress::makeDiscrete(1);
        auto item = service->addItem(QStringLiteral("job"), progress);
        if (!c.ownSubtitle.isEmpty())
            item->setSubtitle(c.ownSubtitle);
        // Cancelled before the item is deactivated, so that the service finds the progress already
        // cancelled when it finishes the item.
        if (c.cancel)
            progress->cancel();
        service->deactivateItem(item);
        EXPECT_EQ(item->subtitle(), c.expected) << c.ownSubtitle.toStdString();
    }
    // The item holds its progress weakly.
    auto progress = Progress::makeDiscrete(1);
    auto item = service->addItem(QStringLiteral("job"), progress);
    // This was the last strong reference, so the item must now return null and not keep a finished
    // job's progress alive.
    progress.reset();
    EXPECT_EQ(item->progress(), nullptr);
}

TEST(ActivityService, ClearingRemovesOnlyFinishedItemsAndDeactivatingTwiceChangesNothing) {
    auto service = makeService();
    auto running = service->addItem(QStringLiteral("running"), nullptr);
    auto finished = service->addItem(QStringLiteral("finished"), nullptr);
    service->deactivateItem(finished);

    devlog::ScopedCapture capture;
    service->deactivateItem(finished); // not running any more
    service->deactivateItem(nullptr);
    EXPECT_EQ(titles(*service), (QStringList{"running", "finished"}));
    // One log entry for each rejected call: the second deactivation and the null item.
    EXPECT_EQ(capture.entries().size(), 2u);

    // Returns how many items went; the running one is not among them, and a second call finds
    // nothing to remove.
    EXPECT_EQ(service->removeInactiveItems(), 1u);
    EXPECT_EQ(titles(*service), (QStringList{"running"}));
    EXPECT_EQ(service->removeInactiveItems(), 0u);
}

TEST(ActivityService, ReadersSeeConsistentSnapshotsWhileJobsComeAndGoOnOtherThreads) {
    auto service = makeService();
    std::atomic<bool> stop = false;
    // Atomic because the handler can be called from several job threads at once.
    std::atomic<int> changes = 0;
    service->addChangeHandler([&] { ++changes; });
    std::vector<std::thread> jobs;
    for (int t = 0; t < 4; ++t)
        jobs.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                auto progress = Progress::makeDiscrete(1);
                auto item = service->addItem(QStringLiteral("job %1").arg(t), progress);
                item->setSubtitle(QStringLiteral("step %1").arg(i));
                // Every third job is cancelled and every seventh turn clears the finished list, so
                // the threads also remove items that other threads have just finished.
                if (i % 3 == 0)
                    progress->cancel();
                service->deactivateItem(item);
                if (i % 7 == 0)
                    service->removeInactiveItems();
            }
        });
    std::thread reader([&] {
        while (!stop) {
            const auto snapshot = service->snapshot();
            // An ASSERT inside this lambda leaves only the reader thread; the test itself goes on
            // and is still marked as failed.
            ASSERT_LE(snapshot.activeCount, snapshot.items.size());
            for (const auto& item : snapshot.items)
                ASSERT_NE(item, nullptr);
            // The live list may have shrunk since the snapshot was taken, and the two extra steps
            // go past its end in any case.
            for (std::size_t i = 0; i < snapshot.items.size() + 2; ++i)
                (void)service->itemAtIndex(i); // any index, however stale, is safe
        }
    });
    for (auto& job : jobs)
        job.join();
    // Set only after the jobs have joined, so the reader keeps running until the last change is
    // made. Joining the reader first would never return.
    stop = true;
    reader.join();
    EXPECT_EQ(service->snapshot().activeCount, 0u);
    EXPECT_LE(service->count(), LibraryActivityService::kMaximumInactiveItems);
    // Each of the 1200 jobs reports at least its addition and its deactivation, which makes 2400.
    // This is a lower bound, as subtitles and removals may report changes too.
    EXPECT_GE(changes.load(), 4 * 300 * 2);
}

class ActivityServiceDocument : public DocumentFixture {};

TEST_F(ActivityServiceDocument, TheLibraryOwnsAListThatRevalidatesItsToolbar) {
    auto document = makeDocument();
    ASSERT_TRUE(document);
    auto service = std::dynamic_pointer_cast<LibraryActivityService>(document->activityService());
    ASSERT_TRUE(service);
    EXPECT_EQ(service->libraryDocument(), document);
    auto controller = std::dynamic_pointer_cast<HeadlessWindowController>(document->mainWindowController());
    ASSERT_TRUE(controller);
    const int before = controller->toolbarValidations;
    // Added and deactivated from a background thread; the revalidation comes on the main thread.
    std::thread job(
        [&] { service->deactivateItem(service->addItem(QStringLiteral("Importing…"), nullptr)); });
    job.join();
    // The two changes have to give two validations. They arrive on the main thread, so the test
    // waits for them here and does not check straight after the join.
    EXPECT_TRUE(runUntil([&] { return controller->toolbarValidations >= before + 2; }));
}

} // namespace
} // namespace nl::document::test
