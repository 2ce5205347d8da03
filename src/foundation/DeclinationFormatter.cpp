/*
 * Writes a declination as signed degrees, minutes and seconds, and reads such text, or a single
 * number, back into decimal degrees. Empty text is a failure here, not an empty value.
 */
#include "foundation/DeclinationFormatter.h"

#include "foundation/NumberValue.h"
#include "foundation/Sexagesimal.h"

#include <cmath>

namespace nl {

QString DeclinationFormatter::stringForObjectValue(const QVariant& value) const {
    if (!NumberValue::isNumber(value))
        return {};
    return declinationToString(NumberValue::toDouble(value), m_decimals);
}

bool DeclinationFormatter::getObjectValue(QVariant& value, const QString& text,
                                          QString* errorDescription) const {
    Q_UNUSED(errorDescription);
    value = QVariant();
    if (text.isEmpty())
        return false;
    Sexagesimal::Reading reading;
    if (!Sexagesimal::read(text, u" :dms\u00B0\u2032\u2033'\"", reading))
        return false;
    if (reading.count == 1) {
        value = reading.numbers[0];
        return true;
    }
    const double degrees = reading.numbers[0];
    // The sign is also looked for in the text, because “-0” reads as a zero that is not below 0.
    // So “-0 30 0” gives -(0 + 30/60 + 0) = -0.5 rather than +0.5.
    const bool negative = degrees < 0 || reading.firstPiece.startsWith(u'-');
    const double sign = negative ? -1.0 : 1.0;
    value = sign * (std::fabs(degrees) + reading.numbers[1] / 60 + reading.numbers[2] / 3600);
    return true;
}

QString DeclinationFormatter::declinationToString(double degrees, int decimals) {
    if (!std::isfinite(degrees))
        return {};
    const int d = Sexagesimal::clampDecimals(decimals);
    // Only whole turns are removed, and the sign is kept: -370 becomes -10. The split then works
    // on the magnitude, with the same clamped decimals that the seconds are written with.
    double e = std::fmod(std::fabs(degrees), 360.0);
    if (degrees < 0)
        e = -e;
    const char sign = e < 0 ? '-' : '+';
    const Sexagesimal::Parts parts = Sexagesimal::split(std::fabs(e), d);
    return QString::asprintf("%c%02lld\u00B0 %02d\u2032 ", sign, parts.whole, parts.minutes) +
           Sexagesimal::secondsText(parts.seconds, d) + QStringLiteral("\u2033");
}

} // namespace nl
