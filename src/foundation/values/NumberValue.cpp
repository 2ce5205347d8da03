/*
 * Reads numbers out of QVariants by sorting the stored type into signed, unsigned or floating and
 * then going through one 64-bit or double reader for that kind. The conversions, the equality and
 * the hash all start from this classification, so a new number type has to be added there first.
 * Equality and hash must stay in step: numbers that compare equal across types need the same hash.
 */
#include "foundation/values/NumberValue.h"

#include <cmath>
#include <functional>
#include <limits>

namespace nl::number_value {
namespace {

enum class Kind { None, Signed, Unsigned, Floating };

Kind kindOf(const QVariant& value) {
    switch (value.metaType().id()) {
    // Bool and plain char belong here whatever the platform's sign of char, since their values all
    // fit in a signed 64-bit integer.
    case QMetaType::Bool:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::Short:
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
        return Kind::Signed;
    case QMetaType::UChar:
    case QMetaType::UShort:
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        return Kind::Unsigned;
    case QMetaType::Float:
    case QMetaType::Double:
        return Kind::Floating;
    default:
        return Kind::None;
    }
}

// QVariant::toLongLong and friends convert between the number types exactly as casts would for
// integers; floating values are handled here so that out-of-range values have a defined result.
std::int64_t signedOf(const QVariant& value) {
    return value.toLongLong();
}
std::uint64_t unsignedOf(const QVariant& value) {
    return value.toULongLong();
}
double floatingOf(const QVariant& value) {
    if (value.metaType().id() == QMetaType::Float)
        return double(value.value<float>());
    return value.value<double>();
}

// Both powers of two are exact as doubles, while the largest int64, 2^63 - 1, is not and would
// round up to 2^63. The limits are therefore tested with >= against the power itself.
constexpr double twoTo63 = 9223372036854775808.0;
constexpr double twoTo64 = 18446744073709551616.0;

// Casting a double that is NaN or outside the target range is undefined in C++, so those cases are
// settled before the cast. -3.7 gives -3 and 1e19 gives the largest int64.
std::int64_t truncatedSigned(double d) {
    if (std::isnan(d))
        return 0;
    if (d >= twoTo63)
        return std::numeric_limits<std::int64_t>::max();
    if (d <= -twoTo63)
        return std::numeric_limits<std::int64_t>::min();
    return std::int64_t(d);
}

std::uint64_t truncatedUnsigned(double d) {
    if (std::isnan(d))
        return 0;
    // A negative number takes the signed route and then wraps: -1.5 becomes -1 and then 2^64 - 1.
    if (d < 0)
        return std::uint64_t(truncatedSigned(d));
    if (d >= twoTo64)
        return std::numeric_limits<std::uint64_t>::max();
    return std::uint64_t(d);
}

} // namespace

bool isNumber(const QVariant& value) {
    return kindOf(value) != Kind::None;
}

bool isFloating(const QVariant& value) {
    return kindOf(value) == Kind::Floating;
}

bool toBool(const QVariant& value) {
    switch (kindOf(value)) {
    case Kind::Signed:
        return signedOf(value) != 0;
    case Kind::Unsigned:
        return unsignedOf(value) != 0;
    case Kind::Floating:
        // Compared without truncation, so 0.5 reads as true although toInt64 makes it 0.
        return floatingOf(value) != 0;
    case Kind::None:
        break;
    }
    return false;
}

std::int64_t toInt64(const QVariant& value) {
    switch (kindOf(value)) {
    case Kind::Signed:
        return signedOf(value);
    case Kind::Unsigned:
        // Values above 2^63 - 1 wrap to negative ones: 2^64 - 1 reads as -1.
        return std::int64_t(unsignedOf(value));
    case Kind::Floating:
        return truncatedSigned(floatingOf(value));
    case Kind::None:
        break;
    }
    return 0;
}

std::uint64_t toUInt64(const QVariant& value) {
    switch (kindOf(value)) {
    case Kind::Signed:
        return std::uint64_t(signedOf(value));
    case Kind::Unsigned:
        return unsignedOf(value);
    case Kind::Floating:
        return truncatedUnsigned(floatingOf(value));
    case Kind::None:
        break;
    }
    return 0;
}

double toDouble(const QVariant& value) {
    switch (kindOf(value)) {
    case Kind::Signed:
        return double(signedOf(value));
    case Kind::Unsigned:
        return double(unsignedOf(value));
    case Kind::Floating:
        return floatingOf(value);
    case Kind::None:
        break;
    }
    return 0;
}

float toFloat(const QVariant& value) {
    if (value.metaType().id() == QMetaType::Float)
        return value.value<float>();
    return float(toDouble(value));
}

bool equal(const QVariant& a, const QVariant& b) {
    const Kind ka = kindOf(a);
    const Kind kb = kindOf(b);
    if (ka == Kind::None || kb == Kind::None)
        return false;
    if (ka == Kind::Floating || kb == Kind::Floating) {
        // long double holds every 64-bit integer and every double exactly.
        auto wide = [](const QVariant& v, Kind k) -> long double {
            if (k == Kind::Signed)
                return static_cast<long double>(signedOf(v));
            if (k == Kind::Unsigned)
                return static_cast<long double>(unsignedOf(v));
            return floatingOf(v);
        };
        return wide(a, ka) == wide(b, kb);
    }
    if (ka == kb)
        return ka == Kind::Signed ? signedOf(a) == signedOf(b) : unsignedOf(a) == unsignedOf(b);
    // One side is signed and the other unsigned here. Without the sign test, -1 would convert to
    // 2^64 - 1 and equal that unsigned number.
    const std::int64_t s = ka == Kind::Signed ? signedOf(a) : signedOf(b);
    const std::uint64_t u = ka == Kind::Unsigned ? unsignedOf(a) : unsignedOf(b);
    return s >= 0 && std::uint64_t(s) == u;
}

std::size_t hash(const QVariant& value) {
    // Integral values hash by their 64-bit pattern whatever type holds them, so that equal
    // numbers of different types hash alike.
    std::uint64_t bits = 0;
    switch (kindOf(value)) {
    case Kind::Signed:
        bits = std::uint64_t(signedOf(value));
        break;
    case Kind::Unsigned:
        bits = unsignedOf(value);
        break;
    case Kind::Floating: {
        const double d = floatingOf(value);
        // A whole double within the 64-bit ranges hashes as the integer it equals: 5.0 like 5, and
        // -1.0 through int64 like the integer -1. The bounds also keep both casts defined.
        // Fractions, NaN, infinities and larger values equal no 64-bit integer and hash as
        // doubles. -1 and 2^64 - 1 share a bit pattern and so collide, which is harmless because
        // equal tells them apart.
        if (d == std::trunc(d) && d >= -twoTo63 && d < twoTo64)
            bits = d < 0 ? std::uint64_t(std::int64_t(d)) : std::uint64_t(d);
        else
            return std::hash<double>{}(d);
        break;
    }
    case Kind::None:
        return 0;
    }
    return std::hash<std::uint64_t>{}(bits);
}

} // namespace nl::number_value
