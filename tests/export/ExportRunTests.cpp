#include "app/NLAProgressSheet.h"
#include "document/DocumentTestSupport.h"
#include "export/ExportDriver.h"
#include "export/ExportGeometry.h"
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
    // The FITS file the running export writes at `path` once the renderer hands `rendered` over
    // for the version, read back.
    std::shared_ptr<MOImage> writtenFITS(const std::shared_ptr<MOVersion>& version,
                                         const std::shared_ptr<MOImage>& rendered, const QString& path) {
        const bool written = document::test::runUntil(
            [&] {
                engine->finish(version->uuid(), rendered);
                return QFile::exists(path);
            },
            std::chrono::seconds(20));
        if (!written)
            return nullptr;
        auto read = ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(path), NLITypeIdentifierFITS);
        return read ? (*read)->image() : nullptr;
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
    const auto written = writtenFITS(versions[0], image, QDir(settings.destination).filePath("A.fits"));
    ASSERT_TRUE(written);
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
    const QRect part = exportedPicturePart(versionSolutionFrame(member, *engine), QSize(16, 10));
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

// A binned version exported as 32-bit FITS: its render centres the binned picture on the
// master's canvas; the file is the picture alone, at its own size, with its values.
TEST_F(ExportRunTest, ABinnedVersionIsWrittenAtItsPicturesSize) {
    auto document = makeDocument();
    ASSERT_TRUE(document);
    const auto versions = namedVersions(*document, {"A"});
    versions[0]->setCanvasSize(QSizeF(16, 10));
    engine->options = {{"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 2.0}};
    ExportSettings settings = pngByName();
    settings.format.format = ExportFormat::Fits32;
    QWidget window;
    runExport(document, &window, settings, versions);

    // The binned 8 × 5 picture at (4, 3) of the 16 × 10 canvas (centred, the odd row below it),
    // nothing around it.
    std::vector<float> samples(16 * 10, std::numeric_limits<float>::quiet_NaN());
    for (int y = 3; y < 8; ++y)
        for (int x = 4; x < 12; ++x)
            samples[std::size_t(y * 16 + x)] = float(100 * y + x);
    const auto image = MOImage::initGrayImage(test::bufferWith(16, 10, samples));
    const auto written = writtenFITS(versions[0], image, QDir(settings.destination).filePath("A.fits"));
    ASSERT_TRUE(written);
    ASSERT_EQ(written->canvasSize(), (Size{8, 5}));
    const auto buffer = written->layers().front()->channels().front()->pixelBuffer();
    PixelBuffer::ReadLock lock(*buffer);
    EXPECT_EQ(*buffer->data(0, 0), 304.0f);
    EXPECT_EQ(*buffer->data(7, 4), 711.0f);
}

// A stack whose pick is binned: the pick renders its binned picture centred on its canvas, and so
// do the members aligned to it and the stack made of them (on the pick's picture). Each of their
// 32-bit FITS files is that picture, as the pick's own file is: the same size and the same values,
// not the canvas around it with three quarters of it at the minimum. A member not aligned renders
// its whole frame and is written whole.
TEST_F(ExportRunTest, AStackAndItsAlignedMembersAreWrittenAtTheirBinnedPicksPicture) {
    auto document = makeDocument();
    ASSERT_TRUE(document);
    test::LibraryBuilder build(document->managedObjectContext());
    const auto stack = build.explicitStack(nullptr, 4);
    const auto pick = stack->pickVersion();
    ASSERT_TRUE(pick);
    std::vector<std::shared_ptr<MOVersion>> members;
    for (const auto& version : stack->versions()) {
        version->setCanvasSize(QSizeF(16, 10));
        if (version != pick)
            members.push_back(version);
    }
    ASSERT_EQ(members.size(), 3u);
    const auto stackVersion = std::shared_ptr<MOVersion>(stack->stackVersion());
    stackVersion->setCanvasSize(QSizeF(16, 10));
    pick->setName("Pick");
    members[0]->setName("Aligned");
    members[1]->setName("Aligned binned");
    members[2]->setName("Unaligned");
    stackVersion->setName("Stack");
    const QVariantMap binned{{"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 2.0}};
    const QVariantMap aligned{{"Align.enable", true},
                              {"Align.solutionX.L0", QVariantList{0.0, 2.0, 0.0}},
                              {"Align.solutionY.L0", QVariantList{0.0, 0.0, 2.0}}};
    QVariantMap alignedBinned = aligned;
    alignedBinned.insert(binned);
    engine->sync(pick, binned);
    engine->sync(members[0], aligned);
    engine->sync(members[1], alignedBinned);
    engine->sync(stackVersion, {{"Stack.enable", true}, {"Stack.type", 2}});

    ExportSettings settings = pngByName();
    settings.format.format = ExportFormat::Fits32;
    QWidget window;
    const std::vector<std::shared_ptr<MOVersion>> exported{pick, members[0], members[1], members[2],
                                                           stackVersion};
    runExport(document, &window, settings, exported);

    // What each render gives: the binned 8 × 5 picture at (4, 3) of the 16 × 10 canvas, the
    // unaligned member its whole frame.
    std::vector<float> centred(16 * 10, std::numeric_limits<float>::quiet_NaN());
    for (int y = 3; y < 8; ++y)
        for (int x = 4; x < 12; ++x)
            centred[std::size_t(y * 16 + x)] = float(100 * y + x);
    std::vector<float> whole(16 * 10);
    for (std::size_t i = 0; i < whole.size(); ++i)
        whole[i] = float(i);
    const auto samplesOf = [](const MOImage& image) {
        const auto buffer = image.layers().front()->channels().front()->pixelBuffer();
        PixelBuffer::ReadLock lock(*buffer);
        std::vector<float> out;
        for (std::int64_t y = 0; y < std::int64_t(buffer->height()); ++y)
            for (std::int64_t x = 0; x < std::int64_t(buffer->width()); ++x)
                out.push_back(*buffer->data(x, y));
        return out;
    };
    std::vector<float> pickSamples;
    for (const auto& version : exported) {
        SCOPED_TRACE(version->name().toStdString());
        const bool onPick = version != members[2];
        const auto written =
            writtenFITS(version, MOImage::initGrayImage(test::bufferWith(16, 10, onPick ? centred : whole)),
                        QDir(settings.destination).filePath(version->name() + ".fits"));
        ASSERT_TRUE(written);
        if (!onPick) {
            EXPECT_EQ(written->canvasSize(), (Size{16, 10}));
            EXPECT_EQ(samplesOf(*written), whole);
            continue;
        }
        ASSERT_EQ(written->canvasSize(), (Size{8, 5}));
        if (version == pick)
            pickSamples = samplesOf(*written);
        EXPECT_EQ(samplesOf(*written), pickSamples) << "as the pick's file";
    }
    ASSERT_EQ(pickSamples.size(), 40u);
    EXPECT_EQ(pickSamples.front(), 304.0f);
    EXPECT_EQ(pickSamples.back(), 711.0f);
}

// The part of the canvas a file holds, for the geometries that leave a picture on a part of it.
TEST(ExportPicturePartTest, IsThePicturesOwnPartOfTheCanvas) {
    const auto fit = [](double cx, double a, double cy) {
        return QVariantMap{{"Align.enable", true},
                           {"Align.solutionX.L0", QVariantList{cx, a, 0.0}},
                           {"Align.solutionY.L0", QVariantList{cy, 0.0, 1.0}}};
    };
    const auto with = [](QVariantMap options, const QVariantMap& more) {
        options.insert(more);
        return options;
    };
    const QVariantMap crop{{"Crop.enable", true}, {"Crop.size", "{6, 4}"}};
    const QVariantMap binned{{"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 2.0}};
    // A fit a hair above unit scale, whose crop's left edge falls just below a half pixel and its
    // right edge just above one: 6.02 pixels wide.
    const double a = 6.0 / 6.02;
    struct Case {
        const char* name;
        QVariantMap options;
        QSize canvas;
        Alignment alignment;
        QRect part;
    } cases[] = {
        {"a crop", crop, {16, 10}, Alignment::Skipped, {0, 0, 6, 4}},
        {"an aligned member's crop", with(crop, fit(-3, 1, -2)), {16, 10}, Alignment::ToPick, {3, 2, 6, 4}},
        {"an aligned member's crop under a fit of scale above one",
         with(crop, fit(-0.5 - 2.99 * a, a, -2)),
         {16, 10},
         Alignment::ToPick,
         {3, 2, 6, 4}},
        {"a binned picture", binned, {16, 10}, Alignment::Skipped, {4, 3, 8, 5}},
        {"a binned picture on a canvas of the user's", binned, {20, 12}, Alignment::Skipped, {}},
        {"a binned member on its pick's picture",
         with(binned, fit(0, 0.5, 0)),
         {16, 10},
         Alignment::ToPick,
         {}},
        {"no geometry", {}, {16, 10}, Alignment::Skipped, {}},
    };
    for (const Case& c : cases) {
        SolvedGeometry geometry;
        geometry.options = c.options;
        geometry.master = QSize(16, 10);
        geometry.canvas = c.canvas;
        geometry.alignment = c.alignment;
        EXPECT_EQ(exportedPicturePart(geometry, c.canvas), c.part) << c.name;
    }
}

} // namespace
} // namespace nl::exporting
