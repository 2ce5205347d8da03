#include "foundation/network/URLSession.h"
#include "support/EventLoop.h"
#include "support/LoopbackHTTPServer.h"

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
        reply.body = QByteArray(3 << 20, 'k');
        reply.delay = request.path.endsWith("slow") ? 2000ms : 0ms;
        return reply;
    });
    auto session = URLSession::make("test");
    Result done;
    session->downloadTask({server.url("/file")}, folder.path(), done.completion())->resume();
    auto response = done.wait();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode, 200);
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

} // namespace
