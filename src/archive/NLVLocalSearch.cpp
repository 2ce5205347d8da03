#include "archive/NLVLocalSearch.h"

#include "astrometry/WCS.h"
#include "catalogs/Constellation.h"
#include "model/ContextOperations.h"
#include "model/MOAlbum.h"
#include "model/MOMaster.h"
#include "model/MOStack.h"
#include "model/MOVersion.h"

#include <algorithm>

namespace nl::archive {

namespace {

std::optional<QString> string(const QString& text) {
    return text.isNull() ? std::nullopt : std::optional(text);
}

} // namespace

NLVLocalSearch::NLVLocalSearch(graph::ContextPtr context) : m_context(std::move(context)) {}

std::vector<ArchiveRow> NLVLocalSearch::rowsAround(const graph::ContextPtr& context, QPointF centre,
                                                   double radius) {
    std::vector<ArchiveRow> rows;
    if (!context || !(radius >= 0))
        return rows;
    // Only a version within the band of declinations can lie within the radius. The version state
    // is tested below, not in the fetch: the store would answer a condition on it through its
    // index, and as nearly every version is in the library that means looking up every version
    // one by one instead of one pass over the table.
    const double low = std::max(-90.0, centre.y() - radius);
    const double high = std::min(90.0, centre.y() + radius);
    const auto versions = contextops::fetchObjectsForEntity<MOVersion>(
        context,
        QStringLiteral(
            "declination >= %@ AND declination <= %@ AND rightAscension != %@ AND versionNumber > 0 "
            "AND (stack == nil OR stack.album == nil OR stack.album.folderState IN %@)"),
        {low, high, -999.0, QVariantList{1, 2, 4}});
    const QUrl library = contextops::libraryURL(context);
    for (const auto& version : versions) {
        if (const VersionState state = version->state();
            state != VersionState::library && state != VersionState::favorites)
            continue;
        const auto ra = version->rightAscensionIfKnown();
        const auto dec = version->declinationIfKnown();
        if (!ra || !dec)
            continue;
        if (WCS::distanceFromWorld(Point{centre.x(), centre.y()}, Point{*ra, *dec}) > radius)
            continue;
        ArchiveRow row;
        row.rightAscension = ra;
        row.declination = dec;
        row.imageType = string(version->imageType());
        if (const QDateTime date = version->exposureDate(); date.isValid())
            row.exposureDate = date;
        row.exposureDuration = version->exposureDurationIfKnown();
        row.temperature = version->temperatureIfKnown();
        row.airmass = version->airmassIfKnown();
        row.positionAngle = version->positionAngleIfKnown();
        if (const int code = version->constellation(); code >= 1 && code <= 88)
            row.constellation = Constellation::abbreviationWithCode(code);
        row.objectName = string(version->objectName());
        // The version's own name, so that the table names the user's image as the library does.
        row.name = string(version->name());
        if (version->canvasWidth() > 0 && version->canvasHeight() > 0)
            row.size = QSizeF(version->canvasWidth(), version->canvasHeight());
        const auto scaleWidth = version->pixelScaleWidthIfKnown();
        const auto scaleHeight = version->pixelScaleHeightIfKnown();
        if (scaleWidth && scaleHeight && *scaleWidth > 0 && *scaleHeight > 0)
            row.pixelScaleSize = QSizeF(*scaleWidth, *scaleHeight);
        row.filterName = string(version->filterName());
        row.telescopeName = string(version->telescopeName());
        row.cameraName = string(version->cameraName());
        row.observerName = string(version->observerName());
        row.observatoryName = string(version->observatoryName());
        row.latitude = version->latitudeIfKnown();
        row.longitude = version->longitudeIfKnown();
        const QString uuid = version->uuid();
        if (!library.isEmpty() && uuid.size() >= 2)
            row.previewURL =
                QUrl::fromLocalFile(library.toLocalFile() +
                                    QStringLiteral("/Versions/%1/%2/preview_%2.jpg").arg(uuid.left(2), uuid))
                    .toString();
        row.uuid = uuid;
        row.imageSearchType = LocalSearchType;
        if (const auto master = version->master()) {
            row.dataId = string(master->dataId());
            row.sourceId = master->sourceId();
        } else {
            row.dataId = uuid;
            row.sourceId = 0;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

void NLVLocalSearch::search(QPointF centre, double radius, const QVariantMap&, Completion completion) {
    if (!m_context) {
        completion(std::vector<ArchiveRow>());
        return;
    }
    m_context->perform([context = m_context, centre, radius, completion] {
        completion(rowsAround(context, centre, radius));
    });
}

void NLVLocalSearch::imageDownloadRequest(const ArchiveRow&, RequestCompletion completion) {
    completion(fail(Error::cocoa(-1000, QStringLiteral("Images of the library are not downloaded."))));
}

} // namespace nl::archive
