#pragma once

// The property dictionary of image 0 of a system-format file, as the system reader sees it: the
// top-level "PixelWidth", "PixelHeight", "Depth" (bits per sample), "ColorModel" ("Gray" or
// "RGB"), "Orientation" (EXIF, 1 … 8), "DPIWidth" and "DPIHeight", and the sub-dictionaries
// "{Exif}" and "{TIFF}" (ExifProperties.h). Which decoder reads the file is decided here as well:
// Qt's image plugins, libtiff for TIFF files of samples Qt does not hand over as they are
// (TIFFSamples.h; "FloatingPoint" is then true for floating-point samples), or the camera raw
// decoder for raw files (by extension, or when Qt cannot read the file).
//
// Also the fixed map of thirteen entries from that dictionary to standard image properties.
//
// Plain functions for any thread; the map is built once on first use.

#include "platform/Error.h"

#include <memory>
#include <optional>
#include <vector>

#include <QString>
#include <QVariant>
#include <QVariantMap>

class QFile;
class QImageReader;

namespace nl {

class VariantProperty;

namespace systemimage {

enum class Decoder { None, Qt, TIFF, CameraRaw };

struct SourceProperties {
    Decoder decoder = Decoder::None;
    QVariantMap properties;
};

// Points `reader` at the file, opened into `file` by the bytes of its name, and names the
// format by the name's suffix first, as QImageReader(path) would. Fails when the file cannot be
// opened (foundation::fileReadError's words).
[[nodiscard]] Expected<void> openImageReader(QImageReader& reader, QFile& file, const QString& path);

// Opens the file as an image source and gathers its properties without decoding the picture.
// Decoder::None (and no properties) when neither decoder reads the file.
SourceProperties imageSourceProperties(const QString& path);

// One entry of the property map: a key path into the dictionary (components joined by "."),
// the standard property path it fills and the unit its value is given in (empty for none).
struct PropertyMapEntry {
    QString key;
    QString property;
    QString unit;
};
const std::vector<PropertyMapEntry>& propertyMap();

// The value at a key path; none when a step is missing.
std::optional<QVariant> valueAtKeyPath(const QVariantMap& properties, const QString& keyPath);

// The standard properties the map makes of a dictionary: values of exactly ±2147483647 and
// empty lists count as absent, a list gives its first element, values for one property merge
// (date with time, fields of a size; the first whole value wins), and "pedestal" and "gain" are
// kept only when not 0. One property per name, in no particular order.
std::vector<std::shared_ptr<VariantProperty>> mapProperties(const QVariantMap& properties);

} // namespace systemimage
} // namespace nl
