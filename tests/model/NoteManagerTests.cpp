/*
 * Drives a NoteManager over a library package in a temporary folder and compares what its calls
 * return with what then lies on disk. The fixture builds the document first and the manager from
 * it; its helpers work out the expected path and list the files without asking the manager, so a
 * wrong path cannot confirm itself. Refusals are checked both as the failed result and as log
 * lines, which a devlog::ScopedCapture collects while it lives. The last test builds managers of
 * its own, one on a document without a package and one with no owner at all.
 */
#include "foundation/text/RichTextFormat.h"
#include "model/NoteManager.h"
#include "platform/DeveloperLog.h"
#include "support/QtPrinters.h"
#include "support/TestLibraryDocument.h"

#include <atomic>
#include <thread>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <gtest/gtest.h>

namespace nl::test {
namespace {

class NoteManagerTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests may use m_document and
    // m_notes without checking them again.
    void SetUp() override {
        m_document = TestLibraryDocument::make(m_dir.path());
        ASSERT_TRUE(m_document);
        m_notes = std::make_shared<NoteManager>(m_document);
    }
    // Gives 36 characters of upper-case text without braces. The text is random, so two calls can
    // agree in the first two characters, and a test that needs separate folders has to make sure
    // of it.
    static QString newUUID() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }
    // Builds the expected place by hand: a uuid beginning with "3F25" gives Notes/3F/3F25….rtf
    // below the package. The case of the text is kept as passed in.
    QString notePath(const QString& uuid) const {
        return QDir(m_document->packagePath())
            .filePath(QStringLiteral("Notes/%1/%2.rtf").arg(uuid.left(2), uuid));
    }
    // Every file and folder below the package's "Notes", relative to it.
    QStringList notesTree() const {
        // A missing "Notes" folder gives an empty list, not an error, so an empty result also
        // covers the time before the first write. Hidden entries are listed too, so that a
        // leftover temporary file with a leading dot would be noticed.
        const QDir notes(QDir(m_document->packagePath()).filePath(QStringLiteral("Notes")));
        QStringList entries;
        QDirIterator it(notes.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            entries << notes.relativeFilePath(it.next());
        // Directory iteration has no fixed order. After sorting, a folder comes directly before
        // its own files, because its name is a prefix of their relative paths.
        entries.sort();
        return entries;
    }
    // A file that cannot be opened looks the same as an empty one here, so a comparison of two
    // results needs another check that the files exist.
    static QByteArray contents(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Declared first and therefore destroyed last: the manager and the document let go of the
    // package before the folder is deleted.
    QTemporaryDir m_dir;
    std::shared_ptr<TestLibraryDocument> m_document;
    std::shared_ptr<NoteManager> m_notes;
};

// Holds what RTF has to escape (braces, a backslash), a line break and a character outside
// Latin-1. The runs are start and length: 0, 6 makes "Seeing" bold, and 9, 1 colours the comma
// after the double prime, so a writer or reader that counts the double prime as more than one
// character shifts the second run.
AttributedString sampleNote() {
    return AttributedString(
        QStringLiteral("Seeing 2\u2033, transparency {good}\nguided \\ dithered"),
        {{0, 6, {{AttributedString::boldAttribute, true}}},
         {9, 1, {{AttributedString::foregroundColorAttribute, QStringLiteral("#ff0000")}}}});
}

TEST_F(NoteManagerTest, NotesLieInTwoCharacterFoldersOfThePackage) {
    const QString uuid = newUUID();
    EXPECT_EQ(m_notes->noteURL(uuid), QUrl::fromLocalFile(notePath(uuid)));
    EXPECT_EQ(m_notes->libraryDocument(), m_document);
    EXPECT_FALSE(m_notes->hasNote(uuid));
    // Comes after noteURL and hasNote on purpose, to show that asking about a note creates
    // nothing.
    EXPECT_FALSE(QFileInfo::exists(QDir(m_document->packagePath()).filePath(QStringLiteral("Notes"))))
        << "folders are made by the first write below them";

    ASSERT_TRUE(m_notes->writeNote(sampleNote(), uuid));
    EXPECT_TRUE(m_notes->hasNote(uuid));
    EXPECT_EQ(notesTree(), (QStringList{uuid.left(2), uuid.left(2) + "/" + uuid + ".rtf"}));
    EXPECT_TRUE(contents(notePath(uuid)).startsWith("{\\rtf1"));
    const auto read = m_notes->readNote(uuid);
    ASSERT_TRUE(read) << read.error().debugDescription().toStdString();
    EXPECT_EQ(*read, sampleNote());

    // A second note under the same two characters shares the folder; rewriting replaces the file.
    const QString sibling = uuid.left(2) + newUUID().mid(2);
    ASSERT_TRUE(m_notes->writeNote(AttributedString(QStringLiteral("sibling")), sibling));
    ASSERT_TRUE(m_notes->writeNote(AttributedString(QStringLiteral("rewritten")), uuid));
    EXPECT_EQ(m_notes->readNote(uuid)->string(), QStringLiteral("rewritten"));
    // One folder and two files. The rewrite of the first note must leave the count unchanged.
    EXPECT_EQ(notesTree().size(), 3) << notesTree().join(' ').toStdString() << ": no temporary files left";
}

// Writing an empty string is how a note is removed, so the same call is tried with and without a
// file to remove.
TEST_F(NoteManagerTest, EmptyNotesHaveNoFile) {
    const QString uuid = newUUID();
    // Lives through the whole test, so the ordinary write and both removals must all stay silent.
    devlog::ScopedCapture capture;
    // Nothing to remove: YES, and nothing is created.
    EXPECT_TRUE(m_notes->writeNote(AttributedString(), uuid));
    EXPECT_TRUE(notesTree().isEmpty());

    ASSERT_TRUE(m_notes->writeNote(sampleNote(), uuid));
    ASSERT_TRUE(m_notes->hasNote(uuid));
    EXPECT_TRUE(m_notes->writeNote(AttributedString(), uuid));
    EXPECT_FALSE(m_notes->hasNote(uuid));
    // Only the file goes. The two-character folder can hold other notes, as the sibling in the
    // test above shows.
    EXPECT_EQ(notesTree(), QStringList{uuid.left(2)}) << "the folder stays";
    EXPECT_TRUE(capture.messages().isEmpty()) << capture.messages().join('\n').toStdString();
}

TEST_F(NoteManagerTest, CopiesGoOnlyToNewUUIDs) {
    const QString source = newUUID();
    const QString copy = newUUID();
    const QString taken = newUUID();
    ASSERT_TRUE(m_notes->writeNote(sampleNote(), source));
    ASSERT_TRUE(m_notes->writeNote(AttributedString(QStringLiteral("already here")), taken));

    ASSERT_TRUE(m_notes->duplicateNote(source, copy));
    EXPECT_EQ(contents(notePath(copy)), contents(notePath(source)));
    EXPECT_EQ(*m_notes->readNote(copy), sampleNote());

    // Taken before the refused copy, so the comparison afterwards would show a destination that
    // was overwritten or cut short.
    const QByteArray before = contents(notePath(taken));
    // Opened after the successful calls, so that message 0 belongs to the refused copy.
    devlog::ScopedCapture capture;
    const auto refused = m_notes->duplicateNote(source, taken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), Error::fileWriteFileExists);
    EXPECT_EQ(contents(notePath(taken)), before) << "the existing note is kept";
    EXPECT_EQ(*m_notes->readNote(source), sampleNote());
    ASSERT_EQ(capture.messages().size(), 1);
    // Only the start of the line is compared; what follows the colon is not fixed by this test.
    EXPECT_TRUE(capture.messages()[0].startsWith(
        QStringLiteral("Error while copying notes '%1' to '%2': ").arg(notePath(source), notePath(taken))));

    // A missing source: the file error, logged, and no destination file.
    const QString missing = newUUID();
    const QString target = newUUID();
    const auto noSource = m_notes->duplicateNote(missing, target);
    ASSERT_FALSE(noSource);
    EXPECT_EQ(noSource.error().code(), Error::fileReadNoSuchFile);
    EXPECT_FALSE(QFileInfo::exists(notePath(target)));
    // The same capture is still open: one line from the taken destination and one from the missing
    // source.
    EXPECT_EQ(capture.messages().size(), 2);
}

TEST_F(NoteManagerTest, ReadFailuresAreHandedBackAndLogged) {
    const QString missing = newUUID();
    const QString damaged = newUUID();
    // The file is written around the manager, so its two-character folder has to be made here
    // first.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(notePath(damaged)).path()));
    QFile file(notePath(damaged));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Opens two groups and closes neither, which makes the text begin like RTF but end inside a
    // group.
    file.write("{\\rtf1\\ansi truncated {\\b note");
    file.close();

    const struct {
        QString uuid;
        long code;
    } cases[] = {{missing, Error::fileReadNoSuchFile}, {damaged, Error::fileReadCorruptFile}};
    for (const auto& c : cases) {
        // A fresh capture for each case, so that exactly one line is expected each time, whatever
        // the case before it logged.
        devlog::ScopedCapture capture;
        const auto note = m_notes->readNote(c.uuid);
        ASSERT_FALSE(note);
        EXPECT_TRUE(note.error().is(Error::cocoaDomain, c.code))
            << note.error().debugDescription().toStdString();
        ASSERT_EQ(capture.messages().size(), 1);
        EXPECT_EQ(capture.messages()[0], QStringLiteral("Error while reading notes '%1': %2")
                                             .arg(notePath(c.uuid), note.error().localizedDescription()));
    }
}

// Notes are written from the main thread and from import threads at once: a reader sees the old
// note or the new one, never a part of either.
TEST_F(NoteManagerTest, ConcurrentWritersAndReadersSeeWholeNotes) {
    const QString uuid = newUUID();
    // The notes differ in letter, length (20001 and 30002 characters) and attributes, so a
    // shortened or mixed file cannot compare equal to either.
    const AttributedString notes[] = {
        AttributedString(QString(20000, QLatin1Char('a')) + QStringLiteral("\u00e9"),
                         {{0, 5, {{AttributedString::boldAttribute, true}}}}),
        AttributedString(QString(30000, QLatin1Char('b')) + QStringLiteral("{}"),
                         {{3, 4, {{AttributedString::italicAttribute, true}}}}),
    };
    // Written before any thread starts; otherwise a reader could come first and count a missing
    // file as a failure.
    ASSERT_TRUE(m_notes->writeNote(notes[0], uuid));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Threads 0 and 2 write, threads 1 and 3 read, 40 rounds each.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                if (t % 2 == 0) {
                    // The two writers start on different notes: thread 0 writes notes 0, 1, 0 and
                    // so on, while thread 2 begins with (1 + 0) % 2 = 1.
                    if (!m_notes->writeNote(notes[(t / 2 + i) % 2], uuid))
                        ++failures;
                } else {
                    const auto read = m_notes->readNote(uuid);
                    if (!read || (*read != notes[0] && *read != notes[1]))
                        ++failures;
                }
            }
        });
    }
    // Every thread must have ended before the counter is judged and the folder listed, since a
    // running write could still own a temporary file.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    // One folder and one file: 80 overlapping writes leave nothing else behind.
    EXPECT_EQ(notesTree().size(), 2) << notesTree().join(' ').toStdString();
}

// Failures that hold for every user, root included: a folder where the note file belongs, and a
// file where its folder belongs.
TEST_F(NoteManagerTest, WriteAndRemoveFailuresAreHandedBackAndLogged) {
    const QString blocked = newUUID();
    // The folder at the note's path is not empty, so a plain removal of an empty directory would
    // not get rid of it either.
    ASSERT_TRUE(QDir().mkpath(QDir(notePath(blocked)).filePath(QStringLiteral("inside"))));
    {
        // Ends with this block, and the three messages follow the order of the three calls: write,
        // remove, read.
        devlog::ScopedCapture capture;
        EXPECT_FALSE(m_notes->writeNote(sampleNote(), blocked));
        EXPECT_FALSE(m_notes->writeNote(AttributedString(), blocked));
        EXPECT_FALSE(m_notes->readNote(blocked));
        ASSERT_EQ(capture.messages().size(), 3);
        EXPECT_TRUE(capture.messages()[0].startsWith(
            QStringLiteral("Error while writing notes '%1': ").arg(notePath(blocked))));
        EXPECT_TRUE(capture.messages()[1].startsWith(
            QStringLiteral("Error while removing notes '%1': ").arg(notePath(blocked))));
        EXPECT_TRUE(capture.messages()[2].startsWith(
            QStringLiteral("Error while reading notes '%1': ").arg(notePath(blocked))));
        EXPECT_TRUE(QFileInfo(QDir(notePath(blocked)).filePath(QStringLiteral("inside"))).isDir());
    }

    // Another note's folder (the first one's holds a folder already).
    QString noFolder = newUUID();
    // Two random uuids share their first two hex digits about once in 256 runs. Then the path
    // would already be a folder, and the plain file below could not be created.
    while (QFileInfo(notePath(noFolder)).path() == QFileInfo(notePath(blocked)).path())
        noFolder = newUUID();
    const QString folder = QFileInfo(notePath(noFolder)).path();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(folder).path()));
    QFile plain(folder);
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    devlog::ScopedCapture capture;
    const auto written = m_notes->writeNote(sampleNote(), noFolder);
    ASSERT_FALSE(written);
    // The error has to name the folder that is in the way.
    EXPECT_TRUE(written.error().localizedDescription().contains(folder));
    EXPECT_EQ(capture.messages().size(), 1);
    EXPECT_TRUE(QFileInfo(folder).isFile());
}

// Note paths come only from canonical UUID text, so a damaged or foreign store cannot make the
// manager read, write, remove or copy anything outside the notes folder.
TEST_F(NoteManagerTest, MalformedUUIDsGetNoPathAndOneLogLine) {
    // A file a crafted uuid would reach if it were pasted into the path.
    const QString victim =
        QDir(m_document->packagePath()).filePath(QStringLiteral("StoreContent/victim.rtf"));
    QFile file(victim);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Valid note content, so that a read that did reach this file would succeed and be noticed,
    // instead of failing for its format.
    file.write(rich_text_format::write(AttributedString(QStringLiteral("not a note"))));
    file.close();
    // Serves as the source for copies to malformed uuids and as raw material for the nearly
    // correct ones below.
    const QString valid = newUUID();
    ASSERT_TRUE(m_notes->writeNote(sampleNote(), valid));

    // Besides relative paths and no text at all, the list has near misses: 35 and 37 characters,
    // and texts of the right length whose first character is a brace or a non-hex letter, or whose
    // first dash is a slash. Checking length alone would let the last three through.
    const QString crafted[] = {
        QStringLiteral("../../StoreContent/victim"),
        QStringLiteral(".."),
        QStringLiteral("../x"),
        QStringLiteral("ab/../../StoreContent/victim"),
        QString(),
        valid.left(35),
        valid + QStringLiteral("0"),
        QStringLiteral("{") + valid.mid(1),
        valid.left(8) + QStringLiteral("/") + valid.mid(9),
        QStringLiteral("G") + valid.mid(1),
    };
    for (const QString& uuid : crafted) {
        SCOPED_TRACE(uuid.toStdString());
        const QString line = QStringLiteral("Refusing a note path for the malformed uuid '%1'").arg(uuid);
        {
            devlog::ScopedCapture capture;
            EXPECT_TRUE(m_notes->noteURL(uuid).isEmpty());
            EXPECT_EQ(capture.messages(), QStringList{line});
        }
        devlog::ScopedCapture capture;
        EXPECT_FALSE(m_notes->hasNote(uuid));
        EXPECT_FALSE(m_notes->readNote(uuid));
        EXPECT_FALSE(m_notes->writeNote(AttributedString(QStringLiteral("overwrite")), uuid));
        EXPECT_FALSE(m_notes->writeNote(AttributedString(), uuid));
        // The malformed uuid is tried as destination and then as source; either way the log line
        // names it and not the valid partner.
        EXPECT_FALSE(m_notes->duplicateNote(valid, uuid));
        EXPECT_FALSE(m_notes->duplicateNote(uuid, newUUID()));
        EXPECT_EQ(capture.messages(), QStringList(6, line)) << "one line per call, nothing else";
    }
    EXPECT_EQ(rich_text_format::read(contents(victim))->string(), QStringLiteral("not a note"));
    EXPECT_EQ(notesTree(), (QStringList{valid.left(2), valid.left(2) + "/" + valid + ".rtf"}));

    // Lower-case canonical text names a path like upper case.
    EXPECT_EQ(m_notes->noteURL(valid.toLower()).toLocalFile(), notePath(valid.toLower()));
}

TEST_F(NoteManagerTest, WithoutAPackageThereAreNoNotes) {
    // This document is constructed directly and not through make, so it has no package folder to
    // put notes in.
    auto detached = std::make_shared<NoteManager>(std::make_shared<TestLibraryDocument>());
    devlog::ScopedCapture capture;
    const QString uuid = newUUID();
    EXPECT_TRUE(detached->noteURL(uuid).isEmpty());
    EXPECT_FALSE(detached->hasNote(uuid));
    EXPECT_FALSE(detached->writeNote(sampleNote(), uuid));
    EXPECT_TRUE(capture.messages().isEmpty()) << "no log line without a package";

    // A manager outliving its document.
    NoteManager orphan{std::shared_ptr<LibraryOwner>()};
    // With no owner there is no package to ask for, so the URL is empty and reading fails as an
    // ordinary result.
    EXPECT_TRUE(orphan.noteURL(uuid).isEmpty());
    EXPECT_FALSE(orphan.readNote(uuid));
}

} // namespace
} // namespace nl::test
