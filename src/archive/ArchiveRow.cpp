#include "archive/ArchiveRow.h"

#include "archive/ArchiveNumbers.h"

#include <QUuid>

namespace nl::archive {

ArchiveRow ArchiveRow::stamped(std::uint64_t bit) {
    ArchiveRow row;
    row.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    row.imageSearchType = bit;
    row.sourceId = sourceIdFromImageSearchType(bit);
    return row;
}

bool ArchiveRow::isEmpty() const {
    ArchiveRow bare;
    bare.uuid = uuid;
    bare.imageSearchType = imageSearchType;
    bare.sourceId = sourceId;
    bare.importProblem = importProblem; // what the source says of the rest
    return *this == bare;
}

QVariantMap ArchiveRow::toVariantMap() const {
    QVariantMap map;
    map.insert(QStringLiteral("uuid"), uuid);
    map.insert(QStringLiteral("imageSearchType"), QVariant::fromValue<qulonglong>(imageSearchType));
    map.insert(QStringLiteral("sourceId"), QVariant::fromValue<qlonglong>(sourceId));
    auto put = [&](const char* key, const auto& value) {
        if (value)
            map.insert(QString::fromLatin1(key), QVariant::fromValue(*value));
    };
    auto putSize = [&](const char* key, const std::optional<QSizeF>& value) {
        if (value)
            map.insert(QString::fromLatin1(key), QVariantMap{{QStringLiteral("width"), value->width()},
                                                             {QStringLiteral("height"), value->height()}});
    };
    put("dataId", dataId);
    put("name", name);
    put("url", url);
    put("previewURL", previewURL);
    put("rightAscension", rightAscension);
    put("declination", declination);
    putSize("size", size);
    putSize("pixelScaleSize", pixelScaleSize);
    put("positionAngle", positionAngle);
    put("exposureDate", exposureDate);
    put("exposureDuration", exposureDuration);
    put("filterName", filterName);
    put("airmass", airmass);
    put("temperature", temperature);
    put("imageType", imageType);
    put("objectName", objectName);
    put("constellation", constellation);
    put("cameraName", cameraName);
    put("telescopeName", telescopeName);
    put("observatoryName", observatoryName);
    put("observerName", observerName);
    put("latitude", latitude);
    put("longitude", longitude);
    put("azimuth", azimuth);
    put("altitude", altitude);
    put("releaseDate", releaseDate);
    put("equinox", equinox);
    put("coordinateReferenceFrame", coordinateReferenceFrame);
    put("coordinateProjection", coordinateProjection);
    put("cd", cd);
    put("crpix", crpix);
    put("crval", crval);
    put("ctype", ctype);
    if (bandpassReferenceValue)
        map.insert(QStringLiteral("bandpassReferenceValue"), *bandpassReferenceValue);
    put("bandpassReferenceValueUnit", bandpassReferenceValueUnit);
    if (bandpassHighValue)
        map.insert(QStringLiteral("bandpassHighValue"), *bandpassHighValue);
    if (bandpassLowValue)
        map.insert(QStringLiteral("bandpassLowValue"), *bandpassLowValue);
    put("processing", processing);
    put("instrumentAperture", instrumentAperture);
    put("fileName", fileName);
    put("fileSize", fileSize);
    if (numberOfExposures)
        map.insert(QStringLiteral("numberOfExposures"), QVariant::fromValue<qlonglong>(*numberOfExposures));
    put("importProblem", importProblem);
    return map;
}

} // namespace nl::archive
