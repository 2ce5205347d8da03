#include "catalogs/Constellation.h"
#include "export/ExportName.h"
#include "model/MOAlbum.h"
#include "model/MOVersion.h"
#include "model/support/LibraryBuilder.h"
#include "platform/UserDefaults.h"
#include "support/ScopedLocalTimeZone.h"

#include <climits>

#include <QLocale>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl::exporting {
namespace {

// Central European time: the date tokens show local time, the Julian dates UTC.
constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0/3";

class ExportNameTests : public ::testing::Test {
protected:
    void SetUp() override { QLocale::setDefault(QLocale::c()); }
    test::ScopedLocalTimeZone m_zone{kZone};
};

NameValues fullValues() {
    NameValues v;
    v.name = "M 31";
    v.status = "final";
    v.album = "Andromeda";
    v.path = "Deep Sky/Andromeda";
    v.observer = "Ann";
    v.telescope = "ED80";
    v.camera = "Cam";
    v.filter = "Ha";
    v.imageType = "Light";
    v.object = "M 31";
    v.aperture = 0.08;
    v.focalLength = 0.6;
    v.latitude = 37.77;
    v.longitude = -122.4469;
    v.rightAscension = 359.9999999;
    v.declination = -0.5;
    v.azimuth = 42.31;
    v.altitude = 67.0739;
    v.airmass = 1.09;
    v.temperature = -20;
    v.binningWidth = 2;
    v.binningHeight = 1;
    v.duration = 1800;
    v.width = 765;
    v.height = 510;
    v.iso = 200;
    v.pedestal = 100;
    v.gain = 50;
    v.constellation = Constellation::codeForAbbreviation(u"Per");
    v.exposureDate = QDateTime(QDate(2010, 8, 16), QTime(11, 0, 0, 250), Qt::UTC);
    return v;
}

const QDateTime kNow(QDate(2020, 1, 2), QTime(3, 4, 5, 6), Qt::UTC);

TEST_F(ExportNameTests, EveryTokenHasItsValue) {
    const QStringList expected{
        "M 31", "final", "Andromeda", "Deep Sky/Andromeda", "Ann", "ED80", "80", "600",
        // latitude, longitude
        "+37.7700", "+37", "46", "12", "-122.4469", "-122", "26", "48",
        // right ascension: 359.9999999° rounds to 24 h, which wraps
        "360.0000", "00", "00", "00",
        // declination -0.5° keeps its sign on zero degrees
        "-00.5000", "-00", "30", "00", "042.3100", "+67.0739", "+1.09", "Per", "Cam", "-20", "-20.0", "2",
        "1", "Ha", "Light",
        // exposure date in local time (summer time), Julian date from UTC
        "20100816", "2010", "08", "16", "130000", "13", "00", "00", "250", "2455424.95834",
        // mid-exposure: 15 minutes later
        "20100816", "2010", "08", "16", "131500", "13", "15", "00", "250", "2455424.96875", "1800",
        "1800000.000000", "1", "1800", "1800000.000000", "765", "510",
        // now, in winter time
        "20200102", "2020", "01", "02", "040405", "04", "04", "05", "006", "2458850.62784", "Cust", "007",
        "200", "100", "50.00", "M 31"};
    ASSERT_EQ(expected.size(), qsizetype(ExportName::kTokenCount));
    const NameValues values = fullValues();
    for (int i = 0; i < int(ExportName::kTokenCount); ++i) {
        const QString token = ExportName::token(i);
        EXPECT_EQ(ExportName::tokenIndex(token), i) << token.toStdString();
        EXPECT_EQ(ExportName::tokenValue(i, values, "Cust", 7, 3, kNow), expected[i]) << token.toStdString();
    }
    EXPECT_TRUE(ExportName::token(78).isEmpty());
}

TEST_F(ExportNameTests, UnsetValuesGiveNoValueButBinningAndSizeAlwaysDo) {
    NameValues v; // every number unset, no texts, no date
    QStringList withValue;
    for (int i = 0; i < 62; ++i)
        if (!ExportName::tokenValue(i, v, {}, 1, 3, kNow).isEmpty())
            withValue << ExportName::token(i);
    EXPECT_EQ(withValue, (QStringList{"xbin:", "ybin:", "exposures:", "width:", "height:"}));

    // The mid-exposure time without a duration is the exposure time.
    v.exposureDate = QDateTime(QDate(2010, 8, 16), QTime(22, 30), Qt::UTC);
    EXPECT_EQ(ExportName::tokenValue(49, v, {}, 1, 3, kNow), ExportName::tokenValue(39, v, {}, 1, 3, kNow));
    EXPECT_EQ(ExportName::tokenValue(48, v, {}, 1, 3, kNow), "17") << "the day after, in local time";
    // Counters keep every digit beyond the minimum.
    EXPECT_EQ(ExportName::tokenValue(ExportName::kCounterToken, v, {}, 1234, 3, kNow), "1234");
}

// The date fields are what Qt writes for the local time, on both sides of the summer-time
// changes, before 1970, at the last millisecond of a second and in a locale with other digits.
TEST_F(ExportNameTests, DateFieldsAreQtsLocalTime) {
    static constexpr const char* patterns[] = {"yyyyMMdd", "yyyy", "MM", "dd", "HHmmss",
                                               "HH",       "mm",   "ss", "zzz"};
    const QDateTime instants[] = {
        QDateTime(QDate(2021, 3, 28), QTime(0, 59, 59, 999), Qt::UTC), // 01:59:59 CET
        QDateTime(QDate(2021, 3, 28), QTime(1, 0), Qt::UTC),           // 03:00 CEST
        QDateTime(QDate(2021, 10, 31), QTime(0, 30), Qt::UTC),         // 02:30 CEST
        QDateTime(QDate(2021, 10, 31), QTime(1, 30), Qt::UTC),         // 02:30 CET
        QDateTime(QDate(2021, 12, 31), QTime(23, 30, 0, 5), Qt::UTC),  // the next year
        QDateTime(QDate(1969, 12, 31), QTime(23, 59, 59, 1), Qt::UTC), // before the epoch
        QDateTime(QDate(1850, 6, 1), QTime(12, 0), Qt::UTC),
    };
    for (const QLocale& locale : {QLocale::c(), QLocale(QLocale::Arabic, QLocale::Egypt)}) {
        QLocale::setDefault(locale);
        for (const QDateTime& instant : instants) {
            NameValues v;
            v.exposureDate = instant;
            for (int field = 0; field < 9; ++field)
                EXPECT_EQ(ExportName::tokenValue(35 + field, v, {}, 1, 3, {}),
                          locale.toString(instant.toLocalTime(), QLatin1String(patterns[field])))
                    << instant.toString(Qt::ISODateWithMs).toStdString() << " " << patterns[field] << " "
                    << locale.name().toStdString();
        }
    }
}

TEST_F(ExportNameTests, NamesJoinValuesAndLiteralsAndMarkMissingValues) {
    NameValues v;
    v.name = "M 31";
    v.filter = "Ha";
    ExportName name;
    name.elements = QStringList{"name:", "_", "filter:"};
    const struct {
        bool lowerCase;
        QString filter;
        QString expected;
        bool valid;
    } cases[] = {{true, "Ha", "m 31_ha", true},
                 {false, "Ha", "M 31_Ha", true},
                 {false, "", "M 31_?", false},
                 {true, "", "m 31_?", false}};
    for (const auto& c : cases) {
        name.makeLowerCase = c.lowerCase;
        v.filter = c.filter;
        EXPECT_EQ(name.createName(v, {}, 1, kNow), c.expected);
        EXPECT_EQ(name.validateName(v, {}, 1, kNow), c.valid) << c.expected.toStdString();
    }
    // Look-alike literals stay as they are.
    name.elements = QStringList{"name", "Name:", "name:"};
    name.makeLowerCase = false;
    EXPECT_EQ(name.createName(v, {}, 1, kNow), "nameName:M 31");
    // No elements: an empty name, which is not valid.
    name.elements.clear();
    EXPECT_EQ(name.createName(v, {}, 1, kNow), "");
    EXPECT_FALSE(name.validateName(v, {}, 1, kNow));
}

TEST_F(ExportNameTests, RecordsSplitTheTemplateAtEveryComma) {
    const ExportName read = ExportName::fromDictionary(
        {{"name", "T"}, {"template", "name:,-,date:"}, {"counterStart", 5}, {"counterDigits", 2}});
    EXPECT_EQ(read.elements, (QStringList{"name:", "-", "date:"}));
    EXPECT_EQ(read.counterStart, 5);
    EXPECT_FALSE(read.makeLowerCase) << "a record takes no defaults";
    EXPECT_TRUE(ExportName::fromDictionary({{"template", ""}}).elements.isEmpty());
    // A literal cannot keep a comma.
    ExportName comma;
    comma.elements = QStringList{"a,b"};
    EXPECT_EQ(ExportName::fromDictionary(comma.dictionary()).elements, (QStringList{"a", "b"}));

    const auto store = UserDefaults::makeInMemory();
    ExportName other;
    other.name = "Other";
    ExportName::saveFiles({read, other}, *store);
    EXPECT_EQ(ExportName::loadFiles(*store), (QList<ExportName>{read, other}));
    EXPECT_TRUE(ExportName::loadFolders(*store).isEmpty());
}

TEST_F(ExportNameTests, ExampleIsWhatTheSampleVersionWouldBeNamed) {
    ExportName name;
    name.elements = QStringList{"name:", "-", "date:"};
    EXPECT_EQ(name.example(), "ngc 869-20100816");
    // Every token the sample has a value for; the example passes through the same formats.
    name.makeLowerCase = false;
    name.elements = QStringList{"dec:", " ", "gain:", " ", "counter:"};
    name.counterStart = 42;
    EXPECT_EQ(name.example(), "+57.1500 50.00 042");
    // From ready values a token without one adds nothing; no level of a path is empty, so none
    // makes the name absolute.
    EXPECT_EQ(name.createNameWithDictionary({{"dec:", "X"}, {"counter:", "7"}}), "X  7");
    name.elements = QStringList{"path:", "x"};
    EXPECT_EQ(name.createNameWithDictionary({{"path:", "/a//b"}}), "_/a/_/bx");
}

// Names become file names: nothing in a value can climb out of the export folder or add levels,
// except the album path, whose levels are folders.
TEST_F(ExportNameTests, NamesAreSafeFileNamesAndPathsBecomeFolders) {
    ExportName name;
    name.makeLowerCase = false;
    name.elements = QStringList{"name:"};
    const struct {
        QString value;
        QString expected;
    } cases[] = {{"../x", ".._x"},
                 {"a/b", "a_b"},
                 {QString("a") + QChar(0) + "b", "a_b"},
                 {"tab	here", "tab_here"},
                 {".", "_"},
                 {"..", "__"},
                 {"/", "_"},
                 {".hidden", ".hidden"}};
    for (const auto& c : cases) {
        NameValues v;
        v.name = c.value;
        EXPECT_EQ(name.createName(v, {}, 1, kNow), c.expected) << c.value.toStdString();
    }
    // A literal with a slash stays one name.
    name.elements = QStringList{"a/", "name:"};
    NameValues v;
    v.name = "b";
    EXPECT_EQ(name.createName(v, {}, 1, kNow), "a_b");

    const QTemporaryDir dir;
    auto document = test::TestLibraryDocument::make(dir.path());
    ASSERT_TRUE(document);
    test::LibraryBuilder build(document->context());
    auto top = build.album("My Folder");
    auto album = build.album("My Album", 1, top);
    auto version = build.loose(album);
    version->setName("NGC 869");
    name.elements = QStringList{"path:", "/", "name:"};
    EXPECT_EQ(name.createName(*version, {}, 1), "My Folder/My Album_NGC 869");
    name.makeLowerCase = true;
    name.elements = QStringList{"path:"};
    EXPECT_EQ(name.createName(*version, {}, 1), "my folder/my album");
    // Levels named "." or ".." stay inside.
    top->setName("..");
    album->setName(".");
    EXPECT_EQ(name.createName(*version, {}, 1), "__/_");
    name.elements = QStringList{"album:", "-", "filter:"};
    version->setFilterName("Ha");
    album->setName("M/31");
    EXPECT_EQ(name.createName(*version, {}, 1), "m_31-ha");
}

// A name read from a version reads only the attributes its tokens show: each token, alone and
// all together, names a version with every attribute set as the complete reading does, and a plan
// made once names each version with its own values.
TEST_F(ExportNameTests, NamesFromVersionsReadWhatTheirTokensShow) {
    const QTemporaryDir dir;
    auto document = test::TestLibraryDocument::make(dir.path());
    ASSERT_TRUE(document);
    test::LibraryBuilder build(document->context());
    auto album = build.album("Andromeda", 1, build.album("Deep Sky"));
    const auto fill = [&](int n) {
        auto version = build.loose(album);
        version->setName(QString("V%1").arg(n));
        version->setStatus("final");
        version->setObserverName("Ann");
        version->setTelescopeName("ED80");
        version->setCameraName("Cam");
        version->setFilterName(n == 1 ? "Ha" : "OIII");
        version->setImageType("Light");
        version->setObjectName("M 31");
        version->setApertureDiameter(0.08);
        version->setFocalLength(0.6);
        version->setLatitude(37.77 + n);
        version->setLongitude(-122.4469);
        version->setRightAscension(10.68 * n);
        version->setDeclination(41.27);
        version->setAzimuth(42.31);
        version->setAltitude(67.07);
        version->setAirmass(1.09);
        version->setTemperature(-20);
        version->setBinningWidth(2);
        version->setBinningHeight(3);
        version->setExposureDuration(300 * n);
        version->setCanvasWidth(765);
        version->setCanvasHeight(510);
        version->setIsoSpeed(200);
        version->setPedestal(100);
        version->setGain(50);
        version->setConstellation(Constellation::codeForAbbreviation(u"And"));
        version->setExposureDate(QDateTime(QDate(2010, 8, 16), QTime(22, 50 + n, 0, 250), Qt::UTC));
        return version;
    };
    const auto first = fill(1), second = fill(2);

    ExportName all;
    all.makeLowerCase = false;
    for (int i = 0; i < int(ExportName::kTokenCount); ++i) {
        if (ExportName::token(i).contains("(sys)"))
            continue; // the current time
        ExportName one;
        one.makeLowerCase = false;
        one.elements = QStringList{ExportName::token(i)};
        EXPECT_EQ(one.createName(*first, "Cust", 7), one.createName(NameValues::of(*first), "Cust", 7))
            << one.elements.first().toStdString();
        all.elements << ExportName::token(i) << "|";
    }
    const NamePlan plan(all);
    for (const auto& version : {first, second}) {
        const QString expected = all.createName(NameValues::of(*version), "Cust", 7);
        EXPECT_EQ(plan.createName(*version, "Cust", 7), expected);
        EXPECT_FALSE(expected.contains(u'?')) << expected.toStdString();
    }
    EXPECT_NE(plan.createName(*first, "Cust", 7), plan.createName(*second, "Cust", 7));
    EXPECT_TRUE(all.validateName(*first, "Cust", 7));
}

// Counters and sexagesimal fields keep printf's widths and signs.
TEST_F(ExportNameTests, CounterAndSexagesimalFieldsKeepTheirWidths) {
    const NameValues none;
    const struct {
        qint32 counter, digits;
    } counters[] = {{7, 3}, {1234, 3}, {-7, 3}, {0, 1}, {5, 0}, {5, -2}, {42, 12}, {INT_MIN, 3}};
    for (const auto& c : counters)
        EXPECT_EQ(ExportName::tokenValue(ExportName::kCounterToken, none, {}, c.counter, c.digits, kNow),
                  QString::asprintf("%0*d", int(c.digits), int(c.counter)))
            << c.counter << " " << c.digits;

    const struct {
        int firstToken; // of three fields
        double degrees;
        QStringList expected;
    } fields[] = {{21, -89.99999999, {"-90", "00", "00"}}, {21, 5.25, {"+05", "15", "00"}},
                  {21, 0.0, {"+00", "00", "00"}},          {13, -179.5, {"-179", "30", "00"}},
                  {17, -15.0, {"23", "00", "00"}},         {17, 720.5, {"00", "02", "00"}}};
    for (const auto& f : fields) {
        NameValues v;
        v.declination = v.longitude = v.rightAscension = f.degrees;
        QStringList values;
        for (int i = 0; i < 3; ++i)
            values << ExportName::tokenValue(f.firstToken + i, v, {}, 1, 3, kNow);
        EXPECT_EQ(values, f.expected) << ExportName::token(f.firstToken).toStdString() << " " << f.degrees;
    }
}

} // namespace
} // namespace nl::exporting
