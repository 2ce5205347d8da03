/*
 * Answers name lookups between the standard property paths and the XISF identifiers, for example
 * "focalLength" and "Instrument:Telescope:FocalLength". The two public functions query the same
 * constant table, one in each direction, so a pair added there works both ways at once.
 */
#include "image/xisf/XISFReaderImageMetadata.h"

#include "image/kxif/NameTable.h"

namespace nl {

namespace {

// The table is a function-local static: it is built on the first call, and the language makes that
// safe when several threads arrive together. The left name is the standard one, the right the one
// in the file. A name repeated on either side would make the lookup from that side ambiguous, so
// keep both columns free of duplicates.
const NameTable& propertyNames() {
    static const NameTable table{
        {"objectName", "Observation:Object:Name"},
        {"exposureDate", "Observation:Time:Start"},
        {"exposureDuration", "Instrument:ExposureTime"},
        {"temperature", "Instrument:Sensor:Temperature"},
        {"filterName", "Instrument:Filter:Name"},
        {"rightAscension", "Observation:Center:RA"},
        {"declination", "Observation:Center:Dec"},
        {"binning.width", "Instrument:Camera:XBinning"},
        {"binning.height", "Instrument:Camera:YBinning"},
        {"cameraName", "Instrument:Camera:Name"},
        {"isoSpeed", "Instrument:Camera:ISOSpeed"},
        {"gain", "Instrument:Camera:Gain"},
        {"rotatorAngle", "Instrument:Camera:Rotation"},
        {"pixelSize.width", "Instrument:Sensor:XPixelSize"},
        {"pixelSize.height", "Instrument:Sensor:YPixelSize"},
        {"latitude", "Observation:Location:Latitude"},
        {"longitude", "Observation:Location:Longitude"},
        {"observatoryName", "Observation:Location:Name"},
        {"focalLength", "Instrument:Telescope:FocalLength"},
        {"apertureDiameter", "Instrument:Telescope:Aperture"},
        {"apertureArea", "Instrument:Telescope:CollectingArea"},
        {"telescopeName", "Instrument:Telescope:Name"},
        {"observerName", "Observer:Name"},
    };
    return table;
}

} // namespace

std::optional<QString> XISFReaderImageMetadata::toXISFPropertyName(const QString& standardName) {
    return propertyNames().toFileName(standardName);
}

std::optional<QString> XISFReaderImageMetadata::fromXISFPropertyName(const QString& xisfName) {
    return propertyNames().fromFileName(xisfName);
}

} // namespace nl
