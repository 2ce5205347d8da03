// The sample library of the real sky: its lights solve with the local plate solver to within a
// pixel of the plate solution they were drawn with, and the library it makes holds what a first
// look needs (names, camera metadata, the solved light, the masters in Calibration, the stack, the
// tag and the note). Both need the bundle's star catalogs and skip without them.

#include "SampleLibrary.h"
#include "astrometry/NLWPlateSolverService.h"
#include "astrometry/WCS.h"
#include "document/LibraryDocument.h"
#include "image/ImageDocument.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "model/ContextOperations.h"
#include "model/MOAlbum.h"
#include "model/MOFolder.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "model/MOTag.h"
#include "model/MOVersion.h"
#include "model/NoteManager.h"
#include "model/VersionRenderer.h"
#include "platform/UserDefaults.h"
#include "renderoptions/OptionKeys.h"
#include "support/TestPaths.h"

#include <future>
#include <map>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

namespace nl::samplelibrary::test {
namespace {

// The tool's command line: --help prints the usage instead of making a library named "--help",
// and any other word starting with "-" is refused rather than taken for a path.
TEST(SampleLibraryTool, HelpShowsTheUsageAndUnknownOptionsAreRefused) {
    const struct {
        QStringList arguments;
        bool help;
        const char* error; // empty: accepted
        bool framesOnly;
        const char* path;
        int count;
    } cases[] = {
        {{"--help"}, true, "", false, "", 0},
        {{"-h"}, true, "", false, "", 0},
        {{"Sky.nllibrary", "--help"}, true, "", false, "", 0},
        {{"--version"}, false, "unknown option “--version”", false, "", 0},
        {{"-x", "Sky.nllibrary"}, false, "unknown option “-x”", false, "", 0},
        {{"Sky.nllibrary", "--frames"}, false, "--frames must come before PATH", false, "", 0},
        {{}, false, "no PATH given", false, "", 0},
        {{"a", "2", "b"}, false, "too many arguments", false, "", 0},
        {{"a", "101"}, false, "COUNT must be a whole number from 1 to 100", false, "", 0},
        {{"Sky.nllibrary"}, false, "", false, "Sky.nllibrary", 8},
        {{"--frames", "lights", "3"}, false, "", true, "lights", 3},
        {{"--", "-odd name"}, false, "", false, "-odd name", 8},
    };
    for (const auto& c : cases) {
        const QString what = c.arguments.join(u' ');
        const auto parsed = parseToolArguments(c.arguments);
        EXPECT_EQ(parsed.help, c.help) << what.toStdString();
        EXPECT_EQ(parsed.error, QString::fromUtf8(c.error)) << what.toStdString();
        EXPECT_EQ(parsed.arguments.has_value(), !c.help && !*c.error) << what.toStdString();
        if (parsed.arguments) {
            EXPECT_EQ(parsed.arguments->framesOnly, c.framesOnly) << what.toStdString();
            EXPECT_EQ(parsed.arguments->path, QString::fromUtf8(c.path)) << what.toStdString();
            EXPECT_EQ(parsed.arguments->count, c.count) << what.toStdString();
        }
    }
    EXPECT_TRUE(toolUsage().startsWith(QStringLiteral("usage: nl-sample-library")));
}

class SampleLibraryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_catalogs = new CatalogContainer::ContainerList(
            CatalogContainer::openCatalogList(NL_TEST_PATH(NL_CATALOG_DATA_DIR), QString()));
    }
    static void TearDownTestSuite() {
        delete s_catalogs;
        s_catalogs = nullptr;
    }
    void SetUp() override {
        if (!QFileInfo::exists(NL_TEST_PATH(NL_CATALOG_DATA_DIR, "/stars.kcat")))
            GTEST_SKIP() << "the bundle star catalog has not been built (target catalog_data)";
        ASSERT_TRUE(m_folder.isValid());
        UserDefaults::setStandard(UserDefaults::makeInMemory());
    }
    QString path(const QString& name) const { return m_folder.filePath(name); }

    static inline CatalogContainer::ContainerList* s_catalogs = nullptr;
    QTemporaryDir m_folder;
};

TEST_F(SampleLibraryTest, LightsSolveToWithinAPixelOfTheSkyTheyShow) {
    auto frames = writeSampleFrames(path(QStringLiteral("frames")), *s_catalogs, 2);
    ASSERT_TRUE(frames) << frames.error().debugDescription().toStdString();
    const auto service = NLWPlateSolverService::make(*s_catalogs);
    int solved = 0;
    for (const SampleFrame& frame : *frames) {
        // The mono lights: the dithered pair of the Pleiades and the solved Andromeda frame (its
        // galaxy glow must not lead the star detection astray).
        if (frame.imageType != QStringLiteral("Light") || frame.file.contains(QStringLiteral("M42")))
            continue;
        SCOPED_TRACE(frame.file.toStdString());
        auto document = ImageDocument::initWithContentsOfURL(
            QUrl::fromLocalFile(QDir(path(QStringLiteral("frames"))).filePath(frame.file)),
            QStringLiteral("gov.nasa.gsfc.fits"));
        ASSERT_TRUE(document) << document.error().debugDescription().toStdString();
        const auto image = (*document)->image();
        ASSERT_TRUE(image && image->activeLayer());
        const auto plane = image->activeLayer()->channels().front()->pixelBuffer();
        const auto truth = WCS::initWithString(frame.wcsHeader);
        ASSERT_TRUE(truth);
        const double width = double(plane->width()), height = double(plane->height());
        const auto centre = truth->pixelToWorld({(width - 1) / 2, (height - 1) / 2});
        ASSERT_TRUE(centre);
        // A position hint as a user types it: a few arcminutes off.
        std::promise<PlateSolverOutcome> done;
        service->solve(plane, {centre->x + 0.05, centre->y - 0.04}, {}, {},
                       [&done](PlateSolverOutcome outcome) { done.set_value(std::move(outcome)); });
        const PlateSolverOutcome outcome = done.get_future().get();
        ASSERT_FALSE(outcome.error) << outcome.error->debugDescription().toStdString();
        ASSERT_TRUE(outcome.solution && outcome.solution->wcs) << "no solution";
        // Every corner and the centre where the truth has them, to a pixel (7.8″).
        const double scale = 206.265 * 3.76 * 2 / 200 / 3600;
        for (const Point pixel : {Point{0, 0}, Point{width - 1, 0}, Point{0, height - 1},
                                  Point{width - 1, height - 1}, Point{(width - 1) / 2, (height - 1) / 2}}) {
            const auto a = outcome.solution->wcs->pixelToWorld(pixel);
            const auto b = truth->pixelToWorld(pixel);
            ASSERT_TRUE(a && b);
            EXPECT_LT(WCS::distanceFromWorld(*a, *b) / scale, 1.0) << pixel.x << ", " << pixel.y;
        }
        ++solved;
    }
    EXPECT_EQ(solved, 3);
}

TEST_F(SampleLibraryTest, TheLibraryHoldsNamedObservationsAMatchedLightMastersAStackATagAndANote) {
    const QString package = path(QStringLiteral("Sample.nllibrary"));
    ASSERT_TRUE(createSampleLibrary(package, *s_catalogs, 3));
    EXPECT_FALSE(createSampleLibrary(package, *s_catalogs, 3)) << "an existing package is left alone";

    document::LibraryDocument::Options options;
    options.trackMemoryPressure = false;
    auto opened = document::LibraryDocument::openDocumentAndWait(package, options);
    ASSERT_TRUE(opened) << opened.error().debugDescription().toStdString();
    const auto document = *opened;
    const auto context = document->managedObjectContext();
    std::map<QString, std::shared_ptr<MOVersion>> byName;
    for (const auto& version :
         contextops::fetchObjectsForEntity<MOVersion>(context, MOVersion::versionsPredicate()))
        if (!std::dynamic_pointer_cast<MOStackVersion>(version))
            byName[version->name()] = version;
    ASSERT_EQ(byName.size(), 3u + 2u + 3u) << "three lights of the series, two single lights, three masters";

    int matched = 0;
    std::shared_ptr<MOStack> series;
    for (const auto& [name, version] : byName) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_FALSE(name.isEmpty());
        EXPECT_TRUE(name.startsWith(QStringLiteral("Light_")) || name.startsWith(QStringLiteral("Master")));
        EXPECT_FALSE(version->cameraName().isEmpty());
        EXPECT_TRUE(version->exposureDate().isValid());
        matched += version->isMatch();
        if (name.startsWith(QStringLiteral("Light_"))) {
            EXPECT_EQ(version->imageType(), QStringLiteral("Light"));
            EXPECT_GT(version->exposureDuration(), 0);
            EXPECT_FALSE(version->objectName().isEmpty());
            EXPECT_FALSE(version->filterName().isEmpty() && !name.contains(QStringLiteral("M42")));
        }
        if (name.startsWith(QStringLiteral("Light_M45"))) {
            ASSERT_TRUE(version->stack());
            EXPECT_TRUE(!series || series == version->stack()) << "the series is one stack";
            series = version->stack();
            EXPECT_EQ(version->albumName(), QStringLiteral("Pleiades"));
        }
        if (name.startsWith(QStringLiteral("Light_M31"))) {
            EXPECT_TRUE(version->isMatch()) << "its header's solution is stored at import";
        }
    }
    EXPECT_EQ(matched, 1) << "only the frame with a solution in its header is solved";
    ASSERT_TRUE(series);
    EXPECT_EQ(series->versions().size(), 3u);
    EXPECT_TRUE(series->stackVersion()) << "a stack as stacking makes it";
    // Its frames are dithered: each is aligned to the pick and normalized against it, as an
    // automatic stack of lights is, or the first stack a newcomer sees shows every star thrice.
    const auto engine = document->renderEngine();
    ASSERT_TRUE(engine && series->pickVersion());
    for (const auto& member : series->versions()) {
        SCOPED_TRACE(member->name().toStdString());
        const QVariantMap options = engine->renderOptions(member);
        EXPECT_EQ(options.value(renderoptions::key::pickUUID.name).toString(), series->pickVersion()->uuid());
        EXPECT_TRUE(options.value(renderoptions::key::alignEnable.name).toBool());
        EXPECT_TRUE(options.value(renderoptions::key::normalizeEnable.name).toBool());
    }

    // The masters are typed as such, in an album of the Calibration area.
    const auto calibration = MOFolder::systemFolder(0, context);
    ASSERT_TRUE(calibration);
    QStringList types;
    for (const auto& [name, version] : byName)
        if (name.startsWith(QStringLiteral("Master"))) {
            types << version->imageType();
            const auto album = version->stack() ? version->stack()->album() : nullptr;
            ASSERT_TRUE(album);
            EXPECT_EQ(album->parent(), calibration);
        }
    types.sort();
    EXPECT_EQ(types, QStringList({"MasterBias", "MasterDark", "MasterFlat"}));

    // One tag made by the user, on one light; one note, on the first light.
    int tagged = 0, noted = 0;
    for (const auto& [name, version] : byName) {
        for (const auto& tag : version->tags())
            tagged += tag->name() == QStringLiteral("Best of the night");
        if (!document->noteManager()->hasNote(version->uuid()))
            continue;
        ++noted;
        // The whole note: longer than one header card, it continues on the next.
        const auto note = document->noteManager()->readNote(version->uuid());
        ASSERT_TRUE(note);
        EXPECT_EQ(note->string().trimmed(),
                  QStringLiteral("First light of the night. Seeing about 2.5 arcsec, "
                                 "a little high cloud after 22:00."));
    }
    EXPECT_EQ(tagged, 1);
    EXPECT_EQ(noted, 1);
    document->closeAndWait();
}

} // namespace
} // namespace nl::samplelibrary::test
