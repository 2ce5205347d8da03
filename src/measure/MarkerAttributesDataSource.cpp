#include "measure/MarkerAttributesDataSource.h"

#include "foundation/math/MathFunctions.h"

namespace nl {

void MarkerAttributesDataSource::enumerateMarkers(const MarkerBlock& block) const {
    const QStringList labels = markerLabels();
    for (qsizetype i = 0; i < m_points.size(); ++i) {
        const Point p = m_points[i];
        block(i, QPointF(p.x, p.y), i < labels.size() ? labels[i] : QString());
    }
}

void MarkerAttributesDataSource::updateMarkers(const document::MarkerProvider& provider,
                                               const std::shared_ptr<MOImage>& image) {
    m_points.clear();
    const QStringList keys = markerKeys();
    provider.enumerateMarkers([&](qsizetype index, const QPointF& point, const QString&) {
        const Point p{point.x(), point.y()};
        m_points.append(p);
        if (index >= 0 && index < keys.size())
            setValue(keys[index], DictionaryFromPoint(p));
    });
    pointsUpdated(image);
}

std::optional<Point> MarkerAttributesDataSource::pointValue(const QString& key) const {
    const QVariant v = value(key);
    if (v.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap map = v.toMap();
    if (!map.contains(QStringLiteral("x")) || !map.contains(QStringLiteral("y")))
        return std::nullopt;
    return PointFromDictionary(map);
}

QVariantMap MarkerAttributesDataSource::prefixedDictionary(const QString& prefix,
                                                           const QStringList& keys) const {
    QVariantMap dictionary;
    for (const QString& key : keys)
        if (const QVariant v = value(key); v.isValid())
            dictionary.insert(prefix + QLatin1Char('.') + key, v);
    return dictionary;
}

void MarkerAttributesDataSource::setPrefixedDictionary(const QString& prefix, const QStringList& keys,
                                                       const QVariantMap& dictionary) {
    m_points.clear();
    QVariantMap values = this->values();
    for (const QString& key : keys) {
        const QVariant v = dictionary.value(prefix + QLatin1Char('.') + key);
        if (v.isValid())
            values.insert(key, v);
        else
            values.remove(key);
    }
    adoptValues(std::move(values));
}

} // namespace nl
