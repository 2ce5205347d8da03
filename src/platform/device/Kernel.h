#pragma once

// How a compute kernel is written for the CPU device.
//
// A kernel is a plain function that takes the arguments a compute encoder bound (textures,
// buffers, inline argument blocks, grid and thread-group sizes) once per dispatch and returns
// the function that does the work over one band of thread groups. The device cuts the grid into
// bands and runs them on the parallel loop at its width (all performance cores, or one thread);
// the kernel never knows how many bands there are or which thread runs one, so it gives the same
// result on every device:
//
//     Expected<BandFunction> invert(const Arguments& a) {
//         auto in = a.textureRows(0), out = a.textureRows(1);           // bound once
//         if (!in || !out || out.format != PixelFormat::RGBA32Float)
//             return fail(...);
//         BandFunction band = visitFormat(in.format, [&](auto tag) -> BandFunction {
//             using In = Texel<decltype(tag)::value>;                   // one switch per dispatch
//             return [in, out](const Band& band) {                     // no switch per texel
//                 for (auto y = band.yBegin(); y < band.yEnd(); ++y) {
//                     const std::byte* s = in.row(y);
//                     float4* d = out.row<float4>(y);
//                     for (auto x = band.xBegin(); x < band.xEnd(); ++x)
//                         d[x] = 1.0f - In::load(s, x);
//                 }
//             };
//         });
//         if (!band)
//             return fail(kernelError("invert", "unsupported input format"));
//         return band;
//     }
//
// A band is a rectangle of whole thread groups; groups at the right and bottom edges are cut
// to the grid (non-uniform thread groups), so a kernel needs no bounds test beyond the band's
// own begin and end. Kernels that reduce write one record per thread group (groupIndex()) and
// may use the thread-group memory the encoder declared, one scratch block per index for the
// group being worked on, reused from group to group within the band.
//
// Kernels are registered by name in the KernelRegistry (Library.h) and looked up by the
// filters that use them.

#include "platform/Error.h"
#include "platform/device/Buffer.h"
#include "platform/device/ComputeTypes.h"
#include "platform/device/Texture.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <span>
#include <type_traits>
#include <vector>

#include <QFloat16>

namespace nl::device {

inline constexpr std::size_t kMaxTextureBindings = 16;
inline constexpr std::size_t kMaxBufferBindings = 16;
inline constexpr std::size_t kMaxThreadgroupMemoryBindings = 8;

// A texture as a kernel walks it: the device memory, its row stride, size and format. Empty
// (false) when the index was not bound or the memory could not be had.
struct TextureRows {
    std::byte* base = nullptr;
    std::uint64_t bytesPerRow = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    PixelFormat format = PixelFormat::Invalid;

    explicit operator bool() const { return base != nullptr; }
    std::byte* row(std::uint64_t y) const { return base + y * bytesPerRow; }
    template <typename T>
    T* row(std::uint64_t y) const {
        return reinterpret_cast<T*>(base + y * bytesPerRow);
    }
};

// What one dispatch bound. Valid while the kernel's band function runs.
class Arguments {
public:
    Size3 grid;                  // threads in all
    Size3 threadsPerThreadgroup; // threads of one group
    Size3 threadgroups;          // groups along each axis (edge groups cut to the grid)

    Texture* texture(std::size_t index) const {
        return index < m_textures.size() ? m_textures[index] : nullptr;
    }
    // The texture's memory as rows; empty when unbound.
    TextureRows textureRows(std::size_t index) const;
    // The bytes bound at a buffer index: an inline block (setBytes) or a buffer from its offset.
    std::span<const std::byte> bytes(std::size_t index) const;
    // The inline block or buffer at the index as a T; null when unbound or shorter than T.
    template <typename T>
    const T* argument(std::size_t index) const {
        const auto b = bytes(index);
        return b.size() >= sizeof(T) ? reinterpret_cast<const T*>(b.data()) : nullptr;
    }
    // A bound buffer's writable memory from its offset; empty for inline blocks and unbound indices.
    std::span<std::byte> mutableBytes(std::size_t index) const;
    std::size_t threadgroupMemoryLength(std::size_t index) const {
        return index < m_threadgroupMemory.size() ? m_threadgroupMemory[index] : 0;
    }

    // For the encoder.
    std::array<Texture*, kMaxTextureBindings> m_textures{};
    std::array<std::span<std::byte>, kMaxBufferBindings> m_bytes{};
    std::array<bool, kMaxBufferBindings> m_writable{};
    std::array<std::size_t, kMaxThreadgroupMemoryBindings> m_threadgroupMemory{};
};

// One band of thread groups: groups [groupX0, groupX1) × [groupY0, groupY1) of the dispatch.
class Band {
public:
    Size3 grid;
    Size3 threadsPerThreadgroup;
    Size3 threadgroups;
    std::uint64_t groupX0 = 0, groupX1 = 0, groupY0 = 0, groupY1 = 0;

    // The threads (pixels) the band covers, cut to the grid.
    std::uint64_t xBegin() const { return groupX0 * threadsPerThreadgroup.width; }
    std::uint64_t xEnd() const { return std::min(grid.width, groupX1 * threadsPerThreadgroup.width); }
    std::uint64_t yBegin() const { return groupY0 * threadsPerThreadgroup.height; }
    std::uint64_t yEnd() const { return std::min(grid.height, groupY1 * threadsPerThreadgroup.height); }
    // The threads of one group, cut to the grid.
    std::uint64_t groupXBegin(std::uint64_t gx) const { return gx * threadsPerThreadgroup.width; }
    std::uint64_t groupXEnd(std::uint64_t gx) const {
        return std::min(grid.width, (gx + 1) * threadsPerThreadgroup.width);
    }
    std::uint64_t groupYBegin(std::uint64_t gy) const { return gy * threadsPerThreadgroup.height; }
    std::uint64_t groupYEnd(std::uint64_t gy) const {
        return std::min(grid.height, (gy + 1) * threadsPerThreadgroup.height);
    }
    // The linear number of group (gx, gy): gy × groups per row + gx. Where a reduction kernel
    // writes its record.
    std::uint64_t groupIndex(std::uint64_t gx, std::uint64_t gy) const {
        return gy * threadgroups.width + gx;
    }
    // The thread-group memory of an index for the group being worked on (zeroed when the band
    // starts, not between groups); empty when none was declared.
    std::span<std::byte> threadgroupMemory(std::size_t index) const {
        return index < m_scratch.size() ? m_scratch[index] : std::span<std::byte>();
    }

    std::array<std::span<std::byte>, kMaxThreadgroupMemoryBindings> m_scratch{};
};

using BandFunction = std::function<void(const Band&)>;
// Binds once per dispatch; a failure (a missing or unsupported texture, a short argument block)
// ends the command buffer with that error.
using Kernel = std::function<Expected<BandFunction>(const Arguments&)>;

// A failure of binding, for kernels: "Kernel %1: %2".
Error kernelError(const QString& kernel, const QString& reason);

// --- Texel access, one template per format, so a kernel picks its loops once per dispatch.

template <PixelFormat F>
struct FormatTag {
    static constexpr PixelFormat value = F;
};

template <PixelFormat F>
struct Texel;

template <>
struct Texel<PixelFormat::R32Float> {
    // One-channel textures read as (r, 0, 0, 1).
    static float4 load(const std::byte* row, std::uint64_t x) {
        return float4{reinterpret_cast<const float*>(row)[x], 0.0f, 0.0f, 1.0f};
    }
    static void store(std::byte* row, std::uint64_t x, float4 v) { reinterpret_cast<float*>(row)[x] = v[0]; }
};

template <>
struct Texel<PixelFormat::RGBA32Float> {
    static float4 load(const std::byte* row, std::uint64_t x) {
        return reinterpret_cast<const float4*>(row)[x];
    }
    static void store(std::byte* row, std::uint64_t x, float4 v) { reinterpret_cast<float4*>(row)[x] = v; }
};

template <>
struct Texel<PixelFormat::BGRA8Unorm> {
    static float4 load(const std::byte* row, std::uint64_t x) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(row) + 4 * x;
        return float4{float(p[2]), float(p[1]), float(p[0]), float(p[3])} * (1.0f / 255.0f);
    }
    static void store(std::byte* row, std::uint64_t x, float4 v) {
        auto* p = reinterpret_cast<std::uint8_t*>(row) + 4 * x;
        auto unorm = [](float f) {
            f = f > 0.0f ? (f < 1.0f ? f : 1.0f) : 0.0f; // NaN gives 0
            return static_cast<std::uint8_t>(std::lrintf(f * 255.0f));
        };
        p[0] = unorm(v[2]);
        p[1] = unorm(v[1]);
        p[2] = unorm(v[0]);
        p[3] = unorm(v[3]);
    }
};

template <>
struct Texel<PixelFormat::RGBA16Float> {
    static float4 load(const std::byte* row, std::uint64_t x) {
        float4 v;
        qFloatFromFloat16(reinterpret_cast<float*>(&v), reinterpret_cast<const qfloat16*>(row) + 4 * x, 4);
        return v;
    }
    static void store(std::byte* row, std::uint64_t x, float4 v) {
        qFloatToFloat16(reinterpret_cast<qfloat16*>(row) + 4 * x, reinterpret_cast<const float*>(&v), 4);
    }
};

// Calls fn(FormatTag<F>{}) for the texture formats the device knows and returns what it returns;
// an unknown format returns a default-constructed result (an empty BandFunction).
template <typename Fn>
auto visitFormat(PixelFormat format, Fn&& fn) {
    switch (format) {
    case PixelFormat::R32Float:
        return fn(FormatTag<PixelFormat::R32Float>{});
    case PixelFormat::RGBA32Float:
        return fn(FormatTag<PixelFormat::RGBA32Float>{});
    case PixelFormat::BGRA8Unorm:
        return fn(FormatTag<PixelFormat::BGRA8Unorm>{});
    case PixelFormat::RGBA16Float:
        return fn(FormatTag<PixelFormat::RGBA16Float>{});
    case PixelFormat::Invalid:
        break;
    }
    return decltype(fn(FormatTag<PixelFormat::R32Float>{})){};
}

// Row forms with one switch per row, for kernels that take any format without instantiating
// their loops per format: n texels from column x of row y into `out`, or from `in` into the row.
// RGBA16Float converts with Qt's bulk half-float routines.
void loadRow(const TextureRows& texture, std::uint64_t y, std::uint64_t x, std::uint64_t n, float4* out);
void storeRow(const TextureRows& texture, std::uint64_t y, std::uint64_t x, std::uint64_t n,
              const float4* in);
// As storeRow, but into BGRA8Unorm each value is first rounded to the nearest half float: the row
// then holds exactly what storing into RGBA16Float and copying that into BGRA8Unorm would give, so
// a pass that writes 8-bit texels at once shows what its half-float output would. `in` is
// rounded in place.
void storeRowThroughHalves(const TextureRows& texture, std::uint64_t y, std::uint64_t x, std::uint64_t n,
                           float4* in);

} // namespace nl::device
