/*
 * Translates property names between the standard spelling and the one KXIF files use. Both static
 * methods of KXIFReaderImageMetadata read the same table, one from its first column to its second
 * and the other back, so a pair added there works in both directions at once. They touch no
 * record, and so need no image or open file.
 */
#include "image/kxif/KXIFReaderMetadata.h"

#include "image/kxif/NameTable.h"

namespace nl {

namespace {

// The table is a function-local static: C++ builds it once, on the first call, even when several
// threads arrive together, and after that it is only read. Each row is {standard name, file name}.
// Since lookups run both ways, a new row must repeat no name in either column.
const NameTable& propertyNames() {
    // The site name uses a capital L ("observation:Location:name"); the latitude and longitude
    // rows a lower-case one. Files depend on both spellings.
    static const NameTable table{
        {"objectName", "observation:object:name"},
        {"exposureDate", "observation:time:start"},
        {"exposureDuration", "instrument:exposureDuration"},
        {"temperature", "instrument:sensor:temperature"},
        {"filterName", "instrument:filter:name"},
        {"rightAscension", "observation:center:ra"},
        {"declination", "observation:center:dec"},
        {"positionAngle", "observation:center:pa"},
        {"constellation", "observation:center:constellation"},
        {"pixelScaleSize", "observation:center:pixelScale"},
        {"airmass", "observation:center:airmass"},
        {"azimuth", "observation:center:azimuth"},
        {"altitude", "observation:center:altitude"},
        {"binning", "instrument:camera:binning"},
        {"cameraName", "instrument:camera:name"},
        {"isoSpeed", "instrument:camera:isoSpeed"},
        {"gain", "instrument:camera:gain"},
        {"rotatorAngle", "instrument:camera:rotation"},
        {"pixelSize", "instrument:sensor:pixelSize"},
        {"latitude", "observation:location:latitude"},
        {"longitude", "observation:location:longitude"},
        {"observatoryName", "observation:Location:name"},
        {"focalLength", "instrument:telescope:focalLength"},
        {"apertureDiameter", "instrument:telescope:apertureDiameter"},
        {"apertureArea", "instrument:telescope:apertureArea"},
        {"telescopeName", "instrument:telescope:name"},
        {"guiding", "instrument:guider:name"},
        {"observerName", "observer:name"},
    };
    return table;
}

} // namespace

std::optional<QString> KXIFReaderImageMetadata::toKXIFPropertyName(const QString& standardName) {
    return propertyNames().toFileName(standardName);
}

std::optional<QString> KXIFReaderImageMetadata::fromKXIFPropertyName(const QString& fileName) {
    return propertyNames().fromFileName(fileName);
}

} // namespace nl
