/*
 * Writes small movies through MovieExporter into a temporary folder and checks them from outside:
 * ffprobe reports codec, sizes, counts and times, and ffmpeg decodes a frame back to RGB pixels.
 * The fixture's image sources stand in for the application's pictures, so a test sets image size,
 * movie size and rate separately. Failure tests compare the folder and the bytes of an earlier
 * movie before and after a refused write. The frame rate control's test uses no fixture, so it
 * also runs where the two tools are not installed.
 */
#include "export/MovieExporter.h"
#include "platform/Progress.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl::exporting {
namespace {

// What ffprobe reads of the movie's video stream; empty when it cannot.
QStringList probe(const QString& path, const QStringList& arguments) {
    QProcess process;
    // With csv=p=0 ffprobe prints bare values without a section name, so an expected line reads
    // like "h264,64,48,5".
    process.start(QStringLiteral("ffprobe"), QStringList{"-v", "error", "-select_streams", "v:0"} +
                                                 arguments + QStringList{"-of", "csv=p=0", path});
    // waitForFinished is also false when the program could not be started, so that case gives an
    // empty list too.
    if (!process.waitForFinished(60'000) || process.exitCode() != 0)
        return {};
    // The output ends in a newline; skipping empty parts keeps a last empty string out of the
    // list, which callers compare whole.
    QStringList lines = QString::fromUtf8(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    // A frame with side data ends its line with an empty field.
    for (QString& line : lines)
        while (line.endsWith(u','))
            line.chop(1);
    return lines;
}

class MovieExporterTests : public ::testing::Test {
protected:
    // Both the skip and the failed assertion return from SetUp, and googletest then leaves out the
    // test's body.
    void SetUp() override {
        if (QStandardPaths::findExecutable("ffprobe").isEmpty() ||
            QStandardPaths::findExecutable("ffmpeg").isEmpty())
            GTEST_SKIP() << "ffprobe and ffmpeg read what we write";
        ASSERT_TRUE(m_dir.isValid());
    }
    QString path(const QString& name = "movie.mov") const { return m_dir.filePath(name); }
    // Image i takes colour i modulo the count: red and green give red, green, red, green, red for
    // five images. The list must not be empty, as the modulo would divide by zero. The colours
    // move into the closure, so the source outlives the call that made it. The size is the image's
    // own and may differ from the movie's.
    static MovieExporter::FrameSource solid(std::vector<QColor> colors, QSize size) {
        return [colors = std::move(colors), size](std::size_t i) -> Expected<QImage> {
            QImage image(size, QImage::Format_ARGB32);
            image.fill(colors[i % colors.size()]);
            return image;
        };
    }
    // The first decoded frame as RGB.
    QImage firstFrame(const QString& movie, QSize size) {
        QProcess process;
        process.start("ffmpeg", {"-v", "error", "-i", movie, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                                 "rgb24", "-"});
        if (!process.waitForFinished(60'000))
            return {};
        const QByteArray bytes = process.readAllStandardOutput();
        // Exactly three bytes per pixel are needed, 921600 for 640 × 480. The QImage below reads
        // the buffer without knowing its length, so a short answer must stop here.
        if (bytes.size() != qsizetype(size.width()) * size.height() * 3)
            return {};
        // The line length is given because rgb24 rows are packed, while QImage otherwise expects
        // rows padded to four bytes. The image only borrows the bytes, which die on return, hence
        // the deep copy.
        return QImage(reinterpret_cast<const uchar*>(bytes.constData()), size.width(), size.height(),
                      size.width() * 3, QImage::Format_RGB888)
            .copy();
    }
    QTemporaryDir m_dir;
};

TEST_F(MovieExporterTests, FramesFollowEachOtherAtTheFrameRate) {
    ASSERT_TRUE(MovieExporter::writeFrames(5, solid({Qt::red, Qt::green}, {64, 48}), path(), {64, 48}, 10));
    EXPECT_EQ(
        probe(path(), {"-count_frames", "-show_entries", "stream=codec_name,width,height,nb_read_frames"}),
        QStringList{"h264,64,48,5"});
    // At 10 frames per second, frame i starts at i / 10 seconds.
    EXPECT_EQ(probe(path(), {"-show_entries", "frame=pts_time"}),
              (QStringList{"0.000000", "0.100000", "0.200000", "0.300000", "0.400000"}));
    // Readable as other written files are, not only by its owner as its temporary file was.
    EXPECT_TRUE(QFile::permissions(path()) & QFileDevice::ReadOther);
}

TEST_F(MovieExporterTests, FramesAreCutToEvenSizesAndImagesCentredOnBlack) {
    const struct {
        QSizeF wanted;
        QSize written;
    } sizes[] = {{{640.7, 480.2}, {640, 480}}, {{641, 481}, {640, 480}}, {{3, 3}, {2, 2}}};
    for (const auto& s : sizes)
        EXPECT_EQ(MovieExporter::movieSize(s.wanted), s.written) << s.wanted.width();
    // A width of 1.5 has no even size above zero, and a QSize is empty as soon as one side is,
    // whatever the height.
    EXPECT_TRUE(MovieExporter::movieSize({1.5, 100}).isEmpty());

    // A larger image shows its middle part, a smaller one sits in the middle of black margins.
    QImage large(800, 600, QImage::Format_ARGB32);
    large.fill(Qt::blue);
    // The cut starts at ((800 - 640) / 2, (600 - 480) / 2) = (80, 60), so its last pixel is (80 +
    // 639, 60 + 479) = (719, 539).
    large.setPixel(80, 60, qRgb(255, 0, 0));   // becomes the frame's (0, 0)
    large.setPixel(719, 539, qRgb(0, 255, 0)); // becomes (639, 479)
    const QImage cut = MovieExporter::frame(large, {640, 480});
    EXPECT_EQ(cut.pixel(0, 0), qRgb(255, 0, 0));
    EXPECT_EQ(cut.pixel(639, 479), qRgb(0, 255, 0));
    QImage small(320, 240, QImage::Format_ARGB32);
    small.fill(Qt::white);
    const QImage framed = MovieExporter::frame(small, {640, 480});
    // The margins are (640 - 320) / 2 = 160 and (480 - 240) / 2 = 120 wide, so the image covers
    // 160 to 479 across and 120 to 359 down. The four pixels lie on either side of two opposite
    // corners.
    EXPECT_EQ(framed.pixel(159, 119), qRgb(0, 0, 0));
    EXPECT_EQ(framed.pixel(160, 120), qRgb(255, 255, 255));
    EXPECT_EQ(framed.pixel(479, 359), qRgb(255, 255, 255));
    EXPECT_EQ(framed.pixel(480, 360), qRgb(0, 0, 0));

    // Decoded from the movie: the white image inside black margins.
    ASSERT_TRUE(MovieExporter::writeFrames(1, solid({Qt::white}, {320, 240}), path(), {641, 481}, 2));
    EXPECT_EQ(probe(path(), {"-show_entries", "stream=width,height"}), QStringList{"640,480"});
    const QImage decoded = firstFrame(path(), {640, 480});
    ASSERT_FALSE(decoded.isNull());
    // H.264 coding and the colour conversion shift values a little, so these are limits rather
    // than equalities, and the points near the corner stay five pixels off the edge.
    EXPECT_LT(qGray(decoded.pixel(100, 100)), 30);
    EXPECT_GT(qGray(decoded.pixel(320, 240)), 225);
    EXPECT_GT(qGray(decoded.pixel(165, 125)), 200);
    EXPECT_LT(qGray(decoded.pixel(155, 115)), 50);
}

TEST_F(MovieExporterTests, FailuresKeepWhatWasThereAndEmptyMoviesAreFine) {
    // An image that cannot become a frame is skipped without a gap.
    auto someFail = [](std::size_t i) -> Expected<QImage> {
        if (i == 1)
            return std::unexpected(Error::cancelled());
        QImage image(16, 16, QImage::Format_ARGB32);
        image.fill(Qt::gray);
        return image;
    };
    ASSERT_TRUE(MovieExporter::writeFrames(3, someFail, path(), {16, 16}, 1));
    // Images 0 and 2 remain; the second is shown at 1 second, not 2, because times count written
    // frames.
    EXPECT_EQ(probe(path(), {"-show_entries", "frame=pts_time"}), (QStringList{"0.000000", "1.000000"}));

    // An existing movie is replaced, keeping its permissions; a write that cannot start keeps it.
    QFile::setPermissions(path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    ASSERT_TRUE(MovieExporter::writeFrames(4, solid({Qt::red}, {16, 16}), path(), {16, 16}, 5));
    EXPECT_EQ(QFile::permissions(path()) & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
              QFileDevice::ReadGroup);
    EXPECT_EQ(probe(path(), {"-count_frames", "-show_entries", "stream=nb_read_frames"}), QStringList{"4"});
    const QByteArray before = [&] {
        QFile file(path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    // A rate of 0 is refused, and so is the 1 × 1 size on the next line, which cuts down to
    // nothing.
    EXPECT_FALSE(MovieExporter::writeFrames(2, solid({Qt::red}, {16, 16}), path(), {16, 16}, 0));
    EXPECT_FALSE(MovieExporter::writeFrames(2, solid({Qt::red}, {16, 16}), path(), {1, 1}, 5));
    QFile kept(path());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), before);
    // Hidden files are listed too, so a temporary file with a leading dot would show up.
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"movie.mov"})
        << "no temporary file is left";

    // A cancelled write leaves nothing.
    auto progress = Progress::makeDiscrete(3);
    // Cancelled before the write begins, and at a path not used so far, so a file found there
    // could only come from this call.
    progress->cancel();
    const auto cancelled =
        MovieExporter::writeFrames(3, solid({Qt::red}, {16, 16}), path("c.mov"), {16, 16}, 5, progress.get());
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().code(), Error::userCancelled);
    EXPECT_FALSE(QFile::exists(path("c.mov")));

    // A folder at the path: nothing is written.
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("folder.mov"));
    EXPECT_FALSE(MovieExporter::writeFrames(1, solid({Qt::red}, {16, 16}), path("folder.mov"), {16, 16}, 5));
    EXPECT_TRUE(QDir(path("folder.mov")).isEmpty());

    // No images: a finished movie without frames.
    ASSERT_TRUE(MovieExporter::writeFrames(0, solid({Qt::red}, {16, 16}), path("empty.mov"), {16, 16}, 5));
    EXPECT_TRUE(QFile::exists(path("empty.mov")));
    EXPECT_TRUE(probe(path("empty.mov"), {"-show_entries", "packet=pts_time"}).isEmpty());
}

TEST(MovieAccessoryTests, FrameRatePopUpStartsAtTwo) {
    std::unique_ptr<QWidget> accessory(MovieExporter::accessoryView());
    auto* popUp = accessory->findChild<QComboBox*>("fpsPopUpButton");
    ASSERT_TRUE(popUp);
    EXPECT_EQ(popUp->count(), 5);
    EXPECT_EQ(MovieExporter::selectedFrameRate(accessory.get()), 2);
    // Chosen by its text, so the test does not depend on the order of the entries.
    popUp->setCurrentIndex(popUp->findText("30"));
    EXPECT_EQ(MovieExporter::selectedFrameRate(accessory.get()), 30);
}

} // namespace
} // namespace nl::exporting
