/*
 * Shares measured values between threads, keyed by render key and layer, in a map guarded by one
 * mutex. get() inserts a pending entry, measures with the mutex released and then settles the
 * entry: a found value becomes ready, anything else is removed, and waiting callers wake either
 * way. Settling a value also runs evict(), which trims the ready entries to the capacity.
 */
#include "render/chain/CentroidCache.h"

#include "platform/Dispatch.h"

namespace nl::render {

template <typename Value>
Expected<std::optional<Value>> MeasuredOnce<Value>::get(const QString& renderKey, unsigned layer,
                                                        const Measure& measure) {
    if (renderKey.isEmpty())
        return measure();
    const Key key{renderKey, layer};
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            auto it = m_entries.find(key);
            if (it == m_entries.end())
                break;
            if (it->second.ready) {
                it->second.lastUse = ++m_clock;
                return std::optional<Value>(*it->second.value);
            }
            // Another caller measures this key: take its answer, or measure when it found none.
            // The measurement may need the worker pool, which may start another worker meanwhile.
            lock.unlock();
            dispatch::BlockingScope blocking;
            lock.lock();
            // One condition variable serves all keys, so a wake-up may concern another one. The
            // key is looked up anew because its entry can be erased during the wait.
            m_measured.wait(lock, [&] {
                const auto now = m_entries.find(key);
                return now == m_entries.end() || now->second.ready;
            });
        }
        // Inserted under the same lock that saw the key absent, so two callers cannot both start
        // measuring it.
        m_entries.emplace(key, Entry{});
        ++m_measurements;
    }

    // Whatever happens, the pending entry is settled so that waiting callers go on.
    struct Settle {
        MeasuredOnce& cache;
        const Key& key;
        std::shared_ptr<const Value> value;
        ~Settle() {
            std::lock_guard lock(cache.m_mutex);
            auto it = cache.m_entries.find(key);
            if (it != cache.m_entries.end()) {
                if (value) {
                    it->second.ready = true;
                    it->second.value = std::move(value);
                    it->second.lastUse = ++cache.m_clock;
                    // The entry just settled has the highest lastUse and the capacity is at least
                    // 1, so it is not the one evicted.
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
        settle.value = std::make_shared<const Value>(**measured);
    return measured;
}

template <typename Value>
std::optional<Value> MeasuredOnce<Value>::find(const QString& renderKey, unsigned layer) const {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(Key{renderKey, layer});
    // Unlike in get(), a hit leaves lastUse alone and does not delay eviction.
    if (it == m_entries.end() || !it->second.ready)
        return std::nullopt;
    return *it->second.value;
}

template <typename Value>
std::size_t MeasuredOnce<Value>::count() const {
    std::lock_guard lock(m_mutex);
    std::size_t ready = 0;
    for (const auto& [key, entry] : m_entries)
        ready += entry.ready ? 1 : 0;
    return ready;
}

template <typename Value>
std::uint64_t MeasuredOnce<Value>::measurements() const {
    std::lock_guard lock(m_mutex);
    return m_measurements;
}

template <typename Value>
void MeasuredOnce<Value>::clear() {
    std::lock_guard lock(m_mutex);
    // Pending entries stay: their measuring callers still have to settle them.
    for (auto it = m_entries.begin(); it != m_entries.end();)
        it = it->second.ready ? m_entries.erase(it) : std::next(it);
}

// With capacity 2 and ready entries last used at 3, 5 and 9, the first pass erases 3 and the
// second returns. Pending entries are not counted, so the map itself may exceed the capacity.
template <typename Value>
void MeasuredOnce<Value>::evict() {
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
        if (ready <= m_capacity)
            return;
        m_entries.erase(oldest);
    }
}

template class MeasuredOnce<CentroidCache::Centroids>;
template class MeasuredOnce<CentroidCache::Levels>;

} // namespace nl::render
