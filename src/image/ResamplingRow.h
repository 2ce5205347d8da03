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
// centres, repeating the edge samples at the border.
//
// Sources are small values with `width`, `height` (samples, signed) and `at(i, j)`, the sample
// as a float or a float4 (every lane interpolated alike). Header-only templates for any thread.

#include <array>
#include <cstddef>
#include <cstdint>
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

} // namespace detail

// Fills n output samples of row y from column x0 on: out[k · outStep] is the sample of column
// x0 + k.
template <Interpolation K, Model M, typename Source, typename V>
void resampleRow(const Source& in, V* out, std::ptrdiff_t outStep, std::uint64_t x0, std::uint64_t n,
                 std::uint64_t y, const Polynomial& ax, const Polynomial& ay, V outside) {
    const float fwidth = static_cast<float>(in.width);
    const float fheight = static_cast<float>(in.height);
    const std::int64_t lastColumn = in.width - 1;
    const std::int64_t lastRow = in.height - 1;
    const float yc = static_cast<float>(y) + 0.5f;
    // The parts of the linear terms that do not change along the row.
    const float rowX = M == Model::Translation ? 0.0f : ax[0] + ax[2] * yc;
    const float rowY = M == Model::Translation ? yc + ay[0] : ay[0] + ay[2] * yc;
    for (std::uint64_t k = 0; k < n; ++k) {
        const float xc = static_cast<float>(x0 + k) + 0.5f;
        float X, Y;
        if constexpr (M == Model::Translation) {
            X = xc + ax[0];
            Y = rowY;
        } else {
            X = rowX + ax[1] * xc + detail::higherTerms<M>(ax, xc, yc);
            Y = rowY + ay[1] * xc + detail::higherTerms<M>(ay, xc, yc);
        }
        V& target = out[static_cast<std::ptrdiff_t>(k) * outStep];
        if (!(X >= 0.0f && X < fwidth && Y >= 0.0f && Y < fheight)) { // NaN fails too
            target = outside;
            continue;
        }
        if constexpr (K == Interpolation::Nearest) {
            target = in.at(static_cast<std::int64_t>(X), static_cast<std::int64_t>(Y));
        } else {
            const float fx = X - 0.5f;
            const float fy = Y - 0.5f;
            const std::int64_t i = detail::floorToInt(fx);
            const std::int64_t j = detail::floorToInt(fy);
            const float tx = fx - static_cast<float>(i);
            const float ty = fy - static_cast<float>(j);
            const std::int64_t i0 = detail::clampIndex(i, lastColumn);
            const std::int64_t i1 = detail::clampIndex(i + 1, lastColumn);
            const std::int64_t j0 = detail::clampIndex(j, lastRow);
            const std::int64_t j1 = detail::clampIndex(j + 1, lastRow);
            const V a = in.at(i0, j0), b = in.at(i1, j0), c = in.at(i0, j1), d = in.at(i1, j1);
            const V top = a + (b - a) * tx;
            const V bottom = c + (d - c) * tx;
            target = top + (bottom - top) * ty;
        }
    }
}

} // namespace resampling
} // namespace nl
