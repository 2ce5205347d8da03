// The table of standard property names: the vocabulary of all image metadata.

#include "foundation/values/VariantProperty.h"

#include <initializer_list>
#include <unordered_map>

#include <QHash>

namespace nl {
namespace {

using Record = VariantProperty::StandardRecord;

// A fixed seed: the table is constant, and the process-wide random seed of QHash makes every
// lookup several times slower.
struct NameHash {
    // The hash covers the characters of the name, and the map compares keys with QString's own
    // operator==. A name must therefore match exactly, case included: "fileName" is found and
    // "filename" is not.
    std::size_t operator()(const QString& name) const { return qHash(QStringView(name), 0); }
};

using Table = std::unordered_map<QString, Record, NameHash>;

// One row of the table: a record and the names that share it. The initializer_list does not own
// its elements; it refers to an array that lives only as long as the Group it was initialised in.
// Read a Group in place, as makeTable does, and do not return or store a copy of it.
struct Group {
    Record record;
    std::initializer_list<const char*> names;
};

// Flattens the rows into a map with one entry for each name. Every entry gets its own copy of the
// row's record, so a lookup needs a single step; the unit text inside is a QString, whose copies
// share their characters.
Table makeTable() {
    const QString noUnit;
    // A row gives the variant type, the formatter kind, the unit and a last number, followed by
    // the names. Names may share a row only when all four agree: "rightAscension" has -1 as its
    // last number and "rightAscension1" has 2, so they stand in separate rows. To add a property,
    // put its name in the row that matches in all four, or start a new row.
    const Group groups[] = {
        {{VariantTypeBool, VariantProperty::NoFormatter, noUnit, -1},
         {"isAvailable", "isManaged", "isCompressed", "visible", "locked", "bayerPattern"}},
        {{VariantTypeUInt32, VariantProperty::NoFormatter, noUnit, -1},
         {"constellation", "totalExposureCount", "exposureStateCCD", "numberOfExposures", "readoutModeCCD",
          "fileSize", "subType", "type", "blendMode", "imageSearchType"}},
        {{VariantTypeFloat64, VariantProperty::NoFormatter, noUnit, -1},
         {"airmass", "gain", "isoSpeed", "responseFactorCCD", "storageScale", "weight", "opacity",
          "apertureRadius", "annulusGap", "annulusWidth", "centroidSensitivity", "bandpassReferenceValue",
          "bandpassHighValue", "bandpassLowValue"}},
        {{VariantTypeFloat64, VariantProperty::NoFormatter, noUnit, 2}, {"masterMedian", "masterHFD"}},
        {{VariantTypeFloat64, VariantProperty::DurationFormatterKind, noUnit, -1},
         {"exposureDuration", "totalExposureDuration", "individualExposureDuration",
          "trackingExposureDuration"}},
        {{VariantTypeFloat64, VariantProperty::TemperatureFormatterKind, noUnit, -1},
         {"temperature", "temperatureSetpoint"}},
        {{VariantTypeFloat64, VariantProperty::AreaFormatterKind, QStringLiteral("mm\u00B2"), -1},
         {"apertureArea"}},
        {{VariantTypeFloat64, VariantProperty::LengthFormatterKind, QStringLiteral("mm"), -1},
         {"apertureDiameter", "focalLength"}},
        {{VariantTypeFloat64, VariantProperty::AngleFormatterKind, noUnit, -1},
         {"altitude", "azimuth", "positionAngle", "rotatorAngle", "planarAngle", "angle"}},
        {{VariantTypeFloat64, VariantProperty::NumberFormatterKind, noUnit, -1},
         {"black", "white", "pedestal", "saturation", "storageBlank", "storageZero"}},
        {{VariantTypeFloat64, VariantProperty::RightAscensionFormatterKind, noUnit, -1}, {"rightAscension"}},
        {{VariantTypeFloat64, VariantProperty::RightAscensionFormatterKind, noUnit, 2},
         {"rightAscension1", "rightAscension2"}},
        {{VariantTypeFloat64, VariantProperty::DeclinationFormatterKind, noUnit, -1}, {"declination"}},
        {{VariantTypeFloat64, VariantProperty::DeclinationFormatterKind, noUnit, 2},
         {"declination1", "declination2", "angularDistance"}},
        {{VariantTypeFloat64, VariantProperty::LongitudeFormatterKind, noUnit, -1}, {"longitude"}},
        {{VariantTypeFloat64, VariantProperty::LatitudeFormatterKind, noUnit, -1}, {"latitude"}},
        {{VariantTypePoint64, VariantProperty::NoFormatter, noUnit, -1}, {"crpix", "crval"}},
        {{VariantTypeSize64, VariantProperty::NoFormatter, noUnit, -1}, {"binning", "size", "canvasSize"}},
        {{VariantTypeSize64, VariantProperty::NoFormatter, QStringLiteral("deg"), -1}, {"pixelScaleSize"}},
        {{VariantTypeSize64, VariantProperty::LengthFormatterKind, QStringLiteral("micron"), -1},
         {"pixelSize"}},
        {{VariantTypeRect64, VariantProperty::NoFormatter, noUnit, -1}, {"subframe", "bounds"}},
        {{VariantTypeString, VariantProperty::NoFormatter, noUnit, -1},
         {"cameraName",
          "filterName",
          "guiding",
          "history",
          "imageType",
          "name",
          "objectName",
          "observationSoftware",
          "observatoryName",
          "observerName",
          "processingSoftware",
          "telescopeName",
          "url",
          "wcs",
          "debayerPattern",
          "checksum",
          "pixelDataHash",
          "uuid",
          "equinox",
          "coordinateReferenceFrame",
          "coordinateProjection",
          "cd",
          "ctype",
          "bandpassReferenceValueUnit",
          "processing",
          "instrumentAperture",
          "fileName",
          "previewURL",
          "dataId"}},
        {{VariantTypeAttrString, VariantProperty::NoFormatter, noUnit, -1}, {"notes"}},
        {{VariantTypeDateTime, VariantProperty::NoFormatter, noUnit, -1},
         {"midExposureDateTime", "exposureDate", "createdDate", "fileModifiedDate", "modifiedDate",
          "fileCreatedDate"}},
    };
    Table table;
    for (const Group& group : groups) {
        // emplace does not overwrite, so a name listed in two rows would silently keep the record
        // of the earlier one. Keep each name in one row. The names are read as Latin-1, so a
        // character outside that set would not survive.
        for (const char* name : group.names)
            table.emplace(QString::fromLatin1(name), group.record);
    }
    return table;
}

} // namespace

// Gives null for a name that is not in the table, so callers must test the result. The pointer
// leads into the table itself: the caller does not own it, and it stays valid until the static
// objects are destroyed at exit.
const VariantProperty::StandardRecord* VariantProperty::standardRecord(const QString& name) {
    // Built on the first call. The language makes concurrent first callers wait until the table is
    // complete, and as it is const from then on, later lookups need no lock.
    static const Table table = makeTable();
    const auto found = table.find(name);
    return found == table.end() ? nullptr : &found->second;
}

} // namespace nl
