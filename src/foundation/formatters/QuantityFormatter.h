#pragma once

// QuantityFormatter: the common part of the formatters of physical quantities (areas,
// temperatures, lengths, durations). A value is a plain number in the formatter's unit: the
// display prints it with the unit after it and never converts; typed text with another unit is
// converted into the formatter's unit through the quantity's base unit (square metre, degree
// Celsius, metre, second).
//
// Reading typed text: empty text is true with no value; text without a number at the start is
// false. The rest after the number is the unit it was typed in: nothing, or exactly the
// formatter's unit, keeps the number; otherwise the first word of the rest is looked up (case
// ignored, whole words only, so "10 seconds" is not read as days) in the quantity's list of unit
// spellings and the number is brought to the base unit; a word that names no unit leaves the
// number in the base unit. Then the number goes from the base unit into the formatter's unit.
//
// A formatter belongs to whoever made it and is used on one thread at a time.

#include "foundation/formatters/Formatter.h"

#include <span>

namespace nl {

class QuantityFormatter : public Formatter {
public:
    // "%.<decimals>f <unit>" of the number at single precision.
    QString stringForObjectValue(const QVariant& value) const override;
    // The number alone with `decimals` digits.
    QString editingStringForObjectValue(const QVariant& value) const override;
    bool getObjectValue(QVariant& value, const QString& text,
                        QString* errorDescription = nullptr) const override;

    bool hasUnit() const override { return true; }
    QString unit() const override { return m_unit; }
    void setUnit(const QString& unit) override { m_unit = unit; }
    bool hasDecimals() const override { return true; }
    int decimals() const override { return m_decimals; }
    void setDecimals(int decimals) override { m_decimals = decimals; }

    // The number in full precision, a blank and the unit.
    QString conversionString(double value) const override;

    // The unit tables of the concrete formatters.

    // One step of a conversion: x * k, x / k, x + k, k / x, (x - 32) * 5/9 or x * 1.8 + 32.
    struct Conversion {
        enum Kind { Multiply, Divide, Add, Reciprocal, FromFahrenheit, ToFahrenheit } kind;
        double k = 0;
        double apply(double x) const;
    };
    // A unit typed after a number: its spellings (null-terminated) and the step into the base unit.
    struct Suffix {
        const char16_t* const* spellings;
        Conversion toBase;
    };
    // A unit of the formatter itself: matched exactly, or (with `containing`) when the unit
    // contains the text ignoring case; the step from the base unit into it.
    struct OwnUnit {
        const char16_t* unit;
        bool containing;
        Conversion fromBase;
    };

protected:
    QuantityFormatter(const QString& unitKey, const QString& defaultUnit, const QString& decimalsKey,
                      int defaultDecimals, std::span<const Suffix> suffixes, std::span<const OwnUnit> units);

    // The display text of a number in `unit` with `decimals`: "%.<decimals>f <unit>".
    static QString quantityText(float number, int decimals, const QString& unit);

private:
    int m_decimals = 0;
    QString m_unit;
    std::span<const Suffix> m_suffixes;
    std::span<const OwnUnit> m_units;
};

} // namespace nl
