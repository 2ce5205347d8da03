#include "platform/Dispatch.h"
#include "platform/MachineInfo.h"
#include "platform/Threads.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <functional>
#include <latch>
#include <memory>
#include <pthread.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace nl;
using namespace std::chrono_literals;

namespace {

// A thread that runs until it is let go.
struct ThreadGate {
    std::latch open{1};
    void wait() { open.wait(); }
    void release() { open.count_down(); }
};

// One case of the program's end check: what runs when it looks, and the threads it must name.
struct EndCheckCase {
    const char* what;
    // Starts the threads; answers what lets them end afterwards.
    std::function<std::function<void()>()> start;
    QStringList left;
};

// Runs the cases; answers how many failed.
int runEndCheckCases() {
    // The program checks after the pool has ended.
    dispatch::shutdown();
    int failures = 0;
    const std::vector<EndCheckCase> cases = {
        {"a plain thread that no one recorded",
         [] {
             auto gate = std::make_shared<ThreadGate>();
             auto* thread = new pthread_t;
             pthread_create(
                 thread, nullptr,
                 [](void* argument) -> void* {
                     static_cast<ThreadGate*>(argument)->wait();
                     return nullptr;
                 },
                 gate.get());
             return std::function<void()>([gate, thread] {
                 gate->release();
                 pthread_join(*thread, nullptr);
                 delete thread;
             });
         },
         {}},
        {"GLib's worker, which runs until the process ends",
         [&failures] {
             // When GLib is linked (Qt's event dispatcher), its worker, started the way GIO starts it:
             // g_get_worker_context() is in GLib's table of calls for its own libraries.
             if (void* glib = dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_NOLOAD)) {
                 using Table = void** (*)();
                 using WorkerContext = void* (*)();
                 if (auto table = reinterpret_cast<Table>(dlsym(glib, "glib__private__"))) {
                     constexpr int workerContextEntry = 5; // after the five calls of its wake-ups
                     reinterpret_cast<WorkerContext>(table()[workerContextEntry])();
                     // The worker names itself once it runs.
                     const auto deadline = std::chrono::steady_clock::now() + 10s;
                     while (!MachineInfo().otherThreadNames().contains(QStringLiteral("gmain")) &&
                            std::chrono::steady_clock::now() < deadline)
                         std::this_thread::sleep_for(1ms);
                     if (!MachineInfo().otherThreadNames().contains(QStringLiteral("gmain"))) {
                         std::fprintf(stderr, "failed: GLib's worker did not start\n");
                         ++failures;
                     }
                 }
             }
             return std::function<void()>([] {});
         },
         {}},
        {"a recorded thread that still runs",
         [] {
             auto gate = std::make_shared<ThreadGate>();
             auto thread =
                 std::make_shared<threads::Thread>(QStringLiteral("Left running"), [gate] { gate->wait(); });
             return std::function<void()>([gate, thread] {
                 gate->release();
                 thread->join();
             });
         },
         {QStringLiteral("Left running")}},
        {"a recorded thread that was joined",
         [] {
             threads::Thread(QStringLiteral("Joined"), [] {}).join();
             return std::function<void()>([] {});
         },
         {}},
        {"a recorded thread let go that ends while the check waits",
         [] {
             auto gate = std::make_shared<ThreadGate>();
             threads::Thread thread(QStringLiteral("Let go"), [gate] {
                 gate->wait();
                 std::this_thread::sleep_for(50ms);
             });
             thread.detach();
             gate->release();
             return std::function<void()>([] {});
         },
         {}},
        {"a recorded thread let go that never ends in time",
         [] {
             auto gate = std::make_shared<ThreadGate>();
             threads::Thread thread(QStringLiteral("Never ends"), [gate] { gate->wait(); });
             thread.detach();
             return std::function<void()>([gate] {
                 gate->release();
                 threads::leftAtExit(60s); // joined, so that the next case starts clean
             });
         },
         {QStringLiteral("Never ends")}},
    };
    for (const EndCheckCase& c : cases) {
        const auto end = c.start();
        const QStringList left = threads::leftAtExit(c.left.isEmpty() ? 60s : 200ms);
        if (left != c.left) {
            std::fprintf(stderr, "failed: %s: left %s, not %s\n", c.what, qPrintable(left.join(u',')),
                         qPrintable(c.left.join(u',')));
            ++failures;
        }
        end();
    }
    // A thread let go is joined by the check: nothing of it is left in the process.
    const QStringList system = MachineInfo().otherThreadNames();
    for (const char* name : {"Joined", "Let go", "Never ends"})
        if (system.contains(QString::fromLatin1(name))) {
            std::fprintf(stderr, "failed: the system still runs “%s”\n", name);
            ++failures;
        }
    return failures;
}

// The end check judges the threads of ours only: threads that another library started, which it
// ends on its own terms (or never), are neither counted nor named, and one of ours that still runs
// fails it. It ends the pool for good, as the program's end does, so it runs in a process of its
// own.
TEST(ThreadRegistry, TheEndCheckJudgesOnlyTheProgramsOwnThreads) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(runEndCheckCases()), ::testing::ExitedWithCode(0), "");
}

// The system shows the first 15 bytes of a thread's name, never half a character; the record keeps
// the whole name.
TEST(ThreadRegistry, NamesTheSystemThreadAndRecordsTheWholeName) {
    struct Named {
        QString name;
        QString system;
    };
    for (const Named& n : std::vector<Named>{
             {QStringLiteral("nl-worker"), QStringLiteral("nl-worker")},
             {QStringLiteral("CatalogDownloadService (network)"), QStringLiteral("CatalogDownload")},
             {QStringLiteral("Kalibrierungsdaten"), QStringLiteral("Kalibrierungsda")},
             {QStringLiteral("Überprüfung läuft"), QStringLiteral("Überprüfung l")},
         }) {
        SCOPED_TRACE(qPrintable(n.name));
        std::atomic<bool> seen = false;
        QStringList recorded;
        ThreadGate gate;
        threads::Thread thread(n.name, [&] {
            recorded = threads::running(); // the calling thread is left out
            seen = true;
            gate.wait();
        });
        EXPECT_TRUE(MachineInfo().otherThreadNames().contains(n.system));
        while (!seen)
            std::this_thread::sleep_for(1ms);
        EXPECT_FALSE(recorded.contains(n.name));
        EXPECT_TRUE(threads::running().contains(n.name));
        gate.release();
        thread.join();
        EXPECT_FALSE(threads::running().contains(n.name));
    }
}

} // namespace
