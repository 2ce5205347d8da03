/*
 * Turns stored numbers into row text and typed text back into stored numbers. Showing multiplies,
 * rounds and then adds the suffix; reading strips the suffix, parses, divides and checks the
 * bounds, in that order. Text made for editing has no group separators, so the strict reading used
 * without a suffix, which refuses them, can take it back.
 */
#include "attributes/RowNumberFormatter.h"

#include "attributes/RowDescriptor.h"
#include "foundation/values/NumberValue.h"

#include <cmath>

#include <QLocale>

namespace nl {

RowNumberFormatter::RowNumberFormatter(const RowDescriptor& row) {
    // The setters hold the digits to 0 to 16 and turn a multiplier of 0 into 1, so getObjectValue
    // does not divide by zero.
    setMaximumFractionDigits(row.maxFractionDigits);
    if (row.multiplier)
        setMultiplier(*row.multiplier);
    setMinimum(row.minimum);
    setMaximum(row.maximum);
    setSuffix(row.suffix);
}

QString RowNumberFormatter::numberText(double shown) const {
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    if (!std::isfinite(shown))
        return locale.toString(shown);
    // Halves round to even, as in the other number formatters.
    const double scale = std::pow(10.0, m_maxFractionDigits);
    // With two digits, 0.125 becomes 12.5, then 12, then 0.12. From 2^52 on a double has no
    // fraction left to round.
    if (std::fabs(shown * scale) < 0x1p52)
        shown = std::nearbyint(shown * scale) / scale;
    QString text = locale.toString(shown, 'f', m_maxFractionDigits);
    const QString point = locale.decimalPoint();
    // Zeros are dropped only behind a decimal point: 2.50 becomes 2.5 and 3.00 becomes 3, while
    // 100 shown with no decimals keeps its zeros.
    if (m_maxFractionDigits > 0 && text.contains(point)) {
        const QString zero = locale.zeroDigit();
        while (text.endsWith(zero))
            text.chop(zero.size());
        if (text.endsWith(point))
            text.chop(point.size());
    }
    // Rounding may leave "-0".
    if (text == locale.negativeSign() + locale.zeroDigit())
        text = locale.zeroDigit();
    return text;
}

QString RowNumberFormatter::editingStringForObjectValue(const QVariant& value) const {
    if (!number_value::isNumber(value))
        return {};
    return numberText(number_value::toDouble(value) * m_multiplier);
}

QString RowNumberFormatter::stringForObjectValue(const QVariant& value) const {
    if (!number_value::isNumber(value))
        return {};
    return editingStringForObjectValue(value) + m_suffix;
}

bool RowNumberFormatter::getObjectValue(QVariant& value, const QString& text,
                                        QString* errorDescription) const {
    Q_UNUSED(errorDescription);
    // Cleared first, so a refusal leaves an invalid value; empty text leaves the same but returns
    // true.
    value = QVariant();
    QString number = text.trimmed();
    if (number.isEmpty())
        return true;
    QLocale locale;
    if (isLenient()) {
        // The suffix, or what of it was typed, may follow the number.
        const QString suffix = m_suffix.trimmed();
        // Tries the longest part first: with the suffix "px", "12 px" loses both letters and "12
        // p" loses one.
        for (qsizetype length = suffix.size(); length > 0; --length) {
            if (number.endsWith(suffix.left(length))) {
                number.chop(length);
                number = number.trimmed();
                break;
            }
        }
        if (number.startsWith(QLatin1Char('+')))
            number.remove(0, 1);
    } else {
        locale.setNumberOptions(QLocale::RejectGroupSeparator);
    }
    bool ok = false;
    const double shown = locale.toDouble(number, &ok);
    if (!ok || !std::isfinite(shown))
        return false;
    // The bounds hold for the stored number: with multiplier 100 and maximum 1, a typed 150 gives
    // 1.5 and is refused.
    const double stored = shown / m_multiplier;
    if ((m_minimum && stored < *m_minimum) || (m_maximum && stored > *m_maximum))
        return false;
    value = stored;
    return true;
}

} // namespace nl
