#include "foundation/formatters/DurationFormatter.h"

#include "foundation/text/NumberText.h"
#include "foundation/values/NumberValue.h"

#include <cmath>

namespace nl {
namespace {

using Conversion = QuantityFormatter::Conversion;

const char16_t* const microseconds[] = {u"\u03BCs", u"micros", u"microsecond", u"microseconds", nullptr};
const char16_t* const milliseconds[] = {u"ms", u"msec", u"millisecond", u"milliseconds", nullptr};
const char16_t* const minutes[] = {u"m", u"min", u"mins", u"minute", u"minutes", nullptr};
const char16_t* const hours[] = {u"h", u"hr", u"hrs", u"hour", u"hours", nullptr};
const char16_t* const days[] = {u"d", u"day", u"days", nullptr};
const char16_t* const years[] = {u"y", u"yr", u"yrs", u"year", u"years", nullptr};

const QuantityFormatter::Suffix suffixes[] = {
    {microseconds, {Conversion::Divide, 1000000}}, {milliseconds, {Conversion::Divide, 1000}},
    {minutes, {Conversion::Multiply, 60}},         {hours, {Conversion::Multiply, 3600}},
    {days, {Conversion::Multiply, 86400}},         {years, {Conversion::Multiply, 31536000}},
};

const QuantityFormatter::OwnUnit units[] = {
    {u"\u03BCs", false, {Conversion::Multiply, 1000000}},
    {u"ms", false, {Conversion::Multiply, 1000}},
    {u"m", false, {Conversion::Divide, 60}},
    {u"h", false, {Conversion::Divide, 3600}},
    {u"d", false, {Conversion::Divide, 86400}},
    {u"y", false, {Conversion::Divide, 31536000}},
};

} // namespace

DurationFormatter::DurationFormatter()
    : QuantityFormatter(QStringLiteral("DurationFormatterUnit"), QStringLiteral("s"),
                        QStringLiteral("DurationFormatterDecimals"), 0, suffixes, units) {}

QString DurationFormatter::stringForObjectValue(const QVariant& value) const {
    if (!number_value::isNumber(value))
        return {};
    const float number = number_value::toFloat(value);
    if (unit() == QLatin1String("s")) {
        if (number < 1)
            return quantityText(number * 1000, decimals(), QStringLiteral("ms"));
        if (number < 10 && decimals() == 0)
            return quantityText(number, 1, unit());
    } else if (unit() == QLatin1String("hms")) {
        return hhmmss(number_value::toDouble(value));
    }
    return quantityText(number, decimals(), unit());
}

QString DurationFormatter::editingStringForObjectValue(const QVariant& value) const {
    if (!number_value::isNumber(value))
        return {};
    return number_text::shortest(number_value::toDouble(value));
}

QString DurationFormatter::hhmmss(double seconds) {
    if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e15)
        return {};
    const long long h = (long long)std::floor(seconds / 3600);
    const double r = seconds - 3600.0 * double(h);
    const int m = int(std::floor(r / 60));
    const int s = int(std::floor(r - 60.0 * m));
    if (h == 0)
        return QString::asprintf("%02d:%02d", m, s);
    if (h < 10)
        return QString::asprintf("%02lld:%02d:%02d", h, m, s);
    return QString::asprintf("%lld:%02d:%02d", h, m, s);
}

} // namespace nl
