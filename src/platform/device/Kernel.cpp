/*
 * Gives kernels access to their bound arguments and moves rows of texels between a texture's
 * stored format and float4 lanes. Lookups answer an unusable binding with an empty value instead
 * of failing. The row functions check no bounds: the caller keeps y inside the texture and x + n
 * inside the row.
 */
#include "platform/device/Kernel.h"

#include <algorithm>

namespace nl::device {

TextureRows Arguments::textureRows(std::size_t index) const {
    Texture* t = texture(index);
    if (!t)
        return {};
    // A bound texture may still yield no memory; the result is then the same empty rows as for no
    // texture.
    std::byte* base = t->deviceBytes();
    if (!base)
        return {};
    return {base, t->bytesPerRow(), t->width(), t->height(), t->pixelFormat()};
}

std::span<const std::byte> Arguments::bytes(std::size_t index) const {
    return index < m_bytes.size() ? std::span<const std::byte>(m_bytes[index]) : std::span<const std::byte>();
}

std::span<std::byte> Arguments::mutableBytes(std::size_t index) const {
    // A read-only binding gives the same empty span as an index out of range. The size test comes
    // first because it also guards the read of m_writable.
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
        // Positions count texels but the conversion counts halves, hence the factor 4: x = 3 and n
        // = 2 read halves 12 to 19.
        qFloatFromFloat16(reinterpret_cast<float*>(out), reinterpret_cast<const qfloat16*>(row) + 4 * x,
                          static_cast<qsizetype>(4 * n));
        return;
    case PixelFormat::BGRA8Unorm:
        for (std::uint64_t i = 0; i < n; ++i)
            out[i] = Texel<PixelFormat::BGRA8Unorm>::load(row, x + i);
        return;
    // Nothing is written to `out` here, so it keeps its earlier contents.
    case PixelFormat::Invalid:
        break;
    }
}

namespace {

// Texel<BGRA8Unorm>::store four lanes at a time: limited to [0, 1] (NaN gives 0), times 255,
// rounded to the nearest whole number with ties to even as lrintf rounds (adding and taking away
// 2^23 leaves the rounded value of anything below it).
void storeBGRA8(std::byte* row, std::uint64_t x, std::uint64_t n, const float4* in) {
    using Ints4 = std::int32_t __attribute__((vector_size(16)));
    std::byte* p = row + 4 * x;
    for (std::uint64_t i = 0; i < n; ++i) {
        // The lower limit must come first: comparisons with NaN are false, which picks 0 here but
        // would pick 1 in the upper limit.
        float4 f = in[i] > 0.0f ? in[i] : float4{0, 0, 0, 0};
        f = f < 1.0f ? f : float4{1, 1, 1, 1};
        // For 0.5 the product is 127.5; floats from 2^23 on are whole numbers, so the sum goes to
        // the even neighbour and 128 remains. If relaxed float math cancelled the two terms, the
        // conversion below would cut it to 127.
        f = (f * 255.0f + 0x1p23f) - 0x1p23f;
        const Ints4 v = __builtin_convertvector(f, Ints4);
        const std::uint8_t texel[4] = {std::uint8_t(v[2]), std::uint8_t(v[1]), std::uint8_t(v[0]),
                                       std::uint8_t(v[3])};
        std::memcpy(p + 4 * i, texel, sizeof texel);
    }
}

} // namespace

// Rounds to half precision before the bytes are made, which can change the result: 0.49996 becomes
// the half 0.5 and is stored as 128, where storeRow alone gives 127. For BGRA8Unorm the caller's
// `in` is overwritten with the rounded values; other formats go straight to storeRow.
void storeRowThroughHalves(const TextureRows& texture, std::uint64_t y, std::uint64_t x, std::uint64_t n,
                           float4* in) {
    if (texture.format == PixelFormat::BGRA8Unorm) {
        constexpr std::uint64_t chunk = 256;
        qfloat16 halves[4 * chunk];
        // Pieces of 256 texels keep the stack array at a fixed size: n = 600 runs as 256, 256 and
        // 88.
        for (std::uint64_t start = 0; start < n; start += chunk) {
            const std::uint64_t m = std::min(chunk, n - start);
            auto* lanes = reinterpret_cast<float*>(in + start);
            qFloatToFloat16(halves, lanes, qsizetype(4 * m));
            qFloatFromFloat16(lanes, halves, qsizetype(4 * m));
        }
    }
    storeRow(texture, y, x, n, in);
}

void storeRow(const TextureRows& texture, std::uint64_t y, std::uint64_t x, std::uint64_t n,
              const float4* in) {
    std::byte* row = texture.row(y);
    switch (texture.format) {
    case PixelFormat::R32Float: {
        float* p = reinterpret_cast<float*>(row) + x;
        // Just the first lane is kept; the other three are dropped.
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
        storeBGRA8(row, x, n, in);
        return;
    case PixelFormat::Invalid:
        break;
    }
}

} // namespace nl::device
