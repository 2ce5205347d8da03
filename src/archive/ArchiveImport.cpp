#include "archive/ArchiveImport.h"

#include "archive/ArchiveNumbers.h"
#include "archive/ArchiveSource.h"
#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "foundation/console/NLFConsole.h"
#include "image/MOImage.h"
#include "model/ContextOperations.h"
#include "model/MOAlbum.h"
#include "model/MOFolder.h"
#include "model/MOMaster.h"
#include "model/MOVersion.h"
#include "model/ShellServices.h"
#include "platform/DeveloperLog.h"
#include "render/engine/RenderEngine.h"
#include "render/previews/RenderPreviews.h"

#include <chrono>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QUuid>

namespace nl::archive {

namespace {

const char* const importLogCategory = "ArchiveImport";
const QString importConsoleCategory = QStringLiteral("vo");

QString importText(const char* text) {
    return QCoreApplication::translate("ArchiveImport", text);
}

void logImportError(const QString& message) {
    devlog::error(devlog::Subsystem::Nightloom, importLogCategory, message);
}

} // namespace

struct ArchiveImport::BatchState {
    Batch batch;
    graph::ContextPtr mainContext;
    QString folder;             // the batch's own temporary folder
    std::optional<Error> error; // the batch's last failure; main thread
};

struct ArchiveImport::Row {
    std::shared_ptr<BatchState> batch;
    std::size_t index = 0;
    QString versionName;
    QString dataId;
    QString title;
    std::int64_t sourceId = 0;
    std::uint64_t imageSearchType = 0;
    std::chrono::steady_clock::time_point start;

    QString path(const char* suffix) const {
        return QDir(batch->folder).filePath(QString::number(index) + QLatin1String(suffix));
    }
};

std::shared_ptr<ArchiveImport> ArchiveImport::make(std::weak_ptr<document::LibraryDocument> document,
                                                   RequestProvider requests, Options options) {
    return std::make_shared<ArchiveImport>(Token{}, std::move(document), std::move(requests),
                                           std::move(options));
}

ArchiveImport::ArchiveImport(Token, std::weak_ptr<document::LibraryDocument> document,
                             RequestProvider requests, Options options)
    : m_document(std::move(document)), m_requests(std::move(requests)), m_options(std::move(options)),
      m_queue(dispatch::Queue::concurrent(QStringLiteral("ArchiveImport"), dispatch::QoS::Utility)) {}

ArchiveImport::~ArchiveImport() = default;

QString ArchiveImport::versionName(const QString& searchText, const std::optional<QString>& rowName) {
    if (!rowName || rowName->isEmpty())
        return searchText;
    return QStringLiteral("%1 (%2)").arg(searchText, *rowName);
}

ArchiveImport::AlbumChoice ArchiveImport::addToAlbumChoice(const std::shared_ptr<MOFolder>& folder) {
    if (folder && folder->folderType() == 1 && folder->isEditableFolder())
        return {importText("Add to album “%1”").arg(folder->name()), true};
    return {importText("Add to album"), false};
}

void ArchiveImport::importImages(Batch batch) {
    auto state = std::make_shared<BatchState>();
    state->batch = std::move(batch);
    if (const auto document = m_document.lock()) {
        state->mainContext = document->managedObjectContext();
        if (const auto service = document->libraryDownloadService())
            state->folder = QDir(service->directory())
                                .filePath(QStringLiteral(".import-") +
                                          QUuid::createUuid().toString(QUuid::WithoutBraces));
    }
    m_waitingBatches.push_back(state);
    // The batch holds one entry of its own until this turn ends, so that even an empty batch ends
    // on a later turn and never inside this call.
    ++m_runningRows;
    for (std::size_t index = 0; index < state->batch.rows.size(); ++index)
        startRow(state, index);
    std::weak_ptr<ArchiveImport> weak = weak_from_this();
    dispatch::Queue::main()->async([weak] {
        if (const auto self = weak.lock())
            self->leave();
    });
}

void ArchiveImport::startRow(const std::shared_ptr<BatchState>& batch, std::size_t index) {
    ++m_runningRows;
    const ArchiveRow& source = batch->batch.rows[index];
    auto row = std::make_shared<Row>();
    row->batch = batch;
    row->index = index;
    row->start = std::chrono::steady_clock::now();
    row->versionName = versionName(batch->batch.searchText, source.name);
    row->dataId = source.dataId.value_or(QString());
    // The activity names the image as the table shows it: an archive's data identifier can be a
    // digest that tells the user nothing.
    row->title = importText("Download “%1”")
                     .arg(source.name         ? *source.name
                          : source.objectName ? *source.objectName
                                              : row->versionName);
    row->imageSearchType = source.imageSearchType;
    row->sourceId = sourceIdFromImageSearchType(source.imageSearchType);
    if (!m_requests) {
        rowFailed(row,
                  Error::url(URLSession::unsupportedURLCode, importText("The image cannot be downloaded.")),
                  {});
        return;
    }
    std::weak_ptr<ArchiveImport> weak = weak_from_this();
    m_requests(source, [weak, row](Expected<URLSession::Request> request) {
        const auto self = weak.lock();
        if (!self)
            return;
        if (!request)
            self->rowFailed(row, withArchiveName(row->imageSearchType, request.error()), {});
        else
            self->download(row, std::move(*request));
    });
}

void ArchiveImport::download(const std::shared_ptr<Row>& row, URLSession::Request request) {
    const auto document = m_document.lock();
    const auto service = document ? document->libraryDownloadService() : nullptr;
    if (!service || row->batch->folder.isEmpty() || !row->batch->mainContext) {
        rowFailed(row, Error::cocoa(Error::fileReadUnknown, importText("The library is not open.")), {});
        return;
    }
    std::weak_ptr<ArchiveImport> weak = weak_from_this();
    const auto failOnMain = [weak, row](Error error, QString consoleText) {
        dispatch::Queue::main()->async(
            [weak, row, error = std::move(error), consoleText = std::move(consoleText)] {
                if (const auto self = weak.lock())
                    self->rowFailed(row, error, consoleText);
            });
    };
    service->download(
        std::move(request), row->title, [weak, row, failOnMain](Expected<URLSession::Response> response) {
            // The session's network thread: move the file out of the service's hands and go.
            if (!response) {
                failOnMain(withArchiveName(row->imageSearchType, response.error()), {});
                return;
            }
            if (auto error = statusError(row->imageSearchType, response->statusCode)) {
                QFile::remove(response->filePath);
                failOnMain(std::move(*error), {});
                return;
            }
            const QString kept = row->path(".download");
            if (!QDir().mkpath(row->batch->folder) || !QFile::rename(response->filePath, kept)) {
                QFile::remove(response->filePath);
                failOnMain(
                    Error::cocoa(Error::fileWriteUnknown,
                                 importText("The downloaded file could not be moved to “%1”.").arg(kept)),
                    {});
                return;
            }
            response->filePath = kept;
            const auto self = weak.lock();
            if (!self) {
                QFile::remove(kept);
                return;
            }
            self->m_queue->async([weak, row, response = std::move(*response)] {
                if (const auto self = weak.lock())
                    self->importRow(row, response);
                else
                    QFile::remove(row->path(".download"));
            });
        });
}

void ArchiveImport::importRow(const std::shared_ptr<Row>& row, URLSession::Response response) {
    std::weak_ptr<ArchiveImport> weak = weak_from_this();
    const QString downloaded = row->path(".download");
    const QString unpackedPath = row->path(".fits");
    const auto removeFiles = [&] {
        QFile::remove(downloaded);
        QFile::remove(unpackedPath);
    };
    const auto fail = [&](Error error, QString consoleText) {
        removeFiles();
        dispatch::Queue::main()->async(
            [weak, row, error = std::move(error), consoleText = std::move(consoleText)] {
                if (const auto self = weak.lock())
                    self->rowFailed(row, error, consoleText);
            });
    };
    const auto document = m_document.lock();
    if (!document)
        return fail(Error::cocoa(Error::fileReadUnknown, importText("The library is not open.")), {});

    // Always a name of our own: the download's name and any name inside the stream play no part.
    const auto unpacked = Unpacker(m_options.outputCap).unpack(downloaded, unpackedPath);
    if (!unpacked) {
        logImportError(QStringLiteral("Failed to decompress %1: %2")
                           .arg(downloaded, unpacked.error().localizedDescription()));
        return fail(unpacked.error(), QStringLiteral("Download: failed to decompress"));
    }

    const graph::ContextPtr context = contextops::privateManagedObjectContext(row->batch->mainContext);
    auto pair = MOVersion::masterFromURL(QUrl::fromLocalFile(*unpacked), context);
    if (!pair)
        return fail(pair.error(), {});
    const std::shared_ptr<MOVersion> version = pair->firstObject();
    const std::shared_ptr<MOImage> image = pair->lastObject();

    QString masterPath;
    QString containerPath;
    context->performAndWait([&] {
        version->setName(row->versionName);
        if (const auto master = version->master()) {
            master->setSourceId(int(row->sourceId));
            master->setDataId(row->dataId);
            masterPath = master->managedMasterURL().toLocalFile();
            containerPath = master->masterContainerURL().toLocalFile();
        }
        const QString& albumUUID = row->batch->batch.albumUUID;
        if (albumUUID.isEmpty())
            return;
        const auto album = std::dynamic_pointer_cast<MOAlbum>(MOFolder::folderWithUUID(albumUUID, context));
        if (album && album->folderType() == 1 && album->isEditableFolder())
            album->moveVersions({version}, false);
    });

    Expected<void> saved;
    if (m_options.save)
        saved = m_options.save(context);
    else
        context->performAndWait([&] { saved = context->save(); });
    if (!saved) {
        // The master file lies in the package already; nothing in the library refers to it now.
        logImportError(saved.error().localizedDescription());
        context->performAndWait([&] { context->rollback(); });
        if (!masterPath.isEmpty() && !QFile::remove(masterPath))
            logImportError(QStringLiteral("Failed to remove '%1' after a failed save").arg(masterPath));
        if (!containerPath.isEmpty())
            QDir().rmdir(containerPath);
        return fail(saved.error(), {});
    }

    if (image && image->lockData()) {
        if (const auto engine = render::RenderPictures::engineOf(*document)) {
            render::RenderPictures::generatePreviewAndThumbnails(*engine, version, image);
            engine->closeImageVersion(version);
        }
        image->unlockData();
    }
    removeFiles();

    const double milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - row->start).count();
    dispatch::Queue::main()->async([weak, row, url = response.url, milliseconds] {
        const auto self = weak.lock();
        if (!self)
            return;
        ++self->m_completedDownloads;
        if (const auto document = self->m_document.lock()) {
            document->post(document::events::DidDownloadURL{QString(), url}, self.get());
            if (const auto& console = document->console())
                console->log(importConsoleCategory, 0, QStringLiteral("Downloaded “%@” [%.0f ms]"),
                             row->versionName, milliseconds);
        }
        self->leave();
    });
}

void ArchiveImport::rowFailed(const std::shared_ptr<Row>& row, const Error& error,
                              const QString& consoleText) {
    const QString description = error.localizedDescription();
    logImportError(description);
    if (!error.isCancelled())
        row->batch->error = error;
    if (const auto document = m_document.lock(); document && document->console()) {
        if (consoleText.isEmpty())
            document->console()->error(importConsoleCategory, QStringLiteral("%@: %@"), row->title,
                                       description);
        else
            document->console()->error(importConsoleCategory, consoleText);
    }
    leave();
}

void ArchiveImport::leave() {
    if (--m_runningRows > 0)
        return;
    const auto batches = std::move(m_waitingBatches);
    m_waitingBatches.clear();
    for (const auto& batch : batches)
        endBatch(batch);
}

void ArchiveImport::endBatch(const std::shared_ptr<BatchState>& batch) {
    if (const auto document = m_document.lock()) {
        if (batch->error)
            document->presentError(*batch->error);
        std::shared_ptr<MOFolder> folder;
        if (!batch->batch.folderUUID.isEmpty() && batch->mainContext)
            folder = MOFolder::folderWithUUID(batch->batch.folderUUID, batch->mainContext);
        document->post(document::events::DidUpdateFolder{document::folderUUID(folder)}, this);
    }
    if (!batch->folder.isEmpty())
        m_queue->async([folder = batch->folder] { QDir(folder).removeRecursively(); });
    if (batch->batch.finished)
        batch->batch.finished();
    std::weak_ptr<ArchiveImport> weak = weak_from_this();
    dispatch::Queue::main()->async([weak] {
        if (const auto self = weak.lock())
            self->postCompletedNotification();
    });
}

void ArchiveImport::postCompletedNotification() {
    const std::uint64_t count = m_completedDownloads;
    if (count == 0)
        return;
    m_completedDownloads = 0;
    if (const auto document = m_document.lock(); document && document->analytics())
        document->analytics()->track(QStringLiteral("Virtual Observatory"),
                                     QStringLiteral("Download Success"), std::int64_t(count));
    const QString body = count == 1 ? importText("%1 image has been downloaded and imported").arg(count)
                                    : importText("%1 images have been downloaded and imported").arg(count);
    PostUserNotification(notificationIdentifier, importText("Virtual Observatory"), body);
}

} // namespace nl::archive
