// The source-folder navigator's commands over real folders and the library's own import service:
// when each is offered, adding and removing with their undo steps, the watch sheet's one undo
// step, the import panel's options and filter, and locating a missing folder.

#include "NavigatorTestSupport.h"
#include "app/NLAProgressSheet.h"
#include "app/WatchSettingsSheet.h"
#include "document/FileViewer.h"
#include "foundation/system/FileBookmark.h"
#include "foundation/system/NLFFileMonitor.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "model/MOSourceFolder.h"
#include "navigators/ImportedFileFilter.h"
#include "navigators/SourceFolderNavigatorViewController.h"
#include "platform/UndoManager.h"
#include "platform/UserDefaults.h"
#include "platform/graph/Context.h"
#include "support/sky/SkyFiles.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace nl::navigators::test {
namespace {

using namespace std::chrono_literals;
using Navigator = SourceFolderNavigatorViewController;

// Builds a synthetic light frame and saves it as FITS, making the parent folder first because the
// path may lie in one that does not exist yet. The generator is static, so it is set up once and
// shared by the tests that call this. A failed ASSERT returns only from this helper: the calling
// test goes on without the file.
void writeLight(const QString& path) {
    static const nl::test::sky::SkyGenerator generator = nl::test::sky::typicalGenerator(64, 48, 3);
    QDir().mkpath(QFileInfo(path).absolutePath());
    ASSERT_TRUE(nl::test::sky::writeFITS(
        generator.generate(nl::test::sky::frameSpec(nl::test::sky::FrameKind::Light, 60, 0)), path));
}

// Gives each test an empty temporary disk and a source-folder navigator that is shown, settled and
// without undo steps. The usual path of a test is to make records with sourceFolder(), select()
// one, run a command, let finishSheet() carry its work through, and then compare sourcePaths() and
// watchedPaths() before and after undoAndSettle() and redoAndSettle().
class SourceFolderCommands : public NavigatorFixture {
protected:
    // The import service has to be cleared before the base SetUp runs, since that is where the
    // document is put together. The undo manager is fetched last, once the navigator is on show
    // and its first probe is over.
    void SetUp() override {
        importService = nullptr; // the library's own import service
        NavigatorFixture::SetUp();
        ASSERT_TRUE(disk.isValid());
        folders = qobject_cast<Navigator*>(
            sidebar->viewControllerWithNavigatorType(app::NavigatorType::SourceFolders));
        ASSERT_TRUE(folders);
        window->setNavigatorType(app::NavigatorType::SourceFolders);
        folders->viewWillAppear();
        settle();
        undo = folders->undoManager();
        ASSERT_TRUE(undo);
        // Drops whatever setting up registered, so that step names and counts seen by a test come
        // from the test itself.
        undo->removeAllActions();
    }
    QString at(const QString& relative) const { return disk.filePath(relative); }
    // Makes the directory before its bookmark, because the bookmark's result is dereferenced
    // unchecked and is taken from a real folder. Only the named folder gets a record: "top/inner"
    // also creates "top" on disk, but no source folder for it. The record is made directly in the
    // context, without the Add command or its sheet.
    std::shared_ptr<MOSourceFolder> sourceFolder(const QString& relative) {
        QDir().mkpath(at(relative));
        auto folder = build().make<MOSourceFolder>();
        folder->setBookmarkData(*MOSourceFolder::bookmarkDataForURL(QUrl::fromLocalFile(at(relative))));
        return folder;
    }
    // Reloads the tree and waits until the navigator has finished probing where its folders are.
    // Availability, cached locations and command validation depend on that result, so call this
    // after changing folders on disk or records in the context.
    void settle() {
        folders->reloadData();
        ASSERT_TRUE(document::test::runUntil([&] { return !folders->isProbing(); }));
        drain();
    }
    // Settles first because a record made just now has no node in the tree until the navigator
    // reloads, and there would be nothing to select.
    void select(const std::shared_ptr<MOSourceFolder>& folder) {
        settle();
        ASSERT_TRUE(folders->selectSourceFolder(folder));
    }
    // Waits for a progress sheet the command began.
    void finishSheet() {
        // The command must already have begun its sheet. The clock belongs to the test, so time
        // passes for the sheet only through the advance below. The last settle() brings the tree
        // and the cached locations up to date with what the work changed.
        ASSERT_TRUE(folders->progressSheet());
        clock->advance(1s); // the sheet's first tick starts the work
        ASSERT_TRUE(document::test::runUntil([&] { return !folders->progressSheet(); }));
        drain();
        settle();
    }
    // Undo changes records, bookmarks and watches beneath the navigator, so the tree has to be
    // reloaded and probed again before a test reads it.
    void undoAndSettle() {
        undo->undo();
        drain();
        settle();
    }
    void redoAndSettle() {
        undo->redo();
        drain();
        settle();
    }
    // Lists the source folders on record relative to the temporary disk, so "<disk>/R/M31" reads
    // "R/M31". Sorting makes comparisons independent of the dictionary's order.
    QStringList sourcePaths() {
        QStringList paths;
        for (const auto& [path, folder] : MOSourceFolder::sourceFoldersDictionary(context))
            paths << QDir(disk.path()).relativeFilePath(path);
        paths.sort();
        return paths;
    }
    // Reads the file monitor itself rather than the folders' autoImportDate, so a date that was
    // set without a running watch shows up as a difference.
    QStringList watchedPaths() {
        QStringList paths;
        for (const QUrl& url : document->fileMonitor()->watchedURLs())
            paths << QDir(disk.path()).relativeFilePath(url.toLocalFile());
        paths.sort();
        return paths;
    }

    // Deleted with its contents when the fixture is destroyed, which is after TearDown has run.
    QTemporaryDir disk;
    // Borrowed from the sidebar's controllers and set in SetUp; the fixture does not own it.
    Navigator* folders = nullptr;
    std::shared_ptr<UndoManager> undo;
    ScopedStandardUserDefaults defaults;
};

// Checks the six commands against a table of window states. Each row writes the outcome as a
// six-character string, which makes a failure readable as a difference between two strings.
TEST_F(SourceFolderCommands, EachCommandIsOfferedWhereItCanAct) {
    auto here = sourceFolder(QStringLiteral("here"));
    auto gone = sourceFolder(QStringLiteral("gone"));
    // The folder had to exist while its bookmark was taken; deleting it afterwards and settling
    // makes the navigator record it as missing.
    ASSERT_TRUE(QDir(at(QStringLiteral("gone"))).removeRecursively());
    settle();
    // The order here is tied to the letters in the loop below and to every row's string; moving a
    // command means changing all three.
    const QByteArray commands[] = {"addSourceFolder",          "removeSourceFolder",
                                   "watchSourceFolder",        "importSourceFolderImages",
                                   "showSourceFolderInFinder", "locateMissingSourceFolder"};
    struct Case {
        const char* description;
        Persona persona;
        app::NavigatorType type;
        bool locked;
        std::shared_ptr<MOSourceFolder> folder;
        // For example "ar---l" says that a missing folder can be added beside, removed and
        // located, but not watched, imported from or shown.
        QString enabled; // one letter per command, in order: a r w i s l
    };
    const Case cases[] = {
        {"nothing selected", Persona::Library, app::NavigatorType::SourceFolders, false, nullptr, "a--i--"},
        {"a folder that is there", Persona::Library, app::NavigatorType::SourceFolders, false, here,
         "arwis-"},
        {"a missing folder", Persona::Library, app::NavigatorType::SourceFolders, false, gone, "ar---l"},
        {"another navigator shown", Persona::Library, app::NavigatorType::Library, false, here, "---i--"},
        // File ▸ Import… works wherever the library is open; the folder commands need their navigator.
        {"the image search", Persona::ImageSearch, app::NavigatorType::SourceFolders, false, here, "---i--"},
        {"the canvas", Persona::Canvas, app::NavigatorType::SourceFolders, false, here, "---i--"},
        {"the canvas, nothing selected", Persona::Canvas, app::NavigatorType::Library, false, nullptr,
         "---i--"},
        // Showing needs no write; locating writes bookmarks, so the lock keeps it off too.
        {"a locked library", Persona::Library, app::NavigatorType::SourceFolders, true, here, "----s-"},
        {"a locked library, missing folder", Persona::Library, app::NavigatorType::SourceFolders, true, gone,
         "------"},
        {"a locked library, the canvas", Persona::Canvas, app::NavigatorType::SourceFolders, true, here,
         "------"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // Toggles the lock only when the row differs from the present state. The locked rows stand
        // together at the end, so the document does not go back and forth between them.
        if (c.locked != document->isLocked()) {
            if (c.locked)
                document->lockDocument({});
            else
                document->unlockDocument({});
            drain();
        }
        ASSERT_EQ(document->isLocked(), c.locked);
        // Without this a row with no folder would inherit the selection of the row before it.
        folders->outlineView()->selectionModel()->clear();
        if (c.folder) {
            ASSERT_TRUE(folders->selectSourceFolder(c.folder));
        }
        // Persona and navigator are set after the selection, so validation meets the row's window
        // state and not the one left by the previous row.
        window->setPersona(c.persona);
        window->setNavigatorType(c.type);
        QString enabled;
        // Position i takes its letter when command i is enabled and a dash otherwise. With nothing
        // selected, add (0) and import (3) pass, which gives "a--i--". Passing no item is allowed:
        // only the answer matters here.
        for (std::size_t i = 0; i < std::size(commands); ++i)
            enabled += folders->validateAction(commands[i], nullptr) ? QChar(u"arwisl"[i]) : u'-';
        EXPECT_EQ(enabled, c.enabled);
    }
}

// Validation does two things for this command: it answers whether the command is enabled and it
// sets the item's tick. The test covers both, and that the tick is not touched while another
// navigator is shown.
TEST_F(SourceFolderCommands, TheWatchItemIsCheckedWhileTheFolderIsWatchedAndLeftAloneElsewhere) {
    auto watched = sourceFolder(QStringLiteral("watched"));
    // A valid auto-import date is what marks a folder as watched; no running watch is needed for
    // the tick.
    watched->setAutoImportDate(QDateTime::currentDateTimeUtc());
    select(watched);
    QAction item;
    item.setCheckable(true);
    EXPECT_TRUE(folders->validateAction("watchSourceFolder", &item));
    EXPECT_TRUE(item.isChecked());
    window->setNavigatorType(app::NavigatorType::Library);
    // Unticked by hand while the folder is still watched. If validation wrote the tick here too,
    // it would come back on and the check below would fail.
    item.setChecked(false);
    EXPECT_FALSE(folders->validateAction("watchSourceFolder", &item));
    EXPECT_FALSE(item.isChecked());
    // The context menu offers the same commands, validated the same way.
    window->setNavigatorType(app::NavigatorType::SourceFolders);
    // The caller owns the menu, hence the unique_ptr.
    std::unique_ptr<QMenu> menu(folders->makeContextMenu(nullptr));
    QStringList offered;
    for (QAction* action : menu->actions())
        if (action->isEnabled() && !action->isSeparator())
            offered << action->property(WindowController::ActionNameProperty).toString();
    // Locating is absent from the list because the selected folder is there; commands that are
    // present but disabled are filtered out by the loop.
    EXPECT_EQ(offered, (QStringList{"addSourceFolder", "removeSourceFolder", "watchSourceFolder",
                                    "importSourceFolderImages", "showSourceFolderInFinder"}));
}

// Covers a recursive add, its undo and redo, and a repeated add. Six leaf or parent folders lie
// under R and S that could be taken by mistake, among them the contents of a hidden folder and of
// a library package.
TEST_F(SourceFolderCommands, AddingMakesSourceFoldersOnceSkippingHiddenOnesAndPackagesAsOneUndoStep) {
    QDir().mkpath(at(QStringLiteral("R/M31/L")));
    QDir().mkpath(at(QStringLiteral("R/.git/objects")));
    QDir().mkpath(at(QStringLiteral("R/Old.nllibrary/Masters")));
    QDir().mkpath(at(QStringLiteral("S")));
    const std::vector<QUrl> chosen{QUrl::fromLocalFile(at(QStringLiteral("R"))),
                                   QUrl::fromLocalFile(at(QStringLiteral("S")))};
    // With the flag true the subfolders are added as well: R brings R/M31 and R/M31/L, but neither
    // .git nor Old.nllibrary nor anything inside them.
    folders->addSourceFolders(chosen, true, QVariant());
    finishSheet();
    const QStringList all{QStringLiteral("R"), QStringLiteral("R/M31"), QStringLiteral("R/M31/L"),
                          QStringLiteral("S")};
    EXPECT_EQ(sourcePaths(), all);
    // Four records make only two top-level nodes, since the tree nests a folder below its nearest
    // source folder.
    EXPECT_EQ(folders->rootNode()->childCount(), 2); // R (with M31 below) and S
    EXPECT_EQ(undo->undoActionName(), QStringLiteral("Add Source Folder"));
    undoAndSettle();
    EXPECT_TRUE(sourcePaths().isEmpty());
    EXPECT_EQ(folders->rootNode()->childCount(), 0);
    redoAndSettle();
    EXPECT_EQ(sourcePaths(), all);
    EXPECT_EQ(folders->rootNode()->childCount(), 2);
    // Again: nothing new, but still a step, whose undo keeps the folders.
    undo->removeAllActions();
    // The flag is false this time, so only R and S themselves are asked for, and both are on
    // record already. The undo of this step may remove only what the step created, which is
    // nothing; removing R and S would lose folders that an earlier step added.
    folders->addSourceFolders(chosen, false, QVariant());
    finishSheet();
    EXPECT_EQ(sourcePaths(), all);
    EXPECT_EQ(undo->undoActionName(), QStringLiteral("Add Source Folder"));
    undoAndSettle();
    EXPECT_EQ(sourcePaths(), all);
}

// A library's package, a folder inside one and a folder holding this library are no source folders:
// adding one (or pointing a missing folder at one) says why and changes nothing.
TEST_F(SourceFolderCommands, NoLibraryNorAFolderHoldingThisOneIsAddedOrLocated) {
    QDir().mkpath(at(QStringLiteral("Other.nllibrary/Masters/ab")));
    QDir().mkpath(at(QStringLiteral("S")));
    // The library under test is itself a package on disk. Its own path and its parent's path serve
    // as two of the refused choices.
    const QString own = document->packagePath();
    const struct {
        QString chosen;
        QString message;
    } cases[] = {
        {own, QStringLiteral("“%1” cannot be a source folder: it is this library.")
                  .arg(QFileInfo(own).fileName())},
        {at(QStringLiteral("Other.nllibrary/Masters/ab")),
         QStringLiteral("“ab” cannot be a source folder: it lies inside the library “Other”.")},
        {QFileInfo(own).absolutePath(),
         QStringLiteral("“%1” cannot be a source folder: it holds this library.")
             .arg(QFileInfo(QFileInfo(own).absolutePath()).fileName())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen.toStdString());
        QStringList said;
        // S is a valid choice and comes first, yet no record may remain afterwards: one refused
        // folder calls off the whole addition instead of leaving half of it.
        folders->addSourceFolders(
            {QUrl::fromLocalFile(at(QStringLiteral("S"))), QUrl::fromLocalFile(c.chosen)}, true, QVariant());
        ASSERT_TRUE(folders->progressSheet());
        // The presenter can still be replaced here because the sheet does no work until
        // finishSheet() advances the clock. The errors land in the list instead of a dialog.
        folders->progressSheet()->setErrorPresenter(
            [&](QWidget*, const Error& error) { said << error.localizedDescription(); });
        finishSheet();
        EXPECT_EQ(said, QStringList{c.message});
        EXPECT_TRUE(sourcePaths().isEmpty());
    }

    // Locating a missing folder inside a library is refused the same way.
    const auto missing = sourceFolder(QStringLiteral("Gone"));
    // Removed after its bookmark was taken, so the record stays but points to nothing.
    ASSERT_TRUE(QDir(at(QStringLiteral("Gone"))).removeRecursively());
    QStringList said;
    // Takes the new place directly, without the panel. The refusal names the chosen folder,
    // "Masters", and the library without its extension, "Other".
    folders->relocateSourceFolder(
        missing->uuid(), QUrl::fromLocalFile(at(QStringLiteral("Other.nllibrary/Masters"))), QVariant());
    ASSERT_TRUE(folders->progressSheet());
    folders->progressSheet()->setErrorPresenter(
        [&](QWidget*, const Error& error) { said << error.localizedDescription(); });
    finishSheet();
    EXPECT_EQ(said,
              QStringList{QStringLiteral("“Masters” cannot be a source folder: it lies inside the library "
                                         "“Other”.")});
}

// "Lights2" begins with the same characters as "Lights" but is not below it, so it has to survive
// a removal with subfolders. Each case then runs undo and redo and compares records as well as
// watches.
TEST_F(SourceFolderCommands, RemovingTakesWholePathComponentsAndUndoReArmsWatching) {
    struct Case {
        const char* description;
        // An empty value leaves the box on, as the alert presents it, and false unticks it.
        std::optional<bool> box; // none: the box as the alert shows it
        QStringList left;
    };
    const Case cases[] = {
        {"subfolders too (the box starts on)", std::nullopt, {"Lights2", "Other"}},
        {"the folder alone", false, {"Lights/a", "Lights/a/b", "Lights2", "Other"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // The previous case ends with a redo, so the folders it left are still on record and would
        // mix with the ones made below.
        for (const auto& [path, folder] : MOSourceFolder::sourceFoldersDictionary(context))
            context->deleteObject(folder);
        auto lights = sourceFolder(QStringLiteral("Lights"));
        // Only Lights and Lights/a get a date; Lights/a/b stays unwatched, so undo can be seen to
        // bring back the right watches and no more.
        sourceFolder(QStringLiteral("Lights/a"))->setAutoImportDate(QDateTime::currentDateTimeUtc());
        sourceFolder(QStringLiteral("Lights/a/b"));
        sourceFolder(QStringLiteral("Lights2"));
        sourceFolder(QStringLiteral("Other"));
        lights->setAutoImportDate(QDateTime::currentDateTimeUtc());
        // The dates were written straight to the records, so the monitor has to be told to start
        // the watches they call for.
        document->initWatchSourceFolders();
        drain();
        const QStringList before = sourcePaths();
        ASSERT_EQ(watchedPaths(), (QStringList{"Lights", "Lights/a"}));
        undo->removeAllActions();
        select(lights);
        alerts->alerts.clear();
        // The answer is an index into the alert's buttons: 0 is "Remove Source Folder", 1 is
        // "Cancel". It must be set before the command runs.
        alerts->answer = 0;
        alerts->suppressed = c.box;
        folders->removeSourceFolder(QVariant());
        drain();
        ASSERT_EQ(alerts->alerts.size(), 1u);
        const document::Alert& alert = alerts->alerts.front();
        EXPECT_EQ(alert.messageText,
                  QStringLiteral("Are you sure you want to remove source folder “Lights”?"));
        EXPECT_EQ(alert.buttons, (QStringList{"Remove Source Folder", "Cancel"}));
        EXPECT_TRUE(alert.showsSuppressionButton);
        EXPECT_EQ(alert.suppressionButtonTitle, QStringLiteral("Also remove its subfolders"));
        EXPECT_TRUE(alert.suppressionButtonOn);
        finishSheet();
        EXPECT_EQ(sourcePaths(), c.left);
        // Only Lights itself is checked, because Lights/a keeps its record when the box is off and
        // is then no part of the removal.
        EXPECT_FALSE(watchedPaths().contains(QStringLiteral("Lights")));
        EXPECT_EQ(window->selectedSourceFolder(), nullptr); // the removed selection is announced
        EXPECT_EQ(undo->undoActionName(), QStringLiteral("Remove Source Folder"));
        undoAndSettle();
        EXPECT_EQ(sourcePaths(), before);
        // The restored folder is looked up by its UUID: undo has to bring back the same identity,
        // not a new record for the same path.
        EXPECT_NE(folders->findNodeWithSourceFolderUUID(lights->uuid()), nullptr);
        // Restoring the records alone would leave the dates set but nothing observed; the monitor
        // must have its watches back too.
        EXPECT_EQ(watchedPaths(), (QStringList{"Lights", "Lights/a"}));
        redoAndSettle();
        EXPECT_EQ(sourcePaths(), c.left);
    }
}

// Two ways in which a removal comes to nothing: the user cancels the alert, so no sheet begins, or
// the folder is deleted before the work runs, so the sheet finishes without registering a step.
TEST_F(SourceFolderCommands, CancellingTheRemovalOrAFolderGoneMeanwhileChangesNothing) {
    auto lights = sourceFolder(QStringLiteral("Lights"));
    select(lights);
    alerts->answer = 1; // Cancel
    folders->removeSourceFolder(QVariant());
    drain();
    EXPECT_FALSE(folders->progressSheet());
    // Copied before the object is deleted, as the command below knows the folder only by this
    // string.
    const QString uuid = lights->uuid();
    context->deleteObject(lights);
    // Cleared after the deletion, so that the count at the end speaks of the command alone.
    undo->removeAllActions();
    // Goes past the alert straight to the work. An empty removal leaves no undo step, unlike
    // adding folders that are already there, which does leave one.
    folders->removeSourceFolderWithUUID(uuid, true, QVariant());
    finishSheet();
    EXPECT_EQ(undo->undoCount(), 0u);
}

// "top2" shares its first letters with "top" but lies beside it, so it must stay unwatched when
// the sheet covers top and what is below it.
TEST_F(SourceFolderCommands, TheWatchSheetIsOneNamedStepWhoseUndoAndRedoRestartTheWatches) {
    auto top = sourceFolder(QStringLiteral("top"));
    auto inner = sourceFolder(QStringLiteral("top/inner"));
    auto beside = sourceFolder(QStringLiteral("top2"));
    select(top);
    drain();
    undo->removeAllActions(); // the folders made above are no step of the sheet
    folders->watchSourceFolder(QVariant());
    // The sheet is reached as a child of the main window, since the command does not return it.
    auto* sheet = window->mainWindow()->findChild<app::WatchFolderWindowController*>();
    ASSERT_TRUE(sheet);
    // Ticking the box only changes the sheet's control; ok() is what applies it. That one call
    // dates both folders, and the count below shows that they share a single undo step.
    sheet->contentViewController()->enableButton()->setChecked(true);
    sheet->ok();
    drain();
    EXPECT_TRUE(top->autoImportDate().isValid());
    EXPECT_TRUE(inner->autoImportDate().isValid());
    EXPECT_FALSE(beside->autoImportDate().isValid());
    EXPECT_EQ(watchedPaths(), (QStringList{"top", "top/inner"}));
    EXPECT_EQ(undo->undoCount(), 1u);
    EXPECT_EQ(undo->undoActionName(), QStringLiteral("Watch Source Folder"));
    // Undo has to do both halves: clear the dates on the records and stop the running watches.
    undoAndSettle();
    EXPECT_FALSE(top->autoImportDate().isValid());
    EXPECT_TRUE(watchedPaths().isEmpty());
    redoAndSettle();
    EXPECT_TRUE(top->autoImportDate().isValid());
    EXPECT_EQ(watchedPaths(), (QStringList{"top", "top/inner"}));
}

// importOptions() turns the state of the panel's boxes into the options handed to the import and
// stores the same values as preferences. An add box that is ticked but disabled counts as off in
// both places.
TEST_F(SourceFolderCommands, ImportOptionsAreStoredAsChosenAndADisabledAddBoxAsOff) {
    struct Case {
        Navigator::ImportChoice choice;
        bool add; // as stored and handed on
    };
    const Case cases[] = {
        {{.add = true, .addEnabled = true, .recursive = false, .watch = true, .stack = true, .attach = false},
         true},
        {{.add = true,
          .addEnabled = false,
          .recursive = true,
          .watch = false,
          .stack = false,
          .attach = true},
         false},
    };
    // One store serves both cases on purpose. All five stored values flip from the first case to
    // the second (add goes from true to false, recursive from false to true), so a key that was
    // not written would keep the old value and fail.
    const auto stored = UserDefaults::makeInMemory(); // the preferences' store
    for (const Case& c : cases) {
        const QUrl directory = QUrl::fromLocalFile(disk.path());
        const QVariantMap options = Navigator::importOptions(c.choice, directory, *stored);
        EXPECT_EQ(options, (QVariantMap{{"add", c.add},
                                        {"recursive", c.choice.recursive},
                                        {"watch", c.choice.watch},
                                        {"stack", c.choice.stack},
                                        {"attach", c.choice.attach},
                                        {"directoryURL", directory}}));
        const std::pair<QString, bool> keys[] = {{Navigator::ImportIsAddKey, c.add},
                                                 {Navigator::ImportIsRecursiveKey, c.choice.recursive},
                                                 {Navigator::ImportIsWatchKey, c.choice.watch},
                                                 {Navigator::ImportIsAutoStackKey, c.choice.stack},
                                                 {Navigator::ImportIsAttachKey, c.choice.attach}};
        for (const auto& [key, value] : keys)
            EXPECT_EQ(stored->boolForKey(key), value) << key.toStdString();
    }
}

// Goes through the panel twice: first to import a file and check what is stored, then to see that
// the same file is no longer offered.
TEST_F(SourceFolderCommands, TheImportPanelFiltersImportedFilesAndImportsWithTheBoxesAsLeft) {
    auto folder = sourceFolder(QStringLiteral("Lights"));
    writeLight(at(QStringLiteral("Lights/one.fits")));
    // The selected source folder decides where the panel opens, which is checked below.
    select(folder);
    // No album selected: the add box is off and disabled, whatever was stored.
    UserDefaults::standard()->setBool(true, Navigator::ImportIsAddKey);
    // The add preference was just stored as true, so an unticked box shows that the missing album
    // overrides the preference.
    folders->importSourceFolderImages(QVariant());
    QFileDialog* panel = folders->openPanel();
    ASSERT_TRUE(panel);
    // The proxy model and the extra check boxes exist only in Qt's own dialog; a native one would
    // show neither.
    EXPECT_TRUE(panel->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(panel->directory().absolutePath(), at(QStringLiteral("Lights")));
    EXPECT_EQ(panel->labelText(QFileDialog::Accept), QStringLiteral("Import"));
    EXPECT_TRUE(qobject_cast<ImportedFileFilterProxy*>(panel->proxyModel()));
    // The files of the system formats show by their extensions, not by their type identifiers.
    const QString shown = panel->nameFilters().join(u' ');
    // Each pattern must be followed by a space or the closing bracket, so "*.tif" is not satisfied
    // by finding "*.tiff".
    for (const char* pattern : {"*.fits", "*.FIT", "*.xisf", "*.tif", "*.TIFF", "*.jpg", "*.png"})
        EXPECT_TRUE(shown.contains(QString::fromLatin1(pattern) + u' ') ||
                    shown.endsWith(QString::fromLatin1(pattern) + u')'))
            << pattern;
    EXPECT_FALSE(shown.contains(QStringLiteral("public."))) << shown.toStdString();
    auto* add = panel->findChild<QCheckBox*>(QStringLiteral("add"));
    ASSERT_TRUE(add);
    EXPECT_FALSE(add->isEnabled());
    EXPECT_FALSE(add->isChecked());
    panel->findChild<QCheckBox*>(QStringLiteral("watch"))->setChecked(false);
    panel->selectFile(at(QStringLiteral("Lights/one.fits")));
    // QFileDialog declares accept() protected, while QDialog's is public; calling through the base
    // class still reaches the override.
    static_cast<QDialog*>(panel)->accept(); // the Import button
    // The panel is given up at once while the import goes on in the background, which is why the
    // waits below are needed.
    EXPECT_FALSE(folders->openPanel());
    // It was true before the panel opened. Accepting stores the disabled box as off and overwrites
    // it.
    EXPECT_FALSE(UserDefaults::standard()->boolForKey(Navigator::ImportIsAddKey));
    EXPECT_FALSE(UserDefaults::standard()->boolForKey(Navigator::ImportIsWatchKey));
    // The master can be attached before the service has finished, so a second wait lets the tasks
    // end before the panel is opened again.
    ASSERT_TRUE(document::test::runUntil([&] { return folder->masters().size() == 1; }, 30s));
    ASSERT_TRUE(document::test::runUntil([&] { return !document->importService()->hasActiveTasks(); }, 30s));
    drain();

    // Opened again, the file imported from its own folder is shown disabled.
    folders->importSourceFolderImages(QVariant());
    // A new panel is fetched here; the pointer to the accepted one must not be used any longer.
    panel = folders->openPanel();
    ASSERT_TRUE(panel);
    auto* filter = qobject_cast<ImportedFileFilterProxy*>(panel->proxyModel());
    ASSERT_TRUE(filter);
    // The proxy is asked directly whether the path may be chosen, without depending on how the
    // list is drawn.
    EXPECT_FALSE(filter->shouldEnablePath(at(QStringLiteral("Lights/one.fits"))));
    panel->reject();
}

// No source folder exists at the start. Importing with Watch ticked has to create one for the
// file's folder, date it and start its watch.
TEST_F(SourceFolderCommands, FilesImportedWithWatchTickedLeaveTheirNewFolderWatchedAndTheItemTicked) {
    writeLight(at(QStringLiteral("Tonight/one.fits")));
    settle();
    folders->importSourceFolderImages(QVariant());
    QFileDialog* panel = folders->openPanel();
    ASSERT_TRUE(panel);
    panel->findChild<QCheckBox*>(QStringLiteral("watch"))->setChecked(true);
    // With no source folder selected the panel does not open here by itself, so the directory is
    // set by hand.
    panel->setDirectory(at(QStringLiteral("Tonight")));
    panel->selectFile(at(QStringLiteral("Tonight/one.fits")));
    static_cast<QDialog*>(panel)->accept();
    ASSERT_TRUE(document::test::runUntil([&] { return sourcePaths() == QStringList{"Tonight"}; }, 30s));
    ASSERT_TRUE(document::test::runUntil([&] { return !document->importService()->hasActiveTasks(); }, 30s));
    drain();
    // The wait above ended with exactly one folder on record, so the first entry is the new one.
    // The shared pointer is copied, as the dictionary is a temporary.
    const auto made = MOSourceFolder::sourceFoldersDictionary(context).begin()->second;
    select(made);
    QAction item;
    item.setCheckable(true);
    EXPECT_TRUE(folders->validateAction("watchSourceFolder", &item));
    EXPECT_TRUE(item.isChecked());
    EXPECT_EQ(watchedPaths(), QStringList{"Tonight"});
}

// Without a selected source folder the import panel opens at the folder it last imported from,
// not where another panel (an export) was last: each keeps its own folder.
TEST_F(SourceFolderCommands, TheImportPanelOpensAtTheFolderLastImportedFrom) {
    // Starts without a remembered folder, so the first opening shows the fallback.
    UserDefaults::standard()->removeObjectForKey(Navigator::ImportLastFolderKey);
    // With Watch off this import leaves no source folder selected, which could otherwise decide
    // where the panel opens.
    UserDefaults::standard()->setBool(false, Navigator::ImportIsWatchKey);
    ASSERT_TRUE(QDir().mkpath(at(QStringLiteral("exports"))));
    writeLight(at(QStringLiteral("Tonight/one.fits")));
    settle();
    // QFileDialog keeps one last visited directory for the whole application, and setting a
    // directory changes it. A dialog that is never shown is therefore enough to play the export
    // panel.
    const auto anotherPanelVisits = [&] {
        QFileDialog exportPanel;
        exportPanel.setOption(QFileDialog::DontUseNativeDialog);
        exportPanel.setDirectory(at(QStringLiteral("exports")));
    };
    // Lets the other panel move Qt's directory first, then opens the import panel and returns
    // where it stands, or an empty string if none opened. The panel stays open, so the caller has
    // to accept or reject it before calling this again.
    const auto openedAt = [&] {
        anotherPanelVisits();
        folders->importSourceFolderImages(QVariant());
        QFileDialog* panel = folders->openPanel();
        return panel ? panel->directory().absolutePath() : QString();
    };

    EXPECT_EQ(openedAt(), QDir::homePath()) << "nothing imported yet";
    // This is the panel that openedAt() left open.
    QFileDialog* panel = folders->openPanel();
    ASSERT_TRUE(panel);
    panel->setDirectory(at(QStringLiteral("Tonight")));
    panel->selectFile(at(QStringLiteral("Tonight/one.fits")));
    static_cast<QDialog*>(panel)->accept();
    ASSERT_TRUE(document::test::runUntil([&] { return !document->importService()->hasActiveTasks(); }, 30s));
    drain();
    settle();
    ASSERT_FALSE(folders->selectedSourceFolder()) << "the panel's folder is not a selected source folder's";

    EXPECT_EQ(openedAt(), at(QStringLiteral("Tonight")));
    folders->openPanel()->reject();
    // A cancelled panel remembers nothing.
    anotherPanelVisits();
    folders->importSourceFolderImages(QVariant());
    ASSERT_TRUE(folders->openPanel());
    // Moves to another folder and then cancels; were the folder stored on navigation and not on
    // import, the next opening would show "exports".
    folders->openPanel()->setDirectory(at(QStringLiteral("exports")));
    folders->openPanel()->reject();
    EXPECT_EQ(openedAt(), at(QStringLiteral("Tonight")));
    folders->openPanel()->reject();
    // A remembered folder that is gone leaves home.
    ASSERT_TRUE(QDir(at(QStringLiteral("Tonight"))).removeRecursively());
    // The stored path still names Tonight, so the panel has to test that the folder exists before
    // using it.
    EXPECT_EQ(openedAt(), QDir::homePath());
    folders->openPanel()->reject();
}

// Return on a folder typed into the import panel's name field opens it in the panel and imports
// nothing, even with Watch ticked (the button, which would import it, keeps its name); a typed
// file is imported, and the folder remembered is the one it came from, not the one the panel
// showed.
TEST_F(SourceFolderCommands, ReturnOnATypedFolderOpensItAndATypedFileIsRememberedByItsFolder) {
    UserDefaults::standard()->removeObjectForKey(Navigator::ImportLastFolderKey);
    UserDefaults::standard()->setBool(true, Navigator::ImportIsWatchKey);
    writeLight(at(QStringLiteral("Tonight/one.fits")));
    ASSERT_TRUE(QDir().mkpath(at(QStringLiteral("elsewhere"))));
    settle();
    // The windows have to be on screen for the panel to become active and its field to take the
    // focus.
    window->mainWindow()->show();
    folders->importSourceFolderImages(QVariant());
    QFileDialog* panel = folders->openPanel();
    ASSERT_TRUE(panel);
    // This and "buttonBox" below are the object names Qt's own dialog gives its widgets.
    auto* name = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_TRUE(name);
    auto* buttons = panel->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    QPushButton* importButton = buttons ? buttons->button(QDialogButtonBox::Open) : nullptr;
    ASSERT_TRUE(importButton);
    // Typed as a user types: into the field that has the focus.
    panel->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel));
    name->setFocus();
    QApplication::processEvents();
    ASSERT_EQ(QApplication::focusWidget(), name);
    // The folder is typed once relative to the panel's directory and once as a full path; both
    // must lead to the same place.
    for (const QString& typed : {QStringLiteral("Tonight"), at(QStringLiteral("Tonight"))}) {
        // The first pass leaves the panel inside Tonight, where the relative name would no longer
        // resolve.
        panel->setDirectory(disk.path());
        name->clear();
        QTest::keyClicks(name, typed);
        // The panel renames its accept button "Open" once it has looked the folder up; shown, it
        // keeps its name, since it imports the folder.
        (void)QTest::qWaitFor([&] { return importButton->text() == QStringLiteral("&Open"); }, 1000);
        // The wait's result is ignored, since the rename not coming within a second is no failure.
        // repaint() draws at once, so the text is compared as it stands after painting.
        importButton->repaint();
        EXPECT_EQ(importButton->text(), QStringLiteral("Import"));
        QTest::keyClick(name, Qt::Key_Return);
        // The same pointer means that the panel was neither accepted nor closed and opened again.
        ASSERT_EQ(folders->openPanel(), panel) << typed.toStdString();
        EXPECT_EQ(panel->directory().absolutePath(), at(QStringLiteral("Tonight"))) << typed.toStdString();
        // The field must be emptied, or a second Return would apply the same name inside the
        // folder just opened.
        EXPECT_TRUE(name->text().isEmpty()) << typed.toStdString();
    }
    drain();
    // Checked after draining, so an import that Return had set off would have had its chance to
    // appear.
    EXPECT_FALSE(document->importService()->hasActiveTasks());
    EXPECT_TRUE(sourcePaths().isEmpty());
    EXPECT_TRUE(watchedPaths().isEmpty());

    // The panel shows "elsewhere" while the typed path leads to Tonight. Storing the panel's
    // directory instead of the file's would be caught at the end of the test.
    panel->setDirectory(at(QStringLiteral("elsewhere")));
    QTest::keyClicks(name, at(QStringLiteral("Tonight/one.fits")));
    QTest::keyClick(name, Qt::Key_Return);
    EXPECT_FALSE(folders->openPanel());
    // Watch is still ticked, so importing the file also puts its folder on record.
    ASSERT_TRUE(document::test::runUntil([&] { return sourcePaths() == QStringList{"Tonight"}; }, 30s));
    ASSERT_TRUE(document::test::runUntil([&] { return !document->importService()->hasActiveTasks(); }, 30s));
    drain();
    EXPECT_EQ(UserDefaults::standard()->stringForKey(Navigator::ImportLastFolderKey),
              at(QStringLiteral("Tonight")));
}

// Albums mirror the folders below the one that holds what was chosen: a folder whose path was
// typed from a folder further up becomes one album, not one per level in between.
TEST_F(SourceFolderCommands, AChosenFolderBecomesOneAlbumHoweverItsPathWasGiven) {
    const auto url = [&](const char* relative) {
        return QUrl::fromLocalFile(at(QString::fromLatin1(relative)));
    };
    // The root is the deepest folder holding the parent of each choice. NGC7000 alone gives its
    // parent, run/incoming. Together with run/M31/L/b.fits the parents are run/incoming and
    // run/M31/L, which meet at run. An empty choice gives an empty URL.
    const struct {
        std::vector<QUrl> chosen;
        QUrl root;
    } roots[] = {
        {{url("run/incoming/NGC7000")}, url("run/incoming")},
        {{url("run/a.fits"), url("run/M31")}, url("run")},
        {{url("run/incoming/NGC7000"), url("run/M31/L/b.fits")}, url("run")},
        {{}, QUrl()},
    };
    // Nothing under "run" has been written yet, so the root has to come from the paths alone.
    for (const auto& c : roots)
        EXPECT_EQ(Navigator::importRootFolder(c.chosen), c.root) << c.root.toString().toStdString();

    for (const char* file : {"run/incoming/NGC7000/one.fits", "run/incoming/NGC7000/two.fits"})
        writeLight(at(QString::fromLatin1(file)));
    UserDefaults::standard()->setBool(false, Navigator::ImportIsWatchKey);
    folders->importSourceFolderImages(QVariant());
    QFileDialog* panel = folders->openPanel();
    ASSERT_TRUE(panel);
    panel->setDirectory(disk.path());
    // The panel stands three levels above the chosen folder. Taking its directory as the root
    // would make albums for run and incoming as well.
    panel->selectFile(QStringLiteral("run/incoming/NGC7000")); // typed into the name field
    static_cast<QDialog*>(panel)->accept();
    // Fetches the albums without a predicate and leaves out the system folders, which are there
    // without any import.
    const auto userAlbums = [&] {
        std::vector<std::shared_ptr<MOAlbum>> albums;
        for (const auto& album : contextops::fetchObjectsForEntity<MOAlbum>(context, graph::PredicatePtr()))
            if (!album->isSystemFolder())
                albums.push_back(album);
        return albums;
    };
    // Both conditions are needed: an album may appear while its files are still being added, and
    // the version count below wants the finished import.
    ASSERT_TRUE(document::test::runUntil(
        [&] { return !document->importService()->hasActiveTasks() && !userAlbums().empty(); }, 30s));
    drain();
    const auto albums = userAlbums();
    ASSERT_EQ(albums.size(), 1u);
    EXPECT_EQ(albums.front()->name(), QStringLiteral("NGC7000"));
    // One version for each of the two files written above.
    EXPECT_EQ(albums.front()->versions().size(), 2u);
}

// Covers the panel only as far as its button's label; the chosen place is then handed straight to
// relocateSourceFolder(), which does the work behind a sheet.
TEST_F(SourceFolderCommands, LocatingPointsAMissingFolderAtItsNewPlaceAsOneStep) {
    auto moved = sourceFolder(QStringLiteral("before"));
    // Gone, and its contents now elsewhere (a copy: nothing of the old folder to follow).
    ASSERT_TRUE(QDir().mkpath(at(QStringLiteral("after"))));
    ASSERT_TRUE(QDir(at(QStringLiteral("before"))).removeRecursively());
    select(moved);
    // select() has settled already, so this is the result of a probe made after the folder was
    // removed.
    ASSERT_FALSE(folders->cachedLocation(moved->uuid()).available);
    folders->locateMissingSourceFolder(QVariant());
    QFileDialog* panel = folders->openPanel();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->labelText(QFileDialog::Accept), QStringLiteral("Locate"));
    panel->reject();
    // Created only now, so that the single notification expected below is the one the relocation
    // sends.
    BusRecorder recorder;
    // Kept as a copy to show that undo restores the very same bytes, not a new bookmark for the
    // old path.
    const QByteArray formerBookmark = moved->bookmarkData();
    folders->relocateSourceFolder(moved->uuid(), QUrl::fromLocalFile(at(QStringLiteral("after"))),
                                  QVariant());
    finishSheet();
    EXPECT_EQ(moved->path(), at(QStringLiteral("after")));
    EXPECT_TRUE(folders->cachedLocation(moved->uuid()).available);
    EXPECT_FALSE(folders->validateAction("locateMissingSourceFolder", nullptr));
    EXPECT_EQ(recorder.named(document::notifications::DidUpdateFolderNotification).size(), 1u);
    EXPECT_EQ(undo->undoActionName(), QStringLiteral("Locate Source Folder"));
    undoAndSettle();
    EXPECT_EQ(moved->bookmarkData(), formerBookmark);
    // The restored bookmark leads to the removed folder again, and the probe after the undo has to
    // notice that.
    EXPECT_FALSE(folders->cachedLocation(moved->uuid()).available);
}

// Nobody runs a command here: the navigator's own probe finds the renamed folder and updates the
// records, the master's file included.
TEST_F(SourceFolderCommands, AFolderRenamedOnDiskTakesItsMastersAlongOnceTheNavigatorFindsIt) {
    auto folder = sourceFolder(QStringLiteral("Lights"));
    writeLight(at(QStringLiteral("Lights/a.fits")));
    auto master = build().master();
    auto file = build().make<MOMasterFile>();
    // The file has a bookmark of its own, taken while it lay at the old path, so updating the
    // folder's bookmark alone would not be enough.
    file->setBookmarkData(
        *MOFile::bookmarkDataForURL(QUrl::fromLocalFile(at(QStringLiteral("Lights/a.fits"))), context));
    master->setFile(file);
    // This link ties the master to the folder whose move it has to follow.
    master->setSourceFolder(folder);
    select(folder);
    // The same directory under a new name, which its bookmark can still follow. In the locating
    // test the old directory is deleted and a different one takes its place, so there the user has
    // to point to it.
    ASSERT_TRUE(QDir().rename(at(QStringLiteral("Lights")), at(QStringLiteral("Lights 2026"))));

    BusRecorder recorder;
    settle(); // the worker finds the folder under its new name
    EXPECT_EQ(folders->cachedLocation(folder->uuid()).path, at(QStringLiteral("Lights 2026")));
    // Stored: the folder's record and its master's file lead to the new place, not "missing".
    const auto stored = FileBookmark::fromData(file->bookmarkData());
    ASSERT_TRUE(stored);
    // The part below the folder, "a.fits", is kept and only the folder's part changes from
    // "Lights" to "Lights 2026".
    EXPECT_EQ(stored->path(), at(QStringLiteral("Lights 2026/a.fits")));
    EXPECT_TRUE(file->isAvailable());
    EXPECT_EQ(FileBookmark::fromData(folder->bookmarkData())->path(), at(QStringLiteral("Lights 2026")));
    EXPECT_GE(recorder.named(document::notifications::DidUpdateFolderNotification).size(), 1u);
    EXPECT_TRUE(folders->validateAction("watchSourceFolder", nullptr)); // available, nothing to locate
    EXPECT_FALSE(folders->validateAction("locateMissingSourceFolder", nullptr));
}

TEST_F(SourceFolderCommands, ShowingRevealsTheFolderWhereTheWorkerFoundIt) {
    auto folder = sourceFolder(QStringLiteral("shown"));
    select(folder);
    QStringList shown;
    // The handler is shared by the whole process and holds a reference to a local list, so it has
    // to be replaced before the test returns.
    document::fileviewer::setShowItemHandler([&](const QString& path) {
        shown << path;
        return true;
    });
    folders->showSourceFolderInFinder(QVariant());
    EXPECT_EQ(shown, QStringList{at(QStringLiteral("shown"))});
    EXPECT_TRUE(alerts->alerts.empty());

    // No file manager and nothing to open the folder with: the enabled command says so.
    document::fileviewer::setShowItemHandler([](const QString&) { return false; });
    // Both ways are made to fail: revealing the folder, and then opening it. Only then is an alert
    // due.
    document::fileviewer::setOpenFolderHandlerForTesting([](const QString&) { return false; });
    folders->showSourceFolderInFinder(QVariant());
    drain();
    // Put back before the next ASSERT, which could otherwise return early and leave these handlers
    // to later tests.
    document::fileviewer::setShowItemHandler(nullptr);
    document::fileviewer::setOpenFolderHandlerForTesting(nullptr);
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(alerts->alerts.front().messageText,
              QStringLiteral("The source folder “shown” cannot be shown in a file manager."));
    // The message carries only the folder's name; the full path is in the informative text.
    EXPECT_TRUE(alerts->alerts.front().informativeText.contains(at(QStringLiteral("shown"))));
}

// The library's import service is busy: an alert instead of the panel; its second button stops.
TEST_F(NavigatorFixture, ImportingWhileAnImportRunsOffersOnlyToStopIt) {
    auto* folders =
        qobject_cast<Navigator*>(sidebar->viewControllerWithNavigatorType(app::NavigatorType::SourceFolders));
    ASSERT_TRUE(folders);
    importService->active = true;
    // Index 1 is the second button, "Stop Tasks"; with 0 the alert would only be dismissed.
    alerts->answer = 1;
    folders->importSourceFolderImages(QVariant());
    drain();
    // Stopping the tasks does not go on to open the panel.
    EXPECT_FALSE(folders->openPanel());
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(alerts->alerts.front().messageText, QStringLiteral("Nightloom is importing"));
    EXPECT_EQ(alerts->alerts.front().buttons, (QStringList{"OK", "Stop Tasks"}));
    EXPECT_EQ(importService->cancels.load(), 1);
}

} // namespace
} // namespace nl::navigators::test
