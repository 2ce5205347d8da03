#pragma once

// The value of one key over a selection, as every inspector computes it: the value common to every
// item, a MultiValue when two items differ (an item with a value and one without count as
// differing), nothing when no item has one or there is no item. Values compare as the rows compare
// them (AttributesDataSource::valuesEqual: numbers by value across types). Any thread, as long as
// the items are read on theirs.

#include <memory>
#include <vector>

#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace nl {
class MOVersion;
}

namespace nl::owners {

using Versions = std::vector<std::shared_ptr<MOVersion>>;

// The common value of what each item gives (invalid: the item has none).
QVariant commonValue(const QString& key, const std::vector<QVariant>& values);

// The common value of `read` over the versions.
template <typename Read>
QVariant commonValueOf(const QString& key, const Versions& versions, Read read) {
    std::vector<QVariant> values;
    values.reserve(versions.size());
    for (const auto& version : versions)
        values.push_back(read(*version));
    return commonValue(key, values);
}

// A dictionary of common values over the versions: a key whose common value is nothing stays out.
struct CommonValues {
    const Versions& versions;
    QVariantMap& into;

    void put(const QString& key, const QVariant& value) const;
    // A number attribute (-999 and NaN are nothing) and a text attribute (empty is nothing).
    void number(const QString& key, double (MOVersion::*read)() const) const;
    void text(const QString& key, QString (MOVersion::*read)() const) const;
};

// -999 (the unset marker of numeric attributes) and NaN as no value.
QVariant numberOrNone(double value);
// An empty text as no value.
QVariant textOrNone(const QString& text);

} // namespace nl::owners
