/*
 * Drives the analytics client from tracked events to posted requests: events go into JSON cache
 * files in a temporary folder, a send folds the files into one bulk POST, and a loopback server
 * records what arrives. The client works on a queue of its own and the server on its own thread,
 * so tests drain the queue or spin until a condition holds before they look at files or requests.
 * The fixture's timers run hourly unless a test shortens them, which leaves the test itself to
 * cause writes and sends. Separate tests cover configuration, query encoding, client creation by
 * class name and redirects.
 */
#include "foundation/analytics/AnalyticsTransport.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "foundation/analytics/NLFMatomoAnalytics.h"
#include "platform/ApplicationInfo.h"
#include "platform/BlockingCall.h"
#include "platform/DeveloperLog.h"
#include "platform/UserDefaults.h"
#include "support/EventLoop.h"
#include "support/ExpectedAssertions.h"
#include "support/LoopbackHTTPServer.h"
#include "support/QtPrinters.h"
#include "support/RecordingAnalytics.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

using namespace nl;
using namespace std::chrono_literals;

namespace {

// --- a loopback HTTP server on a thread of its own ----------------------------------------------

// Answers POST requests on 127.0.0.1 with the statuses it is given (200 once they run out), or
// not at all while silent. It takes at most `maxRequests` requests and closes by itself after
// `lifetime`, so a test that goes wrong cannot leave it running.
class LoopbackHttpServer {
public:
    // One parsed request. It owns its bytes, so a test can read it after the socket is gone. A
    // header that comes twice keeps its last value, because the map's insert replaces.
    struct Request {
        QByteArray method;
        QByteArray path;
        QMap<QByteArray, QByteArray> headers; // lower-case names
        QByteArray body;
    };

    // Returns only after listen() has run on the server's thread, so url() and listening() hold
    // their final values at once. That is also why m_port needs no lock: it is written before the
    // constructor ends and only read afterwards.
    explicit LoopbackHttpServer(int maxRequests = 20, std::chrono::milliseconds lifetime = 60s)
        : m_maxRequests(maxRequests) {
        m_context = new QObject;
        // The context must change threads before anything is created under it: the server, its
        // sockets and the lifetime timer belong to the thread on which listen() and accept() run.
        m_context->moveToThread(&m_thread);
        m_thread.start();
        blockingCall(m_context, [this, lifetime] { listen(lifetime); });
    }

    ~LoopbackHttpServer() {
        // The context is deleted on the thread it lives on and takes the server and the accepted
        // sockets with it as its children. This has to come before quit(), since afterwards no
        // event loop would be left to run the call.
        blockingCall(m_context, [this] { delete m_context; });
        m_thread.quit();
        m_thread.wait();
    }

    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/matomo.php").arg(m_port)); }
    // The port stays 0 when listening failed, and a bound port is never 0.
    bool listening() const { return m_port != 0; }

    // Replaces the whole queue of statuses. Each recorded request takes one from the front, also
    // when no answer is written for it.
    void setStatuses(std::deque<int> statuses) {
        std::lock_guard lock(m_mutex);
        m_statuses = std::move(statuses);
    }
    // May be switched while the server runs. The flag is read after a request is recorded, so a
    // silent server still counts requests.
    void setSilent(bool silent) { m_silent = silent; }

    // Hands out a copy made under the lock, so the caller can walk through it while the server's
    // thread goes on appending.
    std::vector<Request> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    std::size_t requestCount() const { return requests().size(); }

private:
    // On the server's thread.
    void listen(std::chrono::milliseconds lifetime) {
        m_server = new QTcpServer(m_context);
        m_server->setMaxPendingConnections(m_maxRequests);
        // Port 0 lets the system choose a free port, so several servers can run side by side. On
        // failure m_port is left at 0.
        if (!m_server->listen(QHostAddress::LocalHost, 0))
            return;
        m_port = m_server->serverPort();
        QObject::connect(m_server, &QTcpServer::newConnection, m_context, [this] { accept(); });
        // Closing stops new connections but leaves accepted sockets open. With m_context as the
        // receiver, the timer does not fire once the context is deleted.
        QTimer::singleShot(lifetime, m_context, [this] { m_server->close(); });
    }

    void accept() {
        // One signal may stand for several waiting connections, hence the loop until none is left.
        while (QTcpSocket* socket = m_server->nextPendingConnection()) {
            socket->setParent(m_context);
            // TCP may deliver a request in several pieces. The buffer gathers them over successive
            // readyRead signals and is owned by the handler, so it lives as long as the connection
            // does.
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                *buffer += socket->readAll();
                // Caps what one connection may make the test process hold at 16 MiB, in case a
                // request never completes.
                if (buffer->size() > 16 * 1024 * 1024) {
                    socket->abort();
                    return;
                }
                // Without the blank line the header is still incomplete: the bytes stay in the
                // buffer and the next readyRead looks again.
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                Request request;
                // Splitting at the line feed leaves a carriage return at the end of each line,
                // which the trimming below removes.
                const QList<QByteArray> lines = buffer->left(end).split('\n');
                const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
                request.method = first.value(0);
                request.path = first.value(1);
                for (qsizetype i = 1; i < lines.size(); ++i) {
                    const qsizetype colon = lines[i].indexOf(':');
                    if (colon > 0)
                        request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                               lines[i].mid(colon + 1).trimmed());
                }
                // A request without a Content-Length counts as having no body. Otherwise the
                // handler waits for all of it: with the header ending at byte 200 and a length of
                // 50, nothing is recorded before 200 + 4 + 50 = 254 bytes are there.
                const qsizetype length = request.headers.value("content-length", "0").toLongLong();
                if (buffer->size() < end + 4 + length)
                    return;
                request.body = buffer->mid(end + 4, length);
                // Emptied so that later bytes on this connection are not read as part of this
                // request.
                buffer->clear();
                int status = 200;
                {
                    std::lock_guard lock(m_mutex);
                    // The request beyond the limit is neither recorded nor answered: with the
                    // default of 20, the 21st aborts its socket and closes the server.
                    if (int(m_requests.size()) >= m_maxRequests) {
                        socket->abort();
                        m_server->close();
                        return;
                    }
                    m_requests.push_back(request);
                    if (!m_statuses.empty()) {
                        status = m_statuses.front();
                        m_statuses.pop_front();
                    }
                }
                // The request is already recorded, but the socket stays open without an answer, so
                // the client waits until its own timeout ends the send.
                if (m_silent)
                    return;
                // The length of 2 matches the body "ok". disconnectFromHost() closes only after
                // the pending bytes are written, whereas abort() would drop them.
                socket->write("HTTP/1.1 " + QByteArray::number(status) +
                              " Status\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
                socket->disconnectFromHost();
            });
        }
    }

    int m_maxRequests;
    QThread m_thread;
    // Lives on m_thread and is the parent of the server and its sockets; created by the
    // constructor's thread but deleted on m_thread.
    QObject* m_context = nullptr;
    QTcpServer* m_server = nullptr;
    quint16 m_port = 0;
    std::atomic<bool> m_silent{false};
    // Guards m_statuses and m_requests, which the tests' thread and the server's thread both use.
    mutable std::mutex m_mutex;
    std::deque<int> m_statuses;
    std::vector<Request> m_requests;
};

// The events of a bulk request body, as (category, action) pairs.
QStringList eventsOfBody(const QByteArray& body) {
    // Each request is a query string with a leading question mark, which mid(1) drops. Splitting
    // comes before decoding, so an encoded ampersand stays inside its value:
    // "?e_c=View&e_a=Quick%20Look" gives "View/Quick Look". A body that is not JSON gives an empty
    // list.
    QStringList events;
    const QJsonArray requests = QJsonDocument::fromJson(body).object().value("requests").toArray();
    for (const QJsonValue& request : requests) {
        const QStringList parameters = request.toString().mid(1).split('&');
        QString category, action;
        for (const QString& parameter : parameters) {
            if (parameter.startsWith("e_c="))
                category = QUrl::fromPercentEncoding(parameter.mid(4).toUtf8());
            if (parameter.startsWith("e_a="))
                action = QUrl::fromPercentEncoding(parameter.mid(4).toUtf8());
        }
        events << category + '/' + action;
    }
    return events;
}

// The fixed default time keeps the expected request strings constant: it appears in them as
// cdt=1700000000.
NLFMatomoAnalyticsEvent makeEvent(const char* category, const char* action, std::int64_t ts = 1'700'000'000) {
    NLFMatomoAnalyticsEvent event(QString::fromUtf8(category), QString::fromUtf8(action));
    event.ts = ts;
    return event;
}

// A UUID in its plain form, so requests carry an _id besides the uid: its first 16 hexadecimal
// digits without hyphens, 1B4E28BA2FA111D2.
const QString workedExampleUser = QStringLiteral("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
const QString testToken = QStringLiteral("00112233445566778899aabbccddeeff");

// Each test gets a fresh fixture, so neither cache files nor stored switches carry over from one
// test to the next. Within a test, clients made from configuration() share both the folder and the
// defaults, which lets a second client continue from the state of the first.
class AnalyticsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    // A client writing into the test's folder; timers too slow to fire unless asked for.
    NLFMatomoAnalytics::Configuration configuration(const QUrl& url = {}) const {
        NLFMatomoAnalytics::Configuration config;
        config.url = url;
        config.siteId = 3;
        config.cacheInterval = 1h;
        config.emitInterval = 1h;
        config.requestTimeout = 5s;
        config.resourceTimeout = 20s;
        config.apiKey = testToken;
        config.cacheFolder = m_dir.path();
        config.defaults = m_defaults;
        // A fixed size, so that requests end in a known res=1440x900 whatever screen the machine
        // has.
        config.screenSize = [] { return QSize(1440, 900); };
        config.observeQuit = false;
        return config;
    }

    // Sorting by time puts the newest first, and Reversed turns that round. Hidden files are
    // listed too, so a leftover one would fail the checks for an empty folder.
    QStringList cacheFiles() const {
        return QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Time | QDir::Reversed);
    }
    // The events of every cache file, file by file, oldest file first.
    std::vector<QStringList> cachedEvents() const {
        // Each file's events are paired with its time before sorting. The listing is by name and
        // the sort is stable, so equal times keep the order of the names.
        std::vector<std::pair<QDateTime, QStringList>> files;
        for (const QString& name : QDir(m_dir.path()).entryList(QDir::Files, QDir::Name)) {
            QFile file(m_dir.filePath(name));
            EXPECT_TRUE(file.open(QIODevice::ReadOnly));
            QStringList events;
            for (const QJsonValue& v : QJsonDocument::fromJson(file.readAll()).array())
                events << v["category"].toString() + '/' + v["action"].toString();
            QFileInfo info(file);
            // The creation time decides where the file system keeps one, otherwise the last
            // modification.
            files.push_back({info.birthTime().isValid() ? info.birthTime() : info.lastModified(), events});
        }
        // Names break ties between files written within one tick of the file system's clock.
        std::stable_sort(files.begin(), files.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<QStringList> result;
        for (auto& f : files)
            result.push_back(f.second);
        return result;
    }
    // Runs emitCachedEvents on the client's queue and waits for its completion.
    struct EmitResult {
        // The return value of emitCachedEvents, separate from the outcome: a send may not start
        // and still report an error, as with a folder that holds only a damaged file, or not start
        // and report none, as while paused.
        bool started = false;
        bool completed = false;
        std::optional<Error> error;
    };
    EmitResult emitNow(const std::shared_ptr<NLFMatomoAnalytics>& client) {
        // The completion may run on another thread, and even after the wait below has given up and
        // this function has returned. It therefore captures shared pointers rather than references
        // to locals.
        auto result = std::make_shared<EmitResult>();
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto mutex = std::make_shared<std::mutex>();
        client->queue()->sync([&] {
            result->started = client->emitCachedEvents([result, done, mutex](const Expected<void>& sent) {
                std::lock_guard lock(*mutex);
                result->error = sent ? std::nullopt : std::optional<Error>(sent.error());
                result->completed = true;
                *done = true;
            });
        });
        // The completion is expected even when no send was started, so callers can use this for
        // refused sends as well.
        EXPECT_TRUE(test::spinUntil([&] { return done->load(); }, 30s));
        // The flag is set while the completion still holds the mutex, so taking it here waits
        // until the completion has finished with the result.
        std::lock_guard lock(*mutex);
        return *result;
    }
    // Writes one file per call through the class's static function, so a test can prepare files
    // before any client exists. The pause matters because sends, trimming and cachedEvents() order
    // the files by time.
    void writeCacheFile(const QList<NLFMatomoAnalyticsEvent>& events) const {
        ASSERT_TRUE(NLFMatomoAnalytics::cacheEvents(events, m_dir.path()));
        std::this_thread::sleep_for(5ms); // distinct creation times
    }

    QTemporaryDir m_dir;
    std::shared_ptr<UserDefaults> m_defaults = UserDefaults::makeInMemory();
};

// --- events, cache files and the request body -------------------------------------------------

TEST_F(AnalyticsTest, CacheFilesHoldOneCompactJSONArrayOfEventDictionaries) {
    NLFMatomoAnalyticsEvent plain = makeEvent("View", "Quick Look");
    NLFMatomoAnalyticsEvent full = makeEvent("Image", "Export", 1'700'000'123);
    full.name = QStringLiteral("M 31 “Andromeda”");
    full.value = QVariant(qint64(42));
    full.userInfo = {{"dimension1", "FITS"}, {"url", "a&b"}};
    NLFMatomoAnalyticsEvent duration = makeEvent("Analytics", "Duration");
    duration.value = QVariant(12345.0);

    // An empty batch reports false and creates no file, so there is never an empty array to send.
    EXPECT_FALSE(NLFMatomoAnalytics::cacheEvents({}, m_dir.path()));
    EXPECT_TRUE(cacheFiles().isEmpty());
    ASSERT_TRUE(NLFMatomoAnalytics::cacheEvents({plain, full, duration}, m_dir.path()));
    const QStringList files = cacheFiles();
    ASSERT_EQ(files.size(), 1);
    // A globally unique name without extension: the time and a UUID.
    EXPECT_TRUE(QRegularExpression("^[0-9]{13}-[0-9A-F-]{36}$").match(files.front()).hasMatch())
        << files.front().toStdString();

    QFile file(m_dir.filePath(files.front()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_FALSE(text.contains('\n'));
    const QJsonArray array = QJsonDocument::fromJson(text).array();
    ASSERT_EQ(array.size(), 3);
    // Fields that were not set are left out of the dictionary altogether, not written as null or
    // as empty text.
    EXPECT_EQ(array[0].toObject(),
              QJsonObject({{"ts", 1700000000}, {"category", "View"}, {"action", "Quick Look"}}));
    EXPECT_EQ(array[1].toObject(),
              QJsonObject({{"ts", 1700000123},
                           {"category", "Image"},
                           {"action", "Export"},
                           {"name", "M 31 “Andromeda”"},
                           {"value", 42},
                           {"userInfo", QJsonObject({{"dimension1", "FITS"}, {"url", "a&b"}})}}));
    EXPECT_EQ(array[2].toObject().value("value").toDouble(), 12345.0);

    // Reading back gives the same events.
    for (qsizetype i = 0; i < array.size(); ++i)
        EXPECT_EQ(NLFMatomoAnalyticsEvent::fromDictionary(array[i].toObject()).dictionary(),
                  array[i].toObject());
    // Wrongly typed entries are left empty rather than misread.
    NLFMatomoAnalyticsEvent odd = NLFMatomoAnalyticsEvent::fromDictionary(
        QJsonObject({{"ts", "soon"}, {"category", 5}, {"action", "A"}, {"value", "x"}, {"userInfo", 3}}));
    // The time falls back to 0 and the category to empty text, while the unusable value and
    // userInfo disappear. The valid action survives its damaged neighbours.
    EXPECT_EQ(odd.dictionary(), QJsonObject({{"ts", 0}, {"category", ""}, {"action", "A"}}));
}

// Compares the whole body as text, which fixes the order of the parameters as well as their
// values. The configuration has no endpoint, so identify sends nothing here.
TEST_F(AnalyticsTest, BulkBodyOfTheWorkedExample) {
    auto client = NLFMatomoAnalytics::create(configuration());
    client->setApiKey(testToken);
    client->identify(workedExampleUser);
    const QByteArray body = client->bulkPayload({makeEvent("View", "Quick Look")});
    EXPECT_EQ(body, "{\"requests\":[\"?idsite=3&rec=1&apiv=1&uid=1B4E28BA-2FA1-11D2-883F-0016D3CCA427"
                    "&_id=1B4E28BA2FA111D2&cdt=1700000000&e_c=View&e_a=Quick%20Look&res=1440x900\"],"
                    "\"token_auth\":\"00112233445566778899aabbccddeeff\"}");
    // A token is written as a JSON string, whatever it holds.
    client->setApiKey("a\"b");
    // The quote must be escaped inside the body, so the token is compared after parsing. A body
    // without events is valid JSON as well.
    EXPECT_EQ(QJsonDocument::fromJson(client->bulkPayload({})).object().value("token_auth").toString(),
              "a\"b");
}

TEST_F(AnalyticsTest, ClientsWithoutAScreenOfTheirOwnAskTheApplicationsProvider) {
    NLFMatomoAnalytics::Configuration config = configuration();
    config.screenSize = nullptr;
    EXPECT_TRUE(NLFMatomoAnalytics::create(config)->userAgent().contains("; 0x0; "));
    NLFMatomoAnalytics::setScreenSizeProvider([] { return QSize(800, 600); });
    auto client = NLFMatomoAnalytics::create(config);
    // Cleared before the check, so the size found below must be the one the client took when it
    // was created. It also leaves no process-wide provider behind for other tests.
    NLFMatomoAnalytics::setScreenSizeProvider(nullptr);
    EXPECT_TRUE(client->userAgent().contains("; 800x600; ")) << client->userAgent().toStdString();
    EXPECT_TRUE(client->userAgent().startsWith("Nightloom/"));
}

TEST(AnalyticsConfigurationTest, SettingsComeFromTheInformationKeysAndUserDefaults) {
    ScopedStandardUserDefaults defaults;
    {
        // Nothing configured: no endpoint, site 0, the usual intervals, the registered token.
        ScopedInfoOverride noURL(ApplicationInfo::analyticsURLKey, QVariant());
        ScopedInfoOverride noSite(ApplicationInfo::analyticsSiteIdKey, QVariant());
        NLFMatomoAnalytics::Configuration config = NLFMatomoAnalytics::Configuration::fromApplication();
        EXPECT_TRUE(config.url.isEmpty());
        EXPECT_EQ(config.siteId, 0);
        EXPECT_EQ(config.cacheInterval, 300s);
        EXPECT_EQ(config.emitInterval, 600s);
        // The tracking token is a setting whose registered default is the one always used.
        EXPECT_EQ(config.apiKey, "0fef0a429a1e0a42a01ee33b1a83af4c");
        EXPECT_EQ(defaults.defaults()->stringForKey(NLFMatomoAnalytics::apiKeyDefaultsKey), config.apiKey);
        EXPECT_EQ(config.defaults, defaults.defaults());
    }
    // These overrides last until the end of the test. The later one for the same URL key lies on
    // top of this one and is destroyed first, since locals end in reverse order.
    ScopedInfoOverride url(ApplicationInfo::analyticsURLKey, "https://127.0.0.1/matomo.php");
    ScopedInfoOverride site(ApplicationInfo::analyticsSiteIdKey, 7);
    ScopedInfoOverride cache("NLFAnalyticsCacheInterval", 60);
    // Zero falls back to the usual 600 seconds, while the number 60 above is taken as 60 seconds.
    ScopedInfoOverride send("NLFAnalyticsEmitInterval", "0"); // not a usable interval
    defaults.defaults()->setString("fedcba9876543210fedcba9876543210", NLFMatomoAnalytics::apiKeyDefaultsKey);
    NLFMatomoAnalytics::Configuration config = NLFMatomoAnalytics::Configuration::fromApplication();
    EXPECT_EQ(config.url, QUrl("https://127.0.0.1/matomo.php"));
    EXPECT_EQ(config.siteId, 7);
    EXPECT_EQ(config.cacheInterval, 60s);
    EXPECT_EQ(config.emitInterval, 600s);
    EXPECT_EQ(config.apiKey, "fedcba9876543210fedcba9876543210");

    // An endpoint that is not a web address is no endpoint.
    ScopedInfoOverride file(ApplicationInfo::analyticsURLKey, "file:///tmp/x");
    EXPECT_TRUE(NLFMatomoAnalytics::Configuration::fromApplication().url.isEmpty());
}

TEST(AnalyticsRequestTest, EveryQueryValueIsEncoded) {
    NLFMatomoAnalyticsEvent named = makeEvent("Virtual Observatory", "Search");
    named.name = QStringLiteral("M31 & M32 = 2 / 100%");
    named.value = QVariant(qint64(-7));
    // The extra parameters come out sorted by key, "a" before "dimension 2", though they are given
    // the other way round. Keys are encoded like values, and the umlaut becomes its two UTF-8
    // bytes, %C3%A4.
    named.userInfo = {{"dimension 2", "ä"}, {"a", "1"}};
    NLFMatomoAnalyticsEvent duration = makeEvent("Analytics", "Duration");
    duration.value = QVariant(2500.0);
    NLFMatomoAnalyticsEvent fraction = makeEvent("Stack", "Weight");
    fraction.value = QVariant(0.25);

    struct Case {
        NLFMatomoAnalyticsEvent event;
        QString userId;
        QString expected;
    };
    // The _id appears only for a plain UUID: a lower-case one gives an upper-case _id while uid
    // keeps its spelling, and one in braces gives none. An empty user id drops uid as well. Whole
    // doubles lose their fraction, 2500.0 becoming 2500, while 0.25 stays as it is.
    const Case cases[] = {
        {makeEvent("View", "Quick Look"), "user 1&x=2",
         "?idsite=3&rec=1&apiv=1&uid=user%201%26x%3D2&cdt=1700000000&e_c=View&e_a=Quick%20Look&res=1440x900"},
        {makeEvent("File", "Open"), "1b4e28ba-2fa1-11d2-883f-0016d3cca427",
         "?idsite=3&rec=1&apiv=1&uid=1b4e28ba-2fa1-11d2-883f-0016d3cca427&_id=1B4E28BA2FA111D2&cdt=1700000000"
         "&e_c=File&e_a=Open&res=1440x900"},
        {makeEvent("File", "Open"), "{1B4E28BA-2FA1-11D2-883F-0016D3CCA427}",
         "?idsite=3&rec=1&apiv=1&uid=%7B1B4E28BA-2FA1-11D2-883F-0016D3CCA427%7D&cdt=1700000000&e_c=File&e_a="
         "Open"
         "&res=1440x900"},
        {named, "",
         "?idsite=3&rec=1&apiv=1&cdt=1700000000&e_c=Virtual%20Observatory&e_a=Search&res=1440x900"
         "&e_n=M31%20%26%20M32%20%3D%202%20%2F%20100%25&e_v=-7&a=1&dimension%202=%C3%A4"},
        {duration, "",
         "?idsite=3&rec=1&apiv=1&cdt=1700000000&e_c=Analytics&e_a=Duration&res=1440x900&e_v=2500"},
        {fraction, "", "?idsite=3&rec=1&apiv=1&cdt=1700000000&e_c=Stack&e_a=Weight&res=1440x900&e_v=0.25"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NLFMatomoAnalytics::requestString(c.event, 3, c.userId, QSize(1440, 900)), c.expected);
}

// --- sending ---------------------------------------------------------------------------------

TEST_F(AnalyticsTest, ASendPostsEveryCachedEventOldestFileFirstAndDeletesTheFilesOnlyAfterA2xxAnswer) {
    struct Case {
        int status;
        bool delivered;
    };
    for (const Case c : {Case{200, true}, Case{204, true}, Case{500, false}, Case{404, false}}) {
        LoopbackHttpServer server;
        ASSERT_TRUE(server.listening());
        server.setStatuses({c.status});
        // A refused send leaves its three files behind, so the folder is emptied and made again
        // before the next status is tried.
        QDir(m_dir.path()).removeRecursively();
        QDir().mkpath(m_dir.path());
        writeCacheFile({makeEvent("A", "1"), makeEvent("A", "2")});
        writeCacheFile({makeEvent("B", "1")});
        writeCacheFile({makeEvent("C", "1")});

        auto client = NLFMatomoAnalytics::create(configuration(server.url()));
        client->identify(workedExampleUser);
        (void)client->pendingEvents(); // the identify task has run (and sent the files)
        ASSERT_TRUE(test::spinUntil([&] { return server.requestCount() == 1; })) << c.status;
        ASSERT_TRUE(test::spinUntil([&] { return cacheFiles().isEmpty() == c.delivered; })) << c.status;
        // For a refused send the wait above ends at once, as the files are still there. This pause
        // gives the client time to handle the answer, so a wrong deletion would show.
        if (!c.delivered) {
            test::spinUntil([] { return false; }, 200ms);
            EXPECT_EQ(cacheFiles().size(), 3) << c.status;
        }

        const LoopbackHttpServer::Request request = server.requests().front();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/matomo.php");
        EXPECT_EQ(request.headers.value("content-type"), "application/x-www-form-urlencoded; charset=utf-8");
        EXPECT_EQ(request.headers.value("user-agent"), client->userAgent().toUtf8());
        // Four events from three files arrive in one request, in file order and then in order
        // within a file. The event that identify itself records is not among them, because it has
        // not been written to a file yet.
        EXPECT_EQ(eventsOfBody(request.body), (QStringList{"A/1", "A/2", "B/1", "C/1"})) << c.status;
        EXPECT_EQ(QJsonDocument::fromJson(request.body).object().value("token_auth").toString(), testToken);
    }
}

// A send's completion runs on the network thread; when the client's last owner lets go there, the
// client and its transport end on that thread without waiting for it (the program used to hang or
// end there).
TEST_F(AnalyticsTest, TheLastOwnerLettingGoInASendsCompletionEndsTheClientOnTheNetworkThread) {
    LoopbackHttpServer server;
    ASSERT_TRUE(server.listening());
    writeCacheFile({makeEvent("A", "1")});
    NLFMatomoAnalytics::Configuration config = configuration(server.url());
    config.apiKey.clear(); // identify sends nothing yet
    auto client = NLFMatomoAnalytics::create(config);
    client->identify(workedExampleUser);
    (void)client->pendingEvents();
    client->setApiKey(testToken);

    auto owner = std::make_shared<std::shared_ptr<NLFMatomoAnalytics>>(client);
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Watches for the client's end without keeping it alive.
    std::weak_ptr<NLFMatomoAnalytics> weak = client;
    // The send is started on the client's queue, and sync returns as soon as it has started, not
    // when it has finished.
    client->queue()->sync([&] {
        EXPECT_TRUE(client->emitCachedEvents([owner, done](const Expected<void>& sent) {
            EXPECT_TRUE(sent.has_value());
            owner->reset(); // the last owner
            *done = true;
        }));
    });
    client.reset();
    ASSERT_TRUE(test::spinUntil([&] { return done->load(); }));
    EXPECT_TRUE(test::spinUntil([&] { return weak.expired(); }));
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_TRUE(cacheFiles().isEmpty());
}

TEST_F(AnalyticsTest, AFailedSendKeepsTheFilesAndReportsTheError) {
    // A port on which nothing listens.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const QUrl closed(QStringLiteral("http://127.0.0.1:%1/matomo.php").arg(probe.serverPort()));
    // The number was read while the port was still bound. Once closed, a connection there fails,
    // which gives the send a transport error instead of an HTTP status.
    probe.close();

    writeCacheFile({makeEvent("A", "1")});
    NLFMatomoAnalytics::Configuration config = configuration(closed);
    config.apiKey.clear(); // identify sends nothing yet
    auto client = NLFMatomoAnalytics::create(config);
    client->identify(workedExampleUser);
    (void)client->pendingEvents(); // identified before the token arrives
    client->setApiKey(testToken);
    (void)client->pendingEvents();
    // Capturing starts after the queue has drained, so the last message comes from the send below.
    devlog::ScopedCapture capture;
    EmitResult result = emitNow(client);
    EXPECT_TRUE(result.started);
    ASSERT_OK(result.error);
    EXPECT_EQ(result.error->domain(), Error::urlDomain);
    EXPECT_EQ(cacheFiles().size(), 1);
    ASSERT_FALSE(capture.messages().isEmpty());
    EXPECT_TRUE(capture.messages().back().startsWith("Analytics emit error: "));
}

TEST_F(AnalyticsTest, ASendThatTimesOutKeepsItsFilesAndTheyAreNotSentTwiceMeanwhile) {
    LoopbackHttpServer server;
    server.setSilent(true);
    writeCacheFile({makeEvent("A", "1")});
    NLFMatomoAnalytics::Configuration config = configuration(server.url());
    config.requestTimeout = 500ms;
    auto client = NLFMatomoAnalytics::create(config);
    client->identify("someone");
    // Once the server has recorded the request, the first send is known to be under way and
    // holding its file.
    ASSERT_TRUE(test::spinUntil([&] { return server.requestCount() == 1; }));

    // While the first send runs, its files are not sent again.
    EmitResult second = emitNow(client);
    EXPECT_FALSE(second.started);
    EXPECT_FALSE(second.error.has_value());

    // It times out, keeps its file, and the next send takes it again.
    server.setSilent(false);
    // Until the first send times out, further attempts are refused without an error. The loop
    // repeats them until one starts and succeeds, so it need not guess when the 500 ms are over.
    ASSERT_TRUE(test::spinUntil([&] {
        EmitResult again = emitNow(client);
        return again.started && !again.error;
    }));
    EXPECT_TRUE(cacheFiles().isEmpty());
    // Exactly two: the request that timed out and the one that succeeded. The refused attempts in
    // between never reached the server.
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(AnalyticsTest, NothingIsSentWithoutTokenUserIdOrEndpointOrWhilePaused) {
    LoopbackHttpServer server;
    writeCacheFile({makeEvent("A", "1")});
    // configure changes the settings before the client is made, prepare changes the client
    // afterwards, so each case removes one condition for sending.
    struct Case {
        const char* name;
        std::function<void(NLFMatomoAnalytics::Configuration&)> configure;
        std::function<void(NLFMatomoAnalytics&)> prepare;
    };
    const Case cases[] = {
        {"no token", [](auto& config) { config.apiKey.clear(); }, [](NLFMatomoAnalytics&) {}},
        {"no endpoint", [](auto& config) { config.url = QUrl(); }, [](NLFMatomoAnalytics&) {}},
        {"paused", [](auto&) {}, [](NLFMatomoAnalytics& client) { client.setPaused(true); }},
    };
    for (const Case& c : cases) {
        NLFMatomoAnalytics::Configuration config = configuration(server.url());
        c.configure(config);
        auto client = NLFMatomoAnalytics::create(config);
        c.prepare(*client);
        EXPECT_FALSE(emitNow(client).started) << c.name; // no user id yet
        client->identify(workedExampleUser);
        EmitResult result = emitNow(client);
        EXPECT_FALSE(result.started) << c.name;
        EXPECT_FALSE(result.error.has_value()) << c.name;
        // The pause is stored in the defaults that all clients of this test share, so a client
        // made later would start paused.
        client->setPaused(false);
    }
    // Nothing can be waited for when no request is expected, so this leaves a stray one time to
    // arrive before the count.
    test::spinUntil([] { return false; }, 100ms);
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(cacheFiles().size(), 1);
}

TEST_F(AnalyticsTest, FilesWithoutACreationDateAreSentInTheOrderOfTheirModification) {
    LoopbackHttpServer server;
    // Written A, B, C (their names sort that way), then modified C, A, B.
    for (const char* category : {"A", "B", "C"})
        writeCacheFile({makeEvent(category, "1")});
    const QStringList names = QDir(m_dir.path()).entryList(QDir::Files, QDir::Name);
    ASSERT_EQ(names.size(), 3);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // In the order of the names: A was modified 20 minutes ago, B 10 and C 30. Oldest first, that
    // makes C, A, B, which differs from both the order of names and that of writing.
    const int minutesAgo[] = {20, 10, 30};
    for (int i = 0; i < 3; ++i) {
        QFile file(m_dir.filePath(names[i]));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(now.addSecs(-60 * minutesAgo[i]), QFileDevice::FileModificationTime));
    }

    NLFMatomoAnalytics::Configuration config = configuration(server.url());
    config.creationDate = [](const QString&) { return QDateTime(); }; // a file system without them
    devlog::ScopedCapture capture;
    auto client = NLFMatomoAnalytics::create(config);
    client->identify("someone"); // sends the files left from earlier runs
    ASSERT_TRUE(test::spinUntil([&] { return server.requestCount() == 1 && cacheFiles().isEmpty(); }));
    EXPECT_EQ(eventsOfBody(server.requests().front().body), (QStringList{"C/1", "A/1", "B/1"}));
    // None of them was passed over as undated.
    EXPECT_TRUE(capture.messages().isEmpty()) << capture.messages().join('\n').toStdString();
}

TEST_F(AnalyticsTest, UnreadableFilesStayUntilASendSucceedsAndThenGoWithTheOthers) {
    LoopbackHttpServer server;
    QFile broken(m_dir.filePath("BROKEN"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    // An array cut off in the middle of its first object, so parsing fails.
    broken.write("[{\"ts\":1,");
    broken.close();
    auto client = NLFMatomoAnalytics::create(configuration(server.url()));
    client->identify("someone");

    // Only a damaged file: nothing to send; the file stays and the error is reported.
    devlog::ScopedCapture capture;
    EmitResult alone = emitNow(client);
    EXPECT_FALSE(alone.started);
    ASSERT_OK(alone.error);
    EXPECT_EQ(alone.error->code(), Error::fileReadCorruptFile);
    EXPECT_TRUE(
        capture.messages().front().startsWith(QStringLiteral("Error while creating analytics JSON '%1': ")
                                                  .arg(QUrl::fromLocalFile(broken.fileName()).toString())));
    EXPECT_EQ(cacheFiles(), QStringList{"BROKEN"});

    // With a readable file beside the damaged one the send starts, carries A/1 alone and reports
    // no error. Its success then removes both files.
    writeCacheFile({makeEvent("A", "1")});
    EmitResult sent = emitNow(client);
    EXPECT_TRUE(sent.started);
    EXPECT_FALSE(sent.error.has_value());
    EXPECT_TRUE(cacheFiles().isEmpty());
    EXPECT_EQ(eventsOfBody(server.requests().back().body), QStringList{"A/1"});
}

// --- switching, pausing, quitting ---------------------------------------------------------------

TEST_F(AnalyticsTest, SwitchingOffWritesALastBatchAndSwitchingOnWritesWhatCollectedMeanwhile) {
    auto client = NLFMatomoAnalytics::create(configuration()); // no endpoint: files stay
    EXPECT_TRUE(client->enabled());
    client->track("View", "Before");
    // The switch itself is recorded as Analytics/Off and written together with the events still in
    // memory, so the last batch holds both.
    client->setEnabled(false);
    EXPECT_FALSE(client->enabled());
    EXPECT_TRUE(m_defaults->isSet("AnalyticsEnabled"));
    EXPECT_FALSE(m_defaults->boolForKey("AnalyticsEnabled"));
    // Events tracked while recording is off are kept in memory and not written. Switching on again
    // puts all ten into one file, followed by Analytics/On.
    for (int i = 0; i < 10; ++i)
        client->track("Image", QString::number(i));
    client->setEnabled(false); // no change: nothing happens
    (void)client->pendingEvents();
    EXPECT_EQ(cachedEvents(), (std::vector<QStringList>{{"View/Before", "Analytics/Off"}}));

    client->setEnabled(true);
    (void)client->pendingEvents();
    QStringList second;
    for (int i = 0; i < 10; ++i)
        second << "Image/" + QString::number(i);
    second << "Analytics/On";
    EXPECT_EQ(cachedEvents(), (std::vector<QStringList>{{"View/Before", "Analytics/Off"}, second}));
    EXPECT_TRUE(m_defaults->boolForKey("AnalyticsEnabled"));

    // A new client starts from the stored switches.
    client->setPaused(true);
    auto next = NLFMatomoAnalytics::create(configuration());
    EXPECT_TRUE(next->enabled());
    EXPECT_TRUE(next->paused());
    // Changes the stored switch behind the clients' backs: a client created afterwards reads it
    // and starts switched off.
    m_defaults->setBool(false, "AnalyticsEnabled");
    EXPECT_FALSE(NLFMatomoAnalytics::create(configuration())->enabled());
}

TEST_F(AnalyticsTest, WhilePausedCacheFilesAccumulateAndResumingSendsThemAllInOneRequest) {
    LoopbackHttpServer server;
    NLFMatomoAnalytics::Configuration config = configuration(server.url());
    config.cacheInterval = 30ms;
    config.emitInterval = 150ms;
    auto client = NLFMatomoAnalytics::create(config);
    client->setPaused(true);
    client->track("View", "A"); // before identify: cached, sent only once the user id is known
    // Waiting for the file after each event puts every event into a file of its own, which makes
    // the order in the final request predictable.
    ASSERT_TRUE(test::spinUntil([&] { return cacheFiles().size() == 1; }));
    client->identify("someone");
    ASSERT_TRUE(test::spinUntil([&] { return cacheFiles().size() == 2; }));
    client->track("View", "B");
    ASSERT_TRUE(test::spinUntil([&] { return cacheFiles().size() == 3; }));
    // 400 ms span two full intervals of 150 ms, so the timer has had its chances to send and the
    // pause must have held it back.
    test::spinUntil([] { return false; }, 400ms); // several emit ticks
    EXPECT_EQ(server.requestCount(), 0u);

    client->setPaused(false);
    ASSERT_TRUE(test::spinUntil([&] { return server.requestCount() >= 1 && cacheFiles().isEmpty(); }));
    EXPECT_EQ(eventsOfBody(server.requests().front().body),
              (QStringList{"View/A", "Analytics/Identify", "View/B"}));
}

TEST_F(AnalyticsTest, QuittingRecordsTheDurationAndSendsItWithinTheWait) {
    LoopbackHttpServer server;
    auto client = NLFMatomoAnalytics::create(configuration(server.url()));
    client->identify("someone");
    client->track("File", "Close");
    client->applicationWillTerminate();
    // Checked without spinning: applicationWillTerminate returns only after the send is done or
    // its wait is over. The events had no file before, as the cache timer is an hour away, so
    // quitting must write them as well as send them.
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(eventsOfBody(server.requests().front().body),
              (QStringList{"Analytics/Identify", "File/Close", "Analytics/Duration"}));
    // The value is the last parameter, so digits up to the closing quote mean that the duration is
    // a whole number.
    EXPECT_TRUE(
        QString::fromUtf8(server.requests().front().body).contains(QRegularExpression("&e_v=[0-9]+\"")));
}

TEST_F(AnalyticsTest, QuittingWaitsAtMostTheGivenTimeAndNotAtAllWhenRecordingIsOff) {
    LoopbackHttpServer server;
    server.setSilent(true);
    {
        auto client = NLFMatomoAnalytics::create(configuration(server.url()));
        client->identify("someone");
        const auto start = std::chrono::steady_clock::now();
        client->applicationWillTerminate(300ms);
        const auto waited = std::chrono::steady_clock::now() - start;
        // The lower bound leaves 50 ms of the 300 for timer tolerance; the upper one is wide so
        // that a busy machine does not fail the test.
        EXPECT_GE(waited, 250ms);
        EXPECT_LT(waited, 10s);
    }
    {
        for (const QString& name : cacheFiles()) // what the first client could not send
            QFile::remove(m_dir.filePath(name));
        // The first client's request may not have reached the server within its wait on a busy
        // machine: count from here.
        const std::size_t earlier = server.requestCount();
        auto client = NLFMatomoAnalytics::create(configuration(server.url()));
        client->identify("someone");
        client->setEnabled(false); // sends the last batch ("Off")
        ASSERT_TRUE(test::spinUntil([&] { return server.requestCount() > earlier; }));
        // Counted after the last batch has arrived, so any further request would have to come from
        // quitting.
        const std::size_t sent = server.requestCount();
        const auto start = std::chrono::steady_clock::now();
        // May wait up to 5 seconds but must return in under 4, which shows that it does not use up
        // its wait when there is nothing to send.
        client->applicationWillTerminate(5s);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
        // The duration is still recorded while recording is off, but it stays in memory: neither
        // written nor sent.
        QList<NLFMatomoAnalyticsEvent> pending = client->pendingEvents();
        ASSERT_EQ(pending.size(), 1);
        EXPECT_EQ(pending.front().action, "Duration");
        test::spinUntil([] { return false; }, 200ms);
        EXPECT_EQ(server.requestCount(), sent);
    }
}

// --- the cache bound ----------------------------------------------------------------------------

TEST_F(AnalyticsTest, TheCacheIsBoundByTheCountAndTheAgeOfItsFiles) {
    NLFMatomoAnalytics::Configuration config = configuration();
    // Both limits come into play. "Old" is 1.2 s old when the others are written and exceeds the
    // age of 1 s; of the four young files the oldest, A, exceeds the count of 3, which leaves B, C
    // and D.
    config.maxCacheFiles = 3;
    config.maxCacheFileAge = 1s;
    auto client = NLFMatomoAnalytics::create(config);
    writeCacheFile({makeEvent("Old", "1")});
    std::this_thread::sleep_for(1200ms);
    for (const char* name : {"A", "B", "C", "D"})
        writeCacheFile({makeEvent(name, "1")});
    // Trimming runs on the client's queue, and sync makes sure it is finished before the folder is
    // read.
    client->queue()->sync([&] { client->trimCache(); });
    EXPECT_EQ(cachedEvents(), (std::vector<QStringList>{{"B/1"}, {"C/1"}, {"D/1"}}));
}

// --- the process's client ---------------------------------------------------------------------

TEST(AnalyticsClassTest, ClientsAreMadeByClassNameAndUnknownNamesIgnoreEveryCall) {
    NLFAnalytics::registerClass("RecordingAnalytics",
                                [] { return std::make_shared<test::RecordingAnalytics>(); });
    auto recording = NLFAnalytics::makeClient("RecordingAnalytics");
    recording->track("View", "A");
    // The cast to a reference throws if the registered factory was not the one used, which fails
    // the test.
    EXPECT_EQ(dynamic_cast<test::RecordingAnalytics&>(*recording).texts(), QStringList{"View/A"});

    auto none = NLFAnalytics::makeClient("NoSuchAnalytics");
    // An unknown name still gives an object, so callers need no null check: its calls do nothing,
    // and it reports itself as switched off and without a user.
    ASSERT_NE(none, nullptr);
    none->identify("x");
    none->track("View", "A", "name", 3);
    EXPECT_FALSE(none->enabled());
    EXPECT_TRUE(none->userId().isEmpty());
}

// A send's body carries the access token: a redirect to another origin is not followed.
TEST(AnalyticsTransportTest, TheTokenNeverFollowsARedirectToAnotherServer) {
    test::LoopbackHTTPServer elsewhere(
        [](const test::LoopbackHTTPServer::Request&) { return test::LoopbackHTTPServer::Reply{}; });
    // The handler below needs the port of the very server it belongs to, which is known only once
    // that server exists. It is stored here before the first request is posted.
    std::atomic<quint16> homePort = 0;
    test::LoopbackHTTPServer home([&](const test::LoopbackHTTPServer::Request& request) {
        test::LoopbackHTTPServer::Reply reply;
        // The path starts with a slash, so part 0 is empty: "/307/home" gives "307" as part 1 and
        // "home" as part 2, and "/final" gives "final" as part 1.
        const QList<QByteArray> parts = request.path.split('/'); // "/<status>/<home|elsewhere>"
        if (parts.value(1) == "final")
            return reply;
        reply.status = parts.value(1).toInt();
        const quint16 port = parts.value(2) == "home" ? homePort.load() : elsewhere.port();
        reply.headers = {{"Location", "http://127.0.0.1:" + QByteArray::number(port) + "/final"}};
        return reply;
    });
    homePort = home.port();
    struct Case {
        const char* path;
        bool delivered;
    };
    AnalyticsTransport transport(std::chrono::seconds(5), std::chrono::seconds(10));
    // 307 and 308 ask the client to repeat the POST with its body, so following them would carry
    // the token along. The one redirect within the same origin comes last, because the checks
    // after the loop look at the last request that home received.
    for (const Case c : {Case{"/307/elsewhere", false}, Case{"/308/elsewhere", false},
                         Case{"/302/elsewhere", false}, Case{"/307/home", true}}) {
        SCOPED_TRACE(c.path);
        // Declared afresh for each case and shared with the completion by reference, so the case
        // must wait for its answer before these go out of scope.
        std::mutex mutex;
        std::optional<AnalyticsTransport::Result> result;
        transport.post(home.url(QString::fromLatin1(c.path)), {}, "token_auth=secret", [&](auto answer) {
            std::lock_guard lock(mutex);
            result = answer;
        });
        ASSERT_TRUE(test::spinUntil([&] {
            std::lock_guard lock(mutex);
            return result.has_value();
        }));
        std::lock_guard lock(mutex);
        // Delivered means a final 200 without a transport error. A redirect that is not followed
        // fails this whether it ends as an error or as the redirect's own status.
        EXPECT_EQ(!result->transportError && result->httpStatus == 200, c.delivered)
            << result->errorText.toStdString();
    }
    // No request at all may arrive there, not even one without the body.
    EXPECT_TRUE(elsewhere.requests().empty());
    const auto atHome = home.requests();
    ASSERT_FALSE(atHome.empty());
    EXPECT_EQ(atHome.back().path, "/final");
    // The followed redirect repeats the body unchanged, so events are not lost when the endpoint
    // moves within its own origin.
    EXPECT_EQ(atHome.back().body, "token_auth=secret");
}

} // namespace
