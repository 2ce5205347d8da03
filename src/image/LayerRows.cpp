/*
 * Checks a layer and serves its channel samples row by row as normalised floats. The factory turns
 * each channel into a plane that holds its locked buffer and readable extent, and the row
 * functions then work from those planes alone. They clip each request to the extent, normalise
 * what exists and fill the rest with zeros. The destructor gives the read locks back, so sample
 * pointers stay usable for as long as the object lives.
 */
#include "image/LayerRows.h"

#include "image/BlendModes.h"
#include "image/MOChannel.h"
#include "image/MOLayer.h"
#include "image/PixelBuffer.h"
#include "platform/DeveloperLog.h"

#include <algorithm>
#include <cstring>

namespace nl {

namespace {

// The specific reason goes to the developer log only; the caller gets the same general message for
// every failure.
Error layerImageError(const QString& line) {
    devlog::error(line);
    return Error::nightloom(Error::internalError, QStringLiteral("The layer image could not be made."));
}

} // namespace

Expected<std::unique_ptr<LayerRows>> LayerRows::make(const MOLayer& layer, std::uint64_t width,
                                                     std::uint64_t height, Normalization normalization) {
    if (width == 0 || height == 0)
        return fail(
            layerImageError(QStringLiteral("Layer image not created because it has zero dimensions")));
    const auto channels = layer.channels();
    const std::int64_t type = layer.layerType();
    const std::int64_t expected = MOLayer::numberOfChannelsForLayerType(type);
    // The zero test matters for a type that expects no channels: an empty layer would match it,
    // and the row functions would then index plane 0 of an empty vector.
    if (static_cast<std::int64_t>(channels.size()) != expected || expected == 0)
        return fail(layerImageError(QStringLiteral(
            "Layer image not created because it does not have the expected number of channels")));

    // The constructor is private, so std::make_unique cannot reach it. Owning the object from here
    // on also means that a later failure runs the destructor, which unlocks the planes already
    // added.
    std::unique_ptr<LayerRows> rows(new LayerRows);
    rows->m_width = width;
    rows->m_height = height;
    rows->m_normalization = normalization;
    for (std::size_t c = 0; c < channels.size(); ++c) {
        Plane plane;
        // A gray layer draws its channel whatever its visibility; RGB planes of invisible
        // channels stay 0.
        const bool drawn = type == 1 || channels[c]->isVisible();
        if (drawn) {
            plane.buffer = channels[c]->pixelBuffer();
            if (!plane.buffer)
                return fail(
                    layerImageError(QStringLiteral("Layer image not created because of invalid pixel data")));
            plane.buffer->lockData();
            const PlaneDescriptor d = plane.buffer->buffer();
            plane.data = static_cast<const float*>(d.data);
            // Bytes become a count of 4-byte floats, so 4096 bytes per row give a stride of 1024.
            plane.stride = d.rowBytes / 4;
            plane.columns = plane.data ? std::min(width, d.width) : 0;
            plane.rows = plane.data ? std::min(height, d.height) : 0;
        }
        // Undrawn channels are added too, as empty planes, so that plane indexes match channel
        // indexes and isRGB() can go by the count.
        rows->m_planes.push_back(std::move(plane));
    }
    return rows;
}

LayerRows::~LayerRows() {
    for (const Plane& plane : m_planes) {
        if (plane.buffer)
            plane.buffer->unlockData();
    }
}

void LayerRows::planeRow(std::size_t p, std::uint64_t r, std::uint64_t first, std::uint64_t n,
                         float* out) const {
    const Plane& plane = m_planes[p];
    // Samples beyond the plane's storage read as 0.
    const std::uint64_t readable =
        r < plane.rows && first < plane.columns ? std::min(n, plane.columns - first) : 0;
    // With 80 columns, first = 70 and n = 20, 10 samples are read and 10 zeroed. Testing first
    // against the columns beforehand keeps the unsigned subtraction from wrapping.
    if (readable)
        m_normalization.row(plane.data + r * plane.stride + first, out, readable);
    // These zeros bypass the normalisation, so they stay 0 whatever its range.
    if (readable < n)
        std::memset(out + readable, 0, (n - readable) * sizeof(float));
}

void LayerRows::grayRow(std::uint64_t r, std::uint64_t first, std::uint64_t n, float* out,
                        float* scratch) const {
    // A gray layer never touches the scratch space.
    if (!isRGB()) {
        planeRow(0, r, first, n, out);
        return;
    }
    float* red = scratch;
    float* green = scratch + n;
    float* blue = scratch + 2 * n;
    planeRow(0, r, first, n, red);
    planeRow(1, r, first, n, green);
    planeRow(2, r, first, n, blue);
    for (std::uint64_t i = 0; i < n; ++i)
        out[i] = luminance({red[i], green[i], blue[i]});
}

void LayerRows::rgbRow(std::uint64_t r, std::uint64_t first, std::uint64_t n, float* out) const {
    for (std::size_t p = 0; p < 3; ++p) {
        // Gray layers read plane 0 three times, once for each colour component.
        const Plane& plane = m_planes[isRGB() ? p : 0];
        const std::uint64_t readable =
            r < plane.rows && first < plane.columns ? std::min(n, plane.columns - first) : 0;
        if (readable)
            m_normalization.stridedRow(plane.data + r * plane.stride + first, out + p, readable, 4);
        for (std::uint64_t i = readable; i < n; ++i)
            out[4 * i + p] = 0.0f;
    }
}

} // namespace nl
