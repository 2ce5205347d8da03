/*
 * Maps Variant type codes to XISF type names and back by searching one small constant table from
 * its start. Both functions compare whole entries, so the order of the rows does not matter as
 * long as codes and names stay unique.
 */
#include "image/xisf/XISFTypeNames.h"

#include "foundation/values/VariantType.h"

#include <array>
#include <utility>

namespace nl::xisftypes {

namespace {

// The size must equal the number of rows. A larger one would leave trailing pairs of code 0 and a
// null text, and stringFromVariantType(0) would then return a string instead of nothing.
constexpr std::array<std::pair<std::int64_t, const char*>, 19> names = {{
    {VariantTypeBool, "Boolean"},
    {VariantTypeInt8, "Int8"},
    {VariantTypeInt16, "Int16"},
    {VariantTypeInt32, "Int32"},
    {VariantTypeInt64, "Int64"},
    {VariantTypeUInt8, "UInt8"},
    {VariantTypeUInt16, "UInt16"},
    {VariantTypeUInt32, "UInt32"},
    {VariantTypeUInt64, "UInt64"},
    {VariantTypeFloat32, "Float32"},
    {VariantTypeFloat64, "Float64"},
    {VariantTypeComplex64, "Complex64"},
    {VariantTypeString, "String"},
    {VariantTypeDateTime, "TimePoint"},
    {VariantTypeUInt8Vector, "UI8Vector"},
    {VariantTypeFloat32Vector, "F32Vector"},
    {VariantTypeFloat64Vector, "F64Vector"},
    {VariantTypeFloat32Matrix, "F32Matrix"},
    {VariantTypeFloat64Matrix, "F64Matrix"},
}};

} // namespace

std::int64_t variantTypeFromString(const QString& name) {
    for (const auto& [type, text] : names) {
        if (name == QLatin1String(text))
            return type;
    }
    return VariantTypeNone;
}

std::optional<QString> stringFromVariantType(std::int64_t type) {
    for (const auto& [code, text] : names) {
        if (code == type)
            return QString::fromLatin1(text);
    }
    return std::nullopt;
}

} // namespace nl::xisftypes
