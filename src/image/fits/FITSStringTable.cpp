/*
 * Looks up fixed texts by property name. One hash, built on first use, holds a comment and a unit
 * for each known name; comment() and unit() search it and turn the C string they find into a
 * QString. An unknown name and a missing text both come back as an empty string, so callers cannot
 * tell the two apart.
 */
#include "image/fits/FITSStringTable.h"

#include <QHash>

namespace nl::fits_string_table {

namespace {

// The two texts of one property, as string literals: they live as long as the program, so the bare
// pointers stay valid. A null pointer says that the property has no such text; in the table below
// only units are null.
struct Texts {
    const char* comment;
    const char* unit;
};

// Built in a local static: the language runs the initialisation once, even when several threads
// make the first call together, and the hash is const from then on. Names match exactly, with
// case: "isoSpeed" is found, "isospeed" is not.
const QHash<QString, Texts>& table() {
    static const QHash<QString, Texts> texts = {
        {QStringLiteral("airmass"), {"Air mass", nullptr}},
        {QStringLiteral("altitude"), {"Altitude of the target", "deg"}},
        {QStringLiteral("apertureArea"), {"Aperture area", "mm2"}},
        {QStringLiteral("apertureDiameter"), {"Aperture diameter", "mm"}},
        {QStringLiteral("azimuth"), {"Azimuth of the target", "deg"}},
        {QStringLiteral("binning"), {"Binning factor", nullptr}},
        {QStringLiteral("black"), {"Black level for display", nullptr}},
        {QStringLiteral("cameraName"), {"Camera", nullptr}},
        {QStringLiteral("dataId"), {"Archive data identifier", nullptr}},
        {QStringLiteral("debayerPattern"), {"Colour filter array pattern", nullptr}},
        {QStringLiteral("declination"), {"Declination of the target", "deg"}},
        {QStringLiteral("exposureDate"), {"Start of the exposure (UTC)", nullptr}},
        {QStringLiteral("exposureDuration"), {"Exposure duration", "s"}},
        {QStringLiteral("exposureStateCCD"), {"Sensor exposure state", nullptr}},
        {QStringLiteral("filterName"), {"Filter", nullptr}},
        {QStringLiteral("focalLength"), {"Focal length", "mm"}},
        {QStringLiteral("gain"), {"Sensor gain", nullptr}},
        {QStringLiteral("guiding"), {"Guiding", nullptr}},
        {QStringLiteral("imageType"), {"Frame type", nullptr}},
        {QStringLiteral("individualExposureDuration"), {"Duration of each exposure", "s"}},
        {QStringLiteral("isoSpeed"), {"ISO speed", nullptr}},
        {QStringLiteral("latitude"), {"Site latitude", "deg"}},
        {QStringLiteral("longitude"), {"Site longitude", "deg"}},
        {QStringLiteral("numberOfExposures"), {"Number of exposures", nullptr}},
        {QStringLiteral("objectName"), {"Object", nullptr}},
        {QStringLiteral("observationSoftware"), {"Capture software", nullptr}},
        {QStringLiteral("observatoryName"), {"Observatory", nullptr}},
        {QStringLiteral("observerName"), {"Observer", nullptr}},
        {QStringLiteral("pedestal"), {"Pedestal added to the data", nullptr}},
        {QStringLiteral("pixelSize"), {"Pixel size in microns", nullptr}},
        {QStringLiteral("positionAngle"), {"Position angle", "deg"}},
        {QStringLiteral("processingSoftware"), {"Processing software", nullptr}},
        {QStringLiteral("readoutModeCCD"), {"Sensor readout mode", nullptr}},
        {QStringLiteral("responseFactorCCD"), {"Sensor response factor", nullptr}},
        {QStringLiteral("rightAscension"), {"Right ascension of the target", "deg"}},
        {QStringLiteral("rotatorAngle"), {"Rotator angle", "deg"}},
        {QStringLiteral("saturation"), {"Saturation level", nullptr}},
        {QStringLiteral("subframe"), {"Subframe origin", nullptr}},
        {QStringLiteral("telescopeName"), {"Telescope", nullptr}},
        {QStringLiteral("temperature"), {"Sensor temperature", "C"}},
        {QStringLiteral("temperatureSetpoint"), {"Sensor temperature setpoint", "C"}},
        {QStringLiteral("totalExposureCount"), {"Number of frames combined", nullptr}},
        {QStringLiteral("totalExposureDuration"), {"Exposure of the frames combined", "s"}},
        {QStringLiteral("trackingExposureDuration"), {"Guider exposure duration", "s"}},
        {QStringLiteral("white"), {"White level for display", nullptr}},
    };
    return texts;
}

} // namespace

QString comment(const QString& propertyName) {
    const auto it = table().constFind(propertyName);
    // Latin-1 takes each byte as one character, which suits the plain ASCII texts of the table; a
    // text with characters of several bytes would come out garbled.
    return it == table().cend() || !it->comment ? QString() : QString::fromLatin1(it->comment);
}

QString unit(const QString& propertyName) {
    const auto it = table().constFind(propertyName);
    // "exposureDuration" gives "s"; "gain" is in the table with a null unit and gives an empty
    // string, as does a name that is not there. "pixelSize" gives an empty string too; its comment
    // names the microns instead.
    return it == table().cend() || !it->unit ? QString() : QString::fromLatin1(it->unit);
}

} // namespace nl::fits_string_table
