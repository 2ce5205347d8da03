#pragma once

// The text form of the user-defaults settings file: an INI-style file of "key=value" lines that
// keeps every property-list type. Used by UserDefaults through a QSettings custom format.
//
// Values: a string is written as it stands (one more "@" in front when it starts with "@");
// other types are tagged: "@Bool(true)", "@Integer(-5)", "@Real(0.1)" (shortest text that reads
// back to the same double), "@Data(<base64>)", "@Date(2024-05-01T21:30:00.250Z)", and arrays and
// dictionaries "@Json(…)", compact JSON whose strings carry the same tags. Backslashes, line
// breaks and other control characters are escaped so that every entry stays on one line. Keys
// are percent-encoded where they hold "%", "=", "/", "\", control characters or other characters
// that the line form would change.
//
// Stateless functions; callable from any thread.

#include <optional>

#include <QIODevice>
#include <QSettings>
#include <QString>
#include <QVariant>

namespace nl::defaults_file {

// The QSettings format that reads and writes this form (registered once, on first use).
QSettings::Format format();

QString encodeKey(const QString& key);
QString decodeKey(const QString& encoded);

// One value as the text after "=", before line escaping. The value must be a normalized
// property-list tree (property_list::normalized).
QString encodeValue(const QVariant& value);
// The value of a text written by encodeValue; nullopt when a tagged text is malformed.
std::optional<QVariant> decodeValue(const QString& text);

// The QSettings read and write functions. Reading is lenient: blank lines, comments (";" or
// "#"), section headers and lines without "=" are skipped, and a malformed tagged value reads
// as its text. Both return false only when the device fails.
bool read(QIODevice& device, QSettings::SettingsMap& map);
bool write(QIODevice& device, const QSettings::SettingsMap& map);

} // namespace nl::defaults_file
