/*
 * Converts between option arrays and vectors of doubles, all or nothing: one refused element
 * refuses the whole array, so a caller never gets a shortened vector.
 */
#include "render/chain/steps/StepValues.h"

#include "renderoptions/OptionValues.h"

#include <cmath>

namespace nl::render::stepvalues {

namespace {

bool isNumber(const QVariant& value, Booleans booleans) {
    return booleans == Booleans::AreNumbers ? renderoptions::isNumber(value)
                                            : renderoptions::isNumberNotBoolean(value);
}

} // namespace

std::optional<std::vector<double>> finiteNumbers(const QVariant& value, qsizetype minimum, qsizetype maximum,
                                                 Booleans booleans) {
    // The exact type is required because toList also converts string lists and gives an empty list
    // for unrelated values, which a minimum of 0 would let through.
    if (value.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    const QVariantList list = value.toList();
    if (list.size() < minimum || list.size() > maximum)
        return std::nullopt;
    std::vector<double> numbers;
    numbers.reserve(std::size_t(list.size()));
    for (const QVariant& element : list) {
        if (!isNumber(element, booleans))
            return std::nullopt;
        const double number = element.toDouble();
        // NaN and infinity are doubles too, so the type alone does not keep them out.
        if (!std::isfinite(number))
            return std::nullopt;
        numbers.push_back(number);
    }
    return numbers;
}

QVariantList numberList(const std::vector<double>& numbers) {
    QVariantList list;
    list.reserve(qsizetype(numbers.size()));
    for (double number : numbers)
        list << number;
    return list;
}

} // namespace nl::render::stepvalues
