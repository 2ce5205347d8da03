#pragma once

// RichTextFormat: the codec between RTF documents and AttributedString, the file format of notes.
//
// The attributes it carries: "fontFamily", "fontSize" (half points in the file), "bold",
// "italic", "underlineStyle", "strikethroughStyle" (single, thick and double lines),
// "foregroundColor", "backgroundColor" (hex RGB text, "#rrggbb" when read), "superscript", "link"
// (a HYPERLINK field) and "paragraphAlignment".
//
// Reading accepts what common writers produce: font and colour tables, `\uN` with the `\ucN`
// count of fallback characters after it, `\'hh` bytes (and 8-bit text) in the code page of
// `\ansicpg` (Windows-1252 without one) or of the font's `\fcharset`/`\cpg`, fields, `\upr` with
// `\ud`, and `\par`, `\line`, `\tab` with the other special characters. Ignorable groups
// (`{\*\…}`) and destinations that hold no note text (style sheet, document information,
// pictures, headers, footnotes…) are skipped, and unknown control words are ignored. Groups nest
// at most `maximumGroupDepth` deep. A document that does not begin with "{\rtf", nests deeper,
// breaks off inside a group or holds a malformed escape fails with Cocoa error 259 naming the
// byte offset; the reader allocates no more than a small multiple of its input.
//
// Writing gives 7-bit text: characters outside ASCII as `\uN` (UTF-16 code units, a surrogate pair
// as two), each followed by its Windows-1252 byte or "?" for readers without Unicode; braces and
// backslashes escaped. Line ends ("\n", "\r\n", "\r", U+2029) become `\par` and are read back as
// "\n"; U+2028 is `\line`. A paragraph's alignment is that of its first character. The system link
// colour is written as a fixed blue that reads back as the link colour inside links. Colours are
// written when they are hex RGB text or one of the sixteen basic colour names. Within these rules
// reading what was written gives the same attributed string.
//
// Plain functions over values; any thread may call them.

#include "foundation/text/AttributedString.h"
#include "platform/Error.h"

#include <QByteArray>
#include <QByteArrayView>

namespace nl::rich_text_format {

inline constexpr int maximumGroupDepth = 512;

[[nodiscard]] Expected<AttributedString> read(QByteArrayView data);
QByteArray write(const AttributedString& text);

} // namespace nl::rich_text_format
