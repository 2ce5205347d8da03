#include "archive/ArchiveEndpoints.h"
#include "archive/SIASources.h"
#include "archive/support/ArchiveServer.h"
#include "catalogs/JulianDate.h"
#include "foundation/system/FileOperations.h"
#include "platform/ApplicationInfo.h"
#include "support/EventLoop.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"
#include "support/ScopedSetting.h"

#include <mutex>

#include <gtest/gtest.h>

using namespace nl;
using namespace nl::archive;
using namespace std::chrono_literals;

namespace {

struct Outcome {
    std::mutex mutex;
    std::optional<Expected<std::vector<ArchiveRow>>> value;
    int calls = 0;
    ImageSearchDataSource::Completion completion() {
        return [this](Expected<std::vector<ArchiveRow>> rows) {
            std::lock_guard lock(mutex);
            ++calls;
            value = std::move(rows);
        };
    }
    Expected<std::vector<ArchiveRow>> wait() {
        EXPECT_TRUE(test::spinUntil([this] {
            std::lock_guard lock(mutex);
            return value.has_value();
        }));
        std::lock_guard lock(mutex);
        return value.value_or(fail(Error()));
    }
};

// A source of type S pointed at a stand-in server answering `path` with a fixture.
template <typename S>
struct Fixture {
    test::ArchiveServer server;
    nl::test::ScopedSetting base;
    S source;
    Fixture(ArchiveService service, const QString& path, const QString& fixture)
        : base(ArchiveEndpoints::settingsKey(service), server.url().toString()) {
        server.file(path, fixture);
    }
    Expected<std::vector<ArchiveRow>> search(QPointF centre = {83.63308, -5.391}, double radius = 0.25) {
        Outcome outcome;
        source.search(centre, radius, {}, outcome.completion());
        return outcome.wait();
    }
    QByteArray lastRequest() const {
        const auto requests = server.requests();
        return requests.empty() ? QByteArray() : requests.back().path;
    }
};

} // namespace

TEST(SIASources, RequestTextsFillTheTemplates) {
    struct Case {
        ArchiveService service;
        std::function<std::unique_ptr<SIASearch>()> make;
        double radius;
        QString expected;
    };
    const Case cases[] = {
        {ArchiveService::HST, [] { return std::make_unique<HSTSearch>(); }, 0.25,
         "/siap/search.php?FORMAT=image%2Ffits&POS=83.63308,-5.391&SIZE=0.25&ID=HST"},
        {ArchiveService::DSS, [] { return std::make_unique<DSSSearch>(); }, 0.25,
         "/bin/dss_sia/"
         "dss.sia?VERSION=1.1&FORMAT=image%2Fgz-fits&POS=83.63308,-5.391&SIZE=0.25&band=ALL&survey=ALL"},
        {ArchiveService::SDSS, [] { return std::make_unique<SDSSSearch>(); }, 0.25,
         "/vo/dr12siap/SIAP.asmx/getSiap?FORMAT=all&POS=83.63308,-5.391&SIZE=0.25&bandpass=*"},
        {ArchiveService::KOA, [] { return std::make_unique<KOASearch>(); }, 0.25,
         "/cgi-bin/VOServ/nph-searchImage?POS=CIRCLE+83.63308+-5.391+0.25&INSTRUMENT=NIRC2"},
        // SkyMapper asks for at most 1/12 degree.
        {ArchiveService::SkyMapper, [] { return std::make_unique<SMSSSSearch>(); }, 0.5,
         "/public/siap/dr1/query?POS=83.63308,-5.391&SIZE=0.08333333333333333&FORMAT=image/"
         "fits&INTERSECT=center"
         "&RESPONSEFORMAT=votable"},
        {ArchiveService::SkyMapper, [] { return std::make_unique<SMSSSSearch>(); }, 0.05,
         "/public/siap/dr1/query?POS=83.63308,-5.391&SIZE=0.05&FORMAT=image/fits&INTERSECT=center"
         "&RESPONSEFORMAT=votable"},
    };
    for (const Case& c : cases) {
        test::ArchiveServer server;
        nl::test::ScopedSetting base(ArchiveEndpoints::settingsKey(c.service), server.url().toString());
        auto source = c.make();
        Outcome outcome;
        source->search({83.63308, -5.391}, c.radius, {}, outcome.completion());
        (void)outcome.wait(); // the server answers 404 with text: no VOTable
        ASSERT_EQ(server.requests().size(), 1u) << c.expected.toStdString();
        EXPECT_EQ(server.requests()[0].path, c.expected.toUtf8());
    }
}

TEST(SIASources, HSTRowsMapCellsAndKeepOnlyWebAddresses) {
    Fixture<HSTSearch> f(ArchiveService::HST, "/siap/search.php", "hst.xml");
    auto rows = f.search();
    ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), 2u);
    const ArchiveRow& a = (*rows)[0];
    EXPECT_EQ(a.imageSearchType, HSTSearchType);
    EXPECT_EQ(a.sourceId, 6);
    EXPECT_FALSE(a.uuid.isEmpty());
    EXPECT_EQ(a.name, "M42 wide field & core");
    EXPECT_EQ(a.dataId, "M42 wide field & core");
    // The title goes into the preview's query encoded: "&" cannot start another item.
    EXPECT_EQ(a.previewURL,
              f.server.url("/cgi-bin/hst_preview_search?imfmt=gif&name=M42%20wide%20field%20%26%20core")
                  .toString(QUrl::FullyEncoded));
    EXPECT_EQ(a.cameraName, "WFPC2");
    EXPECT_EQ(a.rightAscension, 83.63308);
    EXPECT_EQ(a.declination, -5.391);
    EXPECT_EQ(a.size, QSizeF(800, 800));
    EXPECT_EQ(a.pixelScaleSize, QSizeF(0.0001, 0.0001));
    EXPECT_EQ(a.exposureDate, astronomy::dateFromMJD(50000.5));
    EXPECT_EQ(a.url, "https://hst.example.org/data/u2ab0101t.fits");
    EXPECT_EQ(a.ctype, "RA---TAN DEC--TAN");
    EXPECT_EQ(a.objectName, "ORION-NEBULA");
    EXPECT_EQ(a.filterName, "F656N");
    const ArchiveRow& b = (*rows)[1];
    EXPECT_FALSE(b.pixelScaleSize); // "0 0"
    EXPECT_EQ(b.size, QSizeF(4096, 2048));
    EXPECT_EQ(b.exposureDate, astronomy::dateFromMJD(0)); // no number
    EXPECT_FALSE(b.url);                                  // a file: address is dropped
    EXPECT_NE(a.uuid, b.uuid);

    // The row map carries the keys the pane reads, and none the row lacks.
    const QVariantMap map = a.toVariantMap();
    EXPECT_EQ(map.value("sourceId").toLongLong(), 6);
    EXPECT_EQ(map.value("size").toMap().value("width").toDouble(), 800);
    EXPECT_FALSE(b.toVariantMap().contains("url"));
}

TEST(SIASources, SDSSPairsJPEGRowsWithTheRowsAfterThemAndCutsLongStatus) {
    Fixture<SDSSSearch> f(ArchiveService::SDSS, "/vo/dr12siap/SIAP.asmx/getSiap", "sdss.xml");
    auto rows = f.search();
    ASSERT_OK(rows); // its WARNING does not count
    // The last row is a JPEG row: not a result.
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_FALSE((*rows)[0].previewURL);
    EXPECT_FALSE((*rows)[0].filterName);
    EXPECT_EQ((*rows)[0].dataId, "u-001000-1-0100");
    EXPECT_EQ((*rows)[1].previewURL, "https://sdss.example.org/frame-g-001000-2-0100.jpg");
    EXPECT_EQ((*rows)[1].filterName, "g");
    EXPECT_EQ((*rows)[1].dataId, "g-001000-2-0100");
    EXPECT_EQ((*rows)[1].pixelScaleSize, QSizeF(0.00011, 0.00011));
    EXPECT_EQ((*rows)[1].size, QSizeF(2048, 1489));

    f.server.file("/vo/dr12siap/SIAP.asmx/getSiap", "sdss-status.xml");
    auto failed = f.search();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(Error::cocoaDomain, -1011));
    EXPECT_EQ(failed.error().localizedDescription(), QStringLiteral("SDSS: ") + QString(256, u'x') + u'…');
}

TEST(SIASources, DSSIdentitiesAreStableAcrossSearches) {
    Fixture<DSSSearch> f(ArchiveService::DSS, "/bin/dss_sia/dss.sia", "dss.xml");
    auto first = f.search();
    auto second = f.search();
    ASSERT_OK(first);
    ASSERT_OK(second);
    ASSERT_EQ(first->size(), 1u);
    const ArchiveRow& row = (*first)[0];
    const QString preview = "https://dss.example.org/dss/download-gif?ra=83.63&dec=-5.39";
    EXPECT_EQ(row.previewURL, preview);
    EXPECT_EQ(row.dataId, hash::sha1String(preview.toUtf8()));
    EXPECT_EQ((*second)[0].dataId, row.dataId);
    EXPECT_NE((*second)[0].uuid, row.uuid);
    EXPECT_EQ(row.imageType, "Light");
    EXPECT_EQ(row.pixelScaleSize, QSizeF(0.000281, 0.000281));
    EXPECT_EQ(row.size, QSizeF(1062, 1062));
    EXPECT_EQ(row.cameraName, "POSS2UKSTU");
    // The plate's title names the image in the table.
    EXPECT_EQ(row.name, "POSS2UKSTU_Red");
    EXPECT_EQ(row.objectName, "POSS2UKSTU_Red");
}

TEST(SIASources, RowAddressesAreFetchedOverHttpsAndARowWithoutOneSaysWhy) {
    Fixture<DSSSearch> f(ArchiveService::DSS, "/bin/dss_sia/dss.sia", "dss.xml");
    const QString loopback = f.server.url(QStringLiteral("/local.fits.gz")).toString();
    QByteArray body = test::ArchiveServer::fixture(QStringLiteral("dss.xml"));
    const QByteArray row = body.mid(body.indexOf("<TR>"), body.indexOf("</TR>") + 5 - body.indexOf("<TR>"));
    const QByteArray https = "https://dss.example.org/dss/download-gz-fits?ra=83.63&amp;dec=-5.39";
    const struct {
        QByteArray address;
        std::optional<QString> url, previewURL;
    } cases[] = {
        // A public archive's http address: the same host and path over https.
        {"http://dss.example.org:80/dss/download-gz-fits?ra=1",
         "https://dss.example.org/dss/download-gz-fits?ra=1",
         "https://dss.example.org/dss/download-gif?ra=1"},
        // An address on this computer stays as it is.
        {loopback.toUtf8(), loopback, loopback},
        {"ftp://dss.example.org/a.fits", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    QByteArray rows;
    for (const auto& c : cases)
        rows += QByteArray(row).replace(https, c.address);
    body.replace(row, rows);
    f.server.route("GET", QStringLiteral("/bin/dss_sia/dss.sia"), {.body = body, .contentType = "text/xml"});
    auto found = f.search();
    ASSERT_OK(found);
    ASSERT_EQ(found->size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].address.toStdString());
        const ArchiveRow& r = (*found)[i];
        EXPECT_EQ(r.url, cases[i].url);
        EXPECT_EQ(r.previewURL, cases[i].previewURL);
        // A row that cannot be fetched says so before anyone presses Import, and its download
        // request fails with the same words.
        EXPECT_EQ(r.importProblem.has_value(), !cases[i].url.has_value());
        Expected<URLSession::Request> request = fail(Error());
        f.source.imageDownloadRequest(r, [&](Expected<URLSession::Request> answer) { request = answer; });
        ASSERT_EQ(request.has_value(), cases[i].url.has_value());
        if (request)
            EXPECT_EQ(request->url.toString(QUrl::FullyEncoded), *cases[i].url);
        else
            EXPECT_EQ(request.error().localizedDescription(), *r.importProblem);
    }
    EXPECT_EQ((*found)[3].importProblem,
              "The archive gives no file address for this image, so it cannot be imported.");
}

TEST(SIASources, FailuresNameTheArchiveAndAnHTTPStatusIsOne) {
    Fixture<DSSSearch> f(ArchiveService::DSS, "/bin/dss_sia/dss.sia", "dss.xml");
    f.server.route("GET", QStringLiteral("/bin/dss_sia/dss.sia"),
                   {.status = 500, .body = test::ArchiveServer::fixture(QStringLiteral("dss.xml"))});
    auto failed = f.search();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().localizedDescription(), "DSS: the server answered 500");
    f.server.route("GET", QStringLiteral("/bin/dss_sia/dss.sia"), {.body = "not a table"});
    failed = f.search();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().localizedDescription().startsWith(QStringLiteral("DSS: ")))
        << failed.error().localizedDescription().toStdString();
}

TEST(SIASources, KOAReadsBothAxesInAnyOrderAndKeepsEmptyMiddleRows) {
    Fixture<KOASearch> f(ArchiveService::KOA, "/cgi-bin/VOServ/nph-searchImage", "koa.xml");
    auto rows = f.search();
    ASSERT_OK(rows);
    // The TR without TDs is not walked; the empty row in the middle stays, the empty last goes.
    ASSERT_EQ(rows->size(), 4u);
    EXPECT_EQ((*rows)[0].size, QSizeF(1024, 512));
    EXPECT_EQ((*rows)[0].objectName, "object text"); // the later column wins
    EXPECT_EQ((*rows)[0].pixelScaleSize, QSizeF(0.0001, 0.0001));
    EXPECT_EQ((*rows)[0].dataId, "N2.20100101.12345.fits");
    EXPECT_EQ((*rows)[1].size, QSizeF(1024, 0));
    EXPECT_TRUE((*rows)[2].isEmpty());
    EXPECT_EQ((*rows)[3].rightAscension, 84);
}

TEST(SIASources, SkyMapperScalesAreArcseconds) {
    Fixture<SMSSSSearch> f(ArchiveService::SkyMapper, "/public/siap/dr1/query", "smsss.xml");
    auto rows = f.search({201.36, -43.02}, 0.05);
    ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].pixelScaleSize, QSizeF(0.5 / 3600, 0.5 / 3600));
    EXPECT_EQ((*rows)[0].size, QSizeF(2048, 4096));
    EXPECT_EQ((*rows)[0].previewURL, "https://sm.example.org/png?id=1");
    EXPECT_EQ((*rows)[0].dataId, "20140607104510-16");
    EXPECT_EQ((*rows)[0].exposureDuration, 100);
}

TEST(SIASources, StatusFailuresGiveNoRows) {
    Fixture<HSTSearch> f(ArchiveService::HST, "/siap/search.php", "status-warning.xml");
    auto rows = f.search();
    ASSERT_FALSE(rows); // WARNING fails every member but SDSS
    EXPECT_EQ(rows.error().localizedDescription(), "HST: Results truncated at 1000 rows");
}

TEST(SIASources, ASecondSearchCancelsTheFirstWhichStillCompletes) {
    test::ArchiveServer server;
    nl::test::ScopedSetting base(ArchiveEndpoints::settingsKey(ArchiveService::KOA), server.url().toString());
    test::ArchiveServer::Reply slow;
    slow.body = test::ArchiveServer::fixture("koa.xml");
    slow.delay = 2s;
    server.route("GET", "/cgi-bin/VOServ/nph-searchImage", slow);
    KOASearch source;
    source.setTimeout(100ms);
    Outcome first, second;
    source.search({1, 2}, 0.1, {}, first.completion());
    source.search({1, 2}, 0.1, {}, second.completion());
    auto cancelled = first.wait();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().isCancelled());
    // The configured time-out ends the second.
    auto timedOut = second.wait();
    ASSERT_FALSE(timedOut);
    EXPECT_TRUE(timedOut.error().is(Error::urlDomain, Error::timedOut))
        << timedOut.error().debugDescription().toStdString();
    EXPECT_EQ(first.calls, 1);
}

TEST(SIASources, DownloadRequestsAreAPlainGetOfTheRowsAddress) {
    HSTSearch source;
    ArchiveRow row = ArchiveRow::stamped(HSTSearchType);
    row.url = "https://hst.example.org/data/a%20b.fits?x=1";
    std::optional<Expected<URLSession::Request>> answer;
    source.imageDownloadRequest(row,
                                [&](Expected<URLSession::Request> request) { answer = std::move(request); });
    ASSERT_TRUE(answer); // before it returns
    ASSERT_OK(*answer);
    EXPECT_EQ((*answer)->url.toString(QUrl::FullyEncoded), *row.url);
    EXPECT_EQ((*answer)->method, "GET");
}
