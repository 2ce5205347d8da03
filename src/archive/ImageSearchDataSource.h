#pragma once

// What every image source of the archive search offers the image search: a search around a sky
// position, its cancellation, the download request of one of its rows, and the end of the
// source.
//
// A source runs one search at a time: a new search cancels the running one, which still
// completes, with the program's cancellation error. Every search completes exactly once, on any
// thread (an archive source's network thread). `reset` ends the source for good.

#include "archive/ArchiveRow.h"
#include "foundation/network/URLSession.h"
#include "platform/Error.h"

#include <functional>
#include <vector>

#include <QPointF>
#include <QVariantMap>

namespace nl::archive {

class ImageSearchDataSource {
public:
    using Completion = std::function<void(Expected<std::vector<ArchiveRow>> rows)>;
    using RequestCompletion = std::function<void(Expected<URLSession::Request> request)>;

    virtual ~ImageSearchDataSource() = default;

    // The source's bit (ImageSearchType).
    virtual std::uint64_t imageSearchType() const = 0;
    // Whether the source can search at all (an archive whose base is configured).
    virtual bool isConfigured() const = 0;
    // Around `centre` (x right ascension, y declination, degrees) within `radius` degrees.
    virtual void search(QPointF centre, double radius, const QVariantMap& params, Completion completion) = 0;
    virtual void cancel() = 0;
    // The request that downloads the row's image file (the row is one this source made).
    virtual void imageDownloadRequest(const ArchiveRow& row, RequestCompletion completion) = 0;
    virtual void reset() = 0;
};

// Whether a row's address may be used: an absolute http or https URL (the URL session then allows
// plain http to loopback addresses only).
bool isWebAddress(const QString& text);
// The address a row's file or preview is fetched from: an https address as it is; an http address
// of this computer as it is; any other http address over https at the same host and path (the
// public archives serve both, and the URL session sends nothing in clear); none for anything else.
std::optional<QString> fetchableAddress(const QString& text);

} // namespace nl::archive
