#pragma once

// Numbers held in a QVariant ("number objects"): whether a value is one, its reads at every
// width as a numeric cast gives them, and the equality and hash of numbers by value (5 as an
// int32 equals 5.0 as a double; equal numbers hash alike). Bools count as the numbers 0 and 1.
//
// Stateless: every function may be called from any thread.

#include <cstddef>
#include <cstdint>

#include <QVariant>

namespace nl::number_value {

// True for the QVariant types bool, char, short, int, long, long long of either sign, float and
// double.
bool isNumber(const QVariant& value);
bool isFloating(const QVariant& value);

// The number converted as a numeric cast does; a floating value is first truncated toward zero
// and limited to the 64-bit range (NaN reads as 0), then narrowed by keeping its low bits.
// A value that is no number reads as 0 (false).
bool toBool(const QVariant& value);
std::int64_t toInt64(const QVariant& value);
std::uint64_t toUInt64(const QVariant& value);
double toDouble(const QVariant& value);
float toFloat(const QVariant& value);

template <typename T>
T to(const QVariant& value) {
    if constexpr (std::is_same_v<T, bool>)
        return toBool(value);
    else if constexpr (std::is_same_v<T, double>)
        return toDouble(value);
    else if constexpr (std::is_same_v<T, float>)
        return toFloat(value);
    else if constexpr (std::is_unsigned_v<T>)
        return T(toUInt64(value));
    else
        return T(toInt64(value));
}

// Numeric equality of two numbers (exact, across widths and signedness); false when either is
// no number.
bool equal(const QVariant& a, const QVariant& b);

// A hash that agrees with `equal`.
std::size_t hash(const QVariant& value);

} // namespace nl::number_value
