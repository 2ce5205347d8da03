/*
 * Converts between option maps that hold the keys of several layers and the view of a single
 * layer. layerIndexFromKey() decides which keys carry a layer suffix, and both isComputedKey() and
 * optionsForLayer() rest on its answer.
 */
#include "render/RenderOptionKeys.h"

namespace nl::renderoptions {

QStringList enableKeyList() {
    QStringList keys;
    for (std::string_view key : enableKeys)
        keys << toQString(key);
    return keys;
}

QStringList stepPrefixList() {
    QStringList prefixes;
    for (std::string_view prefix : stepPrefixes)
        prefixes << toQString(prefix);
    return prefixes;
}

std::optional<unsigned> layerIndexFromKey(const QString& key) {
    const qsizetype dot = key.lastIndexOf(QLatin1Char('.'));
    // In "Align.solutionX.L0" the last dot is at 15 and the size is 18, so one digit follows the
    // "L"; a key ending in ".L" is refused here.
    if (dot < 0 || dot + 2 >= key.size() || key.at(dot + 1) != QLatin1Char('L'))
        return std::nullopt;
    quint64 index = 0;
    for (qsizetype i = dot + 2; i < key.size(); ++i) {
        const char16_t c = key.at(i).unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        index = index * 10 + quint64(c - u'0');
        // Checked after each digit, so the 64-bit product cannot overflow however long the key is:
        // 4294967295 passes, 4294967296 does not.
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
        if (layerIndexFromKey(it.key()) == layer) {
            view.remove(it.key());
            // The dot stays, so "Align.solutionX.L0" becomes "Align.solutionX." and replaces a
            // value already under that key. Other layers' keys keep their suffix.
            view.insert(it.key().left(it.key().size() - suffix.size()), it.value());
        }
    }
    return view;
}

QVariantMap storeLayerResults(const QVariantMap& returned, unsigned layer) {
    QVariantMap stored;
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
    for (std::string_view key : enableKeys)
        options.insert(toQString(key), false);
    return options;
}

} // namespace nl::renderoptions
