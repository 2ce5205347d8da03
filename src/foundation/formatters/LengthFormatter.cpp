#include "foundation/formatters/LengthFormatter.h"

namespace nl {
namespace {

using Conversion = QuantityFormatter::Conversion;

constexpr double astronomicalUnit = 149597870700;
constexpr double lightYear = 9460730472580800;
constexpr double parsec = 30856774880361360;

const char16_t* const micrometres[] = {u"\u03BCm", u"micron", u"microns", nullptr};
const char16_t* const millimetres[] = {u"mm", nullptr};
const char16_t* const centimetres[] = {u"cm", nullptr};
const char16_t* const kilometres[] = {u"km", nullptr};
const char16_t* const astronomicalUnits[] = {u"AU", nullptr};
const char16_t* const lightYears[] = {u"lj", nullptr};
const char16_t* const parsecs[] = {u"pc", nullptr};
const char16_t* const dotsPerInch[] = {u"dpi", nullptr};

const QuantityFormatter::Suffix suffixes[] = {
    {micrometres, {Conversion::Divide, 1000000}},
    {millimetres, {Conversion::Divide, 1000}},
    {centimetres, {Conversion::Divide, 100}},
    {kilometres, {Conversion::Multiply, 1000}},
    {astronomicalUnits, {Conversion::Multiply, astronomicalUnit}},
    {lightYears, {Conversion::Multiply, lightYear}},
    {parsecs, {Conversion::Multiply, parsec}},
    {dotsPerInch, {Conversion::Reciprocal, 0.0254}},
};

const QuantityFormatter::OwnUnit units[] = {
    {u"\u03BCm", false, {Conversion::Multiply, 1000000}},
    {u"micron", true, {Conversion::Multiply, 1000000}},
    {u"mm", false, {Conversion::Multiply, 1000}},
    {u"cm", false, {Conversion::Multiply, 100}},
    {u"km", false, {Conversion::Divide, 1000}},
    {u"AU", false, {Conversion::Divide, astronomicalUnit}},
    {u"lj", false, {Conversion::Divide, lightYear}},
    {u"pc", false, {Conversion::Divide, parsec}},
    {u"dpi", false, {Conversion::Reciprocal, 0.0254}},
};

} // namespace

LengthFormatter::LengthFormatter()
    : QuantityFormatter(QStringLiteral("LengthFormatterUnit"), QStringLiteral("m"),
                        QStringLiteral("LengthFormatterDecimals"), 0, suffixes, units) {}

} // namespace nl
