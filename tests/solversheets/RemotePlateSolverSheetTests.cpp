/*
 * Runs the remote plate-solver sheet from match() to the stored solution against an HTTP server on
 * loopback. A test usually puts an image for a version into the fixture's map, makes a sheet and
 * calls match(), then pumps the event loop with runUntil until the solution or the expected
 * failure shows. FakeService answers the login, upload, submission, job and solution requests by
 * their path and records the upload bodies. The tests compare those bodies with what the sheet
 * reported to the console, shell, alerts and activity list. Tear-down ends the client's tasks
 * before the document goes.
 */
#include "SheetTestSupport.h"
#include "astrometry/SolutionFrame.h"
#include "image/fits/FITSKeyword.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "platform/ApplicationInfo.h"
#include "platform/DeveloperLog.h"
#include "solversheets/RemotePlateSolverWindowController.h"
#include "solversheets/RemoteSolves.h"

#include <atomic>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QRadioButton>

namespace nl::solversheets::test {
namespace {

using nl::test::LoopbackHTTPServer;

// Handed to each sheet the fixture makes, and searched for afterwards in the logs, activity texts
// and alert, so it must be a text that cannot turn up there by chance.
const QString apiKey = QStringLiteral("K3Y-never-shown-4711");

// The solution header the emulation hands out: 256 × 256 pixels of 2″ around (150, 30).
QString solutionHeader() {
    // CRPIX counts pixels from 1, so the centre of 256 pixels is (1 + 256) / 2 = 128.5. The CD
    // terms are degrees per pixel: 5.5555E-4 × 3600 is about 2″. CD1_1 is negative because right
    // ascension grows towards the left.
    const std::vector<std::pair<QString, QString>> entries = {
        {"SIMPLE", "T"},          {"BITPIX", "8"},          {"NAXIS", "0"},          {"WCSAXES", "2"},
        {"CTYPE1", "'RA---TAN'"}, {"CTYPE2", "'DEC--TAN'"}, {"CRPIX1", "128.5"},     {"CRPIX2", "128.5"},
        {"CRVAL1", "150.0"},      {"CRVAL2", "30.0"},       {"CD1_1", "-5.5555E-4"}, {"CD1_2", "0.0"},
        {"CD2_1", "0.0"},         {"CD2_2", "5.5555E-4"},   {"IMAGEW", "256"},       {"IMAGEH", "256"}};
    QString text;
    for (const auto& [name, value] : entries)
        for (const QString& image : FITSKeyword(name, value).cardImages())
            text += image;
    // Header cards follow each other without line breaks, so END has to be filled up to the 80
    // characters of a card as well.
    return text + QStringLiteral("END").leftJustified(80);
}

LoopbackHTTPServer::Reply json(const QByteArray& body) {
    LoopbackHTTPServer::Reply reply;
    reply.body = body;
    reply.contentType = "application/json";
    return reply;
}

// An emulation of the service's API on loopback: logins succeed unless told, every upload is a new
// submission with one job, and jobs finish unless held.
struct FakeService {
    // The handler reads both switches at each request, so a test sets them before match().
    std::atomic<bool> refuseLogin{false};
    std::atomic<bool> holdJobs{false};
    std::mutex mutex;
    // Guarded by the mutex. The body at index i belongs to submission i + 1.
    std::vector<QByteArray> uploads;
    // Declared after the members its handler uses through `this`: they exist before the server is
    // built and outlive it on destruction.
    LoopbackHTTPServer server{[this](const LoopbackHTTPServer::Request& request) {
        const QString path = QString::fromUtf8(request.path);
        if (path == QLatin1String("/api/login"))
            return json(refuseLogin ? R"({"status":"error","errormessage":"bad apikey"})"
                                    : R"({"status":"success","session":"s3ss"})");
        if (path == QLatin1String("/api/upload")) {
            std::lock_guard lock(mutex);
            uploads.push_back(request.body);
            // The size is taken after the push and under the same lock, so submission numbers
            // start at 1 and two uploads cannot get the same one.
            return json(QStringLiteral(R"({"status":"success","subid":%1})").arg(uploads.size()).toUtf8());
        }
        // The job number is the last path segment plus 100: /api/submissions/1 names job 101. The
        // submission is reported as processed at once; holding a solve back is left to the job
        // status below.
        if (path.startsWith(QLatin1String("/api/submissions/")))
            return json(
                QStringLiteral(R"({"jobs":[%1],"job_calibrations":[[1,2]],"processing_finished":"1"})")
                    .arg(100 + path.section(u'/', -1).toInt())
                    .toUtf8());
        if (path.startsWith(QLatin1String("/api/jobs/")))
            return json(holdJobs ? R"({"status":"solving"})" : R"({"status":"success"})");
        // Each job gets the same header whatever was uploaded, so a test can expect fixed
        // coordinates but learns nothing about the quality of the uploaded stars.
        if (path.startsWith(QLatin1String("/wcs_file/"))) {
            LoopbackHTTPServer::Reply reply;
            reply.body = solutionHeader().toUtf8();
            return reply;
        }
        LoopbackHTTPServer::Reply missing;
        missing.status = 404;
        return missing;
    }};
    std::size_t uploadCount() {
        std::lock_guard lock(mutex);
        return uploads.size();
    }
    // Returns a copy made under the lock. An index past the end gives empty bytes, so a content
    // check fails instead of reading out of range.
    QByteArray upload(std::size_t index) {
        std::lock_guard lock(mutex);
        return index < uploads.size() ? uploads[index] : QByteArray();
    }
};

class RemoteSheetTest : public SheetFixture {
protected:
    // The client must exist before open(), which passes it to the document's options. The server
    // is a member of the fixture and already has its URL here.
    void SetUp() override {
        SheetFixture::SetUp();
        remote = std::make_shared<NLWRemoteAstrometryService>(
            NLWRemoteAstrometryService::Configuration{service.server.url(QStringLiteral("/api/")), 20ms});
        open(remote);
    }
    // A held job would never finish by itself, so the tasks are cancelled first, and the loop is
    // pumped until the client has none left while the document still exists.
    void TearDown() override {
        remote->cancelTasks();
        runUntil([&] { return !remote->hasActiveTasks(); });
        SheetFixture::TearDown();
    }
    std::unique_ptr<RemotePlateSolverWindowController> sheet(const QStringList& uuids,
                                                             bool useMasterVersion = false) {
        auto made = std::make_unique<RemotePlateSolverWindowController>(environment(), uuids, apiKey,
                                                                        useMasterVersion);
        // The unique_ptr owns the sheet; if closing deleted it too, it would be destroyed twice.
        made->setAttribute(Qt::WA_DeleteOnClose, false);
        return made;
    }
    // The master's file: a new file in the test folder with the name and bytes.
    void giveFile(const std::shared_ptr<MOVersion>& v, const QString& name, const QByteArray& bytes) {
        QFile file(m_folder.filePath(name));
        // A failed ASSERT leaves just this helper, not the test that called it.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        // Closed before the master file is made from the URL, so that the bytes are on disk by
        // then.
        file.close();
        auto masterFile = MOMasterFile::masterFileWithURL(QUrl::fromLocalFile(file.fileName()), context);
        ASSERT_TRUE(masterFile);
        v->master()->setFile(masterFile);
    }
    // Finished items are skipped, so a null result means that no item with this prefix is still
    // running, not that there never was one.
    std::shared_ptr<document::LibraryActivityItem> itemTitled(const QString& prefix) const {
        for (const auto& item : activities()->snapshot().items)
            if (item->title().startsWith(prefix) && item->isActive())
                return item;
        return nullptr;
    }

    QString diagnosis() const {
        QStringList lines = consoleTexts();
        for (const auto& item : activities()->snapshot().items)
            lines << item->title() + QStringLiteral(": ") + item->subtitle();
        // The cast is needed because uploadCount() locks the service's mutex and so is not const.
        lines << QStringLiteral("uploads %1").arg(const_cast<FakeService&>(service).uploadCount());
        return lines.join(u'\n');
    }

    // Fixes the service name, so that the expected titles and alert texts can spell it out.
    ScopedInfoOverride name{QStringLiteral("NLWRemoteAstrometryName"), QStringLiteral("Test Solver")};
    FakeService service;
    std::shared_ptr<NLWRemoteAstrometryService> remote;
};

TEST_F(RemoteSheetTest, AVersionWithFewStarsIsReportedAndTheNextIsSolvedWithoutTheKeyInAnyLog) {
    // Starts before the sheet is made, so that the messages of the whole run are searched for the
    // key.
    devlog::ScopedCapture capture;
    auto few = version(QStringLiteral("few"));
    auto many = version(QStringLiteral("M 31 (L)"));
    // Three stars are too few for the detector and forty are enough, so the first version fails
    // before any upload and the second goes through.
    images[few->uuid()] = starImage(3);
    images[many->uuid()] = starImage(40);
    auto s = sheet({few->uuid(), many->uuid()});
    EXPECT_TRUE(s->uploadPositionsButton()->isChecked());
    EXPECT_EQ(s->timeoutPopUpButton()->currentData().toInt(), 30);
    s->match();
    // match() returns with the work still under way: the button is already off and the login item
    // listed, while the rest happens as runUntil pumps the loop.
    EXPECT_FALSE(s->matchButton()->isEnabled());
    EXPECT_TRUE(itemTitled(QStringLiteral("Connecting to Test Solver")));
    ASSERT_TRUE(runUntil([&] { return many->isMatch() && runningItems() == 0; }, 30s))
        << diagnosis().toStdString();
    drain();

    EXPECT_EQ(
        shell->notifications(),
        QStringList({QStringLiteral(
            "RemotePlateSolverWindowController|Blind Plate Solver|Did not find a solution for “few”")}));
    EXPECT_TRUE(consoleTexts().contains(QStringLiteral(
        "Plate Solve: failed to extract star positions from “few”: The star detector found few good "
        "candidates in “few”.")));
    ASSERT_EQ(service.uploadCount(), 1u);
    const QByteArray upload = service.upload(0);
    // The file name is the version's name without its spaces and parentheses: “M 31 (L)” becomes
    // M31L.
    EXPECT_TRUE(upload.contains("filename=\"M31L\"")) << upload.left(600).toStdString();
    EXPECT_GE(upload.count('\t'), 10);
    EXPECT_TRUE(consoleTexts().filter(QStringLiteral("Plate solved “M 31 (L)”")).size() == 1);
    // 150 is CRVAL1 of the emulated header, the right ascension at the middle of the image.
    EXPECT_NEAR(many->rightAscension(), 150, 0.01);
    QStringList everything = consoleTexts() + capture.messages();
    for (const auto& item : activities()->snapshot().items)
        everything << item->title() << item->subtitle();
    for (const QString& line : everything)
        EXPECT_FALSE(line.contains(apiKey)) << line.toStdString();
    EXPECT_FALSE(itemTitled(QStringLiteral("Connecting")));
    EXPECT_FALSE(itemTitled(QStringLiteral("Preparing")));
}

TEST_F(RemoteSheetTest, TheImageChoiceUploadsA16BitFITSFileAndKeepsNoTemporaryFile) {
    const auto leftovers = [] {
        return QDir(QDir::tempPath()).entryList({QStringLiteral("*_data.fits")}, QDir::Files);
    };
    // Compared with the listing after the solve instead of with an empty one, so files that were
    // already in the temporary folder do not matter.
    const QStringList before = leftovers();
    auto v = version(QStringLiteral("light"));
    images[v->uuid()] = starImage(5);
    auto s = sheet({v->uuid()});
    s->uploadImageButton()->setChecked(true);
    s->match();
    ASSERT_TRUE(runUntil([&] { return v->isMatch() && runningItems() == 0; }, 30s))
        << diagnosis().toStdString();
    ASSERT_EQ(service.uploadCount(), 1u);
    const QByteArray upload = service.upload(0);
    // A FITS card right-aligns such values to column 30: nine characters up to the equals sign,
    // twenty spaces, then T. The samples are floats in memory, so BITPIX 16 shows that they were
    // converted for the upload.
    EXPECT_TRUE(upload.contains("SIMPLE  =                    T"));
    EXPECT_TRUE(upload.contains("BITPIX  =                   16"));
    EXPECT_TRUE(upload.contains("NAXIS1  =                  256"));
    EXPECT_EQ(leftovers(), before);
}

// The star positions of a cropped version are those of its rendered crop: the upload declares the
// crop's size, whichever version the sheet was asked for, and the service's solution of those
// positions is stored as the solution of the master's pixels (here the crop of 200 × 200 lies 28
// pixels into the 256 × 256 master).
TEST_F(RemoteSheetTest, AStarListOfACropDeclaresItsSizeAndIsStoredInTheMastersPixels) {
    for (const bool useMasterVersion : {false, true}) {
        SCOPED_TRACE(useMasterVersion ? "master version" : "version");
        // A new version for each pass, since the one before already has its solution.
        auto v = version(QStringLiteral("crop"));
        document->renderEngine()->sync(v, {{"Crop.enable", true}, {"Crop.size", "{200, 200}"}});
        // The fixture hands out this image as the rendered version, so it has the crop's 200
        // pixels and not the master's 256.
        images[v->uuid()] = starImage(40, 200);
        // The service keeps its uploads across both passes; the count before the solve is also the
        // index of the new body.
        const std::size_t before = service.uploadCount();
        auto s = sheet({v->uuid()}, useMasterVersion);
        s->match();
        ASSERT_TRUE(runUntil([&] { return v->isMatch() && runningItems() == 0; }, 30s))
            << diagnosis().toStdString();
        ASSERT_EQ(service.uploadCount(), before + 1);
        const QByteArray upload = service.upload(before);
        EXPECT_TRUE(upload.contains("\"image_width\": 200") || upload.contains("\"image_width\":200"))
            << upload.left(800).toStdString();
        EXPECT_TRUE(hasMasterFrameCard(v->wcs()));
        const auto stored = WCS::initWithString(v->wcs());
        ASSERT_TRUE(stored);
        // CRPIX 128.5 is 127.5 when counted from 0. The centred crop starts at (256 - 200) / 2 =
        // 28, so the stored point is 155.5 on both axes.
        EXPECT_NEAR(stored->fiducialPixelPoint().x, 127.5 + 28, 1e-6);
        EXPECT_NEAR(stored->fiducialPixelPoint().y, 127.5 + 28, 1e-6);
    }
}

TEST_F(RemoteSheetTest, MasterFilesOfTheOwnFormatOrThatDoNotResolveAreNotUploaded) {
    auto own = version(QStringLiteral("own"));
    auto gone = version(QStringLiteral("gone"));
    auto fits = version(QStringLiteral("fits"));
    giveFile(own, QStringLiteral("own.kxif"), "KXIF");
    giveFile(gone, QStringLiteral("gone.fits"), "SIMPLE");
    giveFile(fits, QStringLiteral("fits.fits"),
             QByteArray("SIMPLE  =                    T").leftJustified(2880, ' '));
    // Removed after the master file was made from it, so the version still refers to a file that
    // can no longer be found.
    ASSERT_TRUE(QFile::remove(m_folder.filePath(QStringLiteral("gone.fits"))));
    auto s = sheet({own->uuid(), gone->uuid(), fits->uuid()}, true);
    s->uploadImageButton()->setChecked(true);
    s->match();
    // The two failures are waited for as well, since the solve of the third version alone does not
    // show that both were reported.
    ASSERT_TRUE(runUntil(
        [&] { return fits->isMatch() && runningItems() == 0 && shell->notifications().size() == 2; }, 30s));
    const QStringList failures = consoleTexts().filter(QStringLiteral("failed to extract"));
    ASSERT_EQ(failures.size(), 2) << failures.join(u'\n').toStdString();
    EXPECT_EQ(failures[0],
              QStringLiteral("Plate Solve: failed to extract star positions from “own”: The service "
                             "cannot handle this file type."));
    // Only the beginning is compared; the reason after the colon is left open.
    EXPECT_TRUE(failures[1].startsWith(
        QStringLiteral("Plate Solve: failed to extract star positions from “gone”: ")));
    ASSERT_EQ(service.uploadCount(), 1u);
    EXPECT_TRUE(service.upload(0).contains("SIMPLE  =                    T"));
    EXPECT_FALSE(own->isMatch());
    EXPECT_FALSE(gone->isMatch());
}

TEST_F(RemoteSheetTest, CancellingTheLoginWhileTheSecondOfFiveIsPreparedLeavesOneSolve) {
    // Keeps the first solve running, so that it can still be counted after the cancellation.
    service.holdJobs = true;
    QStringList uuids;
    for (int i = 1; i <= 5; ++i) {
        auto v = version(QStringLiteral("light %1").arg(i));
        images[v->uuid()] = starImage(40, 256, std::uint32_t(i));
        uuids << v->uuid();
    }
    auto s = sheet(uuids);
    std::atomic<bool> cancelled{false};
    // The index counts from 0, so 1 is the second version. `cancelled` is set only if an active or
    // listed “Preparing” item with a progress was found, and the wait below depends on it.
    s->setWillPrepareForTesting([&](std::size_t index) {
        if (index != 1)
            return;
        for (const auto& item : activities()->snapshot().items)
            if (item->title().startsWith(QStringLiteral("Preparing")))
                if (const auto progress = item->progress()) {
                    progress->cancel();
                    cancelled = true;
                }
    });
    s->match();
    ASSERT_TRUE(runUntil([&] { return cancelled && !itemTitled(QStringLiteral("Preparing")); }, 30s));
    // The condition is never true, so this pumps the loop for the full 300 ms and gives an
    // unwanted further upload time to arrive.
    runUntil([] { return false; }, 300ms);
    EXPECT_EQ(service.uploadCount(), 1u);
    EXPECT_EQ(remote->activeTaskCount(), 1u);
    EXPECT_TRUE(itemTitled(QStringLiteral("Matching “light 1”")));
    EXPECT_EQ(runningItems(), 1u);
}

TEST_F(RemoteSheetTest, AFailedLoginShowsAnAlertAndPreparesNothing) {
    service.refuseLogin = true;
    auto v = version(QStringLiteral("light"));
    images[v->uuid()] = starImage(40);
    auto s = sheet({v->uuid()});
    s->match();
    // No version gets a solution here, so the alert is what ends the wait.
    ASSERT_TRUE(runUntil([&] { return !alerts->alerts.empty(); }, 30s));
    EXPECT_EQ(alerts->alerts[0].messageText,
              QStringLiteral("An error occurred while accessing Test Solver."));
    EXPECT_FALSE(alerts->alerts[0].informativeText.isEmpty());
    EXPECT_FALSE(alerts->alerts[0].informativeText.contains(apiKey));
    EXPECT_EQ(service.uploadCount(), 0u);
    EXPECT_EQ(activities()->count(), 0u) << "the login item is gone";
}

} // namespace
} // namespace nl::solversheets::test
