// The rendezvous of a task with the answers of others: each way a wait ends, who wakes it, and
// that answers after a wait gave up are ignored. Turns: what ends a wait for a slot.

#include "ManualRenderClock.h"
#include "platform/Progress.h"
#include "render/engine/Rendezvous.h"
#include "support/EventLoop.h"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace nl::test {
namespace {

using render::Rendezvous;
using Outcome = render::RendezvousCore::Outcome;
using std::chrono::milliseconds;

// The answer state the tests share with the waiter: answers change it through `answer`, and the
// wait's condition reads it.
struct Count {
    int answers = 0;
};

// What the other side does once the waiter is blocked.
struct World {
    // Time moves only when a case calls `advance`, so a deadline passes exactly when the case says
    // so.
    std::shared_ptr<ManualRenderClock> clock;
    std::shared_ptr<Rendezvous<Count>> rendezvous;
    // The wait is given a child of this progress, not this one, so cancelling here has to travel
    // down to the child to end it.
    std::shared_ptr<Progress> parent;
};

// Each case starts a waiter that needs two answers within 1000 ms of manual time, lets it block,
// wakes it in one way, then checks the outcome and what a late answer does.
TEST(RendezvousTest, EndsAsWhatWakesItSays) {
    struct Case {
        const char* name;
        std::function<void(World&)> wake;
        Outcome outcome;
    };
    const Case cases[] = {
        {"two answers",
         [](World& w) {
             // The first answer leaves the count at 1, which does not meet the condition, so the
             // waiter must go on waiting until the second makes it 2.
             for (int i = 0; i < 2; ++i)
                 w.rendezvous->answer([](Count& c) { ++c.answers; });
         },
         Outcome::Answered},
        {"cancelled", [](World& w) { w.rendezvous->cancel(); }, Outcome::Cancelled},
        {"the progress's parent cancelled", [](World& w) { w.parent->cancel(); }, Outcome::Cancelled},
        {"the deadline passes", [](World& w) { w.clock->advance(milliseconds(1000)); }, Outcome::TimedOut},
        {"time short of the deadline, then the answers",
         [](World& w) {
             // One millisecond remains of the 1000, so the wait is still open; the single answer
             // below then sets the count to 2 at once.
             w.clock->advance(milliseconds(999));
             w.rendezvous->answer([](Count& c) { c.answers = 2; });
         },
         Outcome::Answered},
        {"an answer too few, then the deadline",
         [](World& w) {
             // The count stops at 1 of the 2 needed, so a partial answer must neither end the wait
             // nor keep it from timing out at 1500 ms.
             w.rendezvous->answer([](Count& c) { ++c.answers; });
             w.clock->advance(milliseconds(1500));
         },
         Outcome::TimedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world{std::make_shared<ManualRenderClock>(), nullptr, Progress::makeDiscrete(1)};
        // Built after the world because it needs the world's clock; both deadlines and waits then
        // follow manual time.
        world.rendezvous = std::make_shared<Rendezvous<Count>>(world.clock);
        auto progress = Progress::makeDiscrete(1);
        world.parent->addChild(progress, 1);
        // Fixed before the thread starts, so it lies exactly 1000 ms after the clock's start
        // whatever the scheduling.
        const auto deadline = world.rendezvous->deadlineAfter(milliseconds(1000));
        std::atomic<bool> ended{false};
        Outcome outcome{};
        std::thread waiter([&] {
            outcome = world.rendezvous->wait(deadline, progress,
                                             [](const Count& count) { return count.answers >= 2; });
            ended = true;
        });
        // The waiter blocks before anything wakes it.
        ASSERT_TRUE(spinUntil([&] { return world.clock->hasPendingWait(milliseconds(1000)); }));
        c.wake(world);
        // The join orders the waiter's write of the plain `outcome` before the reads below.
        waiter.join();
        EXPECT_TRUE(ended);
        EXPECT_EQ(outcome, c.outcome);

        // An answer after a wait that gave up is ignored; after one that was answered it is taken.
        const int before = world.rendezvous->read([](const Count& count) { return count.answers; });
        const bool taken = world.rendezvous->answer([](Count& count) { ++count.answers; });
        EXPECT_EQ(taken, c.outcome == Outcome::Answered);
        // After "two answers" the count goes from 2 to 3; after "an answer too few" it stays at 1.
        EXPECT_EQ(world.rendezvous->read([](const Count& count) { return count.answers; }),
                  before + (taken ? 1 : 0));
        // However the wait ended, it leaves nothing registered on the clock.
        EXPECT_TRUE(world.clock->pendingWaits().empty());
    }
}

TEST(RendezvousTest, WhatAlreadyHoldsDecidesWithoutWaiting) {
    // Answered before cancelled before timed out.
    auto clock = std::make_shared<ManualRenderClock>();
    // The condition holds from the start, the rendezvous is cancelled and the deadline is already
    // now, yet the answer wins.
    auto answered = std::make_shared<Rendezvous<Count>>(clock, Count{1});
    answered->cancel();
    EXPECT_EQ(answered->wait(clock->now(), nullptr, [](const Count& c) { return c.answers == 1; }),
              Outcome::Answered);

    auto cancelled = Progress::makeDiscrete(1);
    cancelled->cancel();
    // The count is 0, so only the cancelled progress and the due deadline compete, and
    // cancellation wins.
    auto rendezvous = std::make_shared<Rendezvous<Count>>(clock);
    EXPECT_EQ(rendezvous->wait(clock->now(), cancelled, [](const Count& c) { return c.answers == 1; }),
              Outcome::Cancelled);
    // A wait that gives up closes the rendezvous, which is why later answers are refused.
    EXPECT_TRUE(rendezvous->isClosed());

    auto late = std::make_shared<Rendezvous<Count>>(clock);
    // The manual clock stands still here, so a deadline equal to now must already count as passed.
    EXPECT_EQ(late->wait(clock->now(), nullptr, [](const Count& c) { return c.answers == 1; }),
              Outcome::TimedOut);
    EXPECT_TRUE(clock->pendingWaits().empty());
}

TEST(RendezvousTest, TheSystemClockEndsAWaitOnItsOwn) {
    auto rendezvous = std::make_shared<Rendezvous<Count>>(render::RenderClock::system());
    // Taken before the deadline is computed, so the elapsed time covers the full 30 ms. Only a
    // lower bound is checked, since a loaded machine may wake the thread late.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rendezvous->wait(rendezvous->deadlineAfter(milliseconds(30)), nullptr,
                               [](const Count& c) { return c.answers > 0; }),
              Outcome::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(30));
}

TEST(TurnsTest, AWaitForASlotEndsAsWhatWakesItSays) {
    struct Case {
        const char* name;
        std::function<void(render::Turns&, Progress& parent, Progress& own)> wake;
        bool taken;
    };
    const Case cases[] = {
        {"a slot given back", [](render::Turns& turns, Progress&, Progress&) { turns.give(); }, true},
        {"its progress cancelled", [](render::Turns&, Progress&, Progress& own) { own.cancel(); }, false},
        {"the progress's parent cancelled",
         [](render::Turns&, Progress& parent, Progress&) { parent.cancel(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        render::Turns turns(1);
        // The test itself holds the only slot, so the waiter can get one only through `give`.
        ASSERT_TRUE(turns.take(nullptr));
        auto parent = Progress::makeDiscrete(1);
        auto own = Progress::makeDiscrete(1);
        parent->addChild(own, 1);
        std::atomic<bool> ended{false};
        // Starts as the opposite of the expected result, so the check fails unless the waiter
        // really stores its answer.
        bool taken = !c.taken;
        std::thread waiter([&] {
            taken = turns.take(own);
            ended = true;
        });
        // Whether the waiter blocks first or not, the outcome is the same; usually it blocks.
        std::this_thread::sleep_for(milliseconds(5));
        // Nothing has freed the slot or cancelled the progress yet, so `take` cannot have
        // returned, even if the thread started late.
        EXPECT_FALSE(ended);
        c.wake(turns, *parent, *own);
        waiter.join();
        EXPECT_EQ(taken, c.taken);
        // The slot is held by the first taker or by the waiter, never handed out twice.
        EXPECT_EQ(turns.available(), 0);
    }
}

TEST(TurnsTest, ACancelledWaiterLeavesTheSlotToTheNext) {
    render::Turns turns(1);
    ASSERT_TRUE(turns.take(nullptr));
    auto leaving = Progress::makeDiscrete(1);
    auto staying = Progress::makeDiscrete(1);
    std::atomic<int> done{0};
    bool left = true;
    bool stayed = false;
    std::thread first([&] {
        left = turns.take(leaving);
        ++done;
    });
    std::thread second([&] {
        stayed = turns.take(staying);
        ++done;
    });
    std::this_thread::sleep_for(milliseconds(5));
    leaving->cancel();
    // The cancelled waiter must be gone before the slot is given back: a free slot is taken even
    // under a cancelled progress, so it could otherwise win the slot from the second.
    first.join();
    turns.give();
    second.join();
    EXPECT_FALSE(left);
    EXPECT_TRUE(stayed);
    EXPECT_EQ(done, 2);
    // The second waiter still holds the slot; the first left without taking or returning one.
    EXPECT_EQ(turns.available(), 0);
    // A free slot is taken even under a cancelled progress (the caller checks cancellation).
    turns.give();
    EXPECT_TRUE(turns.take(leaving));
}

} // namespace
} // namespace nl::test
