#pragma once

// A set of distinct values guarded by a lock, for the services that track what they are working
// on (imports, downloads, plate solutions) from several threads.
//
// Members are compared with Equal and hashed with Hash (std::hash by default). To keep objects
// with identity semantics, make T a std::shared_ptr.
//
// Any thread may call the locked operations. enumerateObjectsUsingBlock() runs the caller's block
// under the lock: the block must be short and must not call this set (the lock is not
// re-entrant). set() bypasses the lock and is for the owner's own use.

#include "platform/UnfairLock.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_set>

#include <QHashFunctions> // std::hash of Qt's value types

namespace nl {

template <typename T, typename Hash = std::hash<T>, typename Equal = std::equal_to<T>>
class NLFMutableSet {
public:
    using Set = std::unordered_set<T, Hash, Equal>;

    NLFMutableSet() = default;
    NLFMutableSet(const NLFMutableSet&) = delete;
    NLFMutableSet& operator=(const NLFMutableSet&) = delete;

    std::uint64_t count() const {
        std::lock_guard guard(m_lock);
        return m_set.size();
    }

    // Adds the value; no effect when an equal member is present.
    void addObject(const T& object) {
        std::lock_guard guard(m_lock);
        m_set.insert(object);
    }

    // Removes the equal member, if any.
    void removeObject(const T& object) {
        std::lock_guard guard(m_lock);
        m_set.erase(object);
    }

    void removeAllObjects() {
        Set removed;
        std::lock_guard guard(m_lock);
        removed.swap(m_set);
    }

    bool containsObject(const T& object) const {
        std::lock_guard guard(m_lock);
        return m_set.contains(object);
    }

    // Calls block(member, stop) for every member in the set's own order until the block sets
    // `stop` (a bool&) to true.
    template <typename Block>
    void enumerateObjectsUsingBlock(Block&& block) const {
        std::lock_guard guard(m_lock);
        bool stop = false;
        for (const T& member : m_set) {
            block(member, stop);
            if (stop)
                break;
        }
    }

    // The underlying set itself, without the lock.
    Set& set() { return m_set; }
    const Set& set() const { return m_set; }
    void setSet(Set set) { m_set = std::move(set); }

private:
    mutable UnfairLock m_lock;
    Set m_set;
};

} // namespace nl
