/*
 * Keeps one RTF file per UUID in the library package and reads, writes, removes and copies these
 * files inside blocks that the document's coordinator runs. Each operation first asks noteURL for
 * a path and stops with an error if there is none. The blocks put their outcome in a local result,
 * which a failed coordination then overrides. Writes, removals and copies record in m_known
 * whether the file now exists, and hasNote answers from there before it looks at the disk.
 */
#include "model/NoteManager.h"

#include "foundation/system/PosixError.h"
#include "foundation/text/RichTextFormat.h"
#include "model/ContextOperations.h"
#include "model/LibraryOwner.h"
#include "model/LibrarySchema.h"
#include "platform/DeveloperLog.h"

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace nl {

namespace {

const char* const category = "NoteManager";

// Coordination options, as the document's coordinator takes them.
constexpr int readingWithoutChanges = 1;
constexpr int writingForDeleting = 1;
constexpr int writingForReplacing = 8;

// The caller picks the code, so that a missing path counts as a read or a write error according to
// the operation.
Error noPathError(long code, const QString& uuid) {
    return Error::cocoa(code, QStringLiteral("The note of “%1” has no place in the library.").arg(uuid));
}

// Reads the whole file into memory through POSIX calls, so that the exact errno can be turned into
// a Cocoa read code.
Expected<QByteArray> readFile(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return fail(
            fileError(cocoaReadCode(err), QStringLiteral("The note “%1” cannot be opened.").arg(path), err));
    }
    QByteArray bytes;
    char buffer[65536];
    while (true) {
        // One read may return fewer bytes than asked for, so the loop runs until a read returns 0.
        // A file of 150000 bytes may arrive as 65536, 65536 and 18928 bytes, followed by the 0
        // that ends it.
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            // A signal interrupted the call before it read anything; the same read is simply tried
            // again.
            if (errno == EINTR)
                continue;
            // Saved before close, which may change errno itself.
            const int err = errno;
            ::close(fd);
            return fail(fileError(cocoaReadCode(err),
                                  QStringLiteral("The note “%1” cannot be read.").arg(path), err));
        }
        if (got == 0)
            break;
        bytes.append(buffer, got);
    }
    ::close(fd);
    return bytes;
}

// Makes missing parents too. A folder that already exists is no error, so callers need not check
// first.
Expected<void> createFolder(const QString& folder) {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(folder).toStdString()),
                                        error);
    if (error)
        return fail(fileError(cocoaWriteCode(error.value()),
                              QStringLiteral("The folder “%1” cannot be created.").arg(folder),
                              error.value()));
    return {};
}

// QSaveFile collects the bytes in a temporary file and puts it in place of the target at commit.
// If any of the three steps fails, the temporary file is discarded and an earlier note stays as it
// was.
Expected<void> writeFileAtomically(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        return fail(Error::cocoa(
            Error::fileWriteUnknown,
            QStringLiteral("The note “%1” cannot be written (%2).").arg(path, file.errorString())));
    }
    return {};
}

} // namespace

NoteManager::NoteManager(const std::shared_ptr<LibraryOwner>& document) : m_document(document) {}

QUrl NoteManager::noteURL(const QString& uuid) const {
    // The link is weak, so the document may already be gone; the shared pointer keeps it alive
    // until this call returns.
    const auto document = m_document.lock();
    const auto context = document ? document->managedObjectContext() : nullptr;
    if (!context || !context->store() || context->store()->path().isEmpty())
        return {};
    // Must come before the path is built: a text with slashes or dots would otherwise become part
    // of the file path.
    if (!MOMaster::isCanonicalUUID(uuid)) {
        devlog::error(QStringLiteral("Refusing a note path for the malformed uuid '%1'").arg(uuid));
        return {};
    }
    const QString package = contextops::libraryURL(context).toLocalFile();
    // The first two characters name the subfolder, which spreads the notes over many small
    // folders: a UUID that starts with "3F" goes to Notes/3F.
    return QUrl::fromLocalFile(
        QDir(package).filePath(QStringLiteral("Notes/%1/%2.rtf").arg(uuid.left(2), uuid)));
}

// The lock is released while the disk is looked at, so a slow disk doesn't block other threads.
// That is why m_known is searched a second time before the result is stored.
bool NoteManager::hasNote(const QString& uuid) const {
    {
        std::lock_guard lock(m_knownMutex);
        if (const auto it = m_known.constFind(uuid); it != m_known.cend())
            return *it;
    }
    const QUrl url = noteURL(uuid);
    if (url.isEmpty())
        return false; // no package yet, or no canonical uuid: nothing to remember
    const bool exists = QFileInfo::exists(url.toLocalFile());
    // A write that ended meanwhile knows better than this look: it is not overwritten.
    std::lock_guard lock(m_knownMutex);
    if (const auto it = m_known.constFind(uuid); it != m_known.cend())
        return *it;
    m_known.insert(uuid, exists);
    return exists;
}

// With nullopt the entry is dropped rather than set to false, so the next hasNote looks at the
// disk again.
void NoteManager::know(const QString& uuid, std::optional<bool> exists) const {
    std::lock_guard lock(m_knownMutex);
    if (exists)
        m_known.insert(uuid, *exists);
    else
        m_known.remove(uuid);
}

Expected<AttributedString> NoteManager::readNote(const QString& uuid) const {
    const QUrl url = noteURL(uuid);
    // Locked here again because noteURL gave up its own hold on return; the document could have
    // gone in between.
    const auto document = m_document.lock();
    if (url.isEmpty() || !document)
        return fail(noPathError(Error::fileReadInvalidFileName, uuid));
    const QString path = url.toLocalFile();
    devlog::Signpost signpost(devlog::Subsystem::Nightloom, category, "readNote");

    // Expected needs a value or an error from the start. This error stands until the block
    // replaces it.
    Expected<AttributedString> note = fail(Error::cocoa(Error::fileReadUnknown, QString()));
    const auto coordinated =
        document->coordinateReadingItemAtURL(url, readingWithoutChanges, [&](const QUrl& at) {
            // The path handed in by the coordinator is used here, not the one asked for, since the
            // two may differ.
            const auto bytes = readFile(at.toLocalFile());
            if (bytes)
                note = rich_text_format::read(*bytes);
            else
                note = fail(bytes.error());
        });
    // A failed coordination takes precedence over whatever the block left in the result.
    if (!coordinated)
        note = fail(coordinated.error());
    if (!note) {
        devlog::error(QStringLiteral("Error while reading notes '%1': %2")
                          .arg(path, note.error().localizedDescription()));
    }
    return note;
}

// The length of the text decides between two paths: replace the file, or remove it. Both end by
// telling know the outcome, before a failure is logged and returned.
Expected<void> NoteManager::writeNote(const AttributedString& note, const QString& uuid) const {
    const QUrl url = noteURL(uuid);
    const auto document = m_document.lock();
    if (url.isEmpty() || !document)
        return fail(noPathError(Error::fileWriteInvalidFileName, uuid));
    const QString path = url.toLocalFile();
    devlog::Signpost signpost(devlog::Subsystem::Nightloom, category, "writeNote");

    if (note.length() > 0) {
        const QByteArray data = rich_text_format::write(note);
        Expected<void> written;
        const auto coordinated =
            document->coordinateWritingItemAtURL(url, writingForReplacing, [&](const QUrl& at) {
                const QString target = at.toLocalFile();
                // The two-character folder may not exist yet, and QSaveFile doesn't create
                // folders.
                written = createFolder(QFileInfo(target).path());
                if (written)
                    written = writeFileAtomically(target, data);
            });
        if (!coordinated)
            written = fail(coordinated.error());
        // After a failure the file may be there or not, depending on whether an earlier note
        // existed, so nothing is remembered.
        know(uuid, written ? std::optional(true) : std::nullopt);
        if (!written) {
            devlog::error(QStringLiteral("Error while writing notes '%1': %2")
                              .arg(path, written.error().localizedDescription()));
        }
        return written;
    }

    // An empty note has no file.
    QFileInfo existing(path);
    // QFileInfo::exists follows symbolic links and answers false for one whose target is missing.
    // The second test catches such a link, so that it is removed too.
    if (!existing.exists() && !existing.isSymLink()) {
        know(uuid, false);
        return {};
    }
    Expected<void> removed;
    const auto coordinated =
        document->coordinateWritingItemAtURL(url, writingForDeleting, [&](const QUrl& at) {
            // A file that vanished since the look above (ENOENT) counts as removed, since the
            // wanted state is reached. For a symbolic link, unlink removes the link and not its
            // target.
            if (::unlink(QFile::encodeName(at.toLocalFile()).constData()) != 0 && errno != ENOENT) {
                const int err = errno;
                removed = fail(fileError(cocoaWriteCode(err),
                                         QStringLiteral("The note “%1” cannot be removed.").arg(path), err));
            }
        });
    if (!coordinated)
        removed = fail(coordinated.error());
    know(uuid, removed ? std::optional(false) : std::nullopt);
    if (!removed) {
        devlog::error(QStringLiteral("Error while removing notes '%1': %2")
                          .arg(path, removed.error().localizedDescription()));
    }
    return removed;
}

// Copies the file as it is, without parsing the RTF. Source and destination are coordinated
// together, and the first check that fails ends the block with its error in copied.
Expected<void> NoteManager::duplicateNote(const QString& sourceUUID, const QString& destinationUUID) const {
    const QUrl source = noteURL(sourceUUID);
    const QUrl destination = noteURL(destinationUUID);
    const auto document = m_document.lock();
    if (source.isEmpty() || !document)
        return fail(noPathError(Error::fileReadInvalidFileName, sourceUUID));
    if (destination.isEmpty())
        return fail(noPathError(Error::fileWriteInvalidFileName, destinationUUID));
    const QString sourcePath = source.toLocalFile();
    const QString destinationPath = destination.toLocalFile();
    devlog::Signpost signpost(devlog::Subsystem::Nightloom, category, "duplicateNote");

    Expected<void> copied;
    const auto coordinated = document->coordinateReadingItemAtURL(
        source, readingWithoutChanges, destination, writingForReplacing,
        [&](const QUrl& from, const QUrl& to) {
            const QString fromPath = from.toLocalFile();
            const QString toPath = to.toLocalFile();
            // Checked inside the coordinated block, so the answer holds for the path that is then
            // copied, and before createFolder, so a missing source leaves no new folder behind.
            if (!QFileInfo::exists(fromPath)) {
                copied =
                    fail(fileError(Error::fileReadNoSuchFile,
                                   QStringLiteral("The note “%1” cannot be opened.").arg(fromPath), ENOENT));
                return;
            }
            copied = createFolder(QFileInfo(toPath).path());
            if (!copied)
                return;
            // The copy never replaces: QFile::copy writes a temporary file and renames it only onto
            // a free name.
            if (QFileInfo::exists(toPath) || QFileInfo(toPath).isSymLink()) {
                // The link test matters here as well: a link with a missing target also occupies
                // the name.
                copied = fail(Error::cocoa(Error::fileWriteFileExists,
                                           QStringLiteral("The note “%1” already exists.").arg(toPath)));
                return;
            }
            QFile file(fromPath);
            if (!file.copy(toPath)) {
                copied = fail(Error::cocoa(Error::fileWriteUnknown,
                                           QStringLiteral("The note “%1” cannot be copied to “%2” (%3).")
                                               .arg(fromPath, toPath, file.errorString())));
            }
        });
    if (!coordinated)
        copied = fail(coordinated.error());
    // A failed copy leaves the entry for the destination as it was: an existing note there was not
    // touched.
    if (copied)
        know(destinationUUID, true);
    if (!copied) {
        devlog::error(QStringLiteral("Error while copying notes '%1' to '%2': %3")
                          .arg(sourcePath, destinationPath, copied.error().localizedDescription()));
    }
    return copied;
}

} // namespace nl
