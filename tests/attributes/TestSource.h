#pragma once

// A data source for the row tests: its rows are whatever the test sets, its values a plain map,
// and it records every valueChanged it emits.

#include "attributes/AttributesDataSource.h"

#include <QList>
#include <QStringList>

namespace nl::test {

struct Change {
    QString key;
    QVariant oldValue;
    QVariant newValue;
};

class TestSource : public AttributesDataSource {
public:
    TestSource() {
        connect(this, &AttributesDataSource::valueChanged, this,
                [this](const QString& key, const QVariant& oldValue, const QVariant& newValue) {
                    if (key != needsDisplayKey)
                        writes.append({key, oldValue, newValue});
                });
    }

    QString displayName() const override { return QStringLiteral("Test"); }
    QList<RowDescriptor> attributes() const override { return rows; }
    QVariantMap dictionary() const override { return values(); }
    void setDictionary(const QVariantMap& dictionary) override { adoptValues(dictionary); }
    bool offersTokenValues() const override { return !candidates.isEmpty(); }
    QStringList tokenValues(const QString&) const override { return candidates; }

    // Loads values the way owners do: quietly, then needsDisplay.
    void load(const QVariantMap& dictionary) {
        setDictionary(dictionary);
        setNeedsDisplay(true);
    }

    QList<RowDescriptor> rows;
    QStringList candidates;
    QList<Change> writes;
};

inline RowDescriptor row(const QString& key, RowKind kind, const QString& label = QStringLiteral("Label")) {
    RowDescriptor descriptor;
    descriptor.key = key;
    descriptor.kind = kind;
    descriptor.label = label;
    return descriptor;
}

} // namespace nl::test
