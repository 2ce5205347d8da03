#pragma once

// The comment and unit texts the FITS writer gives the keyword of each image property
// ("exposureDuration" → "Exposure duration", unit "s"). A compiled-in table: it never changes
// and any thread may read it.
//
// The texts avoid the words the keyword reader takes as unit hints (" minutes", " mm", "kelvin"
// and the like), so that a written file reads back with the same values.

#include <QString>

namespace nl::fits_string_table {

// The comment of the keyword that carries the property; empty when there is none.
QString comment(const QString& propertyName);
// The FITS unit of the property's values as stored ("s", "deg", "mm"); empty when there is none.
QString unit(const QString& propertyName);

} // namespace nl::fits_string_table
