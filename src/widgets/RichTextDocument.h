#pragma once

// Rich text between AttributedString and the QTextDocument of a text edit: font family and size,
// bold, italic, underline, strike-through, foreground and background colours, and links. Other
// attributes are not shown and not given back. Used by the note rows of the inspectors' sections,
// the note editor and print output. Main thread only (documents belong to widgets).

#include "foundation/text/AttributedString.h"

class QTextDocument;

namespace nl::rich_text_document {

void setContent(QTextDocument& document, const AttributedString& text);
AttributedString content(const QTextDocument& document);

} // namespace nl::rich_text_document
