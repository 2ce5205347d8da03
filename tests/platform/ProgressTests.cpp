/*
 * Checks how progress objects form a tree, share out units, pass on cancellation and tell their
 * observers. Completed work travels upwards: a child stands for a number of its parent's units and
 * fills them in proportion. Cancellation travels downwards only. Children join a parent either
 * explicitly or by being made while that parent is current on the same thread. The last tests run
 * cancels and increments from several threads at once.
 */
#include "platform/Progress.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace nl {
namespace {

TEST(Progress, ChildrenCountTheirPendingUnitsInProportionAndWhenFinished) {
    auto parent = Progress::makeDiscrete(10);
    auto child = Progress::makeDiscrete(4);
    parent->addChild(child, 6);
    parent->setCompletedUnitCount(2);
    // The child already holds 6 of the 10 units but has done nothing, so only the parent's own 2
    // count: 2 / 10 = 0.2.
    EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 0.2);

    child->setCompletedUnitCount(2); // half of its 6 units
    // The fraction includes unfinished children, (2 + 6 * 2/4) / 10 = 0.5, while the completed
    // count below stays at 2 until the child finishes.
    EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 0.5);
    EXPECT_EQ(parent->completedUnitCount(), 2);

    child->setCompletedUnitCount(4); // finished: its units fold into the parent's count
    EXPECT_EQ(parent->completedUnitCount(), 8);
    EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 0.8);

    // A grandchild reaches the top through its parent.
    auto grandparent = Progress::makeDiscrete(1);
    grandparent->addChild(parent, 1);
    // Sets the count outright, replacing the 8 reached so far. Being finished, the parent then
    // fills the single unit it holds in the grandparent.
    parent->setCompletedUnitCount(10);
    EXPECT_TRUE(grandparent->isFinished());
    // A total of zero gives a fraction of 0 rather than the NaN of 0 / 0.
    EXPECT_EQ(Progress::makeDiscrete(0)->fractionCompleted(), 0);
}

TEST(Progress, CancellingReachesEveryDescendantAndLaterChildrenOnce) {
    auto root = Progress::makeDiscrete(2);
    auto child = Progress::makeDiscrete(1);
    auto grandchild = Progress::makeDiscrete(1);
    root->addChild(child, 1);
    child->addChild(grandchild, 1);
    int handled = 0;
    grandchild->setCancellationHandler([&] { ++handled; });

    EXPECT_FALSE(grandchild->isCancelled());
    // Starting in the middle of the tree shows both directions: the grandchild below is cancelled,
    // the root above is not.
    child->cancel();
    EXPECT_FALSE(root->isCancelled());
    EXPECT_TRUE(child->isCancelled());
    EXPECT_TRUE(grandchild->isCancelled());
    // This second cancel comes down over descendants that are already cancelled, and the handler
    // must not run again.
    root->cancel();
    EXPECT_EQ(handled, 1);

    auto late = Progress::makeDiscrete(1);
    root->addChild(late, 1);
    EXPECT_TRUE(late->isCancelled());
}

TEST(Progress, CurrentProgressIsPerThreadAndAdoptsOneChildPerBecomingCurrent) {
    auto parent = Progress::makeDiscrete(10);
    EXPECT_EQ(Progress::current(), nullptr);
    {
        ScopedCurrentProgress scope(parent, 4);
        EXPECT_EQ(Progress::current(), parent);

        // Starts out non-null, so that the null found afterwards must have been written by the
        // other thread.
        std::shared_ptr<Progress> seenElsewhere = parent;
        std::thread([&] { seenElsewhere = Progress::current(); }).join();
        EXPECT_EQ(seenElsewhere, nullptr);

        auto adopted = Progress::make(2);
        auto second = Progress::make(2); // only the first one stands for the pending units
        adopted->setCompletedUnitCount(1);
        second->setCompletedUnitCount(2);
        // The adopted child is half done and stands for the 4 pending units, giving 2 / 10. Had
        // the second been adopted as well, its finished work would have raised this.
        EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 0.2);
        parent->cancel();
        EXPECT_TRUE(adopted->isCancelled());
        EXPECT_FALSE(second->isCancelled());
    }
    EXPECT_EQ(Progress::current(), nullptr);

    // Resigning without a child counts the pending units as done; scopes nest.
    auto plain = Progress::makeDiscrete(10);
    {
        // The inner scope adds its 2 units when it ends and makes the outer one current again; the
        // outer then adds its 3, for 5 in total.
        ScopedCurrentProgress outer(plain, 3);
        { ScopedCurrentProgress inner(plain, 2); }
        EXPECT_EQ(plain->completedUnitCount(), 2);
        EXPECT_EQ(Progress::current(), plain);
    }
    EXPECT_EQ(plain->completedUnitCount(), 5);
}

TEST(Progress, CancelFromAnotherThreadIsSeenByAWorker) {
    auto progress = Progress::makeDiscrete(1);
    std::atomic<bool> started = false;
    std::thread worker([&] {
        ScopedCurrentProgress scope(progress, 1);
        // Set only once the scope is in place, so that the main thread cancels while the worker
        // has its progress current.
        started = true;
        while (!Progress::current()->isCancelled())
            std::this_thread::yield();
    });
    while (!started)
        std::this_thread::yield();
    progress->cancel();
    worker.join();
    EXPECT_TRUE(progress->isCancelled());
}

} // namespace
} // namespace nl

namespace nl {
namespace {

TEST(Progress, IndeterminateDescriptionAndChangeHandlers) {
    // A negative total means the amount of work is unknown; the fraction then stays at 0 until a
    // real total is set.
    auto progress = Progress::makeDiscrete(-1);
    EXPECT_TRUE(progress->isIndeterminate());
    EXPECT_EQ(progress->fractionCompleted(), 0);

    std::atomic<int> changes = 0;
    const int token = progress->addChangeHandler([&] { ++changes; });
    progress->setTotalUnitCount(4);
    EXPECT_FALSE(progress->isIndeterminate());
    progress->setLocalizedAdditionalDescription(QStringLiteral("Importing image 1 of 4"));
    progress->setLocalizedAdditionalDescription(QStringLiteral("Importing image 1 of 4")); // no change
    EXPECT_EQ(progress->localizedAdditionalDescription(), QStringLiteral("Importing image 1 of 4"));
    progress->incrementCompletedUnitCount(1);
    // The three are the new total, the first description and the increment. Setting an equal
    // description again notifies nobody.
    EXPECT_EQ(changes.load(), 3);

    // A child's change reaches the parent's observers.
    auto child = Progress::makeDiscrete(2);
    progress->addChild(child, 2);
    const int before = changes.load();
    child->setCompletedUnitCount(1);
    EXPECT_GT(changes.load(), before);
    // One unit of its own plus half of the child's 2 makes 2 of 4.
    EXPECT_DOUBLE_EQ(progress->fractionCompleted(), 0.5);

    // The token from addChangeHandler is what identifies the handler to remove; after this the
    // cancel below goes unobserved.
    progress->removeChangeHandler(token);
    const int removed = changes.load();
    progress->cancel();
    EXPECT_EQ(changes.load(), removed);
}

TEST(Progress, ConcurrentIncrementsAndCancelsAreSafeAndTheHandlerRunsOnce) {
    auto progress = Progress::makeDiscrete(8000);
    std::atomic<int> handled = 0;
    std::atomic<int> observed = 0;
    progress->setCancellationHandler([&] { ++handled; });
    progress->addChangeHandler([&] { ++observed; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                progress->incrementCompletedUnitCount(1);
            // Each thread cancels as soon as its own 1000 increments are done, while others may
            // still be counting. Cancelling does not stop increments from being counted, so the
            // sum still reaches 8 * 1000.
            progress->cancel();
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(progress->completedUnitCount(), 8000);
    EXPECT_TRUE(progress->isFinished());
    EXPECT_EQ(handled.load(), 1);
    EXPECT_EQ(observed.load(), 8000 + 1); // each increment and the one cancel

    // A handler set after the cancel runs at once.
    int late = 0;
    progress->setCancellationHandler([&] { ++late; });
    EXPECT_EQ(late, 1);
}

} // namespace
} // namespace nl
