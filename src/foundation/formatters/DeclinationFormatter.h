#pragma once

// DeclinationFormatter: signed degrees, arc minutes and arc seconds ("-12° 30′ 36.0″") of
// declinations, and also of latitudes, longitudes and angular distances. Reads typed text in the
// same form or with ":", "d", "m", "s", "'" and "\"" as separators. A single number typed alone
// is taken as it stands. Values are always degrees; there is no unit. Seconds are shown with
// `decimals` digits (1 for a new formatter, limited to 0 to 6).
//
// Owned by whoever made it; used on one thread at a time. declinationToString() keeps no state
// and may run anywhere.

#include "foundation/formatters/Formatter.h"

namespace nl {

class DeclinationFormatter : public Formatter {
public:
    DeclinationFormatter() = default;

    QString stringForObjectValue(const QVariant& value) const override;
    // Empty text is false. Otherwise the text is split at blanks, ":", "d", "m", "s", "°", "′",
    // "″", "'" and "\"", and up to three pieces give degrees, arc minutes and arc seconds; each
    // must begin with a number. A piece with more than a number ends the reading. One number
    // alone is the result; otherwise S * (|d| + m/60 + s/3600), with S negative when the degrees
    // are or when their piece begins with "-" (so "-00 30" is -0.5).
    bool getObjectValue(QVariant& value, const QString& text,
                        QString* errorDescription = nullptr) const override;

    bool hasDecimals() const override { return true; }
    int decimals() const override { return m_decimals; }
    void setDecimals(int decimals) override { m_decimals = decimals; }

    // "+DD° MM′ SS.S″" of an angle in degrees, the sign taken from the remainder of the value
    // divided by 360 (degrees do not wrap into -180 to 180: -200 shows as -200°), the seconds
    // rounded to `decimals` digits (limited to 0 to 6) with the carry into minutes and degrees.
    // Null for a value that is not finite.
    static QString declinationToString(double degrees, int decimals);

private:
    int m_decimals = 1;
};

} // namespace nl
