#pragma once

// Reading and writing the arrays of numbers the steps keep in the render options (factors,
// measured medians, fitted solutions). Any thread.

#include <limits>
#include <optional>
#include <vector>

#include <QVariant>
#include <QVariantList>

namespace nl::render::stepvalues {

// Whether booleans count as the numbers 0 and 1 (settings a user may write) or not (results
// only the program writes).
enum class Booleans { AreNumbers, AreNotNumbers };

// The numbers of an array option with between `minimum` and `maximum` elements, each a finite
// number; none for anything else.
std::optional<std::vector<double>> finiteNumbers(const QVariant& value, qsizetype minimum,
                                                 qsizetype maximum = std::numeric_limits<qsizetype>::max(),
                                                 Booleans booleans = Booleans::AreNotNumbers);

QVariantList numberList(const std::vector<double>& numbers);

} // namespace nl::render::stepvalues
