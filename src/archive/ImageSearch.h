#pragma once

// ImageSearch: the archive search's fan-out. It holds the image sources in a fixed order (library
// first, ZTF last), asks those of a mask in parallel, hands each source's answer to a receive
// handler as soon as it arrives (on the source's thread), and the merged rows of all of them to a
// completion on the main queue. Each source's last answer is remembered while centre, radius and
// parameters stay exactly the same: a source that answered without error is not asked again, one
// still running is not started twice. A source that is missing or not configured is left out and
// shown as such by `availableImageSearchTypes`.
//
// Searches, cancellation and download requests are started on the main thread. The remembered
// answers and masks are shared with the sources' completions under one mutex; every search
// carries a generation, and the completion of a search made stale by a newer centre, radius or
// parameters only leaves the group. Download requests answer on the main queue; a row of no
// source is answered with an error at once, and every source answers at once for a row it cannot
// download (an archive row without a web "url", a library row).

#include "archive/ImageSearchDataSource.h"

#include <memory>
#include <optional>

namespace nl::archive {

class ImageSearch {
public:
    using ReceiveHandler = std::function<void(std::uint64_t type, const std::vector<ArchiveRow>& rows,
                                              const std::optional<Error>& error)>;
    using CompletionHandler = std::function<void(std::vector<ArchiveRow> rows, std::optional<Error> error)>;

    // The sources, each under its own bit (any order; at most one per bit).
    explicit ImageSearch(std::vector<std::shared_ptr<ImageSearchDataSource>> sources);
    ~ImageSearch();
    ImageSearch(const ImageSearch&) = delete;
    ImageSearch& operator=(const ImageSearch&) = delete;

    // The bits of the sources that can search.
    std::uint64_t availableImageSearchTypes() const;
    // Bits whose last search for the current centre, radius and parameters completed, and those
    // running.
    std::uint64_t imageSearchTypes() const;
    std::uint64_t imageSearchTypesInFlight() const;

    void search(QPointF centre, double radius, const QVariantMap& params, std::uint64_t types,
                ReceiveHandler receive, CompletionHandler completion);
    void cancelSearch();
    void imageDownloadRequest(const ArchiveRow& row, ImageSearchDataSource::RequestCompletion completion);
    // Each source of the mask, in order.
    void
    enumerateImageSearchTypes(std::uint64_t types,
                              const std::function<void(std::uint64_t, ImageSearchDataSource&)>& visit) const;
    // Ends every source; no search may follow.
    void reset();

private:
    struct State;
    std::vector<std::shared_ptr<ImageSearchDataSource>>
        m_sources; // in imageSearchTypeOrder, null when absent
    std::shared_ptr<State> m_state;
};

} // namespace nl::archive
