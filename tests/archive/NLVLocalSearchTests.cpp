#include "LibraryTest.h"
#include "archive/NLVLocalSearch.h"
#include "model/ContextOperations.h"
#include "model/MOAlbum.h"
#include "model/MOMaster.h"
#include "model/MOStack.h"
#include "model/MOVersion.h"
#include "support/EventLoop.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

using namespace nl;
using namespace nl::archive;

namespace {

class NLVLocalSearchTest : public test::LibraryTest {
protected:
    std::shared_ptr<MOVersion> at(double ra, double dec, const std::shared_ptr<MOStack>& stack = nullptr) {
        auto version = build().version(stack);
        version->setRightAscension(ra);
        version->setDeclination(dec);
        return version;
    }
    QStringList found(QPointF centre, double radius) {
        NLVLocalSearch source(m_context);
        std::optional<Expected<std::vector<ArchiveRow>>> answer;
        source.search(centre, radius, {},
                      [&](Expected<std::vector<ArchiveRow>> rows) { answer = std::move(rows); });
        EXPECT_TRUE(test::spinUntil([&] { return answer.has_value(); }));
        QStringList uuids;
        if (answer && *answer)
            for (const ArchiveRow& row : **answer)
                uuids << row.uuid;
        uuids.sort();
        return uuids;
    }
    static QStringList sorted(QStringList list) {
        list.sort();
        return list;
    }
};

} // namespace

TEST_F(NLVLocalSearchTest, ListsVersionsInTheLibraryWithinTheRadius) {
    auto inside = at(10, 20);
    auto onEdge = at(10, 21); // exactly one degree north
    auto outside = at(10, 21.001);
    auto farRA = at(12, 20);
    auto noDeclination = at(10, -999);
    auto trashed = at(10, 20);
    trashed->setVersionState(16);
    auto archived = at(10, 20);
    archived->setVersionState(8);
    auto favourite = at(10, 20);
    favourite->setVersionState(4);
    auto inTrashedAlbum = at(10, 20, build().album("Trashed", 16)->implicitStack());
    auto inAlbum = at(10, 20, build().album("Kept", 1)->implicitStack());
    auto masterVersion = at(10, 20);
    masterVersion->setVersionNumber(0);
    (void)outside, (void)farRA, (void)noDeclination, (void)trashed, (void)archived, (void)inTrashedAlbum,
        (void)masterVersion;
    EXPECT_EQ(found({10, 20}, 1.0),
              sorted({inside->uuid(), onEdge->uuid(), favourite->uuid(), inAlbum->uuid()}));
    EXPECT_TRUE(found({200, -60}, 1.0).isEmpty());
}

TEST_F(NLVLocalSearchTest, RowsCarryTheVersionsValuesAndIdentity) {
    auto version = at(10, 20);
    version->setCanvasWidth(4096);
    version->setCanvasHeight(2048);
    version->setPixelScaleWidth(0.0003);
    version->setPixelScaleHeight(0);
    version->setConstellation(0);
    version->setObjectName("M 31");
    version->setName("M 31 (WFI)");
    version->master()->setSourceId(5);
    version->master()->setDataId("WFI.2005");
    auto loose = build().make<MOVersion>();
    loose->setVersionNumber(1);
    loose->setRightAscension(10);
    loose->setDeclination(20.5);
    loose->setConstellation(1);
    const auto rows = NLVLocalSearch::rowsAround(m_context, {10, 20}, 1);
    ASSERT_EQ(rows.size(), 2u);
    const ArchiveRow& a = rows[0].uuid == version->uuid() ? rows[0] : rows[1];
    const ArchiveRow& b = rows[0].uuid == version->uuid() ? rows[1] : rows[0];
    EXPECT_EQ(a.size, QSizeF(4096, 2048));
    EXPECT_FALSE(a.pixelScaleSize); // one scale of 0
    EXPECT_FALSE(a.constellation);
    EXPECT_EQ(a.objectName, "M 31");
    EXPECT_EQ(a.sourceId, 5);
    EXPECT_EQ(a.dataId, "WFI.2005");
    EXPECT_EQ(a.name, "M 31 (WFI)"); // the table names the user's image as the library does
    EXPECT_FALSE(b.name);            // a version without a name
    EXPECT_FALSE(a.url);
    EXPECT_FALSE(a.exposureDuration); // -999 is no value
    const QString uuid = version->uuid();
    EXPECT_EQ(QUrl(*a.previewURL).toLocalFile(), contextops::libraryURL(m_context).toLocalFile() +
                                                     "/Versions/" + uuid.left(2) + "/" + uuid + "/preview_" +
                                                     uuid + ".jpg");
    EXPECT_EQ(b.dataId, loose->uuid()); // no master
    EXPECT_EQ(b.sourceId, 0);
    EXPECT_EQ(b.constellation, "And");
}
