#pragma once

// The predicate of the window's search text, by the kind chosen in the search field's menu:
// 0 everything, 1 tags, 2 version name, 3 filter name, 4 object name, 5 status. Tags and object
// names match whole (any case), as typed or as the catalog designation the text names; the other
// fields match as substrings (any case, any diacritics). Tags are compared through the quoted
// "x.tags" placeholder, which MOSmartAlbum::predicateByReplacingExpressions turns into a test on
// the names of the version's tags. The text only ever travels as a typed argument of a constant
// format, so quotes, backslashes, percent signs or predicate words in it are matched literally.

#include "platform/graph/Predicate.h"

#include <functional>

namespace nl::navigators {

// The canonical designation of a catalog object the text names, else the text itself.
using NameNormalizer = std::function<QString(const QString& text)>;
// CatalogObjectIdentifier::normalizeName.
NameNormalizer catalogNameNormalizer();

// The text without blanks and tabs at both ends.
QString trimmedSearchText(const QString& text);
// Null for blank text; a kind outside 0 to 5 searches everything.
graph::PredicatePtr searchPredicate(const QString& text, int kind, const NameNormalizer& normalize);

} // namespace nl::navigators
