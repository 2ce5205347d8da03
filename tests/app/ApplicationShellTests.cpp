// The application shell in one process: launch defaults, the document controller, window
// restoration, the welcome window and the General preferences.

#include "LibraryTool.h"
#include "SampleLibrary.h"
#include "ShellTestSupport.h"
#include "app/Application.h"
#include "app/ApplicationDefaults.h"
#include "app/GeneralPreferences.h"
#include "app/LibraryDocumentController.h"
#include "app/LibraryWindowController.h"
#include "app/Panes.h"
#include "app/Preferences.h"
#include "app/WelcomeWindow.h"
#include "app/WindowRestoration.h"
#include "document/LibraryDocument.h"
#include "document/LibraryPackage.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "model/support/LibraryBuilder.h"
#include "platform/DeveloperLog.h"
#include "platform/PropertyList.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSplitter>
#include <QTabWidget>
#include <QTest>

namespace nl::app::test {
namespace {

using Kind = LibraryDocumentController::Kind;

// ---- Launch ---------------------------------------------------------------------------------

TEST(Launch, AlternateLaunchIsAltWithoutControl) {
    // Shift beside Alt changes nothing, while Control beside Alt turns the alternate launch off
    // again. The fourth case shows that Control by itself does not count either.
    const struct {
        Qt::KeyboardModifiers modifiers;
        bool alternate;
    } cases[] = {
        {Qt::AltModifier, true},
        {Qt::AltModifier | Qt::ShiftModifier, true},
        {Qt::AltModifier | Qt::ControlModifier, false},
        {Qt::ControlModifier, false},
        {Qt::NoModifier, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ApplicationDelegate::isAlternateLaunch(c.modifiers), c.alternate) << int(c.modifiers);
}

class LaunchDefaults : public ShellFixture {};

TEST_F(LaunchDefaults, GeneralAndExportDefaultsAreRegistered) {
    // Registration supplies fallback values and writes nothing. That is why the keys below give
    // their values while isSet stays false for Appearance.
    defaults::registerDefaults(*defaults());
    const struct {
        QString key;
        QVariant value;
    } expected[] = {
        {QStringLiteral("Appearance"), 0},
        {QStringLiteral("skyChartApp"), 0},
        {QStringLiteral("SidebarIconSize"), -1},
        {QStringLiteral("StackType"), 2},
        {QStringLiteral("STFType"), 0},
        {QStringLiteral("cores"), 0},
        {QStringLiteral("NSQuitAlwaysKeepsWindows"), true},
        {QStringLiteral("preserveDocumentVersions"), false},
        {QStringLiteral("kImageLibrary"), true},
        {QStringLiteral("soundEffects"), true},
        {QStringLiteral("showConsoleAtLaunch"), false},
        // A first start with nothing to open shows the welcome window.
        {QStringLiteral("showWelcomeAtLaunch"), true},
    };
    // The values are compared as text, so the width of a stored integer does not matter, but a
    // boolean still has to come back as one: QVariant(true) reads "true", whereas the number 1
    // would read "1".
    for (const auto& e : expected)
        EXPECT_EQ(defaults()->objectForKey(e.key).toString(), e.value.toString()) << e.key.toStdString();
    EXPECT_DOUBLE_EQ(defaults()->doubleForKey(QStringLiteral("TagMagnitudeLimit")), 17.0);
    EXPECT_FALSE(defaults()->isSet(QStringLiteral("Appearance"))) << "registered, never written";
    // Usage statistics are off until the user answers.
    EXPECT_FALSE(NLFAnalytics::makeClient(QStringLiteral("NLFMatomoAnalytics"))->enabled());

    // The shipped export list: every key registered, the formats among them.
    EXPECT_GT(defaults::registerExportDefaults(*defaults()), 3);
    EXPECT_FALSE(defaults()->arrayForKey(QStringLiteral("ExportFormats")).isEmpty());
    // A missing or malformed list registers nothing.
    EXPECT_EQ(defaults::registerExportDefaults(*defaults(), path(QStringLiteral("missing.plist"))), 0);
    QFile broken(path(QStringLiteral("broken.plist")));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    // The text stops inside the dictionary with its elements still open, so it cannot be parsed as
    // a property list. Such a file is expected to give the count 0, the same as a file that does
    // not exist.
    broken.write("<plist><dict><key>x</key>");
    // Closing flushes the buffered bytes; without it the function could read an empty file rather
    // than a broken one.
    broken.close();
    EXPECT_EQ(defaults::registerExportDefaults(*defaults(), broken.fileName()), 0);
}

TEST_F(LaunchDefaults, TheInstallationIdentifierIsMadeOnceAndLaterStartsStopOfferingAnalytics) {
    const QString first = defaults::ensureInstallationIdentifier(*defaults());
    EXPECT_EQ(first.size(), 36);
    EXPECT_FALSE(defaults()->objectForKey(defaults::showWelcomeAnalyticsKey).isValid())
        << "the first start leaves the question as it is";
    const QString second = defaults::ensureInstallationIdentifier(*defaults());
    EXPECT_EQ(second, first);
    // Both checks are needed. The second start has to store an explicit NO, because the welcome
    // window takes an unset key as YES.
    EXPECT_TRUE(defaults()->isSet(defaults::showWelcomeAnalyticsKey));
    EXPECT_FALSE(defaults()->boolForKey(defaults::showWelcomeAnalyticsKey));
}

TEST_F(LaunchDefaults, AppearanceFollowsTheDefaultAndIgnoresUnknownValues) {
    defaults::registerDefaults(*defaults());
    ApplicationDelegate::Options options;
    options.showWindows = false;
    ApplicationDelegate delegate(options);
    // The system's colour is taken before a stored value is applied, so that the last step, which
    // goes back to 0, can be compared with it after the dark and light palettes have been in use.
    const QColor systemWindow = QApplication::palette().color(QPalette::Window);
    const struct {
        qint64 stored;
        Appearance applied;
    } steps[] = {{2, Appearance::Dark},  {3, Appearance::Dark},  {-1, Appearance::Dark},
                 {1, Appearance::Light}, {1, Appearance::Light}, {2, Appearance::Dark},
                 {0, Appearance::System}};
    // The order of the steps matters. The unknown values 3 and -1 come right after 2 and must
    // leave Dark in force, and the second 1 shows that applying the same value again is harmless.
    // Run first, the unknown values would show nothing about keeping the previous appearance.
    for (const auto& step : steps) {
        defaults()->setInteger(step.stored, defaults::appearanceKey);
        EXPECT_EQ(delegate.updateAppearance(), step.applied) << step.stored;
        // Lightness runs from 0 to 255 and the test takes less than 128 as dark. The System step
        // expects the lighter half too, so the palette the test starts with has to be a light one.
        const int lightness = QApplication::palette().color(QPalette::Window).lightness();
        EXPECT_EQ(lightness < 128, step.applied == Appearance::Dark) << step.stored;
    }
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), systemWindow);
}

// ---- Document controller --------------------------------------------------------------------

class DocumentControllerTest : public ShellFixture {
protected:
    // The defaults are registered first because the controller's behaviour depends on them, as
    // with kImageLibrary for images. New untitled libraries are sent to the fixture's own folder,
    // away from the user's libraries.
    void SetUp() override {
        ShellFixture::SetUp();
        defaults::registerDefaults(*defaults());
        m_controller.untitledFolder = path(QStringLiteral("Untitled Libraries"));
    }
    void TearDown() override { closeAll(); }
    // Closing saves and finishes through the event loop, so the helper waits for the callback
    // before it returns. A test may call it itself; TearDown then calls it again with no documents
    // left.
    void closeAll() {
        bool closed = false;
        m_controller.closeAllDocuments([&] { closed = true; });
        EXPECT_TRUE(waitFor([&] { return closed; }));
    }
    // The package is made on disk without the controller, so it is neither open nor recent when
    // the test starts. The check is an EXPECT because ASSERT returns without a value and cannot be
    // used in a function that returns one.
    QString makeLibrary(const QString& name) {
        const QString package = path(name);
        EXPECT_TRUE(librarytool::createLibrary(package));
        return package;
    }
    // Turns the asynchronous open into a plain call by waiting for its callback. On failure the
    // result is null and alreadyOpen is left as it was; the error is passed on only if the caller
    // gave a place for it. Callers therefore set alreadyOpen beforehand to the value they do not
    // expect.
    LibraryDocumentController::DocumentPtr open(const QString& package, bool* alreadyOpen = nullptr,
                                                std::optional<Error>* error = nullptr) {
        bool done = false;
        LibraryDocumentController::DocumentPtr result;
        m_controller.openDocument(package, false, [&](Expected<LibraryDocumentController::Opened> opened) {
            if (opened) {
                result = opened->document;
                if (alreadyOpen)
                    *alreadyOpen = opened->alreadyOpen;
            } else if (error) {
                *error = opened.error();
            }
            done = true;
        });
        EXPECT_TRUE(waitFor([&] { return done; }));
        return result;
    }
    LibraryDocumentController m_controller;
};

TEST_F(DocumentControllerTest, KindsOfPaths) {
    const QString library = makeLibrary(QStringLiteral("Orion.nllibrary"));
    QDir().mkpath(path(QStringLiteral("frames")));
    ASSERT_TRUE(samplelibrary::writeFrames(path(QStringLiteral("frames")), 1, 32, 32));
    QFile text(path(QStringLiteral("notes.txt")));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not an image");
    text.close();
    // The kind follows what is really there, not the name alone: a missing path that ends in
    // .nllibrary is Other, as is an existing text file. The directory of frames is a Folder,
    // although a library package is a directory too.
    const struct {
        QString path;
        Kind kind;
    } cases[] = {
        {library, Kind::Library},
        {path(QStringLiteral("frames")), Kind::Folder},
        {path(QStringLiteral("frames/Light_001.fits")), Kind::Image},
        {text.fileName(), Kind::Other},
        {path(QStringLiteral("missing.nllibrary")), Kind::Other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LibraryDocumentController::kindOfPath(c.path), c.kind) << c.path.toStdString();
}

TEST_F(DocumentControllerTest, ANewLibraryIsSavedAtOnceAndBecomesRecent) {
    // Unlike openDocument this returns its result directly, so the checks follow without waiting:
    // the store file exists, one save at least has completed and nothing is left to save.
    auto made = m_controller.openUntitledDocument(false);
    ASSERT_TRUE(made) << made.error().debugDescription().toStdString();
    const auto document = *made;
    EXPECT_TRUE(document->packagePath().startsWith(m_controller.untitledFolder));
    EXPECT_TRUE(QFile::exists(document->packagePath() + QStringLiteral("/StoreContent/persistentStore")));
    EXPECT_FALSE(document->isDocumentEdited());
    EXPECT_GE(document->completedSaveCount(), 1);
    // value(0) gives an empty string if the list is empty, so a missing entry fails the comparison
    // instead of stopping the program. The list holds canonical paths, and these differ from the
    // given ones where the temporary folder is reached through a symbolic link.
    EXPECT_EQ(m_controller.recentDocumentPaths().value(0),
              QFileInfo(document->packagePath()).canonicalFilePath());
    // A second one gets a name of its own.
    auto second = m_controller.openUntitledDocument(false);
    ASSERT_TRUE(second);
    EXPECT_NE((*second)->packagePath(), document->packagePath());
    EXPECT_EQ(m_controller.documents().size(), 2u);
}

TEST_F(DocumentControllerTest, OpeningAnOpenLibraryOnlyShowsIt) {
    const QString package = makeLibrary(QStringLiteral("Vega.nllibrary"));
    // It starts as true, the opposite of what the first open should report, so a flag that is not
    // written shows up as a failure.
    bool already = true;
    const auto first = open(package, &already);
    ASSERT_TRUE(first);
    EXPECT_FALSE(already);
    ASSERT_TRUE(m_controller.windowControllerOf(first));
    // Through another spelling of the same path.
    const auto again = open(path(QStringLiteral("./Vega.nllibrary/")), &already);
    // The extra "./" and the slash at the end have to be normalised before the lookup. Otherwise
    // the same package would be opened a second time as another document.
    EXPECT_EQ(again, first);
    EXPECT_TRUE(already);
    EXPECT_EQ(m_controller.documents().size(), 1u);
}

TEST_F(DocumentControllerTest, WhatCannotBeOpenedIsAnErrorAndLeavesNothingOpen) {
    QDir().mkpath(path(QStringLiteral("frames")));
    ASSERT_TRUE(samplelibrary::writeFrames(path(QStringLiteral("frames")), 1, 32, 32));
    // This package has the right folders and a store file in the right place, but the bytes in it
    // are no database. It gets past a check of the layout and has to fail when the store itself is
    // opened.
    QFile bogus(path(QStringLiteral("Broken.nllibrary/StoreContent/persistentStore")));
    QDir().mkpath(path(QStringLiteral("Broken.nllibrary/StoreContent")));
    ASSERT_TRUE(bogus.open(QIODevice::WriteOnly));
    bogus.write("this is no database");
    bogus.close();
    for (const QString& p :
         {path(QStringLiteral("missing.nllibrary")), path(QStringLiteral("frames")),
          path(QStringLiteral("frames/Light_001.fits")), path(QStringLiteral("Broken.nllibrary"))}) {
        // The folder and the image are valid paths, yet they fail here because this test sets
        // neither importFolder nor importImage. The next test sets both hooks, and the same kinds
        // of path then open.
        std::optional<Error> error;
        const auto document = open(p, nullptr, &error);
        EXPECT_FALSE(document) << p.toStdString();
        EXPECT_TRUE(error.has_value()) << p.toStdString();
    }
    // A failed open must not leave a half-opened document in the list, where it would count as
    // open for later calls.
    EXPECT_TRUE(m_controller.documents().empty());
}

TEST_F(DocumentControllerTest, AFolderOrImageGoesThroughTheImportSeams) {
    QDir().mkpath(path(QStringLiteral("frames")));
    ASSERT_TRUE(samplelibrary::writeFrames(path(QStringLiteral("frames")), 2, 32, 32));
    QStringList folders, images;
    // The hook records the folder instead of importing it. Opening a folder is expected to ask for
    // watching and for subfolders as well, and to hand over the canonical path.
    m_controller.importFolder = [&](const LibraryDocumentController::DocumentPtr&, const QString& folder,
                                    bool watch, bool recursive) {
        EXPECT_TRUE(watch);
        EXPECT_TRUE(recursive);
        folders << folder;
    };
    m_controller.importImage = [&](const LibraryDocumentController::DocumentPtr&, const QString& image) {
        images << image;
        return Expected<void>();
    };
    const auto fromFolder = open(path(QStringLiteral("frames")));
    ASSERT_TRUE(fromFolder);
    EXPECT_EQ(folders, QStringList{QFileInfo(path(QStringLiteral("frames"))).canonicalFilePath()});

    // Two images go into one shared library while "kImageLibrary" is on…
    bool already = true;
    // The flag tells about the library, not the image: the first image makes the shared library
    // and reports false, and the second, though new, goes into that library and reports true. Both
    // calls return the same document.
    const auto first = open(path(QStringLiteral("frames/Light_001.fits")), &already);
    EXPECT_FALSE(already);
    const auto second = open(path(QStringLiteral("frames/Light_002.fits")), &already);
    EXPECT_TRUE(already);
    EXPECT_EQ(first, second);
    EXPECT_EQ(m_controller.dropTargetDocument(), first);
    EXPECT_EQ(images.size(), 2);
    // …and into a library each while it is off; the shared one is forgotten.
    defaults()->setBool(false, defaults::imageLibraryKey);
    const auto third = open(path(QStringLiteral("frames/Light_001.fits")), &already);
    EXPECT_NE(third, first);
    // The first library is still open at this point. Being forgotten means that it is no longer
    // the target for dropped images, not that it was closed.
    EXPECT_FALSE(m_controller.dropTargetDocument());
    // Closing the shared library forgets it too.
    defaults()->setBool(true, defaults::imageLibraryKey);
    // With the default on again this image makes a new shared library. The target is checked
    // straight after closeDocument without waiting, so it has to be dropped when closing begins
    // and not when it is done.
    const auto fourth = open(path(QStringLiteral("frames/Light_002.fits")));
    m_controller.closeDocument(fourth);
    EXPECT_FALSE(m_controller.dropTargetDocument());
}

TEST_F(DocumentControllerTest, RecentListHoldsTenExistingLibrariesOnly) {
    QStringList packages;
    for (int i = 0; i < 12; ++i)
        packages << makeLibrary(QStringLiteral("L%1.nllibrary").arg(i));
    // The libraries are noted in the order L0 to L11, and the last one noted comes first. With
    // room for ten, L11 to L2 stay and L0 and L1 fall out. The plain folder noted afterwards must
    // not take the first place.
    for (const QString& p : packages)
        m_controller.noteNewRecentDocument(p);
    m_controller.noteNewRecentDocument(m_dir.path()); // a plain folder is no library
    QStringList recent = m_controller.recentDocumentPaths();
    ASSERT_EQ(recent.size(), 10);
    EXPECT_EQ(QFileInfo(recent.first()).fileName(), QStringLiteral("L11.nllibrary"));
    // A library that is gone is left out.
    QDir(packages[11]).removeRecursively();
    recent = m_controller.recentDocumentPaths();
    EXPECT_EQ(QFileInfo(recent.first()).fileName(), QStringLiteral("L10.nllibrary"));
    // Nine are left, not ten: L1, pushed out earlier by the limit, does not come back when the
    // folder of L11 is deleted.
    EXPECT_EQ(recent.size(), 9);
}

TEST_F(DocumentControllerTest, ClosingTheWindowSavesAndClosesTheLibrary) {
    const QString package = makeLibrary(QStringLiteral("Deneb.nllibrary"));
    const auto document = open(package);
    ASSERT_TRUE(document);
    auto* window = m_controller.windowControllerOf(document)->mainWindow();
    window->show();
    window->close();
    // close() on the window just starts the work; the library is saved and closed through the
    // event loop. The checks on the package have to wait for that, because until then the store is
    // in use and its lock is held.
    EXPECT_TRUE(waitFor([&] { return document->isClosed(); }));
    EXPECT_TRUE(m_controller.documents().empty());
    // checkLibrary returns the problems it found, so an empty list means a sound package. The line
    // "lock: none" shows in addition that closing released the lock, without which the library
    // would still look open.
    EXPECT_TRUE(librarytool::checkLibrary(package).isEmpty());
    const QStringList info = *librarytool::describeLibrary(package);
    EXPECT_TRUE(info.contains(QStringLiteral("lock: none"))) << info.join(u'\n').toStdString();
}

// ---- Window restoration ---------------------------------------------------------------------

TEST_F(DocumentControllerTest, OpenWindowsAreWrittenASecondAfterAChangeAndRestored) {
    const QString package = makeLibrary(QStringLiteral("Altair.nllibrary"));
    const QString stateFile = path(QStringLiteral("Saved State.plist"));
    {
        // The inner block makes this first WindowRestoration go away before the second one is
        // made, as between two runs of the program. The state file is what carries the window from
        // one to the other.
        WindowRestoration restoration(&m_controller, stateFile);
        const auto document = open(package);
        ASSERT_TRUE(document);
        // The write is pending but the file does not exist yet: a change just marks the state as
        // out of date, and the writing follows later, so that several changes close together can
        // share one write.
        EXPECT_TRUE(restoration.isWritePending()) << "opening invalidates";
        EXPECT_FALSE(QFile::exists(stateFile));
        auto* controller = m_controller.windowControllerOf(document);
        controller->mainWindow()->setGeometry(40, 50, 900, 600);
        controller->setViewType(ViewType::List);
        EXPECT_TRUE(waitFor([&] { return QFile::exists(stateFile); }, 3s));
        // Marking the state again and writing at once brings the file up to date without waiting
        // for the delay, so the entry read next holds the geometry and the list view set above.
        restoration.invalidate();
        ASSERT_TRUE(restoration.writeNow());
        const auto saved = restoration.savedWindows();
        ASSERT_EQ(saved.size(), 1);
        EXPECT_EQ(QFileInfo(saved[0].path).canonicalFilePath(), QFileInfo(package).canonicalFilePath());
        EXPECT_FALSE(saved[0].geometry.isEmpty());

        // What the window controller changes, and what the user changes by hand in the window,
        // reaches the file a moment later without quitting (a crash keeps it).
        QSplitter* split = controller->mainWindow()->findChild<QSplitter*>();
        ASSERT_TRUE(split);
        const struct {
            const char* change;
            std::function<void()> make;
        } changes[] = {
            {"persona", [&] { controller->setPersona(Persona::ImageSearch); }},
            {"view type", [&] { controller->setViewType(ViewType::Strip); }},
            {"split dragged by hand",
             [&] {
                 // What one side gains the other loses, so the total stays the same: 200 and 700
                 // would become 240 and 660. setSizes alone brings no mouse event, so the click on
                 // the handle stands for the end of a drag. Handle 1 is the one between the first
                 // two widgets.
                 QList<int> sizes = split->sizes();
                 sizes[0] += 40;
                 sizes[1] -= 40;
                 split->setSizes(sizes);
                 QTest::mouseClick(split->handle(1), Qt::LeftButton);
             }},
        };
        // The bytes are read before each change, and the wait ends when they differ. A change
        // therefore has to alter the saved state: setting the value already in force would write
        // the same bytes and run into the time limit.
        for (const auto& c : changes) {
            QFile before(stateFile);
            ASSERT_TRUE(before.open(QIODevice::ReadOnly));
            const QByteArray written = before.readAll();
            c.make();
            EXPECT_TRUE(waitFor(
                [&] {
                    QFile now(stateFile);
                    // A file that cannot be opened at this moment counts as not changed yet, and
                    // the next turn tries again.
                    return now.open(QIODevice::ReadOnly) && now.readAll() != written;
                },
                3s))
                << c.change;
        }
        // The libraries are closed while the restoration object still exists. The file must go on
        // naming the window after this, because the second start below has nothing else to read.
        closeAll();
    }
    // A new start opens the library again with its window's state.
    WindowRestoration restoration(&m_controller, stateFile);
    restoration.restoreWindows();
    ASSERT_TRUE(waitFor([&] { return !m_controller.documents().empty(); }));
    auto* controller = m_controller.windowControllerOf(m_controller.documents().front());
    // Strip and ImageSearch are the values from the table of changes, whereas the state forced to
    // disk before it held List. Finding them proves that the later, delayed writes were the ones
    // restored. The wait allows for state that is applied after the document appears in the list.
    EXPECT_TRUE(waitFor([&] {
        return controller->viewType() == ViewType::Strip && controller->persona() == Persona::ImageSearch;
    })) << "the last state, written without quitting";

    // Without "NSQuitAlwaysKeepsWindows" nothing is kept; a malformed file holds nothing.
    defaults()->setBool(false, defaults::quitAlwaysKeepsWindowsKey);
    // Writing still succeeds with the default off; it records no windows, so the entry from before
    // is gone as well.
    ASSERT_TRUE(restoration.writeNow());
    EXPECT_TRUE(restoration.savedWindows().isEmpty());
    QFile file(stateFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("<plist><dict><key>windows</key><array><dict>");
    file.close();
    EXPECT_TRUE(restoration.savedWindows().isEmpty());
}

// ---- Welcome window -------------------------------------------------------------------------

TEST_F(DocumentControllerTest, WelcomeWindowListsRecentLibrariesAndAsksAboutStatisticsOnce) {
    {
        // The first welcome window offers the statistics question and leaves the key at NO, so the
        // second window, made further down, hides its button. The block ends this window before
        // the other one is created.
        WelcomeWindow welcome(&m_controller);
        EXPECT_EQ(welcome.recentPopUpButton()->count(), 2) << "the title and the separator";
        EXPECT_FALSE(welcome.analyticsButton()->isHidden()) << "unset counts as YES";
        EXPECT_FALSE(defaults()->boolForKey(defaults::showWelcomeAnalyticsKey));
    }
    const QString package = makeLibrary(QStringLiteral("Rigel.nllibrary"));
    m_controller.noteNewRecentDocument(package);
    WelcomeWindow welcome(&m_controller);
    EXPECT_TRUE(welcome.analyticsButton()->isHidden());
    // The entries are the title at 0, the separator at 1 and the library at 2, so the first
    // library has index 2. Its name is shown without the package's extension.
    ASSERT_EQ(welcome.recentPopUpButton()->count(), 3);
    EXPECT_EQ(welcome.recentPopUpButton()->itemText(2), QStringLiteral("Rigel"));
    welcome.openRecentDocument(1); // the separator does nothing
    EXPECT_TRUE(m_controller.documents().empty());
    welcome.openRecentDocument(2);
    // The button serves as a menu and not as a choice that stays, so after opening a library it
    // goes back to its title at index 0.
    EXPECT_EQ(welcome.recentPopUpButton()->currentIndex(), 0);
    EXPECT_TRUE(waitFor([&] { return m_controller.documents().size() == 1; }));
}

TEST_F(DocumentControllerTest, TheOpenPanelShowsWithoutALoopOfItsOwn) {
    const QString package = makeLibrary(QStringLiteral("Vega.nllibrary"));
    m_controller.openDocumentPanel({});
    QFileDialog* panel = m_controller.openPanel();
    ASSERT_TRUE(panel) << "openDocumentPanel returned while the panel shows";
    EXPECT_TRUE(panel->isVisible());
    m_controller.openDocumentPanel({});
    EXPECT_EQ(m_controller.openPanel(), panel) << "one panel at a time";
    panel->selectFile(package);
    // accept() is protected in QFileDialog but public in QDialog, so the call goes through the
    // base class. It is virtual, and the file dialog's own version still runs, as if the user had
    // pressed Open.
    static_cast<QDialog*>(panel)->accept();
    ASSERT_TRUE(waitFor([&] { return m_controller.documents().size() == 1; }));
    EXPECT_EQ(QFileInfo(m_controller.documents().front()->packagePath()).canonicalFilePath(),
              QFileInfo(package).canonicalFilePath());
    // Either ending is accepted: the controller may have dropped its panel already, or still hold
    // one that is hidden.
    EXPECT_TRUE(waitFor([&] { return !m_controller.openPanel() || !m_controller.openPanel()->isVisible(); }));
}

// ---- Quitting -------------------------------------------------------------------------------

class QuittingTest : public ShellFixture {
protected:
    // Launching installs the application's panes into the shared registry: the other tests get
    // the placeholders back.
    void TearDown() override { PaneRegistry::shared().clear(); }
    // The state file and the folder for untitled libraries lie in the fixture's own directory, so
    // launching neither restores the user's windows nor puts libraries among the user's files.
    ApplicationDelegate::Options options() const {
        ApplicationDelegate::Options o;
        o.stateFilePath = path(QStringLiteral("Saved State.plist"));
        o.untitledFolder = path(QStringLiteral("Untitled"));
        return o;
    }
    // Launches on the package; the end of the stop goes to `exitStatus`. Null when it did not open.
    static std::shared_ptr<document::LibraryDocument> launch(ApplicationDelegate& delegate,
                                                             const QString& package, int& exitStatus) {
        // The delegate normally ends the application's loop here. The test stores the status
        // instead and goes on running, so callers start exitStatus at -1 to tell "not ended" from
        // a real status. The variable is held by reference and has to live until the stop is over.
        delegate.exitEventLoop = [&exitStatus](int status) { exitStatus = status; };
        delegate.applicationWillFinishLaunching(Qt::NoModifier);
        std::shared_ptr<document::LibraryDocument> document;
        QObject::connect(
            &delegate, &ApplicationDelegate::documentOpened, &delegate,
            [&](const std::shared_ptr<document::LibraryDocument>& opened) { document = opened; });
        // The listener is connected before this call, because this is where the paths are opened
        // and an earlier signal would be missed.
        delegate.applicationDidFinishLaunching({package});
        EXPECT_TRUE(waitFor([&] { return document != nullptr; }));
        return document;
    }
};

TEST_F(QuittingTest, AFirstStartWithoutPathsShowsTheWelcomeWindow) {
    // A fresh account: no default set, the registered ones only.
    auto o = options();
    ApplicationDelegate delegate(o);
    int exitStatus = -1;
    delegate.exitEventLoop = [&](int status) { exitStatus = status; };
    delegate.applicationWillFinishLaunching(Qt::NoModifier);
    delegate.applicationDidFinishLaunching({});
    ASSERT_TRUE(delegate.welcomeWindow());
    EXPECT_TRUE(delegate.welcomeWindow()->isVisible());
    // terminate returns before the stop is complete; the status arrives through the event loop.
    // Waiting for it lets the delegate finish before it is destroyed at the end of the test.
    delegate.terminate(0);
    EXPECT_TRUE(waitFor([&] { return exitStatus == 0; }));
}

// The welcome window has no close button of its own where no window manager draws one: Close
// Window and Escape close it. Over a library window the program goes on; as the last window, the
// program quits the ordinary way.
TEST_F(QuittingTest, CloseWindowAndEscapeCloseTheWelcomeWindowQuittingOnlyWithoutALibrary) {
    const QString package = path(QStringLiteral("Deneb.nllibrary"));
    ASSERT_TRUE(librarytool::createLibrary(package));
    auto o = options();
    ApplicationDelegate delegate(o);
    int exitStatus = -1;
    delegate.exitEventLoop = [&](int status) { exitStatus = status; };
    delegate.applicationWillFinishLaunching(Qt::NoModifier);
    delegate.applicationDidFinishLaunching({package});
    ASSERT_TRUE(waitFor([&] { return delegate.documentController()->documents().size() == 1; }));
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(QKeySequence::Close)}) {
        SCOPED_TRACE(keys.toString().toStdString());
        delegate.showWelcome();
        WelcomeWindow* welcome = delegate.welcomeWindow();
        ASSERT_TRUE(welcome);
        welcome->activateWindow();
        // Shortcuts are matched in the active window, so keys sent before the window is active
        // could be lost and the test would fail for the wrong reason.
        ASSERT_TRUE(QTest::qWaitForWindowActive(welcome));
        QTest::keySequence(welcome, keys);
        EXPECT_FALSE(welcome->isVisible());
        // A mistaken quit could arrive a little later through the event loop. The short wait gives
        // it time to show; checked at once, the status would still be -1 either way.
        QTest::qWait(50);
        EXPECT_EQ(exitStatus, -1) << "a library window is still open";
    }
    // The library closed, the welcome window is the last one: closing it quits.
    auto document = delegate.documentController()->documents().front();
    bool closed = false;
    delegate.documentController()->closeDocument(document, [&] { closed = true; });
    // Both conditions matter: the callback has run and the controller no longer lists the library.
    // While it did, the welcome window would not be the last window and closing it would not quit.
    ASSERT_TRUE(waitFor([&] { return closed && delegate.documentController()->documents().empty(); }));
    delegate.showWelcome();
    WelcomeWindow* welcome = delegate.welcomeWindow();
    welcome->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(welcome));
    QTest::keySequence(welcome, QKeySequence(Qt::Key_Escape));
    EXPECT_TRUE(waitFor([&] { return exitStatus == 0; }));
}

// Help and News open their pages with the desktop's program; where none is set up, a message
// says so instead of nothing happening. Without a feed there is no news to show.
TEST_F(QuittingTest, HelpAndNewsSayWhenTheDesktopCannotOpenTheirPages) {
    auto o = options();
    o.showWindows = false;
    std::vector<QUrl> opened;
    bool launcher = true;
    // This stands in for the desktop's launcher: it records the address and answers whether a
    // program took it. Because launcher is held by reference, changing it further down also
    // affects the delegate that was made earlier with these options.
    o.openURL = [&](const QUrl& url) {
        opened.push_back(url);
        return launcher;
    };
    {
        ApplicationDelegate withoutFeed(o);
        EXPECT_FALSE(withoutFeed.hasNews());
        withoutFeed.showNews();
        EXPECT_TRUE(opened.empty());
    }
    o.newsFeedURL = QUrl(QStringLiteral("https://news.example/feed.atom"));
    ApplicationDelegate delegate(o);
    EXPECT_TRUE(delegate.hasNews());
    delegate.showNews();
    // What opens is the news page on the feed's host, not the feed document itself, which is meant
    // for programs to read.
    EXPECT_EQ(opened, std::vector{QUrl(QStringLiteral("https://news.example/news/"))});
    launcher = false;
    // From here on the launcher refuses. With windows off the two messages are expected in the
    // developer log, where the capture collects them: one from showNews and one from showHelp, in
    // that order.
    devlog::ScopedCapture capture;
    delegate.showNews();
    delegate.showHelp(); // the help pages are not beside the test program either
    const QStringList messages = capture.messages();
    ASSERT_EQ(messages.size(), 2) << messages.join(u'\n').toStdString();
    EXPECT_TRUE(messages[0].startsWith(QStringLiteral("Nightloom cannot show the news: no program to open "
                                                      "https://news.example/news/")));
    EXPECT_TRUE(messages[1].startsWith(QStringLiteral("Nightloom cannot show its help")));
}

// Each library opened by the program solves with plate solvers of its own, so Match and Blind
// Match start requests (and their activity items) in that library; the blind solver's alerts lead
// to the Accounts pane.
TEST_F(QuittingTest, EachLibraryGetsItsOwnPlateSolversAndAccountsCanBeShown) {
    const QString first = path(QStringLiteral("Orion.nllibrary"));
    const QString second = path(QStringLiteral("Lyra.nllibrary"));
    ASSERT_TRUE(librarytool::createLibrary(first));
    ASSERT_TRUE(librarytool::createLibrary(second));
    auto o = options();
    o.showWindows = false;
    ApplicationDelegate delegate(o);
    int exitStatus = -1;
    delegate.exitEventLoop = [&](int status) { exitStatus = status; };
    delegate.applicationWillFinishLaunching(Qt::NoModifier);
    std::vector<std::shared_ptr<document::LibraryDocument>> documents;
    QObject::connect(
        &delegate, &ApplicationDelegate::documentOpened, &delegate,
        [&](const std::shared_ptr<document::LibraryDocument>& opened) { documents.push_back(opened); });
    delegate.applicationDidFinishLaunching({first, second});
    ASSERT_TRUE(waitFor([&] { return documents.size() == 2; }));
    // The solver services have to exist as soon as a library is open, while the background service
    // must not have started a task merely because the library was opened.
    for (const auto& document : documents) {
        EXPECT_TRUE(document->plateSolverService());
        EXPECT_TRUE(document->remotePlateSolverService());
        EXPECT_FALSE(document->plateSolverBackgroundService()->hasActiveTasks());
    }
    // The services are compared as pointers. One shared object would pass the checks above, yet
    // send the requests and activity items of one library to the other.
    EXPECT_NE(documents[0]->plateSolverService(), documents[1]->plateSolverService());
    EXPECT_NE(documents[0]->remotePlateSolverService(), documents[1]->remotePlateSolverService());

    delegate.showAccountsPreferences();
    QTabWidget* tabs = delegate.preferencesWindow()->tabs();
    EXPECT_TRUE(delegate.preferencesWindow()->isVisible());
    EXPECT_EQ(tabs->tabText(tabs->currentIndex()), QStringLiteral("Accounts"));
    delegate.preferencesWindow()->close();

    delegate.terminate(0);
    EXPECT_TRUE(waitFor([&] { return exitStatus == 0; }));
}

// The preferences show the panes the program installed into its own registry (the one it hands
// the application), after General, Catalogs and Accounts.
TEST_F(QuittingTest, PreferencesShowThePanesOfTheProgramsRegistry) {
    // The options hold a plain pointer to this registry. It is declared before the delegate and so
    // is destroyed after it, which keeps the pointer valid for the delegate's whole life.
    PaneRegistry registry;
    // The factory returns a widget without a parent. The window takes it in as one of its tabs,
    // and this is also how the findChild below can reach it by its object name.
    registry.addPreferencePane({QStringLiteral("Export"), [](const Preferences*) {
                                    auto* pane = new QWidget;
                                    pane->setObjectName(QStringLiteral("exportPreferences"));
                                    return pane;
                                }});
    auto o = options();
    o.showWindows = false;
    o.registry = &registry;
    ApplicationDelegate delegate(o);
    int exitStatus = -1;
    delegate.exitEventLoop = [&](int status) { exitStatus = status; };
    delegate.applicationWillFinishLaunching(Qt::NoModifier);
    delegate.showPreferences();
    QTabWidget* tabs = delegate.preferencesWindow()->tabs();
    QStringList titles;
    for (int i = 0; i < tabs->count(); ++i)
        titles << tabs->tabText(i);
    EXPECT_EQ(titles, (QStringList{QStringLiteral("General"), QStringLiteral("Catalogs"),
                                   QStringLiteral("Accounts"), QStringLiteral("Export")}));
    EXPECT_TRUE(delegate.preferencesWindow()->findChild<QWidget*>(QStringLiteral("exportPreferences")));
    delegate.preferencesWindow()->close();
    delegate.terminate(0);
    EXPECT_TRUE(waitFor([&] { return exitStatus == 0; }));
}

// Quit and Close Window chosen in an open File menu, by key and by mouse: the item's action runs
// inside the menu's own event handler, which goes on using the menu once the action returns. The
// library is saved and closed, and its window with the menu deleted, only after that.
TEST_F(QuittingTest, ChoosingQuitOrCloseWindowInAnOpenMenuKeepsTheMenuUntilItsHandlerReturns) {
    const struct {
        QByteArray item;
        bool mouse;
    } cases[] = {{"terminate", false}, {"terminate", true}, {"performClose", false}, {"performClose", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item.toStdString() + (c.mouse ? " by mouse" : " by key"));
        const QString package =
            path(QStringLiteral("Menu %1%2.nllibrary").arg(QString::fromLatin1(c.item)).arg(c.mouse));
        ASSERT_TRUE(librarytool::createLibrary(package));
        auto o = options();
        o.showWindows = false;
        ApplicationDelegate delegate(o);
        int exitStatus = -1;
        const auto document = launch(delegate, package, exitStatus);
        ASSERT_TRUE(document);
        QMainWindow* window = delegate.documentController()->windowControllerOf(document)->mainWindow();
        ASSERT_TRUE(waitFor([&] { return window->isVisible(); }));
        QMenu* file = window->menuBar()->findChild<QMenu*>(QStringLiteral("File"));
        ASSERT_TRUE(file);
        // Setting the active action of the menu bar pops the menu up as a user would. The test
        // needs a menu that is really open, because the hazard lies in the menu's own event
        // handling.
        window->menuBar()->setActiveAction(file->menuAction());
        ASSERT_TRUE(waitFor([&] { return file->isVisible(); }));
        QAction* item = nullptr;
        // The item is found by the name of its action and not by its title, so the wording or the
        // language of the menu does not matter.
        for (QAction* action : file->actions())
            if (action->property(WindowController::ActionNameProperty).toByteArray() == c.item)
                item = action;
        ASSERT_TRUE(item);
        file->setActiveAction(item);

        // A QPointer turns null when its object is deleted, so the menu can be watched without
        // touching memory that may be gone.
        QPointer<QMenu> menu = file;
        // The flag is true for exactly as long as the simulated key or click is being handled. The
        // destroyed signal arrives during the deletion, so it can record whether the menu went
        // away inside its handler, which would leave that handler working on a deleted object.
        bool inHandler = true;
        bool deletedInHandler = false;
        QObject::connect(file, &QObject::destroyed,
                         [&] { deletedInHandler = deletedInHandler || inHandler; });
        // actionGeometry is given in the menu's own coordinates, so the click goes to the menu
        // itself. With the keyboard, Return triggers whatever is active, which is the item set
        // above.
        if (c.mouse)
            QTest::mouseClick(file, Qt::LeftButton, {}, file->actionGeometry(item).center());
        else
            QTest::keyClick(file, Qt::Key_Return);
        inHandler = false;
        EXPECT_FALSE(deletedInHandler);
        EXPECT_TRUE(menu) << "the menu outlives the handler that chose the item";

        // Only now does the event loop run again. Closing the library and deleting the window were
        // put off until this point, so both need a wait.
        EXPECT_TRUE(waitFor([&] { return document->isClosed(); }));
        EXPECT_TRUE(waitFor([&] { return !menu; })) << "the window and its menus go once back in the loop";
        // Quit ends with status 0. Close Window closes the library just as completely, but the
        // delegate is expected to be neither terminating nor finished.
        if (c.item == "terminate") {
            EXPECT_TRUE(waitFor([&] { return exitStatus == 0; }));
        } else {
            EXPECT_FALSE(delegate.isTerminating());
            EXPECT_EQ(exitStatus, -1);
        }
        // No real application loop ends here, so the last step of the shutdown is called by hand
        // before the package is examined.
        delegate.applicationWillTerminate();
        EXPECT_TRUE(librarytool::checkLibrary(package).isEmpty());
        EXPECT_TRUE(librarytool::describeLibrary(package)->contains(QStringLiteral("lock: none")));
    }
}

// The alert of the library's that is showing, or null.
QMessageBox* shownAlert(const QString& text) {
    // A box that is closed but not deleted yet is still among the top-level widgets. Asking for a
    // visible one keeps it from being taken for the next alert. Null means none is showing, which
    // lets callers poll this in a wait.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget);
            box && box->isVisible() && box->text().contains(text))
            return box;
    return nullptr;
}

void clickButton(QMessageBox* box, const QString& title) {
    for (QAbstractButton* button : box->buttons())
        if (button->text() == title) {
            // The answer may close and delete the box along with its buttons, so the function
            // returns at once and does not go on through the list.
            button->click();
            return;
        }
    ADD_FAILURE() << "no button " << title.toStdString();
}

// Quit with changes the disk refuses: Cancel keeps the program and the changes; Try Again saves
// once there is room; Close Without Saving quits with the library as last saved. A stop that
// cannot ask (a termination signal) ends with status 1 instead of 0.
TEST_F(QuittingTest, QuittingWithChangesThatCannotBeSavedAsksAndNeverEndsAsASuccessAfterLosingThem) {
    const struct {
        const char* name;
        const char* button; // null: terminate() as on a termination signal, nothing asked
        bool roomAfterAsking;
        int exitStatus;
        int versionsStored;
    } cases[] = {
        {"try again", "Try Again", true, 0, 1},
        {"close without saving", "Close Without Saving", false, 0, 0},
        {"termination signal", nullptr, false, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString package = path(QStringLiteral("%1.nllibrary").arg(QString::fromLatin1(c.name)));
        ASSERT_TRUE(librarytool::createLibrary(package));
        auto o = options();
        o.showWindows = false;
        ApplicationDelegate delegate(o);
        int exitStatus = -1;
        const auto document = launch(delegate, package, exitStatus);
        ASSERT_TRUE(document);
        // While full is true a commit fails with code 13, which the alert below words as a full
        // disk; 0 lets the commit through. The flag is atomic because a commit may run on another
        // thread than the one that changes it.
        std::atomic<bool> full = true;
        document->store()->setCommitFaultForTesting([&] { return full ? 13 : 0; });
        // One new version is the change at stake, and processPendingChanges makes the context take
        // note of it. At the end it is either in the store, as 1, or lost, as 0.
        nl::test::LibraryBuilder(document->managedObjectContext()).version();
        document->managedObjectContext()->processPendingChanges();

        if (!c.button) {
            delegate.terminate(0);
        } else {
            // Cancel first: the program goes on with the changes.
            delegate.requestTermination(0);
            QMessageBox* box = nullptr;
            ASSERT_TRUE(waitFor([&] { return (box = shownAlert(QStringLiteral("could not be saved"))); }));
            EXPECT_TRUE(box->informativeText().startsWith(QStringLiteral("The disk is full. ")));
            clickButton(box, QStringLiteral("Cancel"));
            // The wait gives a stop that went on in spite of Cancel time to show. Afterwards the
            // program has to be running, with the library open and still marked as edited.
            QTest::qWait(50);
            EXPECT_FALSE(delegate.isTerminating());
            EXPECT_FALSE(document->isClosed());
            EXPECT_TRUE(document->isDocumentEdited());

            delegate.requestTermination(0);
            // The second request has to ask again: the earlier Cancel answered that one request
            // and is not remembered.
            ASSERT_TRUE(waitFor([&] { return (box = shownAlert(QStringLiteral("could not be saved"))); }));
            // The room has to be there before the click, because Try Again starts the save at
            // once. In the other case full stays true and the changes are given up.
            full = !c.roomAfterAsking;
            clickButton(box, QString::fromLatin1(c.button));
        }
        // Any status from 0 up ends the wait, and the exact value is compared afterwards. A wrong
        // status is thus reported as such and not as a time limit.
        ASSERT_TRUE(waitFor([&] { return exitStatus >= 0; }));
        EXPECT_EQ(exitStatus, c.exitStatus);
        delegate.applicationWillTerminate();
        const QStringList info = *librarytool::describeLibrary(package);
        EXPECT_TRUE(info.contains(QStringLiteral("lock: none"))) << info.join(u'\n').toStdString();
        // The package is opened afresh, so the count comes from the disk and not from objects left
        // in memory. It is 1 after Try Again and 0 in the other two cases, and the lock has to be
        // released in all three.
        auto store = graph::Store::open(document::package::storePath(package), schema::libraryModel());
        ASSERT_TRUE(store.has_value());
        EXPECT_EQ(contextops::countObjectsForEntity<MOVersion>(graph::Context::makePrivate(*store)),
                  std::size_t(c.versionsStored));
    }
}

// Closing the window asks the same; Cancel keeps the window and the library open.
TEST_F(DocumentControllerTest, ClosingTheWindowWithChangesThatCannotBeSavedAsks) {
    const QString package = makeLibrary(QStringLiteral("Vega.nllibrary"));
    const auto document = open(package);
    ASSERT_TRUE(document);
    // The fault is permanent here, so a save cannot succeed and the library can close only by
    // giving up the change.
    document->store()->setCommitFaultForTesting([] { return 13; });
    nl::test::LibraryBuilder(document->managedObjectContext()).version();
    document->managedObjectContext()->processPendingChanges();
    auto* window = m_controller.windowControllerOf(document)->mainWindow();
    window->show();
    // Both answers are given to the same window in this order. Cancel has to leave everything as
    // it was, so that the second close finds the same unsaved change and asks again.
    for (const char* answer : {"Cancel", "Close Without Saving"}) {
        SCOPED_TRACE(answer);
        window->close();
        QMessageBox* box = nullptr;
        ASSERT_TRUE(waitFor([&] { return (box = shownAlert(QStringLiteral("could not be saved"))); }));
        EXPECT_TRUE(window->isVisible()) << "the window closed before the answer";
        clickButton(box, QString::fromLatin1(answer));
        // The conversion matters: comparing two const char pointers with == would compare
        // addresses and not the text.
        if (QByteArray(answer) == "Cancel") {
            QTest::qWait(50);
            EXPECT_TRUE(window->isVisible());
            EXPECT_FALSE(document->isClosing() || document->isClosed());
            EXPECT_TRUE(document->isDocumentEdited());
        }
    }
    EXPECT_TRUE(waitFor([&] { return document->isClosed(); }));
    EXPECT_TRUE(m_controller.documents().empty());
    // Changes the user agreed to give up are not reported as lost. A value here would make a
    // deliberate choice look like a failed save.
    EXPECT_FALSE(document->changesLostAtClose().has_value()) << "the user let them go";
}

// ---- General preferences --------------------------------------------------------------------

class GeneralPreferencesTest : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        defaults::registerDefaults(*defaults());
        // The observer notes the keys written to the process's defaults, which lets the tests
        // prove that nothing was written. It holds this, so TearDown has to remove it before the
        // fixture goes away.
        m_observer = defaults()->addObserver([this](const QString& key) { m_changes << key; });
    }
    void TearDown() override { defaults()->removeObserver(m_observer); }
    // Describes a made-up machine, so the results do not depend on the real one: 8 processors, the
    // given automatic task count, and one or two devices with the ids 1 and 2, of which 1 is
    // running. The chosen device and the alerts go into the fixture's members, so the pane must
    // not outlive the fixture.
    GeneralPreferencesViewController::Environment environment(std::uint64_t maxTasks, int deviceCount = 2) {
        GeneralPreferencesViewController::Environment env;
        env.physicalCPUCount = [] { return std::uint64_t(8); };
        env.maxConcurrentTasks = [maxTasks] { return maxTasks; };
        env.devices = [deviceCount] {
            std::vector<GeneralPreferencesViewController::DeviceEntry> list{{QStringLiteral("All cores"), 1}};
            if (deviceCount > 1)
                list.push_back({QStringLiteral("One thread"), 2});
            return list;
        };
        env.runningDevice = [] { return std::uint64_t(1); };
        env.setPreferredDevice = [this](std::uint64_t id) { m_preferred = id; };
        env.alert = [this](const QString& message, const QString&) { m_alerts << message; };
        return env;
    }
    int m_observer = 0;
    QStringList m_changes;
    QStringList m_alerts;
    std::uint64_t m_preferred = 0;
};

TEST_F(GeneralPreferencesTest, PopUpsWriteOnlyRealChanges) {
    // Index 0 of the menu stands for the stored value -1. Neither 0 nor 4 belongs to an item, so
    // both fall back to that first entry.
    for (const qint64 stored : {0, 4}) {
        defaults()->setInteger(stored, defaults::sidebarIconSizeKey);
        GeneralPreferencesViewController pane(environment(4));
        EXPECT_EQ(pane.sidebarIconSizePopUpButton()->currentIndex(), 0) << stored;
    }
    defaults()->setInteger(-1, defaults::sidebarIconSizeKey);
    GeneralPreferencesViewController pane(environment(4));
    // The writes made while preparing the test were observed too and are cleared, so that the list
    // shows just what the two selections below write.
    m_changes.clear();
    pane.selectSidebarIconSize(0); // -1 already
    pane.selectAppearance(0);      // the registered value already
    EXPECT_TRUE(m_changes.isEmpty()) << m_changes.join(u',').toStdString();
    pane.selectSidebarIconSize(2);
    pane.selectAppearance(2);
    EXPECT_EQ(defaults()->integerForKey(defaults::sidebarIconSizeKey), 2);
    EXPECT_EQ(defaults()->integerForKey(defaults::appearanceKey), 2);
}

TEST_F(GeneralPreferencesTest, ThePaneReadsAndWritesThroughThePreferencesItIsHanded) {
    // This separate store lives in memory. It is declared before the pane, which uses it through a
    // plain pointer, and so it outlasts the pane.
    Preferences preferences(UserDefaults::makeInMemory());
    preferences.setValue(Preference::SidebarIconSize, 2);
    auto env = environment(4);
    env.preferences = &preferences;
    GeneralPreferencesViewController pane(std::move(env));
    pane.reload();
    EXPECT_EQ(pane.sidebarIconSizePopUpButton()->currentIndex(), 2);
    QSignalSpy changed(&preferences, &Preferences::changed);
    pane.selectSTFType(1);
    pane.toggleSound(false);
    pane.selectMagnitudeLimit(15.25);
    ASSERT_TRUE(changed.wait(2000));
    // The signal comes later and names several keys at once. SidebarIconSize is among them
    // although it was set before the spy existed, so its change was still waiting to be announced
    // together with the three made in the pane.
    EXPECT_EQ(changed.back().front().toStringList(),
              (QStringList{QStringLiteral("SidebarIconSize"), QStringLiteral("STFType"),
                           QStringLiteral("soundEffects"), QStringLiteral("TagMagnitudeLimit")}));
    EXPECT_EQ(preferences.integer(Preference::STFType), 1);
    EXPECT_FALSE(preferences.boolean(Preference::SoundEffects));
    EXPECT_DOUBLE_EQ(preferences.real(Preference::TagMagnitudeLimit), 15.3);
    EXPECT_TRUE(m_changes.isEmpty()) << "the process store is not written";
}

TEST_F(GeneralPreferencesTest, MagnitudeLimitKeepsOneDecimal) {
    GeneralPreferencesViewController pane(environment(4));
    // The value is rounded to the nearest tenth: 15.25 is 152.5 tenths and goes up to 153, stored
    // as 15.3, while 15.24 is 152.4 tenths and goes down to 15.2. The field shows the decimal even
    // when it is zero, as in 17.0.
    const struct {
        double dragged, stored;
        const char* shown;
    } cases[] = {{15.25, 15.3, "15.3"}, {15.24, 15.2, "15.2"}, {17.0, 17.0, "17.0"}};
    for (const auto& c : cases) {
        pane.selectMagnitudeLimit(c.dragged);
        EXPECT_DOUBLE_EQ(defaults()->doubleForKey(defaults::tagMagnitudeLimitKey), c.stored) << c.dragged;
        EXPECT_EQ(pane.tagMagnitudeLimitTextField()->text(), QString::fromLatin1(c.shown));
    }
}

TEST_F(GeneralPreferencesTest, AutomaticCores) {
    GeneralPreferencesViewController pane(environment(4));
    EXPECT_EQ(pane.coresSlider()->value(), 4);
    EXPECT_FALSE(pane.coresSlider()->isEnabled());
    EXPECT_TRUE(pane.autoCoresButton()->isChecked());
    // A stored 0 means automatic. Turning it off stores the automatic count, here 4, as the
    // starting point for the slider; turning it on again stores 0 and locks the slider.
    pane.toggleAutoCores(false);
    EXPECT_EQ(defaults()->integerForKey(defaults::coresKey), 4);
    EXPECT_TRUE(pane.coresSlider()->isEnabled());
    pane.toggleAutoCores(true);
    EXPECT_EQ(defaults()->integerForKey(defaults::coresKey), 0);
    EXPECT_FALSE(pane.coresSlider()->isEnabled());

    // On a machine whose automatic count is 0, turning automatic off still stores one worker.
    GeneralPreferencesViewController small(environment(0));
    // Storing the count of 0 would mean automatic again and undo the user's choice, so the least
    // value stored here is 1.
    small.toggleAutoCores(false);
    EXPECT_EQ(defaults()->integerForKey(defaults::coresKey), 1);
}

TEST_F(GeneralPreferencesTest, ComputeDeviceRow) {
    // Finds the label that the form layout puts beside the box. Hiding the box alone would leave
    // its label standing on an empty row, so the test looks at both.
    const auto label = [](const GeneralPreferencesViewController& pane) {
        const auto* form = qobject_cast<QFormLayout*>(pane.layout());
        return form ? form->labelForField(pane.computeDevicePopUpButton()) : nullptr;
    };
    GeneralPreferencesViewController one(environment(4, 1));
    EXPECT_TRUE(one.computeDevicePopUpButton()->isHidden());
    ASSERT_TRUE(label(one));
    EXPECT_TRUE(label(one)->isHidden());

    GeneralPreferencesViewController pane(environment(4, 2));
    EXPECT_FALSE(pane.computeDevicePopUpButton()->isHidden());
    ASSERT_TRUE(label(pane));
    EXPECT_FALSE(label(pane)->isHidden());
    // The box lines up with the boxes above and below it.
    pane.resize(640, 600);
    pane.show();
    // Geometry is settled by layout events, so these have to run before the positions are read.
    // The left edges are then compared in the pane's coordinates, as the boxes may have different
    // parents.
    QApplication::processEvents();
    const auto left = [&pane](const QWidget* widget) { return widget->mapTo(&pane, QPoint(0, 0)).x(); };
    const int boxes = left(pane.appearancePopUpButton());
    EXPECT_EQ(left(pane.sidebarIconSizePopUpButton()), boxes);
    EXPECT_EQ(left(pane.computeDevicePopUpButton()), boxes);
    EXPECT_EQ(left(pane.tagMagnitudeLimitSlider()), boxes);
    pane.hide();
    EXPECT_EQ(pane.computeDevicePopUpButton()->currentIndex(), 0) << "the running device";
    // Index 0 is device 1, which is already running: the choice is stored, but nothing has to be
    // restarted. Index 1 below is device 2, so there the alert and the relaunch label both appear.
    pane.selectComputeDevice(0);
    EXPECT_TRUE(m_alerts.isEmpty());
    EXPECT_TRUE(pane.relaunchLabel()->isHidden());
    EXPECT_EQ(m_preferred, 1u);
    pane.selectComputeDevice(1);
    ASSERT_EQ(m_alerts.size(), 1);
    EXPECT_TRUE(m_alerts[0].contains(QStringLiteral("“One thread”")));
    EXPECT_FALSE(pane.relaunchLabel()->isHidden());
    EXPECT_EQ(m_preferred, 2u);
}

TEST_F(GeneralPreferencesTest, TheRelaunchAlertShowsWithoutALoopOfItsOwn) {
    auto env = environment(4, 2);
    env.alert = nullptr; // the pane's own alert
    GeneralPreferencesViewController pane(std::move(env));
    pane.show();
    // Returns while the alert shows: a loop of its own would not come back until it closed.
    pane.selectComputeDevice(1);
    auto* box = pane.findChild<QMessageBox*>(QStringLiteral("computeDeviceRelaunchAlert"));
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->isVisible());
    EXPECT_TRUE(box->text().contains(QStringLiteral("“One thread”")));
    EXPECT_FALSE(pane.relaunchLabel()->isHidden());
    EXPECT_EQ(m_preferred, 2u);
    // The box is expected to delete itself once closed, so it is watched through a QPointer, which
    // turns null at that moment.
    QPointer<QMessageBox> watched(box);
    box->button(QMessageBox::Ok)->click();
    EXPECT_FALSE(box->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // outside any loop here
    EXPECT_FALSE(watched) << "deleted once closed";
}

} // namespace
} // namespace nl::app::test
