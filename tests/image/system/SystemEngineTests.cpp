/*
 * Runs the system reader and writer engines on real files in a temporary folder. A test makes a
 * file with Qt, with the EXIF and DNG fixtures or with the writer engine, passes it through the
 * read helper, and compares samples, record and properties with what went in. Samples are compared
 * at the file's own levels, up to 255 or 65535, while the writer stretches an image's range to the
 * full scale first. The orientation code is also tested directly on pixel buffers, without a file.
 */
#include "../ImageTestSupport.h"
#include "DNGFixture.h"
#include "ExifFixture.h"
#include "foundation/values/Variant.h"
#include "foundation/values/VariantProperty.h"
#include "image/MOImage.h"
#include "image/PixelBuffer.h"
#include "image/TypeIdentifiers.h"
#include "image/engine/NLIOptions.h"
#include "image/system/ImageOrientation.h"
#include "image/system/SystemReaderEngine.h"
#include "image/system/SystemReaderImageMetadata.h"
#include "image/system/SystemWriterEngine.h"
#include "platform/DeveloperLog.h"
#include "support/QtPrinters.h"

#include <array>
#include <cmath>
#include <vector>

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

namespace nl {
namespace {

// The samples come in the order in which dataUsingBlock visits them; callers compare them as rows,
// the top one first. Only the first layer is looked at.
std::vector<float> samplesOf(const MOImage& image, std::size_t channel = 0) {
    std::vector<float> out;
    const auto buffer = image.layers().front()->channels().at(channel)->pixelBuffer();
    buffer->dataUsingBlock([&](std::int64_t, std::int64_t, const float* p) { out.push_back(*p); });
    return out;
}

// The lock must be held while the pointer from data() is read. The sample is copied into the
// return value before the lock is released.
float sampleAt(const MOImage& image, std::int64_t x, std::int64_t y, std::size_t channel = 0) {
    const auto buffer = image.layers().front()->channels().at(channel)->pixelBuffer();
    PixelBuffer::ReadLock lock(*buffer);
    return *buffer->data(x, y);
}

// A failed ASSERT leaves this helper but not the test that called it, so the caller then goes on
// with a missing or incomplete file.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Gives each test its own temporary folder, removed afterwards, and the two helpers that take one
// file through a fresh reader or writer engine.
class SystemEngineTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir.filePath(name); }

    // The record can be set while the image is null, namely when opening or decoding fails, so
    // tests assert the image before they use it.
    struct Read {
        std::shared_ptr<SystemReaderImageMetadata> record;
        std::shared_ptr<MOImage> image;
    };
    // Opens, decodes and closes one file. A failed opening is not reported here as a test failure;
    // it shows as a null image, while a decoding error after a good opening fails the test.
    Read read(const QString& file) {
        SystemReaderEngine reader;
        Read result;
        const auto opened = reader.openURL(QUrl::fromLocalFile(file));
        EXPECT_EQ(reader.numberOfImages(), 1u);
        // Fetched before the result of opening is looked at, because the record is expected even
        // for a file that did not open.
        result.record = std::dynamic_pointer_cast<SystemReaderImageMetadata>(reader.imageMetadataAtIndex(0));
        if (!opened)
            return result;
        auto image = reader.readImageAtIndex(0);
        // The message is evaluated only when the expectation fails, so error() is not asked of a
        // successful result.
        EXPECT_TRUE(image) << image.error().debugDescription().toStdString();
        if (image)
            result.image = *image;
        EXPECT_TRUE(reader.close());
        return result;
    }
    // Sets the options before opening, and closes before returning, so that the caller can read
    // the finished file. Opening and closing are expected to succeed even when writeImage fails,
    // since the tests of refused types come through here too; the outcome of writeImage itself is
    // handed back for the caller to judge.
    Expected<void> write(const std::shared_ptr<MOImage>& image, const QString& file,
                         const NLIOptions& options = {}) {
        SystemWriterEngine writer;
        writer.setOptions(options);
        EXPECT_TRUE(writer.openURL(QUrl::fromLocalFile(file)));
        auto written = writer.writeImage(image, nullptr);
        EXPECT_TRUE(writer.close());
        return written;
    }

    QTemporaryDir dir;
    // A member, so that it lasts through all reads and writes of a test.
    test::ScopedStatisticsClass stats{test::ReferenceStatistics::factory()};
};

// --- Sample depths and colour models.

TEST_F(SystemEngineTest, ReadsGrayAndRGBAtEightAndSixteenBits) {
    // The white level does two jobs: it is the value expected in the record, and above 255 it
    // selects the 16-bit way of filling and checking the picture.
    struct Case {
        const char* file;
        QImage::Format format;
        std::size_t planes;
        float white;
    };
    const std::vector<Case> cases = {
        {"gray8.png", QImage::Format_Grayscale8, 1, 255},
        {"gray16.png", QImage::Format_Grayscale16, 1, 65535},
        {"rgb8.png", QImage::Format_RGB32, 3, 255},
        {"rgb16.png", QImage::Format_RGBX64, 3, 65535},
        {"gray16.tiff", QImage::Format_Grayscale16, 1, 65535},
        {"rgb16.tiff", QImage::Format_RGBX64, 3, 65535},
        {"rgb8.tif", QImage::Format_RGB32, 3, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Five pixels of 8-bit gray do not fill QImage's lines, which are aligned to four bytes. A
        // reader that took the lines as packed would shift the second and third rows.
        const int w = 5;
        const int h = 3;
        QImage source(w, h, c.format);
        const bool sixteen = c.white > 255;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // The three colours differ from one another at nearly all places, so swapped
                // planes show up. At x = 4, y = 2 they are r = 214, g = 232 and b = 41.
                const int r = (x * 50 + y * 7) % 256;
                const int g = (x * 13 + y * 90) % 256;
                const int b = 255 - r;
                // An 8-bit level v widens to v * 257. The added x in deep gray and the added 1 in
                // deep red give levels that are not such multiples, so a detour through eight bits
                // would lose them: 214 * 257 + 4 = 55002 at the last pixel.
                if (c.format == QImage::Format_Grayscale8)
                    source.setPixel(x, y, qRgb(r, r, r));
                else if (c.format == QImage::Format_Grayscale16)
                    reinterpret_cast<quint16*>(source.scanLine(y))[x] = static_cast<quint16>(r * 257 + x);
                else if (sixteen)
                    source.setPixelColor(
                        x, y, QColor::fromRgba64(QRgba64::fromRgba64(r * 257 + 1, g * 257, b * 257, 65535)));
                else
                    source.setPixel(x, y, qRgb(r, g, b));
            }
        }
        const QString file = path(QString::fromLatin1(c.file));
        ASSERT_TRUE(source.save(file));
        const auto result = read(file);
        ASSERT_TRUE(result.record);
        EXPECT_EQ(result.record->white(), c.white);
        EXPECT_EQ(result.record->black(), 0);
        EXPECT_EQ(result.record->canvasWidth(), 5u);
        EXPECT_EQ(result.record->canvasHeight(), 3u);
        ASSERT_TRUE(result.image);
        const auto& image = *result.image;
        EXPECT_EQ(image.canvasSize(), (Size{5, 3}));
        ASSERT_EQ(image.layers().front()->channels().size(), c.planes);
        // One plane is expected to give layer type 1, three planes type 2.
        EXPECT_EQ(image.layerType(), c.planes == 1 ? 1 : 2);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const int r = (x * 50 + y * 7) % 256;
                const int g = (x * 13 + y * 90) % 256;
                if (c.format == QImage::Format_Grayscale16) {
                    EXPECT_EQ(sampleAt(image, x, y), r * 257 + x);
                } else if (c.planes == 1) {
                    EXPECT_EQ(sampleAt(image, x, y), r);
                } else if (sixteen) {
                    EXPECT_EQ(sampleAt(image, x, y, 0), r * 257 + 1);
                    EXPECT_EQ(sampleAt(image, x, y, 1), g * 257);
                    EXPECT_EQ(sampleAt(image, x, y, 2), (255 - r) * 257);
                } else {
                    EXPECT_EQ(sampleAt(image, x, y, 0), r);
                    EXPECT_EQ(sampleAt(image, x, y, 1), g);
                    EXPECT_EQ(sampleAt(image, x, y, 2), 255 - r);
                }
            }
        }
        // These file names do not speak of a kind of frame and come out as Light, whereas
        // Flat_Ha.fit.jpeg in a later test comes out as Flat.
        EXPECT_EQ(image.imageType(), QStringLiteral("Light"));
        EXPECT_EQ(image.propertyVariant(QStringLiteral("name"))->stringValue(),
                  QFileInfo(file).completeBaseName());
    }
}

// Pictures large enough to be converted in many row bands, with their planes made while the
// decoder runs: every sample lands in its place and no plane stays locked. The bitmap with a
// palette of grays declares a palette (taken for RGB) in its header but decodes to one gray plane,
// so the planes made ahead do not fit.
TEST_F(SystemEngineTest, LargePicturesConvertEverySample) {
    const int w = 1001;
    const int h = 777;
    // A step of one in x, y or c changes the level by 7, 13 or 101 modulo 256, so a sample moved
    // to a neighbouring column, row or plane is noticed. For x = 1, y = 2, c = 1 the level is 7 +
    // 26 + 101 = 134.
    const auto level = [](int x, int y, int c) { return (x * 7 + y * 13 + c * 101) % 256; };
    // Index i stands for gray i, so the palette picture can be filled with the same bytes as the
    // plain gray one.
    QVector<QRgb> grays;
    for (int i = 0; i < 256; ++i)
        grays.append(qRgb(i, i, i));
    struct Case {
        const char* file;
        QImage::Format format;
        std::size_t planes;
        // Multiplying by 257 takes 255 to exactly 65535, so the expected 16-bit level is again a
        // whole number that a float holds exactly.
        int scale; // file level per level
    };
    const std::vector<Case> cases = {
        {"large8.png", QImage::Format_RGB32, 3, 1},
        {"large16.png", QImage::Format_RGBX64, 3, 257},
        {"largegray.png", QImage::Format_Grayscale8, 1, 1},
        {"largepalette.bmp", QImage::Format_Indexed8, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        QImage source(w, h, c.format);
        if (c.format == QImage::Format_Indexed8)
            source.setColorTable(grays);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // One byte per pixel in both one-plane formats, a gray level in one and a palette
                // index in the other.
                if (c.planes == 1)
                    source.scanLine(y)[x] = static_cast<uchar>(level(x, y, 0));
                else if (c.scale == 1)
                    source.setPixel(x, y, qRgb(level(x, y, 0), level(x, y, 1), level(x, y, 2)));
                else
                    source.setPixelColor(
                        x, y,
                        QColor::fromRgba64(QRgba64::fromRgba64(level(x, y, 0) * 257, level(x, y, 1) * 257,
                                                               level(x, y, 2) * 257, 65535)));
            }
        }
        const QString file = path(QString::fromLatin1(c.file));
        ASSERT_TRUE(source.save(file));
        const auto result = read(file);
        ASSERT_TRUE(result.image);
        EXPECT_EQ(result.image->canvasSize(), (Size{double(w), double(h)}));
        const auto& channels = result.image->layers().front()->channels();
        ASSERT_EQ(channels.size(), c.planes);
        for (std::size_t p = 0; p < c.planes; ++p) {
            const auto buffer = channels.at(p)->pixelBuffer();
            EXPECT_EQ(buffer->nlocks(), 0u);
            // Mismatches are counted instead of expected one by one: a plane has 777,777 samples,
            // and a fault in the conversion would otherwise print a message for each wrong one.
            std::size_t wrong = 0;
            buffer->dataUsingBlock([&](std::int64_t x, std::int64_t y, const float* v) {
                wrong += *v != float(level(int(x), int(y), int(p)) * c.scale);
            });
            EXPECT_EQ(wrong, 0u) << "plane " << p;
        }
    }
}

TEST_F(SystemEngineTest, TransparencyIsTakenOverBlack) {
    // Both pixels have the same colour and differ in alpha alone. The clear one must read 0;
    // ignoring alpha would give 200 in the first plane, and a white background 255.
    QImage source(2, 1, QImage::Format_ARGB32);
    source.setPixel(0, 0, qRgba(200, 100, 50, 255));
    source.setPixel(1, 0, qRgba(200, 100, 50, 0));
    const QString file = path(QStringLiteral("alpha.png"));
    ASSERT_TRUE(source.save(file));
    const auto result = read(file);
    ASSERT_TRUE(result.image);
    EXPECT_EQ(samplesOf(*result.image, 0), (std::vector<float>{200, 0}));
    EXPECT_EQ(samplesOf(*result.image, 2), (std::vector<float>{50, 0}));
}

TEST_F(SystemEngineTest, JPEGReadsAsEightBitRGBAndNamesItself) {
    QImage source(16, 8, QImage::Format_RGB32);
    source.fill(qRgb(180, 90, 30));
    // The inner .fit belongs to the name: the last suffix alone is dropped, which leaves
    // Flat_Ha.fit. The levels get a tolerance of 3 because JPEG is lossy.
    const QString file = path(QStringLiteral("Flat_Ha.fit.jpeg"));
    ASSERT_TRUE(source.save(file, "jpeg", 95));
    const auto result = read(file);
    ASSERT_TRUE(result.image);
    EXPECT_EQ(result.record->white(), 255);
    EXPECT_NEAR(sampleAt(*result.image, 3, 3, 0), 180, 3);
    EXPECT_NEAR(sampleAt(*result.image, 3, 3, 1), 90, 3);
    EXPECT_NEAR(sampleAt(*result.image, 3, 3, 2), 30, 3);
    EXPECT_EQ(result.image->imageType(), QStringLiteral("Flat"));
    EXPECT_EQ(result.image->propertyVariant(QStringLiteral("name"))->stringValue(),
              QStringLiteral("Flat_Ha.fit"));
}

TEST_F(SystemEngineTest, UnreadableFilesFailToOpen) {
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    // Half of a valid PNG, kept for the end of the test, since its intact header lets it open
    // where the files in the list do not.
    QByteArray truncatedPng;
    {
        QImage image(64, 64, QImage::Format_RGB32);
        image.fill(Qt::red);
        QBuffer buffer(&truncatedPng);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "png");
        truncatedPng.truncate(truncatedPng.size() / 2);
    }
    // Text under a picture's suffix, no bytes at all, and a header in the style of FITS, a format
    // this reader is expected to turn down. Suffix and content are thus both put to the test.
    const std::vector<Case> cases = {
        {"text.jpg", QByteArray("not an image at all")},
        {"empty.png", QByteArray()},
        {"fits.fits", QByteArray("SIMPLE  =                    T") + QByteArray(2850, ' ')},
    };
    devlog::ScopedCapture capture;
    for (const auto& c : cases) {
        const QString file = path(QString::fromLatin1(c.name));
        writeFile(file, c.bytes);
        SystemReaderEngine reader;
        const auto opened = reader.openURL(QUrl::fromLocalFile(file));
        ASSERT_FALSE(opened) << c.name;
        EXPECT_TRUE(opened.error().is(Error::cocoaDomain, Error::fileReadCorruptFile)) << c.name;
        EXPECT_EQ(reader.numberOfImages(), 1u) << c.name; // the record is there all the same
    }
    // A missing file must fail as well, but which error it gives is left open here.
    SystemReaderEngine missing;
    EXPECT_FALSE(missing.openURL(QUrl::fromLocalFile(path(QStringLiteral("missing.png")))));

    // A PNG cut in half opens (its header is whole) but does not decode.
    const QString file = path(QStringLiteral("truncated.png"));
    writeFile(file, truncatedPng);
    SystemReaderEngine reader;
    ASSERT_TRUE(reader.openURL(QUrl::fromLocalFile(file)));
    const auto image = reader.readImageAtIndex(0);
    if (image) {
        // Qt may hand back what it decoded; it must still be the declared size.
        EXPECT_EQ((*image)->canvasSize(), (Size{64, 64}));
    }
    // The file counts as one image, so index 1 is out of range and must give an error.
    EXPECT_FALSE(reader.readImageAtIndex(1));
}

// --- EXIF properties, from a block made byte by byte.

TEST_F(SystemEngineTest, ExifPropertiesBecomeStandardProperties) {
    using test::ExifTag;
    // The two dates differ on purpose. The property must come from 0x9003 in the Exif directory
    // (2021) and not from 0x0132 in IFD0 (2022).
    const QByteArray tiff =
        test::exifTiff({ExifTag::ascii(0x0110, "ILCE-7S"), ExifTag::ascii(0x0132, "2022:01:01 00:00:00")},
                       {ExifTag::rational(0x829A, 1, 250), ExifTag::shorts(0x8827, {3200}),
                        ExifTag::ascii(0x9003, "2021:03:04 05:06:07"), ExifTag::rational(0x9202, 497, 100),
                        ExifTag::rational(0x9204, -7, 10, true), ExifTag::rational(0x920A, 135, 1),
                        ExifTag::shorts(0xA407, {2})});
    QImage source(16, 16, QImage::Format_Grayscale8);
    source.fill(100);
    source.setDotsPerMeterX(11811); // 300 dpi in the JFIF header
    source.setDotsPerMeterY(5906);  // 150 dpi
    const QString file = path(QStringLiteral("exif.jpg"));
    writeFile(file, test::jpegWithExif(source, tiff));

    const auto result = read(file);
    ASSERT_TRUE(result.image);
    // A missing property becomes -999, which matches none of the expected numbers. The comparison
    // then fails with the property's line instead of a null value being dereferenced.
    const auto number = [&](const char* name) {
        const auto v = result.image->propertyVariant(QString::fromLatin1(name));
        return v ? v->doubleValue() : -999.0;
    };
    // The rationals are divided out: 1/250 s is 0.004, 497/100 is 4.97 and -7/10 is -0.7. The last
    // one needs the signed type, as its numerator would otherwise be a huge positive number.
    EXPECT_DOUBLE_EQ(number("exposureDuration"), 0.004);
    EXPECT_DOUBLE_EQ(number("isoSpeed"), 3200);
    EXPECT_DOUBLE_EQ(number("apertureDiameter"), 4.97);
    EXPECT_DOUBLE_EQ(number("pedestal"), -0.7);
    EXPECT_DOUBLE_EQ(number("focalLength"), 135);
    EXPECT_DOUBLE_EQ(number("gain"), 2);
    EXPECT_EQ(result.image->propertyVariant(QStringLiteral("cameraName"))->stringValue(),
              QStringLiteral("ILCE-7S"));
    EXPECT_EQ(result.image->propertyVariant(QStringLiteral("exposureDate"))->dateValue(),
              QDateTime(QDate(2021, 3, 4), QTime(5, 6, 7), Qt::UTC));
    EXPECT_EQ(result.image->propertyVariant(QStringLiteral("size"))->sizeValue(), (Size{16, 16}));
    // An inch has 25400 µm, so the pixel is about 84.67 wide and 169.33 high; unequal densities
    // reveal swapped axes. 11811 dots per metre are 299.9994 dpi, which would miss the tolerance
    // of 1e-6, so the size has to come from the whole number in the header.
    const Size pixel = result.image->propertyVariant(QStringLiteral("pixelSize"))->sizeValue();
    EXPECT_NEAR(pixel.width, 25400.0 / 300, 1e-6);
    EXPECT_NEAR(pixel.height, 25400.0 / 150, 1e-6);
}

TEST_F(SystemEngineTest, ZeroBiasAndGainAndSentinelsGiveNoProperty) {
    using test::ExifTag;
    // Bias 0, gain 0 and a focal length of 2147483647, the largest signed 32-bit number, all stand
    // for values that are to be left out.
    const QByteArray tiff = test::exifTiff(
        {}, {ExifTag::rational(0x9204, 0, 1, true), ExifTag::shorts(0xA407, {0}),
             ExifTag::rational(0x920A, 2147483647, 1), ExifTag::ascii(0x9003, "2020:05:06 07:08:09")});
    QImage source(8, 8, QImage::Format_Grayscale8);
    source.fill(1);
    const QString file = path(QStringLiteral("zero.jpg"));
    writeFile(file, test::jpegWithExif(source, tiff));
    const auto result = read(file);
    ASSERT_TRUE(result.image);
    for (const char* name : {"pedestal", "gain", "focalLength"})
        EXPECT_FALSE(result.image->hasProperty(QString::fromLatin1(name))) << name;
    // Shows that the Exif directory was read at all; without it, a reader that skipped the whole
    // block would pass the checks above.
    EXPECT_TRUE(result.image->hasProperty(QStringLiteral("exposureDate")));
}

TEST_F(SystemEngineTest, WithoutExifDateTheFileCreationDateIsTaken) {
    QImage source(4, 4, QImage::Format_Grayscale8);
    source.fill(9);
    const QString file = path(QStringLiteral("nodate.png"));
    ASSERT_TRUE(source.save(file));
    const auto result = read(file);
    ASSERT_TRUE(result.image);
    // Not every file system records a creation time. Where there is none, birthTime() is invalid
    // and the property has to be absent instead of holding a made-up date.
    const QDateTime created = QFileInfo(file).birthTime();
    if (created.isValid()) {
        ASSERT_TRUE(result.image->hasProperty(QStringLiteral("exposureDate")));
        // Compared in whole seconds, so a difference in the fractions between the two date values
        // does not matter.
        EXPECT_EQ(
            result.image->propertyVariant(QStringLiteral("exposureDate"))->dateValue().toSecsSinceEpoch(),
            created.toSecsSinceEpoch());
    } else {
        EXPECT_FALSE(result.image->hasProperty(QStringLiteral("exposureDate")));
    }
}

// --- Orientation.

// The eight EXIF orientations of a 3 × 2 grid of 8 × 8 blocks, each block one gray level: the
// stored grid is
//     a b c
//     d e f
// and each orientation must show it as EXIF defines.
TEST_F(SystemEngineTest, TheEightOrientationsFollowExif) {
    // Neighbouring levels are 40 or more apart, far beyond the tolerance of 3 used below, so a
    // compressed block cannot pass for another one.
    const int levels[2][3] = {{20, 60, 100}, {140, 180, 220}};
    // The 8 × 8 blocks fall on JPEG's own transform blocks, so each of those is flat and the edges
    // between levels cause no ringing.
    QImage source(24, 16, QImage::Format_Grayscale8);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 24; ++x)
            source.scanLine(y)[x] = static_cast<uchar>(levels[y / 8][x / 8]);
    // The expected grids, rows of blocks top first.
    const std::vector<std::vector<std::vector<int>>> expected = {
        {},
        {{20, 60, 100}, {140, 180, 220}},   // 1 as stored
        {{100, 60, 20}, {220, 180, 140}},   // 2 mirrored left to right
        {{220, 180, 140}, {100, 60, 20}},   // 3 turned by 180°
        {{140, 180, 220}, {20, 60, 100}},   // 4 mirrored top to bottom
        {{20, 140}, {60, 180}, {100, 220}}, // 5 transposed
        {{140, 20}, {180, 60}, {220, 100}}, // 6 a quarter clockwise
        {{220, 100}, {180, 60}, {140, 20}}, // 7 transversed
        {{100, 220}, {60, 180}, {20, 140}}, // 8 a quarter counter-clockwise
    };
    for (std::uint16_t orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        const QByteArray tiff = test::exifTiff({test::ExifTag::shorts(0x0112, {orientation})}, {});
        const QString file = path(QStringLiteral("oriented%1.jpg").arg(orientation));
        writeFile(file, test::jpegWithExif(source, tiff));
        const auto result = read(file);
        ASSERT_TRUE(result.image);
        // The record keeps the stored size; the image is upright.
        EXPECT_EQ(result.record->canvasWidth(), 24u);
        EXPECT_EQ(result.record->canvasHeight(), 16u);
        // The empty first entry of the table lets the EXIF number, which starts at 1, serve as the
        // index.
        const auto& grid = expected[orientation];
        const std::size_t rows = grid.size();
        const std::size_t cols = grid.front().size();
        // Orientations 5 to 8 swap the sides: three rows of two blocks make an image 16 wide and
        // 24 high. The samples below are then taken inside the blocks, at offset 4 from their
        // corners.
        ASSERT_EQ(result.image->canvasSize(), (Size{cols * 8.0, rows * 8.0}));
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < cols; ++c)
                EXPECT_NEAR(sampleAt(*result.image, c * 8 + 4, r * 8 + 4), grid[r][c], 3) << r << "," << c;
    }
}

TEST(ImageOrientationTest, TurnsPlanesExactly) {
    // A 3 × 2 plane of the samples 1 … 6 under each orientation (rows top first).
    const auto plane = test::bufferWith(3, 2, {1, 2, 3, 4, 5, 6});
    struct Case {
        std::int64_t orientation;
        std::uint64_t width;
        std::vector<float> samples;
    };
    // For orientation 6 the left column, read from the bottom up as 4, 1, becomes the top row. The
    // numbers 9 and 0 lie outside EXIF's range and must leave the plane as it is.
    const std::vector<Case> cases = {
        {1, 3, {1, 2, 3, 4, 5, 6}}, {2, 3, {3, 2, 1, 6, 5, 4}}, {3, 3, {6, 5, 4, 3, 2, 1}},
        {4, 3, {4, 5, 6, 1, 2, 3}}, {5, 2, {1, 4, 2, 5, 3, 6}}, {6, 2, {4, 1, 5, 2, 6, 3}},
        {7, 2, {6, 3, 5, 2, 4, 1}}, {8, 2, {3, 6, 2, 5, 1, 4}}, {9, 3, {1, 2, 3, 4, 5, 6}},
        {0, 3, {1, 2, 3, 4, 5, 6}},
    };
    for (const auto& c : cases) {
        const auto turned = orientedPixelBuffer(plane, c.orientation);
        ASSERT_TRUE(turned);
        EXPECT_EQ((*turned)->width(), c.width) << c.orientation;
        std::vector<float> samples;
        (*turned)->dataUsingBlock([&](std::int64_t, std::int64_t, const float* p) { samples.push_back(*p); });
        EXPECT_EQ(samples, c.samples) << "orientation " << c.orientation;
    }
}

// A plane large enough to be turned in many row bands: every orientation followed by its inverse
// gives the plane back sample for sample, and the corners land where the orientation puts them.
TEST(ImageOrientationTest, TurnsLargePlanesInBands) {
    const std::uint64_t w = 1203;
    const std::uint64_t h = 901;
    // Each sample is its own index, row by row, so a misplaced one cannot go unnoticed. The
    // highest index, 1203 * 901 - 1 = 1083902, is below 2^24, up to which a float holds whole
    // numbers exactly.
    std::vector<float> values(w * h);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = float(i);
    const auto plane = test::bufferWith(w, h, values);
    const float topLeft = 0;
    const float topRight = float(w - 1);
    const float bottomLeft = float((h - 1) * w);
    const float bottomRight = float(h * w - 1);
    struct Case {
        std::int64_t orientation;
        std::int64_t inverse;
        // The stored corners that show at the top left, top right, bottom left and bottom right.
        std::array<float, 4> corners;
    };
    // The quarter turns 6 and 8 undo each other; the others listed are their own inverses.
    // Orientation 1 is left out, as it moves nothing.
    const std::vector<Case> cases = {
        {2, 2, {topRight, topLeft, bottomRight, bottomLeft}},
        {3, 3, {bottomRight, bottomLeft, topRight, topLeft}},
        {4, 4, {bottomLeft, bottomRight, topLeft, topRight}},
        {5, 5, {topLeft, bottomLeft, topRight, bottomRight}},
        {6, 8, {bottomLeft, topLeft, bottomRight, topRight}},
        {7, 7, {bottomRight, topRight, bottomLeft, topLeft}},
        {8, 6, {topRight, bottomRight, topLeft, bottomLeft}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        const auto turned = orientedPixelBuffer(plane, c.orientation);
        ASSERT_TRUE(turned);
        const auto& t = **turned;
        const std::int64_t tw = std::int64_t(t.width());
        const std::int64_t th = std::int64_t(t.height());
        EXPECT_EQ(t.width(), c.orientation >= 5 ? h : w);
        {
            // In a block of its own, so that the lock is gone before the plane is turned back
            // below.
            PixelBuffer::ReadLock lock(t);
            EXPECT_EQ(*t.data(0, 0), c.corners[0]);
            EXPECT_EQ(*t.data(tw - 1, 0), c.corners[1]);
            EXPECT_EQ(*t.data(0, th - 1), c.corners[2]);
            EXPECT_EQ(*t.data(tw - 1, th - 1), c.corners[3]);
        }
        // Corners alone would not reveal a fault at the seam of two bands; the way there and back
        // compares the whole plane with the values it was made from.
        const auto back = orientedPixelBuffer(*turned, c.inverse);
        ASSERT_TRUE(back);
        std::size_t wrong = 0;
        (*back)->dataUsingBlock([&](std::int64_t x, std::int64_t y, const float* v) {
            wrong += *v != values[std::size_t(y) * w + std::size_t(x)];
        });
        EXPECT_EQ(wrong, 0u);
    }
}

// --- Camera raw files.

TEST_F(SystemEngineTest, CameraRawFilesDecodeToSixteenBitRGB) {
    // Three different levels tell the planes apart and show whether the mosaic pattern was read in
    // the right phase. A shift by one column would mix green into the red and blue sites.
    test::DNGOptions options;
    options.orientation = 6;
    options.red = 30000;
    options.green = 15000;
    options.blue = 5000;
    const QString file = path(QStringLiteral("frame.dng"));
    writeFile(file, test::dngFile(options));

    const auto result = read(file);
    ASSERT_TRUE(result.record);
    // The record states the stored size, before orientation 6 is applied to the image.
    EXPECT_EQ(result.record->canvasWidth(), 64u);
    EXPECT_EQ(result.record->canvasHeight(), 48u);
    EXPECT_EQ(result.record->white(), 65535);
    ASSERT_TRUE(result.image);
    EXPECT_EQ(result.image->layerType(), 2);
    // Orientation 6 turns the stored 64 × 48 upright.
    EXPECT_EQ(result.image->canvasSize(), (Size{48, 64}));
    EXPECT_EQ(result.image->propertyVariant(QStringLiteral("cameraName"))->stringValue(),
              QStringLiteral("Test Camera"));
    // The camera's colours are sRGB's and its white balance neutral, so a flat field comes back
    // flat at the file's levels (linear, not brightened), within 0.5 %.
    const float levels[3] = {30000, 15000, 5000};
    // The grid keeps at least four samples away from the border, where interpolating the mosaic
    // lacks neighbours on one side. The allowed error of 0.5 % is 150 for red, 75 for green and 25
    // for blue.
    for (std::size_t c = 0; c < 3; ++c)
        for (int y = 4; y < 60; y += 7)
            for (int x = 4; x < 44; x += 5)
                EXPECT_NEAR(sampleAt(*result.image, x, y, c), levels[c], levels[c] * 0.005)
                    << "plane " << c << " at " << x << "," << y;
}

TEST_F(SystemEngineTest, DamagedCameraRawFilesAreRefused) {
    QByteArray bytes = test::dngFile({});
    devlog::ScopedCapture capture;
    // With the default options the directory ends at byte 302 and the pixels start at 434. Keeping
    // 100 bytes thus cuts the directory itself, while half of the 6578 bytes leaves it whole and
    // loses more than half of the samples.
    for (const qsizetype keep : {qsizetype(0), qsizetype(100), bytes.size() / 2}) {
        const QString file = path(QStringLiteral("damaged%1.dng").arg(keep));
        writeFile(file, bytes.left(keep));
        SystemReaderEngine reader;
        const auto opened = reader.openURL(QUrl::fromLocalFile(file));
        // Either outcome is accepted, but a refusal must carry the error for a corrupt file.
        if (!opened) {
            EXPECT_TRUE(opened.error().is(Error::cocoaDomain, Error::fileReadCorruptFile)) << keep;
            continue;
        }
        // A file whose header is whole may still fail to decode; it must not crash.
        const auto image = reader.readImageAtIndex(0);
        // The area is compared, so the check does not depend on which side is the width.
        if (image) {
            EXPECT_EQ((*image)->canvasWidth() * (*image)->canvasHeight(), 64u * 48u) << keep;
        }
    }
}

// --- Writing.

TEST_F(SystemEngineTest, WritesJPEGByDefault) {
    auto image = MOImage::initGrayImage(test::bufferWith(4, 2, {0, 10, 20, 30, 40, 50, 60, 70}));
    // The suffix names no picture format and no type option is given, so the JPEG format comes
    // from the writer's default.
    const QString file = path(QStringLiteral("default.out"));
    ASSERT_TRUE(write(image, file));
    QImageReader reader(file);
    EXPECT_EQ(reader.format(), QByteArray("jpeg"));
    const QImage back = reader.read();
    EXPECT_EQ(back.size(), QSize(4, 2));
    EXPECT_TRUE(back.isGrayscale());
    // The samples between minimum and maximum span 0 … 255; the first row is the top.
    EXPECT_NEAR(qGray(back.pixel(0, 0)), 0, 8);
    EXPECT_NEAR(qGray(back.pixel(3, 1)), 255, 8);
}

TEST_F(SystemEngineTest, SixteenBitRoundTripKeepsLevels) {
    std::vector<float> values;
    for (int i = 0; i < 12; ++i)
        values.push_back(static_cast<float>(i * 5957));
    // 11 * 5957 would be 65527. With 65535 as the maximum and 0 as the minimum, the writer's
    // stretch to 0 … 65535 changes nothing, and the levels can be compared exactly.
    values[11] = 65535;
    for (const char* type : {"public.png", "public.tiff"}) {
        SCOPED_TRACE(type);
        auto image = MOImage::initGrayImage(test::bufferWith(4, 3, values));
        const QString file =
            path(QStringLiteral("deep.") + type_identifiers::preferredExtension(QString::fromLatin1(type)));
        ASSERT_TRUE(
            write(image, file, {{nli_option::type, QString::fromLatin1(type)}, {nli_option::depth, 16}}));
        const auto result = read(file);
        ASSERT_TRUE(result.image);
        EXPECT_EQ(result.record->white(), 65535);
        EXPECT_EQ(samplesOf(*result.image), values);
    }
}

TEST_F(SystemEngineTest, RGBWriteComposesVisibleLayers) {
    // The planes share one range, here 0 to 100, so their balance is kept: green's 50 becomes
    // 127.5, rounded to 128, and the constant blue plane becomes 255. Stretching each plane by
    // itself would have taken green's 50 to 255.
    auto image = MOImage::initRGBImage({test::bufferWith(2, 1, {0, 100}), test::bufferWith(2, 1, {50, 0}),
                                        test::bufferWith(2, 1, {100, 100})});
    const QString file = path(QStringLiteral("rgb.png"));
    ASSERT_TRUE(write(image, file, {{nli_option::type, type_identifiers::publicPNG}}));
    const auto result = read(file);
    ASSERT_TRUE(result.image);
    ASSERT_EQ(result.image->layers().front()->channels().size(), 3u);
    EXPECT_EQ(samplesOf(*result.image, 0), (std::vector<float>{0, 255}));
    EXPECT_EQ(samplesOf(*result.image, 1), (std::vector<float>{128, 0}));
    EXPECT_EQ(samplesOf(*result.image, 2), (std::vector<float>{255, 255}));
}

TEST_F(SystemEngineTest, PreviewImageIsWrittenInsteadOfTheImage) {
    auto image = MOImage::initGrayImage(test::constantBuffer(4, 4, 1));
    // The preview differs from the 4 × 4 gray image in size and colour, so the file shows which of
    // the two was written. PNG is lossless, which allows the exact comparison of the pixel.
    QImage preview(3, 2, QImage::Format_RGB32);
    preview.fill(qRgb(10, 200, 30));
    const QString file = path(QStringLiteral("preview.png"));
    ASSERT_TRUE(write(image, file,
                      {{nli_option::type, type_identifiers::publicPNG}, {nli_option::previewImage, preview}}));
    const QImage back(file);
    EXPECT_EQ(back.size(), QSize(3, 2));
    EXPECT_EQ(back.pixel(1, 1), qRgb(10, 200, 30));
}

TEST_F(SystemEngineTest, TypesWithoutASystemWriterFail) {
    auto image = MOImage::initGrayImage(test::constantBuffer(2, 2, 1));
    devlog::ScopedCapture capture;
    // A known type that is not written here, a camera raw type and a type nobody declares must end
    // alike: an error from writeImage, with opening and closing still succeeding.
    for (const char* type : {"gov.nasa.gsfc.fits", "com.canon.cr2-raw-image", "public.unknown"}) {
        const QString file = path(QStringLiteral("nowriter.out"));
        const auto written = write(image, file, {{nli_option::type, QString::fromLatin1(type)}});
        ASSERT_FALSE(written) << type;
        EXPECT_TRUE(written.error().is(Error::cocoaDomain, Error::fileWriteUnknown)) << type;
        // The refusal must not leave an empty or partial file behind.
        EXPECT_FALSE(QFile::exists(file)) << type;
    }
}

TEST_F(SystemEngineTest, ConstantImageWritesWithoutDividingByZero) {
    // Minimum and maximum are both 7, so the range to stretch over is zero. The expected result is
    // black throughout, not a level derived from the 7.
    auto image = MOImage::initGrayImage(test::constantBuffer(3, 3, 7));
    const QString file = path(QStringLiteral("constant.png"));
    ASSERT_TRUE(write(image, file, {{nli_option::type, type_identifiers::publicPNG}, {nli_option::depth, 16}}));
    const auto result = read(file);
    ASSERT_TRUE(result.image);
    EXPECT_EQ(samplesOf(*result.image), std::vector<float>(9, 0));
}

} // namespace
} // namespace nl
