// The automatic display chain and the loader that makes image files displayable: extension
// table, binning of large images, debayering of colour-filter-array frames (not of calibration
// frames) and the 8-bit rule.

#include "ComputeTestSupport.h"
#include "analysis/PixelBufferStatistics.h"
#include "compute/NLCGeometryFilters.h"
#include "compute/NLCImageFileTextureProvider.h"
#include "compute/NLCPixelBufferTextureProvider.h"
#include "compute/NLCRGBTextureProvider.h"
#include "foundation/values/Variant.h"
#include "image/BinnedSampleCensus.h"
#include "image/ImageDocument.h"
#include "image/MOChannel.h"
#include "image/engine/NLIOptions.h"
#include "image/engine/NLIReaderEngine.h"
#include "image/engine/NLITypeIdentifiers.h"
#include "platform/Dispatch.h"
#include "platform/VectorState.h"
#include "support/ExpectedAssertions.h"

#include <bit>
#include <cstring>
#include <functional>
#include <limits>

#include <QDir>
#include <QFloat16>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

namespace nl {
namespace {

std::shared_ptr<MOImage> grayImage(std::uint64_t width, std::uint64_t height, float level, float step = 0) {
    auto buffer = std::make_shared<PixelBuffer>(width, height);
    buffer->mutableDataUsingBlock([&](std::int64_t x, std::int64_t y, float* p) {
        *p = level + step * static_cast<float>((x * 7 + y * 13) % 97);
    });
    return MOImage::initGrayImage(buffer);
}

// The texels of the displayable (RGBA16Float) texture as floats.
std::vector<float> halfTexels(const device::TexturePtr& texture) {
    EXPECT_EQ(texture->pixelFormat(), device::PixelFormat::RGBA16Float);
    std::vector<qfloat16> halves(texture->width() * texture->height() * 4);
    EXPECT_TRUE(
        texture->getBytes(halves.data(), texture->width() * 8, {0, 0, texture->width(), texture->height()}));
    return std::vector<float>(halves.begin(), halves.end());
}

// A FITS file of `planes` planes of `bitpix` samples, written by hand so that every card and every
// stored value is what the row says.
QByteArray fitsBytes(int bitpix, std::int64_t width, std::int64_t height, std::int64_t planes,
                     const QStringList& cards,
                     const std::function<double(std::int64_t, std::int64_t, std::int64_t)>& value) {
    const auto card = [](const QString& text) { return text.leftJustified(80, QLatin1Char(' ')).toLatin1(); };
    QByteArray bytes = card(QStringLiteral("SIMPLE  =                    T"));
    bytes += card(QStringLiteral("BITPIX  = %1").arg(bitpix, 20));
    bytes += card(QStringLiteral("NAXIS   = %1").arg(planes > 1 ? 3 : 2, 20));
    bytes += card(QStringLiteral("NAXIS1  = %1").arg(width, 20));
    bytes += card(QStringLiteral("NAXIS2  = %1").arg(height, 20));
    if (planes > 1)
        bytes += card(QStringLiteral("NAXIS3  = %1").arg(planes, 20));
    for (const QString& extra : cards)
        bytes += card(extra);
    bytes += card(QStringLiteral("END"));
    bytes += QByteArray((2880 - bytes.size() % 2880) % 2880, ' ');
    for (std::int64_t p = 0; p < planes; ++p)
        for (std::int64_t y = 0; y < height; ++y)
            for (std::int64_t x = 0; x < width; ++x) {
                const double v = value(x, y, p);
                char word[8];
                switch (bitpix) {
                case 8:
                    word[0] = char(std::uint8_t(v));
                    break;
                case 16:
                    qToBigEndian<qint16>(qint16(v), word);
                    break;
                case 32:
                    qToBigEndian<qint32>(qint32(v), word);
                    break;
                case -32:
                    qToBigEndian<quint32>(std::bit_cast<quint32>(float(v)), word);
                    break;
                default:
                    qToBigEndian<quint64>(std::bit_cast<quint64>(v), word);
                    break;
                }
                bytes.append(word, std::abs(bitpix) / 8);
            }
    bytes += QByteArray((2880 - bytes.size() % 2880) % 2880, '\0');
    return bytes;
}

// Image 0 of a FITS file read with the options.
std::shared_ptr<MOImage> readFITS(const QString& path, const NLIOptions& options) {
    auto engine = ImageDocument::readerForType(NLITypeIdentifierFITS);
    engine->setOptions(options);
    if (!engine->openURL(QUrl::fromLocalFile(path)))
        return nullptr;
    auto image = engine->readImageAtIndex(0);
    (void)engine->close();
    return image ? *image : nullptr;
}

// Runs `body` on the processor's widest vector paths, then again with them refused, so that the
// narrower paths of other processors are checked on this one too (with a trace naming the pass).
void onWideAndNarrowPaths(const std::function<void()>& body) {
    for (const bool narrow : {false, true}) {
        SCOPED_TRACE(narrow ? "wide vector paths refused" : "widest vector paths the processor has");
        refuseWideVectorPaths(narrow);
        const auto allowAgain = qScopeGuard([] { refuseWideVectorPaths(false); });
        body();
    }
}

// The texture looked up from `census` of `plane` is the automatic display chain's texture of
// `image` (that one plane): the same size, pixel format and bytes.
void expectTheChainsTexels(const std::shared_ptr<PixelBuffer>& plane, const BinnedSampleCensus& census,
                           const MOImage& image, const NLCDisplaySettings& settings) {
    const auto looked = NLCImageFileTextureProvider::newCensusDisplayTexture(plane, census, settings);
    const auto chain = NLCImageFileTextureProvider::newAutoSTFTextureFilter(image, settings);
    ASSERT_NE(looked, nullptr);
    ASSERT_NE(chain, nullptr);
    const auto expected = chain->texture();
    ASSERT_NE(expected, nullptr);
    ASSERT_EQ(looked->width(), expected->width());
    ASSERT_EQ(looked->height(), expected->height());
    ASSERT_EQ(looked->pixelFormat(), expected->pixelFormat());
    const std::uint64_t w = looked->width(), h = looked->height();
    std::vector<std::uint16_t> a(w * h * 4), b(w * h * 4);
    ASSERT_OK(looked->getBytes(a.data(), w * 8, {0, 0, w, h}));
    ASSERT_OK(expected->getBytes(b.data(), w * 8, {0, 0, w, h}));
    EXPECT_EQ(a, b);
}

bool sameBits(device::float4 a, device::float4 b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

class ImageFileTextureProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_previous = MOChannel::statisticsClass();
        MOChannel::setStatisticsClass(PixelBufferStatistics::statisticsClass());
    }
    void TearDown() override { MOChannel::setStatisticsClass(m_previous); }

    // Writes a 16-bit FITS file at a path below the temporary folder (folders made as needed).
    QUrl writeFITS(const std::shared_ptr<MOImage>& image, const QString& relative) {
        const QString file = m_dir.filePath(relative);
        QDir().mkpath(QFileInfo(file).absolutePath());
        const auto written =
            ImageDocument::initWithImage(image)->writeToURL(QUrl::fromLocalFile(file), NLITypeIdentifierFITS);
        EXPECT_TRUE(written) << (written ? "" : written.error().localizedDescription().toStdString());
        return QUrl::fromLocalFile(file);
    }

    // The provider, or null with the error (if any) in `error`.
    std::shared_ptr<NLCImageFileTextureProvider> load(const QUrl& url,
                                                      std::optional<Error>* error = nullptr) {
        auto loaded = NLCImageFileTextureProvider::initWithContext(nullptr, url, {});
        if (!loaded) {
            if (error)
                *error = loaded.error();
            return nullptr;
        }
        return *loaded;
    }

    QTemporaryDir m_dir;
    PixelBufferStatisticsClass m_previous;
};

TEST_F(ImageFileTextureProviderTest, ExtensionsNameTheirTypes) {
    const struct {
        const char* extension;
        const char* type;
    } table[] = {{"fit", "gov.nasa.gsfc.fits"},
                 {"FTS", "gov.nasa.gsfc.fits"},
                 {"Fits", "gov.nasa.gsfc.fits"},
                 {"st7", "com.sbig.sbig"},
                 {"SBIG", "com.sbig.sbig"},
                 {"kxif", "com.quillfern.nightloom.image"},
                 {"XISF", "com.pixinsight.xisf"},
                 {"tif", ""},
                 {"", ""}};
    for (const auto& row : table)
        EXPECT_EQ(
            NLCImageFileTextureProvider::contentTypeUTIFromExtension(QString::fromLatin1(row.extension)),
            QString::fromLatin1(row.type))
            << row.extension;

    // A file of another type is no image here, and that is no error.
    const QString tif = m_dir.filePath(QStringLiteral("picture.tif"));
    QFile file(tif);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("II*\0", 4);
    file.close();
    std::optional<Error> error;
    EXPECT_EQ(load(QUrl::fromLocalFile(tif), &error), nullptr);
    EXPECT_FALSE(error);

    // A damaged FITS file is an error.
    const QString bad = m_dir.filePath(QStringLiteral("bad.fits"));
    QFile damaged(bad);
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write(QByteArray("SIMPLE  =                    T").leftJustified(80, ' ') + QByteArray(100, 'x'));
    damaged.close();
    EXPECT_EQ(load(QUrl::fromLocalFile(bad), &error), nullptr);
    EXPECT_TRUE(error);
}

TEST_F(ImageFileTextureProviderTest, BinningFactorsAndCalibrationFrames) {
    using P = NLCImageFileTextureProvider;
    EXPECT_EQ(P::binningFactor(6000ull * 4000), 2u);
    EXPECT_EQ(P::binningFactor(3000ull * 2000 * 3), 2u);
    EXPECT_EQ(P::binningFactor(8388608), 1u);
    EXPECT_EQ(P::binningFactor(8388609), 2u);
    EXPECT_EQ(P::binningFactor(4ull * 8388608), 2u);
    EXPECT_EQ(P::binningFactor(4ull * 8388608 + 1), 3u);
    EXPECT_EQ(P::binningFactor(16384ull * 16384 * 3), 10u);

    const struct {
        const char* type;
        const char* path;
        bool calibration;
    } table[] = {
        {"Light", "/data/Flats/flat_001.fits", true}, {"Light", "/data/Light/Flat_field_test.fits", false},
        {"Dark Frame", "/data/m31_001.fits", true},   {"BIAS", "/data/m31_001.fits", true},
        {"Light", "/data/m31_001.fits", false},       {"", "/data/darkness/light_001.fits", false},
        {"", "/data/darkness/m31.fits", true}};
    for (const auto& row : table)
        EXPECT_EQ(P::isCalibrationFrame(QString::fromLatin1(row.type), QString::fromLatin1(row.path)),
                  row.calibration)
            << row.type << " " << row.path;
}

TEST_F(ImageFileTextureProviderTest, LargeImagesAreBinnedAboveEightMebisamples) {
    // One sample more than 2^23 halves the image; exactly 2^23 keeps it.
    const struct {
        std::uint64_t width, height, shownWidth, shownHeight;
    } table[] = {{4097, 2048, 2048, 1024}, {4096, 2048, 4096, 2048}};
    for (const auto& row : table) {
        const QUrl url = writeFITS(grayImage(row.width, row.height, 1000, 10), QStringLiteral("big.fits"));
        const auto provider = load(url);
        ASSERT_NE(provider, nullptr);
        ASSERT_NE(provider->texture(), nullptr);
        EXPECT_EQ(provider->texture()->width(), row.shownWidth);
        EXPECT_EQ(provider->texture()->height(), row.shownHeight);
        const auto size = provider->properties().value(QStringLiteral("size"));
        ASSERT_NE(size, nullptr);
        EXPECT_EQ(size->variant()->sizeValue(),
                  (Size{static_cast<double>(row.width), static_cast<double>(row.height)}));
        ASSERT_NE(provider->metadata(), nullptr);
        // What is shown is the colour chain of the file's image binned 2 × 2 (or as it is).
        const auto document = ImageDocument::initWithContentsOfURL(url, NLITypeIdentifierFITS);
        ASSERT_TRUE(document);
        auto plane = (*document)->image()->activeLayer()->channels()[0]->pixelBuffer();
        if (row.shownWidth < row.width) {
            auto binned = NLCBinningTextureFilter::binnedPixelBuffer(*plane);
            ASSERT_TRUE(binned);
            plane = *binned;
        }
        const auto colour = NLCImageFileTextureProvider::newAutoSTFTextureFilter(
            NLCRGBTextureProvider::newTextureProviderWithImage(*MOImage::initGrayImage(plane)));
        ASSERT_NE(colour, nullptr);
        EXPECT_EQ(halfTexels(provider->texture()), halfTexels(colour->texture())) << row.width;
    }
}

// The FITS reader bins while it converts and gives, bit for bit, what binning the whole plane on
// the device gives: fractions that round differently in another order, invalid samples (NaN,
// BLANK) left out, a block with nothing valid, scaled integers, a partial last row and column of
// blocks, whole-number rows long enough to be summed many blocks at a time, three planes.
TEST_F(ImageFileTextureProviderTest, TheFITSReaderBinsWhileConvertingAsTheDeviceBins) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* what;
        int bitpix;
        std::int64_t width, height, planes, b;
        QStringList cards;
        std::function<double(std::int64_t, std::int64_t, std::int64_t)> value;
    } table[] = {
        {"float fractions with NaN",
         -32,
         13,
         11,
         1,
         3,
         {},
         [&](std::int64_t x, std::int64_t y, std::int64_t) {
             return (x * 3 + y) % 7 == 0 ? nan : 0.1 * double(x) + 1e-3 * double(y * y) + 1e4 * ((x + y) % 2);
         }},
        {"a block with nothing valid",
         -32,
         8,
         6,
         1,
         2,
         {},
         [&](std::int64_t x, std::int64_t y, std::int64_t) {
             return x < 2 && y < 2 ? nan : 1.0 / double(1 + x + y);
         }},
        {"doubles by 4",
         -64,
         17,
         9,
         1,
         4,
         {},
         [](std::int64_t x, std::int64_t y, std::int64_t) {
             return std::sin(double(x * y)) * 1e3 + 1e-7 * double(x);
         }},
        {"16-bit scaled with BLANK",
         16,
         10,
         10,
         1,
         2,
         {QStringLiteral("BSCALE  =                  0.3"), QStringLiteral("BZERO   =              100.125"),
          QStringLiteral("BLANK   =                   -7")},
         [](std::int64_t x, std::int64_t y, std::int64_t) {
             return (x + 2 * y) % 5 == 0 ? -7.0 : double(x * 131 - y * 17);
         }},
        {"unsigned 16-bit",
         16,
         9,
         7,
         1,
         2,
         {QStringLiteral("BZERO   =                32768")},
         [](std::int64_t x, std::int64_t y, std::int64_t) {
             return double((x * 7919 + y * 104729) % 65536) - 32768;
         }},
        {"unsigned 16-bit, rows of many blocks",
         16,
         70,
         9,
         1,
         2,
         {QStringLiteral("BZERO   =                32768")},
         [](std::int64_t x, std::int64_t y, std::int64_t) {
             return double((x * 7919 + y * 104729) % 65536) - 32768;
         }},
        {"signed 16-bit, rows of many blocks",
         16,
         67,
         8,
         1,
         2,
         {},
         [](std::int64_t x, std::int64_t y, std::int64_t) {
             return double((x * 7919 + y * 104729) % 60001) - 30000;
         }},
        {"8-bit",
         8,
         6,
         6,
         1,
         3,
         {},
         [](std::int64_t x, std::int64_t y, std::int64_t) { return double((x * 37 + y * 11) % 256); }},
        {"32-bit scaled",
         32,
         7,
         5,
         1,
         2,
         {QStringLiteral("BSCALE  =                 1e-3")},
         [](std::int64_t x, std::int64_t y, std::int64_t) { return double(x * 1000003 - y * 7777); }},
        {"three planes",
         -32,
         12,
         8,
         3,
         2,
         {},
         [](std::int64_t x, std::int64_t y, std::int64_t p) {
             return 0.7 * double(x) - 0.3 * double(y) + 1.1 * double(p);
         }},
    };
    const auto context = NLCContext::sharedContext();
    onWideAndNarrowPaths([&] {
        for (const auto& row : table) {
            SCOPED_TRACE(row.what);
            const QString path = m_dir.filePath(QStringLiteral("binned.fits"));
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(fitsBytes(row.bitpix, row.width, row.height, row.planes, row.cards, row.value));
            file.close();
            const auto whole = readFITS(path, {});
            const auto binned = readFITS(path, {{nli_option::binning, qlonglong(row.b)}});
            ASSERT_NE(whole, nullptr);
            ASSERT_NE(binned, nullptr);
            const std::uint64_t w = std::uint64_t(row.width / row.b), h = std::uint64_t(row.height / row.b);
            EXPECT_EQ(binned->canvasWidth(), w);
            EXPECT_EQ(binned->canvasHeight(), h);
            const auto planes = whole->activeLayer()->channels();
            const auto binnedPlanes = binned->activeLayer()->channels();
            ASSERT_EQ(binnedPlanes.size(), planes.size());
            for (std::size_t p = 0; p < planes.size(); ++p) {
                auto device = NLCBinningTextureFilter::initWithContext(
                    context, Size{double(row.b), double(row.b)}, false);
                device->setProvider(
                    std::make_shared<NLCPixelBufferTextureProvider>(context, *planes[p]->pixelBuffer()));
                const auto texture = device->texture();
                ASSERT_NE(texture, nullptr);
                ASSERT_EQ(texture->width(), w);
                ASSERT_EQ(texture->height(), h);
                std::vector<float> expected(w * h);
                ASSERT_OK(texture->getBytes(expected.data(), w * 4, {0, 0, w, h}));
                const auto buffer = binnedPlanes[p]->pixelBuffer();
                PixelBuffer::ReadLock lock(*buffer);
                for (std::uint64_t y = 0; y < h; ++y)
                    EXPECT_EQ(std::memcmp(buffer->data(0, std::int64_t(y)), expected.data() + y * w, w * 4),
                              0)
                        << "plane " << p << " row " << y;
            }
        }
    });
}

// A gray plane binned from whole-number 16-bit samples comes with the census of its block sums,
// and its texture looked up value by value is, byte for byte, the texture of the display chain of
// that plane: unsigned and signed data, a negative BZERO, odd sizes that leave a column and a row
// out, rows wide enough that the reader's pieces end inside a block, 8-bit-looking binned values
// (shown as they are), a flat plane, a bright background, two levels only (normalised whole
// numbers), planes of so many rows and values that their counting and measuring is shared out, the
// other presets. Data that is not whole numbers, or has BLANK, or three planes, gets
// no census.
TEST_F(ImageFileTextureProviderTest, TheCensusOfABinnedPlaneShowsWhatTheChainShows) {
    const auto sky = [](std::int64_t x, std::int64_t y, std::int64_t) {
        return double((x * 7919 + y * 104729) % 53) + 3 * double(y) + (x % 37 == 3 && y % 29 == 5 ? 9000.0 : 0.0);
    };
    const struct {
        const char* what;
        std::int64_t width, height, b;
        QStringList cards;
        std::function<double(std::int64_t, std::int64_t, std::int64_t)> value;
        std::int64_t stfType = 0;
        bool census = true;
        int bitpix = 16;
        std::int64_t planes = 1;
    } table[] = {
        {"unsigned sky, odd sizes",
         97,
         61,
         2,
         {QStringLiteral("BZERO   =                32768")},
         [&](std::int64_t x, std::int64_t y, std::int64_t p) { return sky(x, y, p) + 1000 - 32768; }},
        {"signed by 3", 50, 41, 3, {}, [&](std::int64_t x, std::int64_t y, std::int64_t p) {
             return sky(x, y, p) - 700;
         }},
        {"negative BZERO", 40, 30, 2, {QStringLiteral("BZERO   =                -1000")}, sky},
        {"rows across pieces by 2",
         3001,
         90,
         2,
         {QStringLiteral("BZERO   =                32768")},
         [&](std::int64_t x, std::int64_t y, std::int64_t p) { return sky(x, y, p) * 50 - 30000; }},
        {"rows across pieces by 3", 3001, 95, 3, {}, sky},
        {"8-bit looking", 64, 64, 2, {}, [](std::int64_t x, std::int64_t y, std::int64_t) {
             return double((x / 2 * 5 + y / 2 * 3) % 256);
         }},
        {"flat", 20, 20, 2, {}, [](std::int64_t, std::int64_t, std::int64_t) { return 1234.0; }},
        {"bright background", 60, 40, 2, {}, [](std::int64_t x, std::int64_t y, std::int64_t) {
             return 9000.0 - double((x * 31 + y * 17) % 41) - ((x + y) % 23 == 0 ? 8000 : 0);
         }},
        {"two levels", 30, 30, 2, {}, [](std::int64_t x, std::int64_t y, std::int64_t) {
             return (x / 2 + y / 2) % 2 ? 4000.0 : 1000.0;
         }},
        {"tens of thousands of values, worked on in pieces",
         640,
         410,
         2,
         {QStringLiteral("BZERO   =                32768")},
         [&](std::int64_t x, std::int64_t y, std::int64_t p) { return sky(x, y, p) + 50.0 * double(x) + 7 * double(y) - 32768; }},
        {"tens of thousands of values by 3", 700, 500, 3, {}, [&](std::int64_t x, std::int64_t y, std::int64_t p) {
             return sky(x, y, p) + 40.0 * double(x) - 20000;
         }},
        {"moderate preset", 97, 61, 2, {}, sky, 1},
        {"identity preset", 97, 61, 3, {}, sky, 2},
        {"scaled: no census", 40, 30, 2, {QStringLiteral("BSCALE  =                  0.5")}, sky, 0, false},
        {"BLANK: no census", 40, 30, 2, {QStringLiteral("BLANK   =                  -1")}, sky, 0, false},
        {"floats: no census", 40, 30, 2, {}, sky, 0, false, -32},
        {"three planes: no census", 40, 30, 2, {}, sky, 0, false, 16, 3},
    };
    onWideAndNarrowPaths([&] {
        for (const auto& row : table) {
            SCOPED_TRACE(row.what);
            const QString path = m_dir.filePath(QStringLiteral("census.fits"));
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(fitsBytes(row.bitpix, row.width, row.height, row.planes, row.cards, row.value));
            file.close();
            const auto image = readFITS(path, {{nli_option::binning, qlonglong(row.b)}});
            ASSERT_NE(image, nullptr);
            const auto channel = image->activeLayer()->channels()[0];
            const auto census = channel->userInfo()
                                    .value(QLatin1String(BinnedSampleCensus::kUserInfoKey))
                                    .value<std::shared_ptr<const BinnedSampleCensus>>();
            ASSERT_EQ(census != nullptr, row.census);
            if (!census)
                continue;
            const auto plane = channel->pixelBuffer();
            ASSERT_EQ(plane->width(), std::uint64_t(row.width / row.b));
            ASSERT_EQ(plane->height(), std::uint64_t(row.height / row.b));
            // The census counts the plane's values.
            std::vector<std::uint32_t> recount(census->counts.size());
            {
                PixelBuffer::ReadLock lock(*plane);
                for (std::uint64_t y = 0; y < plane->height(); ++y)
                    for (std::uint64_t x = 0; x < plane->width(); ++x) {
                        const float v = *plane->data(std::int64_t(x), std::int64_t(y));
                        const std::int64_t k = census->indexOf(v);
                        ASSERT_TRUE(k >= 0 && k < std::int64_t(recount.size())) << x << ", " << y;
                        ASSERT_EQ(census->value(std::size_t(k)), v);
                        ++recount[std::size_t(k)];
                    }
            }
            EXPECT_EQ(recount, census->counts);

            const NLCDisplaySettings settings{row.stfType};
            expectTheChainsTexels(plane, *census, *image, settings);

            // A plane that no longer holds what its census counted is not looked up.
            const auto other = plane->copy();
            EXPECT_EQ(NLCImageFileTextureProvider::newCensusDisplayTexture(other, *census, settings),
                      nullptr);
        }
    });
}

// The histogram of a census with so many values that it is measured in pieces: the median lies in
// the last bin of the first piece, which only that piece's end reaches (the next piece starts in the
// bin after it), and the texels are still the chain's, byte for byte.
TEST_F(ImageFileTextureProviderTest, TheCensusHistogramKeepsTheLastBinOfEachPiece) {
    dispatch::setDefaultWidth(4);
    const auto restoreWidth = qScopeGuard([] { dispatch::setDefaultWidth(0); });
    // Every value 0 … 65535 once (four pieces of 2^14 values, two values a bin), and 16383, the
    // first piece's last value, 65536 times more.
    constexpr std::uint32_t values = 65536, heavy = 16383;
    auto plane = std::make_shared<PixelBuffer>(512, 256);
    plane->mutableDataUsingBlock([&](std::int64_t x, std::int64_t y, float* p) {
        const std::uint32_t i = std::uint32_t(y * 512 + x);
        *p = float(i < values ? i : heavy);
    });
    auto census = std::make_shared<BinnedSampleCensus>();
    census->blockSamples = 1;
    census->counts.assign(values, 1);
    census->counts[heavy] += values;
    census->buffer = plane;
    const auto image = MOImage::initGrayImage(plane);
    onWideAndNarrowPaths([&] {
        expectTheChainsTexels(plane, *census, *image, NLCDisplaySettings{0});
    });
}

TEST_F(ImageFileTextureProviderTest, ColourFilterArrayFramesAreDebayeredUnlessCalibration) {
    auto image = grayImage(3000, 2000, 1000, 20);
    image->setImageType(QStringLiteral("Light"));
    const auto withPattern = [&](const char* pattern) {
        image->setProperty(VariantProperty::propertyWithName(
            QStringLiteral("debayerPattern"), Variant::variantWithString(QString::fromLatin1(pattern))));
        return image;
    };
    // 3000 × 2000 × 3 samples: binned by 2 as colour-filter-array data, then debayered.
    const struct {
        const char* pattern;
        const char* path;
        std::uint64_t width, height;
        bool colour;
    } table[] = {{"RGGB", "m31_001.fits", 1500, 1000, true},
                 {"RGGB", "Flats/flat_001.fits", 3000, 2000, false},
                 {"RGGB", "Light/Flat_field_test.fits", 1500, 1000, true},
                 {"Auto", "m31_002.fits", 3000, 2000, false},
                 {"Rainbow", "m31_003.fits", 3000, 2000, false}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.path);
        const auto provider = load(writeFITS(withPattern(row.pattern), QString::fromLatin1(row.path)));
        ASSERT_NE(provider, nullptr);
        ASSERT_NE(provider->texture(), nullptr);
        EXPECT_EQ(provider->texture()->width(), row.width);
        EXPECT_EQ(provider->texture()->height(), row.height);
        const auto pattern = provider->properties().value(QStringLiteral("debayerPattern"));
        ASSERT_NE(pattern, nullptr);
        EXPECT_EQ(pattern->variant()->stringValue(), QString::fromLatin1(row.pattern));
        // The gray source shown in colour differs between its lanes; a gray frame does not.
        const std::vector<float> texels = halfTexels(provider->texture());
        ASSERT_FALSE(texels.empty());
        bool lanesDiffer = false;
        for (std::size_t i = 0; i + 3 < texels.size() && !lanesDiffer; i += 4 * 997)
            lanesDiffer = texels[i] != texels[i + 1] || texels[i] != texels[i + 2];
        EXPECT_EQ(lanesDiffer, row.colour);
    }
}

// Whole numbers within [0, 255] are shown as they are; anything else is stretched.
TEST_F(ImageFileTextureProviderTest, EightBitImagesIgnoreTheStretch) {
    const struct {
        float level, step;
        bool ignore;
    } table[] = {{0, 2.62f, false}, {0, 2, true}, {60, 2, true}, {64, 2, false}, {-1, 2, false}};
    // step 2 over (x·7 + y·13) mod 97 reaches 192 above the level: 60 + 192 = 252, 64 + 192 = 256.
    for (const auto& row : table) {
        const auto chain =
            NLCImageFileTextureProvider::newAutoSTFTextureFilter(*grayImage(64, 64, row.level, row.step));
        ASSERT_NE(chain, nullptr);
        EXPECT_EQ(chain->ignore(), row.ignore) << row.level << " + " << row.step;
        ASSERT_NE(chain->texture(), nullptr);
        EXPECT_EQ(chain->texture()->width(), 64u);
    }
}

// A flat picture (a master whose every pixel is 800, say) shows its one level mid-gray, as the
// automatic stretch takes a flat lane's median to lie: not black, whichever chain shows it. A
// picture of zeros has nothing in it and stays black.
TEST_F(ImageFileTextureProviderTest, AFlatPictureShowsMidGray) {
    for (const float level : {800.0f, 42.0f, -3.5f, 0.0f}) {
        const auto gray = grayImage(40, 30, level);
        const auto colour = MOImage::initRGBImage({gray->activeLayer()->channels()[0]->pixelBuffer(),
                                                   gray->activeLayer()->channels()[0]->pixelBuffer(),
                                                   gray->activeLayer()->channels()[0]->pixelBuffer()});
        for (const auto& image : {gray, colour}) {
            const auto chain = NLCImageFileTextureProvider::newAutoSTFTextureFilter(*image);
            ASSERT_NE(chain, nullptr);
            const std::vector<float> texels = halfTexels(chain->texture());
            ASSERT_EQ(texels.size(), 40u * 30u * 4u);
            for (std::size_t i = 0; i < texels.size(); ++i)
                ASSERT_EQ(texels[i], i % 4 == 3 ? 1.0f : level != 0 ? 0.5f : 0.0f) << level << " at " << i;
        }
    }
}

// The chain of a gray image works on its one channel and shows exactly what the colour chain of
// its combined texture shows: stretched, inverted, flat, 8-bit, with invalid samples, or with
// none valid at all. A hidden channel goes through the colour chain.
TEST_F(ImageFileTextureProviderTest, GrayChainsShowWhatTheColourChainShows) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float noData = std::bit_cast<float>(0xF0F0F0F0u);
    const struct {
        const char* what;
        std::function<float(std::int64_t, std::int64_t)> sample;
    } table[] = {
        {"sky and stars",
         [](std::int64_t x, std::int64_t y) {
             return 1000 + float((x * 7919 + y * 104729) % 61) +
                    (x % 37 == 3 && y % 29 == 5 ? 20000.0f : 0.0f);
         }},
        {"bright background",
         [](std::int64_t x, std::int64_t y) { return 900 - float((x * 31 + y * 17) % 41); }},
        {"fractions with holes",
         [&](std::int64_t x, std::int64_t y) {
             return (x + y) % 13 == 0 ? nan : (x * y) % 17 == 0 ? noData : 0.25f * float(x) - 0.1f * float(y);
         }},
        {"8-bit", [](std::int64_t x, std::int64_t y) { return float((x * 5 + y * 3) % 256); }},
        {"flat", [](std::int64_t, std::int64_t) { return 42.0f; }},
        {"nothing valid", [&](std::int64_t x, std::int64_t) { return x % 2 ? nan : noData; }},
    };
    for (const auto& row : table) {
        auto buffer = std::make_shared<PixelBuffer>(97, 61);
        buffer->mutableDataUsingBlock(
            [&](std::int64_t x, std::int64_t y, float* p) { *p = row.sample(x, y); });
        for (const bool visible : {true, false}) {
            const auto image = MOImage::initGrayImage(buffer);
            image->activeLayer()->channels()[0]->setVisible(visible);
            const auto gray = NLCImageFileTextureProvider::newAutoSTFTextureFilter(*image);
            const auto colour = NLCImageFileTextureProvider::newAutoSTFTextureFilter(
                NLCRGBTextureProvider::newTextureProviderWithImage(*image));
            ASSERT_TRUE(gray && colour) << row.what;
            EXPECT_EQ(gray->gray(), visible) << row.what;
            EXPECT_EQ(gray->ignore(), colour->ignore()) << row.what;
            const auto a = halfTexels(gray->texture()), b = halfTexels(colour->texture());
            ASSERT_EQ(a.size(), b.size()) << row.what;
            EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0)
                << row.what << " visible " << visible;
            EXPECT_TRUE(sameBits(gray->s(), colour->s())) << row.what;
            EXPECT_TRUE(sameBits(gray->m(), colour->m())) << row.what;
            EXPECT_TRUE(sameBits(gray->h(), colour->h())) << row.what;
        }
    }
}

} // namespace
} // namespace nl
