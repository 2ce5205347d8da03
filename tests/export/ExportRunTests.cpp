#include "app/NLAProgressSheet.h"
#include "document/DocumentTestSupport.h"
#include "export/ExportDriver.h"
#include "image/ImageDocument.h"
#include "image/ImageTestSupport.h"
#include "image/MOImage.h"
#include "image/engine/NLITypeIdentifiers.h"
#include "model/MOStack.h"
#include "model/MOVersion.h"
#include "model/VersionSolution.h"
#include "model/support/LibraryBuilder.h"

#include <limits>

#include <QDir>
#include <QImageReader>
#include <QMessageBox>
#include <QWidget>

#include <gtest/gtest.h>

namespace nl::exporting {
namespace {

using namespace std::chrono_literals;

class ExportRunTest : public document::test::DocumentFixture {
protected:
    std::vector<std::shared_ptr<MOVersion>> namedVersions(document::LibraryDocument& document,
                                                          const QStringList& names) {
        test::LibraryBuilder build(document.managedObjectContext());
        std::vector<std::shared_ptr<MOVersion>> versions;
        for (const QString& name : names) {
            versions.push_back(build.version());
            versions.back()->setName(name);
        }
        return versions;
    }
    // PNG files named by the versions' names, in "out".
    ExportSettings pngByName() {
        ExportSettings settings;
        settings.destination = m_folder.filePath("out");
        settings.format.format = ExportFormat::Png;
        settings.fileName.elements = QStringList{"name:"};
        settings.fileName.makeLowerCase = false;
        return settings;
    }
};

// An export asks the document's renderer for each version's image, writes each file as it
// comes, and names the files as planned.
TEST_F(ExportRunTest, RendersEachVersionAndWritesItsFile) {
    test::ScopedStatisticsClass stats{test::ReferenceStatistics::factory()};
    auto document = makeDocument();
    ASSERT_TRUE(document);
    const auto versions = namedVersions(*document, {"A", "B"});
    const ExportSettings settings = pngByName();
    QWidget window;
    runExport(document, &window, settings, versions);

    const auto image =
        MOImage::initGrayImage(test::bufferWith(4, 2, {0, 0.2f, 0.4f, 0.6f, 0.8f, 1, 0.5f, 0.1f}));
    const QString a = QDir(settings.destination).filePath("A.png");
    const QString b = QDir(settings.destination).filePath("B.png");
    EXPECT_TRUE(document::test::runUntil(
        [&] {
            // Answers the renders as they are asked for.
            for (const auto& version : versions)
                engine->finish(version->uuid(), image);
            return QFile::exists(a) && QFile::exists(b);
        },
        20s));
    EXPECT_EQ(QImageReader(a).size(), QSize(4, 2));
    EXPECT_EQ(QImageReader(b).format(), "png");
}

// Stop while an image is rendering: nothing more is written and no partial file is left.
TEST_F(ExportRunTest, StopLeavesNoPartialFile) {
    auto document = makeDocument();
    ASSERT_TRUE(document);
    test::LibraryBuilder build(document->managedObjectContext());
    std::vector<std::shared_ptr<MOVersion>> versions{build.version(), build.version()};
    ExportSettings settings;
    settings.destination = m_folder.filePath("out");
    settings.format.format = ExportFormat::Png;
    settings.fileName.elements = QStringList{"counter:"};
    QWidget window;
    auto sheet = runExport(document, &window, settings, versions);
    ASSERT_TRUE(sheet);
    // The first render is asked for; Stop, then the render ends as the engine ends it on cancel.
    ASSERT_TRUE(document::test::runUntil([&] { return !engine->requests.empty(); }, 20s));
    sheet->stop();
    const auto image = MOImage::initGrayImage(test::bufferWith(2, 1, {0, 1}));
    document::test::runUntil(
        [&] {
            for (const auto& version : versions)
                engine->finish(version->uuid(), image);
            return false;
        },
        3s);
    EXPECT_LE(QDir(settings.destination).entryList(QDir::Files | QDir::Hidden).size(), 1)
        << "at most the image being written when Stop came";
    for (const QString& name : QDir(settings.destination).entryList(QDir::Files | QDir::Hidden))
        EXPECT_FALSE(name.startsWith(u'.')) << name.toStdString();
}

// A renderer that never answers: Stop still ends the export and closes its sheet.
TEST_F(ExportRunTest, StopEndsAWaitForARendererThatNeverAnswers) {
    auto document = makeDocument();
    ASSERT_TRUE(document);
    test::LibraryBuilder build(document->managedObjectContext());
    std::vector<std::shared_ptr<MOVersion>> versions{build.version()};
    ExportSettings settings;
    settings.destination = m_folder.filePath("out");
    settings.format.format = ExportFormat::Png;
    QWidget window;
    auto sheet = runExport(document, &window, settings, versions);
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(document::test::runUntil([&] { return !engine->requests.empty(); }, 20s));
    sheet->stop();
    EXPECT_TRUE(document::test::runUntil([&] { return !sheet->isOpen(); }, 20s));
    EXPECT_TRUE(QDir(settings.destination).isEmpty());
}

// A renderer that lets a request go unanswered ends that image with a failure, listed in the
// alert, and the export goes on with the next version.
TEST_F(ExportRunTest, AnUnansweredRenderIsAFailureAndTheExportGoesOn) {
    auto document = makeDocument();
    ASSERT_TRUE(document);
    const auto versions = namedVersions(*document, {"A", "B"});
    const ExportSettings settings = pngByName();
    QWidget window;
    auto sheet = runExport(document, &window, settings, versions);
    ASSERT_TRUE(sheet);
    const auto image = MOImage::initGrayImage(test::bufferWith(2, 1, {0, 1}));
    ASSERT_TRUE(document::test::runUntil([&] { return !engine->requests.empty(); }, 20s));
    engine->requests.clear(); // the handler of A goes unanswered
    EXPECT_TRUE(document::test::runUntil(
        [&] {
            engine->finish(versions[1]->uuid(), image);
            return !sheet->isOpen() && !window.findChildren<QMessageBox*>().isEmpty();
        },
        20s));
    const auto alerts = window.findChildren<QMessageBox*>();
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_TRUE(alerts.front()->text().contains("A.png")) << alerts.front()->text().toStdString();
    EXPECT_EQ(QDir(settings.destination).entryList(QDir::Files | QDir::Hidden), QStringList{"B.png"});
}

// A FITS export of a cropped, binned version: the file is the rendered crop, not its canvas, and
// carries the version's metadata, read on the export's queue, without the pixel scale of the
// master's pixels, which the binning changed.
TEST_F(ExportRunTest, AFITSExportIsTheCropWithTheVersionsMetadata) {
    test::ScopedStatisticsClass stats{test::ReferenceStatistics::factory()};
    auto document = makeDocument();
    ASSERT_TRUE(document);
    const auto versions = namedVersions(*document, {"A"});
    versions[0]->setObjectName("M 45");
    versions[0]->setExposureDuration(120);
    versions[0]->setPixelScaleSize(QSizeF(7.76 / 3600, 7.76 / 3600));
    engine->options = {{"Binning.enable", true},
                       {"Binning.x", 2.0},
                       {"Binning.y", 2.0},
                       {"Crop.enable", true},
                       {"Crop.size", "{6, 4}"}};
    ExportSettings settings = pngByName();
    settings.format.format = ExportFormat::Fits32;
    QWidget window;
    runExport(document, &window, settings, versions);

    // The crop at the canvas's origin, as the renderer makes it.
    const auto image = MOImage::initGrayImage(test::bufferWith(6, 4, std::vector<float>(24, 5.0f)));
    image->setCanvasWidth(16);
    image->setCanvasHeight(10);
    const QString a = QDir(settings.destination).filePath("A.fits");
    ASSERT_TRUE(document::test::runUntil(
        [&] {
            engine->finish(versions[0]->uuid(), image);
            return QFile::exists(a);
        },
        20s));
    auto read = ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(a), NLITypeIdentifierFITS);
    ASSERT_TRUE(read && (*read)->image());
    const auto written = (*read)->image();
    EXPECT_EQ(written->canvasSize(), (Size{6, 4}));
    ASSERT_TRUE(written->propertyVariant("objectName"));
    EXPECT_EQ(written->propertyVariant("objectName")->stringValue(), "M 45");
    ASSERT_TRUE(written->propertyVariant("exposureDuration"));
    EXPECT_EQ(written->propertyVariant("exposureDuration")->doubleValue(), 120);
    EXPECT_FALSE(written->propertyVariant("pixelScaleSize")) << "the binning made other pixels";
}

// A member aligned to its stack's pick and cropped, not plate solved, exported as PNG: its render
// places the crop where the fit puts it on the pick's frame, inside a layer of the whole canvas;
// the file is that part alone, not the canvas around it.
TEST_F(ExportRunTest, AnAlignedMembersCropIsWrittenAsTheCrop) {
    auto document = makeDocument();
    ASSERT_TRUE(document);
    test::LibraryBuilder build(document->managedObjectContext());
    const auto stack = build.explicitStack(nullptr, 2);
    std::shared_ptr<MOVersion> member;
    for (const auto& version : stack->versions()) {
        version->setCanvasSize(QSizeF(16, 10));
        if (version != stack->pickVersion())
            member = version;
    }
    ASSERT_TRUE(member);
    member->setName("Member");
    // The fit: the pick's pixel (x, y) is the member's (x − 3, y − 2), so the crop of the member's
    // corner lies 3 and 2 pixels into the pick's frame.
    engine->options = {{"Crop.enable", true},
                       {"Crop.size", "{6, 4}"},
                       {"Align.enable", true},
                       {"Align.solutionX.L0", QVariantList{-3.0, 1.0, 0.0}},
                       {"Align.solutionY.L0", QVariantList{-2.0, 0.0, 1.0}}};
    const QRect part = exportedCropPart(versionSolutionFrame(member, *engine), QSize(16, 10));
    ASSERT_EQ(part, QRect(3, 2, 6, 4));
    // The render: the whole canvas, values only in the crop's part.
    std::vector<float> samples(16 * 10, std::numeric_limits<float>::quiet_NaN());
    for (int y = part.top(); y <= part.bottom(); ++y)
        for (int x = part.left(); x <= part.right(); ++x)
            samples[std::size_t(y * 16 + x)] = float(x + y) / 30;
    const auto image = MOImage::initGrayImage(test::bufferWith(16, 10, samples));

    const ExportSettings settings = pngByName();
    QWidget window;
    runExport(document, &window, settings, {member});
    const QString file = QDir(settings.destination).filePath("Member.png");
    ASSERT_TRUE(document::test::runUntil(
        [&] {
            engine->finish(member->uuid(), image);
            return QFile::exists(file);
        },
        20s));
    EXPECT_EQ(QImageReader(file).size(), part.size());
}

} // namespace
} // namespace nl::exporting
