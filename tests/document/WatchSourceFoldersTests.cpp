// Watched source folders against real inotify watches on temporary folders. The quiet period
// runs on a clock the tests fire by hand (or at once), so nothing waits ten seconds.

#include "DocumentTestSupport.h"
#include "document/ImportService.h"
#include "document/WatchSourceFolders.h"
#include "foundation/system/FileBookmark.h"
#include "model/ContextOperations.h"
#include "model/ShellServices.h"
#include "platform/UserDefaults.h"
#include "renderoptions/OptionValues.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"
#include "support/sky/SkyFiles.h"
#include "support/sky/StackGhosts.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace nl::document::test {
namespace {

// Records every scheduled block; the test runs them when it wants the quiet period to end.
class RecordingClock final : public DocumentClock {
public:
    std::shared_ptr<ScheduledBlock> schedule(Duration delay, std::function<void()> block) override {
        auto entry = std::make_shared<Entry>();
        entry->block = std::move(block);
        delays.push_back(delay);
        m_pending.push_back(entry);
        return entry;
    }
    // Runs every block still pending (main thread).
    void fire() {
        auto pending = std::move(m_pending);
        m_pending.clear();
        for (const auto& entry : pending)
            if (!entry->cancelled)
                entry->block();
    }
    // The quiet periods armed so far (autosave uses the same clock with its own delay).
    std::size_t quietPeriods() const {
        return std::size_t(std::count(delays.begin(), delays.end(), Duration(10s)));
    }
    std::vector<Duration> delays;

private:
    struct Entry : ScheduledBlock {
        void cancel() override { cancelled = true; }
        std::function<void()> block;
        bool cancelled = false;
    };
    std::vector<std::shared_ptr<Entry>> m_pending;
};

// A quiet period of no length: the block runs on the next turn of the main loop.
class ImmediateClock final : public DocumentClock {
public:
    std::shared_ptr<ScheduledBlock> schedule(Duration, std::function<void()> block) override {
        auto entry = std::make_shared<Entry>();
        dispatch::Queue::main()->async([entry, block = std::move(block)] {
            if (!entry->cancelled)
                block();
        });
        return entry;
    }

private:
    struct Entry : ScheduledBlock {
        void cancel() override { cancelled = true; }
        std::atomic<bool> cancelled = false;
    };
};

struct PostedNotification {
    QString category, title, body;
};

class NotificationRecorder final : public ShellServices {
public:
    void playSystemSound(const QString&) override {}
    void postUserNotification(const QString& category, const QString& title, const QString& body) override {
        std::lock_guard lock(mutex);
        posted.push_back({category, title, body});
    }
    std::vector<PostedNotification> all() {
        std::lock_guard lock(mutex);
        return posted;
    }
    std::mutex mutex;
    std::vector<PostedNotification> posted;
};

class NoPreviews final : public ImportService::PreviewWriter {
public:
    void writePreviews(const std::shared_ptr<MOVersion>&, const std::shared_ptr<MOImage>&) override {}
    void removePreviews(const std::shared_ptr<MOVersion>&) override {}
};

// The bytes of a small 16-bit light (64 x 48).
QByteArray lightBytes(std::uint64_t index) {
    static const nl::test::sky::SkyGenerator generator = nl::test::sky::typicalGenerator(64, 48, 3);
    QTemporaryDir dir;
    const QString path = dir.filePath("frame.fits");
    EXPECT_OK(nl::test::sky::writeFITS(
        generator.generate(nl::test::sky::frameSpec(nl::test::sky::FrameKind::Light, 60, index)), path));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

class WatchFixture : public DocumentFixture {
protected:
    void SetUp() override {
        DocumentFixture::SetUp();
        ASSERT_TRUE(m_files.isValid());
        root = QDir(m_files.path()).canonicalPath();
    }

    // `realEngine`: the library's own render engine, else the double.
    std::shared_ptr<LibraryDocument> makeWatchDocument(std::shared_ptr<DocumentClock> watchClock,
                                                       bool realEngine = false) {
        auto o = options();
        if (realEngine) {
            // With the application's stacking method, the mean.
            o.renderEngineFactory = nullptr;
            o.preferences = UserDefaults::makeInMemory();
            o.preferences->setInteger(2, QStringLiteral("StackType"));
        }
        o.clock = std::move(watchClock);
        o.importService = nullptr;
        o.importOptions.previews = std::make_shared<NoPreviews>();
        o.importOptions.defaults = UserDefaults::makeInMemory();
        o.importOptions.physicalCores = 2;
        o.importOptions.maxConcurrentTasks = 2;
        o.watchOptions.fileHook = [this](const QString& path) {
            if (fileHook)
                fileHook(path);
        };
        o.watchOptions.eventHook = [this](std::uint64_t flags, const QString& path) {
            std::lock_guard lock(m_reportsMutex);
            m_reports.push_back({flags, path});
        };
        return makeDocument(QStringLiteral("Watch.nllibrary"), o);
    }

    // A source folder of the document watched since a moment ago, saved, and the watches rebuilt.
    std::shared_ptr<MOSourceFolder> watch(const std::shared_ptr<LibraryDocument>& document,
                                          const QString& path, std::int16_t options = 0,
                                          const std::shared_ptr<MOFolder>& album = {},
                                          const std::shared_ptr<MOFolder>& parent = {}) {
        QDir().mkpath(path);
        const auto context = document->managedObjectContext();
        auto bookmark = MOSourceFolder::bookmarkDataForURL(QUrl::fromLocalFile(path));
        EXPECT_OK(bookmark);
        auto folder = contextops::newObject<MOSourceFolder>(context);
        folder->setBookmarkData(bookmark ? *bookmark : QByteArray());
        folder->setAutoImportDate(QDateTime::currentDateTimeUtc().addSecs(-1));
        folder->setOptions(options);
        if (album)
            folder->setAutoImportAlbumUUID(album->uuid());
        if (parent)
            folder->setAutoImportFolderUUID(parent->uuid());
        EXPECT_OK(context->save());
        document->initWatchSourceFolders();
        settle(document);
        return folder;
    }

    // Everything queued on the watch queue so far has run (the main loop keeps serving).
    void settle(const std::shared_ptr<LibraryDocument>& document) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        document->watchPathsQueue()->async([done] { *done = true; });
        EXPECT_TRUE(runUntil([&] { return done->load(); }, 60s));
        drain();
    }

    // Waits until the watches have reported the changes made so far and every pass they began
    // has ended. A watch reports in the order the changes were made, so once it has reported a
    // touch of its folder's times made now (a status change, which starts no pass), everything
    // before has arrived too.
    void settleEvents(const std::shared_ptr<LibraryDocument>& document) {
        std::size_t from = 0;
        {
            std::lock_guard lock(m_reportsMutex);
            from = m_reports.size();
        }
        QStringList folders;
        for (const QUrl& url : document->watchSourceFolders()->fileMonitor()->watchedURLs())
            folders << url.toLocalFile();
        for (const QString& folder : folders)
            ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(folder).constData(), nullptr, 0), 0)
                << folder.toStdString();
        const auto touchReported = [&] {
            std::lock_guard lock(m_reportsMutex);
            QSet<QString> reported;
            for (std::size_t i = from; i < m_reports.size(); ++i)
                if (m_reports[i].flags & (FileWatchAttrib | FileWatchLink))
                    reported.insert(m_reports[i].path);
            return std::all_of(folders.begin(), folders.end(),
                               [&](const QString& folder) { return reported.contains(folder); });
        };
        EXPECT_TRUE(runUntil(touchReported, 60s));
        drain();
        settle(document);
    }

    // Imports the folder "Night" with Watch and automatic stacking, expecting `count` images.
    void importWatchedAndStacked(const std::shared_ptr<LibraryDocument>& document, std::uint64_t count) {
        ImportOptions options;
        options.recursive = true;
        options.watch = true;
        options.stack = true;
        options.directoryURL = QUrl::fromLocalFile(file("Night"));
        std::atomic<bool> imported = false;
        document->libraryImportService()->importImages(
            {QUrl::fromLocalFile(file("Night"))}, options.dictionary(),
            [&](Expected<std::uint64_t> made) { imported = made && *made == count; });
        ASSERT_TRUE(runUntil([&] { return imported.load(); }, 60s));
        settle(document);
    }
    // The stacks that have a stack version.
    static std::vector<std::shared_ptr<MOStack>>
    explicitStacks(const std::shared_ptr<LibraryDocument>& document) {
        auto all = contextops::fetchObjectsForEntity<MOStack>(document->managedObjectContext());
        std::erase_if(all, [](const auto& stack) { return !stack->stackVersion(); });
        return all;
    }
    static std::uint64_t masters(const std::shared_ptr<LibraryDocument>& document) {
        return contextops::countObjectsForEntity<MOMaster>(document->managedObjectContext());
    }
    static QStringList masterNames(const std::shared_ptr<LibraryDocument>& document) {
        QStringList names;
        for (const auto& master :
             contextops::fetchObjectsForEntity<MOMaster>(document->managedObjectContext()))
            names << master->dataId();
        names.sort();
        return names;
    }

    QString file(const QString& relative) const { return root + QLatin1Char('/') + relative; }

    QTemporaryDir m_files;
    QString root;
    std::function<void(const QString&)> fileHook;
    struct Report {
        std::uint64_t flags;
        QString path;
    };
    std::mutex m_reportsMutex;
    std::vector<Report> m_reports; // what the watches reported, in order
    std::shared_ptr<NotificationRecorder> notifications = std::make_shared<NotificationRecorder>();
    ScopedShellServices shell{notifications};
};

TEST(WatchDates, AnEntryIsNewWhenItsStatusChangedAfterTheDate) {
    const QDateTime date = QDateTime::fromMSecsSinceEpoch(1'700'000'000'123, Qt::UTC);
    const std::int64_t at = date.toMSecsSinceEpoch() * 1'000'000;
    EXPECT_TRUE(isNewSince(at + 1, date)); // within the same millisecond, but later
    EXPECT_FALSE(isNewSince(at, date));
    EXPECT_FALSE(isNewSince(at - 1'000'000, date));
    EXPECT_TRUE(isNewSince(std::nullopt, date));
    EXPECT_TRUE(isNewSince(at - 1'000'000, QDateTime()));

    // A file made now is new against a date taken just before.
    QTemporaryDir dir;
    const QDateTime before = QDateTime::currentDateTimeUtc();
    writeFile(dir.filePath("x.fits"), "x");
    const auto status = entryStatus(dir.filePath("x.fits"));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->isRegularFile);
    EXPECT_TRUE(isNewSince(status->changedNanoseconds, before.addMSecs(-5)));
    EXPECT_FALSE(entryStatus(dir.filePath("missing")));
}

TEST_F(WatchFixture, EventsWithinTheQuietPeriodMakeOnePassIntoTheAlbumAndStack) {
    auto clock = std::make_shared<RecordingClock>();
    auto document = makeWatchDocument(clock);
    ASSERT_TRUE(document && document->libraryImportService());
    const auto context = document->managedObjectContext();
    const auto album = MOAlbum::albumWithPath(QStringLiteral("Watched"), context);
    watch(document, file("M31"), 1, album);
    context->undoManager()->removeAllActions();
    EXPECT_EQ(clock->quietPeriods(), 0u); // starting the watches arms nothing

    writeFile(file("M31/a.fits"), lightBytes(1));
    ASSERT_TRUE(runUntil([&] { return clock->quietPeriods() == 1; }));
    settleEvents(document);
    EXPECT_EQ(masters(document), 0u); // nothing before the quiet period ends
    clock->fire();
    settle(document);
    EXPECT_EQ(masterNames(document), (QStringList{"a.fits"}));

    // Two files, several events: one delay, one pass.
    writeFile(file("M31/b.fits"), lightBytes(2));
    writeFile(file("M31/c.fits"), lightBytes(3));
    writeFile(file("M31/notes.txt"), "not an image");
    ASSERT_TRUE(runUntil([&] { return clock->quietPeriods() == 2; }));
    settleEvents(document);
    EXPECT_EQ(clock->quietPeriods(), 2u);
    clock->fire();
    settle(document);
    EXPECT_EQ(masterNames(document), (QStringList{"a.fits", "b.fits", "c.fits"}));

    const auto posted = notifications->all();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].category, "LibraryDocument");
    EXPECT_EQ(posted[0].title, "Auto Import");
    EXPECT_EQ(posted[0].body, "1 image has been automatically imported");
    EXPECT_EQ(posted[1].body, "2 images have been automatically imported");

    // The first pass made a stack named after the folder in the album; the second joined it.
    const auto stacks = std::dynamic_pointer_cast<MOAlbum>(album)->stacks();
    std::shared_ptr<MOStack> named;
    for (const auto& stack : stacks)
        if (stack->stackVersion() && stack->stackVersion()->name() == "M31")
            named = stack;
    ASSERT_TRUE(named);
    EXPECT_EQ(named->versions().size(), 3u);
    EXPECT_FALSE(context->undoManager()->canUndo()); // passes leave the undo stack alone
}

TEST_F(WatchFixture, FilesThatArriveOrAreHalfWrittenDuringAPassAreImportedByTheNext) {
    auto clock = std::make_shared<RecordingClock>();
    auto document = makeWatchDocument(clock);
    ASSERT_TRUE(document && document->libraryImportService());
    const auto folder = watch(document, file("Lights"));

    const QByteArray whole = lightBytes(7);
    writeFile(file("Lights/good.fits"), lightBytes(8));
    QFile half(file("Lights/half.fits"));
    ASSERT_TRUE(half.open(QIODevice::WriteOnly));
    ASSERT_EQ(half.write(whole.left(whole.size() / 2)), whole.size() / 2);
    ASSERT_TRUE(half.flush());
    // A file that lands while the pass imports, after the listing.
    fileHook = [&](const QString& path) {
        if (path.endsWith("good.fits"))
            writeFile(file("Lights/late.fits"), lightBytes(9));
    };
    ASSERT_TRUE(runUntil([&] { return clock->quietPeriods() == 1; }));
    settleEvents(document);
    clock->fire();
    settle(document);
    fileHook = nullptr;
    EXPECT_EQ(masterNames(document), (QStringList{"good.fits"}));
    // The half-written file is still newer than the stored date.
    const auto status = entryStatus(file("Lights/half.fits"));
    ASSERT_TRUE(status);
    EXPECT_TRUE(isNewSince(status->changedNanoseconds, folder->autoImportDate()));

    ASSERT_EQ(half.write(whole.mid(whole.size() / 2)), whole.size() - whole.size() / 2);
    half.close();
    ASSERT_TRUE(runUntil([&] { return clock->quietPeriods() == 2; })); // late.fits arrived
    settleEvents(document);
    clock->fire();
    settle(document);
    EXPECT_EQ(masterNames(document), (QStringList{"good.fits", "half.fits", "late.fits"}));
}

// Writing the rest of a file adds no entry and starts no pass: the refused file is looked at on
// the clock, and its folder gets a pass once it has stopped changing between two looks (not
// while it changes). A file refused again unchanged is broken: it gets no pass after that.
TEST_F(WatchFixture, AFileRefusedWhileBeingWrittenIsImportedOnceItStopsChanging) {
    auto clock = std::make_shared<RecordingClock>();
    auto document = makeWatchDocument(clock);
    ASSERT_TRUE(document && document->libraryImportService());
    watch(document, file("Lights"));
    watch(document, file("Junk"));
    std::mutex mutex;
    std::map<QString, int> tries;
    fileHook = [&](const QString& path) {
        std::lock_guard lock(mutex);
        ++tries[QFileInfo(path).fileName()];
    };
    const auto triesOf = [&](const QString& name) {
        std::lock_guard lock(mutex);
        return tries[name];
    };
    const auto look = [&] {
        clock->fire();
        settle(document);
    };

    const QByteArray whole = lightBytes(11);
    QFile late(file("Lights/late.fits"));
    ASSERT_TRUE(late.open(QIODevice::WriteOnly));
    ASSERT_EQ(late.write(whole.left(whole.size() / 3)), whole.size() / 3);
    ASSERT_TRUE(late.flush());
    writeFile(file("Junk/broken.fits"), QByteArray("SIMPLE  = T").leftJustified(2880, ' '));
    ASSERT_TRUE(runUntil([&] { return clock->quietPeriods() == 1; }));
    settleEvents(document);
    look(); // the pass the arrivals started
    EXPECT_EQ(masters(document), 0u);
    EXPECT_EQ(triesOf("late.fits"), 1);
    EXPECT_EQ(triesOf("broken.fits"), 1);

    ASSERT_EQ(late.write(whole.mid(whole.size() / 3)), whole.size() - whole.size() / 3);
    late.close();
    look(); // the file changed since it was refused: not yet
    EXPECT_EQ(masters(document), 0u);
    EXPECT_EQ(triesOf("late.fits"), 1);
    EXPECT_EQ(triesOf("broken.fits"), 2) << "unchanged, so tried again";
    look(); // unchanged since the last look
    EXPECT_EQ(masterNames(document), (QStringList{"late.fits"}));
    EXPECT_EQ(triesOf("late.fits"), 2);
    for (int i = 0; i < 3; ++i)
        look();
    EXPECT_EQ(triesOf("broken.fits"), 2) << "refused again unchanged: broken";
    EXPECT_EQ(triesOf("late.fits"), 2);
    EXPECT_EQ(clock->quietPeriods(), 1u) << "no arrival started a pass";
    fileHook = nullptr;
}

TEST_F(WatchFixture, AnEventPassAndStartingTheWatchesTogetherImportEachFileOnce) {
    auto document = makeWatchDocument(std::make_shared<ImmediateClock>());
    ASSERT_TRUE(document && document->libraryImportService());
    watch(document, file("Flats"));
    fileHook = [](const QString&) { std::this_thread::sleep_for(20ms); }; // passes take a while
    for (int i = 0; i < 4; ++i)
        writeFile(file(QStringLiteral("Flats/%1.fits").arg(i)), lightBytes(20 + i));
    document->initWatchSourceFolders();
    document->initWatchSourceFolders();
    ASSERT_TRUE(runUntil([&] { return masters(document) >= 4; }, 60s));
    settleEvents(document);
    EXPECT_EQ(masterNames(document), (QStringList{"0.fits", "1.fits", "2.fits", "3.fits"}));
}

TEST_F(WatchFixture, NewSubfoldersBecomeWatchedFoldersWithAlbumsSideBySide) {
    auto document = makeWatchDocument(std::make_shared<ImmediateClock>());
    ASSERT_TRUE(document && document->libraryImportService());
    const auto context = document->managedObjectContext();
    const auto parent = MOAlbum::albumWithPath(QStringLiteral("Nights"), context);
    watch(document, file("Camera"), 2, {}, parent);

    // A tree made elsewhere and moved in at once.
    writeFile(file("staging/2026-12-01/a.fits"), lightBytes(31));
    writeFile(file("staging/2026-12-01/Flats/f.fits"), lightBytes(32));
    ASSERT_TRUE(QDir().rename(file("staging/2026-12-01"), file("Camera/2026-12-01")));
    ASSERT_TRUE(runUntil([&] { return masters(document) >= 2; }, 60s));
    settleEvents(document);

    std::map<QString, std::shared_ptr<MOSourceFolder>> folders;
    for (const auto& folder : contextops::fetchObjectsForEntity<MOSourceFolder>(context))
        folders[folder->path()] = folder;
    ASSERT_TRUE(folders.contains(file("Camera/2026-12-01")));
    ASSERT_TRUE(folders.contains(file("Camera/2026-12-01/Flats")));
    QStringList albums;
    for (const auto& child : MOAlbum::albumsWithParent(parent, context))
        albums << child->name();
    albums.sort();
    EXPECT_EQ(albums, (QStringList{"2026-12-01", "Flats"}));
    // Each file went into the album of its own folder, and the new folders are watched.
    for (const auto& master : contextops::fetchObjectsForEntity<MOMaster>(context)) {
        const auto folder = master->sourceFolder();
        ASSERT_TRUE(folder);
        const auto album = MOFolder::folderWithUUID(folder->autoImportAlbumUUID(), context);
        ASSERT_TRUE(album);
        EXPECT_EQ(album->name(), folder->name());
        const auto versions = album->versions();
        EXPECT_EQ(versions.size(), 1u) << album->name().toStdString();
    }
    QStringList watched;
    for (const auto& url : document->fileMonitor()->watchedURLs())
        watched << url.toLocalFile();
    watched.sort();
    EXPECT_EQ(watched,
              (QStringList{file("Camera"), file("Camera/2026-12-01"), file("Camera/2026-12-01/Flats")}));
}

TEST_F(WatchFixture, FilesArrivingInAFolderImportedWithWatchAndStackJoinItsStack) {
    auto document = makeWatchDocument(std::make_shared<ImmediateClock>());
    ASSERT_TRUE(document && document->libraryImportService());
    for (int i = 0; i < 3; ++i)
        writeFile(file(QStringLiteral("Night/Bias/%1.fits").arg(i)), lightBytes(50 + i));
    ASSERT_NO_FATAL_FAILURE(importWatchedAndStacked(document, 3));
    // Every version lies in a stack of its own; a stack of several has a stack version.
    const auto stacks = [&] { return explicitStacks(document); };
    ASSERT_EQ(stacks().size(), 1u);
    const auto stack = stacks().front();
    ASSERT_EQ(stack->versions().size(), 3u);

    // Two passes, one file each: both files join the import's stack, none starts another.
    for (int i = 3; i < 5; ++i) {
        writeFile(file(QStringLiteral("Night/Bias/%1.fits").arg(i)), lightBytes(50 + i));
        ASSERT_TRUE(runUntil([&] { return masters(document) == std::uint64_t(i + 1); }, 60s));
        settleEvents(document);
    }
    EXPECT_EQ(stacks().size(), 1u);
    EXPECT_EQ(stack->versions().size(), 5u);
}

// Lights that arrive in a watched folder join its stack calibrated as its members are: the
// masters every member holds alike (with the rules that chose them), and the adjustments flag
// with them. Members calibrated with different masters give nothing and the console says why.
TEST_F(WatchFixture, LightsThatJoinAWatchedStackTakeTheCalibrationItsMembersShare) {
    auto document = makeWatchDocument(std::make_shared<ImmediateClock>());
    ASSERT_TRUE(document && document->libraryImportService());
    for (int i = 0; i < 3; ++i)
        writeFile(file(QStringLiteral("Night/M45/%1.fits").arg(i)), lightBytes(70 + i));
    ASSERT_NO_FATAL_FAILURE(importWatchedAndStacked(document, 3));
    const auto stacks = explicitStacks(document);
    ASSERT_EQ(stacks.size(), 1u);
    const auto stack = stacks.front();
    auto members = stack->versions();
    ASSERT_EQ(members.size(), 3u);
    ASSERT_EQ(members[0]->imageType(), "Light");

    const QVariantMap calibration{{"Calibrate.enable", true},       {"Calibrate.biasUUID", "BIAS-1"},
                                  {"Calibrate.darkUUID", "DARK-1"}, {"Calibrate.flatUUID", "FLAT-1"},
                                  {"Calibrate.darkflatUUID", ""},   {"Calibrate.relaxRules", false}};
    const auto calibrate = [&](const std::shared_ptr<MOVersion>& member, const QVariantMap& settings) {
        QVariantMap options = engine->renderOptions(member);
        options.insert(settings);
        options.insert("Calibrate.exposureDuration", 60.0); // the frame's own, written by its render
        engine->sync(member, options);
    };
    for (const auto& member : members)
        calibrate(member, calibration);
    const auto arrive = [&](int index) -> std::shared_ptr<MOVersion> {
        writeFile(file(QStringLiteral("Night/M45/%1.fits").arg(index)), lightBytes(70 + index));
        EXPECT_TRUE(runUntil([&] { return masters(document) == std::uint64_t(index + 1); }, 60s));
        settleEvents(document);
        for (const auto& version : stack->versions())
            if (version->name() == QString::number(index))
                return version;
        ADD_FAILURE() << "light " << index << " did not join the stack";
        return nullptr;
    };

    const auto joined = arrive(3);
    ASSERT_TRUE(joined);
    const QVariantMap options = engine->renderOptions(joined);
    for (auto it = calibration.begin(); it != calibration.end(); ++it)
        EXPECT_TRUE(renderoptions::valuesEqual(options.value(it.key()), it.value()))
            << it.key().toStdString() << " is " << options.value(it.key()).toString().toStdString();
    EXPECT_FALSE(options.contains("Calibrate.exposureDuration"));
    EXPECT_TRUE(options.value("Align.enable").toBool()) << "it still takes the alignment";
    EXPECT_TRUE(joined->hasAdjustments());

    // One member calibrated with another dark: the next light keeps its own (none), and the
    // console names the stack.
    QVariantMap otherDark = calibration;
    otherDark.insert("Calibrate.darkUUID", "DARK-2");
    calibrate(members[1], otherDark);
    const std::size_t before = console->lines().size();
    const auto late = arrive(4);
    ASSERT_TRUE(late);
    EXPECT_FALSE(engine->renderOptions(late).value("Calibrate.enable").toBool());
    EXPECT_TRUE(engine->renderOptions(late).value("Align.enable").toBool());
    QStringList said;
    const auto lines = console->lines();
    for (std::size_t i = before; i < lines.size(); ++i)
        if (lines[i].ns == "stack")
            said << lines[i].s;
    ASSERT_EQ(said.size(), 1) << said.join('\n').toStdString();
    const QString name = QStringLiteral("“%1”").arg(stack->stackVersion()->name());
    EXPECT_TRUE(said.front().contains(name) && said.front().contains("different masters"))
        << said.front().toStdString();
}

using nl::test::sky::alignableSky;
using nl::test::sky::shiftedLight;

// Taken `index` minutes after 22:00, so the lights' order is their indices' (the earliest is a
// stack's pick).
QByteArray alignableLightBytes(std::uint64_t index, double dx = 0, double dy = 0) {
    QTemporaryDir dir;
    const QString path = dir.filePath("frame.fits");
    const QString date = QStringLiteral("DATE-OBS= '2026-12-01T22:%1:00'")
                             .arg(index, 2, 10, QLatin1Char('0'))
                             .leftJustified(80);
    EXPECT_OK(nl::test::sky::writeFITS(alignableSky().generate(shiftedLight(index, dx, dy)), path, {date}));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

// Lights imported with automatic stacking, and those copied later into the folder imported with
// Watch, join its stack as its members are in it, aligned to the pick and normalized, so the
// stack is made of them aligned: lights shifted by 15 pixels add no second image of any star
// (stacked as it lay, one gave every star a ghost 15 pixels away).
TEST_F(WatchFixture, LightsThatJoinAWatchedStackAreStackedAligned) {
    auto document = makeWatchDocument(std::make_shared<ImmediateClock>(), true);
    ASSERT_TRUE(document && document->libraryImportService());
    const auto engine = document->renderEngine();
    ASSERT_TRUE(engine);
    // The import's own automatic stack holds a shifted light too.
    writeFile(file("Night/M45/0.fits"), alignableLightBytes(1));
    writeFile(file("Night/M45/1.fits"), alignableLightBytes(2, -12, 9));
    ASSERT_NO_FATAL_FAILURE(importWatchedAndStacked(document, 2));
    const auto stacks = explicitStacks(document);
    ASSERT_EQ(stacks.size(), 1u);
    const auto stack = stacks.front();
    const auto first = stack->versions();
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(stack->pickVersion()->name(), "0"); // the earliest, unshifted light

    writeFile(file("Night/M45/shifted.fits"), alignableLightBytes(3, 15, 0));
    ASSERT_TRUE(runUntil([&] { return masters(document) == 3; }, 60s));
    settleEvents(document);
    ASSERT_EQ(stack->versions().size(), 3u);
    std::shared_ptr<MOVersion> joined;
    for (const auto& version : stack->versions())
        if (std::ranges::find(first, version) == first.end())
            joined = version;
    ASSERT_TRUE(joined);

    // The new light holds what the members hold, as the Stack inspector shows them.
    const QVariantMap memberOptions = engine->renderOptions(first[0]);
    const QVariantMap joinedOptions = engine->renderOptions(joined);
    EXPECT_TRUE(memberOptions.value("Align.enable").toBool());
    for (const char* key : {"Pick.pickUUID", "Align.enable", "Align.interpolation", "Align.fitType",
                            "Normalize.enable", "Normalize.mode"})
        EXPECT_TRUE(renderoptions::valuesEqual(joinedOptions.value(key), memberOptions.value(key)))
            << key << ": " << joinedOptions.value(key).toString().toStdString();

    // The stack, on the pick's pixels: the stars of the unshifted lights, and nothing where the
    // shifted light's stars lay before alignment. Answers the light at those places over that of
    // the stars, of the stack as its members are now (a member's change makes it again).
    const auto stackVersion = stack->stackVersion();
    const auto ghostRatio = [&]() -> double {
        std::shared_ptr<MOImage> stacked;
        std::optional<Error> failed;
        bool done = false;
        engine->image(stackVersion, [&](Expected<std::shared_ptr<MOImage>> image) {
            if (!image)
                failed = image.error();
            else
                stacked = *image;
            done = true;
        });
        (void)engine->imageIfDone(stackVersion); // the render runs
        EXPECT_TRUE(runUntil([&] { return done; }, 120s));
        if (failed || !stacked || stacked->layers().empty()) {
            ADD_FAILURE() << (failed ? failed->localizedDescription().toStdString() : "no stack");
            return NAN;
        }
        const auto plane = nl::test::sky::planeOf(*stacked);
        EXPECT_EQ(plane.width, 240);
        EXPECT_EQ(plane.height, 180);
        const auto stars = alignableSky().stars(shiftedLight(1, 0, 0));
        return std::max(
            nl::test::sky::ghostShare(plane, stars, alignableSky().stars(shiftedLight(2, -12, 9))),
            nl::test::sky::ghostShare(plane, stars, alignableSky().stars(shiftedLight(3, 15, 0))));
    };
    EXPECT_LT(ghostRatio(), 0.05) << "a second star beside every star";

    // Stacked as it lay, the shifted light gives every star a ghost: what the check above sees.
    QVariantMap unaligned = joinedOptions;
    unaligned.insert("Align.enable", false);
    unaligned.insert("Normalize.enable", false);
    engine->sync(joined, unaligned);
    EXPECT_GT(ghostRatio(), 0.2);
}

TEST_F(WatchFixture, ARenamedWatchedFolderTakesItsMastersAlongAndImportsNothingTwice) {
    auto document = makeWatchDocument(std::make_shared<ImmediateClock>());
    ASSERT_TRUE(document && document->libraryImportService());
    const auto context = document->managedObjectContext();
    watch(document, file("Before"));
    for (int i = 0; i < 3; ++i)
        writeFile(file(QStringLiteral("Before/%1.fits").arg(i)), lightBytes(60 + i));
    ASSERT_TRUE(runUntil([&] { return masters(document) == 3; }, 60s));
    settleEvents(document);
    ASSERT_OK(context->save());

    // Renamed while the program runs: the watch reports it, and the records follow at once.
    ASSERT_TRUE(QDir().rename(file("Before"), file("After")));
    const auto recordedPaths = [&] {
        QStringList paths;
        for (const auto& master : contextops::fetchObjectsForEntity<MOMaster>(context))
            if (const auto bookmark = FileBookmark::fromData(master->file()->bookmarkData()))
                paths << bookmark->path();
        paths.sort();
        return paths;
    };
    const QStringList moved{file("After/0.fits"), file("After/1.fits"), file("After/2.fits")};
    EXPECT_TRUE(runUntil([&] { return recordedPaths() == moved; }, 30s))
        << recordedPaths().join(", ").toStdString();
    for (const auto& master : contextops::fetchObjectsForEntity<MOMaster>(context))
        EXPECT_TRUE(master->file()->isAvailable());

    // A file whose status changed since (its times touched) looks new to the next pass; what a
    // start does (the watches set up, a pass over every watched folder) imports nothing twice.
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(file("After/1.fits")).constData(), nullptr, 0), 0);
    document->initWatchSourceFolders();
    settle(document);
    EXPECT_EQ(masterNames(document), (QStringList{"0.fits", "1.fits", "2.fits"}));

    // A master whose record leads nowhere is still known by its name, size and time.
    const auto master = contextops::fetchObjectsForEntity<MOMaster>(context).front();
    auto bookmark = FileBookmark::fromData(master->file()->bookmarkData());
    ASSERT_OK(bookmark);
    master->file()->setBookmarkData(FileBookmark(file("Gone/" + master->dataId()), bookmark->device(),
                                                 bookmark->inode() + 1000000, bookmark->flags())
                                        .data());
    ASSERT_OK(context->save());
    const auto folder = master->sourceFolder();
    folder->setAutoImportDate(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)); // every file looks new
    ASSERT_OK(context->save());
    document->initWatchSourceFolders();
    settle(document);
    EXPECT_EQ(masters(document), 3u);
}

// A library that holds a watched source folder that is its own package (or lies inside a
// library, or holds this one) stops watching it at the next start and says so once: the watch
// never imports the library's own pictures. Ordinary folders are watched on.
TEST_F(WatchFixture, AWatchedFolderInsideALibraryOrHoldingThisOneStopsBeingWatchedAndIsSaidOnce) {
    auto clock = std::make_shared<ImmediateClock>();
    auto document = makeWatchDocument(clock);
    ASSERT_TRUE(document && document->libraryImportService());
    const QString own = document->packagePath();
    const QString holder = QFileInfo(own).absolutePath();
    QDir().mkpath(own + "/Versions/ab");
    QDir().mkpath(file("Other.nllibrary/Versions/cd"));
    const auto context = document->managedObjectContext();
    const QStringList refused{own, own + "/Versions/ab", file("Other.nllibrary/Versions/cd"), holder};
    for (const QString& path : refused + QStringList{file("M31")}) {
        QDir().mkpath(path);
        auto bookmark = MOSourceFolder::bookmarkDataForURL(QUrl::fromLocalFile(path));
        ASSERT_OK(bookmark);
        auto folder = contextops::newObject<MOSourceFolder>(context);
        folder->setBookmarkData(*bookmark);
        folder->setAutoImportDate(QDateTime::currentDateTimeUtc().addSecs(-1));
        folder->setOptions(2);
    }
    ASSERT_OK(context->save());
    // Pictures in the package, and images in every folder: only the ordinary folder's come in.
    writeFile(own + "/Versions/ab/thumb.fits", lightBytes(1));
    writeFile(own + "/new.fits", lightBytes(2));
    writeFile(file("Other.nllibrary/Versions/cd/x.fits"), lightBytes(3));
    writeFile(holder + "/beside.fits", lightBytes(4));
    writeFile(file("M31/a.fits"), lightBytes(5));

    const auto stopped = [&] {
        std::vector<NLFConsoleLine> lines;
        for (const auto& line : console->lines())
            if (line.s.startsWith(QStringLiteral("Stopped watching")))
                lines.push_back(line);
        return lines;
    };
    document->initWatchSourceFolders();
    settle(document);
    EXPECT_EQ(masterNames(document), (QStringList{"a.fits"}));
    QStringList watched;
    for (const QUrl& url : document->watchSourceFolders()->fileMonitor()->watchedURLs())
        watched << url.toLocalFile();
    EXPECT_EQ(watched, (QStringList{file("M31")}));
    for (const auto& folder : contextops::fetchObjectsForEntity<MOSourceFolder>(context))
        EXPECT_EQ(folder->autoImportDate().isNull(), refused.contains(folder->path()))
            << folder->path().toStdString();
    const auto said = stopped();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].ns, QStringLiteral("import"));
    EXPECT_TRUE(said[0].s.startsWith(QStringLiteral("Stopped watching 4 source folders")))
        << said[0].s.toStdString();

    // Turned on again (the watch settings sheet), it is ended again at the next start; what was
    // said is not said twice.
    for (const auto& folder : contextops::fetchObjectsForEntity<MOSourceFolder>(context))
        if (folder->path() == own)
            folder->setAutoImportDate(QDateTime::currentDateTimeUtc());
    document->initWatchSourceFolders();
    settle(document);
    document->initWatchSourceFolders();
    settle(document);
    EXPECT_EQ(stopped().size(), 1u) << "each folder is said once";
    EXPECT_EQ(masterNames(document), (QStringList{"a.fits"}));
}

TEST_F(WatchFixture, ClosingDuringAPassSavesNothingAndFinishes) {
    auto document = makeWatchDocument(std::make_shared<ImmediateClock>());
    ASSERT_TRUE(document && document->libraryImportService());
    watch(document, file("Darks"));

    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, released = false;
    fileHook = [&](const QString&) {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    };
    writeFile(file("Darks/d1.fits"), lightBytes(41));
    writeFile(file("Darks/d2.fits"), lightBytes(42));
    ASSERT_TRUE(runUntil([&] {
        std::lock_guard lock(mutex);
        return entered;
    }));
    bool closed = false;
    document->close([&] { closed = true; });
    drain();
    EXPECT_FALSE(closed); // the store stays open while the pass runs
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    ASSERT_TRUE(runUntil([&] { return closed; }, 60s));
    fileHook = nullptr;
    EXPECT_TRUE(notifications->all().empty());
    forget(document);
    document.reset();

    auto reopened = LibraryDocument::openDocumentAndWait(path(QStringLiteral("Watch.nllibrary")), options());
    ASSERT_OK(reopened);
    EXPECT_EQ(masters(*reopened), 0u);
    (*reopened)->closeAndWait();
}

} // namespace
} // namespace nl::document::test
