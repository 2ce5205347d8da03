#pragma once

// The type codes of typed metadata values. The codes and their names are written into image
// files, so they never change.

#include <cstdint>

namespace nl {

enum VariantType : std::int64_t {
    VariantTypeNone = 0,
    VariantTypeBool = 1,
    VariantTypeInt8 = 2,
    VariantTypeInt16 = 3,
    VariantTypeInt32 = 4,
    VariantTypeInt64 = 5,
    VariantTypeUInt8 = 6,
    VariantTypeUInt16 = 7,
    VariantTypeUInt32 = 8,
    VariantTypeUInt64 = 9,
    VariantTypeFloat32 = 10,
    VariantTypeFloat64 = 11,
    VariantTypeComplex64 = 12,
    VariantTypePoint64 = 13,
    VariantTypeSize64 = 14,
    VariantTypeRect64 = 15,
    VariantTypeString = 16,
    VariantTypeAttrString = 17,
    VariantTypeDateTime = 18,
    VariantTypeUInt8Vector = 19,
    VariantTypeFloat32Vector = 20,
    VariantTypeFloat64Vector = 21,
    VariantTypeFloat32Matrix = 22,
    VariantTypeFloat64Matrix = 23,
};

} // namespace nl
