// Badge images: made once, described, drawn in the colour asked for.

#include "widgets/Badges.h"


#include <gtest/gtest.h>

#include <thread>

namespace nl {
namespace {

using BadgeAccessor = const BadgeImage& (*)();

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
        EXPECT_EQ(&badge, &accessor()) << description;
        EXPECT_EQ(badge.accessibleDescription(), QString::fromUtf8(description));
        ASSERT_TRUE(badge.isValid()) << description;
        const QImage image = badge.image(QSize(32, 32), QColor(200, 0, 0));
        int inked = 0;
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.alpha() > 128) {
                    ++inked;
                    ASSERT_EQ(c.green(), 0) << description; // tinted, not black
                    ASSERT_GT(c.red(), 100) << description;
                }
            }
        }
        EXPECT_GT(inked, 20) << description;
        EXPECT_LT(inked, 32 * 32 - 100) << description;
    }
}

TEST(Badges, ThreadsAskingAtOnceGetTheSameImage) {
    std::vector<const BadgeImage*> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&seen, i] { seen[static_cast<std::size_t>(i)] = &badges::favoriteBadgeImage(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const BadgeImage* badge : seen) {
        EXPECT_EQ(badge, seen.front());
    }
}

TEST(Badges, InvertedImageInvertsColoursAndKeepsAlpha) {
    QImage image(4, 4, QImage::Format_ARGB32);
    image.fill(QColor(10, 20, 30, 128));
    const QImage inverted = invertedImage(image);
    EXPECT_EQ(inverted.size(), image.size());
    EXPECT_EQ(inverted.pixelColor(1, 1), QColor(245, 235, 225, 128));
    EXPECT_TRUE(invertedImage(QImage()).isNull());
}

} // namespace
} // namespace nl
