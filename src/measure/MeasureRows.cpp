#include "measure/MeasureRows.h"

#include "attributes/AttributesDataSource.h"

namespace nl {

RowDescriptor measureRow(const AttributesDataSource& source, const QString& key, RowKind kind,
                         const QString& label, bool hiddenWhenNone, const QString& hiddenWithKey) {
    RowDescriptor d;
    d.key = key;
    d.kind = kind;
    d.label = label;
    d.readonly = true;
    d.hidden = hiddenWhenNone && !source.value(hiddenWithKey.isEmpty() ? key : hiddenWithKey).isValid();
    return d;
}

void rebuildRowsWhenValuesComeOrGo(AttributesDataSource& source, const QStringList& keys) {
    // The source's own signal, heard first: the rows that hear it after this are built already.
    QObject::connect(&source, &AttributesDataSource::valueChanged, &source,
                     [&source, keys](const QString& key, const QVariant& oldValue, const QVariant& newValue) {
                         if (oldValue.isValid() != newValue.isValid() && keys.contains(key))
                             source.setNeedsDisplay(true);
                     });
}

} // namespace nl
