// Positions against independent programs: the Swiss Ephemeris (swetest with its JPL-based files)
// and python3-ephem for the planets (the bundle series are fitted to VSOP87), ephem for minor
// bodies with the same elements, erfa's epv00 + moon98 for the Earth-Moon barycentre. The
// planetary tests use the generated bundle series (catalog_data) and skip when it has not been
// built.

#include "EphemerisFixtures.h"
#include "catalogs/JulianDate.h"
#include "catalogs/Vector3.h"
#include "catalogs/ephemerides/NLAObject.h"
#include "catalogs/ephemerides/NLAVSOP2013.h"
#include "foundation/math/MathFunctions.h"
#include "support/PythonPeer.h"
#include "support/TestPaths.h"

#include <cmath>
#include <cstdio>
#include <numbers>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl {
namespace {

const QString kPeerScript = NL_TEST_PATH(NL_TEST_SOURCE_DIR, "/catalogs/ephemerides/ephemeris_peers.py");
const QString kBundleSeries = NL_TEST_PATH(NL_CATALOG_DATA_DIR, "/VSOP2013-10");

// Rows of the peer's output, each a list of numbers.
std::vector<std::vector<double>> numbers(const QByteArray& output) {
    std::vector<std::vector<double>> rows;
    for (const QByteArray& line : output.split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        std::vector<double> row;
        for (const QByteArray& field : line.simplified().split(' '))
            row.push_back(field.toDouble());
        rows.push_back(row);
    }
    return rows;
}

double arcseconds(double ra1, double dec1, double ra2, double dec2) {
    return AngularSeparation(ra1, dec1, ra2, dec2) * 3600;
}

class EphemerisPeers : public testing::Test {
protected:
    void SetUp() override {
        if (!QFile::exists(kBundleSeries))
            GTEST_SKIP() << "the bundle series are not built (cmake --build build --target catalog_data)";
    }
};

// Planets at several dates against ephem's astrometric positions: within 30" (the observer here
// is the Earth-Moon barycentre, ephem's the geocentre: up to 25" for Venus and Mars when close)
// plus the error of ephem's own truncated VSOP87 (about 1", magnified by about r/Δ seen from the
// Earth) and, for Pluto, of the fit (under 5").
TEST_F(EphemerisPeers, PlanetsAgreeWithEphem) {
    const auto python = test::pythonWithModules({QStringLiteral("ephem")});
    if (!python)
        GTEST_SKIP() << "python3-ephem is not installed";
    test::EphemerisFolder folder;
    QFile::copy(kBundleSeries, folder.filePath(QStringLiteral("VSOP2013-10")));
    const double dates[] = {2415385.5, 2440587.5, 2451545.0, 2460400.5, 2469807.5, 2488000.5};
    QStringList args{QStringLiteral("planets")};
    for (double jd : dates)
        args << QString::number(jd, 'f', 6);
    const auto run = test::runPython(*python, kPeerScript, args);
    ASSERT_TRUE(run.started && run.exitCode == 0) << run.errorOutput.toStdString();
    const auto expected = numbers(run.output);
    ASSERT_EQ(expected.size(), std::size(dates) * 8);
    double worst = 0;
    for (std::size_t d = 0; d < std::size(dates); ++d) {
        const double jde = dates[d] + DeltaT(dates[d]) / 86400;
        const auto planets = NLAObject::planetsAround({0, 0}, 180, jde, 100);
        ASSERT_EQ(planets.size(), 8u);
        // Mercury, Venus, Mars … Pluto: the source's error (") and the semi-major axis (au).
        constexpr double sourceError[8] = {1, 1, 1, 1, 1, 1, 1, 5};
        constexpr double axis[8] = {0.39, 0.72, 1.52, 5.2, 9.55, 19.2, 30.1, 39.5};
        for (std::size_t k = 0; k < 8; ++k) {
            const auto& peer = expected[d * 8 + k];
            const double error = arcseconds(planets[k].ra(), planets[k].dec(), peer[0], peer[1]);
            worst = std::max(worst, error);
            const double magnification = std::max(1.0, axis[k] / planets[k].distance());
            EXPECT_LT(error, 35 + sourceError[k] * magnification)
                << planets[k].names()[0].toStdString() << " at JD " << dates[d];
        }
    }
    RecordProperty("worst_arcseconds", std::to_string(worst));
}

// The Swiss Ephemeris (Debian's swetest with the JPL-based files of swe-basic-data), the precise
// reference: its geocentric astrometric places (light time, no aberration, no deflection, ICRS)
// moved to the Earth-Moon barycentre, our observer, by the true geocentric Moon over 1 + EMRAT.
// Every second year from 1900 to 2100 (a step of two years and 7 days, so every season comes
// round), Mercury to Uranus within 2" (0.08" to 1.4"), Neptune within 2.1" (2.02"). The series
// reproduce VSOP87 to 0.2"; what is left is VSOP87's own departure from the JPL ephemerides,
// which grows for Uranus and Neptune away from 2000 (Neptune's heliocentric direction is 2.07"
// off in 2072).
TEST_F(EphemerisPeers, PlanetsAgreeWithTheSwissEphemeris) {
    const QString swetest = QStandardPaths::findExecutable(QStringLiteral("swetest"));
    const QString files = QStringLiteral("/usr/share/libswe/ephe");
    if (swetest.isEmpty() || !QFile::exists(files + QStringLiteral("/sepl_18.se1")) ||
        !QFile::exists(files + QStringLiteral("/semo_18.se1")))
        GTEST_SKIP() << "swetest or its ephemeris files (swe-basic-data) are not installed";
    test::EphemerisFolder folder;
    QFile::copy(kBundleSeries, folder.filePath(QStringLiteral("VSOP2013-10")));

    constexpr double first = 2415020.5, step = 2 * 365.25 + 7;
    constexpr int count = 100;
    // Rows of "name x y z" (au, ICRS) for `count` dates, one row per body and date.
    const auto places = [&](const QString& bodies, const QStringList& flags) {
        QProcess process;
        process.start(swetest, QStringList{QStringLiteral("-edir") + files, QStringLiteral("-eswe"),
                                           QStringLiteral("-bj%1").arg(first, 0, 'f', 6),
                                           QStringLiteral("-n%1").arg(count), QStringLiteral("-s%1").arg(step),
                                           QStringLiteral("-p") + bodies, QStringLiteral("-j2000"),
                                           QStringLiteral("-icrs"), QStringLiteral("-noaberr"),
                                           QStringLiteral("-nodefl"), QStringLiteral("-fPx"),
                                           QStringLiteral("-ep"), QStringLiteral("-head")} +
                                   flags);
        std::vector<Vector3> rows;
        if (!process.waitForFinished(60000) || process.exitCode() != 0)
            return rows;
        const QByteArray output = process.readAllStandardOutput();
        if (output.contains("Moshier")) // the files were not used
            return rows;
        for (const QByteArray& line : output.split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() == 4)
                rows.push_back({fields[1].toDouble(), fields[2].toDouble(), fields[3].toDouble()});
        }
        return rows;
    };
    const std::vector<Vector3> planets = places(QStringLiteral("2345678"), {});
    const std::vector<Vector3> moon = places(QStringLiteral("1"), {QStringLiteral("-true")});
    ASSERT_EQ(planets.size(), std::size_t(count) * 7);
    ASSERT_EQ(moon.size(), std::size_t(count));

    constexpr double emrat = 81.3005690741906; // the Earth/Moon mass ratio of the JPL files
    const char* names[7] = {"Mercury", "Venus", "Mars", "Jupiter", "Saturn", "Uranus", "Neptune"};
    double worst[7] = {};
    for (int d = 0; d < count; ++d) {
        const double jde = first + d * step;
        const auto found = NLAObject::planetsAround({0, 0}, 180, jde, 100);
        ASSERT_EQ(found.size(), 8u);
        const Vector3 offset = moon[std::size_t(d)];
        for (std::size_t k = 0; k < 7; ++k) {
            const Vector3 geocentric = planets[std::size_t(d) * 7 + k];
            const Vector3 fromBarycentre{geocentric.x - offset.x / (1 + emrat),
                                         geocentric.y - offset.y / (1 + emrat),
                                         geocentric.z - offset.z / (1 + emrat)};
            const double ra = std::atan2(fromBarycentre.y, fromBarycentre.x) * 180 / std::numbers::pi;
            const double dec =
                std::asin(fromBarycentre.z / VectorNorm(fromBarycentre)) * 180 / std::numbers::pi;
            ASSERT_EQ(found[k].names()[0].toStdString(), names[k]);
            const double error = arcseconds(found[k].ra(), found[k].dec(), ra, dec);
            worst[k] = std::max(worst[k], error);
            EXPECT_LT(error, k == 6 ? 2.1 : 2.0) << names[k] << " at JDE " << jde;
            EXPECT_NEAR(found[k].distance(), VectorNorm(fromBarycentre), 1e-5 * VectorNorm(fromBarycentre));
        }
    }
    for (std::size_t k = 0; k < 7; ++k) {
        std::printf("%-8s worst %.3f\"\n", names[k], worst[k]);
        RecordProperty(std::string("worst_arcseconds_") + names[k], std::to_string(worst[k]));
    }
}

// The Earth-Moon barycentre, heliocentric, against erfa's Earth (epv00) plus its Moon (moon98):
// the direction from the Sun within 0.15" (the fit's 0.08" and VSOP87's own error) and the
// distance within 100 km.
TEST_F(EphemerisPeers, EarthMoonBarycentreAgreesWithErfa) {
    const auto python = test::pythonWithModules({QStringLiteral("erfa")});
    if (!python)
        GTEST_SKIP() << "python3-erfa is not installed";
    const auto table = std::make_shared<const VSOPSeriesTable>(VSOPSeriesTable::load(kBundleSeries));
    QStringList args{QStringLiteral("emb")};
    std::vector<double> dates;
    for (double jde = 2415100.5; jde < 2488000; jde += 1733.7)
        dates.push_back(jde), args << QString::number(jde, 'f', 6);
    const auto run = test::runPython(*python, kPeerScript, args);
    ASSERT_TRUE(run.started && run.exitCode == 0) << run.errorOutput.toStdString();
    const auto expected = numbers(run.output);
    ASSERT_EQ(expected.size(), dates.size());
    for (std::size_t k = 0; k < dates.size(); ++k) {
        const auto pv = NLAVSOP2013(dates[k], table).eclipticHeliocentricPositionVelocity(3);
        ASSERT_TRUE(pv);
        const Vector3 ours = EclipticToEquatorial(pv->position);
        const Vector3 theirs{expected[k][0], expected[k][1], expected[k][2]};
        const Vector3 difference = VectorDifference(ours, theirs);
        EXPECT_LT(VectorNorm(difference) / VectorNorm(theirs) * 206264.806, 0.15) << "JDE " << dates[k];
        EXPECT_NEAR(VectorNorm(ours), VectorNorm(theirs), 100 / 1.495978707e8); // 100 km
    }
}

// Asteroids and comets in elliptic, parabolic, hyperbolic and barely hyperbolic orbits, written
// by the data generator from hand-made database rows, against ephem's bodies with the database's
// own elements: the generator's propagation to the file epoch, the parabolic convention and
// Kepler's equation in all three branches within 10", the H-G and comet magnitudes within 0.05.
TEST_F(EphemerisPeers, MinorBodiesAgreeWithEphem) {
    const auto python = test::pythonWithModules({QStringLiteral("ephem"), QStringLiteral("numpy")});
    if (!python)
        GTEST_SKIP() << "python3-ephem is not installed";
    test::EphemerisFolder folder;
    QFile::copy(kBundleSeries, folder.filePath(QStringLiteral("VSOP2013-10")));
    QTemporaryDir sources;
    const QByteArray asteroids =
        R"json({"fields":["full_name","H","G","epoch_mjd","e","a","q","i","om","w","ma"],"data":[
 ["     1 Ceres (A801 AA)","3.33","0.12","59800",".0786","2.7666","2.549","10.587","80.266","73.532","334.327"],
 ["     4 Vesta (A807 FA)","3.20","0.32","59800",".0884","2.3620","2.153","7.1408","103.80","151.26","61.192"],
 ["   433 Eros (A898 PA)","10.4",null,"59600",".2229","1.4580","1.133","10.829","304.30","178.88","246.90"],
 ["       (2010 AB)","18.2","0.15","60000",".4500","3.1000","1.705","25.000","10.000","200.00","20.000"]]})json";
    const QByteArray comets = R"json({"fields":["full_name","q","e","i","w","om","tp","M1"],"data":[
 ["    1P/Halley","0.58598","0.96714","162.26","111.33","58.420","2446467.395","5.5"],
 ["     C/2023 P1 (Test)","1.2000","1.0","47.3","75.0","280.0","2460395.50","9.0"],
 ["     C/2024 H1 (Test)","1.9000","1.0042","120.0","10.0","150.0","2460500.25","7.5"],
 ["     C/2022 E3 (Test)","0.7000","1.0","109.2","145.8","302.5","2460250.00","6.4"],
 ["     C/2005 J2 (Catalina)","4.287489327002505","1.000000000009894","150.803020510002","199.6426131192407","33.36950579774541","2453464.786251826177","9.0"]]})json";
    const auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile file(sources.filePath(name));
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    ASSERT_TRUE(write(QStringLiteral("a.json"), asteroids) && write(QStringLiteral("c.json"), comets));
    const auto generated =
        test::runPython(*python, NL_TEST_PATH(NL_DATA_TOOLS_DIR, "/kmpc_files.py"),
                        {folder.path(), QStringLiteral("--asteroids"), sources.filePath("a.json"),
                         QStringLiteral("--comets"), sources.filePath("c.json")});
    ASSERT_TRUE(generated.started && generated.exitCode == 0) << generated.errorOutput.toStdString();
    ASSERT_TRUE(
        write(QStringLiteral("both.json"), "{\"asteroids\":" + asteroids + ",\"comets\":" + comets + "}"));

    for (double jd : {2460400.5, 2460600.25}) {
        SCOPED_TRACE(jd);
        const auto run = test::runPython(
            *python, kPeerScript,
            {QStringLiteral("minor"), sources.filePath("both.json"), QString::number(jd, 'f', 6)});
        ASSERT_TRUE(run.started && run.exitCode == 0) << run.errorOutput.toStdString();
        const auto expected = numbers(run.output);
        ASSERT_EQ(expected.size(), 9u);
        const double jde = jd + DeltaT(jd) / 86400;
        auto found = NLAObject::asteroidsAround({0, 0}, 180, jde, 100);
        const auto foundComets = NLAObject::cometsAround({0, 0}, 180, jde, 100);
        found.insert(found.end(), foundComets.begin(), foundComets.end());
        ASSERT_EQ(found.size(), 9u);
        // ephem's own parabolic solution strays from Barker's equation in closed form (the
        // comet at r = 2.6 au comes out 2e-4 au closer to the Sun) and from its own hyperbolic
        // solution with e = 1 + 1e-7 by 17"; the parabolic rows get 30" and 5e-4 au.
        // The last comet lies barely above the parabola (e − 1 = 1e-11), 19 years and 37 au out.
        const bool parabolic[9] = {false, false, false, false, false, true, false, true, false};
        for (std::size_t k = 0; k < found.size(); ++k) {
            const auto& peer = expected[k];
            SCOPED_TRACE(found[k].names()[0].toStdString());
            // The geocentre sits up to 4700 km from the barycentre: 6.5" at 1 au.
            EXPECT_LT(arcseconds(found[k].ra(), found[k].dec(), peer[0], peer[1]),
                      (parabolic[k] ? 30 : 10) / std::min(1.0, peer[3]));
            EXPECT_NEAR(found[k].distance(), peer[3], parabolic[k] ? 5e-4 : 1e-4);
            EXPECT_NEAR(found[k].vmag(), peer[2], 0.05);
        }
    }
}

} // namespace
} // namespace nl
