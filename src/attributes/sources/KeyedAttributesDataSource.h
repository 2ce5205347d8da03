#pragma once

// KeyedAttributesDataSource: the base of the settings sources that hold a fixed list of keys (the
// observation, organize and note sources). setDictionary takes exactly the listed keys that the
// dictionary holds a value for (a listed key it lacks is emptied; keys it does not list are
// ignored), quietly as every source loads; dictionary hands back the listed keys that hold a
// value. Values under other keys (derived ones a source computes for its rows) are kept.
//
// Owned by its inspector. Main thread only.

#include "attributes/AttributesDataSource.h"

#include <QStringList>

namespace nl {

class KeyedAttributesDataSource : public AttributesDataSource {
    Q_OBJECT
public:
    KeyedAttributesDataSource(QString displayName, QStringList keys, QObject* parent = nullptr);

    QString displayName() const override { return m_displayName; }
    const QStringList& keys() const { return m_keys; }
    QVariantMap dictionary() const override;
    void setDictionary(const QVariantMap& dictionary) override;

    // A row descriptor of a key, kind and label, the other entries at their defaults.
    static RowDescriptor row(const QString& key, RowKind kind, const QString& label);

protected:
    // Stores a value without a notification (an invalid value removes it).
    void adoptValue(const QString& key, const QVariant& value);

private:
    QString m_displayName;
    QStringList m_keys;
};

} // namespace nl
