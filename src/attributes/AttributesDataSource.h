#pragma once

// AttributesDataSource: one group of related values (an observing site, an instrument, one
// adjustment step, one measuring tool) kept under string keys, with the rows that show them.
// Sources derive from it and give their title (displayName), their rows (attributes, computed
// anew on every call if they like), and their values in the owner's stored form (dictionary,
// setDictionary).
//
// Observation: every setValue emits valueChanged(key, old, new), also when the value is equal;
// setNeedsDisplay emits valueChanged("needsDisplay", old, new) every time too. The owner loads a
// source with setDictionary (quietly), then setNeedsDisplay(true), and every row rebuilds; a row
// writes an edit with setValue, and the owner learns of it from valueChanged and reads dictionary.
//
// Owned by whoever made it (an inspector, the canvas); rows hold it by QPointer. Main thread only.

#include "attributes/RowDescriptor.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

namespace nl {

class AttributesDataSource : public QObject {
    Q_OBJECT
public:
    // The key under which valueChanged reports needsDisplay.
    static inline const QString needsDisplayKey = QStringLiteral("needsDisplay");

    // The measuring tool a section stands for.
    enum Tool : int {
        NoTool = 0,
        ProbeTool = 1,
        ProbeSettingsTool = 2,
        PhotometryTool = 3,
        AstrometryTool = 4
    };

    explicit AttributesDataSource(QObject* parent = nullptr);
    ~AttributesDataSource() override;

    // The section title.
    virtual QString displayName() const = 0;
    // The rows in display order.
    virtual QList<RowDescriptor> attributes() const = 0;
    // The values in the owner's stored form, and loading them (without notifications; the owner
    // then sets needsDisplay).
    virtual QVariantMap dictionary() const = 0;
    virtual void setDictionary(const QVariantMap& dictionary) = 0;

    // Canvas editors of a measuring tool, as dictionaries ("editorType", "point",
    // "editorAttributeDisplayName"); none by default.
    virtual QList<QVariantMap> editorAttributes() const { return {}; }
    virtual int tool() const { return NoTool; }

    // Completion candidates of a token row; a source that offers none answers false from
    // offersTokenValues and its token rows complete nothing.
    virtual bool offersTokenValues() const { return false; }
    virtual QStringList tokenValues(const QString& key) const;

    // Putting the values back to their defaults; sources without it answer false.
    virtual bool canResetAttributes() const { return false; }
    virtual void resetAttributes() {}

    // The section switched on (sources with an enable switch or a tool button keep it).
    virtual bool enabled() const { return false; }
    virtual void setEnabled(bool enabled) { Q_UNUSED(enabled); }
    virtual bool showToolButton() const { return false; }
    virtual bool showProbeButton() const { return false; }
    virtual bool showEnableButton() const { return false; }
    virtual bool showResetButton() const { return false; }

    bool needsDisplay() const { return m_needsDisplay; }
    // Always notifies, also when the value does not change.
    void setNeedsDisplay(bool needsDisplay);

    // The value of a key; invalid when the source holds none.
    QVariant value(const QString& key) const { return m_values.value(key); }
    bool contains(const QString& key) const { return m_values.contains(key); }
    // Stores a value (an invalid QVariant removes it) and emits valueChanged, always.
    void setValue(const QString& key, const QVariant& value);

    // Typed reads: the fallback when the key holds nothing of that type.
    bool boolValue(const QString& key, bool fallback = false) const;
    double doubleValue(const QString& key, double fallback = 0) const;
    int intValue(const QString& key, int fallback = 0) const;
    QString stringValue(const QString& key) const;
    QStringList stringListValue(const QString& key) const;
    QVariantMap mapValue(const QString& key) const;

    // Whether the number under a key is the mean of the objects' own values, which differ (the
    // ratings of several versions). An edit to the number shown then still changes some of them,
    // so rows write it and owners take it although it equals that number. None by default.
    virtual bool valueIsMean(const QString& key) const {
        Q_UNUSED(key);
        return false;
    }

    // Equality of two values as rows and owners compare them: numbers by value across types,
    // everything else by QVariant equality; two invalid values are equal.
    static bool valuesEqual(const QVariant& a, const QVariant& b);

signals:
    void valueChanged(const QString& key, const QVariant& oldValue, const QVariant& newValue);

protected:
    // Replaces every value without notifications (for setDictionary).
    void adoptValues(QVariantMap values) { m_values = std::move(values); }
    const QVariantMap& values() const { return m_values; }

private:
    QVariantMap m_values;
    bool m_needsDisplay = false;
};

// The base of the measuring tools' sources: an enabled flag that the section's tool button sets,
// and the text of pixel values.
class MeasureAttributesDataSource : public AttributesDataSource {
    Q_OBJECT
public:
    using AttributesDataSource::AttributesDataSource;

    bool enabled() const override { return m_enabled; }
    // Notifies under the key "enabled" like any value.
    void setEnabled(bool enabled) override;
    bool showToolButton() const override { return true; }

    // A pixel value as text: whole numbers (infinities too) with no decimals, above 0.1 with 2,
    // above 0.01 with 3, anything else (negative fractions, NaN) with 4.
    static QString stringFromValue(double value);

private:
    bool m_enabled = false;
};

} // namespace nl
