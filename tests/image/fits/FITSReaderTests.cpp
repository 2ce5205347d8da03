#include "AstropyCheck.h"
#include "FITSTestFile.h"
#include "foundation/values/Variant.h"
#include "image/ImageDocument.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/SampleValues.h"
#include "image/TypeIdentifiers.h"
#include "image/engine/NLITypeIdentifiers.h"
#include "foundation/system/NativeNames.h"
#include "image/fits/FITSImageWriter.h"
#include "image/fits/FITSKeyword.h"
#include "image/fits/FITSReaderEngine.h"
#include "image/fits/FITSReaderImageMetadata.h"
#include "platform/DeveloperLog.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"
#include "support/TestPaths.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>
#include <unistd.h>
#include <zlib.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl {
namespace {

std::vector<float> ramp(std::size_t count, float start, float step = 1) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i)
        values[i] = start + step * float(i);
    return values;
}

std::vector<float> samples(const MOChannel& channel) {
    std::vector<float> values;
    channel.pixelBuffer()->dataUsingBlock(
        [&](std::int64_t, std::int64_t, const float* p) { values.push_back(*p); });
    return values;
}

QString stringProperty(const MOImage& image, const char* name) {
    const auto variant = image.propertyVariant(QString::fromLatin1(name));
    return variant ? variant->stringValue() : QString();
}

// Opens the file with a reader engine and returns its one metadata record.
Expected<std::shared_ptr<FITSReaderImageMetadata>> examineFile(const QString& file) {
    FITSReaderEngine engine;
    if (auto opened = engine.openURL(QUrl::fromLocalFile(file)); !opened)
        return fail(opened.error());
    EXPECT_EQ(engine.numberOfImages(), 1u);
    EXPECT_FALSE(engine.imageMetadataAtIndex(1));
    return std::dynamic_pointer_cast<FITSReaderImageMetadata>(engine.imageMetadataAtIndex(0));
}

// Reads image 0 with a reader engine and the given options.
Expected<std::shared_ptr<MOImage>> readImage(const QString& file, const NLIOptions& options = {}) {
    FITSReaderEngine engine;
    engine.setOptions(options);
    if (auto opened = engine.openURL(QUrl::fromLocalFile(file)); !opened) {
        // A file that does not open must not read either.
        EXPECT_FALSE(FITSReaderEngine().readImageAtIndex(0));
        return fail(opened.error());
    }
    auto image = engine.readImageAtIndex(0);
    EXPECT_TRUE(engine.close());
    return image;
}

NLIOptions limits(std::optional<int> maxWidth, std::optional<int> maxHeight = std::nullopt,
                  std::optional<int> maxMonoFactor = std::nullopt) {
    NLIOptions options;
    if (maxWidth)
        options.insert(nli_option::maxWidth, *maxWidth);
    if (maxHeight)
        options.insert(nli_option::maxHeight, *maxHeight);
    if (maxMonoFactor)
        options.insert(nli_option::maxMonoFactor, *maxMonoFactor);
    return options;
}

// The file's bytes gzip-compressed (as the gzip program writes them) into `target`.
void gzipFile(const QString& source, const QString& target) {
    QFile in(source);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QByteArray bytes = in.readAll();
    gzFile out = gzopen(QFile::encodeName(target).constData(), "wb");
    ASSERT_TRUE(out);
    ASSERT_EQ(gzwrite(out, bytes.constData(), unsigned(bytes.size())), int(bytes.size()));
    ASSERT_EQ(gzclose(out), Z_OK);
}

QByteArray contents(const QString& file) {
    QFile in(file);
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

void writeBytes(const QString& file, const QByteArray& bytes) {
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(bytes);
}

// Writes a 16-bit image of width x height samples counting up modulo `period`, compressed with
// RICE by the library; the samples.
std::vector<short> writeRiceRamp(const QString& file, int width, int height, int period) {
    std::vector<short> values(std::size_t(width) * std::size_t(height));
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = short(i % std::size_t(period));
    test::FITSTestFile fits(file);
    fits.compression(RICE_1).image(16, {width, height}).pixels(TSHORT, values);
    return values;
}

// A refusal of the file as damaged whose message for the user is not empty and, when `saying` is
// given, contains it.
template <typename T>
::testing::AssertionResult refusedAsCorrupt(const Expected<T>& result, const char* saying = nullptr) {
    if (result)
        return ::testing::AssertionFailure() << "the file was read";
    const Error& error = result.error();
    if (!error.is(Error::cocoaDomain, Error::fileReadCorruptFile))
        return ::testing::AssertionFailure()
               << "refused otherwise: " << error.debugDescription().toStdString();
    const QString message = error.localizedDescription();
    if (message.isEmpty())
        return ::testing::AssertionFailure() << "refused without a message";
    if (saying && !message.contains(QLatin1String(saying)))
        return ::testing::AssertionFailure()
               << "the message does not say \"" << saying << "\": " << message.toStdString();
    return ::testing::AssertionSuccess();
}

// Where the first binary table extension of a file's bytes starts (its XTENSION card) and where
// its data starts (the block after its END card); -1 for what the bytes do not hold.
struct TablePlace {
    qsizetype header = -1;
    qsizetype data = -1;
};
TablePlace firstBinaryTable(const QByteArray& bytes) {
    TablePlace place;
    place.header = bytes.indexOf("XTENSION= 'BINTABLE'");
    if (place.header < 0)
        return place;
    for (qsizetype card = place.header; card + 80 <= bytes.size(); card += 80) {
        if (bytes.mid(card, 8) == "END     ") {
            place.data = (card / 2880 + 1) * 2880;
            break;
        }
    }
    return place;
}

class FITSReader : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString path(const QString& name) const { return m_dir.filePath(name); }
    QTemporaryDir m_dir;
};

TEST_F(FITSReader, ReadsAnExtensionImageWithTheKeywordsOfEveryHDU) {
    const QString file = path(QStringLiteral("extension.fits"));
    {
        test::FITSTestFile fits(file);
        fits.emptyPrimary().string("OBJECT", "M 42").string("TELESCOP", "Newton");
        fits.image(16, {5, 3})
            .pixels(TSHORT, std::vector<short>{0, 1, 2, 3, 4, 10, 11, 12, 13, 14, 20, 21, 22, 23, 24});
        fits.number("EXPTIME", 120, "Exposure time").string("IMAGETYP", "Light Frame");
    }

    const auto summary = examineFile(file);
    ASSERT_TRUE(summary) << summary.error().debugDescription().toStdString();
    EXPECT_EQ((*summary)->canvasWidth(), 5u);
    EXPECT_EQ((*summary)->canvasHeight(), 3u);
    EXPECT_EQ((*summary)->colorSpace(), 1);
    EXPECT_EQ((*summary)->imageType(), QStringLiteral("Light"));

    const auto image = readImage(file);
    ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
    EXPECT_EQ((*image)->canvasWidth(), 5u);
    EXPECT_EQ((*image)->canvasHeight(), 3u);
    ASSERT_EQ((*image)->layers().size(), 1u);
    const auto layer = (*image)->layers().front();
    EXPECT_EQ(layer->layerType(), 1);
    // FITS row 1 is buffer row 0.
    EXPECT_EQ(samples(*layer->channels().front()),
              (std::vector<float>{0, 1, 2, 3, 4, 10, 11, 12, 13, 14, 20, 21, 22, 23, 24}));
    EXPECT_EQ(stringProperty(**image, "objectName"), QStringLiteral("M 42"));
    EXPECT_EQ(stringProperty(**image, "telescopeName"), QStringLiteral("Newton"));
    EXPECT_DOUBLE_EQ((*image)->propertyVariant(QStringLiteral("exposureDuration"))->doubleValue(), 120.0);
    EXPECT_EQ(stringProperty(**image, "name"), QStringLiteral("extension"));
    EXPECT_DOUBLE_EQ((*image)->propertyVariant(QStringLiteral("black"))->doubleValue(), 0.0);
    EXPECT_DOUBLE_EQ((*image)->propertyVariant(QStringLiteral("white"))->doubleValue(), 65535.0);
}

TEST_F(FITSReader, ReadsCubesAsGrayRGBOrSeveralLayers) {
    const struct {
        long planes;
        std::size_t layers, channels;
        std::int64_t colorSpace;
    } cases[] = {
        {1, 1, 1, 1},
        {3, 1, 3, 2},
        {4, 4, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.planes);
        const QString file = path(QStringLiteral("cube%1.fits").arg(c.planes));
        {
            test::FITSTestFile fits(file);
            fits.image(-32, {4, 2, c.planes}).pixels(TFLOAT, ramp(std::size_t(8 * c.planes), 0));
        }
        const auto summary = examineFile(file);
        ASSERT_TRUE(summary);
        EXPECT_EQ((*summary)->colorSpace(), c.colorSpace);
        const auto image = readImage(file);
        ASSERT_TRUE(image);
        const auto layers = (*image)->layers();
        ASSERT_EQ(layers.size(), c.layers);
        EXPECT_EQ(layers.front()->channels().size(), c.channels);
        EXPECT_EQ(layers.front()->layerType(), c.channels == 3 ? 2 : 1);
        // Plane k holds 8k … 8k + 7, in layer order for several layers, channel order for RGB.
        std::size_t plane = 0;
        for (const auto& layer : layers) {
            for (const auto& channel : layer->channels()) {
                EXPECT_EQ(samples(*channel), ramp(8, float(8 * plane))) << "plane " << plane;
                ++plane;
            }
        }
        EXPECT_EQ(plane, std::size_t(c.planes));
    }
}

TEST_F(FITSReader, ReducesToTheSizeLimitsKeepingTheBayerPhase) {
    const QString large = path(QStringLiteral("large.fits"));
    {
        test::FITSTestFile fits(large);
        fits.image(16, {4096, 2048}).pixels(TSHORT, std::vector<short>(4096 * 2048, 7));
    }
    const struct {
        NLIOptions options;
        std::uint64_t width, height;
    } sizes[] = {
        {limits(1000), 819, 409},
        {limits(1000, std::nullopt, 2), 1365, 682},
        {limits(std::nullopt, 4096), 4096, 2048},
        {limits(0, -5), 4096, 2048}, // limits that are not positive do not limit
    };
    for (const auto& s : sizes) {
        const auto image = readImage(large, s.options);
        ASSERT_TRUE(image);
        EXPECT_EQ((*image)->canvasWidth(), s.width);
        EXPECT_EQ((*image)->canvasHeight(), s.height);
    }

    // Sample = 100 × row + column; with BAYERPAT the reduced rows and columns are 0, 1, 6, 7.
    for (const bool bayer : {true, false}) {
        SCOPED_TRACE(bayer);
        const QString file = path(bayer ? QStringLiteral("bayer.fits") : QStringLiteral("plain.fits"));
        std::vector<float> values;
        for (int y = 0; y < 12; ++y) {
            for (int x = 0; x < 12; ++x)
                values.push_back(float(100 * y + x));
        }
        {
            test::FITSTestFile fits(file);
            fits.image(-32, {12, 12}).pixels(TFLOAT, values);
            if (bayer)
                fits.string("BAYERPAT", "RGGB");
        }
        const auto image = readImage(file, limits(4));
        ASSERT_TRUE(image);
        ASSERT_EQ((*image)->canvasWidth(), 4u);
        const std::vector<int> kept = bayer ? std::vector<int>{0, 1, 6, 7} : std::vector<int>{0, 3, 6, 9};
        std::vector<float> expected;
        for (int r : kept) {
            for (int c : kept)
                expected.push_back(float(100 * r + c));
        }
        EXPECT_EQ(samples(*(*image)->layers().front()->channels().front()), expected);
    }
}

TEST_F(FITSReader, TurnsBlankAndNaNIntoNoData) {
    const QString blank = path(QStringLiteral("blank.fits"));
    {
        test::FITSTestFile fits(blank);
        fits.image(16, {3, 1}).integer("BLANK", -1).pixels(TSHORT, std::vector<short>{5, -1, 6});
    }
    const QString nan = path(QStringLiteral("nan.fits"));
    {
        test::FITSTestFile fits(nan);
        fits.image(-32, {3, 1}).pixels(TFLOAT, std::vector<float>{std::nanf(""), 2, 3});
    }
    for (const auto& [file, noDataIndex] : {std::pair{blank, 1}, std::pair{nan, 0}}) {
        const auto image = readImage(file);
        ASSERT_TRUE(image);
        const auto values = samples(*(*image)->layers().front()->channels().front());
        ASSERT_EQ(values.size(), 3u);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(isNoDataSample(values[std::size_t(i)]), i == noDataIndex) << i;
    }
}

TEST_F(FITSReader, TakesTheFrameTypeFromThePathThenTheKeywords) {
    ASSERT_TRUE(QDir(m_dir.path()).mkpath(QStringLiteral("darks")));
    const struct {
        const char* name;
        const char* imageType; // IMAGETYP, or none
        const char* expected;
    } cases[] = {
        {"darks/flat.fits", "Flat Field", "Flat"},
        {"darks/frame.fits", nullptr, "Dark"},
        {"frame.fits", nullptr, "Light"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = path(QString::fromLatin1(c.name));
        {
            test::FITSTestFile fits(file);
            fits.image(16, {2, 2}).pixels(TSHORT, std::vector<short>(4, 1));
            if (c.imageType)
                fits.string("IMAGETYP", c.imageType);
            fits.number("CBLACK", 100).number("CWHITE", 4000.5);
        }
        const auto image = readImage(file);
        ASSERT_TRUE(image);
        EXPECT_EQ((*image)->imageType(), QString::fromLatin1(c.expected));
        // CBLACK and CWHITE win over the defaults.
        EXPECT_DOUBLE_EQ((*image)->propertyVariant(QStringLiteral("black"))->doubleValue(), 100.0);
        EXPECT_DOUBLE_EQ((*image)->propertyVariant(QStringLiteral("white"))->doubleValue(), 4000.5);
        const auto summary = examineFile(file);
        ASSERT_TRUE(summary);
        EXPECT_EQ((*summary)->black(), 100.0f);
        EXPECT_EQ((*summary)->white(), 4000.5f);
    }
}

TEST_F(FITSReader, ReadsOnlyImageZeroAndAppliesKeywordsOnRequest) {
    const QString file = path(QStringLiteral("flats/one.fits"));
    ASSERT_TRUE(QDir(m_dir.path()).mkpath(QStringLiteral("flats")));
    {
        test::FITSTestFile fits(file);
        fits.image(16, {2, 1}).pixels(TSHORT, std::vector<short>{1, 2});
    }
    FITSReaderEngine engine;
    EXPECT_EQ(engine.numberOfImages(), 0u);
    ASSERT_TRUE(engine.openURL(QUrl::fromLocalFile(file)));
    const auto outOfRange = engine.readImageAtIndex(1);
    ASSERT_FALSE(outOfRange);
    EXPECT_EQ(outOfRange.error().code(), Error::fileReadCorruptFile);
    // Each read opens the file anew and gives a new image.
    const auto first = engine.readImageAtIndex(0);
    const auto second = engine.readImageAtIndex(0);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->get(), second->get());

    const auto image = MOImage::init();
    EXPECT_FALSE(FITSReaderEngine::updateImage(*image, std::nullopt, QUrl::fromLocalFile(file)));
    EXPECT_TRUE(image->imageType().isEmpty());
    EXPECT_TRUE(FITSReaderEngine::updateImage(
        *image, QList<FITSKeyword>{FITSKeyword(QStringLiteral("EXPTIME"), QStringLiteral("5"))},
        QUrl::fromLocalFile(file)));
    EXPECT_EQ(image->imageType(), QStringLiteral("Flat"));
    EXPECT_DOUBLE_EQ(image->propertyVariant(QStringLiteral("exposureDuration"))->doubleValue(), 5.0);
}

TEST_F(FITSReader, OpensTheExactPathGiven) {
    // With the library's file-name syntax "x.fits[1]" would be HDU 1 of x.fits.
    const QString plain = path(QStringLiteral("x.fits"));
    const QString bracketed = path(QStringLiteral("x.fits[1]"));
    const QString parenthesized = path(QStringLiteral("M31 (test).fits"));
    const struct {
        QString file;
        short value;
    } files[] = {{plain, 1}, {bracketed, 2}, {parenthesized, 3}};
    for (const auto& f : files) {
        test::FITSTestFile fits(f.file);
        fits.image(16, {1, 1}).pixels(TSHORT, std::vector<short>{f.value});
    }
    for (const auto& f : files) {
        const auto image = readImage(f.file);
        ASSERT_TRUE(image) << f.file.toStdString();
        EXPECT_EQ(samples(*(*image)->layers().front()->channels().front()),
                  std::vector<float>{float(f.value)});
    }
}

TEST_F(FITSReader, FailsWithAClearErrorOnBadFiles) {
    const QString good = path(QStringLiteral("good.fits"));
    {
        test::FITSTestFile fits(good);
        fits.image(16, {100, 100}).pixels(TSHORT, std::vector<short>(10000, 3));
    }
    QFile in(good);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QByteArray bytes = in.readAll();
    const QString table = path(QStringLiteral("table.fits"));
    {
        test::FITSTestFile fits(table);
        fits.emptyPrimary().table();
    }
    QFile tableFile(table);
    ASSERT_TRUE(tableFile.open(QIODevice::ReadOnly));

    const struct {
        const char* name;
        QByteArray contents;
        bool opens; // the header is readable, only the pixels are not
        bool described;
    } cases[] = {
        {"empty.fits", QByteArray(), false, true},
        {"text.fits", QByteArray("SIMPLE = nonsense\n").repeated(300), false, true},
        {"header-cut.fits", bytes.left(1500), false, true},
        {"data-cut.fits", bytes.left(2880 + 5000), true, true},
        {"huge-axes.fits",
         QByteArray(bytes).replace("NAXIS1  =                  100", "NAXIS1  =         900000000000"), true,
         true},
        {"no-image.fits", tableFile.readAll(), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile out(path(QString::fromLatin1(c.name)));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(c.contents);
        out.close();
        devlog::ScopedCapture capture;
        const auto summary = examineFile(out.fileName());
        EXPECT_EQ(summary.has_value(), c.opens);
        if (!summary) {
            EXPECT_EQ(summary.error().code(), Error::fileReadCorruptFile);
        }
        if (summary && QLatin1String(c.name) == QLatin1String("no-image.fits")) {
            EXPECT_EQ((*summary)->canvasWidth(), 0u);
            EXPECT_EQ((*summary)->canvasHeight(), 0u);
        }
        const auto image = readImage(out.fileName());
        ASSERT_FALSE(image);
        EXPECT_TRUE(image.error().is(Error::cocoaDomain, Error::fileReadCorruptFile));
        EXPECT_EQ(image.error().localizedDescription().isEmpty(), !c.described);
        EXPECT_FALSE(capture.messages().isEmpty());
    }
}

TEST_F(FITSReader, ReadsGzipCompressedFilesCheckedAgainstTheirInflatedSize) {
    const QString plain = path(QStringLiteral("frame.fits"));
    const std::vector<float> values = ramp(300 * 200, -1000, 0.5f);
    {
        test::FITSTestFile fits(plain);
        fits.image(-32, {300, 200}).pixels(TFLOAT, values).number("EXPTIME", 30).string("OBJECT", "M 1");
    }
    const QString packed = path(QStringLiteral("frame.fits.gz"));
    gzipFile(plain, packed);
    ASSERT_LT(QFileInfo(packed).size(), QFileInfo(plain).size());

    const auto summary = examineFile(packed);
    ASSERT_TRUE(summary) << summary.error().debugDescription().toStdString();
    EXPECT_EQ((*summary)->canvasWidth(), 300u);
    const auto image = readImage(packed);
    ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
    EXPECT_EQ(samples(*(*image)->layers().front()->channels().front()), values);
    EXPECT_EQ(stringProperty(**image, "objectName"), QStringLiteral("M 1"));
    // The document takes the file by its name, as files arrive.
    const auto document = ImageDocument::initWithContentsOfURL(
        QUrl::fromLocalFile(packed), type_identifiers::typeIdentifierForFile(packed));
    ASSERT_TRUE(document) << document.error().debugDescription().toStdString();
    EXPECT_EQ((*document)->image()->canvasWidth(), 300u);

    // Damaged streams are refused before anything is inflated beyond what they hold.
    const QByteArray good = contents(packed);
    QByteArray lyingSize = good;
    lyingSize[lyingSize.size() - 1] = char(0x7f); // the trailer claims about 2 GB
    QByteArray shortSize = good;
    const quint32 inflated = quint32(QFileInfo(plain).size()) - 2880;
    for (int i = 0; i < 4; ++i)
        shortSize[shortSize.size() - 4 + i] = char((inflated >> (8 * i)) & 0xff);
    QByteArray corrupted = good;
    corrupted[good.size() / 2] = char(~corrupted[good.size() / 2]);
    const struct {
        const char* name;
        QByteArray bytes;
    } damaged[] = {
        {"header only", good.left(10)},
        {"cut stream", good.left(good.size() / 2)},
        {"size beyond the stream", lyingSize},
        {"size below the stream", shortSize},
        {"corrupted stream", corrupted},
        {"empty stream", QByteArray::fromHex("1f8b0800000000000003030000000000000000000")},
    };
    for (const auto& c : damaged) {
        SCOPED_TRACE(c.name);
        const QString file = path(QStringLiteral("damaged.fits.gz"));
        writeBytes(file, c.bytes);
        devlog::ScopedCapture capture;
        ASSERT_TRUE(refusedAsCorrupt(examineFile(file)));
    }
}

// Each read opens the file from memory through the library's table of memory files; engines on
// different threads must not see each other's files.
TEST_F(FITSReader, EnginesOnManyThreadsReadTheirOwnFiles) {
    constexpr int files = 8;
    for (int i = 0; i < files; ++i) {
        test::FITSTestFile fits(path(QStringLiteral("thread%1.fits").arg(i)));
        fits.image(16, {40, 30}).pixels(TSHORT, std::vector<short>(1200, short(i)));
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < files; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 40; ++round) {
                const auto image = readImage(path(QStringLiteral("thread%1.fits").arg(i)));
                if (!image || samples(*(*image)->layers().front()->channels().front()) !=
                                  std::vector<float>(1200, float(i)))
                    ++wrong;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(FITSReader, RefusesWhatIsNotAFITSFileBeforeTheLibrarySeesIt) {
    const QString good = path(QStringLiteral("good.fits"));
    {
        test::FITSTestFile fits(good);
        fits.image(16, {10, 10}).pixels(TSHORT, std::vector<short>(100, 3));
    }
    const QByteArray bytes = contents(good);
    QByteArray fraction = bytes;
    fraction.replace("NAXIS2  =                   10", "NAXIS2  =                  1.5");
    QByteArray nonAscii = bytes;
    nonAscii[200] = char(0xe9);
    // A binary table whose mandatory cards are damaged.
    const QString tableFile = path(QStringLiteral("table.fits"));
    {
        test::FITSTestFile fits(tableFile);
        fits.image(16, {10, 10}).pixels(TSHORT, std::vector<short>(100, 3)).table();
    }
    const QByteArray table = contents(tableFile);
    const qsizetype rows = table.indexOf("NAXIS2  =                    2", 2880 * 2);
    ASSERT_GT(rows, 0);
    QByteArray fractionalRows = table;
    fractionalRows.replace(rows, 30, "NAXIS2  =                  1.5");
    // The library ends a header at an END card with anything after the name; so must the check,
    // or the damaged table after it would pass unchecked.
    const QString bareTableFile = path(QStringLiteral("bare-table.fits"));
    {
        test::FITSTestFile fits(bareTableFile);
        fits.emptyPrimary().table();
    }
    QByteArray endWithComment = contents(bareTableFile);
    const qsizetype bareRows = endWithComment.indexOf("NAXIS2  =                    2", 2880);
    ASSERT_GT(bareRows, 0);
    endWithComment.replace(bareRows, 30, "NAXIS2  =                  1.5");
    const qsizetype primaryEnd = endWithComment.indexOf(QByteArray("END").append(77, ' '));
    ASSERT_GE(primaryEnd, 0);
    ASSERT_LT(primaryEnd, 2880);
    endWithComment.replace(primaryEnd, 20, "END     / of header ");
    QByteArray nonAsciiName = table;
    nonAsciiName[table.indexOf("TTYPE1", 2880 * 2) + 2] = char(0xc4);
    QByteArray noFields = table;
    noFields.replace(table.indexOf("TFIELDS =", 2880 * 2), 9, "TFIELDX =");
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"zip archive", QByteArray("PK\x03\x04").append(bytes)},
        {"compress stream", QByteArray("\x1f\x9d\x90").append(bytes)},
        {"leading blank", QByteArray(" ").append(bytes.left(bytes.size() - 1))},
        {"fractional axis", fraction},
        {"non-ASCII header", nonAscii},
        {"fractional table rows", fractionalRows},
        {"fractional table rows after an END with a comment", endWithComment},
        {"non-ASCII table card", nonAsciiName},
        {"table without TFIELDS", noFields},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = path(QStringLiteral("bad.fits"));
        writeBytes(file, c.bytes);
        devlog::ScopedCapture capture;
        ASSERT_TRUE(refusedAsCorrupt(examineFile(file)));
        EXPECT_FALSE(FITSKeyword::fitsKeywordsWithContentsOfURL(file));
    }
}

// Tile-compressed images are read, and a tile descriptor that reaches beyond the table's heap is
// refused before the library follows it.
TEST_F(FITSReader, ReadsCompressedImagesAndRefusesTilesOutsideTheHeap) {
    const QString file = path(QStringLiteral("compressed.fits"));
    const std::vector<short> values = writeRiceRamp(file, 64, 48, 1000);
    const auto image = readImage(file);
    ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
    EXPECT_EQ(samples(*(*image)->layers().front()->channels().front()),
              std::vector<float>(values.begin(), values.end()));

    // A cube declaring more planes than its tiles hold is refused on its sample count before
    // any plane is made (here 64 x 48 x 400000 samples).
    {
        const QString cubeFile = path(QStringLiteral("cube.fits"));
        {
            test::FITSTestFile fits(cubeFile);
            fits.compression(GZIP_1)
                .image(16, {64, 48, 2})
                .pixels(TSHORT, std::vector<short>(64 * 48 * 2, 5));
        }
        QByteArray cube = contents(cubeFile);
        const qsizetype planes = cube.indexOf("ZNAXIS3 =                    2");
        ASSERT_GT(planes, 0);
        cube.replace(planes, 30, "ZNAXIS3 =               400000");
        // With one tile per plane the table has too few rows for the planes declared.
        writeBytes(cubeFile, cube);
        devlog::ScopedCapture capture;
        const auto tooFewTiles = readImage(cubeFile);
        ASSERT_FALSE(tooFewTiles);
        EXPECT_TRUE(tooFewTiles.error().localizedDescription().contains(QStringLiteral("tiles")))
            << tooFewTiles.error().debugDescription().toStdString();
        // With one tile for all planes (and so one table row) the header is consistent, but the
        // tile's stream holds two planes' samples, not the 400000 planes' it declares.
        const qsizetype tile = cube.indexOf("ZTILE3  =                    1");
        ASSERT_GT(tile, 0);
        cube.replace(tile, 30, "ZTILE3  =               400000");
        // The rows were the tiles of two planes.
        const qsizetype tableRows = cube.indexOf("NAXIS2  =", cube.indexOf("XTENSION"));
        ASSERT_GT(tableRows, 0);
        const int rows = cube.mid(tableRows + 10, 20).trimmed().toInt();
        ASSERT_GT(rows, 1);
        cube.replace(tableRows + 10, 20, QByteArray::number(rows / 2).rightJustified(20, ' '));
        writeBytes(cubeFile, cube);
        const auto tooMany = readImage(cubeFile);
        ASSERT_TRUE(refusedAsCorrupt(tooMany, "Tile 1 of the compressed FITS image in HDU 2 is damaged."));
    }
    // A file that holds all the bytes of more samples than can be read (sparse: its data never
    // written) is refused on its sample count before any plane is made.
    {
        const QString large = path(QStringLiteral("large.fits"));
        QByteArray header;
        for (const QByteArray& card :
             {QByteArray("SIMPLE  =                    T"), QByteArray("BITPIX  =                    8"),
              QByteArray("NAXIS   =                    2"), QByteArray("NAXIS1  =                30000"),
              QByteArray("NAXIS2  =                30000"), QByteArray("END")})
            header += card.leftJustified(80, ' ');
        header = header.leftJustified(2880, ' ');
        writeBytes(large, header);
        ASSERT_TRUE(QFile::resize(large, 2880 + 30000ll * 30000ll));
        devlog::ScopedCapture capture;
        const auto tooMany = readImage(large);
        ASSERT_FALSE(tooMany);
        EXPECT_TRUE(tooMany.error().is(Error::cocoaDomain, Error::fileReadTooLarge))
            << tooMany.error().debugDescription().toStdString();
    }

    // The first descriptor of the first row: after the extension's header.
    const QByteArray good = contents(file);
    const auto [extension, table] = firstBinaryTable(good);
    ASSERT_GT(extension, 0);
    ASSERT_GT(table, extension);
    // The first tile's length, from its descriptor at the start of the table.
    const int firstTileBytes = int(quint8(good[table + 2])) << 8 | int(quint8(good[table + 3]));
    ASSERT_GT(firstTileBytes, 2);
    const struct {
        const char* name;
        qsizetype at;
        QByteArray bytes;
        const char* reason;
    } damaged[] = {
        {"long tile", table, QByteArray::fromHex("7fffffff"), "heap"},
        {"tile past the heap", table + 4, QByteArray::fromHex("7ffffff0"), "heap"},
        {"empty tiles", good.indexOf("ZTILE2  =                   "), "ZTILE2  =                    0",
         "ZTILE2"},
        {"tiles wider than the image", good.indexOf("ZTILE1  =                   "),
         "ZTILE1  =                   65", "ZTILE1"},
        {"no block size", good.indexOf("ZVAL1   =                   "), "ZVAL1   =                    0",
         "block size"},
        // The library may take either card of a name that a header holds twice.
        {"a tile card twice, with another value", good.indexOf("ZTILE2  =                   "),
         "ZTILE1  =                    1", "ZTILE1"},
        {"a mandatory card twice, with another value", good.indexOf("NAXIS1  =", extension),
         "NAXIS2  =", "NAXIS2"},
        // Zero bytes make the library's Rice decoder run past the tile without checking.
        // (a block of split codes, fs = 0, whose codes are all zero bits).
        {"zeros in a coded tile", table + 8 * 48 + 2,
         QByteArray(1, '\x10').append(QByteArray(firstTileBytes - 3, '\0')), "damaged"},
    };
    // A table of empty rows whose descriptor column holds nothing: there is nothing to check, and
    // the check must not walk its hundred billion rows (nor read past the data).
    {
        QByteArray bytes = good;
        for (const auto& [from, to] :
             {std::pair{"NAXIS1  =                    8", "NAXIS1  =                    0"},
              std::pair{"NAXIS2  =                   48", "NAXIS2  =         100000000000"},
              std::pair{"TFORM1  = '1PB", "TFORM1  = '0PB"}}) {
            const qsizetype at = bytes.indexOf(from, extension);
            ASSERT_GT(at, 0) << from;
            bytes.replace(at, qsizetype(std::strlen(to)), to);
        }
        const QString empty = path(QStringLiteral("empty-rows.fits"));
        writeBytes(empty, bytes);
        devlog::ScopedCapture capture;
        EXPECT_FALSE(readImage(empty));
    }
    for (const auto& c : damaged) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.at, 0);
        QByteArray bytes = good;
        bytes.replace(c.at, c.bytes.size(), c.bytes);
        const QString bad = path(QStringLiteral("bad-tile.fits"));
        writeBytes(bad, bytes);
        devlog::ScopedCapture capture;
        const auto opened = examineFile(bad);
        ASSERT_FALSE(opened);
        EXPECT_TRUE(opened.error().localizedDescription().contains(QLatin1String(c.reason)))
            << opened.error().localizedDescription().toStdString();
    }
}

// A header that holds ZTILE1 twice, first 12 (which the check would read) and then 0 (which the
// library took, dividing by it), is refused; the same card twice with the same value is harmless.
TEST_F(FITSReader, RefusesHeadersThatRepeatATileCardWithAnotherValue) {
    const QByteArray seed = contents(NL_TEST_PATH(NL_TEST_DATA_DIR, "/fuzz/fuzz_fits/zero-tile.fits"));
    const qsizetype tile2 = seed.indexOf("ZTILE2  =                    0");
    ASSERT_GT(tile2, 0);
    QByteArray repeated = seed;
    repeated.replace(tile2, 30, "ZTILE1  =                    0");
    const QString file = path(QStringLiteral("repeated.fits"));
    writeBytes(file, repeated);
    {
        devlog::ScopedCapture capture;
        const auto opened = readImage(file);
        ASSERT_TRUE(refusedAsCorrupt(opened, "ZTILE1"));
        EXPECT_FALSE(FITSKeyword::fitsKeywordsWithContentsOfURL(file));
    }
    QByteArray same = seed;
    same.replace(tile2, 30, "ZTILE1  =                   12");
    writeBytes(file, same);
    devlog::ScopedCapture capture;
    const auto opened = examineFile(file);
    EXPECT_TRUE(opened) << opened.error().debugDescription().toStdString();
}

// The library finds a card by the name it reads up to a blank or '=' (after HIERARCH, up to '='),
// in any case, takes its value after the first '=' when columns 9-10 do not hold "= ", and takes
// the first token of a value. A tile size of 0 written in such a form was read by the library but
// not by the check, and the library divided by it and killed the process (tile-card-form.fits,
// found by fuzzing); every such form of a card that lays out the data is refused, while other
// cards in these forms and a standard tile card with a comment still read.
TEST_F(FITSReader, RefusesLayoutCardsTheLibraryWouldReadInAnotherWay) {
    const QByteArray fixture =
        contents(NL_TEST_PATH(NL_TEST_DATA_DIR, "/fuzz/fuzz_fits/tile-card-form.fits"));
    const qsizetype tileCard = fixture.indexOf("ZTILE1=");
    const qsizetype imageCard = fixture.indexOf("ZIMAGE  =");
    ASSERT_GT(tileCard, 0);
    ASSERT_GT(imageCard, 0);
    const auto card = [](const char* text) { return QByteArray(text).leftJustified(80, ' '); };
    const struct {
        const char* name;
        std::vector<std::pair<qsizetype, QByteArray>> cards;
        bool reads;
    } cases[] = {
        {"the fixture: '=' in column 7", {}, false},
        {"'=' in column 8", {{tileCard, card("ZTILE1 =                     0 / tile size")}}, false},
        {"a name in lower case", {{tileCard, card("ztile1  =                    0 / tile size")}}, false},
        {"a blank inside the name columns", {{tileCard, card("ZTILE1 x=                    0")}}, false},
        {"after HIERARCH", {{tileCard, card("HIERARCH ZTILE1 = 0 / tile size")}}, false},
        {"a tile size of 12 and 0 in the other form",
         {{tileCard, card("ZTILE1  =                   12")},
          {fixture.indexOf("COMMENT   the second axis"), card("ZTILE1= 0")}},
         false},
        // The library reads the first token, T: the image is compressed and its tiles empty.
        {"a second token after a logical",
         {{imageCard, card("ZIMAGE  =                    T T")},
          {tileCard, card("ZTILE1  =                    0 / tile size")}},
         false},
        {"a standard tile card with a comment",
         {{tileCard, card("ZTILE1  =                   12 / tile size")}},
         true},
        {"other cards in those forms",
         {{tileCard, card("ZTILE1  =                   12")},
          {fixture.indexOf("COMMENT   the second axis"), card("HIERARCH ESO DET NAXIS1 = 0")},
          {fixture.indexOf("EXTNAME ="), card("exptime= 0")}},
         true},
    };
    const QString file = path(QStringLiteral("tile-card.fits"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray bytes = fixture;
        for (const auto& [at, text] : c.cards) {
            ASSERT_GT(at, 0);
            bytes.replace(at, text.size(), text);
        }
        ASSERT_EQ(bytes.size(), fixture.size());
        writeBytes(file, bytes);
        devlog::ScopedCapture capture;
        const auto image = readImage(file);
        if (c.reads) {
            ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
            EXPECT_EQ((*image)->layers().front()->channels().front()->pixelBuffer()->width(), 12u);
            continue;
        }
        ASSERT_TRUE(refusedAsCorrupt(image, "ZTILE1"));
        EXPECT_FALSE(FITSKeyword::fitsKeywordsWithContentsOfURL(file));
    }
}

// The library takes the Rice parameters by position (ZVAL1 the block size, ZVAL2 the sample
// size) whatever the ZNAMEn cards say, and finds the data column by its TTYPE in any case; when
// it cannot set up a compressed image it goes on half set up, reading tiles from wherever that
// leads. Two files found by fuzzing: one whose ZNAME1 card is broken (so ZVAL2 = 2 still makes
// the library decode two-byte samples of an 8-bit image), one without a COMPRESSED_DATA column.
TEST_F(FITSReader, ChecksCompressedImagesAsTheLibraryReadsThem) {
    {
        devlog::ScopedCapture capture;
        const auto noColumn =
            readImage(NL_TEST_PATH(NL_TEST_DATA_DIR, "/fuzz/fuzz_fits/no-data-column.fits"));
        ASSERT_FALSE(noColumn);
        EXPECT_TRUE(noColumn.error().localizedDescription().contains(QLatin1String("COMPRESSED_DATA")))
            << noColumn.error().localizedDescription().toStdString();
        // Read in whatever way, it never reaches past its tiles (this crashed under ASan).
        const auto positional =
            readImage(NL_TEST_PATH(NL_TEST_DATA_DIR, "/fuzz/fuzz_fits/rice-positional-parameters.fits"));
        if (!positional) {
            EXPECT_TRUE(positional.error().is(Error::cocoaDomain, Error::fileReadCorruptFile));
        }
    }
    // A file written by the library with its ZNAME cards renamed reads the same: the names do
    // not decide.
    const QString file = path(QStringLiteral("rice.fits"));
    const std::vector<short> values = writeRiceRamp(file, 40, 30, 700);
    const QByteArray good = contents(file);
    QByteArray renamed = good;
    renamed.replace("'BLOCKSIZE'", "'SIZE     '").replace("'BYTEPIX '", "'PIXBYTES'");
    ASSERT_NE(renamed, good);
    const struct {
        const char* what;
        QByteArray bytes;
        const char* refusal; // null: reads
    } cases[] = {
        {"renamed parameters", renamed, nullptr},
        {"no block size", QByteArray(good).replace("ZVAL1   =", "ZVALX   ="), "ZVAL1"},
        {"a block size of 0",
         QByteArray(good).replace("ZVAL1   =                   32", "ZVAL1   =                    0"),
         "block size"},
        {"an unknown codec", QByteArray(good).replace("'RICE_1  '", "'RICE_9  '"), "ZCMPTYPE"},
        {"a data column named otherwise", QByteArray(good).replace("'COMPRESSED_DATA'", "'COMPRESSED_DATX'"),
         "COMPRESSED_DATA"},
        {"a data column named in lower case",
         QByteArray(good).replace("'COMPRESSED_DATA'", "'compressed_data'"), nullptr},
        {"more rows than tiles",
         QByteArray(good).replace("ZNAXIS2 =                   30", "ZNAXIS2 =                   29"),
         "tiles"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.bytes, good);
        writeBytes(file, c.bytes);
        devlog::ScopedCapture capture;
        const auto image = readImage(file);
        if (!c.refusal) {
            ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
            EXPECT_EQ(samples(*(*image)->layers().front()->channels().front()),
                      std::vector<float>(values.begin(), values.end()));
        } else {
            ASSERT_FALSE(image);
            EXPECT_TRUE(image.error().localizedDescription().contains(QLatin1String(c.refusal)))
                << image.error().localizedDescription().toStdString();
        }
    }
}

// Sets the value (columns 11 to 30) of the first card of this name at or after `from`.
void setValue(QByteArray& bytes, qsizetype from, const char* name, const QByteArray& value) {
    const QByteArray key = QByteArray(name).leftJustified(8, ' ') + "= ";
    qsizetype at = bytes.indexOf(key, from);
    while (at >= 0 && at % 80 != 0)
        at = bytes.indexOf(key, at + 1);
    ASSERT_GE(at, 0) << name;
    bytes.replace(at + 10, 20, value.rightJustified(20, ' '));
}

// Where the header of a compressed image stops the library partway through setting the image up
// it says nothing: it reads tiles with the rest of the description unset (column 0, so tile
// descriptors from before the table's columns: an allocation of 2.9 TB) or left from the
// compressed image it set up before (the tile sizes and buffer lengths of another image). Found by
// fuzzing: an HCOMPRESS scale that is not a number. Likewise the library takes any ZIMAGE value
// beginning with T for true, so a table with "ZIMAGE = Tx" is a compressed image whose tiles the
// check must walk (found by fuzzing: a damaged HCOMPRESS tile behind such a card made the decoder
// leak).
TEST_F(FITSReader, RefusesCompressedImagesTheLibraryWouldSetUpOnlyInPart) {
    for (const char* seed : {"hcompress-scale-not-a-number.fits", "zimage-first-letter.fits"}) {
        SCOPED_TRACE(seed);
        devlog::ScopedCapture capture;
        const auto image =
            readImage(NL_TEST_PATH(NL_TEST_DATA_DIR, "/fuzz/fuzz_fits/") + QLatin1String(seed));
        ASSERT_TRUE(refusedAsCorrupt(image, "compressed FITS image"));
    }

    // An HCOMPRESS image of 64 x 48 in one tile.
    const QString file = path(QStringLiteral("hcompress.fits"));
    std::vector<short> first(64 * 48);
    for (std::size_t i = 0; i < first.size(); ++i)
        first[i] = short((i * 7) % 1500);
    {
        test::FITSTestFile fits(file);
        fits.emptyPrimary()
            .compression(HCOMPRESS_1)
            .tiles({64, 48})
            .image(16, {64, 48})
            .pixels(TSHORT, first);
    }
    const QByteArray good = contents(file);
    const qsizetype hdu2 = good.indexOf("XTENSION= 'BINTABLE'");
    ASSERT_GT(hdu2, 0);
    // The first tile's descriptor: at the start of the table, after the header.
    qsizetype end = hdu2;
    while (good.mid(end, 8) != "END     ")
        end += 80;
    const qsizetype table = (end / 2880 + 1) * 2880;
    const int tileBytes = int(quint8(good[table])) << 24 | int(quint8(good[table + 1])) << 16 |
                          int(quint8(good[table + 2])) << 8 | int(quint8(good[table + 3]));
    ASSERT_GT(tileBytes, 100);
    const auto changed = [&](const char* name, const QByteArray& value) {
        QByteArray bytes = good;
        setValue(bytes, hdu2, name, value);
        return bytes;
    };
    QByteArray cut = changed("ZIMAGE", "Tx");
    cut[table + 2] = char(tileBytes / 2 >> 8);
    cut[table + 3] = char(tileBytes / 2);
    const struct {
        const char* what;
        QByteArray bytes;
        const char* refusal; // null: reads
    } cases[] = {
        {"as written", good, nullptr},
        {"a scale with a D exponent", changed("ZVAL1", "0.0D+00"), nullptr},
        {"ZIMAGE beginning with T", changed("ZIMAGE", "Tx"), nullptr},
        {"a scale that is not a number", changed("ZVAL1", "0.0p"), "HCOMPRESS scale"},
        {"a scale beyond a float", changed("ZVAL1", "1E39"), "HCOMPRESS scale"},
        // A number, but one the library cannot read as a float (it underflows): the library
        // is left without the image's data column, and says so to no one.
        {"a scale below the smallest float", changed("ZVAL1", "1.0E-320"), "not described completely"},
        {"ZIMAGE beginning with T and a tile cut short", cut, "damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(file, c.bytes);
        devlog::ScopedCapture capture;
        const auto image = readImage(file);
        if (!c.refusal) {
            ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
            EXPECT_EQ(samples(*(*image)->layers().front()->channels().front()),
                      std::vector<float>(first.begin(), first.end()));
        } else {
            ASSERT_TRUE(refusedAsCorrupt(image, c.refusal));
        }
    }
}

// The library inflates a gzip-coded tile into a buffer it grows for as long as the stream makes
// bytes, and compares the size with the tile's only at the end: a tile of 64 KB inflating to
// 64 MB of zeros made it allocate and fill 64 MB for an image of 6 KB (a tile of 1 MB would make it
// 1 GB). Such a tile is refused before the library sees it; tiles of GZIP_1 and GZIP_2 images the
// library wrote still read.
TEST_F(FITSReader, RefusesGzipTilesThatInflateBeyondTheirSamples) {
    std::vector<short> values(64 * 48);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = short((i * 13) % 4000);
    const QString file = path(QStringLiteral("gzip.fits"));
    for (const int codec : {GZIP_1, GZIP_2}) {
        SCOPED_TRACE(codec);
        {
            test::FITSTestFile fits(file);
            fits.emptyPrimary().compression(codec).tiles({64, 16}).image(16, {64, 48}).pixels(TSHORT, values);
        }
        devlog::ScopedCapture capture;
        const auto image = readImage(file);
        ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
        EXPECT_EQ(samples(*(*image)->layers().front()->channels().front()),
                  std::vector<float>(values.begin(), values.end()));
    }

    // One tile of the whole image, its stream replaced by a gzip stream of 64 MB of zeros.
    {
        test::FITSTestFile fits(file);
        fits.emptyPrimary().compression(GZIP_1).tiles({64, 48}).image(16, {64, 48}).pixels(TSHORT, values);
    }
    const QByteArray good = contents(file);
    const auto [extension, table] = firstBinaryTable(good);
    ASSERT_GT(extension, 0);
    ASSERT_GT(table, extension);
    ASSERT_EQ(good.mid(good.indexOf("NAXIS2  =", extension) + 10, 20).trimmed(), "1");
    const int rowBytes = good.mid(good.indexOf("NAXIS1  =", extension) + 10, 20).trimmed().toInt();
    QByteArray bomb(1 << 17, '\0');
    {
        z_stream stream = {};
        ASSERT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
        const QByteArray zeros(1 << 20, '\0');
        stream.next_out = reinterpret_cast<Bytef*>(bomb.data());
        stream.avail_out = uInt(bomb.size());
        for (int n = 0; n < 64; ++n) {
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.constData()));
            stream.avail_in = uInt(zeros.size());
            ASSERT_EQ(deflate(&stream, n == 63 ? Z_FINISH : Z_NO_FLUSH), n == 63 ? Z_STREAM_END : Z_OK);
        }
        bomb.truncate(qsizetype(stream.total_out));
        deflateEnd(&stream);
    }
    QByteArray bytes = good.left(table);
    setValue(bytes, extension, "PCOUNT", QByteArray::number(bomb.size()));
    QByteArray data = good.mid(table, rowBytes);
    const auto be32 = [](quint32 v) {
        return QByteArray::fromHex(QByteArray::number(v, 16).rightJustified(8, '0'));
    };
    data.replace(0, 8, be32(quint32(bomb.size())) + be32(0));
    data += bomb;
    data.append(QByteArray((2880 - data.size() % 2880) % 2880, '\0'));
    writeBytes(file, bytes + data);
    devlog::ScopedCapture capture;
    const auto image = readImage(file);
    ASSERT_TRUE(refusedAsCorrupt(image, "damaged"));
}

// The library reads a file in whole records of 2880 bytes, the last one too: a file without the
// padding of its last block made it read up to 2879 bytes past the file's bytes (found by fuzzing:
// a 2880-byte read past the mapped file; rice-unpadded.fits.gz among the fuzzing seeds shows it
// on inflated bytes under the address sanitizer). Such files read as padded ones do, mapped or
// inflated; one cut inside its data is still refused.
TEST_F(FITSReader, ReadsFilesWithoutThePaddingOfTheirLastBlock) {
    // Where the data of the last HDU ends.
    const auto dataEnd = [](const QByteArray& bytes) {
        qsizetype start = bytes.lastIndexOf("XTENSION=");
        if (start < 0)
            start = 0;
        qsizetype end = start;
        while (bytes.mid(end, 8) != "END     ")
            end += 80;
        const auto value = [&](const char* name) {
            const QByteArray key = QByteArray(name).leftJustified(8, ' ') + "= ";
            const qsizetype at = bytes.indexOf(key, start);
            return at >= 0 && at < end ? bytes.mid(at + 10, 20).trimmed().toLongLong() : 0;
        };
        qint64 elements = 1;
        for (int n = 1; n <= value("NAXIS"); ++n)
            elements *= value(QByteArray("NAXIS" + QByteArray::number(n)).constData());
        return (end / 2880 + 1) * 2880 + (elements + value("PCOUNT")) * std::abs(value("BITPIX")) / 8;
    };
    std::vector<short> values(40 * 30);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = short(1 + i % 500);
    const QString plain = path(QStringLiteral("plain.fits"));
    const QString rice = path(QStringLiteral("rice.fits"));
    {
        test::FITSTestFile fits(plain);
        fits.image(16, {40, 30}).pixels(TSHORT, values);
    }
    {
        test::FITSTestFile fits(rice);
        fits.emptyPrimary().compression(RICE_1).tiles({40, 5}).image(16, {40, 30}).pixels(TSHORT, values);
    }
    for (const QString& file : {plain, rice}) {
        SCOPED_TRACE(file.toStdString());
        const QByteArray whole = contents(file);
        const qint64 end = dataEnd(whole);
        ASSERT_EQ(whole.size() % 2880, 0);
        ASSERT_GT(whole.size() - end, 0);
        const QString cut = path(QStringLiteral("cut.fits"));
        const QString gzipped = path(QStringLiteral("cut.fits.gz"));
        writeBytes(cut, whole.left(end));
        gzipFile(cut, gzipped);
        for (const QString& unpadded : {cut, gzipped}) {
            devlog::ScopedCapture capture;
            const auto image = readImage(unpadded);
            ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
            EXPECT_EQ(samples(*(*image)->layers().front()->channels().front()),
                      std::vector<float>(values.begin(), values.end()));
        }
        writeBytes(cut, whole.left(end - 1));
        devlog::ScopedCapture capture;
        const auto shorter = readImage(cut);
        ASSERT_FALSE(shorter);
        EXPECT_TRUE(shorter.error().is(Error::cocoaDomain, Error::fileReadCorruptFile));
    }
}

// The library's HCOMPRESS decoder takes the tile's sizes and bit-plane counts from the stream and
// reads on without looking at the tile's length: a tile cut short or with a raised plane count
// made it read past the bytes it was given (on a large enough tile, far enough to crash). Tiles
// are walked as the decoder reads them first; the library's own files of every shape still read.
TEST_F(FITSReader, RefusesHcompressTilesTheDecoderWouldReadPast) {
    const auto write = [&](const QString& file, int bitpix, std::vector<long> axes, std::vector<long> tiles,
                           unsigned seed) {
        const std::size_t count = std::size_t(axes[0] * axes[1]);
        std::mt19937 random(seed);
        std::vector<int> values(count);
        for (std::size_t i = 0; i < count; ++i) // a smooth ramp, a few bright samples and noise
            values[i] =
                int(i % std::size_t(axes[0])) * 3 + (random() % 97 == 0 ? 20000 : 0) + int(random() % 50);
        test::FITSTestFile fits(file);
        fits.emptyPrimary().compression(HCOMPRESS_1).tiles(std::move(tiles)).image(bitpix, std::move(axes));
        if (bitpix == 16)
            fits.pixels(TSHORT, std::vector<short>(values.begin(), values.end()));
        else if (bitpix == -32)
            fits.pixels(TFLOAT, std::vector<float>(values.begin(), values.end()));
        else
            fits.pixels(TINT, values);
        return std::vector<float>(values.begin(), values.end());
    };
    const struct {
        int bitpix;
        std::vector<long> axes, tiles;
    } shapes[] = {{16, {60, 44}, {30, 22}},   {16, {61, 45}, {61, 45}}, {32, {33, 17}, {33, 17}},
                  {32, {128, 96}, {128, 16}}, {16, {7, 200}, {7, 40}},  {-32, {40, 30}, {40, 30}}};
    unsigned seed = 1;
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.axes[0]);
        const QString file = path(QStringLiteral("hcompress-%1.fits").arg(seed));
        const std::vector<float> values = write(file, shape.bitpix, shape.axes, shape.tiles, seed++);
        devlog::ScopedCapture capture;
        const auto image = readImage(file);
        ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
        const std::vector<float> read = samples(*(*image)->layers().front()->channels().front());
        if (shape.bitpix > 0) {
            EXPECT_EQ(read, values);
        } else { // floats are quantized before they are coded
            ASSERT_EQ(read.size(), values.size());
            for (std::size_t i = 0; i < read.size(); ++i)
                EXPECT_NEAR(read[i], values[i], 0.01 * std::abs(values[i]) + 5) << i;
        }
    }

    // One tile of 64 × 48: where its stream lies, from its descriptor.
    const QString file = path(QStringLiteral("hcompress.fits"));
    write(file, 32, {64, 48}, {64, 48}, 9);
    const QByteArray good = contents(file);
    const auto [extension, table] = firstBinaryTable(good);
    ASSERT_GT(extension, 0);
    ASSERT_GT(table, extension);
    const int rowBytes = good.mid(good.indexOf("NAXIS1  =", extension) + 10, 20).trimmed().toInt();
    const auto word = [&](qsizetype at) {
        return int(quint8(good[at])) << 24 | int(quint8(good[at + 1])) << 16 |
               int(quint8(good[at + 2])) << 8 | int(quint8(good[at + 3]));
    };
    const int tileBytes = word(table);
    const qsizetype stream = table + rowBytes + word(table + 4);
    ASSERT_EQ(quint8(good[stream]), 0xDD);
    ASSERT_GT(tileBytes, 60);
    const auto be32 = [](int v) {
        return QByteArray::fromHex(QByteArray::number(uint(v), 16).rightJustified(8, '0'));
    };
    const struct {
        const char* name;
        qsizetype at;
        QByteArray bytes;
    } damaged[] = {
        {"cut to its header", table, be32(25)},
        {"cut short by a third", table, be32(tileBytes * 2 / 3)},
        {"more bit planes", stream + 22, QByteArray::fromHex("40")},
        {"an unknown plane code", stream + 25, QByteArray::fromHex("57")},
    };
    for (const auto& c : damaged) {
        SCOPED_TRACE(c.name);
        QByteArray bytes = good;
        bytes.replace(c.at, c.bytes.size(), c.bytes);
        ASSERT_NE(bytes, good);
        const QString bad = path(QStringLiteral("bad-hcompress.fits"));
        writeBytes(bad, bytes);
        devlog::ScopedCapture capture;
        const auto opened = readImage(bad);
        ASSERT_FALSE(opened);
        EXPECT_TRUE(opened.error().localizedDescription().contains(QLatin1String("damaged")))
            << opened.error().localizedDescription().toStdString();
    }

    // A 4096 × 4096 tile of 200 KB of zeros after a header asking for 255 written-out planes per
    // quadrant: the decoder read half a gigabyte past the tile and crashed.
    {
        const QString large = path(QStringLiteral("large-hcompress.fits"));
        {
            test::FITSTestFile fits(large);
            fits.emptyPrimary().compression(HCOMPRESS_1).tiles({4096, 4096}).image(16, {4096, 4096});
            fits.pixels(TSHORT, std::vector<short>(4096 * 4096, 0));
        }
        QByteArray bytes = contents(large);
        const qsizetype ext = bytes.indexOf("XTENSION= 'BINTABLE'");
        qsizetype stop = ext;
        while (bytes.mid(stop, 8) != "END     ")
            stop += 80;
        const qsizetype heapStart = (stop / 2880 + 1) * 2880;
        const int row = bytes.mid(bytes.indexOf("NAXIS1  =", ext) + 10, 20).trimmed().toInt();
        const qsizetype pcountAt = bytes.indexOf("PCOUNT  =", ext);
        ASSERT_GT(pcountAt, 0);
        const int tile = 200 * 1024;
        QByteArray header = bytes.left(heapStart);
        header.replace(pcountAt + 10, 20, QByteArray::number(tile).rightJustified(20, ' '));
        QByteArray data = be32(tile) + be32(0);
        data.append(QByteArray(row - 8, '\0'));
        QByteArray coded = QByteArray::fromHex("dd99") + be32(4096) + be32(4096) + be32(0) +
                           QByteArray(8, '\0') + QByteArray::fromHex("ffffff");
        coded.append(QByteArray(tile - coded.size(), '\0'));
        data.append(coded);
        data.append(QByteArray((2880 - data.size() % 2880) % 2880, '\0'));
        writeBytes(large, header + data);
        devlog::ScopedCapture capture;
        const auto opened = readImage(large);
        ASSERT_FALSE(opened);
        EXPECT_TRUE(opened.error().localizedDescription().contains(QLatin1String("damaged")))
            << opened.error().localizedDescription().toStdString();
    }
}

// The coded tiles of a tile-compressed image the library wrote as the only extension of a file
// (its COMPRESSED_DATA column first, with 32-bit descriptors), and the file rebuilt around other
// tiles: the heap laid out anew, PCOUNT and the column's largest array set to fit.
struct CompressedTiles {
    QByteArray head; // everything before the table's data
    QByteArray rows; // the table's rows
    std::vector<QByteArray> tiles;

    static CompressedTiles of(const QByteArray& file) {
        CompressedTiles parts;
        const qsizetype extension = file.indexOf("XTENSION= 'BINTABLE'");
        EXPECT_GT(extension, 0);
        EXPECT_TRUE(file.contains("TTYPE1  = 'COMPRESSED_DATA'"));
        qsizetype end = extension;
        while (file.mid(end, 8) != "END     ")
            end += 80;
        const qsizetype table = (end / 2880 + 1) * 2880;
        const auto value = [&](const char* name) {
            return file.mid(file.indexOf(QByteArray(name).leftJustified(8, ' ') + "= ", extension) + 10, 20)
                .trimmed()
                .toLongLong();
        };
        const qint64 rowBytes = value("NAXIS1"), count = value("NAXIS2");
        parts.head = file.left(table);
        parts.rows = file.mid(table, rowBytes * count);
        const auto word = [](const QByteArray& bytes, qsizetype at) {
            return qint64(quint8(bytes[at])) << 24 | qint64(quint8(bytes[at + 1])) << 16 |
                   qint64(quint8(bytes[at + 2])) << 8 | qint64(quint8(bytes[at + 3]));
        };
        for (qint64 r = 0; r < count; ++r)
            parts.tiles.push_back(file.mid(table + rowBytes * count + word(parts.rows, r * rowBytes + 4),
                                           word(parts.rows, r * rowBytes)));
        return parts;
    }

    QByteArray file() const {
        const auto be32 = [](qint64 v) {
            return QByteArray::fromHex(QByteArray::number(v, 16).rightJustified(8, '0'));
        };
        QByteArray table = rows, heap;
        const qsizetype rowBytes = rows.size() / qsizetype(tiles.size());
        qsizetype longest = 0;
        for (std::size_t r = 0; r < tiles.size(); ++r) {
            table.replace(qsizetype(r) * rowBytes, 8, be32(tiles[r].size()) + be32(heap.size()));
            heap += tiles[r];
            longest = std::max(longest, tiles[r].size());
        }
        QByteArray header = head;
        const qsizetype extension = header.indexOf("XTENSION= 'BINTABLE'");
        setValue(header, extension, "PCOUNT", QByteArray::number(heap.size()));
        const qsizetype form = header.indexOf("TFORM1  = ", extension);
        header.replace(form + 10, 20, ("'1PB(" + QByteArray::number(longest) + ")'").leftJustified(20, ' '));
        QByteArray data = table + heap;
        data.append(QByteArray((2880 - data.size() % 2880) % 2880, '\0'));
        return header + data;
    }
};

// `plain` deflated at `level` with the framing `windowBits` gives deflateInit2 (16 + MAX_WBITS:
// gzip; MAX_WBITS: zlib).
QByteArray deflated(const QByteArray& plain, int windowBits, int level = 9) {
    z_stream stream = {};
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    QByteArray coded(qsizetype(deflateBound(&stream, uLong(plain.size()))), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.constData()));
    stream.avail_in = uInt(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(coded.data());
    stream.avail_out = uInt(coded.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    coded.truncate(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return coded;
}

// A gzip stream of `bytes` zeros.
QByteArray gzipOfZeros(int bytes) {
    return deflated(QByteArray(bytes, '\0'), 16 + MAX_WBITS);
}

// Images of more than a few hundred kilobytes of coded tiles are checked on several workers. The
// tiles are still all checked, and a file with several unsound tiles is refused for the first of
// them, whichever worker finds which first.
TEST_F(FITSReader, ChecksTheTilesOfLargeImagesOnSeveralWorkersInOrder) {
    // Noise over the whole 16-bit range: about two coded bytes for each sample whatever the codec.
    std::vector<unsigned short> values(512 * 512);
    std::mt19937 random(5);
    for (unsigned short& v : values)
        v = static_cast<unsigned short>(random());
    const struct {
        int codec;
        std::vector<long> tiles;
    } codecs[] = {{GZIP_1, {512, 1}}, {GZIP_2, {512, 4}}, {RICE_1, {512, 1}}, {HCOMPRESS_1, {512, 16}}};
    for (const auto& c : codecs) {
        SCOPED_TRACE(c.codec);
        const QString file = path(QStringLiteral("large.fits"));
        {
            test::FITSTestFile fits(file);
            fits.emptyPrimary().compression(c.codec).tiles(c.tiles).image(USHORT_IMG, {512, 512});
            fits.pixels(TUSHORT, values);
        }
        const QByteArray good = contents(file);
        ASSERT_GT(good.size(), 400 * 1024);
        {
            devlog::ScopedCapture capture;
            const auto image = readImage(file);
            ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
            EXPECT_EQ(samples(*(*image)->layers().front()->channels().front()),
                      std::vector<float>(values.begin(), values.end()));
        }
        // Two tiles damaged, the later one first in the heap: gzip tiles replaced by streams of a
        // megabyte of zeros, others cut to half their length.
        CompressedTiles parts = CompressedTiles::of(good);
        const std::size_t last = parts.tiles.size() - 1;
        for (const std::size_t t : {last - 2, last / 3}) {
            if (c.codec == GZIP_1 || c.codec == GZIP_2)
                parts.tiles[t] = gzipOfZeros(1 << 20);
            else
                parts.tiles[t].truncate(parts.tiles[t].size() / 2);
        }
        writeBytes(file, parts.file());
        devlog::ScopedCapture capture;
        const auto image = readImage(file);
        ASSERT_FALSE(image);
        EXPECT_TRUE(image.error().is(Error::cocoaDomain, Error::fileReadCorruptFile));
        EXPECT_EQ(
            image.error().localizedDescription(),
            QStringLiteral("Tile %1 of the compressed FITS image in HDU 2 is damaged.").arg(last / 3 + 1));
    }
}

// Where a gzip-coded tile does not inflate cleanly to the tile's samples in a width the library
// reads, the library gives up on the tile without letting go of the coded bytes it read for it
// (found by fuzzing: seven bytes lost under the leak checker for a seven-byte tile) and, for a
// damaged stream, compares a size it never set; a stream cut short made it grow its buffer without
// end. Every such tile is refused, naming it, before the library reads it; a GZIP_1 tile whose
// 16-bit samples come as 32-bit words still reads.
TEST_F(FITSReader, RefusesGzipTilesThatDoNotInflateToTheirSamples) {
    std::vector<short> values(32 * 24);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = short((i * 7) % 3000);
    const QString file = path(QStringLiteral("gzip-tiles.fits"));
    {
        test::FITSTestFile fits(file);
        fits.emptyPrimary()
            .compression(GZIP_1)
            .tiles({32, 8})
            .image(SHORT_IMG, {32, 24})
            .pixels(TSHORT, values);
    }
    const CompressedTiles good = CompressedTiles::of(contents(file));
    ASSERT_EQ(good.tiles.size(), 3u);
    // The second tile's samples as big-endian words of `bytes` bytes.
    const auto secondTile = [&](int bytes) {
        QByteArray plain;
        for (std::size_t i = 32 * 8; i < 32 * 16; ++i)
            for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
                plain.append(char((static_cast<quint32>(values[i]) >> shift) & 0xff));
        return plain;
    };
    const int gzip = 16 + MAX_WBITS;
    const QByteArray whole = good.tiles[1];
    const struct {
        const char* name;
        QByteArray tile;
    } damaged[] = {
        {"seven bytes of no stream", QByteArray("\x1f\x8b\x08\x00\x00\x00\x00", 7)},
        {"the stream cut in half", whole.left(whole.size() / 2)},
        {"the stream without its last byte", whole.left(whole.size() - 1)},
        {"its bytes flipped after the header",
         [&] {
             QByteArray t = whole;
             for (qsizetype i = 10; i < t.size(); ++i)
                 t[i] = char(~t[i]);
             return t;
         }()},
        {"zlib framing", deflated(secondTile(2), MAX_WBITS, 6)},
        {"one byte short of its samples", deflated(secondTile(2).chopped(1), gzip, 6)},
        {"three bytes a sample", deflated(secondTile(2) + secondTile(2).left(32 * 8), gzip, 6)},
    };
    // The library takes a binary table by its two older names too (where the check once looked
    // for the current name only, and let every tile of such a table through unchecked).
    for (const QByteArray table : {"BINTABLE", "A3DTABLE", "3DTABLE "}) {
        for (const auto& d : damaged) {
            SCOPED_TRACE(table.toStdString() + ", " + d.name);
            CompressedTiles parts = good;
            parts.tiles[1] = d.tile;
            writeBytes(file, parts.file().replace("XTENSION= 'BINTABLE'", "XTENSION= '" + table + "'"));
            devlog::ScopedCapture capture;
            EXPECT_TRUE(refusedAsCorrupt(readImage(file),
                                         "Tile 2 of the compressed FITS image in HDU 2 is damaged."));
        }
    }

    // The second tile's samples as 32-bit words: the library reads them as such.
    CompressedTiles wide = good;
    wide.tiles[1] = deflated(secondTile(4), gzip, 6);
    writeBytes(file, wide.file());
    devlog::ScopedCapture capture;
    const auto image = readImage(file);
    ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
    EXPECT_EQ(samples(*(*image)->layers().front()->channels().front()),
              std::vector<float>(values.begin(), values.end()));
}

// The HCOMPRESS decoder hands on a tile's samples in the order of the rows its stream declares,
// which writers code from the tile's own rows. A stream in rows of another length was coded from
// something else: the tile coded transposed (16 samples to the row for a tile 64 samples wide)
// read without a word with every sample in the wrong place. Such a tile is refused, naming the
// HDU. Tiles at the image's edges, narrower than the others, still read (see
// RefusesHcompressTilesTheDecoderWouldReadPast).
TEST_F(FITSReader, RefusesHcompressTilesCodedInRowsOfAnotherLength) {
    std::vector<short> values(64 * 16), transposed(64 * 16);
    for (std::size_t y = 0; y < 16; ++y) {
        for (std::size_t x = 0; x < 64; ++x) {
            values[y * 64 + x] = short(x * 40 + y);
            transposed[x * 16 + y] = values[y * 64 + x];
        }
    }
    const QString file = path(QStringLiteral("rows.fits"));
    const QString other = path(QStringLiteral("columns.fits"));
    {
        test::FITSTestFile fits(file);
        fits.emptyPrimary()
            .compression(HCOMPRESS_1)
            .tiles({64, 16})
            .image(16, {64, 16})
            .pixels(TSHORT, values);
    }
    {
        test::FITSTestFile fits(other);
        fits.emptyPrimary()
            .compression(HCOMPRESS_1)
            .tiles({16, 64})
            .image(16, {16, 64})
            .pixels(TSHORT, transposed);
    }
    {
        devlog::ScopedCapture capture;
        const auto image = readImage(file);
        ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
        EXPECT_EQ(samples(*(*image)->layers().front()->channels().front()),
                  std::vector<float>(values.begin(), values.end()));
    }
    CompressedTiles parts = CompressedTiles::of(contents(file));
    parts.tiles[0] = CompressedTiles::of(contents(other)).tiles[0];
    writeBytes(file, parts.file());
    devlog::ScopedCapture capture;
    const auto image = readImage(file);
    ASSERT_FALSE(image) << "read as " << samples(*(*image)->layers().front()->channels().front())[1];
    EXPECT_TRUE(image.error().is(Error::cocoaDomain, Error::fileReadCorruptFile));
    EXPECT_EQ(
        image.error().localizedDescription(),
        QStringLiteral("Tile 1 of the compressed FITS image in HDU 2 is coded in rows of 16 samples, not "
                       "in the rows of its 64 × 16 samples."));
}

// The FITS library is built without a decoder for BZIP2_1 tiles and refuses each as it comes to
// it, with a message that names no file: such images are refused before the library reads them.
TEST_F(FITSReader, RefusesImagesOfBzip2Tiles) {
    const QString file = path(QStringLiteral("bzip2.fits"));
    {
        test::FITSTestFile fits(file);
        fits.emptyPrimary()
            .compression(GZIP_1)
            .image(16, {64, 48})
            .pixels(TSHORT, std::vector<short>(64 * 48, 7));
    }
    QByteArray bytes = contents(file);
    setValue(bytes, bytes.indexOf("XTENSION= 'BINTABLE'"), "ZCMPTYPE", "'BZIP2_1 '");
    writeBytes(file, bytes);
    devlog::ScopedCapture capture;
    const auto image = readImage(file);
    ASSERT_FALSE(image);
    EXPECT_TRUE(image.error().is(Error::cocoaDomain, Error::fileReadCorruptFile));
    EXPECT_EQ(
        image.error().localizedDescription(),
        QStringLiteral("The compressed FITS image in HDU 2 is coded with BZIP2_1, which cannot be read."));
}

// A FITS file of an empty primary HDU and one binary table built card by card: the table's
// columns (name, form), its further cards (name, value as written), its rows and its heap.
using Cards = std::vector<std::pair<const char*, QByteArray>>;
QByteArray tableFile(const std::vector<std::pair<const char*, const char*>>& columns, const Cards& cards,
                     const std::vector<QByteArray>& rows, const QByteArray& heap) {
    const auto card = [](const QByteArray& text) { return text.leftJustified(80, ' ', true); };
    const auto value = [&](const char* name, const QByteArray& v) {
        return card(QByteArray(name).leftJustified(8, ' ') + "= " + v.rightJustified(20, ' '));
    };
    const auto string = [](const char* text) { return "'" + QByteArray(text).leftJustified(8, ' ') + "'"; };
    const auto blocks = [](QByteArray bytes, char fill) {
        return bytes.append(QByteArray((2880 - bytes.size() % 2880) % 2880, fill));
    };
    QByteArray primary = value("SIMPLE", "T") + value("BITPIX", "8") + value("NAXIS", "0") + card("END");
    QByteArray header = card("XTENSION= 'BINTABLE'") + value("BITPIX", "8") + value("NAXIS", "2") +
                        value("NAXIS1", QByteArray::number(rows.front().size())) +
                        value("NAXIS2", QByteArray::number(rows.size())) +
                        value("PCOUNT", QByteArray::number(heap.size())) + value("GCOUNT", "1") +
                        value("TFIELDS", QByteArray::number(columns.size()));
    for (std::size_t n = 0; n < columns.size(); ++n) {
        const QByteArray index = QByteArray::number(n + 1);
        header += value(QByteArray("TTYPE" + index).constData(), string(columns[n].first));
        header += value(QByteArray("TFORM" + index).constData(), string(columns[n].second));
    }
    for (const auto& [name, text] : cards)
        header += value(name, text);
    header += card("END");
    QByteArray data;
    for (const QByteArray& row : rows)
        data += row;
    return blocks(primary, ' ') + blocks(header, ' ') + blocks(data + heap, '\0');
}

// Big-endian 32-bit and 16-bit numbers, as a table stores them.
QByteArray be32(std::uint32_t v) {
    const char bytes[] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return QByteArray(bytes, 4);
}
QByteArray be16(std::initializer_list<int> values) {
    QByteArray bytes;
    for (const int v : values)
        bytes.append(char(v >> 8)).append(char(v));
    return bytes;
}

// Tiles the library decodes into a buffer made for the tile without checking what it reads or
// writes against that buffer or the tile's array: a tile stored uncompressed in place of its
// coded bytes, with more samples than the tile (the library wrote all of them past the buffer,
// corrupting the heap under whatever the process read next) or fewer (the rest kept what an
// earlier tile left); a tile with nothing to read in its place; gzip-coded float tiles of
// another width than the image's (the library kept a buffer of each); a PLIO line list longer than its
// tile, or starting before it (the decoder read on into memory that earlier files left, and made
// samples of it); PLIO tiles in a column the library converts on the way; and NOCOMPRESS tiles,
// which the library cannot decode and keeps the bytes of. Refused before the library reads them;
// the files are read in turn in one process, valid ones between them still reading right.
TEST_F(FITSReader, RefusesTilesTheLibraryWouldReadOrWritePastTheirBuffers) {
    // An image of 4 x 2 samples in two tiles of 4 x 1.
    const auto with = [](Cards more, const char* bitpix = "16") {
        Cards cards = {{"ZIMAGE", "T"},  {"ZBITPIX", bitpix}, {"ZNAXIS", "2"}, {"ZNAXIS1", "4"},
                       {"ZNAXIS2", "2"}, {"ZTILE1", "4"},     {"ZTILE2", "1"}};
        cards.insert(cards.end(), more.begin(), more.end());
        return cards;
    };
    const Cards rice = with({{"ZCMPTYPE", "'RICE_1  '"},
                             {"ZNAME1", "'BLOCKSIZE'"},
                             {"ZVAL1", "32"},
                             {"ZNAME2", "'BYTEPIX '"},
                             {"ZVAL2", "2"}});
    const Cards plio = with({{"ZCMPTYPE", "'PLIO_1  '"}});
    // Tiles stored uncompressed: a count and an offset in the heap of 16-bit samples 1 to 8.
    const auto uncompressed = [&](std::uint32_t first, std::uint32_t second, int heapSamples) {
        QByteArray heap;
        for (int i = 0; i < heapSamples; ++i)
            heap += be16({i + 1});
        return tableFile(
            {{"COMPRESSED_DATA", "1PB"}, {"UNCOMPRESSED_DATA", "1PI(1000)"}}, rice,
            {be32(0) + be32(0) + be32(first) + be32(0), be32(0) + be32(0) + be32(second) + be32(8)}, heap);
    };
    // PLIO tiles: the line lists of the two tiles, one after the other in the heap.
    const auto plioTiles = [&](const QByteArray& first, const QByteArray& second,
                               const char* form = "1PI(8)") {
        const int words = form[2] == 'J' ? 4 : 2;
        return tableFile({{"COMPRESSED_DATA", form}}, plio,
                         {be32(std::uint32_t(first.size() / words)) + be32(0),
                          be32(std::uint32_t(second.size() / words)) + be32(std::uint32_t(first.size()))},
                         first + second);
    };
    // A line list: its header (the list's length in its third word), a value set with opcode 2,
    // then a run of 4 samples of it (opcode 4).
    const auto run = [](int value) { return be16({0, 7, 5, 0x2000 + value - 1, 0x4004}); };
    // Float tiles coded losslessly with gzip in place of their coded bytes: samples 0.5 to 4 as
    // 32-bit or 64-bit floats, in a float or double image.
    const auto gzipFloats = [&](const char* bitpix, int width) {
        const auto tile = [&](int first) {
            QByteArray plain;
            for (int i = first; i < first + 4; ++i) {
                const float f = 0.5f * float(i);
                const double d = f;
                std::uint64_t bits = 0;
                if (width == 4)
                    bits = std::bit_cast<std::uint32_t>(f);
                else
                    bits = std::bit_cast<std::uint64_t>(d);
                for (int b = width - 1; b >= 0; --b)
                    plain += char(bits >> (8 * b));
            }
            return deflated(plain, 16 + MAX_WBITS);
        };
        const QByteArray first = tile(1), second = tile(5);
        return tableFile(
            {{"COMPRESSED_DATA", "1PB"}, {"GZIP_COMPRESSED_DATA", "1PB"}},
            with({{"ZCMPTYPE", "'RICE_1  '"},
                  {"ZNAME1", "'BLOCKSIZE'"},
                  {"ZVAL1", "32"},
                  {"ZQUANTIZ", "'NONE    '"}},
                 bitpix),
            {be32(0) + be32(0) + be32(std::uint32_t(first.size())) + be32(0),
             be32(0) + be32(0) + be32(std::uint32_t(second.size())) + be32(std::uint32_t(first.size()))},
            first + second);
    };
    const std::vector<float> halves = {0.5f, 1, 1.5f, 2, 2.5f, 3, 3.5f, 4};
    const std::vector<float> stored = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<float> plioSamples = {42, 42, 42, 42, 10, 10, 10, 10};
    const struct {
        const char* what;
        QByteArray bytes;
        const char* refusal; // null: reads these samples
        std::vector<float> samples;
    } cases[] = {
        {"tiles stored uncompressed", uncompressed(4, 4, 8), nullptr, stored},
        {"a tile stored uncompressed with more samples than the tile",
         uncompressed(1000, 4, 1000),
         "Tile 1 of the compressed FITS image in HDU 2 is damaged",
         {}},
        {"a tile stored uncompressed with fewer samples than the tile",
         uncompressed(4, 2, 8),
         "Tile 2 of the compressed FITS image in HDU 2 is damaged",
         {}},
        {"tiles stored uncompressed again", uncompressed(4, 4, 8), nullptr, stored},
        {"a tile not coded with nothing in its place",
         tableFile({{"COMPRESSED_DATA", "1PB"}}, rice, {be32(0) + be32(0), be32(0) + be32(0)}, {}),
         "Tile 1 of the compressed FITS image in HDU 2 is not coded",
         {}},
        {"two columns of uncompressed tiles",
         tableFile(
             {{"COMPRESSED_DATA", "1PB"}, {"UNCOMPRESSED_DATA", "1PI(4)"}, {"uncompressed_data", "1PI(4)"}},
             rice, {QByteArray(24, '\0'), QByteArray(24, '\0')}, {}),
         "The UNCOMPRESSED_DATA column of the compressed FITS image in HDU 2 is not a single",
         {}},
        {"NOCOMPRESS tiles",
         tableFile({{"COMPRESSED_DATA", "1PB(8)"}}, with({{"ZCMPTYPE", "'NOCOMPRESS'"}}),
                   {be32(8) + be32(0), be32(8) + be32(8)}, be16({1, 2, 3, 4, 5, 6, 7, 8})),
         "Tile 1 of the compressed FITS image in HDU 2 is stored with NOCOMPRESS, which cannot be read.",
         {}},
        {"PLIO tiles", plioTiles(run(42), run(10)), nullptr, plioSamples},
        {"a PLIO list longer than its tile",
         plioTiles(be16({0, 7, 3000, 0}), run(10)),
         "Tile 1 of the compressed FITS image in HDU 2 is damaged",
         {}},
        {"a PLIO list whose codes start before its tile",
         plioTiles(run(42), be16({0, -9, 0, 12, 0})),
         "Tile 2 of the compressed FITS image in HDU 2 is damaged",
         {}},
        {"a PLIO list ending in the first word of a pair",
         plioTiles(run(42), be16({0, 7, 4, 0x1000})),
         "Tile 2 of the compressed FITS image in HDU 2 is damaged",
         {}},
        {"PLIO tiles in 32-bit elements",
         plioTiles(QByteArray(20, '\0'), QByteArray(20, '\0'), "1PJ(5)"),
         "The COMPRESSED_DATA column of the compressed FITS image in HDU 2 holds elements of type J",
         {}},
        {"PLIO tiles again", plioTiles(run(42), run(10)), nullptr, plioSamples},
        {"float tiles coded with gzip", gzipFloats("-32", 4), nullptr, halves},
        {"double tiles coded with gzip", gzipFloats("-64", 8), nullptr, halves},
        {"double tiles coded with gzip as floats",
         gzipFloats("-64", 4),
         "Tile 1 of the compressed FITS image in HDU 2 is damaged",
         {}},
        {"integer tiles coded with gzip as floats",
         gzipFloats("16", 4),
         "Tile 1 of the compressed FITS image in HDU 2 is damaged",
         {}},
    };
    const QString file = path(QStringLiteral("tiles.fits"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(file, c.bytes);
        devlog::ScopedCapture capture;
        const auto read = readImage(file);
        if (c.refusal) {
            EXPECT_TRUE(refusedAsCorrupt(read, c.refusal));
            continue;
        }
        ASSERT_TRUE(read) << read.error().debugDescription().toStdString();
        EXPECT_EQ(samples(*(*read)->layers().front()->channels().front()), c.samples);
    }
}

// Whatever was read before, a file reads the same: every open of the library is independent of
// the files it opened before (its memory files, its tile cache, its keyword search position).
// Valid files of every tile codec, damaged copies of them and the fuzzing seeds are read in one
// order, then again in shuffled orders, and every outcome must repeat exactly.
TEST_F(FITSReader, ReadsEachFileAsIfItWereTheFirstWhateverCameBefore) {
    std::vector<QString> files;
    const auto valid = [&](const char* name, int codec, int bitpix, std::vector<long> tiles, auto values) {
        const QString file = path(QString::fromLatin1(name));
        {
            test::FITSTestFile fits(file);
            fits.emptyPrimary().compression(codec).tiles(std::move(tiles)).image(bitpix, {60, 44});
            fits.pixels(bitpix == -32 ? TFLOAT : TSHORT, values);
        }
        files.push_back(file);
    };
    std::vector<short> shorts(60 * 44);
    std::vector<float> floats(60 * 44);
    for (std::size_t i = 0; i < shorts.size(); ++i) {
        shorts[i] = short((i * 37) % 900);
        floats[i] = float(i % 61) * 0.25f;
    }
    valid("rice.fits", RICE_1, 16, {16, 16}, shorts);
    valid("gzip.fits", GZIP_1, 16, {60, 1}, shorts);
    valid("gzip2.fits", GZIP_2, -32, {20, 11}, floats);
    valid("hcompress.fits", HCOMPRESS_1, 16, {30, 22}, shorts);
    valid("plio.fits", PLIO_1, 16, {60, 4}, shorts);
    // Damaged copies: bytes of the table and heap changed, and files cut short.
    std::mt19937 random(34);
    const std::size_t validCount = files.size();
    for (std::size_t v = 0; v < validCount; ++v) {
        const QByteArray bytes = contents(files[v]);
        // The table's data: after the extension's header.
        qsizetype end = bytes.indexOf("XTENSION");
        ASSERT_GT(end, 0);
        while (end < bytes.size() && bytes.mid(end, 8) != "END     ")
            end += 80;
        const qsizetype from = (end / 2880 + 1) * 2880;
        ASSERT_LT(from, bytes.size());
        for (int copy = 0; copy < 6; ++copy) {
            QByteArray damaged = bytes;
            for (int n = 0; n < 1 + copy * 3; ++n) {
                const qsizetype at = from + qsizetype(random() % std::uint32_t(damaged.size() - from));
                damaged[at] = char(random());
            }
            if (copy == 5)
                damaged.chop(damaged.size() / 3);
            const QString file = path(QStringLiteral("damaged-%1-%2.fits").arg(v).arg(copy));
            writeBytes(file, damaged);
            files.push_back(file);
        }
    }
    for (const QFileInfo& seed :
         QDir(NL_TEST_PATH(NL_TEST_DATA_DIR, "/fuzz/fuzz_fits")).entryInfoList(QDir::Files))
        files.push_back(seed.absoluteFilePath());

    // What reading a file gives: its samples' digest, or the error.
    const auto outcome = [](const QString& file) {
        devlog::ScopedCapture capture;
        const auto image = readImage(file, limits(256, 256));
        if (!image)
            return QStringLiteral("error %1: %2")
                .arg(image.error().code())
                .arg(image.error().localizedDescription());
        QCryptographicHash hash(QCryptographicHash::Sha256);
        for (const auto& layer : (*image)->layers())
            for (const auto& channel : layer->channels())
                for (float v : samples(*channel))
                    hash.addData(QByteArrayView(reinterpret_cast<const char*>(&v), sizeof v));
        return QString::fromLatin1(hash.result().toHex());
    };
    std::map<QString, QString> first;
    for (const QString& file : files)
        first[file] = outcome(file);
    for (std::size_t v = 0; v < validCount; ++v)
        EXPECT_FALSE(first[files[v]].startsWith(QLatin1String("error"))) << first[files[v]].toStdString();
    for (int round = 0; round < 4; ++round) {
        std::shuffle(files.begin(), files.end(), random);
        for (const QString& file : files)
            EXPECT_EQ(outcome(file), first[file])
                << QFileInfo(file).fileName().toStdString() << ", round " << round;
    }
}

// Tile-compressed images written by astropy (Rice and gzip, integer and quantized float data) pass
// the checks and read as astropy decodes them.
TEST_F(FITSReader, ReadsCompressedImagesWrittenByAstropy) {
    static const char* script = R"(
import sys
import numpy as np
from astropy.io import fits
rng = np.random.default_rng(5)
ints = (rng.normal(1000, 40, (70, 101)) + np.arange(101) * 3).astype(np.int16)
floats = rng.normal(0.25, 0.01, (33, 57)).astype(np.float32)
for name, data, kind in (('rice16', ints, 'RICE_1'), ('gzip16', ints, 'GZIP_1'),
                         ('ricefloat', floats, 'RICE_1'), ('gzip2float', floats, 'GZIP_2')):
    path = sys.argv[1] + '/' + name + '.fits'
    fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(data, compression_type=kind)]).writeto(path, overwrite=True)
    with fits.open(path) as hdus:
        decoded = np.asarray(hdus[1].data, dtype=np.float64).ravel()
    print(name, ' '.join(repr(float(v)) for v in decoded))
)";
    QString failure;
    const auto output = test::runAstropy(script, {m_dir.path()}, &failure);
    if (!output)
        GTEST_SKIP() << "python3 with astropy is not installed";
    const QList<QByteArray> lines = output->split('\n');
    int files = 0;
    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 2)
            continue;
        ++files;
        const QString name = QString::fromLatin1(fields.front());
        SCOPED_TRACE(name.toStdString());
        const auto image = readImage(path(name + QStringLiteral(".fits")));
        ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
        const std::vector<float> got = samples(*(*image)->layers().front()->channels().front());
        ASSERT_EQ(got.size(), std::size_t(fields.size() - 1));
        std::size_t mismatches = 0;
        for (std::size_t i = 0; i < got.size(); ++i)
            mismatches += got[i] != float(fields[qsizetype(i) + 1].toDouble());
        EXPECT_EQ(mismatches, 0u);
    }
    EXPECT_EQ(files, 4) << failure.toStdString();
}

// Names that are not UTF-8 cross to the other implementation both ways: a file astropy wrote
// under such a name reads here, and one written here under such a name reads in astropy.
TEST_F(FITSReader, NamesThatAreNotUTF8ReadAndWriteAcrossAstropy) {
    static const char* script = R"(
import os, sys
import numpy as np
from astropy.io import fits
folder = os.fsencode(sys.argv[1])
if sys.argv[2] == 'write':
    with open(os.path.join(folder, b'astropy\xe9.fits'), 'wb') as out:
        fits.PrimaryHDU((np.arange(12, dtype=np.int16) * 7).reshape(3, 4)).writeto(out)
else:
    with open(os.path.join(folder, b'ours\xe9.fits'), 'rb') as file, fits.open(file) as hdus:
        print(' '.join(repr(float(v)) for v in np.asarray(hdus[0].data, dtype=np.float64).ravel()))
)";
    const QByteArray folder = nativeName(m_dir.path());
    // Qt's own removal of the folder cannot name the files.
    const auto removal = qScopeGuard([&] {
        ::unlink(folder + "/astropy\xE9.fits");
        ::unlink(folder + "/ours\xE9.fits");
    });
    QString failure;
    if (!test::runAstropy(script, {m_dir.path(), QStringLiteral("write")}, &failure))
        GTEST_SKIP() << "python3 with astropy is not installed";
    const QString theirs = decodedName(folder + "/astropy\xE9.fits");
    ASSERT_TRUE(hasForeignBytes(theirs));
    const auto image = readImage(theirs);
    ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
    std::vector<float> expected;
    for (int i = 0; i < 12; ++i)
        expected.push_back(float(i * 7));
    EXPECT_EQ(samples(*(*image)->layers().front()->channels().front()), expected);

    const QString ours = decodedName(folder + "/ours\xE9.fits");
    ASSERT_OK(fits::writeImage(**image, ours, -32));
    const auto read = test::runAstropy(script, {m_dir.path(), QStringLiteral("read")}, &failure);
    ASSERT_TRUE(read) << failure.toStdString();
    const QList<QByteArray> values = read->trimmed().split(' ');
    ASSERT_EQ(values.size(), 12) << failure.toStdString();
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(values[i].toDouble(), i * 7.0) << "sample " << i;
}

TEST_F(FITSReader, RefusesZeroLengthAxesAndTooManySamplesWithItsOwnError) {
    const QString file = path(QStringLiteral("zero.fits"));
    const struct {
        const char* name;
        std::vector<long> axes;
        bool opens;
    } cases[] = {
        {"no rows", {10, 0}, true},
        {"no columns", {0, 10}, true},
        {"no planes", {10, 10, 0}, true},
        // The other axis beyond the document's size limit: still the reader's error.
        {"no columns in a tall image", {0, 20000}, true},
        {"no planes in a wide image", {20000, 10, 0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            test::FITSTestFile fits(file);
            fits.image(16, c.axes);
        }
        devlog::ScopedCapture capture;
        const auto image = readImage(file);
        ASSERT_FALSE(image);
        EXPECT_TRUE(image.error().is(Error::cocoaDomain, Error::fileReadCorruptFile))
            << image.error().debugDescription().toStdString();
        EXPECT_TRUE(image.error().localizedDescription().contains(QStringLiteral("length zero")))
            << image.error().localizedDescription().toStdString();
        // The document passes the reader's error on.
        const auto document =
            ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(file), NLITypeIdentifierFITS);
        ASSERT_FALSE(document);
        EXPECT_EQ(document.error().localizedDescription(), image.error().localizedDescription())
            << document.error().debugDescription().toStdString();
    }
}

} // namespace
} // namespace nl
