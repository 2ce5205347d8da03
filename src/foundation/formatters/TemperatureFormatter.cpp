#include "foundation/formatters/TemperatureFormatter.h"

namespace nl {
namespace {

using Conversion = QuantityFormatter::Conversion;

const char16_t* const fahrenheit[] = {u"\u2109", u"F", u"\u00B0F", u"degF", u"Fahrenheit", nullptr};
const char16_t* const kelvin[] = {u"K", u"\u00B0K", u"Kelvin", nullptr};

const QuantityFormatter::Suffix suffixes[] = {
    {fahrenheit, {Conversion::FromFahrenheit, 0}},
    {kelvin, {Conversion::Add, -273.15}},
};

const QuantityFormatter::OwnUnit units[] = {
    {u"\u2109", false, {Conversion::ToFahrenheit, 0}},
    {u"K", false, {Conversion::Add, 273.15}},
};

} // namespace

TemperatureFormatter::TemperatureFormatter()
    : QuantityFormatter(QStringLiteral("TemperatureFormatterUnit"), QStringLiteral("\u2103"),
                        QStringLiteral("TemperatureFormatterDecimals"), 1, suffixes, units) {}

} // namespace nl
