#pragma once

// NLFIndexPairs: a list of pairs of unsigned indices in one flat array, such as the star matches
// of the plate solver (detected star, catalog star). NLFMutableIndexPairs can grow: its room
// doubles when full, so appending costs no allocation per pair.
//
// Not synchronised: one thread fills a list, after which any number of threads may read it.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <QString>

namespace nl {

struct IndexPair {
    std::uint64_t first = 0;
    std::uint64_t second = 0;

    friend bool operator==(const IndexPair&, const IndexPair&) = default;
};

class NLFIndexPairs {
public:
    // An empty list with no room.
    NLFIndexPairs() = default;
    // A list owning a copy of exactly these pairs (room for just as many).
    explicit NLFIndexPairs(std::span<const IndexPair> pairs);
    // The same from a pointer and a count; a null pointer gives an empty list.
    NLFIndexPairs(const IndexPair* pairs, std::uint64_t count);
    // Copies keep the room of the original.
    NLFIndexPairs(const NLFIndexPairs& other);
    NLFIndexPairs& operator=(const NLFIndexPairs& other);
    NLFIndexPairs(NLFIndexPairs&&) noexcept = default;
    NLFIndexPairs& operator=(NLFIndexPairs&&) noexcept = default;

    std::uint64_t count() const { return m_pairs.size(); }
    // The number of pairs the list has room for before it must grow.
    std::uint64_t capacity() const { return m_capacity; }
    // The pair at `index`; none (and a developer-log line) when the index is not below count().
    std::optional<IndexPair> indexPairAtIndex(std::uint64_t index) const;
    std::span<const IndexPair> pairs() const { return m_pairs; }

    // Each pair as "first: second" and a line break, in order; empty for an empty list.
    QString description() const;

    friend bool operator==(const NLFIndexPairs& a, const NLFIndexPairs& b) { return a.m_pairs == b.m_pairs; }

protected:
    std::vector<IndexPair> m_pairs;
    std::uint64_t m_capacity = 0;
};

class NLFMutableIndexPairs : public NLFIndexPairs {
public:
    // The room of a new empty list, and the first room of a list that had none.
    static constexpr std::uint64_t initialCapacity = 16;

    // An empty list with room for 16 pairs.
    NLFMutableIndexPairs();
    explicit NLFMutableIndexPairs(std::span<const IndexPair> pairs) : NLFIndexPairs(pairs) {}
    NLFMutableIndexPairs(const IndexPair* pairs, std::uint64_t count) : NLFIndexPairs(pairs, count) {}

    // Appends the pair, doubling the room first when the list is full.
    void addIndexPair(IndexPair pair);
};

} // namespace nl
