// Version badges: the model's at once, the note and master-file ones from the worker, and the
// watching of the master files on screen.

#include "BrowserTestSupport.h"
#include "browser/BadgeService.h"
#include "browser/MasterFileWatcher.h"
#include "browser/VersionListModel.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "model/NoteManager.h"
#include "platform/Dispatch.h"
#include "support/AsNobody.h"
#include "widgets/Badges.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace nl::browser::test {
namespace {

using namespace nl::badges;

class BadgeServiceTest : public BrowserFixture {
public:
    void SetUp() override {
        BrowserFixture::SetUp();
        album = build().album(QStringLiteral("Orion"));
    }
    QString write(const QString& name, const QByteArray& data) {
        QFile file(path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
        return file.fileName();
    }
    std::shared_ptr<MOVersion> versionOf(const QString& file, bool managed = false) {
        auto version = named(QFileInfo(file).fileName(), album->implicitStack());
        version->master()->setFile(MOMasterFile::masterFileWithURL(QUrl::fromLocalFile(file), context));
        version->master()->file()->setIsManaged(managed);
        return version;
    }
    // The extended badges of the version, once they arrive.
    BadgeList extended(const std::shared_ptr<MOVersion>& version) {
        std::optional<BadgeList> result;
        browser->extendBadges(browser->badges(version), version, [&](BadgeList badges) { result = badges; });
        EXPECT_TRUE(document::test::runUntil([&] { return result.has_value(); }));
        return result.value_or(BadgeList{});
    }
    std::shared_ptr<MOAlbum> album;
};

TEST_F(BadgeServiceTest, ModelBadgesFollowTheVersion) {
    struct Case {
        const char* what;
        std::function<void(MOVersion&)> change;
        BadgeList expected;
    };
    const Case cases[] = {
        {"a plain frame", [](MOVersion&) {}, {}},
        {"weight 0.5", [](MOVersion& v) { v.setWeight(0.5); }, {&weightBadgeImage()}},
        {"weight 0 is rejected", [](MOVersion& v) { v.setWeight(0); }, {&rejectBadgeImage()}},
        {"a flat master",
         [](MOVersion& v) { v.setImageType(QStringLiteral("MasterFlat")); },
         {&calibrationBadgeImage()}},
        {"a flat frame", [](MOVersion& v) { v.setImageType(QStringLiteral("Flat")); }, {}},
        {"adjusted", [](MOVersion& v) { v.setHasAdjustments(true); }, {&adjustmentBadgeImage()}},
        {"locked", [](MOVersion& v) { v.setLocked(true); }, {&lockBadgeImage()}},
        {"favourite", [](MOVersion& v) { v.setVersionState(1 | 4); }, {&favoriteBadgeImage()}},
        {"in the order of the table",
         [](MOVersion& v) {
             v.setVersionState(4);
             v.setLocked(true);
             v.setWeight(0.25);
             v.setImageType(QStringLiteral("MasterDark"));
         },
         {&calibrationBadgeImage(), &weightBadgeImage(), &lockBadgeImage(), &favoriteBadgeImage()}},
    };
    for (const Case& c : cases) {
        auto version = named(QStringLiteral("frame"), album->implicitStack());
        c.change(*version);
        EXPECT_EQ(browser->badges(version), c.expected) << c.what;
    }
    auto managed = versionOf(write(QStringLiteral("m.fits"), "m"), true);
    EXPECT_EQ(browser->badges(managed), BadgeList{&managedMasterBadgeImage()});
}

TEST_F(BadgeServiceTest, FileAndNoteBadgesComeFromTheFiles) {
    const QString outsidePath = write(QStringLiteral("outside.fits"), "outside");
    const QString managedPath = write(QStringLiteral("managed.fits"), "managed");
    auto outside = versionOf(outsidePath);
    auto managed = versionOf(managedPath, true);
    auto noFile = named(QStringLiteral("no file"), album->implicitStack());
    auto stack = build().explicitStack(album, 2);
    auto stackVersion = stack->stackVersion();

    EXPECT_EQ(extended(outside), BadgeList{}) << "present and unchanged";
    EXPECT_EQ(extended(managed), BadgeList{&managedMasterBadgeImage()});
    EXPECT_EQ(extended(noFile), BadgeList{&missingMasterBadgeImage()});
    EXPECT_EQ(extended(stackVersion), BadgeList{}) << "a stack version gets no master-file badge";

    ASSERT_TRUE(
        document->noteManager()->writeNote(AttributedString(QStringLiteral("note")), outside->uuid()));
    EXPECT_EQ(extended(outside), BadgeList{&noteBadgeImage()});

    // Changed outside the program: modified, except for a managed file.
    for (const QString& file : {outsidePath, managedPath}) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(" and more");
    }
    EXPECT_EQ(extended(outside), (BadgeList{&noteBadgeImage(), &modifiedMasterBadgeImage()}));
    EXPECT_EQ(extended(managed), BadgeList{&managedMasterBadgeImage()});

    ASSERT_TRUE(QFile::remove(outsidePath));
    EXPECT_EQ(extended(outside), (BadgeList{&noteBadgeImage(), &missingMasterBadgeImage()}));
}

// A master file that is there but refused to the user (its permissions, or a folder on its way
// the user may not enter) is no missing master: the canvas, the header sheet and the log say
// "Permission denied", so the grid shows the warning sign, not the missing badge; once it is gone
// it is missing. Root reads every file, so the refused cases run in a child process as the user
// nobody, which asks the worker's question itself.
TEST_F(BadgeServiceTest, AnUnreadableMasterIsShownAsRefusedNotMissing) {
    const QString file = write(QStringLiteral("refused.fits"), "refused");
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("closed"))));
    const QString behindPath = write(QStringLiteral("closed/behind.fits"), "behind");
    auto version = versionOf(file);
    auto behind = versionOf(behindPath);
    for (const auto& v : {version, behind})
        ASSERT_TRUE(document->noteManager()->writeNote(AttributedString(QStringLiteral("note")), v->uuid()));
    const BadgeList noteOnly{&noteBadgeImage()};
    const BadgeList refused{&noteBadgeImage(), &modifiedMasterBadgeImage()};
    const BadgeList missing{&noteBadgeImage(), &missingMasterBadgeImage()};
    EXPECT_EQ(extended(version), noteOnly) << "readable";
    EXPECT_EQ(extended(behind), noteOnly) << "readable";

    // The badges a user without root's rights gets for the version's master file.
    const auto badgesAsNobody = [&](const std::shared_ptr<MOVersion>& v) {
        const MasterFileState state = masterFileState(MasterFileFacts::of(*v));
        return std::pair{state.available, extendedBadges({}, true, false, false, state)};
    };
    const std::pair refusedAnswer{false, refused};
    ASSERT_EQ(::chmod(QFile::encodeName(QFileInfo(file).path()).constData(), 0755), 0);
    // Readable by root alone; for another user nothing at all.
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), ::geteuid() == 0 ? 0600 : 0000), 0);
    const QByteArray closed = QFile::encodeName(path(QStringLiteral("closed")));
    ASSERT_EQ(::chmod(closed.constData(), ::geteuid() == 0 ? 0700 : 0000), 0);
    nl::test::expectAsNobody([&] { return badgesAsNobody(version) == refusedAnswer; });
    nl::test::expectAsNobody([&] { return badgesAsNobody(behind) == refusedAnswer; });
    // Managed or not: the warning sign says the user must act.
    nl::test::expectAsNobody([&] {
        const MasterFileState state = masterFileState(MasterFileFacts::of(*version));
        return extendedBadges({}, false, false, true, state) == BadgeList{&modifiedMasterBadgeImage()};
    });
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0600), 0);
    ASSERT_EQ(::chmod(closed.constData(), 0700), 0);

    ASSERT_TRUE(QFile::remove(file));
    ASSERT_TRUE(QFile::remove(behindPath));
    EXPECT_EQ(extended(version), missing) << "missing";
    EXPECT_EQ(extended(behind), missing) << "missing behind its folder";
}

// The requests of one turn (the cells of a paint) go to the worker together: each still gets its
// own answer, in the order asked, and none comes once the service is gone.
TEST_F(BadgeServiceTest, RequestsOfOneTurnAreAnsweredInTheirOrder) {
    auto present = versionOf(write(QStringLiteral("present.fits"), "present"));
    auto noFile = named(QStringLiteral("no file"), album->implicitStack());
    ASSERT_TRUE(
        document->noteManager()->writeNote(AttributedString(QStringLiteral("note")), present->uuid()));
    std::vector<std::pair<QString, BadgeList>> answers;
    for (const auto& version : {present, noFile, present})
        browser->extendBadges(browser->badges(version), version,
                              [&answers, uuid = version->uuid()](BadgeList badges) {
                                  answers.emplace_back(uuid, std::move(badges));
                              });
    ASSERT_TRUE(document::test::runUntil([&] { return answers.size() >= 3; }));
    const std::vector<std::pair<QString, BadgeList>> expected = {
        {present->uuid(), {&noteBadgeImage()}},
        {noFile->uuid(), {&missingMasterBadgeImage()}},
        {present->uuid(), {&noteBadgeImage()}},
    };
    EXPECT_EQ(answers, expected);

    int delivered = 0;
    {
        BadgeService service(document);
        service.extendBadges({}, noFile, [&](BadgeList) { ++delivered; });
        service.extendBadges({}, nullptr, [&](BadgeList) { ++delivered; });
    }
    bool ran = false;
    dispatch::Queue::main()->async([&] { ran = true; });
    ASSERT_TRUE(document::test::runUntil([&] { return ran; }));
    drain();
    EXPECT_EQ(delivered, 0);
}

// A master that is there but refused to the user cannot be watched, and giving the permission back
// changes nothing a watch of its own would see: it is looked at again until it can be read, then
// the views are told and it is watched. The user is nobody (root enters every folder), the owner
// of the folder it closes and opens again, in a child process started afresh so that the
// watcher's queues run in it.
TEST_F(BadgeServiceTest, AMasterBehindAFolderGivenBackIsWatchedAgain) {
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("closed"))));
    const QString filePath = write(QStringLiteral("closed/behind.fits"), "behind");
    auto behind = versionOf(filePath);
    MasterFileWatcher* watcher = browser->masterFileWatcher();
    watcher->setRecheckInterval(std::chrono::milliseconds(50));
    const QByteArray closed = QFile::encodeName(path(QStringLiteral("closed")));
    ASSERT_EQ(::chmod(QFile::encodeName(QFileInfo(path(QStringLiteral("closed"))).path()).constData(), 0755),
              0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(closed.constData(), 65534, 65534), 0);
        ASSERT_EQ(::chown(QFile::encodeName(filePath).constData(), 65534, 65534), 0);
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    nl::test::expectAsNobody([&] {
        if (::chmod(closed.constData(), 0000) != 0)
            return false;
        QSignalSpy changed(watcher, &MasterFileWatcher::masterFileChanged);
        browser->watchVersions({behind});
        watcher->waitForPendingJobs();
        const bool unwatched = watcher->watchedURLs().isEmpty();
        document::test::runUntil([] { return false; }, std::chrono::milliseconds(300));
        const bool quietWhileClosed = changed.isEmpty();
        if (::chmod(closed.constData(), 0755) != 0)
            return false;
        const bool told =
            document::test::runUntil([&] { return !changed.isEmpty(); }, std::chrono::seconds(20));
        watcher->waitForPendingJobs();
        return unwatched && quietWhileClosed && told &&
               watcher->watchedURLs() == QList<QUrl>{QUrl::fromLocalFile(filePath)};
    });
    ::chmod(closed.constData(), 0755);
}

// A master's folder closed to the user refuses the master without anything its own watch would
// see: the folder is watched for its permissions, and the views are told when it is closed and
// when it is opened again; files coming and going beside the master tell nothing. The same holds
// for a master kept in the package, whose file itself is never watched.
TEST_F(BadgeServiceTest, AWatchedMastersFolderClosedAndOpenedTellsTheViews) {
    const struct {
        const char* name;
        const char* folder;
        bool managed;
    } cases[] = {
        {"outside the package", "night", false},
        {"kept in the package", "Test.nllibrary/Masters/2026/night", true},
    };
    MasterFileWatcher* watcher = browser->masterFileWatcher();
    // The user must reach the folders: the fixture's own and the package.
    for (const QString& above : {QFileInfo(path(QStringLiteral("night"))).path(), path()})
        ASSERT_EQ(::chmod(QFile::encodeName(above).constData(), 0755), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = path(QString::fromLatin1(c.folder));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString filePath =
            write(QString::fromLatin1(c.folder) + QStringLiteral("/light.fits"), "light");
        auto light = versionOf(filePath, c.managed);
        const QByteArray night = QFile::encodeName(folder);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(night.constData(), 65534, 65534), 0);
            ASSERT_EQ(::chown(QFile::encodeName(filePath).constData(), 65534, 65534), 0);
        }
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        nl::test::expectAsNobody([&] {
            QSignalSpy changed(watcher, &MasterFileWatcher::masterFileChanged);
            browser->watchVersions({light});
            watcher->waitForPendingJobs();
            const bool watched = watcher->watchedFolderURLs() == QList<QUrl>{QUrl::fromLocalFile(folder)};
            QFile beside(folder + QStringLiteral("/beside.txt"));
            const bool wrote = beside.open(QIODevice::WriteOnly) && beside.write("x") == 1;
            beside.close();
            document::test::runUntil([] { return false; }, std::chrono::milliseconds(300));
            const bool quietBeside = changed.isEmpty();
            const auto toldAfter = [&](mode_t mode) {
                changed.clear();
                if (::chmod(night.constData(), mode) != 0)
                    return false;
                return document::test::runUntil([&] { return !changed.isEmpty(); }, std::chrono::seconds(8));
            };
            const bool refused = toldAfter(0000) && !masterFileState(MasterFileFacts::of(*light)).available;
            const bool readable = toldAfter(0755) && masterFileState(MasterFileFacts::of(*light)).available;
            return watched && wrote && quietBeside && refused && readable;
        });
        ::chmod(night.constData(), 0755);
    }
}

TEST_F(BadgeServiceTest, OnlyOutsideMastersOnScreenAreWatched) {
    const QString firstPath = write(QStringLiteral("first.fits"), "first");
    const QString secondPath = write(QStringLiteral("second.fits"), "second");
    const QString managedPath = write(QStringLiteral("managed.fits"), "managed");
    auto first = versionOf(firstPath);
    auto second = versionOf(secondPath);
    auto managed = versionOf(managedPath, true);
    MasterFileWatcher* watcher = browser->masterFileWatcher();

    browser->watchVersions({first, managed});
    watcher->waitForPendingJobs();
    EXPECT_EQ(watcher->watchedURLs(), QList<QUrl>{QUrl::fromLocalFile(firstPath)})
        << "files inside the library are never watched";

    // Two quick calls: only the second set is watched, by the second job.
    browser->watchVersions({first});
    browser->watchVersions({second, managed});
    watcher->waitForPendingJobs();
    EXPECT_EQ(watcher->watchedURLs(), QList<QUrl>{QUrl::fromLocalFile(secondPath)});
    EXPECT_EQ(watcher->appliedGeneration(), watcher->generation());

    // A watched master deleted: the drawn versions are asked again, without a new list.
    selectFolder(album);
    ASSERT_TRUE(browser->versionModel()->contains(second->uuid()));
    QSignalSpy changed(browser, &BrowserController::badgesChanged);
    QSignalSpy reset(browser->versionModel(), &QAbstractItemModel::modelReset);
    ASSERT_TRUE(QFile::remove(secondPath));
    EXPECT_TRUE(document::test::runUntil([&] { return !changed.isEmpty(); }));
    EXPECT_TRUE(reset.isEmpty());
    EXPECT_EQ(extended(second), BadgeList{&missingMasterBadgeImage()});

    // Changes to an unwatched file are not reported.
    browser->watchVersions({});
    watcher->waitForPendingJobs();
    EXPECT_TRUE(watcher->watchedURLs().isEmpty());
    drain();
    changed.clear();
    QFile::remove(firstPath);
    drain();
    EXPECT_TRUE(changed.isEmpty());
}

} // namespace
} // namespace nl::browser::test
