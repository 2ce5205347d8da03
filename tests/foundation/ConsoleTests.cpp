/*
 * Checks a console that keeps log lines and passes them to a delegate on the main queue. Appending
 * and delivery are separate steps: the tests call lines() to be sure that earlier log calls have
 * been appended, and spin the event loop to let queued deliveries run. A recording delegate notes
 * what arrives and on which thread. The tests cover order across threads, changes of delegate,
 * clearing, and formatting that ignores the locale.
 */
#include "foundation/console/NLFConsole.h"
#include "support/EventLoop.h"
#include "support/QtPrinters.h"

#include <clocale>
#include <thread>

#include <QLocale>

#include <gtest/gtest.h>

using namespace nl;

namespace {

// The members have no lock: they are meant to be written by deliveries on the main thread, which
// is also where the tests read them.
class RecordingDelegate : public NLFConsoleDelegate {
public:
    void log(const std::shared_ptr<NLFConsole>& console, const QDateTime& ts, const QString& ns,
             std::int64_t level, const QString& line) override {
        // Recorded instead of asserted on the spot, so the test can check it after all deliveries.
        if (!dispatch::Queue::isMainThread())
            offMainThread = true;
        lastConsole = console;
        received.push_back({ts, ns, level, line});
    }
    std::vector<NLFConsoleLine> received;
    // A strong reference, which forms no cycle because the console holds its delegate weakly.
    std::shared_ptr<NLFConsole> lastConsole;
    bool offMainThread = false;
};

QStringList texts(const std::vector<NLFConsoleLine>& lines) {
    QStringList list;
    for (const NLFConsoleLine& line : lines)
        list << line.s;
    return list;
}

TEST(ConsoleTest, LinesOfOneThreadKeepTheirOrderAcrossThreads) {
    auto console = NLFConsole::create();
    constexpr int threads = 8;
    constexpr int perThread = 500;
    std::vector<std::thread> workers;
    // Each worker takes its own copy of t, since the loop variable changes while the threads
    // start. Everything else is captured by reference and lives until the joins.
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                console->log("import", "%d %d", t, i);
        });
    for (std::thread& w : workers)
        w.join();

    std::vector<NLFConsoleLine> lines = console->lines();
    ASSERT_EQ(lines.size(), std::size_t(threads * perThread));
    // next[t] is the number expected next from thread t. Lines of different threads may interleave
    // freely, but within one thread the numbers must run 0, 1, 2 without gaps.
    std::vector<int> next(threads, 0);
    for (const NLFConsoleLine& line : lines) {
        int t = line.s.section(' ', 0, 0).toInt();
        int i = line.s.section(' ', 1, 1).toInt();
        ASSERT_EQ(i, next[t]) << "thread " << t;
        ++next[t];
        EXPECT_EQ(line.ns, "import");
        EXPECT_EQ(line.level, 0);
    }
}

TEST(ConsoleTest, ADelegateReceivesOnlyLinesLoggedAfterItWasSetOnTheMainQueue) {
    auto console = NLFConsole::create();
    console->log("system", "before");
    // Make sure the first line was appended before the delegate arrives.
    EXPECT_EQ(texts(console->lines()), QStringList{"before"});

    auto delegate = std::make_shared<RecordingDelegate>();
    console->setDelegate(delegate);
    // The calls set the level: 1 for warning, 2 for error, and log takes an optional number before
    // the format. %@ stands for a QString argument.
    console->warning("fs", "Image “%@” is too large", QStringLiteral("M31.fits"));
    console->error("vo", "Download failed: %@", QStringLiteral("timeout"));
    console->log("phot", 7, "level %d", 7);
    ASSERT_TRUE(test::spinUntil([&] { return delegate->received.size() == 3; }));

    // The times cannot be known beforehand, so they are copied from what arrived. The comparison
    // with the console's own lines further down then also proves that both carry the same times.
    const std::vector<NLFConsoleLine> expected = {
        {delegate->received[0].ts, "fs", 1, "Image “M31.fits” is too large"},
        {delegate->received[1].ts, "vo", 2, "Download failed: timeout"},
        {delegate->received[2].ts, "phot", 7, "level 7"},
    };
    EXPECT_EQ(delegate->received, expected);
    EXPECT_EQ(delegate->lastConsole, console);
    EXPECT_FALSE(delegate->offMainThread);
    // The console keeps every line, also the one no delegate saw.
    std::vector<NLFConsoleLine> lines = console->lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].s, "before");
    EXPECT_EQ(std::vector<NLFConsoleLine>(lines.begin() + 1, lines.end()), expected);
}

TEST(ConsoleTest, AReleasedOrReplacedDelegateGetsNothingMore) {
    auto console = NLFConsole::create();
    auto first = std::make_shared<RecordingDelegate>();
    console->setDelegate(first);
    console->log("system", "one");
    ASSERT_TRUE(test::spinUntil([&] { return first->received.size() == 1; }));

    // Held weakly: once released, lines are still kept and nothing is delivered.
    std::weak_ptr<RecordingDelegate> weak = first;
    first.reset();
    // Proves that the console holds no strong reference to its delegate.
    EXPECT_TRUE(weak.expired());
    console->log("system", "two");
    EXPECT_EQ(texts(console->lines()), (QStringList{"one", "two"}));

    // A line appended for one delegate does not reach the next one.
    auto second = std::make_shared<RecordingDelegate>();
    auto third = std::make_shared<RecordingDelegate>();
    // "three" is appended while `second` is set, but the delegate changes before the queued
    // delivery runs. It must reach neither: `second` is no longer the delegate, and `third` was
    // not yet set when the line was logged.
    console->setDelegate(second);
    console->log("system", "three");
    (void)console->lines(); // appended, delivery still queued on the main queue
    console->setDelegate(third);
    console->log("system", "four");
    ASSERT_TRUE(test::spinUntil([&] { return third->received.size() == 1; }));
    // The condition stays false, so this spins for the full 50 ms and gives a wrong late delivery
    // the chance to show up.
    test::spinUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(second->received.empty());
    EXPECT_EQ(third->received.front().s, "four");
}

TEST(ConsoleTest, ClearRemovesEarlierLinesAndKeepsLaterOnes) {
    auto console = NLFConsole::create();
    auto delegate = std::make_shared<RecordingDelegate>();
    console->setDelegate(delegate);
    console->log("system", "old 1");
    console->log("system", "old 2");
    // Clearing keeps its place among the log calls: it drops the two lines before it and not the
    // one after it.
    console->clear();
    console->log("system", "new");
    EXPECT_EQ(texts(console->lines()), QStringList{"new"});
    // The delegate is not told about the clearing; it saw every line.
    ASSERT_TRUE(test::spinUntil([&] { return delegate->received.size() == 3; }));

    console->clear();
    EXPECT_TRUE(console->lines().empty());
}

TEST(ConsoleTest, TextIsFormattedWithoutTheLocaleAndStampedAtTheCall) {
    const QLocale previous;
    // German writes 0,50 and groups 1.234.567, so a formatter that followed either the Qt or the C
    // locale would give different text.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // Answers null when the system lacks this locale; the C side then stays unchanged and has
    // nothing to restore.
    const char* cLocale = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    auto console = NLFConsole::create();

    const QDateTime before = QDateTime::currentDateTimeUtc();
    console->log("fs", "Read “%@” [%.0f ms]", QStringLiteral("a.fits"), 1234.4);
    const QDateTime after = QDateTime::currentDateTimeUtc();
    console->log("phot", "%.2f,%d,%lld", 0.5, 1234567, qint64(-9000000000));
    console->log("system", "100%% done");

    std::vector<NLFConsoleLine> lines = console->lines();
    // Both locales are global to the process, so they are put back before the first assertion can
    // leave the test early.
    QLocale::setDefault(previous);
    if (cLocale)
        std::setlocale(LC_NUMERIC, "C");

    EXPECT_EQ(texts(lines),
              (QStringList{"Read “a.fits” [1234 ms]", "0.50,1234567,-9000000000", "100% done"}));
    ASSERT_FALSE(lines.empty());
    EXPECT_GE(lines[0].ts, before);
    EXPECT_LE(lines[0].ts, after);
}

TEST(ConsoleTest, TheSharedConsoleIsOneObject) {
    EXPECT_EQ(NLFConsole::sharedConsole(), NLFConsole::sharedConsole());
    EXPECT_EQ(NLFConsole::sharedConsole()->queue()->label(), "NLFConsole");
}

} // namespace
