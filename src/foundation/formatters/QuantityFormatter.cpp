#include "foundation/formatters/QuantityFormatter.h"

#include "foundation/formatters/FormatterDefaults.h"
#include "foundation/text/NumberScanner.h"
#include "foundation/text/NumberText.h"
#include "foundation/values/NumberValue.h"

namespace nl {
namespace {

// The first word of the text after the number: the unit it was typed in.
QStringView unitWord(QStringView rest) {
    qsizetype start = 0;
    while (start < rest.size() && rest[start].isSpace())
        ++start;
    qsizetype end = start;
    while (end < rest.size() && !rest[end].isSpace())
        ++end;
    return rest.mid(start, end - start);
}

} // namespace

double QuantityFormatter::Conversion::apply(double x) const {
    switch (kind) {
    case Multiply:
        return x * k;
    case Divide:
        return x / k;
    case Add:
        return x + k;
    case Reciprocal:
        return k / x;
    case FromFahrenheit:
        return (x - 32) * 0.5555555555555556;
    case ToFahrenheit:
        return x * 1.8 + 32;
    }
    return x;
}

QuantityFormatter::QuantityFormatter(const QString& unitKey, const QString& defaultUnit,
                                     const QString& decimalsKey, int defaultDecimals,
                                     std::span<const Suffix> suffixes, std::span<const OwnUnit> units)
    : m_decimals(formatter_defaults::decimals(decimalsKey, defaultDecimals)),
      m_unit(formatter_defaults::unit(unitKey, defaultUnit)), m_suffixes(suffixes), m_units(units) {}

QString QuantityFormatter::quantityText(float number, int decimals, const QString& unit) {
    return number_text::fixed(double(number), decimals) + QLatin1Char(' ') + unit;
}

QString QuantityFormatter::stringForObjectValue(const QVariant& value) const {
    if (!number_value::isNumber(value))
        return {};
    return quantityText(number_value::toFloat(value), m_decimals, m_unit);
}

QString QuantityFormatter::editingStringForObjectValue(const QVariant& value) const {
    if (!number_value::isNumber(value))
        return {};
    return number_text::fixed(double(number_value::toFloat(value)), m_decimals);
}

bool QuantityFormatter::getObjectValue(QVariant& value, const QString& text,
                                       QString* errorDescription) const {
    Q_UNUSED(errorDescription);
    value = QVariant();
    if (text.isEmpty())
        return true;
    NumberScanner scanner(text);
    double number = 0;
    if (!scanner.scanDouble(number))
        return false;
    const QStringView rest = scanner.rest();
    if (!rest.isEmpty() && rest != m_unit) {
        const QStringView word = unitWord(rest);
        for (const Suffix& suffix : m_suffixes) {
            bool matched = false;
            for (const char16_t* const* spelling = suffix.spellings; *spelling && !matched; ++spelling)
                matched = word.compare(QStringView(*spelling), Qt::CaseInsensitive) == 0;
            if (matched) {
                number = suffix.toBase.apply(number);
                break;
            }
        }
        for (const OwnUnit& own : m_units) {
            const QStringView ownUnit(own.unit);
            const bool matched =
                m_unit == ownUnit || (own.containing && m_unit.contains(ownUnit, Qt::CaseInsensitive));
            if (matched) {
                number = own.fromBase.apply(number);
                break;
            }
        }
    }
    value = number;
    return true;
}

QString QuantityFormatter::conversionString(double value) const {
    return number_text::shortest(value) + QLatin1Char(' ') + m_unit;
}

} // namespace nl
