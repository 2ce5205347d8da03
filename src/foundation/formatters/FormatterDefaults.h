#pragma once

// The user defaults from which new formatters take their unit and number of decimals
// ("AngleFormatterUnit", "AngleFormatterDecimals" and likewise for the quantity formatters).
//
// Thread-safe: may be called from any thread.

#include <QString>

namespace nl::formatter_defaults {

// The text of the default `key` in the standard store (a number's decimal text), or `fallback`
// when the key is absent or holds neither.
QString unit(const QString& key, const QString& fallback);
// The integer of the default `key` when the key is present, else `fallback`.
int decimals(const QString& key, int fallback);

} // namespace nl::formatter_defaults
