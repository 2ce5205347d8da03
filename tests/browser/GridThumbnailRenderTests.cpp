// The grid's thumbnails with the library's own render engine: a library whose versions have no
// pictures yet (just imported, compacted) fills the cells on screen by itself, without a
// selection, and renders nothing for cells that never showed.

#include "../render/ManualRenderClock.h"
#include "BrowserTestSupport.h"
#include "browser/BrowserCollectionViewItem.h"
#include "browser/ImageBrowserController.h"
#include "browser/PreviewViewController.h"
#include "browser/VersionListModel.h"
#include "model/MOFolder.h"
#include "model/StackJoin.h"
#include "render/engine/RenderEngine.h"
#include "render/engine/RenderTask.h"
#include "render/previews/RenderPreviews.h"
#include "renderoptions/OptionKeys.h"
#include "support/ExpectedAssertions.h"
#include "support/sky/SkyFiles.h"
#include "support/sky/SkyGenerator.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <QDirIterator>
#include <QFileInfo>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSet>

#include <gtest/gtest.h>

namespace nl::browser::test {
namespace {

using namespace std::chrono_literals;
namespace sky = nl::test::sky;

class GridThumbnailRenderTest : public BrowserFixture {
public:
    static constexpr int Frames = 60;

    // The library's real render engine, which writes the pictures.
    void adjustOptions(document::LibraryDocument::Options& o) override { o.renderEngineFactory = {}; }
    void SetUp() override {
        BrowserFixture::SetUp();
        ThumbnailCache::shared().clear();
        album = build().album(QStringLiteral("Pleiades"));
        sky::Sensor sensor;
        sensor.width = 96;
        sensor.height = 64;
        sky::Scene scene;
        scene.stars = sky::Scene::randomStars(7, 12, sensor.width, sensor.height, 200, 20000, 2.5, 4);
        const sky::SkyGenerator generator(sensor, std::move(scene), 3);
        // The album's grid on screen first, as a library window shows it before an import.
        selectFolder(album);
        grid = browser->imageBrowserController();
        ASSERT_TRUE(grid);
        window->mainWindow()->resize(900, 600);
        window->mainWindow()->show();
        drain();
        for (int i = 0; i < Frames; ++i) {
            const QString file = path(QStringLiteral("light_%1.fits").arg(i, 3, 10, QLatin1Char('0')));
            ASSERT_TRUE(
                sky::writeFITS(generator.generate(sky::frameSpec(sky::FrameKind::Light, 30, i), 1), file));
            auto imported = MOVersion::masterFromURL(QUrl::fromLocalFile(file), context);
            ASSERT_TRUE(imported) << imported.error().debugDescription().toStdString();
            const auto version = imported->firstObject();
            version->setName(QStringLiteral("Light %1").arg(i + 1, 3, 10, QLatin1Char('0')));
            version->setStack(album->implicitStack());
            ASSERT_FALSE(hasThumbnailFile(version)) << "nothing is rendered at import";
        }
        document->post(document::events::DidUpdateFolder{QString()}, nullptr);
        drain();
    }
    bool hasThumbnailFile(const std::shared_ptr<MOVersion>& version) const {
        const QString uuid = version->uuid();
        return QFileInfo::exists(render::RenderPreviews::filePath(
            render::RenderPreviews::renderFolder(document->packagePath(), uuid), uuid,
            render::RenderPreviews::File::Thumbnail));
    }
    bool hasThumbnailFile(int row) const { return hasThumbnailFile(browser->versionModel()->version(row)); }
    bool screenFilled() const {
        const auto [ready, shown] = grid->thumbnailsOnScreen();
        return shown > 0 && ready == shown;
    }

    std::shared_ptr<MOAlbum> album;
    ImageBrowserController* grid = nullptr;
};

TEST_F(GridThumbnailRenderTest, CellsOnScreenFillWithoutASelectionAndOnlyThoseAreRendered) {
    ASSERT_TRUE(document->selectedVersions().empty());
    ASSERT_EQ(browser->versionModel()->rowCount(), Frames);
    ASSERT_TRUE(grid->isShown());

    ASSERT_TRUE(document::test::runUntil([&] { return screenFilled(); }, 60s));
    const auto [first, last] = grid->visibleRows();
    ASSERT_EQ(first, 0);
    ASSERT_LT(last + 1, Frames) << "the window shows only part of the grid";
    for (int row = first; row <= last; ++row)
        EXPECT_TRUE(hasThumbnailFile(row)) << row;
    // Nothing is rendered for cells well below the screen (a partly shown row may be drawn).
    drain();
    for (int row = last + 12; row < Frames; ++row)
        EXPECT_FALSE(hasThumbnailFile(row)) << row;
    EXPECT_TRUE(document->selectedVersions().empty()) << "no selection was needed";

    // Scrolled to the end: those cells fill in turn.
    QScrollBar* bar = grid->collectionView()->verticalScrollBar();
    bar->setValue(bar->maximum());
    ASSERT_TRUE(document::test::runUntil(
        [&] { return grid->visibleRows().second == Frames - 1 && screenFilled(); }, 60s));
    EXPECT_TRUE(hasThumbnailFile(Frames - 1));
}

// A paint asks for the thumbnails of its cells; their reads begin on the main queue's next turn,
// once the paint is over, so that the paint never shares the processors with the workers it
// would wake. Each asked cell still gets its answer.
TEST_F(GridThumbnailRenderTest, ReadsAskedWhileThePaintRunsBeginOnTheNextTurn) {
    ASSERT_TRUE(document::test::runUntil([&] { return screenFilled(); }, 60s));
    drain();
    ThumbnailCache::shared().clear();
    const auto source = grid->itemDelegate()->thumbnailSource();
    ASSERT_TRUE(source);
    ASSERT_EQ(source->waitingReads(), 0u);
    QWidget* cells = grid->collectionView()->viewport();
    cells->repaint();
    const auto [first, last] = grid->visibleRows();
    ASSERT_GE(first, 0);
    EXPECT_GE(source->waitingReads(), std::size_t(last - first + 1)) << "no read began during the paint";

    QCoreApplication::processEvents();
    EXPECT_EQ(source->waitingReads(), 0u) << "all began on the next turn";
    ASSERT_TRUE(document::test::runUntil([&] { return screenFilled(); }, 60s));

    // Asked outside a paint, too: the same, and every ask is answered once.
    std::vector<QString> answered;
    for (int row = 0; row < 3; ++row) {
        const auto version = browser->versionModel()->version(row);
        source->requestThumbnail(version, [&answered, uuid = version->uuid()](QImage image) {
            EXPECT_FALSE(image.isNull());
            answered.push_back(uuid);
        });
    }
    EXPECT_EQ(source->waitingReads(), 3u);
    ASSERT_TRUE(document::test::runUntil([&] { return answered.size() == 3; }, 10s));
    EXPECT_EQ(source->waitingReads(), 0u);
}

// Sets the package's folders to 0555 and its files to 0444 (`readOnly`), or back to 0755 and 0644.
void setPackageReadOnly(const QString& package, bool readOnly) {
    const auto mode = [&](const QString& path) {
        const bool folder = QFileInfo(path).isDir();
        return readOnly ? (folder ? 0555 : 0444) : (folder ? 0755 : 0644);
    };
    // Folders are opened before their entries when made writable, after them when made read-only.
    QStringList paths{package};
    QDirIterator it(package, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << it.next();
    if (readOnly)
        std::reverse(paths.begin(), paths.end());
    for (const QString& path : paths)
        ::chmod(QFile::encodeName(path).constData(), mode(path));
}

// A locked library holds the pictures its versions got while it could be written: its grid and its
// preview pane show them, and rendering its versions (the canvas shows every one) neither deletes
// them nor leaves the grid grey. Locked two ways: open in another window, and a package the user
// may not write (which root always may: that way runs only for other users).
TEST_F(GridThumbnailRenderTest, ALockedLibraryShowsThePicturesItHolds) {
    ASSERT_TRUE(document::test::runUntil([&] { return screenFilled(); }, 60s));
    const auto [first, last] = grid->visibleRows();
    ASSERT_GE(first, 0);
    QStringList shown;
    for (int row = first; row <= last; ++row) {
        shown.push_back(browser->versionModel()->version(row)->uuid());
        ASSERT_TRUE(hasThumbnailFile(row)) << row;
    }
    drain();
    ASSERT_OK(document->save());
    window->mainWindow()->hide();
    const QString package = document->packagePath();
    using File = render::RenderPreviews::File;
    const auto pictureOf = [&](const QString& uuid, File file) {
        return render::RenderPreviews::filePath(render::RenderPreviews::renderFolder(package, uuid), uuid,
                                                file);
    };
    // One version on screen has no pictures in the package (never shown while it could be written):
    // the locked library's canvas renders it, and the views show what it rendered.
    const QString bare = shown.back();
    shown.pop_back();
    for (const File file : {File::Preview, File::Thumbnail, File::ChannelThumbnails})
        ASSERT_TRUE(QFile::remove(pictureOf(bare, file)));

    const auto showsItsPictures = [&](const char* how) {
        SCOPED_TRACE(how);
        ThumbnailCache::shared().clear();
        auto o = options();
        o.windowControllerFactory =
            app::LibraryWindowController::factory(app::PaneRegistry::shared(), &userPreferences);
        o.renderEngineFactory = {};
        auto opened = document::LibraryDocument::openDocumentAndWait(package, o);
        ASSERT_OK(opened);
        m_documents.push_back(*opened);
        const auto locked = *opened;
        const auto closeAtEnd = qScopeGuard([&] {
            locked->closeAndWait();
            forget(locked);
        });
        ASSERT_TRUE(locked->isLocked());
        locked->makeWindowControllers();
        auto* lockedWindow =
            dynamic_cast<app::LibraryWindowController*>(locked->mainWindowController().get());
        ASSERT_TRUE(lockedWindow);
        auto* lockedBrowser = qobject_cast<BrowserController*>(lockedWindow->browserViewController());
        ASSERT_TRUE(lockedBrowser);
        const auto lockedContext = locked->managedObjectContext();
        const auto lockedAlbum = MOFolder::folderWithUUID(album->uuid(), lockedContext);
        ASSERT_TRUE(lockedAlbum);
        lockedWindow->setNavigatorType(app::NavigatorType::Library);
        lockedWindow->setSelectedFolder(lockedAlbum);
        locked->post(document::events::WillSelectFolder{document::uuidOf(lockedAlbum)}, nullptr);
        locked->post(document::events::DidSelectFolder{document::uuidOf(lockedAlbum)}, nullptr);
        lockedWindow->mainWindow()->resize(900, 600);
        lockedWindow->mainWindow()->show();
        drain();
        auto* lockedGrid = lockedBrowser->imageBrowserController();
        ASSERT_TRUE(lockedGrid && lockedGrid->isShown());
        ASSERT_EQ(lockedBrowser->versionModel()->rowCount(), Frames);

        // Every version the canvas would show is rendered, as browsing them does.
        const auto engine = render::RenderPictures::engineOf(*locked);
        ASSERT_TRUE(engine);
        for (const QString& uuid : shown + QStringList{bare}) {
            const auto version = MOVersion::versionWithUUID(uuid, lockedContext);
            ASSERT_TRUE(version);
            std::atomic<bool> rendered = false;
            engine->renderForUse(version, [&](Expected<std::shared_ptr<MOImage>> image) {
                EXPECT_TRUE(image && *image);
                rendered = true;
            });
            ASSERT_TRUE(document::test::runUntil([&] { return rendered.load(); }, 30s)) << uuid.toStdString();
        }
        drain();

        const auto lockedScreenFilled = [&] {
            const auto [ready, cells] = lockedGrid->thumbnailsOnScreen();
            return cells > 0 && ready == cells;
        };
        EXPECT_TRUE(document::test::runUntil(lockedScreenFilled, 30s))
            << lockedGrid->thumbnailsOnScreen().first << " of " << lockedGrid->thumbnailsOnScreen().second
            << " cells show their thumbnail";
        for (const QString& uuid : shown)
            EXPECT_TRUE(QFileInfo::exists(pictureOf(uuid, File::Thumbnail)))
                << "deleted in the locked library: " << uuid.toStdString();
        EXPECT_FALSE(QFileInfo::exists(pictureOf(bare, File::Thumbnail)))
            << "written into the locked library";

        // Its preview pane shows the versions' previews, the stored one and the one made now.
        PreviewViewController pane(locked, 0, &userPreferences);
        QTemporaryDir cache;
        ASSERT_TRUE(cache.isValid());
        pane.setCacheFolder(cache.path());
        for (const QString& uuid : {shown.front(), bare}) {
            locked->post(document::events::DidFocusVersion{uuid}, nullptr);
            EXPECT_TRUE(document::test::runUntil(
                [&] { return pane.uuid() == uuid && !pane.previewItemURL().isEmpty(); }, 10s))
                << "the preview pane shows no preview of " << uuid.toStdString();
        }
        pane.removeObservers();
        // The next opening makes its own.
        for (const File file : {File::Preview, File::Thumbnail, File::ChannelThumbnails})
            QFile::remove(render::RenderPreviews::heldFilePath(
                render::RenderPreviews::renderFolder(package, bare), bare, file));
        lockedWindow->mainWindow()->hide();
    };
    showsItsPictures("open in another window");

    document->closeAndWait();
    forget(document);
    if (::geteuid() == 0) {
        std::cout << "[   NOTE   ] runs as root, who may write every package: the read-only package is "
                     "not tried\n";
        return;
    }
    setPackageReadOnly(package, true);
    const auto writable = qScopeGuard([&] { setPackageReadOnly(package, false); });
    showsItsPictures("a package the user may not write");
}

// The members of an aligned, normalized stack shown in the grid, while the user changes the
// pick's binning several times in a row: each change makes every member's picture again, and
// cancels the renders of the change before it.
class GridStackThumbnailTest : public BrowserFixture {
public:
    static constexpr int Members = 8;

    void adjustOptions(document::LibraryDocument::Options& o) override { o.renderEngineFactory = {}; }
    void SetUp() override {
        BrowserFixture::SetUp();
        ThumbnailCache::shared().clear();
        sky::Sensor sensor;
        // Large enough that a member's render is still under way when the next change comes.
        sensor.width = 800;
        sensor.height = 600;
        sensor.readNoise = 3;
        sky::Scene scene;
        scene.skyLevel = 5;
        scene.stars = sky::Scene::randomStars(5, 150, sensor.width, sensor.height, 400, 3000, 3.0, 14, 12);
        const sky::SkyGenerator generator(sensor, std::move(scene), 3);
        const auto album = build().album(QStringLiteral("Pleiades"));
        stack = contextops::newObject<MOStack>(context);
        stack->setAlbum(album);
        for (int i = 0; i < Members; ++i) {
            // Dithered a few pixels, as a mount does between exposures.
            sky::FrameSpec light = sky::frameSpec(sky::FrameKind::Light, 60, std::uint64_t(i));
            light.transform.shiftX = (i % 3 - 1) * 3.4;
            light.transform.shiftY = (i % 2 ? 2.2 : -1.7);
            const QString file = path(QStringLiteral("light_%1.fits").arg(i));
            ASSERT_TRUE(sky::writeFITS(generator.generate(light), file));
            auto imported = MOVersion::masterFromURL(QUrl::fromLocalFile(file), context);
            ASSERT_TRUE(imported) << imported.error().debugDescription().toStdString();
            const auto version = imported->firstObject();
            version->setName(QStringLiteral("Light %1").arg(i + 1));
            version->setImageType(QStringLiteral("Light"));
            version->setExposureDate(at(i));
            version->setStack(stack);
            members.push_back(version);
        }
        stack->setPickVersion(members.front());
        MOStackVersion::stackVersionWithStack(stack);
        engine = render::RenderPictures::engineOf(*document);
        ASSERT_TRUE(engine);
        // As an automatic stack of lights: aligned to and normalized against the pick.
        stack_join::joinStack(*engine, stack, nl::test::setOf(members), renderoptions::defaultStackType);
        ASSERT_TRUE(renderoptions::key::alignEnable.read(engine->renderOptions(members.back())));
        ASSERT_TRUE(renderoptions::key::normalizeEnable.read(engine->renderOptions(members.back())));
        // The stack opened in the grid: its members' cells.
        selectFolder(album);
        window->mainWindow()->resize(1100, 800);
        window->mainWindow()->show();
        document->post(document::events::DidUpdateFolder{QString()}, nullptr);
        drain();
        document->post(document::events::WillFocusStack{document::uuidOf(stack)}, nullptr);
        drain();
        grid = browser->imageBrowserController();
        ASSERT_TRUE(grid);
        ASSERT_TRUE(grid->isShown());
        ASSERT_EQ(browser->versionModel()->rowCount(), Members);
    }
    QString thumbnailPath(const std::shared_ptr<MOVersion>& version) const {
        const QString uuid = version->uuid();
        return render::RenderPreviews::filePath(
            render::RenderPreviews::renderFolder(document->packagePath(), uuid), uuid,
            render::RenderPreviews::File::Thumbnail);
    }
    bool screenFilled() const {
        const auto [ready, shown] = grid->thumbnailsOnScreen();
        return shown == Members && ready == shown;
    }
    // The pick's options with its binning on or off, as the Adjustments inspector writes them.
    void setPickBinning(bool binned) {
        const auto pick = members.front();
        QVariantMap options = engine->renderOptions(pick);
        renderoptions::key::binningEnable.write(options, binned);
        options.insert(renderoptions::key::binningX.name, 2.0);
        options.insert(renderoptions::key::binningY.name, 2.0);
        engine->sync(pick, options);
        document->post(document::events::WillUpdateImages{document::versionUUIDs(VersionSet{pick}),
                                                          QStringList{document::propertyKeys::renderOptions}},
                       nullptr);
    }

    std::shared_ptr<MOStack> stack;
    std::vector<std::shared_ptr<MOVersion>> members;
    std::shared_ptr<render::RenderEngine> engine;
    ImageBrowserController* grid = nullptr;
};

// Each change comes while the members' renders of the one before run (the grid renders a few at
// a time): those renders end cancelled. Every cell still shows the members' pictures of the last
// change within seconds, none stays grey.
TEST_F(GridStackThumbnailTest, QuickPickChangesEndWithEveryMembersNewPicture) {
    ASSERT_TRUE(document::test::runUntil([&] { return screenFilled(); }, 60s));
    drain();
    std::map<QString, QImage> before;
    for (const auto& member : members) {
        ASSERT_TRUE(QFileInfo::exists(thumbnailPath(member))) << member->name().toStdString();
        before[member->uuid()] = ThumbnailCache::shared().entry(member->uuid())->thumbnail;
    }
    const auto source = grid->itemDelegate()->thumbnailSource();
    ASSERT_TRUE(source);
    // Binned and back, four times: each change once the grid renders members for the one before.
    for (const bool binned : {true, false, true, false, true}) {
        setPickBinning(binned);
        ASSERT_TRUE(document::test::runUntil([&] { return source->waitingRenders() > 0; }, 10s))
            << "the members are rendered again";
    }
    const bool filled = document::test::runUntil([&] { return screenFilled(); }, 20s);
    const auto [ready, shown] = grid->thumbnailsOnScreen();
    EXPECT_TRUE(filled) << ready << " of " << shown << " cells show a picture";
    for (const auto& member : members) {
        SCOPED_TRACE(member->name().toStdString());
        EXPECT_TRUE(QFileInfo::exists(thumbnailPath(member)));
        const auto entry = ThumbnailCache::shared().entry(member->uuid());
        ASSERT_TRUE(entry);
        EXPECT_FALSE(render::RenderPictures::isPlaceholder(entry->thumbnail));
        EXPECT_NE(entry->thumbnail, before[member->uuid()]) << "the picture before the binning";
    }
}

// The library's engine with its picture writer behind a counter and a fault standing for the file
// system, on a render clock the test moves.
class CountingPreviews final : public render::PreviewSeam {
public:
    void generatePreviewAndThumbnails(const render::RenderTask& task,
                                      const std::shared_ptr<MOImage>& image) override {
        ++asked;
        real.generatePreviewAndThumbnails(task, image);
    }
    bool hasPreviewAndThumbnails(const render::RenderTask& task) override {
        return real.hasPreviewAndThumbnails(task);
    }
    void removePreviewAndThumbnails(const render::RenderTask& task) override {
        real.removePreviewAndThumbnails(task);
    }
    render::RenderPreviews real;
    std::atomic<int> asked = 0;
};

class GridThumbnailFullDiskTest : public GridThumbnailRenderTest {
public:
    void adjustOptions(document::LibraryDocument::Options& o) override {
        previews->real.setWriteFaultForTesting([this] {
            ++attempts;
            return fault.load();
        });
        o.renderEngineFactory = [previews = previews, clock = renderClock](
                                    const std::shared_ptr<document::LibraryDocument>& document)
            -> std::shared_ptr<VersionRenderer> {
            render::RenderEngineSettings settings;
            settings.seams.previews = previews;
            settings.clock = clock;
            return render::RenderEngine::initWithLibraryDocument(document, settings);
        };
    }
    // Serves the main loop for the time given, whatever happens.
    static void serve(std::chrono::milliseconds time) {
        (void)document::test::runUntil([] { return false; }, time);
    }

    std::shared_ptr<CountingPreviews> previews = std::make_shared<CountingPreviews>();
    std::shared_ptr<nl::test::ManualRenderClock> renderClock =
        std::make_shared<nl::test::ManualRenderClock>();
    std::atomic<int> attempts = 0;
    std::atomic<int> fault = ENOSPC;
};

// While the disk is full the grid does not render its cells over and over to get pictures that
// cannot be written: each cell on screen is rendered about once, the writer tries once, and both
// wait for their delays. Once there is room, the next tries fill the screen.
TEST_F(GridThumbnailFullDiskTest, CellsWhosePicturesCannotBeWrittenAreNotRenderedAgainAtOnce) {
    serve(3s);
    const auto [first, last] = grid->visibleRows();
    ASSERT_GE(first, 0);
    const int cells = last - first + 1;
    EXPECT_GT(previews->asked.load(), 0) << "the cells on screen were rendered";
    EXPECT_LE(previews->asked.load(), cells + 12) << "not rendered again and again";
    EXPECT_LE(attempts.load(), 4) << "the writer waits for its hold";
    EXPECT_FALSE(hasThumbnailFile(first));

    // Room again: once the holds are over the cells are rendered again and their pictures written.
    fault = 0;
    renderClock->advance(render::RenderPreviews::kFirstRetryDelay);
    clock->advance(render::RenderPreviews::kFirstRetryDelay);
    ASSERT_TRUE(document::test::runUntil([&] { return screenFilled(); }, 60s));
    for (int row = first; row <= last; ++row)
        EXPECT_TRUE(hasThumbnailFile(row)) << row;
}

// A picture writer whose first pictures of each version are removed right after they were
// written, as a newer change of settings removes those of the render before it.
class RemovedOncePreviews final : public render::PreviewSeam {
public:
    void generatePreviewAndThumbnails(const render::RenderTask& task,
                                      const std::shared_ptr<MOImage>& image) override {
        real.generatePreviewAndThumbnails(task, image);
        std::lock_guard lock(mutex);
        if (!removed.contains(task.uuid())) {
            removed.insert(task.uuid());
            real.removePreviewAndThumbnails(task);
        }
    }
    bool hasPreviewAndThumbnails(const render::RenderTask& task) override {
        return real.hasPreviewAndThumbnails(task);
    }
    void removePreviewAndThumbnails(const render::RenderTask& task) override {
        real.removePreviewAndThumbnails(task);
    }
    render::RenderPreviews real;
    std::mutex mutex;
    QSet<QString> removed;
};

class GridThumbnailRemovedTest : public GridThumbnailRenderTest {
public:
    void adjustOptions(document::LibraryDocument::Options& o) override {
        o.renderEngineFactory = [previews =
                                     previews](const std::shared_ptr<document::LibraryDocument>& document)
            -> std::shared_ptr<VersionRenderer> {
            render::RenderEngineSettings settings;
            settings.seams.previews = previews;
            return render::RenderEngine::initWithLibraryDocument(document, settings);
        };
    }
    std::shared_ptr<RemovedOncePreviews> previews = std::make_shared<RemovedOncePreviews>();
};

// A thumbnail that a newer change removed after its render wrote it is no full disk: the cell
// that finds it gone has the version rendered again at once, not after the delay of pictures
// that cannot be written (the document's clock stands still here).
TEST_F(GridThumbnailRemovedTest, AThumbnailRemovedAfterItWasWrittenIsRenderedAgainAtOnce) {
    EXPECT_TRUE(document::test::runUntil([&] { return screenFilled(); }, 30s))
        << grid->thumbnailsOnScreen().first << " of " << grid->thumbnailsOnScreen().second
        << " cells show their thumbnail";
    std::lock_guard lock(previews->mutex);
    EXPECT_FALSE(previews->removed.isEmpty());
}

} // namespace
} // namespace nl::browser::test
