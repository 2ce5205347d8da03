/*
 * Builds MPC information and element files as byte arrays and checks how NLAMPC and NLAOrbit read,
 * refuse and cache them. The date rule comes first, since the half-year epoch it yields selects
 * the block inside an element file and names the dated file. The parsers are then run directly on
 * bytes or a QBuffer, and last the shared lists are read through an EphemerisFolder. Failures show
 * up as an empty list plus captured log lines, so the tests compare the exact messages and their
 * order. The shared lists outlive a single call, so a file written later is seen only after a
 * reset.
 */
#include "EphemerisFixtures.h"
#include "catalogs/JulianDate.h"
#include "catalogs/ephemerides/NLAMPC.h"
#include "platform/DeveloperLog.h"
#include "support/ExpectedAssertions.h"

#include <cmath>
#include <numbers>

#include <QBuffer>
#include <QDateTime>

#include <gtest/gtest.h>

namespace nl {
namespace {

using test::ElementRecord;
using test::EphemerisFolder;
using test::InfoRow;
using test::kmpcBlock;
using test::kmpcInfo;

// Midnight UTC by default, which gives a Julian date ending in .5 because Julian days begin at
// noon.
double julian(int year, int month, int day, int hour = 0) {
    return astronomy::jd(QDateTime(QDate(year, month, day), QTime(hour, 0), Qt::UTC));
}

TEST(NLAMPC, ElementEpochIsTheNearestHalfYear) {
    struct Case {
        double date;
        double epoch;
    };
    // For 10 April 2024, 1 January is 100 days back and 2 July 83 days ahead, so July wins. The
    // December 2029 case crosses into the next year.
    const Case cases[] = {
        {julian(2024, 4, 10), julian(2024, 7, 2)},
        {julian(2024, 4, 1), julian(2024, 1, 1)},      // 91 days before, 92 after
        {julian(2024, 10, 1, 12), julian(2024, 7, 2)}, // 91.5 days either way: the earlier
        {julian(2029, 12, 25), julian(2030, 1, 1)},
        {julian(2030, 1, 1), julian(2030, 1, 1)},
        {julian(2023, 7, 2, 6), julian(2023, 7, 2)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NLAMPC::orbitalElementsEpoch(c.date), c.epoch)
            << QString::number(c.date, 'f', 3).toStdString();
        // Epochs fall on midnight; .5 is exact in binary, so plain equality holds.
        EXPECT_EQ(std::fmod(NLAMPC::orbitalElementsEpoch(c.date), 1.0), 0.5);
    }
    // NaN compares unequal even to itself, so this case cannot go in the table above.
    EXPECT_TRUE(std::isnan(NLAMPC::orbitalElementsEpoch(std::nan(""))));
}

TEST(NLAMPC, InformationFilesAreReadOrRefusedWhole) {
    const QByteArray name56(56, 'x');
    // 32 header bytes and three records of 72 make 248 bytes, the length that the damaged variants
    // below contradict.
    const QByteArray good = kmpcInfo(
        {{3.34f, 0.12f, "(1) Ceres"}, {15.5f, 0.15f, name56}, {7.0f, 4.0f, QByteArray("1P/\0Halley", 10)}});
    auto entries = NLAMPC::infoFromData(good);
    ASSERT_OK(entries);
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[0], NLAMPC(3.34f, 0.12f, QStringLiteral("(1) Ceres")));
    EXPECT_EQ((*entries)[1].name(), QString::fromLatin1(name56)); // no NUL at all: taken whole
    EXPECT_EQ((*entries)[2].name(), QStringLiteral("1P/Halley")); // every NUL removed

    // Overwrites as many bytes as it is given, in a copy, so the size stays the same and only the
    // chosen field is wrong.
    const auto patched = [&](int offset, QByteArray bytes) {
        return QByteArray(good).replace(offset, bytes.size(), bytes);
    };
    // The first entry is one byte short of the header. In the last, 72·2^29 is 9·2^32 and vanishes
    // in 32 bits, leaving 32 + 72 = 104 = 0x68, so the length check has to be done in wider
    // arithmetic.
    const QByteArray bad[] = {
        good.left(31),
        patched(0, "KMPD"),
        patched(4, QByteArray(1, '\1')),
        patched(5, QByteArray(1, '\1')),
        patched(8, QByteArray("\x20\x00\x00\x00", 4)),  // length 32 with three records
        patched(20, QByteArray("\x02\x00\x00\x00", 4)), // two records in a length of three
        patched(24, QByteArray("\x38\x00\x00\x00", 4)), // record length 56
        good.chopped(1),                                // shorter than its length field
        // 32 + 72·n is 104, one record, in 32-bit arithmetic for n = 2^29 + 1
        patched(8, QByteArray("\x68\x00\x00\x00", 4)).replace(20, 4, QByteArray("\x01\x00\x00\x20", 4)),
    };
    for (const QByteArray& bytes : bad) {
        auto refused = NLAMPC::infoFromData(bytes);
        // Must stop the test here, as error() is only meaningful when no value is held.
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().localizedDescription(), QStringLiteral("Invalid MPC info file"));
    }

    EphemerisFolder folder;
    devlog::ScopedCapture capture;
    // Nothing has been written yet, which gives the first of the two messages; the damaged comet
    // file gives the second.
    EXPECT_TRUE(NLAMPC::asteroids()->empty());
    folder.write(QStringLiteral("MPCC"), bad[4]);
    EXPECT_TRUE(NLAMPC::comets()->empty());
    EXPECT_EQ(capture.messages(), QStringList({QStringLiteral("Missing MPC info file"),
                                               QStringLiteral("Invalid MPC info file")}));
    folder.write(QStringLiteral("MPCMP"), good);
    EXPECT_TRUE(NLAMPC::asteroids()->empty()); // read once per process
    // Drops the list cached from the missing file, so the next call reads the one just written.
    NLAMPC::resetSharedState();
    EXPECT_EQ(NLAMPC::asteroids()->size(), 3u);
    EXPECT_EQ(NLAMPC::asteroids(), NLAMPC::asteroids());
}

// Angles are in degrees and the mean motion, 0.2, in degrees per day: mean anomaly, perihelion,
// node, inclination, e, mean motion, a.
ElementRecord record(double m, double e, double a) {
    return {m, 10, 20, 5, e, 0.2, a};
}

TEST(NLAMPC, ElementFilesAreReadBlockByBlock) {
    const double epoch = julian(2024, 7, 2);
    // The first block has another epoch and must be skipped; the second matches but is empty, and
    // must not end the search before the third.
    const QByteArray file =
        kmpcBlock(julian(2024, 1, 1), {record(1, 0.1, 2.0)}) + kmpcBlock(epoch, {}) +
        kmpcBlock(epoch, {record(90, 0.2, 2.5), record(3, 1.0, 0.6), record(4, 1.5, -2.0)});
    QBuffer buffer;
    buffer.setData(file);
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    const auto orbits = NLAMPC::readOrbitalElements(buffer, QStringLiteral("MPCMP_2020"), epoch);
    ASSERT_EQ(orbits.size(), 3u);
    const double rad = std::numbers::pi / 180;
    // The orbit stores q = (1 − e)·a, here 2.0, and radians, with the inclination ahead of
    // perihelion and node.
    EXPECT_EQ(orbits[0],
              NLAOrbit(epoch, (1 - 0.2) * 2.5, 0.2, 5 * rad, 10 * rad, 20 * rad, 90 * rad, 0.2 * rad));
    EXPECT_EQ(orbits[1].q(), 0.6); // parabolic: the record's a is q
    // A hyperbolic record has a negative a, so q still comes out positive: −0.5 · −2 = 1.
    EXPECT_EQ(orbits[2].q(), (1 - 1.5) * -2.0);

    // Nothing for an epoch the file lacks, with the line of the end of the file.
    buffer.seek(0);
    devlog::ScopedCapture capture;
    EXPECT_TRUE(NLAMPC::readOrbitalElements(buffer, QStringLiteral("MPCMP_2020"), epoch + 1).empty());
    EXPECT_EQ(capture.messages(), QStringList(QStringLiteral("Error while reading orbital elements: ")));
}

TEST(NLAMPC, DamagedElementFilesGiveNothing) {
    const double epoch = julian(2024, 1, 1);
    // One record: 40 + 56 = 96 bytes, 0x60 in the length field.
    const QByteArray good = kmpcBlock(epoch, {record(1, 0.1, 2.0)});
    const auto patched = [&](int offset, QByteArray bytes) {
        return QByteArray(good).replace(offset, bytes.size(), bytes);
    };
    struct Case {
        const char* what;
        QByteArray bytes;
        const char* line;
    };
    // A header that contradicts itself is reported with the file's name, while data that runs out
    // gives the read error. The wrapping count makes 56·n = 2^32 + 24, hence 64. The last case is
    // consistent, 40 + 56·256 = 14376 = 0x3828, so only reading the records can reveal that 255
    // are absent.
    const Case cases[] = {
        {"short header", good.left(39), "Error while reading orbital elements: "},
        {"magic", patched(0, "kmpc"), "Invalid orbital elements file 'F'"},
        {"format 0", patched(4, QByteArray(1, '\0')), "Invalid orbital elements file 'F'"},
        {"length", patched(8, QByteArray("\x61\x00\x00\x00", 4)), "Invalid orbital elements file 'F'"},
        {"record length", patched(24, QByteArray("\x48\x00\x00\x00", 4)),
         "Invalid orbital elements file 'F'"},
        // 40 + 56·n is 64 in 32-bit arithmetic for n = 76695845
        {"wrapping length",
         patched(8, QByteArray("\x40\x00\x00\x00", 4)).replace(20, 4, QByteArray("\x25\x49\x92\x04", 4)),
         "Invalid orbital elements file 'F'"},
        {"truncated records", good.chopped(8), "Error while reading orbital elements: "},
        // a consistent header that claims far more records than the file holds
        {"records beyond the end",
         patched(8, QByteArray("\x28\x38\x00\x00", 4)).replace(20, 4, QByteArray("\x00\x01\x00\x00", 4)),
         "Error while reading orbital elements: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QBuffer buffer;
        buffer.setData(c.bytes);
        ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
        devlog::ScopedCapture capture;
        EXPECT_TRUE(NLAMPC::readOrbitalElements(buffer, QStringLiteral("F"), epoch).empty());
        // Comparing the whole list also proves that one failure logs one line.
        EXPECT_EQ(capture.messages(), QStringList(QString::fromLatin1(c.line)));
    }
}

// The decade file first, then the file of the epoch's date; an empty answer is cached too, and
// dates of the same half-year share one list.
TEST(NLAMPC, OrbitsComeFromTheDecadeThenTheDateFile) {
    EphemerisFolder folder;
    const double january2030 = julian(2030, 1, 1);
    folder.write(QStringLiteral("MPCMP_2030"), kmpcBlock(julian(2030, 7, 2), {record(1, 0.1, 2.0)}));
    folder.write(QStringLiteral("MPCMP_20300101"),
                 kmpcBlock(january2030, {record(2, 0.1, 2.0), record(3, 0.1, 2.0)}));

    // The epoch is 1 January 2030, so the decade is 2030 although the date lies in 2029. That file
    // holds only the July block, and the search goes on to the dated file.
    const auto december = NLAOrbit::asteroidOrbits(julian(2029, 12, 25));
    ASSERT_EQ(december->size(), 2u);
    EXPECT_EQ((*december)[0].t(), january2030);
    EXPECT_EQ(NLAOrbit::asteroidOrbits(julian(2030, 1, 20)), december);   // cached
    EXPECT_EQ(NLAOrbit::asteroidOrbits(julian(2030, 6, 20))->size(), 1u); // the decade file
    // Comets have files of their own, and none is written here. This runs before the capture
    // starts, so its messages stay out of the list compared below.
    EXPECT_TRUE(NLAOrbit::cometOrbits(julian(2030, 6, 20))->empty());

    devlog::ScopedCapture capture;
    // The epoch is 1 January 2031: the decade file is read to its end without a match, then the
    // dated file is missing, one message for each.
    const auto none = NLAOrbit::asteroidOrbits(julian(2031, 2, 1));
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(capture.messages(),
              QStringList({QStringLiteral("Error while reading orbital elements: "),
                           QStringLiteral("Missing orbital elements file 'MPCMP_20310101'")}));
    EXPECT_EQ(NLAOrbit::asteroidOrbits(julian(2031, 2, 2)), none);
    EXPECT_EQ(capture.messages().size(), 2); // no second read
}

} // namespace
} // namespace nl
