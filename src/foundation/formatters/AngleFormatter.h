#pragma once

// AngleFormatter: plain angles (altitude, azimuth, position and rotator angles) in a unit the
// user chooses: "°" (degrees), "′" (arc minutes), "″" (arc seconds) or "rad"; any other unit is
// shown as given and treated like degrees. Values are numbers in the formatter's unit; the
// display never converts ("12.5°"), typed text with another unit is converted into it ("2°" is
// 120 for a formatter in arc minutes).
//
// A new formatter takes its unit from the user default "AngleFormatterUnit" ("°" when absent)
// and its decimals from "AngleFormatterDecimals" (1 when absent).
//
// Owned by whoever made it; used on one thread at a time.

#include "foundation/formatters/Formatter.h"

namespace nl {

class AngleFormatter : public Formatter {
public:
    AngleFormatter();

    // The number at single precision with `decimals` digits, directly followed by the unit.
    QString stringForObjectValue(const QVariant& value) const override;
    // The number alone with `decimals` digits.
    QString editingStringForObjectValue(const QVariant& value) const override;
    // A number at the start, optionally followed by a unit: "″" and "′" anywhere in the rest
    // mean arc seconds and minutes, "rad" (any case) radians, anything else degrees; a rest
    // that the formatter's own unit contains (any case) is that unit. Empty text is true with no
    // value.
    bool getObjectValue(QVariant& value, const QString& text,
                        QString* errorDescription = nullptr) const override;

    bool hasUnit() const override { return true; }
    QString unit() const override { return m_unit; }
    void setUnit(const QString& unit) override { m_unit = unit; }
    bool hasDecimals() const override { return true; }
    int decimals() const override { return m_decimals; }
    void setDecimals(int decimals) override { m_decimals = decimals; }
    // The number in full precision directly followed by the unit.
    QString conversionString(double value) const override;

private:
    int m_decimals = 1;
    QString m_unit;
};

} // namespace nl
