#include "attributes/sources/VOAttributesDataSource.h"

#include "attributes/sources/ObservationAttributesDataSources.h"

namespace nl {

VOAttributesDataSource::VOAttributesDataSource(QObject* parent)
    : KeyedAttributesDataSource(QStringLiteral("Image Information"),
                                {"sourceId",       "dataId",          "imageType",
                                 "exposureDate",   "objectName",      "exposureDuration",
                                 "size",           "filterName",      "temperature",
                                 "telescopeName",  "cameraName",      "constellation",
                                 "rightAscension", "declination",     "airmass",
                                 "pixelScaleSize", "positionAngle",   "fov",
                                 "observerName",   "observatoryName", "latitude",
                                 "longitude"},
                                parent) {
    // Connected before any row, so the rows rebuilding on needsDisplay read the new text.
    connect(this, &AttributesDataSource::valueChanged, this, [this](const QString& key) {
        if (key == needsDisplayKey)
            adoptValue(attribute_keys::sourceIdDisplay,
                       sourceIdDisplayFor(value(QStringLiteral("sourceId"))));
    });
}

QList<RowDescriptor> VOAttributesDataSource::attributes() const {
    struct Entry {
        const char* key;
        RowKind kind;
        const char* label;
    };
    static const Entry entries[] = {
        {"imageType", RowKind::Text, QT_TR_NOOP("Type")},
        {"exposureDate", RowKind::Date, QT_TR_NOOP("Date/time")},
        {"objectName", RowKind::Text, QT_TR_NOOP("Object")},
        {"exposureDuration", RowKind::Text, QT_TR_NOOP("Duration")},
        {"size", RowKind::Size, QT_TR_NOOP("Size")},
        {"filterName", RowKind::Text, QT_TR_NOOP("Filter")},
        {"temperature", RowKind::Text, QT_TR_NOOP("Sensor temp.")},
        {"telescopeName", RowKind::Text, QT_TR_NOOP("Telescope")},
        {"cameraName", RowKind::Text, QT_TR_NOOP("Camera")},
        {"constellation", RowKind::Text, QT_TR_NOOP("Constellation")},
        {"rightAscension", RowKind::Text, QT_TR_NOOP("Center RA")},
        {"declination", RowKind::Text, QT_TR_NOOP("Center dec")},
        {"pixelScaleSize", RowKind::Size, QT_TR_NOOP("Pixel scale")},
        {"positionAngle", RowKind::Text, QT_TR_NOOP("Position angle")},
        {"fov", RowKind::Size, QT_TR_NOOP("FOV")},
        {"airmass", RowKind::Number, QT_TR_NOOP("Air mass")},
        {"observerName", RowKind::Text, QT_TR_NOOP("Observer")},
        {"observatoryName", RowKind::Text, QT_TR_NOOP("Observatory")},
        {"latitude", RowKind::Text, QT_TR_NOOP("Latitude")},
        {"longitude", RowKind::Text, QT_TR_NOOP("Longitude")},
        {"sourceIdDisplay", RowKind::Text, QT_TR_NOOP("Source")},
        {"dataId", RowKind::Text, QT_TR_NOOP("Id")},
    };
    QList<RowDescriptor> rows;
    for (const Entry& entry : entries) {
        const QString key = QString::fromLatin1(entry.key);
        RowDescriptor descriptor = row(key, entry.kind, tr(entry.label));
        if (key == QLatin1String("pixelScaleSize")) {
            descriptor.multiplier = 3600; // degrees per pixel shown as arc seconds per pixel
            descriptor.suffix = QStringLiteral("\u2033");
        }
        descriptor.hidden = !value(key).isValid();
        rows.append(descriptor);
    }
    return rows;
}

} // namespace nl
