#include "platform/device/Kernel.h"

namespace nl::device {

TextureRows Arguments::textureRows(std::size_t index) const {
    Texture* t = texture(index);
    if (!t)
        return {};
    std::byte* base = t->deviceBytes();
    if (!base)
        return {};
    return {base, t->bytesPerRow(), t->width(), t->height(), t->pixelFormat()};
}

std::span<const std::byte> Arguments::bytes(std::size_t index) const {
    return index < m_bytes.size() ? std::span<const std::byte>(m_bytes[index]) : std::span<const std::byte>();
}

std::span<std::byte> Arguments::mutableBytes(std::size_t index) const {
    return index < m_bytes.size() && m_writable[index] ? m_bytes[index] : std::span<std::byte>();
}

Error kernelError(const QString& kernel, const QString& reason) {
    return Error::nightloom(Error::adjustmentError, QStringLiteral("Kernel %1: %2").arg(kernel, reason));
}

void loadRow(const TextureRows& texture, std::uint64_t y, std::uint64_t x, std::uint64_t n, float4* out) {
    const std::byte* row = texture.row(y);
    switch (texture.format) {
    case PixelFormat::R32Float: {
        const float* p = reinterpret_cast<const float*>(row) + x;
        for (std::uint64_t i = 0; i < n; ++i)
            out[i] = float4{p[i], 0.0f, 0.0f, 1.0f};
        return;
    }
    case PixelFormat::RGBA32Float:
        std::memcpy(out, reinterpret_cast<const float4*>(row) + x, n * sizeof(float4));
        return;
    case PixelFormat::RGBA16Float:
        qFloatFromFloat16(reinterpret_cast<float*>(out), reinterpret_cast<const qfloat16*>(row) + 4 * x,
                          static_cast<qsizetype>(4 * n));
        return;
    case PixelFormat::BGRA8Unorm:
        for (std::uint64_t i = 0; i < n; ++i)
            out[i] = Texel<PixelFormat::BGRA8Unorm>::load(row, x + i);
        return;
    case PixelFormat::Invalid:
        break;
    }
}

void storeRow(const TextureRows& texture, std::uint64_t y, std::uint64_t x, std::uint64_t n,
              const float4* in) {
    std::byte* row = texture.row(y);
    switch (texture.format) {
    case PixelFormat::R32Float: {
        float* p = reinterpret_cast<float*>(row) + x;
        for (std::uint64_t i = 0; i < n; ++i)
            p[i] = in[i][0];
        return;
    }
    case PixelFormat::RGBA32Float:
        std::memcpy(reinterpret_cast<float4*>(row) + x, in, n * sizeof(float4));
        return;
    case PixelFormat::RGBA16Float:
        qFloatToFloat16(reinterpret_cast<qfloat16*>(row) + 4 * x, reinterpret_cast<const float*>(in),
                        static_cast<qsizetype>(4 * n));
        return;
    case PixelFormat::BGRA8Unorm:
        for (std::uint64_t i = 0; i < n; ++i)
            Texel<PixelFormat::BGRA8Unorm>::store(row, x + i, in[i]);
        return;
    case PixelFormat::Invalid:
        break;
    }
}

} // namespace nl::device
