#include "GraphFixture.h"
#include "support/EventLoop.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"
#include "support/Watchdog.h"

#include <atomic>
#include <latch>
#include <thread>

#include <QCoreApplication>

namespace nl::graph::test {
namespace {

using namespace std::chrono_literals;

TEST_F(GraphTest, PrivateChildrenSaveIntoTheMainContextWhileItSaves) {
    constexpr int children = 8;
    constexpr int batches = 5;
    constexpr int perBatch = 20;
    auto store = openStore();
    auto main = Context::makeMain(store);
    auto album = main->insertNewObject(QStringLiteral("Album"));
    ASSERT_OK(main->save());
    const ObjectID albumID = album->objectID();

    std::atomic<int> finished = 0;
    std::atomic<int> failures = 0;
    std::vector<ContextPtr> workers;
    for (int c = 0; c < children; ++c) {
        auto child = main->newPrivateChild();
        workers.push_back(child);
        child->perform([child, c, albumID, &finished, &failures] {
            for (int b = 0; b < batches; ++b) {
                auto album = child->objectWithID(albumID);
                for (int i = 0; i < perBatch; ++i) {
                    auto v = child->insertNewObject(QStringLiteral("Version"));
                    v->setValue(QStringLiteral("number"), c * 1000 + b * 100 + i);
                    v->setObject(QStringLiteral("album"), album);
                }
                // The fetch reads through the parent while others write into it.
                auto mine = child->count(FetchRequest::forEntity(QStringLiteral("Version")));
                if (!mine || !child->save())
                    ++failures;
            }
            ++finished;
        });
    }
    // The main thread keeps its loop turning, changes its own objects and saves meanwhile.
    int mainSaves = 0;
    while (finished < children) {
        auto tag = main->insertNewObject(QStringLiteral("Tag"));
        tag->setValue(QStringLiteral("name"), QStringLiteral("tag %1").arg(mainSaves));
        ASSERT_OK(main->save());
        ++mainSaves;
        ASSERT_TRUE(nl::test::spinUntil([&] { return finished == children; }, 5ms) || finished < children);
    }
    EXPECT_EQ(failures, 0);
    ASSERT_OK(main->save());
    EXPECT_EQ(album->objectIDs(QStringLiteral("versions")).size(),
              std::size_t(children * batches * perBatch));

    auto reader = Context::makePrivate(store);
    EXPECT_EQ(countOf(reader, QStringLiteral("Version")), children * batches * perBatch);
    EXPECT_EQ(countOf(reader, QStringLiteral("Tag")), mainSaves);
    reader->performAndWait([&] {
        EXPECT_EQ(reader->objectWithID(albumID)->objectIDs(QStringLiteral("versions")).size(),
                  std::size_t(children * batches * perBatch));
    });
}

TEST_F(GraphTest, PerformAndWaitIsReentrantAlongTheChainOfWaits) {
    auto store = openStore();
    auto root = Context::makePrivate(store);
    ObjectID id;
    root->performAndWait([&] {
        id = root->insertNewObject(QStringLiteral("Version"))->objectID();
        ASSERT_OK(root->save());
    });
    auto child = root->newPrivateChild();
    std::atomic<int> depth = 0;
    // From a plain thread: child -> child (same queue) -> parent -> child again, all inline.
    std::thread thread([&] {
        child->performAndWait([&] {
            ++depth;
            child->performAndWait([&] {
                ++depth;
                root->performAndWait([&] {
                    ++depth;
                    EXPECT_TRUE(root->isOnQueue());
                    // The child's thread waits for us, so its objects are ours to use too.
                    child->performAndWait([&] {
                        ++depth;
                        EXPECT_EQ(child->objectWithID(id)->value(QStringLiteral("number")).toInt(), 0);
                    });
                });
            });
        });
    });
    thread.join();
    EXPECT_EQ(depth, 4);
    EXPECT_FALSE(child->isOnQueue());

    // From the main thread into a child of a main context whose faults fill from the main queue.
    auto main = Context::makeMain(store);
    auto mainChild = main->newPrivateChild();
    QString title;
    mainChild->performAndWait(
        [&] { title = mainChild->objectWithID(id)->value(QStringLiteral("title")).toString(); });
    EXPECT_EQ(title, QStringLiteral("untitled"));
    // perform from a worker queue, waiting on the main context while the main thread spins.
    std::atomic<bool> done = false;
    mainChild->perform([&] {
        mainChild->objectWithID(id)->setValue(QStringLiteral("number"), 5);
        EXPECT_OK(mainChild->save());
        done = true;
    });
    ASSERT_TRUE(nl::test::spinUntil([&] { return done.load(); }));
    EXPECT_EQ(main->objectWithID(id)->value(QStringLiteral("number")).toInt(), 5);
}

// An import on a private child of the main context reads the main context from its block while
// the main thread asks for the same child (or for a child of it, whose block then needs the busy
// child): the main thread must serve the other thread's main-queue reads while it waits.
TEST_F(GraphTest, TheMainThreadServesTheMainContextWhileItWaitsForABusyChild) {
    auto store = openStore();
    auto main = Context::makeMain(store);
    auto saved = main->insertNewObject(QStringLiteral("Version"));
    saved->setValue(QStringLiteral("number"), 7);
    ASSERT_OK(main->save());
    const ObjectID savedID = saved->objectID();
    main->insertNewObject(QStringLiteral("Version")); // pending in the main context

    for (const bool grandchild : {false, true}) {
        SCOPED_TRACE(grandchild ? "waiting for a grandchild" : "waiting for the child");
        auto child = main->newPrivateChild();
        auto target = grandchild ? child->newPrivateChild() : child;
        nl::test::Watchdog watchdog(10s, "the main thread waiting for a busy private child");

        std::latch holding(1);
        std::atomic<bool> mainWaits = false;
        std::int64_t otherCount = -1;
        int otherNumber = -1;
        std::thread other([&] {
            child->performAndWait([&] {
                holding.count_down();
                while (!mainWaits)
                    std::this_thread::yield();
                // Let the main thread get into its wait for the queue this block holds.
                std::this_thread::sleep_for(50ms);
                auto count = child->count(FetchRequest::forEntity(QStringLiteral("Version")));
                otherCount = count ? *count : -1;
                otherNumber = child->objectWithID(savedID)->value(QStringLiteral("number")).toInt();
            });
        });
        holding.wait();
        std::int64_t mainCount = -1;
        bool mainContextUsable = false;
        mainWaits = true;
        target->performAndWait([&] {
            auto count = target->count(FetchRequest::forEntity(QStringLiteral("Version")));
            mainCount = count ? *count : -1;
            // The main thread runs the block, so the main context is usable from it directly.
            mainContextUsable = main->isOnQueue() && target->isOnQueue();
            main->performAndWait([&] { target->insertNewObject(QStringLiteral("Version")); });
        });
        other.join();
        EXPECT_EQ(otherCount, 2);
        EXPECT_EQ(otherNumber, 7);
        EXPECT_EQ(mainCount, 2);
        EXPECT_TRUE(mainContextUsable);
        EXPECT_EQ(countOf(target, QStringLiteral("Version")), 3);
        EXPECT_FALSE(target->isOnQueue());
    }
}

} // namespace
} // namespace nl::graph::test
