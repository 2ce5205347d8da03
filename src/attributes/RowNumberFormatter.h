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

    double multiplier() const { return multiplier_; }
    void setMultiplier(double multiplier) { multiplier_ = multiplier == 0 ? 1 : multiplier; }
    const QString& suffix() const { return suffix_; }
    void setSuffix(const QString& suffix) { suffix_ = suffix; }
    int maximumFractionDigits() const { return maxFractionDigits_; }
    void setMaximumFractionDigits(int digits) { maxFractionDigits_ = qBound(0, digits, 16); }
    // Bounds of the value as stored (before the multiplier).
    std::optional<double> minimum() const { return minimum_; }
    std::optional<double> maximum() const { return maximum_; }
    void setMinimum(std::optional<double> minimum) { minimum_ = minimum; }
    void setMaximum(std::optional<double> maximum) { maximum_ = maximum; }
    bool isLenient() const { return !suffix_.isEmpty(); }

private:
    QString numberText(double shown) const;

    double multiplier_ = 1;
    QString suffix_;
    int maxFractionDigits_ = 2;
    std::optional<double> minimum_;
    std::optional<double> maximum_;
};

} // namespace nl
