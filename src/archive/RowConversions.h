#pragma once

// The conversions the archive sources apply to table cells on their way into result rows.
// None fails: a text without a number reads as 0.

#include <optional>

#include <QDateTime>
#include <QSizeF>
#include <QString>

namespace nl::archive::conversions {

// The decimal number at the start of the text (leading blanks skipped), 0 without one.
double number(QStringView text);
// The same read as an integer.
std::int64_t integer(QStringView text);
// The date of the modified Julian date the text starts with.
QDateTime mjdDate(QStringView text);
// Two numbers, width first, separated by blanks or commas; a missing one is 0.
QSizeF sizeText(QStringView text);
// Both numbers of a size text made positive and divided by `divisor`; none when both are 0.
std::optional<QSizeF> scalePair(QStringView text, double divisor = 1);
// The number as a square size.
QSizeF singleScale(QStringView text);
// A number as written into a query: plain decimal notation, as many digits as it needs.
QString decimalText(double value);

} // namespace nl::archive::conversions
