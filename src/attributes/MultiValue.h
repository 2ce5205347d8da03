#pragma once

// MultiValue: the value of a key whose values differ across the selected objects. Owners put it
// into a data source like any value; rows only ask whether a value is one and then show the
// placeholder "Multiple Values…" (or a mixed check box, or the list item "Other").
//
// A small value type, registered with QVariant; any thread may use its own copies.

#include <QMetaType>
#include <QString>
#include <QVariant>

namespace nl {

class MultiValue {
public:
    MultiValue() = default;
    explicit MultiValue(QString key) : m_key(std::move(key)) {}

    const QString& key() const { return m_key; }

    friend bool operator==(const MultiValue&, const MultiValue&) = default;

    static bool isMultiValue(const QVariant& value);
    static QVariant variant(const QString& key);

    // An edit of one field of a point, size or rectangle over objects that differ is a dictionary
    // whose other fields are still markers. Laid over one object's own value, it keeps that
    // object's fields where it holds markers (0 where the object has none) and takes the rest;
    // any other edit is the value itself.
    static QVariant mergedOver(const QVariant& edited, const QVariant& own);

private:
    QString m_key;
};

// The placeholder that rows show for a MultiValue.
QString multipleValuesPlaceholder();

} // namespace nl

Q_DECLARE_METATYPE(nl::MultiValue)
