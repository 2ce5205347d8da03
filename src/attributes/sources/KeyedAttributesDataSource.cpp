#include "attributes/sources/KeyedAttributesDataSource.h"

namespace nl {

KeyedAttributesDataSource::KeyedAttributesDataSource(QString displayName, QStringList keys, QObject* parent)
    : AttributesDataSource(parent), m_displayName(std::move(displayName)), m_keys(std::move(keys)) {}

QVariantMap KeyedAttributesDataSource::dictionary() const {
    QVariantMap result;
    for (const QString& key : m_keys) {
        const QVariant v = value(key);
        if (v.isValid())
            result.insert(key, v);
    }
    return result;
}

void KeyedAttributesDataSource::setDictionary(const QVariantMap& dictionary) {
    QVariantMap next = values();
    for (const QString& key : m_keys) {
        const QVariant v = dictionary.value(key);
        if (v.isValid())
            next.insert(key, v);
        else
            next.remove(key);
    }
    adoptValues(std::move(next));
}

void KeyedAttributesDataSource::adoptValue(const QString& key, const QVariant& value) {
    QVariantMap next = values();
    if (value.isValid())
        next.insert(key, value);
    else
        next.remove(key);
    adoptValues(std::move(next));
}

RowDescriptor KeyedAttributesDataSource::row(const QString& key, RowKind kind, const QString& label) {
    RowDescriptor descriptor;
    descriptor.key = key;
    descriptor.kind = kind;
    descriptor.label = label;
    return descriptor;
}

} // namespace nl
