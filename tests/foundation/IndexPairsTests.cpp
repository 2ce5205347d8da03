/*
 * Checks the lists of index pairs, the boxed forms of index pairs and triangles, and the functions
 * that build triangle lists and intersect them. The fixed list and the growable one are read and
 * printed through the same calls, so the growable tests concentrate on how the room grows.
 * Triangles made from a rectangle later serve as input for the intersection cases.
 */
#include "foundation/values/IndexPairValues.h"
#include "foundation/containers/NLFIndexPairs.h"
#include "platform/DeveloperLog.h"
#include "support/QtPrinters.h"

#include <vector>

#include <gtest/gtest.h>

namespace nl {
namespace {

TEST(NLFIndexPairsTests, AccessIsBoundedByTheCount) {
    const IndexPair source[] = {{1, 2}, {3, 4}, {5, 6}};
    const NLFIndexPairs pairs(source, 3);
    EXPECT_EQ(pairs.count(), 3u);
    EXPECT_EQ(pairs.capacity(), 3u);
    EXPECT_EQ(pairs.indexPairAtIndex(2), (IndexPair{5, 6}));

    // Each of the three reads below misses and has to log one message. The capture starts after
    // the valid reads and holds just those three.
    devlog::ScopedCapture capture;
    EXPECT_EQ(pairs.indexPairAtIndex(3), std::nullopt);
    // A bounds check written as index + 1 <= count would wrap to 0 for this index and let it
    // through.
    EXPECT_EQ(pairs.indexPairAtIndex(std::numeric_limits<std::uint64_t>::max()), std::nullopt);
    EXPECT_EQ(NLFIndexPairs().indexPairAtIndex(0), std::nullopt);
    EXPECT_EQ(capture.messages(), QStringList(3, QStringLiteral("index beyond bounds for index pair array")));

    // The list owns a copy; a null pointer gives an empty list.
    std::vector<IndexPair> vector{{7, 8}};
    const NLFIndexPairs copied(vector);
    vector[0] = {0, 0};
    EXPECT_EQ(copied.indexPairAtIndex(0), (IndexPair{7, 8}));
    EXPECT_EQ(NLFIndexPairs(nullptr, 5).count(), 0u);
}

TEST(NLFIndexPairsTests, DescriptionIsOneLinePerPair) {
    const IndexPair source[] = {{1, 2}, {3, 4}};
    EXPECT_EQ(NLFIndexPairs(source).description(), QStringLiteral("1: 2\n3: 4\n"));
    EXPECT_EQ(NLFIndexPairs().description(), QString());
    // 2^64 - 1 shows that the numbers are written unsigned; as a signed value it would read -1.
    const IndexPair large[] = {{18446744073709551615u, 0}};
    EXPECT_EQ(NLFIndexPairs(large).description(), QStringLiteral("18446744073709551615: 0\n"));
}

TEST(NLFMutableIndexPairsTests, RoomDoublesWhenFull) {
    NLFMutableIndexPairs pairs;
    EXPECT_EQ(pairs.capacity(), 16u);
    std::vector<std::uint64_t> capacities;
    // The room is noted after each addition, so capacities[i] belongs to i + 1 pairs: 16 pairs
    // still fit, the 17th makes it 32 and the 33rd 64.
    for (std::uint64_t i = 0; i < 33; ++i) {
        pairs.addIndexPair({i, 100 + i});
        capacities.push_back(pairs.capacity());
    }
    EXPECT_EQ(capacities[15], 16u);
    EXPECT_EQ(capacities[16], 32u); // the 17th pair grows the room once
    EXPECT_EQ(capacities[31], 32u);
    EXPECT_EQ(capacities[32], 64u);
    ASSERT_EQ(pairs.count(), 33u);
    for (std::uint64_t i = 0; i < 33; ++i)
        EXPECT_EQ(pairs.indexPairAtIndex(i), (IndexPair{i, 100 + i}));

    // Copies keep the room and the pairs.
    const NLFMutableIndexPairs copy = pairs;
    EXPECT_EQ(copy.capacity(), 64u);
    EXPECT_EQ(copy, pairs);
}

TEST(NLFMutableIndexPairsTests, ListWithoutRoomStillGrows) {
    // Doubling alone would keep a room of 0 at 0, so the first addition has to fall back on
    // initialCapacity.
    NLFMutableIndexPairs pairs(std::span<const IndexPair>{});
    EXPECT_EQ(pairs.capacity(), 0u);
    pairs.addIndexPair({1, 2});
    EXPECT_EQ(pairs.capacity(), NLFMutableIndexPairs::initialCapacity);
    EXPECT_EQ(pairs.indexPairAtIndex(0), (IndexPair{1, 2}));

    const IndexPair two[] = {{1, 1}, {2, 2}};
    // The third pair doubles a room of 2 to 4; it does not jump to initialCapacity.
    NLFMutableIndexPairs full(two);
    full.addIndexPair({3, 3});
    EXPECT_EQ(full.capacity(), 4u);
    EXPECT_EQ(full.description(), QStringLiteral("1: 1\n2: 2\n3: 3\n"));
}

TEST(BoxedValues, RoundTripAndCompareByTypeAndBytes) {
    const Triangle t{{Point{0, 0}, Point{1, 0}, Point{0, 1}}};
    // The same corners, starting one further on: the shape is equal but the stored order is not.
    const Triangle rotated{{Point{1, 0}, Point{0, 1}, Point{0, 0}}};
    // -0.0 == 0.0 holds for doubles, so only a comparison of the bytes can tell this triangle from
    // t.
    const Triangle negativeZero{{Point{-0.0, 0}, Point{1, 0}, Point{0, 1}}};

    EXPECT_EQ(nlf_index_pair::indexPairValue(nlf_index_pair::valueWithIndexPair({4, 5})), (IndexPair{4, 5}));
    EXPECT_EQ(nlf_index_pair::triangleValue(nlf_index_pair::valueWithTriangle(t)), t);
    EXPECT_EQ(nlf_index_pair::indexPairValue(nlf_index_pair::valueWithTriangle(t)), std::nullopt);
    EXPECT_EQ(nlf_index_pair::triangleValue(QVariant(3)), std::nullopt);

    EXPECT_EQ(nlf_index_pair::valueWithTriangle(t), nlf_index_pair::valueWithTriangle(Triangle(t)));
    EXPECT_NE(nlf_index_pair::valueWithTriangle(t), nlf_index_pair::valueWithTriangle(rotated));
    EXPECT_NE(nlf_index_pair::valueWithTriangle(t), nlf_index_pair::valueWithTriangle(negativeZero));
    EXPECT_NE(nlf_index_pair::valueWithIndexPair({1, 2}), nlf_index_pair::valueWithIndexPair({2, 1}));
    EXPECT_EQ(nlf_index_pair::valueWithIndexPair({1, 2}), nlf_index_pair::valueWithIndexPair({1, 2}));
}

TEST(TriangleSets, FromRectangleShareTheDiagonal) {
    // Both triangles hold (0, 0) and (2, 1), the ends of the diagonal. The lists are compared in
    // order, so the order of the triangles and of their vertices is fixed too.
    const QList<Triangle> triangles = nlf_index_pair::trianglesFromRect(Rect::make(0, 0, 2, 1));
    const QList<Triangle> expected{
        Triangle{{Point{0, 0}, Point{2, 0}, Point{2, 1}}},
        Triangle{{Point{0, 0}, Point{0, 1}, Point{2, 1}}},
    };
    EXPECT_EQ(triangles, expected);
}

TEST(TriangleSets, FromPointsTakeEveryOrderedTripleOfDifferentMembers) {
    const Point a{0, 0}, b{1, 0}, c{0, 1}, d{1, 1};
    EXPECT_TRUE(nlf_index_pair::trianglesFromPoints(std::vector<Point>{a, b}).isEmpty());
    EXPECT_TRUE(nlf_index_pair::trianglesFromPoints({}).isEmpty());

    const QList<Triangle> three = nlf_index_pair::trianglesFromPoints(std::vector<Point>{a, b, c});
    // Three choices for the first vertex, two for the second and one for the third give 6; four
    // points give 4 * 3 * 2 = 24.
    ASSERT_EQ(three.size(), 6);
    for (const Triangle& t : {Triangle{{a, b, c}}, Triangle{{a, c, b}}, Triangle{{b, a, c}},
                              Triangle{{b, c, a}}, Triangle{{c, a, b}}, Triangle{{c, b, a}}})
        EXPECT_TRUE(three.contains(t));
    EXPECT_EQ(nlf_index_pair::trianglesFromPoints(std::vector<Point>{a, b, c, d}).size(), 24);

    // Equal values at different positions still count as different members; equal triangles
    // appear once: (a, a, b), (a, b, a) and (b, a, a).
    const QList<Triangle> repeated = nlf_index_pair::trianglesFromPoints(std::vector<Point>{a, a, b});
    // Swapping the two equal points changes nothing, so the 6 ordered triples fall into 3 pairs of
    // equal triangles.
    EXPECT_EQ(repeated, (QList<Triangle>{Triangle{{a, a, b}}, Triangle{{a, b, a}}, Triangle{{b, a, a}}}));
}

TEST(TriangleSets, IntersectWhenAnyPairIntersects) {
    const QList<Triangle> rect = nlf_index_pair::trianglesFromRect(Rect::make(0, 0, 10, 10));
    const QList<Triangle> inside{Triangle{{Point{4, 4}, Point{5, 4}, Point{4, 5}}}};
    const QList<Triangle> outside{Triangle{{Point{20, 20}, Point{21, 20}, Point{20, 21}}}};
    const QList<Triangle> touching{Triangle{{Point{10, 10}, Point{12, 10}, Point{12, 12}}}};
    // No vertex of this triangle lies in the square, but its base at y = 5 runs right through it.
    const QList<Triangle> crossing{Triangle{{Point{-5, 5}, Point{15, 5}, Point{5, 20}}}};

    struct Case {
        const char* name;
        QList<Triangle> first;
        QList<Triangle> second;
        bool intersects;
    };
    // One meeting pair is enough, so adding the inside triangle turns the outside list into a hit.
    // An empty list offers no pair, which makes the answer false.
    const Case cases[] = {
        {"inside", rect, inside, true},           {"inside, reversed", inside, rect, true},
        {"outside", rect, outside, false},        {"touching corner", rect, touching, true},
        {"crossing edges", rect, crossing, true}, {"outside among others", rect, outside + inside, true},
        {"empty second", rect, {}, false},        {"empty first", {}, rect, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nlf_index_pair::intersectsTriangles(c.first, c.second), c.intersects) << c.name;

    // The vertices are narrowed to single precision: a gap of 1 at 1e8 (where floats are 8
    // apart) closes.
    const QList<Triangle> far = nlf_index_pair::trianglesFromRect(Rect::make(1e8, 0, 16, 16));
    // 1e8 + 17 rounds to 1e8 + 16, the right edge of the square, so after narrowing the two share
    // a corner.
    const QList<Triangle> beside{Triangle{{Point{1e8 + 17, 0}, Point{1e8 + 40, 0}, Point{1e8 + 40, 16}}}};
    EXPECT_TRUE(nlf_index_pair::intersectsTriangles(far, beside));
}

} // namespace
} // namespace nl
