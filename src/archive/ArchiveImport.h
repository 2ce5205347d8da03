#pragma once

// ArchiveImport: the import of archive images into a library, the archive search pane's import
// half. For every row of a batch it asks the row's source for the download request, downloads
// the file through the library's download service (listed in the activity list as
// "Download “<dataId>”"), unpacks it when it is packed (Unpacker.h), makes a managed master of it
// in a private child context, stores which archive image it is (sourceId, dataId), names the new
// version "<search text> (<row name>)" (or the search text alone), moves it into the chosen album
// when that album still exists there and is editable, saves into the library's main context and
// writes the previews. Each success posts DidDownloadURLNotification with the address that
// answered and logs a "vo" console line; the end of a batch presents the batch's last error as
// one alert, posts DidUpdateFolderNotification for the pane's folder and one local notification
// counting the imported images.
//
// Threads: importImages on the main thread. The download completion (the session's network
// thread) only moves the file into the batch's own temporary folder and queues the row on a work
// queue, where unpacking, master creation, save and previews run; every batch's error slot and
// the counters live on the main thread. All rows run at once; overlapping batches end together
// once none of their rows is running. A row fails (and the batch goes on) when its source has no
// request for it, the download fails, the server answers outside 200–299, unpacking fails or
// passes the output cap, the file is no image, or the save fails (the master file then leaves
// the package again). A cancelled download is logged, not reported.

#include "archive/ArchiveRow.h"
#include "archive/ImageSearchDataSource.h"
#include "archive/Unpacker.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/graph/Context.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QString>

namespace nl {
class MOFolder;
}
namespace nl::document {
class LibraryDocument;
}

namespace nl::archive {

class ArchiveImport : public std::enable_shared_from_this<ArchiveImport> {
public:
    // The download request of a row (ImageSearch::imageDownloadRequest); answers on the main queue.
    using RequestProvider =
        std::function<void(const ArchiveRow& row, ImageSearchDataSource::RequestCompletion)>;

    struct Options {
        // The most bytes an unpacked download may have.
        std::uint64_t outputCap = Unpacker::defaultOutputCap;
        // Saves a row's private context into the main context; null: the context's save. Tests
        // make it fail.
        std::function<Expected<void>(const graph::ContextPtr& context)> save;
    };

    struct Batch {
        std::vector<ArchiveRow> rows;
        QString searchText; // the search field's text when the import started
        QString albumUUID;  // the album the versions move into; empty: none
        QString folderUUID; // the pane's folder, named by DidUpdateFolderNotification; empty: none
        std::function<void()> finished; // after the batch's end, on the main queue
    };

    static std::shared_ptr<ArchiveImport> make(std::weak_ptr<document::LibraryDocument> document,
                                               RequestProvider requests, Options options);
    static std::shared_ptr<ArchiveImport> make(std::weak_ptr<document::LibraryDocument> document,
                                               RequestProvider requests) {
        return make(std::move(document), std::move(requests), Options());
    }
    ~ArchiveImport();
    ArchiveImport(const ArchiveImport&) = delete;
    ArchiveImport& operator=(const ArchiveImport&) = delete;

    // Starts the rows of the batch (main thread).
    void importImages(Batch batch);

    // Rows of all batches still running, and successes not yet counted in a notification (main
    // thread).
    int runningRows() const { return m_runningRows; }
    std::uint64_t completedDownloads() const { return m_completedDownloads; }

    // The new version's name: "<search text> (<row name>)", or the search text without a name.
    static QString versionName(const QString& searchText, const std::optional<QString>& rowName);
    // The pane's "Add to album" check box for the window's selected folder (main thread): named
    // after an editable album and enabled, otherwise plain and disabled. An import moves into the
    // album only while the box is on.
    struct AlbumChoice {
        QString title;
        bool enabled = false;
    };
    static AlbumChoice addToAlbumChoice(const std::shared_ptr<MOFolder>& folder);

    // The local notification's category: the pane's name.
    static inline const QString notificationIdentifier = QStringLiteral("VOSearchViewController");

private:
    struct Token {};
    struct BatchState;
    struct Row;

public:
    ArchiveImport(Token, std::weak_ptr<document::LibraryDocument> document, RequestProvider requests,
                  Options options);

private:
    void startRow(const std::shared_ptr<BatchState>& batch, std::size_t index);
    void download(const std::shared_ptr<Row>& row, URLSession::Request request);
    void importRow(const std::shared_ptr<Row>& row, URLSession::Response response);
    // Main thread: the row's failure into its batch, logged; then the row leaves.
    void rowFailed(const std::shared_ptr<Row>& row, const Error& error, const QString& consoleText);
    void leave();
    void endBatch(const std::shared_ptr<BatchState>& batch);
    void postCompletedNotification();

    const std::weak_ptr<document::LibraryDocument> m_document;
    const RequestProvider m_requests;
    const Options m_options;
    const dispatch::QueuePtr m_queue;
    int m_runningRows = 0;
    std::uint64_t m_completedDownloads = 0;
    std::vector<std::shared_ptr<BatchState>> m_waitingBatches;
};

} // namespace nl::archive
