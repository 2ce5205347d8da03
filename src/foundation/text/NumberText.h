#pragma once

// Locale-free texts of numbers, as written into files, keys and typed values.
//
// Stateless: every function may be called from any thread.

#include <QString>

namespace nl::number_text {

// The shortest decimal text that reads back to the same value at the value's own precision
// (12.5, 0.1, 1e-07, 123456790 for a float); "nan", "inf" and "-inf" for the special values.
QString shortest(double value);
QString shortest(float value);

// printf's "%.*f": fixed notation with `decimals` digits after the point (negative counts as 0),
// the exact binary value rounded half to even; "nan", "inf" and "-inf" for the special values.
QString fixed(double value, int decimals);

} // namespace nl::number_text
