#include "DocumentTestSupport.h"
#include "document/ImportService.h"
#include "document/LibraryActivityService.h"
#include "document/LibraryPackage.h"
#include "foundation/system/FileOperations.h"
#include "model/ContextOperations.h"
#include "platform/Progress.h"
#include "platform/UserDefaults.h"
#include "render/engine/RenderEngine.h"
#include "render/previews/RenderPreviews.h"
#include "renderoptions/OptionKeys.h"
#include "support/ExpectedAssertions.h"
#include "support/Watchdog.h"
#include "support/sky/SkyFiles.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QScopeGuard>

#include <gtest/gtest.h>

namespace nl::document::test {
namespace {

using Phase = ImportService::Phase;

// Records what the import asks of the render engine; nothing is drawn.
class PreviewRecorder final : public ImportService::PreviewWriter {
public:
    void writePreviews(const std::shared_ptr<MOVersion>& version, const std::shared_ptr<MOImage>&) override {
        std::lock_guard lock(mutex);
        written.insert(version.get());
    }
    void removePreviews(const std::shared_ptr<MOVersion>& version) override {
        std::lock_guard lock(mutex);
        removed.insert(version.get());
    }
    std::mutex mutex;
    std::set<const MOVersion*> written;
    std::set<const MOVersion*> removed;
};

// A small 16-bit light (64 x 48) at `path`, its folders made first.
void writeLight(const QString& path, std::uint64_t index = 0,
                nl::test::sky::FrameKind kind = nl::test::sky::FrameKind::Light) {
    static const nl::test::sky::SkyGenerator generator = nl::test::sky::typicalGenerator(64, 48, 3);
    QDir().mkpath(QFileInfo(path).absolutePath());
    ASSERT_OK(nl::test::sky::writeFITS(generator.generate(nl::test::sky::frameSpec(kind, 60, index)), path));
}

void writeText(const QString& path, const QByteArray& text = "notes") {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

struct Outcome {
    int calls = 0;
    std::uint64_t count = 0;
    std::optional<Error> error;
    bool hadActiveTasksAtEnd = true;
};

class ImportFixture : public DocumentFixture {
protected:
    void SetUp() override {
        DocumentFixture::SetUp();
        ASSERT_TRUE(m_files.isValid());
        root = QDir(m_files.path()).canonicalPath();
        defaults = UserDefaults::makeInMemory();
    }

    // `preferences`: handed to the library document instead of to the import service.
    std::shared_ptr<LibraryDocument>
    makeImportDocument(const QString& name = QStringLiteral("Import.nllibrary"),
                       std::shared_ptr<UserDefaults> preferences = nullptr) {
        auto o = options();
        o.importService = nullptr;
        o.importOptions.previews = previews;
        o.importOptions.defaults = preferences ? nullptr : defaults;
        o.preferences = preferences;
        o.importOptions.physicalCores = 8;
        o.importOptions.maxConcurrentTasks = 4;
        o.importOptions.phaseHook = [this](Phase phase, const std::shared_ptr<Progress>& progress) {
            phases.push_back(phase);
            if (cancelAt && *cancelAt == phase)
                progress->cancel();
        };
        o.importOptions.fileHook = [this](std::size_t worker, std::size_t file) {
            std::lock_guard lock(hookMutex);
            filesByWorker[worker].push_back(file);
        };
        auto document = makeDocument(name, o);
        if (document)
            service = document->libraryImportService();
        for (const auto& album : saved<MOAlbum>(document))
            m_systemAlbums.insert(album->uuid());
        return document;
    }

    // A library whose own engine writes the pictures, importing two files at a time.
    LibraryDocument::Options ownEngineOptions() {
        auto o = options();
        o.importService = nullptr;
        o.renderEngineFactory = {};
        o.importOptions.defaults = defaults;
        o.importOptions.physicalCores = 2;
        o.importOptions.maxConcurrentTasks = 2;
        return o;
    }

    // Imports and waits (serving the main queue) for the one completion. The completion runs on
    // the service's queue, so what it records is read under a lock.
    Outcome import(const QStringList& paths, const ImportOptions& options) {
        struct Shared {
            std::mutex mutex;
            Outcome outcome;
        };
        auto shared = std::make_shared<Shared>();
        std::vector<QUrl> urls;
        for (const QString& path : paths)
            urls.push_back(QUrl::fromLocalFile(path));
        auto weak = std::weak_ptr<ImportService>(service);
        service->importImages(urls, options.dictionary(), [shared, weak](Expected<std::uint64_t> imported) {
            const auto s = weak.lock();
            const bool active = s && s->hasActiveTasks();
            std::lock_guard lock(shared->mutex);
            ++shared->outcome.calls;
            shared->outcome.count = imported.value_or(0);
            if (!imported)
                shared->outcome.error = imported.error();
            if (s)
                shared->outcome.hadActiveTasksAtEnd = active;
        });
        EXPECT_TRUE(runUntil(
            [&] {
                std::lock_guard lock(shared->mutex);
                return shared->outcome.calls > 0;
            },
            std::chrono::seconds(60)));
        drain();
        std::lock_guard lock(shared->mutex);
        return shared->outcome;
    }

    template <typename T>
    std::vector<std::shared_ptr<T>> saved(const std::shared_ptr<LibraryDocument>& document) {
        return contextops::fetchObjectsForEntity<T>(document->managedObjectContext());
    }

    // The paths of the albums the imports made (a new library has system albums of its own).
    std::map<QString, std::shared_ptr<MOAlbum>>
    importedAlbums(const std::shared_ptr<LibraryDocument>& document) {
        std::map<QString, std::shared_ptr<MOAlbum>> result;
        for (const auto& album : saved<MOAlbum>(document))
            if (!m_systemAlbums.contains(album->uuid()))
                result[album->path()] = album;
        return result;
    }

    QString file(const QString& relative) const { return root + QLatin1Char('/') + relative; }

    QTemporaryDir m_files;
    QSet<QString> m_systemAlbums;
    QString root;
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<PreviewRecorder> previews = std::make_shared<PreviewRecorder>();
    std::shared_ptr<ImportService> service;
    std::vector<Phase> phases;
    std::optional<Phase> cancelAt;
    std::mutex hookMutex;
    std::map<std::size_t, std::vector<std::size_t>> filesByWorker;
};

TEST(ImportWidth, FollowsTheCoresDefaultTheConcurrencyAndTheFiles) {
    struct Case {
        std::uint64_t cores;
        std::int64_t coresDefault;
        std::uint64_t maxConcurrent;
        std::size_t files;
        std::size_t expected;
    };
    const Case cases[] = {
        {8, 2, 4, 3, 2},    // the default caps the cores
        {8, 0, 4, 10, 4},   // no default: the concurrency width
        {8, 0, 4, 3, 3},    // never more than the files
        {8, 0, 0, 5, 1},    // no concurrency width at all: one worker
        {8, 16, 4, 100, 8}, // the default cannot exceed the cores
        {8, -3, 6, 100, 6}, // a negative default counts as none
        {8, 2, 4, 0, 1},    // at least one
    };
    for (const Case& c : cases)
        EXPECT_EQ(ImportService::workerCount(c.cores, c.coresDefault, c.maxConcurrent, c.files), c.expected)
            << c.cores << " " << c.coresDefault << " " << c.maxConcurrent << " " << c.files;
}

TEST(ImportSorting, SortsVisibleFilesOnceAndSkipsHiddenPackagesAndLinkedFolders) {
    QTemporaryDir dir;
    const QString r = QDir(dir.path()).canonicalPath();
    writeLight(r + "/a.fits");
    writeLight(r + "/b.FIT");
    writeText(r + "/readme.txt");
    writeText(r + "/.hidden.fits");
    writeLight(r + "/.cache/c.fits");
    writeLight(r + "/sub/d.fits");
    writeLight(r + "/sub/deeper/e.fts");
    writeLight(r + "/Old.nllibrary/Masters/x.fits");
    writeLight(r + "/Notes.rtfd/y.fits");
    ASSERT_EQ(::symlink(qPrintable(r), qPrintable(r + "/sub/loop")), 0); // a loop back to the root
    ASSERT_EQ(::symlink(qPrintable(r + "/a.fits"), qPrintable(r + "/sub/a-link.fits")), 0);

    std::set<QString> images, others;
    ImportService::addImageURL(QUrl::fromLocalFile(r), images, others, true);
    EXPECT_EQ(images,
              (std::set<QString>{r + "/a.fits", r + "/b.FIT", r + "/sub/d.fits", r + "/sub/deeper/e.fts"}));
    EXPECT_EQ(others, (std::set<QString>{r + "/readme.txt"}));

    images.clear();
    others.clear();
    ImportService::addImageURL(QUrl::fromLocalFile(r), images, others, false);
    EXPECT_EQ(images, (std::set<QString>{r + "/a.fits", r + "/b.FIT"}));

    // Handed over directly, a package is one item sorted by its own extension.
    images.clear();
    others.clear();
    ImportService::addImageURL(QUrl::fromLocalFile(r + "/Notes.rtfd"), images, others, true);
    EXPECT_TRUE(images.empty());
    EXPECT_EQ(others, (std::set<QString>{r + "/Notes.rtfd"}));

    // A path through the link is the same file.
    images.clear();
    ImportService::addImageURL(QUrl::fromLocalFile(r + "/sub/loop/a.fits"), images, others, false);
    EXPECT_EQ(images, (std::set<QString>{r + "/a.fits"}));

    // A cancelled import stops walking.
    images.clear();
    others.clear();
    ImportService::addImageURL(QUrl::fromLocalFile(r), images, others, true, [] { return true; });
    EXPECT_TRUE(images.empty());
    EXPECT_TRUE(others.empty());
}

TEST_F(ImportFixture, ChosenFoldersBecomeSourceFoldersOnce) {
    auto document = makeImportDocument();
    ASSERT_TRUE(service);
    writeLight(file("R/M31/L/1.fits"));
    writeLight(file("R/.git/x.fits"));
    writeLight(file("R/Old.nllibrary/Masters/x.fits"));
    const auto context = contextops::privateManagedObjectContext(document->managedObjectContext());
    // Off the main thread, which serves the document's context meanwhile.
    const auto addOnWorker = [&] {
        std::vector<std::shared_ptr<MOSourceFolder>> result;
        std::atomic<bool> done = false;
        std::thread worker([&] {
            result = service->addSourceFolderWithURL(QUrl::fromLocalFile(file("R")), true, context);
            done = true;
        });
        EXPECT_TRUE(runUntil([&] { return done.load(); }));
        worker.join();
        return result;
    };
    const auto made = addOnWorker();
    QStringList paths;
    context->performAndWait([&] {
        for (const auto& folder : made)
            paths << folder->path();
    });
    paths.sort();
    EXPECT_EQ(paths, (QStringList{file("R"), file("R/M31"), file("R/M31/L")}));

    EXPECT_TRUE(addOnWorker().empty());
}

// No library's package is a folder of images: neither this library's (whose previews would be
// imported as masters, whose new previews would be imported next, and so on) nor another's, nor a
// folder inside one, nor a folder that holds this library. Such an import is refused whole with
// a message, and makes nothing; an import of an ordinary folder then brings only its own files.
TEST_F(ImportFixture, NoLibraryPackageNorAFolderHoldingThisLibraryIsASourceFolder) {
    auto document = makeImportDocument();
    ASSERT_TRUE(service);
    const QString own = document->packagePath();
    const QString holder = QFileInfo(own).absolutePath();
    // Pictures the library wrote, and another library (one renamed by hand, too) with a master.
    writeLight(own + "/Versions/ab/preview.fits", 1);
    writeLight(own + "/Masters/cd/managed.fits", 2);
    writeLight(file("Other.nllibrary/Masters/ef/x.fits"), 3);
    ASSERT_TRUE(QDir().mkpath(file("Other.nllibrary/StoreContent")));
    writeLight(file("Renamed/Versions/x.fits"), 4);
    ASSERT_TRUE(QDir().mkpath(file("Renamed/StoreContent")));
    writeLight(file("R/a.fits"), 5);
    writeLight(file("R/b.fits"), 6);

    const struct {
        QString chosen;
        QString message;
    } cases[] = {
        {own, "“Import.nllibrary” cannot be a source folder: it is this library."},
        {own + "/Versions", "“Versions” cannot be a source folder: it lies inside this library."},
        {own + "/Versions/ab", "“ab” cannot be a source folder: it lies inside this library."},
        {own + "/Masters/cd/managed.fits", "“cd” cannot be a source folder: it lies inside this library."},
        {file("Other.nllibrary"), "“Other.nllibrary” cannot be a source folder: it is the library “Other”."},
        {file("Other.nllibrary/Masters/ef"),
         "“ef” cannot be a source folder: it lies inside the library “Other”."},
        {file("Renamed/Versions"),
         "“Versions” cannot be a source folder: it lies inside the library “Renamed”."},
        {holder, QStringLiteral("“%1” cannot be a source folder: it holds this library.")
                     .arg(QFileInfo(holder).fileName())},
    };
    ImportOptions options;
    options.recursive = true;
    options.watch = true;
    options.attach = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen.toStdString());
        alerts->alerts.clear();
        // With a folder of images beside it: the whole import is refused.
        const Outcome outcome = import({c.chosen, file("R")}, options);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.count, 0u);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->localizedDescription(), c.message);
        ASSERT_EQ(alerts->alerts.size(), 1u);
        EXPECT_EQ(alerts->alerts[0].messageText, c.message);
        EXPECT_FALSE(alerts->alerts[0].informativeText.isEmpty());
        EXPECT_TRUE(saved<MOMaster>(document).empty());
        EXPECT_TRUE(saved<MOSourceFolder>(document).empty());
    }
    const auto snapshot =
        std::dynamic_pointer_cast<LibraryActivityService>(document->activityService())->snapshot();
    ASSERT_FALSE(snapshot.items.empty());
    EXPECT_EQ(snapshot.items[0]->title(), QStringLiteral("Nothing imported"));

    // A single image inside a library does not open into this one either.
    const auto single =
        service->importSingleImage(QUrl::fromLocalFile(file("Other.nllibrary/Masters/ef/x.fits")));
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().localizedDescription(),
              QStringLiteral("“ef” cannot be a source folder: it lies inside the library “Other”."));

    // An ordinary folder beside the libraries brings its own two files, and only those.
    const Outcome outcome = import({file("R")}, options);
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(outcome.count, 2u);
    const auto folders = saved<MOSourceFolder>(document);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders.front()->path(), file("R"));

    // Walked from above, every library package is left out, whatever its name.
    std::set<QString> images, others;
    ImportService::addImageURL(QUrl::fromLocalFile(root), images, others, true);
    EXPECT_EQ(images, (std::set<QString>{file("R/a.fits"), file("R/b.fits")}));
}

TEST(LibraryPackages, AreKnownByTheirNameOrTheirStoreFolder) {
    QTemporaryDir dir;
    const QString r = QDir(dir.path()).canonicalPath();
    ASSERT_TRUE(QDir().mkpath(r + "/A.nllibrary"));
    ASSERT_TRUE(QDir().mkpath(r + "/B.NLLIBRARY/Versions/ab"));
    ASSERT_TRUE(QDir().mkpath(r + "/Renamed/StoreContent"));
    ASSERT_TRUE(QDir().mkpath(r + "/Plain/Versions"));
    writeText(r + "/file.nllibrary");
    EXPECT_TRUE(package::isLibraryPackage(r + "/A.nllibrary"));
    EXPECT_TRUE(package::isLibraryPackage(r + "/B.NLLIBRARY"));
    EXPECT_TRUE(package::isLibraryPackage(r + "/Renamed"));
    EXPECT_FALSE(package::isLibraryPackage(r + "/Plain"));
    EXPECT_FALSE(package::isLibraryPackage(r + "/file.nllibrary")) << "a file is no package";
    EXPECT_FALSE(package::isLibraryPackage(r + "/missing.nllibrary"));
    EXPECT_EQ(package::enclosingLibraryPackage(r + "/B.NLLIBRARY/Versions/ab"), r + "/B.NLLIBRARY");
    EXPECT_EQ(package::enclosingLibraryPackage(r + "/Renamed/StoreContent"), r + "/Renamed");
    EXPECT_EQ(package::enclosingLibraryPackage(r + "/Plain/Versions"), QString());
    EXPECT_OK(ImportService::checkSourceFolder(r + "/Plain", r + "/A.nllibrary"));
    EXPECT_OK(ImportService::checkChosenItem(r + "/file.nllibrary", "/elsewhere/Lib.nllibrary"))
        << "a file named like a library is sorted as a file; its folder is no library";
    EXPECT_FALSE(ImportService::checkChosenItem(r + "/file.nllibrary", r + "/Plain/Lib.nllibrary"))
        << "its folder holds the library";
    EXPECT_FALSE(ImportService::checkChosenItem(r + "/Plain", r + "/Plain/Lib.nllibrary"));
    EXPECT_OK(ImportService::checkChosenItem(r + "/Plain/Versions", r + "/Plain/Lib.nllibrary"))
        << "a folder beside the library";
}

TEST_F(ImportFixture, ImportsAFolderTreeIntoMirroringAlbumsWithWatchSettingsAndAttachments) {
    auto document = makeImportDocument();
    ASSERT_TRUE(service);
    writeLight(file("R/M31/L/1.fits"), 1);
    writeLight(file("R/M31/L/2.fits"), 2);
    writeLight(file("R/top.fits"), 3);
    writeText(file("R/M31/notes.txt"));
    writeText(file("R/M31/broken.fits"), "not a FITS file"); // unreadable: skipped

    ImportOptions options;
    options.recursive = true;
    options.watch = true;
    options.attach = true;
    options.directoryURL = QUrl::fromLocalFile(file("R"));
    auto activities = std::dynamic_pointer_cast<LibraryActivityService>(document->activityService());
    const Outcome outcome = import({file("R")}, options);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.error) << (outcome.error ? outcome.error->localizedDescription().toStdString() : "");
    EXPECT_EQ(outcome.count, 3u);
    EXPECT_FALSE(outcome.hadActiveTasksAtEnd);
    EXPECT_FALSE(service->hasActiveTasks());

    // Saved into the document's context.
    EXPECT_EQ(saved<MOMaster>(document).size(), 3u);
    EXPECT_EQ(previews->written.size(), 3u);
    EXPECT_TRUE(previews->removed.empty());
    auto albums = importedAlbums(document);
    ASSERT_TRUE(albums.contains("M31"));
    ASSERT_TRUE(albums.contains("M31/L"));
    EXPECT_EQ(albums.size(), 2u); // nothing for the files lying in R itself
    EXPECT_EQ(albums["M31/L"]->versions().size(), 2u);
    EXPECT_EQ(albums["M31"]->attachments().size(), 1u);

    // The new source folders are watched with their albums as targets.
    std::map<QString, std::shared_ptr<MOSourceFolder>> folders;
    for (const auto& folder : saved<MOSourceFolder>(document))
        folders[folder->path()] = folder;
    ASSERT_TRUE(folders.contains(file("R/M31/L")));
    EXPECT_EQ(folders[file("R/M31/L")]->options(), 2);
    EXPECT_FALSE(folders[file("R/M31/L")]->autoImportDate().isNull());
    EXPECT_EQ(folders[file("R/M31/L")]->autoImportAlbumUUID(), albums["M31/L"]->uuid());
    EXPECT_TRUE(folders[file("R")]->autoImportAlbumUUID().isEmpty());

    // The activity list shows the finished job, completed once the library has saved it.
    ASSERT_TRUE(activities);
    const auto snapshot = activities->snapshot();
    ASSERT_EQ(snapshot.items.size(), 1u);
    EXPECT_EQ(snapshot.activeCount, 0u);
    EXPECT_EQ(snapshot.items[0]->title(), QStringLiteral("Imported 3 images, 1 file could not be read"));
    ASSERT_TRUE(runUntil([&] { return !document->isAutosaving(); }));
    EXPECT_TRUE(snapshot.items[0]->subtitle().startsWith(QStringLiteral("Completed in ")));
    const auto progress = snapshot.items[0]->progress();
    EXPECT_TRUE(!progress || progress->isFinished());
    EXPECT_FALSE(document->isDocumentEdited());
    EXPECT_EQ(document->completedSaveCount(), 1);
}

// An import the library cannot save (the disk is full) does not end "Completed": its row says
// why, the user is told once, and the imported objects stay to be saved later, when the row
// says it was completed.
TEST_F(ImportFixture, AnImportTheLibraryCannotSaveSaysSoInsteadOfCompleted) {
    auto document = makeImportDocument();
    ASSERT_TRUE(service);
    document->store()->setCommitFaultForTesting([] { return 13; }); // SQLITE_FULL
    writeLight(file("F/1.fits"), 1);
    writeLight(file("F/2.fits"), 2);
    EXPECT_EQ(import({file("F")}, {}).count, 2u);
    ASSERT_TRUE(runUntil([&] { return !document->isAutosaving(); }));
    drain();
    const auto snapshot =
        std::dynamic_pointer_cast<LibraryActivityService>(document->activityService())->snapshot();
    ASSERT_EQ(snapshot.items.size(), 1u);
    EXPECT_EQ(snapshot.items[0]->subtitle(), QStringLiteral("Not saved: The disk is full."));
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(alerts->alerts[0].messageText, QStringLiteral("The library “Import” could not be saved."));
    EXPECT_TRUE(document->isDocumentEdited());
    EXPECT_EQ(saved<MOMaster>(document).size(), 2u);

    // Once there is room again, the library's next save takes the row back to completed.
    document->store()->setCommitFaultForTesting({});
    document->autosaveNow(nullptr);
    ASSERT_TRUE(runUntil([&] { return !document->isAutosaving() && !document->isDocumentEdited(); }));
    drain();
    EXPECT_TRUE(snapshot.items[0]->subtitle().startsWith(QStringLiteral("Completed in ")))
        << snapshot.items[0]->subtitle().toStdString();
}

TEST_F(ImportFixture, ChosenFilesWithWatchMakeTheirFolderWatched) {
    auto document = makeImportDocument();
    ASSERT_TRUE(service);
    writeLight(file("F/a.fits"), 1);
    writeLight(file("F/b.fits"), 2);
    ImportOptions options;
    options.watch = true;
    options.directoryURL = QUrl::fromLocalFile(file("F"));
    const Outcome outcome = import({file("F/a.fits"), file("F/b.fits")}, options);
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(outcome.count, 2u);
    const auto folders = saved<MOSourceFolder>(document);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders.front()->path(), file("F"));
    EXPECT_FALSE(folders.front()->autoImportDate().isNull());
}

// A FITS header of the given cards, padded to whole 2880-byte blocks, and no data.
QByteArray fitsHeader(const QStringList& cards) {
    QByteArray header;
    for (const QString& card : cards + QStringList{QStringLiteral("END")})
        header += card.toLatin1().leftJustified(80, ' ');
    return header.leftJustified((header.size() + 2879) / 2880 * 2880, ' ');
}

TEST_F(ImportFixture, EveryNameTheFileSystemHoldsIsImportedAndTheFilesThatCannotBeReadAreCounted) {
    auto document = makeImportDocument();
    ASSERT_TRUE(service);
    writeLight(file("Bad/plain.fits"), 1);
    writeLight(file("Bad/new\nline.fits"), 2);
    // A name that is not UTF-8: written under another name, then renamed by its bytes.
    writeLight(file("Bad/latin.fits"), 3);
    const QByteArray latin = QFile::encodeName(file("Bad")) + "/latin\xE9.fits";
    ASSERT_EQ(::rename(QFile::encodeName(file("Bad/latin.fits")).constData(), latin.constData()), 0);
    writeText(file("Bad/zero.fits"), QByteArray());
    writeText(file("Bad/axes.fits"),
              fitsHeader({"SIMPLE  =                    T", "BITPIX  =                   16",
                          "NAXIS   =                   99"}));
    writeText(file("Bad/huge.fits"),
              fitsHeader({"SIMPLE  =                    T", "BITPIX  =                   16",
                          "NAXIS   =                    2", "NAXIS1  =               100000",
                          "NAXIS2  =               100000"}));
    writeText(file("Bad/text.png"), "just some words, not a picture");

    auto activities = std::dynamic_pointer_cast<LibraryActivityService>(document->activityService());
    ImportOptions options;
    options.directoryURL = QUrl::fromLocalFile(root);
    const Outcome outcome = import({file("Bad")}, options);
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(outcome.count, 3u);
    QStringList names;
    for (const auto& master : saved<MOMaster>(document)) {
        names << master->dataId();
        // Each master's file is found again by its own bytes.
        EXPECT_TRUE(master->file()->isAvailable()) << master->dataId().toStdString();
    }
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("latin\uFFFD.fits"), QStringLiteral("new\nline.fits"),
                                  QStringLiteral("plain.fits")}));
    ASSERT_TRUE(activities);
    const auto snapshot = activities->snapshot();
    ASSERT_EQ(snapshot.items.size(), 1u);
    EXPECT_EQ(snapshot.items[0]->title(), QStringLiteral("Imported 3 images, 4 files could not be read"));
}

TEST(ImportTitle, CountsImagesAndUnreadableFilesInWords) {
    const std::tuple<std::uint64_t, std::size_t, const char*> cases[] = {
        {0, 0, "Imported 0 images"},
        {1, 0, "Imported 1 image"},
        {2, 0, "Imported 2 images"},
        {1, 1, "Imported 1 image, 1 file could not be read"},
        {0, 4, "Imported 0 images, 4 files could not be read"},
    };
    for (const auto& [images, unreadable, title] : cases)
        EXPECT_EQ(ImportService::importedTitle(images, unreadable), QString::fromUtf8(title));
}

TEST_F(ImportFixture, DuplicatesAreSkippedButCopiesUnderAnotherNameAreNot) {
    auto document = makeImportDocument();
    ASSERT_TRUE(service);
    writeLight(file("S/a.fits"));
    EXPECT_EQ(import({file("S/a.fits")}, {}).count, 1u);
    const Outcome again = import({file("S/a.fits")}, {});
    EXPECT_FALSE(again.error);
    EXPECT_EQ(again.count, 0u);
    EXPECT_EQ(saved<MOMaster>(document).size(), 1u);

    ASSERT_TRUE(QFile::copy(file("S/a.fits"), file("S/copy.fits")));
    EXPECT_EQ(import({file("S/copy.fits")}, {}).count, 1u);
    EXPECT_EQ(saved<MOMaster>(document).size(), 2u);

    // Other bytes at the same place are no duplicate; every master file holds the SHA-1 of the
    // bytes it was imported from.
    const auto first = hash::fileSHA1String(file("S/a.fits"));
    ASSERT_OK(first);
    writeLight(file("S/a.fits"), 1);
    const auto second = hash::fileSHA1String(file("S/a.fits"));
    ASSERT_OK(second);
    EXPECT_EQ(import({file("S/a.fits")}, {}).count, 1u);
    QStringList hashes;
    for (const auto& masterFile : saved<MOMasterFile>(document))
        hashes << masterFile->dataHash();
    hashes.sort();
    QStringList expected{*first, *first, *second};
    expected.sort();
    EXPECT_EQ(hashes, expected);
    EXPECT_EQ(import({file("S/a.fits")}, {}).count, 0u);
    EXPECT_EQ(saved<MOMaster>(document).size(), 3u);
    // One source folder for the folder of single files.
    EXPECT_EQ(saved<MOSourceFolder>(document).size(), 1u);

    // An empty folder: its source folder, nothing imported, no error.
    QDir().mkpath(file("Empty"));
    const Outcome empty = import({file("Empty")}, {});
    EXPECT_FALSE(empty.error);
    EXPECT_EQ(empty.count, 0u);
    EXPECT_EQ(saved<MOSourceFolder>(document).size(), 2u);
}

// Albums are made for what an import brings: a folder whose images are all in the library
// already (its album since renamed), or whose only image cannot be read, gets no album.
TEST_F(ImportFixture, AFolderThatBringsNoNewImageMakesNoAlbum) {
    auto document = makeImportDocument();
    ASSERT_TRUE(service);
    writeLight(file("R/Night/1.fits"), 1);
    writeLight(file("R/Night/2.fits"), 2);
    writeText(file("R/Bad/broken.fits"), "not a FITS file");
    ImportOptions options;
    options.recursive = true;
    options.directoryURL = QUrl::fromLocalFile(file("R"));
    ASSERT_EQ(import({file("R/Night"), file("R/Bad")}, options).count, 2u);
    auto albums = importedAlbums(document);
    ASSERT_TRUE(albums.contains("Night"));
    EXPECT_FALSE(albums.contains("Bad")) << "its one image could not be read";
    ASSERT_TRUE(albums["Night"]->renameTo(QStringLiteral("Evening")));

    const Outcome again = import({file("R/Night")}, options);
    EXPECT_FALSE(again.error);
    EXPECT_EQ(again.count, 0u);
    albums = importedAlbums(document);
    EXPECT_EQ(albums.size(), 1u);
    ASSERT_TRUE(albums.contains("Evening"));
    EXPECT_EQ(albums["Evening"]->versions().size(), 2u);
    EXPECT_EQ(saved<MOMaster>(document).size(), 2u);
}

TEST_F(ImportFixture, ASingleImageOpensIntoTheLibraryAtOnceAndOnlyOnce) {
    auto document = makeImportDocument();
    ASSERT_TRUE(service);
    writeLight(file("One/m42.fits"));
    const auto importOnWorker = [&] {
        std::optional<Expected<std::shared_ptr<MOVersion>>> result;
        std::atomic<bool> done = false;
        std::thread worker([&] {
            result = service->importSingleImage(QUrl::fromLocalFile(file("One/m42.fits")));
            done = true;
        });
        EXPECT_TRUE(runUntil([&] { return done.load(); }));
        worker.join();
        return *result;
    };
    auto first = importOnWorker();
    ASSERT_OK(first);
    EXPECT_TRUE(*first);
    auto second = importOnWorker();
    ASSERT_OK(second);
    EXPECT_FALSE(*second); // the same file again: a duplicate
    EXPECT_EQ(saved<MOMaster>(document).size(), 1u);
    EXPECT_EQ(saved<MOSourceFolder>(document).size(), 1u);
    EXPECT_FALSE(service->importSingleImage(QUrl::fromLocalFile(file("One/missing.fits"))));

    const QVariantMap options = ImportService::folderImportOptions(file("One"), true, false);
    EXPECT_EQ(options.value("attach").toBool(), true);
    EXPECT_EQ(options.value("add").toBool(), false);
    EXPECT_EQ(options.value("watch").toBool(), true);
    EXPECT_EQ(options.value("recursive").toBool(), false);
    EXPECT_EQ(options.value("directoryURL").toUrl(), QUrl::fromLocalFile(file("One")));
}

TEST_F(ImportFixture, WorkersTakeEveryNthFile) {
    defaults->setInteger(2, QStringLiteral("cores"));
    auto document = makeImportDocument();
    ASSERT_TRUE(service);
    for (int i = 0; i < 3; ++i)
        writeLight(file(QStringLiteral("W/%1.fits").arg(i)), std::uint64_t(i));
    EXPECT_EQ(import({file("W")}, {}).count, 3u);
    EXPECT_EQ(filesByWorker.size(), 2u);
    EXPECT_EQ(filesByWorker[0], (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(filesByWorker[1], (std::vector<std::size_t>{1}));
}

// Auto-stacked lights are set up for alignment and normalisation unless the stacking method is
// the pick (0). The method is the one of the preferences the library is handed, whatever the
// process's defaults say.
TEST_F(ImportFixture, AutostackingFollowsTheStackTypeOfTheLibrarysPreferences) {
    ScopedStandardUserDefaults processDefaults;
    engine->options = {{renderoptions::key::pickUUID.name, QString()}}; // members with options get set up
    for (const qint64 stackType : {0, 3}) {
        SCOPED_TRACE(stackType);
        UserDefaults::standard()->setInteger(stackType == 0 ? 3 : 0, QStringLiteral("StackType"));
        auto preferences = UserDefaults::makeInMemory();
        preferences->setInteger(stackType, QStringLiteral("StackType"));
        auto document = makeImportDocument(QStringLiteral("Stack%1.nllibrary").arg(stackType), preferences);
        ASSERT_TRUE(service);
        const QString folder = QStringLiteral("S%1").arg(stackType);
        writeLight(file(folder + "/a.fits"), 0);
        writeLight(file(folder + "/b.fits"), 1);
        {
            std::lock_guard lock(engine->syncMutex);
            engine->synced.clear();
        }
        ImportOptions options;
        options.stack = true;
        options.directoryURL = QUrl::fromLocalFile(root);
        const Outcome outcome = import({file(folder)}, options);
        ASSERT_FALSE(outcome.error);
        ASSERT_EQ(outcome.count, 2u);
        std::lock_guard lock(engine->syncMutex);
        ASSERT_EQ(engine->synced.size(), 2u) << "both lights are members of one stack";
        for (const auto& [uuid, synced] : engine->synced) {
            EXPECT_EQ(renderoptions::key::alignEnable.isIn(synced), stackType != 0);
            EXPECT_EQ(renderoptions::key::normalizeEnable.isIn(synced), stackType != 0);
        }
    }
}

TEST_F(ImportFixture, ACancelInAnyPhaseEndsOnceWithTheCancelErrorAndSavesNothing) {
    auto document = makeImportDocument();
    ASSERT_TRUE(service);
    writeLight(file("C/M42/1.fits"), 1);
    writeLight(file("C/M42/2.fits"), 2);
    writeText(file("C/M42/log.txt"));
    ImportOptions options;
    options.recursive = true;
    options.attach = true;
    options.stack = true;
    options.watch = true;
    options.directoryURL = QUrl::fromLocalFile(file("C"));
    const Phase all[] = {Phase::Sorting, Phase::Files,  Phase::Albums, Phase::Moving,
                         Phase::Watch,   Phase::Attach, Phase::Stack,  Phase::Save};
    for (const Phase phase : all) {
        SCOPED_TRACE(int(phase));
        cancelAt = phase;
        {
            std::lock_guard lock(previews->mutex);
            previews->written.clear();
            previews->removed.clear();
        }
        const Outcome outcome = import({file("C")}, options);
        EXPECT_EQ(outcome.calls, 1);
        ASSERT_TRUE(outcome.error);
        EXPECT_TRUE(outcome.error->isCancelled());
        EXPECT_EQ(outcome.error->localizedDescription(),
                  QStringLiteral("Importing images has been cancelled"));
        EXPECT_EQ(outcome.count, 0u);
        EXPECT_FALSE(outcome.hadActiveTasksAtEnd);
        EXPECT_TRUE(saved<MOMaster>(document).empty());
        EXPECT_TRUE(saved<MOSourceFolder>(document).empty());
        EXPECT_TRUE(importedAlbums(document).empty());
        // Previews written before the cancel went again.
        std::lock_guard lock(previews->mutex);
        EXPECT_EQ(previews->written, previews->removed);
    }
    auto activities = std::dynamic_pointer_cast<LibraryActivityService>(document->activityService());
    for (const auto& item : activities->snapshot().items)
        EXPECT_EQ(item->subtitle(), QStringLiteral("Cancelled"));
}

// The render folders (Versions/xx/<uuid>) in the package.
QStringList renderFolders(const QString& package) {
    QStringList folders;
    const QDir versions(package + QStringLiteral("/Versions"));
    for (const QString& pair : versions.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        for (const QString& uuid : QDir(versions.filePath(pair)).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            folders << pair + u'/' + uuid;
    return folders;
}

// Quitting (a SIGTERM too) in the middle of an import cancels it, and the library closes only once
// the import has ended and removed the pictures of the versions it dropped, also those still
// queued for writing: no render folder is left behind that no version names.
TEST_F(ImportFixture, ClosingDuringAnImportLeavesNoPicturesOfTheDroppedVersions) {
    auto o = ownEngineOptions();
    std::atomic<bool> closing = false;
    // Whatever the test's end, no worker stays held below.
    const auto release = qScopeGuard([&] { closing = true; });
    o.importOptions.fileHook = [&](std::size_t, std::size_t index) {
        if (index < 2)
            return;
        // The third file is read once the quit began, and takes its time. The worker held here
        // waits for the test's main thread, which waits for pictures written on the pool: it
        // tells the pool so, as any worker that waits outside the dispatch layer must, and the
        // pool runs those writes on another worker meanwhile.
        dispatch::BlockingScope blocking;
        while (!closing)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    auto document = makeDocument(QStringLiteral("Quit.nllibrary"), o);
    ASSERT_TRUE(document);
    service = document->libraryImportService();
    ASSERT_TRUE(service);
    for (int i = 0; i < 6; ++i)
        writeLight(file(QStringLiteral("Q/%1.fits").arg(i)), std::uint64_t(i));
    const QString package = document->packagePath();
    // Pictures written once the quit began take their time too: they are still queued when the
    // import drops their versions.
    const auto engine = render::RenderPictures::engineOf(*document);
    ASSERT_TRUE(engine);
    const auto writer =
        std::dynamic_pointer_cast<render::RenderPreviews>(engine->environment()->seams.previews);
    ASSERT_TRUE(writer);
    writer->setWriteFaultForTesting([&] {
        if (closing)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return 0;
    });

    std::atomic<int> ended = 0;
    service->importImages({QUrl::fromLocalFile(file("Q"))}, {}, [&](Expected<std::uint64_t>) { ++ended; });
    ASSERT_TRUE(runUntil([&] { return renderFolders(package).size() >= 2; }, 60s))
        << "the first files' pictures are written";
    bool closed = false;
    int endedAtClose = -1;
    QStringList leftAtClose;
    document->close([&] {
        closed = true;
        endedAtClose = ended.load();
        leftAtClose = renderFolders(package);
    });
    closing = true;
    ASSERT_TRUE(runUntil([&] { return closed; }, 60s));
    forget(document);
    EXPECT_EQ(endedAtClose, 1) << "the import ended before the library closed";
    EXPECT_EQ(leftAtClose, QStringList());
    ASSERT_TRUE(runUntil([&] { return ended.load() == 1; }, 60s));
    drain();
    EXPECT_EQ(renderFolders(package), QStringList());
}

// On a machine of one or two processors the pool runs one or two workers at once. The import's
// workers each wait for their star analysis, which runs passes on the shared compute queue, while
// the library's engine writes their pictures there too: a wait for a pass that another thread
// handed to the pool must not need a free worker, or every worker ends up waiting.
TEST_F(ImportFixture, AnImportWithItsPicturesEndsOnAPoolOfOneOrTwoWorkers) {
    const auto restore = qScopeGuard([] { dispatch::setPoolWidth(0); });
    for (std::size_t width : {1u, 2u}) {
        SCOPED_TRACE(width);
        dispatch::setPoolWidth(width);
        auto document = makeDocument(QStringLiteral("Pool%1.nllibrary").arg(width), ownEngineOptions());
        ASSERT_TRUE(document);
        service = document->libraryImportService();
        ASSERT_TRUE(service);
        const QString folder = file(QStringLiteral("Pool%1").arg(width));
        for (int i = 0; i < 8; ++i)
            writeLight(QStringLiteral("%1/%2.fits").arg(folder).arg(i), std::uint64_t(i));
        const QString package = document->packagePath();

        nl::test::Watchdog watchdog(std::chrono::seconds(120),
                                    "an import on a pool of " + std::to_string(width) + " workers");
        ImportOptions options;
        options.add = true;
        const Outcome outcome = import({folder}, options);
        ASSERT_FALSE(outcome.error) << outcome.error->localizedDescription().toStdString();
        EXPECT_EQ(outcome.count, 8u);
        EXPECT_TRUE(runUntil([&] { return renderFolders(package).size() == 8; }, 60s));
        document->closeAndWait();
        forget(document);
    }
}

TEST_F(ImportFixture, TheSelectedAlbumIsTheBaseAndAVanishedOneFailsWithoutSaving) {
    auto document = makeImportDocument();
    ASSERT_TRUE(service);
    auto controller = std::dynamic_pointer_cast<HeadlessWindowController>(document->mainWindowController());
    ASSERT_TRUE(controller);
    const auto context = document->managedObjectContext();
    auto targets = MOAlbum::albumWithPath(QStringLiteral("Targets"), context);
    ASSERT_TRUE(targets);
    ASSERT_OK(context->save());
    controller->folder = targets;

    writeLight(file("R/M31/L/1.fits"), 1);
    ImportOptions options;
    options.add = true;
    options.recursive = true;
    options.directoryURL = QUrl::fromLocalFile(file("R"));
    const Outcome outcome = import({file("R")}, options);
    ASSERT_FALSE(outcome.error);
    auto albums = importedAlbums(document);
    ASSERT_TRUE(albums.contains("Targets/M31/L"));
    EXPECT_EQ(albums["Targets/M31/L"]->versions().size(), 1u);

    // An album of another library stands for one that vanished meanwhile.
    auto other = makeDocument(QStringLiteral("Other.nllibrary"));
    auto elsewhere = MOAlbum::albumWithPath(QStringLiteral("Gone"), other->managedObjectContext());
    ASSERT_TRUE(elsewhere);
    controller->folder = elsewhere;
    writeLight(file("R2/x.fits"), 5);
    const std::size_t mastersBefore = saved<MOMaster>(document).size();
    const Outcome vanished = import({file("R2")}, options);
    EXPECT_EQ(vanished.calls, 1);
    ASSERT_TRUE(vanished.error);
    EXPECT_FALSE(vanished.error->isCancelled());
    EXPECT_EQ(vanished.count, 0u);
    EXPECT_EQ(saved<MOMaster>(document).size(), mastersBefore);
}

TEST_F(ImportFixture, AlbumPathsComeFromWholeComponentsAndFoldersOutsideTheRootCountAsWithoutRoot) {
    auto document = makeImportDocument();
    ASSERT_TRUE(service);
    writeLight(file("Data/M31b/x.fits"), 1);
    ImportOptions options;
    options.recursive = true;
    options.directoryURL = QUrl::fromLocalFile(file("Data/M31")); // a sibling, not an ancestor
    ASSERT_FALSE(import({file("Data/M31b")}, options).error);
    QStringList paths;
    for (const auto& [path, album] : importedAlbums(document))
        paths << path;
    // Not "b" (a cut of the text): the whole path from the top, as without a root.
    EXPECT_FALSE(paths.contains(QStringLiteral("b")));
    const QString whole = file("Data/M31b").mid(1);
    EXPECT_TRUE(paths.contains(whole)) << paths.join(", ").toStdString();
}

TEST_F(ImportFixture, AFileDeletedAfterSortingIsSkipped) {
    writeLight(file("D/keep.fits"), 1);
    writeLight(file("D/gone.fits"), 2);
    // Remove the file once sorting is done, before the workers read it.
    const QString gone = file("D/gone.fits");
    std::atomic<bool> removed = false;
    service = nullptr;
    auto doc2Options = options();
    doc2Options.importService = nullptr;
    doc2Options.importOptions.previews = previews;
    doc2Options.importOptions.defaults = defaults;
    doc2Options.importOptions.phaseHook = [&](Phase phase, const std::shared_ptr<Progress>&) {
        if (phase == Phase::Files)
            removed = QFile::remove(gone);
    };
    auto second = makeDocument(QStringLiteral("Second.nllibrary"), doc2Options);
    service = second->libraryImportService();
    const Outcome outcome = import({file("D")}, {});
    EXPECT_TRUE(removed);
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.count, 1u);
    EXPECT_EQ(saved<MOMaster>(second).size(), 1u);
}

} // namespace
} // namespace nl::document::test
