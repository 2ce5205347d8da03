#pragma once

// The row loop of resampling through a polynomial mapping. The image document's CPU resampling
// (Resampling.h) and the compute library's transform kernels both call resampleRow(), so an
// image resampled either way has the same samples.
//
// For every output sample (x, y) the mapping gives the input position it takes, evaluated at
// the output sample's centre (x + ½, y + ½) in coordinates where input sample i covers
// [i, i + 1):
//   Translation  X = x + c[0]
//   Linear       X = c[0] + c[1]·x + c[2]·y
//   Quadratic    the linear terms + c[3]·x² + c[4]·x·y + c[5]·y²
//   Cubic        the quadratic terms + c[6]·x³ + c[7]·x²·y + c[8]·x·y² + c[9]·y³
// (the term order of SurfaceFit's polynomials), and likewise Y with its own coefficients.
// A position outside [0, width) × [0, height) (NaN included) gives the `outside` value. Nearest
// takes the sample that holds the position; bilinear weighs the four samples around it by their
// centres, repeating the edge samples at the border. Where one of the four is invalid
// (image/SampleValues.h: never written, NaN, beyond 2^97) the bilinear sample is the no-data
// pattern, lane by lane: a weighed share of the no-data value would pass for a huge valid sample
// (a picture already placed on a larger canvas, resampled again, would get such a rim).
//
// Sources are small values with `width`, `height` (samples, signed) and `at(i, j)`, the sample
// as a float or a float4 (every lane interpolated alike). Header-only templates for any thread.

#include "image/SampleValues.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace nl {

enum class Interpolation : std::int64_t { Nearest = 0, Bilinear = 1 };

namespace resampling {

enum class Model : std::int64_t { Translation = 0, Linear = 1, Quadratic = 2, Cubic = 3 };

// Coefficients of one axis; a model reads its first 1, 3, 6 or 10.
using Polynomial = std::array<float, 10>;

constexpr std::size_t termCount(Model model) {
    switch (model) {
    case Model::Translation:
        return 1;
    case Model::Linear:
        return 3;
    case Model::Quadratic:
        return 6;
    case Model::Cubic:
        return 10;
    }
    return 0;
}

// A plane of samples of type V (float or float4), rows `rowStride` samples apart.
template <typename V>
struct Plane {
    const V* data = nullptr;
    std::ptrdiff_t rowStride = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;

    V at(std::int64_t i, std::int64_t j) const { return data[j * rowStride + i]; }
};

// One lane of a float4 source, as a float source.
template <typename Source>
struct Lane {
    Source source;
    int lane = 0;
    std::int64_t width = source.width;
    std::int64_t height = source.height;

    float at(std::int64_t i, std::int64_t j) const { return source.at(i, j)[lane]; }
};

namespace detail {

// floor() for the positions the loop reaches (well inside the 64-bit range), without a call.
inline std::int64_t floorToInt(float v) {
    const auto t = static_cast<std::int64_t>(v);
    return t - (static_cast<float>(t) > v ? 1 : 0);
}

inline std::int64_t clampIndex(std::int64_t i, std::int64_t last) {
    return i < 0 ? 0 : (i > last ? last : i);
}

// The terms of one axis beyond the linear ones.
template <Model M>
inline float higherTerms(const Polynomial& c, float x, float y) {
    if constexpr (M == Model::Quadratic || M == Model::Cubic) {
        float v = c[3] * x * x + c[4] * x * y + c[5] * y * y;
        if constexpr (M == Model::Cubic)
            v += c[6] * x * x * x + c[7] * x * x * y + c[8] * x * y * y + c[9] * y * y * y;
        return v;
    } else {
        return 0.0f;
    }
}

using Lanes = float __attribute__((vector_size(16)));
using IntLanes = std::int32_t __attribute__((vector_size(16)));

// The blend of four samples, or the no-data pattern where one of them is invalid.
inline float validBlend(float blend, float a, float b, float c, float d) {
    return isValidSample(a) & isValidSample(b) & isValidSample(c) & isValidSample(d) ? blend : noDataSample();
}
inline Lanes validBlend(Lanes blend, Lanes a, Lanes b, Lanes c, Lanes d) {
    const Lanes limit = Lanes{} + kAbsentSample;
    const auto inRange = [&](Lanes v) { return (v <= limit) & (v >= -limit); }; // NaN fails
    const IntLanes valid = inRange(a) & inRange(b) & inRange(c) & inRange(d);
    const IntLanes noData = IntLanes{} + static_cast<std::int32_t>(kNoDataPattern);
    return std::bit_cast<Lanes>((std::bit_cast<IntLanes>(blend) & valid) | (noData & ~valid));
}

// The sample of one position, (X, Y) inside the input.
template <Interpolation K, typename Source>
inline auto sampleAt(const Source& in, float X, float Y) {
    if constexpr (K == Interpolation::Nearest) {
        return in.at(static_cast<std::int64_t>(X), static_cast<std::int64_t>(Y));
    } else {
        const float fx = X - 0.5f;
        const float fy = Y - 0.5f;
        const std::int64_t i = floorToInt(fx);
        const std::int64_t j = floorToInt(fy);
        const float tx = fx - static_cast<float>(i);
        const float ty = fy - static_cast<float>(j);
        const std::int64_t i0 = clampIndex(i, in.width - 1);
        const std::int64_t i1 = clampIndex(i + 1, in.width - 1);
        const std::int64_t j0 = clampIndex(j, in.height - 1);
        const std::int64_t j1 = clampIndex(j + 1, in.height - 1);
        const auto a = in.at(i0, j0), b = in.at(i1, j0), c = in.at(i0, j1), d = in.at(i1, j1);
        const auto top = a + (b - a) * tx;
        const auto bottom = c + (d - c) * tx;
        return validBlend(top + (bottom - top) * ty, a, b, c, d);
    }
}

// Four neighbouring samples of a float plane at once, when all four positions and (bilinear)
// all their neighbours lie inside: the same arithmetic as sampleAt() lane by lane, so a sample
// has one value whichever way it is computed. False (nothing written) otherwise.
template <Interpolation K>
inline bool sampleFourInside(const Plane<float>& in, Lanes X, Lanes Y, float* out, std::ptrdiff_t outStep) {
    IntLanes i, j;
    Lanes tx{}, ty{};
    const float width = static_cast<float>(in.width);
    const float height = static_cast<float>(in.height);
    if constexpr (K == Interpolation::Nearest) {
        // The ranges are tested on the floats (NaN fails), so the conversions cannot overflow.
        const IntLanes inside = (X >= 0.0f) & (X < width) & (Y >= 0.0f) & (Y < height);
        if (!(inside[0] & inside[1] & inside[2] & inside[3]))
            return false;
        i = __builtin_convertvector(X, IntLanes);
        j = __builtin_convertvector(Y, IntLanes);
    } else {
        const Lanes fx = X - 0.5f;
        const Lanes fy = Y - 0.5f;
        // Every neighbour inside: no edge sample repeated, truncation is floor.
        const IntLanes inside = (fx >= 0.0f) & (fx < width - 1.0f) & (fy >= 0.0f) & (fy < height - 1.0f);
        if (!(inside[0] & inside[1] & inside[2] & inside[3]))
            return false;
        i = __builtin_convertvector(fx, IntLanes);
        j = __builtin_convertvector(fy, IntLanes);
        tx = fx - __builtin_convertvector(i, Lanes);
        ty = fy - __builtin_convertvector(j, Lanes);
    }
    Lanes a, b, c, d;
    for (int l = 0; l < 4; ++l) {
        const float* p = in.data + static_cast<std::ptrdiff_t>(j[l]) * in.rowStride + i[l];
        a[l] = p[0];
        if constexpr (K == Interpolation::Bilinear) {
            b[l] = p[1];
            c[l] = p[in.rowStride];
            d[l] = p[in.rowStride + 1];
        }
    }
    Lanes result;
    if constexpr (K == Interpolation::Nearest) {
        result = a;
    } else {
        const Lanes top = a + (b - a) * tx;
        const Lanes bottom = c + (d - c) * tx;
        result = validBlend(top + (bottom - top) * ty, a, b, c, d);
    }
    for (int l = 0; l < 4; ++l)
        out[l * outStep] = result[l];
    return true;
}

} // namespace detail

// Fills n output samples of row y from column x0 on: out[k · outStep] is the sample of column
// x0 + k.
template <Interpolation K, Model M, typename Source, typename V>
void resampleRow(const Source& in, V* out, std::ptrdiff_t outStep, std::uint64_t x0, std::uint64_t n,
                 std::uint64_t y, const Polynomial& ax, const Polynomial& ay, V outside) {
    const float fwidth = static_cast<float>(in.width);
    const float fheight = static_cast<float>(in.height);
    const float yc = static_cast<float>(y) + 0.5f;
    // Translation and linear mappings: X = rowX + dX·x and Y = rowY + dY·x along the row.
    constexpr bool firstOrder = M == Model::Translation || M == Model::Linear;
    const float rowX = M == Model::Translation ? ax[0] : ax[0] + ax[2] * yc;
    const float rowY = M == Model::Translation ? yc + ay[0] : ay[0] + ay[2] * yc;
    const float dX = M == Model::Translation ? 1.0f : ax[1];
    const float dY = M == Model::Translation ? 0.0f : ay[1];
    const auto position = [&](float xc, float& X, float& Y) {
        X = rowX + dX * xc;
        Y = rowY + dY * xc;
        if constexpr (!firstOrder) {
            X += detail::higherTerms<M>(ax, xc, yc);
            Y += detail::higherTerms<M>(ay, xc, yc);
        }
    };
    std::uint64_t k = 0;
    if constexpr (firstOrder && std::is_same_v<Source, Plane<float>> && std::is_same_v<V, float>) {
        // Four samples at a time where they lie inside; groups at the borders go through the
        // general loop four at a time, and the fast path resumes after them.
        const detail::Lanes offsets{0.5f, 1.5f, 2.5f, 3.5f};
        while (k < n) {
            while (k + 4 <= n) {
                const detail::Lanes xc = offsets + static_cast<float>(x0 + k);
                if (!detail::sampleFourInside<K>(in, rowX + dX * xc, rowY + dY * xc,
                                                 out + static_cast<std::ptrdiff_t>(k) * outStep, outStep))
                    break;
                k += 4;
            }
            for (const std::uint64_t end = std::min(n, k + 4); k < end; ++k) {
                float X, Y;
                position(static_cast<float>(x0 + k) + 0.5f, X, Y);
                V& target = out[static_cast<std::ptrdiff_t>(k) * outStep];
                target = X >= 0.0f && X < fwidth && Y >= 0.0f && Y < fheight ? detail::sampleAt<K>(in, X, Y)
                                                                             : outside;
            }
        }
        return;
    }
    for (; k < n; ++k) {
        float X, Y;
        position(static_cast<float>(x0 + k) + 0.5f, X, Y);
        V& target = out[static_cast<std::ptrdiff_t>(k) * outStep];
        // NaN positions fail the test too.
        target =
            X >= 0.0f && X < fwidth && Y >= 0.0f && Y < fheight ? detail::sampleAt<K>(in, X, Y) : outside;
    }
}

} // namespace resampling
} // namespace nl
