#pragma once

// The small value types of the CPU compute device: pixel formats of textures, sizes and regions,
// storage modes, usage bits, purgeable states and the 4-lane float vector kernels compute with.
// The numbers of the enumerations are the ones stored and compared elsewhere in the program
// (pixel format 55 is one gray float channel, 125 four float lanes), so they never change.
//
// Plain values for any thread.

#include <cstdint>

#include <QString>

namespace nl::device {

// Four 32-bit float lanes (r, g, b, a) in one SSE register; element-wise arithmetic with the
// ordinary operators, lanes read and written with [0] to [3].
using float4 = float __attribute__((vector_size(16)));
// Four 32-bit signed integer lanes; comparisons of float4 values give this type (−1 true, 0 false).
using int4 = std::int32_t __attribute__((vector_size(16)));

enum class PixelFormat : std::uint64_t {
    Invalid = 0,
    R32Float = 55,     // one float lane; read as (r, 0, 0, 1)
    BGRA8Unorm = 80,   // four bytes b, g, r, a in memory; read as (r, g, b, a) / 255
    RGBA16Float = 115, // four half floats
    RGBA32Float = 125, // four float lanes
};

// Bytes of one texel: 4, 4, 8, 16 for the formats above; 0 for any other number.
std::uint64_t bytesPerPixel(PixelFormat format);
// "R32Float" and so on; the number for formats without a name.
QString pixelFormatName(PixelFormat format);

// Rows of textures start 64 bytes apart at least (one cache line), so row loops never share a
// line between two bands.
inline constexpr std::uint64_t kRowAlignment = 64;

// The row stride a texture of this width uses: width × bytes per pixel rounded up to 64.
std::uint64_t alignedBytesPerRow(PixelFormat format, std::uint64_t width);

struct Size3 {
    std::uint64_t width = 1;
    std::uint64_t height = 1;
    std::uint64_t depth = 1;
    std::uint64_t count() const { return width * height * depth; }
    bool operator==(const Size3&) const = default;
};

// A rectangle of texels.
struct TextureRegion {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    bool operator==(const TextureRegion&) const = default;
};

// Who may touch the memory: Shared and Managed are readable and writable from the CPU; Private
// memory belongs to the device alone (kernels and blits), and CPU reads and writes of it fail.
enum class StorageMode : std::uint64_t { Shared = 0, Managed = 1, Private = 2 };

// Bits of a texture's usage.
enum TextureUsage : std::uint64_t {
    TextureUsageUnknown = 0,
    TextureUsageShaderRead = 1,
    TextureUsageShaderWrite = 2,
};

// KeepCurrent only asks for the state. Empty gives the memory back at once; the contents are
// then undefined (here: the no-data pattern once the memory is made again on the next use).
enum class PurgeableState : std::uint64_t { KeepCurrent = 1, NonVolatile = 2, Volatile = 3, Empty = 4 };

} // namespace nl::device
