#pragma once

// MarkerAttributesDataSource: the base of the measuring tools that exchange markers with the
// canvas (probe settings, photometry, astrometry). The tool's points are the canvas crosses last
// copied into it, in image pixels and in the order they were placed; the first two may be kept
// under keys of their own (V and C, A and B) and are shown on the canvas with the tool's labels,
// further points unlabelled. The section's probe button hands the source to the canvas, which
// calls updateMarkers with its crosses and then shows enumerateMarkers as boxes.
//
// Owned by the measure inspector; main thread only.

#include "attributes/AttributesDataSource.h"
#include "document/DocumentNotifications.h"
#include "foundation/math/Geometry.h"

#include <QList>
#include <QStringList>

namespace nl {

class MarkerAttributesDataSource : public MeasureAttributesDataSource,
                                   public document::MarkerProvider,
                                   public document::MarkerConsumer {
    Q_OBJECT
public:
    using MeasureAttributesDataSource::MeasureAttributesDataSource;

    bool showProbeButton() const override { return true; }

    const QList<Point>& points() const { return m_points; }

    // Every point, labelled by markerLabels() while there is a label for its index.
    void enumerateMarkers(const MarkerBlock& block) const override;
    // Takes the provider's markers as the points; the first ones also set the markerKeys() (as
    // {"x", "y"}); fewer markers leave the other keys as they were. Then pointsUpdated(image).
    void updateMarkers(const document::MarkerProvider& provider,
                       const std::shared_ptr<MOImage>& image) override;

protected:
    virtual QStringList markerLabels() const { return {}; }
    virtual QStringList markerKeys() const { return {}; }
    virtual void pointsUpdated(const std::shared_ptr<MOImage>& image) { Q_UNUSED(image); }
    void clearPoints() { m_points.clear(); }

    // A point key's value: none unless it holds an {"x", "y"} dictionary.
    std::optional<Point> pointValue(const QString& key) const;

    // The dictionary form of tools that store every key under "<prefix>.<key>": only the keys
    // that hold a value are written; reading empties the points and sets every key (absent ones
    // to no value), quietly.
    QVariantMap prefixedDictionary(const QString& prefix, const QStringList& keys) const;
    void setPrefixedDictionary(const QString& prefix, const QStringList& keys, const QVariantMap& dictionary);

private:
    QList<Point> m_points;
};

} // namespace nl
