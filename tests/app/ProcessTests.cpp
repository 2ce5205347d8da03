// The nightloom program as a child process: the start check, the handover of a second start,
// SIGTERM, and the desktop entry and MIME types as the desktop reads them.

#include "ShellTestSupport.h"

#include "LibraryTool.h"
#include "SampleLibrary.h"
#include "app/SingleInstance.h"
#include "document/LibraryDocument.h"
#include "model/NoteManager.h"
#include "support/TestPaths.h"

#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QMimeDatabase>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>

#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace nl::app::test {
namespace {

// Starts the built program with QProcess inside private XDG folders and judges it from outside, by
// its exit status, its output and the library it leaves on disk. SetUp makes the folders,
// environment() points a child at them, and sample() supplies the library it opens; the socket
// tests also use SingleInstance in the test's own process. The SIGTERM tests wait for a line that
// shows the program is ready, send the signal, and look into the library only after the process
// has ended. The desktop tests need no fixture: they run the system's tools, skip when those are
// missing, and look up MIME types in a second run of this test binary.
class ProgramTest : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        for (const char* folder : {"config", "data", "runtime"})
            ASSERT_TRUE(QDir().mkpath(path(QString::fromLatin1(folder))));
        // The XDG base directory specification wants the runtime folder open to its owner alone,
        // mode 0700.
        QFile::setPermissions(path(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Starts from the system environment, so that the child still finds its libraries and tools,
    // and then overrides the folders, so that it neither reads nor writes the user's own settings.
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("runtime")));
        env.insert(QStringLiteral("NIGHTLOOM_REPORT_START"), QStringLiteral("1"));
        return env;
    }
    // Creates the library on the first call and returns the existing one afterwards, so count has
    // an effect only on the first call in a test. A failed creation is recorded as a test failure,
    // but the path is returned all the same.
    QString sample(int count = 2) {
        const QString package = path(QStringLiteral("Sample.nllibrary"));
        if (!QFileInfo::exists(package)) {
            auto made = samplelibrary::createLibraryOfFrames(package, count);
            EXPECT_TRUE(made) << (made ? "" : made.error().debugDescription().toStdString());
        }
        return package;
    }
};

TEST_F(ProgramTest, TheStartCheckPrintsTheWindowTitleAndVersionCount) {
    const QString package = sample(3);
    QProcess program;
    auto env = environment();
    env.insert(QStringLiteral("NIGHTLOOM_CHECK_START"), QStringLiteral("1"));
    program.setProcessEnvironment(env);
    program.start(NL_TEST_PATH(NL_NIGHTLOOM_PROGRAM), {package});
    ASSERT_TRUE(program.waitForFinished(60000));
    const QString out = QString::fromLocal8Bit(program.readAllStandardOutput());
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("Window: Sample (Nightloom "))) << out.toStdString();
    // The line break belongs to the check: without it, "Versions: 30" would match too.
    EXPECT_TRUE(out.contains(QStringLiteral("Versions: 3\n"))) << out.toStdString();
    EXPECT_TRUE(librarytool::checkLibrary(package).isEmpty());

    // Something that is no library fails the check.
    program.start(NL_TEST_PATH(NL_NIGHTLOOM_PROGRAM), {path(QStringLiteral("nothing.nllibrary"))});
    // The QProcess object is reused and keeps its environment, so this second run is a start check
    // as well.
    ASSERT_TRUE(program.waitForFinished(60000));
    EXPECT_NE(program.exitCode(), 0);
}

TEST_F(ProgramTest, ASecondStartHandsItsPathsToTheRunningProgramAndEnds) {
    const QString package = sample();
    // The variable is set in the test's own process just while SingleInstance is constructed, so
    // that it picks the same runtime folder the child gets from environment(). The path must be
    // settled in the constructor, as the check below reads it after the variable is gone.
    qputenv("XDG_RUNTIME_DIR", path(QStringLiteral("runtime")).toLocal8Bit());
    SingleInstance running;
    qunsetenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(running.socketPath().startsWith(path(QStringLiteral("runtime"))));
    ASSERT_TRUE(running.listen());
    EXPECT_EQ(QFileInfo(running.socketPath()).permissions() & (QFile::ReadOther | QFile::WriteOther), 0)
        << "the socket is the user's own";
    QSignalSpy received(&running, &SingleInstance::pathsReceived);

    QProcess second;
    second.setProcessEnvironment(environment());
    // The relative argument below is resolved against this folder, which holds the sample library.
    second.setWorkingDirectory(m_dir.path());
    // A relative path and one that does not exist: the first arrives canonical, the second not.
    second.start(NL_TEST_PATH(NL_NIGHTLOOM_PROGRAM), {QStringLiteral("./Sample.nllibrary"), QStringLiteral("missing")});
    // The listener lives in this process and needs a running event loop to take the connection.
    // QProcess::waitForFinished would block that loop while the second program waits for its
    // answer.
    ASSERT_TRUE(waitFor([&] { return second.state() == QProcess::NotRunning; }, 30s));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    // Both arguments travel in one message, so there is one signal, and the missing path leaves no
    // entry in its list.
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received[0][0].toStringList(), QStringList{QFileInfo(package).canonicalFilePath()});
}

TEST_F(ProgramTest, AStaleSocketIsReplacedAndALiveOneIsNot) {
    const QString socketPath = path(QStringLiteral("runtime/nightloom-test"));
    // A socket file whose program is gone.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; as the address was zeroed, the name stays
    // terminated. A longer path would be cut, and the check for the file below would then fail.
    std::strncpy(address.sun_path, socketPath.toLocal8Bit().constData(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
    // Closing a bound socket does not remove its file, so the name stays behind with nobody
    // listening, as after a crash.
    ASSERT_TRUE(QFileInfo::exists(socketPath));

    SingleInstance first(socketPath);
    EXPECT_TRUE(first.listen());
    SingleInstance second(socketPath);
    EXPECT_FALSE(second.listen()) << "a live program keeps its socket";
    // The refused attempt must not have disturbed the first listener, for instance by removing its
    // socket as stale.
    EXPECT_TRUE(first.isListening());
}

TEST_F(ProgramTest, OnlyCheckedPathsArePassedOn) {
    const QString file = path(QStringLiteral("frame.fits"));
    QFile(file).open(QIODevice::WriteOnly);
    // Five inputs give one result: the relative name, the empty string and the missing file are
    // dropped, and the two spellings of frame.fits become one canonical path.
    EXPECT_EQ(SingleInstance::canonicalPaths({QStringLiteral("relative.fits"), QString(), path(QStringLiteral("gone")),
                                              file, path(QStringLiteral("./frame.fits"))}),
              QStringList{QFileInfo(file).canonicalFilePath()});
}

TEST_F(ProgramTest, SIGTERMSavesClosesAndEndsWithStatusZero) {
    const QString package = sample();
    QProcess program;
    program.setProcessEnvironment(environment());
    program.start(NL_TEST_PATH(NL_NIGHTLOOM_PROGRAM), {package});
    ASSERT_TRUE(program.waitForStarted());
    QByteArray errors;
    ASSERT_TRUE(waitFor(
        [&] {
            // Reading empties the channel and the text may arrive in pieces, so the output is
            // gathered across calls. An early end of the program also stops the wait, which spares
            // the full minute.
            errors += program.readAllStandardError();
            return errors.contains("First window shown") || program.state() == QProcess::NotRunning;
        },
        60s))
        << errors.toStdString();
    ASSERT_EQ(program.state(), QProcess::Running) << errors.toStdString();
    const QStringList whileOpen = *librarytool::describeLibrary(package);
    EXPECT_FALSE(whileOpen.contains(QStringLiteral("lock: none"))) << "the running program holds the lock";

    ::kill(pid_t(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(30000));
    // A process killed by an unhandled SIGTERM is reported as CrashExit, so NormalExit shows that
    // the program caught the signal and left by itself.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_TRUE(librarytool::checkLibrary(package).isEmpty());
    EXPECT_TRUE(librarytool::describeLibrary(package)->contains(QStringLiteral("lock: none")));
    // The window is remembered for the next start.
    QFile state(path(QStringLiteral("data/quillfern/Nightloom/Saved State.plist")));
    ASSERT_TRUE(state.open(QIODevice::ReadOnly));
    EXPECT_TRUE(state.readAll().contains(QFileInfo(package).canonicalFilePath().toUtf8()));
}

// A note typed into the open note sheet is what the user made: a termination signal (a logout,
// a shutdown) keeps it as the sheet's Save would, and the program still ends with status 0.
TEST_F(ProgramTest, SIGTERMWithTheNoteSheetOpenKeepsTheTypedNote) {
    const QString package = sample();
    // The dash and the accented letter lie outside ASCII, so the comparison at the end also proves
    // that the text survives the environment, the editor and the library unchanged.
    const QString typed =
        QStringLiteral("Seeing 2/5, dew on the corrector plate at 23:10 \u2014 se\u00f1al.");
    QProcess program;
    auto env = environment();
    env.insert(QStringLiteral("NIGHTLOOM_SESSION_SCRIPT"), QStringLiteral("note"));
    env.insert(QStringLiteral("NIGHTLOOM_SESSION_NOTE"), typed);
    program.setProcessEnvironment(env);
    program.start(NL_TEST_PATH(NL_NIGHTLOOM_PROGRAM), {package});
    ASSERT_TRUE(program.waitForStarted());
    QByteArray out;
    ASSERT_TRUE(waitFor(
        [&] {
            out += program.readAllStandardOutput();
            return out.contains("session: note typed\n") || out.contains("timed out") ||
                   program.state() == QProcess::NotRunning;
        },
        120s))
        << out.toStdString();
    ASSERT_EQ(program.state(), QProcess::Running)
        << out.toStdString() << program.readAllStandardError().toStdString();
    // The wait also ends on "timed out" with the program still running, so the marker itself has
    // to be checked.
    ASSERT_TRUE(out.contains("session: note typed\n")) << out.toStdString();
    const qsizetype at = out.indexOf("session: editing the note of ");
    ASSERT_GE(at, 0) << out.toStdString();
    // The searched text is 29 characters long, so the UUID starts at at + 29; its dashed text form
    // takes 36 characters.
    const QString uuid = QString::fromUtf8(out.mid(at + 29, 36));

    ::kill(pid_t(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(60000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    EXPECT_TRUE(librarytool::checkLibrary(package).isEmpty());

    document::LibraryDocument::Options options;
    options.trackMemoryPressure = false;
    auto reopened = document::LibraryDocument::openDocumentAndWait(package, options);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().debugDescription().toStdString();
    const auto note = (*reopened)->noteManager()->readNote(uuid);
    (*reopened)->closeAndWait();
    // Checked only after the document is closed, because a failing ASSERT returns from the test at
    // once and would skip the closing.
    ASSERT_TRUE(note.has_value()) << "no note for " << uuid.toStdString();
    EXPECT_EQ(note->string().trimmed(), typed);
}

// ---- Desktop files --------------------------------------------------------------------------

TEST(DesktopFiles, TheDesktopEntryValidates) {
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (validator.isEmpty())
        GTEST_SKIP() << "desktop-file-validate is not installed";
    const QString entry = NL_TEST_PATH(NL_APP_RESOURCES_DIR, "/nightloom.desktop");
    QProcess process;
    process.start(validator, {entry});
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardOutput().toStdString();
    // GoogleTest evaluates the streamed message above only on failure, so after a pass the output
    // is still unread here. This catches warnings the validator prints while exiting with 0.
    EXPECT_TRUE(process.readAllStandardOutput().trimmed().isEmpty());
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // %F stands for a list of files, so several selected libraries go to a single start.
    EXPECT_TRUE(text.contains("Exec=nightloom %F\n"));
    EXPECT_FALSE(text.contains("inode/directory")) << "the program never claims every folder";
}

// Run in a child with the temporary MIME database (see below).
TEST(DesktopFiles, MimeLookupInChild) {
    if (qEnvironmentVariableIsEmpty("NL_MIME_CHILD"))
        GTEST_SKIP() << "runs as the child of MimeTypesAreKnownAfterInstalling";
    QMimeDatabase mime;
    // MatchExtension looks at the name alone, so no such file has to exist.
    const QMimeType library = mime.mimeTypeForFile(QStringLiteral("Andromeda.nllibrary"), QMimeDatabase::MatchExtension);
    EXPECT_EQ(library.name(), QStringLiteral("application/x-nightloom-library"));
    EXPECT_TRUE(library.inherits(QStringLiteral("inode/directory")));
    // The length is given because the data contains zero bytes: 8 characters, 3 zeros and one last
    // byte make 12, while a plain C string would end after 8.
    const QMimeType kxif = mime.mimeTypeForData(QByteArray("KXIF0100\0\0\0\x20", 12));
    EXPECT_EQ(kxif.name(), QStringLiteral("image/x-nightloom-kxif"));
}

TEST(DesktopFiles, MimeTypesAreKnownAfterInstalling) {
    const QString updater = QStandardPaths::findExecutable(QStringLiteral("update-mime-database"));
    if (updater.isEmpty())
        GTEST_SKIP() << "update-mime-database is not installed";
    QTemporaryDir home;
    // The updater reads the XML files in mime/packages and writes its database into the mime
    // folder above it.
    ASSERT_TRUE(QDir().mkpath(home.filePath(QStringLiteral("mime/packages"))));
    ASSERT_TRUE(QFile::copy(NL_TEST_PATH(NL_APP_RESOURCES_DIR, "/nightloom-mime.xml"),
                            home.filePath(QStringLiteral("mime/packages/nightloom.xml"))));
    QProcess update;
    update.start(updater, {home.filePath(QStringLiteral("mime"))});
    ASSERT_TRUE(update.waitForFinished(60000));
    ASSERT_EQ(update.exitCode(), 0) << update.readAllStandardError().toStdString();

    QProcess child;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("NL_MIME_CHILD"), QStringLiteral("1"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.path());
    // The system folder stays in the search path for the shared base types, such as
    // inode/directory, while the temporary folder comes first.
    env.insert(QStringLiteral("XDG_DATA_DIRS"), home.path() + QStringLiteral(":/usr/share"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    // Starts this same test binary again, limited to the lookup test, so that Qt reads the MIME
    // folders afresh under the new environment.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=DesktopFiles.MimeLookupInChild")});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QByteArray out = child.readAllStandardOutput();
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    // An exit status of 0 is not enough, as a skipped test or a filter that matches nothing also
    // gives 0; this line shows that the lookup really ran.
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
}

} // namespace
} // namespace nl::app::test
