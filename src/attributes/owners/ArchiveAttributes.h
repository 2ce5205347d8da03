#pragma once

// The archive image inspector's dictionary of the result rows selected in the archive search:
// the rows merged key by key. A key only some rows carry keeps their value (a missing key is no
// difference here); values that differ become a MultiValue, which later rows never undo. The
// Digitized Sky Survey's "dataId" (a merged "sourceId" of 2) is dropped unless the program was
// started as an alternate launch. Any thread.

#include <QVariantList>
#include <QVariantMap>

namespace nl::owners {

QVariantMap archiveRowsDictionary(const QVariantList& rows, bool alternateLaunch);

} // namespace nl::owners
