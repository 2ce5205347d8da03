// The package on disk: paths only from canonical UUIDs, creation that never leaves half a
// package, the checks of nl-library, and packages that survive a killed process.

#include "DocumentTestSupport.h"
#include "LibraryTool.h"
#include "document/LibraryPackage.h"
#include "image/TypeIdentifiers.h"
#include "model/LibrarySchema.h"
#include "platform/DeveloperLog.h"
#include "support/TestPaths.h"

#include <csignal>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <thread>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSysInfo>

namespace nl::document::test {
namespace {

// A path is built as package, folder, first two characters, UUID. Anything else gives an empty
// string, so a malformed identifier from a record cannot lead outside the package.
TEST(LibraryPackage, OnlyACanonicalUUIDNamesAPath) {
    const QString package = QStringLiteral("/data/L.nllibrary");
    struct Case {
        QString uuid;
        QString expected;
    };
    // The letters keep their case, so 0A and 0a name different folders. The refused rows are a
    // climbing path, a slash in place of a hyphen, braces, a G that is no hex digit, a full-width
    // zero that is a digit in Unicode but not in ASCII, and an empty string.
    const std::vector<Case> cases{
        {QStringLiteral("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"),
         QStringLiteral("/data/L.nllibrary/Masters/0A/0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9")},
        {QStringLiteral("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"),
         QStringLiteral("/data/L.nllibrary/Masters/0a/0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9")},
        {QStringLiteral("../../../../../../etc/passwd-0000-000"), {}},
        {QStringLiteral("0A1B2C3D/4E5F-6071-8293-A4B5C6D7E8F9"), {}},
        {QStringLiteral("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"), {}},
        {QStringLiteral("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FG"), {}},
        {QStringLiteral("０A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"), {}},
        {QString(), {}},
    };
    // The capture must exist before the loop, as it counts the lines logged while the paths are
    // built: eight rows less two accepted leave six refusals.
    devlog::ScopedCapture capture;
    for (const Case& test : cases)
        EXPECT_EQ(package::objectFolderPath(package, QStringLiteral("Masters"), test.uuid), test.expected)
            << test.uuid.toStdString();
    EXPECT_EQ(capture.entries().size(), 6u) << "each refusal writes one line";
}

TEST(LibraryPackage, TheLibraryTypeIsAPackageThatIsNoImage) {
    QTemporaryDir folder;
    const QString library = folder.filePath(QStringLiteral("A.nllibrary"));
    // The folder is empty, so its type is found from the name and from its being a folder, not
    // from any content.
    QDir().mkpath(library);
    EXPECT_EQ(type_identifiers::typeIdentifierForFile(library), type_identifiers::nightloomLibrary);
    EXPECT_TRUE(type_identifiers::isPackage(library));
    EXPECT_FALSE(
        type_identifiers::conformsTo(type_identifiers::nightloomLibrary, type_identifiers::publicImage));
    // The temporary folder that holds the library is a plain folder, so being a folder is not
    // enough to be a package.
    EXPECT_FALSE(type_identifiers::isPackage(folder.path()));
    QFile file(folder.filePath(QStringLiteral("B.nllibrary")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    EXPECT_FALSE(type_identifiers::isPackage(file.fileName())) << "a file is no package";
}

TEST(LibraryPackage, CheckFindsWhatDoesNotBelong) {
    QTemporaryDir folder;
    const QString library = folder.filePath(QStringLiteral("A.nllibrary"));
    ASSERT_TRUE(librarytool::createLibrary(library).has_value());
    EXPECT_TRUE(librarytool::checkLibrary(library).isEmpty());
    // Items named by a UUID a record of the store carries belong (here a folder's).
    QString uuid;
    {
        // The document is closed at the end of this block, before anything is planted, and only
        // the UUID is carried out of it. A new library already holds folder records, so none has
        // to be made.
        LibraryDocument::Options o;
        o.trackMemoryPressure = false;
        auto opened = LibraryDocument::openDocumentAndWait(library, o);
        ASSERT_TRUE(opened.has_value());
        const auto folders = contextops::fetchObjectsForEntity<MOFolder>((*opened)->managedObjectContext());
        ASSERT_FALSE(folders.empty());
        uuid = folders.front()->uuid();
        (*opened)->closeAndWait();
    }
    const QString two = uuid.left(2);
    // The check accepts a UUID that any record carries, whatever its entity: a folder record's
    // UUID is enough for an item below Versions or Masters.
    QDir(library).mkpath(QStringLiteral("Versions/%1/%2").arg(two, uuid));
    QDir(library).mkpath(QStringLiteral("Masters/%1/%2").arg(two, uuid));
    EXPECT_TRUE(librarytool::checkLibrary(library).isEmpty())
        << librarytool::checkLibrary(library).join(u';').toStdString();

    struct Case {
        QString made;
        bool folder;
    };
    // Each row breaks one rule, so that exactly one problem is expected. A folder AB made on the
    // way to an item must not count as a second one.
    const std::vector<Case> cases{
        {QStringLiteral("Masters/AB/CD000000-0000-0000-0000-000000000001"), true}, // wrong first two
        {QStringLiteral("Versions/zz"), true},
        {QStringLiteral("Notes/AB/AB000000-0000-0000-0000-000000000001"), false}, // no .rtf
        {QStringLiteral("Attachments/AB/not-a-uuid"), true},
        // Left behind: named well, by a UUID no record carries.
        {QStringLiteral("Versions/AB/AB000000-0000-0000-0000-000000000001"), true},
        {QStringLiteral("Notes/AB/AB000000-0000-0000-0000-000000000001.rtf"), false},
        {QStringLiteral("Attachments/AB/AB000000-0000-0000-0000-000000000001"), true},
        {QStringLiteral("Stray.txt"), false},
        {QStringLiteral("StoreContent/persistentStore-journal"), false},
    };
    for (const Case& test : cases) {
        const QString made = QDir(library).filePath(test.made);
        if (test.folder) {
            QDir().mkpath(made);
        } else {
            QDir().mkpath(QFileInfo(made).absolutePath());
            QFile f(made);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
        // The problem count holds only because each item is removed before the next is made. The
        // AB folders that mkpath created remain, empty, and the check after the loop shows that
        // they are no problem.
        const QStringList problems = librarytool::checkLibrary(library);
        EXPECT_EQ(problems.size(), 1) << test.made.toStdString() << ": " << problems.join(u';').toStdString();
        // The casts to void drop the results of the two removals; the check after the loop would
        // show an item that stayed.
        QFileInfo(made).isDir() ? (void)QDir(made).removeRecursively() : (void)QFile::remove(made);
    }
    EXPECT_TRUE(librarytool::checkLibrary(library).isEmpty());

    QFile store(package::storePath(library));
    ASSERT_TRUE(store.open(QIODevice::ReadWrite));
    // Bytes 4196 to 6195 are overwritten. SQLite's header, the first 100 bytes, stays whole, so
    // the file still looks like a database and the damage must be found further in.
    store.seek(4096 + 100);
    store.write(QByteArray(2000, '\x5a'));
    // Closing writes out what QFile has buffered; without it the check could read the undamaged
    // file.
    store.close();
    EXPECT_FALSE(librarytool::checkLibrary(library).isEmpty()) << "a damaged store passed";
    EXPECT_FALSE(librarytool::checkLibrary(folder.filePath(QStringLiteral("Missing.nllibrary"))).isEmpty());
}

TEST(LibraryPackage, InfoNamesTheLockHolderAndTheObjectsWithoutTouchingThePackage) {
    QTemporaryDir folder;
    const QString library = folder.filePath(QStringLiteral("A.nllibrary"));
    ASSERT_TRUE(librarytool::createLibrary(library).has_value());
    auto described = librarytool::describeLibrary(library);
    ASSERT_TRUE(described.has_value());
    EXPECT_TRUE(described->contains(QStringLiteral("lock: none")));
    // The filter matches a part of a line, and a size of 1 means that exactly one line names the
    // version.
    EXPECT_TRUE(described->filter(QStringLiteral("creatorVersion: ")).size() == 1);
    // The count has to start with 1 to 9, so a line reporting zero tags does not pass: a new
    // library comes with tags.
    EXPECT_TRUE(described->filter(QRegularExpression(QStringLiteral("^MOVersionTag: [1-9]"))).size() == 1);
    LibraryDocument::Options options;
    options.trackMemoryPressure = false;
    auto open = LibraryDocument::openDocumentAndWait(library, options);
    ASSERT_TRUE(open.has_value());
    // Described again while this process holds the library open: reading the information must
    // neither fail on the lock nor take it over, and it names this process and host.
    described = librarytool::describeLibrary(library);
    ASSERT_TRUE(described.has_value());
    EXPECT_TRUE(described->contains(QStringLiteral("lock: process %1 on %2")
                                        .arg(QCoreApplication::applicationPid())
                                        .arg(QSysInfo::machineHostName())))
        << described->join(u'\n').toStdString();
    (*open)->closeAndWait();
    EXPECT_FALSE(librarytool::describeLibrary(folder.filePath(QStringLiteral("None.nllibrary"))).has_value());
}

// Every folder and file below the package, each file with its size, modification time (to the
// nanosecond) and a digest of its bytes.
QStringList packageListing(const QString& library) {
    QStringList listing;
    QDirIterator it(library, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        const QString name = QDir(library).relativeFilePath(info.filePath());
        // Folders go in by name alone; the slash keeps them apart from files of the same name.
        if (info.isDir()) {
            listing << name + u'/';
            continue;
        }
        QFile file(info.filePath());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        // The system call is used for the nanoseconds, as QFileInfo gives times in milliseconds
        // only. A rewrite with the same bytes still shows through the time.
        struct stat status {};
        EXPECT_EQ(::stat(QFile::encodeName(info.filePath()).constData(), &status), 0);
        listing << QStringLiteral("%1 %2 %3.%4 %5")
                       .arg(name)
                       .arg(info.size())
                       .arg(qint64(status.st_mtim.tv_sec))
                       .arg(qint64(status.st_mtim.tv_nsec))
                       .arg(QString::fromLatin1(
                           QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha1).toHex()));
    }
    // QDirIterator promises no order, so two listings can be compared only after sorting.
    listing.sort();
    return listing;
}

// A copy of the package's folders and files, as a copy made while the library is open is; the
// files whose names `leaveOut` matches are not copied.
void copyPackage(const QString& from, const QString& to, const QString& leaveOut = {}) {
    QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    ASSERT_TRUE(QDir().mkpath(to));
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        const QString target = QDir(to).filePath(QDir(from).relativeFilePath(info.filePath()));
        // Folders have to come before their contents, since QFile::copy makes no folders. The test
        // for an empty suffix below is needed because every name ends with the empty string, and
        // no file would be copied.
        if (info.isDir())
            ASSERT_TRUE(QDir().mkpath(target));
        else if (leaveOut.isEmpty() || !info.fileName().endsWith(leaveOut))
            ASSERT_TRUE(QFile::copy(info.filePath(), target)) << target.toStdString();
    }
}

// Takes the owner's write permission off the package's folders and files, or gives it back.
void setWritable(const QString& library, bool writable) {
    QDirIterator it(library, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    // The iterator does not return the folder it starts from, so the package itself is put in
    // first. All paths are collected before any permission changes.
    QStringList paths{library};
    while (it.hasNext())
        paths << it.next();
    for (const QString& path : paths) {
        const QFile::Permissions write = QFile::WriteOwner | QFile::WriteUser;
        const QFile::Permissions permissions = QFile::permissions(path);
        // Only the write bits change. Reading and entering folders stay allowed, so the package
        // can still be checked and walked through again to restore it.
        ASSERT_TRUE(QFile::setPermissions(path, writable ? permissions | write : permissions & ~write))
            << path.toStdString();
    }
}

TEST(LibraryPackage, CheckAndInfoLeaveTheStoreFolderAsTheyFoundIt) {
    QTemporaryDir folder;
    const QString library = folder.filePath(QStringLiteral("A.nllibrary"));
    ASSERT_TRUE(librarytool::createLibrary(library).has_value());
    // Takes the listing, runs both tools and compares. A log, shared memory file or lock left
    // behind, or a store file rewritten, would make the listings differ.
    const auto checkAndDescribe = [&](const QString& package) {
        SCOPED_TRACE(QFileInfo(package).fileName().toStdString());
        const QStringList before = packageListing(package);
        EXPECT_TRUE(librarytool::checkLibrary(package).isEmpty())
            << librarytool::checkLibrary(package).join(u';').toStdString();
        EXPECT_TRUE(librarytool::describeLibrary(package).has_value());
        EXPECT_EQ(packageListing(package), before);
    };
    // Closed cleanly: the store file alone, with no log beside it.
    checkAndDescribe(library);
    EXPECT_FALSE(QFileInfo::exists(package::storePath(library) + QStringLiteral("-wal")));

    // Open in this process with a change not yet folded into the file: the check reads it
    // through the log already there (the render folder named by the album made there belongs).
    LibraryDocument::Options options;
    options.trackMemoryPressure = false;
    auto open = LibraryDocument::openDocumentAndWait(library, options);
    ASSERT_TRUE(open.has_value());
    nl::test::LibraryBuilder build((*open)->managedObjectContext());
    const QString uuid = build.album(QStringLiteral("Unfolded"))->uuid();
    ASSERT_TRUE((*open)->save().has_value());
    // This folder belongs only through the new album, whose record is still in the log. A check
    // that read the store file alone would report it as left behind, which is how the test sees
    // that the log was read.
    QDir(library).mkpath(QStringLiteral("Versions/%1/%2").arg(uuid.left(2), uuid));
    checkAndDescribe(library);

    // Copies made meanwhile, which nothing holds open: with the log and its shared memory, with
    // the log alone, and one that may not be written (the tests may run as root, whom that does
    // not stop).
    const QString copy = folder.filePath(QStringLiteral("Copy.nllibrary"));
    const QString withoutShared = folder.filePath(QStringLiteral("Log.nllibrary"));
    const QString readOnly = folder.filePath(QStringLiteral("ReadOnly.nllibrary"));
    // The copies are made before the document closes, since a clean close leaves the store file
    // alone with no log beside it.
    copyPackage(library, copy);
    // Without the shared memory file, SQLite has no index of the log and would normally build a
    // new one on disk. The check must still see the album, and leave no such file.
    copyPackage(library, withoutShared, QStringLiteral("-shm"));
    copyPackage(library, readOnly);
    // Makes sure that the copies hold the files these cases are about; otherwise they would pass
    // as libraries that were closed cleanly.
    ASSERT_TRUE(QFileInfo::exists(package::storePath(copy) + QStringLiteral("-wal")));
    ASSERT_TRUE(QFileInfo::exists(package::storePath(copy) + QStringLiteral("-shm")));
    (*open)->closeAndWait();
    setWritable(readOnly, false);
    for (const QString& package : {copy, withoutShared, readOnly})
        checkAndDescribe(package);
    // The permissions are given back so that the temporary folder can delete its contents.
    setWritable(readOnly, true);
}

// ---- Killed processes ----

const char* const autosaveChildVariable = "NL_DOCUMENT_AUTOSAVE_CHILD";
// These variables carry the path to the child and also act as a switch: in an ordinary run of the
// test program they are not set, and the child tests skip themselves.
const char* const createChildVariable = "NL_DOCUMENT_CREATE_CHILD";

// The child: opens the library with a short autosave delay and edits in steps (20 versions added,
// the oldest version not yet renamed renamed to "Renamed"): whenever an autosave is writing its
// snapshot on the store queue, and otherwise after a pause longer than the delay, so that
// autosaves come. After each save it appends the numbers of versions and of renamed versions the
// store holds to "saved.log".
TEST(DocumentKillChild, AutosavesInALoopUntilKilled) {
    const QString package = qEnvironmentVariable(autosaveChildVariable);
    if (package.isEmpty())
        GTEST_SKIP() << "runs only as the child of the autosave kill test";
    LibraryDocument::Options options;
    options.trackMemoryPressure = false;
    options.autosaveDelay = std::chrono::milliseconds(15);
    auto opened = LibraryDocument::openDocumentAndWait(package, options);
    ASSERT_TRUE(opened.has_value());
    auto document = *opened;
    // The log lies beside the package, not in it, where the library check would report it as a
    // stray file.
    QFile log(QFileInfo(package).absolutePath() + QStringLiteral("/saved.log"));
    ASSERT_TRUE(log.open(QIODevice::WriteOnly | QIODevice::Append));
    auto context = document->managedObjectContext();
    nl::test::LibraryBuilder build(context);
    int lastSaves = 0;
    std::vector<std::shared_ptr<MOVersion>> made;
    std::size_t renamed = 0;
    const auto renamedPredicate =
        graph::Predicate::parse(QStringLiteral("name == %@"), {QStringLiteral("Renamed")});
    ASSERT_TRUE(renamedPredicate.has_value());
    QElapsedTimer sinceEdit;
    sinceEdit.start();
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        // What is written so far, as a context of its own reads it from the store.
        if (document->completedSaveCount() != lastSaves) {
            // A save that has ended is noticed at a later tick, so the numbers are read after it
            // and may already include a newer one. They never claim more than the store holds.
            lastSaves = document->completedSaveCount();
            auto reader = graph::Context::makePrivate(document->store());
            log.write(
                QByteArray::number(contextops::countObjectsForEntity<MOVersion>(reader)) + ' ' +
                QByteArray::number(contextops::countObjectsForEntity<MOVersion>(reader, *renamedPredicate)) +
                '\n');
            // SIGKILL discards what is still in the process's own buffers, but not what has been
            // handed to the system; the flush makes the line outlive the child.
            log.flush();
        }
        // While an autosave is writing, the edit is made at once, to fall in the middle of the
        // save. Otherwise 25 ms have to pass, more than the autosave delay of 15 ms, so that the
        // delay can run out between edits.
        if (!document->isAutosaving() && sinceEdit.elapsed() < 25)
            return;
        sinceEdit.restart();
        // The first step finds nothing to rename, so after step n there are 20n versions with n -
        // 1 renamed: 60 and 2 after the third. The parent test relies on this relation, and on the
        // whole step being made in one call of the timer.
        if (renamed < made.size())
            made[renamed++]->setName(QStringLiteral("Renamed"));
        for (int i = 0; i < 20; ++i) {
            made.push_back(build.version());
            made.back()->setName(QStringLiteral("Frame %1").arg(i));
        }
    });
    tick.start(3);
    // Nothing ends this loop; the child runs until the parent kills it.
    QEventLoop().exec();
}

// The child: makes new libraries one after another in the folder it is given.
TEST(DocumentKillChild, CreatesLibrariesUntilKilled) {
    const QString folder = qEnvironmentVariable(createChildVariable);
    if (folder.isEmpty())
        GTEST_SKIP() << "runs only as the child of the creation kill test";
    // There is no end condition. Each library gets a new name, so the kill may fall at any stage
    // of a creation while finished packages lie beside it.
    for (int i = 0;; ++i)
        ASSERT_TRUE(librarytool::createLibrary(QDir(folder).filePath(QStringLiteral("L%1.nllibrary").arg(i)))
                        .has_value());
}

// Runs this same test program again, filtered to one child test. The caller owns the process
// object; killAfter deletes it.
QProcess* startChild(const char* variable, const QString& value, const char* test) {
    auto* child = new QProcess;
    // The child's environment is replaced as a whole, so it starts from the parent's and adds the
    // one variable.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(variable), value);
    child->setProcessEnvironment(environment);
    child->start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("--gtest_filter=") + QString::fromLatin1(test)});
    return child;
}

// Kills the child `milliseconds` after it is ready (when `ready` is given: once it answers yes,
// asked every 10 ms for at most a minute).
void killAfter(QProcess* child, int milliseconds, const std::function<bool()>& ready = {}) {
    ASSERT_TRUE(child->waitForStarted(30000));
    // If the child never becomes ready, the wait ends after about a minute and the kill follows
    // all the same; the checks of the calling test then show what is missing.
    for (int waited = 0; ready && !ready() && waited < 60000; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    ::kill(static_cast<pid_t>(child->processId()), SIGKILL);
    // SIGKILL cannot be caught, so the child runs no destructor and releases nothing. Waiting also
    // reaps it: until then its process id still exists, and its lock could look like that of a
    // living process.
    child->waitForFinished(30000);
    delete child;
}

QString sqliteIntegrity(const QString& storePath) {
    // This second opinion from SQLite's own shell is optional: where the program is not installed
    // the answer is "ok", and the test rests on its other checks.
    const QString sqlite = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    if (sqlite.isEmpty())
        return QStringLiteral("ok");
    QProcess process;
    process.start(sqlite, {storePath, QStringLiteral("PRAGMA integrity_check;")});
    process.waitForFinished(60000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

int toolCheck(const QString& package) {
    QProcess tool;
    tool.start(NL_TEST_PATH(NL_LIBRARY_TOOL), {QStringLiteral("check"), package});
    tool.waitForFinished(60000);
    // A tool that crashed gives -1, apart from the exit codes it returns itself.
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

TEST(DocumentKill, AKilledAutosavingProcessLeavesAWholeLibraryWithItsLastSave) {
    // The fixed seed gives the same series of pauses in each run, though the point the child has
    // reached still varies.
    std::mt19937 random(39);
    for (int round = 0; round < 4; ++round) {
        QTemporaryDir folder;
        const QString package = folder.filePath(QStringLiteral("K.nllibrary"));
        ASSERT_TRUE(librarytool::createLibrary(package).has_value());
        // Killed a while after a save that holds a rename, however slowly the child gets there.
        const QString savedLog = folder.filePath(QStringLiteral("saved.log"));
        const auto savedARename = [&savedLog] {
            QFile log(savedLog);
            if (!log.open(QIODevice::ReadOnly))
                return false;
            // The text after the last line break is empty and splits into one part, so the size
            // test passes over it, as it does over a line cut before its space.
            for (const QByteArray& line : log.readAll().split('\n'))
                if (const QList<QByteArray> numbers = line.split(' ');
                    numbers.size() == 2 && numbers[1].toInt() > 0)
                    return true;
            return false;
        };
        // The pause of 100 to 900 ms starts only once a rename is known to be saved, so that a
        // slow machine does not kill the child before there is anything to lose.
        killAfter(startChild(autosaveChildVariable, package, "DocumentKillChild.AutosavesInALoopUntilKilled"),
                  std::uniform_int_distribution<int>(100, 900)(random), savedARename);
        // The check and SQLite's own test come before the reopening, so they see the package as
        // the kill left it, with its log and the dead process's lock.
        EXPECT_EQ(toolCheck(package), 0) << "round " << round;
        EXPECT_EQ(sqliteIntegrity(package::storePath(package)), QStringLiteral("ok"));
        QFile log(folder.filePath(QStringLiteral("saved.log")));
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        const QList<QByteArray> saved = log.readAll().split('\n');
        int lastLogged = 0, lastRenamed = 0;
        for (const QByteArray& line : saved)
            if (const QList<QByteArray> numbers = line.split(' '); numbers.size() == 2) {
                // Each full line overwrites the one before, which leaves the numbers of the last
                // save the child reported.
                lastLogged = numbers[0].toInt();
                lastRenamed = numbers[1].toInt();
            }
        // Reopen: the lock of the dead process is stale, and the last logged save is there.
        LibraryDocument::Options options;
        options.trackMemoryPressure = false;
        auto reopened = LibraryDocument::openDocumentAndWait(package, options);
        ASSERT_TRUE(reopened.has_value());
        EXPECT_FALSE((*reopened)->isLocked()) << "a dead process still locks the library";
        const auto versions =
            contextops::countObjectsForEntity<MOVersion>((*reopened)->managedObjectContext());
        // At least as many, not exactly: a save may have been completed after the last line was
        // written and before the kill.
        EXPECT_GE(static_cast<int>(versions), lastLogged) << "round " << round;
        EXPECT_EQ(versions % 20, 0u) << "a save was cut in half";
        // Renames are counted separately because they change existing rows, while the versions are
        // added ones; a save that kept only one kind would break the relation. With 60 versions,
        // 60 / 20 - 1 = 2 must be renamed.
        const auto renamed = contextops::countObjectsForEntity<MOVersion>(
            (*reopened)->managedObjectContext(),
            *graph::Predicate::parse(QStringLiteral("name == %@"), {QStringLiteral("Renamed")}));
        EXPECT_GE(static_cast<int>(renamed), lastRenamed) << "a saved rename was lost, round " << round;
        // Guards the comparison above, which would hold for any store if no rename had been
        // logged.
        EXPECT_GT(lastRenamed, 0) << "no rename was saved before the kill, round " << round;
        // Every step but the first renames one version: whole steps are saved, renames included.
        if (versions > 0)
            EXPECT_EQ(renamed, versions / 20 - 1) << "round " << round;
        (*reopened)->closeAndWait();
    }
}

TEST(DocumentKill, AProcessKilledWhileCreatingLeavesNoHalfPackage) {
    std::mt19937 random(7);
    for (int round = 0; round < 3; ++round) {
        QTemporaryDir folder;
        // No readiness test is given, so the pause counts from the start of the process and may
        // end in the program's start, in a creation or between two.
        killAfter(
            startChild(createChildVariable, folder.path(), "DocumentKillChild.CreatesLibrariesUntilKilled"),
            std::uniform_int_distribution<int>(300, 900)(random));
        // Hidden entries are not listed, as QDir::Hidden is not asked for. Every visible name has
        // to be a finished library, since a package may appear under its name only when it is
        // whole.
        const QStringList packages = QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        for (const QString& name : packages) {
            const QString package = folder.filePath(name);
            EXPECT_TRUE(name.endsWith(QStringLiteral(".nllibrary"))) << name.toStdString();
            // Comparing with an empty list, instead of asking whether it is empty, makes a failure
            // print the problems found.
            EXPECT_EQ(librarytool::checkLibrary(package), QStringList()) << name.toStdString();
        }
    }
}

} // namespace
} // namespace nl::document::test
