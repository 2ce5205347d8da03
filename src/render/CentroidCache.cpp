/*
 * Takes each key from pending to ready: the first caller plants a pending entry under the mutex,
 * measures unlocked, and the Settle guard then fills or erases that entry and wakes the waiters.
 * Finding, counting, clearing and evicting pass over pending entries, so the caller that planted
 * one settles it.
 */
#include "render/CentroidCache.h"

namespace nl::render {

Expected<std::optional<CentroidCache::Centroids>>
CentroidCache::centroids(const QString& renderKey, unsigned layer, const Measure& measure) {
    if (renderKey.isEmpty())
        return measure();
    const Key key{renderKey, layer};
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            // Looked up afresh after each wait: the mutex was free meanwhile, so the entry may be
            // gone, and the one condition variable wakes callers of every key.
            auto it = m_entries.find(key);
            if (it == m_entries.end())
                break;
            if (it->second.ready) {
                it->second.lastUse = ++m_clock;
                return std::optional<Centroids>(*it->second.centroids);
            }
            // Another caller measures this key: take its answer, or measure when it found none.
            m_measured.wait(lock);
        }
        m_entries.emplace(key, Entry{});
    }

    // Whatever happens, the pending entry is settled so that waiting callers go on.
    struct Settle {
        CentroidCache& cache;
        const Key& key;
        std::shared_ptr<const Centroids> centroids;
        // Runs when measure() throws as well, so a pending entry cannot outlive its caller and
        // block the others.
        ~Settle() {
            std::lock_guard lock(cache.m_mutex);
            auto it = cache.m_entries.find(key);
            if (it != cache.m_entries.end()) {
                if (centroids) {
                    it->second.ready = true;
                    it->second.centroids = std::move(centroids);
                    it->second.lastUse = ++cache.m_clock;
                    // Comes after lastUse is set: the new list then has the highest value and,
                    // with a capacity of at least 1, is not the one dropped.
                    cache.evict();
                } else {
                    cache.m_entries.erase(it);
                }
            }
            cache.m_measured.notify_all();
        }
    } settle{*this, key, nullptr};

    auto measured = measure();
    if (measured && *measured)
        settle.centroids = std::make_shared<const Centroids>(**measured);
    return measured;
}

std::optional<CentroidCache::Centroids> CentroidCache::find(const QString& renderKey, unsigned layer) const {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(Key{renderKey, layer});
    if (it == m_entries.end() || !it->second.ready)
        return std::nullopt;
    return *it->second.centroids;
}

std::size_t CentroidCache::count() const {
    std::lock_guard lock(m_mutex);
    std::size_t ready = 0;
    for (const auto& [key, entry] : m_entries)
        ready += entry.ready ? 1 : 0;
    return ready;
}

void CentroidCache::clear() {
    std::lock_guard lock(m_mutex);
    // Pending entries stay, so a measurement still running adds its list after the clear.
    for (auto it = m_entries.begin(); it != m_entries.end();)
        it = it->second.ready ? m_entries.erase(it) : std::next(it);
}

void CentroidCache::evict() {
    for (;;) {
        std::size_t ready = 0;
        auto oldest = m_entries.end();
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (!it->second.ready)
                continue;
            ++ready;
            if (oldest == m_entries.end() || it->second.lastUse < oldest->second.lastUse)
                oldest = it;
        }
        // With capacity 2 and lastUse values 5, 9 and 7, the entry with 5 goes.
        if (ready <= m_capacity)
            return;
        m_entries.erase(oldest);
    }
}

} // namespace nl::render
