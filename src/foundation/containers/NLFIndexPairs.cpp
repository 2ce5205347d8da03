/*
 * Keeps pairs in a vector and tracks the room promised to callers in a separate count, since a
 * vector may reserve more than it was asked for. Constructors and copies set both, and appending
 * compares the number of pairs with that count to decide when to grow.
 */
#include "foundation/containers/NLFIndexPairs.h"

#include "platform/DeveloperLog.h"

namespace nl {

NLFIndexPairs::NLFIndexPairs(std::span<const IndexPair> pairs)
    : m_pairs(pairs.begin(), pairs.end()), m_capacity(pairs.size()) {}

NLFIndexPairs::NLFIndexPairs(const IndexPair* pairs, std::uint64_t count) {
    if (pairs == nullptr) {
        // A null pointer with count 0 is a normal empty list and is not logged.
        if (count != 0)
            devlog::error(QStringLiteral("No index pairs given for a non-zero count"));
        return;
    }
    m_pairs.assign(pairs, pairs + count);
    m_capacity = count;
}

NLFIndexPairs::NLFIndexPairs(const NLFIndexPairs& other) : m_capacity(other.m_capacity) {
    // Reserving first matters because copying a vector's contents does not carry over its spare
    // room.
    m_pairs.reserve(m_capacity);
    m_pairs = other.m_pairs;
}

NLFIndexPairs& NLFIndexPairs::operator=(const NLFIndexPairs& other) {
    if (this != &other) {
        m_capacity = other.m_capacity;
        std::vector<IndexPair> pairs;
        pairs.reserve(m_capacity);
        pairs.assign(other.m_pairs.begin(), other.m_pairs.end());
        m_pairs.swap(pairs);
    }
    return *this;
}

std::optional<IndexPair> NLFIndexPairs::indexPairAtIndex(std::uint64_t index) const {
    if (index >= m_pairs.size()) {
        devlog::error(QStringLiteral("index beyond bounds for index pair array"));
        return std::nullopt;
    }
    return m_pairs[index];
}

QString NLFIndexPairs::description() const {
    QString text;
    for (const IndexPair& pair : m_pairs) {
        text += QString::number(pair.first);
        text += QLatin1String(": ");
        text += QString::number(pair.second);
        text += u'\n';
    }
    return text;
}

NLFMutableIndexPairs::NLFMutableIndexPairs() {
    m_capacity = initialCapacity;
    m_pairs.reserve(m_capacity);
}

void NLFMutableIndexPairs::addIndexPair(IndexPair pair) {
    if (m_pairs.size() == m_capacity) {
        // Doubling zero would stay zero, so a list without room starts at 16. A list built from 3
        // pairs grows to 6, then 12.
        m_capacity = m_capacity == 0 ? initialCapacity : m_capacity * 2;
        m_pairs.reserve(m_capacity);
    }
    m_pairs.push_back(pair);
}

} // namespace nl
