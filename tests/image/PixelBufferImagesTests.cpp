/*
 * Checks the functions that turn float planes into flat lists of valid samples, into 8-bit images
 * and into synthetic stars, and those that wrap raw byte planes as images. The tests build planes
 * on a shared canvas, where the last two arguments of bufferWith and constantBuffer give the
 * origin, then compare the results with values worked out by hand. Extraction writes into an
 * output the caller has sized and returns how many samples it wrote. Image functions return a
 * result that holds no value on failure, and a captured log shows the message. The parallel test
 * changes the shared dispatch width, so it has to set it back before it ends.
 */
#include "ImageTestSupport.h"
#include "image/PixelBufferImages.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"

#include <cmath>
#include <limits>
#include <random>

#include <QColorSpace>

#include <gtest/gtest.h>

namespace nl {
namespace {

using test::bufferWith;
using test::constantBuffer;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
// The largest magnitude that still counts as a valid sample, in either sign; the extraction test
// checks that the limit itself is kept and the next float up is dropped.
constexpr float kTwo97 = 0x1p97f;

// The output needs room for the worst case, where every sample is selected. With a mask that bound
// is the mask's count, otherwise the buffer's. The returned count then trims the unused tail, so
// that vectors can be compared whole.
std::vector<float> compressed(const PixelBuffer& buffer, const PixelBuffer* mask) {
    std::vector<float> out((mask ? mask : &buffer)->count());
    out.resize(pixel_buffer_images::compress(buffer, out, mask));
    return out;
}

// The bounds pick a different overload of compress, which also has its own mask rule, so the two
// helpers are not interchangeable once a mask has fractional weights.
std::vector<float> compressed(const PixelBuffer& buffer, const PixelBuffer* mask, double low, double high) {
    std::vector<float> out((mask ? mask : &buffer)->count());
    out.resize(pixel_buffer_images::compress(buffer, out, mask, low, high));
    return out;
}

TEST(PixelBufferImagesTest, ExtractionKeepsOnlyValidSamples) {
    // Of the six samples NaN, the no-data value and infinity are dropped, and the other three keep
    // their order.
    const auto buffer = bufferWith(3, 2, {1.0f, kNaN, noDataSample(), kTwo97, -kTwo97, kInf});
    EXPECT_EQ(compressed(*buffer, nullptr), (std::vector<float>{1.0f, kTwo97, -kTwo97}));
    // The next float above 2^97 is invalid.
    const auto above = bufferWith(2, 1, {std::nextafter(kTwo97, kInf), 3.0f});
    EXPECT_EQ(compressed(*above, nullptr), (std::vector<float>{3.0f}));
}

TEST(PixelBufferImagesTest, MasksSelectByTheirRule) {
    const auto buffer = bufferWith(4, 1, {10, 20, 30, 40});
    const auto mask = bufferWith(4, 1, {1.0f, kNaN, 0.5f, 0.0f});
    // Any non-zero weight selects, NaN included; the range form takes exactly 1 only.
    EXPECT_EQ(compressed(*buffer, mask.get()), (std::vector<float>{10, 20, 30}));
    // The range is wide enough to admit all four samples, so the mask rule alone decides: weights
    // NaN and 0.5 now reject 20 and 30.
    EXPECT_EQ(compressed(*buffer, mask.get(), -1e9, 1e9), (std::vector<float>{10}));
}

TEST(PixelBufferImagesTest, RangeExtractionIsInclusive) {
    const auto buffer = bufferWith(4, 1, {-1, 0, 10, 11});
    // Both bounds are part of the range: 0 and 10 stay, while -1 and 11 go.
    EXPECT_EQ(compressed(*buffer, nullptr, 0, 10), (std::vector<float>{0, 10}));
}

TEST(PixelBufferImagesTest, MaskedExtractionWalksTheSharedFrameInRowOrder) {
    // Buffer at (0, 0), 4 × 3, samples 0 … 11; mask of ones at (2, 1), 4 × 4.
    std::vector<float> values(12);
    for (int i = 0; i < 12; ++i)
        values[i] = float(i);
    const auto buffer = bufferWith(4, 3, values);
    // The frames share columns 2 and 3 of rows 1 and 2. With four samples a row, index = y × 4 + x
    // gives 6 and 7, then 10 and 11.
    const auto mask = test::constantBuffer(4, 4, 1.0f, 2, 1);
    EXPECT_EQ(compressed(*buffer, mask.get()), (std::vector<float>{6, 7, 10, 11}));

    // Frames that do not meet: nothing, and neither gets storage.
    PixelBuffer far(Rect::make(50, 50, 2, 2));
    // Both planes start without storage, so a lock taken before the frames are compared would show
    // up in the hasStorage checks.
    PixelBuffer lonely(2, 2);
    std::vector<float> out(4);
    EXPECT_EQ(pixel_buffer_images::compress(lonely, out, &far), 0u);
    EXPECT_FALSE(lonely.hasStorage());
    EXPECT_FALSE(far.hasStorage());
}

TEST(PixelBufferImagesTest, ExtractionNeverWritesPastTheOutput) {
    const auto buffer = bufferWith(4, 2, {1, 2, 3, 4, 5, 6, 7, 8});
    std::vector<float> out(5, -1.0f);
    // The span offers three places for eight valid samples. Extraction has to stop there and
    // report 3; the -1 sentinels behind the span reveal any write beyond it.
    EXPECT_EQ(pixel_buffer_images::compress(*buffer, std::span(out).first(3), nullptr), 3u);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, -1, -1}));
}

TEST(PixelBufferImagesTest, ParallelExtractionKeepsRowOrder) {
    // A fixed width keeps the number of bands independent of the cores of the machine that runs
    // the test.
    dispatch::setDefaultWidth(8);
    // 4096 × 4100 samples in 2 bands, with invalid samples scattered through both.
    const std::uint64_t width = 4096;
    const std::uint64_t height = 4100;
    PixelBuffer buffer(width, height);
    // The fixed seed gives the same pattern of invalid samples on each run.
    std::mt19937 random(7);
    std::vector<float> expected;
    expected.reserve(width * height);
    // The expected list is built inside this block, so it relies on the serial walk in row order;
    // the concurrent form would race on both the generator and the vector.
    buffer.mutableDataUsingBlock([&](std::int64_t x, std::int64_t y, float* p) {
        // Of 16 remainders, 0 gives NaN and 1 the no-data value, so about one sample in eight is
        // invalid and the bands yield different counts that must be joined without gaps.
        const auto r = random() % 16;
        *p = r == 0 ? kNaN : (r == 1 ? noDataSample() : float(y * 7 + x % 1000));
        if (r > 1)
            expected.push_back(*p);
    });
    // A mask of ones over the same frame selects everything, so the masked path must agree with
    // the unmasked one.
    const auto mask = constantBuffer(width, height, 1.0f);
    EXPECT_EQ(compressed(buffer, nullptr), expected);
    EXPECT_EQ(compressed(buffer, mask.get()), expected);
    // Zero brings back the default width; the setting would otherwise stay at 8 for the tests that
    // follow.
    dispatch::setDefaultWidth(0);
}

TEST(PixelBufferImagesTest, GrayImagesScaleBetweenBlackAndWhite) {
    // The origin (30, 40) must not shift the picture: image pixel (0, 0) is the first sample
    // wherever the plane lies on the canvas.
    const auto buffer = bufferWith(8, 1, {-10, 0, 50, 100, 1000, kNaN, kInf, noDataSample()}, 30, 40);
    // With black at 0 and white at 100, the sample 50 becomes 0.5 × 255 = 127.5 and rounds up to
    // 128.
    auto image = pixel_buffer_images::newGrayscaleImage(*buffer, 0, 100);
    ASSERT_OK(image);
    EXPECT_EQ(image->format(), QImage::Format_Grayscale8);
    EXPECT_EQ(image->size(), QSize(8, 1));
    // Clamped: the pattern lies below black and +∞ above white; NaN is black.
    const int expected[] = {0, 0, 128, 255, 255, 0, 255, 0};
    for (int x = 0; x < 8; ++x)
        EXPECT_EQ(qGray(image->pixel(x, 0)), expected[x]) << x;
}

TEST(PixelBufferImagesTest, ColouredImagesShowInvalidSamplesBlack) {
    const auto buffer = bufferWith(5, 1, {0, 50, 100, kNaN, noDataSample()});
    // The colour comes before the two levels here, while newImage takes it after them.
    auto image = pixel_buffer_images::newImageWithColor(*buffer, QColor::fromRgbF(1.0f, 0.5f, 0.0f), 0, 100);
    ASSERT_OK(image);
    EXPECT_EQ(image->format(), QImage::Format_RGBX8888);
    // s = 127.5 at 50: 1 × 127.5 → 128 and 0.5 × 127.5 = 63.75 → 64.
    const QColor expected[] = {QColor(0, 0, 0), QColor(128, 64, 0), QColor(255, 128, 0), QColor(0, 0, 0),
                               QColor(0, 0, 0)};
    for (int x = 0; x < 5; ++x)
        EXPECT_EQ(image->pixelColor(x, 0), expected[x]) << x;
}

TEST(PixelBufferImagesTest, ImagesWithOneLevelShowAStepWithoutDividingByZero) {
    // black = white (a constant image): samples above the level are full, the rest black.
    const auto buffer = bufferWith(4, 1, {4, 5, 6, kNaN}, 100, 50); // the origin changes nothing
    // A sample equal to the level counts as black: 5 gives 0 and 6 gives full green. The usual
    // scale, 255 / (white - black), has no value when both are 5.
    auto coloured = pixel_buffer_images::newImageWithColor(*buffer, QColor::fromRgbF(0.0f, 1.0f, 0.0f), 5, 5);
    ASSERT_OK(coloured);
    const QColor expected[] = {QColor(0, 0, 0), QColor(0, 0, 0), QColor(0, 255, 0), QColor(0, 0, 0)};
    for (int x = 0; x < 4; ++x)
        EXPECT_EQ(coloured->pixelColor(x, 0), expected[x]) << x;

    auto gray = pixel_buffer_images::newGrayscaleImage(*buffer, 5, 5);
    ASSERT_OK(gray);
    const int grays[] = {0, 0, 255, 0};
    for (int x = 0; x < 4; ++x)
        EXPECT_EQ(qGray(gray->pixel(x, 0)), grays[x]) << x;

    auto tinted = pixel_buffer_images::newImage(*buffer, 5, 5, QColor::fromRgbF(1.0f, 0.0f, 1.0f, 1.0f));
    ASSERT_OK(tinted);
    // The tint applies to alpha as well, so samples at or below the level, and NaN, become fully
    // transparent rather than opaque black. Reading the scan line checks the four stored bytes of
    // each pixel directly.
    const uchar* bytes = tinted->constScanLine(0);
    const uchar tints[] = {0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 255, 255, 0, 0, 0, 0};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(bytes[i], tints[i]) << i;
}

TEST(PixelBufferImagesTest, TintedImagesScaleEachComponentByTheColour) {
    const auto mask = bufferWith(3, 1, {0, 0.5f, 1});
    auto image = pixel_buffer_images::newImage(*mask, 0, 1, QColor::fromRgbF(1.0f, 0.0f, 0.5f, 1.0f));
    ASSERT_OK(image);
    EXPECT_EQ(image->format(), QImage::Format_RGBA8888_Premultiplied);
    const uchar* bytes = image->constScanLine(0);
    const uchar expected[] = {0, 0, 0, 0, 128, 0, 255, 128, 255, 0, 255, 255};
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(bytes[i], expected[i]) << i;
}

TEST(PixelBufferImagesTest, ImagesOfEmptyPlanesFailWithTheirLine) {
    // One zero dimension is enough to make a plane empty, even though it has five rows.
    PixelBuffer empty(0, 5);
    devlog::ScopedCapture capture;
    EXPECT_FALSE(pixel_buffer_images::newGrayscaleImage(empty, 0, 1).has_value());
    EXPECT_FALSE(pixel_buffer_images::newImage(empty, 0, 1, Qt::red).has_value());
    EXPECT_FALSE(pixel_buffer_images::newImageWithColor(empty, Qt::red, 0, 1).has_value());
    // Each of the three functions logs the same message exactly once.
    EXPECT_EQ(
        capture.messages(),
        QStringList(3, QStringLiteral("Pixel buffer image not created because it has zero dimensions")));
}

TEST(PixelBufferImagesTest, NeverWrittenPlanesImageAsBlack) {
    // Nothing has been written, so the image is made from the no-data fill, which lies below the
    // black level.
    PixelBuffer fresh(2, 2);
    auto image = pixel_buffer_images::newGrayscaleImage(fresh, 0, 1);
    ASSERT_OK(image);
    EXPECT_EQ(qGray(image->pixel(1, 1)), 0);
}

TEST(PixelBufferImagesTest, SyntheticStarsAddAGaussianAroundTheCentre) {
    // The star's centre is in canvas coordinates. Moving plane and centre together by 100 must
    // leave the samples at the same indices.
    for (const double origin : {0.0, 100.0}) {
        const auto buffer = constantBuffer(10, 10, 0, origin, origin);
        pixel_buffer_images::generateStar(*buffer, Point{origin + 5, origin + 5}, 1, 1, 0);
        const auto other = constantBuffer(10, 10, 0, origin, origin);
        pixel_buffer_images::generateStar(*other, Point{origin + 5, origin + 5}, 1, 1,
                                        123); // noise has no effect
        EXPECT_EQ(buffer->sha1String(), other->sha1String());

        PixelBuffer::ReadLock lock(*buffer);
        const float* p = buffer->data();
        // The peak for a first factor of 1 and a sigma of 1 is 1 / √(2π) ≈ 0.398942; one sample to
        // the side it falls by exp(-0.5).
        EXPECT_NEAR(p[5 * 10 + 5], 0.398942, 1e-6);
        EXPECT_NEAR(p[5 * 10 + 6], 0.398942 * std::exp(-0.5), 1e-6);
        int touched = 0;
        for (int i = 0; i < 100; ++i)
            touched += p[i] > 0 ? 1 : 0;
        // The reach is counted along each axis, not as a circle: the corner (0, 0) lies √50 ≈ 7.07
        // from the centre and is still touched.
        EXPECT_EQ(touched, 100) << "origin " << origin; // 7 sigma reaches every edge
    }

    // Only samples within 7 sigma change.
    const auto wide = constantBuffer(40, 1, 0);
    pixel_buffer_images::generateStar(*wide, Point{5, 0}, 1, 1, 0);
    PixelBuffer::ReadLock lock(*wide);
    // The far edge is exclusive. With the centre at 5, index 11 is 6 sigma away and gets about 0.4
    // × exp(-18), still above zero in a float, while index 12, at exactly 7 sigma, is left alone.
    EXPECT_GT(wide->data()[11], 0.0f);
    EXPECT_EQ(wide->data()[12], 0.0f);
}

TEST(PixelBufferImagesTest, StarsNeedAPositiveSigma) {
    const auto buffer = constantBuffer(4, 4, 1);
    const QString before = buffer->sha1String();
    devlog::ScopedCapture capture;
    // The fourth argument is sigma. Zero must leave the plane bit for bit as it was and log one
    // message.
    pixel_buffer_images::generateStar(*buffer, Point{2, 2}, 1, 0, 0);
    EXPECT_EQ(buffer->sha1String(), before);
    EXPECT_EQ(capture.messages().size(), 1);
}

TEST(RenderToolsTest, ImagesKeepTheByteOrderAndScaleDownOnly) {
    // Blue, green, red, alpha in memory.
    std::vector<unsigned char> pixels(4000 * 3000 * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = 30;
        pixels[i + 1] = 20;
        pixels[i + 2] = 10;
        pixels[i + 3] = 255;
    }
    // The descriptor takes height before width, then the bytes per row: 3000 rows of 4000 pixels
    // at 4 bytes each.
    const PlaneDescriptor descriptor{pixels.data(), 3000, 4000, 4000 * 4};
    auto full = RenderTools::newImage(descriptor);
    ASSERT_OK(full);
    EXPECT_EQ(full->pixelColor(17, 5), QColor(10, 20, 30, 255));
    EXPECT_EQ(full->colorSpace(), QColorSpace(QColorSpace::SRgb));

    struct Case {
        Size maxSize;
        QSize expected;
    } cases[] = {{{400, 400}, {400, 300}}, {{8000, 8000}, {4000, 3000}}, {{1000, 150}, {200, 150}}};
    // One factor serves both sides, the smaller of the two ratios and at most 1. For a limit of
    // 1000 × 150 the height decides: 150 / 3000 = 0.05, hence 200 × 150.
    for (const Case& c : cases) {
        auto scaled = RenderTools::newScaledImage(descriptor, c.maxSize);
        ASSERT_OK(scaled);
        EXPECT_EQ(scaled->size(), c.expected);
        EXPECT_EQ(scaled->colorSpace(), QColorSpace(QColorSpace::SRgb));
    }

    // The sizes agree with each other, so the null data pointer alone causes the refusal.
    const PlaneDescriptor broken{nullptr, 3, 4, 16};
    EXPECT_FALSE(RenderTools::newImage(broken).has_value());
}

} // namespace
} // namespace nl
