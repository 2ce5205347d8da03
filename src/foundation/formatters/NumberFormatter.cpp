#include "foundation/formatters/NumberFormatter.h"

#include "foundation/values/NumberValue.h"

#include <cmath>

#include <QLocale>

namespace nl {

QString NumberFormatter::stringForObjectValue(const QVariant& value) const {
    if (!number_value::isNumber(value))
        return {};
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    if (!number_value::isFloating(value)) {
        if (value.metaType().id() == QMetaType::ULongLong || value.metaType().id() == QMetaType::ULong)
            return locale.toString(qulonglong(number_value::toUInt64(value)));
        return locale.toString(qlonglong(number_value::toInt64(value)));
    }
    const double rounded = std::nearbyint(number_value::toDouble(value)); // to nearest, ties to even
    if (rounded == 0)
        return locale.toString(0); // no "-0"
    if (std::isfinite(rounded) && std::fabs(rounded) < 9.2e18)
        return locale.toString(qlonglong(rounded));
    return locale.toString(rounded, 'f', 0);
}

bool NumberFormatter::getObjectValue(QVariant& value, const QString& text, QString* errorDescription) const {
    Q_UNUSED(errorDescription);
    value = QVariant();
    if (text.trimmed().isEmpty())
        return true;
    QLocale locale;
    locale.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    const double number = locale.toDouble(text.trimmed(), &ok);
    if (!ok)
        return false;
    value = number;
    return true;
}

} // namespace nl
