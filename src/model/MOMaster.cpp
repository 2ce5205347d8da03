/*
 * Works out where a master's managed files lie inside the library package, and turns a file on
 * disk into an inserted MOMasterFile. The path functions build on each other: a checked uuid gives
 * the container folder, and the container gives the file URL. Recording has two halves:
 * readMasterFile collects attributes, bookmark and digest without a context, and insertMasterFile
 * turns that result into an object on the context's queue. masterFileWithURL runs both halves
 * before it returns, while recordMasterFile reads on a global queue and reports through a
 * completion.
 */
#include "foundation/system/FileBookmark.h"
#include "foundation/system/FileOperations.h"
#include "foundation/system/NativeNames.h"
#include "image/engine/NLITypeIdentifiers.h"
#include "model/ContextOperations.h"
#include "model/FileAttributes.h"
#include "model/FileRecording.h"
#include "model/LibrarySchema.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/Progress.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace nl {

namespace {

const char* const masterFileCategory = "MOMasterFile";

// The signpost interval of one master file, with its begin and end messages as debug lines.
class MasterFileSignpost {
public:
    explicit MasterFileSignpost(const QString& name)
        : m_signpost(devlog::Subsystem::Nightloom, masterFileCategory, "masterFileWithURL") {
        devlog::debug(devlog::Subsystem::Nightloom, masterFileCategory,
                      QStringLiteral("masterFileWithURL begin: %1").arg(name));
    }
    // Logs the message only; the interval itself belongs to m_signpost, which this call does not
    // touch.
    void end(const QString& message) {
        devlog::debug(devlog::Subsystem::Nightloom, masterFileCategory,
                      QStringLiteral("masterFileWithURL end: %1").arg(message));
    }

private:
    devlog::Signpost m_signpost;
};

} // namespace

bool MOMaster::isCanonicalUUID(const QString& uuid) {
    if (uuid.size() != 36)
        return false;
    for (qsizetype i = 0; i < uuid.size(); ++i) {
        const QChar c = uuid[i];
        // The four dashes split the 36 characters into groups of 8, 4, 4, 4 and 12 hex digits.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != QLatin1Char('-') : !isxdigit(c.unicode()) || c.unicode() > 0x7f)
            return false;
    }
    return true;
}

QUrl MOMaster::masterContainerURL() const {
    auto context = managedObjectContext();
    if (!context)
        return {};
    const QString id = uuid();
    if (!isCanonicalUUID(id)) {
        devlog::error(QStringLiteral("Refusing a master path for the malformed uuid '%1'").arg(id));
        return {};
    }
    const QString package = contextops::libraryURL(context).toLocalFile();
    // The uuid is used as stored, without changing its case: one that starts with 3F2504E0 lies
    // under Masters/3F/. Nothing is created or looked up on disk here.
    return QUrl::fromLocalFile(QDir(package).filePath(QStringLiteral("Masters/%1/%2").arg(id.left(2), id)));
}

bool MOMaster::createMasterContainerFolders() const {
    const QUrl url = masterContainerURL();
    if (url.isEmpty())
        return false;
    std::error_code error;
    // This overload reports through the error code instead of throwing. Folders that already exist
    // are no error, so calling this again for the same master still returns true.
    std::filesystem::create_directories(nativePath(url.toLocalFile()), error);
    if (error) {
        devlog::error(QStringLiteral("Failed to create master container %1: %2")
                          .arg(url.toString(), QString::fromLocal8Bit(error.message().c_str())));
        return false;
    }
    return true;
}

QUrl MOMaster::managedMasterURL() const {
    // A file object that resolves wins over the computed layout, so the result may lie outside the
    // package. The fallback below only builds a path and does not check that a file exists there.
    if (auto masterFile = file()) {
        const QUrl resolved = masterFile->resolveURL();
        if (!resolved.isEmpty())
            return resolved;
    }
    const QUrl container = masterContainerURL();
    if (container.isEmpty())
        return {};
    // Only type 1 gets the FITS extension; every other type, including 2 and 3 from
    // fileTypeFromExtension, is named kxif.
    const QString extension = masterType() == 1 ? QStringLiteral("FITS") : QStringLiteral("kxif");
    return QUrl::fromLocalFile(QDir(container.toLocalFile()).filePath(uuid() + QLatin1Char('.') + extension));
}

std::shared_ptr<MOVersion> MOMaster::masterVersion() const {
    auto context = managedObjectContext();
    if (!context)
        return nullptr;
    // The master is matched by its object ID. Should several versions carry number 0, the first
    // one fetched is returned.
    auto found = contextops::fetchObjectsForEntity<MOVersion>(
        context, QStringLiteral("(master == %@) AND (versionNumber == 0)"),
        {QVariant::fromValue(objectID())});
    return found.empty() ? nullptr : found.front();
}

QSet<QString> MOMaster::uuidsFromMasters(const std::vector<std::shared_ptr<MOMaster>>& masters) {
    QSet<QString> uuids;
    // Null entries are skipped, and masters with equal uuids collapse into one element.
    for (const auto& master : masters)
        if (master)
            uuids.insert(master->uuid());
    return uuids;
}

namespace {

// What a new master file records, read from the disk without touching the context.
struct MasterFileReading {
    FileAttributes attributes;
    QByteArray bookmark;
    // Stays empty for managed files and for anything that is not a regular file, such as a package
    // folder.
    QString digest;
    bool managed = false;
};

// Reads in the order attributes, bookmark, digest and stops at the first failure. Each failure
// ends the signpost here; on success it is left open, because the caller ends it after the
// insertion.
Expected<MasterFileReading> readMasterFile(const QUrl& url, const QUrl& libraryURL, bool managed,
                                           const std::shared_ptr<Progress>& progress,
                                           MasterFileSignpost& signpost) {
    auto attributes = modelFileAttributes(url.toLocalFile());
    if (!attributes) {
        devlog::error(QStringLiteral("Unable to retrieve file attributes for '%1': %2")
                          .arg(url.toString(), attributes.error().localizedDescription()));
        signpost.end(QStringLiteral("attributes error"));
        return fail(attributes.error());
    }
    Expected<QByteArray> bookmark;
    {
        // The block limits this access to the making of the bookmark; the checksum below opens its
        // own.
        SecurityScopedAccess access(url);
        bookmark = MOFile::bookmarkDataForURL(url, libraryURL, managed, nullptr);
    }
    if (!bookmark) {
        devlog::error(QStringLiteral("Error while creating file bookmark data for '%1': %2")
                          .arg(url.toString(), bookmark.error().localizedDescription()));
        signpost.end(QStringLiteral("bookmark error"));
        return fail(bookmark.error());
    }
    MasterFileReading reading{*attributes, *bookmark, {}, managed};
    if (!managed && attributes->type == FileAttributes::Type::Regular) {
        // Read in pieces: a master is the user's original and may be larger than memory.
        SecurityScopedAccess access(url);
        auto hashed = hash::fileSHA1String(url.toLocalFile(), progress);
        if (!hashed) {
            // A cancelled checksum is the user's choice and not logged as an error, but it is
            // still returned as a failure, so no object is inserted.
            if (!hashed.error().isCancelled())
                devlog::error(QStringLiteral("Error while trying to compute the checksum for '%1': %2")
                                  .arg(url.toString(), hashed.error().localizedDescription()));
            signpost.end(QStringLiteral("checksum error"));
            return fail(hashed.error());
        }
        reading.digest = *hashed;
    }
    return reading;
}

// On the context's queue.
std::shared_ptr<MOMasterFile> insertMasterFile(const graph::ContextPtr& context,
                                               const MasterFileReading& reading) {
    auto masterFile = contextops::newObject<MOMasterFile>(context);
    if (!masterFile)
        return nullptr;
    masterFile->setFileCreatedDate(reading.attributes.created);
    masterFile->setFileModifiedDate(reading.attributes.modified);
    masterFile->setFileSize(reading.attributes.size);
    masterFile->setIsManaged(reading.managed);
    masterFile->setBookmarkData(reading.bookmark);
    // Without a digest the attribute is left untouched.
    if (!reading.digest.isEmpty())
        masterFile->setDataHash(reading.digest);
    return masterFile;
}

} // namespace

std::shared_ptr<MOMasterFile>
MOMasterFile::masterFileWithURL(const QUrl& url, const std::shared_ptr<graph::Context>& context) {
    MasterFileSignpost signpost(QFileInfo(url.toLocalFile()).fileName());
    // The reading runs on the calling thread, including the checksum of a large unmanaged file,
    // and without a progress it cannot be cancelled from here.
    auto reading = readMasterFile(url, contextops::libraryURL(context),
                                  contextops::isManagedURL(context, url), nullptr, signpost);
    if (!reading)
        return nullptr;
    std::shared_ptr<MOMasterFile> masterFile;
    // The call waits for the block, which is why capturing the locals by reference is valid.
    context->performAndWait([&] { masterFile = insertMasterFile(context, *reading); });
    signpost.end(QString());
    return masterFile;
}

// Returns the progress at once; cancelling it stops the recording up to the insertion. Without a
// context the completion runs before this function returns, otherwise on the context's queue. If
// the context is gone when the reading ends, the completion is not called.
std::shared_ptr<Progress> recordMasterFile(const QUrl& url, const std::shared_ptr<graph::Context>& context,
                                           MasterFileCompletion completion) {
    auto progress = Progress::make(-1);
    if (!context) {
        progress->setTotalUnitCount(1);
        completion(fail(Error::nightloom(Error::internalError,
                                         QStringLiteral("The file “%1” has no library to be recorded in.")
                                             .arg(QFileInfo(url.toLocalFile()).fileName()))));
        return progress;
    }
    // Only the library's place is taken from the context here; the file is read on a global queue
    // and the object inserted on the context's queue.
    const QUrl libraryURL = contextops::libraryURL(context);
    const bool managed = contextops::isManagedURL(context, url);
    // Held weakly so that a long read does not keep the library's context alive; it is locked
    // again once the reading is over.
    std::weak_ptr<graph::Context> weakContext = context;
    dispatch::Queue::global(dispatch::QoS::Utility)
        ->async(
            [url, libraryURL, managed, weakContext, progress, completion = std::move(completion)]() mutable {
                // Shared because the closure on the context's queue still needs it after this one
                // has returned.
                auto signpost = std::make_shared<MasterFileSignpost>(QFileInfo(url.toLocalFile()).fileName());
                // Starting as cancelled lets a recording cancelled before its turn skip the disk
                // and take the same failure path as a failed read.
                Expected<MasterFileReading> reading = fail(Error::cancelled());
                if (!progress->isCancelled()) {
                    dispatch::BlockingScope blocking; // the reading waits for the disk
                    reading = readMasterFile(url, libraryURL, managed, progress, *signpost);
                }
                auto context = weakContext.lock();
                if (!context)
                    return;
                context->perform([context, signpost, progress, reading = std::move(reading),
                                  completion = std::move(completion)] {
                    if (!reading) {
                        completion(fail(reading.error()));
                        return;
                    }
                    // Catches a cancellation that arrived after the reading had finished. Past
                    // this check the object is inserted regardless.
                    if (progress->isCancelled()) {
                        signpost->end(QStringLiteral("cancelled"));
                        completion(fail(Error::cancelled()));
                        return;
                    }
                    auto masterFile = insertMasterFile(context, *reading);
                    if (!masterFile) {
                        signpost->end(QStringLiteral("insert error"));
                        completion(fail(Error::nightloom(
                            Error::internalError, QStringLiteral("The master file could not be recorded."))));
                        return;
                    }
                    signpost->end(QString());
                    // The total starts at -1, so a recording that never set one becomes 1 and
                    // finishes as 1 of 1; a larger total, say 5000, is kept and finishes as 5000
                    // of 5000.
                    progress->setTotalUnitCount(std::max<std::int64_t>(progress->totalUnitCount(), 1));
                    progress->setCompletedUnitCount(progress->totalUnitCount());
                    completion(std::move(masterFile));
                });
            });
    return progress;
}

QStringList MOMasterFile::allowedFileTypes() {
    // Each extension in this list has a case in fileTypeFromExtension; one added only here would
    // be given type 4.
    QStringList types{QStringLiteral("kxif"), QStringLiteral("FITS"), QStringLiteral("FIT"),
                      QStringLiteral("FTS"),  QStringLiteral("SBIG"), QStringLiteral("ST7"),
                      QStringLiteral("XISF")};
    types += NLIReadableTypeIdentifiers();
    return types;
}

int MOMasterFile::fileTypeFromExtension(const QString& extension) {
    // The extension is expected without its dot: "fts" becomes "FTS" and gives 1, while ".fts"
    // matches nothing and gives 4, as does an empty text.
    const QString upper = extension.toUpper();
    if (upper == QLatin1String("KXIF"))
        return 0;
    if (upper == QLatin1String("FITS") || upper == QLatin1String("FIT") || upper == QLatin1String("FTS"))
        return 1;
    if (upper == QLatin1String("SBIG") || upper == QLatin1String("ST7"))
        return 2;
    if (upper == QLatin1String("XISF"))
        return 3;
    return 4;
}

} // namespace nl
