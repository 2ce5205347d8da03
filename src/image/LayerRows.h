#pragma once

// LayerRows: the rows of one layer's channels as normalised values (0 … 1), the common source
// of layer images and of compositing. It checks the layer the way a layer image does (logging
// the same lines), holds a read lock on every buffer it reads for its lifetime, and hands out
// rows as gray values or as RGB pixels of four floats.
//
// Gray layers read their one channel's buffer whatever its visibility; RGB layers read their
// visible channels and give 0 for invisible ones. Samples outside a buffer's storage read as 0.
// Made and used by one thread; its row functions may be called from several threads at once.

#include "image/Normalization.h"
#include "platform/Error.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace nl {

class MOLayer;
class PixelBuffer;

class LayerRows {
public:
    // Fails (with "Layer image not created because …" lines) on a zero size, a channel count
    // that does not fit the layer type, or a missing buffer.
    [[nodiscard]] static Expected<std::unique_ptr<LayerRows>>
    make(const MOLayer& layer, std::uint64_t width, std::uint64_t height, Normalization normalization);
    ~LayerRows();
    LayerRows(const LayerRows&) = delete;
    LayerRows& operator=(const LayerRows&) = delete;

    std::uint64_t width() const { return m_width; }
    std::uint64_t height() const { return m_height; }
    bool isRGB() const { return m_planes.size() == 3; }

    // Each row function reads the n columns [first, first + n) of row r (first + n ≤ width), so
    // that callers need scratch only for what they show.
    // Plane p (0 for gray; 0, 1, 2 for RGB) as normalised values into out[0 … n).
    void planeRow(std::size_t p, std::uint64_t r, std::uint64_t first, std::uint64_t n, float* out) const;
    // Gray values (RGB layers as their luminance 0.30 R + 0.59 G + 0.11 B); `scratch` holds 3 × n
    // floats.
    void grayRow(std::uint64_t r, std::uint64_t first, std::uint64_t n, float* out, float* scratch) const;
    // RGB pixels of four floats (gray replicated; the fourth left alone).
    void rgbRow(std::uint64_t r, std::uint64_t first, std::uint64_t n, float* out) const;

private:
    struct Plane {
        std::shared_ptr<PixelBuffer> buffer; // null: a plane of zeros
        const float* data = nullptr;
        std::uint64_t stride = 0;
        std::uint64_t columns = 0; // readable samples per row
        std::uint64_t rows = 0;    // readable rows
    };
    LayerRows() = default;

    std::uint64_t m_width = 0;
    std::uint64_t m_height = 0;
    Normalization m_normalization;
    std::vector<Plane> m_planes;
};

} // namespace nl
