#pragma once

// The XISF names of typed values ("Boolean", "UInt16", "Float64", "String", "TimePoint",
// "F32Vector", …) and the Variant type codes they stand for, in both directions. Property
// elements carry them in "type", Image elements in "sampleFormat".
//
// Plain functions over a fixed table; any thread.

#include <cstdint>
#include <optional>

#include <QString>

namespace nl::xisftypes {

// The type code of a name, compared exactly; 0 for any other name.
std::int64_t variantTypeFromString(const QString& name);
// The name of a type code; nothing for the codes without an XISF name (point, size, rectangle,
// attributed string) and for codes outside 1 to 23.
std::optional<QString> stringFromVariantType(std::int64_t type);

} // namespace nl::xisftypes
