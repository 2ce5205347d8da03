/*
 * Keeps the switch and the setting values of one step and translates them to and from a map of
 * render options. The table filled by addSetting drives this: loading, writing, resetting and the
 * list of observed keys all walk it, so one entry is enough to make a plain setting take part in
 * each. Loading sets the switch first and then hands a complete set of values to adoptValues,
 * while producing asks writeSettings only when the switch is on.
 */
#include "attributes/adjustments/BaseAdjustmentAttributesDataSource.h"

namespace nl {

BaseAdjustmentAttributesDataSource::BaseAdjustmentAttributesDataSource(QString displayName, QString prefix,
                                                                       QObject* parent)
    : AttributesDataSource(parent), m_displayName(std::move(displayName)), m_prefix(std::move(prefix)) {}

// The new state is stored before the signal goes out, so a listener that calls dictionary()
// straight away gets options that agree with the switch.
void BaseAdjustmentAttributesDataSource::setEnabled(bool enabled) {
    const bool old = m_enabled;
    m_enabled = enabled;
    emit valueChanged(enabledKey, old, enabled);
}

QStringList BaseAdjustmentAttributesDataSource::observedKeys() const {
    QStringList keys{enabledKey};
    for (const Setting& setting : m_settings)
        keys << setting.property;
    return keys;
}

void BaseAdjustmentAttributesDataSource::addSetting(Setting setting) {
    m_settings.append(std::move(setting));
}

QVariantMap BaseAdjustmentAttributesDataSource::dictionary() const {
    QVariantMap options{{enableKey(), m_enabled}};
    if (m_enabled)
        writeSettings(options);
    return options;
}

void BaseAdjustmentAttributesDataSource::setDictionary(const QVariantMap& options) {
    m_enabled = options.value(enableKey()).toBool();
    // Values are gathered in a map of their own and adopted together; m_enabled is set by then, so
    // an override of loadSettings can already ask enabled().
    QVariantMap loaded;
    loadSettings(options, loaded);
    adoptValues(std::move(loaded));
}

void BaseAdjustmentAttributesDataSource::adoptState(State state) {
    m_enabled = state.enabled;
    adoptValues(std::move(state.values));
}

void BaseAdjustmentAttributesDataSource::loadSettings(const QVariantMap& options, QVariantMap& values) const {
    for (const Setting& setting : m_settings) {
        const auto it = options.constFind(setting.optionKey);
        // The default stands in only for an absent key. A key stored with an invalid value does
        // not fall back to it, and the property then gets no value.
        const QVariant value = it != options.constEnd() ? *it : setting.defaultValue;
        if (value.isValid())
            values.insert(setting.property, value);
    }
}

void BaseAdjustmentAttributesDataSource::writeSettings(QVariantMap& options) const {
    for (const Setting& setting : m_settings) {
        const QVariant v = value(setting.property);
        // A property without a value must not leave an older entry behind in a map that already
        // holds its key.
        if (v.isValid())
            options.insert(setting.optionKey, v);
        else
            options.remove(setting.optionKey);
    }
}

bool BaseAdjustmentAttributesDataSource::canResetAttributes() const {
    for (const Setting& setting : m_settings)
        if (setting.resetValue.isValid())
            return true;
    return false;
}

void BaseAdjustmentAttributesDataSource::resetAttributes() {
    // The switch and the settings without a reset value stay as they are; the display request
    // follows once, after the last value is in place.
    for (const Setting& setting : m_settings)
        if (setting.resetValue.isValid())
            setValue(setting.property, setting.resetValue);
    setNeedsDisplay(true);
}

void BaseAdjustmentAttributesDataSource::observeChange(const QString&, const QVariant&, const QVariant&) {}

RowDescriptor BaseAdjustmentAttributesDataSource::numberRow(const QString& key, const QString& label,
                                                            double minimum, double maximum) {
    RowDescriptor row;
    row.key = key;
    row.kind = RowKind::Number;
    row.label = label;
    row.minimum = minimum;
    row.maximum = maximum;
    return row;
}

RowDescriptor BaseAdjustmentAttributesDataSource::listRow(const QString& key, const QString& label,
                                                          const QStringList& titles) {
    RowDescriptor row;
    row.key = key;
    row.kind = RowKind::List;
    row.label = label;
    row.titles = titles;
    return row;
}

} // namespace nl
