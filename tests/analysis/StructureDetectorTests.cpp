/*
 * Checks StructureDetector by giving it byte masks and comparing the labels, counts and errors
 * that come back. Small hand-drawn masks carry their expected label planes, generated masks drive
 * up the number of labels, and random masks are compared with a separate flood fill. Planes run
 * row by row with one entry per pixel; the background has label -1 and objects count up from 0.
 * initWithBMask returns a result that holds a pointer on success, so a test asserts success before
 * it dereferences twice to reach the detector.
 */
#include "analysis/StructureDetector.h"
#include "platform/Progress.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nl {
namespace {

// A mask from rows of '#' (set) and '.' (not set).
struct Mask {
    std::vector<std::uint8_t> bytes;
    std::uint64_t nx = 0, ny = 0;
};
// The width comes from the first row alone, so rows must all have the same length: a longer or
// shorter one would shift the pixels after it and break bytes.size() == nx * ny. No rows give a 0
// × 0 mask.
Mask maskFrom(const std::vector<std::string>& rows) {
    Mask m;
    m.ny = rows.size();
    m.nx = rows.empty() ? 0 : rows[0].size();
    for (const auto& row : rows)
        for (const char c : row)
            m.bytes.push_back(c == '#' ? 1 : 0);
    return m;
}

// Copying the labels into a vector lets EXPECT_EQ compare a whole plane at once and print both
// sides when they differ.
std::vector<std::int32_t> labels(const StructureDetector& d) {
    return {d.objects().begin(), d.objects().end()};
}

TEST(StructureDetector, LabelsEightConnectedObjectsInOrderOfTheirFirstPixel) {
    struct Case {
        const char* what;
        std::vector<std::string> rows;
        std::vector<std::int32_t> expected;
    };
    // In "numbered by first pixel" the scan meets column 2 of row 0 first, which becomes object 0.
    // The pixel at column 0 of row 1 is two columns away, so it does not touch and starts object
    // 1. The U and W cases have arms that look separate until the last row, where they must all
    // fall back to label 0.
    const std::vector<Case> cases = {
        {"empty", {"...", "..."}, {-1, -1, -1, -1, -1, -1}},
        {"diagonal pixels touch", {"#.", ".#"}, {0, -1, -1, 0}},
        {"anti-diagonal pixels touch", {".#", "#."}, {-1, 0, 0, -1}},
        {"U whose arms meet in the last row",
         {"#..#", "#..#", "####"},
         {0, -1, -1, 0, 0, -1, -1, 0, 0, 0, 0, 0}},
        {"numbered by first pixel", {"..#", "#..", "#.."}, {-1, -1, 0, 1, -1, -1, 1, -1, -1}},
        {"W joins three runs late",
         {"#.#.#", "#.#.#", "#####"},
         {0, -1, 0, -1, 0, 0, -1, 0, -1, 0, 0, 0, 0, 0, 0}},
        {"gap of one pixel separates", {"#.#"}, {0, -1, 1}},
    };
    for (const Case& c : cases) {
        const Mask m = maskFrom(c.rows);
        auto detector = StructureDetector::initWithBMask(m.bytes, m.nx, m.ny);
        ASSERT_TRUE(detector) << c.what;
        EXPECT_EQ(labels(**detector), c.expected) << c.what;
    }
}

TEST(StructureDetector, CountsPixelsAndAnswersOutsideThePlane) {
    const Mask m = maskFrom({".....", ".###.", ".###.", ".###.", "....#"});
    auto detector = StructureDetector::initWithBMask(m.bytes, m.nx, m.ny);
    ASSERT_TRUE(detector);
    const auto& d = **detector;
    ASSERT_EQ(d.objectCount(), 1u); // the corner pixel touches the square diagonally
    // Nine pixels of the square and the corner pixel.
    EXPECT_EQ(d.pixelCountForObject(0), 10);
    EXPECT_EQ(d.objectAtXY(2, 2), 0);
    EXPECT_EQ(d.objectAtXY(0, 0), -1);
    EXPECT_EQ(d.objectAtXY(-1, 2), -1);
    EXPECT_EQ(d.objectAtXY(5, 2), -1);
    // The plane has 5 × 5 = 25 pixels, so 24 is the last index and 25 the first one outside.
    EXPECT_EQ(d.objectAtIndex(25), -1);
    // Object 0 is the only one, so 1 is just past the end; a number without an object counts 0
    // pixels.
    EXPECT_EQ(d.pixelCountForObject(1), 0);
    EXPECT_EQ(d.pixelCountForObject(-1), 0);
}

// A dense field holds more separate objects than a 16-bit label table can number: they all get
// their own label, and more provisional labels than objects (combs) resolve too.
TEST(StructureDetector, LabelsMoreThan65534Objects) {
    // Set pixels lie two apart in both directions, so none touch even diagonally: 400 per row in
    // 400 rows.
    const std::uint64_t nx = 800, ny = 800;
    std::vector<std::uint8_t> mask(nx * ny, 0);
    for (std::uint64_t y = 0; y < ny; y += 2)
        for (std::uint64_t x = 0; x < nx; x += 2)
            mask[y * nx + x] = 1; // 160 000 single pixels
    auto detector = StructureDetector::initWithBMask(mask, nx, ny);
    ASSERT_TRUE(detector);
    EXPECT_EQ((*detector)->objectCount(), 160000u);
    // The last set pixel of the scan, in set row 399 and set column 399: 399 * 400 + 399 = 159999.
    EXPECT_EQ((*detector)->objectAtXY(798, 798), 159999);

    // Combs: each column pair starts as its own provisional label and is joined in the last row.
    std::vector<std::uint8_t> combs(nx * 4, 0);
    for (std::uint64_t x = 0; x < nx; x += 2)
        combs[x] = combs[nx + x] = combs[2 * nx + x] = 1;
    // Filling row 2 bridges the gaps between the 400 teeth; row 3 stays empty.
    for (std::uint64_t x = 0; x < nx; ++x)
        combs[2 * nx + x] = 1;
    auto comb = StructureDetector::initWithBMask(combs, nx, 4);
    ASSERT_TRUE(comb);
    EXPECT_EQ((*comb)->objectCount(), 1u);
    // Rows 0 and 1 hold 400 teeth pixels each and row 2 holds 800, 1600 in all.
    EXPECT_EQ((*comb)->pixelCountForObject(0), 400 * 2 + 800);
}

// Labels by flood fill, objects numbered in the order a raster scan meets them.
std::vector<std::int32_t> referenceLabels(const std::vector<std::uint8_t>& mask, std::int64_t nx,
                                          std::int64_t ny, std::vector<std::int32_t>& counts) {
    // Also serves as the visited mark: a set pixel that still has -1 has not been reached. The
    // caller passes counts empty, so that its index equals the label.
    std::vector<std::int32_t> out(mask.size(), -1);
    std::vector<std::int64_t> stack;
    std::int32_t next = 0;
    for (std::int64_t start = 0; start < nx * ny; ++start) {
        if (!mask[std::size_t(start)] || out[std::size_t(start)] >= 0)
            continue;
        counts.push_back(0);
        // Pixels get their label when pushed, not when popped. Otherwise several neighbours could
        // push the same pixel and it would be counted more than once.
        out[std::size_t(start)] = next;
        stack.push_back(start);
        while (!stack.empty()) {
            const std::int64_t i = stack.back();
            stack.pop_back();
            ++counts.back();
            for (std::int64_t dy = -1; dy <= 1; ++dy) {
                for (std::int64_t dx = -1; dx <= 1; ++dx) {
                    // Column and row are worked out separately, so the left neighbour of column 0
                    // becomes x = -1 and is skipped instead of wrapping to the end of the row
                    // above.
                    const std::int64_t x = i % nx + dx, y = i / nx + dy;
                    if (x < 0 || y < 0 || x >= nx || y >= ny)
                        continue;
                    const std::size_t j = std::size_t(y * nx + x);
                    if (mask[j] && out[j] < 0) {
                        out[j] = next;
                        stack.push_back(std::int64_t(j));
                    }
                }
            }
        }
        ++next;
    }
    return out;
}

// Masks tall enough to be labelled in several row bands, with objects that run through many of
// them, get the labels and counts of a plain flood fill.
TEST(StructureDetector, BandsAgreeWithAFloodFillOfTheWholeMask) {
    const std::int64_t nx = 517, ny = 700;
    // The fixed seed repeats the same masks from run to run, and the generator carries on from one
    // density to the next.
    std::mt19937 random(7);
    // With eight neighbours, random pixels begin to form plane-wide objects at a density of about
    // 0.41: 0.2 gives many small objects, 0.45 and 0.6 give ones that cross the mask.
    for (const double density : {0.2, 0.45, 0.6}) {
        std::bernoulli_distribution set(density);
        std::vector<std::uint8_t> mask(std::size_t(nx * ny));
        for (auto& m : mask)
            m = set(random) ? 1 : 0;
        std::vector<std::int32_t> counts;
        const auto expected = referenceLabels(mask, nx, ny, counts);
        auto detector = StructureDetector::initWithBMask(mask, std::uint64_t(nx), std::uint64_t(ny));
        ASSERT_TRUE(detector) << density;
        EXPECT_EQ(labels(**detector), expected) << density;
        // Has to be an assertion, since the loop below uses counts.size() for object numbers.
        ASSERT_EQ((*detector)->objectCount(), counts.size()) << density;
        for (std::size_t k = 0; k < counts.size(); ++k)
            ASSERT_EQ((*detector)->pixelCountForObject(std::int64_t(k)), counts[k])
                << density << " object " << k;
    }
}

TEST(StructureDetector, RefusesShortMasksAndStopsWhenCancelled) {
    // Ten bytes are two short of the 4 * 3 = 12 pixels claimed.
    std::vector<std::uint8_t> mask(10, 1);
    EXPECT_FALSE(StructureDetector::initWithBMask(mask, 4, 3));

    std::vector<std::uint8_t> big(512 * 512, 1);
    const auto progress = Progress::make(1);
    progress->cancel();
    // initWithBMask takes no progress argument, so the cancelled one is made current for this
    // scope and has to stay so during the call.
    ScopedCurrentProgress current(progress, 1);
    auto detector = StructureDetector::initWithBMask(big, 512, 512);
    // The mask has the full 512 * 512 bytes, so its size gives no ground for refusal and the error
    // must be the cancellation.
    ASSERT_FALSE(detector);
    EXPECT_TRUE(detector.error().isCancelled());
}

TEST(StructureDetector, EmptyPlaneHasNoObjects) {
    // A plane of zero size is valid input and gives a detector without objects, not an error.
    auto detector = StructureDetector::initWithBMask({}, 0, 0);
    ASSERT_TRUE(detector);
    EXPECT_EQ((*detector)->objectCount(), 0u);
}

} // namespace
} // namespace nl
