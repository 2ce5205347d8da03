#pragma once

// The rows of the measuring tools: read-only, some of them hidden while their value is none (the
// sky positions, the selection).
//
// A row reads whether it is hidden only when it is built, so a tool whose such value comes or goes
// has its rows build again (needsDisplay): rows whose descriptor is unchanged keep their controls
// and show the new values, the row that turns visible or hidden is built anew.
//
// Main thread only, like the sources.

#include "attributes/RowDescriptor.h"

#include <QString>
#include <QStringList>

namespace nl {

class AttributesDataSource;

// A read-only row of `source`; with `hiddenWhenNone` it is hidden while `source` holds no value for
// `key`, or for `hiddenWithKey` when given (a declination row goes with its right ascension).
RowDescriptor measureRow(const AttributesDataSource& source, const QString& key, RowKind kind,
                         const QString& label, bool hiddenWhenNone = false,
                         const QString& hiddenWithKey = QString());

// From now on, whenever one of `keys` of `source` gets a value or loses it, `source` asks its rows
// to build again.
void rebuildRowsWhenValuesComeOrGo(AttributesDataSource& source, const QStringList& keys);

} // namespace nl
