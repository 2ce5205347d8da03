#include "image/PixelBuffer.h"
#include "platform/device/StoragePool.h"
#include "render/stacking/SpillFile.h"
#include "support/ExpectedAssertions.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <QDir>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl::test {
namespace {

using render::SpillFile;

// A plane whose rows lie `rowBytes` apart, as a texture's do (rows padded to 64 bytes), each
// sample telling its plane, row and column.
std::shared_ptr<PixelBuffer> paddedPlane(int tag, std::uint64_t width, std::uint64_t height,
                                         std::uint64_t rowBytes) {
    auto block = device::StoragePool::shared().take(rowBytes * height);
    std::byte* rows = block.data();
    for (std::uint64_t y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<float*>(rows + y * rowBytes);
        for (std::uint64_t x = 0; x < width; ++x)
            row[x] = float(tag * 1000000 + y * 1000 + x);
    }
    return PixelBuffer::initWithPooledBlock(std::move(block), width, height, rowBytes);
}

// Planes written from several threads at once come back row for row, without their padding,
// from any first row; the file has no name in its folder.
TEST(SpillFileTest, PlanesWrittenAtOnceReadBackRowForRow) {
    QTemporaryDir dir;
    auto file = SpillFile::take(dir.path());
    ASSERT_OK(file);
    // 1100 rows: more than one batch of rows a single write takes.
    struct Shape {
        std::uint64_t width, height, rowBytes;
    };
    const Shape shapes[] = {{13, 7, 64}, {16, 1100, 64}, {1, 3, 64}, {37, 5, 37 * 4}};
    std::vector<std::shared_ptr<PixelBuffer>> planes;
    for (std::size_t i = 0; i < std::size(shapes); ++i)
        planes.push_back(paddedPlane(int(i), shapes[i].width, shapes[i].height, shapes[i].rowBytes));
    std::vector<SpillFile::Plane> spilled(planes.size());
    std::vector<std::thread> writers;
    for (std::size_t i = 0; i < planes.size(); ++i)
        writers.emplace_back([&, i] {
            auto written = (*file)->append(*planes[i]);
            ASSERT_OK(written);
            spilled[i] = *written;
        });
    for (auto& writer : writers)
        writer.join();
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < planes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(spilled[i].width, shapes[i].width);
        EXPECT_EQ(spilled[i].height, shapes[i].height);
        total += shapes[i].width * shapes[i].height * 4;
        for (std::uint64_t first : {std::uint64_t(0), shapes[i].height / 2, shapes[i].height - 1}) {
            const std::uint64_t rows = shapes[i].height - first;
            std::vector<float> read(shapes[i].width * rows, -1);
            ASSERT_OK((*file)->readRows(spilled[i], first, rows, read.data()));
            for (std::uint64_t y = 0; y < rows; ++y)
                for (std::uint64_t x = 0; x < shapes[i].width; ++x)
                    ASSERT_EQ(read[y * shapes[i].width + x], float(int(i) * 1000000 + (first + y) * 1000 + x))
                        << "row " << first + y << ", column " << x;
        }
    }
    EXPECT_EQ((*file)->size(), total);
    EXPECT_TRUE(QDir(dir.path())
                    .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                    .isEmpty());

    // Rows past the plane's end are refused, not read from the next plane.
    std::vector<float> beyond(shapes[0].width * 2);
    EXPECT_FALSE((*file)->readRows(spilled[0], shapes[0].height - 1, 2, beyond.data()));
}

// The next stacking in a folder takes the file the last one gave back, empty, and writes over
// its pages; a file nobody took for the idle delay is closed.
TEST(SpillFileTest, AFileGivenBackServesTheNextStackingUntilItIdles) {
    QTemporaryDir dir;
    const auto delay = SpillFile::idleRelease();
    SpillFile::setIdleRelease(std::chrono::milliseconds(300));
    const auto restore = qScopeGuard([&] { SpillFile::setIdleRelease(delay); });
    const auto plane = paddedPlane(7, 16, 8, 64);
    const SpillFile* first = nullptr;
    {
        auto file = SpillFile::take(dir.path());
        ASSERT_OK(file);
        first = file->get();
        ASSERT_OK((*file)->append(*plane));
        ASSERT_OK((*file)->append(*plane));
    }
    EXPECT_GE(SpillFile::keptFiles(), 1u);
    {
        auto again = SpillFile::take(dir.path());
        ASSERT_OK(again);
        EXPECT_EQ(again->get(), first);
        EXPECT_EQ((*again)->size(), 0u);
        auto written = (*again)->append(*plane);
        ASSERT_OK(written);
        EXPECT_EQ(written->offset, 0u);
        std::vector<float> read(16 * 8);
        ASSERT_OK((*again)->readRows(*written, 0, 8, read.data()));
        EXPECT_EQ(read[17], float(7 * 1000000 + 1 * 1000 + 1));
        // Another folder has files of its own.
        QTemporaryDir other;
        auto elsewhere = SpillFile::take(other.path());
        ASSERT_OK(elsewhere);
        EXPECT_NE(elsewhere->get(), first);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (SpillFile::keptFiles() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(SpillFile::keptFiles(), 0u);
}

TEST(SpillFileTest, AFolderThatCannotHoldAFileFails) {
    QTemporaryDir dir;
    const auto missing = SpillFile::take(QDir(dir.path()).filePath(QStringLiteral("missing")));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().localizedDescription().contains(QLatin1String("missing")));
    // A plane without storage is refused.
    auto file = SpillFile::take(dir.path());
    ASSERT_OK(file);
    PixelBuffer empty(Rect::make(0, 0, 0, 0));
    EXPECT_FALSE((*file)->append(empty));
}

} // namespace
} // namespace nl::test
