/*
 * Checks the archive's directory first, then runs a two-thread pipeline: the calling thread
 * inflates the entry into reusable buffers, and a writer thread hashes each buffer and writes it
 * to a QSaveFile. Two queues under one mutex and one condition variable carry the buffers round,
 * full ones to the writer and empty ones back. The writer is joined before its results are read,
 * and the finished file goes to the caller as a StagedFile. Until commit() succeeds, the target
 * path keeps its former content.
 */
#include "catalogs/download/CatalogArchive.h"

#include "foundation/system/FileOperations.h"
#include "platform/DeveloperLog.h"
#include "platform/Threads.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>
#include <zip.h>

#include <QCryptographicHash>
#include <QFileInfo>
#include <QSaveFile>

namespace nl {

namespace {

// The log gets the archive's full path, while the user's message names only the catalog, taken
// from the target's file name.
Error damaged(const QString& archivePath, const QString& targetPath, const QString& reason) {
    devlog::error(devlog::Subsystem::Nightloom, "CatalogArchive",
                  QStringLiteral("Cannot unpack catalog archive '%1': %2").arg(archivePath, reason));
    return Error::cocoa(Error::fileReadCorruptFile,
                        QStringLiteral("The archive of the catalog “%1” could not be unpacked: %2")
                            .arg(QFileInfo(targetPath).fileName(), reason));
}

Error unwritable(const QString& targetPath, const QString& reason) {
    devlog::error(devlog::Subsystem::Nightloom, "CatalogArchive",
                  QStringLiteral("Cannot write catalog '%1': %2").arg(targetPath, reason));
    return Error::cocoa(Error::fileWriteUnknown, QStringLiteral("The catalog “%1” could not be written: %2")
                                                     .arg(QFileInfo(targetPath).fileName(), reason));
}

// zip_discard closes the archive without writing anything back and, unlike zip_close, cannot fail.
struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

} // namespace

CatalogArchive::StagedFile::StagedFile(std::unique_ptr<QSaveFile> file, QString sha1, std::uint64_t size)
    : m_file(std::move(file)), m_sha1(std::move(sha1)), m_size(size) {}
// Defaulted here and not in the header, because moving or destroying the unique_ptr needs the
// complete QSaveFile type.
CatalogArchive::StagedFile::StagedFile(StagedFile&&) noexcept = default;
CatalogArchive::StagedFile& CatalogArchive::StagedFile::operator=(StagedFile&&) noexcept = default;

CatalogArchive::StagedFile::~StagedFile() {
    if (m_file)
        m_file->cancelWriting(); // the destructor then removes the temporary file
}

// Allows one attempt: ownership leaves m_file before the rename, so a second call fails with
// “nothing staged” whether or not the first succeeded, and the destructor has nothing left to
// cancel.
Expected<void> CatalogArchive::StagedFile::commit() {
    if (!m_file)
        return fail(unwritable(QString(), QStringLiteral("nothing staged")));
    std::unique_ptr<QSaveFile> file = std::move(m_file);
    if (!file->commit())
        return fail(unwritable(file->fileName(), file->errorString()));
    return {};
}

Expected<CatalogArchive::StagedFile> CatalogArchive::unpack(const QString& archivePath,
                                                            const QString& targetPath,
                                                            const std::function<bool()>& cancelled) {
    devlog::Signpost signpost(devlog::Subsystem::Nightloom, "CatalogArchive", "unpack");
    int openError = 0;
    std::unique_ptr<zip_t, ArchiveCloser> archive(
        zip_open(QFile::encodeName(archivePath).constData(), ZIP_RDONLY, &openError));
    if (!archive) {
        // A failed zip_open leaves no archive to ask for a message, so the code is turned into
        // text here. The text is copied before zip_error_fini releases it.
        zip_error_t error;
        zip_error_init_with_code(&error, openError);
        const QString reason = QString::fromUtf8(zip_error_strerror(&error));
        zip_error_fini(&error);
        return fail(damaged(archivePath, targetPath, reason));
    }
    const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
    if (entries != 1)
        return fail(damaged(archivePath, targetPath,
                            QStringLiteral("it holds %1 entries instead of one").arg(entries)));

    zip_stat_t stat;
    zip_stat_init(&stat);
    // The declared size must be present, since the limit below and the length checks during and
    // after inflation rely on it.
    if (zip_stat_index(archive.get(), 0, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
        return fail(damaged(archivePath, targetPath, QString::fromUtf8(zip_strerror(archive.get()))));
    if ((stat.valid & ZIP_STAT_NAME) && stat.name && QByteArray(stat.name).endsWith('/'))
        return fail(damaged(archivePath, targetPath, QStringLiteral("its entry is a folder")));
    if (stat.size > maximumEntrySize)
        return fail(damaged(archivePath, targetPath,
                            QStringLiteral("its entry of %1 bytes is too large").arg(stat.size)));

    // Declared after the archive, so every return closes the entry before the archive it reads
    // from.
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive.get(), 0, 0));
    if (!entry)
        return fail(damaged(archivePath, targetPath, QString::fromUtf8(zip_strerror(archive.get()))));

    auto file = std::make_unique<QSaveFile>(targetPath);
    // If no temporary file can be created, opening fails instead of writing straight into the
    // target, where an interrupted run could leave half a catalog.
    file->setDirectWriteFallback(false);
    if (!file->open(QIODevice::WriteOnly))
        return fail(unwritable(targetPath, file->errorString()));

    // Inflating on this thread, hashing and writing on another: a bounded hand-over of pieces.
    constexpr std::size_t pieceSize = 4 << 20;
    // Three buffers of 4 MiB cap the piece memory at 12 MiB however large the entry is. A 10 MiB
    // entry travels as pieces of 4, 4 and 2 MiB.
    constexpr std::size_t piecesInFlight = 3;
    struct Piece {
        std::vector<char> bytes;
        std::size_t size = 0;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Piece> full, empty;
    for (std::size_t i = 0; i < piecesInFlight; ++i)
        empty.push_back({std::vector<char>(pieceSize), 0});
    bool ended = false; // no more pieces will come
    bool writeFailed = false;
    QString writeError;
    QCryptographicHash hash(QCryptographicHash::Sha1);
    threads::Thread writer(QStringLiteral("CatalogArchive (writer)"), [&] {
        for (;;) {
            Piece piece;
            {
                std::unique_lock lock(mutex);
                // Pieces still queued when `ended` is set are handled first; the thread leaves
                // only once the queue is empty.
                changed.wait(lock, [&] { return !full.empty() || ended; });
                if (full.empty())
                    return;
                piece = std::move(full.front());
                full.pop_front();
            }
            bool failed = false;
            {
                std::lock_guard lock(mutex);
                failed = writeFailed;
            }
            // After a failed write the pieces still go back to `empty` unprocessed; otherwise the
            // reader could wait for a buffer forever.
            if (!failed) {
                hash.addData(QByteArrayView(piece.bytes.data(), qsizetype(piece.size)));
                if (file->write(piece.bytes.data(), qint64(piece.size)) != qint64(piece.size)) {
                    std::lock_guard lock(mutex);
                    writeFailed = true;
                    writeError = file->errorString();
                }
            }
            {
                std::lock_guard lock(mutex);
                empty.push_back(std::move(piece));
            }
            changed.notify_all();
        }
    });
    // The writer refers to locals of this function, so it has to be joined before any return that
    // follows.
    auto finishWriter = [&] {
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        changed.notify_all();
        writer.join();
    };

    std::uint64_t total = 0;
    std::optional<Error> failure;
    for (;;) {
        if (cancelled && cancelled()) {
            failure = Error::cancelled();
            break;
        }
        Piece piece;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return !empty.empty(); });
            if (writeFailed)
                break;
            piece = std::move(empty.front());
            empty.pop_front();
        }
        // Fill the piece (zip_fread may return less than asked).
        piece.size = 0;
        bool atEnd = false;
        while (piece.size < piece.bytes.size()) {
            const zip_int64_t count =
                zip_fread(entry.get(), piece.bytes.data() + piece.size, piece.bytes.size() - piece.size);
            if (count < 0) {
                failure = damaged(archivePath, targetPath, QString::fromUtf8(zip_file_strerror(entry.get())));
                break;
            }
            if (count == 0) {
                atEnd = true;
                break;
            }
            piece.size += std::size_t(count);
        }
        // Compared before the hand-over below, so a piece that passes the declared size is never
        // written.
        total += piece.size;
        if (!failure && total > stat.size)
            failure = damaged(archivePath, targetPath, QStringLiteral("its entry is longer than declared"));
        {
            std::lock_guard lock(mutex);
            if (failure || piece.size == 0)
                empty.push_back(std::move(piece));
            else
                full.push_back(std::move(piece));
        }
        changed.notify_all();
        if (failure || atEnd)
            break;
    }
    finishWriter();
    // The writer has ended, so its flag, its error text and the hash can be read without the lock
    // from here on.
    if (!failure && writeFailed)
        failure = unwritable(targetPath, writeError);
    if (failure) {
        file->cancelWriting();
        return fail(*failure);
    }
    // An exact match is needed: with any excess caught in the loop, only a short stream can differ
    // here.
    if (total != stat.size) {
        file->cancelWriting();
        return fail(damaged(archivePath, targetPath, QStringLiteral("its entry is shorter than declared")));
    }
    return StagedFile(std::move(file), hash::hexString(hash.result()), total);
}

} // namespace nl
