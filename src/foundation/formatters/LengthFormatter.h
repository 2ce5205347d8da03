#pragma once

// LengthFormatter: focal lengths, aperture diameters and pixel sizes. A new formatter takes its
// unit from the user default "LengthFormatterUnit" ("m" when absent) and its decimals from
// "LengthFormatterDecimals" (0 when absent). Typed "μm"/"micron", "mm", "cm", "km", "AU", "lj"
// (light years), "pc" and "dpi" (the size of one dot) are converted; the base unit is the metre,
// and a formatter in any of those units shows it.
//
// Owned by whoever made it; used on one thread at a time.

#include "foundation/formatters/QuantityFormatter.h"

namespace nl {

class LengthFormatter : public QuantityFormatter {
public:
    LengthFormatter();
};

} // namespace nl
