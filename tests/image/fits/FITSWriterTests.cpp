/*
 * Builds small images from functions of x and y, writes them as FITS files, reads the files back
 * and compares the samples with values computed from the same functions. A file goes through the
 * FITS library, through astropy when it is installed, or through the program's own keyword reader,
 * so that the writer is not judged only by its own code. Tests that need files share a fixture
 * with a temporary folder and a helper that opens, writes and closes an engine in that order.
 * Level mapping and the text forms of dates and angles are also checked directly. The last test
 * covers file paths and failed writes, where whatever stood at the path before must survive.
 */
#include "AstropyCheck.h"
#include "FITSTestFile.h"
#include "foundation/text/AttributedString.h"
#include "foundation/values/Variant.h"
#include "foundation/values/VariantProperty.h"
#include "image/MOImage.h"
#include "image/SampleValues.h"
#include "image/fits/FITSImageWriter.h"
#include "image/fits/FITSKeyword.h"
#include "image/fits/FITSKeywordTable.h"
#include "image/fits/FITSWriterEngine.h"
#include "platform/DeveloperLog.h"
#include "support/QtPrinters.h"

#include <cmath>
#include <functional>
#include <limits>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace nl {
namespace {

using Generator = std::function<float(std::int64_t x, std::int64_t y)>;

// Writes through a writer engine; without a depth the option is left out.
Expected<void> write(const std::shared_ptr<MOImage>& image, const QString& file, std::optional<int> depth) {
    // Options are set before the URL is opened and the image is written after that. A failed open
    // returns at once, without a close.
    FITSWriterEngine engine;
    if (depth)
        engine.setOptions({{nli_option::depth, *depth}});
    if (auto opened = engine.openURL(QUrl::fromLocalFile(file)); !opened)
        return opened;
    // The result is kept instead of returned at once so that the engine is closed after a failed
    // write too. Closing must succeed in both cases; the caller judges only the write itself.
    auto written = engine.writeImage(image, nullptr);
    EXPECT_TRUE(engine.close());
    return written;
}

std::shared_ptr<PixelBuffer> plane(std::int64_t width, std::int64_t height, const Generator& value) {
    auto buffer = std::make_shared<PixelBuffer>(std::uint64_t(width), std::uint64_t(height));
    // The block gets a pointer to the sample at (x, y) and stores the generator's value there, so
    // the generator decides every sample, including no-data and NaN ones.
    buffer->mutableDataUsingBlock([&](std::int64_t x, std::int64_t y, float* p) { *p = value(x, y); });
    return buffer;
}

std::shared_ptr<MOImage> grayImage(std::int64_t width, std::int64_t height, const Generator& value) {
    return MOImage::initGrayImage(plane(width, height, value));
}

void setProperty(MOImage& image, const char* name, std::shared_ptr<Variant> variant) {
    // The property name must be plain Latin-1. The variant is moved in, so a caller should not use
    // it afterwards.
    image.setProperty(VariantProperty::propertyWithName(QString::fromLatin1(name), std::move(variant)));
}

// Returns the first match as a pointer into the caller's list, or null when no card has the name.
// The list must outlive the pointer. For a repeated name such as COMMENT only the first card can
// be reached this way.
const FITSKeyword* find(const QList<FITSKeyword>& keywords, const char* name) {
    for (const FITSKeyword& keyword : keywords) {
        if (keyword.name() == QLatin1String(name))
            return &keyword;
    }
    return nullptr;
}

TEST(FITSLevelMapping, KeepsCountsAndSpreadsEverythingElse) {
    const double inf = std::numeric_limits<double>::infinity();
    // Each row gives the range of the valid samples, whether they are all integers and whether
    // some sample is invalid, then the mapping that must result. Counts from 0 to 65535 keep a
    // step of 1. An invalid sample needs one code for itself: 65535 when the maximum is 60000, 0
    // when the minimum is 1. When the counts use both ends, they are squeezed into levels 0 to
    // 65534 with a step of 65535/65534, which frees 65535.
    const struct {
        const char* name;
        double minimum, maximum;
        bool integers, invalid;
        double offset, step;
        int top;
        std::optional<int> blank;
    } cases[] = {
        {"counts", 0, 65535, true, false, 0, 1, 65535, std::nullopt},
        {"counts with a free top level", 3, 60000, true, true, 0, 1, 65535, 65535},
        {"counts with a free bottom level", 1, 65535, true, true, 0, 1, 65535, 0},
        {"counts using every level", 0, 65535, true, true, 0, 65535.0 / 65534, 65534, 65535},
        {"negative counts", -100, 100, true, false, -100, 200.0 / 65535, 65535, std::nullopt},
        {"above 16 bits", 0, 70000, true, false, 0, 70000.0 / 65535, 65535, std::nullopt},
        {"fractions", -1.5, 2.5, false, false, -1.5, 4.0 / 65535, 65535, std::nullopt},
        {"constant", 42.5, 42.5, false, false, 42.5, 1, 65535, std::nullopt},
        {"nothing valid", inf, -inf, true, true, 0, 1, 65534, 65535},
    };
    // FITS stores 16-bit samples as signed integers, so level 0 is stored as -32768 and must
    // decode to the offset. With offset 0 and step 1 this makes BZERO 32768. The step's tolerance
    // is relative because the steps range from 200/65535 to 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto m = fits::LevelMapping::choose(c.minimum, c.maximum, c.integers, c.invalid);
        EXPECT_DOUBLE_EQ(m.offset, c.offset);
        EXPECT_NEAR(m.step, c.step, 1e-12 * c.step);
        EXPECT_EQ(m.topLevel, c.top);
        EXPECT_EQ(m.blankLevel, c.blank);
        // Every level's physical value stays within the range.
        EXPECT_NEAR(m.bzero() + m.bscale() * -32768.0, m.offset, 1e-9 * std::max(1.0, std::fabs(m.offset)));
    }
    // The range of 6e38 is larger than the largest float, about 3.4e38, so a difference taken in
    // single precision would be infinite. In double precision the step comes out near 9.2e33.
    const auto wide = fits::LevelMapping::choose(-3e38, 3e38, false, false);
    EXPECT_TRUE(std::isfinite(wide.step));
    EXPECT_GT(wide.step, 0);
}

// Gives each test its own temporary folder and the check against astropy. Google Test makes a new
// fixture object for each test, so tests may reuse file names such as cards.fits without seeing
// each other's files.
class FITSWriter : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test writes to a path in a
    // folder that could not be made.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString path(const QString& name) const { return m_dir.filePath(name); }

    // Checks that astropy reads the file with these samples (NaN where a sample is undefined).
    static void expectAstropyReads(const QString& file, const std::vector<float>& expected,
                                   double tolerance) {
        // Without astropy the check passes silently, so callers need no condition of their own.
        // The assertion below it ends only this helper, not the calling test.
        QString failure;
        const auto image = test::readWithAstropy(file, &failure);
        if (!image)
            return; // astropy is not installed
        ASSERT_EQ(image->samples.size(), expected.size()) << failure.toStdString();
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // Where a sample is undefined, astropy's array is NaN unless it has the type uint16,
            // which cannot hold NaN; there the stored code for undefined samples is accepted
            // whatever its value.
            if (std::isnan(expected[i]))
                EXPECT_TRUE(std::isnan(image->samples[i]) || image->dtype == QLatin1String("uint16"))
                    << "sample " << i;
            else
                EXPECT_NEAR(image->samples[i], expected[i], tolerance) << "sample " << i;
        }
    }

    // Removes the folder and the files in it when the fixture is destroyed at the end of the test.
    QTemporaryDir m_dir;
};

TEST_F(FITSWriter, WritesSixteenBitLevelsThatReadBackWithinOneLevel) {
    const float noData = noDataSample();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A case is exact when the mapping keeps a step of 1 or has only one value to store. The case
    // with no data and NaN has samples up to 9002, so a code is free for the undefined ones and
    // the counts stay exact. The last case holds both 0 and 65535 beside no data, so its counts
    // are spread by 65535/65534 and come back only within half a level.
    const struct {
        const char* name;
        std::int64_t width, height;
        Generator value;
        bool exact;
    } cases[] = {
        {"full 16-bit counts", 61, 17,
         [](std::int64_t x, std::int64_t y) {
             // The first two pixels pin the range to exactly 0 and 65535. The remainder alone need
             // not reach both ends, and the case is about counts that use the full range.
             return x == 0 && y == 0   ? 0.0f
                    : x == 1 && y == 0 ? 65535.0f
                                       : float((x * 7919 + y * 104729) % 65536);
         },
         true},
        {"small counts", 9, 4, [](std::int64_t x, std::int64_t y) { return float(x * 10 + y); }, true},
        {"negative counts", 21, 5, [](std::int64_t x, std::int64_t y) { return float(x * 50 - y * 7 - 500); },
         false},
        {"fractions", 33, 9,
         [](std::int64_t x, std::int64_t y) { return std::sin(float(x) * 0.37f + float(y)); }, false},
        {"large values", 12, 6,
         [](std::int64_t x, std::int64_t y) { return 1.0e6f + float(x) * 1000.25f + float(y); }, false},
        {"above 16 bits", 8, 8, [](std::int64_t x, std::int64_t y) { return float(x * 10000 + y); }, false},
        {"constant", 5, 3, [](std::int64_t, std::int64_t) { return 42.5f; }, true},
        {"one pixel", 1, 1, [](std::int64_t, std::int64_t) { return 7.0f; }, true},
        {"no data and NaN", 10, 3,
         [=](std::int64_t x, std::int64_t y) {
             // Both kinds of invalid sample appear in one image: a whole column of no data and a
             // single NaN. Both must read back as NaN.
             return x == 2 ? noData : x == 5 && y == 1 ? nan : float(x * 1000 + y);
         },
         true},
        {"no data among every level", 10, 3,
         [=](std::int64_t x, std::int64_t y) { return x == 2   ? noData
                                                      : x == 9 ? 65535.0f
                                                               : float(x * y); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = grayImage(c.width, c.height, c.value);
        const QString file = path(QString::fromLatin1(c.name) + QStringLiteral(".fits"));
        const auto written = write(image, file, 16);
        ASSERT_TRUE(written) << written.error().debugDescription().toStdString();

        const test::FITSTestImage read = test::readFITSTestImage(file);
        ASSERT_EQ(read.status, 0);
        EXPECT_EQ(read.bitpix, 16);
        ASSERT_EQ(read.axes, (std::vector<long>{long(c.width), long(c.height)}));

        // The range is taken over valid samples only, since a no-data or infinite value would
        // stretch it. Pixels are visited row by row with x fastest, which is the order of the
        // samples in the file.
        double minimum = INFINITY, maximum = -INFINITY;
        std::vector<float> expected;
        for (std::int64_t y = 0; y < c.height; ++y) {
            for (std::int64_t x = 0; x < c.width; ++x) {
                const float v = c.value(x, y);
                expected.push_back(isValidSample(v) ? v : nan);
                if (isValidSample(v)) {
                    minimum = std::min(minimum, double(v));
                    maximum = std::max(maximum, double(v));
                }
            }
        }
        // Dividing by 65534 gives the coarser step, the one used when a code is kept for undefined
        // samples, so the bound holds with and without them. The negative counts run from -528 to
        // 500: a level is 1028/65534, about 0.0157, and a sample may be off by 0.0078. The floor
        // keeps the level above zero for a constant image.
        const double level = std::max((maximum - minimum) / 65534.0, 1e-30);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (std::isnan(expected[i])) {
                EXPECT_TRUE(std::isnan(read.samples[i])) << "sample " << i;
            } else if (c.exact) {
                EXPECT_EQ(read.samples[i], expected[i]) << "sample " << i;
            } else {
                // Half a level is the error of rounding to the nearest level. The relative part
                // allows for the rounding of the decoded value to a float, which dominates for
                // large samples.
                EXPECT_NEAR(read.samples[i], expected[i], level / 2 + std::fabs(expected[i]) * 2e-7)
                    << "sample " << i;
            }
        }
        expectAstropyReads(file, expected, c.exact ? 0.0 : level / 2 + maximum * 2e-7);
    }
}

// The physical value of every stored level lies within half a level of the sample it came from,
// computed in double precision from the stored integers and the header's BZERO and BSCALE, as
// both the FITS library and astropy read them. Ranges far from zero are where a mapping in
// single precision loses the half level.
TEST_F(FITSWriter, WritesSixteenBitLevelsWithinHalfALevel) {
    // In the narrow range a level is 0.75/65535, about 0.0000114, while neighbouring floats near
    // 20000 are 0.00195 apart. An offset or physical value rounded to a float could therefore be
    // wrong by some 85 levels, far more than the half level allowed.
    const struct {
        const char* name;
        double low, high;
    } ranges[] = {
        {"far from zero", 1.0e6, 1.07e6}, {"narrow and far", 20000.5, 20001.25},
        {"around zero", -3.7, 1.0e5},     {"tiny", 1.0e-3, 2.0e-3},
        {"wide", -1.0e29, 1.5e29}, // valid samples reach 2^97
    };
    for (const auto& r : ranges) {
        SCOPED_TRACE(r.name);
        // The fixed start value makes every run use the same samples. The generator changes its
        // state with each call, so calling it again would not repeat an image.
        std::uint32_t state = 7;
        const auto image = grayImage(257, 31, [&](std::int64_t x, std::int64_t y) {
            // The first two pixels take the ends of the range, so the mapping spans exactly low to
            // high whatever the other samples are.
            if (x == 0 && y == 0)
                return float(r.low);
            if (x == 1 && y == 0)
                return float(r.high);
            // The unsigned arithmetic wraps at 32 bits. Dropping the low 8 bits leaves a 24-bit
            // number, and dividing it by 2^24 gives a fraction from 0 up to but not including 1.
            state = state * 1664525u + 1013904223u;
            return float(r.low + (r.high - r.low) * double(state >> 8) / double(1 << 24));
        });
        // The samples are taken from the image's buffer, because the generator cannot be replayed
        // and because the buffer holds them already rounded to float. That rounding is not the
        // writer's error and must not count against it. The later comparison by index relies on
        // the block being called row by row.
        std::vector<double> expected;
        image->layers().front()->channels().front()->pixelBuffer()->dataUsingBlock(
            [&](std::int64_t, std::int64_t, const float* p) { expected.push_back(*p); });
        const QString file = path(QStringLiteral("levels.fits"));
        ASSERT_TRUE(write(image, file, 16));

        // The stored integers through the library, unscaled.
        fitsfile* fits = nullptr;
        // One status serves all the calls: the library's functions do nothing once it holds an
        // error, so a failed open or a missing BZERO or BSCALE card shows up in the single check
        // after the file is closed.
        int status = 0;
        ffdkopn(&fits, QFile::encodeName(file).constData(), READONLY, &status);
        double bzero = 0, bscale = 1;
        ffgkyd(fits, "BZERO", &bzero, nullptr, &status);
        ffgkyd(fits, "BSCALE", &bscale, nullptr, &status);
        // Turns off the library's own scaling, so the read below returns the integers as they
        // stand in the file. It has to come before the pixels are read. The header values were
        // fetched above because the test does the scaling itself, in double precision.
        ffpscl(fits, 1.0, 0.0, &status);
        std::vector<short> stored(expected.size());
        long first[2] = {1, 1};
        ffgpxv(fits, TSHORT, first, LONGLONG(stored.size()), nullptr, stored.data(), nullptr, &status);
        ffclos(fits, &status);
        ASSERT_EQ(status, 0);
        // The error is measured in levels by dividing by BSCALE, so one bound fits ranges from
        // 0.001 to 2.5e29 wide. Rounding to the nearest level gives at most 0.5; the small excess
        // covers the arithmetic of the test.
        double worst = 0;
        for (std::size_t i = 0; i < expected.size(); ++i)
            worst = std::max(worst, std::fabs(bzero + bscale * stored[i] - expected[i]) / bscale);
        EXPECT_LE(worst, 0.5 + 1e-6);

        QString failure;
        // Repeats the calculation with the integers and the two scaling values as astropy reports
        // them. Without astropy the block is skipped.
        if (const auto peer = test::readStoredWithAstropy(file, &failure)) {
            ASSERT_EQ(peer->stored.size(), expected.size()) << failure.toStdString();
            double peerWorst = 0;
            for (std::size_t i = 0; i < expected.size(); ++i)
                peerWorst = std::max(
                    peerWorst, std::fabs(peer->bzero + peer->bscale * double(peer->stored[i]) - expected[i]) /
                                   peer->bscale);
            EXPECT_LE(peerWorst, 0.5 + 1e-6);
        }
    }
}

TEST_F(FITSWriter, WritesFloatsExactlyWithNaNForInvalidSamples) {
    // 1.5e29 lies just below 2^97, about 1.58e29, and must be kept as it is, while the magnitude
    // of -1e30 lies beyond it. The no-data value, NaN and infinity join it as samples that the
    // file must hold as NaN.
    const float values[] = {-1.5f,          0.0f,          3.25e-8f, 65535.0f, 1.5e29f,
                            noDataSample(), std::nanf(""), INFINITY, -1e30f,   -2.0f};
    // The list is laid out as two rows of five, so pixel (3, 1) is entry 8, the value -1e30.
    const auto image = grayImage(5, 2, [&](std::int64_t x, std::int64_t y) { return values[y * 5 + x]; });
    const QString file = path(QStringLiteral("float.fits"));
    ASSERT_TRUE(write(image, file, -32));

    const test::FITSTestImage read = test::readFITSTestImage(file);
    ASSERT_EQ(read.status, 0);
    EXPECT_EQ(read.bitpix, -32);
    std::vector<float> expected;
    for (float v : values)
        expected.push_back(isValidSample(v) ? v : std::nanf(""));
    ASSERT_EQ(read.samples.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // NaN is not equal to itself, so undefined samples need a check of their own. The others
        // are compared for equality, since float output must not alter a valid sample.
        if (std::isnan(expected[i]))
            EXPECT_TRUE(std::isnan(read.samples[i])) << "sample " << i;
        else
            EXPECT_EQ(read.samples[i], expected[i]) << "sample " << i;
    }
    expectAstropyReads(file, expected, 0.0);
}

TEST_F(FITSWriter, WritesRGBAsThreePlanesInOrder) {
    // The hundreds digit names the plane, the tens the row and the units the column, so swapped
    // planes, rows or columns would show in the values.
    const auto image = MOImage::initRGBImage({
        plane(4, 3, [](std::int64_t x, std::int64_t y) { return float(100 + x + 10 * y); }),
        plane(4, 3, [](std::int64_t x, std::int64_t y) { return float(200 + x + 10 * y); }),
        plane(4, 3, [](std::int64_t x, std::int64_t y) { return float(300 + x + 10 * y); }),
    });
    for (int depth : {16, -32}) {
        SCOPED_TRACE(depth);
        const QString file = path(QStringLiteral("rgb%1.fits").arg(depth));
        ASSERT_TRUE(write(image, file, depth));
        const test::FITSTestImage read = test::readFITSTestImage(file);
        ASSERT_EQ(read.status, 0);
        ASSERT_EQ(read.axes, (std::vector<long>{4, 3, 3}));
        // The plane varies slowest and x fastest. Entry 19 is 12 + 4 + 3, that is plane 2, row 1,
        // column 3, and holds 213. The values are counts up to 323, so the 16-bit file must match
        // exactly too, and with no NaN among them the vectors can be compared whole.
        std::vector<float> expected;
        for (int k = 1; k <= 3; ++k) {
            for (int y = 0; y < 3; ++y) {
                for (int x = 0; x < 4; ++x)
                    expected.push_back(float(100 * k + x + 10 * y));
            }
        }
        EXPECT_EQ(read.samples, expected);
        expectAstropyReads(file, expected, 0.0);
    }
}

// Planes of more than a million samples go out in several bands of rows; the last band is short
// and the data does not end on a whole block, so the block's fill follows the last sample.
TEST_F(FITSWriter, WritesLargePlanesWholeAcrossTheirBands) {
    // 1501 by 800 gives 1,200,800 samples in each plane, enough to need more than one band. The
    // odd width keeps a row from being a round number of bytes.
    constexpr std::int64_t width = 1501, height = 800;
    const auto value = [](int k, std::int64_t x, std::int64_t y) {
        // The undefined samples are scattered thinly, and k shifts them from plane to plane, so a
        // band written to the wrong place shows up. Valid values are whole numbers no larger than
        // 21089, which leaves a code free for undefined samples and keeps the 16-bit step at 1.
        // Both depths can therefore be compared exactly.
        return (x * 31 + y * 17 + k) % 997 == 5 ? noDataSample() : float((x * 7 + y * 13 + k * 101) % 60000);
    };
    const auto image = MOImage::initRGBImage({
        plane(width, height, [&](std::int64_t x, std::int64_t y) { return value(0, x, y); }),
        plane(width, height, [&](std::int64_t x, std::int64_t y) { return value(1, x, y); }),
        plane(width, height, [&](std::int64_t x, std::int64_t y) { return value(2, x, y); }),
    });
    for (int depth : {16, -32}) {
        SCOPED_TRACE(depth);
        const QString file = path(QStringLiteral("large%1.fits").arg(depth));
        ASSERT_TRUE(write(image, file, depth));
        // A FITS file consists of blocks of 2880 bytes. The 16-bit data takes 7,204,800 bytes and
        // ends 1920 bytes into its last block, so 960 bytes of fill must follow; the float data
        // needs 1920.
        EXPECT_EQ(QFileInfo(file).size() % 2880, 0);
        const test::FITSTestImage read = test::readFITSTestImage(file);
        ASSERT_EQ(read.status, 0);
        ASSERT_EQ(read.axes, (std::vector<long>{width, height, 3}));
        std::size_t i = 0, mismatches = 0;
        for (int k = 0; k < 3; ++k) {
            for (std::int64_t y = 0; y < height; ++y) {
                for (std::int64_t x = 0; x < width; ++x, ++i) {
                    const float expected = value(k, x, y);
                    const float got = read.samples[i];
                    // Mismatches are counted because a check for each of 3.6 million samples would
                    // bury the report. A NaN in place of a valid sample counts as well, since NaN
                    // differs from every number.
                    mismatches += isValidSample(expected) ? got != expected : !std::isnan(got);
                }
            }
        }
        EXPECT_EQ(mismatches, 0u);
        // The bands join where another implementation expects them too.
        QString failure;
        // Astropy lists the axes slowest first, so the shape is the reverse of the NAXIS order the
        // library reports.
        const auto astropy = test::readWithAstropy(file, &failure);
        if (!astropy)
            continue;
        ASSERT_EQ(astropy->shape, (std::vector<long>{3, height, width})) << failure.toStdString();
        ASSERT_EQ(astropy->samples.size(), read.samples.size());
        // Astropy reads whole 16-bit data with BZERO 32768 as unsigned integers and leaves the BLANK
        // code in place there, so an undefined sample is NaN or that one code.
        std::size_t disagreements = 0;
        // Holds the first number found where the library reads NaN. Every later undefined sample
        // must show the same one, so a stray value there counts as a disagreement.
        std::optional<double> blank;
        for (std::size_t s = 0; s < read.samples.size(); ++s) {
            const double theirs = astropy->samples[s];
            if (!std::isnan(read.samples[s])) {
                disagreements += theirs != double(read.samples[s]);
            } else if (!std::isnan(theirs)) {
                if (!blank)
                    blank = theirs;
                disagreements += theirs != *blank;
            }
        }
        EXPECT_EQ(disagreements, 0u);
    }
}

TEST_F(FITSWriter, WritesTheCompositeOfSeveralLayers) {
    // Layer 0 (on top) at half opacity over layer 1: the composite is their mean.
    const auto image = MOImage::initMultiGrayImage({
        plane(6, 4, [](std::int64_t, std::int64_t) { return 100.0f; }),
        plane(6, 4, [](std::int64_t x, std::int64_t) { return float(x * 20); }),
    });
    // The opacity matters only for the top layer, which is mixed with what lies below it. At x = 3
    // the layers hold 100 and 60, and the file must hold 80.
    image->layers()[0]->setOpacity(0.5);
    const QString file = path(QStringLiteral("composite.fits"));
    ASSERT_TRUE(write(image, file, -32));
    test::FITSTestImage read = test::readFITSTestImage(file);
    ASSERT_EQ(read.axes, (std::vector<long>{6, 4}));
    std::vector<float> expected;
    for (std::size_t i = 0; i < read.samples.size(); ++i) {
        // The image is six pixels wide, so i % 6 is the column. The tolerance leaves room for
        // rounding while the layers are blended.
        expected.push_back(float((100.0 + double(i % 6) * 20) / 2));
        EXPECT_NEAR(read.samples[i], expected.back(), 1e-3) << "sample " << i;
    }
    expectAstropyReads(file, expected, 1e-3);

    // With the top layer hidden, the layer below is written as it is.
    image->layers()[0]->setVisible(false);
    // The second write goes to the same path and must replace the first file. The remaining values
    // are counts from 0 to 100, so they come back exactly from 16 bits.
    ASSERT_TRUE(write(image, file, 16));
    read = test::readFITSTestImage(file);
    for (std::size_t i = 0; i < read.samples.size(); ++i)
        EXPECT_EQ(read.samples[i], float(i % 6) * 20) << "sample " << i;
}

// Where the composite takes nothing from a valid sample (every covering layer holds no data
// there, or no layer covers the pixel) the file gets an undefined sample, not the minimum.
TEST_F(FITSWriter, WritesUndefinedSamplesWhereNoLayerHasData) {
    const float noData = noDataSample();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Layer 0 (on top, half opacity) is 100 except at (1, 0); layer 1 is 20·x except at (1, 0)
    // and (2, 0).
    const auto layered = MOImage::initMultiGrayImage({
        plane(6, 2, [=](std::int64_t x, std::int64_t y) { return x == 1 && y == 0 ? noData : 100.0f; }),
        plane(6, 2,
              [=](std::int64_t x, std::int64_t y) {
                  // The two layers miss data together only at (1, 0), one with the no-data value
                  // and the other with NaN. At (2, 0) only the lower layer misses it, so the upper
                  // one still gives a defined sample.
                  return y == 0 && x == 1 ? nan : y == 0 && x == 2 ? noData : float(x * 20);
              }),
    });
    layered->layers()[0]->setOpacity(0.5);
    std::vector<float> layeredExpected;
    for (std::int64_t y = 0; y < 2; ++y) {
        for (std::int64_t x = 0; x < 6; ++x)
            layeredExpected.push_back(y == 0 && x == 1   ? nan
                                      : y == 0 && x == 2 ? 50.0f // the top layer alone, at half opacity
                                                         : float((100.0 + double(x) * 20) / 2));
    }

    // One layer placed at (2, 1) on a 6 × 4 canvas leaves the rest of the canvas uncovered.
    const auto placed = grayImage(4, 3, [](std::int64_t x, std::int64_t y) { return float(10 * y + x + 1); });
    // The canvas is made larger than the 4 by 3 layer and the layer then moved to its far corner.
    // Columns 0 and 1 and row 0 stay uncovered, which leaves 12 of the 24 pixels defined.
    placed->setCanvasWidth(6);
    placed->setCanvasHeight(4);
    placed->layers()[0]->setFrame(Rect::make(2, 1, 4, 3));
    std::vector<float> placedExpected;
    for (std::int64_t y = 0; y < 4; ++y) {
        // Canvas coordinates are turned back into layer coordinates by taking off the frame's
        // origin. Canvas pixel (3, 2) is layer pixel (1, 1) and holds 10 + 1 + 1 = 12.
        for (std::int64_t x = 0; x < 6; ++x)
            placedExpected.push_back(x < 2 || y < 1 ? nan : float(10 * (y - 1) + (x - 2) + 1));
    }

    const struct {
        const char* name;
        std::shared_ptr<MOImage> image;
        // A reference to one of the vectors built above, which must stay alive for as long as the
        // table is used.
        const std::vector<float>& expected;
    } cases[] = {{"layered", layered, layeredExpected}, {"placed", placed, placedExpected}};
    for (const auto& c : cases) {
        for (int depth : {-32, 16}) {
            SCOPED_TRACE(testing::Message() << c.name << " depth " << depth);
            const QString file = path(QStringLiteral("%1%2.fits").arg(QLatin1String(c.name)).arg(depth));
            ASSERT_TRUE(write(c.image, file, depth));
            const test::FITSTestImage read = test::readFITSTestImage(file);
            ASSERT_EQ(read.status, 0);
            ASSERT_EQ(read.samples.size(), c.expected.size());
            for (std::size_t i = 0; i < c.expected.size(); ++i) {
                // In 16 bits the layered values from 50 to 100 have a step of at most 1 if they
                // are kept as counts and about 0.0008 if they are spread, so the tolerance of 0.01
                // covers rounding to a level in the spread case.
                if (std::isnan(c.expected[i]))
                    EXPECT_TRUE(std::isnan(read.samples[i])) << "sample " << i << " is " << read.samples[i];
                else
                    EXPECT_NEAR(read.samples[i], c.expected[i], 1e-2) << "sample " << i;
            }
            expectAstropyReads(file, c.expected, 1e-2);
        }
    }
}

// Masters made in the library are written as other programs name them and read back as their
// kind of frame; a type that names no kind writes no card.
TEST_F(FITSWriter, WritesTheFrameTypeSoThatTheFileReadsBackAsTheSameKindOfFrame) {
    // A master loses that mark on the way back: MasterDark is written as Master Dark and read as
    // plain Dark. MasterLightning begins like a frame type but is none, so a type must match as a
    // whole to get a card.
    const struct {
        const char* type;
        const char* card; // none: no IMAGETYP
        const char* readBack;
    } cases[] = {
        {"Bias", "Bias", "Bias"},
        {"Dark", "Dark", "Dark"},
        {"Flat", "Flat", "Flat"},
        {"Light", "Light", "Light"},
        {"MasterBias", "Master Bias", "Bias"},
        {"MasterDark", "Master Dark", "Dark"},
        {"MasterFlat", "Master Flat", "Flat"},
        {"Master", nullptr, ""},
        {"MasterLightning", nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const auto image = grayImage(2, 2, [](std::int64_t x, std::int64_t) { return float(x); });
        image->setImageType(QString::fromLatin1(c.type));
        const QString file = path(QStringLiteral("frame.fits"));
        ASSERT_TRUE(write(image, file, std::nullopt));
        const auto keywords = FITSKeyword::fitsKeywordsWithContentsOfURL(file);
        ASSERT_TRUE(keywords);
        const auto card = find(*keywords, "IMAGETYP");
        // Without a card there is nothing to read back, so the case ends here and its last column
        // is not used.
        if (!c.card) {
            EXPECT_FALSE(card);
            continue;
        }
        ASSERT_TRUE(card);
        EXPECT_EQ(card->stringValue(), QString::fromLatin1(c.card));
        const auto copy = MOImage::init();
        fits_keyword_table::applyFITSKeywords(*copy, *keywords);
        EXPECT_EQ(copy->imageType(), QString::fromLatin1(c.readBack));
    }
}

TEST_F(FITSWriter, WritesACardForEveryPropertyWithAKeyword) {
    // The columns hold 0, 1 and 2, so the image's own mapping has offset 0 and step 1. The BZERO
    // and BSCALE expected below follow from that, not from the storage properties set further
    // down.
    const auto image = grayImage(3, 2, [](std::int64_t x, std::int64_t) { return float(x); });
    const QDateTime date(QDate(2021, 3, 4), QTime(22, 15, 30), QTimeZone::utc());
    setProperty(*image, "exposureDuration", Variant::variantWithDouble(300.0));
    setProperty(*image, "individualExposureDuration", Variant::variantWithDouble(0.5));
    setProperty(*image, "temperature", Variant::variantWithDouble(-10.25));
    setProperty(*image, "airmass", Variant::variantWithDouble(1.25));
    setProperty(*image, "numberOfExposures", Variant::variantWithUInt32(12));
    setProperty(*image, "binning", Variant::variantWithSize(Size{2, 2}));
    setProperty(*image, "subframe", Variant::variantWithRect(Rect::make(10, 20, 300, 200)));
    // Degrees per pixel, written in arc seconds as other programs read PIXSCALE.
    setProperty(*image, "pixelScaleSize", Variant::variantWithSize(Size{7.76 / 3600, 7.76 / 3600}));
    setProperty(*image, "objectName", Variant::variantWithString(QStringLiteral("M31")));
    setProperty(*image, "observerName", Variant::variantWithString(QStringLiteral("Jürgen")));
    setProperty(*image, "telescopeName", Variant::variantWithString(QStringLiteral("RC 8")));
    // Ninety characters do not fit on one 80-column card, so the value has to be continued. It
    // must read back whole and appear as a single keyword in the list of names.
    setProperty(*image, "cameraName", Variant::variantWithString(QString(90, QLatin1Char('c'))));
    setProperty(*image, "notes",
                Variant::variantWithAttributedString(AttributedString(QStringLiteral("line one\nline two"))));
    setProperty(*image, "exposureDate", Variant::variantWithDate(date));
    setProperty(*image, "name", Variant::variantWithString(QStringLiteral("no card")));
    // IMAGETYP comes from the property, which holds a frame type the keyword table could not
    // name; when there is one, it wins over the image's own frame type.
    setProperty(*image, "imageType", Variant::variantWithString(QStringLiteral("Science")));
    // A number without a FITS form writes no card instead of failing the whole file.
    setProperty(*image, "gain", Variant::variantWithDouble(std::numeric_limits<double>::quiet_NaN()));
    // Set to a type that differs from the property above, so the IMAGETYP card shows which of the
    // two was used.
    image->setImageType(QStringLiteral("Dark"));
    // The storage cards of the file the image came from describe other data.
    setProperty(*image, "storageZero", Variant::variantWithDouble(100));
    setProperty(*image, "storageScale", Variant::variantWithDouble(3));
    setProperty(*image, "storageBlank", Variant::variantWithDouble(-1));

    const QString file = path(QStringLiteral("cards.fits"));
    ASSERT_TRUE(write(image, file, std::nullopt)); // without options: 16-bit
    EXPECT_EQ(test::readFITSTestImage(file).bitpix, 16);
    expectAstropyReads(file, {0, 1, 2, 0, 1, 2}, 0.0);
    const auto keywords = FITSKeyword::fitsKeywordsWithContentsOfURL(file);
    ASSERT_TRUE(keywords);

    // The order follows the names of the properties, not of the cards: CCD-TEMP comes last because
    // its property is called temperature, and INSTRUME follows CCDYBIN because cameraName follows
    // binning. One property can give several cards, as the two lines of notes give two COMMENT
    // cards. The properties gain, name and the three storage ones must add none.
    QStringList names;
    for (const FITSKeyword& keyword : *keywords)
        names << keyword.name();
    // The mandatory cards, the stored data's scaling, then the properties in name order.
    EXPECT_EQ(names, (QStringList{"SIMPLE",   "BITPIX",   "NAXIS",    "NAXIS1",   "NAXIS2",   "EXTEND",
                                  "BZERO",    "BSCALE",   "AIRMASS",  "CCDXBIN",  "CCDYBIN",  "INSTRUME",
                                  "DATE-OBS", "EXPOSURE", "EXPTIME",  "IMAGETYP", "EXPTIME1", "COMMENT",
                                  "COMMENT",  "SNAPSHOT", "OBJECT",   "OBSERVER", "PIXSCALE", "XORGSUBF",
                                  "YORGSUBF", "TELNAME",  "TELESCOP", "CCD-TEMP"}));
    ASSERT_TRUE(find(*keywords, "PIXSCALE"));
    EXPECT_NEAR(find(*keywords, "PIXSCALE")->doubleValue().value_or(0), 7.76, 1e-9);
    // Offset 0 and step 1 give 0 + 32768, written without a decimal point. The image's storageZero
    // of 100 and storageScale of 3 must not appear here.
    EXPECT_EQ(find(*keywords, "BZERO")->value(), QStringLiteral("32768"));
    EXPECT_EQ(find(*keywords, "BSCALE")->value(), QStringLiteral("1"));
    EXPECT_EQ(find(*keywords, "EXPOSURE")->value(), QStringLiteral("300"));
    EXPECT_EQ(find(*keywords, "EXPOSURE")->comment(), QStringLiteral("[s] Exposure duration"));
    // The names the FITS convention gives beside those of capture programs.
    EXPECT_EQ(find(*keywords, "EXPTIME")->value(), QStringLiteral("300"));
    EXPECT_EQ(find(*keywords, "TELESCOP")->stringValue(), QStringLiteral("RC 8"));
    EXPECT_EQ(find(*keywords, "TELNAME")->stringValue(), QStringLiteral("RC 8"));
    EXPECT_EQ(find(*keywords, "EXPTIME1")->doubleValue(), 0.5);
    EXPECT_EQ(find(*keywords, "CCD-TEMP")->doubleValue(), -10.25);
    EXPECT_EQ(find(*keywords, "CCDXBIN")->value(), QStringLiteral("2"));
    EXPECT_EQ(find(*keywords, "YORGSUBF")->value(), QStringLiteral("20"));
    EXPECT_EQ(find(*keywords, "SNAPSHOT")->value(), QStringLiteral("12"));
    EXPECT_EQ(find(*keywords, "DATE-OBS")->stringValue(), QStringLiteral("2021-03-04T22:15:30"));
    // Header text is limited to ASCII, so the accented letter is written as its base letter and is
    // not restored on reading.
    EXPECT_EQ(find(*keywords, "OBSERVER")->stringValue(), QStringLiteral("Jurgen"));
    EXPECT_EQ(find(*keywords, "INSTRUME")->stringValue(), QString(90, QLatin1Char('c')));
    EXPECT_EQ(find(*keywords, "IMAGETYP")->stringValue(), QStringLiteral("Science"));

    // Read back through the keyword table, the properties come back as they were.
    const auto copy = MOImage::init();
    fits_keyword_table::applyFITSKeywords(*copy, *keywords);
    EXPECT_DOUBLE_EQ(copy->propertyVariant(QStringLiteral("exposureDuration"))->doubleValue(), 300.0);
    EXPECT_DOUBLE_EQ(copy->propertyVariant(QStringLiteral("individualExposureDuration"))->doubleValue(), 0.5);
    EXPECT_DOUBLE_EQ(copy->propertyVariant(QStringLiteral("temperature"))->doubleValue(), -10.25);
    EXPECT_EQ(copy->propertyVariant(QStringLiteral("binning"))->sizeValue(), (Size{2, 2}));
    EXPECT_EQ(copy->propertyVariant(QStringLiteral("subframe"))->rectValue().origin, (Point{10, 20}));
    // The card holds 7.76 arc seconds and the property holds degrees, so the value has been
    // multiplied and divided by 3600. That is why it is compared with a tolerance.
    EXPECT_NEAR(copy->propertyVariant(QStringLiteral("pixelScaleSize"))->sizeValue().width, 7.76 / 3600,
                1e-12);
    EXPECT_EQ(copy->propertyVariant(QStringLiteral("objectName"))->stringValue(), QStringLiteral("M31"));
    EXPECT_EQ(copy->propertyVariant(QStringLiteral("telescopeName"))->stringValue(), QStringLiteral("RC 8"));
    EXPECT_EQ(copy->propertyVariant(QStringLiteral("exposureDate"))->dateValue(), date);
    // Each COMMENT card comes back as a line with its own line break, so the text gains one at the
    // end that the property did not have.
    EXPECT_EQ(copy->propertyVariant(QStringLiteral("notes"))->attributedStringValue().string(),
              QStringLiteral("line one\nline two\n"));
    EXPECT_FALSE(copy->hasProperty(QStringLiteral("storageZero")) &&
                 copy->propertyVariant(QStringLiteral("storageZero"))->doubleValue() == 100);

    // An image without properties gets the mandatory cards and its scaling only.
    const auto bare = grayImage(2, 2, [](std::int64_t, std::int64_t) { return 1.0f; });
    // The same path is written again, so none of the many cards above may remain. Float samples
    // are stored as they are, which is why BZERO and BSCALE are missing from the names below.
    ASSERT_TRUE(write(bare, file, -32));
    const auto bareKeywords = FITSKeyword::fitsKeywordsWithContentsOfURL(file);
    ASSERT_TRUE(bareKeywords);
    QStringList bareNames;
    for (const FITSKeyword& keyword : *bareKeywords)
        bareNames << keyword.name();
    EXPECT_EQ(bareNames, (QStringList{"SIMPLE", "BITPIX", "NAXIS", "NAXIS1", "NAXIS2", "EXTEND"}));
}

TEST_F(FITSWriter, WritesDatesAsKnownAndTheRightAscensionInSexagesimalHours) {
    // The text is in UTC, drops a time of exactly midnight and shows milliseconds only when there
    // are some. In the last row 01:15:30.007 on 5 March, three hours ahead of UTC, becomes
    // 22:15:30.007 on 4 March, so the day changes too.
    const struct {
        const char* name;
        QDateTime date;
        const char* text;
    } dates[] = {
        {"whole seconds", QDateTime(QDate(2021, 3, 4), QTime(22, 15, 30), QTimeZone::utc()),
         "2021-03-04T22:15:30"},
        {"milliseconds", QDateTime(QDate(2021, 3, 4), QTime(22, 15, 30, 250), QTimeZone::utc()),
         "2021-03-04T22:15:30.250"},
        {"a date alone", QDateTime(QDate(2021, 3, 4), QTime(0, 0), QTimeZone::utc()), "2021-03-04"},
        {"another zone", QDateTime(QDate(2021, 3, 5), QTime(1, 15, 30, 7), QTimeZone(3 * 3600)),
         "2021-03-04T22:15:30.007"},
    };
    // Fifteen degrees make an hour: 83.8220833333 / 15 is 5.588139 hours, or 5 h 35 min 17.30 s.
    // The second angle rounds up to 24 hours and must wrap to zero instead of showing 24 or 60.
    // The negative one is brought into the circle first, so -15 becomes 345 degrees, or 23 hours.
    const struct {
        double degrees;
        const char* text;
    } angles[] = {
        {83.8220833333, "05 35 17.30"},
        {359.99999999, "00 00 00.00"},
        {-15.0, "23 00 00.00"},
        {10.6847083, "00 42 44.33"},
    };
    // The two tables are walked with one index, so a new date needs a new angle and the other way
    // round.
    ASSERT_EQ(std::size(dates), std::size(angles));
    for (std::size_t i = 0; i < std::size(dates); ++i) {
        const auto& d = dates[i];
        const auto& a = angles[i];
        SCOPED_TRACE(d.name);
        EXPECT_EQ(fits::dateText(d.date), QLatin1String(d.text));
        EXPECT_EQ(fits::sexagesimalHours(a.degrees), QLatin1String(a.text));

        const auto image = grayImage(2, 2, [](std::int64_t x, std::int64_t) { return float(x); });
        setProperty(*image, "exposureDate", Variant::variantWithDate(d.date));
        setProperty(*image, "rightAscension", Variant::variantWithDouble(a.degrees));
        setProperty(*image, "declination", Variant::variantWithDouble(-5.39));
        const QString file = path(QStringLiteral("cards.fits"));
        ASSERT_TRUE(write(image, file, 16));
        const auto keywords = FITSKeyword::fitsKeywordsWithContentsOfURL(file);
        ASSERT_TRUE(keywords);
        EXPECT_EQ(find(*keywords, "DATE-OBS")->stringValue(), QLatin1String(d.text));
        EXPECT_EQ(find(*keywords, "OBJCTRA")->stringValue(), QLatin1String(a.text));
        EXPECT_EQ(find(*keywords, "DEC")->doubleValue(), -5.39); // degrees, as DEC holds them
        // Each pair a program may read is whole: RA with DEC, OBJCTRA with OBJCTDEC.
        ASSERT_TRUE(find(*keywords, "RA") && find(*keywords, "OBJCTDEC"));
        // The remainder measures the difference around the circle: -15 and 345 degrees differ by
        // 360 and count as equal. The declination is checked in text as well: 0.39 degrees is 23.4
        // minutes, hence 23 minutes and 24.0 seconds.
        EXPECT_NEAR(std::remainder(*find(*keywords, "RA")->doubleValue() - a.degrees, 360.0), 0.0, 1e-9);
        EXPECT_EQ(find(*keywords, "OBJCTDEC")->stringValue(), QLatin1String("-05 23 24.0"));

        // Read back: the same instant, and the angle within the written hundredth of a second.
        const auto copy = MOImage::init();
        fits_keyword_table::applyFITSKeywords(*copy, *keywords);
        EXPECT_EQ(copy->propertyVariant(QStringLiteral("exposureDate"))->dateValue(), d.date);
        const double back = copy->propertyVariant(QStringLiteral("rightAscension"))->doubleValue();
        // A time rounded to hundredths of a second is off by at most 0.005 s. One second of right
        // ascension is 15 arc seconds, so the bound is 0.005 * 15 / 3600, about 0.00002 degrees.
        EXPECT_NEAR(std::remainder(back - a.degrees, 360.0), 0.0, 0.005 * 15 / 3600);

        // astropy reads the cards the same way.
        static const char* script = R"(
import sys
from astropy.io import fits
from astropy.time import Time
from astropy.coordinates import Angle
header = fits.getheader(sys.argv[1])
print(Time(header['DATE-OBS'], scale='utc').isot)
print(repr(Angle(header['OBJCTRA'], unit='hourangle').degree))
print(repr(Angle(header['OBJCTDEC'], unit='deg').degree - header['DEC']))
print(repr(header['RA']))
)";
        QString failure;
        if (const auto peer = test::runAstropy(script, {file}, &failure)) {
            // The script prints one value to a line, and the assertions on the number of lines
            // come before the lines are indexed. A script that stopped early then reports its
            // failure text instead of reading past the end.
            const QList<QByteArray> lines = peer->split('\n');
            ASSERT_GE(lines.size(), 2) << failure.toStdString();
            // Astropy prints the time without a zone. The Z marks it as UTC; without it Qt would
            // take it as local time and the instant would differ on most machines.
            EXPECT_EQ(
                QDateTime::fromString(QString::fromLatin1(lines[0]) + QLatin1Char('Z'), Qt::ISODateWithMs),
                d.date);
            EXPECT_NEAR(std::remainder(lines[1].toDouble() - a.degrees, 360.0), 0.0, 0.005 * 15 / 3600);
            ASSERT_GE(lines.size(), 4) << failure.toStdString();
            // OBJCTDEC is written to a tenth of an arc second, so it may differ from the decimal
            // DEC by 0.05 arc seconds.
            EXPECT_NEAR(lines[2].toDouble(), 0.0, 0.05 / 3600);
            EXPECT_NEAR(std::remainder(lines[3].toDouble() - a.degrees, 360.0), 0.0, 1e-9);
        }
    }
}

// Every writer test above also checks its files in astropy when it is installed; this one says
// so when it is not.
TEST_F(FITSWriter, WrittenFilesOpenInAstropy) {
    const auto image = MOImage::initRGBImage({
        plane(7, 5,
              [](std::int64_t x, std::int64_t y) {
                  // The fractions in this plane keep the 16-bit file from being scaled as plain
                  // unsigned counts. Astropy then applies the scaling in floating point and must
                  // return NaN for the one undefined sample.
                  return x == 3 && y == 2 ? noDataSample() : 0.1f * float(x * y);
              }),
        plane(7, 5, [](std::int64_t x, std::int64_t y) { return float(x - y); }),
        plane(7, 5, [](std::int64_t x, std::int64_t) { return 1000.0f + float(x); }),
    });
    setProperty(*image, "objectName", Variant::variantWithString(QString(100, QLatin1Char('o'))));
    for (int depth : {16, -32}) {
        SCOPED_TRACE(depth);
        const QString file = path(QStringLiteral("astropy%1.fits").arg(depth));
        ASSERT_TRUE(write(image, file, depth));
        QString failure;
        const auto read = test::readWithAstropy(file, &failure);
        // The skip ends the whole test at the first depth, which is enough because a missing
        // astropy is missing for both.
        if (!read)
            GTEST_SKIP() << "python3 with astropy is not installed";
        ASSERT_EQ(read->shape, (std::vector<long>{3, 5, 7})) << failure.toStdString();
        const test::FITSTestImage library = test::readFITSTestImage(file);
        ASSERT_EQ(read->samples.size(), library.samples.size());
        for (std::size_t i = 0; i < library.samples.size(); ++i) {
            // Both readers decode the same stored numbers, so the tolerance covers only their
            // arithmetic. It does not need to cover a 16-bit level, which is about 0.015 for the
            // range from -4 to 1006.
            if (std::isnan(library.samples[i]))
                EXPECT_TRUE(std::isnan(read->samples[i])) << "sample " << i;
            else
                EXPECT_NEAR(read->samples[i], library.samples[i], 1e-3) << "sample " << i;
        }
    }
}

TEST_F(FITSWriter, WritesTheExactPathThroughATemporaryFile) {
    const auto image = grayImage(4, 4, [](std::int64_t x, std::int64_t y) { return float(x + y); });
    QDir dir(m_dir.path());
    ASSERT_TRUE(dir.mkpath(QStringLiteral("a(b)")));
    ASSERT_TRUE(dir.mkpath(QStringLiteral("ab")));
    // Parentheses, square brackets and an exclamation mark have a special meaning in the file
    // names of the FITS library. The second path is the first with those characters dropped, so a
    // writer that altered the name would overwrite that file. Both start with old contents, which
    // must vanish from one and stay in the other.
    const QString target = path(QStringLiteral("a(b)/M31 (test)[1]!.fits"));
    const QString bystander = path(QStringLiteral("ab/M31 test1.fits"));
    for (const QString& file : {target, bystander}) {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("old contents");
    }

    ASSERT_TRUE(write(image, target, 16));
    EXPECT_EQ(test::readFITSTestImage(target).status, 0);
    QFile other(bystander);
    ASSERT_TRUE(other.open(QIODevice::ReadOnly));
    EXPECT_EQ(other.readAll(), QByteArray("old contents"));
    const auto leftovers = [&](const QString& folder) {
        // Hidden files are listed too, so a temporary file with a leading dot would be found.
        // Folders are left out, so folder.fits, made below, does not appear in the list.
        return QDir(path(folder)).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    };
    EXPECT_EQ(leftovers(QStringLiteral("a(b)")), QStringList{QStringLiteral("M31 (test)[1]!.fits")});

    // A write that cannot finish leaves what was there and no temporary file.
    const QString folderTarget = path(QStringLiteral("a(b)/folder.fits"));
    // A folder already stands at the target path, so a finished file cannot take its place and the
    // write has to fail.
    ASSERT_TRUE(dir.mkpath(QStringLiteral("a(b)/folder.fits")));
    // Collects log messages from here on. The count is checked before the next failing write, so
    // the single message belongs to the write into the folder.
    devlog::ScopedCapture capture;
    const auto intoFolder = write(image, folderTarget, 16);
    ASSERT_FALSE(intoFolder);
    EXPECT_TRUE(intoFolder.error().is(Error::cocoaDomain, Error::fileWriteUnknown));
    EXPECT_TRUE(QFileInfo(folderTarget).isDir());
    EXPECT_EQ(leftovers(QStringLiteral("a(b)")), QStringList{QStringLiteral("M31 (test)[1]!.fits")});
    EXPECT_EQ(capture.messages().size(), 1);
    EXPECT_TRUE(capture.messages().value(0).startsWith(QStringLiteral("FITS write error: ")));

    // The writer must report a missing folder as an error and give it a description that can be
    // shown to the user.
    const auto missingFolder = write(image, path(QStringLiteral("missing/x.fits")), 16);
    ASSERT_FALSE(missingFolder);
    EXPECT_EQ(missingFolder.error().code(), Error::fileWriteUnknown);
    EXPECT_FALSE(missingFolder.error().localizedDescription().isEmpty());

    // What FITS cannot hold fails instead of leaving a file without data.
    const auto badDepth = write(image, target, 8);
    ASSERT_FALSE(badDepth);
    EXPECT_EQ(badDepth.error().code(), Error::fileWriteUnknown);
    const auto oddLayers = grayImage(2, 2, [](std::int64_t, std::int64_t) { return 1.0f; });
    oddLayers->layers()[0]->setLayerType(3);
    EXPECT_FALSE(write(oddLayers, target, 16));
    EXPECT_EQ(test::readFITSTestImage(target).status, 0); // the earlier file is still whole
    EXPECT_EQ(test::readFITSTestImage(target).samples.size(), 16u);

    // An engine is used directly here because the helper opens only local files and asks for a
    // successful close. The target is opened and both writes fail; the last check then finds the
    // earlier file still readable while the engine is open.
    FITSWriterEngine engine;
    EXPECT_FALSE(engine.openURL(QUrl(QStringLiteral("https://example.org/x.fits"))));
    ASSERT_TRUE(engine.openURL(QUrl::fromLocalFile(target)));
    EXPECT_FALSE(engine.writeImage(nullptr, nullptr));
    EXPECT_FALSE(engine.writeImage(MOImage::init(), nullptr)); // nothing to write: no layers, no size
    EXPECT_EQ(test::readFITSTestImage(target).status, 0);
}

} // namespace
} // namespace nl
