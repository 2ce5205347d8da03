/*
 * Runs the catalog download service against a loopback HTTP server and a temporary folder, then
 * checks the resulting files, statuses, requests and errors. Python builds the zip archives, the
 * server offers them beside a SHA-1 list, and the service fetches, unpacks, validates and writes
 * them. The fixture replaces the service's timer with one that only records each retry block, so a
 * test can check the delay and run the block itself. What callbacks record is shared between
 * threads under mutexes. A test that needs a saved limit writes Catalogs.plist before making the
 * service, which takes its original limit from there.
 */
#include "catalogs/download/CatalogArchive.h"
#include "catalogs/download/CatalogDownloadService.h"
#include "foundation/console/NLFConsole.h"
#include "foundation/network/URLSession.h"
#include "foundation/system/FileOperations.h"
#include "platform/ApplicationInfo.h"
#include "platform/DeveloperLog.h"
#include "platform/PropertyList.h"
#include "support/EventLoop.h"
#include "support/ExpectedAssertions.h"
#include "support/LoopbackHTTPServer.h"
#include "support/PythonPeer.h"

#include <memory>
#include <mutex>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace nl;
using namespace std::chrono_literals;
using test::LoopbackHTTPServer;

namespace {

// Zip archives are made by Python's zipfile, an implementation independent of ours.
// entries: name → content. Empty result when no interpreter is there.
QByteArray makeZip(const QList<QPair<QString, QByteArray>>& entries) {
    const auto python = test::pythonWithModules({QStringLiteral("zipfile")});
    if (!python)
        return {};
    // Contents travel as base64 because they are arbitrary bytes, which a JSON string cannot carry
    // unchanged.
    QJsonArray list;
    for (const auto& [name, content] : entries)
        list.append(QJsonArray{name, QString::fromLatin1(content.toBase64())});
    const auto run = test::runPython(*python, QStringLiteral(R"(
import base64, io, json, sys, zipfile
buffer = io.BytesIO()
with zipfile.ZipFile(buffer, 'w', zipfile.ZIP_DEFLATED) as archive:
    for name, content in json.load(sys.stdin):
        archive.writestr(name, base64.b64decode(content))
sys.stdout.buffer.write(buffer.getvalue())
)"),
                                     {}, QJsonDocument(list).toJson(), 60000);
    // A script that fails or times out gives the same empty result as a missing interpreter, so
    // callers need only one check.
    return run.started && run.exitCode == 0 ? run.output : QByteArray();
}

// A zip archive whose central directory declares a 5 GiB entry (zip64 sizes) over a few bytes
// of deflated data: refused from its declared size before anything is inflated.
QByteArray makeOversizedZip() {
    const auto python = test::pythonWithModules({QStringLiteral("zlib")});
    if (!python)
        return {};
    // 5 << 30 is 5368709120, too large for the 32-bit size fields. Both headers therefore hold
    // 0xffffffff there, and the extra record with id 1 carries the real 64-bit values. The window
    // argument -15 makes zlib emit raw deflate data without its own header, as zip entries
    // require.
    const auto run = test::runPython(*python, QStringLiteral(R"(
import struct, sys, zlib
name = b'gdr2_1600-1700.kcat'
data = zlib.compressobj(6, zlib.DEFLATED, -15)
payload = data.compress(b'\0' * 1000) + data.flush()
size = 5 << 30
extra = struct.pack('<HHQQ', 1, 16, size, len(payload))
local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 45, 0, 8, 0, 0, 0, 0xffffffff, 0xffffffff, len(name), len(extra)) + name + extra
central = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 45, 45, 0, 8, 0, 0, 0, 0xffffffff, 0xffffffff,
                      len(name), len(extra), 0, 0, 0, 0, 0) + name + extra
offset = len(local) + len(payload)
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, len(central), offset, 0)
sys.stdout.buffer.write(local + payload + central + end)
)"));
    return run.started && run.exitCode == 0 ? run.output : QByteArray();
}

// The content depends only on the name, so a test can recompute the expected bytes instead of
// keeping them, and two slices never share a digest. For a 19-character name such as
// gdr2_1600-1700.kcat it is 4 + 2000 * 19 + 6890 digits = 44894 bytes.
QByteArray catalogBytes(const QString& name) {
    QByteArray bytes = "KCAT";
    for (int i = 0; i < 2000; ++i)
        bytes += (name + QString::number(i)).toUtf8();
    return bytes;
}

QString sha1(const QByteArray& bytes) {
    return hash::sha1String(bytes);
}

// A catalog server on loopback: files by name under "/Catalogs/".
struct CatalogServer {
    // Guards files, which a test may change while the request handler is reading it.
    std::mutex mutex;
    QMap<QString, LoopbackHTTPServer::Reply> files;
    // Declared after mutex and files so that it is destroyed before them; its handler uses both
    // through this.
    LoopbackHTTPServer server{[this](const LoopbackHTTPServer::Request& request) {
        std::lock_guard lock(mutex);
        const QString path = QString::fromUtf8(request.path);
        const QString prefix = QStringLiteral("/Catalogs/");
        // The key is whatever follows the prefix: "/Catalogs/gdr2_1600-1700.kcat.zip" looks up
        // "gdr2_1600-1700.kcat.zip". Anything not put() there gets a 404, which is how tests stage
        // a missing file.
        if (path.startsWith(prefix) && files.contains(path.mid(prefix.size())))
            return files.value(path.mid(prefix.size()));
        LoopbackHTTPServer::Reply missing;
        missing.status = 404;
        return missing;
    }};

    // A second put() under the same name replaces the first reply, so a test can mend the server
    // while a service is using it.
    void put(const QString& name, const QByteArray& body, std::chrono::milliseconds delay = 0ms) {
        std::lock_guard lock(mutex);
        LoopbackHTTPServer::Reply reply;
        reply.body = body;
        reply.delay = delay;
        files.insert(name, reply);
    }
    QStringList requestedNames() const {
        QStringList names;
        for (const auto& request : server.requests())
            names.append(QString::fromUtf8(request.path).section(QLatin1Char('/'), -1));
        return names;
    }
};

// Each test gets its own folder, server, console and recorder. Tests make the service themselves,
// after preparing the folder and server it will see.
class CatalogDownloadServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(server.server.isListening());
        // Building a real archive proves both the interpreter and the module. Without this check
        // an empty makeZip() result would later look like a file deliberately left off the server.
        if (makeZip({{QStringLiteral("probe"), "x"}}).isEmpty())
            GTEST_SKIP() << "python3 with zipfile is needed to make archives";
    }

    std::shared_ptr<CatalogDownloadService> makeService(QUrl base = {}) {
        CatalogDownloadService::Configuration configuration;
        configuration.baseURL = base.isEmpty() ? server.server.url(QStringLiteral("/Catalogs")) : base;
        configuration.localDirectory = folder.path();
        // Kept short so that the timeout test, whose list is delayed by 4 s, ends quickly. A delay
        // meant to trigger the timeout must stay above this value.
        configuration.sha1ListTimeout = 2s;
        configuration.console = console;
        // The service's queue can still be at work when a failed assertion ends the test early, so
        // its callbacks hold what they record into, not the fixture.
        configuration.scheduleAfter = [recorded = recorded](std::chrono::milliseconds delay,
                                                            dispatch::Block block) {
            // The block is stored and never run from here, so a one-hour retry costs no waiting. A
            // test that wants the retry takes the block out and calls it.
            std::lock_guard lock(recorded->retryMutex);
            recorded->retries.push_back({delay, std::move(block)});
        };
        auto service = CatalogDownloadService::make(configuration);
        // The observer belongs to the service, so it holds only a weak pointer; a shared one would
        // form a cycle and keep the service alive for good.
        service->addObserver([recorded = recorded, weak = std::weak_ptr(service)] {
            if (auto service = weak.lock()) {
                std::lock_guard lock(recorded->statusMutex);
                const QString status = service->statusMessage();
                QStringList& statuses = recorded->statuses;
                // Observers may fire without a change of status, so repeats in a row are dropped
                // and the log holds one entry per distinct step. An empty status is skipped at the
                // start but recorded after a non-empty one.
                if (statuses.isEmpty() ? !status.isEmpty() : statuses.last() != status)
                    statuses.append(status);
            }
        });
        return service;
    }

    // Serves every slice of limit 20 with its archive and a matching SHA-1 list.
    void serveAll() {
        QString list;
        for (const QString& name : CatalogDownloadService::allResourceNames()) {
            server.put(name + QStringLiteral(".zip"), makeZip({{name, catalogBytes(name)}}));
            list += sha1(catalogBytes(name)) + QStringLiteral("  ") + name + QLatin1Char('\n');
        }
        server.put(CatalogDownloadService::sha1ListName, list.toUtf8());
    }

    // A failed assertion here leaves only this helper, not the calling test. The file is flushed
    // and closed when it goes out of scope.
    void install(const QString& name, const QByteArray& bytes) {
        QFile file(QDir(folder.path()).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // Hidden files are included so that leftover temporaries such as ".download-abc123" show up in
    // the comparisons. Sorting by name lets tests compare against a fixed list.
    QStringList folderEntries() const {
        return QDir(folder.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }
    QStringList statusLog() {
        std::lock_guard lock(statusMutex);
        return statuses;
    }
    // Whether the service asked for a retry within 20 s.
    bool retryScheduled() {
        return test::spinUntil(
            [&] {
                std::lock_guard lock(retryMutex);
                return !retries.empty();
            },
            20s);
    }

    QTemporaryDir folder;
    CatalogServer server;
    std::shared_ptr<NLFConsole> console = NLFConsole::create();
    // Held by shared pointer from both the fixture and the service's callbacks, so a late callback
    // still writes into live memory after the fixture is gone.
    struct Recorded {
        std::mutex retryMutex;
        std::vector<std::pair<std::chrono::milliseconds, dispatch::Block>> retries;
        std::mutex statusMutex;
        QStringList statuses;
    };
    const std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
    // These references are shorthand into recorded and must stay declared after it, because
    // members are initialised in declaration order.
    std::mutex& retryMutex = recorded->retryMutex;
    std::vector<std::pair<std::chrono::milliseconds, dispatch::Block>>& retries = recorded->retries;
    std::mutex& statusMutex = recorded->statusMutex;
    QStringList& statuses = recorded->statuses;
};

TEST(CatalogDownloadLimits, NamesPerLimitBrightestFirstAndTheSHA1ListGrammar) {
    // An empty list stands both for 16, which needs no slices, and for limits outside the table.
    // setGDR2MagnitudeLimit() is what tells them apart: it accepts 16 and refuses 15 and 21.
    EXPECT_TRUE(CatalogDownloadService::resourceNamesForLimit(16).isEmpty());
    EXPECT_TRUE(CatalogDownloadService::resourceNamesForLimit(15).isEmpty());
    EXPECT_TRUE(CatalogDownloadService::resourceNamesForLimit(21).isEmpty());
    EXPECT_EQ(CatalogDownloadService::resourceNamesForLimit(17), QStringList{"gdr2_1600-1700.kcat"});
    EXPECT_EQ(CatalogDownloadService::resourceNamesForLimit(19),
              (QStringList{"gdr2_1600-1700.kcat", "gdr2_1700-1800.kcat", "gdr2_1800-1858.kcat",
                           "gdr2_1858-1900.kcat"}));
    // The lists are cumulative: limit 17 gives one slice, 19 gives four and 20 gives all eight,
    // each longer list adding fainter slices at the end.
    EXPECT_EQ(CatalogDownloadService::resourceNamesForLimit(20).size(), 8);
    EXPECT_EQ(CatalogDownloadService::resourceNamesForLimit(20).last(), "gdr2_1981-2000.kcat");

    // Of these six lines three are accepted, and two of them name the same file, so two entries
    // remain. A tab separates as well as spaces do, a name may not contain a space, and the digest
    // keeps its case, which matters when it is compared later.
    const auto digests = CatalogDownloadService::parseSHA1List(QStringLiteral("0a1b  first.kcat\n"
                                                                              "not a line\n"
                                                                              "ABCDEF\tupper.kcat\n"
                                                                              "12 two words.kcat\n"
                                                                              "ff first.kcat\n"
                                                                              "\n"));
    EXPECT_EQ(digests.value("first.kcat"), "ff"); // a later line wins
    EXPECT_EQ(digests.value("upper.kcat"), "ABCDEF");
    EXPECT_FALSE(digests.contains("two"));
    EXPECT_EQ(digests.size(), 2);
}

TEST_F(CatalogDownloadServiceTest, LimitsOutsideTheTableChangeNothing) {
    auto service = makeService();
    for (int limit : {15, 21, -1, 100})
        EXPECT_FALSE(service->setGDR2MagnitudeLimit(limit)) << limit;
    // A refused limit must not reach the disk, or the next start would load it.
    EXPECT_FALSE(QFile::exists(service->localPropertyListPath()));
    EXPECT_EQ(service->gdr2MagnitudeLimit(), 16);
    // No value means that no list was ever saved. That differs from a saved list with no slices,
    // which the next but one test expects after setting 16.
    EXPECT_FALSE(service->resourceNames().has_value());
}

TEST_F(CatalogDownloadServiceTest, RaisingTheLimitDownloadsOnlyTheMissingSlices) {
    serveAll();
    const QString first = QStringLiteral("gdr2_1600-1700.kcat");
    install(first, catalogBytes(first));
    // Starts the folder as a finished install of limit 17, with the slice present and listed.
    // Raising the limit to 18 then leaves exactly one slice to fetch.
    ASSERT_TRUE(property_list::writeFile(
        QVariantMap{{"limit.gdr2", qint64(17)}, {"resourceNames", QVariantList{first}}},
        QDir(folder.path()).filePath("Catalogs.plist")));
    auto service = makeService();
    EXPECT_EQ(service->gdr2OriginalMagnitudeLimit(), 17);

    std::int64_t total = -1;
    // Progress is null once the work is done and its total can be zero, so only positive totals
    // are kept. Otherwise the value checked below could be lost before the wait ends.
    service->addObserver([&, weak = std::weak_ptr(service)] {
        if (auto service = weak.lock())
            if (auto progress = service->progress(); progress && progress->totalUnitCount() > 0)
                total = progress->totalUnitCount();
    });
    ASSERT_TRUE(service->setGDR2MagnitudeLimit(18));
    ASSERT_TRUE(test::spinUntil([&] { return service->statusMessage().startsWith("Relaunch"); }, 20s));

    EXPECT_EQ(total, 1);
    // The digest list is requested before any archive, and the slice already installed is not
    // requested at all.
    EXPECT_EQ(server.requestedNames(), (QStringList{"gdr2.kcat.sha1", "gdr2_1700-1800.kcat.zip"}));
    EXPECT_EQ(
        service->statusMessage(),
        QStringLiteral("Relaunch %1 for the changes to take effect.").arg(ApplicationInfo::bundleName()));
    EXPECT_TRUE(service->needsRelaunch());
    EXPECT_EQ(service->progress(), nullptr);
    EXPECT_EQ(service->gdr2MagnitudeLimit(), 18);
    // The saved list must cover the old slice as well as the new one, because slices missing from
    // it are removed at quit.
    EXPECT_EQ(service->resourceNames(), (QStringList{first, "gdr2_1700-1800.kcat"}));
    QFile installed(QDir(folder.path()).filePath("gdr2_1700-1800.kcat"));
    ASSERT_TRUE(installed.open(QIODevice::ReadOnly));
    EXPECT_EQ(installed.readAll(), catalogBytes("gdr2_1700-1800.kcat"));
    // The archive and every temporary file are gone.
    EXPECT_EQ(folderEntries(), (QStringList{"Catalogs.plist", first, "gdr2_1700-1800.kcat"}));
    EXPECT_EQ(statusLog(), (QStringList{"Preparing…", "Downloading…", "Decompressing…", "Validating…",
                                        "Writing…", "…", service->statusMessage()}));
    EXPECT_TRUE(retries.empty());
}

TEST_F(CatalogDownloadServiceTest, StatusAfterSettingNoneOrTheOriginalLimit) {
    serveAll();
    // Back to the limit the service started with, nothing to download: an empty status.
    auto service = makeService();
    ASSERT_TRUE(service->setGDR2MagnitudeLimit(16));
    // Progress is also null before the work begins, so this wait can pass at once. The block
    // queued below is what shows that the service's earlier work has run.
    ASSERT_TRUE(test::spinUntil([&] { return service->progress() == nullptr; }));
    dispatch::Semaphore drained(0);
    service->queue()->async([&] { drained.signal(); });
    drained.wait();
    // Lets notifications already posted to this thread arrive, so that an unwanted status would be
    // in the log before it is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(service->statusMessage(), QString());
    EXPECT_TRUE(statusLog().isEmpty());
    EXPECT_OK(service->resourceNames());
    // A list now exists but is empty, unlike the missing value of a service whose limit was never
    // set.
    EXPECT_TRUE(service->resourceNames()->isEmpty());
    EXPECT_TRUE(server.requestedNames().isEmpty());

    // From 17 down to none: nothing downloaded, but a relaunch is needed.
    ASSERT_TRUE(
        property_list::writeFile(QVariantMap{{"limit.gdr2", qint64(17)}, {"resourceNames", QVariantList{}}},
                                 service->localPropertyListPath()));
    // A second service is needed because the original limit is read when it is made: this one
    // starts from 17, so 16 counts as a change, while for the first service it did not.
    auto lowered = makeService();
    ASSERT_TRUE(lowered->setGDR2MagnitudeLimit(16));
    ASSERT_TRUE(test::spinUntil([&] { return lowered->statusMessage().startsWith("Relaunch"); }));
    // The status text and this flag are separate signals. Here only the text asks for a relaunch,
    // whereas after a downloaded slice both do.
    EXPECT_FALSE(lowered->needsRelaunch());
    EXPECT_TRUE(server.requestedNames().isEmpty());
}

// Every way a file can fail leaves no file behind, shows the error, keeps installed files and
// schedules the retry an hour later.
TEST_F(CatalogDownloadServiceTest, FailedFilesLeaveNothingAndRetryInAnHour) {
    const QString name = QStringLiteral("gdr2_1600-1700.kcat");
    const QByteArray good = catalogBytes(name);
    // One way for a download to fail, with the console line and developer-log line that identify
    // the stage where it stopped. Both are matched as prefixes.
    struct Case {
        const char* what;
        QByteArray archive;
        QString listedDigest; // empty: the file is missing from the list
        QString consoleLine;
        QString logLine; // a developer-log line expected among the captured ones (prefix)
    };
    const QByteArray oversized = makeOversizedZip();
    // The cases cover the three stages: download, decompression and validation. The upper-case
    // digest names the right bytes and still fails, so the comparison is case-sensitive. Cutting
    // at 60 bytes leaves the 30-byte local header, the 19-byte name and 11 bytes of data, so the
    // central directory is gone.
    const std::vector<Case> cases = {
        {"wrong digest", makeZip({{name, good + "x"}}), sha1(good),
         "An error occured while validating a catalog: ",
         QStringLiteral("Corrupt resource 'gdr2_1600-1700.kcat': expected SHA1 %1 is %2")
             .arg(sha1(good), sha1(good + "x"))},
        {"upper-case digest", makeZip({{name, good}}), sha1(good).toUpper(),
         "An error occured while validating a catalog: ", "Corrupt resource"},
        {"missing from the list", makeZip({{name, good}}), QString(),
         "An error occured while validating a catalog: ", "Corrupt resource"},
        {"two entries", makeZip({{name, good}, {"extra.kcat", good}}), sha1(good),
         "An error occured while decompressing a catalog: ", "Cannot unpack catalog archive"},
        {"entry above 4 GiB", oversized, sha1(good),
         "An error occured while decompressing a catalog: ", "Cannot unpack catalog archive"},
        {"not a zip", QByteArray("plain text, not an archive"), sha1(good),
         "An error occured while decompressing a catalog: ", "Cannot unpack catalog archive"},
        {"truncated", makeZip({{name, good}}).left(60), sha1(good),
         "An error occured while decompressing a catalog: ", "Cannot unpack catalog archive"},
        {"not on the server", QByteArray(), sha1(good),
         "An error occured while downloading a catalog: ", "The server responded with status 404."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir caseFolder;
        // Each case works in a fresh folder, since makeService() reads folder.path() when called.
        // The fixture's own folder waits in caseFolder meanwhile.
        folder.swap(caseFolder);
        // Must be emptied, because the check below reads the first recorded retry and would
        // otherwise see the previous case's.
        retries.clear();
        console->clear();
        {
            std::lock_guard lock(server.mutex);
            server.files.clear();
        }
        if (!c.archive.isEmpty())
            server.put(name + QStringLiteral(".zip"), c.archive);
        // The list always exists and parses, even when the slice is missing from it; a list that
        // cannot be fetched stops the service earlier and without a retry. One space after the
        // digest is enough here, while serveAll() writes two.
        server.put(CatalogDownloadService::sha1ListName,
                   c.listedDigest.isEmpty() ? QByteArray("00  other.kcat\n")
                                            : (c.listedDigest + QStringLiteral(" ") + name).toUtf8());
        // Installed before the service is made so that no log line of the run is missed.
        devlog::ScopedCapture capture;
        auto service = makeService();
        ASSERT_TRUE(service->setGDR2MagnitudeLimit(17));
        // The recorded retry marks the end of the failed attempt; the checks below depend on
        // waiting for it.
        ASSERT_TRUE(retryScheduled());
        EXPECT_EQ(retries.front().first, std::chrono::milliseconds(std::chrono::hours(1)));
        // Catalogs.plist stays because the chosen limit is saved even though its slice could not
        // be installed.
        EXPECT_EQ(folderEntries(), QStringList{"Catalogs.plist"});
        // While a retry is pending, progress exists with a total of 0. It becomes null only when
        // the service has finished or given up, so the two states can be told apart.
        ASSERT_NE(service->progress(), nullptr);
        EXPECT_EQ(service->progress()->totalUnitCount(), 0);
        EXPECT_FALSE(service->statusMessage().isEmpty());
        // The running steps show texts ending in "…", such as "Downloading…", so a text without it
        // is the error message.
        EXPECT_FALSE(service->statusMessage().endsWith(QStringLiteral("…")));
        bool logged = false;
        for (const QString& line : capture.messages())
            logged = logged || line.startsWith(c.logLine);
        EXPECT_TRUE(logged) << capture.messages().join('\n').toStdString();
        const auto lines = console->lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().s.startsWith(c.consoleLine)) << lines.back().s.toStdString();
        EXPECT_EQ(lines.back().level, NLFConsole::LevelError);
        // Puts the fixture's folder back; the case's folder and its files are deleted with
        // caseFolder at the end of the iteration.
        folder.swap(caseFolder);
    }
}

TEST_F(CatalogDownloadServiceTest, TheRetryInstallsOnceTheServerIsMended) {
    const QString name = QStringLiteral("gdr2_1600-1700.kcat");
    // Only the list is served, so the archive request gets a 404 and a retry is scheduled.
    server.put(CatalogDownloadService::sha1ListName, (sha1(catalogBytes(name)) + " " + name).toUtf8());
    auto service = makeService();
    ASSERT_TRUE(service->setGDR2MagnitudeLimit(17));
    ASSERT_TRUE(retryScheduled());
    serveAll();
    dispatch::Block retry;
    {
        std::lock_guard lock(retryMutex);
        // The block is moved out and called after the lock is released. The scheduler locks the
        // same mutex, so a retry that failed again and rescheduled on this thread would deadlock.
        retry = std::move(retries.front().second);
        retries.clear();
    }
    retry();
    ASSERT_TRUE(test::spinUntil([&] { return service->statusMessage().startsWith("Relaunch"); }, 20s));
    EXPECT_TRUE(QFile::exists(QDir(folder.path()).filePath(name)));
    EXPECT_EQ(service->progress(), nullptr);

    // A retry that was cancelled by a later sync does nothing.
    ASSERT_TRUE(service->setGDR2MagnitudeLimit(17));
    ASSERT_TRUE(test::spinUntil([&] { return service->progress() == nullptr; }));
    // Counted once the later sync has settled, so any further request could come only from the old
    // retry block.
    const auto before = server.server.requests().size();
    retry();
    QCoreApplication::processEvents();
    // A request might be started from the service's queue, so the count is compared only after
    // this block has run there.
    dispatch::Semaphore drained(0);
    service->queue()->async([&] { drained.signal(); });
    drained.wait();
    EXPECT_EQ(server.server.requests().size(), before);
}

TEST_F(CatalogDownloadServiceTest, AMissingSHA1ListStopsWithoutRetry) {
    // A list that comes too late.
    server.put(CatalogDownloadService::sha1ListName, "00 x.kcat", 4s);
    auto service = makeService();
    ASSERT_TRUE(service->setGDR2MagnitudeLimit(17));
    // The list is delayed by 4 s against a limit of 2 s, so the timeout fires first.
    ASSERT_TRUE(test::spinUntil([&] { return service->statusMessage() == "Connection timeout"; }));
    ASSERT_TRUE(test::spinUntil([&] { return service->progress() == nullptr; }, 5s));
    // Losing the list ends the attempt for good, unlike a failed slice, which is tried again after
    // an hour.
    EXPECT_TRUE(retries.empty());
    EXPECT_EQ(folderEntries(), QStringList{"Catalogs.plist"});
}

// Cancelled transfers end with the program's cancellation error, which callers stay silent on,
// and put nothing on the console.
TEST_F(CatalogDownloadServiceTest, CancelledTransfersEndWithTheCancellationError) {
    const QString name = CatalogDownloadService::allResourceNames().front();
    // Both replies are held back for 5 s so that the transfers are still open when they are
    // cancelled.
    server.put(name + QStringLiteral(".zip"), makeZip({{name, catalogBytes(name)}}), 5s);
    server.put(CatalogDownloadService::sha1ListName, "00  x.kcat", 5s);
    auto service = makeService();

    // The outer optional is empty until the callback runs, which separates "not finished" from a
    // finished result that holds an error.
    std::optional<Expected<void>> resourceResult;
    std::optional<Expected<QMap<QString, QString>>> listResult;
    std::mutex mutex;
    auto resource = service->downloadCatalogResource(name, QString(), [&](Expected<void> result) {
        std::lock_guard lock(mutex);
        resourceResult = std::move(result);
    });
    auto list = service->downloadSHA1s([&](Expected<QMap<QString, QString>> result) {
        std::lock_guard lock(mutex);
        listResult = std::move(result);
    });
    resource->resume();
    list->resume();
    // Cancelling only after both requests have arrived tests open transfers, not ones that never
    // started.
    ASSERT_TRUE(test::spinUntil([&] { return server.server.requests().size() == 2; }, 5s));
    resource->cancel();
    list->cancel();
    ASSERT_TRUE(test::spinUntil(
        [&] {
            // The wait allows 4 s, less than the 5 s reply delay, so the results should come from
            // the cancellation. For the list, the error check also rules out its own 2 s timeout.
            std::lock_guard lock(mutex);
            return resourceResult && listResult;
        },
        4s));
    ASSERT_FALSE(*resourceResult);
    EXPECT_TRUE(resourceResult->error().isCancelled())
        << resourceResult->error().debugDescription().toStdString();
    ASSERT_FALSE(*listResult);
    EXPECT_TRUE(listResult->error().isCancelled()) << listResult->error().debugDescription().toStdString();
    EXPECT_TRUE(console->lines().empty());
    EXPECT_FALSE(QFile::exists(QDir(folder.path()).filePath(name)));
}

// Only TLS protects the SHA-1 list, so a server that is not loopback must be reached over https.
TEST_F(CatalogDownloadServiceTest, PlainHttpToAnotherHostIsRefusedBeforeConnecting) {
    // Names under .invalid are reserved and never resolve, so an attempt to connect would give a
    // host lookup error in place of the one expected below.
    auto service = makeService(QUrl(QStringLiteral("http://catalogs.example.invalid/Catalogs")));
    ASSERT_TRUE(service->setGDR2MagnitudeLimit(17));
    // Progress is null before the work starts too. Waiting for a second status makes sure the
    // service has moved past its first one.
    ASSERT_TRUE(
        test::spinUntil([&] { return service->progress() == nullptr && statusLog().size() >= 2; }));
    EXPECT_EQ(service->statusMessage(),
              QStringLiteral("The resource could not be loaded because a secure connection is required."));
    EXPECT_TRUE(retries.empty());
}

TEST_F(CatalogDownloadServiceTest, QuitRemovesOnlyUnlistedSlicesOfThisService) {
    // These share the .kcat extension but are not in allResourceNames(), so removal must go by
    // exact name and not by pattern.
    const QStringList userFiles = {"common.kcat", "dso.kcat", "stars.kcat", "mine.kcat"};
    auto fill = [&] {
        for (const QString& name : CatalogDownloadService::allResourceNames() + userFiles)
            install(name, "KCAT");
        install(".download-abc123", "partial");
    };
    fill();
    // With a list: the listed slices and every other file stay.
    ASSERT_TRUE(property_list::writeFile(
        QVariantMap{{"limit.gdr2", qint64(17)}, {"resourceNames", QVariantList{"gdr2_1600-1700.kcat"}}},
        QDir(folder.path()).filePath("Catalogs.plist")));
    // The folder is checked straight afterwards, so the removal has to be complete when this call
    // returns. The partial download is expected to go as well, being absent from the list below.
    makeService()->applicationWillTerminate();
    QStringList expected = userFiles + QStringList{"Catalogs.plist", "gdr2_1600-1700.kcat"};
    // folderEntries() sorts by name, so the expected list needs the same order; "Catalogs.plist"
    // comes first because upper case sorts before lower case.
    expected.sort();
    EXPECT_EQ(folderEntries(), expected);

    // Without a list: every slice goes, the user's files stay.
    fill();
    // fill() does not touch the list saved for the first half, so it has to be removed here.
    QFile::remove(QDir(folder.path()).filePath("Catalogs.plist"));
    makeService()->applicationWillTerminate();
    expected = userFiles;
    expected.sort();
    EXPECT_EQ(folderEntries(), expected);
}

TEST(CatalogArchive, StagedFileAppearsOnlyOnCommit) {
    QTemporaryDir folder;
    const QString name = QStringLiteral("gdr2_1700-1800.kcat");
    const QByteArray zip = makeZip({{name, catalogBytes(name)}});
    // This test does not use the fixture, so it makes its own check for the interpreter.
    if (zip.isEmpty())
        GTEST_SKIP() << "python3 with zipfile is needed to make archives";
    const QString archive = folder.filePath("a.zip");
    QFile file(archive);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(zip);
    // Closing flushes the buffered bytes; unpack() opens the archive by path and could otherwise
    // read a short file.
    file.close();
    const QString target = folder.filePath(name);
    {
        auto staged = CatalogArchive::unpack(archive, target);
        ASSERT_TRUE(staged) << staged.error().debugDescription().toStdString();
        // Digest and size are known before the target exists, which lets a caller validate the
        // content and drop it without touching an installed file.
        EXPECT_EQ(staged->sha1(), sha1(catalogBytes(name)));
        EXPECT_EQ(staged->size(), std::uint64_t(catalogBytes(name).size()));
        EXPECT_FALSE(QFile::exists(target));
    } // dropped uncommitted
    // Hidden files are listed too, so a temporary left by the dropped result would be seen. The
    // archive itself survives and is unpacked again below.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"a.zip"});
    auto staged = CatalogArchive::unpack(archive, target);
    ASSERT_TRUE(staged);
    ASSERT_TRUE(staged->commit());
    QFile installed(target);
    ASSERT_TRUE(installed.open(QIODevice::ReadOnly));
    EXPECT_EQ(installed.readAll(), catalogBytes(name));

    // A cancelled unpack stops with the cancellation error.
    auto cancelled = CatalogArchive::unpack(archive, folder.filePath("other.kcat"), [] { return true; });
    // The callback returns true from its first call, so the unpack ends with an error and creates
    // no target.
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().isCancelled());
    EXPECT_FALSE(QFile::exists(folder.filePath("other.kcat")));
}

} // namespace
