#pragma once

// BaseAdjustmentAttributesDataSource: the base of the settings sources of the render chain's steps.
// A source owns the render-option keys of one step: its prefix, a dot and a field ("Resize.value");
// the enable key is the prefix followed by "enable". It never sees per-layer keys (those end with
// ".L" and a layer number): its owner filters them out.
//
// - Loading (setDictionary, quietly as every source loads): enabled from the enable key (off when
//   absent), each setting from its key, or its default when the key is absent; values as they are.
// - Producing (dictionary): the enable key always; the settings only while enabled, so switching a
//   step off writes only its enable key and leaves its stored settings alone. The owners load a
//   switched-off step with its stored settings, so switching it on again writes them back as
//   they were (the defaults only where none is stored).
// - The section shows an enable switch and neither a probe nor a reset button. Nothing reaches
//   resetAttributes, which still puts the settings back to their reset values.
// - The owner forwards every change it hears from the source to observeChange first (the stack
//   source reloads its rows when its type changes), then merges every source's dictionary into
//   the versions' options. observedKeys are "enabled" and the settings' keys (the calibration
//   source adds "needsDisplay").
//
// Subclasses describe their settings in a table (addSetting) and override loadSettings and
// writeSettings where a key is not a plain value. Owned by an inspector. Main thread only.

#include "attributes/AttributesDataSource.h"

#include <memory>
#include <optional>

namespace nl::document {
class LibraryDocument;
}

namespace nl {

class BaseAdjustmentAttributesDataSource : public AttributesDataSource {
    Q_OBJECT
public:
    struct Setting {
        QString property;  // the value's key in the source and the key of its row
        QString optionKey; // the render-option key
        QVariant defaultValue;
        QVariant resetValue; // invalid: reset leaves it alone
    };

    static inline const QString enabledKey = QStringLiteral("enabled");

    BaseAdjustmentAttributesDataSource(QString displayName, QString prefix, QObject* parent = nullptr);

    QString displayName() const override { return m_displayName; }
    const QString& renderOptionsKeyPrefix() const { return m_prefix; }
    QString enableKey() const { return m_prefix + QStringLiteral("enable"); }

    bool enabled() const override { return m_enabled; }
    // Notifies under "enabled" like any value, also when it does not change.
    void setEnabled(bool enabled) override;
    bool showEnableButton() const override { return true; }

    // The library document (set by the owner before the first load).
    std::shared_ptr<document::LibraryDocument> document() const { return m_document.lock(); }
    void setDocument(const std::shared_ptr<document::LibraryDocument>& document) { m_document = document; }

    const QList<Setting>& settings() const { return m_settings; }
    // "enabled" and every setting's key: what an owner listens to.
    virtual QStringList observedKeys() const;

    QList<RowDescriptor> attributes() const override { return m_rows; }
    QVariantMap dictionary() const override;
    void setDictionary(const QVariantMap& options) override;

    // What the section shows: the switch and every setting's value (a MultiValue where the
    // versions it stands for differ). An owner reads it after loading one version's options and
    // puts back the selection's common state with adoptState, quietly like setDictionary.
    struct State {
        bool enabled = false;
        QVariantMap values;
        friend bool operator==(const State&, const State&) = default;
    };
    State state() const { return {m_enabled, values()}; }
    virtual void adoptState(State state);

    bool canResetAttributes() const override;
    void resetAttributes() override;

    // A change of one of the observed keys, forwarded by the owner before it writes the options.
    virtual void observeChange(const QString& key, const QVariant& oldValue, const QVariant& newValue);

    // Row builders of the adjustment sections.
    static RowDescriptor numberRow(const QString& key, const QString& label, double minimum, double maximum);
    static RowDescriptor listRow(const QString& key, const QString& label, const QStringList& titles);

protected:
    void addSetting(Setting setting);
    void addRow(RowDescriptor row) { m_rows.append(std::move(row)); }
    // The settings' values from options (the enable key is read already).
    virtual void loadSettings(const QVariantMap& options, QVariantMap& values) const;
    // The settings' keys into options; called only while enabled.
    virtual void writeSettings(QVariantMap& options) const;

private:
    QString m_displayName;
    QString m_prefix;
    bool m_enabled = false;
    std::weak_ptr<document::LibraryDocument> m_document;
    QList<Setting> m_settings;
    QList<RowDescriptor> m_rows;
};

} // namespace nl
