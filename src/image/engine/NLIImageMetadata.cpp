/*
 * Translates codes of compression types and colour spaces to names and back. The compression pair
 * forwards to the free functions of namespace nl, while the colour space names are decided here.
 */
#include "image/engine/NLIImageMetadata.h"

#include "foundation/values/VariantProperty.h"
#include "image/compression/CompressionType.h"

namespace nl {

NLIImageMetadata::~NLIImageMetadata() = default;

std::optional<QString> NLIImageMetadata::stringFromCompressionType(std::int64_t type) {
    return nl::stringFromCompressionType(type);
}

std::int64_t NLIImageMetadata::compressionTypeFromString(const QString& name) {
    return nl::compressionTypeFromString(name);
}

std::optional<QString> NLIImageMetadata::stringFromColorSpace(std::int64_t colorSpace) {
    // A code outside the enum, such as 3, gives nullopt, which keeps it apart from Unset, a known
    // code with a text of its own.
    switch (colorSpace) {
    case NLIColorSpaceUnset:
        return QString(QLatin1String(""));
    case NLIColorSpaceGray:
        return QStringLiteral("Gray");
    case NLIColorSpaceRGB:
        return QStringLiteral("RGB");
    default:
        return std::nullopt;
    }
}

std::int64_t NLIImageMetadata::colorSpaceFromString(const QString& name) {
    // The comparison is case-sensitive, so "rgb" gives Gray. Unset is never returned, so a code of
    // 0 does not survive a trip through its name.
    return name == QLatin1String("RGB") ? NLIColorSpaceRGB : NLIColorSpaceGray;
}

} // namespace nl
