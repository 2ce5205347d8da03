// The master-file commands: which files open and show (outside masters only), Locate Missing
// Master with an equal and a different file, and the sky-chart address.

#include "../BrowserTestSupport.h"
#include "app/NLAProgressSheet.h"
#include "browser/MasterAvailability.h"
#include "browser/SelectionAnswers.h"
#include "browser/Workspace.h"
#include "browser/commands/MasterFileCommands.h"
#include "browser/commands/VersionCommands.h"
#include "document/FileViewer.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "platform/UndoManager.h"
#include "platform/UserDefaults.h"
#include "support/AsNobody.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QScopeGuard>

namespace nl::browser::test {
namespace {

namespace n = document::notifications;

class RecordingWorkspace final : public Workspace {
public:
    bool openURL(const QUrl& url) override {
        opened << url;
        return opens;
    }
    Expected<void> openFiles(const openwith::DesktopApplication& application,
                             const QList<QUrl>& files) override {
        openedWith << application.id + u':' + files.front().fileName();
        return {};
    }
    bool showItemsInFolder(const QList<QUrl>& files) override {
        shown << files;
        return shows;
    }
    bool hasDefaultApplication(const QUrl& file) override {
        return hasDefaultApplicationForType(fileType(file));
    }
    // The type is the file's suffix; the types without an application are listed.
    QString fileType(const QUrl& file) override { return QFileInfo(file.toLocalFile()).suffix(); }
    bool hasDefaultApplicationForType(const QString& type) override {
        typesAsked << type;
        return !withoutApplication.contains(type);
    }
    QStringList withoutApplication;
    QStringList typesAsked;
    QList<QUrl> opened;
    QStringList openedWith;
    QList<QUrl> shown;
    bool opens = true;
    bool shows = true;
};

class MasterFileCommandsTest : public BrowserFixture {
public:
    void SetUp() override {
        BrowserFixture::SetUp();
        defaults = userPreferences.store();
        UserDefaults::setStandard(defaults);
        browser->masterFileCommands().setWorkspace(workspace);
        album = build().album(QStringLiteral("Orion"));
    }
    void TearDown() override {
        BrowserFixture::TearDown();
        UserDefaults::setStandard(nullptr);
    }
    QString write(const QString& name, const QByteArray& data) {
        QFile file(path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
        return file.fileName();
    }
    // A version whose master is the file at the path (outside the library).
    std::shared_ptr<MOVersion> versionOf(const QString& file) {
        auto version = named(QFileInfo(file).fileName(), album->implicitStack());
        version->master()->setFile(MOMasterFile::masterFileWithURL(QUrl::fromLocalFile(file), context));
        return version;
    }
    void select(const VersionSet& versions) {
        document->post(document::events::WillSelectVersions{document::versionUUIDs(versions)}, nullptr);
        drain();
    }
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
    std::shared_ptr<MOAlbum> album;
};

TEST_F(MasterFileCommandsTest, OnlyOutsideMastersOpenAndShow) {
    const QString outside = write(QStringLiteral("outside.fits"), "outside");
    auto linked = versionOf(outside);
    auto managed = versionOf(write(QStringLiteral("managed.fits"), "managed"));
    managed->master()->file()->setIsManaged(true);
    auto stackless = named(QStringLiteral("no master file"), album->implicitStack());

    select({managed, stackless});
    EXPECT_FALSE(browser->masterFileCommands().canOpenMaster())
        << "a master inside the library is not opened";
    EXPECT_FALSE(browser->masterFileCommands().canShowMasterInFinder());
    browser->masterFileCommands().openMaster(QVariant());
    browser->masterFileCommands().showMasterInFinder(QVariant());
    EXPECT_TRUE(workspace->opened.isEmpty());
    EXPECT_TRUE(workspace->shown.isEmpty());

    select({managed, linked});
    EXPECT_TRUE(browser->masterFileCommands().canOpenMaster());
    EXPECT_TRUE(browser->masterFileCommands().canShowMasterInFinder());
    browser->masterFileCommands().openMaster(QVariant());
    browser->masterFileCommands().showMasterInFinder(QVariant());
    browser->masterFileCommands().openMasterWith(
        openwith::DesktopApplication{.id = QStringLiteral("viewer.desktop")});
    EXPECT_EQ(workspace->opened, QList<QUrl>{QUrl::fromLocalFile(outside)});
    EXPECT_EQ(workspace->shown, QList<QUrl>{QUrl::fromLocalFile(outside)});
    EXPECT_EQ(workspace->openedWith, QStringList{"viewer.desktop:outside.fits"});
    EXPECT_TRUE(alerts->alerts.empty());

    // No file manager could show it: the enabled command says so.
    workspace->shows = false;
    browser->masterFileCommands().showMasterInFinder(QVariant());
    drain();
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(alerts->alerts[0].messageText,
              QStringLiteral("The master file cannot be shown in a file manager."));
    EXPECT_TRUE(alerts->alerts[0].informativeText.endsWith(outside));
}

TEST_F(MasterFileCommandsTest, OpenMasterAsksTheDesktopOncePerTypeAndNeedsAnApplicationForEach) {
    workspace->withoutApplication = {QStringLiteral("txt")};
    VersionSet images, withText;
    for (const QString name : {"a.fits", "b.fits", "c.fits", "d.xisf", "e.xisf"})
        images.insert(versionOf(write(name, name.toUtf8())));
    withText = images;
    withText.insert(versionOf(write(QStringLiteral("notes.txt"), "notes")));
    const struct {
        const char* name;
        VersionSet versions;
        bool opens;
        QStringList asked;
    } cases[] = {
        {"fits and xisf", images, true, {"fits", "xisf"}},
        {"one file without an application", withText, false, {"fits", "txt", "xisf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        select(c.versions);
        workspace->typesAsked.clear();
        EXPECT_EQ(browser->masterFileCommands().canOpenMaster(), c.opens);
        QStringList asked = workspace->typesAsked;
        EXPECT_EQ(QSet<QString>(asked.begin(), asked.end()).size(), asked.size()) << "a type was asked twice";
        asked.sort();
        if (c.opens)
            EXPECT_EQ(asked, c.asked);
        else
            EXPECT_TRUE(
                std::ranges::all_of(asked, [&](const QString& type) { return c.asked.contains(type); }));
        // Asking again within the turn asks the desktop nothing more.
        EXPECT_EQ(browser->masterFileCommands().canOpenMaster(), c.opens);
        EXPECT_EQ(workspace->typesAsked.size(), asked.size());
    }
}

TEST_F(MasterFileCommandsTest, TheHeaderSheetOpensForOneAvailableFITSOrXISFMaster) {
    std::vector<std::shared_ptr<MOVersion>> opened;
    app::PaneRegistry::shared().installHeaderSheetFactory(
        [&](const auto&, const std::shared_ptr<MOVersion>& version) { opened.push_back(version); });
    auto fits = versionOf(write(QStringLiteral("light.fits"), "fits"));
    auto missing = versionOf(write(QStringLiteral("gone.fits"), "gone"));
    ASSERT_TRUE(QFile::remove(path(QStringLiteral("gone.fits"))));
    const struct {
        std::shared_ptr<MOVersion> version;
        int type;
        bool enabled;
    } cases[] = {{fits, 1, true}, {fits, 3, true}, {fits, 0, false}, {fits, 4, false}, {missing, 1, false}};
    for (const auto& c : cases) {
        c.version->master()->setMasterType(c.type);
        select({c.version});
        EXPECT_EQ(browser->masterFileCommands().canShowMasterFITSHeader(), c.enabled) << c.type;
    }
    fits->master()->setMasterType(1);
    select({fits, missing});
    EXPECT_FALSE(browser->masterFileCommands().canShowMasterFITSHeader()) << "two versions";
    EXPECT_FALSE(browser->masterFileCommands().canLocateMissingMaster())
        << "Locate needs exactly one version";
    select({fits});
    browser->masterFileCommands().showMasterFITSHeader(QVariant());
    EXPECT_EQ(opened, std::vector{fits});
    app::PaneRegistry::shared().installHeaderSheetFactory(nullptr);
    EXPECT_FALSE(browser->masterFileCommands().canShowMasterFITSHeader()) << "no library installed the sheet";
}

// Header and Locate follow the canvas's answer for the master file: one that is there but refused
// (permissions, its own or a folder's on the way) keeps the header, whose sheet says why, and is
// no missing master; a missing one is the other way round. Show in the file manager needs the file
// there, not readable: a refused file is shown, so that the user can find it and give the
// permission its messages ask for, also one behind a folder the user may not enter (the file
// manager is handed its recorded path and shows that folder).
// Root reads every file, so the refused cases run in a child process as the user nobody.
TEST_F(MasterFileCommandsTest, HeaderLocateAndShowFollowWhetherTheMasterIsMissingOrRefused) {
    app::PaneRegistry::shared().installHeaderSheetFactory([](const auto&, const auto&) {});
    const auto restore = qScopeGuard([] { app::PaneRegistry::shared().installHeaderSheetFactory(nullptr); });
    const QString file = write(QStringLiteral("refused.fits"), "fits");
    auto version = versionOf(file);
    version->master()->setMasterType(1);
    select({version});
    struct Answers {
        bool header, locate, show;
        bool operator==(const Answers&) const = default;
    };
    const auto answers = [&] {
        const auto& commands = browser->masterFileCommands();
        return Answers{commands.canShowMasterFITSHeader(), commands.canLocateMissingMaster(),
                       commands.canShowMasterInFinder()};
    };
    const Answers readable{.header = true, .locate = false, .show = true};
    const Answers refused = readable;
    const Answers behindAClosedFolder = refused;
    const Answers missing{.header = false, .locate = true, .show = false};
    EXPECT_EQ(answers(), readable) << "readable";
    drain(); // the answers of a turn are kept for that turn only

    ASSERT_EQ(::chmod(QFile::encodeName(QFileInfo(file).path()).constData(), 0755), 0);
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0000), 0);
        EXPECT_EQ(answers(), refused) << "refused";
        ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0600), 0);
    } else {
        // Owned by root and readable by root alone.
        ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0600), 0);
        EXPECT_EXIT(
            {
                if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                    ::_exit(2);
                ::_exit(!version->isMasterAvailable() && answers() == refused ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }

    // Behind a folder the user may not enter: refused as well, not missing (the user may not even
    // see whether it is there).
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("closed"))));
    auto behind = versionOf(write(QStringLiteral("closed/behind.fits"), "fits"));
    behind->master()->setMasterType(1);
    const QByteArray closed = QFile::encodeName(path(QStringLiteral("closed")));
    ASSERT_EQ(::chmod(closed.constData(), ::geteuid() == 0 ? 0700 : 0000), 0); // root's alone
    select({behind});
    nl::test::expectAsNobody([&] {
        if (behind->isMasterAvailable() || answers() != behindAClosedFolder)
            return false;
        browser->masterFileCommands().showMasterInFinder({});
        return workspace->shown ==
                   QList<QUrl>{QUrl::fromLocalFile(path(QStringLiteral("closed/behind.fits")))} &&
               document::fileviewer::reachableItem(path(QStringLiteral("closed/behind.fits"))) ==
                   path(QStringLiteral("closed"));
    });
    ASSERT_EQ(::chmod(closed.constData(), 0700), 0);

    ASSERT_TRUE(QFile::remove(file));
    select({version});
    EXPECT_EQ(answers(), missing) << "missing";
}

// Beyond the direct limit (here any selection) the tests read what the browser's worker found of
// the master files, never the files: a file without an answer counts as unreadable until the
// worker has checked it; a deleted file shows with the next check (a selection change, or a
// watched file's change); a file whose bookmark changed is unknown again.
TEST_F(MasterFileCommandsTest, ALargeSelectionsMasterFilesAreAnsweredByTheWorker) {
    browser->setDirectMasterFileLimit(0);
    auto first = versionOf(write(QStringLiteral("first.fits"), "first"));
    auto second = versionOf(write(QStringLiteral("second.fits"), "second"));
    const auto answered = [&] {
        drain(); // a validation that met unknown files asks for their check after its turn
        browser->masterAvailability()->waitForPendingChecks();
        drain();
    };
    document->setSelectedVersions({first, second}); // no notification: nothing checked yet
    EXPECT_FALSE(browser->editCommands().canResetVersions());
    EXPECT_TRUE(browser->selectionAnswers()->waitsForMasterFiles());
    answered();
    EXPECT_FALSE(browser->selectionAnswers()->waitsForMasterFiles());
    EXPECT_TRUE(browser->editCommands().canResetVersions());
    EXPECT_TRUE(browser->versionCommands().canNewMaster());
    EXPECT_TRUE(browser->masterFileCommands().canShowMasterInFinder());
    EXPECT_TRUE(browser->masterFileCommands().canOpenMaster());

    ASSERT_TRUE(QFile::remove(path(QStringLiteral("second.fits"))));
    select({second, first});
    answered();
    EXPECT_FALSE(browser->editCommands().canResetVersions()) << "one master is gone";
    EXPECT_FALSE(browser->versionCommands().canNewMaster());
    EXPECT_TRUE(browser->canWCSMatch()) << "the other can still be solved";
    EXPECT_TRUE(browser->masterFileCommands().canShowMasterInFinder());

    auto bookmark =
        MOFile::bookmarkDataForURL(QUrl::fromLocalFile(path(QStringLiteral("first.fits"))), context);
    ASSERT_TRUE(bookmark.has_value());
    second->master()->file()->setBookmarkData(*bookmark);
    EXPECT_TRUE(browser->selectionAnswers()->waitsForMasterFiles()) << "found for the former bookmark";
    answered();
    EXPECT_TRUE(browser->editCommands().canResetVersions());

    browser->setDirectMasterFileLimit(BrowserController::DirectMasterFileLimit);
    ASSERT_TRUE(QFile::remove(path(QStringLiteral("first.fits"))));
    EXPECT_FALSE(browser->editCommands().canResetVersions()) << "a small selection asks its files at once";
}

class LocateTest : public MasterFileCommandsTest {
public:
    void SetUp() override {
        MasterFileCommandsTest::SetUp();
        original = write(QStringLiteral("original.fits"), QByteArray(100'000, 'a'));
        // Made while the original exists, so that none of them takes over its file identity.
        copy = write(QStringLiteral("renamed copy.fits"), QByteArray(100'000, 'a'));
        EXPECT_TRUE(QDir().mkpath(path(QStringLiteral("elsewhere"))));
        other = write(QStringLiteral("elsewhere/original.fits"), QByteArray(100'000, 'b'));
        version = versionOf(original);
        ASSERT_TRUE(QFile::remove(original));
        select({version});
        browser->undoManager()->removeAllActions();
    }
    // Locates the file and waits for the hashing sheet to end.
    void locate(const QString& file) {
        browser->masterFileCommands().locateMaster(version, QUrl::fromLocalFile(file));
        ASSERT_TRUE(browser->masterFileCommands().locateSheet());
        clock->advance(1s); // the sheet's first tick starts the work
        ASSERT_TRUE(document::test::runUntil([&] { return !browser->masterFileCommands().locateSheet(); }));
        drain();
    }
    QString original;
    QString copy;
    QString other;
    std::shared_ptr<MOVersion> version;
};

TEST_F(LocateTest, AMissingMasterOffersThePanelStartingInItsSourceFolder) {
    EXPECT_TRUE(browser->masterFileCommands().canLocateMissingMaster());
    browser->masterFileCommands().locateMissingMaster(QVariant());
    auto* panel = browser->masterFileCommands().locatePanel();
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(panel->fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(panel->labelText(QFileDialog::Accept), QStringLiteral("Locate"));
    panel->reject();
    drain();
    EXPECT_FALSE(browser->masterFileCommands().locateSheet()) << "Cancel does nothing";
}

TEST_F(LocateTest, AnEqualCopyElsewhereIsTakenAndUndoable) {
    const auto file = version->master()->file();
    const QByteArray before = file->bookmarkData();
    file->setFileSize(1); // as if the record had gone stale
    BusRecorder bus;

    locate(copy);

    EXPECT_EQ(file->resolveURL(), QUrl::fromLocalFile(copy));
    EXPECT_EQ(file->fileSize(), 100'000) << "the record describes the file found";
    EXPECT_EQ(file->fileModifiedDate(), QFileInfo(copy).lastModified());
    EXPECT_TRUE(version->isMasterAvailable());
    EXPECT_EQ(browser->undoManager()->undoActionName(), QStringLiteral("Locate Master"));
    const auto updates = bus.named(n::WillUpdateVersionsNotification);
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(document::test::uuidsIn(updates.back()), QStringList{version->uuid()});
    EXPECT_TRUE(alerts->alerts.empty());

    // Undo runs the command's call before the model is put back: its refresh reaches the
    // observers after, so they find the master missing again, and present again after redo.
    std::vector<bool> seen;
    document::subscribe<document::events::WillUpdateVersions>(
        &seen, document, [&](const auto&) { seen.push_back(version->isMasterAvailable()); });
    browser->undoManager()->undo();
    drain();
    EXPECT_EQ(file->bookmarkData(), before);
    EXPECT_EQ(seen, std::vector<bool>{false});
    ASSERT_TRUE(browser->undoManager()->canRedo());
    seen.clear();
    browser->undoManager()->redo();
    drain();
    EXPECT_EQ(file->resolveURL(), QUrl::fromLocalFile(copy));
    EXPECT_EQ(seen, std::vector<bool>{true});
    document::NotificationCenter::defaultCenter().removeObserver(&seen);
}

TEST_F(LocateTest, ADifferentFileOfTheSameNameIsRefused) {
    const QByteArray before = version->master()->file()->bookmarkData();

    locate(other);

    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(alerts->alerts[0].messageText,
              QStringLiteral("The selected file is not the same as the original master file."));
    EXPECT_EQ(alerts->alerts[0].informativeText, QStringLiteral("Please select the original file."));
    EXPECT_EQ(version->master()->file()->bookmarkData(), before);
    EXPECT_FALSE(browser->undoManager()->canUndo());
}

TEST_F(MasterFileCommandsTest, SkyChartAddressesAndTheSetting) {
    auto version = named(QStringLiteral("M42"), album->implicitStack());
    const struct {
        double ra, dec, scaleW, scaleH;
        int width, height;
        const char* url;
    } cases[] = {
        {83.8221, -5.3911, 0.0005, 0.0004, 3000, 4000, "skysafari://ra_dec_fov/5.5881/-5.3911/2.5000"},
        {83.8221, -5.3911, 0, 0, 100, 100, "skysafari://ra_dec_fov/5.5881/-5.3911/0.0393"},
        {0, 10, 0.00001, 0.00001, 10, 10, "skysafari://ra_dec_fov/0.0000/10.0000/0.0167"},
    };
    for (const auto& c : cases) {
        version->setRightAscension(c.ra);
        version->setDeclination(c.dec);
        version->setPixelScaleWidth(c.scaleW);
        version->setPixelScaleHeight(c.scaleH);
        version->setCanvasWidth(c.width);
        version->setCanvasHeight(c.height);
        EXPECT_EQ(MasterFileCommands::skyChartURL(*version, 1).toString(), QString::fromUtf8(c.url));
    }
    EXPECT_TRUE(MasterFileCommands::skyChartURL(*version, 2).isEmpty());

    version->setWcs(QStringLiteral("SIMPLE  = T"));
    select({version});
    EXPECT_FALSE(browser->masterFileCommands().canOpenSkyChart()) << "no planetarium chosen";
    defaults->setInteger(2, QStringLiteral("skyChartApp"));
    EXPECT_TRUE(browser->masterFileCommands().canOpenSkyChart());
    browser->masterFileCommands().openSkyChart(QVariant());
    EXPECT_TRUE(workspace->opened.isEmpty()) << "an unknown application gets no address";
    defaults->setInteger(1, QStringLiteral("skyChartApp"));
    browser->masterFileCommands().openSkyChart(QVariant());
    ASSERT_EQ(workspace->opened.size(), 1);
    EXPECT_EQ(workspace->opened[0].scheme(), QStringLiteral("skysafari"));
}

} // namespace
} // namespace nl::browser::test
