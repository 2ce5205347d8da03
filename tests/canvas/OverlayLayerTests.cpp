// The overlay layer's records and its label placement.

#include "canvas/overlays/OverlayLayer.h"

#include <cmath>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace nl::canvas {
namespace {

// Rounds outwards: the lower edges go down and the upper edges go up, so the result always covers
// r. The size is taken from the rounded edges, not rounded by itself: a width of 40.2 starting at
// 110.9 ends at 151.1, which gives 110 to 152 and so 42, where rounding the width alone would give
// 41.
Rect integral(Rect r) {
    const double x = std::floor(r.minX());
    const double y = std::floor(r.minY());
    return Rect::make(x, y, std::ceil(r.maxX()) - x, std::ceil(r.maxY()) - y);
}

} // namespace

// Lets a failed comparison print a rectangle as numbers. Google Test finds PrintTo through the
// namespace of its argument, and that lookup does not reach into an unnamed namespace, so the
// unnamed one is closed before this function and opened again after it.
void PrintTo(const Rect& r, std::ostream* out) {
    *out << "(" << r.origin.x << ", " << r.origin.y << ", " << r.size.width << ", " << r.size.height << ")";
}

namespace {

TEST(OverlayLayer, StartsEmptyWithTheDefaultMasks) {
    const OverlayLayer layer;
    EXPECT_EQ(layer.pointSize(), (Size{1, 1}));
    EXPECT_EQ(layer.symbolMask(), 0x1E1F800u);
    // The default label bits are a subset of the default symbol bits: 0xE00000 & 0x1E1F800 is
    // 0xE00000 again.
    EXPECT_EQ(layer.labelMask(), 0xE00000u);
    EXPECT_EQ(layer.clipRect(), Rect{});
    EXPECT_FALSE(layer.clipRectColor());
    EXPECT_FALSE(layer.orientation());
    EXPECT_FALSE(layer.scale());
    EXPECT_TRUE(layer.bezierPaths().empty() && layer.labels().empty() && layer.points().empty() &&
                layer.rectangles().empty() && layer.crosses().empty() && layer.boxes().empty() &&
                layer.reticles().empty() && layer.marquees().empty() && layer.centroids().empty());
    for (CatalogKind kind : allCatalogKinds)
        EXPECT_TRUE(layer.catalogObjects(kind).empty());
}

// The two places beside an object, made integral, and the drop when both are taken.
TEST(OverlayLayer, LabelPlacesBesideTheObject) {
    OverlayLayer layer;
    const Size label{40.2, 14.6};
    const Rect object = Rect::make(100, 200, 10, 10);
    // The object's right edge is 110, so the label starts at 111 and its end at 151.2 is rounded
    // up to 152. The first place is centred on the upper edge, 210: it runs from 202.7 to 217.3,
    // which becomes 202 to 218.
    const Rect first = Rect::make(111, 202, 41, 16);
    // The second place starts half a label height above the lower edge, 200: it runs from 207.3 to
    // 221.9, which becomes 207 to 222. It is one lower than the first place only because of where
    // the fractions fall.
    const Rect second = Rect::make(111, 207, 41, 15);
    EXPECT_EQ(layer.optimalLabelBounds(label, object), first);
    // A free label ending where the second place starts takes the first place only.
    const OverlayLabel free = OverlayLabel::styled(QStringLiteral("taken"), Qt::white, 10);
    ASSERT_TRUE(layer.addLabel({111, 207 - std::ceil(free.height())}, free));
    // Asking for a place does not reserve it; only labels that were added count, so the same query
    // can be repeated as the layer fills.
    EXPECT_EQ(layer.optimalLabelBounds(label, object), second);
    // This label starts at y 207, where the free label before it ends, so it is accepted. It
    // covers part of the second place, and then neither is left.
    ASSERT_TRUE(layer.addLabel({120, 207}, free));
    // An empty rectangle is the answer for no place.
    EXPECT_EQ(layer.optimalLabelBounds(label, object), Rect{});
    // An empty label never has a place.
    layer.removeAllLabels();
    EXPECT_EQ(layer.optimalLabelBounds(Size{0, 14}, object), Rect{});
    // The first place is offered again once the labels are gone, so the empty answer just above
    // came from the zero width and not from a label still in the way.
    EXPECT_EQ(layer.optimalLabelBounds(label, object), first);
}

TEST(OverlayLayer, FreeLabelsKeepTheirPointAndDropOnOverlap) {
    OverlayLayer layer;
    const OverlayLabel label = OverlayLabel::styled(QStringLiteral("M 31"), Qt::yellow, 10);
    ASSERT_TRUE(layer.addLabel({10.5, 20.25}, label));
    // A free label keeps its fractional origin and only its size is rounded up, unlike a catalog
    // label, whose edges are all moved to whole numbers.
    EXPECT_EQ(layer.labels().back().bounds,
              Rect::make(10.5, 20.25, std::ceil(label.width()), std::ceil(label.height())));
    EXPECT_FALSE(layer.addLabel({12, 22}, label));
    // Touching the right edge or the top edge is no overlap.
    EXPECT_TRUE(layer.addLabel({10.5 + std::ceil(label.width()), 20.25}, label));
    EXPECT_TRUE(layer.addLabel({10.5, 20.25 + std::ceil(label.height())}, label));
    // The refused label leaves no record: four were offered and three are kept.
    EXPECT_EQ(layer.labels().size(), 3u);
}

// A catalog label of several lines is measured as a block of lines and placed by that height.
// A grid label beside its point: on the first of its four boxes that lies in the room and keeps
// the gap to the placed labels and the blocked corners, else nowhere. A label that would end at
// another's first letter ("+23° 20′03h 46m") moves to the next box.
TEST(OverlayLayer, AFreeLabelPlaceKeepsTheGapAndTheRoom) {
    OverlayLayer layer;
    const Size size{50, 12};
    const Rect room = Rect::make(0, 0, 400, 300);
    const std::vector<Rect> blocked{Rect::make(328, 8, 64, 64)}; // an orientation cross
    ASSERT_TRUE(layer.addLabel({100, 100}, OverlayLabel::styled(QStringLiteral("03h 46m"), Qt::white, 10)));
    // Read back from the layer because the width depends on the font; the cases next to this label
    // are built from its edges.
    const Rect placed = layer.labels().front().bounds;
    struct Case {
        const char* what;
        Point point;
        // Without a value the case does not fix the outcome: the label may be moved or left out,
        // and only its distance from the placed label is checked.
        std::optional<Point> place;
    };
    // The size is 50 by 12 and the gap 4. From (380, 200) a box to the right would end at 430,
    // past the room's 400, so it goes left to 380 - 50 = 330. From (200, 295) it would reach 307,
    // past 300, so it goes below to 295 - 12 = 283. The blocked square ends at y 72, so a box
    // starting at 76 has exactly the gap and stays. From (300, 40) a box to the right would run
    // into the square's left edge at 328, while one to the left ends at 300.
    const Case cases[] = {
        {"in the open: right and above", {200, 200}, Point{200, 200}},
        {"ending at the placed label: moved", {placed.minX() - 50, 100}, std::nullopt},
        {"starting where it ends: moved or left out", {placed.maxX(), placed.minY()}, std::nullopt},
        {"at the room's right edge: left", {380, 200}, Point{330, 200}},
        {"at the room's top: below", {200, 295}, Point{200, 283}},
        {"in the top-right corner: left and below", {390, 295}, Point{340, 283}},
        {"just above the cross: kept", {340, 76}, Point{340, 76}},
        {"beside the cross: left", {300, 40}, Point{250, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto place = layer.freeLabelPlace(size, c.point, room, blocked, 4);
        if (c.place) {
            ASSERT_TRUE(place);
            EXPECT_EQ(*place, *c.place);
        } else if (place) {
            const Rect box = Rect::make(place->x, place->y, size.width, size.height);
            // Two boxes are too close when, on both axes, each starts less than 4 beyond the
            // other's end. Exactly 4 apart on one axis is enough.
            EXPECT_FALSE(box.minX() < placed.maxX() + 4 && placed.minX() < box.maxX() + 4 &&
                         box.minY() < placed.maxY() + 4 && placed.minY() < box.maxY() + 4)
                << "kept clear: " << place->x << ", " << place->y;
        }
    }
    // The room is 40 wide and the label 50, so none of the four boxes can fit.
    EXPECT_FALSE(layer.freeLabelPlace(size, {5, 5}, Rect::make(0, 0, 40, 40), {}, 4)) << "no room at all";
    // An empty label gets its own point back, whereas optimalLabelBounds gives an empty label no
    // place.
    EXPECT_EQ(layer.freeLabelPlace({0, 0}, {7, 8}, room, blocked, 4), (Point{7, 8})) << "an empty label";
}

TEST(OverlayLayer, MultiLineLabelsAreMeasuredWhole) {
    const OverlayLabel one = OverlayLabel::styled(QStringLiteral("M 42"), Qt::white, 10);
    const OverlayLabel two = OverlayLabel::styled(QStringLiteral("M 42\nOrion Nebula"), Qt::white, 10);
    const OverlayLabel wide = OverlayLabel::styled(QStringLiteral("Orion Nebula"), Qt::white, 10);
    // The factor stays below 2 because two lines need not measure exactly twice the height of one.
    EXPECT_GT(two.height(), 1.7 * one.height());
    EXPECT_NEAR(two.width(), wide.width(), 1.5);
    OverlayLayer layer;
    ASSERT_TRUE(layer.addStar({100, 100}, Qt::white, 40, two));
    const Rect bounds = layer.catalogObjects(CatalogKind::Star).back().bounds;
    // The star's upper edge is at 100 + 40 = 140 and the first place is centred on it, so the
    // whole block of lines must set the height. A block 30.4 high would run from 124.8 to 155.2,
    // rounded to 124 and 156, and so be 32 high.
    EXPECT_EQ(bounds.size.height, std::ceil(140 + two.height() / 2) - std::floor(140 - two.height() / 2));
}

// What an earlier label (of a kind, or free) leaves of a later star's places.
enum class Blocker { None, FreeLabelOnFirst, FreeLabelsOnBoth, SameKindAsFirst, TwoOfKind, TouchingAbove };
// Dropped concerns the label alone: the star itself is still recorded, without a label and with
// empty bounds.
enum class Expect { First, Second, Dropped };

struct PlacementCase {
    const char* name;
    Blocker blocker;
    // The earlier kind and size are read only by the SameKindAsFirst and TwoOfKind blockers; the
    // other rows fill them in without effect.
    CatalogKind earlierKind;
    SymbolSize earlierSize; // covering the later star's rectangle
    std::uint64_t labelMask;
    Expect expect;
};

class LabelPlacement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(LabelPlacement, LaterStarLabelGoesWhereTheEarlierLabelsLeaveRoom) {
    const PlacementCase& c = GetParam();
    OverlayLayer layer;
    layer.setLabelMask(c.labelMask);
    const OverlayLabel label = OverlayLabel::styled(QStringLiteral("HD 12345"), Qt::green, 10);
    const Point point{100.25, 200.5};
    const double r = 20; // tall enough that the two places do not overlap
    const Rect symbol = Rect::make(point.x - r, point.y - r, 2 * r, 2 * r);
    const double lw = label.width();
    const double lh = label.height();
    const Rect first = integral(Rect::make(symbol.maxX() + 1, symbol.maxY() - lh / 2, lw, lh));
    // With a label 14 high, the symbol's edges at 180.5 and 220.5 give 187 to 202 here and 213 to
    // 228 for the first place. The two would meet if twice the label height came near the symbol's
    // height of 40, and the cases that block just one place would then fail.
    const Rect second = integral(Rect::make(symbol.maxX() + 1, symbol.minY() + lh / 2, lw, lh));

    switch (c.blocker) {
    case Blocker::None:
        break;
    case Blocker::FreeLabelOnFirst:
        ASSERT_TRUE(layer.addLabel(first.origin, label));
        break;
    case Blocker::FreeLabelsOnBoth:
        ASSERT_TRUE(layer.addLabel(first.origin, label));
        // Accepted only because the two places do not overlap.
        ASSERT_TRUE(layer.addLabel(second.origin, label));
        break;
    case Blocker::SameKindAsFirst:
        // An object of the earlier kind with the star's rectangle takes the first place.
        ASSERT_TRUE(layer.addCatalogObject(c.earlierKind, point, Qt::red, c.earlierSize, label));
        // Makes sure that the earlier label really holds the star's first place, so that a later
        // move to the second place is caused by it. The exoplanet row passes r = 15 and must still
        // give the same place as a star of 20.
        ASSERT_EQ(layer.catalogObjects(c.earlierKind).back().bounds, first);
        break;
    case Blocker::TwoOfKind:
        ASSERT_TRUE(layer.addCatalogObject(c.earlierKind, point, Qt::red, c.earlierSize, label));
        // For a kind that blocks, this second object takes the second place and leaves the star
        // none. For a kind that does not block, both labels are placed all the same and the star
        // still gets its first place.
        ASSERT_TRUE(layer.addCatalogObject(c.earlierKind, point, Qt::red, c.earlierSize, label));
        break;
    case Blocker::TouchingAbove:
        // These two labels share only an edge with the first place, one above it and one to its
        // right, which must not count as taking it.
        ASSERT_TRUE(layer.addLabel({first.origin.x, first.maxY()}, label));
        ASSERT_TRUE(layer.addLabel({first.maxX(), first.origin.y}, label));
        break;
    }

    // The result tells whether the label found a place, not whether the star was recorded.
    const bool placed = layer.addStar(point, Qt::white, r, label);
    // Even where the earlier objects are stars too, the last entry is the one just added.
    const CatalogMarker& star = layer.catalogObjects(CatalogKind::Star).back();
    switch (c.expect) {
    case Expect::First:
        EXPECT_TRUE(placed);
        EXPECT_EQ(star.bounds, first);
        break;
    case Expect::Second:
        EXPECT_TRUE(placed);
        EXPECT_EQ(star.bounds, second);
        break;
    case Expect::Dropped:
        EXPECT_FALSE(placed);
        EXPECT_FALSE(star.label);
        EXPECT_EQ(star.bounds, Rect{});
        break;
    }
    EXPECT_EQ(bool(star.label), placed);
}

// Bits 11 to 24 are set, against bits 21 to 23 in the layer's default label mask.
constexpr std::uint64_t allLabels = 0x1FFF800;

// The rows with TwoOfKind separate the kinds most sharply: two stars use up both places and the
// later label is dropped, while two planets, minor planets, comets or quasars leave even the first
// place free. The hidden_kind_still_blocks row uses another label mask and still expects the
// second place, so the mask must not decide which places are taken. The names become test names,
// so they have to be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, LabelPlacement,
    ::testing::Values(
        PlacementCase{"free_place", Blocker::None, CatalogKind::Star, {.r = 20}, allLabels, Expect::First},
        PlacementCase{"free_label_blocks",
                      Blocker::FreeLabelOnFirst,
                      CatalogKind::Star,
                      {.r = 20},
                      allLabels,
                      Expect::Second},
        PlacementCase{"both_taken",
                      Blocker::FreeLabelsOnBoth,
                      CatalogKind::Star,
                      {.r = 20},
                      allLabels,
                      Expect::Dropped},
        PlacementCase{
            "touching_edges", Blocker::TouchingAbove, CatalogKind::Star, {.r = 20}, allLabels, Expect::First},
        PlacementCase{"galaxy_blocks",
                      Blocker::SameKindAsFirst,
                      CatalogKind::Galaxy,
                      {.a = 20, .b = 20},
                      allLabels,
                      Expect::Second},
        PlacementCase{"dark_nebula_blocks",
                      Blocker::SameKindAsFirst,
                      CatalogKind::DarkNebula,
                      {.r = 20},
                      allLabels,
                      Expect::Second},
        PlacementCase{"exoplanet_blocks",
                      Blocker::SameKindAsFirst,
                      CatalogKind::ExoplanetHostStar,
                      {.r = 15},
                      allLabels,
                      Expect::Second},
        PlacementCase{
            "star_blocks", Blocker::SameKindAsFirst, CatalogKind::Star, {.r = 20}, allLabels, Expect::Second},
        PlacementCase{"two_stars_fill_both",
                      Blocker::TwoOfKind,
                      CatalogKind::Star,
                      {.r = 20},
                      allLabels,
                      Expect::Dropped},
        PlacementCase{"hidden_kind_still_blocks",
                      Blocker::SameKindAsFirst,
                      CatalogKind::OpenCluster,
                      {.r = 20},
                      OverlayObjectType::SolarSystem,
                      Expect::Second},
        PlacementCase{"planet_never_blocks",
                      Blocker::TwoOfKind,
                      CatalogKind::Planet,
                      {.r = 20},
                      allLabels,
                      Expect::First},
        PlacementCase{"minor_planet_never_blocks",
                      Blocker::TwoOfKind,
                      CatalogKind::MinorPlanet,
                      {.r = 20},
                      allLabels,
                      Expect::First},
        PlacementCase{"comet_never_blocks",
                      Blocker::TwoOfKind,
                      CatalogKind::Comet,
                      {.r = 20},
                      allLabels,
                      Expect::First},
        PlacementCase{"quasar_never_blocks",
                      Blocker::TwoOfKind,
                      CatalogKind::Quasar,
                      {.r = 20},
                      allLabels,
                      Expect::First}),
    [](const auto& info) { return std::string(info.param.name); });

// Records without a label keep no place; emptying a list frees the places of its labels; the
// single markers are replaced whole.
TEST(OverlayLayer, ListsEmptyWholeAndFreeTheirPlaces) {
    OverlayLayer layer;
    const OverlayLabel label = OverlayLabel::styled(QStringLiteral("NGC 7000"), Qt::green, 10);
    // False means that no label was placed; the galaxy is recorded all the same, as the count of
    // two shows. A label with empty text is treated like a missing one.
    EXPECT_FALSE(layer.addGalaxy({50, 50}, Qt::red, 10, 5, 30));
    EXPECT_FALSE(layer.addGalaxy({50, 50}, Qt::red, 10, 5, 30, OverlayLabel::styled({}, Qt::red, 10)));
    ASSERT_EQ(layer.catalogObjects(CatalogKind::Galaxy).size(), 2u);
    EXPECT_FALSE(layer.catalogObjects(CatalogKind::Galaxy).back().label);
    EXPECT_EQ(layer.catalogObjects(CatalogKind::Galaxy).back().size.pa, 30);

    ASSERT_TRUE(layer.addGalaxy({50, 50}, Qt::red, 10, 20, 0, label));
    ASSERT_TRUE(layer.addGalaxy({50, 50}, Qt::red, 10, 20, 0, label));
    // The two labels before this one hold both places beside the same rectangle, so the third
    // finds none. The unlabelled galaxies at this point took nothing.
    EXPECT_FALSE(layer.addGalaxy({50, 50}, Qt::red, 10, 20, 0, label));
    layer.removeAllGalaxies();
    EXPECT_TRUE(layer.catalogObjects(CatalogKind::Galaxy).empty());
    EXPECT_TRUE(layer.addVariableStar({50, 50}, Qt::red, 3, 10, label));
    // The larger of the two radii sets the place: 50 + 10 + 1 = 61. The removed galaxies had their
    // labels at the same x.
    EXPECT_EQ(layer.catalogObjects(CatalogKind::VariableStar).back().bounds.origin.x, 61);

    // Removing what was never added must be harmless.
    layer.removeOrientation();
    layer.removeAllQuasars();
    layer.addOrientation({10, 10}, Qt::cyan, {10, 30}, {10, -10}, {-10, 10}, {30, 10});
    layer.addOrientation({20, 20}, Qt::cyan, {20, 40}, {20, 0}, {0, 20}, {40, 20});
    ASSERT_TRUE(layer.orientation());
    EXPECT_EQ(layer.orientation()->point, (Point{20, 20}));
    // The caller passes only points and a colour; the layer supplies the letter itself.
    EXPECT_EQ(layer.orientation()->northLabel.text(), QStringLiteral("N"));
    layer.addScale({5, 5}, Qt::cyan, 40, QStringLiteral("10′"));
    layer.removeScale();
    EXPECT_FALSE(layer.scale());
}

} // namespace
} // namespace nl::canvas
