#pragma once

// Markers derived from one layer of an image, for the canvas to show as boxes: the positions the
// alignment matched (`MatchMarkerProvider`, read from each channel's user-info entry
// "alignAdjustmentMatchedPoints"), the peaks the peak finder detects (`PeaksMarkerProvider`) and
// the star centroids (`CentroidsMarkerProvider`, radius 6). Each provider computes its positions
// once, when it is made, and then only hands them out, in the layer's channel order (hidden
// channels skipped, no duplicates removed), indexed 0 to n − 1 across the whole list.
//
// A provider is made from a `LayerSnapshot` taken on the GUI thread, so that star detection can
// run elsewhere: `MarkerProviderRequests` makes it on the global utility queue under a Progress
// (made current, so a superseded detection stops early), hops back to the main queue and hands
// it out through the document's ShowMarker notification. A newer request cancels the older
// one; a cancelled or superseded request delivers nothing.
//
// Positions are image pixels (origin top-left, pixel i on [i, i + 1)); the finders put sample
// centres on integers, converted through ViewGeometry's ±½. Finder failures are silent: such a
// channel contributes nothing.

#include "document/DocumentNotifications.h"
#include "foundation/math/Geometry.h"

#include <memory>
#include <vector>

#include <QVariant>

namespace nl {
class MOLayer;
class PixelBuffer;
class Progress;
namespace document {
class LibraryDocument;
}
} // namespace nl

namespace nl::canvas {

// What the providers read of a layer: its visible channels in order, each with its buffer and its
// matched-points entry. Taken on the GUI thread; the buffers are shared, not copied.
struct LayerSnapshot {
    struct Channel {
        std::shared_ptr<PixelBuffer> pixelBuffer;
        QVariant matchedPoints; // the user-info entry; invalid when absent
    };
    std::vector<Channel> channels;
    static LayerSnapshot of(const MOLayer& layer);
};

// A provider of a fixed list of positions.
class PointListMarkerProvider : public document::MarkerProvider {
public:
    const std::vector<Point>& points() const { return m_points; }
    void setPoints(std::vector<Point> points) { m_points = std::move(points); }
    // Calls the block once per point, in order, with its index and no label.
    void enumerateMarkers(const MarkerBlock& block) const override;

protected:
    std::vector<Point> m_points;
};

class MatchMarkerProvider : public PointListMarkerProvider {
public:
    explicit MatchMarkerProvider(const LayerSnapshot& layer);
};

class PeaksMarkerProvider : public PointListMarkerProvider {
public:
    explicit PeaksMarkerProvider(const LayerSnapshot& layer);
    const std::vector<Point>& peaks() const { return m_points; }
};

class CentroidsMarkerProvider : public PointListMarkerProvider {
public:
    explicit CentroidsMarkerProvider(const LayerSnapshot& layer);
    const std::vector<Point>& centroids() const { return m_points; }
};

enum class MarkerProviderKind { Match, Peaks, Centroids };

// Makes the provider of a kind on the calling thread.
std::shared_ptr<PointListMarkerProvider> makeMarkerProvider(MarkerProviderKind kind,
                                                            const LayerSnapshot& layer);

// One request at a time for its owner. Destroying it cancels its request.
class MarkerProviderRequests {
public:
    MarkerProviderRequests();
    ~MarkerProviderRequests();
    MarkerProviderRequests(const MarkerProviderRequests&) = delete;
    MarkerProviderRequests& operator=(const MarkerProviderRequests&) = delete;

    // Cancels the request before and makes the provider of `kind` from the layer off the GUI
    // thread; once made, the document posts it with ShowMarkerNotification from `sender` (on the
    // main queue, only while this request is still the current one). Returns its progress.
    std::shared_ptr<Progress> request(MarkerProviderKind kind, LayerSnapshot layer,
                                      std::weak_ptr<document::LibraryDocument> document, const void* sender);
    void cancel();
    // The request in flight; null when none runs.
    const std::shared_ptr<Progress>& progress() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace nl::canvas
