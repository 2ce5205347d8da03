#pragma once

// Two objects handed around together, usable as a key of hash maps and sets.
//
// Each member is held with shared ownership and may be absent (null). Two pairs are equal when,
// position by position, the members are the same object (two absent members count as the same)
// or both are present and equal by the member type's own operator==. A member type without
// operator== compares by identity only, and one without std::hash or qHash hashes by address,
// as plain objects do. hash() is 961 + 31 * h(first) + h(last) with wrapping 64-bit arithmetic,
// h(absent) = 0.
//
// Copying a Pair shares its members; copy() makes a pair of copies of the members (one level
// deep). A member that serves in a key must not be changed while the pair is stored.
//
// The member accessors are atomic (each takes a short lock): any thread may read and set them.
// Nothing else is synchronised.

#include "platform/UnfairLock.h"

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <QHashFunctions>

namespace nl {

namespace pair_detail {

template <typename T>
std::uint64_t memberHash(const std::shared_ptr<T>& member) {
    if (!member)
        return 0;
    if constexpr (requires(const T& value) {
                      { std::hash<T>{}(value) } -> std::convertible_to<std::size_t>;
                  })
        return std::hash<T>{}(*member);
    else if constexpr (requires(const T& value) {
                           { qHash(value) } -> std::convertible_to<std::size_t>;
                       })
        return qHash(*member);
    else
        return std::hash<const void*>{}(static_cast<const void*>(member.get()));
}

template <typename T>
bool membersEqual(const std::shared_ptr<T>& mine, const std::shared_ptr<T>& other) {
    if (mine == other)
        return true;
    if constexpr (std::equality_comparable<T>)
        return mine && other && *mine == *other;
    else
        return false;
}

} // namespace pair_detail

template <typename First, typename Last = First>
class Pair {
public:
    Pair() = default;
    Pair(std::shared_ptr<First> firstObject, std::shared_ptr<Last> lastObject)
        : m_first(std::move(firstObject)), m_last(std::move(lastObject)) {}
    Pair(const Pair& other) : m_first(other.firstObject()), m_last(other.lastObject()) {}
    Pair& operator=(const Pair& other) {
        if (this != &other) {
            // Read the other pair first so that no two locks are ever held together.
            auto first = other.firstObject();
            auto last = other.lastObject();
            setFirstObject(std::move(first));
            setLastObject(std::move(last));
        }
        return *this;
    }

    std::shared_ptr<First> firstObject() const {
        std::lock_guard guard(m_lock);
        return m_first;
    }
    void setFirstObject(std::shared_ptr<First> object) {
        std::lock_guard guard(m_lock);
        m_first.swap(object);
    }
    std::shared_ptr<Last> lastObject() const {
        std::lock_guard guard(m_lock);
        return m_last;
    }
    void setLastObject(std::shared_ptr<Last> object) {
        std::lock_guard guard(m_lock);
        m_last.swap(object);
    }

    bool isEqual(const Pair& other) const {
        return pair_detail::membersEqual(firstObject(), other.firstObject()) &&
               pair_detail::membersEqual(lastObject(), other.lastObject());
    }
    friend bool operator==(const Pair& a, const Pair& b) { return a.isEqual(b); }

    std::uint64_t hash() const {
        return 961u + 31u * pair_detail::memberHash(firstObject()) + pair_detail::memberHash(lastObject());
    }

    // A new pair holding copies of the members; absent members stay absent.
    Pair copy() const requires std::copy_constructible<First> && std::copy_constructible<Last> {
        const auto first = firstObject();
        const auto last = lastObject();
        return Pair(first ? std::make_shared<First>(*first) : nullptr,
                    last ? std::make_shared<Last>(*last) : nullptr);
    }

private:
    // Not std::atomic<std::shared_ptr>: in g++ 12 its load() drops its internal lock without
    // release ordering, which races with a later store(). The lock is declared first so that it
    // is destroyed last; a replaced member is released after the lock, when `object` goes.
    mutable UnfairLock m_lock;
    std::shared_ptr<First> m_first;
    std::shared_ptr<Last> m_last;
};

template <typename First, typename Last>
std::size_t qHash(const Pair<First, Last>& pair, std::size_t seed = 0) {
    return static_cast<std::size_t>(pair.hash()) ^ seed;
}

} // namespace nl

template <typename First, typename Last>
struct std::hash<nl::Pair<First, Last>> {
    std::size_t operator()(const nl::Pair<First, Last>& pair) const {
        return static_cast<std::size_t>(pair.hash());
    }
};
