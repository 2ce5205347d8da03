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
Mask maskFrom(const std::vector<std::string>& rows) {
    Mask m;
    m.ny = rows.size();
    m.nx = rows.empty() ? 0 : rows[0].size();
    for (const auto& row : rows)
        for (const char c : row)
            m.bytes.push_back(c == '#' ? 1 : 0);
    return m;
}

std::vector<std::int32_t> labels(const StructureDetector& d) {
    return {d.objects().begin(), d.objects().end()};
}

TEST(StructureDetector, LabelsEightConnectedObjectsInOrderOfTheirFirstPixel) {
    struct Case {
        const char* what;
        std::vector<std::string> rows;
        std::vector<std::int32_t> expected;
    };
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
    EXPECT_EQ(d.pixelCountForObject(0), 10);
    EXPECT_EQ(d.objectAtXY(2, 2), 0);
    EXPECT_EQ(d.objectAtXY(0, 0), -1);
    EXPECT_EQ(d.objectAtXY(-1, 2), -1);
    EXPECT_EQ(d.objectAtXY(5, 2), -1);
    EXPECT_EQ(d.objectAtIndex(25), -1);
    EXPECT_EQ(d.pixelCountForObject(1), 0);
    EXPECT_EQ(d.pixelCountForObject(-1), 0);
}

// A dense field holds more separate objects than a 16-bit label table can number: they all get
// their own label, and more provisional labels than objects (combs) resolve too.
TEST(StructureDetector, LabelsMoreThan65534Objects) {
    const std::uint64_t nx = 800, ny = 800;
    std::vector<std::uint8_t> mask(nx * ny, 0);
    for (std::uint64_t y = 0; y < ny; y += 2)
        for (std::uint64_t x = 0; x < nx; x += 2)
            mask[y * nx + x] = 1; // 160 000 single pixels
    auto detector = StructureDetector::initWithBMask(mask, nx, ny);
    ASSERT_TRUE(detector);
    EXPECT_EQ((*detector)->objectCount(), 160000u);
    EXPECT_EQ((*detector)->objectAtXY(798, 798), 159999);

    // Combs: each column pair starts as its own provisional label and is joined in the last row.
    std::vector<std::uint8_t> combs(nx * 4, 0);
    for (std::uint64_t x = 0; x < nx; x += 2)
        combs[x] = combs[nx + x] = combs[2 * nx + x] = 1;
    for (std::uint64_t x = 0; x < nx; ++x)
        combs[2 * nx + x] = 1;
    auto comb = StructureDetector::initWithBMask(combs, nx, 4);
    ASSERT_TRUE(comb);
    EXPECT_EQ((*comb)->objectCount(), 1u);
    EXPECT_EQ((*comb)->pixelCountForObject(0), 400 * 2 + 800);
}

TEST(StructureDetector, RefusesShortMasksAndStopsWhenCancelled) {
    std::vector<std::uint8_t> mask(10, 1);
    EXPECT_FALSE(StructureDetector::initWithBMask(mask, 4, 3));

    std::vector<std::uint8_t> big(512 * 512, 1);
    const auto progress = Progress::make(1);
    progress->cancel();
    ScopedCurrentProgress current(progress, 1);
    auto detector = StructureDetector::initWithBMask(big, 512, 512);
    ASSERT_FALSE(detector);
    EXPECT_TRUE(detector.error().isCancelled());
}

TEST(StructureDetector, EmptyPlaneHasNoObjects) {
    auto detector = StructureDetector::initWithBMask({}, 0, 0);
    ASSERT_TRUE(detector);
    EXPECT_EQ((*detector)->objectCount(), 0u);
}

} // namespace
} // namespace nl
