/*
 * Checks the plate solver service against skies whose solution is known beforehand. Some tests
 * look at single steps: how a request expands into option sets, how remembered sets reorder them,
 * how catalog stars are projected and how a first solution is refined. The others write or open a
 * star catalog, render an image of its stars through a chosen gnomonic solution, solve that image
 * from a position hint and measure how far the found solution lies from the chosen one in pixels.
 * The option sets that solved are remembered in the user defaults on a queue, so tests swap in an
 * empty store and flush the queue before reading it.
 */
#include "KcatFixtures.h"
#include "WCSTestSupport.h"
#include "astrometry/NLWPlateSolverService.h"
#include "astrometry/Quads.h"
#include "foundation/math/MathFunctions.h"
#include "platform/UserDefaults.h"
#include "platform/device/CommandBuffer.h"
#include "support/TestPaths.h"
#include "support/sky/SkyGenerator.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <future>
#include <numbers>
#include <random>

#include <QString>

#include <gtest/gtest.h>

namespace nl {
namespace {

using namespace test::sky;
using Options = PlateSolverOptions;
using Request = PlateSolverRequestOptions;
// Radians per degree. Catalog rows, hints and solutions are in degrees, so each angle is
// multiplied by this before it goes into a trigonometric function and divided by it on the way
// back.
constexpr double kDeg = std::numbers::pi / 180;

// Each test starts with no remembered option sets.
class PlateSolverDefaults : public ::testing::Test {
protected:
    // Replaces the process-wide defaults with an empty in-memory store, so sets remembered on this
    // machine cannot change the order of the variations and the tests leave the real store as it
    // was.
    void SetUp() override {
        m_previous = UserDefaults::standard();
        UserDefaults::setStandard(UserDefaults::makeInMemory());
    }
    // The flush has to come before the real store is put back: a remembered set still waiting on
    // the queue would otherwise be written to the real store.
    void TearDown() override {
        flush();
        UserDefaults::setStandard(m_previous);
    }
    // Runs an empty block synchronously on the service's defaults queue. Solved option sets are
    // stored through that queue, so a read made without this wait could miss the latest ones.
    static void flush() {
        NLWPlateSolverService::defaultsQueue()->sync([] {});
    }

    // The store that was in place before the test, held here so that TearDown can restore it.
    std::shared_ptr<UserDefaults> m_previous;
};

using PlateSolverVariations = PlateSolverDefaults;

TEST_F(PlateSolverVariations, ExpandInTheirNestingOrder) {
    const auto all = NLWPlateSolverService::expandOptions({});
    // An empty request gives 3 × 4 × 4 combinations of sensitivity, frame factor and neighbours,
    // times 7 pixel scales and 5 windows: 48 × 35 = 1680.
    ASSERT_EQ(all.size(), 1680u);
    EXPECT_EQ(all.front(), (Options{6, 50, 1, 100, 1, 0.005, 3, 10}));
    EXPECT_EQ(all[1].iwindow, 20);   // window innermost
    // The five windows 10, 20, 30, 50 and 100 fill indices 0 to 4, so index 5 is the first set
    // where the next loop out has moved on, from 3 neighbours to 5.
    EXPECT_EQ(all[5].nneighbors, 5); // then neighbours
    EXPECT_EQ(all.back(), (Options{6, 5, 0.25, 100, 64, 0.005, 9, 100}));

    // The expected scales and windows are listed in the order in which they first appear in the
    // expansion, so a case checks the order of trial as well as the values.
    struct Case {
        const char* name;
        Request request;
        std::vector<double> scales, windows;
    };
    // A scale read from the image goes to the front only when the list lacks it: 1.5 is put before
    // 1, while 2 stays in second place. Windows larger than the number of points are dropped, so
    // 20 points leave 10 and 20, but a window given in the request is kept even at 500.
    const std::vector<Case> cases = {
        {"image scale first",
         {.pixelScaleFromImage = 1.5},
         {1.5, 1, 2, 4, 8, 16, 32, 64},
         {10, 20, 30, 50, 100}},
        {"image scale already listed",
         {.pixelScaleFromImage = 2},
         {1, 2, 4, 8, 16, 32, 64},
         {10, 20, 30, 50, 100}},
        {"fixed scale wins", {.pixelScale = 3, .pixelScaleFromImage = 1.5}, {3}, {10, 20, 30, 50, 100}},
        {"many points keep every window",
         {.maxPoints = 2000},
         {1, 2, 4, 8, 16, 32, 64},
         {10, 20, 30, 50, 100, 250, 500, 1000}},
        {"few points", {.maxPoints = 20}, {1, 2, 4, 8, 16, 32, 64}, {10, 20}},
        {"given window", {.maxPoints = 20, .iwindow = 500}, {1, 2, 4, 8, 16, 32, 64}, {500}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto variations = NLWPlateSolverService::expandOptions(c.request);
        // Collects the distinct values in order of first appearance. A set would lose the order
        // that the comparison below depends on.
        std::vector<double> scales, windows;
        for (const Options& v : variations) {
            if (std::find(scales.begin(), scales.end(), v.pixelScale) == scales.end())
                scales.push_back(v.pixelScale);
            if (std::find(windows.begin(), windows.end(), v.iwindow) == windows.end())
                windows.push_back(v.iwindow);
        }
        EXPECT_EQ(scales, c.scales);
        EXPECT_EQ(windows, c.windows);
        // The size must be the full product, which rules out a combination that is missing or
        // listed twice. With the image scale 1.5 added there are 8 scales and 5 windows, hence 48
        // × 40 = 1920 sets.
        EXPECT_EQ(variations.size(), 3 * 4 * 4 * c.scales.size() * c.windows.size());
    }
}

TEST_F(PlateSolverVariations, RecentSolutionsComeFirstWithoutDuplicatesAndAtMostAHundred) {
    const auto expanded = NLWPlateSolverService::expandOptions({});
    // With nothing remembered the order of the expansion is left untouched.
    EXPECT_EQ(NLWPlateSolverService::optimizeVariations(expanded), expanded);

    // A set from the middle of the expansion, added twice. It must appear once at the front and
    // vanish from its old place, which is why the size stays the same and the expansion's first
    // set follows directly.
    const Options remembered = expanded[700];
    NLWPlateSolverService::addSolutionOptions(remembered);
    NLWPlateSolverService::addSolutionOptions(remembered);
    flush();
    auto optimized = NLWPlateSolverService::optimizeVariations(expanded);
    ASSERT_EQ(optimized.size(), expanded.size());
    EXPECT_EQ(optimized.front(), remembered);
    EXPECT_EQ(optimized[1], expanded.front());

    // Adds scales 1 to 150, each going to the front. The list is cut to 100 entries, which leaves
    // 150 down to 51 and drops the set remembered above.
    for (int i = 0; i < 150; ++i) {
        Options o;
        o.pixelScale = 1 + i;
        NLWPlateSolverService::addSolutionOptions(o);
    }
    NLWPlateSolverService::addSolutionOptions(Options{.pixelScale = 120}); // already there: kept in place
    NLWPlateSolverService::addSolutionOptions(remembered); // pushed out meanwhile: back at the front
    flush();
    const auto recent = NLWPlateSolverService::recentSolutions();
    // With the remembered set back at index 0, scale 150 sits at index 1 and index i holds scale
    // 151 - i. That puts 120 at index 31 and 52 at index 99, while 51 has fallen off the end. Had
    // adding 120 again moved it to the front, it would stand at index 1.
    ASSERT_EQ(recent.size(), 100u);
    EXPECT_EQ(recent.front(), remembered);
    EXPECT_EQ(recent[1].pixelScale, 150);
    EXPECT_EQ(recent[31].pixelScale, 120);
    EXPECT_EQ(recent.back().pixelScale, 52);

    NLWPlateSolverService::reset();
    flush();
    EXPECT_TRUE(NLWPlateSolverService::recentSolutions().empty());
}

TEST_F(PlateSolverVariations, HandEditedEntriesAreSkipped) {
    // One valid property list and three spoiled copies: one lacks a key, one holds a number as
    // text and one holds an infinite window. The text "4" could be converted to a number, but an
    // entry with the wrong type is skipped all the same.
    QVariantMap good = Options{6, 10, 0.5, 100, 4, 0.005, 5, 20}.propertyList();
    QVariantMap missing = good;
    missing.remove(QStringLiteral("tolerance"));
    QVariantMap text = good;
    text.insert(QStringLiteral("pixelScale"), QStringLiteral("4"));
    QVariantMap infinite = good;
    infinite.insert(QStringLiteral("iwindow"), std::numeric_limits<double>::infinity());
    UserDefaults::standard()->setObject(
        QVariantList{QStringLiteral("junk"), missing, text, infinite, 42, good, good},
        QString::fromLatin1(NLWPlateSolverService::kRecentSolutionsKey));
    const auto recent = NLWPlateSolverService::recentSolutions();
    // Of the seven stored entries only the two equal valid ones can be read, and they collapse
    // into one.
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent.front(), Options::fromPropertyList(good));
    EXPECT_EQ(NLWPlateSolverService::optimizeVariations(NLWPlateSolverService::expandOptions({})).front(),
              recent.front());
}

TEST_F(PlateSolverVariations, AFixedScaleGoesBeforeRememberedSetsOfOtherScales) {
    // Two remembered sets, of which only the one with scale 3 also occurs in the expansion for a
    // fixed scale of 3. The other has scale 8, which that expansion cannot contain.
    Options other;
    other.pixelScale = 8;
    Options same;
    same.pixelScale = 3;
    same.nneighbors = 9;
    NLWPlateSolverService::addSolutionOptions(other);
    NLWPlateSolverService::addSolutionOptions(same);
    flush();
    const auto expanded = NLWPlateSolverService::expandOptions({.pixelScale = 3});
    const auto optimized = NLWPlateSolverService::optimizeVariations(expanded);
    // The set of scale 3 moves to the front without adding an entry. The set of scale 8 is new to
    // the list and is appended, so the size grows by exactly one and the foreign scale is tried
    // last.
    ASSERT_EQ(optimized.size(), expanded.size() + 1);
    EXPECT_EQ(optimized.front(), same);
    EXPECT_EQ(optimized.back(), other);
    for (std::size_t i = 0; i + 1 < optimized.size(); ++i)
        EXPECT_EQ(optimized[i].pixelScale, 3) << i;
}

TEST(PlateSolverProjection, GivesStandardCoordinatesInPixelsAndDropsTheFarSide) {
    // Stars east and north of the centre, one at 90° and one behind the sky of the tangent point.
    const Points stars({{10.1, 0}, {10, 0.1}, {100.5, 0}, {190, 0}, {10, 60}});
    // Receives the index in the input of each projected star. Dropped stars leave gaps, so a
    // position in the result cannot be used as an index into the catalog: the third projected
    // point here is star 4.
    std::vector<std::size_t> kept;
    const Points p = NLWPlateSolverService::projectCatalogStars(stars, {10, 0}, 1.0 / 3600, &kept);
    // Star 2 is 90.5° from the tangent point and star 3 is 180° away. A gnomonic projection
    // reaches only points less than 90° from its centre; beyond that the formula would mirror a
    // star onto the near side.
    EXPECT_EQ(kept, (std::vector<std::size_t>{0, 1, 4}));
    ASSERT_EQ(p.count(), 3u);
    // The unit is a pixel of 1″, with x growing to the east and y to the north. A star 0.1° away
    // lands at about 360.0004 pixels rather than 360, because the projection stretches with the
    // tangent of the distance; at 60° it is about 357261 pixels.
    EXPECT_NEAR(p.points()[0].x, std::tan(0.1 * kDeg) / (kDeg / 3600), 1e-6);
    EXPECT_NEAR(p.points()[0].y, 0, 1e-9);
    EXPECT_NEAR(p.points()[1].y, std::tan(0.1 * kDeg) / (kDeg / 3600), 1e-6);
    EXPECT_NEAR(p.points()[2].y, std::tan(60 * kDeg) / (kDeg / 3600), 1e-3);
}

// A sky of random stars around a few centres in a catalog written by the catalog writer, and
// images of it rendered through a known gnomonic solution.
struct Cap {
    // Centre and radius of the cap, all in degrees.
    double ra, dec, radius;
    int count;
};

struct Truth {
    std::shared_ptr<const WCS> wcs;
    std::shared_ptr<PixelBuffer> plane;
};

// Holds the shared sky and the helpers that turn it into images. The sky is built once for the
// suite and tests only read it; a test that needs other stars writes its own catalog into the same
// folder under another name.
class PlateSolverSky : public PlateSolverDefaults {
protected:
    static void SetUpTestSuite() {
        s_files = new testing::FileFolder;
        // A fixed seed, so the stars and therefore the results do not change from run to run.
        std::mt19937_64 random(7);
        std::uniform_real_distribution<double> unit(0, 1);
        // The caps cover the awkward places: one straddles right ascension 0, one reaches exactly
        // to the pole (88.5° + 1.5°), and two lie 20° apart at the same right ascension so that a
        // wrong hint can still point at real stars.
        const std::vector<Cap> caps = {
            {150, 30, 1.5, 9000}, {0.05, -20, 1.5, 9000}, {60, 88.5, 1.5, 9000}, {150, 50, 1.5, 9000}};
        for (const Cap& cap : caps) {
            // Uniform over the cap: the distance from its centre by the area it encloses.
            for (int i = 0; i < cap.count; ++i) {
                // A draw of 0 gives the centre and 1 the rim. A draw of 0.25 gives about 0.75° in
                // a cap of 1.5°, since half the radius encloses a quarter of the area.
                const double rho = std::acos(1 - unit(random) * (1 - std::cos(cap.radius * kDeg)));
                const double theta = 2 * std::numbers::pi * unit(random);
                const double d0 = cap.dec * kDeg, a0 = cap.ra * kDeg;
                // Moves from the cap's centre by rho along the position angle theta on the sphere,
                // with 0 towards north. Adding offsets to the coordinates instead would distort
                // the cap near the pole.
                const double sind =
                    std::sin(d0) * std::cos(rho) + std::cos(d0) * std::sin(rho) * std::cos(theta);
                // Rounding can carry the sine slightly past 1 next to the pole, where asin would
                // return NaN.
                const double d = std::asin(std::clamp(sind, -1.0, 1.0));
                const double a = a0 + std::atan2(std::sin(theta) * std::sin(rho) * std::cos(d0),
                                                 std::cos(rho) - std::sin(d0) * sind);
                kcat::Row row;
                // Adding two full turns before the remainder brings negative right ascensions into
                // [0, 360): -0.95° becomes 719.05° and then 359.05°.
                row.ra = std::fmod(a / kDeg + 720, 360);
                row.dec = d / kDeg;
                // Magnitudes run from 7 to 14 with far more faint stars than bright ones: a draw
                // of 0.5 gives about 12.5, so half of the stars are fainter than that.
                row.vmag = 7 + 7 * std::pow(unit(random), 0.35);
                // Numbers run on from cap to cap, starting at 1, so no two rows share one.
                row.codes[8] = std::int64_t(s_rows.size() + 1);
                s_rows.push_back(row);
            }
        }
        // The rows are also kept in memory after writing, because rendering and the check of the
        // brightest stars need the true positions and magnitudes independently of the catalog
        // reader.
        auto catalogs = writeCatalog(QStringLiteral("stars.kcat"), s_rows);
        ASSERT_TRUE(catalogs);
        s_catalogs = new CatalogContainer::ContainerList{std::move(*catalogs)};
    }
    static void TearDownTestSuite() {
        // The catalogs are released before the folder that their file was written to. The rows
        // must be emptied too, since a repeated run of the suite in the same process would append
        // to them.
        delete s_catalogs;
        delete s_files;
        s_rows.clear();
    }

    // A Tycho star catalog of the rows (their Tycho numbers in codes[8]).
    static std::optional<CatalogContainer::ContainerList> writeCatalog(const QString& name,
                                                                       const std::vector<kcat::Row>& rows) {
        // Gives nothing when the rows cannot be packed or the written file cannot be opened, so
        // callers assert on the result before using it. It needs the suite's folder and works only
        // after the suite has been set up.
        auto chunk = kcat::catalogChunk(testing::tychoStarSpec(), rows);
        if (!chunk)
            return std::nullopt;
        auto container = CatalogContainer::open(s_files->write(name, *chunk));
        if (!container)
            return std::nullopt;
        return CatalogContainer::ContainerList{*container};
    }

    // The solution of a width × height image centred on (ra, dec) at `scale` ″/px turned by
    // `rotation` degrees, east to the left; pixels `stretch` times as wide as high.
    static std::shared_ptr<const WCS> truthWCS(double ra, double dec, double scale, double rotation,
                                               std::int64_t width, std::int64_t height, double stretch = 1) {
        // Degrees per pixel and the cosine and sine of the rotation. With no rotation CD1_1 is -s
        // and CD2_2 is +s, so right ascension grows to the left and declination upwards. The
        // stretch multiplies the first column only, which is the step along x.
        const double s = scale / 3600, c = std::cos(rotation * kDeg), n = std::sin(rotation * kDeg);
        // Twelve decimals in exponent form keep rounding in the header far below the pixel errors
        // that the tests measure. FITS counts pixels from 1, so the reference pixel of a 1000
        // pixel side is written as 500.5 and stands for 499.5 in the zero-based coordinates used
        // elsewhere.
        const auto number = [](double v) { return QString::number(v, 'E', 12); };
        return WCS::initWithString(test::withEnd(test::cards({
            {"SIMPLE", "T"},
            {"BITPIX", "16"},
            {"NAXIS", "2"},
            {"NAXIS1", QString::number(width)},
            {"NAXIS2", QString::number(height)},
            {"CTYPE1", "'RA---TAN'"},
            {"CTYPE2", "'DEC--TAN'"},
            {"CRPIX1", number((width - 1) / 2.0 + 1)},
            {"CRPIX2", number((height - 1) / 2.0 + 1)},
            {"CRVAL1", number(ra)},
            {"CRVAL2", number(dec)},
            {"CD1_1", number(-s * c * stretch)},
            {"CD1_2", number(s * n)},
            {"CD2_1", number(s * n * stretch)},
            {"CD2_2", number(s * c)},
        })));
    }

    // Renders the catalog stars through the solution (or the given stars instead), Gaussian
    // profiles with sky (and the nebula, ADU per second at a pixel) and noise.
    static std::shared_ptr<PixelBuffer> render(const WCS& wcs, std::int64_t width, std::int64_t height,
                                               std::optional<std::vector<Star>> stars = std::nullopt,
                                               std::uint64_t seed = 1,
                                               std::function<double(double, double)> nebula = {}) {
        Scene scene;
        scene.skyLevel = 10;
        scene.nebula = std::move(nebula);
        // An empty list and no list differ: an empty list renders a frame without stars, while no
        // list draws the suite's sky.
        if (stars) {
            scene.stars = *stars;
        } else {
            for (const kcat::Row& row : s_rows) {
                // Stars up to 10 pixels outside the frame are kept, because the edge of their
                // profile can still reach into it. A star with no place in this projection is
                // skipped.
                const auto p = wcs.worldToPixel({row.ra, row.dec});
                if (!p || p->x < -10 || p->y < -10 || p->x > double(width) + 10 || p->y > double(height) + 10)
                    continue;
                // Flux follows the magnitude scale from 20000 at magnitude 7: magnitude 9.5 gives
                // 2000 and magnitude 14 about 32, so the faintest stars are weak against the sky.
                scene.stars.push_back({p->x, p->y, 20000 * std::pow(10, -0.4 * (*row.vmag - 7)), 3.2});
            }
        }
        Sensor sensor;
        sensor.width = width;
        sensor.height = height;
        const SkyGenerator generator(sensor, scene, seed);
        const Frame frame = generator.generate(frameSpec(FrameKind::Light, 30, seed));
        const std::vector<float> samples(frame.counts.begin(), frame.counts.end());
        auto plane = PixelBuffer::initWithData(std::as_bytes(std::span(samples)), std::uint64_t(width),
                                               std::uint64_t(height));
        EXPECT_TRUE(plane);
        return plane ? *plane : nullptr;
    }

    // Runs one request to its end.
    static PlateSolverOutcome run(const std::shared_ptr<PixelBuffer>& plane, Point hint,
                                  const Request& request, NLWPlateSolverService::ProgressHandler handler = {},
                                  const CatalogContainer::ContainerList* catalogs = nullptr,
                                  NLWPlateSolverService::MatchHook matchHook = {}) {
        // Each call makes its own service, on the suite's catalogs unless others are given. Only
        // the remembered option sets in the defaults carry over from one call to the next.
        const auto service = NLWPlateSolverService::make(catalogs ? *catalogs : *s_catalogs);
        service->setMatchHookForTesting(std::move(matchHook));
        // The promise turns the asynchronous solve into a blocking call. It lives on this stack
        // and the callback refers to it, which holds because the function waits for the outcome
        // before it returns. A request that never called back would hang the test here.
        std::promise<PlateSolverOutcome> done;
        service->solve(plane, hint, request, std::move(handler),
                       [&done](PlateSolverOutcome outcome) { done.set_value(std::move(outcome)); });
        auto result = done.get_future().get();
        // By the time the outcome has been handed over, the service must no longer count the
        // request as active.
        EXPECT_FALSE(service->hasActiveTasks());
        return result;
    }

    // RMS distance in pixels between where the two solutions put the sky of a grid of pixels.
    static double gridRMS(const WCS& found, const WCS& truth, std::int64_t width, std::int64_t height) {
        // Takes 11 × 11 pixels including the corners, sends each to the sky through the true
        // solution and back through the found one. A found solution shifted by 0.3 and 0.4 pixels
        // everywhere gives 0.5. Errors in scale and rotation show up most at the edges, which a
        // check of the centre alone would miss.
        double sum = 0;
        int n = 0;
        for (int i = 0; i <= 10; ++i)
            for (int j = 0; j <= 10; ++j) {
                const Point pixel{double(width - 1) * i / 10, double(height - 1) * j / 10};
                const auto sky = truth.pixelToWorld(pixel);
                const auto back = sky ? found.worldToPixel(*sky) : std::nullopt;
                // One pixel that cannot be mapped makes the result infinite, so that any upper
                // limit fails instead of the point being left out of the mean.
                if (!back)
                    return INFINITY;
                sum += std::pow(back->x - pixel.x, 2) + std::pow(back->y - pixel.y, 2);
                ++n;
            }
        return std::sqrt(sum / n);
    }

    static inline testing::FileFolder* s_files = nullptr;
    static inline CatalogContainer::ContainerList* s_catalogs = nullptr;
    static inline std::vector<kcat::Row> s_rows;
};

TEST_F(PlateSolverSky, SolvesHintedImagesToTheTrueSolution) {
    struct Case {
        const char* name;
        double ra, dec, scale, rotation;
        Point hint;
    };
    // Hints 0.1° off are 180 pixels away at 2″ per pixel. The image at declination 89.8° extends
    // past the pole, where the cap ends, so a part of it holds no stars at all.
    const Case cases[] = {
        {"mid declination", 150, 30, 2.0, 30, {150, 30.1}},
        {"across right ascension 0", 0.05, -20, 2.5, -70, {0.05, -19.95}},
        {"near the pole", 60, 88.5, 2.0, 160, {60, 88.6}},
        // The tangent point of the first match is the pole itself.
        {"hinted at the pole", 60, 89.8, 2.0, 160, {0, 90}},
        // Hinted west of right ascension 0: the solution still lies in [0, 360).
        {"hinted at a negative right ascension", 359.85, -20, 2.0, 10, {-0.3, -20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Forgets the set that solved the previous case, so that each case is solved from the
        // plain order of variations.
        NLWPlateSolverService::reset();
        flush();
        const auto truth = truthWCS(c.ra, c.dec, c.scale, c.rotation, 1000, 1000);
        ASSERT_TRUE(truth);
        const auto plane = render(*truth, 1000, 1000);
        const auto [solution, error] = run(plane, c.hint, {.pixelScaleFromImage = c.scale});
        EXPECT_FALSE(error);
        ASSERT_TRUE(solution);
        EXPECT_LT(gridRMS(*solution->wcs, *truth, 1000, 1000), 0.5);
        EXPECT_GE(solution->indexPairs.count(), 4u);
        EXPECT_GT(solution->duration, 0);
        // Two opposite corners and the centre. In an image across right ascension 0 these fall on
        // both sides of the wrap, so a solution that merely continued past 0 or 360 would be
        // caught.
        for (const Point pixel : {Point{0, 0}, Point{499.5, 499.5}, Point{999, 999}}) {
            const auto sky = solution->wcs->pixelToWorld(pixel);
            ASSERT_TRUE(sky);
            EXPECT_GE(sky->x, 0);
            EXPECT_LT(sky->x, 360);
        }
        EXPECT_GE(solution->wcs->fiducialWorldPoint().x, 0);
        EXPECT_LT(solution->wcs->fiducialWorldPoint().x, 360);
        // A success is remembered and tried first next time.
        flush();
        ASSERT_FALSE(NLWPlateSolverService::recentSolutions().empty());
        EXPECT_EQ(NLWPlateSolverService::recentSolutions().front(), solution->options);
    }
}

// A frame whose sky is mostly a bright nebula (up to 30 times the sky's level, with structure on
// a scale of 150 px) under stars whose brightest peaks stand some 50 times the noise above it is
// solved with a hint.
TEST_F(PlateSolverSky, SolvesAFrameUnderABrightNebulaWithAHint) {
    NLWPlateSolverService::reset();
    flush();
    const auto truth = truthWCS(150, 50, 2.0, 20, 1000, 1000);
    ASSERT_TRUE(truth);
    // The fluxes are a tenth of those that render gives to catalog stars, 2000 at magnitude 7, so
    // that the nebula outweighs most of them.
    std::vector<Star> stars;
    for (const kcat::Row& row : s_rows)
        if (const auto p = truth->worldToPixel({row.ra, row.dec});
            p && p->x > -10 && p->y > -10 && p->x < 1010 && p->y < 1010)
            stars.push_back({p->x, p->y, 2000 * std::pow(10, -0.4 * (*row.vmag - 7)), 3.2});
    // The bracket varies between 0.2 and 1, so the glow never becomes negative and reaches at most
    // 300 against a sky of 10. The waves repeat after about 302 pixels in x and 258 in y, which
    // puts bright and dark patches some 130 to 150 pixels apart.
    const auto nebula = [](double x, double y) {
        const double dx = x - 450, dy = y - 550;
        const double glow = std::exp(-(dx * dx + dy * dy) / (2 * 400.0 * 400.0));
        return 300 * glow * (0.6 + 0.4 * std::sin(x / 48) * std::cos(y / 41));
    };
    const auto plane = render(*truth, 1000, 1000, stars, 3, nebula);
    const auto [solution, error] = run(plane, {150.05, 50.05}, {.pixelScaleFromImage = 2.0});
    EXPECT_FALSE(error);
    ASSERT_TRUE(solution);
    EXPECT_LT(gridRMS(*solution->wcs, *truth, 1000, 1000), 0.5);
}

TEST_F(PlateSolverSky, SolvesImagesOfTheBundleStarCatalog) {
    auto bundle = CatalogContainer::open(NL_TEST_PATH(NL_CATALOG_DATA_DIR, "/stars.kcat"));
    if (!bundle)
        GTEST_SKIP() << "the bundle star catalog has not been built";
    const CatalogContainer::ContainerList catalogs{*bundle};
    struct Case {
        const char* name;
        double ra, dec, scale, rotation;
    };
    // 1000 × 1000 pixels of 6" (1.7°): a few dozen catalog stars each.
    const Case cases[] = {
        {"mid declination", 150, 30, 6, 30},
        {"across right ascension 0", 0, 10, 6, -70},
        {"with the pole in the image", 37.95, 89.5, 6, 160},
        {"southern sky", 201.3, -43, 6, 95},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto truth = truthWCS(c.ra, c.dec, c.scale, c.rotation, 1000, 1000);
        ASSERT_TRUE(truth);
        // The radius has to cover the corners of the frame: half the diagonal of 1000 pixels of 6″
        // is about 1.18°, inside the 1.5° asked for.
        auto objects = NLWPlateSolverService::catalogStarsAround(catalogs, {c.ra, c.dec}, 1.5, 20, 100000);
        ASSERT_TRUE(objects);
        std::vector<Star> stars;
        for (const CatalogObject& object : *objects) {
            const auto p = truth->worldToPixel({object.ra(), object.dec()});
            if (p && p->x > -10 && p->y > -10 && p->x < 1010 && p->y < 1010)
                stars.push_back({p->x, p->y, 20000 * std::pow(10, -0.4 * (object.vmag() - 7)), 3.2});
        }
        // Guards the premise: a field with too few stars would make a failed solve say nothing
        // about the solver.
        ASSERT_GE(stars.size(), 15u);
        const auto plane = render(*truth, 1000, 1000, stars);
        // The hint is 0.2° north of the centre, which is 120 pixels at this scale. Catalogs are
        // passed explicitly because the suite's own sky does not hold these stars.
        const auto [solution, error] =
            run(plane, {c.ra, c.dec + 0.2}, {.pixelScaleFromImage = c.scale}, {}, &catalogs);
        EXPECT_FALSE(error);
        ASSERT_TRUE(solution);
        const double rms = gridRMS(*solution->wcs, *truth, 1000, 1000);
        std::printf("%s: %zu stars in the image, %llu pairs, grid rms %.3f px\n", c.name, stars.size(),
                    static_cast<unsigned long long>(solution->indexPairs.count()), rms);
        EXPECT_LT(rms, 0.5);
    }
}

TEST_F(PlateSolverSky, RefinesFromFewStarsAsASimilarityAndFromManyAsAnAffineMapping) {
    // Pixels 0.4 % wider than high; detected stars 0.3 px off their true places; a first
    // solution 2 px and 0.2 % off, with its tangent point away from the image centre.
    const auto truth = truthWCS(150, 30, 2.0, 30, 1000, 1000, 1.004);
    // A rotation error of 0.05° and a scale error of 0.2 % on top of a shift of about 4.7″, or 2.4
    // pixels. Its pixels are square, so the stretch can only come from the refinement.
    const auto start = truthWCS(150.0012, 30.0008, 2.004, 30.05, 1000, 1000);
    ASSERT_TRUE(truth && start);
    struct Case {
        const char* name;
        int stars;
    };
    for (const Case& c : {Case{"six stars", 6}, Case{"sixteen stars", 16}}) {
        SCOPED_TRACE(c.name);
        std::vector<Point> detected, sky;
        for (int k = 0; k < c.stars; ++k) {
            // Multiples of the golden ratio's fraction spread any number of stars evenly without a
            // random generator. Star 0 lies at (100, 260) and star 1 at about (594, 566), and all
            // stay between 100 and 900.
            const Point p{100 + 800 * std::fmod(k * 0.618034, 1.0),
                          100 + 800 * std::fmod(k * 0.381966 + 0.2, 1.0)};
            sky.push_back(*truth->pixelToWorld(p));
            // The offsets differ from star to star but are fixed, at most 0.3 pixels along each
            // axis. The sky position is taken before the offset, so it stays true.
            detected.push_back({p.x + 0.3 * std::cos(2.1 * k), p.y + 0.3 * std::sin(1.7 * k)});
        }
        Options options;
        options.pixelScale = 2;
        const Points stars(detected), catalog(sky);
        // The first solution is passed with no pairs, so the refinement has to match detected and
        // catalog stars by itself. The count checked below shows that it paired all of them.
        const PlateSolution refined = NLWPlateSolverService::refine({options, start, stars, catalog, {}, 0},
                                                                    stars, catalog, {1000, 1000});
        // Compares the pointers: a refit makes a new solution object, whereas an unchanged one
        // would still be the object passed in.
        ASSERT_NE(refined.wcs, start) << "not refitted";
        EXPECT_EQ(refined.indexPairs.count(), std::uint64_t(c.stars));
        // The tangent point moves to the sky of the image centre.
        const Point reference = refined.wcs->fiducialPixelPoint();
        EXPECT_LT(std::hypot(reference.x - 499.5, reference.y - 499.5), 0.5);
        const Size scale = refined.wcs->pixelScaleSize();
        // Six stars fall below the split and sixteen above it. A similarity has to share the 0.4 %
        // stretch between the axes, about 0.2 % each, which is 1 pixel at 500 pixels from the
        // centre; hence the limit of 1.5 pixels here against 0.2 for the affine mapping.
        if (c.stars < 8) {
            // Square pixels: the stretch is left to the residuals rather than fitted to six
            // stars' position errors.
            EXPECT_NEAR(scale.width / scale.height, 1, 1e-9);
            EXPECT_LT(gridRMS(*refined.wcs, *truth, 1000, 1000), 1.5);
        } else {
            EXPECT_NEAR(scale.width / scale.height, 1.004, 0.0005);
            EXPECT_LT(gridRMS(*refined.wcs, *truth, 1000, 1000), 0.2);
        }
    }
}

TEST_F(PlateSolverSky, AHintFarFromTheImageCentreIsSolvedAgainAroundIt) {
    // 300 × 200 pixels: a hint more than 20 pixels (a tenth of the smaller side) from the image
    // centre is matched once more, around the sky of the image centre; a closer one is not.
    const auto truth = truthWCS(150, 30, 6, 10, 300, 200);
    const auto plane = render(*truth, 300, 200);
    const auto imageCentre = truth->pixelToWorld({150, 100});
    ASSERT_TRUE(imageCentre);
    struct Case {
        const char* name;
        double offset; // pixels right of the centre
        bool recentred;
    };
    for (const Case& c : {Case{"40 pixels off", 40, true}, Case{"10 pixels off", 10, false}}) {
        SCOPED_TRACE(c.name);
        // The hint is the true sky of a pixel beside the centre, so its error is exactly the
        // stated number of pixels: 40 pixels of 6″ are 240″.
        const auto hint = truth->pixelToWorld({149.5 + c.offset, 99.5});
        ASSERT_TRUE(hint);
        // Filled by the match hook with the tangent point of each match and whether it succeeded,
        // in the order in which the matches are made. It is read only after the request has ended.
        std::vector<std::pair<Point, bool>> matches;
        const auto [solution, error] =
            run(plane, *hint, {.maxPoints = 60, .pixelScale = 6}, {}, nullptr,
                [&matches](Point tangentPoint, bool solved) { matches.emplace_back(tangentPoint, solved); });
        ASSERT_TRUE(solution);
        EXPECT_FALSE(error);
        EXPECT_LT(gridRMS(*solution->wcs, *truth, 300, 200), 0.5);

        // Every match up to the first success is made around the hint.
        const auto first =
            std::find_if(matches.begin(), matches.end(), [](const auto& m) { return m.second; });
        // Must hold before the loop below, which includes the element that the iterator points at.
        ASSERT_NE(first, matches.end());
        for (auto m = matches.begin(); m <= first; ++m)
            EXPECT_LT(WCS::distanceFromWorld(m->first, *hint) * 3600, 0.01);
        // What follows the first success: nothing for the close hint, a single match for the far
        // one.
        const std::vector<std::pair<Point, bool>> after(first + 1, matches.end());
        if (!c.recentred) {
            EXPECT_TRUE(after.empty());
            continue;
        }
        // Then one more, around the sky of the image centre (within a pixel), which succeeds.
        ASSERT_EQ(after.size(), 1u);
        EXPECT_LT(WCS::distanceFromWorld(after[0].first, *imageCentre) * 3600, 6.0);
        EXPECT_TRUE(after[0].second);
    }
}

TEST_F(PlateSolverSky, SolvesWideFieldsOfTheBundleStarCatalogHintedFarFromTheirCentres) {
    // 18.6° × 14.7° frames (3912 × 3082 pixels of 17.1") of the real sky, hinted 3.3° from their
    // centres. A catalog field of a hundred stars around the hint holds too few of the frame's
    // stars to match; one that reaches over the whole frame whatever the hint's error, with as
    // many stars as put about a hundred in the frame, does.
    auto bundle = CatalogContainer::open(NL_TEST_PATH(NL_CATALOG_DATA_DIR, "/stars.kcat"));
    if (!bundle)
        GTEST_SKIP() << "the bundle star catalog has not been built";
    const CatalogContainer::ContainerList catalogs{*bundle};
    const std::int64_t width = 3912, height = 3082;
    const double scale = 17.1;
    struct Case {
        Point centre;
        double direction; // position angle of the hint from the centre, degrees
    };
    const Case cases[] = {{{150, 30}, 0}, {{266, -29}, 250}, {{10, 60}, 130}, {{200, -60}, 130}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "centre " << c.centre.x << ", " << c.centre.y);
        const auto truth = truthWCS(c.centre.x, c.centre.y, scale, 20, width, height);
        ASSERT_TRUE(truth);
        // Half the diagonal of the frame is about 11.8°, so a radius of 13° reaches past its
        // corners and the rendered sky has no empty edges.
        auto objects = NLWPlateSolverService::catalogStarsAround(catalogs, c.centre, 13, 20, 1000000);
        ASSERT_TRUE(objects);
        std::vector<Star> stars;
        for (const CatalogObject& object : *objects) {
            const auto p = truth->worldToPixel({object.ra(), object.dec()});
            if (p && p->x > -10 && p->y > -10 && p->x < double(width) + 10 && p->y < double(height) + 10)
                stars.push_back({p->x, p->y, 20000 * std::pow(10, -0.4 * (object.vmag() - 7)), 3.2});
        }
        const auto plane = render(*truth, width, height, stars);
        // Places the hint 3.3° away along a great circle, the same construction as for the stars
        // of a cap. That is about 695 pixels at this scale, and the assertion after it confirms
        // the distance.
        const double d0 = c.centre.y * kDeg, rho = 3.3 * kDeg, theta = c.direction * kDeg;
        const double sind = std::sin(d0) * std::cos(rho) + std::cos(d0) * std::sin(rho) * std::cos(theta);
        const Point hint{c.centre.x + std::atan2(std::sin(theta) * std::sin(rho) * std::cos(d0),
                                                 std::cos(rho) - std::sin(d0) * sind) / kDeg,
                         std::asin(sind) / kDeg};
        ASSERT_NEAR(WCS::distanceFromWorld(hint, c.centre), 3.3, 1e-9);
        const auto [solution, error] = run(plane, hint, {.pixelScale = scale}, {}, &catalogs);
        EXPECT_FALSE(error);
        ASSERT_TRUE(solution);
        EXPECT_LT(gridRMS(*solution->wcs, *truth, width, height), 0.5);
        // Clears the remembered sets for the next field. The first one starts empty through the
        // fixture.
        NLWPlateSolverService::reset();
        flush();
    }
}

TEST_F(PlateSolverSky, CatalogStarsAreTheBrightestOfTheCap) {
    // Catalog stars of magnitudes 7 to 14 around the first cap: the brightest `limit` of those
    // within the radius, whichever magnitude limit the query needs to reach to find them.
    for (const std::uint64_t limit : {3ull, 40ull, 700ull}) {
        SCOPED_TRACE(limit);
        // The radius of 1.2° stays inside the first cap of 1.5° and holds roughly 5800 of its 9000
        // stars, so even the largest limit of 700 cuts the list.
        const Point centre{150, 30};
        const double radius = 1.2;
        auto found = NLWPlateSolverService::catalogStarsAround(*s_catalogs, centre, radius, 20, limit);
        ASSERT_TRUE(found);
        // The expected list comes from a plain scan of all rows, which needs no magnitude limit or
        // catalog query. Both lists are compared place by place, so the service has to return the
        // stars brightest first.
        std::vector<double> expected;
        for (const kcat::Row& row : s_rows)
            if (AngularSeparation(row.ra, row.dec, centre.x, centre.y) <= radius)
                expected.push_back(*row.vmag);
        std::sort(expected.begin(), expected.end());
        expected.resize(std::min<std::size_t>(expected.size(), limit));
        ASSERT_EQ(found->size(), expected.size());
        for (std::size_t k = 0; k < expected.size(); ++k)
            EXPECT_NEAR((*found)[k].vmag(), expected[k], 0.01) << k;
    }
}

TEST_F(PlateSolverSky, SolvesAnImageFromExactlyFourMatchedQuads) {
    // Seven stars, brightest first: with three neighbours per quad only the first four anchors
    // have three later stars, so the image and the catalog field have four quads each, and the
    // solution rests on four matched quads.
    const auto truth = truthWCS(250, -10, 6, 25, 300, 200);
    ASSERT_TRUE(truth);
    const std::vector<Point> pixels = {{60, 50},   {230, 40}, {150, 110}, {90, 160},
                                       {250, 150}, {40, 120}, {180, 70}};
    std::vector<kcat::Row> rows;
    std::vector<Star> stars;
    std::vector<Point> sky;
    for (std::size_t k = 0; k < pixels.size(); ++k) {
        const auto p = truth->pixelToWorld(pixels[k]);
        ASSERT_TRUE(p);
        kcat::Row row;
        row.ra = p->x;
        row.dec = p->y;
        // Each star is 0.3 magnitudes fainter than the one before, which gives fluxes from 20000
        // down to about 3800. The detected list and the catalog then have the same order, and
        // since quads are built from a star and later ones, both sides form the same quads.
        row.vmag = 7 + 0.3 * double(k);
        row.codes[8] = std::int64_t(k + 1);
        rows.push_back(row);
        sky.push_back(*p);
        stars.push_back({pixels[k].x, pixels[k].y, 20000 * std::pow(10, -0.4 * (*row.vmag - 7)), 3.2});
    }
    const auto catalogs = writeCatalog(QStringLiteral("seven.kcat"), rows);
    ASSERT_TRUE(catalogs);
    const auto plane = render(*truth, 300, 200, stars);
    const auto centre = truth->pixelToWorld({149.5, 99.5});
    ASSERT_TRUE(centre);
    // Fixes each varied option, so there is a single variation and no other set can rescue the
    // solve.
    const Request request{
        .sensitivity = 50, .frameFactor = 1, .nneighbors = 3, .iwindow = 10, .pixelScale = 6};
    ASSERT_EQ(NLWPlateSolverService::expandOptions(request).size(), 1u);

    // The premise: four quads on each side, four matched.
    const auto detected = NLWPlateSolverService::centroids(plane, 6, 50, 1, 100);
    ASSERT_TRUE(detected);
    ASSERT_EQ(detected->count(), pixels.size());
    const Points projected = NLWPlateSolverService::projectCatalogStars(Points(sky), *centre, 6.0 / 3600);
    std::vector<Quad> imageQuads, catalogQuads;
    ASSERT_TRUE(BuildQuads({detected->points(), detected->count()}, 3, 10, imageQuads, 0));
    ASSERT_TRUE(BuildQuads({projected.points(), projected.count()}, 3, 10, catalogQuads, 0));
    std::vector<IndexPair> matched;
    ASSERT_TRUE(MatchQuads(imageQuads, catalogQuads, 3, matched, 0.005));
    ASSERT_EQ(imageQuads.size(), 4u);
    ASSERT_EQ(catalogQuads.size(), 4u);
    ASSERT_EQ(matched.size(), 4u);

    const auto [solution, error] = run(plane, *centre, request, {}, &*catalogs);
    EXPECT_FALSE(error);
    ASSERT_TRUE(solution);
    // The four quads share stars and together cover all seven, so the solution must pair every
    // star in the image and not just four.
    EXPECT_EQ(solution->indexPairs.count(), pixels.size());
    EXPECT_LT(gridRMS(*solution->wcs, *truth, 300, 200), 0.5);
}

TEST_F(PlateSolverSky, NeverReturnsAWrongSolution) {
    const auto truth = truthWCS(150, 30, 2.0, 30, 1000, 1000);
    // The empty list is passed on purpose; leaving it out would draw the catalog stars.
    const auto noise = render(*truth, 1000, 1000, std::vector<Star>{});
    const auto strangers =
        render(*truth, 1000, 1000, Scene::randomStars(11, 300, 1000, 1000, 20, 40000, 3.2, 10, 8), 2);
    const auto field = render(*truth, 1000, 1000);
    struct Case {
        const char* name;
        std::shared_ptr<PixelBuffer> plane;
        Point hint;
    };
    const Case cases[] = {
        {"noise only", noise, {150, 30}},
        {"stars that are not in the catalog", strangers, {150, 30}},
        {"hint 20 degrees off, on another star field", field, {150, 50}},
    };
    // Fixing the scale and the neighbours keeps the number of variations small, since a case
    // without a solution has to run through all of them.
    const Request request{.maxPoints = 60, .nneighbors = 5, .pixelScale = 2};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [solution, error] = run(c.plane, c.hint, request);
        // A solution is not forbidden, but one that is returned must be right to within a pixel.
        // Finding none is a normal result and is reported without an error.
        if (solution) {
            EXPECT_LT(gridRMS(*solution->wcs, *truth, 1000, 1000), 1.0);
        }
        EXPECT_FALSE(error);
    }
    // A missing image still ends in a callback, with neither a solution nor an error.
    const auto [none, error] = run(nullptr, {150, 30}, request);
    EXPECT_FALSE(none);
    EXPECT_FALSE(error);
}

TEST_F(PlateSolverSky, ADetectionErrorIsHandedOnWhenNoVariationSolves) {
    // The star search fails when the GPU pass that models the sky background fails.
    const auto truth = truthWCS(150, 30, 2.0, 30, 1000, 1000);
    const auto plane = render(*truth, 1000, 1000);
    const Request request{
        .maxPoints = 60, .sensitivity = 50, .frameFactor = 1, .nneighbors = 5, .pixelScale = 2};
    // The number of sets to try, compared with the progress below to show that a failed detection
    // does not end the search early.
    const auto variations = std::int64_t(NLWPlateSolverService::expandOptions(request).size());
    const Error injected = Error::nightloom(Error::internalError, QStringLiteral("The device was lost."));
    struct Case {
        const char* name;
        std::uint64_t failures; // background passes that fail
        bool solved;
    };
    // A thousand failures are more than the request can use up, so each detection fails. A single
    // one hits only the first, and the next variation has to run the detection again instead of
    // reusing the failure.
    for (const Case& c :
         {Case{"every detection fails", 1000, false}, Case{"the first detection fails", 1, true}}) {
        SCOPED_TRACE(c.name);
        device::CommandBuffer::failBuffers(QStringLiteral("NLCBackgroundTextureConsumer"), c.failures,
                                            injected);
        std::shared_ptr<Progress> progress;
        // The progress object is kept from the handler so that its state can be read after the
        // request has ended.
        const auto [solution, error] =
            run(plane, {150, 30}, request, [&progress](const std::shared_ptr<Progress>& p) { progress = p; });
        // Removes the failures that were not used up, which would otherwise strike later work that
        // uses the same pass.
        device::CommandBuffer::clearInjectedFailures();
        ASSERT_TRUE(progress);
        if (c.solved) {
            // A later variation detects again and solves: the earlier error is not reported.
            ASSERT_TRUE(solution);
            EXPECT_FALSE(error);
            EXPECT_LT(gridRMS(*solution->wcs, *truth, 1000, 1000), 0.5);
            continue;
        }
        // Neither "no solution" (no error) nor a cancellation: the finder's own error.
        EXPECT_FALSE(solution);
        ASSERT_TRUE(error);
        EXPECT_FALSE(error->isCancelled());
        EXPECT_NE(error->code(), Error::userCancelled);
        // The outer error names the step that failed, and the injected device error is kept
        // beneath it as the cause.
        EXPECT_EQ(error->localizedDescription(), QStringLiteral("The sky background could not be removed."));
        ASSERT_TRUE(error->underlyingError());
        EXPECT_EQ(error->underlyingError()->localizedDescription(), injected.localizedDescription());
        EXPECT_FALSE(progress->isCancelled());
        EXPECT_EQ(progress->completedUnitCount(), variations) << "every variation was tried";
    }
}

TEST_F(PlateSolverSky, CancellingEndsTheRequestWithTheCancellationError) {
    const auto truth = truthWCS(150, 30, 2.0, 30, 1000, 1000);
    const auto noise = render(*truth, 1000, 1000, std::vector<Star>{});
    // Cancelled after the first variation's detection and match have run.
    int calls = 0;
    // An empty request on an image without stars has 1680 variations to go through, so only the
    // cancellation can end it this early.
    const auto [solution, error] = run(noise, {150, 30}, {}, [&calls](const std::shared_ptr<Progress>& p) {
        if (++calls == 2)
            p->cancel();
    });
    // The handler is not called again once the request has been cancelled.
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(solution);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), Error::userCancelled);
    EXPECT_EQ(error->localizedDescription(), QStringLiteral("Plate solving has been cancelled"));

    // Cancelled from another thread while the detection runs.
    const auto service = NLWPlateSolverService::make(*s_catalogs);
    std::promise<std::optional<Error>> done;
    std::promise<void> started;
    bool once = false;
    service->solve(
        noise, {150, 30}, {},
        [&](const std::shared_ptr<Progress>&) {
            // The handler may run several times, and setting a promise twice throws, so only the
            // first call signals.
            if (!std::exchange(once, true))
                started.set_value();
        },
        [&done](PlateSolverOutcome outcome) { done.set_value(std::move(outcome.error)); });
    // Waits until the request is really running; a cancellation sent earlier could find no task to
    // cancel. The wait for the outcome afterwards also keeps the captured locals alive until the
    // last callback has been made.
    started.get_future().wait();
    service->cancelTasks();
    const auto cancelled = done.get_future().get();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->code(), Error::userCancelled);
}

} // namespace
} // namespace nl
