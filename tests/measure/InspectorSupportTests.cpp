// What the measure inspector drives the tools with: delayed calls, the comparison-star look-up
// and the photometry log.

#include "astrometry/WCS.h"
#include "astrometry/WCSTestSupport.h"
#include "catalogs/KcatFixtures.h"
#include "document/ManualClock.h"
#include "measure/ComparisonStarLookup.h"
#include "measure/DelayedCalls.h"
#include "measure/PhotometryLog.h"
#include "support/ConsoleLines.h"

#include <gtest/gtest.h>

namespace nl {
namespace {

using document::test::ManualClock;
using namespace std::chrono_literals;

TEST(DelayedCalls, ABurstRunsOnceAfterTheLastRequestPerOperationAndArgument) {
    auto clock = std::make_shared<ManualClock>();
    DelayedCalls calls(clock);
    int a = 0, b = 0, other = 0;
    const int first = 0, second = 0;
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            clock->advance(150ms);
        calls.perform("update", &first, 200ms, [&] { ++a; });
    }
    calls.perform("update", &second, 200ms, [&] { ++b; });
    calls.perform("other", &first, 200ms, [&] { ++other; });
    EXPECT_EQ(calls.pendingCount(), 3u);
    clock->advance(199ms);
    EXPECT_EQ(a + b + other, 0);
    clock->advance(1ms);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(other, 1);
    EXPECT_EQ(calls.pendingCount(), 0u);

    // A call may ask for itself again; cancelAll drops everything pending.
    calls.perform("update", &first, 100ms, [&] {
        ++a;
        calls.perform("update", &first, 100ms, [&] { ++a; });
    });
    clock->advance(100ms);
    EXPECT_TRUE(calls.isPending("update", &first));
    calls.cancelAll();
    clock->advance(1s);
    EXPECT_EQ(a, 2);

    // Dropping the calls cancels them.
    {
        DelayedCalls scoped(clock);
        scoped.perform("update", &first, 100ms, [&] { ++a; });
    }
    clock->advance(1s);
    EXPECT_EQ(a, 2);
}

// ---- Comparison stars.

class ComparisonStars : public ::testing::Test {
protected:
    void SetUp() override {
        wcs = WCS::initWithString(test::tanHeader());
        ASSERT_TRUE(wcs);
    }
    // The sky position of an image position.
    Point sky(Point image) const { return *wcs->pixelToWorld({image.x - 0.5, image.y - 0.5}); }
    // A star catalog of the given primary designation type with stars at image positions.
    std::shared_ptr<CatalogContainer> catalog(int type,
                                              const std::vector<std::pair<Point, kcat::Row>>& stars) {
        kcat::CatalogSpec spec = testing::tychoStarSpec();
        spec.ptype = std::uint64_t{1} << type;
        spec.fields = std::uint64_t{1} << type | 3ull << 32 | 1ull << 45 | 1ull << 46 | 1ull << 47;
        std::vector<kcat::Row> rows;
        std::int64_t code = 1;
        for (auto [at, row] : stars) {
            const Point p = sky(at);
            row.ra = p.x;
            row.dec = p.y;
            row.codes[type] = code++;
            rows.push_back(row);
        }
        const QString path =
            folder.write(QStringLiteral("c%1.kcat").arg(++files), testing::chunkOf(spec, rows));
        auto container = CatalogContainer::open(path);
        EXPECT_TRUE(container);
        return container ? *container : nullptr;
    }
    static kcat::Row v(double magnitude) {
        kcat::Row row;
        row.vmag = magnitude;
        return row;
    }

    std::shared_ptr<const WCS> wcs;
    testing::FileFolder folder;
    int files = 0;
};

TEST_F(ComparisonStars, TheBrightestStarOfTheFirstCatalogThatFindsOneAnswers) {
    using Type = CatalogObjectIdentifier::Type;
    const Point c{1000, 1000};
    // The radius is twice the diagonal pixel scale: about 2.8 pixels.
    const auto hr =
        catalog(Type::HR, {{{1002, 1000}, v(9.0)}, {{1000, 1002.5}, v(8.5)}, {{1004, 1000}, v(3)}});
    const auto tycho = catalog(Type::Tycho, {{{1000, 1000}, v(7.0)}});
    const auto messier = catalog(Type::Messier, {{{1000, 1000}, v(1.0)}});

    const auto inHr = ComparisonStarLookup({messier, hr, tycho}).magnitudeOfStarNearPoint(c, wcs.get(), 20);
    ASSERT_TRUE(inHr);
    EXPECT_NEAR(inHr->magnitude, 8.5, 0.01) << "the star 4 pixels off is outside the radius";
    EXPECT_EQ(inHr->error, 0.013);

    const auto tychoFirst = ComparisonStarLookup({tycho, hr}).magnitudeOfStarNearPoint(c, wcs.get(), 20);
    ASSERT_TRUE(tychoFirst);
    EXPECT_NEAR(tychoFirst->magnitude, 7.0, 0.01);

    const ComparisonStarLookup nine({catalog(Type::HR, {{{1000, 1000}, v(9.0)}})});
    const auto atNine = nine.magnitudeOfStarNearPoint(c, wcs.get(), 20);
    ASSERT_TRUE(atNine);
    EXPECT_NEAR(atNine->magnitude, 9.0, 0.01);
    EXPECT_EQ(atNine->error, 0.1);
    EXPECT_FALSE(nine.magnitudeOfStarNearPoint(c, wcs.get(), 8.9)) << "fainter than the limit";

    EXPECT_FALSE(ComparisonStarLookup({hr}).magnitudeOfStarNearPoint(c, nullptr, 20)) << "no WCS";
    EXPECT_FALSE(ComparisonStarLookup({messier}).magnitudeOfStarNearPoint(c, wcs.get(), 20))
        << "no star catalog";
}

TEST_F(ComparisonStars, AStarWithoutVTakesItsFirstKnownMagnitude) {
    using Type = CatalogObjectIdentifier::Type;
    kcat::Row red;
    red.rmag = 10.5;
    red.bmag = 11.5;
    kcat::Row none;
    const auto found =
        ComparisonStarLookup({catalog(Type::Tycho, {{{1000, 1000}, red}, {{1001, 1000}, none}})})
            .magnitudeOfStarNearPoint({1000, 1000}, wcs.get(), 20);
    ASSERT_TRUE(found);
    EXPECT_NEAR(found->magnitude, 10.5, 0.01);
    EXPECT_EQ(found->error, 0.1);
}

// ---- The log.

TEST(PhotometryLog, TheHeaderComesOnceBeforeTheFirstLine) {
    const test::ConsoleLines console;
    photometry_log::Entry entry;
    entry.jd = 2460000.5;
    entry.c = {160.5, 100.25};
    entry.v = {100.5, 100.5};
    entry.cnpix = "113.10 (210.49)";
    entry.vnpix = "113.10 (210.49)";
    entry.cbkg = "100.00 (2.00)";
    entry.vbkg = "99.98 (2.01)";
    entry.cflux = "50000.12 (250.00)";
    entry.vflux = "5000.01 (80.00)";
    entry.cmag = 10;
    entry.cmagError = 0.02;
    entry.vmag = "12.500 ± 0.025";
    const QString line =
        "2460000.500000,160.50 100.25,100.50 100.50,113.10 (210.49),113.10 (210.49),100.00 (2.00),"
        "99.98 (2.01),50000.12 (250.00),5000.01 (80.00),10.000 ± 0.020,12.500 ± 0.025";
    EXPECT_EQ(photometry_log::line(entry), line);

    photometry_log::write(entry, *NLFConsole::sharedConsole());
    photometry_log::write(entry, *NLFConsole::sharedConsole());
    const auto lines = console.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].s, photometry_log::header);
    EXPECT_EQ(lines[1].s, line);
    EXPECT_EQ(lines[2].s, line);
    for (const auto& l : lines) {
        EXPECT_EQ(l.ns, "phot");
        EXPECT_EQ(l.level, NLFConsole::LevelNormal);
    }
}

} // namespace
} // namespace nl
