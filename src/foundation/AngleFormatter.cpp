/*
 * Writes an angle as a number with fixed decimals and a unit sign, and reads typed text back into
 * a number in that same unit. Values are taken to be in m_unit already, so writing never converts;
 * only reading does, when the text names another unit.
 */
#include "foundation/AngleFormatter.h"

#include "foundation/FormatterDefaults.h"
#include "foundation/MathFunctions.h"
#include "foundation/NumberScanner.h"
#include "foundation/NumberText.h"
#include "foundation/NumberValue.h"

namespace nl {
namespace {

const QString degreeSign = QStringLiteral("\u00B0");
const QString minuteSign = QStringLiteral("\u2032");
const QString secondSign = QStringLiteral("\u2033");

} // namespace

AngleFormatter::AngleFormatter()
    : m_decimals(FormatterDefaults::decimals(QStringLiteral("AngleFormatterDecimals"), 1)),
      m_unit(FormatterDefaults::unit(QStringLiteral("AngleFormatterUnit"), degreeSign)) {}

QString AngleFormatter::stringForObjectValue(const QVariant& value) const {
    if (!NumberValue::isNumber(value))
        return {};
    return NumberText::fixed(double(NumberValue::toFloat(value)), m_decimals) + m_unit;
}

QString AngleFormatter::editingStringForObjectValue(const QVariant& value) const {
    if (!NumberValue::isNumber(value))
        return {};
    return NumberText::fixed(double(NumberValue::toFloat(value)), m_decimals);
}

bool AngleFormatter::getObjectValue(QVariant& value, const QString& text, QString* errorDescription) const {
    Q_UNUSED(errorDescription);
    // The value is cleared first, so a failed read leaves it invalid. Empty text succeeds with
    // that invalid value, meaning “no angle”.
    value = QVariant();
    if (text.isEmpty())
        return true;
    NumberScanner scanner(text);
    double number = 0;
    if (!scanner.scanDouble(number))
        return false;
    const QStringView rest = scanner.rest();
    // No rest, or one found within m_unit, leaves the number as typed. With a formatter in ″,
    // “1.5′” becomes 1.5 / 60 = 0.025 degrees and then 0.025 * 3600 = 90. A rest that names none
    // of the known units counts as degrees.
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
    return NumberText::shortest(value) + m_unit;
}

} // namespace nl
