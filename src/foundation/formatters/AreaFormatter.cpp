/*
 * Supplies the unit tables and default settings for areas, leaving the work to the base class.
 */
#include "foundation/formatters/AreaFormatter.h"

namespace nl {
namespace {

using Conversion = QuantityFormatter::Conversion;

const char16_t* const squareMillimetres[] = {u"mm\u00B2", u"mm2", u"mm^2", nullptr};

// Typed input is divided to reach square metres: 500000 mm² is stored as 0.5.
const QuantityFormatter::Suffix suffixes[] = {
    {squareMillimetres, {Conversion::Divide, 1000000}},
};

const QuantityFormatter::OwnUnit units[] = {
    {u"mm\u00B2", false, {Conversion::Multiply, 1000000}},
};

} // namespace

AreaFormatter::AreaFormatter()
    : QuantityFormatter(QStringLiteral("AreaFormatterUnit"), QStringLiteral("m\u00B2"),
                        QStringLiteral("AreaFormatterDecimals"), 0, suffixes, units) {}

} // namespace nl
