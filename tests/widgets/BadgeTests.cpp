// Badge images: made once, described, drawn in the colour asked for.

#include "widgets/Badges.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace nl {
namespace {

using BadgeAccessor = const BadgeImage& (*)();

// Each row pairs an accessor with the description its badge must carry, so a new badge needs a row
// here to be checked.
TEST(Badges, EveryBadgeIsMadeOnceWithItsDescriptionAndDraws) {
    const std::pair<BadgeAccessor, const char*> table[] = {
        {badges::lockBadgeImage, "Lock"},
        {badges::adjustmentBadgeImage, "Adjustments"},
        {badges::pickBadgeImage, "Pick"},
        {badges::stackBadgeImage, "Stack"},
        {badges::managedMasterBadgeImage, "Managed Master"},
        {badges::calibrationBadgeImage, "Calibration"},
        {badges::aliasBadgeImage, "Alias"},
        {badges::missingMasterBadgeImage, "Missing Master"},
        {badges::modifiedMasterBadgeImage, "Modified Master"},
        {badges::weightBadgeImage, "Weight"},
        {badges::rejectBadgeImage, "Reject"},
        {badges::noteBadgeImage, "Note"},
        {badges::attachmentBadgeImage, "Attachment"},
        {badges::matchBadgeImage, "Match"},
        {badges::favoriteBadgeImage, "Favorite"},
    };
    for (const auto& [accessor, description] : table) {
        const BadgeImage& badge = accessor();
        // The addresses are compared, not the contents: an accessor that built an equal badge on
        // every call would fail here.
        EXPECT_EQ(&badge, &accessor()) << description;
        EXPECT_EQ(badge.accessibleDescription(), QString::fromUtf8(description));
        ASSERT_TRUE(badge.isValid()) << description;
        const QImage image = badge.image(QSize(32, 32), QColor(200, 0, 0));
        int inked = 0;
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                const QColor c = image.pixelColor(x, y);
                // Only pixels more than half opaque are judged, because faint edge pixels hold too
                // little colour to compare reliably.
                if (c.alpha() > 128) {
                    ++inked;
                    ASSERT_EQ(c.green(), 0) << description; // tinted, not black
                    ASSERT_GT(c.red(), 100) << description;
                }
            }
        }
        // Of the 1024 pixels, 21 to 923 must be inked, which rules out both an empty drawing and a
        // filled square.
        EXPECT_GT(inked, 20) << description;
        EXPECT_LT(inked, 32 * 32 - 100) << description;
    }
}

TEST(Badges, ThreadsAskingAtOnceGetTheSameImage) {
    // The vector has its full size before any thread starts. Each thread writes only its own
    // element, so no lock is needed, whereas appending from the threads would race.
    std::vector<const BadgeImage*> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back(
            [&seen, i] { seen[static_cast<std::size_t>(i)] = &badges::favoriteBadgeImage(); });
    }
    // Joining comes before the results are read, and a thread still joinable when destroyed would
    // end the program.
    for (auto& thread : threads) {
        thread.join();
    }
    for (const BadgeImage* badge : seen) {
        EXPECT_EQ(badge, seen.front());
    }
}

TEST(Badges, EachSizeAndColourIsDrawnOnceAndKeptApart) {
    const BadgeImage& badge = badges::noteBadgeImage();
    const QImage red = badge.image(QSize(16, 16), QColor(200, 0, 0));
    // Copies of a QImage that share their pixels have the same cacheKey, so equal keys show that
    // the kept drawing was returned and not an identical new one.
    EXPECT_EQ(badge.image(QSize(16, 16), QColor(200, 0, 0)).cacheKey(), red.cacheKey());
    // A caller drawing over its copy leaves the kept drawing as it was.
    QImage drawnOver = badge.image(QSize(16, 16), QColor(200, 0, 0));
    // Filling detaches this copy from the shared pixels first.
    drawnOver.fill(Qt::green);
    EXPECT_EQ(badge.image(QSize(16, 16), QColor(200, 0, 0)), red);

    // Another colour or size is a drawing of its own.
    struct Case {
        QSize size;
        QColor color;
    };
    // Each case changes one thing from the red 16×16 drawing: colour, width or height. A lookup
    // that ignored one of them would return the wrong image.
    for (const Case& c : {Case{QSize(16, 16), QColor(0, 0, 200)}, Case{QSize(24, 16), QColor(200, 0, 0)},
                          Case{QSize(16, 24), QColor(200, 0, 0)}}) {
        const QImage image = badge.image(c.size, c.color);
        ASSERT_EQ(image.size(), c.size);
        int inked = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (const QColor pixel = image.pixelColor(x, y); pixel.alpha() > 128) {
                    ++inked;
                    ASSERT_LT(std::abs(pixel.red() - c.color.red()), 30);
                    ASSERT_LT(std::abs(pixel.blue() - c.color.blue()), 30);
                }
        EXPECT_GT(inked, 10);
    }
}

TEST(Badges, InvertedImageInvertsColoursAndKeepsAlpha) {
    QImage image(4, 4, QImage::Format_ARGB32);
    image.fill(QColor(10, 20, 30, 128));
    const QImage inverted = invertedImage(image);
    EXPECT_EQ(inverted.size(), image.size());
    // Each colour channel becomes 255 minus itself, so 10, 20, 30 gives 245, 235, 225, while alpha
    // stays at 128.
    EXPECT_EQ(inverted.pixelColor(1, 1), QColor(245, 235, 225, 128));
    EXPECT_TRUE(invertedImage(QImage()).isNull());
}

} // namespace
} // namespace nl
