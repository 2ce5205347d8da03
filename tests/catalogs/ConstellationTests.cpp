/*
 * Checks constellation lookup in three layers: the table of texts and codes, the boundary table
 * for equinox 1875, and the path that precesses a position to 1875 and finds its record. Fixed
 * cases pin known answers, while larger sweeps hold one route against another: cell grid against
 * table walk, many threads against one, this code against two Python programs. Positions come in
 * two forms that are easy to mix up: abbreviationForRA takes degrees with the equinox last, the
 * ForEquinox calls take the equinox first and hours, hence the divisions by 15. Tests that need
 * Python modules skip when these are not installed.
 */
#include "catalogs/Constellation.h"
#include "catalogs/ConstellationBoundaries.h"
#include "platform/Dispatch.h"
#include "support/PythonPeer.h"
#include "support/QtPrinters.h"
#include "support/TestPaths.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <limits>
#include <numbers>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl {
namespace {

using constellation_detail::kConstellationBoundaries;

// Pins the texts exactly as the table spells them, including "Ophiucus" and "Canun Venaticorum".
// Changing a spelling in the table fails here and in the lookup test below, which expects 0 for
// "Ophiuchus" and "Canum Venaticorum".
TEST(Constellation, TableRowsAndKeptSpellings) {
    struct Row {
        int code;
        const char16_t* abbreviation;
        const char16_t* genitive;
        const char16_t* name;
    };
    const Row rows[] = {
        {1, u"And", u"Andromedae", u"Andromeda"},
        {9, u"Boo", u"Bootis", u"Boötes"},
        {18, u"Cha", u"Chamaleontis", u"Chamaleon"},
        {20, u"CMa", u"Canis Majoris", u"Canis Major"},
        {30, u"CVn", u"Canun Venaticorum", u"Canes Venatici"},
        {59, u"Oph", u"Ophiuchi", u"Ophiucus"},
        {80, u"TrA", u"Trianguli Australis", u"Triangulum Australe"},
        {84, u"UMi", u"Ursae Minoris", u"Ursa Minor"},
        {88, u"Vul", u"Vulpeculae", u"Vulpecula"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(Constellation::abbreviationWithCode(r.code), QString::fromUtf16(r.abbreviation));
        EXPECT_EQ(Constellation::genitiveWithCode(r.code), QString::fromUtf16(r.genitive));
        EXPECT_EQ(Constellation::nameWithCode(r.code), QString::fromUtf16(r.name));
    }
    // Every row reads back by each of its texts, and no two rows share one.
    std::set<QString> seen;
    // Codes start at 1, since 0 is what a lookup returns when it finds nothing. Going from code to
    // text and back to the same code also proves the texts unique within each column, as a shared
    // text could lead back to one code only.
    for (int code = 1; code <= Constellation::kCount; ++code) {
        EXPECT_EQ(Constellation::codeForAbbreviation(Constellation::abbreviationWithCode(code)), code);
        EXPECT_EQ(Constellation::codeForGenitive(Constellation::genitiveWithCode(code)), code);
        EXPECT_EQ(Constellation::codeForName(Constellation::nameWithCode(code)), code);
        // Lower case is used because the lookups ignore case: two abbreviations that differed only
        // in case would be the same key. The second member of insert's result is false for a
        // duplicate.
        EXPECT_TRUE(seen.insert(Constellation::abbreviationWithCode(code).toLower()).second) << code;
    }
    // Codes outside the table give empty texts rather than reading past it.
    for (const int code : {0, -1, 89, std::numeric_limits<std::int32_t>::min()}) {
        // 0 must be accepted here because a failed lookup hands it on. The smallest 32-bit value
        // is included because subtracting 1 from it to form an index would overflow if done before
        // the range check.
        EXPECT_TRUE(Constellation::abbreviationWithCode(code).isEmpty()) << code;
        EXPECT_TRUE(Constellation::genitiveWithCode(code).isEmpty()) << code;
        EXPECT_TRUE(Constellation::nameWithCode(code).isEmpty()) << code;
    }
}

TEST(Constellation, LookupsIgnoreCaseAndMatchWholeTexts) {
    struct Case {
        // A plain function pointer lets one table drive three lookups. The lambdas below convert
        // to it only because they capture nothing.
        int (*lookup)(QStringView);
        const char16_t* text;
        int code;
    };
    const auto abbreviation = [](QStringView t) { return Constellation::codeForAbbreviation(t); };
    const auto genitive = [](QStringView t) { return Constellation::codeForGenitive(t); };
    const auto name = [](QStringView t) { return Constellation::codeForName(t); };
    // Each lookup searches its own column, so "Andromeda" is no genitive and "Andromedae" no name.
    // A prefix ("UM") or a trailing space ("UMi ") finds nothing, "BOÖTES" shows that case folding
    // reaches beyond ASCII, and "Bootes" shows that the diaeresis counts.
    const Case cases[] = {
        {abbreviation, u"umi", 84},
        {abbreviation, u"UMI", 84},
        {abbreviation, u"XYZ", 0},
        {abbreviation, u"", 0},
        {abbreviation, u"UM", 0},
        {abbreviation, u"UMi ", 0},
        {name, u"Ophiuchus", 0},
        {name, u"ophiucus", 59},
        {genitive, u"ophiuchi", 59},
        {name, u"Bootes", 0},
        {name, u"BOÖTES", 9},
        {name, u"canes venatici", 30},
        {genitive, u"Canum Venaticorum", 0},
        {genitive, u"canun venaticorum", 30},
        {name, u"Chamaeleon", 0},
        {genitive, u"Andromeda", 0},
        {name, u"Andromedae", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.lookup(QString::fromUtf16(c.text)), c.code) << QString::fromUtf16(c.text).toStdString();
}

TEST(Constellation, PositionsAtEquinox2000) {
    struct Case {
        double ra;
        double dec;
        const char* abbreviation;
    };
    // Right ascensions are in degrees and may lie outside 0 to 360. At a pole the right ascension
    // has no effect, so 0 and 123.4 at −90° must both give Oct.
    const Case cases[] = {
        {83.82, -5.39, "Ori"},  {37.95, 89.26, "UMi"}, {0, 0, "Psc"},
        {180, 0, "Vir"},        {266.4, -29.0, "Sgr"}, {10.68, 41.27, "And"},
        {0, -90, "Oct"},        {123.4, -90, "Oct"},   {0, 90, "UMi"},
        {279.23, 38.78, "Lyr"}, {201.3, -43.0, "Cen"}, {-270.0, 0, "Ori"}, // −270° is 90°
    };
    for (const Case& c : cases)
        EXPECT_EQ(Constellation::abbreviationForRA(c.ra, c.dec, 2000.0), QLatin1StringView(c.abbreviation))
            << c.ra << ", " << c.dec;
    // The hour form is the same lookup.
    EXPECT_EQ(Constellation::abbreviationForEquinox(2000.0, 83.82 / 15, -5.39), QStringLiteral("Ori"));
    EXPECT_EQ(Constellation::codeForEquinox(2000.0, 83.82 / 15, -5.39), 60);
    // Positions that are not numbers fall to the last record.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Comparisons with NaN are false, so no record's limits can accept such a position. Each
    // coordinate is tried alone, because a valid value in one must not rescue the other.
    EXPECT_EQ(Constellation::abbreviationForRA(nan, 10, 2000.0), QStringLiteral("Oct"));
    EXPECT_EQ(Constellation::abbreviationForRA(10, nan, 2000.0), QStringLiteral("Oct"));
}

// The equinox matters: one point given at four equinoxes (precessed by astropy's FK5) stays in its
// constellation, while its J2000 numbers read as 1875 coordinates fall into the neighbour.
TEST(Constellation, PrecessesFromTheGivenEquinox) {
    struct Case {
        double equinox, ra, dec;
        const char* abbreviation;
    };
    // The numbers 9.9213, 46.4369 appear twice: as equinox 2000 they give And, as equinox 1875
    // they give Cas. The pair 193.7316, −19.004 does the same with Crv and Vir, so a lookup that
    // ignored its equinox would fail one row of each pair.
    const Case cases[] = {
        {2000, 9.9213, 46.4369, "And"},    {1875, 8.2065, 45.7495, "And"},
        {1950, 9.2323, 46.1624, "And"},    {2100, 11.3117, 46.984, "And"},
        {1875, 9.9213, 46.4369, "Cas"},    {2000, 193.7316, -19.004, "Crv"},
        {1875, 192.0782, -18.3255, "Crv"}, {2100, 195.0615, -19.5431, "Crv"},
        {1875, 193.7316, -19.004, "Vir"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Constellation::abbreviationForRA(c.ra, c.dec, c.equinox), QLatin1StringView(c.abbreviation))
            << c.equinox << ": " << c.ra << ", " << c.dec;
    // At equinox 1875 the rotation is the identity.
    const auto at1875 = constellation_detail::positionAt1875(1875.0, 16.2, -15.5);
    // positionAt1875 works in hours and degrees, so 16.2 is an hour value. The small tolerance
    // allows for rounding on the way through a unit vector and back.
    EXPECT_NEAR(at1875.rightAscensionHours, 16.2, 1e-9);
    EXPECT_NEAR(at1875.declinationDegrees, -15.5, 1e-9);
}

// Later positions depend on both the values and the order of this table. A record has a lower
// declination but no upper one, so the records before it are what bound it from above.
TEST(ConstellationBoundaries, TableAsPublished) {
    ASSERT_EQ(kConstellationBoundaries.size(), 357u);
    struct Record {
        // The fields are float because the comparisons are exact: 86.1667 has no exact binary
        // form, and the double nearest to it differs from the float.
        float lowerRA, upperRA, lowerDec;
        const char* abbreviation;
    };
    const Record first[] = {{0, 24, 88, "UMi"},
                            {8, 14.5f, 86.5f, "UMi"},
                            {21, 23, 86.1667f, "UMi"},
                            {18, 21, 86, "UMi"},
                            {0, 8, 85, "Cep"}};
    for (std::size_t i = 0; i < std::size(first); ++i) {
        EXPECT_EQ(kConstellationBoundaries[i].lowerRA, first[i].lowerRA) << i;
        EXPECT_EQ(kConstellationBoundaries[i].upperRA, first[i].upperRA) << i;
        EXPECT_EQ(kConstellationBoundaries[i].lowerDec, first[i].lowerDec) << i;
        EXPECT_STREQ(kConstellationBoundaries[i].abbreviation, first[i].abbreviation) << i;
    }
    // The last record spans 0 to 24 h down to −90°, so it takes whatever the earlier records leave
    // over.
    const auto& last = kConstellationBoundaries.back();
    EXPECT_EQ(last.lowerRA, 0);
    EXPECT_EQ(last.upperRA, 24);
    EXPECT_EQ(last.lowerDec, -90);
    EXPECT_STREQ(last.abbreviation, "Oct");
    // Every abbreviation is spelled exactly as in the constellation table; all 88 occur; both
    // parts of Serpens are "Ser"; the lower declinations never increase.
    std::set<int> codes;
    for (std::size_t i = 0; i < kConstellationBoundaries.size(); ++i) {
        const auto& r = kConstellationBoundaries[i];
        const int code = Constellation::codeForAbbreviation(QString::fromLatin1(r.abbreviation));
        // A code of 0 ends the test here, since the checks that follow would say nothing useful
        // about an unknown abbreviation.
        ASSERT_NE(code, 0) << r.abbreviation;
        // codeForAbbreviation ignores case, so finding a code does not prove the spelling. Reading
        // the abbreviation back from the code does.
        EXPECT_EQ(Constellation::abbreviationWithCode(code), QLatin1StringView(r.abbreviation));
        EXPECT_EQ(constellation_detail::recordCode(int(i)), code);
        codes.insert(code);
        // The strict order means that no record wraps through 0 h; a region across that line needs
        // a record on each side.
        EXPECT_LT(r.lowerRA, r.upperRA) << i;
        if (i > 0) {
            EXPECT_LE(r.lowerDec, kConstellationBoundaries[i - 1].lowerDec) << i;
        }
    }
    EXPECT_EQ(codes.size(), 88u);
}

// The committed table is what the generator makes of astropy's copy of the published data.
TEST(ConstellationBoundaries, GeneratorReproducesTheCommittedTable) {
    const QString script = NL_TEST_PATH(NL_TEST_SOURCE_DIR, "/../tools/data/constellation_boundaries.py");
    const QString committed =
        NL_TEST_PATH(NL_TEST_SOURCE_DIR, "/../src/catalogs/ConstellationBoundaryTable.cpp");
    // A missing script is a failure, unlike missing Python modules, which only skip the test.
    ASSERT_TRUE(QFileInfo::exists(script));
    const auto python = test::pythonWithModules({QStringLiteral("astropy")});
    if (!python)
        GTEST_SKIP() << "python3 with astropy is not installed";
    const auto run = test::runPython(*python, script);
    ASSERT_TRUE(run.started);
    ASSERT_EQ(run.exitCode, 0) << run.errorOutput.toStdString();
    QFile file(committed);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The comparison is byte for byte. The file is opened without text mode, so line endings count
    // too, and a hand edit of the table fails unless the generator produces the same bytes.
    EXPECT_EQ(run.output, file.readAll());
}

// The cell grid answers exactly as the walk through the table: at random positions, at every
// corner of the table (the edges belong to the cells above and to the right) and just beside them.
TEST(ConstellationBoundaries, GridAgreesWithTheWalk) {
    using constellation_detail::TablePosition;
    std::vector<TablePosition> positions;
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> ra(0, 24);
    // Declination is the arcsine of a uniform z, which spreads points evenly over the sphere; z =
    // 0.5 gives 30°. Drawing degrees uniformly would crowd the points towards the poles.
    std::uniform_real_distribution<double> z(-1, 1);
    for (int i = 0; i < 200000; ++i)
        positions.push_back({ra(random), std::asin(z(random)) * 180 / std::numbers::pi});
    std::vector<double> ras, decs;
    for (const auto& r : kConstellationBoundaries) {
        ras.push_back(r.lowerRA);
        ras.push_back(r.upperRA);
        decs.push_back(r.lowerDec);
    }
    // Each right ascension edge is paired with each lower declination, not just those of the same
    // record, because grid lines from different records cross. That is 714 × 357 pairs with 10
    // positions each, about 2.5 million.
    for (const double a : ras) {
        for (const double d : decs) {
            for (const double da : {-1e-9, 0.0, 1e-9}) {
                for (const double dd : {-1e-9, 0.0, 1e-9})
                    positions.push_back({a + da, d + dd});
            }
            // This is the nearest representable point below and to the left of the corner, far
            // closer than 1e-9, so it catches a cell edge that is off by a single rounding step.
            positions.push_back({std::nextafter(a, -1.0), std::nextafter(d, -100.0)});
        }
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Values at or beyond the ends of the range, and NaN, would give a bad cell index if converted
    // without a check. The grid must answer them as the walk does.
    for (const TablePosition p : {TablePosition{24, 0}, TablePosition{-1e-12, 0}, TablePosition{5, -90.5},
                                  TablePosition{nan, 0}, TablePosition{5, nan}, TablePosition{5, 91}})
        positions.push_back(p);
    int mismatches = 0;
    for (const auto& p : positions) {
        const int walked = constellation_detail::recordCode(constellation_detail::walkBoundaryTable(p));
        // The count rises for each mismatch because the increment comes before the comparison, but
        // only the first nine are printed, so a broken grid does not flood the log.
        if (constellation_detail::boundaryCode(p) != walked && ++mismatches < 10)
            ADD_FAILURE() << p.rightAscensionHours << " h, " << p.declinationDegrees << "°";
    }
    EXPECT_EQ(mismatches, 0);
}

// Rounding in the rotation can carry w.z just past 1 next to the pole of 1875; asin would then
// give NaN, which fails every test of the table and used to land the point in Octans. Find such
// a point near the pole of 1875 as seen at some equinox, and check it lands in Ursa Minor.
TEST(Constellation, RoundingPastThePoleStaysInUrsaMinor) {
    using constellation_detail::precessedUnitVector;
    bool found = false;
    for (double equinox = 2100; equinox <= 2200 && !found; equinox += 1) {
        // The pole of 1875 at this equinox: the third row of R, read off R's images of the axes.
        const double vx = precessedUnitVector(equinox, 0, 0).z;
        const double vy = precessedUnitVector(equinox, 6, 0).z;
        const double vz = precessedUnitVector(equinox, 0, 90).z;
        double a = std::atan2(vy, vx);
        if (a < 0)
            a += 2 * std::numbers::pi;
        // atan2 gives radians, and the full circle 2π divided by 0.2617993878 comes to 24, so this
        // is in hours, as precessedUnitVector takes it.
        const double poleRA = a / 0.2617993878;
        const double poleDec = std::asin(std::clamp(vz, -1.0, 1.0)) / 0.01745329251994;
        // The search covers 601 × 601 points per equinox, reaching 9e-6 h and 9e-8° from the
        // computed pole. So close to it z differs from 1 by no more than rounding, which is where
        // a value above 1 can turn up.
        for (int i = -300; i <= 300 && !found; ++i) {
            for (int j = -300; j <= 300 && !found; ++j) {
                const double ra = poleRA + i * 3e-8;
                const double dec = poleDec + j * 3e-10;
                if (precessedUnitVector(equinox, ra, dec).z <= 1.0)
                    continue;
                found = true;
                const auto p = constellation_detail::positionAt1875(equinox, ra, dec);
                // A NaN declination fails this check too, since NaN is within no tolerance of 90.
                EXPECT_NEAR(p.declinationDegrees, 90.0, 1e-9);
                EXPECT_EQ(Constellation::abbreviationForEquinox(equinox, ra, dec), QStringLiteral("UMi"))
                    << equinox << ", " << ra << " h, " << dec << "°";
            }
        }
    }
    // Whether z passes 1 depends on the last bits of the machine's arithmetic, so finding no such
    // point proves nothing either way and is reported as a skip.
    if (!found)
        GTEST_SKIP() << "this machine's rounding never carries w.z past 1 here";
}

// Threads that look up positions at different equinoxes at once get the answers one thread gets:
// no thread sees another's precession matrix.
TEST(Constellation, ConcurrentLookupsAtManyEquinoxes) {
    struct Query {
        double equinox, ra, dec;
        std::int32_t expected;
    };
    std::vector<Query> queries;
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> ra(0, 360), z(-1, 1);
    const double equinoxes[] = {1875, 1900, 1950, 2000, 2025.5, 2100};
    // Neighbouring queries have different equinoxes, as i % 6 steps through the list, so a matrix
    // kept from the previous lookup is wrong for the next one.
    for (int i = 0; i < 20000; ++i) {
        Query q{equinoxes[i % 6], ra(random), std::asin(z(random)) * 180 / std::numbers::pi, 0};
        // The expected codes are computed here on one thread, before the workers start, so they
        // cannot be affected by what is being tested.
        q.expected = Constellation::codeForEquinox(q.equinox, q.ra / 15, q.dec);
        queries.push_back(q);
    }
    std::atomic<int> wrong = 0;
    // The lambda captures by reference and the total is read straight afterwards, so this relies
    // on the call returning only when the eight workers have finished.
    dispatch::concurrentPerform(8, [&](std::size_t worker) {
        for (int pass = 0; pass < 3; ++pass) {
            // Workers start at different queries and step by 1, 2 or 3, so they drift apart and
            // use different equinoxes at the same time. Worker 1 steps by 2 and meets 1900, 2000
            // and 2100; worker 2 steps by 3 and meets 1950 and 2100.
            for (std::size_t i = worker; i < queries.size(); i += 1 + worker % 3) {
                const Query& q = queries[i];
                if (Constellation::abbreviationForRA(q.ra, q.dec, q.equinox) !=
                    Constellation::abbreviationWithCode(q.expected))
                    ++wrong;
            }
        }
    });
    EXPECT_EQ(wrong.load(), 0);
}

// Independent programs on 100 000 seeded random points: astropy's get_constellation and ephem's
// constellation. Only points off the boundaries count: those whose eight neighbours 30″ away (in
// the eight compass directions) have the same constellation here. There the abbreviations must be
// identical. Skipped where python3 with the peer is not installed.
struct SkyPoint {
    // Degrees. compareWith writes the array to a file as raw bytes, 16 per point with ra before
    // dec, so a change to these fields changes what the peer script reads.
    double ra;
    double dec;
};

// Moves a point along a great circle by radius in the direction bearing, both in radians, with
// bearing 0 north and π/2 east. The result is cos(radius) times the position plus sin(radius)
// times the direction. From ra 0, dec 0 with bearing π/2 it is (cos r, sin r, 0), a point r
// further east.
SkyPoint offsetPoint(SkyPoint p, double radius, double bearing) {
    const double a = p.ra * std::numbers::pi / 180, d = p.dec * std::numbers::pi / 180;
    const Vector3 position{std::cos(d) * std::cos(a), std::cos(d) * std::sin(a), std::sin(d)};
    // East and north are unit vectors at right angles to the position and to each other, so the
    // sum below stays of unit length. East depends on right ascension alone, so it is defined even
    // at a pole.
    const Vector3 east{-std::sin(a), std::cos(a), 0};
    const Vector3 north{-std::sin(d) * std::cos(a), -std::sin(d) * std::sin(a), std::cos(d)};
    const double c = std::cos(radius), s = std::sin(radius);
    const double ce = s * std::sin(bearing), cn = s * std::cos(bearing);
    const Vector3 q{c * position.x + ce * east.x + cn * north.x, c * position.y + ce * east.y + cn * north.y,
                    c * position.z + ce * east.z + cn * north.z};
    double ra = std::atan2(q.y, q.x) * 180 / std::numbers::pi;
    if (ra < 0)
        ra += 360;
    // Rounding can carry q.z slightly past 1 near a pole, where asin would give NaN; the clamp
    // prevents that.
    return {ra, std::asin(std::clamp(q.z, -1.0, 1.0)) * 180 / std::numbers::pi};
}

// Shares one set of points between the two peer tests. The set is built once, before the first
// test of the suite, because it takes up to nine lookups per point, and the tests then only read
// it.
class ConstellationPeers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::mt19937_64 random(20240619);
        std::uniform_real_distribution<double> ra(0, 360), z(-1, 1);
        s_points.resize(100000);
        s_offBoundary.resize(s_points.size());
        // 30″ is 30 / 3600 = 0.00833°, or about 1.45e-4 radians, the unit offsetPoint takes.
        const double radius = 30.0 / 3600 * std::numbers::pi / 180;
        for (std::size_t i = 0; i < s_points.size(); ++i) {
            s_points[i] = {ra(random), std::asin(z(random)) * 180 / std::numbers::pi};
            const std::int32_t centre =
                Constellation::codeForEquinox(2000.0, s_points[i].ra / 15, s_points[i].dec);
            bool same = true;
            // Bearings go round in steps of 45°, and the loop stops at the first neighbour with
            // another code. Points this close to a boundary are left out because small differences
            // in precession between programs could put them on either side.
            for (int k = 0; k < 8 && same; ++k) {
                const SkyPoint n = offsetPoint(s_points[i], radius, k * std::numbers::pi / 4);
                same = Constellation::codeForEquinox(2000.0, n.ra / 15, n.dec) == centre;
            }
            s_offBoundary[i] = same;
        }
    }

    // Runs the peer and compares its answers at the off-boundary points.
    static void compareWith(const char* peer, const QStringList& modules) {
        const auto python = test::pythonWithModules(modules);
        // The skip and the ASSERT checks return from this function only, not from the calling
        // test, so the tests do nothing after calling it.
        if (!python)
            GTEST_SKIP() << "python3 with " << modules.join(QStringLiteral(", ")).toStdString()
                         << " is not installed";
        // The directory and the file in it are deleted when this object goes out of scope, so it
        // must outlive the script's run.
        QTemporaryDir directory;
        ASSERT_TRUE(directory.isValid());
        const QString path = directory.filePath(QStringLiteral("points.f64"));
        {
            // The inner block closes the file, which flushes it, before the script opens it.
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(reinterpret_cast<const char*>(s_points.data()),
                       qint64(s_points.size() * sizeof(SkyPoint)));
        }
        const auto run =
            test::runPython(*python, NL_TEST_PATH(NL_TEST_SOURCE_DIR, "/catalogs/constellation_peers.py"),
                            {QString::fromLatin1(peer), path});
        ASSERT_TRUE(run.started);
        ASSERT_EQ(run.exitCode, 0) << run.errorOutput.toStdString();
        // Answers are matched to points by line number. Without trimmed the final newline would
        // add an empty entry, and the size check below stops the test if a line is missing or
        // extra.
        const QList<QByteArray> answers = run.output.trimmed().split('\n');
        ASSERT_EQ(std::size_t(answers.size()), s_points.size());
        std::size_t compared = 0, differing = 0;
        for (std::size_t i = 0; i < s_points.size(); ++i) {
            if (!s_offBoundary[i])
                continue;
            ++compared;
            const QString ours = Constellation::abbreviationForRA(s_points[i].ra, s_points[i].dec, 2000.0);
            // Differences are counted to the end, but only the first ten are printed.
            if (ours != QString::fromLatin1(answers[qsizetype(i)]) && ++differing <= 10)
                ADD_FAILURE() << peer << " differs at " << s_points[i].ra << ", " << s_points[i].dec << ": "
                              << ours.toStdString() << " here, " << answers[qsizetype(i)].toStdString()
                              << " there";
        }
        std::cout << "[          ] " << peer << ": " << compared << " off-boundary points of "
                  << s_points.size() << " compared, " << differing << " differ\n";
        // Guards against an empty success: if the boundary filter threw out too much, few points
        // would be compared and no difference would mean little. More than 90 000 of the 100 000
        // must remain.
        EXPECT_GT(compared, s_points.size() * 9 / 10);
        EXPECT_EQ(differing, 0u);
    }

    // The two vectors run in parallel: entry i of s_offBoundary tells whether point i is to be
    // compared.
    static inline std::vector<SkyPoint> s_points;
    static inline std::vector<bool> s_offBoundary;
};

TEST_F(ConstellationPeers, AgreesWithAstropy) {
    // The first argument is passed to the script to choose the peer; the list names the modules
    // that must be present, or the test skips.
    compareWith("astropy", {QStringLiteral("astropy"), QStringLiteral("numpy")});
}

TEST_F(ConstellationPeers, AgreesWithEphem) {
    compareWith("ephem", {QStringLiteral("ephem"), QStringLiteral("numpy")});
}

} // namespace
} // namespace nl
