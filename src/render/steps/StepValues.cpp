/*
 * Converts between variant lists and vectors of doubles; reading takes a list whole or refuses it
 * whole, so callers never get a partial result.
 */
#include "render/steps/StepValues.h"

#include <cmath>

namespace nl::render::stepvalues {

namespace {

bool isNumber(const QVariant& value, Booleans booleans) {
    switch (value.typeId()) {
    case QMetaType::Bool:
        return booleans == Booleans::AreNumbers;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Float:
    case QMetaType::Double:
        return true;
    default:
        return false;
    }
}

} // namespace

std::optional<std::vector<double>> finiteNumbers(const QVariant& value, qsizetype minimum, qsizetype maximum,
                                                 Booleans booleans) {
    if (value.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    const QVariantList list = value.toList();
    // Both bounds are inclusive: with a minimum of 0, an empty list gives an empty vector, not
    // nullopt.
    if (list.size() < minimum || list.size() > maximum)
        return std::nullopt;
    std::vector<double> numbers;
    numbers.reserve(std::size_t(list.size()));
    for (const QVariant& element : list) {
        if (!isNumber(element, booleans))
            return std::nullopt;
        // 64-bit integers beyond 2^53 can be rounded here.
        const double number = element.toDouble();
        // A float or double can hold NaN or infinity, so the type check alone is not enough.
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
