#pragma once

// ArchiveRow: one image found by the archive search, from any source. Keys a source lacks stay
// unset. `toVariantMap()` gives the row as the pane and the archive image inspector read it (the
// keys of version attributes: "uuid", "imageSearchType", "sourceId", "dataId", "name", "url",
// "previewURL", "rightAscension", …; sizes as {"width", "height"}).
//
// The image-search type bits and their order are those of `ImageSearchSources.h`.

#include "archive/ImageSearchSources.h"

#include <array>
#include <cstdint>
#include <optional>

#include <QDateTime>
#include <QSizeF>
#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace nl::archive {

struct ArchiveRow {
    QString uuid;
    std::uint64_t imageSearchType = 0;
    std::int64_t sourceId = 0;

    std::optional<QString> dataId, name, url, previewURL;
    std::optional<double> rightAscension, declination, positionAngle, exposureDuration, airmass, temperature,
        latitude, longitude, azimuth, altitude;
    std::optional<QSizeF> size, pixelScaleSize;
    std::optional<QDateTime> exposureDate, releaseDate;
    std::optional<QString> filterName, imageType, objectName, constellation, cameraName, telescopeName,
        observatoryName, observerName, equinox, coordinateReferenceFrame, coordinateProjection, cd, crpix,
        crval, ctype, bandpassReferenceValueUnit, processing, instrumentAperture, fileName, fileSize;
    // The archive's text for VOTable sources, a number (metres) for Spitzer.
    std::optional<QVariant> bandpassReferenceValue, bandpassHighValue, bandpassLowValue;
    std::optional<std::int64_t> numberOfExposures;
    // Why the row's image cannot be downloaded (set by its source: no file address, say); the
    // pane offers no import for it and the inspector shows the reason ("importProblem").
    std::optional<QString> importProblem;

    // A row of the source: a new uuid, the bit and its archive number.
    static ArchiveRow stamped(std::uint64_t bit);

    QVariantMap toVariantMap() const;
    // Whether anything beyond the stamp is set.
    bool isEmpty() const;

    friend bool operator==(const ArchiveRow&, const ArchiveRow&) = default;
};

} // namespace nl::archive
