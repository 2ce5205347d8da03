#pragma once

// The bridge between FITS keywords and standard image properties. One fixed table names, for
// every standard property path that FITS can carry, the keywords that may hold it, best first
// ("exposureDuration": EXPOSURE, EXPTIME, ELAPTIME). From it come the reduction of a keyword
// list to at most one keyword per property, the application of the surviving keywords to an
// image (strings, logicals, numbers with units read from the comment, notes gathered from
// comment cards), the normalisation of frame-type texts, and the one keyword the FITS writer
// emits for each property.
//
// The maps are built once, on first use, and never change: any thread may read them.
// applyFITSKeywords() changes only the image it is given, under that image's threading rules.

#include "image/fits/FITSKeyword.h"

#include <optional>

#include <QHash>
#include <QList>
#include <QString>

namespace nl {

class MOImage;

namespace fits_keyword_table {

// One keyword of the table.
struct Entry {
    QString key;           // the keyword name, compared exactly
    QString property;      // the property path ("binning.width", "pixelScaleSize.")
    unsigned priority = 0; // smaller is better; unique over the table
};

// Keyword name → its entry (114 keywords).
const QHash<QString, Entry>& transformableKeywords();
// Property path → the best keyword of its row (51 paths): the keyword the writer emits.
const QHash<QString, QString>& transformableAttributes();
// The property paths in the table's row order.
const QList<QString>& propertyPaths();

// The keywords that will be applied: every COMMENT and NOTES card first, in input order, then
// the keywords whose name is the best one present for its path, in input order. Keywords not in
// the table are dropped.
QList<FITSKeyword> reduceFITSKeywords(const QList<FITSKeyword>& keywords);

// Reduces the list and applies it to the image's properties and frame type. Always true.
bool applyFITSKeywords(MOImage& image, const QList<FITSKeyword>& keywords);

// "Bias", "Dark", "Flat" or "Light": the first of them the text contains, ignoring case.
std::optional<QString> normalizeImageTypeString(const QString& text);

} // namespace fits_keyword_table
} // namespace nl
