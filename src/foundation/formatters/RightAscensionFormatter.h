#pragma once

// RightAscensionFormatter: right ascension shown in hours, minutes and seconds ("12h 30m
// 45.00s") and read from typed text in the same forms ("12 30 45", "12h30m45s", "12:30:45"). A
// single number typed alone is taken as degrees. Values are always degrees; there is no unit.
// Seconds are shown with `decimals` digits (2 for a new formatter, limited to 0 to 6).
//
// Owned by whoever made it; used on one thread at a time. rightAscensionToString() keeps no
// state and may run anywhere.

#include "foundation/formatters/Formatter.h"

namespace nl {

class RightAscensionFormatter : public Formatter {
public:
    RightAscensionFormatter() = default;

    QString stringForObjectValue(const QVariant& value) const override;
    // Empty text is false. Otherwise the text is split at blanks, ":", "h", "m" and "s" (a blank
    // before a sign is dropped so that the sign stays with its number) and up to three pieces
    // give hours, minutes and seconds; each must begin with a number. A piece with more than a
    // number ends the reading. One number alone is degrees; otherwise the result is
    // S * (|h| + m/60 + s/3600) * 15 with S the sign of the hours (-0 counts as positive).
    bool getObjectValue(QVariant& value, const QString& text,
                        QString* errorDescription = nullptr) const override;

    bool hasDecimals() const override { return true; }
    int decimals() const override { return m_decimals; }
    void setDecimals(int decimals) override { m_decimals = decimals; }

    // "HHh MMm SS.SSs" of an angle in degrees (any value; wrapped into 0 to 360), the seconds
    // rounded to `decimals` digits (limited to 0 to 6) with the carry into minutes and hours.
    // Null for a value that is not finite.
    static QString rightAscensionToString(double degrees, int decimals);

private:
    int m_decimals = 2;
};

} // namespace nl
