/*
 * Checks the SBIG reader and writer engines against files in a temporary directory. Some tests
 * build a file by hand from header lines and raw bytes and then read it; others write an MOImage,
 * look at the bytes and read the file back. The fixture's helpers carry that path: open a URL,
 * read image 0 or write one image, close, and hand on the result, so that a test can check either
 * the image or the error. The reader does not undo the writer's scaling, so original samples
 * return unchanged where they already span 0 to 65535.
 */
#include "../ImageTestSupport.h"
#include "SBIGTestFiles.h"
#include "foundation/text/AttributedString.h"
#include "foundation/math/MathFunctions.h"
#include "foundation/values/Variant.h"
#include "foundation/values/VariantProperty.h"
#include "image/MOImage.h"
#include "image/PixelBuffer.h"
#include "image/sbig/SBIGReaderEngine.h"
#include "image/sbig/SBIGReaderImageMetadata.h"
#include "image/sbig/SBIGWriterEngine.h"
#include "platform/DeveloperLog.h"
#include "support/QtPrinters.h"

#include <optional>
#include <random>
#include <vector>

#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

namespace nl {
namespace {

// Flattens the first channel of the first layer, which is enough for the gray images compared
// here. The block gets one pixel per call and the vector keeps the order of the calls, so expected
// values are listed row by row.
std::vector<float> samplesOf(const MOImage& image) {
    std::vector<float> out;
    const auto buffer = image.layers().front()->channels().front()->pixelBuffer();
    buffer->dataUsingBlock([&](std::int64_t, std::int64_t, const float* p) { out.push_back(*p); });
    return out;
}

void setProperty(MOImage& image, const char* name, const QVariant& value) {
    image.setProperty(VariantProperty::propertyWithStandardName(QString::fromLatin1(name), value));
}

// gtest builds a new fixture for each test, so tests can use the same file names without meeting
// one another's files.
class SBIGEngineTest : public ::testing::Test {
protected:
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }

    // A failed open returns at once, without a close. After a successful open the close runs
    // whether or not the image could be read. The image is used after the close, so it has to stay
    // valid without the open file.
    Expected<std::shared_ptr<MOImage>> read(const QString& file, SBIGReaderEngine& reader) {
        if (auto opened = reader.openURL(QUrl::fromLocalFile(file)); !opened)
            return fail(opened.error());
        auto image = reader.readImageAtIndex(0);
        EXPECT_TRUE(reader.close());
        return image;
    }
    // The reader is destroyed before the caller looks at the image, so the image must not depend
    // on the engine that made it.
    Expected<std::shared_ptr<MOImage>> read(const QString& file) {
        SBIGReaderEngine reader;
        return read(file, reader);
    }
    // Hands back the result of writeImage alone. Open and close are checked with EXPECT because
    // the ASSERT macros return without a value and do not compile in a function that returns one.
    // The close has to succeed even when the image was refused.
    Expected<void> write(const std::shared_ptr<MOImage>& image, const QString& file) {
        SBIGWriterEngine writer;
        EXPECT_TRUE(writer.openURL(QUrl::fromLocalFile(file)));
        auto written = writer.writeImage(image, nullptr);
        EXPECT_TRUE(writer.close());
        return written;
    }

    QTemporaryDir dir;
    // A member and not a local, so it is in place before a test body starts and stays until the
    // body has ended.
    test::ScopedStatisticsClass stats{test::ReferenceStatistics::factory()};
};

// Reads a file built by hand: 3 × 2 samples of two bytes, so 12 bytes follow the header. White is
// Background plus Range, 10 + 990 = 1000, and Exposure counts hundredths of a second, so 150 gives
// 1.5.
TEST_F(SBIGEngineTest, ReadsUncompressedSamplesAndHeader) {
    QByteArray file = test::sbigHeader(
        "ST-7 Image", {"Height = 2", "Width = 3", "Background = 10", "Range = 990", "Exposure = 150", "End"});
    // 255 and 256 would expose swapped bytes, and 65534 and 65535 would turn negative if read as
    // signed. fromRawData only wraps v, but the append copies the two bytes while v still exists.
    for (std::uint16_t v : {0, 1, 255, 256, 65534, 65535})
        file +=
            QByteArray::fromRawData(reinterpret_cast<const char*>(&v), 2); // the test host is little-endian
    const QString file1 = path("dark_001.st7");
    test::writeBytes(file1, file);

    SBIGReaderEngine reader;
    ASSERT_TRUE(reader.openURL(QUrl::fromLocalFile(file1)));
    ASSERT_EQ(reader.numberOfImages(), 1u);
    EXPECT_FALSE(reader.imageMetadataAtIndex(1));
    const auto record = std::dynamic_pointer_cast<SBIGReaderImageMetadata>(reader.imageMetadataAtIndex(0));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->canvasWidth(), 3u);
    EXPECT_EQ(record->canvasHeight(), 2u);
    EXPECT_EQ(record->black(), 10);
    EXPECT_EQ(record->white(), 1000);
    // No header line names an image type; the word "dark" is in the file name alone.
    EXPECT_EQ(record->imageType(), QStringLiteral("Dark"));

    const auto image = reader.readImageAtIndex(0);
    ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
    EXPECT_EQ((*image)->canvasSize(), (Size{3, 2}));
    EXPECT_EQ((*image)->layerType(), 1);
    // The levels 10 and 1000 describe the image and do not rescale or clip it: 65535 comes back as
    // stored.
    EXPECT_EQ(samplesOf(**image), (std::vector<float>{0, 1, 255, 256, 65534, 65535}));
    EXPECT_EQ((*image)->imageType(), QStringLiteral("Dark"));
    EXPECT_EQ((*image)->propertyVariant(QStringLiteral("name"))->stringValue(), QStringLiteral("dark_001"));
    EXPECT_DOUBLE_EQ((*image)->propertyVariant(QStringLiteral("exposureDuration"))->doubleValue(), 1.5);
    EXPECT_FALSE((*image)->propertyVariant(QStringLiteral("isCompressed"))->boolValue());

    devlog::ScopedCapture capture;
    EXPECT_FALSE(reader.readImageAtIndex(1));
    EXPECT_TRUE(reader.close());
    // The records stay after close.
    EXPECT_TRUE(reader.imageMetadataAtIndex(0));
}

TEST_F(SBIGEngineTest, RoundTripKeepsSamplesAndProperties) {
    const std::uint64_t width = 37;
    const std::uint64_t height = 5;
    std::vector<float> values(width * height);
    // The fixed seed gives the same samples on each run, so a failure can be repeated.
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> dist(0, 65535);
    for (auto& v : values)
        v = static_cast<float>(dist(rng));
    values[0] = 0; // the extremes fix the scale: the samples come back unchanged
    values[1] = 65535;
    // From 127 to 255 is a step of 128, one more than a signed byte can hold.
    values[2] = 127;
    values[3] = 255;
    auto image = MOImage::initGrayImage(test::bufferWith(width, height, values));
    const QDateTime date(QDate(2021, 3, 4), QTime(5, 6, 7), Qt::LocalTime);
    // 12.345 s is 1234.5 hundredths, which a whole number cannot keep. The exact value survives
    // because the individual exposure is set as well, and the pair then also goes into User_3 in
    // seconds.
    setProperty(*image, "exposureDuration", 12.345);
    setProperty(*image, "individualExposureDuration", 4.115);
    setProperty(*image, "trackingExposureDuration", 2.5);
    // Millimetres here, inches in the header: 508 / 25.4 = 20, the Focal_length line looked for
    // below. The aperture area works the same way, with 645.16 mm² to the square inch.
    setProperty(*image, "focalLength", 508.0);
    setProperty(*image, "apertureArea", 645.16 * 3);
    setProperty(*image, "temperature", -10.25);
    setProperty(*image, "gain", 2.5);
    setProperty(*image, "exposureDate", date);
    setProperty(*image, "observerName", QStringLiteral("A. Observer"));
    setProperty(*image, "cameraName", QStringLiteral("ST-8XME"));
    setProperty(*image, "filterName", QStringLiteral("Hydrogen-alpha 7nm"));
    setProperty(*image, "notes", QVariant::fromValue(AttributedString(QStringLiteral("first light"))));
    setProperty(*image, "pixelSize", DictionaryFromSize(Size{9, 7.4}));
    setProperty(*image, "numberOfExposures", 4);
    setProperty(*image, "saturation", 60000.0);

    const QString file = path("roundtrip.st8");
    ASSERT_TRUE(write(image, file));
    const QByteArray bytes = test::readBytes(file);
    ASSERT_GT(bytes.size(), 2048);
    // The first line carries the general name SBIG even though cameraName is set; the camera is
    // not taken from the property here.
    EXPECT_TRUE(bytes.startsWith("SBIG Compressed Image\n\rFile_version = 3\n\rData_version = 1\n\r"));
    EXPECT_TRUE(bytes.left(2048).contains("Focal_length = 20.000\n\r"));
    EXPECT_TRUE(bytes.left(2048).contains("End\n\r\x1A"));

    const auto back = read(file);
    ASSERT_TRUE(back) << back.error().debugDescription().toStdString();
    EXPECT_EQ(samplesOf(**back), values);
    // Gives -1 for a missing property. None of the values expected below is -1, so a lost property
    // fails its check instead of dereferencing null.
    const auto number = [&](const char* name) {
        const auto v = (*back)->propertyVariant(QString::fromLatin1(name));
        return v ? v->doubleValue() : -1.0;
    };
    EXPECT_DOUBLE_EQ(number("exposureDuration"), 12.345);
    EXPECT_DOUBLE_EQ(number("individualExposureDuration"), 4.115);
    EXPECT_DOUBLE_EQ(number("trackingExposureDuration"), 2.5);
    // These two were converted to inches and back, which can leave a rounding error, hence the
    // tolerance.
    EXPECT_NEAR(number("focalLength"), 508, 1e-9);
    EXPECT_NEAR(number("apertureArea"), 645.16 * 3, 1e-9);
    EXPECT_DOUBLE_EQ(number("temperature"), -10.25);
    EXPECT_DOUBLE_EQ(number("gain"), 2.5);
    EXPECT_EQ(number("numberOfExposures"), 4);
    EXPECT_EQ(number("saturation"), 60000);
    // Black is the smallest sample and white is black plus Range: 0 and 0 + 65535.
    EXPECT_EQ(number("black"), 0);
    EXPECT_EQ(number("white"), 65535);
    EXPECT_EQ((*back)->propertyVariant(QStringLiteral("exposureDate"))->dateValue(), date);
    EXPECT_EQ((*back)->propertyVariant(QStringLiteral("observerName"))->stringValue(),
              QStringLiteral("A. Observer"));
    // The filter name is cut to its first 10 characters, unlike the observer's name above, which
    // comes back whole.
    EXPECT_EQ((*back)->propertyVariant(QStringLiteral("filterName"))->stringValue(),
              QStringLiteral("Hydrogen-a"));
    EXPECT_EQ((*back)->propertyVariant(QStringLiteral("notes"))->attributedStringValue().string(),
              QStringLiteral("first light"));
    const Size pixel = (*back)->propertyVariant(QStringLiteral("pixelSize"))->sizeValue();
    EXPECT_NEAR(pixel.width, 9, 1e-9);
    EXPECT_NEAR(pixel.height, 7.4, 1e-9);
    EXPECT_TRUE((*back)->propertyVariant(QStringLiteral("isCompressed"))->boolValue());
}

TEST_F(SBIGEngineTest, ExposuresReadBackInSeconds) {
    // Exposure and Each_exposure hold hundredths; User_3 repeats both in seconds when the image
    // has both, and wins on reading.
    struct Case {
        const char* name;
        std::optional<double> exposure, each;
        const char* user3;
        // -1 means that the property has to be absent after reading.
        double exposureBack, eachBack;
    };
    // With one exposure alone User_3 holds the placeholder "-", so the value has to come back from
    // the hundredths: 1.5 s as 150, 0.25 s as 25. These are whole numbers, so nothing is lost.
    // 12.345 and 4.115 are not whole in hundredths and need User_3.
    const std::vector<Case> cases = {
        {"exposure only", 300.0, std::nullopt, "User_3 = -\n\r", 300, -1},
        {"hundredths only", 1.5, std::nullopt, "User_3 = -\n\r", 1.5, -1},
        {"each only", std::nullopt, 0.25, "User_3 = -\n\r", -1, 0.25},
        {"both", 12.345, 4.115, "User_3 = Exposure = 12.345, Each_exposure = 4.115\n\r", 12.345, 4.115},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = MOImage::initGrayImage(test::bufferWith(2, 1, {0, 1}));
        if (c.exposure)
            setProperty(*image, "exposureDuration", *c.exposure);
        if (c.each)
            setProperty(*image, "individualExposureDuration", *c.each);
        // The cases share one name, so the writer also has to replace a file that already exists.
        const QString file = path("exposure.st7");
        ASSERT_TRUE(write(image, file));
        EXPECT_TRUE(test::readBytes(file).left(2048).contains(c.user3));
        const auto back = read(file);
        ASSERT_TRUE(back);
        const auto value = [&](const char* name) {
            const auto v = (*back)->propertyVariant(QString::fromLatin1(name));
            return v ? v->doubleValue() : -1.0;
        };
        EXPECT_DOUBLE_EQ(value("exposureDuration"), c.exposureBack);
        EXPECT_DOUBLE_EQ(value("individualExposureDuration"), c.eachBack);
    }
}

TEST_F(SBIGEngineTest, WrittenSamplesSpanMinimumToMaximum) {
    // Samples are written as 0 … 65535 between the image's extremes; Background and Range keep
    // the mapping.
    auto image = MOImage::initGrayImage(test::bufferWith(3, 1, {100.5f, 300.25f, 500.5f}));
    const QString file = path("scaled.st7");
    ASSERT_TRUE(write(image, file));
    const QByteArray head = test::readBytes(file).left(2048);
    // The minimum 100.5 appears as 100 in the header, while the range 500.5 − 100.5 = 400 is
    // exact. Background is therefore not always the precise level of sample 0.
    EXPECT_TRUE(head.contains("\n\rBackground = 100\n\r"));
    EXPECT_TRUE(head.contains("\n\rRange = 400\n\r"));
    // Reading gives the stored 16-bit numbers and not the original levels. The middle sample also
    // pins the rounding: it goes to the nearest number, 32727, where cutting off the fraction
    // would give 32726.
    const auto back = read(file);
    ASSERT_TRUE(back);
    // (300.25 − 100.5) / 400 × 65535 = 32726.6
    EXPECT_EQ(samplesOf(**back), (std::vector<float>{0, 32727, 65535}));
}

// A line end inside a text value would end its header line early, so the writer turns a run of
// control characters into one space. The LF CR after "Eve" becomes one space, and so do the CR and
// 0x01 that end the history, which is why that line has a space before its LF CR.
TEST_F(SBIGEngineTest, TextValuesCannotInjectHeaderLines) {
    auto image = MOImage::initGrayImage(test::bufferWith(2, 2, {0, 1, 2, 3}));
    setProperty(*image, "observerName", QStringLiteral("Eve\n\rFile_version = 2\n\rHeight = 1"));
    setProperty(*image, "history", QStringLiteral("line one\nline two\r\x01"));
    const QString file = path("inject.st7");
    ASSERT_TRUE(write(image, file));
    const QByteArray head = test::readBytes(file).left(2048);
    EXPECT_TRUE(head.contains("\n\rObserver = Eve File_version = 2 Height = 1\n\r"));
    EXPECT_TRUE(head.contains("\n\rHistory = line one line two \n\r"));

    const auto back = read(file);
    ASSERT_TRUE(back) << back.error().debugDescription().toStdString();
    // Had the text become lines of its own, File_version = 2 would make the reader refuse the
    // file, and Height = 1 would contradict the real height of 2.
    EXPECT_EQ((*back)->canvasSize(), (Size{2, 2}));
    EXPECT_EQ((*back)->propertyVariant(QStringLiteral("observerName"))->stringValue(),
              QStringLiteral("Eve File_version = 2 Height = 1"));
}

TEST_F(SBIGEngineTest, DamagedDataIsRefused) {
    auto image = MOImage::initGrayImage(test::bufferWith(40, 6, std::vector<float>(240, 5)));
    // A constant image would have a range of 0 and store nothing but zeros. This pattern makes
    // samples differ along a row and between rows, so the file to be cut holds real data.
    image->layers().front()->channels().front()->pixelBuffer()->mutableDataUsingBlock(
        [](std::int64_t x, std::int64_t y, float* p) {
            *p = static_cast<float>((x * 977 + y * 131) % 4000);
        });
    const QString good = path("good.st7");
    ASSERT_TRUE(write(image, good));
    const QByteArray bytes = test::readBytes(good);

    const QByteArray uncompressedHead = test::sbigHeader("ST-7 Image", {"Height = 2", "Width = 3", "End"});
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    // The first three cut a file that the writer made: inside its last row, between the two bytes
    // of the first length word, and right after the header. The uncompressed ones need exactly 2 ×
    // 3 × 2 = 12 bytes of samples, so 11, 13 and 6 are all refused; a surplus byte counts as
    // damage just as a missing one does.
    const std::vector<Case> cases = {
        {"cut in the last row", bytes.left(bytes.size() - 3)},
        {"cut in a length word", bytes.left(2048 + 1)},
        {"header only", bytes.left(2048)},
        {"uncompressed one byte short", uncompressedHead + QByteArray(11, '\0')},
        {"uncompressed one byte long", uncompressedHead + QByteArray(13, '\0')},
        {"uncompressed one row short", uncompressedHead + QByteArray(6, '\0')},
    };
    devlog::ScopedCapture capture;
    for (const auto& c : cases) {
        const QString file = path("damaged.st7");
        test::writeBytes(file, c.bytes);
        const auto back = read(file);
        ASSERT_FALSE(back) << c.name;
        EXPECT_TRUE(back.error().is(Error::cocoaDomain, Error::fileReadCorruptFile)) << c.name;
    }

    // A row whose length word is below 2.
    QByteArray zeroRow = test::sbigHeader("ST-7 Compressed Image", {"Height = 1", "Width = 3", "End"});
    // The length word counts the bytes of the coded row. The first sample alone takes two, so a
    // length of 0 has no room for it.
    zeroRow += QByteArray::fromHex("0000"
                                   "ffff");
    const QString file = path("zero.st7");
    test::writeBytes(file, zeroRow);
    EXPECT_FALSE(read(file));
}

// Without the document's size limit, the engine itself keeps both dimensions of a compressed
// file within what its rows can hold, before it makes the plane.
TEST_F(SBIGEngineTest, CompressedSizesAreBoundedByTheRows) {
    QByteArray tinyRows;
    // Four bytes per row: the length 2 with its low byte first, then a single sample, 7. The
    // hundred rows come to 400 bytes.
    for (int y = 0; y < 100; ++y)
        tinyRows += QByteArray::fromHex("0200"
                                        "0700");
    // Sizes are set against those 400 bytes. The second case claims 2000000000 × 100 samples, and
    // the fourth a million rows, which at four bytes each would need 4000000 bytes. Width 2 fails
    // because a two-byte row holds one sample.
    const struct {
        const char* name;
        const char* width;
        const char* height;
        QByteArray rows;
        bool reads;
    } cases[] = {
        {"rows of one sample", "Width = 1", "Height = 100", tinyRows, true},
        {"two billion wide", "Width = 2000000000", "Height = 100", tinyRows, false},
        {"wider than any row", "Width = 2", "Height = 100", tinyRows, false},
        {"more rows than data", "Width = 1", "Height = 1000000", tinyRows, false},
        // A coded row of n bytes gives up to n - 1 samples: 4 bytes hold 3.
        {"a row that fills the width", "Width = 3", "Height = 1", QByteArray::fromHex("0400070001ff"), true},
    };
    devlog::ScopedCapture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = path("rows.st7");
        test::writeBytes(file,
                         test::sbigHeader("ST-7 Compressed Image", {c.height, c.width, "End"}) + c.rows);
        const auto back = read(file);
        ASSERT_EQ(back.has_value(), c.reads);
        if (!back) {
            EXPECT_TRUE(back.error().is(Error::cocoaDomain, Error::fileReadCorruptFile));
        }
    }
}

// The refusal comes from writeImage; the open before it and the close after it still succeed. Even
// so, no file may be left at the path, and the message has to name the file that was asked for.
TEST_F(SBIGEngineTest, OnlyGrayImagesAreWritten) {
    auto rgb = MOImage::initRGBImage(
        {test::constantBuffer(2, 2, 1), test::constantBuffer(2, 2, 2), test::constantBuffer(2, 2, 3)});
    const QString file = path("colour.st7");
    devlog::ScopedCapture capture;
    const auto written = write(rgb, file);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().is(Error::cocoaDomain, Error::featureUnsupported));
    EXPECT_EQ(written.error().localizedDescription(),
              QStringLiteral("Failed to export \u201Ccolour.st7\u201D."));
    EXPECT_EQ(written.error().localizedRecoverySuggestion(),
              QStringLiteral("The SBIG file format only supports gray scale images."));
    EXPECT_FALSE(QFile::exists(file));
    // Building the header checks for a gray image by itself, so a direct caller gets the same
    // refusal without going through the engine.
    EXPECT_FALSE(SBIGWriterEngine::createSBIGHeader(*rgb, Size{2, 2}, true));
}

// Minimum and maximum are equal, so the divisor of the scaling is 0 and needs its own case. All 4
// × 3 = 12 samples are stored as 0, and the level 42 survives in Background alone.
TEST_F(SBIGEngineTest, ConstantImageWritesZeroRange) {
    auto image = MOImage::initGrayImage(test::constantBuffer(4, 3, 42));
    const QString file = path("flat.st7");
    ASSERT_TRUE(write(image, file));
    const QByteArray head = test::readBytes(file).left(2048);
    EXPECT_TRUE(head.contains("\n\rBackground = 42\n\rRange = 0\n\r"));
    const auto back = read(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(samplesOf(**back), std::vector<float>(12, 0));
}

// A length word has 16 bits and ends at 65535. Most neighbours here differ by far more than one
// byte can hold, and the row stored plainly takes 32768 × 2 = 65536 bytes, one too many. The whole
// file is then written uncompressed, and its first line says so, because a reader chooses the
// decoding by that line.
TEST_F(SBIGEngineTest, RowsTooWideForTheLengthWordAreWrittenUncompressed) {
    std::vector<float> values(32768);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>((i * 7919) % 65536);
    values[0] = 0;
    values[1] = 65535;
    auto image = MOImage::initGrayImage(test::bufferWith(values.size(), 1, values));
    const QString file = path("wide.st7");
    ASSERT_TRUE(write(image, file));
    const QByteArray bytes = test::readBytes(file);
    EXPECT_TRUE(bytes.startsWith("SBIG Image\n\r"));
    EXPECT_EQ(bytes.size(), 2048 + 2 * 32768);
    const auto back = read(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(samplesOf(**back), values);
}

} // namespace
} // namespace nl
