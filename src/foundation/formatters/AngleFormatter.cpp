/*
 * Shows angles as a rounded number plus unit, and reads typed text back into the formatter's unit.
 * Formatting only appends the unit, while parsing converts, passing through degrees so that each
 * unit needs just one step in and one step out.
 */
#include "foundation/formatters/AngleFormatter.h"

#include "foundation/formatters/FormatterDefaults.h"
#include "foundation/math/MathFunctions.h"
#include "foundation/text/NumberScanner.h"
#include "foundation/text/NumberText.h"
#include "foundation/values/NumberValue.h"

namespace nl {
namespace {

const QString degreeSign = QStringLiteral("\u00B0");
const QString minuteSign = QStringLiteral("\u2032");
const QString secondSign = QStringLiteral("\u2033");

} // namespace

AngleFormatter::AngleFormatter()
    : m_decimals(formatter_defaults::decimals(QStringLiteral("AngleFormatterDecimals"), 1)),
      m_unit(formatter_defaults::unit(QStringLiteral("AngleFormatterUnit"), degreeSign)) {}

QString AngleFormatter::stringForObjectValue(const QVariant& value) const {
    if (!number_value::isNumber(value))
        return {};
    // Narrowing to float before widening again limits the shown value to single precision, however
    // many decimals are set.
    return number_text::fixed(double(number_value::toFloat(value)), m_decimals) + m_unit;
}

QString AngleFormatter::editingStringForObjectValue(const QVariant& value) const {
    if (!number_value::isNumber(value))
        return {};
    return number_text::fixed(double(number_value::toFloat(value)), m_decimals);
}

bool AngleFormatter::getObjectValue(QVariant& value, const QString& text, QString* errorDescription) const {
    Q_UNUSED(errorDescription);
    // Cleared first, so text without a leading number returns false and leaves no old value
    // behind.
    value = QVariant();
    if (text.isEmpty())
        return true;
    NumberScanner scanner(text);
    double number = 0;
    if (!scanner.scanDouble(number))
        return false;
    const QStringView rest = scanner.rest();
    // A rest found within the formatter's own unit skips both conversions, so "2 RAD" typed into a
    // "rad" formatter is not scaled.
    if (!rest.isEmpty() && !m_unit.contains(rest, Qt::CaseInsensitive)) {
        // The rest names the unit the number was typed in: to degrees first ...
        if (rest.contains(secondSign))
            number /= 3600;
        else if (rest.contains(minuteSign))
            number /= 60;
        if (rest.contains(QLatin1String("rad"), Qt::CaseInsensitive))
            number = RadiansToDegrees(number);
        // ... then into the formatter's unit.
        if (m_unit == secondSign)
            number *= 3600;
        else if (m_unit == minuteSign)
            number *= 60;
        else if (m_unit == QLatin1String("rad"))
            number = DegreesToRadians(number);
    }
    value = number;
    return true;
}

QString AngleFormatter::conversionString(double value) const {
    // Ignores the decimals setting, unlike the display and editing texts.
    return number_text::shortest(value) + m_unit;
}

} // namespace nl
