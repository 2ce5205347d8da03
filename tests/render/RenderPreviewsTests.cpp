// The picture files of a render folder: sizes, orientation and channel order of what is written,
// their colour profiles, atomic replacement, the document's lock and notifications, the readers'
// placeholders, compaction and folder removal with their log lines, canonical paths, the write
// throttle and the displayable picture of an image.

#include "ManualRenderClock.h"
#include "RenderTestSupport.h"
#include "image/system/JPEGWriter.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "render/previews/RenderPreviews.h"
#include "support/ExpectedAssertions.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <QColorSpace>
#include <QCoreApplication>
#include <QDirIterator>
#include <QImageReader>
#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>

using namespace nl;
using namespace nl::test;
using render::RenderPreviews;
using render::RenderPictures::templateImageThumbnail;

namespace {

// Gives a plane of low contrast: samples run from 1000 to 1096 in a pattern that repeats with the
// remainder by 97. Pixel (3, 2), for example, has 21 + 26 = 47 and so holds 1047. The spread
// leaves a stretch something to work on, and the formula makes two calls with one size return
// equal images.
std::shared_ptr<MOImage> grayImage(std::uint64_t width, std::uint64_t height) {
    auto buffer = std::make_shared<PixelBuffer>(width, height);
    buffer->mutableDataUsingBlock(
        [&](std::int64_t x, std::int64_t y, float* p) { *p = 1000.0f + float((x * 7 + y * 13) % 97); });
    return MOImage::initGrayImage(buffer);
}

// Top half red, bottom half blue, left half green: tells up from down and the channels apart.
std::shared_ptr<MOImage> redOverBlue(std::uint64_t width, std::uint64_t height) {
    // The planes are pushed in the order red, green, blue, which initRGBImage takes as its
    // channels. Because the left half is green as well, the top left shows red plus green and the
    // bottom left blue plus green, while the right half shows red and blue alone.
    MOImage::BufferList planes;
    for (int c = 0; c < 3; ++c) {
        auto buffer = std::make_shared<PixelBuffer>(width, height);
        buffer->mutableDataUsingBlock([&](std::int64_t x, std::int64_t y, float* p) {
            // Integer division: with an odd height the middle row belongs to the bottom half, so a
            // height of 9 has rows 0 to 3 on top.
            const bool top = std::uint64_t(y) < height / 2;
            // The noise of 0 to 4 keeps each level from being perfectly flat: bright samples lie
            // in 50000 to 50004, dark ones in 100 to 104.
            const float noise = float((x * 7 + y * 13) % 5);
            const bool left = std::uint64_t(x) < width / 2;
            *p = (c == 0 && top) || (c == 1 && left) || (c == 2 && !top) ? 50000.0f + noise : 100.0f + noise;
        });
        planes.push_back(buffer);
    }
    return MOImage::initRGBImage(planes);
}

// Checks the format as well as decoding the picture, so a file of another kind fails here and not
// only by its size. A file that does not decode yields a null image, whose size of 0 × 0 matches
// no row of the tables.
QSize decodedSize(const QString& path) {
    QImageReader reader(path);
    EXPECT_EQ(reader.format(), "jpeg") << path.toStdString();
    const QImage image = reader.read();
    return image.size();
}

// Every file in the folder, relative, sorted.
QStringList filesIn(const QString& folder) {
    QStringList files;
    // Hidden files are listed too, so that a temporary file with a leading dot would show up in
    // the tests that compare the whole content of a folder. A folder that does not exist gives an
    // empty list.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    // The iterator promises no order, and the callers compare with lists written in alphabetical
    // order.
    files.sort();
    return files;
}

// The payload of the first APP2 "ICC_PROFILE" segment of a JPEG file; empty when there is none.
QByteArray embeddedICCProfile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray jpeg = file.readAll();
    const auto byte = [&](qsizetype i) { return std::uint8_t(jpeg[i]); };
    // Skips the two bytes of the start-of-image marker; from here the segments follow each other,
    // each beginning with 0xFF and its marker byte.
    qsizetype at = 2;
    // The walk needs four bytes, the marker and the length, and ends at the start-of-scan marker
    // 0xDA: compressed data follows it and no longer has the marker and length structure.
    while (at + 4 <= jpeg.size() && byte(at) == 0xFF && byte(at + 1) != 0xDA) {
        // The length counts its own two bytes but not the marker. Bytes 01 90 mean 400: the
        // payload is 398 bytes long and the next marker stands 402 bytes further on.
        const qsizetype length = (qsizetype(byte(at + 2)) << 8) | byte(at + 3);
        const QByteArray payload = jpeg.mid(at + 4, length - 2);
        // The identifier is 12 bytes with its closing zero, hence the explicit length, without
        // which the zero would be lost. A sequence number and a segment count of one byte each
        // follow, so the profile starts at byte 14. A profile split over several segments would
        // come back as its first part alone.
        if (byte(at + 1) == 0xE2 && payload.startsWith(QByteArray("ICC_PROFILE\0", 12)))
            return payload.mid(14);
        at += 2 + length;
    }
    return {};
}

// Reads four bytes with the most significant first: 00 00 01 90 gives 400. The cast to an unsigned
// byte keeps values from 0x80 up from spreading their sign over the higher bits. The caller has to
// make sure that four bytes exist at the position.
std::uint32_t bigEndian32(const QByteArray& bytes, qsizetype at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | std::uint8_t(bytes[at + i]);
    return v;
}

} // namespace

// A coordinated write of a file held on a thread of its own from construction until release():
// the readers of the file wait meanwhile.
class HeldWrite {
public:
    // The write block raises the flag and then waits on the promise, so the coordinated write
    // stays open as long as the thread sits in it. The document and this object are captured by
    // reference or pointer and must outlive the thread, which release() guarantees by joining it.
    template <typename Document>
    HeldWrite(Document& document, const QUrl& url)
        : m_thread([this, &document, url] {
              (void)document.coordinateWritingItemAtURL(url, 0, [this](const QUrl&) {
                  m_holding = true;
                  m_release.get_future().wait();
              });
          }) {
        // The constructor returns only when the block has been entered. Without this wait a test
        // could start its read before the write is held and would then see no waiting at all.
        while (!m_holding)
            std::this_thread::yield();
    }
    // Covers the tests that leave early through a failed ASSERT: destroying a thread that is still
    // joinable would end the whole process.
    ~HeldWrite() { release(); }
    void release() {
        // After the first call the thread is no longer joinable, so a later call, such as the
        // destructor's after an explicit release, does nothing. Setting the promise a second time
        // would throw.
        if (m_thread.joinable()) {
            m_release.set_value();
            m_thread.join();
        }
    }

private:
    // The order of the members matters. They are constructed as declared, and the thread starts
    // running in its own initialiser, so the promise and the flag it uses have to come before it.
    std::promise<void> m_release;
    std::atomic<bool> m_holding{false};
    std::thread m_thread;
};

// Runs the engine with a real RenderPreviews in its previews seam. The tests call the same object
// directly through the member real, so pictures written through the engine and pictures written by
// hand follow one set of rules and share one state.
class RenderPreviewsTest : public RenderFixture {
protected:
    render::RenderEngineSettings settings() override {
        auto s = RenderFixture::settings();
        s.seams.previews = real;
        return s;
    }

    // The task of a new plain version, and its render folder.
    std::shared_ptr<render::RenderTask> newTask(std::shared_ptr<MOVersion>* out = nullptr) {
        auto version = plainVersion(QStringLiteral("Frame"));
        if (out)
            *out = version;
        // Called for its effect, not its result: asking for the options makes the engine open a
        // task for the version, which existingTask then finds by the version's identifier. The
        // callers assert that the task is not null.
        engine->renderOptions(version);
        return engine->existingTask(render::RenderEngine::uuid(version));
    }

    std::shared_ptr<RenderPreviews> real = std::make_shared<RenderPreviews>();
};

TEST_F(RenderPreviewsTest, WritesThreeJPEGsOfTheStatedSizesIntoANewFolder) {
    // The longest side is brought down to 2048 for the preview, 256 for the thumbnail and 64 for
    // one plane of the strip. Pictures round to the nearest pixel, planes truncate: 2000 × 256 /
    // 3000 = 170.7 gives 171, but 2000 × 64 / 3000 = 42.67 gives 42. The strip is three planes
    // wide, and a plane side that would fall below 8 is raised to 8.
    const struct {
        std::uint64_t width, height;
        QSize preview, thumbnail, strip;
    } table[] = {
        {3000, 2000, {2048, 1365}, {256, 171}, {192, 42}}, // planes 64 × 42.67, truncated
        {100, 50, {100, 50}, {100, 50}, {192, 32}},        // never enlarged; planes 64 × 32
        {1000, 10, {1000, 10}, {256, 3}, {192, 8}},        // planes at least 8 high
        {40, 600, {40, 600}, {17, 256}, {24, 64}},         // portrait: planes 8 × 64
        {4200, 2800, {2048, 1365}, {256, 171}, {192, 42}}, // binned by 2 first: sizes as unbinned
        {4100, 9, {2048, 4}, {256, 1}, {192, 8}},          // binned by 2 to 2050 × 4
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.width);
        // Each row gets a version of its own, because the checks below start from a version whose
        // folder has not been made yet.
        auto task = newTask();
        ASSERT_TRUE(task);
        const QString folder = task->baseURL().toLocalFile();
        ASSERT_FALSE(QFileInfo::exists(folder)) << "a new version has no folder yet";
        ASSERT_FALSE(real->hasPreviewAndThumbnails(*task));

        real->generatePreviewAndThumbnails(*task, grayImage(row.width, row.height));

        EXPECT_TRUE(real->hasPreviewAndThumbnails(*task));
        EXPECT_EQ(decodedSize(RenderPreviews::imagePreviewURL(*task).toLocalFile()), row.preview);
        EXPECT_EQ(decodedSize(RenderPreviews::imageThumbnailURL(*task).toLocalFile()), row.thumbnail);
        EXPECT_EQ(decodedSize(RenderPreviews::channelThumbnailsURL(*task).toLocalFile()), row.strip);
        const QString uuid = task->uuid();
        // The list stands in sorted order, as filesIn returns it. It covers the entire folder, so
        // any extra file fails the comparison, not just a missing one.
        EXPECT_EQ(filesIn(folder), (QStringList{QStringLiteral("cthumbs_%1.jpg").arg(uuid),
                                                QStringLiteral("preview_%1.jpg").arg(uuid),
                                                QStringLiteral("thumb_%1.jpg").arg(uuid)}))
            << "no temporary file is left behind";

        real->removePreviewAndThumbnails(*task);
        EXPECT_FALSE(real->hasPreviewAndThumbnails(*task));
        real->removePreviewAndThumbnails(*task); // missing files are no error
    }
}

// The display preference the engine was handed last draws the next preview: another stretch gives
// other pixels, and handing the first one back gives the first pixels again.
TEST_F(RenderPreviewsTest, TheNextPreviewFollowsTheDisplayPreference) {
    auto task = newTask();
    ASSERT_TRUE(task);
    const auto image = grayImage(120, 80);
    // Sets the preference on the engine, overwrites the version's pictures and loads the new
    // preview into memory, so the returned image does not change when the next call replaces the
    // file.
    auto previewWith = [&](std::int64_t stfType) {
        auto preferences = engine->preferences();
        preferences.display.stfType = stfType;
        engine->setPreferences(preferences);
        real->generatePreviewAndThumbnails(*task, image);
        return QImage(RenderPreviews::imagePreviewURL(*task).toLocalFile());
    };
    const QImage standard = previewWith(0);
    const QImage brighter = previewWith(1);
    ASSERT_FALSE(standard.isNull());
    // With equal sizes the inequality below can only come from the pixels.
    ASSERT_EQ(standard.size(), brighter.size());
    EXPECT_NE(standard, brighter);
    // An exact comparison holds although JPEG loses detail: the same source, stretch and encoder
    // settings give the same file, which decodes to the same pixels.
    EXPECT_EQ(previewWith(0), standard);
}

TEST_F(RenderPreviewsTest, RowsRunTopDownAndTheStripHoldsRedGreenBlueLeftToRight) {
    // Binned first (6144 × 4096 by 3) or not, the rows keep their order.
    for (const QSize size : {QSize(6144, 4096), QSize(120, 80)}) {
        auto task = newTask();
        ASSERT_TRUE(task);
        real->generatePreviewAndThumbnails(*task, redOverBlue(size.width(), size.height()));
        const QImage preview = QImage(RenderPreviews::imagePreviewURL(*task).toLocalFile())
                                   .convertToFormat(QImage::Format_RGB32);
        // 6144 × 4096 is brought to 2048 wide, and 4096 × 2048 / 6144 = 1365.3 gives 1365 rows;
        // 120 × 80 lies below the limit and keeps its size.
        ASSERT_EQ(preview.size(), size.width() > 2048 ? QSize(2048, 1365) : size);
        const int w = preview.width(), h = preview.height();
        // The samples lie an eighth of the height from the edges, far from the border between the
        // halves, where scaling and JPEG mix the colours. The margin of 100 levels in the checks
        // leaves room for the stretch and the compression.
        const QRgb top = preview.pixel(w / 2, h / 8), bottom = preview.pixel(w / 2, h * 7 / 8);
        EXPECT_GT(qRed(top), qBlue(top) + 100) << "the red half is on top";
        EXPECT_GT(qBlue(bottom), qRed(bottom) + 100) << "the blue half is at the bottom";
        // Both samples lie in the same row, so red and blue are alike for them and green is what
        // tells left from right.
        EXPECT_GT(qGreen(preview.pixel(w / 8, h / 2)), qGreen(preview.pixel(w * 7 / 8, h / 2)) + 100)
            << "green on the left";
    }

    auto task = newTask();
    ASSERT_TRUE(task);
    real->generatePreviewAndThumbnails(*task, redOverBlue(120, 80));

    const QImage strip(RenderPreviews::channelThumbnailsURL(*task).toLocalFile());
    // 120 × 80 gives planes of 64 × 42, since 80 × 64 / 120 = 42.67 is truncated; three of them
    // side by side make 192.
    ASSERT_EQ(strip.size(), QSize(192, 42));
    EXPECT_TRUE(strip.isGrayscale());
    // Takes coordinates within one plane: plane 1 at x = 10 is column 74 of the strip. The rows 5
    // and 36 used below lie well inside the upper and the lower half of the 42 rows.
    const auto level = [&](int plane, int x, int y) { return qGray(strip.pixel(plane * 64 + x, y)); };
    EXPECT_GT(level(0, 32, 5), level(0, 32, 36) + 100) << "red plane first, bright on top";
    EXPECT_GT(level(1, 10, 20), level(1, 54, 20) + 100) << "green plane second, bright on the left";
    // Green does not depend on the height, so its plane has to stay about level from top to
    // bottom; red or blue leaking into it would break this.
    EXPECT_NEAR(level(1, 10, 5), level(1, 10, 36), 30);
    EXPECT_GT(level(2, 32, 36), level(2, 32, 5) + 100) << "blue plane last, bright at the bottom";
}

// Feeds the strip maker known bytes without any stretch or JPEG between, so the values can be
// compared exactly. Pixel (3, 2) has blue 10, green 23 and red 198: row 2 of the strip must hold
// 198 in column 3, 23 in column 11 and 10 in column 19.
TEST(RenderPreviewsChannels, StripPlanesCopyRedGreenAndBlueBytes) {
    // 8 × 8 BGRA pixels: blue 10, green 20 + x, red 200 − y.
    std::vector<std::uint8_t> bytes(8 * 8 * 4);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            auto* p = &bytes[(y * 8 + x) * 4];
            p[0] = 10, p[1] = std::uint8_t(20 + x), p[2] = std::uint8_t(200 - y), p[3] = 255;
        }
    // The planes may be up to 64 wide, but the 8 × 8 source is not enlarged and the strip comes
    // out as 24 × 8. The row length of 32 is 8 pixels of 4 bytes.
    const auto strip = RenderPreviews::newChannelsImage({bytes.data(), 8, 8, 32}, 64);
    ASSERT_TRUE(strip);
    ASSERT_EQ(strip->format(), QImage::Format_Grayscale8);
    ASSERT_EQ(strip->size(), QSize(24, 8));
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const auto* row = strip->constScanLine(y);
            ASSERT_EQ(row[x], 200 - y);
            ASSERT_EQ(row[8 + x], 20 + x);
            ASSERT_EQ(row[16 + x], 10);
        }
    // Without pixels there is no strip, whatever the stated size.
    EXPECT_FALSE(RenderPreviews::newChannelsImage({nullptr, 8, 8, 32}, 64));
}

TEST(RenderPreviewsBinning, LargeImagesAreBinnedAndWholeLevelsStayWhole) {
    // The factor is the number of times 2048 fits whole into the longer side, and at least 1: 4095
    // stays at 1, 4096 gives 2 and 6248 gives 3. The binned image therefore still has at least
    // 2048 on that side if the original had, and the scaling after it never has to enlarge. The
    // row of 100 × 6144 shows that the height counts as well as the width.
    const struct {
        std::uint64_t width, height, factor;
    } table[] = {{4095, 100, 1}, {4096, 100, 2}, {100, 6144, 3}, {6248, 4176, 3}, {2048, 2048, 1}};
    for (const auto& row : table)
        EXPECT_EQ(RenderPreviews::previewBinning(row.width, row.height), row.factor)
            << row.width << "×" << row.height;

    // 8-bit levels are shown as they are (no transfer function): binned blocks of 10, 11, 10, 11
    // are 10.5 and must stay whole levels, or the chain would stretch the image instead. Three
    // bands (10/11, 100/101, 200/201) show the same levels binned or not.
    auto buffer = std::make_shared<PixelBuffer>(4098, 4);
    // Three bands of 1366 columns each. Within a band the columns alternate between two
    // neighbouring levels, so each block of 2 × 2 averages to a half level.
    buffer->mutableDataUsingBlock([](std::int64_t x, std::int64_t, float* p) {
        *p = float((x < 1366 ? 10 : x < 2732 ? 100 : 200) + x % 2);
    });
    const auto image = MOImage::initGrayImage(buffer);
    const auto whole = RenderPreviews::displayPixels(*image, false);
    const auto binned = RenderPreviews::displayPixels(*image, true);
    ASSERT_OK(whole);
    ASSERT_OK(binned);
    // The factor for 4098 is 2, so 4098 × 4 becomes 2049 × 2.
    ASSERT_EQ(binned->width, 2049u);
    ASSERT_EQ(binned->height, 2u);
    // One column in each band: binned column 100 covers the whole columns 200 and 201, 1000 covers
    // 2000 and 2001, and 2048 covers 4096 and 4097.
    for (const std::uint64_t x : {100, 1000, 2048}) {
        // The sum of the two whole pixels is compared with twice the binned one, which avoids
        // halves. A tolerance of 3 on the doubled value allows a difference of one and a half
        // levels.
        const int level = whole->bytes[4 * 2 * x] + whole->bytes[4 * (2 * x + 1)];
        EXPECT_NEAR(2 * binned->bytes[4 * x], level, 3) << x;
        // The second row and the red byte this time: in a gray image the channels are alike, so
        // the result has to be the same as for blue in the first row.
        EXPECT_NEAR(2 * binned->bytes[binned->rowBytes + 4 * x + 2], level, 3) << x;
    }
    // A straight line from 10 at level 0 to 201 at level 255 puts 100.5 at 90.5 / 191 × 255 =
    // 120.8. A curved transfer function would move the middle band away from there.
    EXPECT_NEAR(binned->bytes[4 * 1000], 121, 2) << "the middle band, linear";
}

TEST(RenderPreviewsBinning, TheScalingSourceAveragesWholeBlocksAndTheEdges) {
    // 9 × 5 BGRA pixels, byte c of pixel (x, y) = 10·x + y + c; largest side 2 gives blocks of
    // 4 × 4 (partial ones at the right and bottom edges).
    std::vector<std::uint8_t> bytes(9 * 5 * 4);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 9; ++x)
            for (int c = 0; c < 4; ++c)
                bytes[std::size_t((y * 9 + x) * 4 + c)] = std::uint8_t(10 * x + y + c);
    // The fields after the data are height, width and row length in that order: 5 rows of 9
    // pixels, 36 bytes each. Swapping the first two would still compile.
    const auto source = RenderPreviews::newScalingSource({bytes.data(), 5, 9, 36}, 2);
    ASSERT_OK(source);
    // Blocks of 4 cover 9 columns in three steps and 5 rows in two; the last column and the last
    // row are made from partial blocks.
    ASSERT_EQ(source->size(), QSize(3, 2));
    EXPECT_EQ(source->colorSpace(), QColorSpace(QColorSpace::SRgb));
    // Divides by the number of pixels the block really covers, and rounds halves up. The first
    // block averages 15 + 1.5 = 16.5 and gives 17; the corner block holds the single pixel (8, 4)
    // and gives 84. Dividing by 16 throughout would darken the edges.
    const auto mean = [](int x0, int x1, int y0, int y1) { // of 10·x + y over the block, rounded
        double sum = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                sum += 10 * x + y;
        return int(std::floor(sum / ((x1 - x0) * (y1 - y0)) + 0.5));
    };
    const struct {
        int x, y, x0, x1, y0, y1;
    } blocks[] = {
        {0, 0, 0, 4, 0, 4}, {1, 0, 4, 8, 0, 4}, {2, 0, 8, 9, 0, 4}, {0, 1, 0, 4, 4, 5}, {2, 1, 8, 9, 4, 5}};
    for (const auto& b : blocks) {
        const QRgb p = source->pixel(b.x, b.y);
        EXPECT_EQ(qBlue(p), mean(b.x0, b.x1, b.y0, b.y1)) << b.x << "," << b.y;
        // Red is byte 2 of each pixel and so lies exactly 2 above blue; a constant added to all
        // pixels moves the rounded mean by the same amount.
        EXPECT_EQ(qRed(p), mean(b.x0, b.x1, b.y0, b.y1) + 2) << b.x << "," << b.y;
    }
    // Nothing to reduce: a copy of the pixels.
    const auto same = RenderPreviews::newScalingSource({bytes.data(), 5, 9, 36}, 8);
    ASSERT_OK(same);
    // 8 fits into 9 just once, so the blocks are single pixels and the source stays wider than the
    // 8 asked for. This step reduces by whole blocks and leaves the exact size to the scaling that
    // follows.
    EXPECT_EQ(same->size(), QSize(9, 5));
}

TEST(RenderPreviewsBinning, ABinnedSkyLooksLikeTheWholeOne) {
    // Background 1000 with a gradient, Gaussian noise of 10 and a few stars.
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0, 10);
    auto buffer = std::make_shared<PixelBuffer>(4608, 3072);
    buffer->mutableDataUsingBlock([&](std::int64_t x, std::int64_t y, float* p) {
        // Puts one star in the middle of each cell of 512 × 512, which makes 9 × 6 = 54 of them.
        // The exponent over 8 is a Gaussian with a sigma of 2 pixels, and the gradient adds about
        // 154 from the first row to the last.
        const std::int64_t dx = x % 512 - 256, dy = y % 512 - 256;
        *p = 1000.0f + float(y) * 0.05f + noise(random) +
             30000.0f * std::exp(-float(dx * dx + dy * dy) / 8.0f);
    });
    const auto image = MOImage::initGrayImage(buffer);
    const auto whole = RenderPreviews::displayPixels(*image, false);
    const auto binned = RenderPreviews::displayPixels(*image, true);
    ASSERT_OK(whole);
    ASSERT_OK(binned);
    ASSERT_EQ(binned->width, 2304u);
    // Block levels of 64 × 64 whole pixels against the 32 × 32 binned ones they cover.
    double largest = 0, sum = 0;
    int blocks = 0;
    // Single pixels cannot be compared, as binning averages the noise away. Means over areas can:
    // 64 whole pixels and 32 binned ones span the same stretch of sky, which gives 72 × 48 = 3456
    // pairs of blocks.
    for (std::uint64_t by = 0; by < 3072 / 64; ++by)
        for (std::uint64_t bx = 0; bx < 4608 / 64; ++bx) {
            double a = 0, b = 0;
            for (std::uint64_t y = 0; y < 64; ++y)
                for (std::uint64_t x = 0; x < 64; ++x)
                    a += whole->bytes[(by * 64 + y) * whole->rowBytes + 4 * (bx * 64 + x)];
            for (std::uint64_t y = 0; y < 32; ++y)
                for (std::uint64_t x = 0; x < 32; ++x)
                    b += binned->bytes[(by * 32 + y) * binned->rowBytes + 4 * (bx * 32 + x)];
            // The divisors are the pixel counts of one block: 64 × 64 = 4096 whole and 32 × 32 =
            // 1024 binned.
            const double d = std::abs(a / 4096 - b / 1024);
            largest = std::max(largest, d);
            sum += d;
            ++blocks;
        }
    // The measured values are reported even when the test passes, so that a change in the stretch
    // shows how near it comes to the limits below.
    RecordProperty("largest", std::to_string(largest));
    std::printf("block level difference: mean %.2f, largest %.2f\n", sum / blocks, largest);
    // Binning first stretches less noise: the levels differ a little, not in kind.
    EXPECT_LT(sum / blocks, 8.0);
    EXPECT_LT(largest, 20.0);
}

TEST(RenderPreviewsFiles, AShorterSecondFileReplacesTheFirstWhole) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Versions/AB/preview.jpg"));
    // A picture with much detail compresses badly and gives a long file; the flat 16 × 16 one
    // written over it is far shorter. If the old file were overwritten in place without being cut,
    // its end would remain.
    QImage noisy(1024, 768, QImage::Format_RGB32);
    for (int y = 0; y < noisy.height(); ++y)
        for (int x = 0; x < noisy.width(); ++x)
            noisy.setPixel(x, y, qRgb((x * 37 + y * 11) % 256, (x * y) % 256, (x ^ y) % 256));
    ASSERT_TRUE(RenderPreviews::writeImage(noisy, path)) << "the folder is made first";
    const qint64 longSize = QFileInfo(path).size();

    QImage flat(16, 16, QImage::Format_RGB32);
    flat.fill(qRgb(40, 80, 120));
    // The reference: the same flat picture written to a path that held nothing before. The
    // replaced file has to match it byte for byte.
    const QString alone = dir.filePath(QStringLiteral("alone.jpg"));
    ASSERT_TRUE(RenderPreviews::writeImage(flat, alone));
    ASSERT_TRUE(RenderPreviews::writeImage(flat, path));

    QFile a(path), b(alone);
    ASSERT_TRUE(a.open(QIODevice::ReadOnly));
    ASSERT_TRUE(b.open(QIODevice::ReadOnly));
    const QByteArray written = a.readAll();
    EXPECT_LT(written.size(), longSize);
    EXPECT_EQ(written, b.readAll()) << "no tail of the longer old file";
    // The listing starts at the folder above, so a temporary file left beside the picture or one
    // level up would be seen.
    EXPECT_EQ(filesIn(dir.filePath(QStringLiteral("Versions"))),
              QStringList{QStringLiteral("AB/preview.jpg")});
    EXPECT_EQ(QImage(path).size(), QSize(16, 16));
}

TEST_F(RenderPreviewsTest, TheSystemDecoderReadsTheFiles) {
    // The other tests decode with Qt; an independent decoder shows that the files are ordinary
    // JPEGs and not merely ones that Qt accepts.
    const QString djpeg = QStandardPaths::findExecutable(QStringLiteral("djpeg"));
    if (djpeg.isEmpty())
        GTEST_SKIP() << "djpeg (libjpeg-turbo-progs) not installed";
    auto task = newTask();
    ASSERT_TRUE(task);
    real->generatePreviewAndThumbnails(*task, redOverBlue(300, 200));
    const struct {
        QUrl url;
        // The start of the portable pixmap that the decoder prints. 300 × 200 stays as it is for
        // the preview, the thumbnail has 200 × 256 / 300 = 170.7, rounded to 171 rows, and P5 for
        // the strip shows that it is stored with a single gray channel.
        const char* header; // colour (P6) or gray (P5), width and height
    } table[] = {{RenderPreviews::imagePreviewURL(*task), "P6\n300 200\n"},
                 {RenderPreviews::imageThumbnailURL(*task), "P6\n256 171\n"},
                 {RenderPreviews::channelThumbnailsURL(*task), "P5\n192 42\n"}};
    for (const auto& row : table) {
        QProcess process;
        process.start(djpeg, {QStringLiteral("-pnm"), row.url.toLocalFile()});
        ASSERT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        const QByteArray out = process.readAllStandardOutput();
        EXPECT_TRUE(out.startsWith(row.header)) << out.left(16).toStdString();
    }
}

// The three pictures are announced on the main queue, in order. A locked library's package gets
// none: they go to the process's own folder, are announced alike and count while it is locked;
// removing the version's pictures removes them too.
TEST_F(RenderPreviewsTest, PostsTheThreeUpdatesOnTheMainQueueAndKeepsALockedLibrarysOutsideItsPackage) {
    auto task = newTask();
    ASSERT_TRUE(task);
    const QString folder = task->baseURL().toLocalFile();
    using File = RenderPreviews::File;
    // Lists those of the version's three pictures that exist outside the package. heldFilePath can
    // give an empty path, which is skipped before asking for the file.
    const auto held = [&] {
        QStringList found;
        for (const File file : {File::Preview, File::Thumbnail, File::ChannelThumbnails})
            if (const QString path = RenderPreviews::heldFilePath(folder, task->uuid(), file);
                !path.isEmpty() && QFileInfo::exists(path))
                found << path;
        return found;
    };
    // Takes the index of the first of three new posts and also checks the total, so a picture
    // announced twice fails as well. An ASSERT in here leaves the lambda, not the test.
    const auto checkPosts = [&](std::size_t from) {
        const auto posts = document->picturePosts();
        ASSERT_EQ(posts.size(), from + 3);
        const QStringList names{QStringLiteral("DidUpdatePreviewNotification"),
                                QStringLiteral("DidUpdateThumbnailNotification"),
                                QStringLiteral("DidUpdateChannelThumbnailsNotification")};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(posts[from + i].name, names[int(i)]);
            EXPECT_EQ(posts[from + i].uuid, task->uuid());
            EXPECT_TRUE(posts[from + i].onMain);
        }
    };

    document->locked = true;
    // Written from a thread of its own, so that the onMain check proves the posts are moved to the
    // main queue. The thread can be joined first because the write does not wait for its posts to
    // be handled; spinUntil then lets them arrive.
    std::thread([&] { real->generatePreviewAndThumbnails(*task, grayImage(64, 48)); }).join();
    ASSERT_TRUE(spinUntil([&] { return document->picturePosts().size() == 3; }));
    checkPosts(0);
    EXPECT_FALSE(QFileInfo::exists(folder)) << "the locked library's package was written";
    EXPECT_EQ(held().size(), 3);
    EXPECT_FALSE(held().front().startsWith(folder));
    EXPECT_TRUE(real->hasPreviewAndThumbnails(*task));
    document->locked = false;
    EXPECT_FALSE(real->hasPreviewAndThumbnails(*task)) << "unlocked, only the package's count";
    // The library is unlocked by now, yet the pictures held outside the package have to go too.
    // Their removal is announced like that of others, which brings the posts from 3 to 6.
    real->removePreviewAndThumbnails(*task);
    EXPECT_TRUE(held().isEmpty());
    ASSERT_TRUE(spinUntil([&] { return document->picturePosts().size() == 6; }));
    checkPosts(3); // the held pictures went

    std::thread worker([&] { real->generatePreviewAndThumbnails(*task, grayImage(64, 48)); });
    worker.join();
    ASSERT_TRUE(spinUntil([&] { return document->picturePosts().size() == 9; }));
    checkPosts(6);
    EXPECT_TRUE(real->hasPreviewAndThumbnails(*task));
    // With the library unlocked the pictures go into the package and nothing is placed in the
    // process's own folder.
    EXPECT_TRUE(held().isEmpty());
}

// Removing a version's pictures (its render changed) tells the windows, as writing them does, so
// that a view drops the old picture and asks again; removing none tells nothing.
TEST_F(RenderPreviewsTest, RemovingThePicturesTellsTheWindowsOnTheMainQueue) {
    auto task = newTask();
    ASSERT_TRUE(task);
    real->generatePreviewAndThumbnails(*task, grayImage(64, 48));
    ASSERT_TRUE(spinUntil([&] { return document->picturePosts().size() == 3; }));

    // Removed from another thread, for the same reason as the writes above: the posts must reach
    // the main queue by themselves.
    std::thread([&] { real->removePreviewAndThumbnails(*task); }).join();
    ASSERT_TRUE(spinUntil([&] { return document->picturePosts().size() == 6; }));
    const auto posts = document->picturePosts();
    QStringList names;
    for (std::size_t i = 3; i < 6; ++i) {
        names << posts[i].name;
        EXPECT_EQ(posts[i].uuid, task->uuid());
        EXPECT_TRUE(posts[i].onMain);
    }
    EXPECT_EQ(names, (QStringList{QStringLiteral("DidUpdatePreviewNotification"),
                                  QStringLiteral("DidUpdateThumbnailNotification"),
                                  QStringLiteral("DidUpdateChannelThumbnailsNotification")}));

    real->removePreviewAndThumbnails(*task);
    // That nothing arrives can only be shown by waiting a limited time; 200 ms give a stray post
    // the chance to be handled.
    EXPECT_FALSE(
        spinUntil([&] { return document->picturePosts().size() > 6; }, std::chrono::milliseconds(200)))
        << "nothing was removed";
}

// The interval of one write carries the task's name, so that a trace tells the writes apart.
TEST_F(RenderPreviewsTest, TheWritesSignpostNamesTheTask) {
    auto task = newTask();
    ASSERT_TRUE(task);
    ASSERT_FALSE(task->name().isEmpty());
    // A Qt message handler is a plain function pointer, so the lambda below cannot capture
    // anything and reaches its list through statics. They outlive the test, hence the clear before
    // use, and the lock is there because messages may come from several threads.
    static std::mutex mutex;
    static QStringList lines;
    lines.clear();
    // Debug lines of this category have to be switched on, or the handler would see none of them.
    QLoggingCategory::setFilterRules(QStringLiteral("com.quillfern.Nightloom.RenderPreviews.debug=true"));
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
            std::lock_guard lock(mutex);
            if (type == QtDebugMsg)
                lines << message;
        });
    real->generatePreviewAndThumbnails(*task, grayImage(64, 48));
    // The former handler and the filter rules are restored before the first check, so a failure
    // does not leave the later tests without their messages.
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());
    std::lock_guard lock(mutex);
    // The duration between the bracket and the unit differs from run to run, so just the beginning
    // with the task's name and the ending are compared.
    const QString expected = QStringLiteral("generate preview and thumbnails: %1 [").arg(task->name());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString& line) {
        return line.startsWith(expected) && line.endsWith(QStringLiteral(" ms]"));
    })) << lines.join(QLatin1Char('\n')).toStdString();
}

TEST_F(RenderPreviewsTest, TwoWritersOfOneVersionLeaveOneCompleteFileEach) {
    auto task = newTask();
    ASSERT_TRUE(task);
    // The two images differ in shape and colour, and either writer may come last for each file.
    // The test leaves the winner open and asks for three files that decode, with no temporary file
    // beside them.
    std::thread a([&] { real->generatePreviewAndThumbnails(*task, grayImage(900, 600)); });
    std::thread b([&] { real->generatePreviewAndThumbnails(*task, redOverBlue(600, 900)); });
    a.join();
    b.join();
    EXPECT_EQ(filesIn(task->baseURL().toLocalFile()).size(), 3u);
    for (const QUrl& url : {RenderPreviews::imagePreviewURL(*task), RenderPreviews::imageThumbnailURL(*task),
                            RenderPreviews::channelThumbnailsURL(*task)}) {
        QImageReader reader(url.toLocalFile());
        EXPECT_FALSE(reader.read().isNull()) << reader.errorString().toStdString();
    }
}

TEST(RenderPreviewsPlaceholder, SizesFollowTheCanvas) {
    // The canvas is reduced to the given longest side and never enlarged, the other side is
    // truncated, and neither falls below 8: 4000 × 64 / 6000 = 42.67 gives 42, and 10 × 256 / 1000
    // = 2.56 becomes 8. An empty canvas gives the smallest picture, 8 × 8, not a null image.
    const struct {
        QSize canvas;
        int maxDim;
        QSize size;
    } table[] = {
        {{4000, 3000}, 256, {256, 192}}, {{100, 50}, 256, {100, 50}},  {{10, 1000}, 256, {8, 256}},
        {{0, 0}, 256, {8, 8}},           {{6000, 4000}, 64, {64, 42}}, {{16, 12}, 64, {16, 12}},
    };
    for (const auto& row : table) {
        const QImage image = templateImageThumbnail(row.canvas, row.maxDim);
        EXPECT_EQ(image.size(), row.size) << row.canvas.width() << "×" << row.canvas.height();
        EXPECT_EQ(image.pixel(0, 0), qRgb(0, 0, 0)) << "black frame";
        EXPECT_EQ(image.pixel(row.size.width() / 2, row.size.height() / 2), qRgb(85, 85, 85)) << "dark gray";
    }
}

TEST_F(RenderPreviewsTest, ReadersGivePlaceholdersUntilTheFilesExist) {
    std::shared_ptr<MOVersion> version;
    auto task = newTask(&version);
    ASSERT_TRUE(task);
    EXPECT_EQ(render::RenderPictures::engineOf(*document), engine) << "how callers reach these operations";
    // Canvas 16 × 12: placeholders of 16 × 12.
    EXPECT_FALSE(render::RenderPictures::hasImageThumbnail(*engine, version));
    EXPECT_EQ(render::RenderPictures::imageThumbnail(*engine, version).size(), QSize(16, 12));
    EXPECT_EQ(render::RenderPictures::imagePreviewURL(*engine, version),
              RenderPreviews::imagePreviewURL(*task))
        << "the URL whether or not the file exists";

    render::RenderPictures::generatePreviewAndThumbnails(*engine, version, grayImage(100, 50));
    // The call through RenderPictures hands the write to the background, unlike the direct calls
    // on real, so the files can be relied on only once the three posts have arrived.
    ASSERT_TRUE(spinUntil([&] { return document->picturePosts().size() == 3; }));
    EXPECT_TRUE(render::RenderPictures::hasImageThumbnail(*engine, version));
    EXPECT_EQ(render::RenderPictures::imageThumbnail(*engine, version).size(), QSize(100, 50));
    // Planes 0 to 2 are cut from the strip, 64 × 32 each for a 100 × 50 picture. An index outside
    // that range gives the placeholder of the canvas and no error.
    const struct {
        int index;
        QSize size;
    } planes[] = {{0, {64, 32}}, {1, {64, 32}}, {2, {64, 32}}, {3, {16, 12}}, {-1, {16, 12}}};
    for (const auto& row : planes)
        EXPECT_EQ(render::RenderPictures::channelThumbnail(*engine, version, row.index).size(), row.size)
            << row.index;

    // A broken thumbnail gives the placeholder, too.
    QFile broken(RenderPreviews::imageThumbnailURL(*task).toLocalFile());
    // The file still exists but no longer decodes, so this reader has to fall back on the result
    // of decoding and not on the file's presence.
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
    broken.write("not a jpeg");
    broken.close();
    EXPECT_EQ(render::RenderPictures::imageThumbnail(*engine, version).size(), QSize(16, 12));
}

// Views get their thumbnails read off the main thread: a request answers on the main queue,
// never before it returns, with the placeholder before the files exist and the thumbnail or a
// channel plane after; while a writer holds the thumbnail, requests still return at once.
TEST_F(RenderPreviewsTest, ThumbnailRequestsReadOffTheMainThreadAndAnswerOnIt) {
    std::shared_ptr<MOVersion> version;
    auto task = newTask(&version);
    ASSERT_TRUE(task);
    std::vector<QSize> sizes;
    bool allOnMain = true;
    // Runs on the main queue, the thread of the test itself, so the sizes need no lock. It
    // captures locals by reference, and the test therefore waits for all three answers before it
    // ends.
    const auto record = [&](QImage image) {
        allOnMain = allOnMain && dispatch::Queue::isMainThread();
        sizes.push_back(image.size());
    };
    // The index -1 asks for the whole thumbnail; 0 to 2 ask for one plane of the channel strip.
    render::RenderPictures::requestThumbnail(engine, version, -1, record);
    EXPECT_TRUE(sizes.empty()) << "answered on the calling thread";
    ASSERT_TRUE(spinUntil([&] { return sizes.size() == 1; }));
    EXPECT_EQ(sizes[0], QSize(16, 12)) << "the placeholder of the canvas";

    render::RenderPictures::generatePreviewAndThumbnails(*engine, version, grayImage(100, 50));
    ASSERT_TRUE(spinUntil([&] { return document->picturePosts().size() == 3; }));
    // Holds the thumbnail file alone. The strip is another file, so the plane requested below may
    // be answered during the hold or after it.
    HeldWrite writer(*document, RenderPreviews::imageThumbnailURL(*task));
    render::RenderPictures::requestThumbnail(engine, version, -1, record);
    render::RenderPictures::requestThumbnail(engine, version, 2, record);
    // A condition that stays false serves the main queue for the full 100 ms, which would deliver
    // the thumbnail if its read did not wait.
    spinUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(std::count(sizes.begin(), sizes.end(), QSize(100, 50)), 0)
        << "the thumbnail's read waits for the writer, the main thread does not";
    writer.release();
    ASSERT_TRUE(spinUntil([&] { return sizes.size() == 3; }));
    // The two reads finish in no fixed order, so their answers are sorted by width: the plane of
    // 64 comes before the picture of 100. The first entry is the earlier placeholder and stays in
    // place.
    std::sort(sizes.begin() + 1, sizes.end(), [](QSize a, QSize b) { return a.width() < b.width(); });
    EXPECT_EQ(sizes[1], QSize(64, 32)) << "the blue plane";
    EXPECT_EQ(sizes[2], QSize(100, 50));
    EXPECT_TRUE(allOnMain);
}

// A view that asks while it paints holds the main thread until its paint ends: the request's
// read must not wait for that thread. Here it is held (no event is served) until the pool is
// idle; one turn then hands over the picture.
TEST_F(RenderPreviewsTest, AnImageThumbnailAskedOnTheMainThreadIsReadWithoutIt) {
    std::shared_ptr<MOVersion> version;
    auto task = newTask(&version);
    ASSERT_TRUE(task);
    render::RenderPictures::generatePreviewAndThumbnails(*engine, version, grayImage(100, 50));
    ASSERT_TRUE(spinUntil([&] { return document->picturePosts().size() == 3; }));
    // Serves whatever the writes left on the main queue, so that the single turn further down has
    // just the new answer to hand over.
    spinUntil([] { return false; }, std::chrono::milliseconds(20));

    std::vector<std::pair<QSize, bool>> delivered;
    render::RenderPictures::requestImageThumbnail(
        engine, version, [&](QImage image, bool written) { delivered.emplace_back(image.size(), written); });
    // All work is done when nothing is queued, nothing waits and each worker of the pool is idle.
    // A read stuck behind the main thread would count as blocked or busy.
    const auto idle = [] {
        const auto pool = dispatch::poolStatistics();
        return pool.pending == 0 && pool.blocked == 0 && pool.idle == pool.threads;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Sleeps instead of using spinUntil, which would serve the main queue and so hide a read that
    // depends on it.
    while (!idle() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(idle()) << "the read waits for the main thread";
    EXPECT_TRUE(delivered.empty()) << "answered on the calling thread";
    // One turn of the event loop has to be enough. The flag delivered with the picture is true
    // because it came from the file and is not a placeholder.
    QCoreApplication::processEvents();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], std::pair(QSize(100, 50), true));
}

// A grid scrolled over thousands of versions asks for hundreds of thumbnails at once while
// previews are written. Reads that wait hold a few workers, not one each: the pool does not grow
// a worker for every waiting read.
TEST_F(RenderPreviewsTest, ManyWaitingThumbnailReadsHoldAFewWorkers) {
    std::shared_ptr<MOVersion> version;
    auto task = newTask(&version);
    ASSERT_TRUE(task);
    render::RenderPictures::generatePreviewAndThumbnails(*engine, version, grayImage(100, 50));
    ASSERT_TRUE(spinUntil([&] { return document->picturePosts().size() == 3; }));
    HeldWrite writer(*document, RenderPreviews::imageThumbnailURL(*task));

    const std::size_t width = dispatch::defaultWidth();
    // Far more requests than workers: with a width of 8 there are 100. One worker for each waiting
    // read would then stand out clearly against the limit.
    const std::size_t requests = 10 * width + 20;
    std::size_t delivered = 0;
    for (std::size_t i = 0; i < requests; ++i)
        render::RenderPictures::requestImageThumbnail(engine, version,
                                                      [&](QImage, bool written) { delivered += written; });
    // Waits until the reads have filled their share of workers and the pool has nothing more
    // queued; checking earlier could catch a pool that is still growing and pass by chance.
    ASSERT_TRUE(spinUntil([&] {
        const auto pool = dispatch::poolStatistics();
        return pool.blocked >= std::min(width, requests) && pool.pending == 0;
    }));
    EXPECT_LE(dispatch::poolStatistics().blocked, width);
    writer.release();
    // After the release each request has to be answered with the written picture, so none of those
    // that waited for their turn is lost. The flag adds 1 for a file and 0 for a placeholder.
    ASSERT_TRUE(spinUntil([&] { return delivered == requests; })) << delivered << " of " << requests;
}

TEST_F(RenderPreviewsTest, CompactionDeletesOnlyThePictureFiles) {
    std::shared_ptr<MOVersion> version;
    auto task = newTask(&version);
    ASSERT_TRUE(task);
    const QString folder = task->baseURL().toLocalFile();
    const QString uuid = task->uuid();
    QDir().mkpath(folder);
    // Empty files are enough, as compaction goes by name. The preview and the channel strip are
    // left out on purpose, to show that missing pictures cause no log line. The property list is
    // not a picture and has to survive.
    for (const QString& name :
         {QStringLiteral("thumb_%1.jpg"), QStringLiteral("lthumbs_%1.jpg"), QStringLiteral("%1.plist")}) {
        QFile file(QDir(folder).filePath(name.arg(uuid)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    {
        devlog::ScopedCapture log;
        render::RenderPictures::compact(*engine, version);
        ASSERT_TRUE(spinUntil([&] { return filesIn(folder).size() == 1; }));
        EXPECT_EQ(filesIn(folder), QStringList{QStringLiteral("%1.plist").arg(uuid)});
        EXPECT_TRUE(log.messages().isEmpty()) << "missing files are no failure";
    }

    // A preview that cannot be removed (here a folder in its place) is logged; the rest go.
    const QString stuck = QDir(folder).filePath(QStringLiteral("preview_%1.jpg").arg(uuid));
    // A folder with something inside cannot be deleted as a file, which makes this one removal
    // fail whatever the user's permissions are.
    ASSERT_TRUE(QDir().mkpath(stuck + QStringLiteral("/inside")));
    QFile thumb(QDir(folder).filePath(QStringLiteral("thumb_%1.jpg").arg(uuid)));
    ASSERT_TRUE(thumb.open(QIODevice::WriteOnly));
    thumb.close();
    devlog::ScopedCapture log;
    render::RenderPictures::compact(*engine, version);
    // Compaction runs in the background and no order between the deletion and the log line is
    // assumed, so both are awaited before the entries are counted.
    ASSERT_TRUE(spinUntil([&] { return !thumb.exists(); }));
    ASSERT_TRUE(spinUntil([&] { return !log.messages().isEmpty(); }));
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].subsystem, devlog::Subsystem::Default);
    EXPECT_TRUE(entries[0].message.startsWith(
        QStringLiteral("Failed to remove preview or thumbnail '%1': ").arg(stuck)))
        << entries[0].message.toStdString();
}

// Picture writes on a clock the test moves, with a fault standing for the file system.
class RenderPreviewsFailureTest : public RenderPreviewsTest {
protected:
    render::RenderEngineSettings settings() override {
        // Starts from the settings of the base class, which carry the real previews seam, and adds
        // the clock. Time then moves only when a test advances it, so holds of a minute cost no
        // waiting.
        auto s = RenderPreviewsTest::settings();
        s.clock = clock;
        return s;
    }
    QStringList failureLines(const devlog::ScopedCapture& log) const {
        QStringList lines;
        for (const QString& line : log.messages())
            if (line.startsWith(QStringLiteral("Unable to create")))
                lines << line;
        return lines;
    }

    std::shared_ptr<ManualRenderClock> clock = std::make_shared<ManualRenderClock>();
};

// While the disk is full, a burst of picture writes (an import, a view asking again and again)
// costs one attempt and one log line: every write waits for the hold, 5 s after the first
// failure, doubling with each failure to 60 s. Once there is room the next write after the hold
// writes the pictures, and a later failure is logged again.
TEST_F(RenderPreviewsFailureTest, AFullDiskIsTriedAgainLaterAndLoggedOncePerCause) {
    using namespace std::chrono_literals;
    std::atomic<int> attempts = 0;
    std::atomic<int> fault = ENOSPC;
    // The hook is asked at each attempt and answers with a system error number, or 0 to let the
    // write go ahead. Counting its calls therefore counts the attempts that got past the hold. It
    // refers to locals of the test and is taken out again at the end.
    real->setWriteFaultForTesting([&] {
        ++attempts;
        return fault.load();
    });
    std::vector<std::shared_ptr<render::RenderTask>> tasks;
    for (int i = 0; i < 4; ++i) {
        tasks.push_back(newTask());
        ASSERT_TRUE(tasks.back());
    }
    const auto image = grayImage(120, 80);
    const auto writeAll = [&](int rounds) {
        for (int round = 0; round < rounds; ++round)
            for (const auto& task : tasks)
                real->generatePreviewAndThumbnails(*task, image);
    };
    devlog::ScopedCapture log;
    // 25 rounds over 4 versions are 100 calls. The first one fails and starts the hold, which
    // applies to all versions and not just to the one that failed.
    writeAll(25);
    EXPECT_EQ(attempts.load(), 1);
    const QStringList lines = failureLines(log);
    ASSERT_EQ(lines.size(), 1) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Unable to create image preview: ")));
    EXPECT_TRUE(lines[0].startsWith(
        QStringLiteral("Unable to create image preview: Thumbnail file creation failed: ")))
        << lines[0].toStdString();
    // The reason appears exactly once, although the message is put together from more than one
    // layer.
    EXPECT_EQ(lines[0].count(QString::fromLocal8Bit(std::strerror(ENOSPC))), 1) << lines[0].toStdString();

    // The holds: 5 s, then 10 s, then 20 s; each failure after one is over tries once.
    const struct {
        std::chrono::seconds advance;
        int attempts;
    } steps[] = {{4s, 1}, {1s, 2}, {9s, 2}, {1s, 3}, {19s, 3}, {1s, 4}};
    // On the clock, with the first failure at 0 s: nothing is tried at 4 s, the second attempt
    // comes at 5 s and holds for 10 s, nothing at 14 s, the third comes at 15 s and holds for 20
    // s, nothing at 34 s, the fourth comes at 35 s. Each step makes 12 calls, so a hold that did
    // not start again at once would show as extra attempts.
    for (const auto& step : steps) {
        clock->advance(step.advance);
        writeAll(3);
        EXPECT_EQ(attempts.load(), step.attempts) << step.advance.count();
    }
    // They stop growing at a minute.
    for (int i = 0; i < 4; ++i) {
        clock->advance(60s);
        writeAll(1);
    }
    // The failures so far would have doubled the hold well beyond a minute. That 60 s still bring
    // exactly one more attempt shows the limit.
    const int before = attempts.load();
    clock->advance(60s);
    writeAll(1);
    EXPECT_EQ(attempts.load(), before + 1);
    EXPECT_EQ(failureLines(log).size(), 1) << "one cause, one line";
    for (const auto& task : tasks)
        EXPECT_FALSE(real->hasPreviewAndThumbnails(*task));

    // Room again: after the hold every version gets its pictures, at once.
    fault = 0;
    // The first write after the hold succeeds and lifts it, so the other three versions are
    // written in the same round without the clock moving again.
    clock->advance(60s);
    writeAll(1);
    for (const auto& task : tasks)
        EXPECT_TRUE(real->hasPreviewAndThumbnails(*task));
    EXPECT_EQ(failureLines(log).size(), 1);

    // A new failure after writes succeeded is logged again, and held from 5 s again.
    fault = ENOSPC;
    real->removePreviewAndThumbnails(*tasks[0]);
    const int now = attempts.load();
    writeAll(2);
    EXPECT_EQ(attempts.load(), now + 1);
    EXPECT_EQ(failureLines(log).size(), 2);
    // 5 s are enough for the next attempt, so the success in between has put the hold back to its
    // first length.
    clock->advance(5s);
    writeAll(1);
    EXPECT_EQ(attempts.load(), now + 2);
    // The hook holds references to counters of this test, and real is shared with the engine,
    // which may outlive them.
    real->setWriteFaultForTesting({});
}

// The writer tells a failure of the file system by the system error beneath it.
TEST(RenderPreviewsFiles, AFileThatCannotBeWrittenCarriesItsSystemError) {
    QTemporaryDir dir;
    // An ordinary file stands where the path below needs a folder, so the folder cannot be made
    // and the write fails for a reason of the file system.
    const QString blocker = dir.filePath(QStringLiteral("file"));
    QFile file(blocker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    QImage picture(8, 8, QImage::Format_ARGB32);
    picture.fill(Qt::gray);
    const auto written = RenderPreviews::writeImage(picture, blocker + QStringLiteral("/inside/x.jpg"));
    ASSERT_FALSE(written);
    const Error* system = written.error().underlyingError();
    ASSERT_TRUE(system);
    EXPECT_EQ(system->domain(), QStringLiteral("NSPOSIXErrorDomain"));
    EXPECT_NE(system->code(), 0);
    // The same picture can be written elsewhere, which shows that the path was the cause above and
    // not the image.
    EXPECT_OK(RenderPreviews::writeImage(picture, dir.filePath(QStringLiteral("ok/x.jpg"))));
    EXPECT_EQ(filesIn(dir.filePath(QStringLiteral("ok"))), QStringList{QStringLiteral("x.jpg")});
    const auto permissions = QFileInfo(dir.filePath(QStringLiteral("ok/x.jpg"))).permissions();
    EXPECT_TRUE(permissions & QFileDevice::ReadOther) << "readable by everyone";
    EXPECT_FALSE(permissions & (QFileDevice::WriteGroup | QFileDevice::WriteOther));
}

TEST(RenderPreviewsPaths, OnlyCanonicalUUIDsNameFiles) {
    const QString library = QStringLiteral("/tmp/Library.nllibrary");
    const QString good = QStringLiteral("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    // The folder is grouped by the first two characters of the identifier, here 0A, below
    // Versions.
    EXPECT_EQ(RenderPreviews::renderFolder(library, good),
              QStringLiteral("/tmp/Library.nllibrary/Versions/0A/0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"));
    EXPECT_EQ(RenderPreviews::filePath(QStringLiteral("/f"), good, RenderPreviews::File::ChannelThumbnails),
              QStringLiteral("/f/cthumbs_0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9.jpg"));
    // Anything that is not a complete identifier gives an empty path, so no name can lead out of
    // the library. The fourth entry has the right length of 36 characters and the last begins with
    // a valid identifier: neither a check of the length nor one of the beginning would be enough.
    for (const char* bad :
         {"../..", "", "../../../../../../../../../../../../../etc/x", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8/.",
          "0A/../../../../../../../../../../../../..", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9/../.."}) {
        const QString uuid = QString::fromLatin1(bad);
        EXPECT_TRUE(RenderPreviews::renderFolder(library, uuid).isEmpty()) << bad;
        for (auto file : {RenderPreviews::File::Preview, RenderPreviews::File::Thumbnail,
                          RenderPreviews::File::ChannelThumbnails, RenderPreviews::File::LayerThumbnails})
            EXPECT_TRUE(RenderPreviews::filePath(library, uuid, file).isEmpty()) << bad;
    }
}

// A previews seam whose writes wait until the test lets one finish.
class BlockingPreviews : public render::PreviewSeam {
public:
    void generatePreviewAndThumbnails(const render::RenderTask&, const std::shared_ptr<MOImage>&) override {
        // The count goes up after the wait, so finished tells the writes that were let through
        // from those that have merely begun.
        release.wait();
        ++finished;
    }
    bool hasPreviewAndThumbnails(const render::RenderTask&) override { return true; }
    void removePreviewAndThumbnails(const render::RenderTask&) override {}
    // Starts at zero: each write waits for a signal of its own, and one signal lets one write end.
    dispatch::Semaphore release{0};
    std::atomic<int> finished{0};
};

class RenderPreviewsThrottleTest : public RenderFixture {
protected:
    render::RenderEngineSettings settings() override {
        auto s = RenderFixture::settings();
        s.seams.previews = blocking;
        // Two cores are asked for, but the engine's write width may still come out differently on
        // a given machine, which the test checks before it relies on it.
        s.cores = 2;
        return s;
    }
    std::shared_ptr<BlockingPreviews> blocking = std::make_shared<BlockingPreviews>();
};

TEST_F(RenderPreviewsThrottleTest, AWriteWidthOfTwoLetsTwoCallsReturnAtOnce) {
    if (engine->writeWidth() != 2)
        GTEST_SKIP() << "needs a machine of at least two physical cores";
    auto version = plainVersion(QStringLiteral("Frame"));
    engine->renderOptions(version);
    std::atomic<int> returned{0};
    // The calls are made on a thread of their own because the third is expected to block; on the
    // test's thread nobody would be left to signal.
    std::thread producer([&] {
        for (int i = 0; i < 5; ++i) {
            render::RenderPictures::generatePreviewAndThumbnails(*engine, version, grayImage(8, 8));
            ++returned;
        }
    });
    const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    ASSERT_TRUE(spinUntil([&] { return returned == 2; }));
    // With two writes always open, each one that ends lets one more call return: 2 returned with
    // none finished, then 3 with 1, 4 with 2 and 5 with 3.
    for (int done = 1; done <= 3; ++done) {
        // Gives a call that wrongly gets through the time to be counted; without the pause the
        // check could pass before it returned.
        settle();
        EXPECT_EQ(returned, done + 1) << "the next call waits for a write to end";
        blocking->release.signal();
        ASSERT_TRUE(spinUntil([&] { return returned == done + 2; }));
        EXPECT_EQ(blocking->finished, done);
    }
    producer.join();
    // All five calls have returned, but two writes are still waiting. They have to be let go
    // before the test ends, or their workers would stay blocked.
    blocking->release.signal();
    blocking->release.signal();
    ASSERT_TRUE(spinUntil([&] { return blocking->finished == 5; }));
}

TEST_F(RenderPreviewsTest, TheStripCarriesAGrayGammaProfileAndThePicturesSRGB) {
    auto task = newTask();
    ASSERT_TRUE(task);
    real->generatePreviewAndThumbnails(*task, redOverBlue(300, 200));

    const QString stripPath = RenderPreviews::channelThumbnailsURL(*task).toLocalFile();
    const QByteArray profile = embeddedICCProfile(stripPath);
    ASSERT_EQ(profile, jpeg_writer::grayGamma22Profile());
    // 128 bytes of header and the 4-byte tag count at offset 128 have to be there before the
    // fields below are read.
    ASSERT_GE(profile.size(), 132);
    EXPECT_EQ(bigEndian32(profile, 0), std::uint32_t(profile.size()));
    EXPECT_EQ(profile.mid(16, 4), "GRAY");
    EXPECT_EQ(profile.mid(20, 4), "XYZ ");
    EXPECT_EQ(profile.mid(36, 4), "acsp");
    // The tag table names the gray curve; it is a single gamma of 2.2 (u8.8).
    QByteArray curve;
    const std::uint32_t count = bigEndian32(profile, 128);
    QStringList signatures;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The tag table begins after the count, with 12 bytes for each entry: signature, offset
        // and size, 4 bytes each. The third tag, for example, stands at 132 + 24 = 156.
        const qsizetype entry = 132 + 12 * qsizetype(i);
        const std::uint32_t offset = bigEndian32(profile, entry + 4), size = bigEndian32(profile, entry + 8);
        // Checked before the tag's data is taken out, as a range beyond the profile would be cut
        // short without notice.
        ASSERT_LE(offset + size, std::uint32_t(profile.size()));
        EXPECT_EQ(offset % 4, 0u);
        signatures << QString::fromLatin1(profile.mid(entry, 4));
        if (profile.mid(entry, 4) == "kTRC")
            curve = profile.mid(offset, size);
    }
    EXPECT_EQ(signatures, (QStringList{"desc", "wtpt", "kTRC", "cprt"}));
    // The curve has one entry, 02 33, in eighths of a byte pair: 2 + 51 / 256 = 2.199. The length
    // of 14 is given because the literal contains zeros.
    EXPECT_EQ(curve, QByteArray("curv\0\0\0\0\0\0\0\x01\x02\x33", 14));

    const QImage strip(stripPath);
    EXPECT_EQ(strip.size(), QSize(192, 42)) << "the profile does not disturb the decoder";
    for (const QUrl& url :
         {RenderPreviews::imagePreviewURL(*task), RenderPreviews::imageThumbnailURL(*task)}) {
        QImageReader reader(url.toLocalFile());
        EXPECT_EQ(reader.read().colorSpace(), QColorSpace(QColorSpace::SRgb)) << url.toString().toStdString();
    }

    // Little CMS takes the embedded profile and turns the strip into sRGB levels: a gamma-2.2 gray
    // maps to nearly the same sRGB level.
    const QString jpgicc = QStandardPaths::findExecutable(QStringLiteral("jpgicc"));
    if (jpgicc.isEmpty())
        GTEST_SKIP() << "jpgicc (liblcms2-utils) not installed";
    QTemporaryDir out;
    const QString converted = out.filePath(QStringLiteral("srgb.jpg"));
    QProcess process;
    process.start(jpgicc, {QStringLiteral("-e"), QStringLiteral("-q95"), stripPath, converted});
    ASSERT_TRUE(process.waitForFinished(30000));
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    const QImage srgb = QImage(converted).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(srgb.size(), strip.size());
    // Points in all three planes, on bright and dark parts: columns 74 and 118 are x = 10 and x =
    // 54 of the green plane, and 160 is the middle of the blue one.
    for (const QPoint p : {QPoint(32, 5), QPoint(32, 36), QPoint(74, 20), QPoint(118, 20), QPoint(160, 36)}) {
        const QRgb c = srgb.pixel(p);
        EXPECT_NEAR(qRed(c), qGray(strip.pixel(p)), 12) << p.x() << "," << p.y();
        EXPECT_NEAR(qRed(c), qBlue(c), 3) << "still gray";
    }
}

TEST_F(RenderPreviewsTest, RemovalDeletesTheWholeFolderAndLogsAMissingOne) {
    std::shared_ptr<MOVersion> version, other;
    auto task = newTask(&version);
    auto otherTask = newTask(&other);
    ASSERT_TRUE(task && otherTask);
    const QString folder = task->baseURL().toLocalFile();
    const QString otherFolder = otherTask->baseURL().toLocalFile();
    real->generatePreviewAndThumbnails(*task, grayImage(64, 48));
    real->generatePreviewAndThumbnails(*otherTask, grayImage(64, 48));
    // A file that is not a picture, to show that removal takes the whole folder, where compaction
    // would have kept it.
    QFile options(QDir(folder).filePath(task->uuid() + QStringLiteral(".plist")));
    ASSERT_TRUE(options.open(QIODevice::WriteOnly));
    options.close();

    {
        devlog::ScopedCapture log;
        // The folder is checked right after the call, so removal has to be complete when it
        // returns.
        engine->remove(version);
        EXPECT_FALSE(QFileInfo::exists(folder));
        EXPECT_TRUE(log.messages().isEmpty()) << log.messages().join('\n').toStdString();
    }
    EXPECT_EQ(filesIn(otherFolder).size(), 3u) << "another version's folder stays";
    EXPECT_TRUE(engine->existingTask(task->uuid())) << "the task stays open";

    // A capture of its own, opened after the first has closed, so that it holds nothing but the
    // lines of the second removal.
    devlog::ScopedCapture log;
    engine->remove(version);
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].subsystem, devlog::Subsystem::Default);
    // The folder appears with its full path first and then by its last component alone, which is
    // the version's identifier.
    EXPECT_EQ(entries[0].message,
              QStringLiteral("Failed to remove version render cache '%1': The folder “%2” doesn’t exist.")
                  .arg(folder, task->uuid()));
    EXPECT_EQ(filesIn(otherFolder).size(), 3u);
}

TEST(RenderPicturesImage, TheDisplayPictureRunsTopDownInSRGB) {
    const auto picture = render::RenderPictures::newAutoSTFImage(*redOverBlue(120, 80));
    ASSERT_OK(picture);
    ASSERT_EQ(picture->size(), QSize(120, 80));
    EXPECT_EQ(picture->colorSpace(), QColorSpace(QColorSpace::SRgb));
    // No file and no JPEG lie between here, but the checks keep the same margins as for the
    // preview because the levels still depend on the automatic stretch.
    const auto at = [&](int x, int y) { return picture->pixel(x, y); };
    EXPECT_GT(qRed(at(60, 10)), qBlue(at(60, 10)) + 100) << "red on top";
    EXPECT_GT(qBlue(at(60, 70)), qRed(at(60, 70)) + 100) << "blue at the bottom";
    EXPECT_GT(qGreen(at(10, 40)), qGreen(at(110, 40)) + 100) << "green on the left";
    EXPECT_EQ(qAlpha(at(0, 0)), 255);

    const auto gray = render::RenderPictures::newAutoSTFImage(*grayImage(40, 30));
    ASSERT_OK(gray);
    EXPECT_EQ(gray->size(), QSize(40, 30));
    const QRgb c = gray->pixel(7, 9);
    // The picture has colour channels even for a single plane, and they have to stay equal, or the
    // stretch would have tinted it.
    EXPECT_TRUE(qRed(c) == qGreen(c) && qGreen(c) == qBlue(c)) << "a gray image stays gray";

    EXPECT_FALSE(render::RenderPictures::newAutoSTFImage(*MOImage::init()))
        << "no layers: an error, not a crash";
}
