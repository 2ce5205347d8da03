/*
 * Converts between decimal degrees and sexagesimal text. Both directions work on the magnitude and
 * handle the sign separately, so minutes and seconds always extend the angle away from zero.
 */
#include "foundation/formatters/DeclinationFormatter.h"

#include "foundation/values/NumberValue.h"
#include "foundation/formatters/Sexagesimal.h"

#include <cmath>

namespace nl {

QString DeclinationFormatter::stringForObjectValue(const QVariant& value) const {
    if (!number_value::isNumber(value))
        return {};
    return declinationToString(number_value::toDouble(value), m_decimals);
}

bool DeclinationFormatter::getObjectValue(QVariant& value, const QString& text,
                                          QString* errorDescription) const {
    Q_UNUSED(errorDescription);
    value = QVariant();
    if (text.isEmpty())
        return false;
    sexagesimal::Reading reading;
    if (!sexagesimal::read(text, u" :dms\u00B0\u2032\u2033'\"", reading))
        return false;
    if (reading.count == 1) {
        value = reading.numbers[0];
        return true;
    }
    const double degrees = reading.numbers[0];
    // "-00" reads as minus zero, which does not compare below zero, so the sign must also be
    // looked for in the text.
    const bool negative = degrees < 0 || reading.firstPiece.startsWith(u'-');
    const double sign = negative ? -1.0 : 1.0;
    // For "-12 30 36" this gives -(12 + 0.5 + 0.01) = -12.51.
    value = sign * (std::fabs(degrees) + reading.numbers[1] / 60 + reading.numbers[2] / 3600);
    return true;
}

QString DeclinationFormatter::declinationToString(double degrees, int decimals) {
    if (!std::isfinite(degrees))
        return {};
    const int d = sexagesimal::clampDecimals(decimals);
    // Drops whole turns while keeping the direction: -400 becomes -40.
    double e = std::fmod(std::fabs(degrees), 360.0);
    if (degrees < 0)
        e = -e;
    // Tested after the reduction, so -360 leaves minus zero and shows "+".
    const char sign = e < 0 ? '-' : '+';
    const sexagesimal::Parts parts = sexagesimal::split(std::fabs(e), d);
    return QString::asprintf("%c%02lld\u00B0 %02d\u2032 ", sign, parts.whole, parts.minutes) +
           sexagesimal::secondsText(parts.seconds, d) + QStringLiteral("\u2033");
}

} // namespace nl
