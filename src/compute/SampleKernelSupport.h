#pragma once

// Small pieces shared by the calibration, correction, surface and stack kernels: the validity
// test on floats and float4 lanes, selection, the no-data value, and a read-only view of one lane
// of a texture as a plane of floats (for kernels that look at neighbours). Internal to the
// compute library.

#include "image/SampleValues.h"
#include "platform/device/Kernel.h"

#include <cstring>
#include <memory>
#include <vector>

namespace nl::kernels {

using device::float4;
using device::int4;

inline constexpr float kInvalidSample = noDataSample();
inline constexpr float4 kInvalid4 = {kInvalidSample, kInvalidSample, kInvalidSample, kInvalidSample};

// Valid: magnitude at most 2^97 (NaN fails both comparisons). Branch-free, so loops vectorise.
inline bool valid(float v) {
    return (v <= kAbsentSample) & (v >= -kAbsentSample);
}
inline int4 valid(float4 v) {
    constexpr float4 limit = {kAbsentSample, kAbsentSample, kAbsentSample, kAbsentSample};
    return (v <= limit) & (v >= -limit);
}

inline bool both(bool a, bool b) {
    return a & b;
}
inline int4 both(int4 a, int4 b) {
    return a & b;
}

inline bool positive(float v) {
    return v > 0.0f;
}
inline int4 positive(float4 v) {
    return v > float4{0, 0, 0, 0};
}

// v where the condition holds, the no-data value elsewhere.
inline float orInvalid(bool condition, float v) {
    return condition ? v : kInvalidSample;
}
inline float4 orInvalid(int4 condition, float4 v) {
    return condition ? v : kInvalid4;
}

inline float4 splat(float v) {
    return float4{v, v, v, v};
}

// Four consecutive floats from memory of any alignment, and back.
inline float4 load4(const float* p) {
    float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store4(float* p, float4 v) {
    std::memcpy(p, &v, sizeof v);
}

// The texture is at least as large as the grid the kernel writes.
inline bool covers(const device::TextureRows& texture, const device::TextureRows& output) {
    return texture.width >= output.width && texture.height >= output.height;
}

// One lane of a texture as a plane of floats: R32Float and RGBA32Float are viewed in place,
// other formats through a float4 copy made once per dispatch.
class LanePlane {
public:
    LanePlane() = default;
    // The lanes a kernel works on: 1 for one-channel textures, 3 (colour) otherwise.
    static int laneCount(const device::TextureRows& texture) {
        return texture.format == device::PixelFormat::R32Float ? 1 : 3;
    }
    // A copy of a texture in a format that cannot be viewed in place; null when not needed.
    static std::shared_ptr<std::vector<float4>> convertedCopy(const device::TextureRows& texture) {
        if (texture.format == device::PixelFormat::R32Float ||
            texture.format == device::PixelFormat::RGBA32Float)
            return nullptr;
        auto copy = std::make_shared<std::vector<float4>>(texture.width * texture.height);
        for (std::uint64_t y = 0; y < texture.height; ++y)
            device::loadRow(texture, y, 0, texture.width, copy->data() + y * texture.width);
        return copy;
    }

    LanePlane(const device::TextureRows& texture, const std::vector<float4>* copy, int lane)
        : m_width(std::int64_t(texture.width)), m_height(std::int64_t(texture.height)) {
        if (copy) {
            m_base = reinterpret_cast<const float*>(copy->data()) + lane;
            m_rowStride = texture.width * 4;
            m_pixelStride = 4;
        } else {
            const bool gray = texture.format == device::PixelFormat::R32Float;
            m_base = reinterpret_cast<const float*>(texture.base) + (gray ? 0 : lane);
            m_rowStride = texture.bytesPerRow / sizeof(float);
            m_pixelStride = gray ? 1 : 4;
        }
    }

    std::int64_t width() const { return m_width; }
    std::int64_t height() const { return m_height; }
    bool inside(std::int64_t x, std::int64_t y) const {
        return x >= 0 && y >= 0 && x < m_width && y < m_height;
    }
    float at(std::int64_t x, std::int64_t y) const {
        return m_base[std::uint64_t(y) * m_rowStride + std::uint64_t(x) * m_pixelStride];
    }

private:
    const float* m_base = nullptr;
    std::uint64_t m_rowStride = 0;
    std::uint64_t m_pixelStride = 1;
    std::int64_t m_width = 0;
    std::int64_t m_height = 0;
};

} // namespace nl::kernels
