#pragma once

// AreaFormatter: aperture areas. A new formatter takes its unit from the user default
// "AreaFormatterUnit" ("m²" when absent) and its decimals from "AreaFormatterDecimals" (0 when
// absent). Typed "mm²" (also "mm2", "mm^2") is converted; the base unit is the square metre, and
// a formatter in "mm²" shows square millimetres.
//
// Owned by whoever made it; used on one thread at a time.

#include "foundation/formatters/QuantityFormatter.h"

namespace nl {

class AreaFormatter : public QuantityFormatter {
public:
    AreaFormatter();
};

} // namespace nl
