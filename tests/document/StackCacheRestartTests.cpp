// A finished stack outlives the program: the lights' stack rendered in one run (a process of its
// own, saved and closed as Quit does) is read from the stack cache in the next, without a member
// rendered and without the cached file written again. The lights are stacked as an import stacks
// them (aligned to the pick and normalized, Linear or Background), also when they are calibrated
// with the master stacks of the same library, and when they are calibrated as a user does it:
// masters made with New Master from those stacks, chosen in the Calibrate section, the stack
// selected in the browser (whose closing of the tasks it does not need must leave the masters
// that name the cached file) in a start of the program after another.

#include "DocumentTestSupport.h"
#include "document/ImportService.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "model/MOStack.h"
#include "model/MOStackVersion.h"
#include "platform/UserDefaults.h"
#include "render/engine/RenderEngine.h"
#include "render/engine/RenderTask.h"
#include "renderoptions/OptionKeys.h"
#include "support/ExpectedAssertions.h"
#include "support/sky/SkyFiles.h"
#include "support/sky/SkyGenerator.h"

#include <atomic>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimeZone>

namespace nl::document::test {
namespace {

namespace key = renderoptions::key;
namespace sky = nl::test::sky;

// The library the child renders, and the folder of its stack cache.
const char* const renderingChildVariable = "NL_STACK_CACHE_RENDERING_CHILD";

constexpr int kWidth = 200;
constexpr int kHeight = 150;

QString cacheFolderOf(const QString& package) {
    return QFileInfo(package).absolutePath() + QStringLiteral("/Caches/Stacks");
}

LibraryDocument::Options libraryOptions(const QString& package) {
    LibraryDocument::Options o;
    o.trackMemoryPressure = false;
    // Sigma clipping, as the preferences have it by default.
    o.preferences = UserDefaults::makeInMemory();
    o.preferences->setInteger(4, QStringLiteral("StackType"));
    o.importOptions.defaults = o.preferences;
    o.importOptions.physicalCores = 2;
    o.importOptions.maxConcurrentTasks = 2;
    // The library's own engine, its stack cache in the test's folder instead of the user's.
    o.renderEngineFactory = [folder =
                                 cacheFolderOf(package)](const std::shared_ptr<LibraryDocument>& document) {
        render::RenderEngineSettings settings;
        settings.stackCacheFolder = folder;
        return render::RenderEngine::initWithLibraryDocument(document, settings);
    };
    return o;
}

std::shared_ptr<render::RenderEngine> engineOf(const std::shared_ptr<LibraryDocument>& document) {
    return std::dynamic_pointer_cast<render::RenderEngine>(document->renderEngine());
}

// The stack version of the stack whose members were imported from files named "<kind>_…".
std::shared_ptr<MOVersion> stackOfKind(const std::shared_ptr<LibraryDocument>& document,
                                       const QString& kind) {
    for (const auto& version : contextops::fetchObjectsForEntity<MOVersion>(document->managedObjectContext()))
        if (!version->isStackMasterVersion() && version->stack() && version->stack()->stackVersion() &&
            version->name().startsWith(kind + QLatin1Char('_')))
            return std::static_pointer_cast<MOVersion>(version->stack()->stackVersion());
    return nullptr;
}

std::vector<std::shared_ptr<MOVersion>> membersOf(const std::shared_ptr<MOVersion>& stackVersion) {
    const auto stack = std::static_pointer_cast<MOStackVersion>(stackVersion)->versionStack();
    return stack ? stack->versions() : std::vector<std::shared_ptr<MOVersion>>{};
}

// Asks for the version's image as the canvas does (asking again until it is done).
Expected<std::shared_ptr<MOImage>> renderAsTheCanvasDoes(const std::shared_ptr<LibraryDocument>& document,
                                                         const std::shared_ptr<MOVersion>& version) {
    auto engine = document->renderEngine();
    std::optional<Expected<std::shared_ptr<MOImage>>> image;
    engine->image(version, [&](Expected<std::shared_ptr<MOImage>> rendered) { image = std::move(rendered); });
    if (!runUntil(
            [&] {
                (void)engine->imageIfDone(version);
                return image.has_value();
            },
            std::chrono::seconds(120)))
        return fail(Error::nightloom(Error::internalError, QStringLiteral("not rendered in time")));
    return *image;
}

// Selects the versions as the browser does and returns once the document has answered the
// selection (the tasks it does not keep are closed).
void selectAsTheBrowserDoes(const std::shared_ptr<LibraryDocument>& document, const QStringList& uuids) {
    BusRecorder bus;
    document->post(events::WillSelectVersions{uuids}, nullptr);
    ASSERT_TRUE(runUntil([&] { return !bus.named(events::DidSelectVersions::name()).empty(); },
                         std::chrono::seconds(60)));
    engineOf(document)->lockQueue()->sync([] {});
}

// The digest of every sample of the picture.
QStringList picture(const MOImage& image) {
    QStringList digests;
    for (const auto& layer : image.layers())
        for (const auto& channel : layer->channels())
            digests << (channel->pixelBuffer() ? channel->pixelBuffer()->sha1String() : QString());
    return digests;
}

// Runs one test of this program as a process of its own, given the library in `variable`; its
// exit code (-1 when it did not end normally).
int runChild(const char* variable, const QString& package, const char* test) {
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(variable), package);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=") + QString::fromLatin1(test)});
    if (!child.waitForStarted(30000) || !child.waitForFinished(300000) ||
        child.exitStatus() != QProcess::NormalExit)
        return -1;
    return child.exitCode();
}

// The digest of a file's bytes (empty when it cannot be read).
QByteArray contentsOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha1)
                                          : QByteArray();
}

// One way of stacking the lights.
struct Night {
    const char* what;
    qint64 normalizeMode;
    bool calibrated;
};

// Frames of one sky (bias, darks, flats and dithered lights), imported into one album with
// automatic stacks, the lights normalized in the night's mode and, when asked, calibrated with
// the master stacks; saved and closed.
void makeLibrary(const QString& package, const QString& frames, const Night& night) {
    sky::Sensor sensor;
    sensor.width = kWidth;
    sensor.height = kHeight;
    sensor.readNoise = 4;
    sensor.prnu = 0.01;
    sensor.vignetting = 0.1;
    sky::Scene scene;
    scene.skyLevel = 5;
    scene.stars = sky::Scene::randomStars(7, 40, kWidth, kHeight, 400, 4000, 3.0, 12, 10);
    const sky::SkyGenerator generator(sensor, scene, 11);
    sky::FrameSetOptions set;
    set.biasFrames = 2;
    set.darkFrames = 2;
    set.flatFrames = 2;
    set.lightFrames = 4;
    set.dither = 5;
    set.maxRotation = 0.5;
    // Dated as a camera dates them: the automatic stacks follow the frames' order in time, not
    // the order in which concurrent imports happen to add them.
    set.start = QDateTime(QDate(2026, 1, 10), QTime(20, 0), QTimeZone::utc());
    ASSERT_OK(sky::writeFrameSet(frames, generator, set));

    auto made = LibraryDocument::newDocument(package, libraryOptions(package));
    ASSERT_OK(made);
    auto document = *made;
    document->makeWindowControllers();
    std::optional<Expected<std::uint64_t>> imported;
    ImportOptions import;
    import.stack = true;
    import.directoryURL = QUrl::fromLocalFile(QFileInfo(frames).absolutePath());
    document->libraryImportService()->importImages(
        {QUrl::fromLocalFile(frames)}, import.dictionary(), [&](Expected<std::uint64_t> count) {
            dispatch::Queue::main()->async([&imported, count] { imported = count; });
        });
    ASSERT_TRUE(runUntil([&] { return imported.has_value(); }, std::chrono::seconds(120)));
    ASSERT_OK(*imported);

    const auto lights = stackOfKind(document, QStringLiteral("light"));
    ASSERT_TRUE(lights);
    auto engine = document->renderEngine();
    // What the Stack and Adjustments inspectors write on the members.
    for (const auto& member : membersOf(lights)) {
        QVariantMap options = engine->renderOptions(member);
        ASSERT_TRUE(key::alignEnable.read(options)) << "an imported light is aligned";
        options.insert(key::normalizeEnable.name, true);
        options.insert(key::normalizeMode.name, night.normalizeMode);
        if (night.calibrated) {
            options.insert(key::calibrateEnable.name, true);
            options.insert(key::calibrateBiasUUID.name,
                           stackOfKind(document, QStringLiteral("bias"))->uuid());
            options.insert(key::calibrateDarkUUID.name,
                           stackOfKind(document, QStringLiteral("dark"))->uuid());
            options.insert(key::calibrateFlatUUID.name,
                           stackOfKind(document, QStringLiteral("flat"))->uuid());
        }
        engine->sync(member, options);
    }
    ASSERT_OK(document->save());
    document->closeAndWait();
}

// The first run: the lights' stack rendered, its cached file written, then saved and closed as
// Quit does.
TEST(StackCacheRenderingChild, RendersTheLightsStackAndQuits) {
    const QString package = qEnvironmentVariable(renderingChildVariable);
    if (package.isEmpty())
        GTEST_SKIP() << "runs only as the child of the stack cache restart test";
    auto opened = LibraryDocument::openDocumentAndWait(package, libraryOptions(package));
    ASSERT_OK(opened);
    auto document = *opened;
    document->makeWindowControllers();
    const auto lights = stackOfKind(document, QStringLiteral("light"));
    ASSERT_TRUE(lights);
    const auto image = renderAsTheCanvasDoes(document, lights);
    ASSERT_OK(image);
    ASSERT_TRUE(*image);
    // Every member but the pick was aligned to it.
    const QString pick =
        std::static_pointer_cast<MOStackVersion>(lights)->versionStack()->pickVersion()->uuid();
    for (const auto& member : membersOf(lights))
        if (member->uuid() != pick)
            EXPECT_TRUE(document->renderEngine()->renderOptions(member).contains(key::alignSolutionX.name +
                                                                                 QStringLiteral("L0")))
                << member->name().toStdString();
    ASSERT_OK(document->save());
    document->closeAndWait();
}

TEST(StackCacheRestart, ARenderedStackIsReadFromItsCacheAfterAQuitAndStart) {
    const Night nights[] = {
        {"aligned, Linear", 1, false},
        {"aligned, Background", 0, false},
        {"calibrated with master stacks, aligned, Linear", 1, true},
    };
    for (const Night& night : nights) {
        SCOPED_TRACE(night.what);
        QTemporaryDir folder;
        const QString package = folder.filePath(QStringLiteral("R.nllibrary"));
        makeLibrary(package, folder.filePath(QStringLiteral("frames")), night);
        if (HasFatalFailure())
            return;

        ASSERT_EQ(runChild(renderingChildVariable, package,
                           "StackCacheRenderingChild.RendersTheLightsStackAndQuits"),
                  0)
            << "the first run failed";

        auto opened = LibraryDocument::openDocumentAndWait(package, libraryOptions(package));
        ASSERT_OK(opened);
        auto document = *opened;
        document->makeWindowControllers();
        const auto lights = stackOfKind(document, QStringLiteral("light"));
        ASSERT_TRUE(lights);
        const QString cached =
            QDir(cacheFolderOf(package)).filePath(lights->uuid() + QStringLiteral(".kxif"));
        ASSERT_TRUE(QFileInfo::exists(cached)) << "the first run cached no stack";
        const QByteArray before = contentsOf(cached);
        const QDateTime modified = QFileInfo(cached).lastModified();

        const auto image = renderAsTheCanvasDoes(document, lights);
        ASSERT_OK(image);
        ASSERT_TRUE(*image);
        const auto engine = engineOf(document);
        for (const auto& member : membersOf(lights)) {
            SCOPED_TRACE(member->name().toStdString());
            const auto task = engine->existingTask(member->uuid());
            EXPECT_TRUE(!task || task->isSuspended()) << "a member was rendered for a cached stack";
        }
        const QStringList cachedPicture = picture(**image);
        document->closeAndWait(); // every write of the engine has ended
        EXPECT_EQ(QFileInfo(cached).lastModified(), modified) << "the cached stack was written again";
        EXPECT_EQ(contentsOf(cached), before);

        // Stacked again in a later run (its file trimmed away), from what the members keep of
        // their alignment and levels: the same picture.
        ASSERT_TRUE(QFile::remove(cached));
        auto again = LibraryDocument::openDocumentAndWait(package, libraryOptions(package));
        ASSERT_OK(again);
        document = *again;
        document->makeWindowControllers();
        const auto restacked =
            renderAsTheCanvasDoes(document, stackOfKind(document, QStringLiteral("light")));
        ASSERT_OK(restacked);
        ASSERT_TRUE(*restacked);
        EXPECT_EQ(picture(**restacked), cachedPicture);
        document->closeAndWait();
    }
}

// ---- The user's road: masters made with New Master, chosen in the Calibrate section ----

// The library the child of the road test opens, renders the lights' stack of and closes.
const char* const readingChildVariable = "NL_STACK_CACHE_READING_CHILD";

// What New Master does with the rendered stack of a kind: a master file of its picture, a
// version of it made in a private child of the main context (typed "Master" and the kind, named
// after the stack), saved into the main context.
std::shared_ptr<MOVersion> newMasterOf(const std::shared_ptr<LibraryDocument>& document,
                                       const std::shared_ptr<MOVersion>& stackVersion, const QString& type) {
    const auto image = renderAsTheCanvasDoes(document, stackVersion);
    if (!image || !*image)
        return nullptr;
    const auto main = document->managedObjectContext();
    const auto child = contextops::privateManagedObjectContext(main);
    // Off the main thread, as the command runs it.
    struct Run {
        std::shared_ptr<MOVersion> made;
        std::atomic<bool> done{false};
    };
    const auto run = std::make_shared<Run>();
    dispatch::Queue::global()->async([run, child, id = stackVersion->objectID(), image = *image, type] {
        std::shared_ptr<MOVersion> local;
        QString name;
        child->performAndWait([&] {
            local = std::dynamic_pointer_cast<MOVersion>(child->objectWithID(id));
            if (local)
                name = local->name();
        });
        if (local)
            if (auto created = MOVersion::masterFromVersionImagePair({local, image})) {
                child->performAndWait([&] {
                    (*created)->setImageType(type);
                    (*created)->setName(QStringLiteral("Master of %1").arg(name));
                });
                run->made = *created;
            }
        run->done = true;
    });
    if (!runUntil([&] { return run->done.load(); }, std::chrono::seconds(60)) || !run->made)
        return nullptr;
    const auto made = run->made;
    Expected<void> saved;
    contextops::disableUndoRegistrationUsingBlockAndWait(main, [&] { saved = child->save(); });
    if (!saved)
        return nullptr;
    return std::dynamic_pointer_cast<MOVersion>(main->objectWithID(made->objectID()));
}

struct Road {
    const char* what;
    qint64 normalizeMode;
    bool cosmetic;
};

// A whole first session: the night imported, a master of each calibration stack made with New
// Master, the lights calibrated with them as the Calibrate section writes its choice (and, when
// asked, with cosmetic correction), their stack shown, then (after `afterStack`, given the
// masters' UUIDs) saved and closed as Quit does.
using AfterStack = std::function<void(const std::shared_ptr<LibraryDocument>&, const QStringList& masters)>;
void walkTheRoad(const QString& package, const QString& frames, const Road& road,
                 const AfterStack& afterStack = {}) {
    makeLibrary(package, frames, Night{road.what, road.normalizeMode, false});
    if (::testing::Test::HasFatalFailure())
        return;
    auto opened = LibraryDocument::openDocumentAndWait(package, libraryOptions(package));
    ASSERT_OK(opened);
    auto document = *opened;
    document->makeWindowControllers();
    QStringList masters(3);
    const char* kinds[3] = {"bias", "dark", "flat"};
    const char* types[3] = {"MasterBias", "MasterDark", "MasterFlat"};
    for (int k = 0; k < 3; ++k) {
        const auto master = newMasterOf(document, stackOfKind(document, QString::fromLatin1(kinds[k])),
                                        QString::fromLatin1(types[k]));
        ASSERT_TRUE(master) << "no master of the " << kinds[k] << " stack";
        masters[k] = master->uuid();
    }
    const auto lights = stackOfKind(document, QStringLiteral("light"));
    ASSERT_TRUE(lights);
    auto engine = document->renderEngine();
    for (const auto& member : membersOf(lights)) {
        QVariantMap options = engine->renderOptions(member);
        // The Calibrate section's dictionary: its switch and every choice ("" for none).
        options.insert(key::calibrateEnable.name, true);
        options.insert(key::calibrateBiasUUID.name, masters[0]);
        options.insert(key::calibrateDarkUUID.name, masters[1]);
        options.insert(key::calibrateFlatUUID.name, masters[2]);
        options.insert(key::calibrateDarkflatUUID.name, QString());
        options.insert(key::calibrateRelaxRules.name, true);
        if (road.cosmetic) {
            options.insert(key::cosmeticEnable.name, true);
            options.insert(key::cosmeticType.name, qint64(0));
            options.insert(key::cosmeticHotSigmaFactor.name, 10.0);
            options.insert(key::cosmeticColdSigmaFactor.name, 10.0);
        }
        engine->sync(member, options);
    }
    selectAsTheBrowserDoes(document, {lights->uuid()});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const auto image = renderAsTheCanvasDoes(document, lights);
    ASSERT_OK(image);
    ASSERT_TRUE(*image);
    if (afterStack)
        afterStack(document, masters);
    ASSERT_OK(document->save());
    document->closeAndWait();
}

// A later session: the lights' stack shown from its cached file, no member rendered for it.
TEST(StackCacheReadingChild, ShowsTheLightsStackFromTheCacheAndQuits) {
    const QString package = qEnvironmentVariable(readingChildVariable);
    if (package.isEmpty())
        GTEST_SKIP() << "runs only as the child of the stack cache road test";
    auto opened = LibraryDocument::openDocumentAndWait(package, libraryOptions(package));
    ASSERT_OK(opened);
    auto document = *opened;
    document->makeWindowControllers();
    const auto lights = stackOfKind(document, QStringLiteral("light"));
    ASSERT_TRUE(lights);
    // The user selects the stack: the tasks the selection does not need are closed first.
    selectAsTheBrowserDoes(document, {lights->uuid()});
    ASSERT_FALSE(HasFatalFailure());
    const auto image = renderAsTheCanvasDoes(document, lights);
    ASSERT_OK(image);
    ASSERT_TRUE(*image);
    const auto engine = engineOf(document);
    for (const auto& member : membersOf(lights)) {
        const auto task = engine->existingTask(member->uuid());
        EXPECT_TRUE(!task || task->isSuspended())
            << member->name().toStdString() << " was rendered for a cached stack";
    }
    ASSERT_OK(document->save());
    document->closeAndWait();
}

TEST(StackCacheRestart, AStackOfLightsCalibratedWithNewMastersIsReadBackAtEveryStart) {
    const Road roads[] = {
        {"aligned, Linear", 1, false},
        {"cosmetic correction, aligned, Linear, sigma-clipped", 1, true},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        QTemporaryDir folder;
        const QString package = folder.filePath(QStringLiteral("R.nllibrary"));
        walkTheRoad(package, folder.filePath(QStringLiteral("frames")), road);
        if (HasFatalFailure())
            return;
        QString cached;
        {
            auto opened = LibraryDocument::openDocumentAndWait(package, libraryOptions(package));
            ASSERT_OK(opened);
            const auto lights = stackOfKind(*opened, QStringLiteral("light"));
            ASSERT_TRUE(lights);
            cached = QDir(cacheFolderOf(package)).filePath(lights->uuid() + QStringLiteral(".kxif"));
            (*opened)->closeAndWait();
        }
        ASSERT_TRUE(QFileInfo::exists(cached)) << "the first session cached no stack";
        const QByteArray before = contentsOf(cached);
        const QDateTime modified = QFileInfo(cached).lastModified();
        // Two starts in a row, each a process of its own.
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE(start);
            EXPECT_EQ(runChild(readingChildVariable, package,
                               "StackCacheReadingChild.ShowsTheLightsStackFromTheCacheAndQuits"),
                      0)
                << "the stack was not shown from its cache";
            EXPECT_EQ(QFileInfo(cached).lastModified(), modified) << "the cached stack was written again";
            EXPECT_EQ(contentsOf(cached), before);
        }
    }
}

// A master selected right after the calibrated lights' stack was shown (the lights, which
// depend on it, are closed as the selection leaves them) shows its picture, not an error.
TEST(StackCacheRestart, AMasterSelectedRightAfterTheLightsStackShowsItsPicture) {
    QTemporaryDir folder;
    const QString package = folder.filePath(QStringLiteral("R.nllibrary"));
    walkTheRoad(package, folder.filePath(QStringLiteral("frames")), Road{"aligned, Linear", 1, false},
                [](const std::shared_ptr<LibraryDocument>& document, const QStringList& masters) {
                    const auto engine = engineOf(document);
                    for (const QString& uuid : masters.mid(0, 2)) { // the bias, then the dark
                        SCOPED_TRACE(uuid.toStdString());
                        const auto master =
                            MOVersion::versionWithUUID(uuid, document->managedObjectContext());
                        ASSERT_TRUE(master);
                        // As the browser selects it; the canvas then asks for what it shows.
                        selectAsTheBrowserDoes(document, {uuid});
                        ASSERT_FALSE(::testing::Test::HasFatalFailure());
                        Expected<std::shared_ptr<MOImage>> shown = nullptr;
                        ASSERT_TRUE(runUntil(
                            [&] {
                                shown = engine->imageIfDone(master);
                                return !shown || *shown;
                            },
                            std::chrono::seconds(60)));
                        ASSERT_OK(shown);
                        ASSERT_TRUE(*shown);
                        EXPECT_EQ((*shown)->canvasWidth(), std::uint64_t(kWidth));
                        EXPECT_TRUE(engine->existingTask(uuid));
                    }
                });
}

} // namespace
} // namespace nl::document::test
