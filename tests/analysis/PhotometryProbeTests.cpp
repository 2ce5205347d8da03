/*
 * Pins down how a probe's aperture radius, gap and annulus width add up to its three radii, and
 * how they survive storage. The two stored forms treat bad input differently. The binary archive
 * reads a missing gap as 0 and refuses damaged data with an error, while the map form replaces
 * each unusable value with its default.
 */
#include "analysis/PhotometryProbe.h"

#include <QIODevice>
#include <QVariantMap>

#include <gtest/gtest.h>

namespace nl {
namespace {

QByteArray archiveOf(const QVariantMap& values) {
    QByteArray data;
    QDataStream stream(&data, QIODevice::WriteOnly);
    // The stream version is fixed because it decides how the values are encoded; it has to suit
    // what unarchive reads.
    stream.setVersion(QDataStream::Qt_6_0);
    stream << values;
    return data;
}

TEST(PhotometryProbeTest, RadiiFollowTheSettings) {
    PhotometryProbe probe;
    EXPECT_EQ(probe.r1(), 6);
    EXPECT_EQ(probe.r2(), 9);
    EXPECT_EQ(probe.r3(), 13);
    // Gap and width stay at 3 and 4, so the outer radii move along: 10 + 3 = 13 and 13 + 4 = 17.
    probe.setApertureRadius(10);
    EXPECT_EQ(probe.r2(), 13);
    EXPECT_EQ(probe.r3(), 17);
}

TEST(PhotometryProbeTest, ArchivesRoundTripAndMissingKeysReadZero) {
    PhotometryProbe probe;
    // None of these is a default, so a setting lost on the way would show.
    probe.setApertureRadius(4.5);
    probe.setAnnulusGap(2.25);
    probe.setAnnulusWidth(7);
    const auto back = PhotometryProbe::unarchive(probe.archivedData());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, probe);

    // The archive is a map of doubles under the keys: a probe written by hand reads the same.
    const auto byHand = PhotometryProbe::unarchive(
        archiveOf({{"apertureRadius", 4.5}, {"annulusGap", 2.25}, {"annulusWidth", 7.0}}));
    ASSERT_TRUE(byHand);
    EXPECT_EQ(*byHand, probe);

    const auto noGap =
        PhotometryProbe::unarchive(archiveOf({{"apertureRadius", 5.0}, {"annulusWidth", 4.0}}));
    ASSERT_TRUE(noGap);
    EXPECT_EQ(noGap->annulusGap(), 0);
    EXPECT_EQ(noGap->r2(), noGap->r1());
    // The gap is 0 here, not the default 3: 5 + 0 + 4 = 9.
    EXPECT_EQ(noGap->r3(), 9);
}

// The window's map form: what the magnifier, the probe settings and the measure inspector read.
TEST(PhotometryProbeTest, TheMapFormTakesDefaultsForUnusableValues) {
    struct Case {
        const char* name;
        QVariantMap map;
        double r1, r2, r3;
    };
    // Defaults are taken value by value: a gap of 1 alone gives 6, 6 + 1 = 7 and 7 + 4 = 11.
    const Case cases[] = {
        {"none stored", {}, 6, 9, 13},
        {"4/2/3", {{"apertureRadius", 4.0}, {"annulusGap", 2.0}, {"annulusWidth", 3.0}}, 4, 6, 9},
        {"gap only, as an integer", {{"annulusGap", 1}}, 6, 7, 11},
        {"not numbers", {{"apertureRadius", "wide"}, {"annulusWidth", -2.0}}, 6, 9, 13},
        {"not finite", {{"apertureRadius", qQNaN()}, {"annulusGap", qInf()}}, 6, 9, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PhotometryProbe probe = PhotometryProbe::fromMap(c.map);
        EXPECT_EQ(probe.r1(), c.r1);
        EXPECT_EQ(probe.r2(), c.r2);
        EXPECT_EQ(probe.r3(), c.r3);
        EXPECT_EQ(PhotometryProbe::fromMap(probe.toMap()), probe);
    }
}

TEST(PhotometryProbeTest, DamagedArchivesAreRefused) {
    const QByteArray good = PhotometryProbe().archivedData();
    // Three bytes end inside the map's four-byte entry count. The last archive is well formed but
    // holds text for a number, which fromMap would replace with the default.
    for (const QByteArray& bad : {QByteArray(), good.left(good.size() / 2), good.left(3),
                                  archiveOf({{"apertureRadius", QStringLiteral("six")}})}) {
        const auto probe = PhotometryProbe::unarchive(bad);
        ASSERT_FALSE(probe) << bad.toHex().toStdString();
        EXPECT_EQ(probe.error().code(), Error::fileReadCorruptFile);
    }
}

} // namespace
} // namespace nl
