/*
 * Checks the export end to end: target names and sizes are planned from settings, small synthetic
 * images are written in each format, and the files are read back and compared with values worked
 * out by hand. The fixture gives every test its own temporary library and output folder, so files
 * of one test cannot affect the names planned in another. The FITS tests write through
 * writeExportImage with an ExportPicture, whose geometry drives the plate solution and whose
 * metadata drives the header cards. They then read the file with the library's own reader, with
 * astropy in a Python process, or with both. Where astropy is missing, a test skips what depends
 * on it, and the checks made before that point still count.
 */
#include "astrometry/WCS.h"
#include "export/ExportDriver.h"
#include "image/ImageDocument.h"
#include "image/ImageTestSupport.h"
#include "image/MOImage.h"
#include "image/SampleValues.h"
#include "image/engine/NLITypeIdentifiers.h"
#include "model/MOAlbum.h"
#include "model/MOVersion.h"
#include "model/support/LibraryBuilder.h"
#include "render/previews/RenderPreviews.h"
#include "support/PythonPeer.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace nl::exporting {
namespace {

// Members are destroyed in reverse order of declaration, so the fixture lets go of its library
// document before m_dir deletes the folder that holds it. Keep m_dir first.
class ExportDriverTests : public ::testing::Test {
protected:
    void SetUp() override {
        // The fatal form matters here: without a valid temporary directory, every path built below
        // would point somewhere else.
        ASSERT_TRUE(m_dir.isValid());
        m_document = test::TestLibraryDocument::make(m_dir.filePath("library"));
        ASSERT_TRUE(m_document);
        m_out = m_dir.filePath("out");
        QDir().mkpath(m_out);
    }
    // Lower-casing is switched off for files and folders, so the names expected by the tests keep
    // the case of the names they set. With no folder elements the files land directly in m_out.
    ExportSettings settings(QStringList file, QStringList folder = {}) {
        ExportSettings s;
        s.destination = m_out;
        s.format.format = ExportFormat::Png;
        s.fileName.elements = std::move(file);
        s.fileName.makeLowerCase = false;
        s.folderName.elements = std::move(folder);
        s.folderName.makeLowerCase = false;
        return s;
    }
    // Strips the random temporary folder from the planned paths and keeps their order, so a plan
    // can be compared with a literal list.
    QStringList relativePaths(const std::vector<ExportTarget>& targets) const {
        QStringList paths;
        for (const auto& t : targets)
            paths << QDir(m_out).relativeFilePath(t.path);
        return paths;
    }
    // Every row runs from 0 up to (w - 1) / w, for example 0 to 0.975 for a width of 40. The
    // picture has a real range to scale, yet needs no test data on disk.
    static std::shared_ptr<MOImage> ramp(std::uint64_t w, std::uint64_t h) {
        std::vector<float> values(w * h);
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = float(i % w) / float(w);
        return MOImage::initGrayImage(test::bufferWith(w, h, values));
    }
    QTemporaryDir m_dir;
    QString m_out;
    std::shared_ptr<test::TestLibraryDocument> m_document;
    test::ScopedStatisticsClass m_stats{test::ReferenceStatistics::factory()};
};

// Two versions share the name A and the third holds path separators, so one set of versions covers
// the counter, the collision suffix and the cleaning of names. Each slash becomes an underscore
// while the dots stay, which turns "../../x" into ".._.._x".
TEST_F(ExportDriverTests, NamesCountFromTheStartAndNeverCollide) {
    test::LibraryBuilder build(m_document->context());
    auto top = build.album("Deep Sky");
    auto album = build.album("M 31", 1, top);
    std::vector<std::shared_ptr<MOVersion>> versions;
    for (const char* name : {"A", "A", "../../x"}) {
        versions.push_back(build.loose(album));
        versions.back()->setName(name);
        versions.back()->setObjectName(name);
    }
    // Elements ending in a colon are replaced by a value, while "-" goes into the name as it
    // stands. The counter starts at 5 and is padded to 3 digits, so the three versions get 005,
    // 006 and 007 in the order given, and the two called A need no suffix.
    ExportSettings s = settings({"name:", "-", "counter:"});
    s.fileName.counterStart = 5;
    s.fileName.counterDigits = 3;
    EXPECT_EQ(relativePaths(planExport(versions, s)),
              (QStringList{"A-005.png", "A-006.png", ".._.._x-007.png"}));

    // Files already there and names given earlier in the same export get " 2", " 3".
    QFile existing(QDir(m_out).filePath("A.png"));
    // An empty file is enough, because only its presence in the destination matters to the plan.
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.close();
    // The folder is built from the album and its parent, "Deep Sky/M 31". The existing A.png lies
    // in the destination itself and not in that folder, so the first A keeps its plain name and
    // only the second needs a suffix.
    s = settings({"name:"}, {"path:"});
    EXPECT_EQ(relativePaths(planExport(versions, s)),
              (QStringList{"Deep Sky/M 31/A.png", "Deep Sky/M 31/A 2.png", "Deep Sky/M 31/.._.._x.png"}));
    // Now the files go beside the existing A.png. The first version has to take "A 2", and the
    // second gets "A 3" although "A 2" is only planned and not on disk.
    s = settings({"name:"});
    EXPECT_EQ(relativePaths(planExport(versions, s)), (QStringList{"A 2.png", "A 3.png", ".._.._x.png"}));
    // An object name cannot climb out of the destination.
    s = settings({"object:"}, {"object:"});
    // The slash after m_out belongs to the check: without it a sibling folder whose name merely
    // begins with "out" would pass too.
    for (const auto& target : planExport(versions, s))
        EXPECT_TRUE(target.path.startsWith(m_out + u'/')) << target.path.toStdString();
}

// Works through the rules on one format object, so each assignment stays in force for the checks
// after it. Fitting uses the smaller of the two factors: 2048 × 1000 in 1024 × 768 gives 0.5 and
// 0.768, hence 1024 × 500, while 1000 × 1536 is bound by its height and becomes 500 × 768.
TEST_F(ExportDriverTests, SizeRulesScaleTheRenderedImage) {
    ExportFormat f;
    EXPECT_EQ(exportSize(f, {2000, 1000}), QSize(2000, 1000));
    f.relativeSizeType = ExportFormat::FitWithin;
    f.fitWithinWidth = 1024;
    f.fitWithinHeight = 768;
    EXPECT_EQ(exportSize(f, {2048, 1000}), QSize(1024, 500));
    EXPECT_EQ(exportSize(f, {1000, 1536}), QSize(500, 768));
    // The factors are 10.24 and 15.36; the smaller one gives 1024 × 512.
    EXPECT_EQ(exportSize(f, {100, 50}), QSize(1024, 512)) << "smaller images are enlarged to fit";
    f.relativeSizeType = ExportFormat::PercentSize;
    f.relativeSize = 50;
    // Half of 101 is 50.5, which rounds up to 51.
    EXPECT_EQ(exportSize(f, {101, 40}), QSize(51, 20));
    f.relativeSize = 0.01;
    // 0.01 % of 100 pixels is a hundredth of a pixel, so the result is held at 1 on both sides; an
    // image with a side of zero could not be written.
    EXPECT_EQ(exportSize(f, {100, 40}), QSize(1, 1));
}

// Each code writes its file type: the FITS sample format in the header, the image formats read
// back by Qt's readers.
TEST_F(ExportDriverTests, EachCodeWritesItsFileType) {
    const auto image = ramp(40, 20);
    // The caller's changes are applied before the extension is asked for, so the file name follows
    // the final format. The path comes back even when writing failed: the failure is recorded with
    // the error's text, and the reads that follow fail as well.
    auto written = [&](qint64 code, const QString& name, auto&& adjust) {
        ExportFormat f;
        f.format = code;
        adjust(f);
        const QString path = QDir(m_out).filePath(name + u'.' + f.extension());
        const auto result = writeExportImage(*image, f, path);
        EXPECT_TRUE(result) << name.toStdString() << ": "
                            << (result ? "" : result.error().localizedDescription().toStdString());
        return path;
    };
    auto none = [](ExportFormat&) {};
    // 2880 bytes is the block size of FITS, and BITPIX stands near the top of the header, so the
    // first block is enough. A file that cannot be opened gives an empty text and so fails the
    // comparison.
    auto header = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.read(2880)) : QString();
    };
    // The search text is 9 characters long, so the 21 characters after it are columns 10 to 30 of
    // the card, where a fixed-format number stands right-aligned. In FITS, -32 means 32-bit
    // floating point and 16 means 16-bit integers.
    auto bitpix = [&](const QString& path) {
        const QString text = header(path);
        const qsizetype at = text.indexOf("BITPIX  =");
        return at < 0 ? QString() : text.mid(at + 9, 21).trimmed();
    };
    EXPECT_EQ(bitpix(written(ExportFormat::Fits32, "f32", none)), "-32");
    EXPECT_EQ(bitpix(written(ExportFormat::Fits16, "f16", none)), "16");
    EXPECT_TRUE(QFile::exists(written(ExportFormat::Sbig, "sbig", none)));

    // Also shows that the resize reaches the file: 40 × 20 at 50 % must be read back as 20 × 10.
    QImageReader png(written(ExportFormat::Png, "png", [](ExportFormat& f) {
        f.relativeSizeType = ExportFormat::PercentSize;
        f.relativeSize = 50;
    }));
    EXPECT_EQ(png.format(), "png");
    EXPECT_EQ(png.size(), QSize(20, 10));
    // The same picture at both ends of the quality range: a larger file at 1.0 shows that the
    // setting reaches the encoder.
    const QString low = written(ExportFormat::Jpeg, "low", [](ExportFormat& f) { f.quality = 0.1; });
    const QString high = written(ExportFormat::Jpeg, "high", [](ExportFormat& f) { f.quality = 1.0; });
    EXPECT_EQ(QImageReader(high).format(), "jpeg");
    EXPECT_LT(QFileInfo(low).size(), QFileInfo(high).size());
    QImageReader tiff8(written(ExportFormat::Tiff8, "t8", none));
    QImageReader tiff16(written(ExportFormat::Tiff16, "t16", none));
    EXPECT_EQ(tiff8.format(), "tiff");
    // Both files hold the same picture, so the one with two bytes a sample has to be the larger.
    EXPECT_LT(QFileInfo(tiff8.fileName()).size(), QFileInfo(tiff16.fileName()).size());
    // Hidden files must be asked for explicitly, since a leftover whose name begins with a dot
    // would otherwise not be listed and the check would pass without seeing it.
    EXPECT_EQ(QDir(m_out).entryList(QDir::Files | QDir::Hidden).filter(QRegularExpression("^\\.")),
              QStringList())
        << "no temporary file is left";
}

// The content is not a FITS file in spite of its name, so the copy can succeed only if it moves
// the bytes without reading them as an image.
TEST_F(ExportDriverTests, ManagedMastersAreCopiedByteForByte) {
    const QString source = m_dir.filePath("master.fits");
    QFile file(source);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray bytes(100'000, '\0');
    // 7 and 256 share no factor, so the pattern runs through all 256 byte values before it
    // repeats. Zeros, line ends and bytes above 127 are all present, and a text conversion or a
    // lost block would change the result.
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7);
    file.write(bytes);
    // Closing flushes the buffered bytes; a copy made earlier could find a shorter file.
    file.close();
    // The folder "sub" does not exist yet, so the copy has to create it.
    const QString target = QDir(m_out).filePath("sub/copy.fits");
    ASSERT_TRUE(copyExportFile(source, target));
    QFile copy(target);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), bytes);
    EXPECT_FALSE(copyExportFile(m_dir.filePath("missing.fits"), QDir(m_out).filePath("missing.fits")));
    // The listing covers files directly in m_out and does not descend, so the good copy in "sub"
    // is not in it. Only a remnant of the failed copy could appear.
    EXPECT_EQ(QDir(m_out).entryList(QDir::Files | QDir::Hidden), QStringList()) << "nothing partial is left";
}

// A gnomonic solution of a 400 × 300 master: 7.8″ a pixel, north turned by −38°.
QString solutionHeader() {
    // The cards are joined without line breaks, so each must be exactly 80 characters or all later
    // ones would shift. The key fills 8 columns, "= " two more and the value the next 20. The
    // longest number used here, such as -1.707356356444E-03, has 19 characters and fits.
    auto card = [](const char* key, const QString& value) {
        return (QString::fromLatin1(key).leftJustified(8) + QStringLiteral("= ") + value.rightJustified(20))
            .leftJustified(80);
    };
    // The matrix is in degrees: 7.8″ is about 0.0021667° a pixel. CRPIX counts from 1, so 200.5
    // and 150.5 mark the exact middle of 400 × 300, which is (199.5, 149.5) when counted from 0.
    const double s = 7.8 / 3600, angle = -38 * std::numbers::pi / 180;
    // Each row of the CD matrix has the length s, and its determinant is -s², the mirrored
    // handedness of a sky image, where right ascension grows to the left when north is up.
    return card("CTYPE1", "'RA---TAN'") + card("CTYPE2", "'DEC--TAN'") + card("CRVAL1", "10.68") +
           card("CRVAL2", "41.27") + card("CRPIX1", "200.5") + card("CRPIX2", "150.5") +
           card("CD1_1", QString::number(-s * std::cos(angle), 'E', 12)) +
           card("CD1_2", QString::number(s * std::sin(angle), 'E', 12)) +
           card("CD2_1", QString::number(s * std::sin(angle), 'E', 12)) +
           card("CD2_2", QString::number(s * std::cos(angle), 'E', 12));
}

// An exported FITS file of a solved version carries the solution to its own pixels: astropy, reading
// the file, puts three stars where our solution of the master puts them, carried through the
// version's crop, binning, resize, mirror, flip or rotation and the export's resize. A version whose
// pixels cannot be retraced (alignment) gets no solution rather than a wrong one.
TEST_F(ExportDriverTests, FITSFilesCarryThePlateSolutionToTheirPixels) {
    const auto python = test::pythonWithModules({"astropy"});
    if (!python)
        GTEST_SKIP() << "astropy is not installed";
    const auto solution = WCS::initWithString(solutionHeader());
    ASSERT_TRUE(solution);
    // Positions count from 0 with whole numbers at pixel centres, the same convention as the last
    // argument 0 of all_world2pix in the script. All three stars lie inside the centred 300 × 200
    // crop, which covers x from 50 to 349 and y from 50 to 249.
    const std::vector<Point> stars{{120.3, 80.7}, {250.0, 140.2}, {310.6, 220.9}};
    // The sky positions are computed once from the master's solution. Every case asks where its
    // own file puts these same three points.
    QJsonArray sky;
    for (const Point& star : stars) {
        const auto world = solution->pixelToWorld(star);
        ASSERT_TRUE(world);
        sky.append(QJsonArray{world->x, world->y});
    }
    // A header without CTYPE1 prints "none" and still exits with 0, so a non-zero exit code is
    // left to mean that the script itself failed.
    const QString peer = QStringLiteral(R"(
import json, sys, warnings
from astropy.io import fits
from astropy.wcs import WCS
warnings.simplefilter('ignore')
header = fits.getheader(sys.argv[1])
if 'CTYPE1' not in header:
    print('none')
    sys.exit(0)
w = WCS(header)
for ra, dec in json.loads(sys.argv[2]):
    x, y = w.all_world2pix(ra, dec, 0)
    print('%.6f %.6f' % (x, y))
)");
    // Each row pairs the version's options with the pixel mapping they should cause, worked out by
    // hand, so that the writer is not checked against its own arithmetic.
    const struct Case {
        const char* name;
        QVariantMap options;
        // The size of the picture handed to the writer, after the version's own adjustments and
        // before the export's resize.
        QSize rendered;
        double percent;                       // the export's resize, 0 for none
        std::function<Point(Point)> expected; // null: no solution
        // Rows that leave this out get Skipped. The pick's row has alignment switched on and
        // relies on that default: its pixels stay where they are. The last row has ToPick but no
        // coefficients, so no mapping exists and no solution may be written.
        Alignment alignment = Alignment::Skipped;
    } cases[] = {
        {"crop and 50 %",
         {{"Crop.enable", true}, {"Crop.size", "{300, 200}"}},
         {300, 200},
         50,
         [](Point p) {
             // The crop is centred, so it starts at (400 - 300) / 2 = 50 and (300 - 200) / 2 = 50.
             // Scaling acts on pixel edges, which lie half a pixel before the centres, hence + 0.5
             // before and - 0.5 after. The star at (250, 140.2) goes to (200, 90.2) in the crop
             // and to (99.75, 44.85) in the file.
             return Point{(p.x - 50 + 0.5) / 2 - 0.5, (p.y - 50 + 0.5) / 2 - 0.5};
         }},
        {"binning, mirror and flip",
         {{"Binning.enable", true},
          {"Binning.x", 2.0},
          {"Binning.y", 2.0},
          {"Mirror.enable", true},
          {"Flip.enable", true}},
         {200, 150},
         0,
         [](Point p) {
             // Binning by 2 halves the coordinates with the same half-pixel shift; mirror and flip
             // then count back from the last column, 199, and the last row, 149. The star at
             // (120.3, 80.7) becomes (59.9, 40.1) and ends at (139.1, 108.9).
             return Point{199 - ((p.x + 0.5) / 2 - 0.5), 149 - ((p.y + 0.5) / 2 - 0.5)};
         }},
        {"rotation by 90°",
         {{"Rotate.enable", true}, {"Rotate.angle", 90.0}},
         {300, 400},
         0,
         [](Point p) {
             // The sides change places, so the 400 columns become 400 rows and column 0 becomes
             // row 399. The star at (250, 140.2) ends at (140.2, 149).
             return Point{p.y, 399 - p.x};
         }},
        // The crop switched on without a size: the smaller layer stays at the canvas's origin.
        {"resize by 0.8 and mirror on the canvas",
         {{"Crop.enable", true}, {"Resize.enable", true}, {"Resize.value", 0.8}, {"Mirror.enable", true}},
         {400, 300},
         0,
         [](Point p) {
             // The layer shrinks to 320 × 240 and is mirrored within itself, so x counts back from
             // 319 and not from the canvas's 399. The star at (250, 140.2) scales to (199.9,
             // 112.06) and ends at (119.1, 112.06).
             return Point{319 - ((p.x + 0.5) * 0.8 - 0.5), (p.y + 0.5) * 0.8 - 0.5};
         }},
        // A stack member: its render's fit maps the pick's pixel (x, y) to its own (x + 6.5,
        // y - 3.25); unknown until that render ran.
        {"a member aligned to its pick",
         {{"Align.enable", true},
          {"Align.solutionX.L0", QVariantList{6.5, 1.0, 0.0}},
          {"Align.solutionY.L0", QVariantList{-3.25, 0.0, 1.0}}},
         {400, 300},
         0,
         [](Point p) {
             // The coefficients are constant, x factor and y factor, and lead from the pick to the
             // member. The file has the pick's pixels, so a star of the member needs the inverse:
             // (250, 140.2) goes to (243.5, 143.45).
             return Point{p.x - 6.5, p.y + 3.25};
         },
         Alignment::ToPick},
        {"the pick of its stack", {{"Align.enable", true}}, {400, 300}, 0, [](Point p) { return p; }},
        {"a member whose alignment is not known yet",
         {{"Align.enable", true}},
         {400, 300},
         0,
         nullptr,
         Alignment::ToPick},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExportFormat format;
        format.format = ExportFormat::Fits32;
        // With 0 the format keeps its default size rule and the picture is written at its rendered
        // size.
        if (c.percent > 0) {
            format.relativeSizeType = ExportFormat::PercentSize;
            format.relativeSize = c.percent;
        }
        const QString path = QDir(m_out).filePath(QString::fromLatin1(c.name) + ".fits");
        const auto image = ramp(std::uint64_t(c.rendered.width()), std::uint64_t(c.rendered.height()));
        ExportPicture picture;
        // The geometry takes the master's header, the version's options and the master's size. The
        // size is 400 × 300 in every case, whatever the rendered size is, because the solution
        // refers to the master's pixels.
        picture.geometry = {solutionHeader(), c.options, {400, 300}, {}, c.alignment};
        // A file written without the version's solution says so.
        QString leftOut = QStringLiteral("stale");
        // The text starts out non-empty, so a file that does carry the solution passes only if the
        // writer clears it; a text left untouched would count as a solution left out.
        ASSERT_TRUE(writeExportImage(*image, format, path, picture, &leftOut));
        EXPECT_EQ(leftOut.isEmpty(), bool(c.expected)) << leftOut.toStdString();
        const auto run = test::runPython(
            *python, peer, {path, QString::fromUtf8(QJsonDocument(sky).toJson(QJsonDocument::Compact))});
        ASSERT_TRUE(run.started && run.exitCode == 0) << run.errorOutput.toStdString();
        const QStringList lines = QString::fromUtf8(run.output).split(u'\n', Qt::SkipEmptyParts);
        // Without a solution there are no positions to compare, and the single line "none" is the
        // whole output.
        if (!c.expected) {
            EXPECT_EQ(lines, QStringList{"none"});
            continue;
        }
        ASSERT_EQ(lines.size(), 3) << run.output.toStdString();
        for (std::size_t i = 0; i < stars.size(); ++i) {
            const QStringList xy = lines[qsizetype(i)].split(u' ');
            const Point want = c.expected(stars[i]);
            // The tolerance is tight enough to catch a missed half-pixel shift: at 50 % that alone
            // would move a star by 0.25 pixels, 25 times the limit.
            EXPECT_NEAR(xy[0].toDouble(), want.x, 0.01) << "star " << i;
            EXPECT_NEAR(xy[1].toDouble(), want.y, 0.01) << "star " << i;
        }
    }
}

// Formats of 8 bits write the picture the canvas shows (the automatic stretch), not a linear
// rescale of the data, which leaves a sky frame nearly black; FITS keeps the data.
TEST_F(ExportDriverTests, EightBitFormatsWriteTheStretchedPicture) {
    // A sky frame: a bias of 800 with noise and a few bright stars reaching 40,000.
    const std::uint64_t w = 300, h = 200;
    std::vector<float> values(w * h);
    // The fixed seed gives the same noise on every run, so the medians compared below do not vary.
    QRandomGenerator noise(7);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = 800 + float(noise.bounded(40)) + 0.5f * float(i % w) / float(w);
    // Each star fills 7 × 7 pixels and is added to the sky below it. The three together touch 147
    // of 60,000 pixels, too few to move the median away from the sky. The centres keep at least 3
    // pixels from every edge, which the unchecked index needs.
    for (const auto& [x, y] : {std::pair{40, 50}, {150, 100}, {260, 170}})
        for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -3; dx <= 3; ++dx)
                values[std::size_t((y + dy) * int(w) + x + dx)] +=
                    40000 * std::exp(-(dx * dx + dy * dy) / 4.0f);
    const auto image = MOImage::initGrayImage(test::bufferWith(w, h, values));
    // The median measures the sky's brightness without being moved by the stars. Conversion to
    // 8-bit gray puts pictures read from different formats on one scale. nth_element orders only
    // as far as the middle element, which is enough; the picture must not be empty.
    auto median = [](const QImage& picture) {
        const QImage gray = picture.convertToFormat(QImage::Format_Grayscale8);
        std::vector<int> levels;
        for (int y = 0; y < gray.height(); ++y)
            for (int x = 0; x < gray.width(); ++x)
                levels.push_back(qGray(gray.pixel(x, y)));
        std::nth_element(levels.begin(), levels.begin() + std::ptrdiff_t(levels.size() / 2), levels.end());
        return levels[levels.size() / 2];
    };
    const auto shown = render::RenderPictures::newAutoSTFImage(*image);
    ASSERT_TRUE(shown);
    const int canvas = median(*shown);
    // A linear rescale would put a sky of about 820, in a range from 800 to some 40,800, at level
    // 0 of 255. A median above 30 therefore shows that the reference picture is stretched, and the
    // comparisons below mean something.
    EXPECT_GT(canvas, 30) << "the stretch lifts the sky";
    for (const qint64 code : {ExportFormat::Png, ExportFormat::Jpeg, ExportFormat::Tiff8}) {
        ExportFormat format;
        format.format = code;
        EXPECT_TRUE(writesDisplayedPicture(format));
        const QString path =
            QDir(m_out).filePath(QStringLiteral("sky%1.%2").arg(code).arg(format.extension()));
        ASSERT_TRUE(writeExportImage(*image, format, path));
        const QImage written(path);
        ASSERT_FALSE(written.isNull());
        EXPECT_EQ(written.size(), QSize(int(w), int(h)));
        // Ten levels leave room for JPEG's loss, while a linear picture with its sky near 0 would
        // still be more than 20 levels short.
        EXPECT_NEAR(median(written), canvas, 10) << format.extension().toStdString();
    }
    // The 16-bit TIFF belongs with the data formats, although its 8-bit relative writes the
    // stretched picture. Only the choice is tested here; no file is written.
    for (const qint64 code :
         {ExportFormat::Fits32, ExportFormat::Fits16, ExportFormat::Sbig, ExportFormat::Tiff16}) {
        ExportFormat format;
        format.format = code;
        EXPECT_FALSE(writesDisplayedPicture(format)) << code;
    }
}

// A cropped version renders a layer of the crop's size at the origin of a larger canvas. Every
// format writes that layer alone (as the canvas and the 8-bit formats show it), and a sample that
// holds no value (a NaN, the no-data pattern) is written as the minimum, never as a NaN.
TEST_F(ExportDriverTests, EveryFormatWritesTheRenderedPictureAtItsOwnSize) {
    const std::uint64_t w = 20, h = 12;
    std::vector<float> values(w * h);
    // The value 1000 + 10x + y gives the two axes different steps, so exchanged axes show: pixel
    // (7, 5) holds 1075 and (5, 7) holds 1057. The minimum is 1000 at (0, 0) and the maximum 1201
    // at (19, 11).
    for (std::uint64_t y = 0; y < h; ++y)
        for (std::uint64_t x = 0; x < w; ++x)
            values[y * w + x] = float(1000 + 10 * x + y);
    // The two empty samples replace 1190 and 1011, neither of them an extreme, so the range of the
    // valid values stays 1000 to 1201.
    values[19] = noDataSample();                              // (19, 0)
    values[11 * w] = std::numeric_limits<float>::quiet_NaN(); // (0, 11)
    const auto image = MOImage::initGrayImage(test::bufferWith(w, h, values));
    // The canvas is larger than the layer on both sides, so a writer that took its size from the
    // canvas would produce 40 × 30.
    image->setCanvasWidth(40);
    image->setCanvasHeight(30);

    // The code is part of the file name, so formats that share an extension do not overwrite each
    // other's files.
    auto written = [&](qint64 code) {
        ExportFormat format;
        format.format = code;
        const QString path =
            QDir(m_out).filePath(QStringLiteral("crop%1.%2").arg(code).arg(format.extension()));
        EXPECT_TRUE(writeExportImage(*image, format, path)) << code;
        return path;
    };
    for (const qint64 code : {ExportFormat::Tiff8, ExportFormat::Jpeg, ExportFormat::Png})
        EXPECT_EQ(QImageReader(written(code)).size(), QSize(20, 12)) << code;

    QImage tiff(written(ExportFormat::Tiff16));
    ASSERT_EQ(tiff.size(), QSize(20, 12));
    EXPECT_EQ(tiff.format(), QImage::Format_Grayscale16);
    // The cast holds only for Format_Grayscale16, which stores one 16-bit value a pixel; the
    // expectation above covers that.
    const auto level = [&](int x, int y) {
        return reinterpret_cast<const quint16*>(tiff.constScanLine(y))[x];
    };
    // This format is scaled linearly over the valid values: 1000 becomes 0 and 1201 becomes 65535.
    // Samples without a value must come out exactly as the minimum does.
    EXPECT_EQ(level(0, 0), 0) << "the minimum";
    EXPECT_EQ(level(19, 11), 65535) << "the maximum";
    EXPECT_EQ(level(19, 0), 0) << "no value: the minimum";
    EXPECT_EQ(level(0, 11), 0) << "no value: the minimum";

    // Qt has no reader for this type, so the file is opened with the library's own, and the size
    // it reports must be the layer's.
    auto sbig = ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(written(ExportFormat::Sbig)),
                                                     NLITypeIdentifierSBIG);
    ASSERT_TRUE(sbig && (*sbig)->image());
    EXPECT_EQ((*sbig)->image()->canvasSize(), (Size{20, 12}));

    // A skip at this point leaves out the FITS checks alone; the other formats have already been
    // checked.
    const auto python = test::pythonWithModules({"astropy", "numpy"});
    if (!python)
        GTEST_SKIP() << "astropy is not installed";
    // numpy indexes by row and then column, so shape[0] is the height and data[0, 19] is the pixel
    // (19, 0). Conversion to float lets one NaN count serve both sample formats.
    const QString peer = QStringLiteral(R"(
import sys, numpy
from astropy.io import fits
data = fits.getdata(sys.argv[1]).astype(float)
print(data.shape[0], data.shape[1], int(numpy.isnan(data).sum()), data[0, 0], data[0, 19], data[11, 0], data[11, 19], data[5, 7])
)");
    // Both sample formats must give back the original values, not rescaled ones. The two samples
    // without a value read as 1000, and data[5, 7] as 1000 + 70 + 5 = 1075, which fixes the order
    // of rows and columns.
    for (const qint64 code : {ExportFormat::Fits32, ExportFormat::Fits16}) {
        SCOPED_TRACE(code);
        const auto run = test::runPython(*python, peer, {written(code)});
        ASSERT_TRUE(run.started && run.exitCode == 0) << run.errorOutput.toStdString();
        const QStringList read = QString::fromUtf8(run.output).simplified().split(u' ');
        ASSERT_EQ(read.size(), 8) << run.output.toStdString();
        EXPECT_EQ(read[0], "12");
        EXPECT_EQ(read[1], "20");
        EXPECT_EQ(read[2], "0") << "no NaN";
        EXPECT_NEAR(read[3].toDouble(), 1000, 1e-3);
        EXPECT_NEAR(read[4].toDouble(), 1000, 1e-3) << "no value: the minimum";
        EXPECT_NEAR(read[5].toDouble(), 1000, 1e-3) << "no value: the minimum";
        EXPECT_NEAR(read[6].toDouble(), 1201, 1e-3);
        EXPECT_NEAR(read[7].toDouble(), 1075, 1e-3);
    }
}

// The crop as the renderer makes it (its layer at the origin of the version's canvas) is written
// alone, and the solution is carried to its pixels: astropy finds a star of the master where the
// crop shows it.
TEST_F(ExportDriverTests, AnExportedCropCarriesTheSolutionToItsOwnPixels) {
    const auto python = test::pythonWithModules({"astropy"});
    if (!python)
        GTEST_SKIP() << "astropy is not installed";
    const auto solution = WCS::initWithString(solutionHeader());
    ASSERT_TRUE(solution);
    const Point star{250.0, 140.2};
    const auto world = solution->pixelToWorld(star);
    ASSERT_TRUE(world);
    // Unlike the crop case of the table above, the image here has the version's 400 × 300 canvas
    // around its 300 × 200 layer. The size of the written data and the shift of the solution must
    // therefore agree in the same file.
    const auto image = ramp(300, 200);
    image->setCanvasWidth(400);
    image->setCanvasHeight(300);
    ExportFormat format;
    format.format = ExportFormat::Fits32;
    ExportPicture picture;
    picture.geometry = {solutionHeader(), {{"Crop.enable", true}, {"Crop.size", "{300, 200}"}}, {400, 300}};
    const QString path = QDir(m_out).filePath("crop.fits");
    ASSERT_TRUE(writeExportImage(*image, format, path, picture));
    // Seventeen significant digits carry a double through text without loss, so passing the
    // coordinates as arguments adds no error of its own.
    const auto run =
        test::runPython(*python, QStringLiteral(R"(
import sys, warnings
from astropy.io import fits
from astropy.wcs import WCS
warnings.simplefilter('ignore')
with fits.open(sys.argv[1]) as f:
    x, y = WCS(f[0].header).all_world2pix(float(sys.argv[2]), float(sys.argv[3]), 0)
    print(f[0].data.shape[1], f[0].data.shape[0], '%.6f %.6f' % (x, y))
)"),
                        {path, QString::number(world->x, 'g', 17), QString::number(world->y, 'g', 17)});
    ASSERT_TRUE(run.started && run.exitCode == 0) << run.errorOutput.toStdString();
    const QStringList read = QString::fromUtf8(run.output).simplified().split(u' ');
    ASSERT_EQ(read.size(), 4) << run.output.toStdString();
    EXPECT_EQ(read[0], "300");
    EXPECT_EQ(read[1], "200");
    // The centred crop removes (400 - 300) / 2 = 50 columns and (300 - 200) / 2 = 50 rows before
    // the first pixel kept, so the star is expected at (200, 90.2).
    EXPECT_NEAR(read[2].toDouble(), star.x - 50, 0.01);
    EXPECT_NEAR(read[3].toDouble(), star.y - 50, 0.01);
}

// An exported FITS file keeps the version's header: the version's object, exposure, date, filter,
// gain, temperature and image type reach the file in the keywords our reader reads back (and
// astropy reads), so a re-import has them; a master made in the library keeps its type. Pixel
// size, scale, binning and position angle describe the master's pixels: they are left out where
// the version or the export's resize makes other pixels.
TEST_F(ExportDriverTests, FITSFilesKeepTheVersionsMetadata) {
    test::LibraryBuilder build(m_document->context());
    const QDateTime date(QDate(2024, 11, 2), QTime(21, 15, 30), QTimeZone::utc());
    const auto light = build.version();
    light->setObjectName("M 31");
    light->setExposureDuration(300);
    light->setExposureDate(date);
    light->setFilterName("Ha");
    light->setGain(100);
    light->setTemperature(-10.5);
    light->setImageType("Light");
    // The model holds degrees and the PIXSCALE card arcseconds, so 7.76 / 3600 must appear in the
    // file as 7.76.
    light->setPixelScaleSize(QSizeF(7.76 / 3600, 7.76 / 3600)); // degrees
    light->setBinningSize(QSizeF(2, 2));
    light->setPositionAngle(12.5);
    const auto bias = build.version();
    bias->setImageType("MasterBias");
    // Zero is a value here and not a gap: the file has to say EXPOSURE 0, while the properties
    // never set on this version must leave no card.
    bias->setExposureDuration(0);

    // No skip when astropy is missing: the import through the library's reader is checked for
    // every case, and only the comparison of raw cards is dropped.
    const auto python = test::pythonWithModules({"astropy"});
    // One card a line, because values such as "Master Bias" contain spaces. An absent key prints
    // "-", so cards left out are checked as well.
    const QString peer = QStringLiteral(R"(
import sys
from astropy.io import fits
h = fits.getheader(sys.argv[1])
for key in sys.argv[2:]:
    print('%s=%s' % (key, h.get(key, '-')))
)");
    // The order must match the value lists in the cases, which are compared by position.
    const QStringList keys{"OBJECT",   "EXPOSURE", "DATE-OBS", "FILTER",  "GAIN",
                           "CCD-TEMP", "IMAGETYP", "PIXSCALE", "CCDXBIN", "PA"};
    const struct Case {
        const char* name;
        std::shared_ptr<MOVersion> version;
        // Whether the version's pixels are still the master's. When false, or when the export
        // resizes, the last three keys must be missing.
        bool keepsGrid;
        double percent;
        QStringList header; // astropy's values of `keys`
    } cases[] = {
        {"light",
         light,
         true,
         0,
         {"M 31", "300", "2024-11-02T21:15:30", "Ha", "100", "-10.5", "Light", "7.76", "2", "12.5"}},
        {"binned light",
         light,
         false,
         0,
         {"M 31", "300", "2024-11-02T21:15:30", "Ha", "100", "-10.5", "Light", "-", "-", "-"}},
        {"light at 50 %",
         light,
         true,
         50,
         {"M 31", "300", "2024-11-02T21:15:30", "Ha", "100", "-10.5", "Light", "-", "-", "-"}},
        {"master bias", bias, true, 0, {"-", "0", "-", "-", "-", "-", "Master Bias", "-", "1", "-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExportFormat format;
        format.format = ExportFormat::Fits32;
        if (c.percent > 0) {
            format.relativeSizeType = ExportFormat::PercentSize;
            format.relativeSize = c.percent;
        }
        ExportPicture picture;
        picture.metadata = exportMetadata(c.version);
        // Set by hand after exportMetadata, so one version serves as both the untouched and the
        // binned case without rendering anything.
        picture.metadata.keepsPixelGrid = c.keepsGrid;
        const QString path = QDir(m_out).filePath(QString::fromLatin1(c.name) + ".fits");
        // A rendered image carries no properties of its own.
        ASSERT_TRUE(writeExportImage(*ramp(40, 20), format, path, picture));

        // Imported again.
        auto read = ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(path), NLITypeIdentifierFITS);
        ASSERT_TRUE(read && (*read)->image());
        // A fresh version for every case, so what it holds after the copy comes from the file and
        // not from an earlier case.
        const auto imported = build.version();
        imported->copyPropertiesFromImage(*(*read)->image());
        EXPECT_EQ(imported->objectName(), c.version->objectName());
        EXPECT_EQ(imported->exposureDuration(), c.version->exposureDuration());
        EXPECT_EQ(imported->exposureDate(), c.version->exposureDate());
        EXPECT_EQ(imported->filterName(), c.version->filterName());
        EXPECT_EQ(imported->gain(), c.version->gain());
        EXPECT_EQ(imported->temperature(), c.version->temperature());
        // Our reader knows bias, dark, flat and light frames.
        EXPECT_EQ(imported->imageType(), c.version == bias ? QString("Bias") : c.version->imageType());
        // The scale survives only if the version keeps the master's pixels, the export does not
        // resize and the version had one at all, which the bias has not.
        EXPECT_EQ(imported->pixelScaleWidth() > 0, c.keepsGrid && c.percent == 0 && c.version == light);
        if (imported->pixelScaleWidth() > 0) {
            EXPECT_NEAR(imported->pixelScaleWidth(), 7.76 / 3600, 1e-12);
        }

        if (!python)
            continue;
        const auto run = test::runPython(*python, peer, QStringList{path} + keys);
        ASSERT_TRUE(run.started && run.exitCode == 0) << run.errorOutput.toStdString();
        QStringList header;
        // Takes everything after the first equals sign, so a value containing another one would
        // stay whole.
        for (const QString& line : QString::fromUtf8(run.output).split(u'\n', Qt::SkipEmptyParts))
            header << line.section(u'=', 1);
        EXPECT_EQ(header, c.header);
    }
}

// A stack's file says how many frames weigh in it and how long they were exposed in all, in the
// cards other programs read (NCOMBINE, TEXPTIME): ten frames of 60 s, one rejected. A sum holds
// the light of all of them, so its own exposure is their total too (and EXPTIME1 each frame's); a
// mean, median or clipped stack holds the level of one frame and keeps one frame's exposure, so
// that a master dark made of it scales to a light's exposure as one dark would. A stack that shows
// its pick alone is that one frame.
TEST_F(ExportDriverTests, AStacksFITSFileCountsItsFramesAndTheirExposure) {
    test::LibraryBuilder build(m_document->context());
    const auto stack = build.explicitStack(nullptr, 10);
    // The rejected frame is found by the name the builder gives it. If that naming changed, no
    // weight would be 0, and the counts below would be 10 frames and 600 s instead of 9 and 540.
    for (const auto& member : stack->versions()) {
        member->setExposureDuration(60);
        member->setWeight(member->name() == QLatin1String("Frame 4") ? 0 : 1);
    }
    const auto stackVersion = stack->stackVersion();
    ASSERT_TRUE(stackVersion);
    // The stack's own exposure is that of one frame, the starting point for every case; for a sum
    // the exported value has to grow to 9 × 60 = 540.
    stackVersion->setExposureDuration(60);
    stackVersion->setImageType("Dark");

    const auto python = test::pythonWithModules({"astropy"});
    // All keys go on one line in the order asked for, with "-" for an absent card, so the whole
    // result compares with one literal.
    const QString peer = QStringLiteral(R"(
import sys
from astropy.io import fits
h = fits.getheader(sys.argv[1])
print(' '.join('%s=%s' % (key, h.get(key, '-')) for key in sys.argv[2:]))
)");
    const QStringList keys{"EXPOSURE", "EXPTIME", "EXPTIME1", "NCOMBINE", "TEXPTIME"};
    // NCOMBINE and TEXPTIME are equal for the sum, mean and median, as the same nine frames went
    // in. Only the sum changes EXPOSURE and EXPTIME, and only there does EXPTIME1 keep the 60 s of
    // a frame. The pick gets none of the three additional cards.
    const struct Case {
        const char* name;
        qint64 stackType;
        double exposure; // read back by our reader
        const char* header;
    } cases[] = {
        {"pick", 0, 60, "EXPOSURE=60 EXPTIME=60 EXPTIME1=- NCOMBINE=- TEXPTIME=-"},
        {"sum", 1, 540, "EXPOSURE=540 EXPTIME=540 EXPTIME1=60 NCOMBINE=9 TEXPTIME=540"},
        {"mean", 2, 60, "EXPOSURE=60 EXPTIME=60 EXPTIME1=- NCOMBINE=9 TEXPTIME=540"},
        {"median", 3, 60, "EXPOSURE=60 EXPTIME=60 EXPTIME1=- NCOMBINE=9 TEXPTIME=540"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExportFormat format;
        format.format = ExportFormat::Fits32;
        ExportPicture picture;
        // The stack type is passed beside the version, so the same stack is described in four ways
        // without being changed between the cases.
        picture.metadata = exportMetadata(stackVersion, c.stackType);
        const QString path = QDir(m_out).filePath(QStringLiteral("stack %1.fits").arg(c.name));
        ASSERT_TRUE(writeExportImage(*ramp(40, 20), format, path, picture));

        auto read = ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(path), NLITypeIdentifierFITS);
        ASSERT_TRUE(read && (*read)->image());
        const auto imported = build.version();
        imported->copyPropertiesFromImage(*(*read)->image());
        // For a sum this must be 540, the total: the reader has to take the stack's exposure and
        // not the 60 s in EXPTIME1.
        EXPECT_EQ(imported->exposureDuration(), c.exposure);

        if (!python)
            continue;
        const auto run = test::runPython(*python, peer, QStringList{path} + keys);
        ASSERT_TRUE(run.started && run.exitCode == 0) << run.errorOutput.toStdString();
        EXPECT_EQ(QString::fromUtf8(run.output).trimmed().toStdString(), c.header);
    }
}

} // namespace
} // namespace nl::exporting
