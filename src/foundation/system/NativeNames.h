#pragma once

// File names as the kernel keeps them: bytes. Most are UTF-8 and read as text unchanged; a name
// holding bytes that are not UTF-8 (a file written on another system, "latin\xE9.fits") must
// still be found, read and found again. Such bytes are carried in a QString as the lone low
// surrogates U+DC80…U+DCFF, one per byte, which no UTF-8 text decodes to; nativeName gives the
// bytes back exactly, and QUrl keeps them through fromLocalFile and toLocalFile. Qt's own file
// classes cannot open such a name, so every access to a name that may carry them goes through
// nativeName: system calls and C libraries take its bytes, and Qt's file classes take a file that
// openForReading opened by them.
//
// For a name that is UTF-8, nativeName equals QFile::encodeName and decodedName equals
// QFile::decodeName. Stateless; any thread.

#include "platform/Error.h"

#include <filesystem>

#include <QByteArray>
#include <QFile>
#include <QString>

namespace nl {

// The bytes of a name, as decoded by decodedName.
QByteArray nativeName(const QString& name);
// The name of the bytes: UTF-8 text, each byte outside a valid sequence carried as U+DC00 + byte.
QString decodedName(const QByteArray& bytes);
// Whether the name carries bytes that are not UTF-8.
bool hasForeignBytes(const QString& name);
// The same bytes as a path of the standard library, and back.
std::filesystem::path nativePath(const QString& name);
QString decodedPath(const std::filesystem::path& path);
// The name to show a person: each carried byte becomes U+FFFD (the replacement character).
QString displayName(const QString& name);

// Opens the file for reading by the bytes of its name into `file` (unnamed; closing it closes the
// descriptor). Fails, as foundation::fileReadError words it, when nothing is there ("doesn’t
// exist") or the file is refused ("cannot be read: Permission denied.").
[[nodiscard]] Expected<void> openForReading(QFile& file, const QString& path);

} // namespace nl
