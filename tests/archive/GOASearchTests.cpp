#include "archive/GOASearch.h"
#include "archive/support/ArchiveServer.h"
#include "platform/ApplicationInfo.h"
#include "support/EventLoop.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"
#include "support/ScopedSetting.h"

#include <mutex>

#include <gtest/gtest.h>

using namespace nl;
using namespace nl::archive;

namespace {

struct Gemini {
    test::ArchiveServer server;
    nl::test::ScopedSetting base{ArchiveEndpoints::settingsKey(ArchiveService::GOA),
                                 server.url("/goa").toString()};
    GOASearch source;
    Expected<std::vector<ArchiveRow>> search(const QByteArray& body,
                                             const QByteArray& type = "application/json") {
        test::ArchiveServer::Reply reply;
        reply.body = body;
        reply.contentType = type;
        server.route("GET", "/goa/jsonsummary/canonical/imaging/science/ra=10.68/dec=41.27/sr=15", reply);
        std::mutex mutex;
        std::optional<Expected<std::vector<ArchiveRow>>> result;
        source.search({10.68, 41.27}, 0.25, {}, [&](Expected<std::vector<ArchiveRow>> rows) {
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
};

} // namespace

TEST(GOASearch, SummaryObjectsBecomeRows) {
    Gemini g;
    auto rows = g.search(R"([
        {"name": "N20100101S0001.fits", "exposure_time": 60.5, "telescope": "Gemini-North",
         "ut_datetime": "2010-01-01 05:06:07", "data_label": "GN-2009B-Q-1-1-001", "ra": 10.68, "dec": 41.27,
         "instrument": "GMOS-N", "airmass": 1.1, "elevation": 65.2, "azimuth": 120.5, "object": "M31",
         "filter_name": "r_G0303", "release": "2011-01-01 00:00:00"},
        {"name": "a b/../c.fits", "ut_datetime": null, "object": null, "ra": 11},
        {"unrelated": 1},
        "not an object"
    ])");
    ASSERT_OK(rows);
    ASSERT_EQ(g.server.requests().size(), 1u); // the path: degrees, and the radius in arc minutes
    ASSERT_EQ(rows->size(), 2u);
    const ArchiveRow& a = (*rows)[0];
    EXPECT_EQ(QUrl(*a.url).path(), "/goa/file/N20100101S0001.fits");
    EXPECT_EQ(QUrl(*a.previewURL).path(), "/goa/preview/N20100101S0001.fits");
    EXPECT_EQ(a.exposureDuration, 60.5);
    EXPECT_EQ(a.exposureDate, QDateTime(QDate(2010, 1, 1), QTime(5, 6, 7), Qt::UTC));
    EXPECT_EQ(a.releaseDate, QDateTime(QDate(2011, 1, 1), QTime(0, 0), Qt::UTC));
    EXPECT_EQ(a.dataId, "GN-2009B-Q-1-1-001");
    EXPECT_EQ(a.altitude, 65.2);
    EXPECT_EQ(a.sourceId, 13);
    const ArchiveRow& b = (*rows)[1];
    EXPECT_FALSE(b.exposureDate); // JSON null fills nothing
    EXPECT_FALSE(b.objectName);
    EXPECT_EQ(QUrl(*b.url).path(QUrl::FullyEncoded), "/goa/file/a%20b%2F..%2Fc.fits"); // one segment
}

TEST(GOASearch, AnswersThatAreNoArrayOfObjects) {
    Gemini g;
    auto empty = g.search("[]");
    ASSERT_OK(empty);
    EXPECT_TRUE(empty->empty());
    auto object = g.search(R"({"name": "N1.fits"})");
    ASSERT_OK(object);
    EXPECT_TRUE(object->empty());
    auto html = g.search("<html><body>Internal error</body></html>", "text/html");
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error().code(), 3840);
}
