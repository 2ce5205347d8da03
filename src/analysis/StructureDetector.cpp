#include "analysis/StructureDetector.h"

#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/Progress.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>

namespace nl {

namespace {

// The equivalence table: every entry points at an entry with a smaller or equal number; a root
// points at itself.
class Equivalences {
public:
    std::uint32_t make() {
        const auto label = static_cast<std::uint32_t>(m_parent.size());
        m_parent.push_back(label);
        return label;
    }

    std::uint32_t root(std::uint32_t label) {
        std::uint32_t r = label;
        while (m_parent[r] != r)
            r = m_parent[r];
        while (m_parent[label] != r) {
            const std::uint32_t next = m_parent[label];
            m_parent[label] = r;
            label = next;
        }
        return r;
    }

    // Joins the sets of two labels; returns the common root (the smaller of the two roots).
    std::uint32_t unite(std::uint32_t a, std::uint32_t b) {
        std::uint32_t ra = root(a);
        const std::uint32_t rb = root(b);
        if (ra == rb)
            return ra;
        if (ra < rb) {
            m_parent[rb] = ra;
            return ra;
        }
        m_parent[ra] = rb;
        return rb;
    }

    // Points every entry straight at its root; entries point downwards, so one sweep does.
    void flatten() {
        for (std::size_t i = 0; i < m_parent.size(); ++i)
            m_parent[i] = m_parent[m_parent[i]];
    }

    // Appends another table's entries, each moved up by `offset`.
    void append(const Equivalences& other, std::uint32_t offset) {
        for (const std::uint32_t parent : other.m_parent)
            m_parent.push_back(parent + offset);
    }

    std::uint32_t operator[](std::uint32_t label) const { return m_parent[label]; }
    std::size_t size() const { return m_parent.size(); }
    void reserve(std::size_t n) { m_parent.reserve(n); }

private:
    std::vector<std::uint32_t> m_parent;
};

constexpr std::uint64_t kRowsBetweenCancellationChecks = 256;

bool cancelled() {
    const auto progress = Progress::current();
    return progress && progress->isCancelled();
}

// Provisional labels of rows [y0, y1) with their own table; row y0 is labelled as if it were the
// first row. Of the neighbours already visited (left, and the three above) the one above is
// joined to all the others, so it decides alone when set. False when cancelled.
bool labelBand(const std::uint8_t* mask, std::int32_t* labels, std::uint64_t nx, std::uint64_t y0,
               std::uint64_t y1, Equivalences& table, const std::shared_ptr<Progress>& progress,
               std::atomic<bool>& stop) {
    for (std::uint64_t y = y0; y < y1; ++y) {
        if ((y - y0) % kRowsBetweenCancellationChecks == 0) {
            if (stop.load(std::memory_order_relaxed))
                return false;
            if (progress && progress->isCancelled()) {
                stop.store(true);
                return false;
            }
        }
        const std::uint8_t* m = mask + y * nx;
        std::int32_t* row = labels + y * nx;
        const std::int32_t* up = y > y0 ? row - nx : nullptr;
        for (std::uint64_t x = 0; x < nx; ++x) {
            if (!m[x]) {
                // Skip runs of unset bytes eight at a time.
                while (x + 8 <= nx) {
                    std::uint64_t word;
                    std::memcpy(&word, m + x, 8);
                    if (word != 0)
                        break;
                    std::fill_n(row + x, 8, -1);
                    x += 8;
                }
                if (x >= nx)
                    break;
                if (!m[x]) {
                    row[x] = -1;
                    continue;
                }
            }
            const std::int32_t left = x > 0 ? row[x - 1] : -1;
            if (!up) {
                row[x] = left >= 0 ? left : static_cast<std::int32_t>(table.make());
                continue;
            }
            const std::int32_t above = up[x];
            if (above >= 0) {
                row[x] = above;
                continue;
            }
            const std::int32_t upLeft = x > 0 ? up[x - 1] : -1;
            const std::int32_t upRight = x + 1 < nx ? up[x + 1] : -1;
            if (upRight >= 0) {
                // Left and upper left are neighbours of each other; either joins upper right.
                const std::int32_t other = left >= 0 ? left : upLeft;
                row[x] = other >= 0
                             ? static_cast<std::int32_t>(table.unite(static_cast<std::uint32_t>(upRight),
                                                                     static_cast<std::uint32_t>(other)))
                             : upRight;
            } else if (upLeft >= 0) {
                row[x] = upLeft;
            } else if (left >= 0) {
                row[x] = left;
            } else {
                row[x] = static_cast<std::int32_t>(table.make());
            }
        }
    }
    return true;
}

} // namespace

Expected<std::shared_ptr<StructureDetector>>
StructureDetector::initWithBMask(std::span<const std::uint8_t> mask, std::uint64_t nx, std::uint64_t ny) {
    const auto fail = [](const QString& line) -> Expected<std::shared_ptr<StructureDetector>> {
        devlog::error(devlog::Subsystem::ImageCompute, "StructureDetector", line);
        return std::unexpected(
            Error::nightloom(Error::internalError, QStringLiteral("The stars could not be told apart.")));
    };
    if (nx != 0 && ny > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) / nx)
        return fail(QStringLiteral("Structure detector refused a mask of 2^31 pixels or more"));
    const std::uint64_t count = nx * ny;
    if (mask.size() < count)
        return fail(QStringLiteral("Structure detector given a mask shorter than its size"));

    std::shared_ptr<StructureDetector> detector(new (std::nothrow) StructureDetector);
    if (!detector)
        return fail(QStringLiteral("Structure detector ran out of memory"));
    detector->m_nx = nx;
    detector->m_ny = ny;
    const auto progress = Progress::current();
    if (progress && progress->isCancelled())
        return std::unexpected(Error::cancelled());
    try {
        if (count > 0) {
            detector->m_storage = device::StoragePool::shared().take(count * sizeof(std::int32_t));
            if (!detector->m_storage)
                return fail(QStringLiteral("Structure detector ran out of memory"));
            detector->m_objects = reinterpret_cast<std::int32_t*>(detector->m_storage.data());
        }
        detector->m_count = count;
        std::int32_t* labels = detector->m_objects;

        // First pass in row bands, each with its own provisional labels and table.
        const std::size_t bands =
            std::max<std::size_t>(1, std::min<std::uint64_t>(dispatch::defaultWidth(), ny / 64));
        std::vector<Equivalences> tables(bands);
        std::vector<std::uint64_t> firstRow(bands + 1);
        for (std::size_t b = 0; b <= bands; ++b)
            firstRow[b] = ny * b / bands;
        std::atomic<bool> stop{false};
        std::atomic<bool> outOfMemory{false};
        dispatch::concurrentPerform(bands, [&](std::size_t b) {
            try {
                tables[b].reserve(1024);
                labelBand(mask.data(), labels, nx, firstRow[b], firstRow[b + 1], tables[b], progress, stop);
            } catch (const std::bad_alloc&) {
                outOfMemory.store(true);
                stop.store(true);
            }
        });
        if (outOfMemory.load())
            return fail(QStringLiteral("Structure detector ran out of memory"));
        if (stop.load() || cancelled())
            return std::unexpected(Error::cancelled());

        // One table: band b's labels follow those of the bands before it; then the objects that
        // cross a band's first row are joined to those above it.
        std::vector<std::uint32_t> offset(bands + 1, 0);
        for (std::size_t b = 0; b < bands; ++b) {
            if (tables[b].size() > std::numeric_limits<std::int32_t>::max() - offset[b])
                return fail(QStringLiteral("Structure detector ran out of labels"));
            offset[b + 1] = offset[b] + static_cast<std::uint32_t>(tables[b].size());
        }
        Equivalences table;
        table.reserve(offset[bands]);
        for (std::size_t b = 0; b < bands; ++b)
            table.append(tables[b], offset[b]);
        tables.clear();
        for (std::size_t b = 1; b < bands; ++b) {
            const std::uint64_t y = firstRow[b];
            if (y == 0 || y >= ny)
                continue;
            const std::int32_t* row = labels + y * nx;
            const std::int32_t* up = row - nx;
            for (std::uint64_t x = 0; x < nx; ++x) {
                if (row[x] < 0)
                    continue;
                const std::uint32_t own = static_cast<std::uint32_t>(row[x]) + offset[b];
                for (std::uint64_t u = x > 0 ? x - 1 : 0; u <= std::min(x + 1, nx - 1); ++u)
                    if (up[u] >= 0)
                        table.unite(own, static_cast<std::uint32_t>(up[u]) + offset[b - 1]);
            }
        }

        // Second pass: number the objects in the order of their first pixels. Provisional labels
        // are made in raster order (a band's after those of the bands above it), and a root is
        // the smallest label of its set, so it is the label of its object's first pixel: numbering
        // the roots in increasing order numbers the objects as a scan meets them. Then every band
        // relabels its pixels and counts them (a run of one object's pixels is added at once).
        table.flatten();
        std::vector<std::int32_t> number(table.size(), -1);
        std::int32_t objects = 0;
        for (std::uint32_t label = 0; label < table.size(); ++label)
            if (table[label] == label)
                number[label] = objects++;
        std::vector<std::int32_t>& npixels = detector->m_npixels;
        npixels.assign(static_cast<std::size_t>(objects), 0);
        dispatch::concurrentPerform(bands, [&](std::size_t b) {
            const std::uint32_t shift = offset[b];
            std::int32_t current = -1, run = 0;
            const auto flush = [&] {
                if (current >= 0)
                    std::atomic_ref<std::int32_t>(npixels[static_cast<std::size_t>(current)])
                        .fetch_add(run, std::memory_order_relaxed);
            };
            // Most of a mask is background: sixteen labels at a time, and a group without an
            // object's pixel is passed over whole (their and is negative only when all are).
            const std::uint64_t end = firstRow[b + 1] * nx;
            for (std::uint64_t group = firstRow[b] * nx; group < end; group += 16) {
                const std::uint64_t last = std::min(group + 16, end);
                if (last == group + 16) {
                    std::int32_t all = -1;
                    for (std::uint64_t i = group; i < last; ++i)
                        all &= labels[i];
                    if (all < 0)
                        continue;
                }
                for (std::uint64_t i = group; i < last; ++i) {
                    const std::int32_t label = labels[i];
                    if (label < 0)
                        continue;
                    const std::int32_t n = number[table[static_cast<std::uint32_t>(label) + shift]];
                    labels[i] = n;
                    if (n != current) {
                        flush();
                        current = n;
                        run = 0;
                    }
                    ++run;
                }
            }
            flush();
        });
    } catch (const std::bad_alloc&) {
        return fail(QStringLiteral("Structure detector ran out of memory"));
    }
    return detector;
}

} // namespace nl
