#include "foundation/network/URLSession.h"
#include "platform/Dispatch.h"
#include "platform/MachineInfo.h"
#include "platform/Threads.h"
#include "support/EventLoop.h"
#include "support/LoopbackHTTPServer.h"

#include <atomic>
#include <mutex>

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace nl;
using namespace std::chrono_literals;

// Qt's routines of the application object's end (qAddPostRoutine), which its destructor runs.
void qt_call_post_routines();

namespace {

struct Result {
    std::mutex mutex;
    std::optional<Expected<URLSession::Response>> value;
    URLSession::Completion completion() {
        return [this](Expected<URLSession::Response> r) {
            std::lock_guard lock(mutex);
            value = std::move(r);
        };
    }
    Expected<URLSession::Response> wait() {
        EXPECT_TRUE(test::spinUntil([this] {
            std::lock_guard lock(mutex);
            return value.has_value();
        }));
        std::lock_guard lock(mutex);
        return value.value_or(fail(Error()));
    }
};

TEST(URLSession, OnlyHttpsOrLoopbackHttpIsAllowed) {
    struct Case {
        const char* url;
        long code; // 0: allowed
    };
    for (const Case& c : std::vector<Case>{{"https://catalogs.example.org/Catalogs", 0},
                                           {"http://127.0.0.1:8080/x", 0},
                                           {"http://127.3.4.5/x", 0},
                                           {"http://[::1]:99/x", 0},
                                           {"http://localhost/x", 0},
                                           {"http://catalogs.example.org/Catalogs", -1022},
                                           {"http://127.0.0.1.example.org/x", -1022},
                                           {"http://10.0.0.1/x", -1022},
                                           {"ftp://127.0.0.1/x", -1002},
                                           {"file:///etc/passwd", -1002},
                                           {"", -1002}}) {
        SCOPED_TRACE(c.url);
        const auto checked = URLSession::checkTransportSecurity(QUrl(QString::fromLatin1(c.url)));
        EXPECT_EQ(checked ? 0 : checked.error().code(), c.code);
    }
}

TEST(URLSession, ARedirectToPlainHttpElsewhereIsRefused) {
    test::LoopbackHTTPServer server([](const test::LoopbackHTTPServer::Request&) {
        test::LoopbackHTTPServer::Reply reply;
        reply.status = 302;
        reply.headers = {{"Location", "http://catalogs.example.invalid/gdr2.kcat.sha1"}};
        return reply;
    });
    auto session = URLSession::make("test");
    Result result;
    session->dataTask({server.url("/Catalogs/gdr2.kcat.sha1")}, result.completion())->resume();
    const auto response = result.wait();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().code(), URLSession::secureConnectionRequiredCode);
}

// A server whose certificate no authority signed: the handshake fails and nothing is read.
TEST(URLSession, UntrustedCertificatesAreNeverAccepted) {
    QTemporaryDir folder;
    if (QStandardPaths::findExecutable("openssl").isEmpty())
        GTEST_SKIP() << "openssl is needed to make a certificate";
    QProcess openssl;
    openssl.start("openssl",
                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                   "-keyout", folder.filePath("key.pem"), "-out", folder.filePath("cert.pem")});
    ASSERT_TRUE(openssl.waitForFinished(30000));
    QFile keyFile(folder.filePath("key.pem")), certFile(folder.filePath("cert.pem"));
    ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly) && certFile.open(QIODevice::ReadOnly));
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa));
    configuration.setLocalCertificate(QSslCertificate(certFile.readAll()));
    QSslServer server;
    server.setSslConfiguration(configuration);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    bool served = false;
    QObject::connect(&server, &QSslServer::pendingConnectionAvailable, [&] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [&served, socket] {
                served = true;
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
                socket->disconnectFromHost();
            });
        }
    });
    auto session = URLSession::make("test");
    Result result;
    session
        ->dataTask(
            {QUrl(QStringLiteral("https://127.0.0.1:%1/Catalogs/gdr2.kcat.sha1").arg(server.serverPort()))},
            result.completion())
        ->resume();
    const auto response = result.wait();
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().code() == URLSession::serverCertificateUntrustedCode ||
                response.error().code() == URLSession::secureConnectionFailedCode)
        << response.error().debugDescription().toStdString();
    EXPECT_FALSE(served);
}

TEST(URLSession, DownloadsStreamIntoAFileAndCancelLeavesNone) {
    QTemporaryDir folder;
    test::LoopbackHTTPServer server([](const test::LoopbackHTTPServer::Request& request) {
        test::LoopbackHTTPServer::Reply reply;
        if (request.path == "/moved") {
            reply.status = 302;
            reply.headers = {{"Location", "/file?from=moved"}};
            return reply;
        }
        reply.body = QByteArray(3 << 20, 'k');
        reply.delay = request.path.endsWith("slow") ? 2000ms : 0ms;
        return reply;
    });
    auto session = URLSession::make("test");
    Result done;
    session->downloadTask({server.url("/moved")}, folder.path(), done.completion())->resume();
    auto response = done.wait();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode, 200);
    EXPECT_EQ(response->url, server.url("/file?from=moved")) << "the address that answered";
    EXPECT_EQ(QFileInfo(response->filePath).size(), 3 << 20);
    EXPECT_TRUE(QFileInfo(response->filePath).fileName().startsWith(".download-"));
    QFile::remove(response->filePath);

    Result cancelled;
    auto task = session->downloadTask({server.url("/slow")}, folder.path(), cancelled.completion());
    task->resume();
    test::spinUntil([] { return false; }, 200ms);
    task->cancel();
    response = cancelled.wait();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().code(), URLSession::cancelledCode);
    // Services hand their callers the program's cancellation error, the transfer's underneath.
    const Error forCaller = URLSession::callerError(response.error());
    EXPECT_TRUE(forCaller.isCancelled());
    ASSERT_NE(forCaller.underlyingError(), nullptr);
    EXPECT_EQ(forCaller.underlyingError()->code(), URLSession::cancelledCode);
    EXPECT_EQ(URLSession::callerError(Error::url(Error::timedOut, "late")).code(), Error::timedOut);
    EXPECT_TRUE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

// Two loopback servers are two origins (another port; "localhost" is another host name). The
// request carries credentials in each form a service uses: the standard header fields, a key
// header, a key query item and, for a POST, a body. Only the origin of the request's URL may see
// them, also after a redirect elsewhere has come back to it.
TEST(URLSession, CredentialsNeverFollowARedirectToAnotherOrigin) {
    using Server = test::LoopbackHTTPServer;
    std::atomic<quint16> portA = 0, portB = 0;
    // "/to/<status>/<where>": a redirect to "a" (the same origin), "b", "localhost" (port of a),
    // "b-back" (b, which sends it back to a), or "loop" (a, forever).
    auto route = [&](const Server::Request& request) {
        Server::Reply reply;
        const QList<QByteArray> parts = request.path.split('?').front().split('/');
        if (parts.value(1) == "back") {
            reply.status = 302;
            reply.headers = {
                {"Location", "http://127.0.0.1:" + QByteArray::number(portA) + "/final?apikey=K"}};
        } else if (parts.value(1) == "to") {
            const QByteArray where = parts.value(3);
            const quint16 port = where == "b" || where == "b-back" ? portB : portA;
            const QByteArray host = where == "localhost" ? "localhost" : "127.0.0.1";
            const QByteArray path = where == "b-back" ? "/back" : where == "loop" ? request.path : "/final";
            reply.status = parts.value(2).toInt();
            reply.headers = {{"Location", "http://" + host + ':' + QByteArray::number(port) + path +
                                              (where == "loop" ? "" : "?apikey=K&keep=1")}};
        } else {
            reply.body = "done";
        }
        return reply;
    };
    Server a(route), b(route);
    ASSERT_TRUE(a.isListening() && b.isListening());
    portA = a.port();
    portB = b.port();

    struct Case {
        const char* what;
        const char* path;
        QByteArray method, body;
        bool bodyCarriesCredentials;
        long code;                         // 0: a response
        QByteArray finalMethod, finalBody; // of the request that reached "/final"
        int requestsAtB;
        bool credentialsLeft; // the requests after the first one carry the credentials
    };
    const Case cases[] = {
        {"same origin", "/to/302/a", "GET", {}, false, 0, "GET", {}, 0, true},
        {"another port", "/to/302/b", "GET", {}, false, 0, "GET", {}, 1, false},
        {"another host name", "/to/302/localhost", "GET", {}, false, 0, "GET", {}, 0, false},
        {"elsewhere and back", "/to/302/b-back", "GET", {}, false, 0, "GET", {}, 1, false},
        {"303 turns a POST into a GET", "/to/303/b", "POST", "apikey=K", true, 0, "GET", {}, 1, false},
        {"301 turns a POST into a GET", "/to/301/b", "POST", "apikey=K", true, 0, "GET", {}, 1, false},
        {"307 keeps a body without credentials", "/to/307/b", "POST", "data", false, 0, "POST", "data", 1,
         false},
        {"308 keeps the credential body home", "/to/308/a", "POST", "apikey=K", true, 0, "POST", "apikey=K",
         0, true},
        {"307 never sends a credential body elsewhere",
         "/to/307/b",
         "POST",
         "apikey=K",
         true,
         Error::badServerResponse,
         {},
         {},
         0,
         false},
        {"too many redirects",
         "/to/302/loop",
         "GET",
         {},
         false,
         URLSession::tooManyRedirectsCode,
         {},
         {},
         0,
         true},
    };
    auto session = URLSession::make("test");
    std::size_t seenAtA = 0, seenAtB = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        URLSession::Request request;
        request.url = a.url(QString::fromLatin1(c.path) + "?apikey=K&keep=1");
        request.method = c.method;
        request.body = c.body;
        request.headers = {
            {"Authorization", "Bearer K"}, {"X-Api-Key", "K"}, {"Cookie", "s=K"}, {"X-Trace", "t"}};
        request.credentialHeaders = {"x-api-key"};
        request.credentialQueryItems = {"apikey"};
        request.bodyCarriesCredentials = c.bodyCarriesCredentials;
        Result result;
        session->dataTask(request, result.completion())->resume();
        const auto response = result.wait();
        if (c.code == 0) {
            ASSERT_TRUE(response) << response.error().debugDescription().toStdString();
            EXPECT_EQ(response->statusCode, 200);
            EXPECT_EQ(response->data, "done");
        } else {
            ASSERT_FALSE(response);
            EXPECT_EQ(response.error().code(), c.code) << response.error().debugDescription().toStdString();
        }

        std::vector<Server::Request> sent = a.requests();
        sent.erase(sent.begin(), sent.begin() + std::ptrdiff_t(seenAtA));
        seenAtA += sent.size();
        std::vector<Server::Request> atB = b.requests();
        atB.erase(atB.begin(), atB.begin() + std::ptrdiff_t(seenAtB));
        seenAtB += atB.size();
        EXPECT_EQ(int(atB.size()), c.requestsAtB);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.front().header("X-Api-Key"), "K") << "the origin gets them";
        sent.erase(sent.begin());
        sent.insert(sent.end(), atB.begin(), atB.end());
        for (const Server::Request& later : sent) {
            SCOPED_TRACE(later.path.toStdString());
            const bool keyInQuery = later.path.contains("apikey=");
            EXPECT_EQ(!later.header("Authorization").isEmpty(), c.credentialsLeft);
            EXPECT_EQ(!later.header("X-Api-Key").isEmpty(), c.credentialsLeft);
            EXPECT_EQ(!later.header("Cookie").isEmpty(), c.credentialsLeft);
            EXPECT_EQ(keyInQuery, c.credentialsLeft);
            EXPECT_EQ(later.header("X-Trace"), "t");
            if (!c.credentialsLeft) {
                EXPECT_FALSE(later.body.contains("apikey"));
            }
        }
        if (c.code == 0) {
            const auto last = std::find_if(sent.begin(), sent.end(), [](const Server::Request& r) {
                return r.path.startsWith("/final");
            });
            ASSERT_NE(last, sent.end());
            EXPECT_EQ(response->url.path(), "/final") << "the address that answered";
            const bool finalAtB = std::any_of(
                atB.begin(), atB.end(), [](const Server::Request& r) { return r.path.startsWith("/final"); });
            EXPECT_EQ(response->url.port(), finalAtB ? b.port() : a.port());
            EXPECT_EQ(response->url.query().contains("apikey="), c.credentialsLeft);
            EXPECT_EQ(last->method, c.finalMethod);
            EXPECT_EQ(last->body, c.finalBody);
        }
    }
}

TEST(URLSession, BodiesAreBoundedWhereTheRequestSays) {
    QTemporaryDir folder;
    test::LoopbackHTTPServer server([](const test::LoopbackHTTPServer::Request& request) {
        test::LoopbackHTTPServer::Reply reply;
        const QList<QByteArray> parts = request.path.split('/'); // "/<size>/<declared|undeclared|slow>"
        reply.body = QByteArray(parts.value(1).toLongLong(), 'b');
        reply.undeclaredLength = parts.value(2) == "undeclared";
        if (parts.value(2) == "slow") {
            // Declared at once, sent over minutes: only the announced length can end it early.
            reply.pieceInterval = 100ms;
            reply.pieceSize = 1;
        }
        return reply;
    });
    struct Case {
        const char* what;
        bool download;
        std::optional<qint64> limit;
        const char* path;
        long code; // 0: the whole body arrives
    };
    const QByteArray overDefault = QByteArray::number(URLSession::defaultMaximumDataSize + 1);
    const Case cases[] = {
        {"exactly the limit", false, 1000, "/1000/declared", 0},
        {"announced over the limit", false, 1000, "/1001/declared", URLSession::dataLengthExceedsMaximumCode},
        {"announced over the limit, slowly sent", false, 1000, "/5000/slow",
         URLSession::dataLengthExceedsMaximumCode},
        {"growing over the limit", false, 1000, "/5000/undeclared", URLSession::dataLengthExceedsMaximumCode},
        {"unlimited", false, 0, "/3000000/undeclared", 0},
        {"a data task's default", false, std::nullopt, nullptr, URLSession::dataLengthExceedsMaximumCode},
        {"a download over its limit", true, 1000, "/5000/undeclared",
         URLSession::dataLengthExceedsMaximumCode},
        {"a download within its limit", true, 5000, "/5000/undeclared", 0},
        {"a download's default: none", true, std::nullopt, "/3000000/declared", 0},
    };
    auto session = URLSession::make("test");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        URLSession::Request request;
        request.url = server.url(c.path ? QString::fromLatin1(c.path) : "/" + overDefault + "/declared");
        request.maximumBodySize = c.limit;
        Result result;
        auto task = c.download ? session->downloadTask(request, folder.path(), result.completion())
                               : session->dataTask(request, result.completion());
        task->resume();
        const auto response = result.wait();
        if (c.code) {
            ASSERT_FALSE(response);
            EXPECT_EQ(response.error().code(), c.code);
            EXPECT_TRUE(response.error().localizedDescription().contains("bytes")) << "says why";
        } else {
            ASSERT_TRUE(response) << response.error().debugDescription().toStdString();
            const qint64 expected = QByteArray(c.path).split('/').value(1).toLongLong();
            EXPECT_EQ(c.download ? QFileInfo(response->filePath).size() : response->data.size(), expected);
            if (c.download)
                QFile::remove(response->filePath);
        }
        EXPECT_TRUE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    }
}

// Lets go of sessions every way, checking after each; answers how many checks failed.
int letGoOfSessionsEveryWay() {
    int failures = 0;
    const QString name = QStringLiteral("nl-session-test"); // 15 bytes, as the system keeps it
    // Lets go of the session from here or inside its completion (an insecure address fails
    // on the network thread without any transfer).
    const auto letGo = [&](bool insideCompletion) {
        auto held = std::make_shared<std::shared_ptr<URLSession>>(URLSession::make(name));
        if (!insideCompletion) {
            held->reset();
            return;
        }
        std::atomic<bool> released = false;
        auto task = (*held)->dataTask({.url = QUrl(QStringLiteral("http://example.org/"))},
                                      [held, &released](Expected<URLSession::Response>) {
                                          held->reset();
                                          released = true;
                                      });
        task->resume();
        held.reset(); // the completion holds the last reference
        if (!test::spinUntil([&] { return released.load(); })) {
            std::fprintf(stderr, "failed: the completion did not run\n");
            ++failures;
        }
    };
    const auto check = [&](const char* way) {
        const QStringList left = threads::leftAtExit();
        const QStringList system = MachineInfo().otherThreadNames();
        if (left.contains(name) || system.contains(name)) {
            std::fprintf(stderr, "failed: %s: the network thread still runs (%s; system: %s)\n", way,
                         qPrintable(left.join(u',')), qPrintable(system.join(u',')));
            ++failures;
        }
    };
    for (bool shutDown : {false, true}) {
        if (shutDown)
            dispatch::shutdown();
        for (int i = 0; i < 20; ++i) {
            letGo(false);
            check(shutDown ? "released after the pool ended" : "released by its owner");
            letGo(true);
            check(shutDown ? "released in its completion after the pool ended"
                           : "released in its completion");
        }
    }
    // Sessions a process-long service keeps (the catalog download service's) end with the
    // application object, in a routine of its destructor; the program checks right after it.
    std::vector<std::shared_ptr<URLSession>> kept;
    for (int i = 0; i < 20; ++i)
        kept.push_back(URLSession::make(name));
    qt_call_post_routines();
    check("ended with the application object");
    kept.clear();
    return failures;
}

// A session's network thread is gone before the program ends, whoever let go of the session last
// and whenever: its owner on another thread, the session itself inside one of its completions,
// either of them after the pool has ended, or the application object's end for a session kept
// until the process exits. The program's end check (threads::leftAtExit) finds none of them
// running, and the system lists none of them either: a thread that was told to end and waited
// for, but still ran its last steps when the check looked, is what the check once found. It ends
// the pool and runs the application object's end routines, so it runs in a process of its own;
// each way is repeated, as the last steps take a moment only at times.
TEST(URLSession, NoNetworkThreadOutlivesTheSessionWhoeverLetsGoLast) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(letGoOfSessionsEveryWay()), ::testing::ExitedWithCode(0), "");
}

} // namespace
