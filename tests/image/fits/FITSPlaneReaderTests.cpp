/*
 * Exercises the lower layer of FITS reading: choosing a reduction step, finding the image HDU,
 * checking that its data is present and converting one plane to float samples. The fixture's tests
 * write FITS files into a temporary folder, end the writer's scope, and only then open the file
 * for reading. From there a file handle and the ImageHDU found in it are passed to hasDataInFile
 * or readPlane, with failures reported through a status number beside the returned value. Expected
 * samples come from literal tables, from the FITS library's own reading of the same file, or from
 * formulas that encode a sample's position.
 */
#include "FITSTestFile.h"
#include "image/SampleValues.h"
#include "image/fits/FITSPlaneReader.h"
#include "support/ExpectedAssertions.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl::fits {
namespace {

// Googletest makes a new fixture object for each test, so every test gets its own folder and may
// reuse file names such as "u8" or "f64" that another test also writes.
class FITSPlaneReader : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes googletest skip the test body, so no test goes on to write
    // into a folder that was not created.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }

    // Opens the file and finds its image HDU, failing the test when there is none.
    ImageHDU open(const QString& file, FITSFile& handle) {
        // The checks here are EXPECT and not ASSERT because a fatal assertion returns without a
        // value, which does not compile in a function returning ImageHDU.
        int status = 0;
        handle = FITSFile::openReadOnly(file, status);
        EXPECT_EQ(status, 0);
        const auto hdu = findImageHDU(handle, file, status);
        EXPECT_EQ(status, 0);
        EXPECT_OK(hdu);
        // After a failure the caller goes on with a default ImageHDU; the test is already marked
        // as failed by then.
        return hdu.value_or(ImageHDU{});
    }

    // The tests index the result as row × width + column, so they depend on dataUsingBlock
    // visiting the samples row by row from row 0.
    static std::vector<float> samples(const PixelBuffer& buffer) {
        std::vector<float> values;
        buffer.dataUsingBlock([&](std::int64_t, std::int64_t, const float* p) { values.push_back(*p); });
        return values;
    }

    QTemporaryDir m_dir;
};

TEST(FITSReductionFactor, FitsTheLimitsByAWholeStep) {
    // The expected factor is the smallest whole step that brings both axes within their limits.
    // 4096 / 1000 is a little over 4, so the step is 5, giving 4096 / 5 = 819 and 2048 / 5 = 409
    // after rounding down. For a single plane the third limit multiplies the allowed size: 1000 ×
    // 2 = 2000, and 4096 / 2000 is just over 2, so the step is 3. With both limits set, 4096 /
    // 2048 = 2 and 2048 / 512 = 4, and the larger wins.
    const struct {
        std::int64_t width, height, planes;
        ReadLimits limits;
        std::int64_t factor;
    } cases[] = {
        {4096, 2048, 1, {}, 1},
        {4096, 2048, 1, {1000, std::nullopt, 1}, 5}, // 819 × 409
        {4096, 2048, 1, {1000, std::nullopt, 2}, 3}, // limit 2000: 1365 × 682
        {4096, 2048, 3, {1000, std::nullopt, 2}, 5}, // colour ignores the mono factor
        {4096, 2048, 1, {5000, 5000, 1}, 1},
        {4096, 2048, 1, {std::nullopt, 500, 1}, 5},
        {4096, 2048, 1, {2048, 512, 1}, 4},  // the larger of the two steps
        {4000, 4000, 1, {4000, 4000, 1}, 1}, // exactly at the limit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " planes " << c.planes);
        EXPECT_EQ(reductionFactor(c.width, c.height, c.planes, c.limits), c.factor);
    }
}

TEST_F(FITSPlaneReader, FindsTheFirstImageOfTwoOrThreeAxes) {
    const QString file = path("hdus.fits");
    {
        test::FITSTestFile fits(file);
        fits.emptyPrimary();
        fits.image(16, {5}).pixels<short>(TSHORT, {1, 2, 3, 4, 5}); // one axis: passed over
        fits.table();
        // 3 × 2 × 4 = 24 samples. The 7 × 7 image written after this one would also qualify, so it
        // shows that the search stops at the first match.
        fits.image(-32, {3, 2, 4}).pixels<float>(TFLOAT, std::vector<float>(24, 1.0f));
        fits.image(16, {7, 7}).pixels<short>(TSHORT, std::vector<short>(49, 0));
    }
    FITSFile handle;
    const ImageHDU hdu = open(file, handle);
    // HDUs count from 1 with the primary as number 1: the empty primary, the one-axis image and
    // the table come first, which makes the cube number 4.
    EXPECT_EQ(hdu.index, 4);
    EXPECT_EQ(hdu.bitpix, -32);
    EXPECT_EQ(hdu.naxis, 3);
    EXPECT_EQ(hdu.width, 3);
    EXPECT_EQ(hdu.height, 2);
    EXPECT_EQ(hdu.planes, 4);

    const QString none = path("none.fits");
    {
        test::FITSTestFile fits(none);
        fits.emptyPrimary().table();
    }
    int status = 0;
    FITSFile other = FITSFile::openReadOnly(none, status);
    // Finding no image is an ordinary answer and not a library failure: the result is empty while
    // the status stays 0.
    EXPECT_FALSE(findImageHDU(other, none, status).has_value());
    EXPECT_EQ(status, 0);
}

// Every sample type a camera or program writes reads as the physical value, as float.
TEST_F(FITSPlaneReader, ReadsEveryBitpixWithScalingAndNulls) {
    const float noData = noDataSample();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing; each one
        // writes its own HDU into the file it is handed.
        void (*write)(test::FITSTestFile&);
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"u8",
         [](test::FITSTestFile& f) {
             f.image(8, {4, 1}).pixels<unsigned char>(TBYTE, {0, 1, 128, 255});
         },
         {0, 1, 128, 255}},
        {"i16",
         [](test::FITSTestFile& f) {
             f.image(16, {4, 1}).pixels<short>(TSHORT, {-32768, -1, 0, 32767});
         },
         {-32768, -1, 0, 32767}},
        {"u16", // BITPIX 16 with BZERO 32768
         [](test::FITSTestFile& f) {
             // USHORT_IMG makes the library write BITPIX 16 with BZERO 32768, so 40000 is stored
             // as the signed number 7232 and must come back as 40000.
             f.image(USHORT_IMG, {4, 1}).pixels<unsigned short>(TUSHORT, {0, 1, 40000, 65535});
         },
         {0, 1, 40000, 65535}},
        {"i32",
         [](test::FITSTestFile& f) {
             f.image(32, {4, 1}).pixels<int>(TINT, {-100000, 0, 7, 2000000});
         },
         {-100000, 0, 7, 2000000}},
        {"i64",
         [](test::FITSTestFile& f) {
             f.image(64, {4, 1}).pixels<LONGLONG>(TLONGLONG, {-5, 0, 5, 1 << 20});
         },
         {-5, 0, 5, 1 << 20}},
        {"f32",
         [](test::FITSTestFile& f) {
             f.image(-32, {4, 1}).pixels<float>(TFLOAT, {-1.5f, 0, 0.25f, 3e10f});
         },
         {-1.5f, 0, 0.25f, 3e10f}},
        {"f64",
         [](test::FITSTestFile& f) {
             f.image(-64, {4, 1}).pixels<double>(TDOUBLE, {-2.5, 0, 1e-3, 12345.5});
         },
         {-2.5f, 0, 1e-3f, 12345.5f}},
        {"scaled", // raw 0, 10, 20, 30 stored as BSCALE 0.5, BZERO 100
         [](test::FITSTestFile& f) {
             f.image(16, {4, 1}).number("BSCALE", 0.5).number("BZERO", 100);
             // The writer's own scaling is set to 1 and 0 after the cards are written, so the
             // numbers go into the file unchanged. The reader then has to apply the cards: raw 10
             // becomes 100 + 0.5 × 10 = 105.
             f.scaling(1, 0).pixels<short>(TSHORT, {0, 10, 20, 30});
         },
         {100, 105, 110, 115}},
        {"blank", // integer data with BLANK: those samples are no data
         [](test::FITSTestFile& f) {
             f.image(16, {4, 1}).integer("BLANK", -32768).pixels<short>(TSHORT, {-32768, 5, -32768, 7});
         },
         {noData, 5, noData, 7}},
        {"nan", // NaN of either sign is no data; infinities and zeros of either sign are kept
         [](test::FITSTestFile& f) {
             // copysign sets the sign bit of the NaN, which gives a second bit pattern that must
             // also be taken as no data.
             f.image(-32, {6, 1})
                 .pixels<float>(TFLOAT, {nan, 1, -0.0f, std::copysign(nan, -1.0f), -INFINITY, 2});
         },
         {noData, 1, -0.0f, noData, -INFINITY, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = path(c.name);
        {
            test::FITSTestFile fits(file);
            c.write(fits);
        }
        FITSFile handle;
        const ImageHDU hdu = open(file, handle);
        EXPECT_TRUE(hasDataInFile(handle, hdu, QFileInfo(file).size()));
        int status = 0;
        // The arguments after the HDU are the plane, counted from 1, the reduction factor, and
        // whether to keep the Bayer phase; a factor of 1 keeps the full size.
        const auto buffer = readPlane(handle, hdu, 1, 1, false, status);
        ASSERT_EQ(status, 0);
        ASSERT_TRUE(buffer);
        const std::vector<float> got = samples(*buffer);
        // This has to be fatal, since the loop below indexes both vectors with the same position.
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            // No-data samples are recognised with the predicate and the others by value, so the
            // expected table can mix both kinds.
            if (isNoDataSample(c.expected[i]))
                EXPECT_TRUE(isNoDataSample(got[i])) << "sample " << i;
            else
                EXPECT_FLOAT_EQ(got[i], c.expected[i]) << "sample " << i;
        }
    }
}

// Planes large enough to be converted in many parallel bands come out exactly as the FITS
// library itself converts them, for every plane of a cube, with scaling, BLANK and NaN.
TEST_F(FITSPlaneReader, LargePlanesMatchTheLibrarysOwnConversion) {
    // One plane holds 1031 × 407 = 419617 samples. Both sizes are odd, so the rows and samples do
    // not split into equal halves.
    const long width = 1031, height = 407, planes = 3;
    const long count = width * height * planes;
    const struct {
        const char* name;
        int bitpix;
        double scale, zero;
    } cases[] = {{"u16", 16, 1, 32768}, {"scaled i16", 16, 0.37, -1234.5},
                 {"i32", 32, 1, 0},     {"f32", -32, 1, 0},
                 {"u8", 8, 2, 1},       {"f64", -64, 3, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = path(c.name);
        {
            test::FITSTestFile fits(file);
            fits.image(c.bitpix, {width, height, planes});
            // As the writer's scaling is reset to 1 and 0, raw values are stored as given and the
            // cards act on reading. In the "u16" case raw -30000 to 29999 reads as 2768 to 62767.
            if (c.scale != 1 || c.zero != 0)
                fits.number("BSCALE", c.scale).number("BZERO", c.zero).scaling(1, 0);
            // BLANK is defined by the FITS standard for integer data only; the floating-point
            // cases mark undefined samples with NaN instead.
            if (c.bitpix > 0)
                fits.integer("BLANK", c.bitpix == 8 ? 3 : 7);
            std::vector<double> raw(static_cast<std::size_t>(count), 0.0);
            // 7919 shares no factor with 60000 or 256, so the pattern runs through every value of
            // its range before repeating. Each plane therefore contains the BLANK value, 7 or 3,
            // several times. The range -30000 to 29999 fits a 16-bit sample and 0 to 255 an 8-bit
            // one. The product reaches about 9.97 billion, so it relies on long having 64 bits.
            for (long i = 0; i < count; ++i)
                raw[std::size_t(i)] =
                    double((i * 7919) % (c.bitpix == 8 ? 256 : 60000)) - (c.bitpix == 8 ? 0 : 30000);
            // The two NaNs sit near the start of plane 1 and at the very last sample of plane 3,
            // so both ends of the data are covered.
            if (c.bitpix < 0)
                raw[5] = raw[count - 1] = std::numeric_limits<double>::quiet_NaN();
            fits.pixels<double>(TDOUBLE, raw);
        }
        const test::FITSTestImage library = test::readFITSTestImage(file);
        ASSERT_EQ(library.status, 0);
        FITSFile handle;
        const ImageHDU hdu = open(file, handle);
        for (long k = 1; k <= planes; ++k) {
            int status = 0;
            const auto buffer = readPlane(handle, hdu, k, 1, false, status);
            ASSERT_EQ(status, 0);
            ASSERT_TRUE(buffer);
            const std::vector<float> got = samples(*buffer);
            ASSERT_EQ(got.size(), std::size_t(width * height));
            // Mismatches are counted and reported once per plane, as a wrong conversion could
            // otherwise print hundreds of thousands of failures.
            std::size_t mismatches = 0;
            for (std::size_t i = 0; i < got.size(); ++i) {
                // The library's samples hold the whole cube, so plane k starts at (k - 1) ×
                // 419617. The comparison below has no tolerance: scaling must round to the same
                // float as the library's does.
                const float expected = library.samples[std::size_t((k - 1) * width * height) + i];
                // The library gives NaN for undefined samples here; the reader the no-data pattern.
                if (std::isnan(expected) ? !isNoDataSample(got[i]) : got[i] != expected)
                    ++mismatches;
            }
            EXPECT_EQ(mismatches, 0u) << "plane " << k;
        }
    }
}

// Plain data is read from the file in pieces of a few hundred kilobytes per worker: rows longer
// than a piece and pieces that end inside a band must still give every sample.
TEST_F(FITSPlaneReader, ReadsRowsLongerThanAPieceAndBandsOfSeveralPieces) {
    // A row of the first case takes 40000 × 8 = 320000 bytes. The second has short rows of 6000
    // bytes but 700 of them, 4.2 MB in total, so a band spans many rows.
    const struct {
        const char* name;
        int bitpix;
        long width, height;
    } cases[] = {{"wide f64", -64, 40000, 3}, {"many rows i16", 16, 3000, 700}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = path(c.name);
        std::vector<double> raw(std::size_t(c.width * c.height));
        // The values stay within -30000 to 29999, which a 16-bit integer, a double and a float all
        // hold exactly, so the samples can be compared for equality.
        for (std::size_t i = 0; i < raw.size(); ++i)
            raw[i] = double(std::int64_t(i * 7919) % 60000 - 30000);
        {
            test::FITSTestFile fits(file);
            fits.image(c.bitpix, {c.width, c.height}).pixels<double>(TDOUBLE, raw);
        }
        FITSFile handle;
        const ImageHDU hdu = open(file, handle);
        // Guards the premise of the test: if the handle did not read from the file, the samples
        // could be right without the piecewise reading having run.
        ASSERT_TRUE(handle.readsFromFile());
        int status = 0;
        const auto buffer = readPlane(handle, hdu, 1, 1, false, status);
        ASSERT_EQ(status, 0);
        ASSERT_TRUE(buffer);
        const std::vector<float> got = samples(*buffer);
        ASSERT_EQ(got.size(), raw.size());
        std::size_t mismatches = 0;
        for (std::size_t i = 0; i < raw.size(); ++i)
            mismatches += got[i] != float(raw[i]);
        EXPECT_EQ(mismatches, 0u);
    }
}

// A file cut by someone else after it was opened: the read fails with an error status instead
// of touching memory past the file's new end (a bus error when the data was mapped).
TEST_F(FITSPlaneReader, AFileCutAfterItWasOpenedFailsTheRead) {
    const QString file = path("cut-later.fits");
    {
        test::FITSTestFile fits(file);
        fits.image(16, {500, 400}).pixels(TSHORT, std::vector<short>(200000, 5));
    }
    FITSFile handle;
    const ImageHDU hdu = open(file, handle);
    // The cut comes after open, so the HDU still describes 500 × 400 × 2 = 400000 bytes of data.
    // The header block and 100000 bytes remain, which is the first 100 of 400 rows, so reading
    // starts on good data and then runs out.
    ASSERT_TRUE(QFile::resize(file, 2880 + 100000));
    int status = 0;
    const auto buffer = readPlane(handle, hdu, 1, 1, false, status);
    // READ_ERROR is the FITS library's own status code, so callers can treat the short file like
    // any other failed read.
    EXPECT_EQ(status, READ_ERROR);
    EXPECT_FALSE(buffer);
}

// Sample value = 1000 × row + column, so each output sample names its source.
TEST_F(FITSPlaneReader, ReducesByWholeStepsKeepingTheBayerPhase) {
    const std::int64_t width = 20, height = 13;
    std::vector<float> values;
    for (std::int64_t y = 0; y < height; ++y) {
        for (std::int64_t x = 0; x < width; ++x)
            values.push_back(float(1000 * y + x));
    }
    // Plane 2 holds the same grid plus 0.5.
    std::vector<float> planes = values;
    // The largest value, 12019.5, is exact in a float, so the offset tells the planes apart
    // without rounding.
    for (float v : values)
        planes.push_back(v + 0.5f);
    const QString file = path("grid.fits");
    {
        test::FITSTestFile fits(file);
        fits.image(-32, {width, height, 2}).pixels(TFLOAT, planes);
    }

    FITSFile handle;
    const ImageHDU hdu = open(file, handle);
    const struct {
        std::int64_t plane, factor;
        bool cfa;
        // The source row and column of each output row and column; an empty column list means that
        // output column k comes from source column k. With the Bayer phase kept, pairs of
        // neighbours are taken at twice the step: output k comes from 2 × factor × (k / 2) + k %
        // 2, so for factor 3 outputs 2 and 3 come from 6 and 7. Otherwise output k comes from
        // factor × k.
        std::vector<std::int64_t> rows, columns;
        float offset;
    } cases[] = {
        {1, 3, true, {0, 1, 6, 7}, {0, 1, 6, 7, 12, 13}, 0.0f},
        {1, 3, false, {0, 3, 6, 9}, {0, 3, 6, 9, 12, 15}, 0.0f},
        {2, 2, true, {0, 1, 4, 5, 8, 9}, {0, 1, 4, 5, 8, 9, 12, 13, 16, 17}, 0.5f},
        {2, 1, false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {}, 0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "plane " << c.plane << " factor " << c.factor << " cfa " << c.cfa);
        int status = 0;
        const auto buffer = readPlane(handle, hdu, c.plane, c.factor, c.cfa, status);
        ASSERT_EQ(status, 0);
        ASSERT_TRUE(buffer);
        // Sizes round down: 20 / 3 = 6 and 13 / 3 = 4, so an incomplete last step gives no output
        // sample.
        EXPECT_EQ(buffer->width(), std::uint64_t(width / c.factor));
        EXPECT_EQ(buffer->height(), std::uint64_t(height / c.factor));
        ASSERT_EQ(buffer->height(), c.rows.size());
        // Held while the loops below read through the pointers that data() returns.
        PixelBuffer::ReadLock lock(*buffer);
        for (std::size_t r = 0; r < c.rows.size(); ++r) {
            for (std::size_t k = 0; k < buffer->width(); ++k) {
                const std::int64_t column = c.columns.empty() ? std::int64_t(k) : c.columns[k];
                EXPECT_EQ(*buffer->data(std::int64_t(k), std::int64_t(r)),
                          float(1000 * c.rows[r] + column) + c.offset)
                    << "row " << r << " column " << k;
            }
        }
    }
}

TEST_F(FITSPlaneReader, RefusesDataThatIsNotInTheFile) {
    const QString file = path("full.fits");
    {
        test::FITSTestFile fits(file);
        fits.image(16, {100, 100}).pixels(TSHORT, std::vector<short>(10000, 3));
    }
    QFile full(file);
    ASSERT_TRUE(full.open(QIODevice::ReadOnly));
    const QByteArray bytes = full.readAll();

    // The data is 100 × 100 × 2 = 20000 bytes after a header of one 2880-byte block. "cut.fits"
    // lacks exactly one sample, the smallest shortage there can be here. In "huge.fits" the
    // replacement text is as long as the original, so every later card keeps its 80-byte position;
    // the header then declares 8 × 10^14 bytes.
    const struct {
        const char* name;
        QByteArray contents;
        bool present;
    } cases[] = {
        {"whole.fits", bytes, true},
        {"unpadded.fits", bytes.left(2880 + 20000), true}, // all samples, padding missing
        {"cut.fits", bytes.left(2880 + 19998), false},
        {"header-only.fits", bytes.left(2880), false},
        {"huge.fits",
         QByteArray(bytes).replace("NAXIS1  =                  100", "NAXIS1  =        4000000000000"),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile out(path(c.name));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(c.contents);
        // Closing writes out what QFile still buffers, so the reader and the size taken below both
        // see the complete contents.
        out.close();
        FITSFile handle;
        // The header is whole in each case, so the HDU must be found even where its samples are
        // missing; only hasDataInFile tells the cases apart.
        const ImageHDU hdu = open(out.fileName(), handle);
        EXPECT_EQ(hasDataInFile(handle, hdu, QFileInfo(out.fileName()).size()), c.present);
    }
}

} // namespace
} // namespace nl::fits
