// The document's own commands: compaction (what it removes and what it must leave, refusal
// while a service works, saving first), stopping tasks with a question the user can turn off,
// time stamps by tag, and the search field's empty action.

#include "DocumentTestSupport.h"
#include "LibraryTool.h"
#include "document/DocumentActions.h"
#include "document/LibraryActivityService.h"
#include "document/LibraryPackage.h"
#include "model/ContextOperations.h"
#include "model/MOAttachmentFile.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "render/previews/RenderPreviews.h"
#include "support/ExpectedAssertions.h"

#include <QFile>
#include <QUuid>

namespace nl::document::test {
namespace {

using nl::test::holdsValue;
using nl::test::LibraryBuilder;

// The braces are left off so that the result is the bare 36-character form, which the tests use as
// the name of a folder or, with ".rtf" added, of a note. Each call gives a fresh value, so a path
// built from it belongs to no object in the library.
QString newUuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// The parent folders are made first because QFile creates a missing file but not a missing folder.
// The ASSERT leaves only this helper when it fails; the calling test records the failure and goes
// on.
void writeFile(const QString& path, const QByteArray& bytes = "x") {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

// Builds the sharded place of an object in the package: folder, then the first two characters of
// the name, then the whole name. "cd-short" in "Masters" gives "Masters/cd/cd-short". Callers add
// a file name when the object is a folder, and nothing when the name is itself the file.
QString objectPath(const QString& package, const QString& folder, const QString& name) {
    return QDir(package).filePath(QStringLiteral("%1/%2/%3").arg(folder, name.left(2), name));
}

// Answers every alert with the given button and suppression box, on the main queue.
class AnsweringPresenter final : public AlertPresenter {
public:
    // The response is copied when the alert is shown, so changing the button afterwards affects
    // only later alerts. The completion runs after this call has returned, so a test must drain or
    // wait on the main queue before it looks at the outcome.
    void present(const Alert& alert, LibraryDocumentWindowController*, Completion completion) override {
        alerts.push_back(alert);
        const AlertResponse response{button, suppressed};
        dispatch::Queue::main()->async([completion = std::move(completion), response] { completion(response); });
    }
    std::vector<Alert> alerts;
    // Index into the alert's buttons: 0 is the action ("Compact" or "Stop Tasks") and 1 is
    // "Cancel".
    int button = 0;
    bool suppressed = false;
};

class DocumentActionsTest : public DocumentFixture {
protected:
    // Keeps the fixture's clock, engine, service and console, and swaps only the presenter. A
    // document opened without these options would put its questions to the fixture's scripted
    // presenter, and the button set here would have no effect.
    LibraryDocument::Options actionOptions() {
        auto o = options();
        o.alertPresenter = presenter;
        return o;
    }

    // Runs a compaction that answers "Compact" and waits for its end.
    actions::CompactionResult compact(const std::shared_ptr<LibraryDocument>& document) {
        // Stays empty until the completion has run, which is what the wait below tests. A result
        // that was refused or cancelled still counts as an answer.
        std::optional<actions::CompactionResult> result;
        actions::CompactionOptions options;
        // Records the versions handed to the picture step, so a test can check them without
        // writing any picture files. The list is not cleared between two compactions in the same
        // test.
        options.compactVersion = [this](const QString& uuid) { compactedVersions << uuid; };
        options.completion = [&](const actions::CompactionResult& r) { result = r; };
        actions::compactLibrary(*document, options);
        // EXPECT and not ASSERT, because a function that returns a value cannot use gtest's ASSERT
        // macros. If the wait fails, the caller gets a default result and the test is already
        // marked as failed.
        EXPECT_TRUE(runUntil([&] { return result.has_value(); }));
        return result.value_or(actions::CompactionResult{});
    }

    std::shared_ptr<AnsweringPresenter> presenter = std::make_shared<AnsweringPresenter>();
    QStringList compactedVersions;
};

// One compaction runs over a table of files that each differ from a removable one in a single
// respect: the name is known, is no UUID, is too short, or belongs to a file where a folder is
// expected. Each row carries its expected fate and the reason printed on a mismatch.
TEST_F(DocumentActionsTest, CompactionRemovesOnlyWhatNoObjectNames) {
    auto document = makeDocument(QStringLiteral("Test.nllibrary"), actionOptions());
    ASSERT_TRUE(document);
    const QString package = document->packagePath();
    auto context = document->managedObjectContext();
    LibraryBuilder build(context);
    auto album = build.album(QStringLiteral("Album"));
    auto version = build.loose(album);
    const QString master = version->master()->uuid();
    // Unsaved until the compaction saves it: its files must survive.
    context->processPendingChanges();
    // A precondition for the save count below: with nothing unsaved, the extra save would not show
    // that the compaction stores new objects before it looks for strays.
    ASSERT_TRUE(document->isDocumentEdited());

    const QString unknown = newUuid();
    struct Item {
        QString path;
        bool kept;
        const char* why;
    };
    // The order matters in one place: the second row, the unknown master, is read again by index
    // at the end. The name made of "ab" and 34 times "x" has the right length of 36, so it
    // survives only if the form of the name is checked and not just its length.
    const std::vector<Item> items{
        {objectPath(package, QStringLiteral("Masters"), master) + QStringLiteral("/m.FITS"), true, "a master's folder"},
        {objectPath(package, QStringLiteral("Masters"), unknown) + QStringLiteral("/u.FITS"), false, "no master's"},
        {objectPath(package, QStringLiteral("Masters"), QStringLiteral("ab") + QString(34, u'x')) + QStringLiteral("/f"),
         true, "36 characters that are no UUID"},
        {objectPath(package, QStringLiteral("Masters"), QStringLiteral("cd-short")) + QStringLiteral("/f"), true,
         "a shorter name"},
        {objectPath(package, QStringLiteral("Masters"), newUuid()), true, "a file with a UUID name"},
        {objectPath(package, QStringLiteral("Versions"), version->uuid()) + QStringLiteral("/o.plist"), true,
         "a version's folder"},
        {objectPath(package, QStringLiteral("Versions"), newUuid()) + QStringLiteral("/o.plist"), false,
         "no version's"},
        {objectPath(package, QStringLiteral("Notes"), album->uuid() + QStringLiteral(".rtf")), true, "a folder's note"},
        {objectPath(package, QStringLiteral("Notes"), version->uuid() + QStringLiteral(".rtf")), true,
         "a version's note"},
        {objectPath(package, QStringLiteral("Notes"), newUuid() + QStringLiteral(".rtf")), false, "nobody's note"},
        {QDir(package).filePath(QStringLiteral("Attachments/ef/keep/file")), true, "attachments are not scanned"},
    };
    for (const Item& item : items)
        writeFile(item.path);
    // Taken after the setup and just before the compaction, so the difference counts only the
    // compaction's own save.
    const int saves = document->completedSaveCount();

    const auto result = compact(document);
    EXPECT_FALSE(result.refused);
    // ASSERT, since the next lines index the first alert and must not run on an empty list.
    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_EQ(presenter->alerts[0].messageText, QStringLiteral("Are you sure you want to compact the library?"));
    EXPECT_EQ(presenter->alerts[0].buttons, (QStringList{QStringLiteral("Compact"), QStringLiteral("Cancel")}));
    for (const Item& item : items)
        EXPECT_EQ(QFileInfo::exists(item.path), item.kept) << item.why;
    // The three rows marked false: one folder under Masters, one under Versions and one file under
    // Notes.
    EXPECT_EQ(result.removed.size(), 3);
    EXPECT_TRUE(result.failures.isEmpty());
    // Saved first; every version's pictures compacted; the emptied prefix folders are gone.
    EXPECT_EQ(document->completedSaveCount(), saves + 1);
    EXPECT_FALSE(document->isDocumentEdited());
    EXPECT_TRUE(compactedVersions.contains(version->uuid()));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(items[1].path).absolutePath()));
    // The store lies in the same package as the scanned folders and must outlive the clean-up.
    EXPECT_TRUE(QFileInfo::exists(package::storePath(package)));
}

// Attachments that nothing holds any more, as deletions that did not let go of them left them,
// go at the compaction: the records, and the embedded copies in the package; a linked file stays
// where the user keeps it and an attachment a version still holds stays whole. The undo history,
// which could link one of them again, is cleared then, and only then.
TEST_F(DocumentActionsTest, CompactionRemovesAttachmentsThatNothingHolds) {
    auto document = makeDocument(QStringLiteral("Test.nllibrary"), actionOptions());
    ASSERT_TRUE(document);
    const QString package = document->packagePath();
    auto context = document->managedObjectContext();
    const auto undo = context->undoManager();
    ASSERT_TRUE(undo);
    LibraryBuilder build(context);
    auto album = build.album(QStringLiteral("Album"));
    auto holder = build.loose(album);
    auto gone = build.loose(album);
    auto goneAlbum = build.album(QStringLiteral("Gone"));
    // Writes a file beside the package in the fixture's temporary folder, with its own name as
    // content, and returns its URL. These stand for the files the user keeps outside the library.
    const auto outside = [&](const QString& name) {
        writeFile(path(name), name.toUtf8());
        return QUrl::fromLocalFile(path(name));
    };
    // The second argument decides between embedding a copy in the package (true) and linking to
    // the file where it is (false). Only "linked.txt" below is linked.
    ASSERT_TRUE(holder->attachFileWithURL(outside(QStringLiteral("held.txt")), true));
    // The leading dash, quotes, spaces and accented letters check that an embedded copy is removed
    // whatever its file is called.
    ASSERT_TRUE(gone->attachFileWithURL(outside(QStringLiteral("-odd \"q\" 'x' \u00f1\u00e9.txt")), true));
    ASSERT_TRUE(gone->attachFileWithURL(outside(QStringLiteral("linked.txt")), false));
    ASSERT_TRUE(goneAlbum->attachFileWithURL(outside(QStringLiteral("album.txt")), true));
    const auto attachments = contextops::fetchObjectsForEntity<MOAttachmentFile>(context);
    // One attachment on the version that stays, two on the version to be deleted and one on the
    // album to be deleted.
    ASSERT_EQ(attachments.size(), 4u);
    // The paths are collected while all four records exist; after the compaction three of them can
    // no longer be asked for their container.
    QStringList containers;
    for (const auto& attachment : attachments)
        containers << attachment->attachmentContainerURL().toLocalFile();
    const QString heldUUID = holder->attachments().front()->uuid();
    // Deleted as the model's delete rules alone do it: the attachments stay without owners.
    context->deleteObject(gone);
    context->deleteObject(goneAlbum);
    ASSERT_TRUE(document->save());
    drain();
    // Drops the history of the setup, so that the rename that follows is the only step that can be
    // undone. The check of canUndo after it matters: with an empty history, the later check that
    // the compaction cleared it would pass without proving anything.
    undo->removeAllActions();
    album->setName(QStringLiteral("Renamed"));
    drain();
    ASSERT_TRUE(undo->canUndo());

    auto result = compact(document);
    EXPECT_FALSE(result.refused);
    const auto left = contextops::fetchObjectsForEntity<MOAttachmentFile>(context);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.front()->uuid(), heldUUID);
    for (const QString& container : containers) {
        // A container's path ends in its attachment's UUID, so this is true for exactly one of the
        // four, and the other three must be absent.
        const bool held = container.endsWith(heldUUID);
        EXPECT_EQ(QFileInfo::exists(container), held) << container.toStdString();
    }
    for (const char* name : {"held.txt", "linked.txt", "album.txt"})
        EXPECT_TRUE(QFileInfo::exists(path(QString::fromLatin1(name)))) << "the user's own " << name;
    EXPECT_FALSE(undo->canUndo());
    EXPECT_FALSE(document->isDocumentEdited());
    EXPECT_TRUE(librarytool::checkLibrary(package).isEmpty());

    // Nothing left to release: the history stays.
    album->setName(QStringLiteral("Again"));
    drain();
    ASSERT_TRUE(undo->canUndo());
    // The same document is compacted again with a fresh undo step and no ownerless attachment. The
    // history surviving here shows that clearing it depends on something being released and not on
    // the compaction itself.
    result = compact(document);
    EXPECT_FALSE(result.refused);
    EXPECT_TRUE(undo->canUndo());
    EXPECT_EQ(contextops::fetchObjectsForEntity<MOAttachmentFile>(context).size(), 1u);
}

TEST_F(DocumentActionsTest, CompactionWithoutNotesOrAnswerCancelledDoesNothingHarmful) {
    auto document = makeDocument(QStringLiteral("Test.nllibrary"), actionOptions());
    ASSERT_TRUE(document);
    const QString stray = objectPath(document->packagePath(), QStringLiteral("Versions"), newUuid()) + QStringLiteral("/x");
    writeFile(stray);
    presenter->button = 1; // "Cancel"
    auto cancelled = compact(document);
    // A cancelled question is reported through the error, not through the refused flag, which is
    // for a library that is busy.
    EXPECT_TRUE(cancelled.error && cancelled.error->isCancelled());
    EXPECT_TRUE(QFileInfo::exists(stray));
    presenter->button = 0;
    // The same stray goes once the answer is "Compact", so it was the cancelling that spared it
    // before and not a path the scan overlooks.
    auto result = compact(document);
    EXPECT_FALSE(result.refused);
    EXPECT_FALSE(QFileInfo::exists(stray));
}

TEST_F(DocumentActionsTest, CompactionStoppedBetweenFilesLeavesTheLibraryWhole) {
    auto document = makeDocument(QStringLiteral("Test.nllibrary"), actionOptions());
    ASSERT_TRUE(document);
    const QString package = document->packagePath();
    auto context = document->managedObjectContext();
    LibraryBuilder build(context);
    auto album = build.album(QStringLiteral("Album"));
    // Three files for each of four versions, twelve in all: the master's, the version's and the
    // note. They are checked only after the library has been closed.
    QStringList kept; // files of objects the library names
    for (int i = 0; i < 4; ++i) {
        auto version = build.loose(album);
        kept << objectPath(package, QStringLiteral("Masters"), version->master()->uuid()) + QStringLiteral("/m.FITS")
             << objectPath(package, QStringLiteral("Versions"), version->uuid()) + QStringLiteral("/o.plist")
             << objectPath(package, QStringLiteral("Notes"), version->uuid() + QStringLiteral(".rtf"));
    }
    for (const QString& file : kept)
        writeFile(file);
    // Each stray lies in a UUID folder of its own, so every one counts as a separate removed item.
    QStringList strays;
    for (int i = 0; i < 12; ++i) {
        strays << objectPath(package, QStringLiteral("Versions"), newUuid()) + QStringLiteral("/o.plist");
        writeFile(strays.back());
    }
    const auto versions = contextops::countObjectsForEntity<MOVersion>(context);

    // Stopped once five items are gone: the sixth is never touched, nor any version's pictures.
    for (const bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "stopped after five items" : "run again to the end");
        // Starts without a known total; the compaction fills it in, and the total is checked
        // below.
        auto progress = Progress::makeDiscrete(-1);
        // The handler holds a plain pointer because the progress owns the handler; a shared
        // pointer in it would keep the progress alive through itself.
        if (stop)
            progress->addChangeHandler([p = progress.get()] {
                // The check for an earlier cancel keeps the handler from cancelling a second time
                // if it is called again while the count still stands at 5.
                if (p->completedUnitCount() == 5 && !p->isCancelled())
                    p->cancel();
            });
        std::optional<actions::CompactionResult> result;
        actions::CompactionOptions options;
        options.progress = progress;
        options.completion = [&](const actions::CompactionResult& r) { result = r; };
        actions::startCompaction(*document, options);
        ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
        EXPECT_EQ(result->cancelled, stop);
        EXPECT_EQ(result->error.has_value(), stop);
        EXPECT_EQ(result->removed.size(), stop ? 5 : 7);
        // Strays go before pictures, so a run stopped among the strays has compacted no version at
        // all.
        EXPECT_EQ(result->compactedVersions, stop ? 0 : int(versions));
        // The total is strays found plus versions. With four versions that is 12 + 4 = 16 for the
        // stopped run and 7 + 4 = 11 for the next one.
        EXPECT_EQ(progress->totalUnitCount(), (stop ? 12 : 7) + qint64(versions));
        int left = 0;
        for (const QString& stray : std::as_const(strays))
            left += QFileInfo::exists(stray);
        EXPECT_EQ(left, stop ? 7 : 0);
        EXPECT_TRUE(actions::canCompact(*document)) << "a stopped compaction has ended";
    }

    // Closed and opened again, the library is whole: every object and every file it names.
    document->closeAndWait();
    // The fixture closes every document it still lists at the end of the test, so one that is
    // already closed is taken off the list.
    forget(document);
    for (const QString& file : kept)
        EXPECT_TRUE(QFileInfo::exists(file)) << file.toStdString();
    EXPECT_EQ(librarytool::checkLibrary(package), QStringList());
    // Two layers: the optional says whether the callback has run, the Expected inside says whether
    // opening worked. That is why the document is reached through two dereferences below.
    std::optional<Expected<std::shared_ptr<LibraryDocument>>> opened;
    LibraryDocument::openDocument(package, actionOptions(), [&](auto r) { opened = std::move(r); });
    ASSERT_TRUE(runUntil([&] { return opened.has_value(); }));
    ASSERT_TRUE(opened->has_value()) << opened->error().localizedDescription().toStdString();
    // Hands the reopened document to the fixture, which closes it at tear-down even if a later
    // check fails.
    m_documents.push_back(**opened);
    EXPECT_FALSE((**opened)->isLocked());
    EXPECT_EQ(contextops::countObjectsForEntity<MOVersion>((**opened)->managedObjectContext()), versions);
}

TEST_F(DocumentActionsTest, CompactionDeletesEveryVersionsPicturesOffTheMainThread) {
    auto document = makeDocument(QStringLiteral("Test.nllibrary"), actionOptions());
    ASSERT_TRUE(document);
    auto version = LibraryBuilder(document->managedObjectContext()).version();
    const QString uuid = version->uuid();
    const QString folder = render::RenderPreviews::renderFolder(document->packagePath(), uuid);
    using F = render::RenderPreviews::File;
    QStringList pictures;
    for (const F file : {F::Preview, F::Thumbnail, F::ChannelThumbnails, F::LayerThumbnails}) {
        pictures << render::RenderPreviews::filePath(folder, uuid, file);
        writeFile(pictures.back());
    }
    // Shares the folder with the four pictures but is none of them. It survives only if the
    // pictures are deleted by name and the folder is not removed as a whole.
    const QString other = folder + QStringLiteral("/other.plist");
    writeFile(other);
    std::optional<actions::CompactionResult> result;
    // No compactVersion hook is set here, so the real deletion of pictures is what gets tested.
    actions::CompactionOptions options;
    options.completion = [&](const actions::CompactionResult& r) { result = r; };
    actions::startCompaction(*document, options);
    ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result->compactedVersions, 1);
    for (const QString& picture : std::as_const(pictures))
        EXPECT_FALSE(QFileInfo::exists(picture)) << picture.toStdString();
    EXPECT_TRUE(QFileInfo::exists(other));
}

// A compaction is a row of the library's Activity list like any other job: it ends "Completed in
// …", and cancelling the row stops the work as the sheet's Stop does.
TEST_F(DocumentActionsTest, CompactionShowsInActivityAndItsRowStopsIt) {
    auto document = makeDocument(QStringLiteral("Test.nllibrary"), actionOptions());
    ASSERT_TRUE(document);
    const auto service = std::dynamic_pointer_cast<LibraryActivityService>(document->activityService());
    ASSERT_TRUE(service);
    const QString stray =
        objectPath(document->packagePath(), QStringLiteral("Versions"), newUuid()) + QStringLiteral("/x");
    writeFile(stray);
    // The cancelled pass runs first because it leaves the stray in place; the second pass then has
    // something to remove.
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "the row cancelled" : "to the end");
        // Clears the ended row of the pass before, since the checks below expect exactly one item
        // in the list.
        service->removeInactiveItems();
        std::optional<actions::CompactionResult> result;
        actions::CompactionOptions options;
        options.completion = [&](const actions::CompactionResult& r) { result = r; };
        // Taking over the running of the work gives the test a fixed moment at which the row is
        // already active and nothing has been deleted yet. Cancelling there makes the outcome
        // independent of timing.
        options.runWork = [&](const std::shared_ptr<actions::CompactionWork>& work) {
            const auto shown = service->snapshot();
            EXPECT_EQ(shown.activeCount, 1u);
            // A plain check and not an ASSERT: leaving the lambda early would mean the work is
            // never queued, and the wait below would run out.
            if (!shown.items.empty()) {
                EXPECT_EQ(shown.items.front()->title(), QStringLiteral("Compacting Library"));
                if (cancel && shown.items.front()->progress())
                    shown.items.front()->progress()->cancel();
            }
            // The work runs on a background queue and is finished on the main queue with the value
            // run returned. Both lambdas hold the shared pointer, so the work lives until it has
            // finished.
            dispatch::Queue::global()->async([work] {
                const auto ended = work->run(nullptr);
                dispatch::Queue::main()->async([work, ended] { work->finish(ended); });
            });
        };
        actions::startCompaction(*document, options);
        ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
        EXPECT_EQ(result->cancelled, cancel);
        EXPECT_EQ(QFileInfo::exists(stray), cancel);
        const auto shown = service->snapshot();
        EXPECT_EQ(shown.activeCount, 0u);
        ASSERT_EQ(shown.items.size(), 1u);
        // The title changes to the past tense only when the work reaches its end; a cancelled row
        // keeps the one it started with.
        EXPECT_EQ(shown.items.front()->title(),
                  cancel ? QStringLiteral("Compacting Library") : QStringLiteral("Compacted Library"));
        const QString subtitle = shown.items.front()->subtitle();
        // Only the start is compared, because the time taken differs from run to run.
        EXPECT_TRUE(
            subtitle.startsWith(cancel ? QStringLiteral("Cancelled") : QStringLiteral("Completed in ")))
            << subtitle.toStdString();
    }
}

TEST_F(DocumentActionsTest, CompactionIsRefusedWhileAServiceWorks) {
    auto document = makeDocument(QStringLiteral("Test.nllibrary"), actionOptions());
    ASSERT_TRUE(document);
    LibraryBuilder(document->managedObjectContext()).version();
    document->managedObjectContext()->processPendingChanges();
    ASSERT_OK(document->save());
    // Shows that the command is available on this document before the service starts, so the
    // refusal below can come only from the service.
    EXPECT_TRUE(document->validateUserInterfaceItem(LibraryDocument::Action::CompactLibrary));
    const QString stray = objectPath(document->packagePath(), QStringLiteral("Masters"), newUuid()) + QStringLiteral("/x");
    writeFile(stray);

    // The document was given this same object in its options, so setting the flag is all it takes
    // to make the library look busy.
    importService->active = true;
    EXPECT_FALSE(document->validateUserInterfaceItem(LibraryDocument::Action::CompactLibrary));
    EXPECT_FALSE(actions::canCompact(*document));
    // The completion is called on a refusal too; otherwise the helper's wait would fail here.
    const auto result = compact(document);
    EXPECT_TRUE(result.refused);
    EXPECT_TRUE(QFileInfo::exists(stray));
    EXPECT_TRUE(compactedVersions.isEmpty());
    importService->active = false;
    EXPECT_TRUE(actions::canCompact(*document));
}

TEST_F(DocumentActionsTest, StoppingTasksAsksUntilTheBoxIsTickedEvenOnCancel) {
    auto document = makeDocument(QStringLiteral("Test.nllibrary"), actionOptions());
    ASSERT_TRUE(document);
    // Starts empty and lives only in this test, so a suppression stored by an earlier run or by
    // the user cannot hide the first question.
    auto defaults = UserDefaults::makeInMemory();
    importService->active = true;

    // Cancel without the box: nothing stops, the question comes again.
    presenter->button = 1;
    actions::stopTasks(*document, defaults);
    drain();
    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_TRUE(presenter->alerts[0].showsSuppressionButton);
    EXPECT_EQ(presenter->alerts[0].buttons, (QStringList{QStringLiteral("Stop Tasks"), QStringLiteral("Cancel")}));
    EXPECT_EQ(importService->cancels.load(), 0);
    EXPECT_FALSE(defaults->boolForKey(QStringLiteral("stopTasksAlertSuppression")));

    // Cancel with the box: still nothing stops, but the question is gone from then on.
    presenter->suppressed = true;
    actions::stopTasks(*document, defaults);
    drain();
    EXPECT_EQ(presenter->alerts.size(), 2u);
    EXPECT_EQ(importService->cancels.load(), 0);
    EXPECT_TRUE(defaults->boolForKey(QStringLiteral("stopTasksAlertSuppression")));

    // With the question turned off, tasks are stopped at once although the presenter would still
    // answer "Cancel". The alert count therefore stays at 2 while the service records its first
    // cancel.
    actions::stopTasks(*document, defaults);
    drain();
    EXPECT_EQ(presenter->alerts.size(), 2u);
    EXPECT_EQ(importService->cancels.load(), 1);
    // The engine double adds to this list only when closeExceptImageVersions is called, so
    // stopping tasks reaches the renderer as well as the background service.
    EXPECT_FALSE(engine->kept.empty());
}

TEST_F(DocumentActionsTest, TimeStampsFollowTheTagAndGoOnlyIntoEditableText) {
    // A fixed locale and moment make the expected texts independent of the machine. The
    // single-digit minute and second also show the zero padding, "21:05:09".
    const QLocale locale(QLocale::English, QLocale::UnitedKingdom);
    const QDateTime when(QDate(2026, 3, 14), QTime(21, 5, 9));
    EXPECT_EQ(actions::timeStampText(0, when, locale), locale.toString(when.date(), QLocale::ShortFormat));
    EXPECT_EQ(actions::timeStampText(2, when, locale), QStringLiteral("21:05:09"));
    EXPECT_TRUE(actions::timeStampText(3, when, locale).contains(QStringLiteral("2026")));
    EXPECT_TRUE(actions::timeStampText(1, when, locale).endsWith(QStringLiteral("21:05")));
    // Tags without a format give an empty text and not a default stamp.
    for (int tag : {-1, 5, 7})
        EXPECT_TRUE(actions::timeStampText(tag, when, locale).isEmpty()) << tag;

    auto document = makeDocument(QStringLiteral("Test.nllibrary"), actionOptions());
    ASSERT_TRUE(document);
    auto controller = std::dynamic_pointer_cast<HeadlessWindowController>(document->mainWindowController());
    ASSERT_TRUE(controller);
    // The controller has not been told that its text is editable, so even a valid tag inserts
    // nothing.
    actions::insertTimeStamp(*document, 2, when, locale);
    EXPECT_TRUE(controller->insertedText.isEmpty());
    controller->editableText = true;
    // The text is editable now, but the tag has no format: nothing at all is inserted, not even an
    // empty string.
    actions::insertTimeStamp(*document, 7, when, locale);
    EXPECT_TRUE(controller->insertedText.isEmpty());
    actions::insertTimeStamp(*document, 2, when, locale);
    // Comparing the whole list shows that the two calls before left no entry and that this one
    // inserted exactly once.
    EXPECT_EQ(controller->insertedText, QStringList{QStringLiteral("21:05:09")});

    // The search field's action changes nothing.
    actions::searchFieldChanged(*document);
    EXPECT_FALSE(document->isDocumentEdited());
}

} // namespace
} // namespace nl::document::test
