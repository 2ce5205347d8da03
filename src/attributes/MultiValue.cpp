/*
 * Wraps and recognises the marker that stands for differing values inside a QVariant, and lays an
 * edited dictionary over one object's own value. The merge calls itself for nested dictionaries,
 * so the markers inside them are resolved too.
 */
#include "attributes/MultiValue.h"

#include "foundation/values/NumberValue.h"

namespace nl {

bool MultiValue::isMultiValue(const QVariant& value) {
    return value.metaType() == QMetaType::fromType<MultiValue>();
}

QVariant MultiValue::variant(const QString& key) {
    return QVariant::fromValue(MultiValue(key));
}

QVariant MultiValue::mergedOver(const QVariant& edited, const QVariant& own) {
    if (edited.typeId() != QMetaType::QVariantMap)
        return edited;
    QVariantMap merged = own.typeId() == QMetaType::QVariantMap ? own.toMap() : QVariantMap();
    const QVariantMap fields = edited.toMap();
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        if (isMultiValue(*it)) {
            // A marker keeps the object's number or nested dictionary; any other value, or none,
            // becomes 0.0. So {x: marker, y: 5} over {x: 2, y: 3} gives {x: 2, y: 5}.
            if (!number_value::isNumber(merged.value(it.key())) &&
                merged.value(it.key()).typeId() != QMetaType::QVariantMap)
                merged.insert(it.key(), 0.0);
        } else if (it->typeId() == QMetaType::QVariantMap) {
            merged.insert(it.key(), mergedOver(*it, merged.value(it.key())));
        } else {
            merged.insert(it.key(), *it);
        }
    }
    return merged;
}

QString multipleValuesPlaceholder() {
    return QStringLiteral("Multiple Values…");
}

} // namespace nl
