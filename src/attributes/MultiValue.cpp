#include "attributes/MultiValue.h"

namespace nl {

bool MultiValue::isMultiValue(const QVariant& value) {
    return value.metaType() == QMetaType::fromType<MultiValue>();
}

QVariant MultiValue::variant(const QString& key) {
    return QVariant::fromValue(MultiValue(key));
}

QString multipleValuesPlaceholder() {
    return QStringLiteral("Multiple Values…");
}

} // namespace nl
