// JPEG pictures with their colour space: an ICC profile embedded in the bytes comes back whole
// through Qt's reader, and what is not a JPEG is left alone.

#include "image/system/JPEGWriter.h"
#include "support/ExpectedAssertions.h"

#include <QColorSpace>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl::test {
namespace {

// At 40 × 30 both ramps stay within a byte: x * 6 ends at 234 and y * 8 at 232.
QImage gradient(QImage::Format format) {
    QImage image(40, 30, format);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, format == QImage::Format_Grayscale8 ? uint(x * 6) : qRgb(x * 6, y * 8, 90));
    return image;
}

// The bytes of the APP2 ICC segment of a JPEG file (one segment), empty when it has none.
QByteArray embeddedProfile(const QByteArray& jpeg) {
    const QByteArray marker("ICC_PROFILE\0", 12);
    // Walks the segments from just after the two-byte SOI marker. The bound keeps the marker and
    // length bytes read below inside the data, so a file that is cut short ends the loop and gives
    // an empty result.
    for (qsizetype at = 2; at + 4 <= jpeg.size();) {
        if (std::uint8_t(jpeg[at]) != 0xFF)
            return {};
        const int type = std::uint8_t(jpeg[at + 1]);
        const qsizetype length = (qsizetype(std::uint8_t(jpeg[at + 2])) << 8) | std::uint8_t(jpeg[at + 3]);
        // The length counts its own two bytes but not the marker's. After marker and length (4
        // bytes) come the 12-byte signature and two bytes of sequence number and count, so the
        // profile starts 18 bytes in and is length - 16 bytes long.
        if (type == 0xE2 && jpeg.mid(at + 4, marker.size()) == marker)
            return jpeg.mid(at + 4 + marker.size() + 2, length - 2 - marker.size() - 2);
        // Entropy-coded data follows the start of scan and cannot be stepped over by segment
        // lengths.
        if (type == 0xDA)
            return {};
        at += 2 + length;
    }
    return {};
}

TEST(JPEGWriterTest, AProfileWrittenWithTheBytesIsReadBackWhole) {
    // A profile Qt's reader understands, inserted into bytes Qt wrote without one.
    const QByteArray adobe = QColorSpace(QColorSpace::AdobeRgb).iccProfile();
    ASSERT_FALSE(adobe.isEmpty());
    auto plain = jpeg_writer::encode(gradient(QImage::Format_RGB32), 80);
    ASSERT_OK(plain);
    // Without this check a profile already in Qt's bytes could be mistaken for the inserted one.
    ASSERT_TRUE(embeddedProfile(*plain).isEmpty());
    const QByteArray tagged = jpeg_writer::withICCProfile(*plain, adobe);
    EXPECT_EQ(embeddedProfile(tagged), adobe);
    QImage read;
    ASSERT_TRUE(read.loadFromData(tagged, "JPEG"));
    EXPECT_EQ(read.size(), QSize(40, 30));
    EXPECT_EQ(read.colorSpace().iccProfile(), adobe);
    EXPECT_EQ(read.colorSpace(), QColorSpace(QColorSpace::AdobeRgb));
}

TEST(JPEGWriterTest, AGrayPictureCarriesTheGrayProfileAndOthersTheirOwn) {
    QTemporaryDir dir;
    struct Case {
        const char* name;
        QImage image;
        QByteArray profile; // expected in the file
    };
    // The colour image is tagged and must keep its own profile; the gray one is left untagged and
    // is expected to get the gamma 2.2 gray profile.
    QImage srgb = gradient(QImage::Format_RGB32);
    srgb.setColorSpace(QColorSpace(QColorSpace::SRgb));
    const Case cases[] = {
        {"gray", gradient(QImage::Format_Grayscale8), jpeg_writer::grayGamma22Profile()},
        {"sRGB", srgb, QColorSpace(QColorSpace::SRgb).iccProfile()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QStringLiteral("Pictures/%1.jpg").arg(QLatin1String(c.name)));
        ASSERT_OK(jpeg_writer::write(c.image, path, 50)) << "the folder is made first";
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        EXPECT_EQ(embeddedProfile(bytes), c.profile);
        QImageReader reader(path);
        const QImage read = reader.read();
        EXPECT_EQ(read.size(), c.image.size()) << "the profile does not disturb the decoder";
        // A picture created with rights for its owner alone would fail here.
        EXPECT_TRUE(QFileInfo(path).permissions() & QFileDevice::ReadOther);
    }
}

TEST(JPEGWriterTest, BytesThatAreNoJPEGOrAProfileTooLargeAreLeftAlone) {
    auto jpeg = jpeg_writer::encode(gradient(QImage::Format_RGB32), 80);
    ASSERT_OK(jpeg);
    const QByteArray profile = jpeg_writer::grayGamma22Profile();
    struct Case {
        const char* name;
        QByteArray bytes;
        QByteArray profile;
    };
    // Each case must come back byte for byte. The first eight bytes of a JPEG hold SOI, the APP0
    // marker, its length and two bytes of content, so the announced segment runs past the end.
    const Case cases[] = {
        {"empty", QByteArray(), profile},
        {"not a JPEG", QByteArray("PNG and more bytes"), profile},
        {"a JFIF segment longer than the file", jpeg->left(8), profile},
        {"a profile over one segment", *jpeg, QByteArray(65520, 'x')},
        {"no profile", *jpeg, QByteArray()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jpeg_writer::withICCProfile(c.bytes, c.profile), c.bytes);
    }
    // The largest profile that fits is taken.
    const QByteArray largest(65519, 'y');
    // A segment length has 16 bits, at most 65535, and covers 2 length bytes, 12 of signature and
    // 2 of numbering. That leaves 65519 bytes for the profile, one less than in the refused case
    // above.
    EXPECT_EQ(embeddedProfile(jpeg_writer::withICCProfile(*jpeg, largest)), largest);
}

} // namespace
} // namespace nl::test
