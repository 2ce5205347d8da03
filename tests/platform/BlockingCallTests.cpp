#include "platform/BlockingCall.h"

#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

using namespace nl;

namespace {

// A thread with an event loop and an object living on it, as the network services have.
class WorkerThread {
public:
    WorkerThread() {
        context = new QObject;
        context->moveToThread(&thread);
        thread.start();
    }
    ~WorkerThread() {
        blockingCall(context, [this] { delete context; });
        thread.quit();
        thread.wait();
    }

    QThread thread;
    QObject* context = nullptr;
};

} // namespace

// The block runs on the object's thread and the caller sees everything it wrote, plain values
// included, once the call returns. Many rounds, so that the call also ends while Qt still holds
// its own reference to it on the caller's side (the sanitizer build checks the order).
TEST(BlockingCall, RunsOnTheObjectsThreadAndTheCallerSeesWhatTheBlockWrote) {
    WorkerThread worker;
    std::vector<std::string> written;
    for (int round = 0; round < 200; ++round) {
        QThread* ranOn = nullptr;
        int value = 0;
        auto owned = std::make_shared<std::string>("round " + std::to_string(round));
        blockingCall(worker.context, [&, owned] {
            ranOn = QThread::currentThread();
            value = round + 1;
            written.push_back(*owned);
        });
        ASSERT_EQ(ranOn, &worker.thread);
        ASSERT_EQ(value, round + 1);
        // The block's captures are gone by the time the call returns.
        ASSERT_EQ(owned.use_count(), 1);
    }
    ASSERT_EQ(written.size(), 200u);
    EXPECT_EQ(written.back(), "round 199");
}

// On the object's own thread the block runs at once instead of waiting for itself.
TEST(BlockingCall, OnTheObjectsOwnThreadTheBlockRunsAtOnce) {
    WorkerThread worker;
    int order = 0;
    int inner = 0;
    blockingCall(worker.context, [&] {
        blockingCall(worker.context, [&] { inner = ++order; });
        ++order;
    });
    EXPECT_EQ(inner, 1);
    EXPECT_EQ(order, 2);
}
