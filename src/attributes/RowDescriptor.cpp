/*
 * Converts a row description between its typed form and its dictionary form. Reading gives absent
 * entries their defaults and writing leaves most defaults out, so the two must agree on what each
 * default is. The largest size is not written and so does not survive the round trip.
 */
#include "attributes/RowDescriptor.h"

#include "foundation/values/NumberValue.h"

#include <cmath>

namespace nl {

namespace {

// A missing key, a value that is not a number and NaN all read as no bound or multiplier. NaN must
// not pass, as comparisons with it are false and such a bound would refuse nothing.
std::optional<double> optionalNumber(const QVariantMap& dictionary, const QString& key) {
    const QVariant value = dictionary.value(key);
    if (!number_value::isNumber(value) || std::isnan(number_value::toDouble(value)))
        return std::nullopt;
    return number_value::toDouble(value);
}

// The fallback also covers an entry of the wrong type, not just a missing one.
int intOr(const QVariantMap& dictionary, const QString& key, int fallback) {
    const QVariant value = dictionary.value(key);
    return number_value::isNumber(value) ? static_cast<int>(number_value::toInt64(value)) : fallback;
}

} // namespace

RowDescriptor RowDescriptor::fromDictionary(const QVariantMap& dictionary) {
    RowDescriptor row;
    row.key = dictionary.value(row_keys::key).toString();
    // A number outside RowKind survives the cast, since the enum has int as its fixed type;
    // hasControl then returns false and the row shows its label only.
    row.kind = static_cast<RowKind>(intOr(dictionary, row_keys::type, static_cast<int>(labelOnly)));
    row.label = dictionary.value(row_keys::label).toString();
    row.sublabel = dictionary.value(row_keys::sublabel).toString();
    row.secondaryLabelName = dictionary.value(row_keys::secondaryLabelName).toString();
    row.suffix = dictionary.value(row_keys::suffix).toString();
    row.minimum = optionalNumber(dictionary, row_keys::minimum);
    row.maximum = optionalNumber(dictionary, row_keys::maximum);
    row.maxFractionDigits = intOr(dictionary, row_keys::maxFractionDigits, defaultMaxFractionDigits);
    row.multiplier = optionalNumber(dictionary, row_keys::multiplier);
    row.readonly = dictionary.value(row_keys::readonly).toBool();
    row.hidden = dictionary.value(row_keys::hidden).toBool();
    row.wraps = dictionary.value(row_keys::wraps).toBool();
    row.labelWidth = intOr(dictionary, row_keys::labelWidth, defaultLabelWidth);
    row.labelTooltip = dictionary.value(row_keys::labelTooltip).toString();
    row.titles = dictionary.value(row_keys::titles).toStringList();
    // An empty list is not the same as no list: without the key the optional stays unset, and the
    // item's index is stored instead of a value.
    if (dictionary.contains(row_keys::values))
        row.values = dictionary.value(row_keys::values).toList();
    return row;
}

QVariantMap RowDescriptor::toDictionary() const {
    // Key and type are written even at their defaults, so a row that is a label only carries type
    // -1.
    QVariantMap dictionary{{row_keys::key, key}, {row_keys::type, static_cast<int>(kind)}};
    // Empty text can be skipped because a missing key reads back as an empty string.
    auto putText = [&](const QString& name, const QString& text) {
        if (!text.isEmpty())
            dictionary.insert(name, text);
    };
    putText(row_keys::label, label);
    putText(row_keys::sublabel, sublabel);
    putText(row_keys::secondaryLabelName, secondaryLabelName);
    putText(row_keys::suffix, suffix);
    putText(row_keys::labelTooltip, labelTooltip);
    if (minimum)
        dictionary.insert(row_keys::minimum, *minimum);
    if (maximum)
        dictionary.insert(row_keys::maximum, *maximum);
    if (maxFractionDigits != defaultMaxFractionDigits)
        dictionary.insert(row_keys::maxFractionDigits, maxFractionDigits);
    if (multiplier)
        dictionary.insert(row_keys::multiplier, *multiplier);
    if (readonly)
        dictionary.insert(row_keys::readonly, true);
    if (hidden)
        dictionary.insert(row_keys::hidden, true);
    if (wraps)
        dictionary.insert(row_keys::wraps, true);
    if (labelWidth != defaultLabelWidth)
        dictionary.insert(row_keys::labelWidth, labelWidth);
    if (!titles.isEmpty())
        dictionary.insert(row_keys::titles, titles);
    if (values)
        dictionary.insert(row_keys::values, *values);
    return dictionary;
}

} // namespace nl
