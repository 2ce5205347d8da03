#pragma once

// CentroidCache: the star centroids of pick images, shared by every version aligned to the same
// pick. An entry is keyed by the pick's render key and the layer index, so it describes exactly
// the pixels that render gives; a pick whose settings or source change gets another key and is
// measured anew. The engine owns one cache for its library; the members of a stack find the
// pick's centroids here instead of each reading the pick back and searching it for stars.
//
// centroids() measures a key once: callers that ask for a key while its first measurement runs
// wait for that one and take its answer. A measurement that fails or finds no stars is not kept
// (a waiting caller then measures by itself). The cache holds at most `capacity` lists and lets
// the least recently used go first.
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

namespace nl::render {

class CentroidCache {
public:
    using Centroids = std::vector<Point>;
    // Nothing when no stars were found; an error (a cancellation, say) is handed on unchanged.
    using Measure = std::function<Expected<std::optional<Centroids>>()>;

    explicit CentroidCache(std::size_t capacity = 32) : m_capacity(capacity < 1 ? 1 : capacity) {}

    // The kept list of (renderKey, layer), or the result of `measure`, kept when it is a list.
    // An empty render key (the pick's render is unknown) measures every time and keeps nothing.
    [[nodiscard]] Expected<std::optional<Centroids>> centroids(const QString& renderKey, unsigned layer,
                                                               const Measure& measure);
    // The kept list, without measuring.
    std::optional<Centroids> find(const QString& renderKey, unsigned layer) const;

    std::size_t count() const;
    std::size_t capacity() const { return m_capacity; }
    void clear();

private:
    struct Entry {
        bool ready = false;
        std::shared_ptr<const Centroids> centroids;
        std::uint64_t lastUse = 0;
    };
    using Key = std::pair<QString, unsigned>;

    void evict(); // under m_mutex

    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_measured;
    std::map<Key, Entry> m_entries;
    mutable std::uint64_t m_clock = 0;
};

} // namespace nl::render
