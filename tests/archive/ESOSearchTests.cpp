#include "archive/ESOSearch.h"
#include "archive/support/ArchiveServer.h"
#include "astrometry/remote/ESOAccount.h"
#include "astrometry/remote/RemoteAPIKeyStore.h"
#include "catalogs/JulianDate.h"
#include "platform/ApplicationInfo.h"
#include "platform/DeveloperLog.h"
#include "support/ConsoleLines.h"
#include "support/EventLoop.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"
#include "support/ScopedSetting.h"

#include <mutex>

#include <gtest/gtest.h>

using namespace nl;
using namespace nl::archive;

namespace {

template <typename T>
struct Waiter {
    std::mutex mutex;
    std::optional<T> value;
    std::function<void(T)> handler() {
        return [this](T v) {
            std::lock_guard lock(mutex);
            value = std::move(v);
        };
    }
    T wait() {
        EXPECT_TRUE(test::spinUntil([this] {
            std::lock_guard lock(mutex);
            return value.has_value();
        }));
        std::lock_guard lock(mutex);
        return std::move(*value);
    }
};

const QString portalUser = QStringLiteral("astro/user");
const QString portalPassword = QStringLiteral("pa:ss wörd-SECRET");

// The archive's query endpoint and the data portal on one stand-in server, with an account stored
// as the Accounts preferences store it.
struct Portal {
    test::ArchiveServer server;
    nl::test::ScopedSetting eso{ArchiveEndpoints::settingsKey(ArchiveService::ESO), server.url().toString()};
    nl::test::ScopedSetting site{ESOAccount::portalSiteInfoKey, server.url().toString()};
    std::shared_ptr<RemoteAPIKeyStore> keys = RemoteAPIKeyStore::makeInMemory();
    std::unique_ptr<ESOSearch> source;
    QString collection = "/rh/api/requests/astro%2Fuser";

    explicit Portal(bool withAccount = true) {
        if (withAccount) {
            EXPECT_OK(
                keys->setAPIKey(ESOAccount::portalSite(), ESOAccount::secret(portalUser, portalPassword)));
        }
        source = std::make_unique<ESOSearch>(keys);
    }
    void answerSubmission(int status = 200, QByteArray body = "12345\n") {
        test::ArchiveServer::Reply reply;
        reply.status = status;
        reply.body = std::move(body);
        reply.contentType = "text/plain";
        server.route("POST", collection + "/submission", reply);
    }
    void answerStatusPage(QByteArray body) {
        test::ArchiveServer::Reply reply;
        reply.body = std::move(body);
        reply.contentType = "text/html";
        server.route("GET", collection + "/12345", reply);
    }
    Expected<URLSession::Request> download(const QString& dataset = "ONTT.2005-01-01T00:00:00.000") {
        ArchiveRow row = ArchiveRow::stamped(ESOSearchType);
        row.dataId = dataset;
        Waiter<Expected<URLSession::Request>> answer;
        source->imageDownloadRequest(row, answer.handler());
        return answer.wait();
    }
    QByteArray plainPortal() const { return server.url().toString().toUtf8(); }
};

QByteArray expectedAuthorization() {
    return "Basic " + (portalUser + ":" + portalPassword).toUtf8().toBase64();
}

} // namespace

TEST(ESOSearch, BoxesAreTwiceTheRadiusInRoundedSeconds) {
    const std::pair<double, const char*> cases[] = {
        {0.25, "00+30+00"}, {1, "02+00+00"}, {0.0125, "00+01+30"}, {0.0375, "00+04+30"}, {2.5, "05+00+00"}};
    for (const auto& [radius, box] : cases)
        EXPECT_EQ(ESOSearch::box(radius), box) << radius;
}

TEST(ESOSearch, QueriesByFormAndMapsRowsWithoutCredentials) {
    Portal p;
    test::ArchiveServer::Reply table;
    table.body = test::ArchiveServer::fixture("eso.xml");
    table.contentType = "text/xml";
    p.server.route("POST", "/wdb/wdb/eso/eso_archive_main/query", table);
    Waiter<Expected<std::vector<ArchiveRow>>> result;
    p.source->search({83.63308, -5.391}, 0.25, {}, result.handler());
    auto rows = result.wait();
    ASSERT_OK(rows);
    const auto requests = p.server.requests("/wdb/wdb/eso/eso_archive_main/query");
    ASSERT_EQ(requests.size(), 1u);
    const auto& query = requests[0];
    EXPECT_EQ(query.method, "POST");
    EXPECT_EQ(query.header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_TRUE(query.header("Authorization").isEmpty()); // the account goes only to the portal
    EXPECT_TRUE(
        query.body.startsWith("wdbo=votable&max_rows_returned=5000&dp_cat=SCIENCE&dp_cat=ACQUISITION"));
    EXPECT_TRUE(
        query.body.contains("&ra=83.63308&dec=-5.391&box=00+30+00&add=%28%28ins_id%20like%20%27EMMI%25%27"))
        << query.body.constData();
    EXPECT_TRUE(query.body.endsWith("%28dp_tech%20like%20%27IMA%25%27%29%29%29"));

    ASSERT_EQ(rows->size(), 2u);
    const ArchiveRow& a = (*rows)[0];
    EXPECT_EQ(a.objectName, "NGC 1976"); // the category column after it does not replace it
    EXPECT_EQ(a.imageType, "OBJECT");
    EXPECT_EQ(a.dataId, "WFI.2005-01-01T01:02:03.456");
    EXPECT_EQ(a.exposureDate, QDateTime(QDate(2009, 6, 18), QTime(12, 0), Qt::UTC));
    EXPECT_EQ(a.releaseDate, QDateTime(QDate(2006, 1, 1), QTime(0, 0), Qt::UTC));
    EXPECT_EQ(a.cameraName, "WFI");
    EXPECT_EQ(a.filterName, "BB#Rc/162_ESO844");
    EXPECT_EQ(a.exposureDuration, 300);
    EXPECT_EQ(a.airmass, 1.25);
    EXPECT_EQ(a.sourceId, 5);
    EXPECT_FALSE(a.url);
    EXPECT_FALSE((*rows)[1].objectName); // a cell without text adds nothing
    EXPECT_NE(a.uuid, (*rows)[1].uuid);
}

// Rows of an archive whose data portal is off say so before anyone presses Import, naming the
// setting; with the portal set they have nothing to say.
TEST(ESOSearch, WithoutAPortalTheRowsSayWhyTheyCannotBeImported) {
    Portal p;
    const QByteArray reply = test::ArchiveServer::fixture("eso.xml");
    const SearchArea area{{83.63308, -5.391}, 0.25};
    auto rows = p.source->rowsFromReply(reply, area);
    ASSERT_OK(rows);
    ASSERT_FALSE(rows->empty());
    EXPECT_FALSE(rows->front().importProblem);
    for (const QString& address : {QString(), QStringLiteral("http://dataportal.example.org")}) {
        nl::test::ScopedSetting off{ESOAccount::portalSiteInfoKey, address};
        rows = p.source->rowsFromReply(reply, area);
        ASSERT_OK(rows);
        for (const ArchiveRow& row : *rows) {
            ASSERT_TRUE(row.importProblem) << address.toStdString();
            EXPECT_TRUE(row.importProblem->contains(ESOAccount::portalSiteInfoKey))
                << row.importProblem->toStdString();
        }
        EXPECT_FALSE(p.download());
    }
}

TEST(ESOSearch, ResolvesADownloadThroughThePortal) {
    Portal p;
    p.answerSubmission();
    p.answerStatusPage("<html><body>\n<p>Request 12345</p>\n<a href=\"" + p.plainPortal() +
                       "/dataPortal/requests/astro%2Fuser/12345/SAF/ONTT.2005/ONTT.2005.fits.Z\">file</a>\n</"
                       "body></html>\n");
    auto request = p.download();
    ASSERT_OK(request);
    QUrl expected =
        p.server.url("/dataPortal/api/requests/astro%2Fuser/12345/SAF/ONTT.2005/ONTT.2005.fits.Z");
    expected.setScheme("https");
    EXPECT_EQ(request->url, expected);
    EXPECT_EQ(request->headers, (URLSession::Headers{{"Authorization", expectedAuthorization()}}));

    const auto submissions = p.server.requests(p.collection + "/submission");
    ASSERT_EQ(submissions.size(), 1u); // the user name is one segment
    EXPECT_EQ(submissions[0].header("Authorization"), expectedAuthorization());
    EXPECT_EQ(submissions[0].header("Accept"), "text/plain");
    EXPECT_EQ(submissions[0].body,
              "dataset=SAF%2BONTT.2005-01-01T00%3A00%3A00.000&requestDescription=Image%20Search");
    const auto status = p.server.requests(p.collection + "/12345");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].header("Authorization"), expectedAuthorization());
}

TEST(ESOSearch, PortalFailures) {
    struct Case {
        const char* name;
        std::function<void(Portal&)> setUp;
        QString description;
    };
    const Case cases[] = {
        {"401 on submission", [](Portal& p) { p.answerSubmission(401, "denied"); }, "unauthorized"},
        {"no link on the status page",
         [](Portal& p) {
             p.answerSubmission();
             p.answerStatusPage("<html>Your request is being processed.</html>");
         },
         "Your request could not be processed"},
        {"a link off the portal",
         [](Portal& p) {
             p.answerSubmission();
             p.answerStatusPage("<a href=\"http://elsewhere.example.org/dataPortal/requests/x.fits\">x</a>");
         },
         "Your request could not be processed"},
        {"a redirect to an error",
         [](Portal& p) {
             p.answerSubmission();
             p.server.redirect("GET", p.collection + "/12345",
                               p.server.url("/rh/failed?errorMessage=No%20such%20dataset"));
             test::ArchiveServer::Reply page;
             page.body = "failed";
             p.server.route("GET", "/rh/failed", page);
         },
         "No%20such%20dataset"},
    };
    for (const Case& c : cases) {
        Portal p;
        c.setUp(p);
        auto request = p.download();
        ASSERT_FALSE(request) << c.name;
        EXPECT_TRUE(request.error().is(Error::urlDomain, -1011)) << c.name;
        EXPECT_EQ(request.error().localizedDescription(), c.description) << c.name;
    }
}

TEST(ESOSearch, AMissingAccountFailsAtOnceWithoutARequest) {
    Portal p(false);
    auto request = p.download();
    ASSERT_FALSE(request);
    EXPECT_TRUE(request.error().is(Error::urlDomain, -1102));
    EXPECT_EQ(request.error().localizedRecoverySuggestion(),
              "Please set up your ESO user portal name and password in the Accounts preferences.");
    EXPECT_TRUE(p.server.requests().empty());
}

TEST(ESOSearch, TheAccountStaysWithThePortal) {
    Portal p;
    devlog::ScopedCapture log;
    test::ConsoleLines console;
    // The portal sends the status page to another origin (localhost is not 127.0.0.1).
    p.answerSubmission();
    QUrl elsewhere = p.server.url("/elsewhere/12345");
    elsewhere.setHost("localhost");
    p.server.redirect("GET", p.collection + "/12345", elsewhere);
    test::ArchiveServer::Reply page;
    page.body = "nothing";
    p.server.route("GET", "/elsewhere/12345", page);
    auto request = p.download();
    ASSERT_FALSE(request);
    const auto moved = p.server.requests("/elsewhere/12345");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(moved[0].header("Authorization").isEmpty());
    EXPECT_FALSE(request.error().localizedDescription().contains("SECRET"));
    for (const QString& line : log.messages())
        EXPECT_FALSE(line.contains("SECRET") || line.contains(expectedAuthorization())) << line.toStdString();
    for (const QString& line : console.texts())
        EXPECT_FALSE(line.contains("SECRET")) << line.toStdString();
}
