#pragma once

// A thread-safe least-recently-used cache with a count limit, for small class-wide caches such as
// the grid cells' thumbnails (1000 entries) or the solar-system bodies (100).
//
// Keys are values compared with KeyEqual and hashed with Hash (std::hash by default; Qt's value
// types such as QString and QUuid have it); the cache keeps its own copy of each key, so a key
// cannot change while it is stored. Objects are held with shared ownership; a lookup hands out
// another reference, so an evicted object lives on while a caller still holds it.
//
// An entry becomes most recently used when it is inserted, replaced or looked up. Entries leave
// only by eviction beyond the count limit (in setObject() and clean()), by replacement or by
// explicit removal; lowering the limit evicts nothing until the next clean(). A limit of 0 means
// no limit.
//
// Any thread may call any method. Each operation holds the lock only around its own short
// critical section; objects leaving the cache are released after the lock is dropped, so an
// object's destructor may use the cache. In setObject() the insertion and the eviction are two
// critical sections, so for a moment the cache may hold more than the limit.

#include "platform/UnfairLock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QHashFunctions> // std::hash of Qt's value types
#include <QString>

namespace nl {

// One cached item. Owned by its cache and touched only under the cache's lock.
template <typename Key, typename Object>
struct NLFLRUCacheEntry {
    Key key;
    std::shared_ptr<Object> object;
};

template <typename Key, typename Object, typename Hash = std::hash<Key>,
          typename KeyEqual = std::equal_to<Key>>
class NLFLRUCache {
public:
    using Entry = NLFLRUCacheEntry<Key, Object>;

    NLFLRUCache() = default;
    NLFLRUCache(const NLFLRUCache&) = delete;
    NLFLRUCache& operator=(const NLFLRUCache&) = delete;

    // The cached object, or null. A hit makes the entry most recently used.
    std::shared_ptr<Object> objectForKey(const Key& key) {
        std::lock_guard guard(m_lock);
        const auto found = m_dictionary.find(key);
        if (found == m_dictionary.end())
            return nullptr;
        m_array.splice(m_array.end(), m_array, found->second);
        return found->second->object;
    }

    // Stores the object under the key as the most recently used entry, replacing any object
    // stored there, then enforces the limit. A null object removes the key instead.
    void setObject(std::shared_ptr<Object> object, const Key& key) {
        if (!object) {
            removeObjectForKey(key);
            return;
        }
        {
            std::lock_guard guard(m_lock);
            const auto found = m_dictionary.find(key);
            if (found != m_dictionary.end()) {
                m_array.splice(m_array.end(), m_array, found->second);
                // The old object goes out with `object` after the lock is dropped.
                std::swap(found->second->object, object);
            } else {
                m_array.push_back(Entry{key, std::move(object)});
                try {
                    m_dictionary.emplace(key, std::prev(m_array.end()));
                } catch (...) {
                    m_array.pop_back();
                    throw;
                }
            }
        }
        clean();
    }

    // Removes the key's entry, if any.
    void removeObjectForKey(const Key& key) {
        std::list<Entry> removed;
        std::lock_guard guard(m_lock);
        const auto found = m_dictionary.find(key);
        if (found == m_dictionary.end())
            return;
        removed.splice(removed.end(), m_array, found->second);
        m_dictionary.erase(found);
        // `guard` is destroyed before `removed`, so the object is released outside the lock.
    }

    void removeAllObjects() {
        std::list<Entry> removed;
        std::lock_guard guard(m_lock);
        removed.swap(m_array);
        m_dictionary.clear();
    }

    // Evicts least recently used entries until at most countLimit() remain (none with limit 0).
    void clean() {
        const std::uint64_t limit = m_countLimit.load(std::memory_order_relaxed);
        if (limit == 0)
            return;
        std::list<Entry> evicted;
        std::lock_guard guard(m_lock);
        while (m_array.size() > limit) {
            m_dictionary.erase(m_array.front().key);
            evicted.splice(evicted.end(), m_array, m_array.begin());
        }
    }

    // Number of entries.
    std::uint64_t count() const {
        std::lock_guard guard(m_lock);
        return m_array.size();
    }

    // The keys from least to most recently used. Does not change the order.
    std::vector<Key> keys() const {
        std::lock_guard guard(m_lock);
        std::vector<Key> result;
        result.reserve(m_array.size());
        for (const Entry& entry : m_array)
            result.push_back(entry.key);
        return result;
    }

    // A label for debugging; no effect on behaviour.
    QString name() const {
        std::lock_guard guard(m_lock);
        return m_name;
    }
    void setName(const QString& name) {
        std::lock_guard guard(m_lock);
        m_name = name;
    }

    std::uint64_t countLimit() const { return m_countLimit.load(std::memory_order_relaxed); }
    void setCountLimit(std::uint64_t limit) { m_countLimit.store(limit, std::memory_order_relaxed); }

private:
    using List = std::list<Entry>;

    mutable UnfairLock m_lock; // guards m_array, m_dictionary and m_name
    QString m_name;
    std::atomic<std::uint64_t> m_countLimit{0};
    List m_array; // least recently used first
    std::unordered_map<Key, typename List::iterator, Hash, KeyEqual> m_dictionary;
};

} // namespace nl
