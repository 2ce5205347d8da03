#pragma once

// ArchiveRow: one image found by the archive search, from any source. Keys a source lacks stay
// unset. `toVariantMap()` gives the row as the pane and the archive image inspector read it (the
// keys of version attributes: "uuid", "imageSearchType", "sourceId", "dataId", "name", "url",
// "previewURL", "rightAscension", …; sizes as {"width", "height"}).
//
// The image-search type bits, in the fixed order in which the image search holds its sources,
// and the archive number ("sourceId") each writes are here too.

#include <array>
#include <cstdint>
#include <optional>

#include <QDateTime>
#include <QSizeF>
#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace nl::archive {

enum ImageSearchType : std::uint64_t {
    LocalSearchType = 1,
    DSSSearchType = 2,
    SDSSSearchType = 4,
    ESOSearchType = 16,
    HSTSearchType = 32,
    HLASearchType = 64,
    MASSSearchType = 128,
    KOASearchType = 256,
    WISESearchType = 512,
    SHASearchType = 1024,
    PTFSearchType = 2048,
    GOASearchType = 4096,
    SMSSSSearchType = 8192,
    ZTFSearchType = 16384,
};

// The sources in the order they are asked and merged (library first, ZTF last).
inline constexpr std::array<std::uint64_t, 14> imageSearchTypeOrder = {
    LocalSearchType, DSSSearchType,  SDSSSearchType,  HSTSearchType,  HLASearchType,
    ESOSearchType,   MASSSearchType, KOASearchType,   WISESearchType, SHASearchType,
    PTFSearchType,   GOASearchType,  SMSSSSearchType, ZTFSearchType};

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

    // A row of the source: a new uuid, the bit and its archive number.
    static ArchiveRow stamped(std::uint64_t bit);

    QVariantMap toVariantMap() const;
    // Whether anything beyond the stamp is set.
    bool isEmpty() const;

    friend bool operator==(const ArchiveRow&, const ArchiveRow&) = default;
};

} // namespace nl::archive
