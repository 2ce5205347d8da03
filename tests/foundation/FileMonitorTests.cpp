/*
 * Makes real changes to files in a temporary folder and checks which watch events reach the
 * monitor's delegate. The fixture connects a monitor to a Recorder; a test changes a file, waits
 * until the expected flags have arrived and then looks at the recorded calls. Deliveries come on
 * the main thread, where the tests run too, so a test has to wait through the event loop and not
 * simply sleep. Recorded flags add up, so tests clear the calls before a new phase. The last test
 * uses a bare watch source, whose handler runs on another thread.
 */
#include "foundation/system/NLFFileMonitor.h"
#include "platform/Dispatch.h"
#include "support/EventLoop.h"
#include "support/QtPrinters.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace nl;
using namespace std::chrono_literals;

namespace {

// Records every delegate call; called on the main thread only.
class Recorder : public NLFFileMonitorDelegate {
public:
    struct Call {
        std::uint64_t flags;
        QString path;
        std::shared_ptr<FileWatchSource> source;
    };

    void fileChange(const std::shared_ptr<NLFFileMonitor>&, const std::shared_ptr<FileWatchSource>& source,
                    std::uint64_t flags, const QString& path) override {
        // Remembered in a flag and checked at the end of a test; once set, it stays set.
        if (!dispatch::Queue::isMainThread())
            offMainThread = true;
        calls.push_back({flags, path, source});
    }

    // Merges the flags of the calls so far. One change may arrive as a single call or as several,
    // so tests compare the union and not the single calls.
    std::uint64_t allFlags() const {
        std::uint64_t all = 0;
        for (const Call& call : calls)
            all |= call.flags;
        return all;
    }
    // Waits until the calls so far carry every bit of `flags`, then lets late events arrive.
    bool waitFor(std::uint64_t flags) {
        // The result is fixed before the settling time, which exists to let unexpected events show
        // up for the checks that follow.
        bool seen = test::spinUntil([&] { return (allFlags() & flags) == flags; });
        settle();
        return seen;
    }
    static void settle() {
        // The condition is never true, so the event loop runs for the full 150 ms. Tests that
        // expect silence use this, as they have no event to wait for.
        test::spinUntil([] { return false; }, 150ms);
    }

    std::vector<Call> calls;
    bool offMainThread = false;
};

// The mode decides which events follow: WriteOnly truncates first, ReadWrite overwrites from the
// start without truncating, and Append makes the file grow. The file is closed on return, so
// buffered data has been written out by then.
void writeFile(const QString& path, const QByteArray& data, QIODevice::OpenMode mode = QIODevice::WriteOnly) {
    QFile file(path);
    ASSERT_TRUE(file.open(mode)) << path.toStdString();
    ASSERT_EQ(file.write(data), data.size());
}

class FileMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        monitor = NLFFileMonitor::create();
        recorder = std::make_shared<Recorder>();
        // The monitor holds its delegate weakly, so the fixture's own pointer is what keeps the
        // recorder alive.
        monitor->setDelegate(recorder);
    }

    QString path(const QString& name) const { return m_dir.filePath(name); }
    QUrl url(const QString& name) const { return QUrl::fromLocalFile(path(name)); }

    // Declared first and so destroyed last: the recorder and the monitor are gone before the
    // folder is deleted.
    QTemporaryDir m_dir;
    std::shared_ptr<NLFFileMonitor> monitor;
    std::shared_ptr<Recorder> recorder;
};

TEST_F(FileMonitorTest, ReportsEachKindOfChangeToAWatchedFileOnTheMainQueue) {
    // Overwriting ten bytes with ten others does not extend the file, so that case permits Write
    // alone. Deleting may also report Link, because removing a name lowers the link count.
    struct Case {
        const char* name;
        std::function<void(const QString& file)> change;
        std::uint64_t expected;  // every bit that must arrive
        std::uint64_t permitted; // every bit that may arrive
    };
    const Case cases[] = {
        {"overwrite in place", [](const QString& f) { writeFile(f, "0123456789", QIODevice::ReadWrite); },
         FileWatchWrite, FileWatchWrite},
        {"append", [](const QString& f) { writeFile(f, "more", QIODevice::Append); },
         FileWatchWrite | FileWatchExtend, FileWatchWrite | FileWatchExtend},
        {"permissions", [](const QString& f) { QFile::setPermissions(f, QFile::ReadOwner); }, FileWatchAttrib,
         FileWatchAttrib},
        {"hard link",
         [](const QString& f) { ASSERT_EQ(::link(QFile::encodeName(f), QFile::encodeName(f + ".2")), 0); },
         FileWatchLink, FileWatchLink},
        {"rename", [](const QString& f) { ASSERT_TRUE(QFile::rename(f, f + ".moved")); }, FileWatchRename,
         FileWatchRename},
        {"delete", [](const QString& f) { ASSERT_TRUE(QFile::remove(f)); }, FileWatchDelete,
         FileWatchDelete | FileWatchLink},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A new file for each case, as the earlier ones end up read-only, renamed or deleted.
        const QString name = QStringLiteral("file%1.fits").arg(n++);
        writeFile(path(name), "0123456789");
        recorder->calls.clear();
        ASSERT_TRUE(monitor->watchURL(url(name))) << c.name;
        c.change(path(name));
        EXPECT_TRUE(recorder->waitFor(c.expected)) << c.name;
        // Masks out the permitted bits; what remains is an event that the change should not have
        // caused. For "append" that is any bit besides Write and Extend.
        EXPECT_EQ(recorder->allFlags() & ~c.permitted, 0u)
            << c.name << ": flags 0x" << std::hex << recorder->allFlags();
        // The reported path is the one that was watched, also after the file was renamed.
        for (const Recorder::Call& call : recorder->calls)
            EXPECT_EQ(call.path, path(name)) << c.name;
        // The entry is still there after a rename or a delete, so unwatching succeeds for these
        // cases too.
        EXPECT_TRUE(monitor->unwatchURL(url(name)));
    }
    EXPECT_FALSE(recorder->offMainThread);
}

TEST_F(FileMonitorTest, AWatchFollowsTheRenamedFileAndIgnoresANewFileAtTheOldPath) {
    writeFile(path("a.fits"), "1");
    ASSERT_TRUE(monitor->watchURL(url("a.fits")));

    ASSERT_TRUE(QFile::rename(path("a.fits"), path("b.fits")));
    ASSERT_TRUE(recorder->waitFor(FileWatchRename));
    // Drops the rename event, so that the next wait and the path check see the write alone.
    recorder->calls.clear();
    // Still the same file under its new name; reported under the watched path.
    writeFile(path("b.fits"), "grown", QIODevice::Append);
    ASSERT_TRUE(recorder->waitFor(FileWatchWrite));
    EXPECT_EQ(recorder->calls.back().path, path("a.fits"));
    recorder->calls.clear();

    // A new file at the old path is not the watched one.
    writeFile(path("a.fits"), "new");
    writeFile(path("a.fits"), "newer", QIODevice::Append);
    // No event is expected, so there is nothing to wait for but time.
    Recorder::settle();
    EXPECT_TRUE(recorder->calls.empty());
}

TEST_F(FileMonitorTest, AfterADeleteOnlyWatchingAgainSeesTheNewFile) {
    writeFile(path("a.fits"), "1");
    ASSERT_TRUE(monitor->watchURL(url("a.fits")));
    ASSERT_TRUE(QFile::remove(path("a.fits")));
    ASSERT_TRUE(recorder->waitFor(FileWatchDelete));

    recorder->calls.clear();
    writeFile(path("a.fits"), "again");
    writeFile(path("a.fits"), "more", QIODevice::Append);
    Recorder::settle();
    EXPECT_TRUE(recorder->calls.empty());
    // The entry stays until it is unwatched, so watching again is refused until then.
    EXPECT_FALSE(monitor->watchURL(url("a.fits")));

    // Removes the entry of the deleted file. The next watch then opens the file that now has this
    // path, and its changes are reported again.
    EXPECT_TRUE(monitor->unwatchURL(url("a.fits")));
    ASSERT_TRUE(monitor->watchURL(url("a.fits")));
    writeFile(path("a.fits"), "more", QIODevice::Append);
    EXPECT_TRUE(recorder->waitFor(FileWatchWrite | FileWatchExtend));
}

TEST_F(FileMonitorTest, AWatchedFolderReportsEntriesComingAndGoingButNotChangesInsideThem) {
    ASSERT_TRUE(QDir().mkpath(path("watch")));
    writeFile(path("watch/existing.fits"), "1");
    ASSERT_TRUE(monitor->watchURL(url("watch")));

    writeFile(path("watch/new.fits"), "1");
    EXPECT_TRUE(recorder->waitFor(FileWatchWrite));
    // A new file changes the list of entries but not the folder's link count, so Link must be
    // absent.
    EXPECT_EQ(recorder->allFlags(), std::uint64_t(FileWatchWrite));

    recorder->calls.clear();
    // A subfolder refers to its parent through "..", which raises the parent's link count. Link
    // therefore arrives together with Write.
    ASSERT_TRUE(QDir().mkdir(path("watch/sub")));
    EXPECT_TRUE(recorder->waitFor(FileWatchWrite | FileWatchLink));

    recorder->calls.clear();
    // Content and permissions belong to the file itself; the folder's list of names stays as it
    // was.
    writeFile(path("watch/existing.fits"), "grown", QIODevice::Append);
    QFile::setPermissions(path("watch/existing.fits"), QFile::ReadOwner | QFile::WriteOwner);
    Recorder::settle();
    EXPECT_TRUE(recorder->calls.empty());

    // The calls are still empty at this point, so the Write that follows comes from the rename.
    ASSERT_TRUE(QFile::rename(path("watch/new.fits"), path("watch/renamed.fits")));
    EXPECT_TRUE(recorder->waitFor(FileWatchWrite));
}

TEST_F(FileMonitorTest, WatchSetBookkeeping) {
    for (const char* name : {"a", "b", "c"})
        writeFile(path(name), "1");

    // A path that does not exist is refused and leaves no entry behind, and so is a URL that is
    // not a local file.
    EXPECT_FALSE(monitor->watchURL(url("missing")));
    EXPECT_TRUE(monitor->watchedURLs().isEmpty());
    EXPECT_FALSE(monitor->watchURL(QUrl("https://127.0.0.1/a")));

    EXPECT_TRUE(monitor->watchURL(url("a")));
    // Watching a URL twice returns false and keeps the first watch, as the list with a single
    // entry shows.
    EXPECT_FALSE(monitor->watchURL(url("a")));
    EXPECT_EQ(monitor->watchedURLs(), QList<QUrl>{url("a")});
    EXPECT_FALSE(monitor->unwatchURL(url("b")));

    monitor->watchURLs({url("a"), url("b")});
    QList<QUrl> watched = monitor->watchedURLs();
    // Sorted so that the test does not depend on the order in which the monitor lists its URLs.
    std::sort(watched.begin(), watched.end());
    EXPECT_EQ(watched, (QList<QUrl>{url("a"), url("b")}));

    // Replacing the set keeps the watches that remain.
    writeFile(path("a"), "x", QIODevice::Append);
    ASSERT_TRUE(recorder->waitFor(FileWatchWrite));
    // Kept to tell later whether the watch of "a" survived or was stopped and started again.
    std::shared_ptr<FileWatchSource> sourceOfA = recorder->calls.back().source;
    // The given list replaces the set: "b" goes, "c" is added and "a" stays in place.
    monitor->watchURLs({url("a"), url("c")});
    watched = monitor->watchedURLs();
    std::sort(watched.begin(), watched.end());
    EXPECT_EQ(watched, (QList<QUrl>{url("a"), url("c")}));
    recorder->calls.clear();
    writeFile(path("a"), "x", QIODevice::Append);
    // Written after "a" but before the wait, so the settling time inside waitFor() would bring up
    // an event from "b" if it were still watched.
    writeFile(path("b"), "x", QIODevice::Append);
    ASSERT_TRUE(recorder->waitFor(FileWatchWrite));
    for (const Recorder::Call& call : recorder->calls) {
        EXPECT_EQ(call.path, path("a")); // b is no longer watched
        // The same source object as before the replacement, so no change could be missed between
        // an old and a new watch of "a".
        EXPECT_EQ(call.source, sourceOfA);
    }

    // An empty list stops all watches, just as unwatchAll() does below.
    monitor->watchURLs({});
    EXPECT_TRUE(monitor->watchedURLs().isEmpty());
    monitor->watchURL(url("b"));
    monitor->unwatchAll();
    EXPECT_TRUE(monitor->watchedURLs().isEmpty());
}

TEST_F(FileMonitorTest, ConcurrentWatchesOfOneURLLeaveOneSourceAndDeliverOnce) {
    writeFile(path("a.fits"), "1");
    // Repeated because a race depends on timing and may not show in a single round.
    for (int round = 0; round < 20; ++round) {
        constexpr int threads = 8;
        std::atomic<int> ready{0};
        std::atomic<int> started{0};
        std::vector<std::thread> workers;
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([&] {
                ++ready;
                // Holds the threads until all eight are running, so that their watchURL() calls
                // fall as close together as possible.
                while (ready < threads)
                    std::this_thread::yield();
                if (monitor->watchURL(url("a.fits")))
                    ++started;
            });
        for (std::thread& t : workers)
            t.join();
        // One call may win; the other seven must return false, as for a second watch made in
        // sequence.
        ASSERT_EQ(started, 1) << "round " << round;
        ASSERT_EQ(monitor->watchedURLs().size(), 1);
        // The last round keeps its watch, which the delivery check below needs.
        if (round < 19)
            monitor->unwatchAll();
    }
    // Only one source reports the change: a second, unstored one would deliver twice.
    recorder->calls.clear();
    // A change of permissions raises a single Attrib event, which makes the number of calls
    // meaningful.
    QFile::setPermissions(path("a.fits"), QFile::ReadOwner);
    ASSERT_TRUE(recorder->waitFor(FileWatchAttrib));
    EXPECT_EQ(recorder->calls.size(), 1u);
}

TEST_F(FileMonitorTest, ChangesWithoutADelegateAreDroppedAndAReleasedDelegateIsNotCalled) {
    writeFile(path("a.fits"), "1");
    monitor->setDelegate({});
    ASSERT_TRUE(monitor->watchURL(url("a.fits")));
    // A second watch of the file shows when the write's events have been read; the monitor's
    // handler then gets the settling time to drop them (a busy machine may read events late).
    std::atomic<bool> seen{false};
    // The probe calls its own handler and not the delegate, so it can show that events were read
    // while the monitor has no delegate.
    auto probe = FileWatchSource::watch(path("a.fits"), [&](auto&&...) { seen = true; });
    ASSERT_TRUE(probe);
    writeFile(path("a.fits"), "2", QIODevice::Append);
    ASSERT_TRUE(test::spinUntil([&] { return seen.load(); }, 10s));
    Recorder::settle();
    probe->cancel();
    // Setting the delegate after the fact shows that the earlier change was dropped and not kept
    // for later delivery.
    monitor->setDelegate(recorder);
    Recorder::settle();
    EXPECT_TRUE(recorder->calls.empty());

    // The delegate is held weakly.
    std::weak_ptr<Recorder> weak = recorder;
    recorder.reset();
    // The monitor still has this delegate set, so an owning pointer in it would keep the object
    // alive and fail here.
    EXPECT_TRUE(weak.expired());
    writeFile(path("a.fits"), "3", QIODevice::Append);
    Recorder::settle();

    // Dropping the monitor stops its watches; pending deliveries do not crash.
    auto later = std::make_shared<Recorder>();
    monitor->setDelegate(later);
    writeFile(path("a.fits"), "4", QIODevice::Append);
    // Released directly after a write, so that a delivery may still be on its way.
    monitor.reset();
    Recorder::settle();
    // Whether the fourth write was delivered is left open, as it depends on timing. The count is
    // taken after settling, and what matters is that the fifth write does not raise it.
    const std::size_t delivered = later->calls.size();
    writeFile(path("a.fits"), "5", QIODevice::Append);
    Recorder::settle();
    EXPECT_EQ(later->calls.size(), delivered);
}

TEST(FileWatchSourceTest, EventsWhileTheHandlerIsBusyArriveAsOneMergedCall) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath("a.fits");
    writeFile(file, "1");

    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    std::vector<std::uint64_t> calls;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    // The handler captures the locals above by reference, so they have to outlive the source's
    // calls.
    auto source = NLFFileMonitor::watchFile(
        file, [&](const std::shared_ptr<FileWatchSource>&, std::uint64_t flags, const QString&) {
            // Counts handlers that have entered and not yet left. It is raised before the lock is
            // taken, so a second call shows up even if it has to wait for the mutex.
            if (++running > 1)
                overlapped = true;
            std::unique_lock lock(mutex);
            calls.push_back(flags);
            cv.notify_all();
            // Blocks the first call until the test releases it and gives up the mutex meanwhile.
            // `released` stays true afterwards, so later calls pass straight through.
            cv.wait(lock, [&] { return released; });
            --running;
        });
    ASSERT_NE(source, nullptr);

    QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
    {
        std::unique_lock lock(mutex);
        // Once one call is recorded, the handler is known to be busy, so the writes below cannot
        // become part of that first call.
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return calls.size() == 1; }));
    }
    // The handler is busy: two writes that grow the file merge into the next call.
    writeFile(file, "22", QIODevice::Append);
    writeFile(file, "333", QIODevice::Append);
    // Gives the watch time to read both writes while the handler is still blocked. Releasing it
    // too early could split them into two calls.
    std::this_thread::sleep_for(150ms);
    {
        std::unique_lock lock(mutex);
        released = true;
        cv.notify_all();
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return calls.size() >= 2; }));
    }
    // Leaves time for an unwanted third call, which the exact comparison below would reveal.
    std::this_thread::sleep_for(150ms);
    std::lock_guard lock(mutex);
    // Two writes, each reporting Write and Extend, give one entry with the flags joined; the
    // earlier Attrib stays a call of its own.
    EXPECT_EQ(calls, (std::vector<std::uint64_t>{FileWatchAttrib, FileWatchWrite | FileWatchExtend}));
    EXPECT_FALSE(overlapped);
    source->cancel();
    EXPECT_TRUE(source->isCancelled());

    // A file that cannot be watched gives a null source, which callers have to check for.
    EXPECT_EQ(NLFFileMonitor::watchFile(dir.filePath("missing"), {}), nullptr);
}

} // namespace
