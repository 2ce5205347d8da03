#pragma once

// Moving pixels between pixel buffers (or plain rows) and textures: the part a texture loader
// and the image library's lane routines play on other platforms. Every copy walks rows in
// parallel bands and honours the row stride on both sides; read-backs into pixel buffers write
// straight into the buffer's own new storage, so a plane is never copied twice.
//
// Plain functions for any thread; the textures must not be written meanwhile.

#include "image/PixelBuffer.h"
#include "platform/Error.h"
#include "platform/device/Device.h"

#include <memory>

namespace nl {

// What a texture made from CPU data is like: by default readable by kernels and by the CPU.
struct NLCTextureLoaderOptions {
    std::uint64_t usage = device::TextureUsageShaderRead;
    device::StorageMode storageMode = device::StorageMode::Managed;
};

namespace texturetransfer {

// A new texture of the format and size holding `height` rows of `width` texels taken from
// `source`, rows `sourceBytesPerRow` apart. Works for private textures too (it is the device's
// own upload). Fails for a stride shorter than a row or when no texture can be made.
[[nodiscard]] Expected<device::TexturePtr> newTexture(const device::Device& device,
                                                       device::PixelFormat format, const void* source,
                                                       std::uint64_t width, std::uint64_t height,
                                                       std::uint64_t sourceBytesPerRow,
                                                       const NLCTextureLoaderOptions& options);

// A new pixel buffer of width × height from lane `lane` (0 to 3) of RGBA32Float rows, or from
// R32Float rows (the lane is then ignored), rows `sourceBytesPerRow` apart.
[[nodiscard]] Expected<std::shared_ptr<PixelBuffer>>
newPixelBuffer(device::PixelFormat format, const std::byte* source, std::uint64_t sourceBytesPerRow,
               std::uint64_t width, std::uint64_t height, std::uint64_t lane);

// The same from a CPU-readable texture; fails for private textures and other formats.
[[nodiscard]] Expected<std::shared_ptr<PixelBuffer>> newPixelBuffer(device::Texture& texture,
                                                                    std::uint64_t lane);

// One lane of float rows where they lie: `width` samples a row, `step` floats apart, rows
// `rowStride` floats apart, starting at `first`.
struct LaneRows {
    const float* first = nullptr;
    std::uint64_t width = 0, height = 0;
    std::uint64_t rowStride = 0, step = 1;
};

// Lane `lane` (0 to 3) of a CPU-readable RGBA32Float texture, or the plane of an R32Float one
// (the lane is then ignored), to be read in place without a copy: valid while the texture lives
// and nothing writes it. Fails for private textures and other formats.
[[nodiscard]] Expected<LaneRows> laneRows(device::Texture& texture, std::uint64_t lane);

} // namespace texturetransfer
} // namespace nl
