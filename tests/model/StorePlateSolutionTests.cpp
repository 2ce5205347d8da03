// Storing a plate solution on a version and its master's file, and reporting how a solve ended:
// doubles of the shell (sounds, notifications), the analytics client and the activity list record
// what happens; a console of the test's own collects the lines.

#include "astrometry/SolutionFrame.h"
#include "astrometry/WCS.h"
#include "astrometry/WCSTestSupport.h"
#include "catalogs/Constellation.h"
#include "foundation/console/NLFConsole.h"
#include "foundation/system/FileOperations.h"
#include "model/ActivityService.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "model/ModelDefaults.h"
#include "model/ShellServices.h"
#include "model/StorePlateSolution.h"
#include "model/VersionSolution.h"
#include "platform/DeveloperLog.h"
#include "platform/UndoManager.h"
#include "platform/UserDefaults.h"
#include "support/QtPrinters.h"
#include "support/RecordingAnalytics.h"
#include "support/TestLibraryDocument.h"

#include <cmath>
#include <mutex>
#include <numbers>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl::test {
namespace {

using Event = RecordingAnalytics::Event;

const QString kAttribute = QStringLiteral("com.quillfern.wcs");

class RecordingShell : public ShellServices {
public:
    void playSystemSound(const QString& name) override {
        std::lock_guard guard(m_lock);
        sounds << name;
    }
    void postUserNotification(const QString& category, const QString& title, const QString& body) override {
        std::lock_guard guard(m_lock);
        notifications << QStringList{category, title, body};
    }
    QStringList sounds;
    QList<QStringList> notifications;

private:
    std::mutex m_lock;
};

class RecordingItem : public ActivityItem {
public:
    QString title() const override { return m_title; }
    void setTitle(const QString& title) override { m_title = title; }
    QString subtitle() const override { return m_subtitle; }
    void setSubtitle(const QString& subtitle) override { m_subtitle = subtitle; }
    std::shared_ptr<Progress> progress() const override { return nullptr; }
    void remove() override {}

    bool finished = false;

private:
    QString m_title;
    QString m_subtitle;
};

class RecordingActivities : public ActivityService {
public:
    std::shared_ptr<ActivityItem> addActivity(const QString& title, const std::shared_ptr<Progress>&,
                                              const QVariantMap&) override {
        auto item = std::make_shared<RecordingItem>();
        item->setTitle(title);
        return item;
    }
    void deactivateItem(const std::shared_ptr<ActivityItem>& item) override {
        if (auto recording = std::dynamic_pointer_cast<RecordingItem>(item))
            recording->finished = true;
    }
};

// A FITS file of 10 x 10 bytes without a solution.
QByteArray plainFits() {
    QByteArray bytes =
        withEnd(cards({{"SIMPLE", "T"}, {"BITPIX", "8"}, {"NAXIS", "2"}, {"NAXIS1", "10"}, {"NAXIS2", "10"}}))
            .toLatin1();
    bytes += QByteArray(2880 - bytes.size(), ' ');
    return bytes + QByteArray(2880, '\0');
}

std::vector<std::pair<QString, QString>> leoEntries() {
    return {{"SIMPLE", "T"},          {"NAXIS", "2"},           {"NAXIS1", "1000"},   {"NAXIS2", "1000"},
            {"CTYPE1", "'RA---TAN'"}, {"CTYPE2", "'DEC--TAN'"}, {"CRPIX1", "500.5"},  {"CRPIX2", "500.5"},
            {"CRVAL1", "150.0"},      {"CRVAL2", "20.0"},       {"CD1_1", "-1.0E-3"}, {"CD1_2", "0.0"},
            {"CD2_1", "0.0"},         {"CD2_2", "1.0E-3"}};
}

// The same field with distortion terms of `order` both ways: of order 5, a header of several
// kilobytes.
std::shared_ptr<const WCS> distortedWCS(int order = 5) {
    auto entries = leoEntries();
    entries[4].second = "'RA---TAN-SIP'";
    entries[5].second = "'DEC--TAN-SIP'";
    for (const char* prefix : {"A", "B", "AP", "BP"}) {
        entries.push_back({QStringLiteral("%1_ORDER").arg(QLatin1String(prefix)), QString::number(order)});
        for (int p = 0; p <= order; ++p)
            for (int q = 0; p + q <= order; ++q)
                if (p + q >= 2)
                    entries.push_back({QStringLiteral("%1_%2_%3").arg(QLatin1String(prefix)).arg(p).arg(q),
                                       QStringLiteral("%1E-%2").arg(1 + p + 2 * q).arg(8 + p + q)});
    }
    return WCS::initWithString(withEnd(cards(entries)));
}

class StorePlateSolutionTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_document = TestLibraryDocument::make(m_dir.path());
        ASSERT_TRUE(m_document);
        m_document->m_activityService = std::make_shared<RecordingActivities>();
        m_context = m_document->context();
        MOVersionTag::initLibrary(m_context);
        m_wcs = WCS::initWithString(withEnd(cards(leoEntries())));
        ASSERT_TRUE(m_wcs);
        m_services.console = m_console;
        m_services.analytics = m_analytics;
        m_services.shell = m_shell;
        m_services.catalogs = &m_noCatalogs;
        m_services.notStored = [this](const QString& name, const QString& why) {
            m_notStored << QStringList{name, why};
        };
    }

    QString path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }

    // A version of a master whose file lies at `name`, or of no master.
    std::shared_ptr<MOVersion> version(const char* name = "light.fits") {
        auto v = contextops::newObject<MOVersion>(m_context);
        v->setVersionNumber(1);
        v->setName(QStringLiteral("M 81 light"));
        if (!name)
            return v;
        const QString file = path(name);
        QDir().mkpath(QFileInfo(file).path());
        QFile::remove(file); // a new file, without the attributes of an earlier one
        QFile out(file);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(plainFits());
        out.close();
        auto master = contextops::newObject<MOMaster>(m_context);
        master->setMasterType(1);
        master->setFile(MOMasterFile::masterFileWithURL(QUrl::fromLocalFile(file), m_context));
        EXPECT_TRUE(master->file());
        v->setMaster(master);
        return v;
    }

    std::optional<QString> attribute(const char* name) const {
        const auto value = foundation::stringXAttrForKey(kAttribute, QUrl::fromLocalFile(path(name)));
        return value ? std::optional(*value) : std::nullopt;
    }

    bool tagged(const MOVersion& v, const QString& name) const {
        for (const auto& tag : v.tags())
            if (tag->name() == name)
                return true;
        return false;
    }

    void expectSolutionStored(const MOVersion& v) {
        EXPECT_EQ(v.wcs(), masterFrameText(*m_wcs));
        EXPECT_EQ(v.rightAscension(), 150);
        EXPECT_EQ(v.declination(), 20);
        EXPECT_EQ(Constellation::abbreviationWithCode(v.constellation()), QStringLiteral("Leo"));
        EXPECT_TRUE(tagged(v, QStringLiteral("Leo")));
    }

    ScopedStandardUserDefaults m_defaults;
    QTemporaryDir m_dir;
    std::shared_ptr<TestLibraryDocument> m_document;
    graph::ContextPtr m_context;
    std::shared_ptr<const WCS> m_wcs;
    const Rect m_bounds = Rect::make(0, 0, 1000, 1000);
    const MOVersion::CatalogList m_noCatalogs;
    std::shared_ptr<NLFConsole> m_console = NLFConsole::create();
    std::shared_ptr<RecordingAnalytics> m_analytics = std::make_shared<RecordingAnalytics>();
    std::shared_ptr<RecordingShell> m_shell = std::make_shared<RecordingShell>();
    PlateSolveServices m_services;
    QList<QStringList> m_notStored; // what the alerts of solutions not stored said
    const int m_sender = 0;
};

// The solution reaches the version (with its tags), the document (edited, told which keys of the
// version changed) and the master's file; the sound plays unless the user switched it off.
TEST_F(StorePlateSolutionTest, TheSolutionReachesVersionDocumentAndMasterFile) {
    const std::pair<std::optional<bool>, int> cases[] = {{std::nullopt, 1}, {true, 1}, {false, 0}};
    for (const auto& [soundEffects, sounds] : cases) {
        SCOPED_TRACE(soundEffects ? (*soundEffects ? "sound on" : "sound off") : "sound unset");
        if (soundEffects)
            m_defaults.defaults()->setBool(*soundEffects, modeldefaults::soundEffectsKey);
        m_shell->sounds.clear();
        m_document->changes.clear();
        m_document->postedUpdates.clear();
        auto v = version();

        StorePlateSolution(v, *m_wcs, m_bounds, m_document, &m_sender, m_services);
        expectSolutionStored(*v);
        EXPECT_EQ(m_shell->sounds, QStringList(sounds, QStringLiteral("Tink")));
        EXPECT_EQ(m_document->changes, std::vector{LibraryOwner::ChangeType::Done});
        ASSERT_EQ(m_document->postedUpdates.size(), 1u);
        EXPECT_EQ(m_document->postedUpdates[0].first, QStringList{v->uuid()});
        EXPECT_EQ(
            m_document->postedUpdates[0].second,
            (QStringList{"wcs", "rightAscension", "declination", "pixelScaleSize", "positionAngle", "tags"}));
        EXPECT_EQ(attribute("light.fits"), masterFrameText(*m_wcs));
        EXPECT_TRUE(m_shell->notifications.isEmpty());
    }
}

// A managed master may be hard-linked into a copy of the library: the solution replaces the
// library's file, and the copy's link keeps the bytes and attributes it had.
TEST_F(StorePlateSolutionTest, AManagedMastersLinkInACopyKeepsItsOldFile) {
    auto v = version("Masters/ab/master.fits");
    v->master()->file()->setIsManaged(true);
    const QByteArray source = QFile::encodeName(path("Masters/ab/master.fits"));
    const QByteArray linked = QFile::encodeName(path("copy-of-master.fits"));
    ASSERT_EQ(::link(source.constData(), linked.constData()), 0);

    StorePlateSolution(v, *m_wcs, m_bounds, m_document, &m_sender, m_services);
    expectSolutionStored(*v);
    EXPECT_EQ(attribute("Masters/ab/master.fits"), masterFrameText(*m_wcs));
    EXPECT_EQ(attribute("copy-of-master.fits"), std::nullopt);
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat(source.constData(), &a), 0);
    ASSERT_EQ(::stat(linked.constData(), &b), 0);
    EXPECT_NE(a.st_ino, b.st_ino);
    QFile copy(QFile::decodeName(linked));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), plainFits());
}

// Undo takes back what the user did in the same turn, never the solution.
TEST_F(StorePlateSolutionTest, UndoAfterASolveKeepsTheSolution) {
    auto v = version();
    auto undo = m_context->undoManager();
    ASSERT_TRUE(undo);
    undo->setGroupsByEvent(false);
    m_context->processPendingChanges();
    undo->removeAllActions();

    undo->beginUndoGrouping();
    v->setName(QStringLiteral("Renamed"));
    StorePlateSolution(v, *m_wcs, m_bounds, m_document, &m_sender, m_services);
    undo->endUndoGrouping();
    ASSERT_TRUE(undo->canUndo());
    for (int turns = 0; turns < 5 && undo->canUndo(); ++turns)
        undo->undo();
    EXPECT_EQ(v->name(), QStringLiteral("M 81 light")) << "the user's change was undone";
    expectSolutionStored(*v);
    undo->setGroupsByEvent(true);
}

// A master whose file is gone (deleted, or moved where its bookmark does not find it) or a version
// without master: the solution stays in the library, no file gets it, and the user sees a
// success like any other.
TEST_F(StorePlateSolutionTest, WithoutAMasterFileTheSolutionStaysInTheLibrary) {
    enum Loss { Deleted, MovedAway, NoMaster };
    for (const Loss loss : {Deleted, MovedAway, NoMaster}) {
        SCOPED_TRACE(int(loss));
        const char* name = loss == NoMaster ? nullptr : "sub/light.fits";
        auto v = version(name);
        if (loss == Deleted) {
            ASSERT_TRUE(QFile::remove(path("sub/light.fits")));
        }
        if (loss == MovedAway) {
            ASSERT_TRUE(QDir().mkpath(path("elsewhere")));
            ASSERT_TRUE(QFile::rename(path("sub/light.fits"), path("elsewhere/light.fits")));
            ASSERT_TRUE(QDir().rmdir(path("sub")));
        }
        auto item = std::make_shared<RecordingItem>();
        m_shell->notifications.clear();
        const auto consoleBefore = m_console->lines().size();

        ReportPlateSolveOutcome(PlateSolveSheet::local(), &m_sender, v, m_document, item,
                                {m_wcs, m_bounds, 1.25, std::nullopt}, m_services);
        expectSolutionStored(*v);
        EXPECT_EQ(item->subtitle(), QStringLiteral("Completed in 1.2 seconds"));
        EXPECT_TRUE(m_shell->notifications.isEmpty());
        const auto lines = m_console->lines();
        ASSERT_EQ(lines.size(), consoleBefore + 1);
        EXPECT_EQ(lines.back().level, NLFConsole::LevelNormal);
        if (loss == MovedAway) {
            EXPECT_FALSE(attribute("elsewhere/light.fits"));
        }
        QDir(path("elsewhere")).removeRecursively();
    }
}

// How each end of a solve is reported, for both sheets.
TEST_F(StorePlateSolutionTest, TheOutcomeIsReportedAsTheSheetSays) {
    const Error failed =
        Error::cocoa(Error::fileReadCorruptFile, QStringLiteral("Too few stars were found."));
    struct Case {
        const char* label;
        PlateSolveSheet sheet;
        bool solved;
        std::optional<Error> error;
        QString subtitle;           // empty: left as it was
        QString consoleLine;        // empty: none
        std::optional<Event> event; // none: no event
        bool notified;
    };
    const QString failedLine = QStringLiteral("Plate Solve: failed to find a solution for “M 81 light”");
    const Case cases[] = {
        {"local success", PlateSolveSheet::local(), true, std::nullopt, "Completed in 2.5 seconds",
         "Plate solved “M 81 light” [2468 ms]", Event{"Image", "Plate Solve Success", 2468}, false},
        {"remote success", PlateSolveSheet::remote(), true, std::nullopt, "Completed in 2.5 seconds",
         "Plate solved “M 81 light” [2468 ms]", Event{"Image", "Remote Plate Solve Success", 2468}, false},
        {"local cancelled", PlateSolveSheet::local(), false, Error::cancelled(), "", "", std::nullopt, false},
        {"remote cancelled", PlateSolveSheet::remote(), false, Error::cancelled(), "", "", std::nullopt,
         false},
        {"local error", PlateSolveSheet::local(), false, failed, "Too few stars were found.", failedLine,
         Event{"Image", "Plate Solve Fail", std::nullopt}, true},
        {"remote error", PlateSolveSheet::remote(), false, failed, "Too few stars were found.", failedLine,
         Event{"Image", "Remote Plate Solve Fail", 2468}, true},
        {"local failure without error", PlateSolveSheet::local(), false, std::nullopt, "", "", std::nullopt,
         false},
        {"remote failure without error", PlateSolveSheet::remote(), false, std::nullopt,
         "Failed to find a solution", failedLine, Event{"Image", "Remote Plate Solve Fail", 2468}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto v = version();
        auto item = std::make_shared<RecordingItem>();
        m_analytics->clear();
        m_shell->notifications.clear();
        m_shell->sounds.clear();
        const auto consoleBefore = m_console->lines().size();

        ReportPlateSolveOutcome(c.sheet, &m_sender, v, m_document, item,
                                {c.solved ? m_wcs : nullptr, m_bounds, 2.4675, c.error}, m_services);
        EXPECT_TRUE(item->finished);
        EXPECT_EQ(item->subtitle(), c.subtitle);
        const auto lines = m_console->lines();
        ASSERT_EQ(lines.size(), consoleBefore + (c.consoleLine.isEmpty() ? 0 : 1));
        if (!c.consoleLine.isEmpty()) {
            EXPECT_EQ(lines.back().s, c.consoleLine);
            EXPECT_EQ(lines.back().ns, QStringLiteral("match"));
            EXPECT_EQ(lines.back().level, c.solved ? NLFConsole::LevelNormal : NLFConsole::LevelError);
        }
        EXPECT_EQ(m_analytics->events(), c.event ? std::vector{*c.event} : std::vector<Event>{});
        if (c.notified) {
            ASSERT_EQ(m_shell->notifications.size(), 1);
            EXPECT_EQ(m_shell->notifications[0],
                      (QStringList{c.sheet.className, c.sheet.notificationTitle,
                                   QStringLiteral("Did not find a solution for “M 81 light”")}));
        } else {
            EXPECT_TRUE(m_shell->notifications.isEmpty());
        }
        EXPECT_EQ(m_shell->sounds.size(), c.solved ? 1 : 0);
        if (c.solved) {
            expectSolutionStored(*v);
        } else {
            EXPECT_TRUE(v->wcs().isNull());
            EXPECT_FALSE(attribute("light.fits"));
        }
    }
}

// A solution with distortion terms makes header text of several kilobytes, more than ext4 keeps in
// a file's attributes (about one block). Where the file system refuses it, the write is logged and
// the library keeps the solution; where it takes it, the file holds the whole text.
TEST_F(StorePlateSolutionTest, ASolutionTooLargeForTheFileSystemStaysInTheLibrary) {
    const auto wcs = distortedWCS();
    ASSERT_TRUE(wcs);
    const QString header = masterFrameText(*wcs);
    ASSERT_GT(header.size(), 4096) << "the distortion terms make a header larger than one block";
    auto v = version();
    devlog::ScopedCapture log;
    auto item = std::make_shared<RecordingItem>();
    ReportPlateSolveOutcome(PlateSolveSheet::local(), &m_sender, v, m_document, item,
                            {wcs, m_bounds, 1, std::nullopt}, m_services);
    EXPECT_EQ(v->wcs(), header);
    EXPECT_EQ(Constellation::abbreviationWithCode(v->constellation()), QStringLiteral("Leo"));
    EXPECT_EQ(item->subtitle(), QStringLiteral("Completed in 1.0 seconds"));
    EXPECT_TRUE(m_shell->notifications.isEmpty());
    const std::optional<QString> stored = attribute("light.fits");
    if (stored) {
        EXPECT_EQ(*stored, header);
    } else {
        EXPECT_EQ(log.messages().filter(QStringLiteral("was not written to")).size(), 1)
            << log.messages().join('\n').toStdString();
    }
}

// A solve of the version's rendered image is stored, in the library and in the master's file, as
// the solution of the master's pixels, whatever the version's geometry: every star keeps its sky
// position on the master. One that cannot be carried there is stored nowhere, and the report says
// why.
TEST_F(StorePlateSolutionTest, ASolveOfTheRenderedImageIsStoredInTheMastersPixels) {
    const QSize size(1000, 1000);
    const QVariantMap crop{{"Crop.enable", true}, {"Crop.size", "{600, 400}"}};
    // A member binned 2 × 2 and aligned to its pick: turned by 1.5° and moved.
    const double angle = 1.5 * std::numbers::pi / 180;
    const QVariantMap aligned{{"Binning.enable", true},
                              {"Binning.x", 2.0},
                              {"Binning.y", 2.0},
                              {"Align.enable", true},
                              {"Align.solutionX.L0", QVariantList{-20.5, std::cos(angle), -std::sin(angle)}},
                              {"Align.solutionY.L0", QVariantList{31.25, std::sin(angle), std::cos(angle)}}};
    const struct Case {
        const char* name;
        QVariantMap options;
        Point planeOrigin;   // where the solved plane lies on the canvas
        bool distorted;      // the solver's answer has distortion terms
        const char* refusal; // a word of the reason it is not stored; null: stored
        Alignment alignment = Alignment::Skipped;
    } cases[] = {
        {"no geometry", {}, {0, 0}, false, nullptr},
        {"crop", crop, {0, 0}, false, nullptr},
        {"binning and a quarter turn",
         {{"Binning.enable", true},
          {"Binning.x", 2.0},
          {"Binning.y", 2.0},
          {"Rotate.enable", true},
          {"Rotate.angle", 90.0}},
         {0, 0},
         false,
         nullptr},
        {"a plane away from the canvas's origin", crop, {7, 3}, false, nullptr},
        {"a member aligned to its pick", aligned, {0, 0}, false, nullptr, Alignment::ToPick},
        {"the pick, whose alignment is the identity", aligned, {0, 0}, false, nullptr},
        {"a member whose alignment is not known yet",
         {{"Align.enable", true}},
         {0, 0},
         false,
         "not known yet",
         Alignment::ToPick},
        // A crop only moves the pixels: the polynomials go along.
        {"distortions under a crop", crop, {7, 3}, true, nullptr},
        {"distortions under binning",
         {{"Binning.enable", true}, {"Binning.x", 2.0}, {"Binning.y", 2.0}},
         {0, 0},
         true,
         "distortion"},
    };
    const std::vector<Point> stars{{310.2, 420.7}, {650.5, 598.1}, {512, 480}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Terms of order 2: a header small enough for any file system's attributes.
        const auto truth = c.distorted ? distortedWCS(2) : m_wcs;
        ASSERT_TRUE(truth);
        auto v = version();
        v->setCanvasSize(QSizeF(size));
        const VersionSolutionFrame frame{QString(), c.options, size, size, c.alignment};
        // What the solver finds on the plane: the master's solution carried to the canvas and
        // then to the plane.
        std::shared_ptr<const WCS> found = truth;
        if (!c.refusal) {
            const auto transform = renderedPixelTransform(c.options, size, size, c.alignment);
            if (transform)
                found = transformedWCS(
                    truth, transform->followedBy({1, 0, 0, 1, -c.planeOrigin.x, -c.planeOrigin.y}));
            ASSERT_TRUE(found);
        }
        PlateSolveOutcome outcome{found, m_bounds, 1, std::nullopt};
        outcome.frame = frame;
        outcome.planeOrigin = c.planeOrigin;
        auto item = std::make_shared<RecordingItem>();
        ReportPlateSolveOutcome(PlateSolveSheet::local(), &m_sender, v, m_document, item, outcome,
                                m_services);
        if (c.refusal) {
            EXPECT_TRUE(v->wcs().isEmpty());
            EXPECT_FALSE(attribute("light.fits")) << "the master's file gets no wrong solution";
            EXPECT_TRUE(item->subtitle().startsWith(QStringLiteral("The solution was not stored: ")));
            EXPECT_TRUE(item->subtitle().contains(QLatin1String(c.refusal)))
                << item->subtitle().toStdString();
            EXPECT_EQ(m_shell->notifications.size(), 1);
            m_shell->notifications.clear();
            // An alert names the version and why.
            ASSERT_EQ(m_notStored.size(), 1);
            EXPECT_EQ(m_notStored[0][0], QStringLiteral("M 81 light"));
            EXPECT_TRUE(m_notStored[0][1].contains(QLatin1String(c.refusal)))
                << m_notStored[0][1].toStdString();
            m_notStored.clear();
            continue;
        }
        EXPECT_EQ(item->subtitle(), QStringLiteral("Completed in 1.0 seconds"));
        EXPECT_TRUE(m_notStored.isEmpty());
        EXPECT_TRUE(hasMasterFrameCard(v->wcs()));
        EXPECT_EQ(attribute("light.fits"), v->wcs());
        const auto stored = WCS::initWithString(v->wcs());
        ASSERT_TRUE(stored);
        for (const Point& star : stars) {
            const auto sky = truth->pixelToWorld(star);
            ASSERT_TRUE(sky);
            const auto there = stored->worldToPixel(*sky);
            ASSERT_TRUE(there);
            EXPECT_NEAR(there->x, star.x, 1e-3);
            EXPECT_NEAR(there->y, star.y, 1e-3);
        }
    }
}

// The attribute as another program reads it: getfattr of the attr package.
TEST_F(StorePlateSolutionTest, GetfattrReadsBackTheStoredSolution) {
    const QString getfattr = QStandardPaths::findExecutable(QStringLiteral("getfattr"));
    if (getfattr.isEmpty())
        GTEST_SKIP() << "getfattr (package attr) is not installed";
    auto v = version();
    StorePlateSolution(v, *m_wcs, m_bounds, m_document, &m_sender, m_services);

    QProcess process;
    process.start(getfattr, {QStringLiteral("--only-values"), QStringLiteral("--absolute-names"),
                             QStringLiteral("-n"), foundation::xattrName(kAttribute), path("light.fits")});
    ASSERT_TRUE(process.waitForFinished(30000));
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    EXPECT_EQ(QString::fromUtf8(process.readAllStandardOutput()), masterFrameText(*m_wcs));
    EXPECT_EQ(foundation::xattrName(kAttribute), QStringLiteral("user.com.quillfern.wcs"));
}

// Without services of its own a store uses the installed shell: silent until one is installed,
// the installed one while it is, and silent again once it is removed.
TEST_F(StorePlateSolutionTest, TheInstalledShellPlaysWhileItIsInstalled) {
    m_services.shell = nullptr;
    auto installed = std::make_shared<RecordingShell>();
    StorePlateSolution(version(), *m_wcs, m_bounds, m_document, &m_sender, m_services);
    {
        const ScopedShellServices scope(installed);
        EXPECT_EQ(ShellServices::shared(), installed);
        StorePlateSolution(version(), *m_wcs, m_bounds, m_document, &m_sender, m_services);
        PostUserNotification(QStringLiteral("Category"), QStringLiteral("Title"), QStringLiteral("Body"));
    }
    StorePlateSolution(version(), *m_wcs, m_bounds, m_document, &m_sender, m_services);
    EXPECT_EQ(installed->sounds, QStringList{QStringLiteral("Tink")});
    EXPECT_EQ(installed->notifications, QList<QStringList>{(QStringList{"Category", "Title", "Body"})});
    EXPECT_NE(ShellServices::shared(), installed);
    EXPECT_TRUE(ShellServices::shared());
}

} // namespace
} // namespace nl::test
