#pragma once

// Outside XML (a network reply) made safe to give to QXmlStreamReader. The bytes are decoded here,
// the way an XML reader picks the encoding, and the reader is given the text (it then ignores the
// encoding the document declares), so what is checked before reading is what it reads.
//
// QXmlStreamReader expands internal entities without bound on the whole text, and the parameter
// entities of a document type's internal subset already while it reads the declaration, before
// it reports it: a reader of outside XML refuses a document whose prolog has an internal subset
// (`declaresInternalSubset`) before it reads anything.
//
// Stateless: any thread may call these.

#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringView>

namespace nl::xml_text {

// The text of `data`: a byte order mark or "<" in UTF-16 or UTF-32 gives the encoding, else the
// one the XML declaration names, else UTF-8. None when the encoding is not known or the bytes are
// not in it.
[[nodiscard]] std::optional<QString> decoded(const QByteArray& data);

// Whether the prolog (what precedes the root element) holds a document type declaration with
// declarations of its own ("<!DOCTYPE feed [ ... ]>": a "[" outside its quoted identifiers).
[[nodiscard]] bool declaresInternalSubset(QStringView text);

} // namespace nl::xml_text
