/*
 * Runs a DownloadService against a loopback HTTP server and checks what the completion receives,
 * which files stay in the download folder and what the activity rows show. A test builds a
 * Fixture, starts downloads and hands over the completion of an Outcome, which runs on the network
 * thread and copies what it saw under a mutex. The test thread polls for that copy in
 * Outcome::wait and then examines it. A response's file lasts only until its completion returns,
 * so the contents have to be read inside it.
 */
#include "document/DownloadService.h"
#include "document/LibraryActivityService.h"
#include "platform/Progress.h"
#include "support/EventLoop.h"
#include "support/LoopbackHTTPServer.h"
#include "support/Watchdog.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace nl::document::test {
namespace {

using namespace std::chrono_literals;
using Server = nl::test::LoopbackHTTPServer;

// The i / 4096 term shifts the pattern from block to block, so a block that is lost or swapped
// changes the bytes: byte 0 is 0, and byte 4096 is (28672 + 1) % 251 = 59.
QByteArray patternBody(qsizetype size) {
    QByteArray body(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        body[i] = char((i * 7 + i / 4096) % 251);
    return body;
}

// What one download's completion saw, filled in on the network thread.
struct Outcome {
    // Guards the fields below. Tests read fileContents and ranOnMainThread without it once wait()
    // has seen done, as the completion writes nothing after that.
    std::mutex mutex;
    bool done = false;
    // Empty until the completion has run, which keeps "no answer yet" apart from an answer that is
    // an error.
    std::optional<Expected<URLSession::Response>> result;
    QByteArray fileContents; // read inside the completion
    bool ranOnMainThread = false;
    // The returned function holds a plain pointer to this Outcome, which must therefore outlive
    // the download or the service that would call it.
    DownloadService::Completion completion() {
        return [this](Expected<URLSession::Response> response) {
            // Read before the mutex is taken, so that file access does not hold up the polling
            // thread. An error or an empty path leaves the contents empty.
            QByteArray contents;
            if (response && !response->filePath.isEmpty()) {
                QFile file(response->filePath);
                if (file.open(QIODevice::ReadOnly))
                    contents = file.readAll();
            }
            std::lock_guard lock(mutex);
            ranOnMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
            fileContents = contents;
            result = std::move(response);
            done = true;
        };
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After 20 s
    // without a completion the test is marked failed and the caller gets a default Error instead
    // of blocking for good.
    Expected<URLSession::Response> wait() {
        EXPECT_TRUE(nl::test::spinUntil(
            [this] {
                std::lock_guard lock(mutex);
                return done;
            },
            20s));
        std::lock_guard lock(mutex);
        return result.value_or(fail(Error()));
    }
};

// Lists hidden files too, so a partial file with a leading dot would be noticed. A folder that
// does not exist gives an empty list.
QStringList filesIn(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

struct Fixture {
    // Declared first and so destroyed last, after the fixture has let go of the service that
    // writes into it.
    QTemporaryDir folder;
    std::shared_ptr<LibraryActivityService> activities =
        std::make_shared<LibraryActivityService>(std::weak_ptr<LibraryOwner>());
    std::shared_ptr<DownloadService> service;

    // The directory in the options is overwritten whatever the caller passed, so tests only choose
    // the other options, such as the time-outs.
    explicit Fixture(DownloadService::Options options = {}) {
        options.directory = folder.filePath(QStringLiteral("Downloads"));
        service = std::make_shared<DownloadService>(activities, options);
    }
    QString directory() const { return folder.filePath(QStringLiteral("Downloads")); }
};

TEST(DownloadService, DeliversTheServersAnswerInAFileThatLastsUntilTheCompletionReturns) {
    const QByteArray image = patternBody(3 << 20);
    Server server([&](const Server::Request& request) {
        Server::Reply reply;
        if (request.path == "/m31.fits") {
            reply.body = image;
        } else if (request.path == "/moved") {
            // The Location is a bare path, so the client has to resolve it against the server's
            // address. The caller sees the final 200, not the 302.
            reply.status = 302;
            reply.headers = {{"Location", "/m31.fits"}};
        } else {
            reply.status = 404;
            reply.body = "no such image";
        }
        return reply;
    });
    ASSERT_TRUE(server.isListening());
    Fixture f;

    // An error status is still the server's answer: the body comes as a file, no error.
    struct Case {
        const char* path;
        int status;
        QByteArray body;
    };
    for (const Case& c : {Case{"/m31.fits", 200, image}, Case{"/moved", 200, image},
                          Case{"/missing", 404, QByteArray("no such image")}}) {
        SCOPED_TRACE(c.path);
        Outcome outcome;
        auto task = f.service->download({server.url(QString::fromLatin1(c.path))}, QStringLiteral("M31"),
                                        outcome.completion());
        ASSERT_TRUE(task && task->progress());
        const auto response = outcome.wait();
        ASSERT_TRUE(response) << response.error().debugDescription().toStdString();
        EXPECT_EQ(response->statusCode, c.status);
        EXPECT_EQ(QFileInfo(response->filePath).absolutePath(), QFileInfo(f.directory()).absoluteFilePath());
        // Compared inside EXPECT_TRUE so that a failure prints the size and not three megabytes of
        // bytes.
        EXPECT_TRUE(outcome.fileContents == c.body) << outcome.fileContents.size() << " bytes";
        EXPECT_FALSE(outcome.ranOnMainThread);
        // Gone once the completion has returned.
        EXPECT_TRUE(nl::test::spinUntil([&] { return filesIn(f.directory()).isEmpty(); }, 5s))
            << filesIn(f.directory()).join(' ').toStdString();
        EXPECT_FALSE(f.service->hasActiveTasks());
        const auto row = f.activities->itemAtIndex(0);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->title(), "M31");
        EXPECT_FALSE(row->isActive());
        EXPECT_TRUE(row->subtitle().isEmpty());
    }

    // A completion that moves the file keeps it.
    const QString kept = f.folder.filePath(QStringLiteral("kept.fits"));
    Outcome moved;
    // The rename must come before inner, which sets done: the test opens the kept file as soon as
    // wait() returns. By then inner no longer finds the file at its old path, so the contents are
    // read from the kept file and not from the Outcome.
    f.service->download({server.url("/m31.fits")}, QStringLiteral("M31"),
                        [&, inner = moved.completion()](Expected<URLSession::Response> response) {
                            if (response)
                                QFile::rename(response->filePath, kept);
                            inner(std::move(response));
                        });
    ASSERT_TRUE(moved.wait());
    QFile file(kept);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll() == image);
}

// Cancelling aborts the transfer; the task counts as running until its completion has run,
// and its row reads "Cancelled". The completions of a service share one thread: blocking it in
// one download's completion holds back the other's report.
TEST(DownloadService, CancelledTransfersRunUntilTheyReportAndLeaveNoFile) {
    // The second download's completion waits with no time limit of its own, hence the watchdog.
    nl::test::Watchdog watchdog(60s, "DownloadService cancel");
    Server server([](const Server::Request& request) {
        Server::Reply reply;
        reply.body = patternBody(1 << 20);
        if (request.path == "/slow")
            reply.stallAfter = 256 << 10;
        return reply;
    });
    Fixture f;

    Outcome slow;
    auto slowTask =
        f.service->download({server.url("/slow")}, QStringLiteral("M42 from the archive"), slow.completion());
    // What got through before the stall counts.
    ASSERT_TRUE(
        nl::test::spinUntil([&] { return slowTask->progress()->completedUnitCount() == (256 << 10); }));
    // The total is the full 1,048,576 bytes of the body, although only 262,144 have arrived.
    EXPECT_EQ(slowTask->progress()->totalUnitCount(), 1 << 20);
    EXPECT_TRUE(f.service->hasActiveTasks());
    {
        const auto snapshot = f.activities->snapshot();
        ASSERT_EQ(snapshot.activeCount, 1u);
        EXPECT_EQ(snapshot.items[0]->title(), "M42 from the archive");
        EXPECT_EQ(snapshot.items[0]->progress(), slowTask->progress());
    }

    // The completion below uses these locals by reference. Since completions share one thread, the
    // report that slow.wait() waits for also shows that this one has finished with them.
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, released = false;
    f.service->download({server.url("/small")}, QStringLiteral("small"), [&](Expected<URLSession::Response>) {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        // Waiting gives up the mutex, which lets the test thread lock it to set released, while
        // the network thread itself stays occupied.
        changed.wait(lock, [&] { return released; });
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return entered; }));
    }
    // Cancelled only once the other completion is known to occupy the shared thread. Otherwise the
    // slow transfer could report before the check that it still counts as active.
    f.service->cancelTasks();
    EXPECT_TRUE(slowTask->progress()->isCancelled());
    EXPECT_TRUE(f.service->hasActiveTasks()); // the cancelled transfer has not reported yet
    {
        // Set under the mutex so that the waiting completion cannot miss the change between
        // testing its condition and going to sleep.
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();

    const auto response = slow.wait();
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().isCancelled());
    ASSERT_NE(response.error().underlyingError(), nullptr);
    EXPECT_EQ(response.error().underlyingError()->code(), URLSession::cancelledCode);
    EXPECT_FALSE(f.service->hasActiveTasks());
    EXPECT_TRUE(filesIn(f.directory()).isEmpty()) << filesIn(f.directory()).join(' ').toStdString();
    const auto snapshot = f.activities->snapshot();
    EXPECT_EQ(snapshot.activeCount, 0u);
    ASSERT_EQ(snapshot.items.size(), 2u);
    EXPECT_EQ(snapshot.items[0]->title(), "M42 from the archive");
    EXPECT_EQ(snapshot.items[0]->subtitle(), "Cancelled");
    // The small transfer had already ended when cancelTasks() was called during its completion, so
    // its row does not read "Cancelled".
    EXPECT_TRUE(snapshot.items[1]->subtitle().isEmpty());
}

TEST(DownloadService, TransfersTimeOutWhenDataStopsOrTheWholeTransferTakesTooLong) {
    nl::test::Watchdog watchdog(90s, "DownloadService time-outs");
    struct Case {
        const char* name;
        Server::Reply reply;
        std::chrono::milliseconds idle;
        // Limit for the transfer as a whole. The steady case passes 0 ms, runs for about 3 s and
        // still succeeds, so 0 sets no limit.
        std::chrono::milliseconds whole;
        bool timesOut;
    };
    // A stallAfter of -1 lets the whole body through, as the steady case that must succeed shows.
    auto reply = [](qint64 size, std::chrono::milliseconds delay, std::chrono::milliseconds pieceInterval,
                    qint64 pieceSize, qint64 stallAfter) {
        Server::Reply r;
        r.body = patternBody(size);
        r.delay = delay;
        r.pieceInterval = pieceInterval;
        r.pieceSize = pieceSize;
        r.stallAfter = stallAfter;
        return r;
    };
    // The 30 s delay is longer than the 20 s of Outcome::wait, so only the idle time-out can end
    // that case in time. In the last case 500 ms allow about 10 of the 60 pieces.
    const std::vector<Case> cases{
        {"stalls after part of the body", reply(1 << 20, 0ms, 0ms, 1, 64 << 10), 400ms, 0ms, true},
        {"never answers", reply(1024, 30s, 0ms, 1, -1), 400ms, 0ms, true},
        // 60 pieces 50 ms apart: never idle for 1.5 s, but 3 s in all.
        {"slow but steady", reply(60 << 10, 0ms, 50ms, 1 << 10, -1), 1500ms, 0ms, false},
        {"slow but steady beyond the whole limit", reply(60 << 10, 0ms, 50ms, 1 << 10, -1), 1500ms, 500ms,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server([&](const Server::Request&) { return c.reply; }, 60s);
        DownloadService::Options options;
        options.idleTimeout = c.idle;
        options.resourceTimeout = c.whole;
        Fixture f(options);
        Outcome outcome;
        f.service->download({server.url("/stars.fits")}, QStringLiteral("stars"), outcome.completion());
        const auto response = outcome.wait();
        if (c.timesOut) {
            ASSERT_FALSE(response);
            // Both limits report the same error, so a caller cannot tell from the code which one
            // ran out.
            EXPECT_TRUE(response.error().is(Error::urlDomain, Error::timedOut))
                << response.error().debugDescription().toStdString();
        } else {
            ASSERT_TRUE(response) << response.error().debugDescription().toStdString();
            EXPECT_TRUE(outcome.fileContents == c.reply.body);
        }
        EXPECT_FALSE(f.service->hasActiveTasks());
        EXPECT_TRUE(nl::test::spinUntil([&] { return filesIn(f.directory()).isEmpty(); }, 5s));
    }
}

TEST(DownloadService, RefusesAddressesOtherThanHttpAndHttpsWithoutConnecting) {
    Server server([](const Server::Request&) { return Server::Reply{}; });
    Fixture f;
    struct Case {
        QString url;
        long code;
    };
    // The ftp and gopher addresses point at the port that is really listening, so a connection
    // attempt would reach the server instead of failing by itself.
    const QString port = QString::number(server.port());
    for (const Case& c :
         {Case{"file:///etc/passwd", URLSession::unsupportedURLCode},
          Case{"ftp://127.0.0.1:" + port + "/m31.fits", URLSession::unsupportedURLCode},
          Case{"gopher://127.0.0.1:" + port + "/", URLSession::unsupportedURLCode},
          Case{"http://archive.example.org/m31.fits", URLSession::secureConnectionRequiredCode}}) {
        SCOPED_TRACE(c.url.toStdString());
        Outcome outcome;
        // A refusal arrives through the completion like any other result, so callers have one path
        // for errors.
        f.service->download({QUrl(c.url)}, QStringLiteral("refused"), outcome.completion());
        const auto response = outcome.wait();
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().domain(), Error::urlDomain);
        EXPECT_EQ(response.error().code(), c.code);
        if (c.code == URLSession::unsupportedURLCode) {
            EXPECT_TRUE(response.error().localizedDescription().contains("only http and https"))
                << response.error().localizedDescription().toStdString();
        }
        EXPECT_FALSE(f.service->hasActiveTasks());
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(filesIn(f.directory()).isEmpty());
    EXPECT_EQ(f.activities->snapshot().activeCount, 0u);
}

// A library that goes away with a download running: no completion, no file left behind.
TEST(DownloadService, DestroyedServiceLeavesNoPartialFile) {
    Server server([](const Server::Request&) {
        Server::Reply reply;
        reply.body = patternBody(1 << 20);
        reply.stallAfter = 128 << 10;
        return reply;
    });
    Fixture f;
    Outcome outcome;
    auto task = f.service->download({server.url("/m31.fits")}, QStringLiteral("M31"), outcome.completion());
    // Some bytes must have arrived first, or there might be no partial file for the destruction to
    // remove. The stall keeps the transfer unfinished.
    ASSERT_TRUE(nl::test::spinUntil([&] { return task->progress()->completedUnitCount() > 0; }));
    f.service.reset();
    // Checked at once, without polling: the partial file must be gone by the time reset() returns.
    EXPECT_TRUE(filesIn(f.directory()).isEmpty()) << filesIn(f.directory()).join(' ').toStdString();
    std::lock_guard lock(outcome.mutex);
    EXPECT_FALSE(outcome.done);
}

} // namespace
} // namespace nl::document::test
