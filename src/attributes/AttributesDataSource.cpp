/*
 * Keeps one map of variants behind string keys and turns each store through setValue into a
 * valueChanged signal with the old and new value. The typed reads check what a variant holds
 * before converting it, so a missing key and a value of another type end alike in a fallback or an
 * empty result. The measuring subclass keeps its enabled flag outside the map but reports it
 * through the same signal.
 */
#include "attributes/AttributesDataSource.h"

#include "foundation/values/NumberValue.h"

#include <cmath>

namespace nl {

AttributesDataSource::AttributesDataSource(QObject* parent) : QObject(parent) {}

AttributesDataSource::~AttributesDataSource() = default;

QStringList AttributesDataSource::tokenValues(const QString& key) const {
    Q_UNUSED(key);
    return {};
}

void AttributesDataSource::setNeedsDisplay(bool needsDisplay) {
    const bool old = m_needsDisplay;
    m_needsDisplay = needsDisplay;
    emit valueChanged(needsDisplayKey, old, needsDisplay);
}

void AttributesDataSource::setValue(const QString& key, const QVariant& value) {
    const QVariant old = m_values.value(key);
    if (value.isValid())
        m_values.insert(key, value);
    else
        m_values.remove(key);
    // Sent after the map has changed, so a slot that reads the source back sees the new value; old
    // had to be copied before.
    emit valueChanged(key, old, value);
}

bool AttributesDataSource::boolValue(const QString& key, bool fallback) const {
    const QVariant v = m_values.value(key);
    return number_value::isNumber(v) ? number_value::toBool(v) : fallback;
}

double AttributesDataSource::doubleValue(const QString& key, double fallback) const {
    const QVariant v = m_values.value(key);
    return number_value::isNumber(v) ? number_value::toDouble(v) : fallback;
}

int AttributesDataSource::intValue(const QString& key, int fallback) const {
    const QVariant v = m_values.value(key);
    return number_value::isNumber(v) ? static_cast<int>(number_value::toInt64(v)) : fallback;
}

QString AttributesDataSource::stringValue(const QString& key) const {
    const QVariant v = m_values.value(key);
    return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

QStringList AttributesDataSource::stringListValue(const QString& key) const {
    const QVariant v = m_values.value(key);
    if (v.typeId() == QMetaType::QStringList)
        return v.toStringList();
    // A generic list is filtered: "a", 3, "b" yields "a", "b", since items that are not strings
    // are dropped, not converted.
    if (v.typeId() == QMetaType::QVariantList) {
        QStringList list;
        for (const QVariant& item : v.toList()) {
            if (item.typeId() == QMetaType::QString)
                list.append(item.toString());
        }
        return list;
    }
    return {};
}

QVariantMap AttributesDataSource::mapValue(const QString& key) const {
    const QVariant v = m_values.value(key);
    return v.typeId() == QMetaType::QVariantMap ? v.toMap() : QVariantMap();
}

bool AttributesDataSource::valuesEqual(const QVariant& a, const QVariant& b) {
    if (number_value::isNumber(a) && number_value::isNumber(b))
        return number_value::equal(a, b);
    // Numbers are settled above, so an int 2 can match a double 2.0; an invalid value equals only
    // another invalid one.
    if (!a.isValid() || !b.isValid())
        return a.isValid() == b.isValid();
    return a == b;
}

void MeasureAttributesDataSource::setEnabled(bool enabled) {
    const bool old = m_enabled;
    m_enabled = enabled;
    emit valueChanged(QStringLiteral("enabled"), old, enabled);
}

QString MeasureAttributesDataSource::stringFromValue(double value) {
    const char* format = "%.4f";
    // The first match wins and both bounds are strict: 5 gives "5", 12.5 gives "12.50", 0.1 gives
    // "0.100", 0.01 gives "0.0100".
    if (value == std::floor(value))
        format = "%.0f";
    else if (value > 0.1)
        format = "%.2f";
    else if (value > 0.01)
        format = "%.3f";
    return QString::asprintf(format, value);
}

} // namespace nl
