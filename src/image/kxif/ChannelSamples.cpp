/*
 * Copies the overlap of a locked float plane and a tightly packed destination one row at a time,
 * because source rows advance by rowBytes and destination rows by width floats.
 */
#include "image/kxif/ChannelSamples.h"

#include "image/PixelBuffer.h"

#include <algorithm>
#include <cstring>

namespace nl {

void copyChannelSamples(const PixelBuffer& buffer, float* destination, std::uint64_t width,
                        std::uint64_t height) {
    const PixelBuffer::ReadLock lock(buffer);
    const PlaneDescriptor plane = buffer.buffer();
    // A failed lock or absent storage leaves the destination untouched.
    if (!lock.ok() || !plane.data)
        return;
    const std::uint64_t rows = std::min(height, plane.height);
    const std::uint64_t columns = std::min(width, plane.width);
    const auto* source = static_cast<const unsigned char*>(plane.data);
    for (std::uint64_t y = 0; y < rows; ++y)
        std::memcpy(destination + y * width, source + y * plane.rowBytes, columns * sizeof(float));
}

} // namespace nl
