#pragma once

// Property lists: trees of values held as QVariant, and their XML and binary ("bplist00") file
// forms.
//
// The value types are dictionary (QVariantMap), array (QVariantList), string (QString), integer
// (qint64; quint64 only above the qint64 range), real (double), bool, date (QDateTime in UTC)
// and data (QByteArray). Render options, user defaults and resource lists are such trees.
//
// Free functions without state; callable from any thread.

#include "platform/Error.h"

#include <optional>

#include <QByteArray>
#include <QString>
#include <QVariant>

namespace nl::PropertyList {

// The value with every part turned into its canonical type (any integer width to qint64, float
// to double, QStringList to an array of strings, QVariantHash to a dictionary, QDate to a UTC
// date, QUrl to its string), or nullopt when some part has no property-list form (an invalid
// QVariant, a point, an invalid date or one whose year in UTC lies outside 1 to 9999).
std::optional<QVariant> normalized(const QVariant& value);

// Deep equality that also tells the types apart: the integer 1, the real 1.0 and the bool true
// differ, as do an empty string and an empty data.
bool strictlyEqual(const QVariant& a, const QVariant& b);

// Reads an XML property list: "<?xml …?>", an optional "<!DOCTYPE plist …>" (which may declare
// no entities) and a "plist" element holding one value. Malformed input is the Cocoa error 259
// naming the line and column; so is a date whose year in UTC lies outside 1 to 9999, which could
// not be written back. Whatever it reads, writeXML writes, and what writeXML writes, it reads.
[[nodiscard]] Expected<QVariant> readXML(const QByteArray& data);

// Writes the value as an XML property list, dictionary keys sorted, indented with tabs, dates as
// "yyyy-MM-ddTHH:mm:ssZ" (whole seconds), data as base64. A value without a property-list form
// (see normalized), or a string with characters XML cannot hold, gives an empty result.
QByteArray writeXML(const QVariant& value);

// Why writeXML would give an empty result: the Cocoa error 3328 naming the offending part.
[[nodiscard]] Expected<void> checkWritable(const QVariant& value);
// The same for writeBinary, which holds any text.
[[nodiscard]] Expected<void> checkBinaryWritable(const QVariant& value);

// Reads a binary property list ("bplist00", version 1.0) as other programs write it. Nothing in
// it is trusted: offsets, object references and counts are checked against the data, objects that
// contain themselves and nesting beyond 512 levels are refused, and an object referenced many times
// is decoded once. Kinds outside the value model (null, sets, archiver UIDs, dates whose year in
// UTC lies outside 1 to 9999, integers beyond 64 bits) are refused too. Every failure is the Cocoa
// error 259 naming the object or offset.
[[nodiscard]] Expected<QVariant> readBinary(const QByteArray& data);

// Writes the value as a binary property list: dictionary keys sorted, equal strings, keys and
// numbers stored once, integers in the fewest bytes, reals as 64-bit floats. A value without a
// property-list form gives an empty result (see checkWritable; every string is writable here).
QByteArray writeBinary(const QVariant& value);

enum class Format { XML, Binary };

// Reads a property-list file in either form (told apart by the "bplist00" signature).
[[nodiscard]] Expected<QVariant> readFile(const QString& path);

// Writes a property-list file through a temporary file that replaces the target only when all
// was written; on failure the old file stays as it was.
[[nodiscard]] Expected<void> writeFile(const QVariant& value, const QString& path, Format format = Format::XML);

} // namespace nl::PropertyList
