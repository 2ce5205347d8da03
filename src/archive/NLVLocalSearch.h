#pragma once

// NLVLocalSearch: the library's own versions as an image source (bit 1): every version in the
// library or among the favourites, outside trashed and archived albums, with known coordinates
// within the radius of the centre. The fetch asks the store for the declination band of the
// radius first; the angular distance then decides. Runs on the context's queue (the main queue
// for the document's main context), where it completes; it never fails. Library rows are not
// downloaded.

#include "archive/ImageSearchDataSource.h"
#include "platform/graph/Context.h"

namespace nl::archive {

class NLVLocalSearch final : public ImageSearchDataSource {
public:
    explicit NLVLocalSearch(graph::ContextPtr context);

    std::uint64_t imageSearchType() const override { return LocalSearchType; }
    bool isConfigured() const override { return true; }
    void search(QPointF centre, double radius, const QVariantMap& params, Completion completion) override;
    void cancel() override {}
    // Fails at once (Cocoa -1000).
    void imageDownloadRequest(const ArchiveRow& row, RequestCompletion completion) override;
    void reset() override {}

    // The rows, read on the calling thread, which must be the context's.
    static std::vector<ArchiveRow> rowsAround(const graph::ContextPtr& context, QPointF centre,
                                              double radius);

private:
    graph::ContextPtr m_context;
};

} // namespace nl::archive
