#include "analysis/PeakFinderDetail.h"
#include "image/SampleValues.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <vector>

namespace nl::peakfinder_detail {

namespace {

// An object this large is not a pair of stars (a nebula's core, a trail): it is left whole.
constexpr std::size_t kLargestObject = 1u << 16;

// The pixels of one object and the stars it holds, worked out apart from the others.
class ObjectSplit {
public:
    ObjectSplit(const float* data, std::uint64_t width, std::uint64_t height, std::uint64_t stride,
                const StructureDetector& detector, const TouchingStars& rule)
        : m_data(data), m_width(width), m_height(height), m_stride(stride), m_detector(detector),
          m_rule(rule) {}

    // The groups of pixels (plane indices) of the stars other than the one at `seed` that the
    // object of `seed` holds; empty when it holds one star.
    std::vector<std::vector<std::uint64_t>> starsBeside(std::uint64_t seed) {
        std::vector<std::vector<std::uint64_t>> groups;
        if (!gather(seed))
            return groups;
        const std::size_t n = m_pixels.size();
        // The pixels from the brightest down; of equal ones the first in the plane first, so that
        // the answer does not depend on the order they were gathered in.
        std::vector<std::uint32_t> order(n);
        std::iota(order.begin(), order.end(), 0u);
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return m_values[a] > m_values[b] || (m_values[a] == m_values[b] && m_pixels[a] < m_pixels[b]);
        });
        // Union-find over the pixels; a root stands for a component grown from one local
        // maximum (its birth), which keeps its own pixels apart once it proves to be a star.
        m_parent.assign(n, kNone);
        m_size.assign(n, 0);
        m_star.assign(n, 0);
        std::vector<std::uint32_t> owner(n, kNone); // the component a pixel flows up to
        std::vector<std::uint32_t> roots;
        for (const std::uint32_t p : order) {
            const std::uint64_t index = m_pixels[p];
            const std::uint64_t x = index % m_width;
            const std::uint64_t y = index / m_width;
            std::uint32_t highest = kNone;
            roots.clear();
            for (std::uint64_t b = y > 0 ? y - 1 : 0; b <= std::min(y + 1, m_height - 1); ++b) {
                for (std::uint64_t a = x > 0 ? x - 1 : 0; a <= std::min(x + 1, m_width - 1); ++a) {
                    const auto found = m_local.find(b * m_width + a);
                    if (found == m_local.end() || owner[found->second] == kNone)
                        continue; // not in the object, or not reached yet (lower)
                    const std::uint32_t q = found->second;
                    if (highest == kNone || m_values[q] > m_values[highest])
                        highest = q;
                    const std::uint32_t r = find(owner[q]);
                    if (std::find(roots.begin(), roots.end(), r) == roots.end())
                        roots.push_back(r);
                }
            }
            if (highest == kNone) {
                m_parent[p] = p; // a local maximum: a new component
                owner[p] = p;
                m_size[p] = 1;
                continue;
            }
            // Components meeting here at the level of p: each but the one with the highest peak
            // either proves to be a star of its own (its peak stands clearly above this saddle)
            // or is taken into that one. A spike of fewer samples than a star has (a hot pixel on
            // a star's wing) is taken into the star it meets, however high it is.
            const auto before = [&](std::uint32_t a, std::uint32_t b) {
                const bool bodyA = m_size[a] >= m_rule.leastArea, bodyB = m_size[b] >= m_rule.leastArea;
                if (bodyA != bodyB)
                    return bodyA;
                return m_values[a] > m_values[b] || (m_values[a] == m_values[b] && m_pixels[a] < m_pixels[b]);
            };
            std::uint32_t eldest = roots.front();
            for (const std::uint32_t r : roots)
                if (before(r, eldest))
                    eldest = r;
            for (const std::uint32_t r : roots) {
                if (r == eldest || m_star[r])
                    continue;
                if (standsApart(r, m_values[p]))
                    m_star[r] = 1;
                else
                    join(r, eldest);
            }
            const std::uint32_t into = find(owner[highest]);
            owner[p] = into;
            ++m_size[into];
        }
        const std::uint32_t main = find(owner[m_local.at(seed)]);
        std::unordered_map<std::uint32_t, std::size_t> groupOf;
        for (std::uint32_t p = 0; p < n; ++p) {
            const std::uint32_t r = find(owner[p]);
            if (r == main || !m_star[r])
                continue;
            const auto [at, added] = groupOf.emplace(r, groups.size());
            if (added)
                groups.emplace_back();
            groups[at->second].push_back(m_pixels[p]);
        }
        for (auto& group : groups)
            std::sort(group.begin(), group.end());
        std::sort(groups.begin(), groups.end());
        return groups;
    }

private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    // The pixels of the object of `seed` and their values; false for an object too large.
    bool gather(std::uint64_t seed) {
        const std::int64_t label = m_detector.objectAtIndex(seed);
        const auto count = static_cast<std::size_t>(m_detector.pixelCountForObject(label));
        if (label < 0 || count < 2 || count > kLargestObject)
            return false;
        m_pixels.clear();
        m_values.clear();
        m_local.clear();
        m_local.reserve(2 * count);
        m_pixels.push_back(seed);
        m_local.emplace(seed, 0u);
        for (std::size_t next = 0; next < m_pixels.size(); ++next) {
            const std::uint64_t index = m_pixels[next];
            const std::uint64_t x = index % m_width;
            const std::uint64_t y = index / m_width;
            m_values.push_back(m_data[y * m_stride + x]);
            for (std::uint64_t b = y > 0 ? y - 1 : 0; b <= std::min(y + 1, m_height - 1); ++b) {
                for (std::uint64_t a = x > 0 ? x - 1 : 0; a <= std::min(x + 1, m_width - 1); ++a) {
                    const std::uint64_t other = b * m_width + a;
                    if (m_detector.objectAtIndex(other) != label)
                        continue;
                    if (m_local.emplace(other, static_cast<std::uint32_t>(m_pixels.size())).second)
                        m_pixels.push_back(other);
                }
            }
        }
        return true;
    }

    // Whether the component of root r, meeting a brighter one at `saddle`, is a star of its own.
    bool standsApart(std::uint32_t r, float saddle) const {
        const float peak = m_values[r];
        return m_size[r] >= m_rule.leastArea && peak - saddle >= m_rule.leastDip &&
               saddle <= m_rule.deepestSaddle * peak;
    }

    std::uint32_t find(std::uint32_t p) {
        std::uint32_t root = p;
        while (m_parent[root] != root)
            root = m_parent[root];
        while (m_parent[p] != root) {
            const std::uint32_t next = m_parent[p];
            m_parent[p] = root;
            p = next;
        }
        return root;
    }

    void join(std::uint32_t from, std::uint32_t into) {
        m_parent[from] = into;
        m_size[into] += m_size[from];
    }

    const float* m_data;
    std::uint64_t m_width, m_height, m_stride;
    const StructureDetector& m_detector;
    TouchingStars m_rule;
    std::vector<std::uint64_t> m_pixels; // plane indices, in the order gathered
    std::vector<float> m_values;
    std::unordered_map<std::uint64_t, std::uint32_t> m_local; // plane index → place in m_pixels
    std::vector<std::uint32_t> m_parent, m_size;
    std::vector<std::uint8_t> m_star;
};

} // namespace

std::uint64_t splitTouchingStars(const PixelBuffer& processed, const std::vector<std::uint32_t>& candidates,
                                 StructureDetector& detector, const TouchingStars& rule) {
    const std::uint64_t width = processed.width();
    const std::uint64_t height = processed.height();
    const float* data = processed.data();
    if (!data || candidates.size() < 2 || detector.nx() != width || detector.ny() != height)
        return 0;
    const std::uint64_t stride = processed.rowStride();
    const auto valueAt = [&](std::uint32_t index) { return data[(index / width) * stride + index % width]; };
    // The objects with a second candidate bright enough to be a star beside the first, each
    // searched from its brightest candidate (candidates come brightest first).
    const float secondPeak = std::max(rule.threshold + rule.leastDip, rule.threshold / rule.deepestSaddle);
    std::vector<std::uint32_t> first(detector.objectCount(), 0xFFFFFFFFu);
    std::vector<std::uint32_t> seeds;
    std::vector<std::uint8_t> searched(detector.objectCount(), 0);
    for (const std::uint32_t index : candidates) {
        const std::int64_t label = detector.objectAtIndex(index);
        if (label < 0)
            continue;
        const auto o = static_cast<std::size_t>(label);
        if (first[o] == 0xFFFFFFFFu) {
            first[o] = index;
        } else if (!searched[o] && valueAt(index) >= secondPeak) {
            searched[o] = 1;
            seeds.push_back(first[o]);
        }
    }
    if (seeds.empty())
        return 0;
    std::vector<std::vector<std::vector<std::uint64_t>>> groups(seeds.size());
    const std::size_t bands = std::min<std::size_t>(seeds.size(), 4 * dispatch::defaultWidth());
    dispatch::concurrentPerform(bands, [&](std::size_t band) {
        ObjectSplit split(data, width, height, stride, detector, rule);
        for (std::size_t k = seeds.size() * band / bands; k < seeds.size() * (band + 1) / bands; ++k)
            groups[k] = split.starsBeside(seeds[k]);
    });
    std::uint64_t added = 0;
    for (const auto& object : groups)
        for (const auto& group : object)
            added += detector.splitObject(group) >= 0 ? 1 : 0;
    return added;
}

} // namespace nl::peakfinder_detail
