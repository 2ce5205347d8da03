#pragma once

// How an image's adjustment settings travel in MOImage::adjustments(): a map from adjustment type
// name to the ordered list of that adjustment's named properties, each list held in the map's
// QVariant as an AdjustmentProperties value. KXIF files store exactly this (an "enabled" property
// first, then the adjustment's settings).
//
// Plain functions; any thread.

#include "foundation/values/VariantProperty.h"

#include <memory>
#include <optional>

#include <QList>
#include <QVariant>

namespace nl {

using AdjustmentProperties = QList<std::shared_ptr<VariantProperty>>;

// The list held by a map value; also takes a std::vector of properties. Nothing for other values.
std::optional<AdjustmentProperties> adjustmentPropertiesFromVariant(const QVariant& value);
inline QVariant variantFromAdjustmentProperties(const AdjustmentProperties& properties) {
    return QVariant::fromValue(properties);
}

} // namespace nl
