#include "foundation/formatters/FormatterDefaults.h"

#include "platform/UserDefaults.h"

#include <algorithm>
#include <limits>

namespace nl::formatter_defaults {

QString unit(const QString& key, const QString& fallback) {
    const QString text = UserDefaults::standard()->stringForKey(key);
    return text.isNull() ? fallback : text;
}

int decimals(const QString& key, int fallback) {
    const auto defaults = UserDefaults::standard();
    if (!defaults->objectForKey(key).isValid())
        return fallback;
    return int(std::clamp<qint64>(defaults->integerForKey(key), std::numeric_limits<int>::min(),
                                  std::numeric_limits<int>::max()));
}

} // namespace nl::formatter_defaults
