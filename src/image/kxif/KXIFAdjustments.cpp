/*
 * Unwraps a map value into its property list by comparing stored types exactly, so a value that
 * could merely be converted is turned away; the resulting list shares its property objects.
 */
#include "image/kxif/KXIFAdjustments.h"

#include <vector>

namespace nl {

std::optional<AdjustmentProperties> adjustmentPropertiesFromVariant(const QVariant& value) {
    if (value.canConvert<AdjustmentProperties>() &&
        value.metaType() == QMetaType::fromType<AdjustmentProperties>())
        return value.value<AdjustmentProperties>();
    using PropertyVector = std::vector<std::shared_ptr<VariantProperty>>;
    if (value.metaType() == QMetaType::fromType<PropertyVector>()) {
        const auto vector = value.value<PropertyVector>();
        return AdjustmentProperties(vector.begin(), vector.end());
    }
    return std::nullopt;
}

} // namespace nl
