#include "archive/ArchiveEndpoints.h"
#include "archive/FinderChartSources.h"
#include "archive/IPACSources.h"
#include "archive/support/ArchiveServer.h"
#include "catalogs/JulianDate.h"
#include "platform/ApplicationInfo.h"
#include "support/EventLoop.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"
#include "support/ScopedSetting.h"

#include <mutex>

#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace nl;
using namespace nl::archive;

namespace {

Expected<std::vector<ArchiveRow>> searchOnce(ArchiveSource& source, QPointF centre, double radius) {
    std::mutex mutex;
    std::optional<Expected<std::vector<ArchiveRow>>> result;
    source.search(centre, radius, {}, [&](Expected<std::vector<ArchiveRow>> rows) {
        std::lock_guard lock(mutex);
        result = std::move(rows);
    });
    EXPECT_TRUE(test::spinUntil([&] {
        std::lock_guard lock(mutex);
        return result.has_value();
    }));
    std::lock_guard lock(mutex);
    return result.value_or(fail(Error()));
}

// A source of type S on a stand-in server of `service` answering `path` with a fixture.
template <typename S>
struct On {
    test::ArchiveServer server;
    nl::test::ScopedSetting base;
    S source;
    On(ArchiveService service, const QString& path, const QString& fixture)
        : base(ArchiveEndpoints::settingsKey(service), server.url().toString()) {
        server.file(path, fixture);
    }
    Expected<std::vector<ArchiveRow>> search(QPointF centre = {83.63308, -5.391}, double radius = 0.25) {
        return searchOnce(source, centre, radius);
    }
    QString path(const ArchiveRow& row, std::optional<QString> ArchiveRow::*key) const {
        return (row.*key) ? QUrl(*(row.*key)).path(QUrl::FullyEncoded) : QString();
    }
};

} // namespace

TEST(ArchiveSources, RequestTexts) {
    struct Case {
        ArchiveService service;
        std::function<std::unique_ptr<ArchiveSource>()> make;
        QString expected;
    };
    const Case cases[] = {
        {ArchiveService::MASS, [] { return std::make_unique<MASSSearch>(); },
         "/cgi-bin/2MASS/IM/nph-im_sia?FORMAT=image%2Ffits&POS=83.63308,-5.391&SIZE=0.25"},
        {ArchiveService::WISE, [] { return std::make_unique<WISESearch>(); },
         "/ibe/sia/wise/allwise/p3am_cdd?POS=83.63308,-5.391&SIZE=0.25"},
        {ArchiveService::HLA, [] { return std::make_unique<HLASearch>(); },
         "/cgi-bin/hlaSIAP.cgi?FORMAT=image%2Ffits&asinh=0&POS=83.63308,-5.391&SIZE=0.25&inst=ALL"},
        {ArchiveService::SHA, [] { return std::make_unique<SHASearch>(); },
         "/applications/Spitzer/SHA/servlet/"
         "DataService?SERVICE=SIAP&DATASET=ivo%3A%2F%2Firsa.ipac%2Fspitzer.level2"
         "&FORMAT=image%2Ffits&POS=83.63308,-5.391&SIZE=0.25"},
        {ArchiveService::ZTF, [] { return std::make_unique<ZTFSearch>(); },
         "/ibe/search/ztf/products/sci?POS=83.63308,-5.391&SIZE=0.25&CT=ipac_table"},
        {ArchiveService::PTF, [] { return std::make_unique<PTFSearch>(); },
         "/ibe/search/ptf/images/level1?POS=83.63308,-5.391&SIZE=0.25"},
    };
    for (const Case& c : cases) {
        test::ArchiveServer server;
        nl::test::ScopedSetting base(ArchiveEndpoints::settingsKey(c.service), server.url().toString());
        auto source = c.make();
        (void)searchOnce(*source, {83.63308, -5.391}, 0.25);
        ASSERT_EQ(server.requests().size(), 1u) << c.expected.toStdString();
        EXPECT_EQ(server.requests()[0].path, c.expected.toUtf8());
    }
}

TEST(ArchiveSources, TwoMASSRowsGetFinderChartsIdentitiesAndDates) {
    On<MASSSearch> on(ArchiveService::MASS, "/cgi-bin/2MASS/IM/nph-im_sia", "mass.xml");
    auto rows = on.search();
    ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), 3u);
    const ArchiveRow& j = (*rows)[0];
    ASSERT_TRUE(j.previewURL);
    EXPECT_EQ(QUrl(*j.previewURL).path(), "/applications/finderchart/servlet/api");
    EXPECT_EQ(
        QUrl(*j.previewURL).query(),
        "mode=getImage&RA=83.633080&DEC=-5.391000&subsetsize=30.000000&thumbnail_size=large&survey=2MASS"
        "&twomass_bands=j&type=jpgurl");
    EXPECT_EQ(j.dataId, "hi0420110");
    EXPECT_EQ(j.crval, "83.6 -5.4");
    EXPECT_EQ(j.positionAngle, 1.5);
    EXPECT_EQ(j.exposureDate, QDateTime(QDate(1999, 12, 31), QTime(0, 0), Qt::UTC));
    const ArchiveRow& ks = (*rows)[1];
    EXPECT_TRUE(ks.previewURL->contains("twomass_bands=ks"));
    EXPECT_EQ(ks.dataId, "ki0420110.fits"); // no "name=": the last path component
    EXPECT_EQ(ks.exposureDate, QDateTime(QDate(2000, 1, 1), QTime(0, 0), Qt::UTC));
    EXPECT_FALSE((*rows)[2].exposureDate); // "991332" is no day
    EXPECT_FALSE((*rows)[2].previewURL);

    // The chart covers twice the radius, 0.1′ to 60′.
    for (const auto& [radius, subset] : {std::pair{1.0, "60.000000"}, std::pair{0.0005, "0.100000"}}) {
        auto limited = on.search({83.63308, -5.391}, radius);
        ASSERT_OK(limited);
        EXPECT_EQ(QUrlQuery(QUrl(*(*limited)[0].previewURL)).queryItemValue("subsetsize"), subset);
    }
}

TEST(ArchiveSources, WISEBandsAndIdentities) {
    On<WISESearch> on(ArchiveService::WISE, "/ibe/sia/wise/allwise/p3am_cdd", "wise.xml");
    auto rows = on.search();
    ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].filterName, "W3");
    EXPECT_EQ(QUrlQuery(QUrl(*(*rows)[0].previewURL)).queryItemValue("wise_bands"), "3");
    EXPECT_EQ((*rows)[0].dataId, "0834m061_ac51-w1-int-3");
    EXPECT_EQ(QUrlQuery(QUrl(*(*rows)[1].previewURL)).queryItemValue("wise_bands"), "");
}

TEST(ArchiveSources, HLAPreviewsCarryTheDataSetAsOneQueryValue) {
    On<HLASearch> on(ArchiveService::HLA, "/cgi-bin/hlaSIAP.cgi", "hla.xml");
    auto rows = on.search();
    ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), 2u);
    const ArchiveRow& a = (*rows)[0];
    EXPECT_EQ(a.dataId, "hst_10188_10_acs_wfc_f814w");
    EXPECT_EQ(QUrl(*a.previewURL).path(), "/cgi-bin/fitscut.cgi");
    EXPECT_EQ(QUrl(*a.previewURL).query(),
              "red=hst_10188_10_acs_wfc_f814w&size=ALL&format=jpeg&asinh=1&autoscale=99.50&qext=4");
    EXPECT_EQ(a.numberOfExposures, 4);
    EXPECT_EQ(a.exposureDuration, 2028);
    EXPECT_EQ(a.pixelScaleSize, QSizeF(0.05, 0.05));
    EXPECT_EQ(a.exposureDate,
              QDateTime(QDate(2004, 8, 18), QTime(1, 2, 3), Qt::UTC)); // StartTime, not ReleaseDate
    const ArchiveRow& b = (*rows)[1];
    const QUrlQuery query(QUrl(*b.previewURL));
    EXPECT_EQ(query.queryItemValue("red", QUrl::FullyDecoded), "a&b=c ../d");
    EXPECT_EQ(query.queryItemValue("size"), "ALL");
    EXPECT_FALSE(query.hasQueryItem("b"));
    EXPECT_FALSE(b.exposureDate);
}

TEST(ArchiveSources, ZTFFileAddressesOnlyFromWellFormedParts) {
    On<ZTFSearch> on(ArchiveService::ZTF, "/ibe/search/ztf/products/sci", "ztf.tbl");
    auto rows = on.search();
    ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), 3u); // the row of nulls gives none
    const ArchiveRow& a = (*rows)[0];
    EXPECT_EQ(
        on.path(a, &ArchiveRow::url),
        "/ibe/data/ztf/products/sci/2019/0312/215162/ztf_20190312215162_000600_zg_c05_o_q3_sciimg.fits");
    EXPECT_EQ(a.dataId, "ztf_20190312215162_000600_zg_c05_o_q3");
    EXPECT_EQ(a.filterName, "zg");
    EXPECT_NEAR(*a.airmass, 1.25, 1e-6);
    EXPECT_EQ(a.size, QSizeF(3072, 3080));
    EXPECT_EQ(a.cameraName, "ZTF/MOSAIC");
    EXPECT_EQ(a.exposureDate, QDateTime(QDate(2019, 3, 12), QTime(5, 12, 33, 500), Qt::UTC));
    // A 13-digit filefracday and a qid with a letter: kept, without a file.
    for (const ArchiveRow& row : {(*rows)[1], (*rows)[2]}) {
        EXPECT_FALSE(row.url);
        EXPECT_FALSE(row.dataId);
        EXPECT_EQ(row.telescopeName, "Palomar 48-inch");
    }
}

TEST(ArchiveSources, PTFRowsAndTheirFileNamesOneSegmentPerLevel) {
    On<PTFSearch> on(ArchiveService::PTF, "/ibe/search/ptf/images/level1", "ptf.tbl");
    auto rows = on.search();
    ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), 2u);
    const ArchiveRow& a = (*rows)[0];
    EXPECT_EQ(a.rightAscension, 150.2); // crval1 after ra1
    EXPECT_NEAR(*a.temperature, 163.15, 1e-9);
    EXPECT_EQ(a.pixelScaleSize, QSizeF(0.000281, 0.000281));
    EXPECT_EQ(a.size, QSizeF(2048, 4096));
    EXPECT_EQ(a.dataId, "PTF_201205033215_i_p_scie");
    EXPECT_EQ(a.observerName, "Kulkarni");
    EXPECT_EQ(on.path(a, &ArchiveRow::url),
              "/ibe/data/ptf/images/level1/proc/2012/f2/PTF_201205033215_i_p_scie.fits");
    EXPECT_EQ(on.path(a, &ArchiveRow::previewURL), "/ibe/data/ptf/images/level1/proc/2012/f2/prev.jpg");
    const ArchiveRow& b = (*rows)[1];
    EXPECT_FALSE(b.url); // "../../secret/../x.fits"
    EXPECT_FALSE(b.pixelScaleSize);
}

// A PTF file name is a path below the data folder: each level is one percent-encoded segment, and
// a level that would name a folder instead of a file ("", ".", "..") leaves the row without one.
TEST(ArchiveSources, PTFFileNameLevelsNeverLeaveTheDataFolder) {
    struct Case {
        QString name;
        std::optional<QString> path; // below https://archive.example.org/ibe/data/ptf/images/level1
    };
    const Case cases[] = {
        {"x.fits", "/x.fits"},
        {"proc/2012/f2/PTF x.fits", "/proc/2012/f2/PTF%20x.fits"},
        {"a%2Fb/c?d#e.fits", "/a%252Fb/c%3Fd%23e.fits"},
        {"proc/../x.fits", std::nullopt},
        {"proc/./x.fits", std::nullopt},
        {"proc//x.fits", std::nullopt},
        {"/proc/x.fits", std::nullopt},
        {"proc/x.fits/", std::nullopt},
    };
    for (const Case& c : cases) {
        const QByteArray table =
            "|pfilename                               |afilename2                              |\n"
            "|char                                    |char                                    |\n " +
            c.name.leftJustified(41).toUtf8() + c.name.leftJustified(40).toUtf8() + "\n";
        auto rows = PTFTableParser::rowsFromData(table, QUrl("https://archive.example.org"));
        ASSERT_OK(rows);
        ASSERT_EQ(rows->size(), 1u) << c.name.toStdString();
        const ArchiveRow& row = rows->front();
        const std::optional<QString> expected =
            c.path ? std::optional("https://archive.example.org/ibe/data/ptf/images/level1" + *c.path)
                   : std::nullopt;
        EXPECT_EQ(row.url, expected) << c.name.toStdString();
        EXPECT_EQ(row.previewURL, expected) << c.name.toStdString();
    }
}

// A file's address never leaves its folder, whatever the archive's text holds.
TEST(ArchiveSources, FileAddressesStayInTheirFolder) {
    const FileFolder folder(QUrl("https://archive.example.org/base/?q=1#f"), QStringLiteral("/data"));
    struct Case {
        QString segment;
        std::optional<QString> address;
    };
    const Case cases[] = {
        {"ztf_20190101123456_000600_zg_c05_o_q1_sciimg.fits",
         "https://archive.example.org/base/data/ztf_20190101123456_000600_zg_c05_o_q1_sciimg.fits"},
        {"a b/../c?d#e", "https://archive.example.org/base/data/a%20b%2F..%2Fc%3Fd%23e"},
        {QString::fromUtf8("n\xc3\xa9"), "https://archive.example.org/base/data/n%C3%A9"},
        {"..", std::nullopt},
        {".", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(folder.address({c.segment}), c.address) << c.segment.toStdString();
    EXPECT_EQ(folder.address({u"2019", u"0101"}), "https://archive.example.org/base/data/2019/0101");
    EXPECT_EQ(FileFolder(std::nullopt, QStringLiteral("/data")).address({u"x"}), std::nullopt);
}

TEST(ArchiveSources, SpitzerWavelengthsDatesSizesAndScales) {
    On<SHASearch> on(ArchiveService::SHA, "/applications/Spitzer/SHA/servlet/DataService", "sha.tbl");
    auto rows = on.search();
    ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), 3u);
    const ArchiveRow& a = (*rows)[0];
    EXPECT_EQ(a.cameraName, "IRAC");
    EXPECT_EQ(a.filterName, "3.6um");
    EXPECT_EQ(a.exposureDate, astronomy::dateFromMJD(53300.25));
    EXPECT_EQ(a.size, QSizeF(256, 256));
    EXPECT_EQ(a.pixelScaleSize, QSizeF(0.00034, 0.00034));
    EXPECT_EQ(a.bandpassReferenceValue, QVariant(3.55e-06));
    EXPECT_EQ(a.name, "r1234/ch1/bcd/SPITZER_I1_1.fits");
    EXPECT_EQ(a.dataId, "SPITZER_I1_1");
    EXPECT_EQ(a.url, "https://sha.example.org/data/a.fits");
    const ArchiveRow& b = (*rows)[1];
    EXPECT_EQ(b.cameraName, "MIPS");
    EXPECT_FALSE(b.filterName);
    EXPECT_FALSE(b.size);
    EXPECT_FALSE(b.pixelScaleSize);
    EXPECT_FALSE(b.name);
    EXPECT_EQ((*rows)[2].cameraName, "IRAC"); // trimmed by the table; no band
    EXPECT_FALSE((*rows)[2].url);             // not an address
}

// The row readers take a reply's rows as cells; a reader used as the parser's delegate alone (rows
// as properties) makes the same rows.
TEST(ArchiveSources, IPACRowsAreTheSameFromPropertiesAndFromCells) {
    const std::optional<QUrl> base = QUrl("https://archive.example.org/base");
    struct Case {
        const char* fixture;
        std::function<std::unique_ptr<IPACRowParser>()> make;
        std::function<Expected<std::vector<ArchiveRow>>(const QByteArray&)> rowsFromData;
    };
    const Case cases[] = {
        {"ztf.tbl", [&] { return std::make_unique<ZTFTableParser>(base); },
         [&](const QByteArray& data) { return ZTFTableParser::rowsFromData(data, base); }},
        {"ptf.tbl", [&] { return std::make_unique<PTFTableParser>(base); },
         [&](const QByteArray& data) { return PTFTableParser::rowsFromData(data, base); }},
        {"sha.tbl", [] { return std::make_unique<SHATableParser>(); },
         [](const QByteArray& data) { return SHATableParser::rowsFromData(data); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const QByteArray data = test::ArchiveServer::fixture(c.fixture);
        auto fromCells = c.rowsFromData(data);
        ASSERT_OK(fromCells);
        auto reader = c.make();
        IPACTableParser parser(data);
        parser.setDelegate(reader.get());
        ASSERT_OK(parser.parse());
        EXPECT_FALSE(fromCells->empty());
        EXPECT_EQ(reader->results, *fromCells);
    }
}

TEST(ArchiveSources, ATableThatFailsFailsTheSearch) {
    test::ArchiveServer server;
    nl::test::ScopedSetting base(ArchiveEndpoints::settingsKey(ArchiveService::ZTF), server.url().toString());
    test::ArchiveServer::Reply reply;
    reply.body = test::ArchiveServer::fixture("ztf.tbl") + "\xff\xfe\n";
    server.route("GET", "/ibe/search/ztf/products/sci", reply);
    ZTFSearch source;
    auto rows = searchOnce(source, {1, 2}, 0.1);
    ASSERT_FALSE(rows);
    EXPECT_TRUE(rows.error().is(Error::cocoaDomain, Error::fileReadCorruptFile));
}
