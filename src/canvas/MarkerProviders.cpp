#include "canvas/MarkerProviders.h"

#include "analysis/CentroidFinder.h"
#include "analysis/PeakFinder.h"
#include "canvas/ViewGeometry.h"
#include "document/LibraryDocument.h"
#include "image/MOChannel.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "platform/Dispatch.h"
#include "platform/Progress.h"

#include <QPointF>

namespace nl::canvas {

namespace {

constexpr double kCentroidRadius = 6.0;
const QString kMatchedPointsKey = QStringLiteral("alignAdjustmentMatchedPoints");

// A finder's canvas position (sample centres on integers, the plane's frame origin added) in
// image pixels.
void appendCentred(std::vector<Point>& out, const Points& found, Point origin) {
    for (std::uint64_t i = 0; i < found.count(); ++i) {
        const Point p = found.points()[i];
        out.push_back(imageFromCentred({p.x + origin.x, p.y + origin.y}));
    }
}

} // namespace

LayerSnapshot LayerSnapshot::of(const MOLayer& layer) {
    LayerSnapshot snapshot;
    for (const auto& channel : layer.visibleChannels()) {
        if (!channel)
            continue;
        snapshot.channels.push_back({channel->pixelBuffer(), channel->userInfo().value(kMatchedPointsKey)});
    }
    return snapshot;
}

void PointListMarkerProvider::enumerateMarkers(const MarkerBlock& block) const {
    for (std::size_t i = 0; i < m_points.size(); ++i)
        block(qsizetype(i), QPointF(m_points[i].x, m_points[i].y), QString());
}

MatchMarkerProvider::MatchMarkerProvider(const LayerSnapshot& layer) {
    for (const auto& channel : layer.channels) {
        if (!channel.matchedPoints.isValid())
            continue;
        for (const QVariant& value : channel.matchedPoints.toList()) {
            if (!value.canConvert<QPointF>())
                continue;
            const QPointF p = value.toPointF();
            m_points.push_back({p.x(), p.y()});
        }
    }
}

PeaksMarkerProvider::PeaksMarkerProvider(const LayerSnapshot& layer) {
    for (const auto& channel : layer.channels) {
        if (!channel.pixelBuffer)
            continue;
        PeakFinder finder(channel.pixelBuffer);
        std::shared_ptr<PixelBuffer> processed;
        std::shared_ptr<StructureDetector> detector;
        const Expected<Points> peaks =
            finder.peaks({.processed = &processed, .structureDetector = &detector});
        if (peaks)
            appendCentred(m_points, *peaks, channel.pixelBuffer->frame().origin);
    }
}

CentroidsMarkerProvider::CentroidsMarkerProvider(const LayerSnapshot& layer) {
    for (const auto& channel : layer.channels) {
        if (!channel.pixelBuffer)
            continue;
        PeakFinder finder(channel.pixelBuffer);
        const Expected<std::optional<Points>> centroids =
            CentroidFinder::findCentroidsWithPeakFinder(finder, kCentroidRadius);
        if (centroids && *centroids)
            appendCentred(m_points, **centroids, {});
    }
}

std::shared_ptr<PointListMarkerProvider> makeMarkerProvider(MarkerProviderKind kind,
                                                            const LayerSnapshot& layer) {
    switch (kind) {
    case MarkerProviderKind::Match:
        return std::make_shared<MatchMarkerProvider>(layer);
    case MarkerProviderKind::Peaks:
        return std::make_shared<PeaksMarkerProvider>(layer);
    case MarkerProviderKind::Centroids:
        return std::make_shared<CentroidsMarkerProvider>(layer);
    }
    return nullptr;
}

// ---- Requests ----

struct MarkerProviderRequests::State {
    std::shared_ptr<Progress> current;
};

MarkerProviderRequests::MarkerProviderRequests() : m_state(std::make_shared<State>()) {}

MarkerProviderRequests::~MarkerProviderRequests() {
    cancel();
}

void MarkerProviderRequests::cancel() {
    if (m_state->current)
        m_state->current->cancel();
    m_state->current.reset();
}

const std::shared_ptr<Progress>& MarkerProviderRequests::progress() const {
    return m_state->current;
}

std::shared_ptr<Progress> MarkerProviderRequests::request(MarkerProviderKind kind, LayerSnapshot layer,
                                                          std::weak_ptr<document::LibraryDocument> document,
                                                          const void* sender) {
    cancel();
    std::shared_ptr<Progress> progress = Progress::makeDiscrete(1);
    m_state->current = progress;
    std::weak_ptr<State> owner = m_state;
    // The worker owns what it reads and never touches the requests object.
    dispatch::Queue::global(dispatch::QoS::Utility)
        ->async([kind, progress, layer = std::move(layer), owner, document = std::move(document), sender] {
            std::shared_ptr<PointListMarkerProvider> provider;
            {
                ScopedCurrentProgress current(progress, 1);
                provider = makeMarkerProvider(kind, layer);
            }
            if (progress->isCancelled())
                return; // superseded or its owner is gone; nobody waits for it
            dispatch::Queue::main()->async(
                [progress, owner, document, sender, provider = std::move(provider)] {
                    const std::shared_ptr<State> state = owner.lock();
                    if (!state || state->current != progress || progress->isCancelled())
                        return;
                    state->current.reset();
                    if (const auto target = document.lock())
                        target->post(document::events::ShowMarker{provider}, sender);
                });
        });
    return progress;
}

} // namespace nl::canvas
