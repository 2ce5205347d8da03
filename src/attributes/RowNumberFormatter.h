#pragma once

// RowNumberFormatter: the number formatter of attribute rows (number fields, point, size and
// rectangle fields, and the sliders). It shows value × multiplier with at most maxFractionDigits
// decimals (trailing zeros dropped), always at least one integer digit ("0.5", never ".5"), no
// grouping, followed by the suffix when there is one, in the current locale (QLocale()).
//
// Reading typed text divides by the multiplier. With a suffix the formatter reads leniently:
// white space around the number, the suffix or any leading part of it, and group separators are
// allowed; without one only a number (with white space around it). Empty text reads as no value.
// A number outside [minimum, maximum] is refused, like text that is no number.
//
// Owned by whoever made it; used on one thread at a time.

#include "foundation/formatters/Formatter.h"

#include <optional>

namespace nl {

struct RowDescriptor;

class RowNumberFormatter : public Formatter {
public:
    RowNumberFormatter() = default;
    // The formatter a row's descriptor asks for.
    explicit RowNumberFormatter(const RowDescriptor& row);

    QString stringForObjectValue(const QVariant& value) const override;
    // The number without the suffix.
    QString editingStringForObjectValue(const QVariant& value) const override;
    bool getObjectValue(QVariant& value, const QString& text,
                        QString* errorDescription = nullptr) const override;

    double multiplier() const { return m_multiplier; }
    void setMultiplier(double multiplier) { m_multiplier = multiplier == 0 ? 1 : multiplier; }
    const QString& suffix() const { return m_suffix; }
    void setSuffix(const QString& suffix) { m_suffix = suffix; }
    int maximumFractionDigits() const { return m_maxFractionDigits; }
    void setMaximumFractionDigits(int digits) { m_maxFractionDigits = qBound(0, digits, 16); }
    // Bounds of the value as stored (before the multiplier).
    std::optional<double> minimum() const { return m_minimum; }
    std::optional<double> maximum() const { return m_maximum; }
    void setMinimum(std::optional<double> minimum) { m_minimum = minimum; }
    void setMaximum(std::optional<double> maximum) { m_maximum = maximum; }
    bool isLenient() const { return !m_suffix.isEmpty(); }

private:
    QString numberText(double shown) const;

    double m_multiplier = 1;
    QString m_suffix;
    int m_maxFractionDigits = 2;
    std::optional<double> m_minimum;
    std::optional<double> m_maximum;
};

} // namespace nl
