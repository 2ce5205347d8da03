#pragma once

// Operations added to the program's texts: substring and pattern tests that answer false rather
// than fail, a substring trimmed of spaces and tabs, the percent-encoding of URL query values,
// safe file names and one-line names. Stateless: any thread may call them.

#include <optional>

#include <QString>

namespace nl::foundation {

// Whether `text` occurs in `string` (literal, case-sensitive); an empty text is never found.
bool containsString(const QString& string, const QString& text);
// The same with case-insensitive comparison.
bool containsCaseInsensitiveString(const QString& string, const QString& text);
// Whether the regular expression matches somewhere in `string` (not anchored); an invalid
// pattern matches nothing.
bool matchesRegularExpression(const QString& string, const QString& pattern);
// The substring (start, length), in UTF-16 units, without the spaces and tabs (also the other
// space separators of Unicode) at both ends; line breaks stay. None when the range does not lie
// inside the string.
std::optional<QString> trimmedSubstringWithRange(const QString& string, qsizetype start, qsizetype length);
// Percent-encoding for a URL query value: ASCII letters, digits and "-_.~" stay; every other
// character becomes the %XX escapes (upper-case hex) of its UTF-8 bytes.
QString urlEncodeQueryValue(const QString& string);
// One component of a file path made from outside text (a version's name, a template's output):
// "/" and every control character (NUL included) become "_", and "." and "..", which name the
// folder itself or its parent, become "_" and "__". Anything else stays, leading dots and spaces
// included; an empty text stays empty.
QString safeFileName(const QString& name);
// The text as one line, for a title or a table cell that shows a name: each line break (LF, CR,
// CR LF as one, VT, FF, NEL and the Unicode line and paragraph separators) becomes the visible
// mark "↵" (U+21B5), so that a file name holding a newline reads as one line and still shows it.
// Anything else stays.
QString singleLineText(const QString& text);

} // namespace nl::foundation
