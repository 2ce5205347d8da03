#pragma once

// CentroidCache: what the versions aligned and normalized to the same pick image measure on that
// pick, measured once and shared: the pick's star centroids (Align) and its levels (Normalize:
// minima, maxima, integer flags and medians, or in Linear mode the levels in the data's units, as
// the step statistics keep them). An entry is keyed by the pick's render key and the layer index,
// so it describes exactly the pixels that render gives; a pick whose settings or source change gets
// another key and is measured anew. The engine owns one cache for its library; the members of a
// stack find the pick's stars and levels here instead of each reading the pick back and measuring
// it.
//
// centroids() and levels() measure a key once: callers that ask for a key while its first
// measurement runs wait for that one and take its answer. A measurement that fails or finds
// nothing is not kept (a waiting caller then measures by itself). Each kind holds at most
// `capacity` entries and lets the least recently used go first.
//
// Thread-safe: any thread, several at once. The measuring function runs on the calling thread
// without the cache's lock held.

#include "foundation/math/Geometry.h"
#include "platform/Error.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <QString>
#include <QVariantMap>

namespace nl::render {

// Values measured once per (render key, layer); see CentroidCache.
template <typename Value>
class MeasuredOnce {
public:
    // Nothing when nothing was found; an error (a cancellation, say) is handed on unchanged.
    using Measure = std::function<Expected<std::optional<Value>>()>;

    explicit MeasuredOnce(std::size_t capacity) : m_capacity(capacity < 1 ? 1 : capacity) {}

    [[nodiscard]] Expected<std::optional<Value>> get(const QString& renderKey, unsigned layer,
                                                     const Measure& measure);
    std::optional<Value> find(const QString& renderKey, unsigned layer) const;
    std::size_t count() const;
    // How often a measurement was started (kept or not).
    std::uint64_t measurements() const;
    void clear();

private:
    struct Entry {
        bool ready = false;
        std::shared_ptr<const Value> value;
        std::uint64_t lastUse = 0;
    };
    using Key = std::pair<QString, unsigned>;

    void evict(); // under m_mutex

    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_measured;
    std::map<Key, Entry> m_entries;
    mutable std::uint64_t m_clock = 0;
    std::uint64_t m_measurements = 0;
};

class CentroidCache {
public:
    using Centroids = std::vector<Point>;
    using Measure = MeasuredOnce<Centroids>::Measure;
    // The pick's level statistics as options under the prefix "Pick." (step statistics keys).
    using Levels = QVariantMap;
    using MeasureLevels = MeasuredOnce<Levels>::Measure;

    explicit CentroidCache(std::size_t capacity = 32)
        : m_capacity(capacity < 1 ? 1 : capacity), m_centroids(capacity), m_levels(capacity) {}

    // The kept list of (renderKey, layer), or the result of `measure`, kept when it is a list.
    // An empty render key (the pick's render is unknown) measures every time and keeps nothing.
    [[nodiscard]] Expected<std::optional<Centroids>> centroids(const QString& renderKey, unsigned layer,
                                                               const Measure& measure) {
        return m_centroids.get(renderKey, layer, measure);
    }
    // The kept list, without measuring.
    std::optional<Centroids> find(const QString& renderKey, unsigned layer) const {
        return m_centroids.find(renderKey, layer);
    }
    // The pick's levels under `levelsKey` (the pick's render key and what was measured), as
    // centroids() does for stars.
    [[nodiscard]] Expected<std::optional<Levels>> levels(const QString& levelsKey, unsigned layer,
                                                         const MeasureLevels& measure) {
        return m_levels.get(levelsKey, layer, measure);
    }

    std::size_t count() const { return m_centroids.count(); }
    std::size_t capacity() const { return m_capacity; }
    std::size_t levelsCount() const { return m_levels.count(); }
    // How often levels were measured for the cache.
    std::uint64_t levelMeasurements() const { return m_levels.measurements(); }
    void clear() {
        m_centroids.clear();
        m_levels.clear();
    }

private:
    std::size_t m_capacity;
    MeasuredOnce<Centroids> m_centroids;
    MeasuredOnce<Levels> m_levels;
};

} // namespace nl::render
