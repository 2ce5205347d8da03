#include "foundation/formatters/RightAscensionFormatter.h"

#include "foundation/values/NumberValue.h"
#include "foundation/formatters/Sexagesimal.h"

#include <cmath>

namespace nl {

QString RightAscensionFormatter::stringForObjectValue(const QVariant& value) const {
    if (!number_value::isNumber(value))
        return {};
    return rightAscensionToString(number_value::toDouble(value), m_decimals);
}

bool RightAscensionFormatter::getObjectValue(QVariant& value, const QString& text,
                                             QString* errorDescription) const {
    Q_UNUSED(errorDescription);
    value = QVariant();
    if (text.isEmpty())
        return false;
    QString joined = text;
    joined.replace(QLatin1String(" +"), QLatin1String("+")).replace(QLatin1String(" -"), QLatin1String("-"));
    sexagesimal::Reading reading;
    if (!sexagesimal::read(joined, u" :hms", reading))
        return false;
    if (reading.count == 1) {
        value = reading.numbers[0];
        return true;
    }
    const double hours = reading.numbers[0];
    const double sign = hours < 0 ? -1.0 : 1.0;
    value = sign * (std::fabs(hours) + reading.numbers[1] / 60 + reading.numbers[2] / 3600) * 15;
    return true;
}

QString RightAscensionFormatter::rightAscensionToString(double degrees, int decimals) {
    if (!std::isfinite(degrees))
        return {};
    const int d = sexagesimal::clampDecimals(decimals);
    double a = std::fmod(std::fabs(degrees), 360.0);
    if (degrees < 0)
        a = -a;
    if (a < 0)
        a += 360;
    sexagesimal::Parts parts = sexagesimal::split(a / 15, d);
    const int hours = int(parts.whole % 24);
    return QString::asprintf("%02dh %02dm ", hours, parts.minutes) +
           sexagesimal::secondsText(parts.seconds, d) + QLatin1Char('s');
}

} // namespace nl
