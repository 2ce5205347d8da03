#pragma once

// What the version inspector shows and writes: the one dictionary of its Observation, Instrument
// and Location sections over the selected versions, and the write rule of each editable key.
//
// - Unset numbers (-999) are left out; a key whose versions differ is a MultiValue.
// - The archive identifier ("dataId") of a master from the library itself (sourceId 1) or the
//   survey images (2) shows only in the alternate launch.
// - A cleared number writes -999, a cleared text or date nothing; a cleared binning writes 1 × 1
//   and a cleared pixel size -999 to both dimensions, never half of the pair.
//
// Main thread (the versions are read and written in the main context).

#include "attributes/owners/CommonValue.h"

#include <QVariantMap>

namespace nl::owners {

QVariantMap versionDictionary(const Versions& versions, bool alternateLaunch);

// Writes an edit of `key` to every version; false when the key has no write rule (read-only keys
// such as "sourceId" and "dataId"), and then nothing is written.
bool writeVersionAttribute(const QString& key, const QVariant& value, const Versions& versions);

} // namespace nl::owners
