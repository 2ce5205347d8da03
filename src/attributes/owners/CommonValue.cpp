#include "attributes/owners/CommonValue.h"

#include "attributes/AttributesDataSource.h"
#include "attributes/MultiValue.h"

#include <cmath>

namespace nl::owners {

QVariant commonValue(const QString& key, const std::vector<QVariant>& values) {
    if (values.empty())
        return {};
    for (const QVariant& value : values)
        if (!AttributesDataSource::valuesEqual(value, values.front()))
            return MultiValue::variant(key);
    return values.front();
}

QVariant numberOrNone(double value) {
    return value == -999.0 || std::isnan(value) ? QVariant() : QVariant(value);
}

QVariant textOrNone(const QString& text) {
    return text.isEmpty() ? QVariant() : QVariant(text);
}

} // namespace nl::owners
