/*
 * Reduces one value per item to a single common one and fills a dictionary with the results that
 * are valid, turning unset markers into absent values before they are compared.
 */
#include "attributes/owners/CommonValue.h"

#include "attributes/AttributesDataSource.h"
#include "attributes/MultiValue.h"
#include "model/MOVersion.h"

#include <cmath>

namespace nl::owners {

QVariant commonValue(const QString& key, const std::vector<QVariant>& values) {
    if (values.empty())
        return {};
    // Comparing with the first is enough: 3, 3, 5 stops at the 5 and gives a MultiValue.
    for (const QVariant& value : values)
        if (!AttributesDataSource::valuesEqual(value, values.front()))
            return MultiValue::variant(key);
    return values.front();
}

void CommonValues::put(const QString& key, const QVariant& value) const {
    if (value.isValid())
        into.insert(key, value);
}

void CommonValues::number(const QString& key, double (MOVersion::*read)() const) const {
    put(key, commonValueOf(key, versions, [read](const MOVersion& v) { return numberOrNone((v.*read)()); }));
}

void CommonValues::text(const QString& key, QString (MOVersion::*read)() const) const {
    put(key, commonValueOf(key, versions, [read](const MOVersion& v) { return textOrNone((v.*read)()); }));
}

QVariant numberOrNone(double value) {
    // NaN needs its own test because it compares unequal to everything, itself included.
    return value == -999.0 || std::isnan(value) ? QVariant() : QVariant(value);
}

QVariant textOrNone(const QString& text) {
    return text.isEmpty() ? QVariant() : QVariant(text);
}

} // namespace nl::owners
