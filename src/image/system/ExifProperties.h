#pragma once

// The EXIF and TIFF properties of an image file as the system reader's property dictionary
// holds them: the sub-dictionaries "{Exif}" and "{TIFF}" with the keys the property map reads
// (numbers as doubles, texts as strings, ISO speeds as a list), and the top-level "Orientation",
// "DPIWidth" and "DPIHeight" where the file's EXIF or TIFF tags give them. Read with libexiv2.
//
// A plain function for any thread.

#include <QString>
#include <QVariantMap>

namespace nl::systemimage {

// The dictionary of the file's EXIF data; empty when the file has none or cannot be read.
QVariantMap exifProperties(const QString& path);

} // namespace nl::systemimage
