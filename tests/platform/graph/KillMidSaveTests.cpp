// A child process (this test binary again, with an environment that selects the child role)
// saves numbered batches and logs each save that returned, until it kills itself at a random
// moment or between two statements of a save's transaction. The parent then checks that the
// store is intact, holds every logged batch and no batch in part.

#include "GraphFixture.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"

#include <csignal>
#include <map>
#include <random>
#include <thread>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

namespace nl::graph::test {
namespace {

// Shared by both roles: the child writes this many rows per save and the parent calls a batch
// whole when it finds as many distinct sizes.
constexpr int batchSize = 25;
// The parent sets this variable and its presence selects the child role, so both tests must use
// the same name.
const char* const childDirVariable = "NL_GRAPH_KILL_CHILD_DIR";
const char* const childSeedVariable = "NL_GRAPH_KILL_CHILD_SEED";

TEST(GraphKillChild, SavesNumberedBatchesUntilKilled) {
    const QString dir = qEnvironmentVariable(childDirVariable);
    // In an ordinary run of the whole binary the variable is unset, and this skip keeps the test
    // process from killing itself.
    if (dir.isEmpty())
        GTEST_SKIP() << "runs only as the child of the kill-mid-save test";
    const unsigned seed = qEnvironmentVariableIntValue(childSeedVariable);
    std::mt19937 random(seed);

    auto opened = Store::open(dir + QStringLiteral("/persistentStore"), testModel());
    ASSERT_OK(opened);
    auto store = *opened;
    // Half the rounds die between statements of a transaction, the others at a random moment.
    if (seed % 2 == 0) {
        // at runs from 1 to 75 and is folded below to a statement from 1 to 27: at = 60 gives 60 %
        // 27 + 1 = 7. inBatch starts at 2, so a first save has begun before the one that may die.
        const int at = std::uniform_int_distribution<int>(1, 3 * batchSize)(random);
        const int inBatch = std::uniform_int_distribution<int>(2, 12)(random);
        // saves lives in the closure, hence mutable, and goes up whenever the hook sees statement
        // 1.
        store->setStatementHookForTesting([at, inBatch, saves = 0](int statement) mutable {
            if (statement == 1)
                ++saves;
            // With >= a later save can still trigger the kill if the chosen one never reaches that
            // statement.
            if (saves >= inBatch && statement == at % (batchSize + 2) + 1)
                ::raise(SIGKILL);
        });
    } else {
        const int delay = std::uniform_int_distribution<int>(20, 400)(random);
        // Detached because destroying a joinable std::thread would call terminate. SIGKILL takes
        // down the whole process, not just this thread.
        std::thread([delay] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            ::raise(SIGKILL);
        }).detach();
    }

    QFile log(dir + QStringLiteral("/committed.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadWrite | QIODevice::Append));
    // The seed keeps rounds apart in the one store: round 3 numbers its batches from 3000 or
    // above. A number used twice would merge two batches in the parent's map and could hide a
    // partial one.
    int next = static_cast<int>(QString::fromLatin1(log.readAll()).split(u'\n', Qt::SkipEmptyParts).size()) +
               1000 * static_cast<int>(seed);
    auto context = Context::makePrivate(store);
    for (int round = 0; round < 100000; ++round, ++next) {
        context->performAndWait([&] {
            for (int i = 0; i < batchSize; ++i) {
                auto v = context->insertNewObject(QStringLiteral("Version"));
                v->setValue(QStringLiteral("number"), next);
                // i runs from 0 to 24 within a batch, so each row can be told from the others when
                // the parent counts them.
                v->setValue(QStringLiteral("size"), i);
                v->setValue(QStringLiteral("data"), QByteArray(512, char('a' + i)));
            }
            ASSERT_OK(context->save());
        });
        // Logged after the save, so a kill in between leaves a stored batch unlogged, which the
        // parent accepts. Without the flush, a logged line could die in the process's buffer.
        log.write(QByteArray::number(next) + '\n');
        log.flush();
        ::fsync(log.handle());
    }
}

// All six rounds use the same store and log, so each child opens what the killed one before it
// left behind.
TEST_F(GraphTest, KilledSavesLeaveAnIntactStoreWithWholeBatchesOnly) {
    const QString sqlite = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    int crashes = 0;
    // The round number is the child's seed: 1, 3 and 5 die by the timer, 2, 4 and 6 by the
    // statement hook.
    for (unsigned round = 1; round <= 6; ++round) {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QLatin1String(childDirVariable), m_dir.path());
        environment.insert(QLatin1String(childSeedVariable), QString::number(round));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.setStandardOutputFile(QProcess::nullDevice());
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=GraphKillChild.SavesNumberedBatchesUntilKilled")});
        ASSERT_TRUE(child.waitForFinished(120'000)) << "round " << round;
        // Death by a signal is reported as CrashExit; a child that ran to its end adds 0.
        crashes += child.exitStatus() == QProcess::CrashExit;

        // Without the sqlite3 tool this check is left out and the others still run.
        if (!sqlite.isEmpty()) {
            QProcess check;
            check.start(sqlite, {storePath(), QStringLiteral("PRAGMA integrity_check")});
            ASSERT_TRUE(check.waitForFinished(60'000));
            EXPECT_EQ(QString::fromUtf8(check.readAllStandardOutput()).trimmed(), QStringLiteral("ok"))
                << "round " << round;
        }
        auto store = openStore();
        ASSERT_NE(store, nullptr) << "round " << round;
        auto context = Context::makePrivate(store);
        // Maps a batch number to the distinct sizes found; a batch that lost one row has 24.
        std::map<int, std::set<qint64>> batches;
        context->performAndWait([&] {
            auto versions = context->fetch(FetchRequest::forEntity(QStringLiteral("Version")));
            ASSERT_OK(versions);
            for (const auto& v : *versions) {
                batches[v->value(QStringLiteral("number")).toInt()].insert(
                    v->value(QStringLiteral("size")).toLongLong());
                EXPECT_EQ(v->value(QStringLiteral("data")).toByteArray().size(), 512);
            }
        });
        // A batch lost entirely has no entry here and passes; the log check below is what finds
        // it.
        for (const auto& [number, members] : batches)
            EXPECT_EQ(members.size(), std::size_t(batchSize)) << "batch " << number << " is there in part";
        QFile log(m_dir.filePath(QStringLiteral("committed.log")));
        ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << "round " << round;
        for (const QByteArray& line : log.readAll().split('\n'))
            if (!line.isEmpty()) {
                EXPECT_TRUE(batches.contains(line.toInt()))
                    << "logged batch " << line.toStdString() << " is missing";
            }
    }
    // If no child was killed, the checks above would have proved nothing about interrupted saves.
    EXPECT_GT(crashes, 0) << "the child never died mid-run";
}

} // namespace
} // namespace nl::graph::test
