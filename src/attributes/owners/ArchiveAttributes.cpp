/*
 * Folds the rows into one map in a single pass, then judges "dataId" by the merged "sourceId", not
 * row by row.
 */
#include "attributes/owners/ArchiveAttributes.h"

#include "attributes/AttributesDataSource.h"
#include "attributes/MultiValue.h"
#include "foundation/values/NumberValue.h"

namespace nl::owners {

QVariantMap archiveRowsDictionary(const QVariantList& rows, bool alternateLaunch) {
    QVariantMap d;
    for (const QVariant& row : rows) {
        const QVariantMap values = row.toMap();
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            const auto held = d.constFind(it.key());
            if (held == d.constEnd())
                d.insert(it.key(), it.value());
            else if (!MultiValue::isMultiValue(*held) &&
                     !AttributesDataSource::valuesEqual(*held, it.value()))
                d.insert(it.key(), MultiValue::variant(it.key()));
        }
    }
    const QVariant sourceId = d.value(QStringLiteral("sourceId"));
    // A mixed "sourceId" fails this test, so rows of 1 and 2 keep their "dataId". A row without
    // the key does not count: 2 beside nothing still merges to 2 and drops it.
    if (!alternateLaunch && !MultiValue::isMultiValue(sourceId) && number_value::isNumber(sourceId) &&
        number_value::toDouble(sourceId) == 2)
        d.remove(QStringLiteral("dataId"));
    return d;
}

} // namespace nl::owners
