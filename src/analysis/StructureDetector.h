#pragma once

// StructureDetector: labels the 8-connected objects of a byte mask (the star finder's pixels
// above its detection threshold). Every set pixel gets the number of its object; objects are
// numbered consecutively from 0 in the order of their first pixel in row-major order, and each
// object's pixel count is kept (objects the peak finder splits afterwards, two stars that touch,
// take the numbers after these). The peak finder keeps at most one peak per object; the centroid
// finder restricts a star's centroid to the pixels of its own object.
//
// One pass with 32-bit provisional labels and a union-find table with path compression (a
// provisional label never needs more than one per set pixel, so any mask of a valid image
// labels), then one pass that numbers the roots. Labelling observes the thread's current
// Progress and ends with the cancellation error (3072) when it is cancelled.
//
// Immutable after construction: any thread may read a detector.

#include "platform/Error.h"
#include "platform/device/StoragePool.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace nl {

class StructureDetector {
public:
    // Labels a row-major mask of nx × ny bytes (non-zero = set). Fails with the cancellation
    // error, or when the mask is shorter than nx × ny, the plane has 2^31 or more pixels, or
    // memory runs out.
    [[nodiscard]] static Expected<std::shared_ptr<StructureDetector>>
    initWithBMask(std::span<const std::uint8_t> mask, std::uint64_t nx, std::uint64_t ny);

    std::uint64_t nx() const { return m_nx; }
    std::uint64_t ny() const { return m_ny; }
    // nx × ny labels: −1 for a pixel not set, else its object number.
    std::span<const std::int32_t> objects() const { return {m_objects, m_count}; }
    // One pixel count per object.
    std::span<const std::int32_t> npixels() const { return m_npixels; }
    std::uint64_t objectCount() const { return m_npixels.size(); }

    // The label of pixel row·nx + column; −1 for none or outside the plane.
    std::int64_t objectAtIndex(std::uint64_t index) const { return index < m_count ? m_objects[index] : -1; }
    // The label of (column, row); −1 outside the plane.
    std::int64_t objectAtXY(std::int64_t x, std::int64_t y) const {
        if (x < 0 || y < 0 || static_cast<std::uint64_t>(x) >= m_nx || static_cast<std::uint64_t>(y) >= m_ny)
            return -1;
        return m_objects[static_cast<std::uint64_t>(y) * m_nx + static_cast<std::uint64_t>(x)];
    }
    // The pixel count of an object; 0 for a label that names none.
    std::int32_t pixelCountForObject(std::int64_t label) const {
        return label >= 0 && static_cast<std::uint64_t>(label) < m_npixels.size()
                   ? m_npixels[static_cast<std::size_t>(label)]
                   : 0;
    }

    // Gives a pixel of no object to object `label`, whose pixel count grows by one; nothing for a
    // pixel that has an object or a label that names none. Only for the search that made the
    // detector, before it hands it out (it adds the lifted cores of faint stars to their objects).
    void adoptPixel(std::uint64_t index, std::int64_t label) {
        if (index >= m_count || m_objects[index] >= 0 || label < 0 ||
            static_cast<std::uint64_t>(label) >= m_npixels.size())
            return;
        m_objects[index] = static_cast<std::int32_t>(label);
        ++m_npixels[static_cast<std::size_t>(label)];
    }

    // Moves the pixels `indices` of one object into a new object, numbered after every other, and
    // answers its number; −1 (and nothing moved) when a pixel belongs to no object. Only for the
    // search that made the detector, before it hands it out (it parts two stars that touch).
    std::int64_t splitObject(std::span<const std::uint64_t> indices) {
        for (const std::uint64_t index : indices)
            if (index >= m_count || m_objects[index] < 0)
                return -1;
        const auto label = static_cast<std::int32_t>(m_npixels.size());
        m_npixels.push_back(0);
        for (const std::uint64_t index : indices) {
            --m_npixels[static_cast<std::size_t>(m_objects[index])];
            m_objects[index] = label;
            ++m_npixels.back();
        }
        return label;
    }

private:
    StructureDetector() = default;

    std::uint64_t m_nx = 0;
    std::uint64_t m_ny = 0;
    // Not zeroed when made: the labelling bands write every label, each on its own thread. The
    // memory comes from the compute storage pool, so that the labels of one plane take the pages
    // of the plane before.
    device::StorageBlock m_storage;
    std::int32_t* m_objects = nullptr;
    std::uint64_t m_count = 0;
    std::vector<std::int32_t> m_npixels;
};

} // namespace nl
