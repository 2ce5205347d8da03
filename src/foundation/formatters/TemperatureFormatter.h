#pragma once

// TemperatureFormatter: sensor temperatures and set points. A new formatter takes its unit from
// the user default "TemperatureFormatterUnit" ("℃" when absent) and its decimals from
// "TemperatureFormatterDecimals" (1 when absent). Typed Fahrenheit ("℉", "°F", "F") and kelvin
// ("K") are converted; the base unit is the degree Celsius, and a formatter in "℉" or "K" shows
// those.
//
// Owned by whoever made it; used on one thread at a time.

#include "foundation/formatters/QuantityFormatter.h"

namespace nl {

class TemperatureFormatter : public QuantityFormatter {
public:
    TemperatureFormatter();
};

} // namespace nl
