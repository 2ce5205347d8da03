// The attachments pane and the attaching behind Attach File: which rows the pane lists for a
// folder and versions, embedding (no undo, copied into the package, the same content reused)
// against linking (undoable), removal (an embedded file asked first and not undoable, a linked one
// undoable), the panel's embed/link accessory, Open With handing the file as one argument, and the
// pane on a real display.

#include "InspectorsTestSupport.h"
#include "browser/BrowserController.h"
#include "browser/commands/EditCommands.h"
#include "document/FileViewer.h"
#include "document/LibraryActivityService.h"
#include "inspectors/AttachmentSheet.h"
#include "inspectors/AttachmentViewController.h"
#include "model/ContextOperations.h"
#include "model/MOAlbum.h"
#include "model/MOAttachmentFile.h"
#include "model/MOStack.h"
#include "support/LibraryWindowScreenshots.h"
#include "widgets/SharedViews.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace nl::inspectors::test {
namespace {

// Drives the attachments pane of a real library window and the attachFiles call behind it, either
// directly or through the browser's file panel. The tests write real files into a temporary
// directory, attach them to versions or albums, then compare the pane's row names with the
// attachments held by the model. Attaching ends later than the call that starts it, so tests wait
// with a timeout for a callback, a model change or an activity row. Selections travel as document
// events, and drain() runs between a change and the check that reads the pane.
class Attachments : public InspectorsFixture {
protected:
    // The base SetUp must come first, because the window and its inspectors column (pane) are used
    // right after it. Pressing the Attachments tag precedes the lookup of the controller by the
    // same tag. A failed ASSERT here keeps the test body from running, so tests use pane_ without
    // checking it.
    void SetUp() override {
        InspectorsFixture::SetUp();
        press(app::inspector_tags::Attachments);
        pane_ = qobject_cast<AttachmentViewController*>(
            pane->viewControllerWithTag(app::inspector_tags::Attachments));
        ASSERT_TRUE(pane_);
        ASSERT_TRUE(files.isValid());
    }
    // The QFile is closed and flushed as it goes out of scope, so the content is on disk by the
    // time the caller uses the returned URL. Opening for write truncates, so a repeated name
    // replaces the earlier content. The open is checked with EXPECT because ASSERT cannot be used
    // in a function that returns a value.
    QUrl file(const QString& name, const QByteArray& content) {
        QFile out(files.filePath(name));
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(content);
        return QUrl::fromLocalFile(out.fileName());
    }
    // A linked attachment of a new file whose content is its name.
    std::shared_ptr<MOAttachmentFile> linked(const QString& name) {
        auto made = MOAttachmentFile::fileWithURL(file(name, name.toUtf8()), false, context);
        EXPECT_TRUE(made) << name.toStdString();
        return made;
    }
    // A null folder is accepted and stands for "no folder selected"; the last case of the rows
    // test relies on it.
    void selectFolder(const std::shared_ptr<MOFolder>& folder) {
        document->post(document::events::DidSelectFolder{document::uuidOf(folder)}, nullptr);
        drain();
    }
    // Keeps the order of the pane's rows, so comparing against a list checks the sorting as well
    // as the content.
    QStringList names() const {
        QStringList shown;
        for (const auto& row : pane_->attachmentFiles())
            shown << row.name;
        return shown;
    }
    // Finds the row by its shown name, so a file gone from the disk, whose name is empty, has to
    // be selected by index instead. The ASSERT ends only this helper, not the calling test.
    void selectRow(const QString& name) {
        const auto& rows = pane_->attachmentFiles();
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].name == name)
                pane_->tableView()->selectRow(int(i));
        ASSERT_GE(pane_->selectedRow(), 0) << name.toStdString();
    }
    // Runs the attaching and waits for its end: whether the files were embedded, none when it
    // did not call back.
    std::optional<bool> attach(const QList<QUrl>& urls, bool embed, const std::shared_ptr<MOFolder>& folder,
                               const std::vector<std::shared_ptr<MOVersion>>& versions, int timeout = 20000) {
        // The optional separates three outcomes: true for embedded, false for linked, and empty
        // when the timeout passed without a callback. Comparing with std::optional<bool>(false)
        // therefore fails on a timeout, and testing the optional itself asks only whether the
        // callback came.
        std::optional<bool> result;
        attachFiles(document, urls, embed, folder, versions, [&](bool embedded) { result = embedded; });
        (void)QTest::qWaitFor([&] { return result.has_value(); }, timeout);
        drain();
        return result;
    }

    // Not owned: it points into the window's inspectors column and is looked up again for every
    // test.
    AttachmentViewController* pane_ = nullptr;
    // Deleted with its content when the fixture goes, so tests can reuse file names without
    // meeting each other's files. Linked attachments point into it.
    QTemporaryDir files;
};

TEST_F(Attachments, RowsFollowTheFolderAndTheVersionsSortedByNameIgnoringCaseAndAccents) {
    nl::test::LibraryBuilder build(context);
    auto orion = build.album(QStringLiteral("Orion"));
    // Only this version lies in Orion; the one made next is given no album. The cases below depend
    // on that difference.
    auto inside = build.loose(orion);
    auto outside = version(QStringLiteral("Elsewhere"));
    linked(QStringLiteral("Flat notes.txt"))->addToFolders(orion);
    linked(QStringLiteral("b log.txt"))->addToVersions(inside);
    linked(QStringLiteral("Échelle.txt"))->addToVersions(outside);
    drain();

    // Nothing selected: the placeholder, every command off.
    EXPECT_EQ(pane_->noSelection()->isVisibleTo(pane_->view()), true);
    EXPECT_FALSE(pane_->addButton()->isEnabled());
    EXPECT_FALSE(pane_->validateAction("quickLookAttachment", nullptr));

    // Each case gives a folder, the selected versions and the expected rows in order. The last one
    // shows the sorting: "b log", "Échelle", "Flat notes" is the order of b, e, f, whereas
    // comparing character codes would give "Flat notes", "b log", "Échelle". The third shows that
    // one version outside the selected folder is enough to drop the rows of every version, even
    // those of the version inside.
    const struct {
        const char* what;
        std::shared_ptr<MOFolder> folder;
        std::vector<std::shared_ptr<MOVersion>> versions;
        QStringList names;
    } cases[] = {
        {"the folder alone", orion, {}, {"Flat notes.txt"}},
        {"a version of the folder: its own and its album's",
         orion,
         {inside},
         {"b log.txt", "Flat notes.txt"}},
        {"a version outside the folder: the folder's only", orion, {inside, outside}, {"Flat notes.txt"}},
        {"no folder: each version's and its album's",
         nullptr,
         {outside, inside},
         {"b log.txt", "Échelle.txt", "Flat notes.txt"}},
    };
    // The cases run in order on the same pane, and the checks after the loop build on what the
    // last one leaves: no folder, both versions selected and three rows listed.
    for (const auto& c : cases) {
        selectFolder(c.folder);
        select(c.versions);
        EXPECT_EQ(names(), c.names) << c.what;
        // isVisibleTo asks whether the table would show if the pane's view did, so the check does
        // not need the window to be on screen.
        EXPECT_TRUE(pane_->tableView()->isVisibleTo(pane_->view())) << c.what;
        EXPECT_TRUE(pane_->addButton()->isEnabled()) << c.what;
        EXPECT_FALSE(pane_->removeButton()->isEnabled()) << c.what << ": no row selected";
    }
    // Linked rows carry the badge; a row's selection turns on remove and Quick Look.
    const QModelIndex badge = pane_->tableView()->model()->index(0, 2);
    // Column 2 holds the badge, as a decoration; row 0 is "b log.txt", a linked file.
    EXPECT_FALSE(badge.data(Qt::DecorationRole).isNull());
    selectRow(QStringLiteral("Échelle.txt"));
    EXPECT_TRUE(pane_->removeButton()->isEnabled());
    EXPECT_TRUE(pane_->quickLookButton()->isEnabled());
    EXPECT_EQ(pane_->previewItemURL(), QUrl::fromLocalFile(files.filePath(QStringLiteral("Échelle.txt"))));

    // A file gone from the disk stays listed without a name, and opening it is off.
    ASSERT_TRUE(QFile::remove(files.filePath(QStringLiteral("Échelle.txt"))));
    pane_->reloadData();
    // The empty name sorts first, so the lost file moves from row 1 to row 0, the row the next
    // checks use.
    EXPECT_EQ(names(), (QStringList{QString(), "b log.txt", "Flat notes.txt"}));
    EXPECT_FALSE(pane_->tableView()->model()->flags(pane_->tableView()->model()->index(0, 0)) &
                 Qt::ItemIsEnabled);
    pane_->tableView()->selectRow(0);
    EXPECT_FALSE(pane_->validateAction("openAttachment", nullptr));
    EXPECT_FALSE(pane_->validateAction("openAttachmentWith", nullptr));

    // A locked library lists but does not edit.
    document->lockDocument({});
    drain();
    // The selection is the one for which the loop found this button enabled, so it is the lock
    // that turns it off.
    EXPECT_FALSE(pane_->addButton()->isEnabled());
    EXPECT_FALSE(pane_->removeButton()->isEnabled());
    document->unlockDocument({});
}

TEST_F(Attachments, EmbeddingIsNotUndoableAndReusesTheSameContentLinkingIsUndoable) {
    auto first = version(QStringLiteral("First"));
    auto second = version(QStringLiteral("Second"));
    drain();
    // Starts from an empty history, so that canUndo() and undo() below speak of the attach and not
    // of the setup.
    undo()->removeAllActions();

    // Linked: the file stays where it is, and the attach is one undo step.
    const QUrl log = file(QStringLiteral("guiding log.txt"), "RMS 0.6\"");
    ASSERT_EQ(attach({log}, false, nullptr, {first}), std::optional<bool>(false));
    ASSERT_EQ(first->attachments().size(), 1u);
    EXPECT_FALSE(first->attachments().front()->isManaged());
    EXPECT_EQ(first->attachments().front()->resolveURL(), log);
    ASSERT_TRUE(undo()->canUndo());
    undo()->undo();
    drain();
    EXPECT_TRUE(first->attachments().empty()) << "undo takes the link back";
    // Cleared again so that the canUndo() check after embedding cannot be answered by anything
    // left from the link.
    undo()->removeAllActions();

    // Embedded: copied into the package, outside the undo history.
    const QUrl spectrum = file(QStringLiteral("spectrum.csv"), QByteArray(300000, 'x'));
    ASSERT_EQ(attach({spectrum}, true, nullptr, {first}), std::optional<bool>(true));
    ASSERT_EQ(first->attachments().size(), 1u);
    const auto embedded = first->attachments().front();
    EXPECT_TRUE(embedded->isManaged());
    const QString copy = embedded->resolveURL().toLocalFile();
    // The added slash makes this a test for being inside the package: without it, a path in a
    // sibling such as "Test.nllibrary2" would pass for "Test.nllibrary".
    EXPECT_TRUE(copy.startsWith(document->packagePath() + QLatin1Char('/'))) << copy.toStdString();
    QFile copied(copy);
    ASSERT_TRUE(copied.open(QIODevice::ReadOnly));
    EXPECT_EQ(copied.readAll(), QByteArray(300000, 'x'));
    EXPECT_FALSE(undo()->canUndo()) << "embedding registers no undo step";

    // The same content under another name: the attachment is reused, nothing copied again.
    const QUrl again = file(QStringLiteral("spectrum copy.csv"), QByteArray(300000, 'x'));
    ASSERT_EQ(attach({again}, true, nullptr, {second}), std::optional<bool>(true));
    ASSERT_EQ(second->attachments().size(), 1u);
    // Equal uuids mean both versions share one attachment object, not two that merely have the
    // same content.
    EXPECT_EQ(second->attachments().front()->uuid(), embedded->uuid());
    // Counts the whole context: one object for two embeds, and none left over from the link that
    // was undone.
    EXPECT_EQ(contextops::fetchObjectsForEntity<MOAttachmentFile>(context).size(), 1u);

    // A file that cannot be read is skipped; nothing attached, no callback.
    EXPECT_FALSE(attach({QUrl::fromLocalFile(files.filePath(QStringLiteral("missing")))}, true, nullptr,
                        {second}, 1500));
    EXPECT_EQ(second->attachments().size(), 1u);
}

// Each run's row in Activity ends as other jobs' rows do: finished, with "Completed in …", or
// saying why nothing was attached.
TEST_F(Attachments, EachRunEndsItsActivityRowWithItsOutcome) {
    auto v = version(QStringLiteral("M 42"));
    drain();
    // The document hands out a more general activity type; snapshot() and removeInactiveItems()
    // are called on the concrete service.
    const auto service =
        std::dynamic_pointer_cast<document::LibraryActivityService>(document->activityService());
    ASSERT_TRUE(service);
    const struct {
        const char* what;
        bool embed;
        bool readable;
        QString title;
        QString subtitle;
    } cases[] = {
        {"linked", false, true, "Linking Attachments", "Completed in "},
        {"embedded", true, true, "Embedding Attachments", "Completed in "},
        {"unreadable, linked", false, false, "Linking Attachments", "No file could be attached"},
        {"unreadable, embedded", true, false, "Embedding Attachments", "No file could be attached"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Clears the finished row of the previous case. If it stayed, the wait below could be met
        // by the old row before the new one appears, or never be met once there were two.
        service->removeInactiveItems();
        ++n;
        // The counter gives every readable file its own name and content: the first is "log 1.txt"
        // containing "1", the second "log 2.txt" containing "2".
        const QUrl url = c.readable ? file(QStringLiteral("log %1.txt").arg(n), QByteArray::number(n))
                                    : QUrl::fromLocalFile(files.filePath(QStringLiteral("missing")));
        // No callback is passed; the end of the run is read from its activity row, which also
        // works where nothing gets attached.
        attachFiles(document, {url}, c.embed, nullptr, {v}, nullptr);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                // Both conditions are needed: no active item is also true before the row exists,
                // and a single item is also true while the job is still running.
                const auto shown = service->snapshot();
                return shown.activeCount == 0 && shown.items.size() == 1;
            },
            20000))
            << c.what << ": the row never finished";
        const auto item = service->snapshot().items.front();
        EXPECT_EQ(item->title(), c.title) << c.what;
        // Compared by its start only, because the elapsed time that follows "Completed in" varies.
        EXPECT_TRUE(item->subtitle().startsWith(c.subtitle))
            << c.what << ": " << item->subtitle().toStdString();
        drain();
    }
}

// Show in File Manager hands the file to the file manager, and says so when none could show it.
TEST_F(Attachments, ShowInFileManagerSaysWhenNoFileManagerCouldShowTheFile) {
    nl::test::LibraryBuilder build(context);
    auto orion = build.album(QStringLiteral("Orion"));
    linked(QStringLiteral("guiding.log"))->addToFolders(orion);
    drain();
    selectFolder(orion);
    selectRow(QStringLiteral("guiding.log"));
    QStringList shown;
    // Stands in for the real file manager: it records the path and reports success, so no alert is
    // expected.
    document::fileviewer::setShowItemHandler([&](const QString& path) {
        shown << path;
        return true;
    });
    pane_->showAttachmentInFinder(QVariant());
    EXPECT_EQ(shown, QStringList{files.filePath(QStringLiteral("guiding.log"))});
    EXPECT_TRUE(alerts->alerts.empty());

    // Now both ways fail, showing the item itself and opening its folder, which is the case that
    // must end in an alert.
    document::fileviewer::setShowItemHandler([](const QString&) { return false; });
    document::fileviewer::setOpenFolderHandlerForTesting([](const QString&) { return false; });
    pane_->showAttachmentInFinder(QVariant());
    drain();
    // The handlers are set through free functions and not on the fixture, so they are reset here,
    // before an ASSERT that could leave the test early. The first one also captured a local
    // variable of this test.
    document::fileviewer::setShowItemHandler(nullptr);
    document::fileviewer::setOpenFolderHandlerForTesting(nullptr);
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(alerts->alerts[0].messageText,
              QStringLiteral("The attachment “guiding.log” cannot be shown in a file manager."));
}

TEST_F(Attachments, RemovingAnEmbeddedFileIsAskedAndFinalALinkedOneIsUndoable) {
    auto v = version(QStringLiteral("M 31"));
    ASSERT_EQ(attach({file(QStringLiteral("embedded.txt"), "e")}, true, nullptr, {v}),
              std::optional<bool>(true));
    linked(QStringLiteral("linked.txt"))->addToVersions(v);
    drain();
    undo()->removeAllActions();
    select({v});
    ASSERT_EQ(names(), (QStringList{"embedded.txt", "linked.txt"}));

    selectRow(QStringLiteral("embedded.txt"));
    // The answer is an index into the alert's buttons: 0 is "Remove Attachment" and 1 is "Cancel".
    alerts->answer = 1; // Cancel
    pane_->removeAttachment(QVariant());
    drain();
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(alerts->alerts.front().messageText,
              QStringLiteral("Are you sure you want to remove the managed attachment “embedded.txt”?"));
    EXPECT_EQ(alerts->alerts.front().informativeText, QStringLiteral("You can't undo this action."));
    EXPECT_EQ(alerts->alerts.front().buttons, (QStringList{"Remove Attachment", "Cancel"}));
    EXPECT_EQ(names(), (QStringList{"embedded.txt", "linked.txt"})) << "Cancel changes nothing";

    alerts->answer = 0;
    // The row is not selected again: the second attempt relies on the selection surviving the
    // cancelled one.
    pane_->removeAttachment(QVariant());
    drain();
    EXPECT_EQ(names(), QStringList{"linked.txt"});
    EXPECT_EQ(v->attachments().size(), 1u);
    EXPECT_FALSE(undo()->canUndo()) << "an embedded removal is not undoable";

    selectRow(QStringLiteral("linked.txt"));
    pane_->removeAttachment(QVariant());
    drain();
    // The presenter keeps all alerts of the test, so 2 means the two questions about the embedded
    // file and none for the linked one.
    EXPECT_EQ(alerts->alerts.size(), 2u) << "a linked file is removed without asking";
    EXPECT_TRUE(names().isEmpty());
    EXPECT_TRUE(v->attachments().empty());
    EXPECT_EQ(undo()->undoActionName(), QStringLiteral("Remove Attachment"));
    EXPECT_TRUE(QFileInfo::exists(files.filePath(QStringLiteral("linked.txt"))))
        << "the linked file is untouched";
    // Undo can bring the row back with its name because removing a link leaves the file on disk.
    undo()->undo();
    drain();
    EXPECT_EQ(names(), QStringList{"linked.txt"});
}

TEST_F(Attachments, WithNobodyToAskAnEmbeddedFileStays) {
    // A library made without an alert presenter: its stand-in would answer "Remove Attachment".
    auto o = options();
    o.alertPresenter = nullptr;
    o.windowControllerFactory = app::LibraryWindowController::factory();
    const auto unasked = makeDocument(QStringLiteral("Unasked.nllibrary"), o);
    ASSERT_TRUE(unasked);
    // Guards the premise: with a presenter in place the rest would test the ordinary question
    // instead.
    ASSERT_FALSE(unasked->hasAlertPresenter());
    auto* otherWindow = dynamic_cast<app::LibraryWindowController*>(unasked->mainWindowController().get());
    ASSERT_TRUE(otherWindow);
    otherWindow->setPersona(Persona::Library);
    auto* otherPane = qobject_cast<InspectorsViewController*>(otherWindow->inspectorsViewController());
    ASSERT_TRUE(otherPane);
    otherPane->showInspector(app::inspector_tags::Attachments);
    drain();
    auto* attachments = qobject_cast<AttachmentViewController*>(
        otherPane->viewControllerWithTag(app::inspector_tags::Attachments));
    ASSERT_TRUE(attachments);
    // The version must come from the second document's own context, not from the fixture's,
    // because it is attached to and selected there.
    auto v = nl::test::LibraryBuilder(unasked->managedObjectContext()).version();
    std::optional<bool> embedded;
    attachFiles(unasked, {file(QStringLiteral("log.txt"), "l")}, true, nullptr, {v},
                [&](bool e) { embedded = e; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return embedded.has_value(); }, 20000));
    // The selection is stored in this document first and announced second, so whoever handles the
    // event finds the versions already set.
    unasked->setSelectedVersions({v});
    unasked->post(document::events::DidSelectVersions{document::versionUUIDs(VersionSet{v})}, nullptr);
    drain();
    // Without a listed row there would be nothing to remove, and the check that the file stays
    // would pass for the wrong reason.
    ASSERT_EQ(attachments->attachmentFiles().size(), 1u);
    attachments->tableView()->selectRow(0);
    attachments->removeAttachment(QVariant());
    drain();
    EXPECT_EQ(v->attachments().size(), 1u) << "an embedded file is never removed unasked";
    EXPECT_EQ(attachments->attachmentFiles().size(), 1u);
    // The fixture's presenter belongs to the other library and must not have been asked in its
    // place.
    EXPECT_TRUE(alerts->alerts.empty());
}

TEST_F(Attachments, ThePanelsAccessoryOffersTheFolderOnlyWhenBothTargetsAreEditable) {
    nl::test::LibraryBuilder build(context);
    auto orion = build.album(QStringLiteral("Orion"));
    auto vault = build.album(QStringLiteral("Vault"));
    vault->setLocked(true);
    auto v = build.loose(orion);
    // The three flags at the end are: box present, checked, enabled. The box exists whenever there
    // is a folder. It is checked when the folder is preferred and not locked, and can be changed
    // only when the folder is unlocked and versions are given too. So a folder alone is checked
    // and fixed, being the only target, while the locked "Vault" is unchecked and fixed even
    // though it is preferred.
    const struct {
        const char* what;
        bool toFolder;
        std::shared_ptr<MOFolder> folder;
        std::vector<std::shared_ptr<MOVersion>> versions;
        bool hasBox, on, enabled;
    } cases[] = {
        {"navigator: a folder, no versions", true, orion, {}, true, true, false},
        {"browser: folder and versions", false, orion, {v}, true, false, true},
        {"pane with Alt: the folder preferred", true, orion, {v}, true, true, true},
        {"a locked folder", true, vault, {v}, true, false, false},
        {"no folder", false, nullptr, {v}, false, false, false},
    };
    for (const auto& c : cases) {
        // The view is created without a parent here, so the test takes ownership and deletes it
        // after each case.
        std::unique_ptr<QWidget> view(attachFileAccessoryView(c.toFolder, c.folder, c.versions));
        auto* group = view->findChild<QButtonGroup*>(QStringLiteral("attachMode"));
        ASSERT_TRUE(group) << c.what;
        EXPECT_EQ(group->checkedId(), 1) << c.what << ": linking comes first";
        auto* box = view->findChild<QCheckBox*>(QStringLiteral("attachToFolder"));
        ASSERT_EQ(box != nullptr, c.hasBox) << c.what;
        // The case without a folder has to stop here, since the next check reads the folder's
        // name.
        if (!box)
            continue;
        EXPECT_EQ(box->text(), QStringLiteral("Attach to album “%1”").arg(c.folder->name())) << c.what;
        EXPECT_EQ(box->isChecked(), c.on) << c.what;
        EXPECT_EQ(box->isEnabled(), c.enabled) << c.what;
    }
}

// The browser's Attach File through the installed panel: chosen, embedded or linked, to the
// clicked versions; a link is the undo step "Attach File".
TEST_F(Attachments, AttachFileOpensThePanelAndAttachesTheChosenFile) {
    nl::test::LibraryBuilder build(context);
    auto orion = build.album(QStringLiteral("Orion"));
    auto v = build.loose(orion);
    drain();
    select({v});
    auto* browser = qobject_cast<browser::BrowserController*>(window->browserViewController());
    ASSERT_TRUE(browser);
    ASSERT_TRUE(browser->validateAction("attachFile", nullptr)) << "the installed panel enables the item";
    const QUrl log = file(QStringLiteral("session log.txt"), "clear");

    // Returns with the panel open instead of waiting for it to close, which lets the test find the
    // panel and operate it.
    browser->editCommands().attachFile(QVariant());
    QFileDialog* panel = window->mainWindow()->findChild<QFileDialog*>(QStringLiteral("attachmentPanel"));
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    EXPECT_EQ(panel->fileMode(), QFileDialog::ExistingFiles);
    ASSERT_TRUE(panel->findChild<QRadioButton*>(QStringLiteral("attachLink"))->isChecked());
    // Set before selectFile, because the bare file name is looked up in the panel's current
    // directory.
    panel->setDirectory(files.path());
    panel->selectFile(QStringLiteral("session log.txt"));
    // QFileDialog makes accept() protected while QDialog has it public; the call is virtual, so it
    // still runs the file dialog's own version with its handling of the chosen files.
    static_cast<QDialog*>(panel)->accept(); // the panel's own accept, as its Select button
    EXPECT_TRUE(QTest::qWaitFor([&] { return !v->attachments().empty(); }, 20000));
    drain();
    ASSERT_EQ(v->attachments().size(), 1u);
    EXPECT_FALSE(v->attachments().front()->isManaged());
    EXPECT_EQ(v->attachments().front()->resolveURL(), log);
    EXPECT_EQ(undo()->undoActionName(), QStringLiteral("Attach File"));
}

// Two files chosen together, one of them named with double quotes: the panel's field lists both,
// each quoted, and both are attached.
TEST_F(Attachments, TwoFilesOneNamedWithDoubleQuotesAreAttachedTogether) {
    nl::test::LibraryBuilder build(context);
    auto v = build.loose(build.album(QStringLiteral("Orion")));
    drain();
    select({v});
    auto* browser = qobject_cast<browser::BrowserController*>(window->browserViewController());
    ASSERT_TRUE(browser);
    const QString odd = QStringLiteral("-odd \"quoted\" n\u00E4me \u00FC.txt");
    const QUrl oddURL = file(odd, "odd");
    const QUrl bigURL = file(QStringLiteral("big50.bin"), "big");

    browser->editCommands().attachFile(QVariant());
    auto* panel = window->mainWindow()->findChild<QFileDialog*>(QStringLiteral("attachmentPanel"));
    ASSERT_TRUE(panel);
    panel->setDirectory(files.path());
    // "fileNameEdit" and "listView" are the object names inside Qt's own widget file dialog, so
    // this needs the panel to be that one and not a native dialog.
    auto* field = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_TRUE(field);
    auto* list = panel->findChild<QListView*>(QStringLiteral("listView"));
    ASSERT_TRUE(list);
    // The dialog's file model fills in the background. The directory holds just the two files
    // written above, so two rows mean both can be selected.
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->model()->rowCount(list->rootIndex()) == 2; }, 10000));
    // The quotes inside the odd name are not escaped, so the field reads "-odd "quoted" näme
    // ü.txt" "big50.bin" and the dialog has to find where each name ends.
    field->setText(QStringLiteral("\"%1\" \"big50.bin\"").arg(odd)); // as the panel shows two chosen files
    // Two selected rows show that the text was understood as two existing files before anything is
    // accepted.
    EXPECT_EQ(list->selectionModel()->selectedRows().size(), 2);
    static_cast<QDialog*>(panel)->accept();
    EXPECT_TRUE(QTest::qWaitFor([&] { return v->attachments().size() == 2; }, 20000));
    drain();
    // A set, so the check does not depend on the order in which the two files were attached.
    QSet<QUrl> attached;
    for (const auto& attachment : v->attachments())
        attached.insert(attachment->resolveURL());
    EXPECT_EQ(attached, (QSet<QUrl>{oddURL, bigURL}));
}

// The open pane lists what Attach File attached, to a loose version or a stack, embedded or
// linked, without another selection first.
TEST_F(Attachments, ThePaneListsWhatAttachFileAttachedAtOnce) {
    nl::test::LibraryBuilder build(context);
    auto orion = build.album(QStringLiteral("Orion"));
    auto loose = build.loose(orion);
    auto stack = build.explicitStack(orion, 2)->stackVersion();
    drain();
    auto* browser = qobject_cast<browser::BrowserController*>(window->browserViewController());
    ASSERT_TRUE(browser);
    const struct {
        const char* what;
        std::shared_ptr<MOVersion> version;
        bool embed;
    } cases[] = {
        {"loose, linked", loose, false},
        {"stack, linked", stack, false},
        {"stack, embedded", stack, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        select({c.version});
        const QStringList before = names();
        // A new name and content each round. The embedded "log 3.txt" thus differs from the
        // earlier files and gets a row of its own.
        const QString name = QStringLiteral("log %1.txt").arg(++n);
        file(name, name.toUtf8());
        browser->editCommands().attachFile(QVariant());
        // QPointer turns null when the dialog is deleted. The end of the round waits for that, so
        // the next lookup by object name cannot return the old panel.
        QPointer<QFileDialog> panel =
            window->mainWindow()->findChild<QFileDialog*>(QStringLiteral("attachmentPanel"));
        ASSERT_TRUE(panel);
        panel
            ->findChild<QRadioButton*>(c.embed ? QStringLiteral("attachEmbed") : QStringLiteral("attachLink"))
            ->setChecked(true);
        panel->setDirectory(files.path());
        panel->selectFile(name);
        static_cast<QDialog*>(panel)->accept();
        // Waits for one attachment more than the rows listed before: from 0 to 1 for the loose
        // version and for the stack's first round, from 1 to 2 for its second. This works because
        // the album has no attachments of its own to add to the rows.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return c.version->attachments().size() > std::size_t(before.size()); }, 20000));
        drain();
        // No selection is made between accepting the panel and this check, so the pane must have
        // refreshed by itself.
        EXPECT_TRUE(names().contains(name)) << names().join(u',').toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return panel.isNull(); }, 5000)) << "the panel closes";
    }
}

// A file name with spaces and a semicolon reaches the application as one argument.
TEST_F(Attachments, OpenWithHandsTheFileAsOneArgument) {
    auto v = version();
    linked(QStringLiteral("night log; rm -rf x.txt"))->addToVersions(v);
    drain();
    select({v});
    selectRow(QStringLiteral("night log; rm -rf x.txt"));

    const QString out = files.filePath(QStringLiteral("arguments"));
    const QString script = files.filePath(QStringLiteral("record.sh"));
    {
        // The braces close the script before it is run, so its full text is on disk by then.
        QFile recorder(script);
        ASSERT_TRUE(recorder.open(QIODevice::WriteOnly));
        // The script writes its argument count and first argument to a temporary name and then
        // renames it. The result therefore appears complete under its final name, and the wait for
        // that file to exist cannot catch it half written.
        recorder.write(
            QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '%1.tmp' && mv '%1.tmp' '%1'\n")
                .arg(out)
                .toUtf8());
        recorder.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const QString entry = files.filePath(QStringLiteral("recorder.desktop"));
    {
        QFile desktop(entry);
        ASSERT_TRUE(desktop.open(QIODevice::WriteOnly));
        // %f is the desktop entry code for a single file; arg() replaces only numbered markers, so
        // it stays in the text while %1 becomes the script's path.
        desktop.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=Recorder\nExec=%1 %f\n"
                                     "MimeType=text/plain;\n")
                          .arg(script)
                          .toUtf8());
    }
    const auto application = openwith::readDesktopEntry(entry, QStringLiteral("recorder.desktop"));
    ASSERT_TRUE(application);
    pane_->openAttachmentWith(*application);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(out); }, 10000));
    QFile recorded(out);
    ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
    // The first line is the count, the second the whole path. Had a shell split the name at its
    // spaces, there would be five or fewer pieces and the first would end at "night".
    EXPECT_EQ(QString::fromUtf8(recorded.readAll()),
              QStringLiteral("1\n%1\n").arg(files.filePath(QStringLiteral("night log; rm -rf x.txt"))));
}

// On a real display: the pane at the bottom of the column, listing two files with their badge.
TEST_F(Attachments, ScreenshotAttachmentsPane) {
    // On other platforms the test is skipped before a window is shown, so an ordinary run does not
    // check the drawing.
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the inspectors_screenshots test)";
    }
    QMainWindow* main = nl::test::showLibraryWindow(*window, {1200, 800});
    ASSERT_TRUE(main);
    auto v = version(QStringLiteral("M 42"));
    linked(QStringLiteral("Guiding log.txt"))->addToVersions(v);
    ASSERT_EQ(attach({file(QStringLiteral("Spectrum.csv"), "1,2,3")}, true, nullptr, {v}),
              std::optional<bool>(true));
    select({v});
    pane_->reloadData();
    // The picture is taken only after the window has settled, so that it does not catch a layout
    // or repaint halfway.
    ASSERT_TRUE(nl::test::waitUntilSettled(*main));
    QWidget* view = pane_->view();
    ASSERT_TRUE(view->isVisible());
    const QImage shot = nl::test::screenshot(*main);
    nl::test::keepScreenshot(shot, QStringLiteral("inspectors-attachments-pane.png"));
    // The viewport is the area of the rows without the headers, so header text cannot make an
    // empty table pass the ink check.
    QWidget* table = pane_->tableView()->viewport();
    const QColor background = table->palette().color(QPalette::Base);
    EXPECT_GT(nl::test::inkIn(shot, nl::test::rectInShot(*main, *table), background), 150)
        << "the rows are not drawn";
    EXPECT_EQ(names(), (QStringList{"Guiding log.txt", "Spectrum.csv"}));
}

} // namespace
} // namespace nl::inspectors::test
