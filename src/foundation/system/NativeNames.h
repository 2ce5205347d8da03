#pragma once

// File names as the kernel keeps them: bytes. Most are UTF-8 and read as text unchanged; a name
// holding bytes that are not UTF-8 (a file written on another system, "latin\xE9.fits") must
// still be found, read and found again. Such bytes are carried in a QString as the lone low
// surrogates U+DC80…U+DCFF, one per byte, which no UTF-8 text decodes to; nativeName gives the
// bytes back exactly, and QUrl keeps them through fromLocalFile and toLocalFile. Qt's own file
// classes cannot open such a name, so every access to a name that may carry them goes through
// nativeName (or readableAlias for readers that take a path).
//
// For a name that is UTF-8, nativeName equals QFile::encodeName and decodedName equals
// QFile::decodeName. Stateless; any thread.

#include "platform/Error.h"

#include <memory>

#include <QByteArray>
#include <QString>

namespace nl {

// The bytes of a name, as decoded by decodedName.
QByteArray nativeName(const QString& name);
// The name of the bytes: UTF-8 text, each byte outside a valid sequence carried as U+DC00 + byte.
QString decodedName(const QByteArray& bytes);
// Whether the name carries bytes that are not UTF-8.
bool hasForeignBytes(const QString& name);
// The name to show a person: each carried byte becomes U+FFFD (the replacement character).
QString displayName(const QString& name);

// A path that Qt's file classes and the image readers can open for a name with foreign bytes: a
// link named with displayName in a private temporary folder leading to the file, removed again
// with the alias. For any other name, the name itself and nothing made.
class ReadableAlias {
public:
    [[nodiscard]] static Expected<std::unique_ptr<ReadableAlias>> make(const QString& path);
    ~ReadableAlias();
    ReadableAlias(const ReadableAlias&) = delete;
    ReadableAlias& operator=(const ReadableAlias&) = delete;
    const QString& path() const { return m_path; }

private:
    ReadableAlias() = default;
    QString m_path;
    QString m_folder; // the temporary folder made for the link; empty when none
};

} // namespace nl
