#pragma once

// DurationFormatter: exposure times. A new formatter takes its unit from the user default
// "DurationFormatterUnit" ("s" when absent) and its decimals from "DurationFormatterDecimals"
// (0 when absent). Typed "μs", "ms", "m"/"min", "h", "d" and "y" (and their long forms such as
// "minutes" or "hours") are converted; the base unit is the second. A formatter in "s" shows
// values below one second in milliseconds ("250 ms") and values below ten seconds with one
// decimal when it has none ("2.5 s"); one in "hms" shows the clock text of hhmmss() and reads
// typed numbers as seconds.
//
// Owned by whoever made it; used on one thread at a time. hhmmss() keeps no state.

#include "foundation/formatters/QuantityFormatter.h"

namespace nl {

class DurationFormatter : public QuantityFormatter {
public:
    DurationFormatter();

    QString stringForObjectValue(const QVariant& value) const override;
    // The number's plain decimal text.
    QString editingStringForObjectValue(const QVariant& value) const override;

    // "mm:ss" below an hour, "hh:mm:ss" below ten hours, then "h:mm:ss" (whole seconds, cut
    // toward minus infinity). Null for a value that is not finite.
    static QString hhmmss(double seconds);
};

} // namespace nl
