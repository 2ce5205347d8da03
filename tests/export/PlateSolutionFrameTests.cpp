// One pixel frame for a version's plate solution, from the solve to the exported file: whatever the
// version's geometry, and whether the solution came with the master's header, was solved on the
// rendered image or was solved before the geometry changed, the version's canvas, the exported FITS
// file (read by astropy) and the master file's attribute (what a new import of the file reads) all
// put a star where it is.

#include "astrometry/RenderGeometryCases.h"
#include "astrometry/SolutionFrame.h"
#include "astrometry/WCS.h"
#include "astrometry/WCSTestSupport.h"
#include "document/ManualClock.h"
#include "export/ExportDriver.h"
#include "foundation/system/FileOperations.h"
#include "image/ImageTestSupport.h"
#include "image/MOImage.h"
#include "image/SampleValues.h"
#include "measure/ProbeAttributesDataSource.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "model/StorePlateSolution.h"
#include "model/VersionSolution.h"
#include "model/support/LibraryBuilder.h"
#include "support/PythonPeer.h"

#include <cmath>
#include <functional>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl::exporting {
namespace {

// The literals 400 and 300 in the file header, the solution bounds and the stack test repeat this
// size; change them together.
const QSize kMaster(400, 300);

// A gnomonic solution of the 400 × 300 master.
std::shared_ptr<const WCS> masterSolution() {
    return WCS::initWithString(test::turnedTanHeader());
}

// A 400 × 300 FITS file of zeros, the master's file.
QByteArray masterFile() {
    // FITS headers are cards of 80 characters: the key fills 8, then "= ", then the value
    // right-aligned in 20, ending in column 30. Header and data each fill whole blocks of 2880
    // bytes. The six cards take 480 bytes, so 2400 spaces follow.
    QString header;
    for (const auto& [key, value] : std::vector<std::pair<const char*, const char*>>{
             {"SIMPLE", "T"}, {"BITPIX", "8"}, {"NAXIS", "2"}, {"NAXIS1", "400"}, {"NAXIS2", "300"}})
        header += (QString::fromLatin1(key).leftJustified(8) + QStringLiteral("= ") +
                   QString::fromLatin1(value).rightJustified(20))
                      .leftJustified(80);
    header += QStringLiteral("END").leftJustified(80);
    QByteArray bytes = header.toLatin1();
    bytes += QByteArray(2880 - bytes.size(), ' ');
    const qsizetype data = 400 * 300;
    // 120000 data bytes leave 1920 in the last block, so 960 zeros are added. The outer modulo
    // makes the padding 0, not a whole block, when the data already fits.
    return bytes + QByteArray(data + (2880 - data % 2880) % 2880, '\0');
}

// Every row climbs from 0.1 at the left to just under 1.1 at the right. The position checks depend
// on the picture's size and canvas, not on these values.
std::shared_ptr<MOImage> ramp(int w, int h) {
    std::vector<float> values(std::size_t(w) * std::size_t(h));
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = float(i % std::size_t(w)) / float(w) + 0.1f;
    return MOImage::initGrayImage(test::bufferWith(std::uint64_t(w), std::uint64_t(h), values));
}

// The extended attribute on the master file under which the stored solution's header text is read
// back.
const QString kAttribute = QStringLiteral("com.quillfern.wcs");

// The order of solution and geometry: Header stores the solution directly and then applies the
// geometry, SolvedAfter solves under the final geometry, and ChangedAfter solves under one crop
// and then switches to the final geometry.
enum class Origin { Header, SolvedAfter, ChangedAfter };

// Each expected position derives from m_truth, the solution in master pixels. Tests set a
// version's geometry by syncing options into m_engine, which is also the document's engine, and
// then ask for frames and solutions computed from it.
class PlateSolutionFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_document = test::TestLibraryDocument::make(m_dir.filePath("library"));
        ASSERT_TRUE(m_document);
        m_engine = std::make_shared<test::TestRenderEngine>();
        m_document->m_renderEngine = m_engine;
        // The services hold a plain pointer to the fixture's own empty list, which lives as long
        // as they do.
        m_services.catalogs = &m_noCatalogs;
        m_truth = masterSolution();
        ASSERT_TRUE(m_truth);
    }

    // A light of a 400 × 300 master whose file lies in the test folder.
    std::shared_ptr<MOVersion> light(const QString& name) {
        // The name becomes both the version's name and the file's base name, so each call needs a
        // new one or it overwrites an earlier master file. Closing the file flushes it to disk
        // before the master is given its URL.
        test::LibraryBuilder build(m_document->context());
        const auto master = build.master();
        const QString path = m_dir.filePath(name + ".fits");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(masterFile());
        file.close();
        master->setMasterType(1);
        master->setFile(MOMasterFile::masterFileWithURL(QUrl::fromLocalFile(path), m_document->context()));
        // Two versions share the master and its canvas size; only the second is named and
        // returned.
        build.version(nullptr, 0, master)->setCanvasSize(QSizeF(kMaster));
        const auto version = build.version(nullptr, 1, master);
        version->setName(name);
        version->setCanvasSize(QSizeF(kMaster));
        return version;
    }

    // A solve of the version's rendered picture under `options`, stored as the sheets store it.
    void solve(const std::shared_ptr<MOVersion>& version, const QVariantMap& options) {
        // No solver runs here. The options are synced first because the frame is taken from the
        // engine. The true solution is then moved into the rendered picture's pixels, as a solver
        // looking at that picture would give it, carried back to master pixels and stored. An
        // error in either direction therefore shows up as a displaced star.
        m_engine->sync(version, options);
        const auto frame = versionSolutionFrame(version, *m_engine);
        const auto transform = canvasPixelTransform(frame);
        ASSERT_TRUE(transform);
        PlateSolveOutcome outcome{transformedWCS(m_truth, *transform), Rect::make(0, 0, 400, 300), 1,
                                  std::nullopt};
        ASSERT_TRUE(outcome.wcs);
        // The frame must be in the outcome before the conversion back, which has no other argument
        // to learn the geometry from.
        outcome.frame = frame;
        const PlateSolveOutcome carried = solutionInMasterPixels(outcome);
        ASSERT_TRUE(carried.wcs) << (carried.error ? carried.error->localizedDescription().toStdString()
                                                   : "");
        StorePlateSolution(version, *carried.wcs, carried.bounds, m_document, this, m_services);
    }

    // Declared first and so destroyed last: the folder is removed only after the document and
    // engine using it have been released.
    QTemporaryDir m_dir;
    std::shared_ptr<test::TestLibraryDocument> m_document;
    std::shared_ptr<test::TestRenderEngine> m_engine;
    MOVersion::CatalogList m_noCatalogs;
    PlateSolveServices m_services;
    std::shared_ptr<const WCS> m_truth;
    test::ScopedStatisticsClass m_stats{test::ReferenceStatistics::factory()};
};

TEST_F(PlateSolutionFrameTest, CanvasExportAndMasterFileAgreeForEveryGeometryAndOrigin) {
    const auto python = test::pythonWithModules({"astropy"});
    const std::vector<Point> stars{{120.3, 80.7}, {250.0, 140.2}, {310.6, 220.9}};
    // The crop under which ChangedAfter solves, before the case's own options replace it.
    const QVariantMap before{{"Crop.enable", true}, {"Crop.size", "{200, 120}"}};
    // An exported file waiting to be read after the loop; place turns a master pixel into the
    // pixel expected in that file.
    struct Written {
        QString label;
        QString path;
        std::function<Point(Point)> place;
    };
    std::vector<Written> files;
    // Shared with the probe, so its time moves only when the test advances it.
    const auto clock = std::make_shared<document::test::ManualClock>();
    ProbeAttributesDataSource probe(clock);
    // Numbers the master and export files, so that each pairing of geometry and origin has its
    // own.
    int n = 0;
    for (const test::RenderGeometryCase& g : test::renderGeometryCases())
        for (const Origin origin : {Origin::Header, Origin::SolvedAfter, Origin::ChangedAfter}) {
            const QString label =
                QStringLiteral("%1, %2")
                    .arg(QLatin1String(g.name))
                    .arg(origin == Origin::Header        ? "header solution"
                         : origin == Origin::SolvedAfter ? "solved after the geometry"
                                                         : "geometry changed after the solve");
            SCOPED_TRACE(label.toStdString());
            const auto version = light(QStringLiteral("light %1").arg(++n));
            switch (origin) {
            case Origin::Header: // as the import stores the master's header
                version->updateWCSAttributes(*m_truth, Rect::make(0, 0, 400, 300), 17, &m_noCatalogs);
                m_engine->sync(version, g.options);
                break;
            case Origin::SolvedAfter:
                solve(version, g.options);
                break;
            case Origin::ChangedAfter:
                solve(version, before);
                m_engine->sync(version, g.options);
                break;
            }
            // A fatal assertion inside solve returns only from solve, so the test has to stop
            // itself here.
            if (HasFatalFailure())
                return;
            // However the solution arrived, the stored text must carry the card that marks it as
            // being in master pixels.
            EXPECT_TRUE(hasMasterFrameCard(version->wcs()));

            // The canvas.
            const auto frame = versionSolutionFrame(version, *m_engine);
            const auto canvas = canvasWCS(frame);
            ASSERT_TRUE(canvas);
            // The master file's attribute, as a new import reads it.
            std::shared_ptr<const WCS> reimported;
            // The header case stores its solution on the version without going through solve, so
            // the attribute is read only for the two solved origins.
            if (origin != Origin::Header) {
                const auto text = foundation::stringXAttrForKey(
                    kAttribute, QUrl::fromLocalFile(m_dir.filePath(QStringLiteral("light %1.fits").arg(n))));
                ASSERT_TRUE(text);
                EXPECT_TRUE(hasMasterFrameCard(*text));
                reimported = WCS::initWithString(*text);
                ASSERT_TRUE(reimported);
            }
            // The cursor probe over the rendered picture.
            const auto shownPicture = ramp(g.picture.width(), g.picture.height());
            shownPicture->setCanvasWidth(std::uint64_t(kMaster.width()));
            shownPicture->setCanvasHeight(std::uint64_t(kMaster.height()));
            for (const Point& star : stars) {
                const auto sky = m_truth->pixelToWorld(star);
                ASSERT_TRUE(sky);
                // The star's pixel on the canvas once the geometry is applied; the same sky
                // position has to lead there through each solution.
                const Point want = g.place(star);
                // The probe is asked only about stars at least a pixel inside the right and bottom
                // edges. A star that the geometry moves out of the picture still goes through the
                // canvas and master file checks below.
                if (want.x >= 0 && want.y >= 0 && want.x < g.picture.width() - 1 &&
                    want.y < g.picture.height() - 1) {
                    probe.computeCursorStatistics(version, shownPicture, imageFromCentred(want));
                    // The manual clock would otherwise stand still; the rest delay and one frame
                    // interval have to pass before the values are read.
                    clock->advance(ProbeAttributesDataSource::kRestDelay +
                                   ProbeAttributesDataSource::kFrameInterval);
                    // The probed sky position is turned back into master pixels, so the tolerance
                    // is half a pixel here as in the other checks.
                    const auto probed = m_truth->worldToPixel(
                        {probe.doubleValue("rightAscension"), probe.doubleValue("declination")});
                    ASSERT_TRUE(probed && probe.value("rightAscension").isValid())
                        << "the probe's sky position";
                    EXPECT_NEAR(probed->x, star.x, 0.5) << "the probe";
                    EXPECT_NEAR(probed->y, star.y, 0.5) << "the probe";
                }
                const auto onCanvas = canvas->worldToPixel(*sky);
                ASSERT_TRUE(onCanvas);
                EXPECT_NEAR(onCanvas->x, want.x, 0.5);
                EXPECT_NEAR(onCanvas->y, want.y, 0.5);
                if (reimported) {
                    // Compared with star and not want: the attribute belongs to the master file,
                    // so the version's geometry must not show in it.
                    const auto onMaster = reimported->worldToPixel(*sky);
                    ASSERT_TRUE(onMaster);
                    EXPECT_NEAR(onMaster->x, star.x, 0.5);
                    EXPECT_NEAR(onMaster->y, star.y, 0.5);
                }
            }

            // The exported FITS file of the rendered picture (a crop is a layer at the canvas's
            // origin), which holds the part of the canvas the picture covers.
            const auto picture = ramp(g.picture.width(), g.picture.height());
            picture->setCanvasWidth(std::uint64_t(kMaster.width()));
            picture->setCanvasHeight(std::uint64_t(kMaster.height()));
            // A picture larger than the master in either direction becomes its own canvas in both:
            // 500 × 200 would get a 500 × 200 canvas, not 500 × 300.
            if (g.picture.width() > kMaster.width() || g.picture.height() > kMaster.height()) {
                picture->setCanvasWidth(std::uint64_t(g.picture.width()));
                picture->setCanvasHeight(std::uint64_t(g.picture.height()));
            }
            ExportFormat format;
            format.format = ExportFormat::Fits32;
            const QString path = m_dir.filePath(QStringLiteral("export %1.fits").arg(n));
            ASSERT_TRUE(
                writeExportImage(*picture, format, path, {solvedGeometry(version, *m_engine), {}, {}}));
            // The file's pixel (0, 0) is the canvas pixel at the top left of the covered part, so
            // that corner is subtracted: with a corner of (50, 40), canvas position (120, 80) is
            // expected at (70, 40). The function and the corner are copied, since they are called
            // after the loop has ended.
            files.push_back({label, path, [place = g.place, corner = g.covers.topLeft()](Point p) {
                                 const Point q = place(p);
                                 return Point{q.x - corner.x(), q.y - corner.y()};
                             }});
        }

    // Checked only now, so the canvas, probe and attribute checks above run without astropy too.
    if (!python)
        GTEST_SKIP() << "astropy is not installed: the exported files were not read";
    QJsonArray request;
    for (const Written& file : files) {
        QJsonArray sky;
        for (const Point& star : stars) {
            // Not checked again: a file is in the list only after the loop found a sky position
            // for each of these stars.
            const auto world = m_truth->pixelToWorld(star);
            sky.append(QJsonArray{world->x, world->y});
        }
        request.append(QJsonArray{file.path, sky});
    }
    // A single Python run reads all the files and prints one line for each, in the order of the
    // request, with "none" for a header without a solution so that later lines keep their places.
    // The last argument 0 makes astropy count pixels from 0, as the points here do.
    const auto run = test::runPython(*python, QStringLiteral(R"(
import json, sys, warnings
from astropy.io import fits
from astropy.wcs import WCS
warnings.simplefilter('ignore')
for path, sky in json.loads(sys.stdin.read()):
    with fits.open(path) as f:
        header = f[0].header
        if 'CTYPE1' not in header:
            print('none')
            continue
        w = WCS(header)
        print(' '.join('%.6f %.6f' % tuple(w.all_world2pix(ra, dec, 0)) for ra, dec in sky))
)"),
                                     {}, QJsonDocument(request).toJson(QJsonDocument::Compact));
    ASSERT_TRUE(run.started && run.exitCode == 0) << run.errorOutput.toStdString();
    const QStringList lines = QString::fromUtf8(run.output).split(u'\n', Qt::SkipEmptyParts);
    // The lines are matched to the files by index alone, so the counts have to agree first.
    ASSERT_EQ(lines.size(), qsizetype(files.size())) << run.output.toStdString();
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].label.toStdString());
        const QStringList xy = lines[qsizetype(i)].split(u' ');
        // Three stars give six numbers, x at 2s and y at 2s + 1. A "none" line has a single field
        // and fails here under its file's label.
        ASSERT_EQ(xy.size(), qsizetype(2 * stars.size())) << lines[qsizetype(i)].toStdString();
        for (std::size_t s = 0; s < stars.size(); ++s) {
            const Point want = files[i].place(stars[s]);
            EXPECT_NEAR(xy[qsizetype(2 * s)].toDouble(), want.x, 0.5) << "star " << s;
            EXPECT_NEAR(xy[qsizetype(2 * s + 1)].toDouble(), want.y, 0.5) << "star " << s;
        }
    }
}

// A stack version's solution describes its stacked picture (made on its members' largest canvas,
// before its own steps): its exported FITS file carries it through its own crop.
TEST_F(PlateSolutionFrameTest, AStacksExportedFITSCarriesItsSolution) {
    // Looked up and checked first, unlike above, because this test's main result comes from
    // astropy.
    const auto python = test::pythonWithModules({"astropy"});
    if (!python)
        GTEST_SKIP() << "astropy is not installed";
    test::LibraryBuilder build(m_document->context());
    const auto stack = build.explicitStack(build.album("Lights"), 3);
    const auto stackVersion = stack->stackVersion();
    ASSERT_TRUE(stackVersion);
    for (const auto& member : stack->versions())
        member->setCanvasSize(QSizeF(kMaster));
    stackVersion->setCanvasSize(QSizeF(kMaster));
    stackVersion->updateWCSAttributes(*m_truth, Rect::make(0, 0, 400, 300), 17, &m_noCatalogs);
    m_engine->sync(stackVersion,
                   {{"Stack.type", qint64(1)}, {"Crop.enable", true}, {"Crop.size", "{300, 200}"}});

    const auto geometry = solvedGeometry(stackVersion, *m_engine);
    // The size solved on is the members' canvas of 400 × 300, not the 300 × 200 left by the
    // stack's own crop.
    EXPECT_EQ(geometry.master, kMaster);
    const auto picture = ramp(300, 200);
    // The cropped picture keeps the uncropped canvas, which is what the solution's pixels refer
    // to.
    picture->setCanvasWidth(400);
    picture->setCanvasHeight(300);
    ExportFormat format;
    format.format = ExportFormat::Fits32;
    const QString path = m_dir.filePath(QStringLiteral("stack.fits"));
    ASSERT_TRUE(writeExportImage(*picture, format, path, {geometry, {}, {}}));
    const Point star{250.0, 140.2};
    const auto sky = m_truth->pixelToWorld(star);
    ASSERT_TRUE(sky);
    const auto run =
        test::runPython(*python, QStringLiteral(R"(
import sys, warnings
from astropy.io import fits
from astropy.wcs import WCS
warnings.simplefilter('ignore')
header = fits.getheader(sys.argv[1])
if 'CTYPE1' not in header:
    print('none')
else:
    print('%.6f %.6f' % tuple(WCS(header).all_world2pix(float(sys.argv[2]), float(sys.argv[3]), 0)))
)"),
                        {path, QString::number(sky->x, 'g', 17), QString::number(sky->y, 'g', 17)});
    ASSERT_TRUE(run.started && run.exitCode == 0) << run.errorOutput.toStdString();
    const QStringList xy = QString::fromUtf8(run.output).simplified().split(u' ');
    // A header without a solution prints "none", one field instead of two, and stops here before
    // the second is read.
    ASSERT_EQ(xy.size(), 2) << run.output.toStdString();
    // The crop takes (400 - 300) / 2 = 50 pixels from the left and (300 - 200) / 2 = 50 from the
    // top, so the star at (250.0, 140.2) is expected at (200.0, 90.2).
    EXPECT_NEAR(xy[0].toDouble(), star.x - 50, 0.5);
    EXPECT_NEAR(xy[1].toDouble(), star.y - 50, 0.5);
}

} // namespace
} // namespace nl::exporting
