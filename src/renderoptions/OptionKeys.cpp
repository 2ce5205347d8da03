/*
 * Turns the key list into a table of descriptions and moves per-layer keys between their stored
 * and chain forms. A layer's chain gets its input from optionsForLayer, which strips that layer's
 * suffix, and its output goes back through storeLayerResults, which appends it. layerIndexFromKey
 * parses the suffix for both isComputedKey and optionsForLayer.
 */
#include "renderoptions/OptionKeys.h"

namespace nl::renderoptions {

namespace {

template <typename T>
int metaTypeOf() {
    if constexpr (std::is_same_v<T, Result> || std::is_same_v<T, Prefix>)
        return QMetaType::UnknownType;
    else if constexpr (std::is_same_v<T, qint64>)
        return QMetaType::LongLong;
    else
        return QMetaType::fromType<T>().id();
}

template <typename T, typename Key>
KeyDescription describe(const char* text, const Key& key) {
    KeyDescription description{text, metaTypeOf<T>(), std::is_same_v<T, Result>};
    // A prefix's constant is a plain QString without these fields, so an ordinary if would not
    // compile here.
    if constexpr (!std::is_same_v<T, Result> && !std::is_same_v<T, Prefix>) {
        if (key.defaultValue)
            description.defaultValue = QVariant::fromValue(*key.defaultValue);
        description.minimum = key.minimum;
        description.maximum = key.maximum;
        description.label = key.label;
    }
    return description;
}

} // namespace

const std::vector<KeyDescription>& allKeys() {
#define NL_DESCRIBE_RENDER_OPTION_KEY(name, T, text, defaultValue, minimum, maximum, label)                  \
    describe<T>(text, key::name),
    static const std::vector<KeyDescription> keys{NL_RENDER_OPTION_KEYS(NL_DESCRIBE_RENDER_OPTION_KEY)};
#undef NL_DESCRIBE_RENDER_OPTION_KEY
    return keys;
}

std::optional<unsigned> layerIndexFromKey(const QString& key) {
    const qsizetype dot = key.lastIndexOf(QLatin1Char('.'));
    // At least one digit must follow the L, so "Align.solutionX.L" is no layer key.
    if (dot < 0 || dot + 2 >= key.size() || key.at(dot + 1) != QLatin1Char('L'))
        return std::nullopt;
    quint64 index = 0;
    for (qsizetype i = dot + 2; i < key.size(); ++i) {
        const char16_t c = key.at(i).unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        index = index * 10 + quint64(c - u'0');
        // Tested after each digit, so index stays far below the 64-bit limit: 4294967295 passes,
        // 4294967296 is none.
        if (index > 0xFFFFFFFFull)
            return std::nullopt;
    }
    return unsigned(index);
}

bool isComputedKey(const QString& key) {
    return layerIndexFromKey(key).has_value();
}

QString keyForLayer(const QString& keyWithDot, unsigned layer) {
    return keyWithDot + QLatin1Char('L') + QString::number(layer);
}

QVariantMap optionsForLayer(const QVariantMap& options, unsigned layer) {
    const QString suffix = QStringLiteral("L") + QString::number(layer);
    QVariantMap view = options;
    for (auto it = options.cbegin(); it != options.cend(); ++it) {
        // A key without a suffix gives an empty optional, which equals no layer. For layer 2,
        // "Layer.name.L2" becomes "Layer.name." and replaces an unsuffixed entry already there.
        if (layerIndexFromKey(it.key()) == layer) {
            view.remove(it.key());
            view.insert(it.key().left(it.key().size() - suffix.size()), it.value());
        }
    }
    return view;
}

QVariantMap storeLayerResults(const QVariantMap& returned, unsigned layer) {
    QVariantMap stored;
    // Keys come in sorted order, so if returned held both "Align.solutionX." and
    // "Align.solutionX.L0", the suffixed entry would be inserted last and win for layer 0.
    for (auto it = returned.cbegin(); it != returned.cend(); ++it) {
        if (it.key().endsWith(QLatin1Char('.')))
            stored.insert(keyForLayer(it.key(), layer), it.value());
        else
            stored.insert(it.key(), it.value());
    }
    return stored;
}

QVariantMap defaultOptions() {
    QVariantMap options;
    for (const QString& key : switchKeys())
        options.insert(key, false);
    return options;
}

} // namespace nl::renderoptions
