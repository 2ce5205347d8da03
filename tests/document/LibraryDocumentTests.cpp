// The document over real packages: new and reopened, autosave on an injected clock, one
// transaction per save, save as and revert, the locks, closing with background work, stopping
// tasks, command validation, restored selections and the debounced toolbar revalidation.

#include "DocumentTestSupport.h"
#include "LibraryTool.h"
#include "document/LibraryPackage.h"
#include "foundation/console/NLFConsole.h"
#include "platform/DeveloperLog.h"
#include "platform/UserDefaults.h"
#include "support/ExpectedAssertions.h"
#include "support/RecordingAnalytics.h"

#include <atomic>
#include <thread>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace nl::document::test {
namespace {

using namespace notifications;

class LibraryDocumentTest : public DocumentFixture {};

// Opens a second store on the package, so the count shows committed rows and leaves out edits
// still pending in a document that has the same package open. The result is -1 when the store
// cannot be opened, which keeps that failure apart from an empty library's 0.
int countVersions(const QString& packagePath) {
    auto store = graph::Store::open(package::storePath(packagePath), schema::libraryModel());
    if (!store)
        return -1;
    auto context = graph::Context::makePrivate(*store);
    return static_cast<int>(contextops::countObjectsForEntity<MOVersion>(context));
}

// Follows one package through creation, a refused second creation, a close that saves, and a
// reopening, then tries a path where nothing exists. Folder and version counts from the reopened
// context are compared with what the first document held.
TEST_F(LibraryDocumentTest, ANewLibraryHasItsTreesNoUndoAndReopensWhole) {
    auto document = makeDocument();
    auto context = document->managedObjectContext();
    const auto folders = contextops::fetchObjectsForEntity<MOFolder>(context).size();
    const auto tags = contextops::countObjectsForEntity<MOVersionTag>(context);
    EXPECT_GT(folders, 0u);
    EXPECT_GT(tags, 0u);
    // Building the initial folders and tags must not count as the user's work: otherwise Undo
    // could take the library's own trees apart, and a new library would ask to be saved.
    EXPECT_FALSE(context->undoManager()->canUndo());
    EXPECT_FALSE(document->isDocumentEdited());
    EXPECT_FALSE(document->isLocked());
    // checkLibrary() returns the problems it found, so an empty result is the passing one.
    EXPECT_TRUE(librarytool::checkLibrary(document->packagePath()).isEmpty());
    // No hidden half-made sibling is left behind.
    EXPECT_EQ(QDir(m_folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("Test.nllibrary")});
    EXPECT_FALSE(LibraryDocument::newDocument(path(), options()).has_value())
        << "an existing package was replaced";

    // There is no explicit save after this insertion; the count of 1 after reopening therefore
    // proves that closing wrote it.
    nl::test::LibraryBuilder(context).version();
    document->closeAndWait();
    // The context outlives the close because the test still holds it, so its link back to the
    // document has to be cleared by then.
    EXPECT_EQ(contextops::document(context), nullptr) << "the context still names a closed document";

    // Two layers are told apart here: the optional says whether the callback has come, the
    // Expected inside says whether the opening succeeded. That is why the document is reached with
    // a double dereference.
    std::optional<Expected<std::shared_ptr<LibraryDocument>>> opened;
    LibraryDocument::openDocument(path(), options(), [&](auto result) { opened = std::move(result); });
    ASSERT_TRUE(runUntil([&] { return opened.has_value(); }));
    ASSERT_TRUE(opened->has_value());
    auto reopened = **opened;
    m_documents.push_back(reopened);
    EXPECT_EQ(contextops::fetchObjectsForEntity<MOFolder>(reopened->managedObjectContext()).size(), folders);
    EXPECT_EQ(contextops::countObjectsForEntity<MOVersion>(reopened->managedObjectContext()), 1u);
    EXPECT_EQ(reopened->store()->metadata().value(package::creatorVersionKey).toString(),
              reopened->options().shortVersion);

    LibraryDocument::openDocument(m_folder.filePath(QStringLiteral("Missing.nllibrary")), options(),
                                  [&](auto result) { opened = std::move(result); });
    // The reset follows the call, so the test depends on the callback arriving later, while
    // runUntil() runs. A result delivered inside openDocument() would be wiped here and the wait
    // below would time out.
    opened.reset();
    ASSERT_TRUE(runUntil([&] { return opened.has_value(); }));
    EXPECT_FALSE(opened->has_value());
}

// Uses the callback form of newDocument(): the result must be absent when the call returns and
// arrive while the main loop runs. The refusal to replace an existing package has to come back the
// same way, as an error through the callback.
TEST_F(LibraryDocumentTest, ANewLibraryIsBuiltOffTheMainThread) {
    std::optional<Expected<std::shared_ptr<LibraryDocument>>> made;
    LibraryDocument::newDocument(path(), options(), [&](auto result) { made = std::move(result); });
    EXPECT_FALSE(made.has_value()) << "the package was built on the calling thread";
    ASSERT_TRUE(runUntil([&] { return made.has_value(); }));
    ASSERT_TRUE(made->has_value());
    m_documents.push_back(**made);
    EXPECT_GT(contextops::fetchObjectsForEntity<MOFolder>((**made)->managedObjectContext()).size(), 0u);
    EXPECT_FALSE((**made)->managedObjectContext()->undoManager()->canUndo());
    // Without clearing the first result, the wait for the second call would be satisfied at once
    // by the old success.
    made.reset();
    LibraryDocument::newDocument(path(), options(), [&](auto result) { made = std::move(result); });
    ASSERT_TRUE(runUntil([&] { return made.has_value(); }));
    EXPECT_FALSE(made->has_value()) << "an existing library was replaced";
}

// Traced on the clock: a change at 0 s, checked at 1 s, a second change at 4 s, checked at 8 s
// (four quiet seconds, no save) and again at 9 s (five quiet seconds, one save). Had the second
// change not restarted the wait, the save would have come at 5 s.
TEST_F(LibraryDocumentTest, AutosaveWaitsFiveSecondsAfterTheLastChangeAndSavesInOneTransaction) {
    auto document = makeDocument();
    auto context = document->managedObjectContext();
    std::atomic<int> transactions = 0; // counted on the store queue
    // The hook gets the number of the statement within its transaction, so counting the ones
    // numbered 1 counts transactions, however many rows each of them writes.
    document->store()->setStatementHookForTesting([&](int statement) {
        if (statement == 1)
            ++transactions;
    });
    nl::test::LibraryBuilder build(context);
    build.version();
    drain();
    EXPECT_TRUE(document->isDocumentEdited());
    clock->advance(1s);
    EXPECT_EQ(document->completedSaveCount(), 0) << "saved one second after a change";
    clock->advance(3s);
    build.version(); // at 4 s: the wait starts again
    drain();
    clock->advance(4s);
    EXPECT_EQ(document->completedSaveCount(), 0) << "saved before five quiet seconds";
    clock->advance(1s);
    // Advancing the clock starts the autosave, but the write ends on another queue, so completion
    // has to be waited for before the counters and the store are read.
    ASSERT_TRUE(runUntil([&] { return !document->isAutosaving(); }));
    EXPECT_EQ(document->completedSaveCount(), 1);
    EXPECT_EQ(transactions, 1) << "one save must be one transaction";
    EXPECT_FALSE(document->isDocumentEdited());
    EXPECT_EQ(countVersions(document->packagePath()), 2);
    // Closing saves what is left.
    build.version();
    drain();
    const QString package = document->packagePath();
    document->closeAndWait();
    EXPECT_EQ(countVersions(package), 3);
}

// Reads the names through a separate store and private context, so it can be used while the
// document's own store queue is suspended. Names are sorted, which lets callers compare with a
// fixed list whatever the fetch order. A store that does not open yields one marker entry, because
// an empty list is a valid expected answer.
QStringList storedVersionNames(const QString& packagePath) {
    auto store = graph::Store::open(package::storePath(packagePath), schema::libraryModel());
    if (!store)
        return {QStringLiteral("no store")};
    auto context = graph::Context::makePrivate(*store);
    QStringList names;
    context->performAndWait([&] {
        for (const auto& v : contextops::fetchObjectsForEntity<MOVersion>(context, graph::PredicatePtr()))
            names << v->name();
    });
    names.sort();
    return names;
}

// The main thread only takes the snapshot; the store queue writes it (held here until the
// edits made meanwhile are in), and those edits are saved by the next autosave, or by closing.
TEST_F(LibraryDocumentTest, AutosaveWritesASnapshotOnTheStoreQueueAndKeepsTheEditsMadeMeanwhile) {
    auto document = makeDocument();
    auto context = document->managedObjectContext();
    const QString package = document->packagePath();
    nl::test::LibraryBuilder build(context);
    std::vector<std::shared_ptr<MOVersion>> versions;
    for (const char* name : {"a", "b", "c"}) {
        versions.push_back(build.version());
        versions.back()->setName(QString::fromLatin1(name));
    }
    // All three versions have to be known to the document before the clock moves, as they form the
    // snapshot that the first autosave is expected to write.
    drain();
    const auto mainThread = std::this_thread::get_id();
    std::atomic<bool> wroteOnTheMainThread = false;
    // The flag is sticky: one statement on the main thread during either of the two autosaves is
    // enough to set it. It is atomic because the hook runs on the store queue while the test reads
    // it here.
    document->store()->setStatementHookForTesting([&](int) {
        wroteOnTheMainThread = wroteOnTheMainThread || std::this_thread::get_id() == mainThread;
    });

    // With the queue suspended, the autosave can take its snapshot but not write it. This holds
    // open the window between the two, in which the edits below are made.
    document->storeQueue()->suspend();
    clock->advance(5s);
    EXPECT_TRUE(document->isAutosaving());
    // The edited state is cleared when the snapshot is taken, not when it reaches the disk; an
    // edit made after that sets it again, as checked a few lines below.
    EXPECT_FALSE(document->isDocumentEdited());
    // Meanwhile: a version of the snapshot renamed, one deleted, a new one.
    versions[0]->setName(QStringLiteral("a2"));
    // Together the three edits cover update, delete and insert against a pending snapshot. The
    // first write must still store a, b and c; the second turns that into a2, c and d.
    context->deleteObject(versions[1]);
    build.version()->setName(QStringLiteral("d"));
    drain();
    EXPECT_TRUE(document->isDocumentEdited());
    EXPECT_EQ(storedVersionNames(package), QStringList()) << "written before the queue ran";
    document->storeQueue()->resume();
    ASSERT_TRUE(runUntil([&] { return !document->isAutosaving(); }));
    EXPECT_EQ(document->completedSaveCount(), 1);
    EXPECT_EQ(storedVersionNames(package), (QStringList{"a", "b", "c"})) << "not the snapshot";
    EXPECT_TRUE(document->isDocumentEdited());
    // The end of the first write must not cancel the autosave that the later edits have asked for,
    // or they would stay unsaved until another change came.
    EXPECT_TRUE(document->hasScheduledAutosave());

    // The later edits were made when the clock stood at 5 s, so their own five quiet seconds end
    // at 10 s, where this step takes it.
    clock->advance(5s);
    ASSERT_TRUE(runUntil([&] { return !document->isAutosaving(); }));
    EXPECT_EQ(document->completedSaveCount(), 2);
    EXPECT_EQ(storedVersionNames(package), (QStringList{"a2", "c", "d"}));
    EXPECT_FALSE(document->isDocumentEdited());
    EXPECT_FALSE(wroteOnTheMainThread) << "an autosave wrote on the main thread";

    // Closing while a snapshot waits on the queue waits for it and saves what came after.
    versions[2]->setName(QStringLiteral("c2"));
    drain();
    document->storeQueue()->suspend();
    clock->advance(5s);
    ASSERT_TRUE(document->isAutosaving());
    build.version()->setName(QStringLiteral("e"));
    // closeAndWait() blocks the main thread until the pending write is done, so the suspended
    // queue has to be released from another thread. The 100 ms are real time, not the injected
    // clock's, and give the close a chance to start waiting first.
    std::thread release([&] {
        std::this_thread::sleep_for(100ms);
        document->storeQueue()->resume();
    });
    document->closeAndWait();
    release.join();
    // c2 comes from the snapshot that was waiting on the queue, e from the extra save of what came
    // after it; a2 and d were already stored.
    EXPECT_EQ(storedVersionNames(package), (QStringList{"a2", "c2", "d", "e"}));
}

// A write the store refuses (a trigger stands in for a full disk) is logged as a failed autosave
// and loses nothing: its changes, and those made while it was written, go with the next one.
TEST_F(LibraryDocumentTest, AFailedAutosaveWriteIsLoggedAndItsChangesAreWrittenByTheNext) {
    // The trigger is added from outside by the sqlite3 program, so the document's own connection
    // meets a refusal it did not arrange. Machines without the program skip the test.
    const QString sqlite = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    if (sqlite.isEmpty())
        GTEST_SKIP() << "needs the sqlite3 program";
    auto document = makeDocument();
    auto context = document->managedObjectContext();
    const QString package = document->packagePath();
    nl::test::LibraryBuilder build(context);
    auto a = build.version();
    a->setName(QStringLiteral("a"));
    auto b = build.version();
    b->setName(QStringLiteral("b"));
    drain();
    // Both rows must exist before the trigger is of use: it fires on UPDATE, and renaming a
    // version that had not been stored yet would be an INSERT. This save is also the one counted
    // in the checks that follow.
    ASSERT_OK(document->save());
    QProcess refuse;
    // The trigger aborts an update that would store the name 'refused' and lets others through, so
    // the test picks the failing save by the name it gives.
    refuse.start(sqlite, {package::storePath(package),
                          QStringLiteral("CREATE TRIGGER refuse_name BEFORE UPDATE ON \"MOVersion\" WHEN "
                                         "NEW.\"name\" = 'refused' BEGIN SELECT RAISE(ABORT, 'refused'); END;")});
    ASSERT_TRUE(refuse.waitForFinished(30000) && refuse.exitCode() == 0);

    devlog::ScopedCapture capture;
    a->setName(QStringLiteral("refused"));
    // This change is acceptable by itself. It shares a transaction with the refused one, so
    // finding the old name b in the store afterwards proves that the whole write was rolled back.
    b->setName(QStringLiteral("b2"));
    drain();
    document->storeQueue()->suspend();
    clock->advance(5s);
    ASSERT_TRUE(document->isAutosaving());
    build.version()->setName(QStringLiteral("c")); // meanwhile
    drain();
    document->storeQueue()->resume();
    ASSERT_TRUE(runUntil([&] { return !document->isAutosaving(); }));
    EXPECT_EQ(document->completedSaveCount(), 1) << "the failed autosave counted as a save";
    EXPECT_EQ(storedVersionNames(package), (QStringList{"a", "b"})) << "a failed write left part of it";
    const QStringList logged = capture.messages();
    // Exactly one line is expected for one failed write; a second would mean the failure is
    // reported on two paths.
    EXPECT_EQ(logged.filter(QStringLiteral("Autosave of the library failed")).size(), 1)
        << logged.join(u'\n').toStdString();
    EXPECT_TRUE(document->isDocumentEdited());
    EXPECT_TRUE(document->hasScheduledAutosave()) << "the failed autosave is not tried again";

    // Giving the version an acceptable name lifts the refusal. Neither b2 nor c is touched again,
    // so their presence after the next save shows that the failed snapshot's changes were put back
    // among the pending ones.
    a->setName(QStringLiteral("a2"));
    drain();
    clock->advance(5s);
    ASSERT_TRUE(runUntil([&] { return !document->isAutosaving(); }));
    EXPECT_EQ(document->completedSaveCount(), 2);
    EXPECT_EQ(storedVersionNames(package), (QStringList{"a2", "b2", "c"}));
    EXPECT_FALSE(document->isDocumentEdited());
}

// A steady stream of edits, one every 1.5 s, never leaves five quiet seconds: the first change
// not yet saved is saved 15 s after it all the same, and so is the first one after that save.
TEST_F(LibraryDocumentTest, ASteadyStreamOfEditsIsSavedAtMostFifteenSecondsAfterItsFirstChange) {
    // Two limits work together: five quiet seconds after the last change, and fifteen seconds
    // after the first unsaved one. The edits come too close together for the first limit, so each
    // save recorded in the loop is due to the second.
    auto document = makeDocument();
    auto context = document->managedObjectContext();
    const QString package = document->packagePath();
    nl::test::LibraryBuilder build(context);
    std::vector<std::pair<int, int>> saves; // the stream's time (ms) of each save, versions stored
    // Each round edits at t and then moves the clock to t + 1500. The round with t = 13500 ends at
    // 15000, when the edits made at 0, 1500 and so on up to 13500, ten in all, are stored.
    for (int t = 0; t <= 33000; t += 1500) {
        build.version();
        drain();
        // The count is compared across the step, so a round is recorded only if a save finished in
        // it, under the clock time at its end.
        const int before = document->completedSaveCount();
        clock->advance(1500ms);
        ASSERT_TRUE(runUntil([&] { return !document->isAutosaving(); }));
        if (document->completedSaveCount() > before)
            saves.emplace_back(t + 1500, countVersions(package));
    }
    // The first edit at 0 s: saved at 15 s with the ten made before. The first edit after that
    // save, at 15 s: saved at 30 s.
    EXPECT_EQ(saves, (std::vector<std::pair<int, int>>{{15000, 10}, {30000, 20}}));
    // A quiet moment still saves five seconds after the last change.
    clock->advance(5s);
    ASSERT_TRUE(runUntil([&] { return !document->isAutosaving(); }));
    // The loop runs 23 times, for t from 0 to 33000. The last three edits, at 30000, 31500 and
    // 33000, came at or after the second save and are stored by this quiet period.
    EXPECT_EQ(countVersions(package), 23);
    EXPECT_FALSE(document->isDocumentEdited());
}

// A store whose commits fail as on a full disk: the user is told once, in words, and nothing is
// lost; saving is tried again (on a growing delay and on the next change) and succeeds once
// there is room, which ends the run of failures: the next failure is told again.
TEST_F(LibraryDocumentTest, AFullDiskIsToldOnceKeepsTheChangesAndSavesThemWhenThereIsRoomAgain) {
    // Traced from the first edit at 0 s: tries fail at 5, 10 and 20 s, the delays growing from 5
    // to 10 s, and the next is due at 40 s. An edit at 30 s brings it forward to 35 s.
    auto document = makeDocument();
    auto context = document->managedObjectContext();
    const QString package = document->packagePath();
    std::atomic<int> fault = 13; // SQLITE_FULL
    std::atomic<int> commits = 0;
    // The returned value is used as the result of the commit: nonzero makes it fail, 0 lets it
    // through. Counting the calls counts the tries, including failed ones. Both variables are
    // atomic because commits run away from the test's thread.
    document->store()->setCommitFaultForTesting([&] {
        ++commits;
        return fault.load();
    });
    nl::test::LibraryBuilder build(context);
    build.version()->setName(QStringLiteral("a"));
    drain();
    // Moves the clock, waits for the save that this may have started, then drains so that the
    // alert and the rescheduling that follow a failure have happened before the test looks.
    auto settle = [&](std::chrono::milliseconds by) {
        clock->advance(by);
        EXPECT_TRUE(runUntil([&] { return !document->isAutosaving(); }));
        drain();
    };
    settle(5s);
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(alerts->alerts[0].messageText, QStringLiteral("The library “Test” could not be saved."));
    EXPECT_TRUE(alerts->alerts[0].informativeText.startsWith(QStringLiteral("The disk is full. ")))
        << alerts->alerts[0].informativeText.toStdString();
    EXPECT_TRUE(document->isDocumentEdited());
    EXPECT_TRUE(document->hasScheduledAutosave()) << "a failed autosave must be tried again";
    bool logged = false;
    for (const auto& line : console->lines())
        logged |= line.ns == QStringLiteral("system") &&
                  line.s == QStringLiteral("The library “Test” could not be saved: The disk is full.");
    EXPECT_TRUE(logged);

    // The tries go on, further apart, and more edits come: no more alerts.
    settle(5s);
    settle(10s);
    EXPECT_EQ(commits.load(), 3);
    settle(10s);
    // At this point the clock stands at 30 s, ten seconds after the third failure, so a delay that
    // had stopped growing would already have produced a fourth try.
    EXPECT_EQ(commits.load(), 3) << "the fourth try comes 20 s after the third";
    build.version()->setName(QStringLiteral("b"));
    drain();
    settle(5s); // a change brings the next try forward
    EXPECT_EQ(commits.load(), 4);
    EXPECT_EQ(alerts->alerts.size(), 1u) << "one alert per run of failures";
    // The four failures are those at 5, 10, 20 and 35 s; one alert for all four shows that the
    // alert depends on the run, not on the try.
    EXPECT_EQ(document->failedSaveCount(), 4);
    EXPECT_EQ(document->completedSaveCount(), 0);

    fault = 0; // room again
    // A single long step is enough, since the retry after the fourth failure falls within it. Both
    // edits go into that one successful save.
    settle(60s);
    EXPECT_EQ(document->completedSaveCount(), 1);
    EXPECT_FALSE(document->isDocumentEdited());
    EXPECT_EQ(storedVersionNames(package), (QStringList{"a", "b"}));

    fault = 13;
    // The success in between has ended the first run of failures, so this one counts as new and
    // brings the second alert.
    build.version()->setName(QStringLiteral("c"));
    drain();
    settle(5s);
    EXPECT_EQ(alerts->alerts.size(), 2u) << "a new failure after a success is told again";
}

// The wording is chosen by looking down the chain of underlying errors: the save error at the top,
// SQLite's result code beneath it and, where there is one, the system's errno at the bottom.
TEST(SaveFailureReason, NamesTheCauseInWords) {
    const auto underSqlite = [](int rc, int systemErrno) {
        Error error = graph::GraphError::make(graph::GraphError::saveFailed, QStringLiteral("COMMIT failed"));
        Error result(graph::GraphError::sqliteDomain, rc, QStringLiteral("sqlite"));
        // Zero stands for no system error, in which case the chain ends at the SQLite level and
        // the result code alone must decide.
        if (systemErrno)
            result.setUnderlyingError(
                Error(graph::GraphError::posixDomain, systemErrno, QStringLiteral("errno")));
        return error.setUnderlyingError(result);
    };
    // The code 10 | (4 << 8) is 1034, an extended code whose low byte 10 is the primary I/O error.
    // It appears with two errno values and gives two reasons, so errno must be consulted too. Code
    // 1 has no wording of its own and falls back to the text of the outermost error, "COMMIT
    // failed".
    const struct {
        Error error;
        QString reason;
    } cases[] = {
        {underSqlite(13, 0), QStringLiteral("The disk is full.")},
        {underSqlite(13, ENOSPC), QStringLiteral("The disk is full.")},
        {underSqlite(10 | (4 << 8), ENOSPC), QStringLiteral("The disk is full.")}, // an I/O error from ENOSPC
        {underSqlite(10 | (4 << 8), EIO),
         QStringLiteral("The disk reported an error while the library was being written.")},
        {underSqlite(8, 0),
         QStringLiteral("The library’s files cannot be written: the disk or folder is read-only.")},
        {underSqlite(5, 0), QStringLiteral("Another program is using the library’s store.")},
        {underSqlite(1, 0), QStringLiteral("COMMIT failed")},
        {Error::cocoa(Error::fileWriteUnknown, QStringLiteral("Something else.")),
         QStringLiteral("Something else.")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PackageDocument::saveFailureReason(c.error), c.reason)
            << c.error.debugDescription().toStdString();
}

// Closing with changes the store refuses asks; each answer does what it says, and closing
// without anyone to ask keeps the error for the caller (a quit must not end as a success).
TEST_F(LibraryDocumentTest, ClosingWithChangesThatCannotBeSavedAsks) {
    // The answer is the index of the button pressed, in the order Try Again, Close Without Saving,
    // Cancel. In the first case two commits fail: the first brings the question, the retry fails
    // and brings it again, and the next retry succeeds, hence two alerts. A count of 100 stands
    // for a disk that stays full throughout.
    const struct {
        const char* name;
        int answer;
        int failingCommits; // then the disk has room
        bool closes;
        QStringList stored;
        int alerts; // the close question (and its repeat); the autosave alert is not involved
    } cases[] = {
        {"try again, then saved", 0, 2, true, {"a", "b"}, 2},
        {"close without saving", 1, 100, true, {"a"}, 1},
        {"cancel", 2, 100, false, {"a"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The alert recorder is shared by all cases, so alerts from the previous one would spoil
        // both the count and the look at the first entry.
        alerts->alerts.clear();
        auto document = makeDocument(QStringLiteral("%1.nllibrary").arg(QString::fromLatin1(c.name)));
        const QString package = document->packagePath();
        nl::test::LibraryBuilder build(document->managedObjectContext());
        build.version()->setName(QStringLiteral("a"));
        drain();
        // Saved before the fault is installed, so every case starts with a in the store, and b is
        // the change at stake.
        ASSERT_OK(document->save());
        std::atomic<int> failing = c.failingCommits;
        // The counter goes down with each commit. Starting from 2, the calls return 13, 13 and
        // then 0, so the third commit goes through.
        document->store()->setCommitFaultForTesting([&] { return failing-- > 0 ? 13 : 0; });
        build.version()->setName(QStringLiteral("b"));
        drain();
        alerts->answer = c.answer;
        std::optional<bool> answer;
        document->canCloseDocument([&](bool close) { answer = close; });
        ASSERT_TRUE(runUntil([&] { return answer.has_value(); }));
        EXPECT_EQ(*answer, c.closes);
        ASSERT_EQ(int(alerts->alerts.size()), c.alerts);
        EXPECT_EQ(alerts->alerts[0].buttons, (QStringList{"Try Again", "Close Without Saving", "Cancel"}));
        EXPECT_TRUE(alerts->alerts[0].informativeText.startsWith(QStringLiteral("The disk is full. ")));
        // Closing without saving also clears the edited state: the changes were given up on
        // purpose, so nothing is left to save.
        EXPECT_EQ(document->isDocumentEdited(), !c.closes);
        // Kept open after Cancel, the changes are still there to be saved; here the disk stays
        // full and the close that follows reports them lost.
        document->closeAndWait();
        // A loss is reported only where nobody agreed to it. Changes discarded by the user's own
        // answer are not an error, whereas after Cancel the later closeAndWait() fails to save
        // them and says so.
        EXPECT_EQ(document->changesLostAtClose().has_value(), !c.closes);
        forget(document);
        EXPECT_EQ(storedVersionNames(package), c.stored);
    }

    // Nobody to ask: the close goes on, logs, and keeps the error.
    LibraryDocument::Options unattended = options();
    // Without a presenter there is no one to give an answer, so the question must resolve itself
    // instead of leaving the close hanging.
    unattended.alertPresenter = nullptr;
    auto document = makeDocument(QStringLiteral("Unattended.nllibrary"), unattended);
    document->store()->setCommitFaultForTesting([] { return 13; });
    nl::test::LibraryBuilder(document->managedObjectContext()).version();
    drain();
    std::optional<bool> answer;
    document->canCloseDocument([&](bool close) { answer = close; });
    ASSERT_TRUE(runUntil([&] { return answer.has_value(); }));
    EXPECT_TRUE(*answer);
    // Capturing starts after canCloseDocument() has finished, so the single message expected below
    // belongs to the close itself.
    devlog::ScopedCapture capture;
    document->closeAndWait();
    ASSERT_TRUE(document->changesLostAtClose().has_value());
    EXPECT_EQ(PackageDocument::saveFailureReason(*document->changesLostAtClose()),
              QStringLiteral("The disk is full."));
    EXPECT_EQ(capture.messages().filter(QStringLiteral("Unable to save the library at close")).size(), 1);
    forget(document);
}

TEST_F(LibraryDocumentTest, SaveAsContinuesInTheCopyAndRevertDropsUnsavedChanges) {
    auto document = makeDocument();
    nl::test::LibraryBuilder build(document->managedObjectContext());
    const QString uuid = build.version()->uuid();
    // Notes are files beside the store, in folders named after the first two characters of the
    // uuid. The test writes one by hand to see that saveAs() carries over the package's files as
    // well as the database.
    const QString notePath = QStringLiteral("Notes/%1/%2.rtf").arg(uuid.left(2), uuid); // the version's note
    const QString original = document->packagePath();
    QDir(original).mkpath(QStringLiteral("Notes/") + uuid.left(2));
    QFile note(QDir(original).filePath(notePath));
    ASSERT_TRUE(note.open(QIODevice::WriteOnly));
    note.write("{\\rtf1 x}");
    note.close();

    ASSERT_TRUE(document->saveAs(path(QStringLiteral("Copy.nllibrary"))).has_value());
    EXPECT_EQ(document->packagePath(), path(QStringLiteral("Copy.nllibrary")));
    EXPECT_TRUE(librarytool::checkLibrary(document->packagePath()).isEmpty());
    EXPECT_TRUE(QFile::exists(QDir(document->packagePath()).filePath(notePath)));
    // The version was not saved explicitly and the clock has not moved, so finding it in the
    // original shows that saveAs() stores pending changes there too.
    EXPECT_EQ(countVersions(original), 1);
    // The target is now the document's own package. An existing path is refused even in that case.
    EXPECT_FALSE(document->saveAs(path(QStringLiteral("Copy.nllibrary"))).has_value())
        << "replaced a package";

    // Asked for again after saveAs(), as the builder above was made with the context from before
    // it.
    auto context = document->managedObjectContext();
    ASSERT_EQ(contextops::countObjectsForEntity<MOVersion>(context), 1u);
    nl::test::LibraryBuilder(context).version();
    document->revertToSaved();
    // The same context object is counted before and after the revert, so it must be brought back
    // to the stored state in place, with its undo history emptied.
    EXPECT_EQ(contextops::countObjectsForEntity<MOVersion>(context), 1u);
    EXPECT_FALSE(document->isDocumentEdited());
    EXPECT_FALSE(context->undoManager()->canUndo());
}

TEST_F(LibraryDocumentTest, TheDocumentLockLivesInTheStoreAndStopsSaving) {
    auto document = makeDocument();
    BusRecorder recorder;
    std::optional<Expected<void>> locked;
    // The callback has run by the time the call returns: the result is checked without waiting.
    document->lockDocument([&](Expected<void> done) { locked = std::move(done); });
    ASSERT_TRUE(locked.has_value());
    EXPECT_OK(*locked);
    EXPECT_TRUE(document->isLocked());
    bool lockedOnAnotherThread = false;
    // isLocked() has to answer from any thread. The join makes the plain bool safe to read
    // afterwards.
    std::thread([&] { lockedOnAnotherThread = document->isLocked(); }).join();
    EXPECT_TRUE(lockedOnAnotherThread);
    drain();
    EXPECT_EQ(recorder.named(DidChangeDocumentLockNotification).size(), 1u);
    EXPECT_FALSE(document->validateUserInterfaceItem(LibraryDocument::Action::CompactLibrary));

    nl::test::LibraryBuilder(document->managedObjectContext()).version();
    drain();
    // Ten seconds are well past the five quiet seconds, so an unlocked document would have saved
    // by now.
    clock->advance(10s);
    EXPECT_EQ(document->completedSaveCount(), 0) << "a locked library wrote its store";
    EXPECT_FALSE(document->save().has_value());
    const QString package = document->packagePath();
    document->closeAndWait();
    forget(document);
    // The version added under the lock is dropped at close: the lock holds for the final save as
    // well.
    EXPECT_EQ(countVersions(package), 0);

    auto reopened = LibraryDocument::openDocumentAndWait(package, options());
    ASSERT_TRUE(reopened.has_value());
    m_documents.push_back(*reopened);
    // The lock is read back from the reopened store, so it belongs to the library and not to the
    // document object that set it.
    EXPECT_TRUE((*reopened)->isDocumentLocked());
    (*reopened)->unlockDocument({});
    // isLocked() combines several causes, among them the stored lock and a lock held by another
    // process. With the stored one removed and no other present, it turns false at once.
    EXPECT_FALSE((*reopened)->isLocked());
}

// The child: opens the library given in the environment and says through its exit status
// whether it found it locked by another process (0), unlocked (1), or failed (2).
const char* const lockChildVariable = "NL_DOCUMENT_LOCK_CHILD";

// Runs in a process of its own, started by runLockChild(). It ends with _Exit so that its answer,
// rather than the test runner's verdict, becomes the exit status, and no destructors run on the
// way out.
TEST(DocumentLockChild, ReportsWhetherTheLibraryIsLocked) {
    const QString package = qEnvironmentVariable(lockChildVariable);
    if (package.isEmpty())
        GTEST_SKIP() << "runs only as the child of the lock test";
    LibraryDocument::Options options;
    options.trackMemoryPressure = false;
    auto document = LibraryDocument::openDocumentAndWait(package, options);
    if (!document)
        std::_Exit(2);
    // Both must hold: finding a foreign holder has to lock the document as a whole, not merely be
    // noted.
    const bool locked = (*document)->isLockedByAnotherProcess() && (*document)->isLocked();
    std::_Exit(locked ? 0 : 1);
}

// Starts this same test program again, filtered to the one child test. The variable has to reach
// the child, because a run whose only test is skipped ends with status 0, the value that means
// locked. A child that does not finish within a minute gives -1, which matches neither expected
// answer.
int runLockChild(const QString& package) {
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(lockChildVariable), package);
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=DocumentLockChild.ReportsWhetherTheLibraryIsLocked")});
    if (!child.waitForFinished(60000))
        return -1;
    return child.exitCode();
}

// A real second process is used because the lock has to work across processes. Both runs open the
// same package; what differs is whether the document here is still open.
TEST_F(LibraryDocumentTest, ASecondProcessFindsTheLibraryLockedUntilItCloses) {
    auto document = makeDocument();
    const QString package = document->packagePath();
    EXPECT_EQ(runLockChild(package), 0) << "the other process did not find the library locked";
    // The lock of a process that is gone is stale at once.
    document->closeAndWait();
    forget(document);
    EXPECT_EQ(runLockChild(package), 1) << "the library stayed locked after it was closed";
}

// The process holding the lock is named: in the alert of the opening, and to the window.
TEST_F(LibraryDocumentTest, ALibraryOpenElsewhereOpensLockedAndSaysWhichProcessHasIt) {
    auto holder = makeDocument();
    const QString package = holder->packagePath();
    // Opening the package a second time within this process is enough to meet the lock, so the
    // lock goes by the opening and not by the process. That is also why the holder's pid is this
    // test's own.
    auto opened = LibraryDocument::openDocumentAndWait(package, options());
    ASSERT_OK(opened);
    m_documents.push_back(*opened);
    const auto& document = *opened;
    ASSERT_TRUE(document->isLockedByAnotherProcess());
    EXPECT_EQ(document->lockHolder().pid, qint64(::getpid()));
    alerts->alerts.clear();
    // The alert belongs to making the windows, so the opening itself shows nothing. The list was
    // cleared just before, which makes the count of 1 exact.
    document->makeWindowControllers();
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(alerts->alerts[0].messageText,
              QStringLiteral("The library “Test” is open in another program."));
    EXPECT_TRUE(alerts->alerts[0].informativeText.contains(QStringLiteral("(process %1)").arg(::getpid())))
        << alerts->alerts[0].informativeText.toStdString();
    document->makeWindowControllers();
    EXPECT_EQ(alerts->alerts.size(), 1u) << "told once per opening";
    // The holder's own window hears nothing of it.
    EXPECT_FALSE(holder->isLockedByAnotherProcess());
    // A pid of 0 means that no foreign holder is known.
    EXPECT_EQ(holder->lockHolder().pid, 0);
}

// Makes files unwritable for everyone, the superuser included (the immutable attribute), or by
// permissions for others; false when neither is possible here.
bool makeUnwritable(const QStringList& paths, bool unwritable) {
    // The superuser is not held back by permission bits, so the immutable attribute is needed
    // there. Not every file system supports it, and then chattr fails and the caller skips its
    // test.
    if (::geteuid() == 0) {
        for (const QString& path : paths) {
            QProcess chattr;
            chattr.start(QStringLiteral("chattr"),
                         {unwritable ? QStringLiteral("+i") : QStringLiteral("-i"), path});
            if (!chattr.waitForFinished(10000) || chattr.exitCode() != 0)
                return false;
        }
        return true;
    }
    for (const QString& path : paths) {
        const bool folder = QFileInfo(path).isDir();
        // Starts from read-only and adds write permission when restoring. Folders keep their
        // execute bit, without which the files inside could not be reached at all.
        QFile::Permissions permissions = QFile::ReadOwner | QFile::ReadUser;
        if (folder)
            permissions |= QFile::ExeOwner | QFile::ExeUser;
        if (!unwritable)
            permissions |= QFile::WriteOwner | QFile::WriteUser;
        QFile::setPermissions(path, permissions);
    }
    return true;
}

TEST_F(LibraryDocumentTest, AnUnwritablePackageOpensLockedOrNotAtAll) {
    auto document = makeDocument();
    const QString package = document->packagePath();
    document->closeAndWait();
    forget(document);
    // The folder is made unwritable along with the store file, because SQLite creates its journal
    // files next to the database.
    const QStringList paths{package::storePath(package), QDir(package).filePath(package::storeFolder)};
    if (!makeUnwritable(paths, true))
        GTEST_SKIP() << "files cannot be made unwritable here";
    auto opened = LibraryDocument::openDocumentAndWait(package, options());
    // Two outcomes are accepted, as it depends on the system whether SQLite can open such a store
    // at all: a read-only, locked document that saves nothing, or an error with text that can be
    // shown.
    if (opened) {
        EXPECT_TRUE((*opened)->isReadOnly());
        EXPECT_TRUE((*opened)->isLocked());
        nl::test::LibraryBuilder((*opened)->managedObjectContext()).version();
        drain();
        clock->advance(10s);
        EXPECT_EQ((*opened)->completedSaveCount(), 0);
        (*opened)->closeAndWait();
    } else {
        EXPECT_FALSE(opened.error().localizedDescription().isEmpty());
    }
    // Write access must come back before the temporary folder is removed, which would otherwise
    // fail. The check after it confirms that the attempt left the library intact.
    makeUnwritable(paths, false);
    EXPECT_TRUE(librarytool::checkLibrary(package).isEmpty());
}

TEST_F(LibraryDocumentTest, ClosingWithAnImportRunningAsksAndStopTasksLetsTheSecondCloseThrough) {
    auto document = makeDocument();
    importService->active = true;
    alerts->answer = 1; // "Stop Tasks"
    std::optional<bool> first;
    document->canCloseDocument([&](bool answer) { first = answer; });
    // The refusal is given immediately; it does not wait for the tasks to stop. The person closes
    // again once they have.
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(*first) << "closed while an import ran";
    ASSERT_EQ(alerts->alerts.size(), 1u);
    const Alert& alert = alerts->alerts.front();
    EXPECT_TRUE(
        alert.messageText.endsWith(QStringLiteral(" is executing background tasks for library “Test”.")));
    EXPECT_EQ(alert.buttons, (QStringList{QStringLiteral("OK"), QStringLiteral("Stop Tasks")}));
    // The cancel reaches the import service later than the answer, so it has to be waited for.
    ASSERT_TRUE(runUntil([&] { return importService->cancels.load() == 1; }));
    EXPECT_FALSE(document->isClosed());

    std::optional<bool> second;
    // After Stop Tasks the second request passes without asking again; the alert count below stays
    // at 1.
    document->canCloseDocument([&](bool answer) { second = answer; });
    EXPECT_TRUE(second.value_or(false));
    EXPECT_EQ(alerts->alerts.size(), 1u);
    bool closed = false;
    document->close([&] { closed = true; });
    ASSERT_TRUE(runUntil([&] { return closed; }));
    EXPECT_FALSE(document->isOpen());
    EXPECT_EQ(engine->terminations, 1);
}

TEST_F(LibraryDocumentTest, ATasksMainQueueBlockRunsWhileTheDocumentCloses) {
    auto document = makeDocument();
    auto controller = std::dynamic_pointer_cast<HeadlessWindowController>(document->mainWindowController());
    ASSERT_TRUE(controller);
    // A render task that finishes by hopping to the main queue: terminate waits for it.
    std::atomic<bool> blockRan = false;
    // The task can finish only if the main queue is served while terminate waits for it. If
    // close() ran terminate on the main thread, each would wait for the other, so the wait below
    // would run out.
    engine->onTerminate = [&] {
        std::thread task([&] { dispatch::Queue::main()->sync([&] { blockRan = true; }); });
        task.join();
    };
    bool closed = false;
    document->close([&] { closed = true; });
    EXPECT_FALSE(controller->visible) << "the window stays up while the library winds down";
    EXPECT_TRUE(document->isClosing());
    ASSERT_TRUE(runUntil([&] { return closed; }, 20s)) << "close deadlocked";
    EXPECT_TRUE(blockRan);
    EXPECT_TRUE(controller->closed);
    // After the close no request reaches the document: nothing answers it.
    BusRecorder recorder;
    document->post(document::events::WillSelectVersions{QStringList()}, this);
    document->post(document::events::WillFocusVersion{QString()}, this);
    drain();
    // The recorder sees just the two requests posted here. A document still listening would have
    // added notifications of its own.
    EXPECT_EQ(recorder.names(), (QStringList{WillSelectVersionsNotification, WillFocusVersionNotification}));
}

TEST_F(LibraryDocumentTest, StopTasksWithNothingRunningLogsAndClearsTheSelection) {
    auto document = makeDocument();
    auto version = nl::test::LibraryBuilder(document->managedObjectContext()).version();
    // The selection is requested as a posted event carrying uuids, the way other parts of the
    // program ask for it, and takes effect after the drain.
    document->post(document::events::WillSelectVersions{document::versionUUIDs(VersionSet{version})}, this);
    drain();
    ASSERT_EQ(document->selectedVersions().size(), 1u);
    // Cleared so that the first entry examined below comes from stopTasks() and not from the
    // selection made above.
    engine->kept.clear();
    document->stopTasks();
    drain();
    EXPECT_TRUE(document->selectedVersions().empty());
    ASSERT_FALSE(engine->kept.empty());
    EXPECT_TRUE(engine->kept.front().isEmpty()) << "every render task must close";
    bool logged = false;
    for (const auto& line : console->lines())
        logged |= line.ns == QStringLiteral("system") &&
                  line.s.startsWith(QStringLiteral("Stopped tasks for “Test” ["));
    EXPECT_TRUE(logged);
}

TEST_F(LibraryDocumentTest, CommandValidation) {
    auto document = makeDocument();
    auto controller = std::dynamic_pointer_cast<HeadlessWindowController>(document->mainWindowController());
    nl::test::LibraryBuilder build(document->managedObjectContext());
    auto a = build.version(), b = build.version();
    using A = LibraryDocument::Action;
    struct Case {
        Persona persona;
        VersionSet selection;
        A action;
        bool enabled;
    };
    // Read the cases in pairs: exporting a movie is refused for {a}, allowed for {a, b}, and
    // refused again for the same two in image search. Compacting needs no selection but is
    // likewise refused in image search.
    const Persona canvas = Persona::Canvas, library = Persona::Library, search = Persona::ImageSearch;
    const std::vector<Case> cases{
        {library, {}, A::CompactLibrary, true},     {search, {}, A::CompactLibrary, false},
        {library, {a}, A::ExportAsMovie, false},    {library, {a, b}, A::ExportAsMovie, true},
        {search, {a, b}, A::ExportAsMovie, false},  {canvas, {a}, A::PrintDocument, true},
        {library, {}, A::SaveDocumentToPDF, false}, {library, {}, A::StopTasks, false},
        {library, {}, A::InsertTimeStamp, false},
    };
    for (const Case& test : cases) {
        controller->personaValue = test.persona;
        document->setSelectedVersions(test.selection);
        EXPECT_EQ(document->validateUserInterfaceItem(test.action), test.enabled)
            << "action " << int(test.action) << " persona " << int(test.persona) << " selected "
            << test.selection.size();
    }
    // Persona and selection remain as the last case left them, library and empty, so the changed
    // answer is due to the running import alone. It is switched off again before editable text is
    // tried in the same way.
    importService->active = true;
    EXPECT_TRUE(document->validateUserInterfaceItem(A::StopTasks));
    importService->active = false;
    controller->editableText = true;
    EXPECT_TRUE(document->validateUserInterfaceItem(A::InsertTimeStamp));
}

TEST_F(LibraryDocumentTest, RestoredSelections) {
    auto document = makeDocument();
    nl::test::LibraryBuilder build(document->managedObjectContext());
    auto album = build.album(QStringLiteral("Album"));
    auto only = build.loose(album);
    // The selection is emptied before each restore, so what comes back is due to the given state
    // and not left over from the previous step.
    auto restore = [&](const QVariantMap& coder) {
        document->setSelectedVersions({});
        document->restoreState(coder);
        drain();
        return sortedUuids(document->selectedVersions());
    };
    // Without a saved selection, the one visible version of the library.
    EXPECT_EQ(restore({{QStringLiteral("LibraryDocument"), QVariantMap{}}}), sortedUuids({only}));
    // With two visible versions there is no single obvious choice, so the fallback to the only
    // version no longer applies and nothing is selected.
    auto second = build.loose(album);
    EXPECT_TRUE(restore({{QStringLiteral("LibraryDocument"), QVariantMap{}}}).isEmpty());

    document->setSelectedVersions({only, second});
    QVariantMap coder;
    document->encodeRestorableState(coder);
    EXPECT_EQ(restore(coder), sortedUuids({only, second}));

    auto stack = build.explicitStack(album, 2);
    // The state is nested: the document's class name leads to a map whose selectedVersions entry
    // is a list of uuids. One of the two listed here is valid, yet the result is empty, so a
    // single unsuitable entry drops the whole saved selection.
    QVariantMap withStack{{QStringLiteral("LibraryDocument"),
                           QVariantMap{{QStringLiteral("selectedVersions"),
                                        QVariantList{only->uuid(), stack->stackVersion()->uuid()}}}}};
    EXPECT_TRUE(restore(withStack).isEmpty()) << "a stack version must not be restored";
    // Damaged state is ignored.
    EXPECT_TRUE(restore({{QStringLiteral("LibraryDocument"), QStringLiteral("x")}}).isEmpty());
    // Covers a list with an entry of the wrong type and a string that matches no version; both
    // must be passed over without an error.
    EXPECT_TRUE(restore({{QStringLiteral("LibraryDocument"),
                          QVariantMap{{QStringLiteral("selectedVersions"),
                                       QVariantList{42, QStringLiteral("nope")}}}}})
                    .isEmpty());
}

// The updates come at 0, 50 and so on up to 450 ms, and the loop ends at 500 ms. After 900 ms more
// the clock shows 1400, which is 950 ms after the last update; at 1500 the second has passed. A
// delay counted from the first update would already have fired at 1000.
TEST_F(LibraryDocumentTest, ABurstOfToolbarUpdatesRevalidatesOnceASecondAfterTheLast) {
    auto document = makeDocument();
    auto controller = std::dynamic_pointer_cast<HeadlessWindowController>(document->mainWindowController());
    for (int i = 0; i < 10; ++i) {
        document->updateStopTasksToolbarItem();
        drain();
        clock->advance(50ms);
    }
    EXPECT_EQ(controller->toolbarValidations, 0);
    clock->advance(900ms);
    EXPECT_EQ(controller->toolbarValidations, 0) << "revalidated before a second had passed";
    clock->advance(100ms);
    EXPECT_EQ(controller->toolbarValidations, 1);
    // Nothing is left scheduled after the one validation, so the ten requests were merged and not
    // just postponed.
    clock->advance(5s);
    EXPECT_EQ(controller->toolbarValidations, 1);
}

TEST_F(LibraryDocumentTest, CriticalMemoryPressureIsReportedWithTheSelectionSize) {
    QTemporaryDir proc;
    QFile meminfo(proc.filePath(QStringLiteral("meminfo")));
    ASSERT_TRUE(meminfo.open(QIODevice::WriteOnly));
    // With 1000 of 1000000 kB available, a tenth of a percent, the imitation machine is almost out
    // of memory.
    meminfo.write("MemTotal: 1000000 kB\nMemAvailable: 1000 kB\n");
    meminfo.close();
    auto analytics = std::make_shared<nl::test::RecordingAnalytics>();
    auto o = options();
    o.analytics = analytics;
    o.trackMemoryPressure = true;
    // The system folders are replaced by the temporary one, so the result does not depend on the
    // memory of the machine running the tests. The sys folder named here is not created.
    o.machine = MachineInfo(proc.filePath(QStringLiteral("sys")), proc.path());
    // The injected clock is not advanced in this test; the short interval lets the check come
    // round during the real time that runUntil() spends waiting.
    o.memoryPressureInterval = 20ms;
    auto document = makeDocument(QStringLiteral("Test.nllibrary"), o);
    nl::test::LibraryBuilder build(document->managedObjectContext());
    document->setSelectedVersions({build.version(), build.version()});
    const auto critical = [&] {
        return analytics->texts().filter(QStringLiteral("/Memory Pressure Critical/"));
    };
    ASSERT_TRUE(runUntil([&] { return !critical().isEmpty(); }));
    // The last part of the text is the number of selected versions, two here.
    EXPECT_EQ(critical().front(), QStringLiteral("System/Memory Pressure Critical/2"));
}

TEST(LibraryDocumentClass, ImageFilesAreReadOneAtATimeWhileTheyGoIntoTheImageLibrary) {
    auto previous = UserDefaults::standard();
    // The defaults are global, so an empty in-memory set replaces them for the test and the
    // earlier one is put back at the end. The checks in between are all EXPECTs, so a failed one
    // does not skip the restoring.
    UserDefaults::setStandard(UserDefaults::makeInMemory());
    EXPECT_TRUE(LibraryDocument::canConcurrentlyReadDocumentsOfType(
        QStringLiteral("com.quillfern.nightloom.library")));
    EXPECT_TRUE(LibraryDocument::canConcurrentlyReadDocumentsOfType(QStringLiteral("Nightloom Library")));
    // Without a stored value the image library counts as switched on, so FITS files are read one
    // at a time. Storing false below allows concurrent reading; libraries themselves may be read
    // concurrently in the default state.
    EXPECT_FALSE(LibraryDocument::canConcurrentlyReadDocumentsOfType(QStringLiteral("gov.nasa.gsfc.fits")));
    UserDefaults::standard()->setBool(false, QStringLiteral("kImageLibrary"));
    EXPECT_TRUE(LibraryDocument::canConcurrentlyReadDocumentsOfType(QStringLiteral("gov.nasa.gsfc.fits")));
    UserDefaults::setStandard(previous);
}

TEST_F(LibraryDocumentTest, TheWindowSetUpRunsTheDataMigrationFirstAndReportsTheLibrary) {
    auto o = options();
    int migrations = 0;
    // Starts as true so that a migration which does not run at all fails the check as well.
    bool observingDuringMigration = true;
    o.migrateData = [&](LibraryDocument& document) {
        ++migrations;
        observingDuringMigration = document.mainWindowController() != nullptr;
        return true;
    };
    auto analytics = std::make_shared<nl::test::RecordingAnalytics>();
    o.analytics = analytics;
    auto document = makeDocument(QStringLiteral("Test.nllibrary"), o);
    EXPECT_EQ(migrations, 1);
    EXPECT_FALSE(observingDuringMigration) << "the migration must run before the window exists";
    const QStringList events = analytics->texts();
    // An ASSERT, because the entries are read by index below and a shorter list must end the test
    // first.
    ASSERT_EQ(events.size(), 6);
    EXPECT_EQ(events[0], QStringLiteral("System/Library Source Folder Count/0"));
    EXPECT_EQ(events[1], QStringLiteral("System/Library Version Count/0"));
    EXPECT_TRUE(events[4].startsWith(QStringLiteral("System/Library Version Tag Count/")));
    // A new library has no versions or source folders but does come with its own tags, so this
    // count must not be zero.
    EXPECT_NE(events[4], QStringLiteral("System/Library Version Tag Count/0"));
}

} // namespace
} // namespace nl::document::test
