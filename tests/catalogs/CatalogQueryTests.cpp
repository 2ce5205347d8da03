/*
 * Tests catalog files end to end: rows are encoded into the bytes of a chunk, written to a
 * temporary folder, opened through a container and queried. Radius and rectangle queries are
 * compared with a plain scan over the records read back from the same catalog, for several zone
 * layouts. Lookups run through the index blocks, in part with entries patched by hand. The loading
 * tests damage single values of a good chunk and expect a corrupt-file error and a log message,
 * and the last one breaks an index entry and the file length of a catalog that opens.
 */
#include "KcatFixtures.h"
#include "catalogs/Catalog.h"
#include "catalogs/CatalogContainer.h"
#include "foundation/math/MathFunctions.h"
#include "platform/DeveloperLog.h"
#include "platform/Progress.h"
#include "support/ExpectedAssertions.h"

#include <algorithm>
#include <random>
#include <set>

#include <gtest/gtest.h>

namespace nl {
namespace {

using namespace nl::testing;
using Id = CatalogObjectIdentifier;
using Bytes = std::vector<std::uint8_t>;

// Field masks in the record's own bit numbering; HIP is bit 13, the same number that indexes a
// row's codes.
constexpr std::uint64_t kHIP = 1ull << 13;
// Both bits of a position pair have to be set, since one alone selects no bytes.
constexpr std::uint64_t kZonePosition = 3ull << 34;
constexpr std::uint64_t kAbsolutePosition = 3ull << 32;
constexpr std::uint64_t kPackedV = 1ull << 45;

// Writes the bytes to a file and returns the first catalog in it, or null when opening fails or
// the container is empty, so callers assert the result before use. The shared pointer keeps the
// catalog alive after the local container is gone. Tests that hold several catalogs at once pass
// different names, so that one file does not replace another.
std::shared_ptr<Catalog> openSingle(const FileFolder& folder, const Bytes& bytes,
                                    const char* name = "q.kcat") {
    auto container = CatalogContainer::open(folder.write(QString::fromLatin1(name), bytes));
    EXPECT_OK(container) << (container ? "" : qPrintable(container.error().localizedDescription()));
    if (!container || (*container)->catalogs().empty())
        return nullptr;
    return (*container)->catalogs().front();
}

// Stars spread over the sky, crowded at both poles and along the 0/360 seam, each with a HIP
// number; one in twenty of unknown magnitude; plus stars exactly at the query centres.
std::vector<kcat::Row> skyRows() {
    // The fixed seed gives the same stars on each run, so a failing query can be repeated.
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<kcat::Row> rows;
    // Appends one star. Its number and its magnitude both depend on how many rows exist already,
    // so moving a call to add changes the stars after it.
    auto add = [&](double ra, double dec) {
        kcat::Row row;
        row.ra = ra;
        row.dec = std::clamp(dec, -90.0, 90.0);
        // Numbers start at 1 because a code of 0 would be read as no designation.
        row.codes[13] = std::int64_t(rows.size() + 1);
        // Rows 7, 27, 47 and so on keep an unknown magnitude. The others get 0.00 to 20.00 in
        // whole hundredths, which the packed field stores without rounding and below its unknown
        // marker 2047.
        if (rows.size() % 20 != 7)
            row.vmag = std::round(unit(random) * 2000) / 100;
        rows.push_back(row);
    };
    // The arcsine of an even spread over -1 to 1 makes the stars uniform over the sphere; an even
    // spread in declination would crowd them at the poles.
    for (int i = 0; i < 6000; ++i)
        add(unit(random) * 360, std::asin(2 * unit(random) - 1) * 180 / std::numbers::pi);
    // Adds 3000 stars within 6° of each pole and 3000 between RA 359 and 361, wrapped at 360,
    // where zone selection has its special cases.
    for (int i = 0; i < 3000; ++i) {
        add(unit(random) * 360, 90 - 6 * unit(random));
        add(unit(random) * 360, -90 + 6 * unit(random));
        add(std::fmod(359 + 2 * unit(random), 360), 40 * unit(random) - 20);
    }
    // These three stars sit on whole degrees, so they are stored exactly. The first and the last
    // are the centres of the two queries with radius 0, and their row numbers give them known
    // magnitudes.
    add(0, 90);
    add(123, -90);
    add(10, 60);
    return rows;
}

// Sorting makes the comparison independent of result order but keeps repeats, so a star returned
// twice by overlapping zones still fails the test.
std::vector<std::uint64_t> sortedHIP(const std::vector<CatalogObject>& objects) {
    auto numbers = hipNumbers(objects);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// A catalog of records with the fields, stored in a zone table of nspd x nra zones when both are
// above 0.
kcat::CatalogSpec zonedSpec(std::uint64_t fields, std::uint16_t nspd, std::uint16_t nra) {
    // Zone counts of 0 leave the catalog without a zone table.
    kcat::CatalogSpec spec;
    spec.fields = fields;
    spec.nspd = nspd;
    spec.nra = nra;
    return spec;
}

// Pairs a field mask with zone counts, because zone-relative positions need a zone origin while
// absolute ones work in zones of any size and without a table.
struct Layout {
    const char* name;
    std::uint64_t fields;
    std::uint16_t nspd, nra;
    kcat::CatalogSpec spec() const { return zonedSpec(fields, nspd, nra); }
};

// The layouts the brute-force tests run on: zone-relative positions in 1° and 2° zones, absolute
// positions in odd zones, and no zone table.
const std::vector<Layout> kLayouts = {
    {"1 degree zones", kHIP | kZonePosition | kPackedV, 180, 360},
    {"2 degree zones", kHIP | kZonePosition | kPackedV, 90, 180},
    {"odd zones, absolute positions", kHIP | kAbsolutePosition | kPackedV, 7, 13},
    {"no zone table", kHIP | kAbsolutePosition | kPackedV, 0, 0},
};

TEST(CatalogRadiusQuery, EqualsABruteForceScanAtPolesSeamAndRadiusZero) {
    FileFolder folder;
    const auto rows = skyRows();
    struct Query {
        double ra, dec, radius, limit;
    };
    // Includes circles over a pole and across the seam, a centre at declination 91, a radius of
    // 120° and a limit of 17.99, just under the 18 from which stars of unknown magnitude are
    // returned.
    const std::vector<Query> queries = {
        {0, 89.5, 1, 20},      {180, 89.9, 0.5, 12}, {100, 88, 5, 20},   {200, 85, 4.9, 20},
        {123, -89.9, 0.5, 20}, {300, -87, 3.5, 15},  {359.8, 10, 2, 20}, {0.1, -3, 3, 18},
        {0, 0, 0.7, 17.99},    {45, 30, 30, 12},     {10, 60, 0, 20},    {0, 90, 0, 20},
        {90, 91, 2, 20},       {10, -60, 120, 8},
    };
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        const auto catalog = openSingle(folder, chunkOf(layout.spec(), rows));
        ASSERT_TRUE(catalog);
        // The scan uses the records as the catalog decodes them, not the original rows. Stored
        // positions are rounded, and a star near the circle's edge could otherwise fall on
        // different sides in the two results.
        const auto all = everyRecord(*catalog);
        ASSERT_EQ(all.size(), rows.size());
        for (const Query& q : queries) {
            SCOPED_TRACE(::testing::Message()
                         << q.ra << ", " << q.dec << " r " << q.radius << " m " << q.limit);
            std::vector<CatalogObject> expected;
            for (const auto& o : all) {
                // The unknown marker 32767 fails the plain comparison, so such stars need the
                // second condition, which holds only from limit 18 on.
                const bool magnitude = o.vmag() <= q.limit || (q.limit >= 18 && o.vmag() == 32767);
                if (magnitude && AngularSeparation(o.ra(), o.dec(), q.ra, q.dec) <= q.radius)
                    expected.push_back(o);
            }
            // The radius is inclusive, which is what lets a radius of 0 find the star at the
            // centre.
            auto found = catalog->catalogObjectsAround({q.ra, q.dec}, q.radius, q.limit);
            ASSERT_OK(found);
            EXPECT_EQ(sortedHIP(*found), sortedHIP(expected));
            // Both radius-0 queries have limit 20 and exactly one star at their centre.
            if (q.radius == 0 && q.limit >= 18) {
                EXPECT_EQ(found->size(), 1u);
            }
            // The HIP comparison above ignored the order, so brightness order is checked here;
            // unknown magnitudes, being 32767, must come last.
            for (std::size_t i = 1; i < found->size(); ++i)
                EXPECT_LE((*found)[i - 1].vmag(), (*found)[i].vmag());
        }
    }
}

TEST(CatalogRectangleQuery, EqualsABruteForceScanThroughATangentProjection) {
    FileFolder folder;
    const auto rows = skyRows();
    struct Frame {
        const char* name;
        TanProjection projection;
        Rect bounds;
    };
    // The poles and the seam are where a range of RA taken from the rectangle's border alone would
    // go wrong: with a pole inside, the view spans every RA.
    const std::vector<Frame> frames = {
        {"north pole at the centre", TanProjection(0, 90, 0.002, {500, 375}), Rect::make(0, 0, 1000, 750)},
        {"south pole off centre", TanProjection(40, -89.4, 0.002, {500, 375}, 30),
         Rect::make(0, 0, 1000, 750)},
        {"pole just outside", TanProjection(200, 88.4, 0.002, {500, 375}), Rect::make(0, 0, 1000, 750)},
        {"across the 0/360 seam", TanProjection(359.7, 5, 0.002, {500, 375}, -20),
         Rect::make(0, 0, 1000, 750)},
        {"wide field near the pole", TanProjection(80, 70, 0.03, {500, 375}, 10),
         Rect::make(0, 0, 1000, 750)},
        {"negative size", TanProjection(0.2, -1, 0.002, {500, 375}), Rect::make(1000, 750, -1000, -750)},
    };
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        const auto catalog = openSingle(folder, chunkOf(layout.spec(), rows));
        ASSERT_TRUE(catalog);
        const auto all = everyRecord(*catalog);
        for (const Frame& frame : frames) {
            SCOPED_TRACE(frame.name);
            const Rect r = frame.bounds;
            // The last frame has negative width and height but covers the same pixels as the
            // others, so the edges are put in order first.
            const double minX = std::min(r.minX(), r.maxX()), maxX = std::max(r.minX(), r.maxX());
            const double minY = std::min(r.minY(), r.maxY()), maxY = std::max(r.minY(), r.maxY());
            std::vector<CatalogObject> expected;
            for (const auto& o : all) {
                // A star may have no pixel at all in a tangent projection, for instance on the far
                // side of the sky, hence the test of p before its coordinates.
                const auto p = frame.projection.worldToPixel({o.ra(), o.dec()});
                // The lower edges belong to the rectangle and the upper ones do not, so a star on
                // the border of two adjoining rectangles is found in one of them only.
                if (p && p->x >= minX && p->x < maxX && p->y >= minY && p->y < maxY)
                    expected.push_back(o);
            }
            auto found = catalog->catalogObjectsWithBounds(frame.bounds, frame.projection);
            ASSERT_OK(found);
            // Two empty lists would also be equal, so each frame has to contain stars for the
            // comparison to mean something.
            EXPECT_FALSE(expected.empty());
            EXPECT_EQ(sortedHIP(*found), sortedHIP(expected));
        }
    }
}

TEST(CatalogRectangleQuery, EmptyRectanglesAndFailedSamplesGiveNoZones) {
    FileFolder folder;
    kcat::CatalogSpec spec = zonedSpec(kHIP | kZonePosition, 90, 180);
    const auto catalog = openSingle(folder, chunkOf(spec, skyRows()));
    ASSERT_TRUE(catalog);
    const TanProjection tan(10, 10, 0.01, {0, 0});
    // Zero width and zero height are tried separately, since either one alone makes the rectangle
    // empty. The object query turns the missing zones into an empty result rather than an error.
    EXPECT_FALSE(catalog->catalogZonesWithBounds(Rect::make(0, 0, 0, 100), tan).has_value());
    EXPECT_FALSE(catalog->catalogZonesWithBounds(Rect::make(0, 0, 100, 0), tan).has_value());
    EXPECT_TRUE(catalog->catalogObjectsWithBounds(Rect::make(0, 0, 100, 0), tan)->empty());

    // A projection that loses one border point gives no zones and no objects.
    struct Failing : TanProjection {
        using TanProjection::TanProjection;
        // Overrides the mapping of many pixels at once, which the zone search uses to sample the
        // border.
        bool pixelsToWorld(std::span<const Point> pixels, std::span<Point> world,
                           std::span<std::uint8_t> valid) const override {
            TanProjection::pixelsToWorld(pixels, world, valid);
            // Only the middle sample is marked as failed, and the call still returns true. The
            // caller therefore has to look at the flags of single points and not just at the
            // result.
            valid[pixels.size() / 2] = 0;
            return true;
        }
    } failing(10, 10, 0.01, {0, 0});
    EXPECT_FALSE(catalog->catalogZonesWithBounds(Rect::make(0, 0, 100, 100), failing).has_value());
    EXPECT_TRUE(catalog->catalogObjectsWithBounds(Rect::make(0, 0, 100, 100), failing)->empty());
}

TEST(CatalogQueries, ACancelledProgressEndsTheQueryWithCode3072) {
    FileFolder folder;
    kcat::CatalogSpec spec = zonedSpec(kHIP | kZonePosition, 90, 180);
    const auto catalog = openSingle(folder, chunkOf(spec, skyRows()));
    ASSERT_TRUE(catalog);
    // The queries take no progress argument; they find this one through the scope, which makes it
    // current for the rest of the test.
    auto progress = Progress::makeDiscrete(1);
    ScopedCurrentProgress scope(progress, 1);
    const TanProjection tan(0, 90, 0.002, {500, 375});
    // The same query succeeds before the cancellation, so the later failure can come only from the
    // cancelled progress.
    ASSERT_OK(catalog->catalogObjectsWithBounds(Rect::make(0, 0, 1000, 750), tan));
    progress->cancel();
    auto cancelled = catalog->catalogObjectsWithBounds(Rect::make(0, 0, 1000, 750), tan);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_TRUE(cancelled.error().isCancelled());
    EXPECT_TRUE(catalog->catalogObjectsAround({0, 90}, 2, 20).error().isCancelled());
}

// A catalog made without a file: one zone for the whole sky.
struct FilelessCatalog : Catalog {};

TEST(CatalogQueries, ZonesOfAPositionAndTheFilelessCatalog) {
    const FilelessCatalog empty;
    // With no zone table the single zone is as large as the sky, so 170, 359 still falls in zone
    // 0, 0.
    EXPECT_EQ(empty.interval(), (Point{180, 360}));
    EXPECT_EQ(empty.zone(170, 359), (CatalogZone{0, 0}));
    EXPECT_TRUE(empty.catalogObjects(CatalogZone{0, 0})->empty());
    EXPECT_TRUE(empty.catalogObjectsAround({0, 0}, 180, 30)->empty());
    EXPECT_FALSE(empty.catalogObjectWithName(QStringLiteral("M 31")).has_value());
    EXPECT_EQ(empty.debugDescription(),
              QStringLiteral("Fields: 0x0\nRecord Size [bytes]: 0\nNumber of Records: 0"));

    FileFolder folder;
    kcat::CatalogSpec spec = zonedSpec(kHIP | kZonePosition, 18, 36);
    const auto catalog = openSingle(folder, chunkOf(spec, {kcat::Row{}}));
    ASSERT_TRUE(catalog);
    // 180° over 18 rows and 360° over 36 columns give zones of 10° each way.
    EXPECT_EQ(catalog->interval(), (Point{10, 10}));
    // Pairs are SPD, then RA. SPD 180 stays in the last row, 17, while RA 360 wraps to column 0.
    // RA -5 becomes 355, column 35, and 725 becomes 5, column 0. SPD 185 is mirrored to 175, again
    // row 17.
    const std::vector<std::tuple<double, double, CatalogZone>> cases = {
        {0, 0, {0, 0}},     {180, 360, {17, 0}}, {179.99, 359.99, {17, 35}},
        {95, -5, {9, 35}},  {-5, 10, {0, 1}}, // beyond the south pole: mirrored, same RA
        {185, 10, {17, 1}}, {90, 725, {9, 0}},
    };
    for (auto [spd, ra, zone] : cases) {
        SCOPED_TRACE(::testing::Message() << spd << ", " << ra);
        EXPECT_EQ(catalog->zone(spd, ra), zone);
    }
}

// ---- Lookups ----

TEST(CatalogLookup, FindsByDesignationAndNameWithTheZoneOrigin) {
    FileFolder folder;
    kcat::CatalogSpec spec =
        zonedSpec(1ull << 0 | 1ull << 10 | 1ull << 16 | 1ull << 29 | kZonePosition | kPackedV, 90, 180);
    // One index for each designation field; a lookup can only use a type listed here.
    spec.indexes = {1ull << 10, 1ull << 16, 1ull << 29, 1ull << 0};
    // Other tests leave the entry size at its default of 4 bytes, so this one shows that entries
    // are stepped by the size stored in the file.
    spec.indexEntrySize = 6;
    std::vector<kcat::Row> rows;
    const char* names[] = {"Vega", "Deneb", "Altair", "Sirius", "vega b"};
    for (int i = 0; i < 5; ++i) {
        kcat::Row row;
        // The positions fall inside different 2° zones. RA 3.25, for example, is stored as 1.25
        // past the origin 2, so a lookup that forgot the origin would return 1.25.
        row.ra = 50.0 * i + 3.25;
        row.dec = 70 - 30.0 * i;
        row.codes[10] = 1000 - 100 * i;
        row.codes[16] = i % 2 ? -(1200000 + i) : 2300000 + i; // DM: negative codes sort last
        if (i < 3)
            row.codes[0] = 31 + i;
        row.names[29] = QString::fromLatin1(names[i]);
        rows.push_back(row);
    }
    const auto catalog = openSingle(folder, chunkOf(spec, rows));
    ASSERT_TRUE(catalog);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        // Looks up each row by number, by signed number and by name. The DM code goes through a
        // signed 64-bit value first, so that a negative one has the same bits as the decoded code.
        for (const Id& id :
             {Id(Id::HD, std::uint64_t(1000 - 100 * i)),
              Id(Id::DM, std::uint64_t(std::int64_t(i % 2 ? -(1200000 + i) : 2300000 + i))), [&] {
                  Id name(29, 0);
                  name.setName(QString::fromLatin1(names[i]));
                  return name;
              }()}) {
            const auto object = catalog->catalogObjectWithCatalogObjectIdentifier(id);
            ASSERT_OK(object);
            // The coordinates are whole multiples of 0.01″, so they survive storage without
            // rounding and a tight tolerance is enough.
            EXPECT_NEAR(object->ra(), rows[std::size_t(i)].ra, 1e-6);
            EXPECT_NEAR(object->dec(), rows[std::size_t(i)].dec, 1e-6);
        }
    }
    // 650 lies between two existing numbers, 600 and 700, so the search has to run to its end
    // without a match.
    EXPECT_FALSE(catalog->catalogObjectWithCatalogObjectIdentifier(Id(Id::HD, 650)).has_value());
    EXPECT_FALSE(
        catalog->catalogObjectWithCatalogObjectIdentifier(Id(Id::SAO, 1000)).has_value()); // not indexed

    // Names try the designation types in turn; partial names ignore case and keep record order.
    EXPECT_EQ(catalog->catalogObjectWithName(QStringLiteral("M 32"))->identifierWithType(29)->name(),
              QStringLiteral("Deneb"));
    // HD 800 is row 2, the one named Altair.
    EXPECT_EQ(catalog->catalogObjectWithName(QStringLiteral("HD 800"))->identifierWithType(29)->name(),
              QStringLiteral("Altair"));
    EXPECT_EQ(catalog->catalogObjectWithName(QStringLiteral("Sirius"))->identifierWithType(10)->u64(), 700u);
    // A full name has to match in case, unlike the partial search below.
    EXPECT_FALSE(catalog->catalogObjectWithName(QStringLiteral("sirius")).has_value());
    const auto matches = catalog->catalogObjectsMatchingName(QStringLiteral("VEG"));
    ASSERT_OK(matches);
    ASSERT_EQ(matches->size(), 2u);
    // Records lie zone by zone, south first.
    EXPECT_EQ((*matches)[0].identifierWithType(29)->name(), QStringLiteral("vega b"));
    // Vega is at declination 70 and "vega b" at -50, so the order is the reverse of the input.
    EXPECT_EQ((*matches)[1].identifierWithType(29)->name(), QStringLiteral("Vega"));
}

TEST(CatalogLookup, BinarySearchStartsAtTheMiddleAndMissingCodesCompareAsZero) {
    FileFolder folder;
    // Builds a catalog indexed by HD only. SAO holds the row number plus 1, and that tells which
    // record a lookup returned; an empty entry leaves the HD code unset.
    auto catalogWith = [&](std::vector<std::optional<int>> hd, const char* file) {
        kcat::CatalogSpec spec;
        spec.fields = 1ull << 10 | 1ull << 11 | kAbsolutePosition;
        spec.indexes = {1ull << 10};
        std::vector<kcat::Row> rows;
        for (std::size_t i = 0; i < hd.size(); ++i) {
            kcat::Row row;
            if (hd[i])
                row.codes[10] = *hd[i];
            row.codes[11] = std::int64_t(i + 1);
            rows.push_back(row);
        }
        return openSingle(folder, chunkOf(spec, rows), file);
    };
    // Records without an HD number sort first, as code 0, and the search steps over them.
    const auto withGaps = catalogWith({std::nullopt, 5, std::nullopt, 3, std::nullopt}, "gaps.kcat");
    ASSERT_TRUE(withGaps);
    // The index order is three missing codes, then 3, then 5. The first probe of the five entries,
    // at 2, therefore lands on a missing code and must move up.
    EXPECT_EQ(
        withGaps->catalogObjectWithCatalogObjectIdentifier(Id(Id::HD, 3))->identifierWithType(11)->u64(), 4u);
    EXPECT_EQ(
        withGaps->catalogObjectWithCatalogObjectIdentifier(Id(Id::HD, 5))->identifierWithType(11)->u64(), 2u);

    // With one entry the middle is entry 0, which must still be examined.
    const auto single = catalogWith({42}, "single.kcat");
    ASSERT_TRUE(single);
    EXPECT_OK(single->catalogObjectWithCatalogObjectIdentifier(Id(Id::HD, 42)));

    // An index out of order shows where the search looks: the first probe is entry count / 2.
    const auto unsorted = catalogWith({9, 9, 7, 9, 9, 9}, "unsorted.kcat");
    ASSERT_TRUE(unsorted);
    Bytes bytes;
    {
        // Reads the finished file back so that its index entries can be changed in place.
        QFile file(unsorted->file()->path());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray all = file.readAll();
        bytes.assign(all.begin(), all.end());
    }
    // Entries are (record numbers) sorted by HD: record 2 (HD 7) first. Make the entries read
    // 0, 1, 3, 2, 4, 5 so that record 2 is entry 3 = 6 / 2.
    const std::size_t entries = unsorted->indexHeaders().front().offset + 18;
    const std::uint32_t order[] = {0, 1, 3, 2, 4, 5};
    // Entries are 4 bytes wide with the low byte first. The record numbers are below 256 and the
    // other bytes already 0, so writing one byte is enough.
    for (int i = 0; i < 6; ++i)
        bytes[entries + 4 * std::size_t(i)] = std::uint8_t(order[i]);
    const auto probed = openSingle(folder, bytes, "probed.kcat");
    ASSERT_TRUE(probed);
    // Starting at entry 2 instead would read HD 9, turn to the lower half, where both entries are
    // 9 too, and miss the 7.
    EXPECT_OK(probed->catalogObjectWithCatalogObjectIdentifier(Id(Id::HD, 7)));
    // Confirms that the patched copy has its index at the same place, so the bytes changed above
    // really were entries.
    EXPECT_EQ(entries, probed->indexHeaders().front().offset + 18);

    // Without an index block every lookup answers none.
    kcat::CatalogSpec plain;
    plain.fields = 1ull << 10;
    kcat::Row row;
    // The record does hold HD 3, so finding nothing shows that lookups do not fall back to a scan.
    row.codes[10] = 3;
    const auto unindexed = openSingle(folder, chunkOf(plain, {row}), "plain.kcat");
    ASSERT_TRUE(unindexed);
    EXPECT_FALSE(unindexed->catalogObjectWithCatalogObjectIdentifier(Id(Id::HD, 3)).has_value());
    EXPECT_FALSE(unindexed->catalogObjectWithName(QStringLiteral("HD 3")).has_value());
}

// ---- Outside input ----

TEST(CatalogLoading, RefusesChunksWhoseBlocksDoNotHoldTogether) {
    FileFolder folder;
    // A record takes 4 bytes for HIP, 8 for the position and 2 for V, 14 in all. Several patches
    // below are wrong only against this size and the four records.
    kcat::CatalogSpec spec = zonedSpec(kHIP | kAbsolutePosition | kPackedV, 2, 3);
    spec.indexes = {kHIP};
    std::vector<kcat::Row> rows(4);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].ra = 100.0 * double(i);
        rows[i].codes[13] = std::int64_t(i + 1);
    }
    const Bytes good = chunkOf(spec, rows);
    // The unpatched chunk has to open, so that each refusal below is due to its patch.
    ASSERT_TRUE(openSingle(folder, good));
    // Offsets in the chunk: catalog header at 10, zone block at 51 (6 entries), index block at
    // 51 + 11 + 48 = 110, its first index header at 124, records after 124 + 18 + 16 = 158.
    const std::size_t header = 10, zone = 51, index = 124;
    // Works on a fresh copy, so the cases do not add up. The values overwrite bytes and never
    // lengthen the chunk.
    auto patched = [&](std::size_t at, std::vector<std::uint8_t> values) {
        Bytes b = good;
        std::copy(values.begin(), values.end(), b.begin() + std::ptrdiff_t(at));
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // The true zone block length is 11 + 48, so 56 and 40 are one entry of 8 bytes too many and
    // too few. First 0xFFFFFFFF plus count 1 would wrap to 0 in 32 bits and look like a valid
    // range.
    const std::vector<Case> cases = {
        {"zone block one entry longer", patched(zone + 1, {11 + 56})},
        {"zone block one entry shorter", patched(zone + 1, {11 + 40})},
        {"no zone rows", patched(zone + 7, {0, 0})},
        {"no zone columns", patched(zone + 9, {0, 0})},
        {"a zone beyond the records", patched(zone + 11 + 8 * 5 + 4, {9})},
        {"a zone whose first + count overflows 32 bits", patched(zone + 11, {0xFF, 0xFF, 0xFF, 0xFF, 1})},
        {"more records than the file holds", patched(header + 37, {5})},
        {"records shorter than their fields", patched(header + 35, {7, 0})},
        {"billions of records of no bytes",
         [&] {
             // Without fields a record size of 0 is not shorter than its contents, so that check
             // alone would let the chunk pass.
             Bytes b = patched(header + 10, {0, 0, 0, 0, 0, 0, 0, 0}); // no fields
             std::fill_n(b.begin() + std::ptrdiff_t(header + 35), 6, 0xFF);
             // The fill set both the record size and the count to ones. Clearing the size leaves 4
             // 294 967 295 records that together need 0 bytes, which no comparison with the file
             // length can catch.
             b[header + 35] = b[header + 36] = 0;
             return b;
         }()},
        {"record block beyond the file", patched(header + 31, {0xF0, 0xFF, 0xFF, 0})},
        {"zone block outside the chunk", patched(header + 23, {0xF0, 0xFF, 0, 0})},
        {"index entries of 3 bytes", patched(index + 12, {3, 0})},
        {"index entries beyond the chunk", patched(index + 14, {0xFF, 0xFF})},
        {"index block outside the chunk", patched(header + 27, {0xF0, 0xFF, 0, 0})},
        {"chunk shorter than its blocks", patched(6, {120, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so that one refusal's message cannot satisfy the check of
        // the next.
        devlog::ScopedCapture log;
        auto container = CatalogContainer::open(folder.write(QStringLiteral("bad.kcat"), c.bytes));
        // Fatal, because the lines after it read the error, which exists only if opening failed.
        ASSERT_FALSE(container.has_value());
        EXPECT_TRUE(container.error().is(Error::cocoaDomain, Error::fileReadCorruptFile))
            << qPrintable(container.error().debugDescription());
        EXPECT_FALSE(log.messages().isEmpty());
    }
}

TEST(CatalogLoading, QueriesCheckIndexRecordNumbersAndShortReads) {
    FileFolder folder;
    kcat::CatalogSpec spec;
    spec.fields = kHIP | kAbsolutePosition;
    spec.indexes = {kHIP};
    std::vector<kcat::Row> rows(3);
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i].codes[13] = std::int64_t(i + 1);
    Bytes bytes = chunkOf(spec, rows);
    // Chunk start, catalog header, index block header and index header. There is no zone table, so
    // no zone block lies between them.
    const std::size_t firstEntry = 10 + 41 + 14 + 18;
    bytes[firstEntry + 4] = 0x10; // entry 1 names record 16 of 3
    const auto catalog = openSingle(folder, bytes);
    // A wrong record number in an index does not stop the catalog from opening; it is caught when
    // a lookup uses the entry.
    ASSERT_TRUE(catalog);
    {
        devlog::ScopedCapture log;
        // The search over three entries starts at 3 / 2 = 1, the damaged one, so it meets record
        // 16 at once.
        EXPECT_FALSE(catalog->catalogObjectWithCatalogObjectIdentifier(Id(Id::HIP, 2)).has_value());
        EXPECT_FALSE(log.messages().isEmpty());
    }
    // Two records from record 2 on would end past the last one, which is also number 2.
    EXPECT_FALSE(catalog->readCatalogObjects(2, 2, 0, 0).has_value());

    // The file shrinks under an open catalog (a download replaced it): the query fails.
    ASSERT_TRUE(QFile::resize(catalog->file()->path(), qint64(bytes.size() - 5)));
    devlog::ScopedCapture log;
    // A radius of 180° takes in the whole sky, so the query must read the last record, whose final
    // 5 bytes are gone. It has to fail as a whole instead of returning the records that are still
    // complete.
    auto around = catalog->catalogObjectsAround({0, 0}, 180, 30);
    ASSERT_FALSE(around.has_value());
    EXPECT_EQ(around.error().code(), Error::fileReadCorruptFile);
    EXPECT_FALSE(log.messages().isEmpty());
}

} // namespace
} // namespace nl
